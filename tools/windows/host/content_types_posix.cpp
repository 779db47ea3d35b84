#include <locale.h>
#include <wctype.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "host/content_types.hpp"

namespace host {

std::vector<std::pair<std::string, std::string>> readMimeTypes(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> registrations;
  while (!text.empty()) {
    const std::size_t newline = std::min(text.find('\n'), text.size());
    std::string_view rest = text.substr(0, newline);
    text.remove_prefix(std::min(newline + 1, text.size()));
    rest = rest.substr(0, rest.find('#'));
    constexpr std::string_view space = " \t\r\f\v";
    std::string_view type;
    while (true) {
      const std::size_t start = rest.find_first_not_of(space);
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const std::size_t end = std::min(rest.find_first_of(space), rest.size());
      const std::string_view word = rest.substr(0, end);
      rest.remove_prefix(end);
      if (type.empty()) {
        type = word;
      } else {
        registrations.emplace_back("." + std::string(word), std::string(type));
      }
    }
  }
  return registrations;
}

std::vector<std::pair<std::string, std::string>> readMimeTypesFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return readMimeTypes(text);
}

std::vector<std::pair<std::string, std::string>> hostContentTypeRegistrations() {
  return readMimeTypesFile("/etc/mime.types");
}

namespace {

constexpr char32_t replacement = 0xFFFD;

// One code point from the front of `text`, strictly: overlong forms,
// surrogates and values past U+10FFFF count as invalid and take one byte.
char32_t takeCodePoint(std::string_view& text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0, minimum = 0;
  if (lead < 0x80) {
    text.remove_prefix(1);
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  }
  bool valid = length > 0 && text.size() >= length;
  for (std::size_t i = 1; valid && i < length; ++i) {
    valid = (byte(i) & 0xC0) == 0x80;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  valid = valid && value >= minimum && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
  text.remove_prefix(valid ? length : 1);
  return valid ? value : replacement;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The process's global locale is usually "C", whose towlower leaves everything
// outside ASCII alone; a private UTF-8 locale gives the Unicode mapping without
// changing anything global. Without one, the global locale is all there is.
locale_t unicodeLocale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    }
    return static_cast<locale_t>(0);
  }();
  return locale;
}

}  // namespace

std::string lowerUnicode(std::string_view utf8) {
  const locale_t locale = unicodeLocale();
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const char32_t c = takeCodePoint(utf8);
    const auto wide = static_cast<wint_t>(c);
    const wint_t lower = locale ? ::towlower_l(wide, locale) : ::towlower(wide);
    appendUtf8(out, static_cast<char32_t>(lower));
  }
  return out;
}

}  // namespace host

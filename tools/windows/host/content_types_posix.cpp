#include <locale.h>
#include <wctype.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "host/content_types.hpp"
#include "text.hpp"

namespace host {

std::vector<std::pair<std::string, std::string>> readMimeTypes(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> registrations;
  // A usual file has an extension for every 45 bytes or so: room made once.
  registrations.reserve(text.size() / 40);
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty()) {
    const std::size_t newline = std::min(text.find('\n'), text.size());
    std::string_view rest = text.substr(0, newline);
    text.remove_prefix(std::min(newline + 1, text.size()));
    rest = rest.substr(0, rest.find('#'));
    std::string_view type;
    std::size_t i = 0;
    while (true) {
      while (i < rest.size() && isSpace(rest[i])) ++i;
      if (i == rest.size()) break;
      const std::size_t start = i;
      while (i < rest.size() && !isSpace(rest[i])) ++i;
      const std::string_view word = rest.substr(start, i - start);
      if (type.empty()) {
        type = word;
      } else {
        std::string key;
        key.reserve(word.size() + 1);
        key.append(1, '.').append(word);
        registrations.emplace_back(std::move(key), std::string(type));
      }
    }
  }
  return registrations;
}

std::vector<std::pair<std::string, std::string>> readMimeTypesFile(const std::string& path) {
  // Read in large blocks: the table is built while the first request waits.
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char block[65536];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) text.append(block, n);
    std::fclose(f);
  }
  return readMimeTypes(text);
}

std::vector<std::pair<std::string, std::string>> hostContentTypeRegistrations() {
  return readMimeTypesFile("/etc/mime.types");
}

namespace {

constexpr char32_t replacement = 0xFFFD;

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
    // A byte that is no UTF-8 becomes U+FFFD.
    const text::Utf8Char decoded = text::decodeUtf8(utf8);
    const char32_t c = decoded.length == 0 ? replacement : decoded.value;
    utf8.remove_prefix(decoded.length == 0 ? 1 : decoded.length);
    const auto wide = static_cast<wint_t>(c);
    const wint_t lower = locale ? ::towlower_l(wide, locale) : ::towlower(wide);
    text::appendUtf8(out, static_cast<char32_t>(lower));
  }
  return out;
}

}  // namespace host

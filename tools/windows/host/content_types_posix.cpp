#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/content_types.hpp"
#include "text.hpp"

namespace host {

namespace {

// What ends a word of a mime.types line: blanks, the line's end, a comment.
enum : unsigned char { wordByte, blank, lineEnd, comment };
constexpr std::array<unsigned char, 256> byteKinds = [] {
  std::array<unsigned char, 256> kinds{};
  for (const char c : {' ', '\t', '\r', '\f', '\v'}) kinds[static_cast<unsigned char>(c)] = blank;
  kinds['\n'] = lineEnd;
  kinds['#'] = comment;
  return kinds;
}();

}  // namespace

void forEachMimeTypesRegistration(
    std::string_view text, const std::function<void(std::string_view, std::string_view)>& each) {
  const auto kind = [](char c) { return byteKinds[static_cast<unsigned char>(c)]; };
  std::string key;
  const char* p = text.data();
  const char* const end = p + text.size();
  std::string_view type;  // the current line's first word
  while (p != end) {
    switch (kind(*p)) {
      case blank:
        ++p;
        continue;
      case lineEnd:
        ++p;
        type = {};
        continue;
      case comment: {
        // The rest of the line is a comment.
        const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        p = newline ? static_cast<const char*>(newline) : end;
        continue;
      }
      default:
        break;
    }
    const char* const start = p;
    while (p != end && kind(*p) == wordByte) ++p;
    const std::string_view word(start, static_cast<std::size_t>(p - start));
    if (type.empty()) {
      type = word;
    } else {
      key.assign(1, '.').append(word);
      each(key, type);
    }
  }
}

std::vector<std::pair<std::string, std::string>> readMimeTypes(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> registrations;
  // A usual file has an extension for every 45 bytes or so: room made once.
  registrations.reserve(text.size() / 40);
  forEachMimeTypesRegistration(text, [&](std::string_view key, std::string_view type) {
    registrations.emplace_back(std::string(key), std::string(type));
  });
  return registrations;
}

namespace {

// The whole file, or nothing when it cannot be read. Read straight into
// the text, sized by the file: the table is built while the first request waits.
std::string readText(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  struct stat st {};
  std::size_t room = ::fstat(fd, &st) == 0 && st.st_size > 0
                         ? static_cast<std::size_t>(st.st_size) + 1  // + 1 sees the end at once
                         : 65536;
  std::size_t used = 0;
  for (;;) {
    text.resize(used + room);
    const ssize_t n = ::read(fd, text.data() + used, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    room = static_cast<std::size_t>(n) < room ? room - static_cast<std::size_t>(n) : 65536;
  }
  ::close(fd);
  text.resize(used);
  return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> readMimeTypesFile(const std::string& path) {
  return readMimeTypes(readText(path));
}

std::vector<std::pair<std::string, std::string>> hostContentTypeRegistrations() {
  return readMimeTypesFile("/etc/mime.types");
}

void forEachHostContentTypeRegistration(
    const std::function<void(std::string_view, std::string_view)>& each) {
  // Handed on as views of the text: nothing is kept but the table.
  forEachMimeTypesRegistration(readText("/etc/mime.types"), each);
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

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
    // Eight bytes at a time while none can end the word (no byte below '!',
    // no '#'); the bytes of the last, mixed eight one by one.
    for (std::uint64_t w = 0; end - p >= 8; p += 8) {
      std::memcpy(&w, p, sizeof w);
      constexpr std::uint64_t ones = 0x0101010101010101u;
      constexpr std::uint64_t highs = 0x8080808080808080u;
      const std::uint64_t hashes = w ^ (ones * '#');
      if ((((w - ones * '!') & ~w) | ((hashes - ones) & ~hashes)) & highs) break;
    }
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

void forEachMimeTypesFileRegistration(
    const std::string& path, const std::function<void(std::string_view, std::string_view)>& each) {
  // Read a piece at a time and handed on as views of it: the table is built
  // while the first request waits, and every fresh page costs it a fault.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string buffer(16384, '\0');
  std::size_t kept = 0;  // an unfinished line, moved to the buffer's start
  for (;;) {
    if (kept == buffer.size()) buffer.resize(buffer.size() * 2);  // a very long line
    const ssize_t n = ::read(fd, buffer.data() + kept, buffer.size() - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t filled = kept + static_cast<std::size_t>(n);
    const void* newline = ::memrchr(buffer.data(), '\n', filled);
    if (newline == nullptr) {
      kept = filled;
      continue;
    }
    // Each line is read on its own, so whole lines may be handed over apart.
    const auto lines =
        static_cast<std::size_t>(static_cast<const char*>(newline) - buffer.data()) + 1;
    forEachMimeTypesRegistration(std::string_view(buffer.data(), lines), each);
    kept = filled - lines;
    std::memmove(buffer.data(), buffer.data() + lines, kept);
  }
  ::close(fd);
  forEachMimeTypesRegistration(std::string_view(buffer.data(), kept), each);
}

std::vector<std::pair<std::string, std::string>> readMimeTypesFile(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> registrations;
  forEachMimeTypesFileRegistration(path, [&](std::string_view key, std::string_view type) {
    registrations.emplace_back(std::string(key), std::string(type));
  });
  return registrations;
}

namespace {

// Where POSIX hosts keep their registrations.
constexpr const char* hostMimeTypes = "/etc/mime.types";

}  // namespace

std::vector<std::pair<std::string, std::string>> hostContentTypeRegistrations() {
  return readMimeTypesFile(hostMimeTypes);
}

void forEachHostContentTypeRegistration(
    const std::function<void(std::string_view, std::string_view)>& each) {
  forEachMimeTypesFileRegistration(hostMimeTypes, each);
}

std::pair<std::size_t, std::size_t> expectedHostContentTypeRegistrations() {
  // Measured on the files that systems ship: a registration for every 48
  // bytes or so, and keys and types about half the file (room for more is
  // only address space until it is used).
  struct stat st {};
  if (::stat(hostMimeTypes, &st) != 0 || st.st_size <= 0) return {0, 0};
  const auto size = static_cast<std::size_t>(st.st_size);
  return {size / 48, size / 8 * 5};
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

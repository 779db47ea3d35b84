#include "host/winpath.hpp"

#include <algorithm>

#include "text.hpp"

namespace host {

namespace {

bool isSlash(char c) {
  return c == '\\' || c == '/';
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Prefix test where either slash matches a slash and letters match in any case;
// the prefix must be followed by the end or a separator.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (isSlash(prefix[i])) {
      if (!isSlash(s[i])) return false;
    } else if (text::upperAscii(prefix[i]) != text::upperAscii(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || isSlash(s[prefix.size()]);
}

// A share prefix ends before the second separator after prefixLen.
std::size_t uncLength(std::string_view path, std::size_t prefixLen) {
  int count = 0;
  for (std::size_t i = prefixLen; i < path.size(); ++i) {
    if (isSlash(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

// Lexical cleaning: separators collapse, "." goes, ".." takes the element
// before it (at the root it just goes away); the result uses `separator`.
std::string cleanElements(std::string_view p, bool windowsSeparators, char separator) {
  if (p.empty()) return ".";
  auto isSeparator = [windowsSeparators](char c) {
    return c == '/' || (windowsSeparators && c == '\\');
  };
  const bool rooted = isSeparator(p[0]);
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && isSeparator(p[i])) ++i;
    std::size_t j = i;
    while (j < p.size() && !isSeparator(p[j])) ++j;
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? std::string(1, separator) : std::string();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += separator;
    out += parts[k];
  }
  return out.empty() ? std::string(".") : out;
}

// The part after the volume name, by Windows rules.
std::string cleanTail(std::string_view p) {
  return cleanElements(p, true, '\\');
}

// Whether cleaning would give `p` back unchanged: non-empty elements, none of
// them "." or "..", no trailing separator. Most paths asked for are like that.
}  // namespace

bool isCleanSlashPath(std::string_view p) {
  if (p.empty()) return false;
  std::size_t start = p[0] == '/' ? 1 : 0;  // where the current element begins
  if (start == p.size()) return true;       // "/"
  // One pass over the bytes: paths are short, and a search per element costs
  // more than it finds.
  for (std::size_t i = start;; ++i) {
    if (i != p.size() && p[i] != '/') continue;
    const std::size_t length = i - start;
    if (length == 0) return false;
    if (p[start] == '.' && (length == 1 || (length == 2 && p[start + 1] == '.'))) return false;
    if (i == p.size()) return true;
    start = i + 1;
  }
}

std::string cleanSlashPath(std::string_view path) {
  if (isCleanSlashPath(path)) return std::string(path);
  return cleanElements(path, false, '/');
}

std::vector<std::string> splitWindowsCommandLine(std::string_view cmd) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < cmd.size()) {
    if (cmd[i] == ' ' || cmd[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    bool inQuote = false;
    std::size_t slashes = 0;
    for (; i < cmd.size(); ++i) {
      const char c = cmd[i];
      if ((c == ' ' || c == '\t') && !inQuote) {
        ++i;
        break;
      }
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        word.append(slashes / 2, '\\');
        if (slashes % 2 == 0) {
          // Two quotes in a row inside quotes give one literal quote.
          if (inQuote && i + 1 < cmd.size() && cmd[i + 1] == '"') {
            word += '"';
            ++i;
          }
          inQuote = !inQuote;
        } else {
          word += '"';
        }
        slashes = 0;
        continue;
      }
      word.append(slashes, '\\');
      slashes = 0;
      word += c;
    }
    word.append(slashes, '\\');
    words.push_back(std::move(word));
  }
  return words;
}

std::size_t windowsVolumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
  if (path.empty() || !isSlash(path[0])) return 0;
  if (hasPrefixFold(path, "\\\\.\\UNC")) return uncLength(path, 8);
  if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") || hasPrefixFold(path, "\\??")) {
    if (path.size() == 3) return 3;
    // The device name after the prefix belongs to the volume.
    std::string_view rest = path.substr(4);
    for (std::size_t k = 0; k < rest.size(); ++k) {
      if (isSlash(rest[k])) return 4 + k;
    }
    return path.size();
  }
  if (path.size() >= 2 && isSlash(path[1])) return uncLength(path, 2);
  return 0;
}

namespace {

// The clean form of the part after a volume name of `volLen` bytes. Cleaning
// never makes a path of another kind: without a volume, "a\..\c:x" is not
// the drive path "c:x" nor "\a\..\??\x" the system path "\??\x", so such
// a result keeps a "." element in front.
std::string cleanTailKeepingKind(std::string_view tail, std::size_t volLen) {
  std::string out = cleanTail(tail);
  if (volLen == 0 && windowsVolumeNameLength(out) != 0) {
    out.insert(isSlash(out[0]) ? 1 : 0, ".\\");
  }
  return out;
}

}  // namespace

std::string windowsClean(std::string_view path) {
  const std::size_t volLen = windowsVolumeNameLength(path);
  std::string vol(path.substr(0, volLen));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view tail = path.substr(volLen);
  if (tail.empty() && volLen > 2) return vol;  // a bare share or device prefix
  return vol + cleanTailKeepingKind(tail, volLen);
}

std::string windowsDirectoryOf(std::string_view path) {
  const std::size_t volLen = windowsVolumeNameLength(path);
  std::string vol(path.substr(0, volLen));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::size_t end = path.size();
  while (end > volLen && !isSlash(path[end - 1])) --end;
  std::string dir = cleanTailKeepingKind(path.substr(volLen, end - volLen), volLen);
  if (dir == "." && vol.size() > 2) return vol;
  return vol + dir;
}

namespace {

// The plain file calls drop one period that ends an element and every period
// and space that ends the last element; the long form keeps them, so they go
// here, and a long path names what the same path would name if it were short.
std::string trimmedLikeThePlainCalls(std::string_view path) {
  const std::size_t volume = windowsVolumeNameLength(path);
  std::string out(path.substr(0, volume));
  std::string_view rest = path.substr(volume);
  while (true) {
    const std::size_t end = std::min(rest.find('\\'), rest.size());
    std::string_view element = rest.substr(0, end);
    if (end == rest.size()) {
      while (!element.empty() && (element.back() == '.' || element.back() == ' ')) {
        element.remove_suffix(1);
      }
      return out + std::string(element);
    }
    if (element.size() >= 2 && element.back() == '.' && element[element.size() - 2] != '.') {
      element.remove_suffix(1);
    }
    out += element;
    out += '\\';
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

std::string windowsLongPath(std::string_view path) {
  if (text::utf16Length(path) < windowsClassicPathLimit) return std::string(path);
  const bool drivePath =
      path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && isSlash(path[2]);
  if (drivePath) return "\\\\?\\" + trimmedLikeThePlainCalls(windowsClean(path));
  // A share: two separators and a server name; "\\?\", "\\.\" and "\??\" are device forms.
  const bool share = path.size() >= 3 && isSlash(path[0]) && isSlash(path[1]) &&
                     !isSlash(path[2]) && !hasPrefixFold(path, "\\\\?") &&
                     !hasPrefixFold(path, "\\\\.");
  if (share) return "\\\\?\\UNC" + trimmedLikeThePlainCalls(windowsClean(path)).substr(1);
  return std::string(path);
}

std::optional<FileTime> fileTimeFromWindows(std::uint32_t high, std::uint32_t low) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(high) << 32) | low;
  if (ticks == 0) return std::nullopt;
  constexpr std::int64_t ticksPerSecond = 10'000'000;
  constexpr std::int64_t unixEpochTicks = 116'444'736'000'000'000;
  // Ticks above 2^63 lie past the year 30000; they wrap to times before 1601.
  const std::int64_t sinceEpoch = static_cast<std::int64_t>(ticks) - unixEpochTicks;
  std::int64_t seconds = sinceEpoch / ticksPerSecond;
  std::int64_t rest = sinceEpoch % ticksPerSecond;
  if (rest < 0) {
    --seconds;
    rest += ticksPerSecond;
  }
  return FileTime{seconds, static_cast<std::int32_t>(rest * 100)};
}

}  // namespace host

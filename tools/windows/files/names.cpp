#include "files/names.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "host/winpath.hpp"
#include "text.hpp"

namespace files {

namespace {

using text::equalsIgnoreAsciiCase;

bool isReservedBase(std::string_view base) {
  // Every reserved base is 3 to 7 bytes long; most names are turned away by
  // their first three letters.
  if (base.size() < 3 || base.size() > 7) return false;
  const char a = text::lowerAscii(base[0]), b = text::lowerAscii(base[1]),
             c = text::lowerAscii(base[2]);
  const auto is = [&](const char(&three)[4]) {
    return a == three[0] && b == three[1] && c == three[2];
  };
  if (base.size() == 3) return is("con") || is("prn") || is("aux") || is("nul");
  if (is("com") || is("lpt")) {
    if (base.size() == 4) return base[3] >= '1' && base[3] <= '9';
    // The system counts superscript one, two and three as digits too.
    const std::string_view rest = base.substr(3);
    return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
  }
  return is("con") &&
         (equalsIgnoreAsciiCase(base, "CONIN$") || equalsIgnoreAsciiCase(base, "CONOUT$"));
}

bool isWindowsSeparator(char c) {
  return c == '\\' || c == '/';
}

}  // namespace

std::string cleanSlashPath(std::string_view path) {
  return host::cleanSlashPath(path);
}

std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool hasDotDotField(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || isWindowsSeparator(path[i])) {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

namespace {

enum class Reserved { no, yes, ask };

// Whether an element is reserved by its bytes alone, or only if the system says so.
Reserved reservedByName(std::string_view element) {
  std::size_t stop = 0;
  while (stop < element.size() && element[stop] != '.' && element[stop] != ':') ++stop;
  std::string_view base = element.substr(0, stop);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  if (!isReservedBase(base)) return Reserved::no;
  // "con.txt": whether this names the console depends on the system's version.
  return base.size() == element.size() ? Reserved::yes : Reserved::ask;
}

// Every reserved name is at least three bytes long and begins with one of
// these pairs of letters.
bool mayBeReserved(std::string_view e) {
  if (e.size() < 3) return false;
  const char a = text::lowerAscii(e[0]), b = text::lowerAscii(e[1]);
  return (a == 'c' && b == 'o') || (a == 'p' && b == 'r') || (a == 'a' && b == 'u') ||
         (a == 'n' && b == 'u') || (a == 'l' && b == 'p');
}

}  // namespace

bool isReservedDeviceName(std::string_view element, const DeviceTest& isDevice) {
  switch (reservedByName(element)) {
    case Reserved::no:
      return false;
    case Reserved::yes:
      return true;
    case Reserved::ask:
      break;
  }
  return isDevice && isDevice(std::string(element));
}

namespace {

// Per byte: 1 never in a local name, 2 part of a character beyond ASCII.
constexpr std::array<unsigned char, 256> localByteKinds = [] {
  std::array<unsigned char, 256> kinds{};
  kinds[':'] = kinds['\\'] = kinds[0] = 1;
  for (int c = 0x80; c < 0x100; ++c) kinds[c] = 2;
  return kinds;
}();

// Whether a relative name may be used under the root: valid UTF-8 without
// ":", backslashes or NUL, and no element empty, "." or ".." (unless the
// whole name is "."), nor a reserved device name.
bool isLocalName(std::string_view name, const DeviceTest& isDevice) {
  // Only a name with bytes of 0x80 and above needs the UTF-8 check, which
  // comes before the system is asked about any element.
  unsigned char kinds = 0;
  for (const char c : name) kinds |= localByteKinds[static_cast<unsigned char>(c)];
  if ((kinds & 1) != 0) return false;
  if ((kinds & 2) != 0 && !text::isValidUtf8(name)) return false;
  // Each element in one pass over the bytes.
  const bool dot = name == ".";
  for (std::size_t start = 0, i = 0;; ++i) {
    if (i != name.size() && name[i] != '/') continue;
    const std::string_view e = name.substr(start, i - start);
    if (!dot && (e.empty() || e == "." || e == "..")) return false;
    if (mayBeReserved(e) && isReservedDeviceName(e, isDevice)) return false;
    if (i == name.size()) return true;
    start = i + 1;
  }
}

// Whether `root` + "/" + a local name other than "." is clean as it stands:
// so when the root is clean and not "/". The last root found so is kept, as
// it is mostly the same one.
bool joinsClean(std::string_view root) {
  thread_local std::string cleanRoot;
  if (!cleanRoot.empty() && root == cleanRoot) return true;
  if (root == "/" || !host::isCleanSlashPath(root)) return false;
  cleanRoot.assign(root);
  return true;
}

}  // namespace

NameScan scanRootedName(std::string_view name) {
  NameScan out;
  if (name.empty() || name[0] != '/') return out;
  // Flags of localByteKinds met, and whether an element is reserved by name or may be.
  unsigned char kinds = 0;
  bool reserved = false, ask = false;
  for (std::size_t start = 1, i = 1;; ++i) {
    if (i != name.size() && name[i] != '/') {
      kinds |= localByteKinds[static_cast<unsigned char>(name[i])];
      continue;
    }
    const std::size_t length = i - start;
    if (length == 0) {
      if (i == 1 && i == name.size()) break;  // "/" alone, whose local name is "."
      return out;
    }
    if (name[start] == '.' && (length == 1 || (length == 2 && name[start + 1] == '.'))) return out;
    const std::string_view e = name.substr(start, length);
    if (mayBeReserved(e)) {
      switch (reservedByName(e)) {
        case Reserved::no:
          break;
        case Reserved::yes:
          reserved = true;
          break;
        case Reserved::ask:
          ask = true;
          break;
      }
    }
    if (i == name.size()) break;
    start = i + 1;
  }
  out.clean = true;
  // A byte never in a local name, or an element reserved whatever the system
  // says, refuses the name however its other checks come out.
  if ((kinds & 1) != 0 || reserved) {
    out.local = NameScan::Local::no;
  } else if ((kinds & 2) == 0 && !ask) {
    out.local = NameScan::Local::yes;
  }
  return out;
}

std::optional<std::string> localizeName(std::string_view name, PathStyle style,
                                        const DeviceTest& isDevice) {
  if (!isLocalName(name, isDevice)) return std::nullopt;
  std::string out(name);
  if (style == PathStyle::windows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

SplitPath splitFullPath(std::string_view path, PathStyle style) {
  std::size_t volume = 0;
  std::size_t i = path.size();
  if (style == PathStyle::windows) {
    volume = host::windowsVolumeNameLength(path);
    while (i > volume && !isWindowsSeparator(path[i - 1])) --i;
  } else {
    while (i > 0 && path[i - 1] != '/') --i;
  }
  return {std::string(path.substr(0, i)), std::string(path.substr(i))};
}

std::string joinPath(std::string_view root, std::string_view localName, PathStyle style) {
  if (style == PathStyle::posix) {
    const std::string_view base = root.empty() ? std::string_view(".") : root;
    std::string joined;
    joined.reserve(base.size() + 1 + localName.size());
    joined.append(base).append(1, '/').append(localName);
    if (host::isCleanSlashPath(joined)) return joined;
    return cleanSlashPath(joined);
  }

  const std::string base = root.empty() ? std::string(".") : std::string(root);
  // No separator after one that is there already, nor after a bare drive
  // ("C:" + "x" is "C:x", relative to that drive's folder).
  const char last = base.back();
  const bool driveOnly = base.size() == 2 && last == ':';
  const std::string joined =
      base + (isWindowsSeparator(last) || driveOnly ? "" : "\\") + std::string(localName);
  std::string out = host::windowsClean(joined);
  // The name must never become part of the volume: "\" + "??\x" would read as
  // the system's object namespace, so such a join is kept relative to the root.
  const std::size_t rootVolume = host::windowsVolumeNameLength(host::windowsClean(base));
  if (host::windowsVolumeNameLength(out) != rootVolume) {
    out = host::windowsClean(base);
    if (!isWindowsSeparator(out.back())) out += '\\';
    out += ".\\" + std::string(localName);
  }
  return out;
}

std::optional<std::string> pathUnderRoot(std::string_view root, std::string_view name,
                                         PathStyle style, const DeviceTest& isDevice) {
  return pathUnderRoot(root, name, scanRootedName(name), style, isDevice);
}

std::optional<std::string> pathUnderRoot(std::string_view root, std::string_view name,
                                         const NameScan& scan, PathStyle style,
                                         const DeviceTest& isDevice) {
  // Cleaning "//x" gives what cleaning "/x" gives, so a name that starts with
  // a slash is cleaned as it is (and an already clean one is not rebuilt).
  std::string rebuilt;
  std::string_view rooted = name;
  NameScan::Local local = scan.local;
  if (!scan.clean) {
    rebuilt = cleanSlashPath(!name.empty() && name[0] == '/' ? name : "/" + std::string(name));
    rooted = rebuilt;
    local = NameScan::Local::ask;
  }
  std::string_view cleaned = rooted.substr(1);
  if (cleaned.empty()) cleaned = ".";
  if (local == NameScan::Local::no) return std::nullopt;
  // A POSIX name is its own local form: joined without a copy in between.
  if (style == PathStyle::posix) {
    if (local == NameScan::Local::ask && !isLocalName(cleaned, isDevice)) return std::nullopt;
    if (cleaned != "." && joinsClean(root)) {
      std::string joined;
      joined.reserve(root.size() + 1 + cleaned.size());
      joined.append(root).append(1, '/').append(cleaned);
      return joined;
    }
    return joinPath(root, cleaned, style);
  }
  if (local == NameScan::Local::yes) {
    std::string windowsName(cleaned);
    std::replace(windowsName.begin(), windowsName.end(), '/', '\\');
    return joinPath(root, windowsName, style);
  }
  std::optional<std::string> localized = localizeName(cleaned, style, isDevice);
  if (!localized) return std::nullopt;
  return joinPath(root, *localized, style);
}

}  // namespace files

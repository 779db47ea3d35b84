// File names: slash-path cleaning, localisation with the reserved-name rules,
// and the join under a root, by POSIX and by Windows rules. Input: a flag byte
// (bit 0: Windows rules; bits 1-2: what the system says of a device name;
// bits 3-4: the root), then the name as a request gives it.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "files/names.hpp"
#include "host/winpath.hpp"

namespace {

using files::PathStyle;

std::vector<std::string_view> elementsOf(std::string_view path, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || separators.find(path[i]) != std::string_view::npos) {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Clean: no empty or "." element, ".." only at the front of a relative path,
// no trailing slash; and cleaning it again changes nothing.
void checkClean(std::string_view cleaned) {
  FUZZ_CHECK(!cleaned.empty());
  FUZZ_CHECK(files::cleanSlashPath(cleaned) == cleaned);
  if (cleaned == "." || cleaned == "/") return;
  const bool rooted = cleaned[0] == '/';
  const std::vector<std::string_view> elements = elementsOf(cleaned.substr(rooted ? 1 : 0), "/");
  bool leading = !rooted;
  for (std::string_view e : elements) {
    FUZZ_CHECK(!e.empty() && e != ".");
    if (e == "..") {
      FUZZ_CHECK(leading);
    } else {
      leading = false;
    }
  }
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t flags = input.byte();
  const std::string_view name = input.rest();
  const PathStyle style = (flags & 1) ? PathStyle::windows : PathStyle::posix;
  files::DeviceTest isDevice;
  switch ((flags >> 1) & 3) {
    case 1:
      isDevice = [](const std::string&) { return true; };
      break;
    case 2:
      isDevice = [](const std::string&) { return false; };
      break;
    case 3:
      // Like older systems: a reserved base names the device whatever follows the dot.
      isDevice = [](const std::string& e) { return e.find(':') == std::string::npos; };
      break;
    default:
      break;  // no test at all
  }
  static constexpr std::string_view posixRoots[] = {"/srv/site", "/", "site", "."};
  static constexpr std::string_view windowsRoots[] = {"C:\\srv\\site", "\\\\host\\share\\site",
                                                      "\\", "C:"};
  const std::string_view root =
      (style == PathStyle::windows ? windowsRoots : posixRoots)[(flags >> 3) & 3];

  checkClean(files::cleanSlashPath(name));
  const std::string rooted = files::cleanSlashPath("/" + std::string(name));
  checkClean(rooted);
  FUZZ_CHECK(rooted[0] == '/');

  if (const std::optional<std::string> local = files::localizeName(name, style, isDevice)) {
    FUZZ_CHECK(local->find_first_of(std::string_view(":\0", 2)) == std::string::npos);
    const std::string_view separators = style == PathStyle::windows ? "\\" : "/";
    if (style == PathStyle::windows) FUZZ_CHECK(local->find('/') == std::string::npos);
    if (*local != ".") {
      for (std::string_view e : elementsOf(*local, separators)) {
        FUZZ_CHECK(!e.empty() && e != "." && e != "..");
        FUZZ_CHECK(!files::isReservedDeviceName(e, isDevice));
      }
    }
  }

  if (const std::optional<std::string> path = files::pathUnderRoot(root, name, style, isDevice)) {
    // The file read lies under the root: the root's own clean form, a
    // separator, then elements that never climb.
    if (style == PathStyle::posix) {
      const std::string base = files::cleanSlashPath(root);
      checkClean(*path);
      FUZZ_CHECK(*path == base || startsWith(*path, base == "/" ? base : base + "/") ||
                 (base == "." && elementsOf(*path, "/")[0] != ".."));
      FUZZ_CHECK(!files::hasDotDotField(*path));
    } else {
      // A bare drive cleans to "C:.", yet a name joins to it as "C:name".
      const std::string base = root == "C:" ? std::string(root) : host::windowsClean(root);
      FUZZ_CHECK(startsWith(*path, base));
      FUZZ_CHECK(host::windowsVolumeNameLength(*path) == host::windowsVolumeNameLength(base));
      FUZZ_CHECK(!files::hasDotDotField(path->substr(base.size())));
      FUZZ_CHECK(path->find('/') == std::string::npos);
    }
  }

  // The one pass over a request's name decides as the separate checks do.
  const files::NameScan scan = files::scanRootedName(name);
  FUZZ_CHECK(scan.clean == (!name.empty() && name[0] == '/' && host::isCleanSlashPath(name)));
  if (scan.clean && scan.local != files::NameScan::Local::ask) {
    const std::string_view cleaned = name == "/" ? std::string_view(".") : name.substr(1);
    FUZZ_CHECK((scan.local == files::NameScan::Local::yes) ==
               files::localizeName(cleaned, style, isDevice).has_value());
  }

  if (style == PathStyle::windows) {
    const std::string cleaned = host::windowsClean(name);
    FUZZ_CHECK(host::windowsClean(cleaned) == cleaned);
  }
  return 0;
}

// Names of file lookup: slash-path cleaning, the Windows name rules that keep
// a request inside its root (kept on every host, so that a project behaves
// the same everywhere), and splitting and joining paths by the host's rules.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/fs.hpp"

namespace files {

/// The path rules a full path or a join follows.
enum class PathStyle { windows, posix };

#ifdef _WIN32
inline constexpr PathStyle hostPathStyle = PathStyle::windows;
#else
inline constexpr PathStyle hostPathStyle = PathStyle::posix;
#endif

/// Whether the system resolves one element to a device (host::fullPathIsDevice).
using DeviceTest = std::function<bool(const std::string& element)>;

/// Lexical cleaning of a slash path: runs of "/" become one, "." elements go,
/// ".." takes the element before it (at the root it just goes), no trailing
/// "/". A rooted path stays rooted ("" of a rooted path is "/"); "" gives ".".
std::string cleanSlashPath(std::string_view path);

/// What follows the last "/" once trailing slashes are gone; "" gives ".", a
/// path of slashes only gives "/".
std::string lastElement(std::string_view path);

/// Whether the path has a field that is exactly "..", fields split at "/" and backslash.
bool hasDotDotField(std::string_view path);

/// Whether one element is a reserved device name: CON PRN AUX NUL, COM1-9,
/// LPT1-9 (and with a superscript 1-3), CONIN$, CONOUT$, in any ASCII case,
/// the base cut at the first "." or ":" and trailing spaces dropped. With a
/// suffix after the base it is reserved only where `isDevice` says so.
bool isReservedDeviceName(std::string_view element, const DeviceTest& isDevice);

/// Checks a cleaned relative slash name: refused (nullopt) when it is not
/// UTF-8, has an empty, "." or ".." element (unless it is "."), holds ":",
/// a backslash or NUL, or has a reserved device element. Otherwise the name
/// with the host's separator (a backslash for Windows rules).
std::optional<std::string> localizeName(std::string_view name, PathStyle style,
                                        const DeviceTest& isDevice);

/// What one pass over a rooted slash name tells of it: whether cleanSlashPath
/// leaves it as it is and, if so, what localizeName says of it without its
/// leading "/" (or "." for "/"), where the bytes alone decide that.
struct NameScan {
  enum class Local : unsigned char { yes, no, ask };
  bool clean = false;
  /// When clean: `ask` where localizeName must decide (a byte beyond ASCII, or a
  /// reserved base with a suffix that the system may take for its device).
  Local local = Local::ask;
};
NameScan scanRootedName(std::string_view name);

struct SplitPath {
  std::string directory;  ///< up to and with the last separator, else the volume name or ""
  std::string file;       ///< the final element
};

/// Splits a full path after its last separator that stands after the volume
/// name (Windows: "\" or "/" after a drive or share prefix; POSIX: "/").
SplitPath splitFullPath(std::string_view path, PathStyle style);

/// Joins a root and a localised name and cleans the result; an empty root is
/// ".", and the root's volume name is kept.
std::string joinPath(std::string_view root, std::string_view localName, PathStyle style);

/// The path that opening `name` under `root` reads: the name cleaned as a
/// rooted path (so it cannot climb out), localised and joined to the root;
/// nullopt when localisation refuses it.
std::optional<std::string> pathUnderRoot(std::string_view root, std::string_view name,
                                         PathStyle style, const DeviceTest& isDevice);

/// The same for a name whose scanRootedName() is `scan`.
std::optional<std::string> pathUnderRoot(std::string_view root, std::string_view name,
                                         const NameScan& scan, PathStyle style,
                                         const DeviceTest& isDevice);

/// The same with this host's rules and device resolution.
inline std::optional<std::string> pathUnderRoot(std::string_view root, std::string_view name) {
  return pathUnderRoot(root, name, hostPathStyle, host::fullPathIsDevice);
}
inline std::optional<std::string> pathUnderRoot(std::string_view root, std::string_view name,
                                                const NameScan& scan) {
  return pathUnderRoot(root, name, scan, hostPathStyle, host::fullPathIsDevice);
}

}  // namespace files

// Windows path and command-line rules as pure functions, so that they are
// compiled and tested on every host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/file.hpp"

namespace host {

/// Splits a Windows command line into words (quotes, backslash runs, "" inside quotes).
std::vector<std::string> splitWindowsCommandLine(std::string_view line);

/// Length of the volume name: drive "C:", share "\\server\share" or a device prefix.
std::size_t windowsVolumeNameLength(std::string_view path);

/// Lexical cleaning by Windows rules; the volume name is kept (slashes made backslashes).
std::string windowsClean(std::string_view path);

/// Lexical cleaning of a slash-separated path: "//" and "." go, ".." takes the
/// element before it, no trailing slash; "" becomes ".".
std::string cleanSlashPath(std::string_view path);

/// Whether cleanSlashPath would give `path` back unchanged.
bool isCleanSlashPath(std::string_view path);

/// Directory part of a path by Windows rules.
std::string windowsDirectoryOf(std::string_view path);

/// Paths of this many UTF-16 units or more fail with the plain Windows file calls.
inline constexpr std::size_t windowsClassicPathLimit = 260;

/// The form of a path to hand to the Windows file calls: from the classic limit
/// on, "\\?\" before a drive path and "\\?\UNC\" for a share, cleaned and
/// trimmed as the plain calls would (that form turns the system's own
/// normalisation off). Shorter paths, device forms and paths without a drive
/// or share are returned as they are, so that they keep their usual meaning.
std::string windowsLongPath(std::string_view path);

/// A Windows file time (100 ns steps since 1601, split in two 32-bit halves) as
/// a modification time; zero is the system's "no time recorded" and gives none.
std::optional<FileTime> fileTimeFromWindows(std::uint32_t high, std::uint32_t low);

}  // namespace host

// File-system queries that file lookup needs by path: the status of a path,
// the entries of a directory, and whether a name resolves to a device.
// fs_posix.cpp and fs_windows.cpp implement them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/file.hpp"

namespace host {

/// How file lookup tells failures apart; every code not listed is `other`.
enum class FsErrorKind { notFound, permissionDenied, other };

struct FsError {
  FsErrorKind kind = FsErrorKind::other;
  int code = 0;      ///< the system's error code; 0 for a refusal of the program's own
  std::string text;  ///< for logs only: what failed, on which path, and the system's message
};

/// Kind of a system error code: ENOENT, ENOTDIR (Windows 2, 3, 53) are not
/// found; EACCES, EPERM (Windows 5) are permission denied.
FsErrorKind fsErrorKind(int code);

/// Status of what a path names, links followed.
struct PathStatus : FileStatus {
  bool ok = false;  ///< false when the status could not be read; see `error`
  FsError error;
};

PathStatus pathStatus(const std::string& path);

struct DirectoryEntry {
  std::string name;  ///< one path element
  bool isDirectory = false;
};

struct DirectoryRead {
  bool ok = false;
  FsError error;
  std::vector<DirectoryEntry> entries;  ///< in the system's order, without "." and ".."
};

/// Reads all entries of the directory at `path` in one pass.
DirectoryRead readDirectory(const std::string& path);
/// The entries of an open directory, read through its handle so that they
/// belong to the very folder whose status was read; `path` names it in errors.
DirectoryRead readDirectory(const File& directory, const std::string& path);

/// Whether the system resolves the single element `name` to a path in the
/// device namespace ("\\.\..."); never on hosts without one.
bool fullPathIsDevice(const std::string& name);

}  // namespace host

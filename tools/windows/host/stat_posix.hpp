// The status kept of a POSIX stat record, for the status of a path and of an
// open file alike.
#pragma once

#include <sys/stat.h>

#include "host/file.hpp"

namespace host {

#ifdef __APPLE__
inline const struct timespec& modifiedAt(const struct stat& st) { return st.st_mtimespec; }
inline const struct timespec& changedAt(const struct stat& st) { return st.st_ctimespec; }
#else
inline const struct timespec& modifiedAt(const struct stat& st) { return st.st_mtim; }
inline const struct timespec& changedAt(const struct stat& st) { return st.st_ctim; }
#endif

inline FileStatus fileStatusOf(const struct stat& st) {
  FileStatus status;
  status.size = static_cast<std::int64_t>(st.st_size);
  status.isDirectory = S_ISDIR(st.st_mode);
  status.isRegular = S_ISREG(st.st_mode);
  const struct timespec& mtime = modifiedAt(st);
  status.modified =
      FileTime{static_cast<std::int64_t>(mtime.tv_sec), static_cast<std::int32_t>(mtime.tv_nsec)};
  return status;
}

}  // namespace host

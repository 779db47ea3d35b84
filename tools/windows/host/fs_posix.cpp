#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/file.hpp"
#include "host/fs.hpp"
#include "host/host.hpp"
#include "host/stat_posix.hpp"

namespace host {

namespace {

FsError failure(const char* operation, const std::string& path, int code) {
  return {fsErrorKind(code), code, std::string(operation) + " " + path + ": " + errorText(code)};
}

}  // namespace

FsErrorKind fsErrorKind(int code) {
  if (code == ENOENT || code == ENOTDIR) return FsErrorKind::notFound;
  if (code == EACCES || code == EPERM) return FsErrorKind::permissionDenied;
  return FsErrorKind::other;
}

PathStatus pathStatus(const std::string& path) {
  PathStatus out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.error = failure("stat", path, errno);
    return out;
  }
  out.ok = true;
  static_cast<FileStatus&>(out) = fileStatusOf(st);
  return out;
}

namespace {

// Reads the entries of the directory open on `fd`, which it takes over.
DirectoryRead readEntries(int fd, const std::string& path) {
  DirectoryRead out;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    out.error = failure("fdopendir", path, errno);
    ::close(fd);
    return out;
  }
  ::rewinddir(dir);
  bool failed = false;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        out.error = failure("readdirent", path, errno);
        failed = true;
      }
      break;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = d->d_type == DT_DIR;
    // A link (or a file system that does not fill the type) is marked by what
    // it leads to, so a linked folder is listed as a folder.
    if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDirectory = ::fstatat(::dirfd(dir), d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    out.entries.push_back({name, isDirectory});
  }
  ::closedir(dir);
  if (failed) {
    out.entries.clear();
  } else {
    out.ok = true;
  }
  return out;
}

}  // namespace

DirectoryRead readDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    DirectoryRead out;
    out.error = failure("open", path, errno);
    return out;
  }
  return readEntries(fd, path);
}

DirectoryRead readDirectory(const File& directory, const std::string& path) {
  // A duplicate, so that closing the listing leaves the response's handle open.
  const int fd = ::fcntl(static_cast<int>(directory.nativeHandle()), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    DirectoryRead out;
    out.error = failure("dup", path, errno);
    return out;
  }
  return readEntries(fd, path);
}

bool fullPathIsDevice(const std::string&) {
  return false;
}

}  // namespace host

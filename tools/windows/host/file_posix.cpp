#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "host/file.hpp"
#include "host/stat_posix.hpp"

namespace host {

File::~File() {
  ::close(static_cast<int>(handle_));
}

std::int64_t File::readAt(char* buffer, std::size_t size, std::int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::optional<FileStatus> File::status(int& error) const {
  if (known_) {
    error = 0;
    return known_;
  }
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    error = errno;
    return std::nullopt;
  }
  error = 0;
  return fileStatusOf(st);
}

namespace {

// Regular files opened recently on this thread, kept open. One is handed out
// again only when a fresh status of its path shows the same file (device and
// inode) with the same size, times and mode: a file saved in place is read
// anew through the same descriptor, a file replaced or removed is opened
// again. Saves the open, status and close of every request for a known file.
struct OpenFileCache {
  struct Entry {
    std::string path;
    std::shared_ptr<File> file;
    struct stat st {};
  };
  std::array<Entry, 64> slots;  // by the path's hash; a collision replaces

  static bool same(const struct stat& a, const struct stat& b) {
    const auto equal = [](const struct timespec& x, const struct timespec& y) {
      return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mode == b.st_mode && equal(modifiedAt(a), modifiedAt(b)) &&
           equal(changedAt(a), changedAt(b));
  }
};

// Made on the thread's first open: every thread of the process would
// otherwise start with 12 KiB of it, zeroed page by page.
thread_local std::unique_ptr<OpenFileCache> openFiles;

}  // namespace

std::shared_ptr<File> openFileForReading(const std::string& path, int& error) {
  if (!openFiles) openFiles = std::make_unique<OpenFileCache>();
  OpenFileCache::Entry& slot = openFiles->slots[std::hash<std::string>{}(path) % 64];
  if (slot.file && slot.path == path) {
    struct stat now;
    if (::stat(path.c_str(), &now) == 0 && OpenFileCache::same(now, slot.st)) {
      error = 0;
      return slot.file;
    }
    slot = {};
  }
  // Non-blocking, so that a named pipe in the tree cannot hold a thread in
  // open() forever; reads of regular files are not affected.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  error = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::make_shared<File>(fd);
  auto file = std::make_shared<File>(fd, fileStatusOf(st));
  slot = {path, file, st};
  return file;
}

SendFileResult sendFileChunk(std::uintptr_t socket, File& file, std::int64_t offset,
                             std::int64_t length) {
#ifdef __linux__
  off_t off = static_cast<off_t>(offset);
  // Large sends are cut so that one connection does not hold a thread for long.
  const std::size_t count = static_cast<std::size_t>(length > (1 << 30) ? (1 << 30) : length);
  for (;;) {
    ssize_t n =
        ::sendfile(static_cast<int>(socket), static_cast<int>(file.nativeHandle()), &off, count);
    if (n > 0) return {SendFileResult::Kind::sent, n};
    if (n == 0) return {SendFileResult::Kind::endOfFile, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {SendFileResult::Kind::wouldBlock, 0};
    if (errno == EINVAL || errno == ENOSYS) return {SendFileResult::Kind::unsupported, 0};
    return {SendFileResult::Kind::failed, 0};
  }
#else
  (void)socket, (void)file, (void)offset, (void)length;
  return {SendFileResult::Kind::unsupported, 0};
#endif
}

}  // namespace host

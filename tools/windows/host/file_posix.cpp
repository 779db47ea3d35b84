#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/file.hpp"
#include "host/held_files.hpp"
#include "host/stat_posix.hpp"
#include "sizes.hpp"

namespace host {

File::~File() {
  if (hasHandle()) ::close(static_cast<int>(handle_));
}

std::int64_t File::readFromSystem(char* buffer, std::size_t size, std::int64_t offset) {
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

bool sameStatus(const struct stat& a, const struct stat& b) {
  const auto equal = [](const struct timespec& x, const struct timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && equal(modifiedAt(a), modifiedAt(b)) &&
         equal(changedAt(a), changedAt(b));
}

// Files opened recently on this thread. One is handed out again only when a
// fresh status of its path shows the same file (device and inode) with the
// same size, times and mode: a file saved in place, replaced or removed is
// opened again, so held bytes never outlive a change. Small files are held in
// memory, most without their descriptor; other regular files are kept open in
// a few slots, which saves the open, status and close of every request.
struct OpenFileCache {
  struct Entry {
    std::string path;
    std::shared_ptr<File> file;
    struct stat st {};
  };
  std::array<Entry, 64> slots;  // by the path's hash; a collision replaces
  HeldFiles<struct stat> held;
};

// A file's bytes are held in memory when it is small (sizes::heldFile) and
// its last change is older than this: any later change, even on a file system that keeps times
// only to the even second, then gives it a change time that differs from the
// one held, so the status taken on every request sees it.
constexpr std::int64_t heldFileQuietSeconds = 3;

bool worthHolding(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size > sizes::heldFile) return false;
  struct timespec now;
#ifdef CLOCK_REALTIME_COARSE
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
#else
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
#endif
  return changedAt(st).tv_sec < now.tv_sec - heldFileQuietSeconds;
}

// The file's bytes, read after its status `st` was taken; none when they are
// not all there (the file changed meanwhile, and the next status will show it).
std::optional<std::string> readWhole(int fd, const struct stat& st) {
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const std::size_t asked = bytes.size() - got;
    const ssize_t n = ::pread(fd, bytes.data() + got, asked, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    // A short read of a regular file is its end: no second call to hear it.
    if (static_cast<std::size_t>(n) < asked) break;
  }
  if (got != static_cast<std::size_t>(st.st_size)) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

// Made on the thread's first open: every thread of the process would
// otherwise start with 12 KiB of it, zeroed page by page.
thread_local std::unique_ptr<OpenFileCache> openFiles;

}  // namespace

std::shared_ptr<File> openFileForReading(const std::string& path, int& error) {
  if (!openFiles) openFiles = std::make_unique<OpenFileCache>();
  struct stat now;
  const bool found = ::stat(path.c_str(), &now) == 0;
  const int statError = found ? 0 : errno;
  if (auto* held = openFiles->held.find(path)) {
    if (found && sameStatus(now, held->facts)) {
      error = 0;
      return held->file;
    }
    openFiles->held.erase(path);  // changed or gone
  }
  OpenFileCache::Entry& slot = openFiles->slots[std::hash<std::string>{}(path) % 64];
  if (slot.file && slot.path == path) {
    if (found && sameStatus(now, slot.st) && !worthHolding(now)) {
      error = 0;
      return slot.file;
    }
    // Changed, gone, or quiet long enough now to be held: opened anew.
    slot = {};
  }
  // A path that names nothing is answered by its status: a failed open costs
  // more (the system makes an open file before it walks the path).
  if (!found) {
    error = statError;
    return nullptr;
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
  if (worthHolding(st)) {
    if (std::optional<std::string> bytes = readWhole(fd, st)) {
      // Bytes up to one write always leave from memory; larger ones go from
      // the file while few are kept open.
      const bool keepOpen = st.st_size > static_cast<off_t>(sizes::oneWrite) &&
                            openFiles->held.handles() < sizes::heldHandles;
      std::shared_ptr<File> file;
      if (keepOpen) {
        file = std::make_shared<File>(fd, fileStatusOf(st), std::move(*bytes));
      } else {
        ::close(fd);
        file = std::make_shared<File>(fileStatusOf(st), std::move(*bytes));
      }
      openFiles->held.put(path, file, st);
      return file;
    }
  }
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

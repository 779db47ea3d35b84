#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <cerrno>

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
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    error = errno;
    return std::nullopt;
  }
  error = 0;
  return fileStatusOf(st);
}

std::shared_ptr<File> openFileForReading(const std::string& path, int& error) {
  // Non-blocking, so that a named pipe in the tree cannot hold a thread in
  // open() forever; reads of regular files are not affected.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  error = 0;
  return std::make_shared<File>(fd);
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

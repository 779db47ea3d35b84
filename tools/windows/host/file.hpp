// Open files for reading, and sending a file's bytes straight to a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace host {

/// A file opened for reading; closed when the last reference goes.
class File {
 public:
  explicit File(std::intptr_t handle) : handle_(handle) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  /// Reads up to `size` bytes at `offset`: the count read, 0 at the end, -1 on failure.
  std::int64_t readAt(char* buffer, std::size_t size, std::int64_t offset);
  std::intptr_t nativeHandle() const { return handle_; }

 private:
  std::intptr_t handle_;
};

/// Opens a file read-only; null on failure, with the system's error code in `error`.
std::shared_ptr<File> openFileForReading(const std::string& path, int& error);

/// Result of one attempt to send file bytes to a non-blocking socket.
struct SendFileResult {
  enum class Kind { sent, endOfFile, wouldBlock, failed, unsupported };
  Kind kind = Kind::unsupported;
  std::int64_t count = 0;
};

/// Sends up to `length` bytes of `file` from `offset` with the system's file
/// transmission, where the system has one.
SendFileResult sendFileChunk(std::uintptr_t socket, File& file, std::int64_t offset,
                             std::int64_t length);

}  // namespace host

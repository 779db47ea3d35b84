// Open files for reading, and sending a file's bytes straight to a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace files {
struct PreparedFile;
}

namespace host {

/// A modification time: seconds since the Unix epoch (floor) and the
/// nanoseconds past them, in [0, 1e9).
struct FileTime {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
};

/// What serving needs to know of an open file.
struct FileStatus {
  std::int64_t size = 0;
  std::optional<FileTime> modified;  ///< no value when the system records none
  bool isDirectory = false;
  bool isRegular = false;  ///< an ordinary file on a disk: not a directory, device or pipe
};

/// A file opened for reading; closed when the last reference goes.
class File {
 public:
  explicit File(std::intptr_t handle) : handle_(handle) {}
  /// A file whose status was just taken; `status` answers it without asking the system.
  File(std::intptr_t handle, const FileStatus& known) : handle_(handle), known_(known) {}
  /// As above, with all of the file's bytes read just after its status was
  /// taken: reads are answered from them.
  File(std::intptr_t handle, const FileStatus& known, std::string bytes)
      : handle_(handle), known_(known), bytes_(std::move(bytes)), holdsBytes_(true) {}
  /// A file whose status and bytes were read and whose handle was closed at
  /// once: it locks nothing, and every use of it is answered from memory.
  File(const FileStatus& known, std::string bytes) : File(noHandle, known, std::move(bytes)) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  /// Reads up to `size` bytes at `offset`: the count read, 0 at the end, -1 on failure.
  std::int64_t readAt(char* buffer, std::size_t size, std::int64_t offset) {
    return holdsBytes_ ? readHeld(buffer, size, offset) : readFromSystem(buffer, size, offset);
  }
  /// The status of the open file (as taken at opening, where it was); no
  /// value on failure, with the system's error code in `error`.
  std::optional<FileStatus> status(int& error) const;
  /// The system's handle; noHandle for a file that holds its bytes alone.
  std::intptr_t nativeHandle() const { return handle_; }
  bool hasHandle() const { return handle_ != noHandle; }
  static constexpr std::intptr_t noHandle = -1;
  bool holdsBytes() const { return holdsBytes_; }
  /// The bytes held, when holdsBytes(); they live as long as the file.
  std::string_view heldBytes() const { return bytes_; }
  /// The response that file serving worked out once from a held file's name,
  /// status and bytes, none of which change for this object; kept as long as
  /// the file. Set and read on the thread that opened the file.
  const std::shared_ptr<const files::PreparedFile>& prepared() const { return prepared_; }
  void keepPrepared(std::shared_ptr<const files::PreparedFile> prepared) const {
    prepared_ = std::move(prepared);
  }

 private:
  std::int64_t readFromSystem(char* buffer, std::size_t size, std::int64_t offset);
  std::int64_t readHeld(char* buffer, std::size_t size, std::int64_t offset) const {
    if (offset < 0) return -1;
    if (static_cast<std::uint64_t>(offset) >= bytes_.size()) return 0;
    return static_cast<std::int64_t>(bytes_.copy(buffer, size, static_cast<std::size_t>(offset)));
  }

  std::intptr_t handle_;
  std::optional<FileStatus> known_;
  std::string bytes_;
  bool holdsBytes_ = false;
  mutable std::shared_ptr<const files::PreparedFile> prepared_;
};

/// Opens a file read-only; null on failure, with the system's error code in
/// `error`. Where the system allows, a file opened recently on this thread is
/// handed out again while the path still names that same, unchanged file, and
/// a small file left unchanged for a few seconds is held in memory.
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

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/file.hpp"
#include "host/fs.hpp"
#include "host/held_files.hpp"
#include "host/utf16.hpp"
#include "host/winpath.hpp"
#include "sizes.hpp"

// Declared by the driver kit's headers only; exported by ntdll on every
// Windows NT and by Wine.
extern "C" NTSTATUS NTAPI NtQueryFullAttributesFile(POBJECT_ATTRIBUTES attributes,
                                                    PFILE_NETWORK_OPEN_INFORMATION information);

namespace host {

File::~File() {
  if (hasHandle()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::int64_t File::readFromSystem(char* buffer, std::size_t size, std::int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, &at)) {
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return got;
}

std::optional<FileStatus> File::status(int& error) const {
  if (known_) {
    error = 0;
    return known_;
  }
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  FileStatus status;
  ::SetLastError(NO_ERROR);
  const DWORD type = ::GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    const DWORD code = ::GetLastError();
    if (type == FILE_TYPE_UNKNOWN && code != NO_ERROR) {
      error = static_cast<int>(code);
      return std::nullopt;
    }
    error = 0;
    return status;  // a device or a pipe: neither a file nor a directory
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    error = static_cast<int>(::GetLastError());
    return std::nullopt;
  }
  error = 0;
  status.isDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The handle follows links, so anything on a disk that is not a directory is a file.
  status.isRegular = !status.isDirectory;
  status.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                          info.nFileSizeLow);
  status.modified =
      fileTimeFromWindows(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  return status;
}

namespace {

// What one query of a path says of what it names, without opening it.
struct PathFacts {
  std::int64_t size = 0;
  std::int64_t created = 0, written = 0, changed = 0;  // file times; 0 where none is kept
  std::uint32_t attributes = 0;
  bool operator==(const PathFacts&) const = default;
};

// The query could not be asked; the caller opens the path as it would have.
constexpr DWORD notAsked = 0xFFFFFFFF;

// The system's own query of a path's attributes, which opens nothing a user
// could meet and, unlike GetFileAttributesEx, also gives the change time: a
// save that puts the modification time back still moves it. The path is
// turned into its native form by the rules CreateFileW applies to it.
DWORD queryPath(const std::wstring& path, PathFacts& out) {
  UNICODE_STRING native{};
  if (!::RtlDosPathNameToNtPathName_U(path.c_str(), &native, nullptr, nullptr)) return notAsked;
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &native, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  FILE_NETWORK_OPEN_INFORMATION info{};
  const NTSTATUS status = ::NtQueryFullAttributesFile(&object, &info);
  ::RtlFreeUnicodeString(&native);
  if (status < 0) return static_cast<DWORD>(::RtlNtStatusToDosError(status));
  out.size = info.EndOfFile.QuadPart;
  out.created = info.CreationTime.QuadPart;
  out.written = info.LastWriteTime.QuadPart;
  out.changed = info.ChangeTime.QuadPart;
  out.attributes = info.FileAttributes;
  return 0;
}

// A file's bytes are held when it is small (sizes::heldFile) and its last
// change is older than this, as on POSIX hosts: any later change then has a
// time that differs from the one held, even where times are kept to 2 s.
constexpr std::int64_t heldFileQuietTicks = 3 * 10'000'000;

bool worthHolding(const PathFacts& facts) {
  // Links are left to the open, which follows them; the query describes the link.
  constexpr DWORD notPlain =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
  if ((facts.attributes & notPlain) != 0 || facts.size < 0 || facts.size > sizes::heldFile) {
    return false;
  }
  // Where the system keeps no change time, the latest of the other two stands in.
  const std::int64_t lastChange =
      facts.changed != 0 ? facts.changed : std::max(facts.created, facts.written);
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return lastChange < ticks - heldFileQuietTicks;
}

// Whether the file open as `h` is the one the query described: a file put in
// its place meanwhile would be answered with the other's size and time.
bool sameFile(HANDLE h, const PathFacts& facts) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  const auto ticks = [](const FILETIME& t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                     t.dwLowDateTime);
  };
  const auto size = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return info.dwFileAttributes == facts.attributes && size == facts.size &&
         ticks(info.ftCreationTime) == facts.created &&
         ticks(info.ftLastWriteTime) == facts.written;
}

// The bytes of the file open as `h`, when there are exactly `size` of them.
std::optional<std::string> readWhole(HANDLE h, std::int64_t size) {
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(got);
    const auto asked = static_cast<DWORD>(bytes.size() - got);
    DWORD n = 0;
    if (!::ReadFile(h, bytes.data() + got, asked, &n, &at) || n == 0) break;
    got += n;
    // A short read of a file on a disk is its end: no second call to hear it.
    if (n < asked) break;
  }
  if (got != static_cast<std::size_t>(size)) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

// Small files held in memory on this thread, with what the query of their
// path said when their bytes were read. No handle is kept: on Windows an open
// handle is a lock that an editor's save, a checkout or the removal of a
// folder would meet. One is handed out again only while a fresh query of its
// path says the same (size, times, attributes); a file saved, replaced or
// removed is opened again.
using HeldFileCache = HeldFiles<PathFacts>;

// Made on the thread's first open, as only threads that serve files need it.
thread_local std::unique_ptr<HeldFileCache> heldFiles;

}  // namespace

std::shared_ptr<File> openFileForReading(const std::string& path, int& error) {
  if (!heldFiles) heldFiles = std::make_unique<HeldFileCache>();
  const std::wstring wide = toSystemPath(path);
  PathFacts now;
  const DWORD queried = queryPath(wide, now);
  if (auto* held = heldFiles->find(path)) {
    if (queried == 0 && now == held->facts) {
      error = 0;
      return held->file;
    }
    heldFiles->erase(path);  // changed or gone
  }
  // A name that names nothing is answered by the query alone, as on POSIX
  // hosts; other failures are left to the open, whose error is the one served.
  if (queried != 0 && queried != notAsked &&
      fsErrorKind(static_cast<int>(queried)) == FsErrorKind::notFound) {
    error = static_cast<int>(queried);
    return nullptr;
  }
  HANDLE h = ::CreateFileW(
      wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = static_cast<int>(::GetLastError());
    return nullptr;
  }
  error = 0;
  if (queried == 0 && worthHolding(now) && sameFile(h, now)) {
    // Read after the query: a change after it, even before the read, makes
    // the next query differ, so these bytes are never handed out again.
    if (std::optional<std::string> bytes = readWhole(h, now.size)) {
      ::CloseHandle(h);
      FileStatus status;
      status.size = now.size;
      status.isRegular = true;
      status.modified = fileTimeFromWindows(static_cast<std::uint32_t>(now.written >> 32),
                                            static_cast<std::uint32_t>(now.written));
      auto file = std::make_shared<File>(status, std::move(*bytes));
      heldFiles->put(path, file, now);
      return file;
    }
  }
  return std::make_shared<File>(reinterpret_cast<std::intptr_t>(h));
}

SendFileResult sendFileChunk(std::uintptr_t, File&, std::int64_t, std::int64_t) {
  return {SendFileResult::Kind::unsupported, 0};
}

}  // namespace host

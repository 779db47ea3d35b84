#include <windows.h>

#include "host/file.hpp"
#include "host/utf16.hpp"
#include "host/winpath.hpp"

namespace host {

File::~File() {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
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

std::shared_ptr<File> openFileForReading(const std::string& path, int& error) {
  HANDLE h =
      ::CreateFileW(toSystemPath(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = static_cast<int>(::GetLastError());
    return nullptr;
  }
  error = 0;
  return std::make_shared<File>(reinterpret_cast<std::intptr_t>(h));
}

SendFileResult sendFileChunk(std::uintptr_t, File&, std::int64_t, std::int64_t) {
  return {SendFileResult::Kind::unsupported, 0};
}

}  // namespace host

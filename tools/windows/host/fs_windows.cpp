/*
 * Answers path questions with Win32 calls: what a path leads to, what a directory contains, and
 * whether a name resolves to a device. Paths arrive as narrow strings, are widened before each
 * system call, and names found come back as UTF-8. Failures are returned inside the result, with
 * `ok` left false, and pass through one helper that pairs the system code with its kind and a log
 * text. The two listings differ in their source: one searches by pattern, the other reads through
 * a handle the caller already holds.
 */
#include <windows.h>

#include <vector>

#include "host/file.hpp"
#include "host/fs.hpp"
#include "host/host.hpp"
#include "host/utf16.hpp"
#include "host/winpath.hpp"

namespace host {

namespace {

// The code comes in as an argument, so it is read before the string work here can disturb the
// thread's last error.
FsError failure(const char* operation, const std::string& path, DWORD code) {
  const int c = static_cast<int>(code);
  return {fsErrorKind(c), c, std::string(operation) + " " + path + ": " + errorText(c)};
}

// Serves both branches of pathStatus. The high half is widened before the shift, as shifting a
// 32-bit value by 32 is undefined: high 1 and low 5 give 4294967301.
void setKindAndSize(PathStatus& out, DWORD attributes, DWORD sizeHigh, DWORD sizeLow) {
  out.isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.isRegular = !out.isDirectory && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
  out.size =
      out.isDirectory
          ? 0
          : static_cast<std::int64_t>((static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow);
}

}  // namespace

// openFileForReading also relies on this: a code classed as notFound is answered there without
// trying to open the file.
FsErrorKind fsErrorKind(int code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH) {
    return FsErrorKind::notFound;
  }
  if (code == ERROR_ACCESS_DENIED) return FsErrorKind::permissionDenied;
  return FsErrorKind::other;
}

PathStatus pathStatus(const std::string& path) {
  PathStatus out;
  const std::wstring wide = toSystemPath(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    out.error = failure("GetFileAttributesEx", path, ::GetLastError());
    return out;
  }
  // For a link these attributes describe the link itself, so only other paths can be answered
  // without an open.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    out.ok = true;
    setKindAndSize(out, data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow);
    out.modified = fileTimeFromWindows(data.ftLastWriteTime.dwHighDateTime,
                                       data.ftLastWriteTime.dwLowDateTime);
    return out;
  }
  // A link: the status is that of what it leads to, which opening reaches.
  HANDLE h = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    out.error = failure("CreateFile", path, ::GetLastError());
    return out;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool got = ::GetFileInformationByHandle(h, &info) != 0;
  // Saved before CloseHandle, which may replace the last error.
  const DWORD code = got ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (!got) {
    out.error = failure("GetFileInformationByHandle", path, code);
    return out;
  }
  out.ok = true;
  setKindAndSize(out, info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow);
  out.modified =
      fileTimeFromWindows(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  return out;
}

DirectoryRead readDirectory(const std::string& path) {
  DirectoryRead out;
  std::wstring pattern = toSystemPath(path.empty() ? std::string(".") : path);
  const wchar_t last = pattern.back();
  // `C:\a` gets `\*` and `C:\a\` only `*`. Nothing is put between a colon and the star, since
  // `C:\*` would mean the drive's root instead of its current directory.
  pattern += (last == L'\\' || last == L'/' || last == L':') ? L"*" : L"\\*";
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A drive's root has no "." and "..", so an empty one matches nothing.
    if (code == ERROR_FILE_NOT_FOUND && pathStatus(path).isDirectory) {
      out.ok = true;
      return out;
    }
    out.error = failure("FindFirstFileEx", path, code);
    return out;
  }
  bool failed = false;
  // The search's opening call already filled `data`, so each round uses the entry first and then
  // advances.
  for (;;) {
    const std::string name = host::toUtf8(std::wstring_view(data.cFileName));
    if (name != "." && name != "..") {
      out.entries.push_back({name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    }
    if (!::FindNextFileW(find, &data)) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_NO_MORE_FILES) {
        out.error = failure("FindNextFile", path, code);
        failed = true;
      }
      break;
    }
  }
  ::FindClose(find);
  // A listing that broke off midway is dropped whole, so a failed result carries no partial
  // entries.
  if (failed) {
    out.entries.clear();
  } else {
    out.ok = true;
  }
  return out;
}

DirectoryRead readDirectory(const File& directory, const std::string& path) {
  DirectoryRead out;
  // Borrowed from `directory`, so it is not closed here.
  const HANDLE handle = reinterpret_cast<HANDLE>(directory.nativeHandle());
  // Aligned for the records the system writes into it.
  std::vector<LONGLONG> buffer(64 * 1024 / sizeof(LONGLONG));
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(handle, kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      out.entries.clear();
      out.error = failure("GetFileInformationByHandleEx", path, code);
      return out;
    }
    // Later calls must continue the scan; asking for a restart each time would return the first
    // batch forever.
    kind = FileIdBothDirectoryInfo;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
      // The length is in bytes and the name has no terminator to rely on: 10 bytes are 5
      // characters.
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(WCHAR));
      if (name != L"." && name != L"..") {
        out.entries.push_back(
            {host::toUtf8(name), (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
      }
      if (info->NextEntryOffset == 0) break;
      bytes += info->NextEntryOffset;
    }
  }
  out.ok = true;
  return out;
}

bool fullPathIsDevice(const std::string& name) {
  const std::wstring wide = toUtf16(name);
  if (wide.empty()) return false;
  // With no buffer the call returns the length including the terminator, while a successful second
  // call excludes it: for `\\.\NUL`, 8 and then 7. Hence `got >= need` means the path did not fit.
  const DWORD need = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return false;
  std::wstring full(need, L'\0');
  const DWORD got = ::GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return false;
  full.resize(got);
  return full.size() >= 4 && full.compare(0, 4, L"\\\\.\\") == 0;
}

}  // namespace host

// Windows process start by CreateProcessW. Only the two null-device handles are
// inherited, so the server's sockets never live on in the started program.
#include <windows.h>

#include <memory>

#include "host/process.hpp"
#include "host/utf16.hpp"
#include "host/winprocess.hpp"

namespace host {

namespace {

// Opens with no access rights, which is enough to read a file's identity; the
// backup-semantics flag lets directories open too.
std::optional<BY_HANDLE_FILE_INFORMATION> fileInformation(const std::string& path) {
  HANDLE h = ::CreateFileW(toUtf16(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return info;
}

// The system's block is a run of NUL-terminated strings closed by an empty one. For "A=1", "B=22"
// the pointer moves by 4, then by 5, and stops at the final NUL.
std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::size_t n = ::wcslen(p);
    entries.push_back(toUtf8(p, static_cast<int>(n)));
    p += n + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

// unique_ptr skips the deleter for null only, so the other "no handle" value is tested here.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The handle is made inheritable, which the handle list in startDetached() requires of its
// entries.
Handle openNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with a non-null value; turning it into null lets callers test the
  // Handle as a bool.
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

}  // namespace

std::optional<std::string> environmentVariable(const std::string& name) {
  const std::wstring wideName = toUtf16(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // An empty value also gives 0, but without the not-found error.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // When the value fits, n is its length without the NUL; otherwise it is the size needed with
    // the NUL. A value of 300 characters first gives 301, and the second pass gives 300 < 301. The
    // loop also covers a value that grows between two calls.
    if (n < value.size()) return toUtf8(value.data(), static_cast<int>(n));
    value.resize(n);
  }
}

bool isProgramFile(const std::string& path) {
  const auto info = fileInformation(path);
  return info && (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool sameFile(const std::string& a, const std::string& b) {
  const auto ia = fileInformation(a), ib = fileInformation(b);
  // The file index identifies a file only within its volume, so the serial number is compared too.
  // A path that cannot be opened equals nothing, not even itself.
  return ia && ib && ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber &&
         ia->nFileIndexHigh == ib->nFileIndexHigh && ia->nFileIndexLow == ib->nFileIndexLow;
}

void startDetached(const std::string& program, const std::vector<std::string>& words) {
  Handle nullIn = openNullDevice(GENERIC_READ);
  Handle nullOut = openNullDevice(GENERIC_WRITE);
  if (!nullIn || !nullOut) return;

  std::wstring environment;
  for (const std::string& entry : windowsChildEnvironment(environmentEntries())) {
    environment += toUtf16(entry);
    environment += L'\0';
  }
  // Every entry already carries its own NUL; this extra one ends the whole block.
  environment += L'\0';
  // CreateProcessW may write into the command line, so it gets a mutable local buffer.
  std::wstring commandLine = toUtf16(windowsCommandLine(words));

  // The attribute list keeps a pointer to this array, not a copy, so the array must live until the
  // list is deleted.
  HANDLE inherited[] = {nullIn.get(), nullOut.get()};
  // The first call is expected to fail: with no list given it only reports the bytes needed for
  // one attribute.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> listStorage(size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
  if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  sizeof inherited, nullptr, nullptr)) {
    STARTUPINFOEXW startup{};
    // The size is that of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below;
    // without that flag the handle list would not be read.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nullIn.get();
    startup.StartupInfo.hStdOutput = nullOut.get();
    startup.StartupInfo.hStdError = nullOut.get();
    startup.lpAttributeList = list;
    PROCESS_INFORMATION started{};
    // Inheritance must be TRUE for the handle list to work; the list then narrows what is passed
    // on.
    if (::CreateProcessW(toUtf16(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                         CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                         environment.data(), nullptr, &startup.StartupInfo, &started)) {
      // Never waited for: the handles are only closed.
      ::CloseHandle(started.hThread);
      ::CloseHandle(started.hProcess);
    }
  }
  ::DeleteProcThreadAttributeList(list);
}

}  // namespace host

// Windows implementation of the host layer. Text crosses the system boundary
// as UTF-16 and is UTF-8 everywhere else in the program.
#include <malloc.h>
#include <windows.h>
#include <winsock2.h>

#include <mutex>

#include "host/host.hpp"
#include "host/utf16.hpp"
#include "host/winpath.hpp"
#include "text.hpp"

namespace host {

std::string toUtf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring toUtf16(std::string_view text) {
  if (text.empty()) return {};
  int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::wstring toSystemPath(std::string_view path) {
  std::string form = windowsLongPath(path);
  if (form == path && text::utf16Length(path) >= windowsClassicPathLimit &&
      windowsVolumeNameLength(path) == 0) {
    // The long form needs an absolute path; resolve a relative one the way the
    // system would have.
    const std::wstring wide = toUtf16(path);
    const DWORD need = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(need, L'\0');
    const DWORD got = need == 0 ? 0 : ::GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
    if (got != 0 && got < need) {
      full.resize(got);
      form = windowsLongPath(toUtf8(full));
    }
  }
  return toUtf16(form);
}

std::vector<std::string> commandLineWords(int, char**) {
  const wchar_t* line = ::GetCommandLineW();
  std::string utf8 = line ? toUtf8(line, static_cast<int>(::wcslen(line))) : std::string{};
  if (utf8.empty()) return {executablePath()};
  return splitWindowsCommandLine(utf8);
}

std::string executablePath() {
  std::wstring buf(1024, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      std::size_t nul = buf.find(L'\0');
      if (nul != std::wstring::npos) buf.resize(nul);
      return toUtf8(buf.data(), static_cast<int>(buf.size()));
    }
    buf.resize(buf.size() + 1024);
  }
}

void write(Stream stream, std::string_view utf8) {
  HANDLE h = ::GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    std::wstring wide = toUtf16(utf8);
    DWORD written = 0;
    ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  while (!utf8.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    utf8.remove_prefix(written);
  }
}

std::string errorText(int code) {
  wchar_t* buffer = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(code),
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0) {
    n = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0,
                         reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  if (n == 0 || buffer == nullptr) return "winapi error #" + std::to_string(code);
  std::string text = toUtf8(buffer, static_cast<int>(n));
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

std::optional<int> lookupTcpService(const std::string& name) {
  static std::mutex lock;  // getservbyname returns a per-thread static entry
  std::lock_guard guard(lock);
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
  const servent* entry = ::getservbyname(name.c_str(), "tcp");
  std::optional<int> port;
  if (entry != nullptr) port = static_cast<int>(::ntohs(static_cast<u_short>(entry->s_port)));
  ::WSACleanup();
  return port;
}

std::string directoryOf(std::string_view path) {
  return windowsDirectoryOf(path);
}

void ignoreBrokenPipeSignal() {}

void raiseOpenFileLimit() {}

void keepAllocatorSmall() {}

void giveBackFreeMemory() {
  // The C runtime's heap, then the process heap it draws from.
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

unsigned usableCpuCount() {
  DWORD_PTR processMask = 0, systemMask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask)) {
    unsigned n = 0;
    for (; processMask != 0; processMask &= processMask - 1) ++n;
    if (n > 0) return n;
  }
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace host

#include <mstcpip.h>
#include <ws2tcpip.h>

#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16  // Windows 10 1703 and later; older systems refuse it
#endif

namespace host {

void tuneAcceptedSocket(std::uintptr_t socket) {
  const auto s = static_cast<SOCKET>(socket);
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive values{1, 15000, 15000};
  DWORD bytes = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &bytes, nullptr, nullptr);
  DWORD count = 9;  // the probe count has its own option on Windows 10 and later
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count), sizeof count);
}

// Large files leave by TransmitFile, which paces itself.
void limitUnsentBytes(std::uintptr_t, int) {}

// A port in use must stay its server's: here the option would let another
// process bind it too, and a restart needs nothing to bind at once.
void allowRebindingPort(std::uintptr_t) {}

// The keep-alive times of an accepted socket cannot be read back here, so
// every accepted socket is tuned on its own.
void tuneListeningSocket(std::uintptr_t) {}

bool acceptedSocketIsTuned(std::uintptr_t) {
  return false;
}

AcceptFailure classifyAcceptFailure(int code) {
  switch (code) {
    case WSAECONNRESET:
    case ERROR_NETNAME_DELETED:
    // Wine reports a pending connection that its client reset this way.
    case ERROR_UNEXP_NET_ERR:
    case ERROR_CONNECTION_ABORTED:
      return AcceptFailure::skip;
    case WSAECONNABORTED:
      return AcceptFailure::retry;
    default:
      return AcceptFailure::unknown;
  }
}

bool listeningSocketIsSound(std::uintptr_t socket) {
  const auto s = static_cast<SOCKET>(socket);
  BOOL listening = FALSE;
  int size = sizeof listening;
  if (::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &size) != 0 ||
      !listening) {
    return false;
  }
  int error = 0;
  size = sizeof error;
  return ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 &&
         error == 0;
}

}  // namespace host

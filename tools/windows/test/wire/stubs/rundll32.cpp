// Stands in for rundll32.exe in the wire tests under Wine: instead of opening a
// browser it appends "MILLISECONDS COMMAND-LINE" (Unix time, the command line as
// the program received it) to launches.log beside itself.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  wchar_t self[4096];
  const DWORD n = GetModuleFileNameW(nullptr, self, 4096);
  if (n == 0 || n >= 4096) return 1;
  std::wstring log(self, n);
  log.erase(log.find_last_of(L"\\/") + 1);
  log += L"launches.log";

  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const unsigned long long ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const unsigned long long unixMs = (ticks - 116444736000000000ULL) / 10000;

  const wchar_t* line = GetCommandLineW();
  const int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8.data(), size, nullptr, nullptr);
  utf8.resize(utf8.find('\0'));

  FILE* out = _wfopen(log.c_str(), L"ab");
  if (out == nullptr) return 1;
  std::fprintf(out, "%llu %s\n", unixMs, utf8.c_str());
  std::fclose(out);
  return 0;
}

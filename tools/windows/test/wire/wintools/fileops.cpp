// Changes files the way a Windows program does, for the wire tests under
// Wine: in the same prefix as the server, so that any handle the server kept
// on a file would meet these calls as it meets an editor's. Arguments are
// operations in order: "replace FROM TO", "delete PATH", "rmdir PATH". Prints
// one line per operation, "ok" or the system's error code, and exits with the
// number that failed.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  int failed = 0;
  for (int i = 1; i < argc;) {
    const std::wstring op = argv[i];
    const int operands = op == L"replace" ? 2 : 1;
    if (i + operands >= argc) {
      std::fwprintf(stdout, L"%ls: missing operand\n", op.c_str());
      return 100;
    }
    BOOL ok = FALSE;
    if (op == L"replace") {
      ok = MoveFileExW(argv[i + 1], argv[i + 2], MOVEFILE_REPLACE_EXISTING);
    } else if (op == L"delete") {
      ok = DeleteFileW(argv[i + 1]);
    } else if (op == L"rmdir") {
      ok = RemoveDirectoryW(argv[i + 1]);
    } else {
      std::fwprintf(stdout, L"%ls: unknown operation\n", op.c_str());
      return 100;
    }
    if (ok) {
      std::fwprintf(stdout, L"%ls %ls: ok\n", op.c_str(), argv[i + 1]);
    } else {
      std::fwprintf(stdout, L"%ls %ls: error %lu\n", op.c_str(), argv[i + 1], GetLastError());
      ++failed;
    }
    i += 1 + operands;
  }
  return failed;
}

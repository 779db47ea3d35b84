// Changes files the way a Windows program does, for the wire tests under
// Wine: in the same prefix as the server, so that any handle the server kept
// on a file would meet these calls as it meets an editor's. Arguments are
// operations in order: "replace FROM TO", "delete PATH", "rmdir PATH". Each
// is tried for up to a second, as a handle that a response in progress holds
// is closed within it, while one kept past its response never is. Prints one
// line per operation, "ok" with the attempts it took or the system's error
// code, and exits with the number that failed.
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
    if (op != L"replace" && op != L"delete" && op != L"rmdir") {
      std::fwprintf(stdout, L"%ls: unknown operation\n", op.c_str());
      return 100;
    }
    bool ok = false, deleted = false;
    DWORD error = 0;
    int attempts = 0;
    while (!ok && attempts < 40) {
      if (attempts++ > 0) Sleep(25);
      if (op == L"replace") {
        ok = MoveFileExW(argv[i + 1], argv[i + 2], MOVEFILE_REPLACE_EXISTING);
      } else if (op == L"delete") {
        if (!deleted) deleted = DeleteFileW(argv[i + 1]);
        // A file deleted while open stays, pending, until its last handle closes.
        ok = deleted && GetFileAttributesW(argv[i + 1]) == INVALID_FILE_ATTRIBUTES;
        if (deleted && !ok) SetLastError(ERROR_DELETE_PENDING);
      } else {
        ok = RemoveDirectoryW(argv[i + 1]);
      }
      if (!ok) error = GetLastError();
    }
    if (ok) {
      std::fwprintf(stdout, L"%ls %ls: ok after %d attempts\n", op.c_str(), argv[i + 1], attempts);
    } else {
      std::fwprintf(stdout, L"%ls %ls: error %lu\n", op.c_str(), argv[i + 1], error);
      ++failed;
    }
    i += 1 + operands;
  }
  return failed;
}

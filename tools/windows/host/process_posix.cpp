// POSIX process start: no shell, a double fork so that the started program is
// never this process's child and leaves no zombie behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "host/open_file_limit_posix.hpp"
#include "host/process.hpp"

extern char** environ;

namespace host {

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool isProgramFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void startDetached(const std::string& program, const std::vector<std::string>& words) {
  // Everything the children use is prepared here: after fork in a process with
  // other threads only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) return;
  const long maxFd = ::sysconf(_SC_OPEN_MAX);
  sigset_t none;
  sigemptyset(&none);
  rlimit startingLimit{};
  const bool restoreLimit = startingOpenFileLimit(startingLimit);

  const pid_t child = ::fork();
  if (child == 0) {
    if (::fork() != 0) ::_exit(0);
    // The grandchild: a session of its own, so that the browser outlives the
    // server and a Ctrl+C meant for the server does not reach it.
    ::setsid();
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The server ignores broken pipes; the browser should not inherit that.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(SIGPIPE, &defaultAction, nullptr);
    ::dup2(nullFd, 0);
    ::dup2(nullFd, 1);
    ::dup2(nullFd, 2);
    // Sockets and files of the server (the listening socket among them) must
    // not live on in the browser.
#ifdef __linux__
    if (::close_range(3, ~0U, 0) != 0)
#endif
      for (long fd = 3; fd < maxFd; ++fd) ::close(static_cast<int>(fd));
    if (restoreLimit) ::setrlimit(RLIMIT_NOFILE, &startingLimit);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  ::close(nullFd);
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace host

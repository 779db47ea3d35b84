// POSIX implementation of the host layer (Linux; macOS where cheap).
#include <fcntl.h>
#include <netdb.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/host.hpp"
#include "host/open_file_limit_posix.hpp"
#include "host/winpath.hpp"
#include "sizes.hpp"

namespace host {

std::vector<std::string> commandLineWords(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
  if (words.empty()) words.push_back(executablePath());
  return words;
}

std::string executablePath() {
  std::string buf(1024, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() + 1024);
  }
}

void write(Stream stream, std::string_view utf8) {
  const int fd = stream == Stream::out ? 1 : 2;
  while (!utf8.empty()) {
    ssize_t n = ::write(fd, utf8.data(), utf8.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    utf8.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string errorText(int code) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

std::optional<int> lookupTcpService(const std::string& name) {
  static std::mutex lock;  // getservbyname keeps static state
  std::lock_guard guard(lock);
  const servent* entry = ::getservbyname(name.c_str(), "tcp");
  if (entry == nullptr) return std::nullopt;
  return static_cast<int>(ntohs(static_cast<uint16_t>(entry->s_port)));
}

std::string directoryOf(std::string_view path) {
  const std::size_t end = path.rfind('/');
  return cleanSlashPath(end == std::string_view::npos ? std::string_view{}
                                                      : path.substr(0, end + 1));
}

void ignoreBrokenPipeSignal() {
  ::signal(SIGPIPE, SIG_IGN);
}

namespace {
// Set once, at start-up, before any thread or child is started.
rlimit startingFileLimit{};
bool fileLimitRaised = false;
}  // namespace

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const rlimit starting = limit;
  limit.rlim_cur = limit.rlim_max;
#ifdef __APPLE__
  // The system refuses an unlimited soft limit for descriptors.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > OPEN_MAX) limit.rlim_cur = OPEN_MAX;
#endif
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0 && !fileLimitRaised) {
    startingFileLimit = starting;
    fileLimitRaised = true;
  }
}

bool startingOpenFileLimit(rlimit& limit) {
  if (fileLimitRaised) limit = startingFileLimit;
  return fileLimitRaised;
}

void keepAllocatorSmall() {
#ifdef __GLIBC__
  // glibc raises its mmap threshold after the first large block is freed, so
  // later large blocks (a head read up to its limit doubles to 2 MiB) stay in
  // the arena of the thread that freed them: one arena per loop thread, and
  // what stays grows with the core count. A fixed threshold (which also fixes
  // the trim threshold) maps such blocks on their own and unmaps them on free;
  // nothing on a request's usual path is this large, and a long head's input
  // block is taken this large on purpose.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(sizes::mappedBlock));
#endif
}

void giveBackFreeMemory() {
#ifdef __GLIBC__
  // glibc keeps freed memory in its arenas for the next allocations.
  ::malloc_trim(0);
#endif
}

unsigned usableCpuCount() {
#ifdef __linux__
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace host

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace host {

void tuneAcceptedSocket(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  int on = 1, idle = 15, interval = 15, count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#endif
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#ifdef TCP_INQ
  // Each read then says how many bytes it left, so an idle connection's next
  // read can wait for readiness without a try that finds nothing.
  ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
#endif
}

void limitUnsentBytes(std::uintptr_t socket, int bytes) {
#ifdef TCP_NOTSENT_LOWAT
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
#else
  (void)socket, (void)bytes;
#endif
}

void allowRebindingPort(std::uintptr_t socket) {
  int on = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void tuneListeningSocket(std::uintptr_t socket) {
  tuneAcceptedSocket(socket);
}

bool acceptedSocketIsTuned(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  const auto has = [fd](int level, int name, int wanted) {
    int value = 0;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, level, name, &value, &size) == 0 && size == sizeof value &&
           (wanted == 1 ? value != 0 : value == wanted);
  };
#ifdef TCP_KEEPIDLE
  if (!has(IPPROTO_TCP, TCP_KEEPIDLE, 15)) return false;
#endif
  return has(IPPROTO_TCP, TCP_NODELAY, 1) && has(SOL_SOCKET, SO_KEEPALIVE, 1) &&
         has(IPPROTO_TCP, TCP_KEEPINTVL, 15) && has(IPPROTO_TCP, TCP_KEEPCNT, 9);
}

AcceptFailure classifyAcceptFailure(int code) {
  switch (code) {
    case ECONNRESET:
    case EPROTO:
    case EINTR:
    // Linux passes a pending connection's network errors on through accept.
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ETIMEDOUT:
#ifdef ENONET
    case ENONET:
#endif
      return AcceptFailure::skip;
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::retry;
    default:
      return AcceptFailure::unknown;
  }
}

int acceptConnection(std::uintptr_t listening, int& error) {
  int fd;
#ifdef SOCK_NONBLOCK
  do {
    fd = ::accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
#else
  do {
    fd = ::accept(static_cast<int>(listening), nullptr, nullptr);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
#endif
  error = fd < 0 ? errno : 0;
  return fd;
}

bool noConnectionWaits(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

void closeAccepted(int socket) {
  ::close(socket);
}

bool listeningSocketIsSound(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  int listening = 0, error = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
    return false;
  }
  size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace host

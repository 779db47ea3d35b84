// Load and fault scenarios against the running server, over loopback only.
// Each scenario must leave the server alive and answering, with its open
// descriptors back to the count before the scenario and its resident memory
// back near it. Figures are printed; only counts and liveness are asserted,
// never speed, and every wait is bounded.
//
// Usage: stress --server PATH [--scale small|full] [--only NAME] [--wine PREFIX]
//   small: a scaled-down run of every scenario, in seconds (part of the tests)
//   full:  10,000 connections, a million requests, a 256 MiB body, ...
//   --wine: PATH is server.exe, run by Wine in PREFIX at the scales Wine bears;
//   its descriptors and memory are those of the Wine process (Wine answers
//   GetProcessHandleCount and the private bytes of another process with 0).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Scale {
  const char* name;
  int keepAliveConnections;
  long keepAliveRequests;
  int resets;
  int halfCloses;
  std::int64_t bigBytes;
  int latencyRequests;
  int multipartAborts;
  int pipelines;
  int pipelineDepth;
  int byteClients;
  int headRounds;
  int idleConnections;
  int faultyRounds;
  int faultyClients;  // a round's clients, a quarter of each kind
  int floodConnections;
  rlim_t floodLimit;  // the descriptor limit of the server that is flooded
  int limitSeconds;   // the whole run
};

const Scale smallScale{"small", 200, 20'000, 50,  50, 16 << 20, 300, 20, 2,
                       1000,    20,  2,      200, 3,  40,       300, 64, 120};
const Scale fullScale{"full", 10'000, 1'000'000, 2'000, 2'000, 256 << 20, 2'000, 500, 20,
                      1000,   500,    50,        5'000, 8,     200,       3'000, 256, 1800};
// Wine answers about a thousandth of what the native server does under load.
const Scale wineSmallScale{
    "small (Wine)", 100, 3'000, 20, 20, 16 << 20, 100, 10, 2, 200, 10, 1, 100, 3, 40, 0, 0, 300};
const Scale wineFullScale{"full (Wine)", 500, 50'000, 500,   500, 64 << 20, 500, 100, 10,
                          1000,          50,  5,      1'000, 8,   200,      0,   0,   1800};

// Set for a run under Wine: the server is `wine server.exe` in this prefix.
std::string winePrefix;

// Wine 8 keeps 64 KiB of every TransmitFile that a client's reset cuts short,
// in the server's process, and never completes some of them, so that their
// file stays open: a bare completion-port server that sends a file by
// TransmitFile (bench/wine/reference.cpp) does the same. Under Wine the
// limits allow for that; the scenarios count the sends they cut.
long cutTransmits = 0;
long wineKeptKiB() {
  return winePrefix.empty() ? 0 : 64 * cutTransmits;
}
long wineKeptFiles() {
  return winePrefix.empty() ? 0 : cutTransmits;
}

const std::string helloBody = "hello from the stress fixture\n";
const std::string helloRequest = "GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string helloClose = "GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// The bytes a request head may take (the server's head budget).
constexpr std::size_t headBudget = 1'048'576 + 4'096;

std::vector<pid_t> servers;  // ended on every exit path, by their own ids

void endServers() {
  for (pid_t pid : servers) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  servers.clear();
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "stress: FAILED: %s\n", why.c_str());
  endServers();
  std::exit(1);
}

void onAlarm(int) {
  static const char text[] = "stress: FAILED: the run took longer than its limit\n";
  (void)!::write(2, text, sizeof text - 1);
  for (pid_t pid : servers) ::kill(pid, SIGKILL);
  ::_exit(1);
}

void raiseOwnLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

// ---------------------------------------------------------------------------
// The server process and what it holds.

struct Server {
  pid_t pid = -1;
  int port = 0;
  fs::path log;
};

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connectTo(int port, bool nonBlocking = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The wineserver of the prefix, which holds the sockets of the Wine
// processes in it: its TCP sockets stand in for the server's connections and
// listener, since Wine gives out no handle count of another process. 0 when
// there is none.
pid_t wineserverOf(const std::string& prefix) {
  const std::string wanted = "WINEPREFIX=" + prefix;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string comm;
    std::getline(std::ifstream(it->path() / "comm"), comm);
    if (comm.rfind("wineserver", 0) != 0) continue;
    std::ifstream environ(it->path() / "environ", std::ios::binary);
    for (std::string entry; std::getline(environ, entry, '\0');) {
      if (entry == wanted) return static_cast<pid_t>(std::stol(it->path().filename().string()));
    }
  }
  return 0;
}

// The inodes of the machine's TCP sockets.
std::vector<std::string> tcpInodes() {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      inodes.push_back(field);
    }
  }
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

// The server's descriptors other than regular files (connections, listeners,
// its event loop). Under Wine the TCP sockets of the prefix's wineserver are
// counted instead.
int fdCount(pid_t pid) {
  std::vector<std::string> inodes;
  if (!winePrefix.empty()) {
    static pid_t wineserver = 0;
    if (wineserver == 0 || !fs::exists("/proc/" + std::to_string(wineserver))) {
      wineserver = wineserverOf(winePrefix);
    }
    pid = wineserver;
    inodes = tcpInodes();
  }
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!inodes.empty()) {
      std::error_code linkError;
      const std::string target = fs::read_symlink(it->path(), linkError).string();
      if (target.rfind("socket:[", 0) == 0 &&
          std::binary_search(inodes.begin(), inodes.end(), target.substr(8, target.size() - 9))) {
        ++n;
      }
      continue;
    }
    std::error_code statError;
    n += !fs::is_regular_file(it->path(), statError);
  }
  return n;
}

// The server's open regular files, with how many descriptors each has.
using OpenFiles = std::map<std::string, int>;
OpenFiles openFiles(pid_t pid) {
  OpenFiles files;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statError, linkError;
    if (!fs::is_regular_file(it->path(), statError)) continue;
    ++files[fs::read_symlink(it->path(), linkError).string()];
  }
  return files;
}

// The server's event-loop threads: one for each CPU it may run on, which it
// inherits from this process.
int loopThreads(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(pid, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Descriptors of regular files beyond what the server may keep: each loop
// thread keeps the files it served recently open, one descriptor a file, so a
// file may be open once for each thread whatever a scenario did; another
// descriptor of it was lost by a response. Exact for any number of threads.
int excessFiles(pid_t pid, const OpenFiles& before) {
  const int threads = loopThreads(pid);
  int excess = 0;
  for (const auto& [file, count] : openFiles(pid)) {
    const auto was = before.find(file);
    excess += std::max(0, count - std::max(threads, was == before.end() ? 0 : was->second));
  }
  return excess;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

Server startServer(const fs::path& exe, const fs::path& dir, rlim_t hardLimit) {
  Server s;
  s.port = freePort();
  s.log = dir / ("server-" + std::to_string(s.port) + ".log");
  const std::string port = std::to_string(s.port);
  const std::string exeText = exe.string();
  const std::string logText = s.log.string();
  const std::string path = "PATH=" + (dir / "stub").string() + ":/usr/bin:/bin";
  const std::string project = exe.parent_path().parent_path().parent_path().string();
  // Wine's own start finds `wine` on the session's PATH; the server's PATH
  // still has the browser stub first, which Wine's URL handler ends in.
  const char* sessionPath = std::getenv("PATH");
  const std::string winePath =
      "PATH=" + (dir / "stub").string() + ":" + (sessionPath ? sessionPath : "/usr/bin:/bin");
  const std::string prefix = "WINEPREFIX=" + winePrefix;
  const char* home = std::getenv("HOME");
  const std::string homeText = std::string("HOME=") + (home ? home : "/tmp");
  std::vector<char*> argv, envp;
  if (!winePrefix.empty()) argv.push_back(const_cast<char*>("wine"));
  argv.push_back(const_cast<char*>(exeText.c_str()));
  argv.push_back(const_cast<char*>("-port"));
  argv.push_back(const_cast<char*>(port.c_str()));
  argv.push_back(nullptr);
  if (winePrefix.empty()) {
    envp.push_back(const_cast<char*>(path.c_str()));
  } else {
    for (const char* e :
         {winePath.c_str(), prefix.c_str(), homeText.c_str(), "WINEDEBUG=-all", "LC_ALL=C.UTF-8"}) {
      envp.push_back(const_cast<char*>(e));
    }
  }
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    if (hardLimit > 0) {
      rlimit l{hardLimit, hardLimit};
      ::setrlimit(RLIMIT_NOFILE, &l);
    }
    const int out = ::open(logText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (::chdir(project.c_str()) != 0) ::_exit(126);
    if (winePrefix.empty()) {
      ::execve(exeText.c_str(), argv.data(), envp.data());
    } else {
      ::execvpe("wine", argv.data(), envp.data());
    }
    ::_exit(127);
  }
  s.pid = pid;
  servers.push_back(pid);
  const auto until = Clock::now() + seconds(winePrefix.empty() ? 15 : 60);
  while (Clock::now() < until) {
    const int fd = connectTo(s.port);
    if (fd >= 0) {
      ::close(fd);
      return s;
    }
    if (!alive(pid)) fail("the server ended at start");
    std::this_thread::sleep_for(milliseconds(20));
  }
  fail("the server did not listen in time");
}

// ---------------------------------------------------------------------------
// Reading replies.

struct Parsed {
  int status = 0;
  std::size_t headLength = 0;
  std::int64_t bodyLength = -1;  // -1: until the connection ends
};

// Parses the head at the start of `buf`; false while it is incomplete.
bool parseHead(std::string_view buf, Parsed& p) {
  const std::size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  if (buf.size() < 12 || buf.substr(0, 5) != "HTTP/")
    fail("not a response: " + std::string(buf.substr(0, 40)));
  p.status = std::atoi(std::string(buf.substr(9, 3)).c_str());
  p.headLength = end + 4;
  const std::string_view head = buf.substr(0, end + 2);
  const std::size_t at = head.find("\r\nContent-Length: ");
  p.bodyLength =
      at == std::string_view::npos ? -1 : std::atoll(std::string(head.substr(at + 18, 20)).c_str());
  return true;
}

// Writes `request` and reads until the server ends the connection, both at
// once, within `limit`; "" when the limit passed.
std::string exchangeToEnd(int fd, std::string_view request, milliseconds limit,
                          bool halfClose = false) {
  const auto until = Clock::now() + limit;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string got;
  std::size_t sent = 0;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    if (left <= 0) return "";
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if ((p.revents & POLLOUT) && sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (sent == request.size() && halfClose) ::shutdown(fd, SHUT_WR);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        return got;
      }
    }
  }
}

// Splits a stream of replies; fails on a reply that is not complete.
std::vector<Parsed> replies(std::string_view all) {
  std::vector<Parsed> out;
  while (!all.empty()) {
    Parsed p;
    if (!parseHead(all, p)) fail("a reply ends inside its head");
    const std::size_t total =
        p.bodyLength < 0 ? all.size() : p.headLength + static_cast<std::size_t>(p.bodyLength);
    if (total > all.size()) fail("a reply ends inside its body");
    out.push_back(p);
    all.remove_prefix(total);
  }
  return out;
}

// One request on a new connection, to its end; the status, or 0.
int ask(int port, const std::string& request, milliseconds limit = seconds(10)) {
  const int fd = connectTo(port);
  if (fd < 0) return 0;
  const std::string got = exchangeToEnd(fd, request, limit);
  ::close(fd);
  Parsed p;
  return parseHead(got, p) ? p.status : 0;
}

// ---------------------------------------------------------------------------
// What each scenario must leave behind.

struct Baseline {
  int fds;
  long rss;
  OpenFiles files;
};

Baseline baseline(const Server& s) {
  // A request first, so that the loop threads and their buffers exist.
  if (ask(s.port, helloClose) != 200) fail("the server does not answer");
  std::this_thread::sleep_for(milliseconds(100));
  return {fdCount(s.pid), rssKiB(s.pid), openFiles(s.pid)};
}

// Waits (bounded) until the server holds its descriptors of before, checks
// that it answers, and prints the figures.
void settle(const Server& s, const Baseline& before, const char* scenario, long rssLimitKiB) {
  // A response's file is let go when its send completes, which under Wine
  // may come well after the client's reset.
  const auto until = Clock::now() + seconds(winePrefix.empty() ? 20 : 60);
  const auto settled = [&] {
    return fdCount(s.pid) == before.fds && excessFiles(s.pid, before.files) <= wineKeptFiles();
  };
  while (!settled() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(50));
  int fds = fdCount(s.pid);
  if (!alive(s.pid)) fail(std::string(scenario) + ": the server ended");
  if (ask(s.port, helloClose) != 200)
    fail(std::string(scenario) + ": the server stopped answering");
  // The check's own connection may still be closing on the server's side.
  const auto again = Clock::now() + seconds(5);
  while ((fds = fdCount(s.pid)) != before.fds && Clock::now() < again) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  const long rss = rssKiB(s.pid);
  const auto total = [](const OpenFiles& files) {
    int n = 0;
    for (const auto& entry : files) n += entry.second;
    return n;
  };
  std::printf("  %-28s descriptors %d -> %d, files %d -> %d, RSS %ld KiB -> %ld KiB\n", scenario,
              before.fds, fds, total(before.files), total(openFiles(s.pid)), before.rss, rss);
  std::fflush(stdout);
  if (fds != before.fds) fail(std::string(scenario) + ": descriptors not back to the count before");
  const int excess = excessFiles(s.pid, before.files);
  if (excess > wineKeptFiles()) {
    fail(std::string(scenario) + ": " + std::to_string(excess) +
         " more descriptors of files left open than the loop threads keep");
  }
  if (!winePrefix.empty() && excess > 0) {
    std::printf(
        "    %d files of sends that resets cut short are still open: Wine never completed "
        "their TransmitFile\n",
        excess);
  }
  if (rss > rssLimitKiB + wineKeptKiB()) {
    fail(std::string(scenario) + ": memory not back near the fresh server's");
  }
}

// ---------------------------------------------------------------------------
// Scenarios.

// Many keep-alive connections at once, then requests spread over all of them.
void keepAlive(const Server& s, const Scale& sc) {
  const int n = sc.keepAliveConnections;
  const int ep = ::epoll_create1(0);
  struct Conn {
    int fd = -1;
    std::string in;
    bool connected = false;
    bool waiting = false;
  };
  std::vector<Conn> conns(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Conn& c = conns[static_cast<std::size_t>(i)];
    c.fd = connectTo(s.port, true);
    if (c.fd < 0) fail("keep-alive: connect failed");
    epoll_event e{};
    e.events = EPOLLIN | EPOLLOUT;
    e.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &e);
  }
  long issued = 0, answered = 0;
  int peakFds = 0;
  const auto start = Clock::now();
  auto nextSample = start;
  const auto until = start + seconds(sc.limitSeconds / 2);
  std::vector<epoll_event> events(1024);
  char buf[65536];
  auto sendOne = [&](Conn& c) {
    const ssize_t w = ::send(c.fd, helloRequest.data(), helloRequest.size(), MSG_NOSIGNAL);
    if (w != static_cast<ssize_t>(helloRequest.size())) fail("keep-alive: a request did not fit");
    c.waiting = true;
    ++issued;
  };
  while (answered < sc.keepAliveRequests) {
    if (Clock::now() > until) fail("keep-alive: requests took longer than the limit");
    const int k = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int j = 0; j < k; ++j) {
      Conn& c = conns[events[static_cast<std::size_t>(j)].data.u32];
      const uint32_t ev = events[static_cast<std::size_t>(j)].events;
      if (!c.connected && (ev & EPOLLOUT)) {
        c.connected = true;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = events[static_cast<std::size_t>(j)].data.u32;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
        if (issued < sc.keepAliveRequests) sendOne(c);
      }
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) fail("keep-alive: the server ended a connection");
        if (r < 0) continue;
        c.in.append(buf, static_cast<std::size_t>(r));
        Parsed p;
        while (parseHead(c.in, p) &&
               c.in.size() >= p.headLength + static_cast<std::size_t>(p.bodyLength)) {
          if (p.status != 200 || c.in.compare(p.headLength, std::string::npos, helloBody) != 0) {
            fail("keep-alive: a reply is not the file");
          }
          c.in.erase(0, p.headLength + static_cast<std::size_t>(p.bodyLength));
          c.waiting = false;
          ++answered;
          if (issued < sc.keepAliveRequests) sendOne(c);
        }
      }
    }
    if (Clock::now() >= nextSample) {
      peakFds = std::max(peakFds, fdCount(s.pid));
      nextSample = Clock::now() + milliseconds(250);
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "  keep-alive: %d connections, %ld requests in %.1f s, server descriptors at peak %d, "
      "RSS at the end %ld KiB\n",
      n, answered, took, peakFds, rssKiB(s.pid));
  for (Conn& c : conns) ::close(c.fd);
  ::close(ep);
}

// Runs `each` on batches of connections opened together.
void inBatches(int total, int batch, const std::function<void(std::vector<int>&)>& each, int port) {
  for (int done = 0; done < total; done += batch) {
    std::vector<int> fds;
    for (int i = 0; i < std::min(batch, total - done); ++i) {
      const int fd = connectTo(port);
      if (fd < 0) fail("connect failed");
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      fds.push_back(fd);
    }
    each(fds);
  }
}

void sendAllOrFail(int fd, std::string_view bytes, const char* what) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) fail(std::string(what) + ": send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Reads at least `want` bytes; fails on the end or a time-out.
void readAtLeast(int fd, std::size_t want, const char* what) {
  char buf[65536];
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) fail(std::string(what) + ": the reply stopped early");
    got += static_cast<std::size_t>(n);
  }
}

void resetMidResponse(const Server& s, const Scale& sc) {
  const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  inBatches(
      sc.resets, 200,
      [&](std::vector<int>& fds) {
        for (int fd : fds) sendAllOrFail(fd, request, "reset");
        for (int fd : fds) {
          readAtLeast(fd, 65536, "reset");
          linger l{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          ::close(fd);
          ++cutTransmits;
        }
      },
      s.port);
}

void halfClose(const Server& s, const Scale& sc) {
  inBatches(
      sc.halfCloses, 200,
      [&](std::vector<int>& fds) {
        for (int fd : fds) {
          sendAllOrFail(fd, helloRequest, "half-close");
          ::shutdown(fd, SHUT_WR);
        }
        for (int fd : fds) {
          const std::string got = exchangeToEnd(fd, "", seconds(10));
          const std::vector<Parsed> r = replies(got);
          if (r.size() != 1 || r[0].status != 200) fail("half-close: not exactly one answer");
          ::close(fd);
        }
      },
      s.port);
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// One client stops reading a large body; another's requests go on meanwhile.
void slowReader(const Server& s, const Scale& sc) {
  const int slow = connectTo(s.port);
  timeval tv{10, 0};
  ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sendAllOrFail(slow, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n", "slow reader");
  readAtLeast(slow, 1 << 20, "slow reader");
  std::this_thread::sleep_for(milliseconds(200));  // the server's send now waits on this client

  std::vector<double> keptMs, freshMs;
  const int kept = connectTo(s.port);
  ::setsockopt(kept, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[4096];
  for (int i = 0; i < sc.latencyRequests; ++i) {
    const auto t0 = Clock::now();
    sendAllOrFail(kept, helloRequest, "latency");
    Parsed p;
    while (!parseHead(in, p) || in.size() < p.headLength + static_cast<std::size_t>(p.bodyLength)) {
      const ssize_t n = ::recv(kept, buf, sizeof buf, 0);
      if (n <= 0) fail("latency: the other client got no answer while one reader stalled");
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (p.status != 200) fail("latency: not the file");
    in.erase(0, p.headLength + static_cast<std::size_t>(p.bodyLength));
    keptMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (i % 10 == 0) {
      const auto t1 = Clock::now();
      if (ask(s.port, helloClose) != 200) fail("latency: a new connection got no answer");
      freshMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    }
  }
  std::printf("  slow reader holds a %lld MiB body; server RSS meanwhile %ld KiB\n",
              static_cast<long long>(sc.bigBytes >> 20), rssKiB(s.pid));
  std::printf(
      "  other client, kept connection (%zu requests): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
      keptMs.size(), percentile(keptMs, 0.5), percentile(keptMs, 0.99), percentile(keptMs, 1.0));
  std::printf(
      "  other client, new connections (%zu requests): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
      freshMs.size(), percentile(freshMs, 0.5), percentile(freshMs, 0.99),
      percentile(freshMs, 1.0));
  ::close(kept);
  ::close(slow);
  ++cutTransmits;
}

void abortMultipart(const Server& s, const Scale& sc) {
  std::string ranges = "bytes=";
  const std::int64_t step = sc.bigBytes / 16;
  for (int i = 0; i < 16; ++i) {
    if (i > 0) ranges += ',';
    ranges += std::to_string(i * step) + "-" + std::to_string(i * step + step / 2);
  }
  const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\n\r\n";
  inBatches(
      sc.multipartAborts, 50,
      [&](std::vector<int>& fds) {
        for (int fd : fds) sendAllOrFail(fd, request, "multipart");
        for (int fd : fds) {
          char buf[65536];
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n < 12 || std::string_view(buf, 12) != "HTTP/1.1 206") fail("multipart: not 206");
          readAtLeast(fd, 65536, "multipart");
          ::close(fd);  // unread bytes make this a reset
          ++cutTransmits;
        }
      },
      s.port);
}

void pipeline(const Server& s, const Scale& sc) {
  std::string all;
  for (int i = 1; i < sc.pipelineDepth; ++i) all += helloRequest;
  all += helloClose;
  for (int round = 0; round < sc.pipelines; ++round) {
    const int fd = connectTo(s.port);
    const std::string got = exchangeToEnd(fd, all, seconds(30));
    ::close(fd);
    const std::vector<Parsed> r = replies(got);
    if (static_cast<int>(r.size()) != sc.pipelineDepth) {
      fail("pipeline: " + std::to_string(r.size()) + " answers to " +
           std::to_string(sc.pipelineDepth) + " requests");
    }
    for (const Parsed& p : r) {
      if (p.status != 200) fail("pipeline: an answer is not the file");
    }
  }
}

void headsByteByByte(const Server& s, const Scale& sc) {
  std::vector<int> fds;
  for (int i = 0; i < sc.byteClients; ++i) {
    const int fd = connectTo(s.port);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fds.push_back(fd);
  }
  for (char c : helloClose) {
    for (int fd : fds) sendAllOrFail(fd, std::string_view(&c, 1), "byte by byte");
    std::this_thread::sleep_for(milliseconds(1));
  }
  for (int fd : fds) {
    const std::vector<Parsed> r = replies(exchangeToEnd(fd, "", seconds(10)));
    if (r.size() != 1 || r[0].status != 200) fail("byte by byte: not one answer");
    ::close(fd);
  }
}

void headsAtTheLimit(const Server& s, const Scale& sc) {
  auto head = [](std::size_t total) {
    const std::string start = "GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Fill: ";
    return start + std::string(total - start.size() - 4, 'f') + "\r\n\r\n";
  };
  const std::string under = head(headBudget), over = head(headBudget + 1);
  for (int i = 0; i < sc.headRounds; ++i) {
    if (ask(s.port, under, seconds(20)) != 200)
      fail("head limit: a head just under it was refused");
    if (ask(s.port, over, seconds(20)) != 431) fail("head limit: a head just over it was not 431");
  }
  // The same limit for the next head of a kept connection, which begins in
  // the read of an idle connection.
  const int fd = connectTo(s.port);
  sendAllOrFail(fd, "GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n", "head limit");
  std::string first;
  Parsed p;
  while (!parseHead(first, p) || p.bodyLength < 0 ||
         first.size() < p.headLength + static_cast<std::size_t>(p.bodyLength)) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) fail("head limit: the first reply on a kept connection stopped early");
    first.append(buf, static_cast<std::size_t>(n));
  }
  const std::vector<Parsed> r = replies(exchangeToEnd(fd, over, seconds(20)));
  ::close(fd);
  if (r.size() != 1 || r[0].status != 431) {
    fail("head limit: a head just over it on a kept connection was not 431");
  }
}

void silentConnections(const Server& s, const Scale& sc) {
  std::vector<int> fds;
  for (int i = 0; i < sc.idleConnections; ++i) {
    const int fd = connectTo(s.port, true);
    if (fd < 0) fail("silent: connect failed");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(500));
  const auto t0 = Clock::now();
  if (ask(s.port, helloClose) != 200) fail("silent: another client got no answer");
  std::printf(
      "  %d silent connections held: server descriptors %d, another client answered in "
      "%.3f ms\n",
      sc.idleConnections, fdCount(s.pid),
      std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  for (int fd : fds) ::close(fd);
}

// Rounds of clients that fail in four ways at once: a reset in the middle of
// a large body, a stall on a two-range answer and then a reset, a half-close
// after a request, and silence then a reset. Memory must not grow round by round.
void faultyClients(const Server& s, const Scale& sc) {
  const int quarter = sc.faultyClients / 4;
  const std::int64_t half = sc.bigBytes / 2;
  const std::string big = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string twoRanges = "GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-" +
                                std::to_string(half - 1) + "," + std::to_string(half) + "-\r\n\r\n";
  const auto reset = [](int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  };
  const int fdBefore = fdCount(s.pid);
  std::vector<long> rss;
  for (int round = 0; round < sc.faultyRounds; ++round) {
    std::vector<int> resets, stalls, halves, silent;
    for (int i = 0; i < quarter; ++i) {
      for (std::vector<int>* kind : {&resets, &stalls, &halves, &silent}) {
        const int fd = connectTo(s.port);
        if (fd < 0) fail("faulty clients: connect failed");
        kind->push_back(fd);
      }
    }
    for (int fd : resets) sendAllOrFail(fd, big, "faulty clients");
    for (int fd : stalls) sendAllOrFail(fd, twoRanges, "faulty clients");
    for (int fd : halves) {
      sendAllOrFail(fd, helloRequest, "faulty clients");
      ::shutdown(fd, SHUT_WR);
    }
    for (int fd : resets) readAtLeast(fd, 65536, "faulty clients");
    for (int fd : stalls) readAtLeast(fd, 4096, "faulty clients");
    for (int fd : halves) {
      const std::vector<Parsed> r = replies(exchangeToEnd(fd, "", seconds(30)));
      if (r.size() != 1 || r[0].status != 200) fail("faulty clients: a half-close got no answer");
    }
    std::this_thread::sleep_for(milliseconds(200));
    for (const std::vector<int>* kind : {&resets, &stalls, &silent}) {
      for (int fd : *kind) reset(fd);
    }
    cutTransmits += static_cast<long>(resets.size() + stalls.size());
    for (int fd : halves) ::close(fd);
    // The server sees the resets and lets its connections go.
    const auto until = Clock::now() + seconds(20);
    while (fdCount(s.pid) > fdBefore && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    if (ask(s.port, helloClose) != 200) fail("faulty clients: the server stopped answering");
    rss.push_back(rssKiB(s.pid));
  }
  std::printf("  %d rounds of %d faulty clients, RSS after each (KiB):", sc.faultyRounds,
              4 * quarter);
  for (long r : rss) std::printf(" %ld", r);
  std::printf("\n");
  // Growth after the first round is what the rounds keep, beyond what Wine keeps.
  const long wineGrowth = winePrefix.empty() ? 0 : 64 * 2 * quarter;
  if (rss.size() > 2 &&
      rss.back() > rss[1] + 4 * 1024 + wineGrowth * static_cast<long>(rss.size() - 2)) {
    fail("faulty clients: memory grows round by round");
  }
}

// A server with a low descriptor limit, flooded with connections; it must
// live through it and answer again once the flood ends.
void descriptorExhaustion(const fs::path& exe, const fs::path& dir, const Scale& sc) {
  const Server s = startServer(exe, dir, sc.floodLimit);
  const Baseline before = baseline(s);
  std::vector<int> fds;
  for (int i = 0; i < sc.floodConnections; ++i) {
    const int fd = connectTo(s.port, true);
    if (fd >= 0) fds.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(1500));
  if (!alive(s.pid)) fail("exhaustion: the server ended during the flood");
  const int during = fdCount(s.pid);
  for (int fd : fds) ::close(fd);
  // Once the flood is gone, the accept back-off (at most a second) lets a new client in.
  const auto until = Clock::now() + seconds(15);
  int status = 0;
  while (status != 200 && Clock::now() < until) status = ask(s.port, helloClose, seconds(5));
  if (status != 200) fail("exhaustion: the server does not answer after the flood");
  std::ifstream log(s.log);
  int backOffs = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("Accept error") != std::string::npos) ++backOffs;
  }
  std::printf(
      "  flood of %zu connections on a limit of %llu: server descriptors during %d, "
      "%d accept back-offs logged\n",
      fds.size(), static_cast<unsigned long long>(sc.floodLimit), during, backOffs);
  settle(s, before, "descriptor exhaustion", 64 * 1024);
  ::kill(s.pid, SIGTERM);
  ::waitpid(s.pid, nullptr, 0);
  servers.erase(std::remove(servers.begin(), servers.end(), s.pid), servers.end());
}

// The project the server serves: a small file and a large one, and a stand-in
// for the browser opener on PATH.
fs::path makeFixture(const fs::path& serverExe, const Scale& sc) {
  std::string pattern = (fs::temp_directory_path() / "stress-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  const fs::path dir = pattern;
  const fs::path project = dir / "project";
  fs::create_directories(project / "tools" / "windows");
  fs::create_directories(project / "public");
  fs::create_directories(dir / "stub");
  std::ofstream(project / "public" / "index.html") << "<p>app</p>\n";
  std::ofstream(project / "hello.txt") << helloBody;
  {
    std::ofstream stub(dir / "stub" / "xdg-open");
    stub << "#!/bin/sh\nexit 0\n";
  }
  fs::permissions(dir / "stub" / "xdg-open", fs::perms::owner_all);
  // Sparse: the bytes are zeros the system makes up, not disk.
  const int big = ::open((project / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (big < 0 || ::ftruncate(big, sc.bigBytes) != 0) fail("cannot make the large file");
  ::close(big);
  fs::copy_file(serverExe, project / "tools" / "windows" / serverExe.filename());
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path serverExe;
  const Scale* sc = &smallScale;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--server" && i + 1 < argc) {
      serverExe = argv[++i];
    } else if (a == "--scale" && i + 1 < argc) {
      const std::string v = argv[++i];
      sc = v == "full" ? &fullScale : &smallScale;
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--wine" && i + 1 < argc) {
      winePrefix = argv[++i];
    }
  }
  if (serverExe.empty()) {
    std::fprintf(
        stderr, "usage: stress --server PATH [--scale small|full] [--only NAME] [--wine PREFIX]\n");
    return 2;
  }
  if (!winePrefix.empty()) sc = sc == &fullScale ? &wineFullScale : &wineSmallScale;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGALRM, onAlarm);
  ::alarm(static_cast<unsigned>(sc->limitSeconds));
  raiseOwnLimit();

  const fs::path dir = makeFixture(serverExe, *sc);
  const fs::path exe = dir / "project" / "tools" / "windows" / serverExe.filename();
  std::printf("stress, %s scale\n", sc->name);
  const Server s = startServer(exe, dir, 0);
  std::printf("server with %d loop threads\n", loopThreads(s.pid));

  struct Step {
    const char* name;
    std::function<void()> run;
  };
  // A burst of connections goes first and its figure is printed: the server
  // hands back what a burst took once it has gone, all but the reactor's
  // per-descriptor records, which it keeps for reuse (about half a KiB a
  // connection). After it every scenario must end within a few MiB of the
  // fresh server's figure: a leak grows past that.
  long limit = 0;
  {
    const long fresh = baseline(s).rss;
    Scale warm = *sc;
    warm.keepAliveRequests = warm.keepAliveConnections;
    std::printf("first burst (%d connections, a request each)\n", warm.keepAliveConnections);
    keepAlive(s, warm);
    const Baseline after = baseline(s);
    limit = fresh + 8 * 1024;
    std::printf(
        "  RSS of the fresh server %ld KiB, after the first burst %ld KiB; every scenario must end "
        "below %ld KiB\n",
        fresh, after.rss, limit);
  }
  const Step steps[] = {
      {"keep-alive", [&] { keepAlive(s, *sc); }},
      {"reset mid-response", [&] { resetMidResponse(s, *sc); }},
      {"half-close", [&] { halfClose(s, *sc); }},
      {"slow reader", [&] { slowReader(s, *sc); }},
      {"abort mid-multipart", [&] { abortMultipart(s, *sc); }},
      {"pipeline", [&] { pipeline(s, *sc); }},
      {"heads byte by byte", [&] { headsByteByByte(s, *sc); }},
      {"heads at the limit", [&] { headsAtTheLimit(s, *sc); }},
      {"silent connections", [&] { silentConnections(s, *sc); }},
      {"faulty clients", [&] { faultyClients(s, *sc); }},
  };
  for (const Step& step : steps) {
    if (!only.empty() && only != step.name) continue;
    std::printf("%s\n", step.name);
    const Baseline before = baseline(s);
    step.run();
    settle(s, before, step.name, limit);
  }
  if (!winePrefix.empty()) {
    std::printf("Wine kept %ld KiB for the %ld TransmitFile sends that resets cut short\n",
                wineKeptKiB(), cutTransmits);
  }
  // Windows sets no per-process limit on sockets that a flood could reach.
  if (winePrefix.empty() && (only.empty() || only == "descriptor exhaustion")) {
    std::printf("descriptor exhaustion\n");
    descriptorExhaustion(exe, dir, *sc);
  }
  endServers();
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("stress: all scenarios passed\n");
  return 0;
}

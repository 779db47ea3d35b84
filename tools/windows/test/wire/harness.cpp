/*
 * Starts the program under test as a child process in a throwaway project folder and observes it
 * from outside, through its log files, exit status, sockets and /proc entries. A Fixture copies
 * the chosen executable into a fresh folder, spawn() builds the child's environment and runs it,
 * and Server or runToExit() follows the child until it ends. The launcher is process-wide state
 * read by nearly every step, so setLauncher() has to run before the first Fixture or child. Logs
 * live inside the fixture's folder, so a Fixture must outlive the servers started on it.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace wire {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Launcher& launcherStore() {
  static Launcher l;
  return l;
}

// A file that cannot be opened reads as an empty string, so polling a log the child has not
// created yet just finds no text. Reading to the end of the stream, not to a reported size, also
// suits /proc files.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> commandFor(const Fixture& fixture, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (launcher().wine) argv.push_back("wine");
  argv.push_back(fixture.exePath().string());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The folder that holds the harmless browser stub, made once per run.
const fs::path& harmlessStubFolder() {
  // The folder is made on first use and removed at normal process exit. The launcher must be set
  // by then, because writeBrowserStub() consults it to decide whether the Wine stub is needed.
  static struct Folder {
    fs::path path;
    Folder() {
      // mkdtemp replaces the X's inside this string, so afterwards it holds the real path.
      std::string pattern = (fs::temp_directory_path() / "wire-browser-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      path = pattern;
      writeBrowserStub(path);
    }
    ~Folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } folder;
  return folder.path;
}

// Z:\ is the Unix root in every Wine prefix.
std::string windowsPath(const std::string& unixPath) {
  // For example, "/tmp/wire/bin" becomes "Z:\tmp\wire\bin".
  std::string p = "Z:" + unixPath;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// Starts a child with its output in files; returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& outFile,
            const fs::path& errFile, const Options& options) {
  // Later assignments replace earlier ones: the inherited environment first, then the Wine
  // settings and PATH, and options.env last. A PATH in options.env therefore discards the one
  // composed here, stub folder included.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Only the first '=' splits, so "A=b=c" gives A the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::vector<std::string> programPath = options.pathPrefix;
  if (options.browserStub) programPath.push_back(harmlessStubFolder().string());
  std::vector<std::string> unixPath = programPath;
  if (launcher().wine) {
    env["WINEDEBUG"] = "-all";
    env["WINEPREFIX"] = launcher().winePrefix;
    // Wine puts WINEPATH before the Windows PATH. Wine's own rundll32 would hand
    // the address to xdg-open on the Unix PATH, so a stub stays there in any case.
    std::string winePath;
    for (const auto& dir : programPath) {
      winePath += (winePath.empty() ? "" : ";") + windowsPath(dir);
    }
    // An inherited WINEPATH must not leak into the child when there are no folders to put on it.
    env.erase("WINEPATH");
    if (!winePath.empty()) env["WINEPATH"] = winePath;
    if (!options.browserStub) unixPath.push_back(harmlessStubFolder().string());
  }
  std::string path;
  for (const auto& dir : unixPath) path += dir + ":";
  // With the prefix "/a", the stub folder "/s" and an inherited "/usr/bin", the result is
  // "/a:/s:/usr/bin", so the stub is found before a real opener.
  env["PATH"] = path + (env.count("PATH") ? env["PATH"] : "/usr/bin:/bin");
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  // These arrays only point into argv and envStrings, which must stay unchanged until the exec.
  // They are built before the fork because a child forked from a threaded process should not
  // allocate memory.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envStrings) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    // The log files are opened before chdir, so relative log paths would still resolve against the
    // parent's folder. Status 126 means this setup failed and 127 that the exec did. _exit skips
    // static destructors, which would otherwise delete the parent's stub folder.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  return pid;
}

// Polls without blocking. An empty result means the child is still running, and -1 that waitpid
// failed. Death by a signal follows the shell's convention, so SIGKILL (9) gives 137. The child is
// checked before the deadline, so even a zero limit notices one that has already ended.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// The pid must not have been reaped yet, since the system may hand a reaped pid to another
// process. The blocking wait afterwards leaves no zombie behind.
void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// (port, socket inode) of every listening TCP socket on the machine.
std::vector<std::pair<int, std::string>> listeningSockets() {
  std::vector<std::pair<int, std::string>> out;
  // A dual-stack socket is listed only in the tcp6 table, so both are read.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(readFile(table));
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      // State 0A is LISTEN. The port is the hexadecimal part after the colon: "0100007F:1F90"
      // gives 8080. IPv6 addresses are written here without colons, so the first colon is the
      // right one in both tables.
      if (state == "0A")
        out.emplace_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16), inode);
    }
  }
  return out;
}

}  // namespace

std::vector<int> allListeningPorts() {
  std::vector<int> ports;
  for (auto [port, inode] : listeningSockets()) ports.push_back(port);
  return ports;
}

void writeBrowserStub(const fs::path& folder) {
  const fs::path script = folder / "xdg-open";
  {
    // The inner block closes the stream, so the script is completely written before it is made
    // executable. The script finds its log folder from $0: "/tmp/x/xdg-open" logs to
    // "/tmp/x/launches.log".
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n"
           "# Records a browser launch instead of opening a browser.\n"
           "PATH=/usr/bin:/bin\n"
           "case $0 in */*) dir=${0%/*} ;; *) dir=. ;; esac\n"
           "printf '%s %s\\n' \"$(date +%s%3N)\" \"$*\" >> \"$dir/launches.log\"\n";
  }
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
#ifdef WIRE_RUNDLL32_STUB
  if (launcher().wine) {
    fs::copy_file(WIRE_RUNDLL32_STUB, folder / "rundll32.exe",
                  fs::copy_options::overwrite_existing);
  }
#endif
}

const Launcher& launcher() {
  return launcherStore();
}
// Assigns into the one stored object, so references already obtained from launcher() see the new
// values.
void setLauncher(Launcher l) {
  launcherStore() = std::move(l);
}

std::map<std::string, std::string> Fixture::defaultFiles() {
  // The icon's length is passed explicitly because its data begins with a NUL byte, at which a
  // plain C string would end and leave the file empty.
  return {
      {"public/index.html", "<!doctype html>\n<title>app</title>\n<p>app page</p>\n"},
      {"public/assets/favicon.ico", std::string("\0\0\1\0\1\0\1\1\0\0\1\0\x18\0", 14)},
      {"tests/tests.html", "<!doctype html>\n<title>tests</title>\n<p>test page</p>\n"},
  };
}

Fixture::Fixture(const std::map<std::string, std::string>& files) {
  std::string pattern = (fs::temp_directory_path() / "wire-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // The project sits one level down, so that tests can put files beside it,
  // outside the served tree.
  base_ = pattern;
  root_ = base_ / "project";
  for (const auto& [rel, content] : files) write(rel, content);
  // copy_file does not create parent folders, and `files` need not contain anything under
  // tools/windows.
  fs::create_directories(root_ / "tools" / "windows");
  // A copy, never a link: the program finds its project from its own path.
  fs::copy_file(launcher().exe, exePath(), fs::copy_options::overwrite_existing);
}

Fixture::~Fixture() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(base_, ec);
}

void Fixture::writeOutside(const std::string& relative, const std::string& content) const {
  fs::path p = base_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

fs::path Fixture::exePath() const {
  return root_ / "tools" / "windows" / (launcher().wine ? "server.exe" : "server");
}

void Fixture::write(const std::string& relative, const std::string& content) const {
  fs::path p = root_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

Exit runToExit(const Fixture& fixture, const std::vector<std::string>& args,
               std::chrono::milliseconds limit, const Options& options) {
  // Each run truncates and reuses these two files, so runs on one fixture must not overlap.
  fs::path outFile = fixture.scratch() / "run.out", errFile = fixture.scratch() / "run.err";
  pid_t pid = spawn(commandFor(fixture, args), options.cwd.empty() ? fixture.root() : options.cwd,
                    outFile, errFile, options);
  Exit result;
  std::optional<int> status = waitExit(pid, limit);
  if (!status) {
    killAndReap(pid);
    // A non-fatal failure: the caller still gets status -1 and whatever output was written before
    // the kill.
    ADD_FAILURE() << "the program did not exit in time";
  } else {
    result.status = *status;
  }
  result.out = readFile(outFile);
  result.err = readFile(errFile);
  return result;
}

// Works only with a Wine launcher set, since spawn() sets WINEPREFIX only then. `exe` is passed to
// Wine as given and is not copied into the fixture.
Exit runUnderWine(const Fixture& fixture, const std::string& exe,
                  const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  fs::path outFile = fixture.scratch() / "tool.out", errFile = fixture.scratch() / "tool.err";
  std::vector<std::string> argv = {"wine", exe};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = spawn(argv, fixture.root(), outFile, errFile, {});
  Exit result;
  std::optional<int> status = waitExit(pid, limit);
  if (!status) {
    killAndReap(pid);
    ADD_FAILURE() << exe << " did not exit in time";
  } else {
    result.status = *status;
  }
  result.out = readFile(outFile);
  result.err = readFile(errFile);
  return result;
}

Server::Server(const Fixture& fixture, const std::vector<std::string>& args, int port,
               const Options& options)
    : port_(port) {
  start(fixture, args, options);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Each probe is a real connection that is closed at once, so the server has seen at least one
  // client before the test's own.
  while (!canConnect(port)) {
    // Checking for an exit first reports a crashed server at once instead of after 30 seconds.
    // running() returns false only with status_ filled in, so it can be dereferenced below.
    if (!running()) {
      ADD_FAILURE() << "server exited with " << *status_ << "\nstdout: " << out()
                    << "\nstderr: " << err();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "server did not accept on port " << port << " in time";
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

Server::Server(const Fixture& fixture, const std::vector<std::string>& args,
               const Options& options) {
  start(fixture, args, options);
}

void Server::start(const Fixture& fixture, const std::vector<std::string>& args,
                   const Options& options) {
  // Counts across all fixtures, so several servers on one fixture keep separate logs, such as
  // server1.err and server2.err.
  static int serial = 0;
  const std::string tag = "server" + std::to_string(++serial);
  outFile_ = fixture.scratch() / (tag + ".out");
  errFile_ = fixture.scratch() / (tag + ".err");
  pid_ = spawn(commandFor(fixture, args), options.cwd.empty() ? fixture.root() : options.cwd,
               outFile_, errFile_, options);
}

Fixture* ServedSuite::fixture = nullptr;
Server* ServedSuite::server = nullptr;
int ServedSuite::port = 0;

// Takes over the project through a raw static pointer, which TearDownTestSuite() deletes. These
// statics are shared by all derived suites, so one suite must be torn down before the next calls
// serve().
void ServedSuite::serve(std::unique_ptr<Fixture> project) {
  fixture = project.release();
  port = freePort();
  server = new Server(*fixture, {"-port", std::to_string(port)}, port);
}

void ServedSuite::TearDownTestSuite() {
  // The server goes first, as its logs and its executable are in the fixture's folder. Deleting
  // null is harmless if serve() was never reached.
  delete server;
  delete fixture;
  server = nullptr;
  fixture = nullptr;
  port = 0;
}

Server::~Server() {
  // running() also reaps a child that has already ended, so the kill cannot hit a reused pid.
  if (running()) killAndReap(pid_);
}

bool Server::running() {
  // An exit can be collected only once, so the status is cached; another waitpid would fail and
  // overwrite it with -1.
  if (status_) return false;
  status_ = waitExit(pid_, 0ms);
  return !status_;
}

std::string Server::out() const {
  return readFile(outFile_);
}
std::string Server::err() const {
  return readFile(errFile_);
}

bool Server::waitForErr(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Rereads the whole log each round, so text that arrives in several writes is still found. The
  // server's exit is not noticed here: the wait then lasts the full limit.
  while (err().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Gathers the socket inodes held open by the process and keeps the listening sockets whose inode
// is among them. A port can appear twice when separate IPv4 and IPv6 sockets listen on it.
std::vector<int> Server::listeningPorts() const {
  std::set<std::string> inodes;
  std::error_code ec;
  auto collect = [&](const fs::path& proc) {
    for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
      std::string target = fs::read_symlink(entry.path(), ec).string();
      // A link reads "socket:[12345]": 8 characters before the number and one after, so 14 - 9 = 5
      // digits are kept.
      if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
  };
  collect("/proc/" + std::to_string(pid_));
  if (launcher().wine) {
    // Under Wine the listening socket may live in the Wine server of our prefix.
    // It works in a folder named after the prefix's device and inode numbers.
    struct stat st {};
    ::stat(launcher().winePrefix.c_str(), &st);
    // Both numbers are in hexadecimal without a prefix: device 0x801 and inode 0x2a give
    // "server-801-2a".
    char name[64];
    std::snprintf(name, sizeof name, "server-%lx-%lx", static_cast<unsigned long>(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    const fs::path prefix = fs::weakly_canonical(launcher().winePrefix, ec);
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
      // Other Wine prefixes may have their own wineserver running, so the name alone is not
      // enough; the working folder below ties it to this prefix.
      if (readFile(proc.path() / "comm").rfind("wineserver", 0) != 0) continue;
      const fs::path cwd = fs::read_symlink(proc.path() / "cwd", ec);
      if (cwd == prefix || cwd.filename() == name) collect(proc.path());
    }
  }
  std::vector<int> ports;
  for (auto [port, inode] : listeningSockets()) {
    if (inodes.count(inode)) ports.push_back(port);
  }
  return ports;
}

int freePort() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  // With IPV6_V6ONLY off the bind covers IPv4 as well, so the port chosen is free for both. The
  // address's port stays 0, which lets the kernel pick one, and getsockname reads it back.
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin6_port);
}

// The caller owns the returned descriptor and must close it.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool canConnect(int port) {
  const int fd = connectTo(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

void connectAndReset(int port) {
  const int fd = connectTo(port);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    return;
  }
  // Lingering on with a timeout of zero makes close() send a reset instead of an orderly end.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

std::string exchange(int port, const std::string& request, std::chrono::milliseconds idle,
                     bool markEnd, bool halfClose, std::size_t maxBytes) {
  const int fd = connectTo(port);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    return {};
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
    // test program.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send does not end the exchange, because the server may have replied before it
    // stopped reading.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  // The idle limit starts afresh after each chunk, so it bounds silence and not the total time.
  // Running out of it adds no marker, which lets callers tell a quiet connection from a closed
  // one.
  while (::poll(&p, 1, static_cast<int>(idle.count())) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (markEnd) reply += n == 0 ? "<EOF>" : "<RESET>";
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
    // Checked only after a whole chunk is appended, so the reply can exceed the limit: with
    // maxBytes 1000, a first chunk of 4096 bytes is returned whole. Zero means no limit.
    if (maxBytes > 0 && reply.size() >= maxBytes) break;
  }
  ::close(fd);
  return reply;
}

}  // namespace wire

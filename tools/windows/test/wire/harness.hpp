// Black-box harness: copies the built executable into a fixture project in a
// temporary folder, starts it, talks to it over loopback and ends it by its
// own process id. The launcher is the native executable or Wine.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wire {

struct Launcher {
  bool wine = false;
  std::string exe;         ///< the executable to copy into fixtures
  std::string winePrefix;  ///< WINEPREFIX for the Wine launcher
};

/// The launcher chosen on the test program's command line.
const Launcher& launcher();
void setLauncher(Launcher l);

/// A project folder with the executable copied to tools/windows/.
class Fixture {
 public:
  /// Makes the folder; `files` maps relative paths to contents.
  explicit Fixture(const std::map<std::string, std::string>& files = defaultFiles());
  ~Fixture();
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  const std::filesystem::path& root() const { return root_; }
  /// A folder beside the project for logs and files the server must not reach.
  const std::filesystem::path& scratch() const { return base_; }
  std::filesystem::path exePath() const;
  void write(const std::string& relative, const std::string& content) const;
  /// Writes a file beside the project folder, outside what the server may serve.
  void writeOutside(const std::string& relative, const std::string& content) const;

  static std::map<std::string, std::string> defaultFiles();

 private:
  std::filesystem::path base_, root_;
};

struct Exit {
  int status = -1;  ///< exit status, or -1 when it had to be killed
  std::string out, err;
};

struct Options {
  std::filesystem::path cwd;               ///< empty: the fixture root
  std::vector<std::string> pathPrefix;     ///< folders put first on PATH (and WINEPATH)
  std::map<std::string, std::string> env;  ///< extra environment variables
  /// Puts a folder with a harmless browser stub on PATH (and WINEPATH) after
  /// pathPrefix, so that no test opens a real browser.
  bool browserStub = true;
};

/// Writes into `folder` stand-ins for the host's URL opener: an `xdg-open`
/// script and, for Wine, a `rundll32.exe`. Each appends a line "MILLISECONDS
/// TEXT" (Unix time; its arguments, or for rundll32.exe its whole command line)
/// to `folder`/launches.log instead of opening a browser.
void writeBrowserStub(const std::filesystem::path& folder);

/// Runs the program with `args` until it exits (bounded by `limit`).
Exit runToExit(const Fixture& fixture, const std::vector<std::string>& args,
               std::chrono::milliseconds limit = std::chrono::seconds(30),
               const Options& options = {});

/// Runs the Windows program `exe` with `args` under Wine, in the launcher's
/// prefix and the fixture's project folder, until it exits (bounded by `limit`).
Exit runUnderWine(const Fixture& fixture, const std::string& exe,
                  const std::vector<std::string>& args,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

/// A running server process.
class Server {
 public:
  /// Starts the program with `args` and waits (bounded) until it accepts on
  /// `port`. Fails the current test when it does not.
  Server(const Fixture& fixture, const std::vector<std::string>& args, int port,
         const Options& options = {});
  /// Starts without waiting for a port.
  Server(const Fixture& fixture, const std::vector<std::string>& args, const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running();
  std::string out() const;  ///< standard output so far
  std::string err() const;  ///< standard error so far
  /// Ports this process listens on, read from the system's socket tables.
  std::vector<int> listeningPorts() const;
  /// Waits (bounded) until standard error holds `text`.
  bool waitForErr(const std::string& text, std::chrono::milliseconds limit);

 private:
  void start(const Fixture& fixture, const std::vector<std::string>& args, const Options& options);
  std::filesystem::path outFile_, errFile_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> status_;
};

/// A suite whose tests share one project and one server on it (a Wine start
/// costs about a second): its SetUpTestSuite makes the project and calls
/// serve(); both go when the suite ends.
class ServedSuite : public testing::Test {
 protected:
  static void serve(std::unique_ptr<Fixture> project);
  static void TearDownTestSuite();
  static Fixture* fixture;
  static Server* server;
  static int port;
};

/// Every TCP port that something on this machine listens on.
std::vector<int> allListeningPorts();

/// A TCP port that is free on loopback right now.
int freePort();

/// A TCP connection to 127.0.0.1:port, or -1.
int connectTo(int port);

/// Whether something accepts TCP connections on 127.0.0.1:port.
bool canConnect(int port);

/// Connects and resets at once (no lingering), as a port probe does.
void connectAndReset(int port);

/// Sends `request` on a new connection and reads until the server closes it
/// or `idle` passes without data; with `markEnd`, "<EOF>" is appended when the
/// server closed the connection (and "<RESET>" when it reset it). With
/// `halfClose` the sending direction is shut down after the request. With
/// `maxBytes`, the connection is dropped once that much has arrived.
std::string exchange(int port, const std::string& request,
                     std::chrono::milliseconds idle = std::chrono::seconds(5), bool markEnd = false,
                     bool halfClose = false, std::size_t maxBytes = 0);

}  // namespace wire

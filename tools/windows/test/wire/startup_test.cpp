// Start-up and command line, seen from outside: console bytes, exit statuses,
// where the program listens.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include "harness.hpp"

namespace {

using wire::Exit;
using wire::Fixture;
using wire::launcher;
using wire::Server;

// The escaped bytes are the UTF-8 form of the arrow. The program prints this line after the start
// line, in test mode only.
const char* const arrowLine = "Modo test activado \xE2\x86\x92 sirviendo tests/tests.html\n";

std::string usageFor(const Fixture& f) {
  // The program name is the first command-line word: the path it was started by.
  std::string program = f.exePath().string();
  // Wine shows the Unix root as drive Z:, so a program at /tmp/a/x.exe is started as
  // Z:\tmp\a\x.exe.
  if (launcher().wine) {
    program = "Z:" + program;
    std::replace(program.begin(), program.end(), '/', '\\');
  }
  return "Usage of " + program +
         ":\n  -port string\n    \tPuerto en el que se levantar\xC3\xA1 el servidor\n"
         "  -test\n    \tSirve tests/tests.html en lugar de public/index.html\n";
}

// Takes the port as text because the program echoes the option's value as given: "+8080" and "0"
// are printed that way, not as the number it ends up listening on.
std::string startLine(const std::string& port) {
  return "Servidor corriendo en http://localhost:" + port + "\n";
}

class Startup : public testing::Test {
 protected:
  // GoogleTest calls this once before the suite's first test and the counterpart after its last,
  // so the tests share one fixture and must not leave changes in it that others would notice.
  static void SetUpTestSuite() { fixture = new Fixture(); }
  static void TearDownTestSuite() { delete fixture; }
  static Fixture* fixture;
};
Fixture* Startup::fixture = nullptr;

TEST_F(Startup, HelpPrintsUsageAndExitsZero) {
  // A value attached to the help option changes nothing: "--h=0" still asks for help.
  for (const char* arg : {"-h", "-help", "--help", "-help=1", "--h=0"}) {
    Exit e = wire::runToExit(*fixture, {arg});
    EXPECT_EQ(e.status, 0) << arg;
    EXPECT_EQ(e.out, "") << arg;
    EXPECT_EQ(e.err, usageFor(*fixture)) << arg;
  }
}

TEST_F(Startup, OptionErrorsPrintMessageAndUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "-test" is a boolean and does not take the next word, so in "-test -port" the second word is
  // an option that lacks its value. Names are case-sensitive, which makes "-Port" unknown. The
  // message quotes a bad value with escapes, so a\b comes back with its backslash doubled.
  const Case cases[] = {
      {{"-port"}, "flag needs an argument: -port"},
      {{"-test", "-port"}, "flag needs an argument: -port"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"-Port", "9000"}, "flag provided but not defined: -Port"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-test=yes"}, "invalid boolean value \"yes\" for -test: parse error"},
      {{"--test=a\\b"}, "invalid boolean value \"a\\\\b\" for -test: parse error"},
  };
  for (const Case& c : cases) {
    Exit e = wire::runToExit(*fixture, c.args);
    EXPECT_EQ(e.status, 2) << c.message;
    EXPECT_EQ(e.out, "") << c.message;
    EXPECT_EQ(e.err, c.message + "\n" + usageFor(*fixture));
  }
}

TEST_F(Startup, ListeningFailuresPrintOneLineAndExitOne) {
  struct Case {
    std::string port, failure;
  };
  // The word after "-port" is its value even when it starts with a dash, so "-1" and "-test" reach
  // the port check instead of being read as options. 99999 is above 65535, the highest TCP port; a
  // word that is no number is looked up as a service name.
  const Case cases[] = {
      {"99999", "listen tcp: address 99999: invalid port"},
      {"-1", "listen tcp: address -1: invalid port"},
      {"1:2", "listen tcp: address :1:2: too many colons in address"},
      {"[80", "listen tcp: address :[80: unexpected '[' in address"},
      {"80]", "listen tcp: address :80]: unexpected ']' in address"},
      {"-test", "listen tcp: lookup tcp/-test: unknown port"},
      {"no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
  };
  for (const Case& c : cases) {
    Exit e = wire::runToExit(*fixture, {"-port", c.port});
    EXPECT_EQ(e.status, 1) << c.port;
    // The start line comes before the attempt to listen, so it precedes the error even for an
    // unusable port. Unlike option errors, this failure goes to standard output.
    EXPECT_EQ(e.out, startLine(c.port) + "Error al iniciar el servidor: " + c.failure + "\n");
    EXPECT_EQ(e.err, "") << c.port;
  }
}

TEST_F(Startup, PortInUseReportsBindFailure) {
  const int port = wire::freePort();
  // Stays alive to the end of the test, so the second program finds the port taken.
  Server first(*fixture, {"-port", std::to_string(port)}, port);
  Exit e = wire::runToExit(*fixture, {"-test", "-port", std::to_string(port)});
  EXPECT_EQ(e.status, 1);
  // 10048 is Winsock's WSAEADDRINUSE, the counterpart of the Unix message.
  const std::string message = launcher().wine ? "winapi error #10048" : "Address already in use";
  EXPECT_EQ(e.out, startLine(std::to_string(port)) + arrowLine +
                       "Error al iniciar el servidor: listen tcp :" + std::to_string(port) +
                       ": bind: " + message + "\n");
}

// A developer ends the server (Ctrl+C) while a browser holds a kept
// connection and starts it again: the connections the old one held still
// wait out their close on its port, and the new one must listen all the same.
TEST_F(Startup, ARestartWithAConnectionHeldListensAtOnce) {
  const int port = wire::freePort();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // The optional lets reset() end this server in mid-test while the client socket stays open.
  std::optional<Server> first(std::in_place, *fixture,
                              std::vector<std::string>{"-port", std::to_string(port)}, port);
  const int kept = wire::connectTo(port);
  ASSERT_GE(kept, 0);
  // With MSG_NOSIGNAL a broken connection makes send fail here instead of killing the test process
  // with SIGPIPE.
  ASSERT_EQ(::send(kept, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char reply[4096];
  ASSERT_GT(::recv(kept, reply, sizeof reply, 0), 0) << "no reply on the kept connection";
  // The server must go before the client socket closes: the side that closes first keeps the
  // waiting state, and it has to remain on the server's port.
  first.reset();
  ::close(kept);
  Server second(*fixture, {"-port", std::to_string(port)}, port);
  EXPECT_EQ(second.out(), startLine(std::to_string(port)));
  EXPECT_EQ(wire::exchange(port, "GET / HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
}

TEST_F(Startup, StartUpLinesAndTestModeForms) {
  struct Case {
    std::vector<std::string> args;  // "P" stands for the port
    bool testMode;
  };
  // The stray "9" and "1" are decoys: a program that read on too far, or kept the first value,
  // would not listen on the expected port.
  const Case cases[] = {
      {{"-port", "P"}, false},
      {{"-test", "-port", "P"}, true},
      {{"-port=P", "-test"}, true},
      {{"--port", "P", "--test"}, true},
      {{"-test=true", "-port=P"}, true},
      {{"-test=F", "-port=P"}, false},
      {{"-port", "P", "-test", "false", "-port", "9"}, true},  // "false" ends the options
      {{"-port", "P", "extra", "-port", "9"}, false},          // left unread after a word
      {{"-port", "P", "--", "-port", "9"}, false},             // and after "--"
      {{"-port", "1", "-port", "P"}, false},                   // the last value wins
  };
  for (const Case& c : cases) {
    const int port = wire::freePort();
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == "P") a = std::to_string(port);
      if (a == "-port=P") a = "-port=" + std::to_string(port);
    }
    Server server(*fixture, args, port);
    std::string expected = startLine(std::to_string(port));
    if (c.testMode) expected += arrowLine;
    EXPECT_EQ(server.out(), expected) << testing::PrintToString(c.args);
  }
}

TEST_F(Startup, PlusSignedPortListensOnTheNumber) {
  const int port = wire::freePort();
  Server server(*fixture, {"-port", "+" + std::to_string(port)}, port);
  EXPECT_EQ(server.out(), startLine("+" + std::to_string(port)));
}

TEST_F(Startup, PortZeroListensOnAPortTheSystemChooses) {
  const std::vector<int> before = wire::allListeningPorts();
  Server server(*fixture, {"-port", "0"}, wire::Options{});
  int chosen = 0;
  // Polls for about 30 seconds at most, and stops early if the server ends. Ports already
  // listening before the start are ruled out.
  for (int i = 0; i < 3000 && chosen == 0 && server.running(); ++i) {
    for (int p : server.listeningPorts()) {
      if (std::find(before.begin(), before.end(), p) == before.end()) chosen = p;
    }
    if (chosen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(chosen, 0) << "no new listening socket found";
  EXPECT_TRUE(wire::canConnect(chosen));
  EXPECT_EQ(server.out(), startLine("0"));
}

TEST_F(Startup, EmptyPortValueMeansTheDefault) {
  // The default ports may be taken on a shared machine: only the printed
  // address is checked, and the server is ended either way.
  for (auto [args, port] : {std::pair{std::vector<std::string>{"-port="}, "8080"},
                            std::pair{std::vector<std::string>{"-port=", "-test"}, "8081"},
                            std::pair{std::vector<std::string>{"-test"}, "8081"}}) {
    Server server(*fixture, args, wire::Options{});
    std::string out;
    for (int i = 0; i < 3000 && out.empty(); ++i) {
      out = server.out();
      if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only the first line counts, since more may follow it. Without a newline, npos + 1 wraps to 0
    // and the comparison fails on an empty string.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), startLine(port));
  }
}

}  // namespace

namespace {

// The soft limit on open descriptors of a running process, from the system's table.
long softOpenFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    // The label column and its space fill 26 characters, so the soft limit starts there; stol
    // stops at the blank after it and leaves the hard limit unread.
    if (line.rfind("Max open files", 0) == 0) return std::stol(line.substr(26));
  }
  return -1;
}

TEST(StartupLimits, TheServerLiftsItsDescriptorLimitToTheHardLimit) {
  if (launcher().wine) GTEST_SKIP() << "Windows has no such limit";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The hard limit must exceed 256, or lowering the soft limit to 256 would leave nothing to lift,
  // or be refused.
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
  // The server inherits a low soft limit from this process.
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Fixture fixture;
  const int port = wire::freePort();
  // Must start while the low limit is in force; restoring this process's limit afterwards does not
  // touch the running server's own.
  Server server(fixture, {"-port", std::to_string(port)}, port);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(softOpenFileLimit(server.pid()), static_cast<long>(saved.rlim_max));
}

}  // namespace

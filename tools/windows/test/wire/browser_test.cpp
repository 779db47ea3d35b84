// The delayed browser launch seen from outside: a stand-in for the host's URL
// opener, found through the program's PATH (WINEPATH under Wine), records each
// launch and its time.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wire::Fixture;
using wire::launcher;
using wire::Server;

struct Launch {
  long long ms = 0;  ///< Unix time in milliseconds
  std::string text;  ///< the opener's arguments, or rundll32's whole command line
};

std::vector<Launch> launches(const fs::path& stubFolder) {
  std::vector<Launch> all;
  std::ifstream in(stubFolder / "launches.log");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Launch l;
    fields >> l.ms;
    std::getline(fields >> std::ws, l.text);
    all.push_back(l);
  }
  return all;
}

std::string expectedLaunch(const std::string& address) {
  return launcher().wine ? "rundll32 url.dll,FileProtocolHandler " + address : address;
}

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Long enough for a launch that should not happen to have shown up.
std::chrono::milliseconds quietPeriod() {
  return launcher().wine ? 3s : 1500ms;
}

// Waits (bounded) for the first start-up line; returns when it was seen.
long long waitForStartLine(Server& server) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (server.out().find('\n') == std::string::npos) {
    if (!server.running() || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no start-up line; stdout: " << server.out() << "\nstderr: " << server.err();
      return nowMs();
    }
    std::this_thread::sleep_for(2ms);
  }
  return nowMs();
}

// Waits (bounded) until `folder` holds a launch record.
std::vector<Launch> waitForLaunch(const fs::path& folder) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<Launch> seen;
  while ((seen = launches(folder)).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return seen;
}

class BrowserLaunch : public testing::Test {
 protected:
  static void SetUpTestSuite() { fixture = new Fixture(); }
  static void TearDownTestSuite() { delete fixture; }
  static Fixture* fixture;

  // A fresh folder in the fixture, with a recording stub in it when `stub`.
  static fs::path folder(const std::string& name, bool stub = true) {
    const fs::path dir = fixture->root() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (stub) wire::writeBrowserStub(dir);
    return dir;
  }
};
Fixture* BrowserLaunch::fixture = nullptr;

TEST_F(BrowserLaunch, OpensThePrintedAddressOnceHalfASecondAfterStartUp) {
  const std::string port = std::to_string(wire::freePort());
  // -port 0 listens on a port the system chooses, but the address says 0.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-port", port}, "http://localhost:" + port},
      {{"-test", "-port", "0"}, "http://localhost:0"},
  };
  for (const auto& [args, address] : cases) {
    const fs::path stub = folder("stub");
    wire::Options options;
    options.pathPrefix = {stub.string()};
    Server server(*fixture, args, options);
    const long long lineSeen = waitForStartLine(server);
    ASSERT_FALSE(waitForLaunch(stub).empty()) << address;
    std::this_thread::sleep_for(1s);  // room for a second launch that must not come
    const std::vector<Launch> seen = launches(stub);
    ASSERT_EQ(seen.size(), 1u) << address;
    EXPECT_EQ(seen[0].text, expectedLaunch(address));
    // Generous bounds: the machines are shared, and Wine starts programs slowly.
    EXPECT_GE(seen[0].ms - lineSeen, 400) << address;
    EXPECT_LE(seen[0].ms - lineSeen, 5000) << address;
    EXPECT_TRUE(server.running()) << address;
  }
}

TEST_F(BrowserLaunch, NoneWhenListeningFails) {
  const fs::path stub = folder("stub");
  wire::Options options;
  options.pathPrefix = {stub.string()};
  const wire::Exit e = wire::runToExit(*fixture, {"-port", "99999"}, 30s, options);
  EXPECT_EQ(e.status, 1);
  std::this_thread::sleep_for(quietPeriod());
  EXPECT_TRUE(launches(stub).empty());
}

TEST_F(BrowserLaunch, ProgramInTheCurrentDirectoryIsNeverStartedOnItsOwn) {
  struct Case {
    const char* what;
    bool otherOnPath;  // a different stub first on PATH
    bool cwdIsOnPath;  // the current directory is itself first on PATH
    bool launched;
  };
  const Case cases[] = {
      // Under Wine the system's own rundll32 is still on PATH, and differs.
      {"alone", false, false, false},
      {"a different one on PATH", true, false, false},
      {"the same file on PATH", false, true, true},
  };
  struct Run {
    fs::path cwd, other;
    std::unique_ptr<Server> server;
    long long lineSeen = 0;
  };
  std::vector<Run> runs;
  for (const Case& c : cases) {
    Run run;
    const std::string tag = std::to_string(runs.size());
    run.cwd = folder("cwd" + tag);
    wire::Options options;
    options.cwd = run.cwd;
    if (c.otherOnPath) {
      run.other = folder("other" + tag);
      options.pathPrefix = {run.other.string()};
    }
    if (c.cwdIsOnPath) options.pathPrefix = {run.cwd.string()};
    if (!c.otherOnPath && !c.cwdIsOnPath) {
      options.browserStub = false;
      // Natively nothing else on PATH may answer to the name.
      if (!launcher().wine) options.env["PATH"] = folder("empty" + tag, false).string();
    }
    run.server =
        std::make_unique<Server>(*fixture, std::vector<std::string>{"-port", "0"}, options);
    run.lineSeen = waitForStartLine(*run.server);
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (cases[i].launched) {
      EXPECT_FALSE(waitForLaunch(runs[i].cwd).empty()) << cases[i].what;
    }
  }
  const long long quietUntil = runs.back().lineSeen + quietPeriod().count();
  if (nowMs() < quietUntil)
    std::this_thread::sleep_for(std::chrono::milliseconds(quietUntil - nowMs()));

  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::vector<Launch> seen = launches(runs[i].cwd);
    if (cases[i].launched) {
      ASSERT_EQ(seen.size(), 1u) << cases[i].what;
      EXPECT_EQ(seen[0].text, expectedLaunch("http://localhost:0")) << cases[i].what;
    } else {
      EXPECT_TRUE(seen.empty()) << cases[i].what;
    }
    if (!runs[i].other.empty()) {
      EXPECT_TRUE(launches(runs[i].other).empty()) << cases[i].what;
    }
  }
}

}  // namespace

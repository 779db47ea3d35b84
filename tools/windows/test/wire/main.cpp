// Entry of the wire tests: --launcher=native|wine --exe=PATH [--wineprefix=DIR].
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "harness.hpp"

namespace {

// Keeps one Wine server process alive for the whole run, so each program
// start costs about a second instead of re-initialising Wine.
class WineSession : public testing::Environment {
 public:
  void SetUp() override { run("wineserver -p"); }
  void TearDown() override { run("wineserver -k"); }

 private:
  static void run(const std::string& command) {
    const std::string line = "WINEPREFIX='" + wire::launcher().winePrefix + "' " + command;
    if (std::system(line.c_str()) != 0) std::fprintf(stderr, "could not run: %s\n", line.c_str());
  }
};

// Wine maps file names through the Unix locale: under a locale that is not
// UTF-8 (none set at all, as in a bare container or a cron job) it cannot
// reach a folder named in anything but ASCII. The servers started here get one.
void ensureUtf8Locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string v = value;
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos) return;
    break;
  }
  ::setenv("LC_ALL", "C.UTF-8", 1);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  wire::Launcher l;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--launcher=wine")
      l.wine = true;
    else if (a.rfind("--exe=", 0) == 0)
      l.exe = a.substr(6);
    else if (a.rfind("--wineprefix=", 0) == 0)
      l.winePrefix = a.substr(13);
  }
  if (l.exe.empty()) {
    std::fprintf(stderr,
                 "usage: wire_tests --launcher=native|wine --exe=PATH [--wineprefix=DIR]\n");
    return 2;
  }
  wire::setLauncher(l);
  if (l.wine) {
    ensureUtf8Locale();
    testing::AddGlobalTestEnvironment(new WineSession);
  }
  return RUN_ALL_TESTS();
}

// Command-line words, option parsing, the project-root rule and the listening
// address: the pure parts of start-up.
#include <gtest/gtest.h>

#include "host/host.hpp"
#include "host/winpath.hpp"
#include "http/transport/listen_address.hpp"
#include "http/transport/listener.hpp"
#include "options.hpp"

namespace {

using Strings = std::vector<std::string>;

TEST(WindowsCommandLine, SplitsByTheWindowsRules) {
  const std::pair<const char*, Strings> cases[] = {
      {R"("C:\a b\server.exe" -port 9000)", {R"(C:\a b\server.exe)", "-port", "9000"}},
      {"  a\t\tb  ", {"a", "b"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("a""b")", {"a\"b"}},  // two quotes inside quotes give one and end the quoting
      {R"("a""b c")", {"a\"b", "c"}},
      {R"(a\\\"b)", {"a\\\"b"}},    // 2n+1 backslashes: n and a literal quote
      {R"(a\\"b c")", {"a\\b c"}},  // 2n backslashes: n, and the quote toggles
      {R"(a\\b\)", {"a\\\\b\\"}},   // backslashes before anything else are literal
      {R"("")", {""}},
      {"", {}},
  };
  for (const auto& [line, words] : cases)
    EXPECT_EQ(host::splitWindowsCommandLine(line), words) << line;
}

TEST(WindowsPaths, DirectoryOf) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\work\site\tools\windows\server.exe)", R"(C:\work\site\tools\windows)"},
      {R"(C:\server.exe)", R"(C:\)"},
      {R"(C:\)", R"(C:\)"},
      {"", "."},
      {"server.exe", "."},
      {R"(C:/a//b/./c/../d.exe)", R"(C:\a\b)"},
      {R"(\\host\share\dir\x.exe)", R"(\\host\share\dir)"},
      {R"(\\host\share\x.exe)", R"(\\host\share\)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(//host/share/x)", R"(\\host\share\)"},
      {R"(\\?\C:\dir\x.exe)", R"(\\?\C:\dir)"},
      {R"(\\.\UNC\host\share\x.exe)", R"(\\.\UNC\host\share\)"},
      {R"(C:rel\x.exe)", R"(C:rel)"},
      {R"(..\..\x)", R"(..\..)"},
      {R"(\..\x)", R"(\)"},
      {R"(a\..\c:x\y.exe)", R"(.\c:x)"},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(host::windowsDirectoryOf(path), dir) << path;
}

TEST(WindowsPaths, LongFormOnlyFromTheClassicLimitOn) {
  const std::string tail(280, 'n');  // long enough on its own
  // A drive path of exactly `units` UTF-16 units.
  const auto drivePath = [](std::size_t units) { return "C:\\" + std::string(units - 3, 'a'); };
  std::string enye, smile;
  for (int i = 0; i < 130; ++i) enye += "\xC3\xB1";           // one unit, two bytes each
  for (int i = 0; i < 129; ++i) smile += "\xF0\x9F\x98\x80";  // two units each
  const std::pair<std::string, std::string> cases[] = {
      {drivePath(259), drivePath(259)},
      {drivePath(260), "\\\\?\\" + drivePath(260)},
      {R"(C:\short\..\x)", R"(C:\short\..\x)"},  // below the limit not even cleaned
      // The long form turns the system's cleaning off, so it is cleaned here.
      {"c:/" + tail + "/./x/../y.txt", "\\\\?\\c:\\" + tail + "\\y.txt"},
      {R"(\\server\share\)" + tail, R"(\\?\UNC\server\share\)" + tail},
      {"//server/share/" + tail + "/", R"(\\?\UNC\server\share\)" + tail},
      // Trimmed as the plain calls trim: one period ending an element, and
      // periods and spaces ending the last one.
      {"C:\\" + tail + "\\a.\\b..\\c. .", "\\\\?\\C:\\" + tail + "\\a\\b..\\c"},
      {"C:\\" + tail + "\\dir. \\x ", "\\\\?\\C:\\" + tail + "\\dir. \\x"},
      {R"(\\server\share\)" + tail + " .", R"(\\?\UNC\server\share\)" + tail},
      // Already a device form, or no drive or share to anchor it: as it is.
      {R"(\\?\C:\)" + tail, R"(\\?\C:\)" + tail},
      {R"(\\.\C:\)" + tail, R"(\\.\C:\)" + tail},
      {R"(\??\C:\)" + tail, R"(\??\C:\)" + tail},
      {R"(rel\)" + tail, R"(rel\)" + tail},
      {R"(\)" + tail, R"(\)" + tail},
      {R"(C:rel\)" + tail, R"(C:rel\)" + tail},
      // The limit counts UTF-16 units, not bytes.
      {"C:\\" + enye, "C:\\" + enye},
      {"C:\\" + smile, "\\\\?\\C:\\" + smile},
  };
  for (const auto& [path, form] : cases) {
    EXPECT_EQ(host::windowsLongPath(path), form)
        << path.substr(0, 20) << "... (" << path.size() << " bytes)";
  }
}

TEST(WindowsPaths, CleaningKeepsWhatKindOfPathItIs) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:/a//b/./c/../d)", R"(C:\a\b\d)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(a\..\..\b)", R"(..\b)"},
      {"", "."},
      // A relative path stays relative, a rooted one stays on the current drive.
      {R"(a\..\c:x)", R"(.\c:x)"},
      {R"(a/../c:/b)", R"(.\c:\b)"},
      {R"(.\c:)", R"(.\c:)"},
      {R"(\a\..\??\b)", R"(\.\??\b)"},
      {R"(\.\??\b)", R"(\.\??\b)"},
      {R"(C:\a\..\??\b)", R"(C:\??\b)"},
      {R"(C:a\..\c:x)", R"(C:c:x)"},
  };
  for (const auto& [path, clean] : cases) {
    EXPECT_EQ(host::windowsClean(path), clean) << path;
    EXPECT_EQ(host::windowsClean(clean), clean) << clean;
  }
}

TEST(WindowsPaths, ProjectRootIsThreeLevelsUp) {
  auto root = [](std::string p) {
    return host::windowsDirectoryOf(host::windowsDirectoryOf(host::windowsDirectoryOf(p)));
  };
  EXPECT_EQ(root(R"(C:\work\site\tools\windows\server.exe)"), R"(C:\work\site)");
  EXPECT_EQ(root(R"(C:\server.exe)"), R"(C:\)");
  EXPECT_EQ(root(""), ".");
  EXPECT_EQ(root(R"(\\host\share\tools\windows\server.exe)"), R"(\\host\share\)");
}

TEST(HostPaths, DirectoryOfOnThisHost) {
#ifdef _WIN32
  EXPECT_EQ(host::directoryOf(R"(C:\srv\site\tools\windows\server.exe)"),
            R"(C:\srv\site\tools\windows)");
  EXPECT_EQ(host::directoryOf("C:/srv/server.exe"), R"(C:\srv)");
  EXPECT_EQ(host::directoryOf(R"(C:\server.exe)"), R"(C:\)");
  EXPECT_EQ(host::directoryOf("server.exe"), ".");
  EXPECT_EQ(host::directoryOf(""), ".");
#else
  EXPECT_EQ(host::directoryOf("/srv/site/tools/windows/server"), "/srv/site/tools/windows");
  EXPECT_EQ(host::directoryOf("/server"), "/");
  EXPECT_EQ(host::directoryOf("server"), ".");
  EXPECT_EQ(host::directoryOf(""), ".");
  EXPECT_EQ(host::directoryOf("/a//b/../c/"), "/a/c");
  // A backslash is an ordinary byte of a POSIX name.
  EXPECT_EQ(host::directoryOf("/srv/a\\b/server"), "/srv/a\\b");
#endif
}

TEST(Options, ParsesAndStopsWhereItShould) {
  struct Case {
    Strings args;
    std::string port;
    bool test;
  };
  const Case cases[] = {
      {{}, "", false},
      {{"-test", "-port", "9000"}, "9000", true},
      {{"--port=9000", "--test"}, "9000", true},
      {{"-port="}, "", false},
      {{"-port", "-test"}, "-test", false},  // the next word is the value, hyphen or not
      {{"-test", "false"}, "", true},        // a bool never takes the next word
      {{"-test=0"}, "", false},
      {{"-test=T", "-port", "a", "-port", "b"}, "b", true},
      {{"extra", "-port", "9"}, "", false},
      {{"--", "-port", "9"}, "", false},
      {{"-", "-port", "9"}, "", false},
      {{"", "-port", "9"}, "", false},
      {{"-port=a=b"}, "a=b", false},
  };
  for (const Case& c : cases) {
    options::ParseResult r = options::parse(c.args);
    ASSERT_EQ(r.kind, options::ParseResult::Kind::ok) << testing::PrintToString(c.args);
    EXPECT_EQ(r.options.port, c.port) << testing::PrintToString(c.args);
    EXPECT_EQ(r.options.test, c.test) << testing::PrintToString(c.args);
  }
}

TEST(Options, HelpAndErrors) {
  using Kind = options::ParseResult::Kind;
  const std::tuple<Strings, Kind, std::string> cases[] = {
      {{"-h"}, Kind::help, ""},
      {{"--help=x"}, Kind::help, ""},
      {{"-port", "1", "-help"}, Kind::help, ""},
      {{"-port"}, Kind::error, "flag needs an argument: -port"},
      {{"-x=1"}, Kind::error, "flag provided but not defined: -x"},
      {{"-Port"}, Kind::error, "flag provided but not defined: -Port"},
      {{"---port"}, Kind::error, "bad flag syntax: ---port"},
      {{"--=1"}, Kind::error, "bad flag syntax: --=1"},
      {{"-test=yes"}, Kind::error, "invalid boolean value \"yes\" for -test: parse error"},
      {{"-test="}, Kind::error, "invalid boolean value \"\" for -test: parse error"},
  };
  for (const auto& [args, kind, message] : cases) {
    options::ParseResult r = options::parse(args);
    EXPECT_EQ(r.kind, kind) << testing::PrintToString(args);
    EXPECT_EQ(r.message, message);
  }
}

TEST(Options, QuoteEscapesLikeThePrintedForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"yes", "\"yes\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\x01\x7f", "\"\\t\\n\\x01\\x7f\""},
      {"\xC3\xA1", "\"\xC3\xA1\""},  // printable non-ASCII stays
      {"\xC2\xA0", "\"\\u00a0\""},   // a no-break space does not
      {"\xFF", "\"\\xff\""},         // invalid UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(options::quote(in), out);
}

// The exact text is checked on the wire; here, that the program name goes in
// as it is and nothing else depends on it.
TEST(Options, UsageTextNamesTheProgramAsGiven) {
  const std::string plain = options::usageText("srv");
  for (const std::string program : {"", "C:\\a b\\server.exe", "%s \"q\" \xC3\xB1"}) {
    const std::string usage = options::usageText(program);
    EXPECT_EQ(usage,
              "Usage of " + program + ":\n" + plain.substr(std::string("Usage of srv:\n").size()))
        << program;
  }
  EXPECT_NE(plain.find("  -port string\n"), std::string::npos);
  EXPECT_NE(plain.find("  -test\n"), std::string::npos);
}

TEST(ListenAddress, ResolvesPortsAndExplainsFailures) {
  auto lookup = [](const std::string& name) -> std::optional<int> {
    if (name == "http") return 80;
    return std::nullopt;
  };
  const std::tuple<const char*, int, const char*> cases[] = {
      {":8080", 8080, ""},
      {":+8080", 8080, ""},
      {":0", 0, ""},
      {":-0", 0, ""},
      {":65535", 65535, ""},
      {":http", 80, ""},
      {":65536", 0, "address 65536: invalid port"},
      {":-1", 0, "address -1: invalid port"},
      {":99999999999999999999999", 0, "address 99999999999999999999999: invalid port"},
      {":1:2", 0, "address :1:2: too many colons in address"},
      {":[1]", 0, "address :[1]: unexpected '[' in address"},
      {":1]", 0, "address :1]: unexpected ']' in address"},
      {":nope", 0, "lookup tcp/nope: unknown port"},
      {":8o", 0, "lookup tcp/8o: unknown port"},
  };
  for (const auto& [address, port, error] : cases) {
    http::ListenPort r = http::resolveListenPort(address, lookup);
    EXPECT_EQ(r.error, error) << address;
    if (r.error.empty()) {
      EXPECT_EQ(r.port, port) << address;
    }
  }
}

TEST(Listener, AcceptRetryDelaysDoubleUpToOneSecond) {
  std::string seen;
  int delay = 0;
  for (int i = 0; i < 10; ++i) {
    delay = http::nextAcceptDelay(delay);
    seen += http::formatDelay(delay) + " ";
  }
  EXPECT_EQ(seen, "5ms 10ms 20ms 40ms 80ms 160ms 320ms 640ms 1s 1s ");
}

TEST(Host, ErrorTextHasNoTrailingLineBreak) {
  const std::string text = host::errorText(2);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
}

}  // namespace

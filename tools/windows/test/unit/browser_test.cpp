// The browser launch's pure parts: the program lookup under Windows and POSIX
// rules on temporary folders, the Windows command-line quoting and child
// environment; and, on this host, the detached process start.
#include "browser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "host/host.hpp"
#include "host/process.hpp"
#include "host/winpath.hpp"
#include "host/winprocess.hpp"
#include "temp_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

namespace {

namespace fs = std::filesystem;
using browser::FileTests;
using browser::LookupEnv;
using browser::Rules;
using Strings = std::vector<std::string>;
// The expected result of a lookup that must find nothing; being a typed optional, it fits both the
// case tables and a direct comparison.
const std::optional<std::string> none;

// A temporary folder; entries ending in "/" are folders, those ending in "!"
// files that may not be run, the others program files.
class TempTree {
 public:
  // The root is made before the entries, so an empty list still yields a usable folder.
  explicit TempTree(const Strings& entries) {
    root_ = testing_files::uniqueTempPath("browser-test-");
    fs::create_directories(root_);
    for (const std::string& e : entries) add(e);
  }
  // Removal takes an error code because a throw from a destructor would end the whole test run.
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Takes a non-empty entry, by value because the "!" mark is cut off below. It is const since
  // only the disk changes, and tests may call it after construction to add "cwd/".
  void add(std::string entry) const {
    if (entry.back() == '/') {
      fs::create_directories(root_ / entry);
      return;
    }
    const bool executable = entry.back() != '!';
    if (!executable) entry.pop_back();
    // Parents are made on demand, so "a;b/rundll32.exe" needs no separate entry for its folder.
    fs::create_directories((root_ / entry).parent_path());
    // The temporary stream closes at the end of this statement, before the permissions are
    // narrowed; a file already read-only could not normally be opened for writing.
    std::ofstream(root_ / entry) << "#!/bin/sh\n";
    fs::permissions(root_ / entry, executable ? fs::perms::owner_all : fs::perms::owner_read);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Windows rules seen through a drive: "C:\x\y" is root/x/y, and a relative
// path is taken from the current directory root/`cwd`.
FileTests windowsDrive(const fs::path& root, const std::string& cwd) {
  // Captures by value, since the returned tests hold copies of this mapping and outlive the
  // function's arguments.
  auto map = [root, cwd](const std::string& p) {
    std::string s = p;
    std::replace(s.begin(), s.end(), '\\', '/');
    // Must come before the "C:" test, which matches these paths too: "C:/sys/a" would leave
    // "/sys/a", and joining a rooted path to the root discards the root.
    if (s.rfind("C:/", 0) == 0) return root / s.substr(3);
    if (s.rfind("C:", 0) == 0) return root / cwd / s.substr(2);  // drive-relative
    return root / cwd / s;
  };
  // The first test accepts whatever exists and is no folder, without regard to permissions; a
  // missing path counts as false instead of throwing. The second asks whether two spellings reach
  // the same file on disk.
  return {[map](const std::string& p) {
            std::error_code ec;
            const fs::file_status st = fs::status(map(p), ec);
            return fs::exists(st) && !fs::is_directory(st);
          },
          [map](const std::string& a, const std::string& b) {
            std::error_code ec;
            return fs::equivalent(map(a), map(b), ec);
          }};
}

// The middle field of the environment is PATHEXT, the last tells the lookup to ignore the current
// directory. With that flag off, a different program of the same name in "cwd" makes the result
// none, even when the search path holds a good one. A relative entry such as "bin" is not skipped
// either: it ends the lookup although C:\sys follows.
TEST(ProgramLookup, WindowsRules) {
  struct Case {
    const char* what;
    Strings files;  // under the drive root; the current directory is "cwd"
    LookupEnv env;
    std::optional<std::string> found;
  };
  const std::string sys = R"(C:\sys\rundll32)";
  // The empty braces leave PATHEXT unset, which differs from the set but empty value in the third
  // row; both must give the default extensions.
  const LookupEnv plain{R"(C:\sys)", {}, false};
  // clang-format off
  const Case cases[] = {
      {"second entry",                   {"sys/rundll32.exe"},                         {R"(C:\empty;C:\sys)", {}, false},      sys + ".exe"},
      {"default extensions in order",    {"sys/rundll32.exe", "sys/rundll32.com"},     plain,                                  sys + ".com"},
      {"empty PATHEXT is the default",   {"sys/rundll32.bat"},                         {R"(C:\sys)", "", false},               sys + ".bat"},
      {"PATHEXT lower-cased",            {"sys/rundll32.com", "sys/rundll32.exe"},     {R"(C:\sys)", ".EXE", false},           sys + ".exe"},
      {"PATHEXT dot added, empties out", {"sys/rundll32.vbs"},                         {R"(C:\sys)", ";VBS;;", false},         sys + ".vbs"},
      {"only PATHEXT extensions",        {"sys/rundll32.com"},                         {R"(C:\sys)", ".exe", false},           none},
      {"no extension, no program",       {"sys/rundll32"},                             plain,                                  none},
      {"a folder never counts",          {"a/rundll32.exe/", "sys/rundll32.exe"},      {R"(C:\a;C:\sys)", {}, false},          sys + ".exe"},
      {"quoted entry may hold ;",        {"a;b/rundll32.exe"},                         {R"(C:\x;"C:\a;b";C:\sys)", {}, false}, R"(C:\a;b\rundll32.exe)"},
      {"empty entries skipped",          {"sys/rundll32.exe"},                         {R"(;"";C:\sys)", {}, false},           sys + ".exe"},
      {"entry cleaned when joined",      {"sys/rundll32.exe"},                         {R"(C:/sys/../sys\)", {}, false},       sys + ".exe"},
      {"relative entry refused",         {"cwd/bin/rundll32.exe", "sys/rundll32.exe"}, {R"(bin;C:\sys)", {}, false},           none},
      {"drive-relative entry refused",   {"cwd/rundll32.exe", "sys/rundll32.exe"},     {R"(C:;C:\sys)", {}, true},             none},
      {"current directory alone",        {"cwd/rundll32.exe"},                         plain,                                  none},
      {"current directory differs",      {"cwd/rundll32.exe", "sys/rundll32.exe"},     plain,                                  none},
      {"current directory ignored",      {"cwd/rundll32.exe", "sys/rundll32.exe"},     {R"(C:\sys)", {}, true},                sys + ".exe"},
      {"current directory folder",       {"cwd/rundll32.exe/", "sys/rundll32.exe"},    plain,                                  sys + ".exe"},
      {"no PATH",                        {"sys/rundll32.exe"},                         {std::nullopt, {}, false},              none},
  };
  // clang-format on
  for (const Case& c : cases) {
    // A fresh tree for each row keeps one row's files from being found by the next.
    TempTree tree(c.files);
    tree.add("cwd/");
    EXPECT_EQ(
        browser::findProgram(Rules::windows, "rundll32", c.env, windowsDrive(tree.root(), "cwd")),
        c.found)
        << c.what;
  }

  // The current directory is the search-path folder itself: the same file.
  TempTree tree({"sys/rundll32.exe"});
  // With "sys" as the current directory, the bare name and C:\sys\rundll32.exe both map to
  // root/sys/rundll32.exe, so the two do not conflict and the full path is returned.
  EXPECT_EQ(
      browser::findProgram(Rules::windows, "rundll32", plain, windowsDrive(tree.root(), "sys")),
      sys + ".exe");
  // A name with its own extension is tried as it is first.
  EXPECT_EQ(browser::findProgram(Rules::windows, "rundll32.exe", {R"(C:\sys)", ".com", false},
                                 windowsDrive(tree.root(), "cwd")),
            sys + ".exe");
  // A name with a path in it is not looked up at all.
  EXPECT_EQ(browser::findProgram(Rules::windows, R"(sys\rundll32)", {R"(C:\)", {}, true},
                                 windowsDrive(tree.root(), "cwd")),
            none);
}

#ifndef _WIN32
// The host's own file tests, with relative paths taken from root/cwd.
FileTests posixFiles(const fs::path& root) {
  // Stands in for a change of the process's own working directory. The path must not be empty, as
  // its first character is read.
  auto map = [root](const std::string& p) {
    return p.front() == '/' ? p : (root / "cwd" / p).string();
  };
  return {
      [map](const std::string& p) { return host::isProgramFile(map(p)); },
      [map](const std::string& a, const std::string& b) { return host::sameFile(map(a), map(b)); }};
}

// Unlike the Windows table, this one goes through the host's real file tests, so the execute
// permission matters: the "!" file in "a" is passed over and "bin" supplies the program.
TEST(ProgramLookup, PosixRules) {
  struct Case {
    const char* what;
    Strings files;     // the current directory is "cwd"
    std::string path;  // "@" stands for the temporary root
    bool noCurrentDirectory;
    std::optional<std::string> found;  // "@" stands for the temporary root
  };
  // clang-format off
  const Case cases[] = {
      {"second entry",                   {"bin/xdg-open"},                     "@/none:@/bin", false, "@/bin/xdg-open"},
      {"trailing slash",                 {"bin/xdg-open"},                     "@/bin/",       false, "@/bin/xdg-open"},
      {"not executable",                 {"a/xdg-open!", "bin/xdg-open"},      "@/a:@/bin",    false, "@/bin/xdg-open"},
      {"a folder never counts",          {"a/xdg-open/", "bin/xdg-open"},      "@/a:@/bin",    false, "@/bin/xdg-open"},
      {"empty entries skipped",          {"cwd/xdg-open", "bin/xdg-open"},     "::@/bin",      true,  "@/bin/xdg-open"},
      {"no quoting on POSIX",            {"\"q\"/xdg-open"},                   "@/\"q\"",      false, "@/\"q\"/xdg-open"},
      {"relative entry refused",         {"cwd/rel/xdg-open", "bin/xdg-open"}, "rel:@/bin",    false, none},
      {"current directory alone",        {"cwd/xdg-open"},                     "@/none",       false, none},
      {"current directory differs",      {"cwd/xdg-open", "bin/xdg-open"},     "@/bin",        false, none},
      {"current directory ignored",      {"cwd/xdg-open", "bin/xdg-open"},     "@/bin",        true,  "@/bin/xdg-open"},
      {"current directory is the entry", {"cwd/xdg-open"},                     "@/cwd",        false, "@/cwd/xdg-open"},
  };
  // clang-format on
  for (const Case& c : cases) {
    TempTree tree(c.files);
    tree.add("cwd/");
    // The root is known only once the tree exists, so the table holds "@" and each pass replaces
    // one: "@/a:@/bin" takes two. The loop ends provided the root path itself contains no "@".
    auto expand = [&](std::string s) {
      for (std::size_t at; (at = s.find('@')) != std::string::npos;)
        s.replace(at, 1, tree.root().string());
      return s;
    };
    LookupEnv env{expand(c.path), std::nullopt, c.noCurrentDirectory};
    std::optional<std::string> expected;
    if (c.found) expected = expand(*c.found);
    EXPECT_EQ(browser::findProgram(Rules::posix, "xdg-open", env, posixFiles(tree.root())),
              expected)
        << c.what;
  }
  // Without a PATH there is no fallback list of folders, even though the program exists in the
  // tree.
  TempTree tree({"bin/xdg-open"});
  EXPECT_EQ(browser::findProgram(Rules::posix, "xdg-open", {std::nullopt, {}, false},
                                 posixFiles(tree.root())),
            none);
}
#endif

TEST(WindowsCommandLine, QuotesEachWordSoItReadsBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"rundll32", "rundll32"},
      {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(a\b)", R"(a\b)"},
      {R"(a\)", R"(a\)"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(")", R"(\")"},
      {R"(a "b" c)", R"("a \"b\" c")"},
      {R"(C:\dir with blank\)", R"("C:\dir with blank\\")"},
      {R"(a b\\)", R"("a b\\\\")"},
      {R"(a\ b)", R"("a\ b")"},
  };
  for (const auto& [word, quoted] : cases) {
    EXPECT_EQ(host::quoteWindowsArgument(word), quoted) << word;
    // The leading "x" puts the word in argument position, since Windows reads the program name at
    // the start by different rules.
    EXPECT_EQ(host::splitWindowsCommandLine("x " + quoted), (Strings{"x", word})) << word;
  }
  EXPECT_EQ(
      host::windowsCommandLine({"rundll32", "url.dll,FileProtocolHandler", "http://localhost:0"}),
      "rundll32 url.dll,FileProtocolHandler http://localhost:0");
  // The empty word must appear as a pair of quotes, or the program would receive one argument
  // fewer.
  EXPECT_EQ(host::windowsCommandLine({"p", "", "a b"}), R"(p "" "a b")");
}

// Names compare without case and the last one wins, keeping its own spelling and place: Path, A,
// PATH, a leaves PATH, a. A leading "=" belongs to the name, so "=C:" and "=c:" are duplicates.
// SYSTEMROOT is appended empty only when no entry has exactly that name; SYSTEMROOTS does not
// count.
TEST(WindowsChildEnvironment, LastOfEachNameAndASystemRoot) {
  const std::pair<Strings, Strings> cases[] = {
      {{}, {"SYSTEMROOT="}},
      {{"Path=C:\\a", "A=1", "PATH=C:\\b", "a=2"}, {"PATH=C:\\b", "a=2", "SYSTEMROOT="}},
      {{"SystemRoot=C:\\windows", "X="}, {"SystemRoot=C:\\windows", "X="}},
      {{"systemroot=", "systemRoot=x"}, {"systemRoot=x"}},
      {{"=C:=C:\\x", "=D:=D:\\", "=c:=c:\\y"}, {"=D:=D:\\", "=c:=c:\\y", "SYSTEMROOT="}},
      {{"SYSTEMROOTS=x"}, {"SYSTEMROOTS=x", "SYSTEMROOT="}},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(host::windowsChildEnvironment(in), out) << testing::PrintToString(in);
  }
}

#ifdef __linux__
// The started program sees the null device on its standard streams, inherits
// no other descriptor nor the raised descriptor limit, and is never this process's child.
TEST(StartDetached, NullStreamsNoLeakedDescriptorsNoChild) {
  TempTree tree({});
  // As the server does at start-up, from a limit below the hard one.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // Only the soft limit drops, and no higher than the hard one, which leaves room for the raise
  // below where the hard limit is larger.
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Raised here in the parent before the start, yet the child's "ulimit -n" is expected to show
  // the low value again.
  host::raiseOpenFileLimit();
  const fs::path report = tree.root() / "report";
  // A descriptor without close-on-exec, as a server's socket may be.
  const int leaked = ::open(tree.root().c_str(), O_RDONLY);
  // A number below 3 would be one of the standard streams, which the script expects to be the null
  // device.
  ASSERT_GE(leaked, 3);
  // Inside $(...) the shell's $$ still names the main shell, so readlink inspects that shell's
  // streams and not the pipe of the substitution. The report is written under another name and
  // then moved, so the polling below cannot read half a line.
  const std::string script =
      "a=$(readlink /proc/$$/fd/0) b=$(readlink /proc/$$/fd/1) c=$(readlink /proc/$$/fd/2); "
      "l=no; [ -e /proc/$$/fd/" +
      std::to_string(leaked) +
      " ] && l=yes; "
      "printf '%s %s %s %s %s %s' \"$a\" \"$b\" \"$c\" \"$l\" \"$(ulimit -n)\" \"$PPID\" > "
      "\"$1.tmp\" "
      "&& mv \"$1.tmp\" \"$1\"";
  // The first "sh" is the program's own name; the one after the script becomes $0 and the report
  // path $1, which spares quoting the path inside the script.
  host::startDetached("/bin/sh", {"sh", "-c", script, "sh", report.string()});
  ::close(leaked);

  // The intermediate process is gone already: nothing is left to wait for.
  int status = 0;
  // The result -1 means that no child exists; 0 would mean one is still running.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);

  std::string text;
  // The program is no child and cannot be waited for, so its report is polled, for about ten
  // seconds at most. A file not there yet simply leaves the text empty.
  for (int i = 0; i < 1000 && text.empty(); ++i) {
    std::ifstream in(report);
    std::getline(in, text);
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(text.empty()) << "the program did not run";
  // Everything before the last blank is predictable: three streams, "no" for the leaked
  // descriptor, and the limit.
  EXPECT_EQ(text.substr(0, text.rfind(' ')),
            "/dev/null /dev/null /dev/null no " + std::to_string(low.rlim_cur));
  // The last field is the parent's process number, which depends on who adopts the program; only
  // this process is ruled out.
  EXPECT_NE(text.substr(text.rfind(' ') + 1), std::to_string(::getpid()));
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// The call must return without throwing although nothing can be run, and again leave no child to
// collect.
TEST(StartDetached, MissingProgramIsSilent) {
  host::startDetached("/nonexistent/program", {"program"});
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}
#endif

}  // namespace

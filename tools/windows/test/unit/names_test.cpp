// Name rules of file lookup: cleaning, device names, localisation, and the
// split and join of paths by Windows and POSIX rules.
#include "files/names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/winpath.hpp"

namespace {

using files::PathStyle;

// Checks the steps that turn a request's name into a path below a root: clean the slashes and
// dots, localise the result for the path style, then join it to the root. Early tests take the
// steps one at a time, and pathUnderRoot is tested as the whole of them. Whether a name such as
// con.txt is a device is for the system to say, so that answer is passed in as a function and the
// tests run alike on any host. The last test holds pathUnderRoot and the scan of a name to what
// the separate steps give.
const files::DeviceTest neverDevice = [](const std::string&) { return false; };
// The two fixed answers are used against the expected result: a bare device name must be refused
// although the system says no, and an ordinary name must pass although it says yes.
const files::DeviceTest alwaysDevice = [](const std::string&) { return true; };

TEST(Names, CleanSlashPath) {
  // In "a/../../b" the first ".." removes a and the second has nothing left to remove, so it
  // stays. Under a leading slash it is dropped, which keeps "/../x" from climbing above the root.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a///b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},
      {"/..", "/"},
      {"/a/b/../..", "/"},
      {"a/../../b", "../b"},  // only a rooted path drops ".." at the top
      {"./", "."},
      {"/%2e%2e/x", "/%2e%2e/x"},  // escapes are plain bytes here
      {"/a..b/.c", "/a..b/.c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(files::cleanSlashPath(in), out) << in;
}

TEST(Names, LastElement) {
  // Trailing slashes are ignored before the last element is taken. An empty name and one made only
  // of slashes still give a usable element, "." and "/".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"/a/b/", "b"},
      {"/docs", "docs"},
      {"page.html", "page.html"},
      {"/a/page.html//", "page.html"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(files::lastElement(in), out) << in;
}

TEST(Names, DotDotFieldSplitsAtBothSlashes) {
  // Only a whole field of two dots counts, so "/a..b/" and "/a/..." pass. The backslash splits as
  // well, because Windows would treat it as a separator.
  const std::pair<const char*, bool> cases[] = {
      {"/a/../b", true}, {"/x/..", true},   {"..", true},        {"/a\\..\\b", true},
      {"/a..b/", false}, {"/a/...", false}, {"/..a/b..", false}, {"/", false},
  };
  for (const auto& [in, has] : cases) EXPECT_EQ(files::hasDotDotField(in), has) << in;
}

TEST(Names, ReservedDeviceNames) {
  // The superscript digits one, two and three (C2 B9, C2 B2, C2 B3) count as port numbers after
  // COM and LPT, and letter case does not matter.
  const char* reserved[] = {"CON",     "con",         "aux",         "Nul",
                            "PRN",     "com1",        "LPT9",        "conin$",
                            "CONOUT$", "COM\xC2\xB2", "lpt\xC2\xB9", "COM\xC2\xB3"};
  for (const char* e : reserved) EXPECT_TRUE(files::isReservedDeviceName(e, neverDevice)) << e;

  // A port name takes exactly one digit from 1 to 9 or a superscript, so COM0, COM10 and a bare
  // LPT are ordinary. C2 B4 is an accent next to the superscripts, not a digit.
  const char* ordinary[] = {"COM0",        "COM10", "LPT", "CONX",         "CONIN", "CONOUT",
                            "COM\xC2\xB4", "xcon",  "CO",  "com\xC2\xB2x", "",      "NUL1"};
  for (const char* e : ordinary) EXPECT_FALSE(files::isReservedDeviceName(e, alwaysDevice)) << e;
}

TEST(Names, SuffixFormAsksTheSystemOnlyWhenSomethingWasCut) {
  std::vector<std::string> asked;
  // Records each question and says yes to just two names, so the results below show both that the
  // system was asked and that its answer was used.
  const files::DeviceTest recording = [&](const std::string& e) {
    asked.push_back(e);
    return e == "con.txt" || e == "CON ";
  };
  EXPECT_TRUE(files::isReservedDeviceName("con.txt", recording));
  EXPECT_FALSE(files::isReservedDeviceName("nul.txt", recording));
  EXPECT_TRUE(files::isReservedDeviceName("CON ", recording));  // a removed space counts as a cut
  EXPECT_FALSE(files::isReservedDeviceName("con .txt", recording));
  EXPECT_FALSE(files::isReservedDeviceName("aux:x", recording));
  // Nothing is cut from a bare "con", so it is reserved without a question.
  EXPECT_TRUE(files::isReservedDeviceName("con", recording));
  // Here the suffix is cut, but COM0 is no device name, so there is nothing to ask.
  EXPECT_FALSE(files::isReservedDeviceName("COM0.txt", recording));
  // Seven names were tested and five asked about, each in its full spelling and not as the part
  // left after the cut.
  EXPECT_EQ(asked, (std::vector<std::string>{"con.txt", "nul.txt", "CON ", "con .txt", "aux:x"}));
}

// Request paths as serve from the project tree passes them, opened under a
// Windows root.
TEST(Names, PathUnderWindowsRoot) {
  // The name is cleaned before it is joined, so "/../../x" ends up directly below the root. The
  // bare device names are refused even though the device test says no, in whichever element they
  // stand.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/css/app.css", R"(C:\site\css\app.css)"},
      {"/", R"(C:\site)"},
      {"", R"(C:\site)"},
      {"/../../x", R"(C:\site\x)"},
      {"/a/./b//c/", R"(C:\site\a\b\c)"},
      {"/COM0", R"(C:\site\COM0)"},
      {"/COM10", R"(C:\site\COM10)"},
      {"/caf\xC3\xA9", "C:\\site\\caf\xC3\xA9"},
      {"/a*b?", R"(C:\site\a*b?)"},  // left for the system to refuse
      {"/CON", std::nullopt},
      {"/aux", std::nullopt},
      {"/x/nul", std::nullopt},
      {"/com1", std::nullopt},
      {"/LPT9", std::nullopt},
      {"/conin$", std::nullopt},
      {"/COM\xC2\xB2", std::nullopt},
      {"/a\\b", std::nullopt},  // %5C
      {"/\xFF", std::nullopt},  // %FF
      {"/c:x", std::nullopt},
      {"/x/c:", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(files::pathUnderRoot(R"(C:\site)", name, PathStyle::windows, neverDevice), want)
        << name;
  }
  // The length is given because a plain C string would end at the zero byte and test "/a" instead.
  EXPECT_EQ(files::pathUnderRoot(R"(C:\site)", std::string_view("/a\0b", 4), PathStyle::windows,
                                 neverDevice),
            std::nullopt);
  // The same name goes both ways, depending only on what the system says of con.txt.
  EXPECT_EQ(files::pathUnderRoot(R"(C:\site)", "/con.txt", PathStyle::windows, alwaysDevice),
            std::nullopt);
  EXPECT_EQ(files::pathUnderRoot(R"(C:\site)", "/con.txt", PathStyle::windows, neverDevice),
            R"(C:\site\con.txt)");
}

// The same names under POSIX roots of every shape, one after another, so that
// a root seen before never stands in for the next.
TEST(Names, PathUnderPosixRoots) {
  struct Case {
    const char* root;
    const char* name;
    std::optional<std::string> want;
  };
  // The root is cleaned too: "a/../b" becomes b and a trailing slash is not doubled. An empty root
  // gives relative paths, and "." when the name is only a slash. Device names, colons and
  // backslashes are refused here as under Windows. The elements lamp, cone and aux.d begin like
  // device names; the first two are ordinary, and aux.d passes because the device test says no.
  const Case cases[] = {
      {"/srv/site", "/css/app.css", "/srv/site/css/app.css"},
      {"/srv/site", "/", "/srv/site"},
      {"/srv/site", "/a/./b//c/", "/srv/site/a/b/c"},
      {"/srv/site/", "/css/app.css", "/srv/site/css/app.css"},
      {"/", "/css/app.css", "/css/app.css"},
      {"/", "/", "/"},
      {"", "/a/b", "a/b"},
      {"", "/", "."},
      {"site", "/a", "site/a"},
      {"a/../b", "/x", "b/x"},
      {"/srv//site", "/x", "/srv/site/x"},
      {"/srv/site", "/x", "/srv/site/x"},
      {"/srv/site", "/caf\xC3\xA9", "/srv/site/caf\xC3\xA9"},
      {"/srv/site", "/\xFF", std::nullopt},
      {"/srv/site", "/a\\b", std::nullopt},
      {"/srv/site", "/c:x", std::nullopt},
      {"/srv/site", "/x/NUL", std::nullopt},
      {"/srv/site", "/Lpt1", std::nullopt},
      {"/srv/site", "/lamp/cone/aux.d", "/srv/site/lamp/cone/aux.d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(files::pathUnderRoot(c.root, c.name, PathStyle::posix, neverDevice), c.want)
        << c.root << " + " << c.name;
  }
  EXPECT_EQ(files::pathUnderRoot("/srv/site", "/a/con.txt", PathStyle::posix, alwaysDevice),
            std::nullopt);
  EXPECT_EQ(files::pathUnderRoot("/srv/site", "/a/con.txt", PathStyle::posix, neverDevice),
            "/srv/site/a/con.txt");
}

TEST(Names, OnlyStrictUtf8IsLocalised) {
  // The overlong forms both decode to 2F, a slash that splitting the name by bytes would not have
  // seen. ED A0 80 would be U+D800 and F4 90 80 80 would be U+110000, one past the last code
  // point.
  const std::pair<const char*, bool> cases[] = {
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\x80", false},
  };
  for (const auto& [name, ok] : cases) {
    EXPECT_EQ(files::localizeName(name, PathStyle::posix, neverDevice).has_value(), ok) << name;
  }
}

TEST(Names, LocalisedElementRules) {
  // localizeName refuses a name that is not clean instead of cleaning it, so callers clean first
  // and remove the leading slash. A lone "." stands for the root itself and is the one place where
  // a dot element is accepted.
  const std::pair<const char*, std::optional<std::string>> windows[] = {
      {".", "."},
      {"a/b", R"(a\b)"},
      {"a//b", std::nullopt},
      {"a/./b", std::nullopt},
      {"a/..", std::nullopt},
      {"/a", std::nullopt},
      {"a/", std::nullopt},
      {"./a", std::nullopt},
  };
  for (const auto& [name, want] : windows) {
    EXPECT_EQ(files::localizeName(name, PathStyle::windows, neverDevice), want) << name;
  }
  // The same rules on POSIX hosts, keeping the host's separator.
  EXPECT_EQ(files::localizeName("a/b", PathStyle::posix, neverDevice), "a/b");
  // A backslash is a legal file name byte on POSIX, yet it is refused so that a name means the
  // same on every host.
  EXPECT_EQ(files::localizeName("a\\b", PathStyle::posix, neverDevice), std::nullopt);
  EXPECT_EQ(files::localizeName("x/NUL", PathStyle::posix, neverDevice), std::nullopt);
}

TEST(Names, Join) {
  struct Case {
    PathStyle style;
    const char* root;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {PathStyle::windows, R"(C:\site)", R"(a\b)", R"(C:\site\a\b)"},
      {PathStyle::windows, R"(C:\site\)", "a", R"(C:\site\a)"},
      {PathStyle::windows, R"(C:\)", ".", R"(C:\)"},
      {PathStyle::windows, "C:", "a", "C:a"},
      {PathStyle::windows, "", R"(a\b)", R"(a\b)"},
      {PathStyle::windows, ".", ".", "."},
      {PathStyle::windows, R"(\\host\share)", "a", R"(\\host\share\a)"},
      {PathStyle::windows, R"(\\host\share\)", "a", R"(\\host\share\a)"},
      {PathStyle::windows, "C:/site//x/..", "a", R"(C:\site\a)"},
      // A name may not turn a rooted root into a share or object path.
      {PathStyle::windows, "\\", R"(host\share)", R"(\host\share)"},
      {PathStyle::windows, "\\", R"(??\UNC\h\s)", R"(\.\??\UNC\h\s)"},
      {PathStyle::posix, "/srv/site", "a/b", "/srv/site/a/b"},
      {PathStyle::posix, "/srv/site/", "a", "/srv/site/a"},
      {PathStyle::posix, "/", "a", "/a"},
      {PathStyle::posix, "", "a/b", "a/b"},
      {PathStyle::posix, "/srv", ".", "/srv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(files::joinPath(c.root, c.name, c.style), c.want) << c.root << " + " << c.name;
  }
}

TEST(Names, SplitFullPath) {
  struct Case {
    PathStyle style;
    const char* path;
    const char* directory;
    const char* file;
  };
  // The directory keeps its last separator as written, so directory and file put together give the
  // path again. A drive or a share counts as directory even without a separator after it:
  // "C:index.html" splits after the colon, and \\host\share has no file part.
  const Case cases[] = {
      {PathStyle::windows, R"(C:\site\public\index.html)", R"(C:\site\public\)", "index.html"},
      {PathStyle::windows, "C:/site/favicon.ico", "C:/site/", "favicon.ico"},
      {PathStyle::windows, R"(public\index.html)", R"(public\)", "index.html"},
      {PathStyle::windows, "index.html", "", "index.html"},
      {PathStyle::windows, "C:index.html", "C:", "index.html"},
      {PathStyle::windows, R"(\\host\share\x)", R"(\\host\share\)", "x"},
      {PathStyle::windows, R"(\\host\share)", R"(\\host\share)", ""},
      {PathStyle::windows, R"(C:\site\)", R"(C:\site\)", ""},
      {PathStyle::posix, "/srv/site/public/index.html", "/srv/site/public/", "index.html"},
      {PathStyle::posix, R"(a\b)", "", R"(a\b)"},
      {PathStyle::posix, "/x", "/", "x"},
  };
  for (const Case& c : cases) {
    const files::SplitPath got = files::splitFullPath(c.path, c.style);
    EXPECT_EQ(got.directory, c.directory) << c.path;
    EXPECT_EQ(got.file, c.file) << c.path;
  }
}

// The one pass over a request's name decides as the separate checks do: the
// clean test, then the localisation of the name as a rooted path, under
// each style and whatever the system says of devices. Names are made of one
// to three elements of tricky kinds, with and without slashes around them.
TEST(Names, OnePassDecidesAsTheSeparateChecks) {
  // Near misses stand beside the real device names, such as co, con and cone, so that a scan which
  // decides too early or too late is caught. Broken UTF-8, a zero byte, colons and backslashes
  // cover the other grounds for refusal.
  const std::string_view pieces[] = {
      "", ".", "..", "...", ".a", "a.", "a", "ab", "css", "app.css", "index.html", "%2e%2e",
      " ", "con", "CON", "Con.txt", "con .txt", "con:x", "con ", "co", "cone", "aux", "AUX.d",
      "nul.", "nu", "prn", "pr", "com1", "COM0", "com10", "com\xC2\xB9", "lpt9", "LPT\xC2\xB3x",
      "lpt", "conin$", "CONOUT$.log", "conout", "a:b", ":", "a\\b", "\\", "\xFF", "caf\xC3\xA9",
      "\xC0\xAF", std::string_view("a\0b", 3), "\xE2\x82",
  };
  std::vector<std::string> names;
  for (std::string_view a : pieces) {
    names.emplace_back(a);
    for (std::string_view b : pieces) {
      names.push_back(std::string(a) + "/" + std::string(b));
      for (std::string_view c : {std::string_view("x"), std::string_view("..")}) {
        names.push_back(std::string(a) + "/" + std::string(b) + "/" + std::string(c));
      }
    }
  }
  // The count is fixed before the loop because the loop appends to the same vector; reading size()
  // each time would never end. From "a" come "/a", "//a" and "/a/".
  for (std::size_t i = 0, n = names.size(); i < n; ++i) {
    names.push_back("/" + names[i]);
    names.push_back("//" + names[i]);
    names.push_back("/" + names[i] + "/");
  }
  // The third test is empty, so neither route may rely on a device test being set.
  const files::DeviceTest tests[] = {neverDevice, alwaysDevice, files::DeviceTest()};
  const std::pair<PathStyle, std::string_view> roots[] = {
      {PathStyle::posix, "/srv/site"}, {PathStyle::posix, "/"},
      {PathStyle::windows, R"(C:\site)"}, {PathStyle::windows, "C:"}};
  for (const std::string& name : names) {
    // The scan sees neither the style nor the device test, so one result has to hold for every
    // combination below. Where the system's word is needed it can only answer ask.
    const files::NameScan scan = files::scanRootedName(name);
    const bool clean = !name.empty() && name[0] == '/' && host::isCleanSlashPath(name);
    ASSERT_EQ(scan.clean, clean) << name;
    // A name without a leading slash is rooted first, so its leading ".." elements are dropped:
    // "../x" becomes "/x". The slash is then removed again for localizeName, and the bare root
    // becomes ".".
    std::string rooted = files::cleanSlashPath(!name.empty() && name[0] == '/' ? name : "/" + name);
    const std::string cleaned = rooted == "/" ? "." : rooted.substr(1);
    for (const files::DeviceTest& isDevice : tests) {
      for (const auto& [style, root] : roots) {
        const std::optional<std::string> local = files::localizeName(cleaned, style, isDevice);
        // A scan result binds only for a clean name that needs no question. Then yes means that
        // localisation succeeds for each style and device test, and no means that it fails for
        // each.
        if (clean && scan.local != files::NameScan::Local::ask) {
          ASSERT_EQ(scan.local == files::NameScan::Local::yes, local.has_value()) << name;
        }
        // A name that could not be localised is never joined; the expected result is then no path
        // at all.
        const std::optional<std::string> want =
            local ? std::optional<std::string>(files::joinPath(root, *local, style)) : std::nullopt;
        ASSERT_EQ(files::pathUnderRoot(root, name, style, isDevice), want) << root << " + " << name;
      }
    }
  }
}

}  // namespace

// The host's file-system queries and opening under a root, on a temporary folder.
#include "host/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <tuple>

#include "files/open.hpp"
#include "host/winpath.hpp"

namespace {

namespace fs = std::filesystem;
using host::FsErrorKind;

// Both Windows status calls convert their times through this one function.
TEST(WindowsFileTime, ZeroIsNoTimeAndTheRestCountsFrom1601) {
  // The two epochs lie 11,644,473,600 seconds apart, and a second has 10,000,000 steps, which
  // gives this number.
  constexpr std::uint64_t epoch = 116'444'736'000'000'000;  // 1970 in 100 ns steps since 1601
  // Seconds are rounded down so that nanoseconds stay non-negative: one step before 1970 is second
  // -1 plus 999,999,900 ns. In the last row 2^32 steps are 429.4967296 seconds, which catches a
  // high half that is dropped or shifted wrongly.
  const std::pair<std::uint64_t, std::optional<host::FileTime>> cases[] = {
      {0, std::nullopt},
      {1, host::FileTime{-11'644'473'600, 100}},
      {epoch, host::FileTime{0, 0}},
      {epoch + 1, host::FileTime{0, 100}},
      {epoch - 1, host::FileTime{-1, 999'999'900}},
      {epoch + 17'000'000'001'234'567, host::FileTime{1'700'000'000, 123'456'700}},
      {0x1'0000'0000, host::FileTime{-11'644'473'600 + 429, 496'729'600}},  // high half only
  };
  for (const auto& [ticks, want] : cases) {
    // The count is passed as two 32-bit halves, high half first. The second cast keeps just the
    // low 32 bits.
    const std::optional<host::FileTime> got = host::fileTimeFromWindows(
        static_cast<std::uint32_t>(ticks >> 32), static_cast<std::uint32_t>(ticks));
    // Must stop the test on a mismatch: got is dereferenced below whenever a time is wanted, which
    // is undefined for an empty optional.
    ASSERT_EQ(got.has_value(), want.has_value()) << ticks;
    if (want) {
      EXPECT_EQ(got->seconds, want->seconds) << ticks;
      EXPECT_EQ(got->nanoseconds, want->nanoseconds) << ticks;
    }
  }
}

// Gives each test a fresh folder holding file.txt, dir/b.txt and the empty dir/sub. Tests add to
// it freely, since the whole tree is removed afterwards.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps runs at the same time, or leftovers of a broken run, from sharing a
    // folder.
    root_ = fs::temp_directory_path() / ("devserver-fs-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "dir" / "sub");
    // The stream is a temporary, so it is closed at the end of the statement and the five bytes
    // are in the file before a test asks for its size.
    std::ofstream(root_ / "file.txt") << "hello";
    std::ofstream(root_ / "dir" / "b.txt") << "b";
  }
  void TearDown() override {
    // With an error code these calls report failure instead of throwing. That is needed because
    // "locked" does not exist in most tests.
    std::error_code ignored;
    // Permissions come back before the removal, since a folder without them cannot be listed or
    // emptied and the tree would stay behind.
    fs::permissions(root_ / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }
  // The path in the host's own form (backslashes on Windows).
  std::string at(const std::string& relative) const {
    return (root_ / fs::path(relative).make_preferred()).string();
  }

  fs::path root_;
};

TEST_F(FsTest, StatusKinds) {
  // The kind is compared for failing rows, the last three fields for succeeding ones. A size of -1
  // means that the size is not compared, as for a folder, where it depends on the file system.
  struct Case {
    const char* path;
    bool ok;
    FsErrorKind kind;
    bool isDirectory;
    bool isRegular;
    std::int64_t size;
  };
  const Case cases[] = {
      {"file.txt", true, FsErrorKind::other, false, true, 5},
      {"dir", true, FsErrorKind::other, true, false, -1},
      {"missing", false, FsErrorKind::notFound, false, false, 0},
      {"missing/x", false, FsErrorKind::notFound, false, false, 0},
      {"file.txt/x", false, FsErrorKind::notFound, false, false, 0},  // a file used as a folder
  };
  for (const Case& c : cases) {
    const host::PathStatus s = host::pathStatus(at(c.path));
    EXPECT_EQ(s.ok, c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(s.error.kind, c.kind) << c.path;
      EXPECT_NE(s.error.code, 0) << c.path;
      // The message has to contain the path exactly as it was passed in, in the host's own form.
      EXPECT_NE(s.error.text.find(at(c.path)), std::string::npos) << s.error.text;
      continue;
    }
    EXPECT_EQ(s.isDirectory, c.isDirectory) << c.path;
    EXPECT_EQ(s.isRegular, c.isRegular) << c.path;
    if (c.size >= 0) {
      EXPECT_EQ(s.size, c.size) << c.path;
    }
  }
}

TEST_F(FsTest, ModificationTimeKeepsNanoseconds) {
  using namespace std::chrono;
  // The fraction has nine significant digits, so a conversion that passes through microseconds or
  // 100 ns steps would lose the end of it.
  const auto when = sys_seconds(seconds(1'700'000'000)) + nanoseconds(123'456'789);
  fs::last_write_time(at("file.txt"), file_clock::from_sys(when));
  const host::PathStatus s = host::pathStatus(at("file.txt"));
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(s.modified);
  EXPECT_EQ(s.modified->seconds, 1'700'000'000);
#ifndef _WIN32
  // The Windows runtime sets times in whole seconds only.
  EXPECT_EQ(s.modified->nanoseconds, 123'456'789);
#endif
}

TEST_F(FsTest, PermissionDenied) {
  // The inner folder exists before its parent is locked. Looking it up then needs the right to
  // pass through "locked", so the answer must be denied and not missing.
  fs::create_directories(root_ / "locked" / "inner");
  fs::permissions(root_ / "locked", fs::perms::none);
  // Taking permissions away does not stop every user, root for one. The standard library is asked
  // first, and if it gets through, the test has nothing to check.
  std::error_code probe;
  (void)fs::status(root_ / "locked" / "inner", probe);
  if (!probe) GTEST_SKIP() << "this user reads folders without permission";
  EXPECT_EQ(host::pathStatus(at("locked/inner")).error.kind, FsErrorKind::permissionDenied);
  EXPECT_EQ(host::readDirectory(at("locked")).error.kind, FsErrorKind::permissionDenied);
}

TEST_F(FsTest, DirectoryEntries) {
#ifdef _WIN32
  // Links need rights (or a system) that a test cannot count on.
  fs::create_directory(root_ / "linked");
  // An ordinary folder and file take the names of the two links, so the expected list below holds
  // on both platforms.
  std::ofstream(root_ / "dangling") << "";
#else
  // The links check that isDirectory speaks of the target: "linked" counts as a folder, while
  // "dangling" points nowhere and must still be listed, as a non-folder, without failing the read.
  fs::create_directory_symlink(root_ / "dir", root_ / "linked");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
#endif
  host::DirectoryRead read = host::readDirectory(root_.string());
  ASSERT_TRUE(read.ok) << read.error.text;
  // The order in which a file system lists a folder is not fixed, so the entries are sorted before
  // they are compared.
  std::sort(read.entries.begin(), read.entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : read.entries) got.emplace_back(e.name, e.isDirectory);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"dangling", false}, {"dir", true}, {"file.txt", false}, {"linked", true}}));

  EXPECT_TRUE(host::readDirectory(at("dir/sub")).ok);
  EXPECT_TRUE(host::readDirectory(at("dir/sub")).entries.empty());
  EXPECT_EQ(host::readDirectory(at("missing")).error.kind, FsErrorKind::notFound);
  // Reading a file as a folder must fail everywhere, but the kind of the error is checked outside
  // Windows only.
  const host::DirectoryRead ofFile = host::readDirectory(at("file.txt"));
  EXPECT_FALSE(ofFile.ok);
#ifndef _WIN32
  EXPECT_EQ(ofFile.error.kind, FsErrorKind::notFound);
#endif
}

TEST_F(FsTest, DeviceNamespace) {
#ifdef _WIN32
  // Whether "con.txt" is the console depends on the Windows version; "CON" always is.
  EXPECT_TRUE(host::fullPathIsDevice("CON"));
  // Begins with the letters of a device name without being one, so a mere prefix match would fail
  // here.
  EXPECT_FALSE(host::fullPathIsDevice("console.txt"));
#else
  for (const char* name : {"con.txt", "CON", "nul .txt"}) {
    EXPECT_FALSE(host::fullPathIsDevice(name)) << name;
  }
#endif
}

TEST_F(FsTest, OpenUnderRoot) {
  struct Case {
    const char* name;
    bool opens;
    FsErrorKind kind;
    int status;
  };
  // Dots are resolved against "/" before the root is put in front, so "/../../file.txt" ends at
  // the root's own file.txt. The "/CON" and backslash rows have no platform guard: these names are
  // refused on every host, even where they would be valid file names.
  const Case cases[] = {
      {"/file.txt", true, FsErrorKind::other, 0},
      {"/../../file.txt", true, FsErrorKind::other, 0},  // cannot climb out of the root
      {"/dir/", true, FsErrorKind::other, 0},
      {"/", true, FsErrorKind::other, 0},
      {"/missing", false, FsErrorKind::notFound, 404},
      {"/file.txt/x", false, FsErrorKind::notFound, 404},
      {"/CON", false, FsErrorKind::other, 500},
      {"/dir/a\\b", false, FsErrorKind::other, 500},
  };
  for (const Case& c : cases) {
    const files::Opened o = files::openUnderRoot(root_.string(), c.name);
    EXPECT_EQ(o.file != nullptr, c.opens) << c.name;
    if (c.opens) continue;
    EXPECT_EQ(o.error.kind, c.kind) << c.name;
    EXPECT_EQ(files::classifyFailure(o.error).status, c.status) << c.name;
  }
  // A name refused by the check carries a fixed message and code 0, which sets it apart from the
  // failures in StatusKinds, where the code must not be 0.
  const files::Opened refused = files::openUnderRoot(root_.string(), "/aux");
  EXPECT_EQ(refused.error.text, "http: invalid or unsafe file path");
  EXPECT_EQ(refused.error.code, 0);
}

// Failures other than not found and denied are looked at again: a file where
// the path needs a folder makes them not found.
TEST_F(FsTest, MapOpenFailure) {
  // The code 99 is a marker: the mapping may change the kind, but the code must come through as it
  // was.
  const host::FsError other{FsErrorKind::other, 99, "open failed"};
  // In "file.txt/x/y" the first part exists and is no folder, so the kind becomes notFound. In
  // "missing/x" and "dir/x" no existing part is a non-folder, so the kind stays other.
  const std::pair<const char*, FsErrorKind> cases[] = {
      {"file.txt/x/y", FsErrorKind::notFound},
      {"file.txt", FsErrorKind::notFound},  // an existing non-folder at the end counts too
      {"missing/x", FsErrorKind::other},
      {"dir/x", FsErrorKind::other},
      {"dir", FsErrorKind::other},
  };
  for (const auto& [path, kind] : cases) {
    const host::FsError got = files::mapOpenFailure(at(path), other, files::hostPathStyle);
    EXPECT_EQ(got.kind, kind) << path;
    EXPECT_EQ(got.code, 99) << path;
  }
  // The path alone would give notFound, as the first row above shows, so this proves that a denial
  // is passed through before the path is looked at.
  const host::FsError denied{FsErrorKind::permissionDenied, 13, "denied"};
  EXPECT_EQ(files::mapOpenFailure(at("file.txt/x"), denied, files::hostPathStyle).kind,
            FsErrorKind::permissionDenied);
}

TEST(FailureReply, Classification) {
  const std::tuple<FsErrorKind, int, const char*> cases[] = {
      {FsErrorKind::notFound, 404, "404 page not found"},
      {FsErrorKind::permissionDenied, 403, "403 Forbidden"},
      {FsErrorKind::other, 500, "500 Internal Server Error"},
  };
  for (const auto& [kind, status, text] : cases) {
    // The error's own text must not reach the reply, as it can contain a path on the host. The
    // reply's text follows from the kind alone.
    const files::FailureReply reply = files::classifyFailure({kind, 1, "not shown"});
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.text, text);
  }
}

}  // namespace

// The host's file-system queries, on a temporary folder.
#include "host/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using host::FsErrorKind;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("devserver-fs-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "dir" / "sub");
    std::ofstream(root_ / "file.txt") << "hello";
    std::ofstream(root_ / "dir" / "b.txt") << "b";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(root_ / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }

  fs::path root_;
};

TEST_F(FsTest, StatusKinds) {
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
      EXPECT_NE(s.error.text.find(c.path), std::string::npos) << s.error.text;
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
  const auto when = sys_seconds(seconds(1'700'000'000)) + nanoseconds(123'456'789);
  fs::last_write_time(at("file.txt"), file_clock::from_sys(when));
  const host::PathStatus s = host::pathStatus(at("file.txt"));
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.modSeconds, 1'700'000'000);
  EXPECT_EQ(s.modNanoseconds, 123'456'789);
}

TEST_F(FsTest, PermissionDenied) {
  fs::create_directories(root_ / "locked" / "inner");
  fs::permissions(root_ / "locked", fs::perms::none);
  std::error_code probe;
  (void)fs::status(root_ / "locked" / "inner", probe);
  if (!probe) GTEST_SKIP() << "this user reads folders without permission";
  EXPECT_EQ(host::pathStatus(at("locked/inner")).error.kind, FsErrorKind::permissionDenied);
  EXPECT_EQ(host::readDirectory(at("locked")).error.kind, FsErrorKind::permissionDenied);
}

TEST_F(FsTest, DirectoryEntries) {
  fs::create_directory_symlink(root_ / "dir", root_ / "linked");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  host::DirectoryRead read = host::readDirectory(root_.string());
  ASSERT_TRUE(read.ok) << read.error.text;
  std::sort(read.entries.begin(), read.entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : read.entries) got.emplace_back(e.name, e.isDirectory);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"dangling", false}, {"dir", true}, {"file.txt", false}, {"linked", true}}));

  EXPECT_TRUE(host::readDirectory(at("dir/sub")).ok);
  EXPECT_TRUE(host::readDirectory(at("dir/sub")).entries.empty());
  EXPECT_EQ(host::readDirectory(at("missing")).error.kind, FsErrorKind::notFound);
  const host::DirectoryRead ofFile = host::readDirectory(at("file.txt"));
  EXPECT_FALSE(ofFile.ok);
  EXPECT_EQ(ofFile.error.kind, FsErrorKind::notFound);
}

TEST_F(FsTest, NoDeviceNamespaceHere) {
  for (const char* name : {"con.txt", "CON", "nul .txt"}) {
    EXPECT_FALSE(host::fullPathIsDevice(name)) << name;
  }
}

}  // namespace

// The host pieces that file serving needs: the mime.types reader, Unicode
// lower case, the random source and the status of an open file.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/mime.hpp"
#include "host/content_types.hpp"
#include "host/file.hpp"
#include "host/held_files.hpp"
#include "host/random.hpp"
#include "temp_dir.hpp"

namespace {

using Registrations = std::vector<std::pair<std::string, std::string>>;

#ifndef _WIN32
TEST(MimeTypesFile, EachExtensionOfALineIsRegisteredInFileOrder) {
  testing_files::TempDir dir;
  const std::string path = dir.write("mime.types",
                                     "# a comment line: text/x-no no\n"
                                     "text/css\t\t\t\tcss\n"
                                     "application/x-thing  a1 A2\tb3   # trailing comment c4\n"
                                     "image/none\n"
                                     "\n"
                                     "   \t\r\n"
                                     "text/x-late css\r\n");
  const Registrations expected = {{".css", "text/css"},
                                  {".a1", "application/x-thing"},
                                  {".A2", "application/x-thing"},
                                  {".b3", "application/x-thing"},
                                  {".css", "text/x-late"}};
  EXPECT_EQ(host::readMimeTypesFile(path), expected);
  EXPECT_TRUE(host::readMimeTypesFile((dir.path() / "missing").string()).empty());

  // The same registrations through the table: the later line wins, and the
  // charset rule applies to what the file gives.
  const files::ExtensionTable table = files::buildExtensionTable(expected, host::lowerUnicode);
  EXPECT_EQ(table.typeForName("app.css"), "text/x-late; charset=utf-8");
  EXPECT_EQ(table.typeForName("x.a2"), "application/x-thing");
}

// The file is read a piece at a time: lines that straddle pieces, a line
// longer than a piece and a last line without its end read as in one text.
TEST(MimeTypesFile, AFileReadInPiecesReadsAsOneText) {
  std::string text;
  for (int i = 0; text.size() < 40000; ++i) {
    text += "type/x" + std::to_string(i) + "\t\text" + std::to_string(i) + " e" +
            std::to_string(i % 7) + (i % 5 == 0 ? " # c\n" : "\n");
  }
  text += "type/long";
  for (int i = 0; i < 5000; ++i) text += " l" + std::to_string(i);
  text += "\ntype/last last";
  testing_files::TempDir dir;
  const Registrations fromFile = host::readMimeTypesFile(dir.write("mime.types", text));
  EXPECT_EQ(fromFile, host::readMimeTypes(text));
  EXPECT_GT(fromFile.size(), 7000u);
  EXPECT_EQ(fromFile.back(), (std::pair<std::string, std::string>{".last", "type/last"}));
}
#endif

TEST(LowerUnicode, FoldsLettersBeyondAscii) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {".TXT", ".txt"},
      {".\xC3\x84\xC3\x96\xC3\x89", ".\xC3\xA4\xC3\xB6\xC3\xA9"},  // ÄÖÉ -> äöé
      {".\xD0\x96\xCE\xA3", ".\xD0\xB6\xCF\x83"},                  // Ж Σ -> ж σ
      {".\xC3\xA4x", ".\xC3\xA4x"},                                // already lower
      {".\xE2\x82\xAC", ".\xE2\x82\xAC"},                          // € has no case
      {".a\xFF", ".a\xEF\xBF\xBD"},  // a byte that is no UTF-8 becomes U+FFFD
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(host::lowerUnicode(in), out) << in;
}

TEST(RandomBytes, FillsBuffersOfAnySize) {
  std::array<unsigned char, 30> a{}, b{};
  ASSERT_TRUE(host::randomBytes(a.data(), a.size()));
  ASSERT_TRUE(host::randomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);  // equal by chance once in 2^240 draws
  EXPECT_TRUE(host::randomBytes(nullptr, 0));
  std::vector<unsigned char> large(100'000, 0);
  ASSERT_TRUE(host::randomBytes(large.data(), large.size()));
  // A source that stopped early would leave the zeros at the end.
  std::size_t zeros = 0;
  for (std::size_t i = large.size() - 1000; i < large.size(); ++i) zeros += large[i] == 0;
  EXPECT_LT(zeros, 30u);
}

TEST(OpenFile, StatusOfFilesAndDirectories) {
  testing_files::TempDir dir;
  int error = -1;
  auto file = host::openFileForReading(dir.write("five", "12345"), error);
  ASSERT_TRUE(file);
  const std::optional<host::FileStatus> status = file->status(error);
  ASSERT_TRUE(status);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(status->size, 5);
  EXPECT_TRUE(status->isRegular);
  EXPECT_FALSE(status->isDirectory);
  ASSERT_TRUE(status->modified);
  EXPECT_GT(status->modified->seconds, 1'500'000'000);  // written just now
  EXPECT_GE(status->modified->nanoseconds, 0);
  EXPECT_LT(status->modified->nanoseconds, 1'000'000'000);

  auto folder = host::openFileForReading(dir.path().string(), error);
  ASSERT_TRUE(folder);
  const std::optional<host::FileStatus> folderStatus = folder->status(error);
  ASSERT_TRUE(folderStatus);
  EXPECT_TRUE(folderStatus->isDirectory);
  EXPECT_FALSE(folderStatus->isRegular);
}

// A file opened again is never older than what the path names now: saved in
// place, replaced with the same size and time, removed, or turned into a
// folder. `quiet` first leaves the file unchanged long enough for a small file
// to be held in memory where the system does that.
void expectEveryChangeSeen(bool quiet) {
  testing_files::TempDir dir;
  const std::string path = dir.write("page.txt", "first");
  int error = -1;
  bool held = false, handleKept = false;
  const auto read = [&]() -> std::string {
    auto file = host::openFileForReading(path, error);
    if (!file) return "not opened";
    held = file->holdsBytes();
    handleKept = file->hasHandle();
    const std::optional<host::FileStatus> status = file->status(error);
    if (!status) return "no status";
    if (status->isDirectory) return "folder";
    std::string bytes(static_cast<std::size_t>(status->size), '\0');
    if (file->readAt(bytes.data(), bytes.size(), 0) != status->size) return "short read";
    char past;
    if (file->readAt(&past, 1, status->size) != 0) return "read past the end";
    if (status->size > 1 &&
        (file->readAt(&past, 1, status->size - 1) != 1 || past != bytes.back())) {
      return "no last byte alone";
    }
    return bytes;
  };
  EXPECT_EQ(read(), "first");
  EXPECT_FALSE(held);  // just written
  if (quiet) std::this_thread::sleep_for(std::chrono::milliseconds(4200));
  EXPECT_EQ(read(), "first");
  EXPECT_EQ(read(), "first");
  EXPECT_EQ(held, quiet);
  // A small file's bytes always leave from memory, so no descriptor is kept
  // for it (on Windows a handle is also a lock that a save would meet).
  if (held) {
    EXPECT_FALSE(handleKept) << "a small file held in memory keeps its handle";
  }
  std::filesystem::path p(path);
  const auto time = std::filesystem::last_write_time(p);

  dir.write("page.txt", "saved");  // in place, same size
  std::filesystem::last_write_time(p, time);
  EXPECT_EQ(read(), "saved");

  dir.write("next.txt", "other");  // a new file renamed over it, same size and time
  std::filesystem::last_write_time(dir.path() / "next.txt", time);
  std::filesystem::rename(dir.path() / "next.txt", p);
  EXPECT_EQ(read(), "other");

  dir.write("page.txt", "longer text");
  EXPECT_EQ(read(), "longer text");

  std::filesystem::remove(p);
  EXPECT_EQ(read(), "not opened");
  std::filesystem::create_directory(p);
  EXPECT_EQ(read(), "folder");
}

TEST(OpenFile, OpeningAgainSeesEveryChange) {
  expectEveryChangeSeen(false);
}

TEST(OpenFile, AFileHeldInMemorySeesEveryChange) {
  expectEveryChangeSeen(true);
}

// An unbundled app's modules are asked for in turn, far more than a few
// slots' worth: every one stays held, none is opened again.
TEST(OpenFile, HundredsOfSmallFilesStayHeld) {
  testing_files::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back(dir.write("m" + std::to_string(i) + ".js",
                              "export const n = " + std::to_string(i) + ";\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(4200));
  int error = -1;
  std::vector<std::shared_ptr<host::File>> first;
  for (const std::string& path : paths) first.push_back(host::openFileForReading(path, error));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ASSERT_TRUE(first[i]);
    EXPECT_TRUE(first[i]->holdsBytes()) << paths[i];
    EXPECT_EQ(host::openFileForReading(paths[i], error), first[i]) << paths[i] << " opened again";
  }
}

std::shared_ptr<host::File> heldFile(std::size_t size) {
  host::FileStatus status;
  status.size = static_cast<std::int64_t>(size);
  status.isRegular = true;
  return std::make_shared<host::File>(status, std::string(size, 'x'));
}

TEST(HeldFiles, TheLeastRecentlyUsedGoFirstPastTheBudget) {
  host::HeldFiles<int> held;
  const std::size_t third = sizes::heldBytes / 3;
  held.put("/a", heldFile(third), 1);
  held.put("/b", heldFile(third), 2);
  held.put("/c", heldFile(100), 3);
  ASSERT_NE(held.find("/a"), nullptr);  // now /b is the least recently used
  held.put("/d", heldFile(third), 4);
  EXPECT_EQ(held.find("/b"), nullptr);
  ASSERT_NE(held.find("/a"), nullptr);
  EXPECT_EQ(held.find("/a")->facts, 1);
  ASSERT_NE(held.find("/c"), nullptr);
  ASSERT_NE(held.find("/d"), nullptr);
  EXPECT_EQ(held.size(), 3u);
  EXPECT_LE(held.bytes(), sizes::heldBytes);

  held.put("/c", heldFile(7), 5);  // a file held again replaces its old bytes
  EXPECT_EQ(held.find("/c")->facts, 5);
  EXPECT_EQ(held.find("/c")->file->heldBytes().size(), 7u);
  EXPECT_EQ(held.size(), 3u);

  held.put("/huge", heldFile(sizes::heldBytes), 6);  // more than the budget: not held
  EXPECT_EQ(held.find("/huge"), nullptr);
  EXPECT_EQ(held.size(), 3u);
  held.erase("/a");
  EXPECT_EQ(held.find("/a"), nullptr);
  EXPECT_EQ(held.handles(), 0u);
}

}  // namespace

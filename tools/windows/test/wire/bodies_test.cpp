// File bodies on the wire, byte for byte, around the sizes where the send path
// changes its way of sending: empty, the first bytes that are copied, the
// copy buffer's size and a large file; whole, by HEAD, in ranges and in a
// multipart body, one after another on a kept connection, and with a request
// that arrives while the previous answer is still being sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kib = 1024;
// 16 KiB is where a body stops going out with its head in one write.
const std::size_t sizes[] = {0,
                             1,
                             511,
                             512,
                             513,
                             16 * kib,
                             16 * kib + 1,
                             64 * kib - 1,
                             64 * kib,
                             64 * kib + 1,
                             1024 * kib + 1};

// Bytes that differ at every offset, so a piece sent twice, skipped or out of
// place shows up.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u ^ static_cast<std::uint32_t>(size);
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string nameOf(std::size_t size) {
  return "sizes/f" + std::to_string(size) + ".bin";
}

// One kept connection with a client that reads exactly one response at a time.
class Client {
 public:
  explicit Client(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect to port " << port;
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send failed";
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  // The head of the next response, through its blank line; "" on a timeout or close.
  std::string head() {
    for (;;) {
      const std::size_t end = buffered_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string h = buffered_.substr(0, end + 4);
        buffered_.erase(0, end + 4);
        return h;
      }
      if (!fill()) return {};
    }
  }

  // Exactly `n` body bytes (fewer on a timeout or close).
  std::string body(std::size_t n) {
    while (buffered_.size() < n && fill()) {
    }
    std::string b = buffered_.substr(0, n);
    buffered_.erase(0, b.size());
    return b;
  }

  // Reads at most `n` bytes more into the buffer, to leave the rest in the network.
  void take(std::size_t n) {
    while (buffered_.size() < n && fill(n - buffered_.size())) {
    }
  }

  // Whether the connection is still open and quiet after `wait`.
  bool openAndQuiet(std::chrono::milliseconds wait) {
    if (!buffered_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

 private:
  bool fill(std::size_t max = 65536) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, std::min(max, sizeof buf), 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffered_;
};

std::string field(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

std::size_t lengthOf(const std::string& head) {
  const std::string v = field(head, "Content-Length");
  return v.empty() ? 0 : std::stoul(v);
}

// The head with its Date value blanked, after checking the value's form.
std::string withoutDate(const std::string& head) {
  static const std::regex date(
      "\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
      "\\d{2}:\\d{2}:\\d{2} GMT\r\n");
  EXPECT_TRUE(std::regex_search(head, date)) << head;
  return std::regex_replace(head, date, "\r\nDate: D\r\n");
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

class Bodies : public wire::ServedSuite {
 protected:
  static void SetUpTestSuite() {
    auto project = std::make_unique<wire::Fixture>();
    for (std::size_t size : sizes) project->write(nameOf(size), pattern(size));
    serve(std::move(project));
    writeChangingFiles();
  }
  static void writeChangingFiles();
  // When the files that tests change were written: they are held in memory
  // once left alone for a few seconds.
  static std::chrono::steady_clock::time_point changingFilesWritten;
};
std::chrono::steady_clock::time_point Bodies::changingFilesWritten;

// Every size whole and by HEAD, on one connection, with the exact head.
TEST_F(Bodies, WholeFilesAndTheirHeads) {
  Client c(port);
  for (std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    c.send(request("GET", "/" + nameOf(size)));
    const std::string get = c.head();
    const std::string type = field(get, "Content-Type");
    const std::string modified = field(get, "Last-Modified");
    EXPECT_FALSE(type.empty());
    EXPECT_EQ(modified.size(), 29u) << modified;
    EXPECT_EQ(withoutDate(get), "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                                    std::to_string(size) + "\r\nContent-Type: " + type +
                                    "\r\nLast-Modified: " + modified + "\r\nDate: D\r\n\r\n");
    EXPECT_TRUE(c.body(size) == pattern(size)) << "the body differs";

    c.send(request("HEAD", "/" + nameOf(size)));
    EXPECT_EQ(withoutDate(c.head()), withoutDate(get));
  }
  // Nothing follows the last HEAD: it carried no body.
  EXPECT_TRUE(c.openAndQuiet(300ms));
}

// All requests in one write: each answer starts right after the previous one.
TEST_F(Bodies, PipelinedRequestsAnswerInOrder) {
  std::string all;
  for (std::size_t size : sizes) {
    all += request("GET", "/" + nameOf(size));
    all += request("HEAD", "/" + nameOf(size));
  }
  all += request("GET", "/missing");
  Client c(port);
  c.send(all);
  for (std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string get = c.head();
    ASSERT_EQ(get.substr(0, 15), "HTTP/1.1 200 OK");
    ASSERT_EQ(lengthOf(get), size);
    EXPECT_TRUE(c.body(size) == pattern(size)) << "the body differs";
    EXPECT_EQ(c.head().substr(0, 15), "HTTP/1.1 200 OK");
  }
  const std::string missing = c.head();
  EXPECT_EQ(withoutDate(missing),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 19\r\n\r\n");
  EXPECT_EQ(c.body(19), "404 page not found\n");
  EXPECT_TRUE(c.openAndQuiet(300ms));
}

struct Span {
  std::size_t first, last;  // inclusive
};

// Single ranges at the edges and across the sizes where sending changes.
TEST_F(Bodies, SingleRanges) {
  Client c(port);
  for (std::size_t size : sizes) {
    if (size < 2) continue;
    const std::string content = pattern(size);
    const std::size_t mid = size / 2;
    const std::pair<std::string, Span> cases[] = {
        {"0-", {0, size - 1}},
        {"1-", {1, size - 1}},
        {"-1", {size - 1, size - 1}},
        {"0-0", {0, 0}},
        {std::to_string(mid) + "-" + std::to_string(std::min(size - 1, mid + 70000)),
         {mid, std::min(size - 1, mid + 70000)}},
        {"0-" + std::to_string(size + 10), {0, size - 1}},
    };
    for (const auto& [rangeSet, span] : cases) {
      SCOPED_TRACE("size " + std::to_string(size) + " bytes=" + rangeSet);
      for (const char* method : {"GET", "HEAD"}) {
        c.send(request(method, "/" + nameOf(size), "Range: bytes=" + rangeSet + "\r\n"));
        const std::string head = c.head();
        EXPECT_EQ(head.substr(0, 24), "HTTP/1.1 206 Partial Con");
        EXPECT_EQ(field(head, "Content-Range"), "bytes " + std::to_string(span.first) + "-" +
                                                    std::to_string(span.last) + "/" +
                                                    std::to_string(size));
        const std::size_t n = span.last - span.first + 1;
        ASSERT_EQ(lengthOf(head), n);
        if (std::string(method) == "GET") {
          EXPECT_TRUE(c.body(n) == content.substr(span.first, n)) << "the body differs";
        }
      }
    }
  }
  EXPECT_TRUE(c.openAndQuiet(300ms));
}

// Several ranges of one file in one multipart body, each part byte for byte.
void expectMultipart(Client& c, std::size_t size, const std::vector<Span>& spans) {
  SCOPED_TRACE("size " + std::to_string(size) + ", " + std::to_string(spans.size()) + " ranges");
  const std::string content = pattern(size);
  c.send(request("HEAD", "/" + nameOf(size)));
  const std::string type = field(c.head(), "Content-Type");
  std::string rangeSet;
  for (const Span& s : spans) {
    rangeSet +=
        (rangeSet.empty() ? "" : ",") + std::to_string(s.first) + "-" + std::to_string(s.last);
  }
  c.send(request("GET", "/" + nameOf(size), "Range: bytes=" + rangeSet + "\r\n"));
  const std::string head = c.head();
  EXPECT_EQ(head.substr(0, 24), "HTTP/1.1 206 Partial Con");
  const std::string multipart = field(head, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(multipart.rfind(prefix, 0), 0u) << multipart;
  const std::string boundary = multipart.substr(prefix.size());
  std::string expected;
  for (const Span& s : spans) {
    expected += "\r\n--" + boundary + "\r\nContent-Range: bytes " + std::to_string(s.first) + "-" +
                std::to_string(s.last) + "/" + std::to_string(size) + "\r\nContent-Type: " + type +
                "\r\n\r\n" + content.substr(s.first, s.last - s.first + 1);
  }
  expected += "\r\n--" + boundary + "--\r\n";
  expected.erase(0, 2);  // the first delimiter has no line break before it
  ASSERT_EQ(lengthOf(head), expected.size());
  EXPECT_TRUE(c.body(expected.size()) == expected) << "the multipart body differs";
}

void expectMultipart(Client& c, std::size_t size) {
  expectMultipart(c, size, {{0, 0}, {510, 512}, {size / 2, size - 2}, {size - 1, size - 1}});
}

TEST_F(Bodies, MultipartRanges) {
  Client c(port);
  for (std::size_t size : {std::size_t(513), 64 * kib + 1, 1024 * kib + 1})
    expectMultipart(c, size);
  EXPECT_TRUE(c.openAndQuiet(300ms));
}

// The next request arrives while the large answer is held up by a slow reader;
// both answers come out whole and in order.
TEST_F(Bodies, RequestArrivingDuringASend) {
  const std::size_t big = 1024 * kib + 1;
  Client c(port, 4096);
  c.send(request("GET", "/" + nameOf(big)));
  c.take(1000);
  std::this_thread::sleep_for(100ms);
  c.send(request("GET", "/" + nameOf(513)) + request("GET", "/" + nameOf(big)));
  for (std::size_t size : {big, std::size_t(513), big}) {
    const std::string head = c.head();
    ASSERT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
    ASSERT_EQ(lengthOf(head), size);
    EXPECT_TRUE(c.body(size) == pattern(size)) << "the body of size " << size << " differs";
  }
  EXPECT_TRUE(c.openAndQuiet(300ms));
}

// A file rewritten between two requests on one connection is served new at once.
TEST_F(Bodies, RewrittenFileIsServedNew) {
  Client c(port);
  for (const std::string& content : {std::string("first"), pattern(70000), std::string("x")}) {
    fixture->write("sizes/changing.bin", content);
    c.send(request("GET", "/sizes/changing.bin"));
    const std::string head = c.head();
    ASSERT_EQ(lengthOf(head), content.size());
    EXPECT_TRUE(c.body(content.size()) == content);
  }
}

// Small files left unchanged for a few seconds may be answered from memory:
// the same heads and bytes whole, in ranges and in a multipart body, and a file saved in
// place after that, with its size and time kept, is still served new at once.
TEST_F(Bodies, FilesUnchangedForAWhile) {
  fixture->write("sizes/kept.txt", "first");
  const std::string page = "<!DOCTYPE html><p>sniffed</p>";
  fixture->write("sizes/page", page);
  std::this_thread::sleep_for(4200ms);
  Client c(port);
  // Each head as a request that asks for nothing more gets it again and again,
  // and as one with a field that changes nothing gets it.
  const auto sameHeads = [&c](const std::string& target, const std::string& body) {
    std::string first;
    for (const std::string extra : {"", "", "", "If-Range: \"x\"\r\n", ""}) {
      c.send(request("GET", target, extra));
      const std::string head = withoutDate(c.head());
      if (first.empty()) first = head;
      EXPECT_EQ(head, first) << extra;
      EXPECT_TRUE(c.body(body.size()) == body) << "the body differs";
    }
  };
  sameHeads("/sizes/page", page);
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(513), 16 * kib}) {
    SCOPED_TRACE("size " + std::to_string(size));
    sameHeads("/" + nameOf(size), pattern(size));
    if (size < 2) continue;
    c.send(request("GET", "/" + nameOf(size), "Range: bytes=1-\r\n"));
    ASSERT_EQ(lengthOf(c.head()), size - 1);
    EXPECT_TRUE(c.body(size - 1) == pattern(size).substr(1)) << "the range differs";
  }
  expectMultipart(c, 513);
  // A multipart body of a held file that is larger than a body sent with its head.
  std::vector<Span> many;
  for (std::size_t at = 0; at < 16 * kib; at += 50) many.push_back({at, at});
  expectMultipart(c, 16 * kib, many);

  // Bursts of requests for the largest held file to a slow reader, each burst
  // read whole by the server, until the socket takes answers only in part:
  // they go on whole and in order.
  {
    Client slow(port, 4096);
    std::string burst;
    for (int i = 0; i < 80; ++i) burst += request("GET", "/" + nameOf(16 * kib));
    for (int i = 0; i < 5; ++i) {
      slow.send(burst);
      std::this_thread::sleep_for(40ms);
    }
    for (int i = 0; i < 400; ++i) {
      ASSERT_EQ(lengthOf(slow.head()), 16 * kib) << "answer " << i;
      ASSERT_TRUE(slow.body(16 * kib) == pattern(16 * kib)) << "answer " << i << " differs";
    }
    EXPECT_TRUE(slow.openAndQuiet(300ms));
  }

  const std::filesystem::path kept = fixture->root() / "sizes" / "kept.txt";
  for (int again = 0; again < 2; ++again) {
    c.send(request("GET", "/sizes/kept.txt"));
    ASSERT_EQ(lengthOf(c.head()), 5u);
    EXPECT_EQ(c.body(5), "first");
  }
  const auto time = std::filesystem::last_write_time(kept);
  fixture->write("sizes/kept.txt", "saved");
  std::filesystem::last_write_time(kept, time);
  c.send(request("GET", "/sizes/kept.txt"));
  ASSERT_EQ(lengthOf(c.head()), 5u);
  EXPECT_EQ(c.body(5), "saved");
  EXPECT_TRUE(c.openAndQuiet(300ms));
}

// One state of a file as the server must answer it.
struct Version {
  std::string bytes, lastModified;
};

std::string httpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

Version versionOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  std::ifstream in(p, std::ios::binary);
  return {std::string(std::istreambuf_iterator<char>(in), {}), httpDate(st.st_mtim.tv_sec)};
}

// Overwrites a file's bytes through the same open file, as an editor saving
// in place does; `truncate` first empties it.
void saveInPlace(const std::filesystem::path& p, const std::string& bytes, bool truncate) {
  const int fd = ::open(p.c_str(), O_WRONLY | (truncate ? O_TRUNC : 0));
  ASSERT_GE(fd, 0) << p;
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void setModified(const std::filesystem::path& p, const struct timespec& when) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, when};
  EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

struct timespec modifiedAt(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtim;
}

struct Answer {
  int status = 0;
  bool whole = false;  // the body has the length announced
  std::string lastModified, body;
};

Answer ask(Client& c, const std::string& target) {
  c.send(request("GET", target));
  const std::string head = c.head();
  Answer a;
  if (head.size() < 12) return a;
  a.status = std::stoi(head.substr(9, 3));
  a.lastModified = field(head, "Last-Modified");
  const std::size_t n = lengthOf(head);
  a.body = c.body(n);
  a.whole = a.body.size() == n;
  return a;
}

bool is(const Answer& a, const Version& v) {
  return a.status == 200 && a.whole && a.body == v.bytes && a.lastModified == v.lastModified;
}

std::string describe(const Answer& a) {
  return std::to_string(a.status) + (a.whole ? "" : " (cut short)") + " Last-Modified \"" +
         a.lastModified + "\" body \"" + a.body + "\"";
}

// One way a file changes while a client asks for it. Each step is a change
// after which the file stands still and is answered as it then is.
struct Change {
  const char* name;
  std::vector<std::function<void(const std::filesystem::path&)>> steps;
  // The file goes from one whole version to the next with nothing between,
  // so that even an answer given during the change is one version whole;
  // a save in place can be read half done by any reader.
  bool atomic;
  // The name names nothing for a moment, then a file not yet written.
  bool goneBetween = false;
};

std::string firstVersion(std::size_t row) {
  return "row " + std::to_string(row) + ": the first version\n";
}
std::string sameSize(std::size_t row, char mark) {
  std::string s = firstVersion(row);
  std::fill(s.begin() + 7, s.end() - 1, mark);
  return s;
}

const std::vector<Change>& changes() {
  using Path = const std::filesystem::path&;
  static const std::vector<Change> rows = {
      {"saved in place with the same size",
       {[](Path p) { saveInPlace(p, sameSize(0, 's'), false); }},
       false},
      {"saved in place with another size",
       {[](Path p) { saveInPlace(p, "row 1: longer, the second version\n", true); }},
       false},
      {"written to a temporary name and renamed over",
       {[](Path p) {
         std::filesystem::path temporary = p;
         temporary += ".tmp";
         std::ofstream(temporary, std::ios::binary) << sameSize(2, 'r');
         std::filesystem::rename(temporary, p);
       }},
       true},
      {"deleted and created again",
       {[](Path p) {
         std::filesystem::remove(p);
         std::ofstream(p, std::ios::binary) << sameSize(3, 'd');
       }},
       true,
       true},
      {"given another modification time alone",
       {[](Path p) {
         setModified(p, {981'173'106, 0});
       }},
       true},
      {"changed twice within the second of its last change",
       {[](Path p) {
          const struct timespec before = modifiedAt(p);
          saveInPlace(p, sameSize(5, 'a'), false);
          setModified(p, {before.tv_sec, (before.tv_nsec + 250'000'000) % 1'000'000'000});
        },
        [](Path p) {
          const struct timespec before = modifiedAt(p);
          saveInPlace(p, sameSize(5, 'b'), false);
          setModified(p, {before.tv_sec, (before.tv_nsec + 250'000'000) % 1'000'000'000});
        }},
       false},
      {"saved in place with its size and modification time put back",
       {[](Path p) {
         const struct timespec before = modifiedAt(p);
         saveInPlace(p, sameSize(6, 'p'), false);
         setModified(p, before);
       }},
       false},
  };
  return rows;
}

std::string changingName(std::size_t row) {
  return "changes/" + std::to_string(row) + ".txt";
}

void Bodies::writeChangingFiles() {
  for (std::size_t row = 0; row < changes().size(); ++row) {
    fixture->write(changingName(row), firstVersion(row));
  }
  for (const char* name :
       {"locks/replaced/page.txt", "locks/deleted/page.txt", "locks/removed/page.txt"}) {
    fixture->write(name, "held\n");
  }
  fixture->write("locks/replaced/page.new", "the new page\n");
  changingFilesWritten = std::chrono::steady_clock::now();
}

// A client asks for a file in a loop on a kept connection while the file
// changes, and another asks again after each change: every answer is one
// version of the file whole (length, Last-Modified and bytes), and once a
// change is over every answer is the new version, whether the file was held
// in memory before or not.
TEST_F(Bodies, FilesChangedWhileAskedFor) {
  std::this_thread::sleep_until(changingFilesWritten + 4200ms);
  for (std::size_t row = 0; row < changes().size(); ++row) {
    const Change& change = changes()[row];
    SCOPED_TRACE(change.name);
    const std::filesystem::path path = fixture->root() / changingName(row);
    const std::string target = "/" + changingName(row);
    const Version before = versionOf(path);
    Client c(port);
    for (int i = 0; i < 3; ++i) {
      const Answer a = ask(c, target);
      ASSERT_TRUE(is(a, before)) << describe(a);
    }

    // The answers of the loop, each with whether the change was over when it was asked.
    std::atomic<bool> settled = false, stop = false;
    std::atomic<int> settledAnswers = 0;
    std::vector<std::pair<bool, Answer>> answers;
    std::thread asker([&] {
      auto loop = std::make_unique<Client>(port);
      while (!stop) {
        const bool over = settled;
        Answer a = ask(*loop, target);
        // A body cut short ends its connection.
        if (!a.whole || a.status == 0) loop = std::make_unique<Client>(port);
        answers.emplace_back(over, std::move(a));
        if (over) ++settledAnswers;
      }
    });
    Version after;
    for (const auto& step : change.steps) {
      step(path);
      after = versionOf(path);
      for (int i = 0; i < 2; ++i) {
        const Answer a = ask(c, target);
        EXPECT_TRUE(is(a, after)) << describe(a) << ", expected " << after.lastModified << " \""
                                  << after.bytes << "\"";
      }
    }
    settled = true;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (settledAnswers < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    stop = true;
    asker.join();
    EXPECT_GE(settledAnswers, 3);
    for (const auto& [over, a] : answers) {
      if (over) {
        EXPECT_TRUE(is(a, after)) << "after the change: " << describe(a);
      } else if (change.atomic) {
        const bool between = change.goneBetween && a.whole &&
                             (a.status == 404 || (a.status == 200 && a.body.empty()));
        EXPECT_TRUE(is(a, before) || is(a, after) || between)
            << "during the change: " << describe(a);
      }
    }
  }
}

// On Windows a handle is a lock that users meet. Files held in memory and
// asked for in a loop can be renamed over, deleted, and their folder removed
// by a Windows program in the server's prefix, none of it refused or left
// pending until a handle closes.
TEST_F(Bodies, HeldFilesLockNothing) {
#ifndef WIRE_FILEOPS_EXE
  GTEST_SKIP() << "built without the Windows file tool";
#else
  if (!wire::launcher().wine) GTEST_SKIP() << "locks by open handles are a Windows matter";
  std::this_thread::sleep_until(changingFilesWritten + 4200ms);
  const std::vector<std::string> targets = {"/locks/replaced/page.txt", "/locks/deleted/page.txt",
                                            "/locks/removed/page.txt"};
  Client c(port);
  for (int i = 0; i < 2; ++i) {
    for (const std::string& target : targets) {
      const Answer a = ask(c, target);
      ASSERT_EQ(a.body, "held\n") << target << ": " << describe(a);
    }
  }
  // One file asked for at a time. Each loop thread opens a file once before
  // it holds it, and that handle lasts as long as its response, which the
  // tool waits out; a handle kept past its response would fail it for good.
  const std::vector<std::pair<std::string, std::vector<std::string>>> operations = {
      {targets[1], {"delete", "locks\\deleted\\page.txt"}},
      {targets[2], {"delete", "locks\\removed\\page.txt", "rmdir", "locks\\removed"}},
      {targets[0], {"replace", "locks\\replaced\\page.new", "locks\\replaced\\page.txt"}},
  };
  for (const auto& [target, operation] : operations) {
    std::atomic<bool> stop = false;
    std::atomic<int> answers = 0;
    std::thread asker([&, target = target] {
      Client loop(port);
      while (!stop) {
        if (ask(loop, target).status == 0) return;
        ++answers;
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (answers < 10 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    const wire::Exit changed = wire::runUnderWine(*fixture, WIRE_FILEOPS_EXE, operation);
    stop = true;
    asker.join();
    EXPECT_EQ(changed.status, 0) << changed.out << changed.err;
  }
  const std::filesystem::path locks = fixture->root() / "locks";
  EXPECT_FALSE(std::filesystem::exists(locks / "deleted" / "page.txt"));
  EXPECT_FALSE(std::filesystem::exists(locks / "removed"));
  EXPECT_FALSE(std::filesystem::exists(locks / "replaced" / "page.new"));
  EXPECT_EQ(ask(c, targets[0]).body, "the new page\n");
  EXPECT_EQ(ask(c, targets[1]).status, 404);
  EXPECT_EQ(ask(c, targets[2]).status, 404);
#endif
}

}  // namespace

// How TCP cuts a request must never change its answer: each request is sent
// whole, a byte at a time, and behind another request in the same write, and
// the three answers must be the same bytes but for the date and the multipart
// boundary.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

enum class Way { whole, byteByByte, pipelined };

// Sends `bytes` the given way, ends the sending side, and reads until the server closes.
std::string answer(int port, const std::string& bytes, Way way) {
  const int fd = wire::connectTo(port);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    return {};
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const auto sendAll = [fd](const std::string& s) {
    for (std::size_t sent = 0; sent < s.size();) {
      const ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  };
  if (way == Way::byteByByte) {
    for (char c : bytes) {
      sendAll(std::string(1, c));
      std::this_thread::sleep_for(200us);
    }
  } else {
    sendAll(way == Way::pipelined ? "GET /first.txt HTTP/1.1\r\nHost: x\r\n\r\n" + bytes : bytes);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  reply = std::regex_replace(reply, std::regex("\r\nDate: [^\r]*"), "\r\nDate: D");
  const std::smatch found = [&] {
    std::smatch m;
    std::regex_search(reply, m, std::regex("boundary=([0-9a-f]+)"));
    return m;
  }();
  if (!found.empty()) reply = std::regex_replace(reply, std::regex(found[1].str()), "BOUNDARY");
  return reply;
}

TEST(Answers, AreTheSameHoweverTheRequestArrives) {
  auto files = wire::Fixture::defaultFiles();
  files["first.txt"] = "first";
  files["one.txt"] = pattern(1024);
  files["held.txt"] = pattern(12 * 1024);
  files["big.txt"] = pattern(64 * 1024);
  files["list/a.txt"] = "a";
  files["list/b c.txt"] = "b";
  const auto made = std::chrono::steady_clock::now();
  const wire::Fixture fixture(files);
  const int port = wire::freePort();
  wire::Server server(fixture, {"-port", std::to_string(port)}, port);
  // A small file is held in memory only once it has been quiet for a while.
  std::this_thread::sleep_until(made + 3500ms);
  answer(port, "GET /held.txt HTTP/1.1\r\nHost: x\r\n\r\n", Way::whole);

  const std::string host = " HTTP/1.1\r\nHost: x\r\n";
  const std::string requests[] = {
      "GET /one.txt" + host + "\r\n",
      "GET /held.txt" + host + "\r\n",
      "GET /big.txt" + host + "\r\n",
      "GET /missing.txt" + host + "\r\n",
      "GET /big.txt" + host + "Range: bytes=100-5000\r\n\r\n",
      "GET /big.txt" + host + "Range: bytes=0-9,60000-\r\n\r\n",
      "GET /one.txt" + host + "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n",
      "HEAD /held.txt" + host + "\r\n",
      "GET /one.txt" + host + "Connection: close\r\n\r\n",
      "GET /one.txt HTTP/1.0\r\n\r\n",
      "POST /one.txt" + host + "Content-Length: 5\r\n\r\nhello",
      "POST /one.txt" + host + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
      "GET /list" + host + "\r\n",
      "GET /list/" + host + "\r\n",
  };
  const std::string first = answer(port, "GET /first.txt HTTP/1.1\r\nHost: x\r\n\r\n", Way::whole);
  ASSERT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK");
  for (const std::string& request : requests) {
    const std::string whole = answer(port, request, Way::whole);
    ASSERT_EQ(whole.substr(0, 7), "HTTP/1.") << request;
    EXPECT_EQ(answer(port, request, Way::byteByByte), whole) << request;
    EXPECT_EQ(answer(port, request, Way::pipelined), first + whole) << request;
  }
  EXPECT_TRUE(server.running());
}

}  // namespace

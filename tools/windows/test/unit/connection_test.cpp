// The connection task in-process, with handlers that only a test has: bodies
// of unknown length and handlers that fail.
#include "http/transport/connection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "host/file.hpp"
#include "http/protocol/request.hpp"
#include "http/protocol/response.hpp"
#include "http/transport/input_buffer.hpp"

namespace {

using asio::ip::tcp;

void testHandler(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/big") {
    w.write(std::string(3000, 'x'));
  } else if (r.path == "/fail-after-body") {
    w.write(std::string(3000, 'y'));
    w.write("lost in the buffer");
    throw std::runtime_error("broken handler");
  } else if (r.path == "/fail-at-once") {
    w.write("never sent");
    throw std::runtime_error("early failure");
  } else if (r.path == "/bad-status") {
    w.writeHeader(1000);
  } else {
    http::notFound(w);
  }
}

class InProcess : public testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto s = co_await acceptor_.async_accept(io_, asio::use_awaitable);
      http::serveConnection(std::move(s), handler_);
    }
  }

  // Sends the request, half-closes, and reads until the server closes.
  std::string ask(const std::string& request) {
    asio::io_context client;
    tcp::socket s(client);
    s.connect({asio::ip::address_v4::loopback(), port_});
    asio::write(s, asio::buffer(request));
    std::string reply;
    asio::error_code ec;
    char buf[4096];
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      reply.append(buf, n);
      if (ec) break;
    }
    return std::regex_replace(reply, std::regex("Date: [^\r]*\r\n"), "Date: D\r\n");
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  http::Handler handler_ = testHandler;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Standard error, redirected into a file for the duration of a test.
class CapturedErr {
 public:
  CapturedErr() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 2);
  }
  ~CapturedErr() {
    ::dup2(saved_, 2);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(stderr);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  int saved_;
  std::FILE* file_;
};

TEST_F(InProcess, BodyOfUnknownLengthIsChunkedOn11AndCloseDelimitedOn10) {
  const std::string body(3000, 'x');
  EXPECT_EQ(ask("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
            "bb8\r\n" +
                body + "\r\n0\r\n\r\n");
  EXPECT_EQ(ask("GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nDate: D\r\n\r\n" + body);
}

TEST_F(InProcess, HandlerFailureIsLoggedAndCutsTheResponseShort) {
  CapturedErr err;
  // What left the response buffer is sent; the buffered rest and the chunked end are not.
  EXPECT_EQ(ask("GET /fail-after-body HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                std::string(3000, 'y') + "\r\n");
  EXPECT_EQ(ask("GET /fail-at-once HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  EXPECT_EQ(ask("GET /bad-status HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  // The server goes on serving.
  EXPECT_NE(ask("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("404"),
            std::string::npos);
  const std::string log = err.text();
  const std::regex entry(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving 127\.0\.0\.1:\d+: broken handler\n.+\n)");
  EXPECT_TRUE(std::regex_search(log, entry)) << log;
  EXPECT_NE(log.find(": early failure\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": invalid WriteHeader code 1000\n"), std::string::npos) << log;
}

#ifndef _WIN32
// A body held in memory whose file now holds other bytes of the same length
// (a save between the status check and the send): every answer is the one or
// the other whole, the same for all however the socket cuts them, never the two joined.
TEST_F(InProcess, HeldBodyComesFromOneSourceThroughout) {
  constexpr std::size_t size = 12 * 1024;
  char path[] = "/tmp/held-body-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(::write(fd, std::string(size, 'B').data(), size), static_cast<ssize_t>(size));
  host::FileStatus status;
  status.size = size;
  status.isRegular = true;
  const auto file = std::make_shared<host::File>(fd, status, std::string(size, 'A'));
  handler_ = [file](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Length", std::to_string(size));
    w.copyFrom(http::fileRegion(file, 0, size), size);
  };

  asio::io_context client;
  tcp::socket s(client);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  s.connect({asio::ip::address_v4::loopback(), port_});
  std::string burst;
  constexpr int answers = 400;
  for (int i = 0; i < answers; ++i) burst += "GET /held HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(burst));
  // The server fills the socket and waits, part of the way into an answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string reply;
  char buf[4096];
  // Every answer has the same head, its date included within a second or two.
  std::size_t expected = std::string::npos;
  while (reply.size() < expected) {
    reply.append(buf, s.read_some(asio::buffer(buf)));
    const std::size_t end = reply.find("\r\n\r\n");
    if (end != std::string::npos) expected = answers * (end + 4 + size);
  }
  // Whichever path sends an answer, it takes the same source.
  std::size_t at = 0;
  std::string first;
  for (int i = 0; i < answers; ++i) {
    at = reply.find("\r\n\r\n", at);
    ASSERT_NE(at, std::string::npos) << "answer " << i;
    at += 4;
    const std::string body = reply.substr(at, size);
    ASSERT_TRUE(body == std::string(size, 'A') || body == std::string(size, 'B'))
        << "answer " << i << " joins two sources";
    if (i == 0) first = body;
    ASSERT_EQ(body[0], first[0]) << "answer " << i << " takes another source than the first";
    at += size;
  }
}
#endif

// The input as a connection uses it: reads appended through a resize and cut
// back, used-up bytes dropped at the front, an idle connection's short read
// copied in, the block given back; every step checked against a string.
TEST(InputBuffer, KeepsItsBytesThroughEveryChange) {
  http::InputBuffer<128> in;
  std::string model;
  char next = 'a';
  const auto read = [&](std::size_t room, std::size_t got) {
    const std::size_t old = in.size();
    in.resize(old + room);
    for (std::size_t i = 0; i < got; ++i) in.data()[old + i] = next;
    in.resize(old + got);
    model.append(got, next);
    next = next == 'z' ? 'a' : static_cast<char>(next + 1);
  };
  const auto same = [&](const char* step) {
    ASSERT_EQ(in.size(), model.size()) << step;
    ASSERT_EQ(std::string(in.data(), in.size()), model) << step;
  };
  in.assign("GET / HTTP/1.1\r\n", 16);
  model = "GET / HTTP/1.1\r\n";
  same("short read copied in");
  read(4096, 100);
  same("grown past the small block");
  in.dropFront(10);
  model.erase(0, 10);
  same("front dropped");
  // A head of more than a megabyte, read 4 KiB at a time with compaction.
  for (int i = 0; i < 300; ++i) {
    read(4096, 4096);
    if (i % 50 == 0) {
      in.dropFront(1000);
      model.erase(0, 1000);
    }
  }
  same("grown to a large head");
  in.dropFront(in.size());
  model.clear();
  same("all used up");
  in.release();
  same("released");
  EXPECT_EQ(in.data(), nullptr);
  read(128, 5);
  read(128, 123);
  same("small again, filled to its block");
  in.assign("", 0);
  model.clear();
  same("assigned nothing");
}

}  // namespace

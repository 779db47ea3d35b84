// The HTTP engine on the wire: rejections, framing, bodies left unread,
// expectations, persistence and pipelining, against the running program.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "harness.hpp"

namespace {

using wire::exchange;

const std::string eof = "<EOF>";

class Http : public wire::ServedSuite {
 protected:
  static void SetUpTestSuite() { serve(std::make_unique<wire::Fixture>()); }

  // Sends the bytes and returns everything until the server closes, with dates
  // blanked and "<EOF>" appended when it closed (rather than went quiet).
  static std::string ask(const std::string& request,
                         std::chrono::milliseconds idle = std::chrono::milliseconds(1500),
                         bool halfClose = false) {
    std::string reply = exchange(port, request, idle, true, halfClose);
    return std::regex_replace(reply, std::regex("Date: [^\r]*\r\n"), "Date: D\r\n");
  }
};

const std::string notFound11 =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 19\r\n\r\n404 page not found\n";
const std::string notFoundClose11 =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
    "404 page not found\n";
const std::string notFound10 =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 19\r\n\r\n404 page not found\n";

std::string rejection(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body + eof;
}
const std::string bad400 = rejection("400 Bad Request", "400 Bad Request");

TEST_F(Http, RejectionsAndVersions) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET /missing HTTP/1.1\r\n\r\n", rejection("400 Bad Request: missing required Host header",
                                                  "400 Bad Request: missing required Host header")},
      {"GET /missing HTTP/1.1\r\nHost: a b\r\n\r\n",
       rejection("400 Bad Request: malformed Host header",
                 "400 Bad Request: malformed Host header")},
      {"GET /missing HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad400},
      {"GET /missing HTTP/1.0\r\n\r\n", notFound10 + eof},
      {"GET /missing HTTP/1.2\r\nHost: x\r\nConnection: close\r\n\r\n", notFoundClose11 + eof},
      {"GET /missing HTTP/2.0\r\nHost: x\r\n\r\n",
       rejection("505 HTTP Version Not Supported: unsupported protocol version",
                 "505 HTTP Version Not Supported: unsupported protocol version")},
      {"GET /missing HTTP/0.9\r\nHost: x\r\n\r\n",
       rejection("505 HTTP Version Not Supported: unsupported protocol version",
                 "505 HTTP Version Not Supported: unsupported protocol version")},
      {"GET /missing HTTP/10.0\r\nHost: x\r\n\r\n", bad400},
      {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", bad400},
      {"\r\nGET /missing HTTP/1.1\r\nHost: x\r\n\r\n",
       bad400},  // no skipping before a first request
      {"GET /missing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       rejection("501 Not Implemented", "Unsupported transfer encoding")},
      {"POST /missing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       rejection("501 Not Implemented", "Unsupported transfer encoding")},
      {"POST /missing HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nContent-Length: 11\r\n\r\n",
       bad400},
      {"POST /missing HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", bad400},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(ask(request), reply) << request;
  // The stream ends inside the head: a new connection's first byte starts one,
  // where a kept connection that ends before its next head's fourth byte is just gone.
  for (const std::string start : {"G", "GE", "GET", "GET /missing HTTP/1.1\r\nHost: x"}) {
    EXPECT_EQ(ask(start, std::chrono::milliseconds(1500), true), bad400) << start;
    if (start.size() > 3) continue;
    EXPECT_EQ(ask("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n" + start,
                  std::chrono::milliseconds(1500), true),
              notFound11 + eof)
        << start;
  }
}

TEST_F(Http, BodyFramingThatIsAccepted) {
  const std::pair<std::string, std::string> cases[] = {
      // Chunked with a capital C, then the next request on the same connection.
      {"POST /missing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
       "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       notFound11 + notFoundClose11 + eof},
      // Two equal lengths merge; on 1.0 a transfer coding is ignored.
      {"POST /missing HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length:  3\r\n\r\nabc"
       "GET /missing HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       notFound11 + notFound10 + eof},
      // After a POST a CR LF before the next request line is skipped.
      {"POST /missing HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok\r\n"
       "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       notFound11 + notFoundClose11 + eof},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(ask(request), reply) << request;
}

TEST_F(Http, BrokenBodyFramingClosesTheConnection) {
  // What follows a broken chunked body must never be read as a request: one
  // write, one response, then the end.
  using namespace std::string_literals;
  const std::string next = "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string& body : {
           "1 0\r\n0123456789abcdef\r\n0\r\n\r\n"s,
           "0\r\nthis is not a field line\r\n\r\n"s,
           "5;\r\nhello\r\n0\r\n\r\n"s,
           "5;bad[=x\r\nhello\r\n0\r\n\r\n"s,
           "5;\0\r\nhello\r\n0\r\n\r\n"s,
           "5 \r\nhello\r\n0\r\n\r\n"s,
           "5\nhello\r\n0\r\n\r\n"s,
           "5\r\nhello\r\n0\n\r\n"s,
           "5\r\nhello\r\n0\r\n\n"s,
           "5\r\nhello\r\n0\r\nX: 1\r\n\n"s,
       }) {
    EXPECT_EQ(ask("POST /missing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
                  next),
              notFoundClose11 + eof)
        << body;
  }
}

TEST_F(Http, LengthBesideChunkedClosesAfterTheReply) {
  // A proxy that frames by Content-Length would pass what follows the chunked
  // end as body; read as chunked, it must not become a second request.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // HTTP/1.0 knows no transfer coding: the body is framed by its length, but
  // the connection ends after the reply whatever the request asked.
  EXPECT_EQ(ask("POST /missing HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
                "chunked\r\nContent-Length: 5\r\n\r\nhelloGET /missing HTTP/1.0\r\n\r\n"),
            notFound10 + eof);
  for (const std::string chunks : {"0\r\n\r\n", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"}) {
    const std::string length = std::to_string(chunks.size() + smuggled.size());
    for (const std::string& fields :
         {"Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n",
          "Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n",
          std::string("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n")}) {
      EXPECT_EQ(ask("POST /missing HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + chunks + smuggled),
                notFoundClose11 + eof)
          << fields << chunks;
    }
  }
}

TEST_F(Http, PersistenceAndPipelining) {
  // Three pipelined requests answered in order on one connection.
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(ask(get + get + "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            notFound11 + notFound11 + notFoundClose11 + eof);
  // 1.0 keep-alive stays open (the reply is followed by silence, not the end).
  EXPECT_EQ(ask("GET /missing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                std::chrono::milliseconds(700)),
            "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 19\r\n"
            "Connection: keep-alive\r\n\r\n404 page not found\n");
  // HEAD: the length, no body.
  EXPECT_EQ(ask("HEAD /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            notFoundClose11.substr(0, notFoundClose11.size() - 19) + eof);
  // A closing reply arrives whole even when the server closes with input left
  // unread, which resets the connection behind it.
  std::string unread;
  while (unread.size() < 60000) unread += get;
  const std::string closed =
      ask("GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + unread);
  EXPECT_TRUE(closed == notFoundClose11 + eof || closed == notFoundClose11 + "<RESET>") << closed;
}

// A kept connection's next request of every size around the server's read
// sizes (its little idle buffer, its read chunk, twice that), sent whole while
// the connection is idle: each is answered once and in full.
TEST_F(Http, NextRequestsOfEverySizeOnAKeptConnection) {
  const int fd = wire::connectTo(port);
  ASSERT_GE(fd, 0);
  const auto reply = [fd](std::size_t bytes) {
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (got.size() < bytes && ::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return std::regex_replace(got, std::regex("Date: [^\r]*\r\n"), "Date: D\r\n");
  };
  const std::string start = "GET /a HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  for (const std::size_t size : {40, 95, 96, 97, 500, 4000, 4095, 4096, 4097, 8192, 9000}) {
    const std::size_t fill = size > start.size() + 4 ? size - start.size() - 4 : 0;
    const std::string request = start + std::string(fill, 'f') + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    EXPECT_EQ(reply(notFound11.size()), notFound11) << request.size() << " bytes";
  }
  // Nothing more came than the answers.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  ::close(fd);
}

// A kept connection's next request whose end of stream comes in the same
// segment (corked, so the end rides on the data): the request is answered and
// the connection closed, however the server's idle wait learns of the end.
TEST_F(Http, EndOfStreamWithTheNextRequestIsAnsweredAndClosed) {
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto readFor = [](int fd, std::size_t bytes, bool toEnd) {
    std::string reply;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while ((toEnd || reply.size() < bytes) && ::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        reply += n == 0 ? eof : "<RESET>";
        break;
      }
      reply.append(buf, static_cast<std::size_t>(n));
    }
    return std::regex_replace(reply, std::regex("Date: [^\r]*\r\n"), "Date: D\r\n");
  };
  for (int round = 0; round < 10; ++round) {
    const int fd = wire::connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    EXPECT_EQ(readFor(fd, notFound11.size(), false), notFound11);
    // Now idle on the server: the next request and the end arrive together.
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL | MSG_MORE),
              static_cast<ssize_t>(get.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readFor(fd, 0, true), notFound11 + eof) << "round " << round;
    ::close(fd);
  }
}

TEST_F(Http, ServerWideOptions) {
  EXPECT_EQ(ask("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\nOPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: "
                "close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\nConnection: close\r\n\r\n" +
                eof);
  // A watched body that the listener reads gets its 100 Continue, and the connection stays.
  EXPECT_EQ(
      ask("OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"
          "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\nConnection: close\r\n\r\n" +
          eof);
  // A body over 4 KiB is not worth reading: the connection closes after the reply.
  EXPECT_EQ(
      ask("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b')),
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n\r\n" + eof);
}

TEST_F(Http, Expectations) {
  EXPECT_EQ(ask("GET /missing HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n\r\n"),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\n"
            "Content-Length: 0\r\n\r\n" +
                eof);
  // No handler reads the body, so no 100 Continue, and the connection closes.
  EXPECT_EQ(ask("POST /missing HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
                "3\r\n\r\nabc"),
            notFoundClose11 + eof);
  // On 1.0 the expectation is ignored.
  EXPECT_EQ(ask("POST /missing HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc"),
            notFound10 + eof);
}

TEST_F(Http, UnreadBodies) {
  const std::string after = "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto post = [](std::size_t n) {
    return "POST /missing HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) +
           "\r\n\r\n" + std::string(n, 'b');
  };
  // Below the limit the body is read before the reply and the connection stays.
  EXPECT_EQ(ask(post(262143) + after), notFound11 + notFoundClose11 + eof);
  // At the limit and above, the reply says close and the next request is never read.
  EXPECT_EQ(ask(post(262144) + after), notFoundClose11 + eof);
  EXPECT_EQ(ask(post(262145) + after), notFoundClose11 + eof);

  auto chunked = [](std::size_t n) {
    std::string body;
    for (std::size_t left = n; left > 0;) {
      std::size_t c = std::min<std::size_t>(left, 65536);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", c);
      body += size + std::string(c, 'c') + "\r\n";
      left -= c;
    }
    return "POST /missing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
           "0\r\n\r\n";
  };
  // On 1.0 the reply says close as well, even to a keep-alive request.
  EXPECT_EQ(
      ask("POST /missing HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 300000\r\n\r\n"),
      "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 19\r\nConnection: "
      "close\r\n\r\n"
      "404 page not found\n" +
          eof);
  EXPECT_EQ(ask(chunked(262144) + after), notFound11 + notFoundClose11 + eof);
  EXPECT_EQ(ask(chunked(262145) + after), notFoundClose11 + eof);
}

TEST_F(Http, HeadLimit) {
  // The head counts its request line, fields and the empty line.
  auto head = [](std::size_t total) {
    const std::string start = "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Fill: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'f') + end;
  };
  EXPECT_EQ(ask(head(1052672), std::chrono::seconds(5)), notFoundClose11 + eof);
  EXPECT_EQ(
      ask(head(1052673), std::chrono::seconds(5)),
      rejection("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
  // Behind another request in the same write, the head has the same budget.
  const std::string first = "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(ask(first + head(1052672), std::chrono::seconds(5)),
            notFound11 + notFoundClose11 + eof);
  EXPECT_EQ(ask(first + head(1052673), std::chrono::seconds(5)),
            notFound11 + rejection("431 Request Header Fields Too Large",
                                   "431 Request Header Fields Too Large"));
  // A head that is bad and uses up the whole budget is too large, not just bad.
  std::string bad = head(1052672);
  bad.replace(bad.size() - 4 - 7, 7, "\r\nBad:\x01");
  EXPECT_EQ(ask(bad, std::chrono::seconds(5)), rejection("431 Request Header Fields Too Large",
                                                         "431 Request Header Fields Too Large"));
}

TEST_F(Http, PrefaceOfTheSecondVersionIsAnsweredAndClosed) {
  const std::string reply = ask("PRI * HTTP/2.0\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 9), "HTTP/1.1 ");
  EXPECT_EQ(reply.substr(reply.size() - eof.size()), eof);
}

}  // namespace

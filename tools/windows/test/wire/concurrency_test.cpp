// Many clients at once against a server that runs several event-loop threads:
// each client gets exactly the answer it gets alone. The thread-sanitizer build
// runs this with more loops than the machine has processors.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

// The replies without their Date lines, which may tick between two answers.
std::string withoutDate(std::string raw) {
  for (std::size_t at; (at = raw.find("\r\nDate: ")) != std::string::npos;) {
    raw.erase(at, raw.find("\r\n", at + 2) - at);
  }
  return raw;
}

TEST(Concurrency, ClientsAtOnceGetWhatEachGetsAlone) {
  std::string big(300 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto files = wire::Fixture::defaultFiles();
  files["big.txt"] = big;
  files["list/a.txt"] = "a";
  files["list/b c.txt"] = "b";
  const wire::Fixture fixture(files);
  const int port = wire::freePort();
  wire::Server server(fixture, {"-port", std::to_string(port)}, port);

  const std::string close = "Host: x\r\nConnection: close\r\n\r\n";
  // Small and large files, a range, a listing, redirects, errors, rejections,
  // a request with a body and two pipelined requests: every path of the engine.
  const std::vector<std::string> requests = {
      "GET / HTTP/1.1\r\n" + close,
      "GET /big.txt HTTP/1.1\r\n" + close,
      "GET /big.txt HTTP/1.1\r\nRange: bytes=1000-200000\r\n" + close,
      "GET /list/ HTTP/1.1\r\n" + close,
      "GET /list HTTP/1.1\r\n" + close,
      "HEAD /favicon.ico HTTP/1.0\r\n\r\n",
      "GET /missing.txt HTTP/1.1\r\n" + close,
      "GET /a/../list/./ HTTP/1.1\r\n" + close,
      "GET / HTTP/1.1\r\nHost: x\r\nBad Field: y\r\n\r\n",
      "POST /list/a.txt HTTP/1.1\r\nContent-Length: 5\r\n" + close + "hello",
      "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /list/a.txt HTTP/1.1\r\n" + close,
  };
  std::vector<std::string> alone;
  for (const std::string& request : requests) {
    alone.push_back(withoutDate(wire::exchange(port, request)));
    ASSERT_NE(alone.back().find("\r\n\r\n"), std::string::npos) << request;
  }

  constexpr int clients = 8, rounds = 3;
  std::vector<std::vector<std::string>> seen(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      // Each client walks the list from its own starting point, so different
      // kinds of requests meet.
      for (std::size_t i = 0; i < rounds * requests.size(); ++i) {
        seen[c].push_back(withoutDate(wire::exchange(port, requests[(c + i) % requests.size()])));
      }
    });
  }
  for (auto& t : threads) t.join();

  for (int c = 0; c < clients; ++c) {
    for (std::size_t i = 0; i < seen[c].size(); ++i) {
      const std::size_t r = (c + i) % requests.size();
      EXPECT_EQ(seen[c][i], alone[r]) << "client " << c << ": " << requests[r];
    }
  }
  EXPECT_TRUE(server.running());
}

TEST(Concurrency, ClientsThatResetBeforeTheAcceptLeaveTheServerServing) {
  const wire::Fixture fixture;
  const int port = wire::freePort();
  wire::Server server(fixture, {"-port", std::to_string(port)}, port);
  for (int i = 0; i < 30; ++i) wire::connectAndReset(port);
  const std::string reply =
      wire::exchange(port, "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 22), "HTTP/1.1 404 Not Found") << server.err();
  EXPECT_TRUE(server.running()) << server.err();
}

}  // namespace

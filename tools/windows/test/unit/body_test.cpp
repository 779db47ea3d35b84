// Request body framing: lengths and the chunked coding, fed whole and in pieces.
#include "http/protocol/body.hpp"

#include <gtest/gtest.h>

namespace {

struct Outcome {
  std::string data;
  std::size_t consumed = 0;
  bool done = false, failed = false;
};

// Feeds `input` in pieces of `piece` bytes, collecting the body bytes.
Outcome run(std::int64_t declared, std::string_view input, std::size_t piece) {
  http::BodyFraming body(declared);
  Outcome out;
  std::string pending;
  for (std::size_t at = 0; at < input.size() && !body.done() && !body.failed();) {
    pending += input.substr(at, piece);
    at += std::min(piece, input.size() - at);
    for (;;) {
      auto step = body.feed(pending, 1 << 20);
      out.data += pending.substr(step.dataOffset, step.data);
      pending.erase(0, step.consumed);
      out.consumed += step.consumed;
      if (step.consumed == 0 || body.done() || body.failed()) break;
    }
  }
  out.done = body.done();
  out.failed = body.failed();
  return out;
}

TEST(BodyFraming, DecodesWholeAndSplitAtEveryOffset) {
  struct Case {
    std::int64_t declared;
    std::string input;
    std::string data;
    std::size_t consumed;  // the bytes that belong to the body
  };
  const Case cases[] = {
      {5, "helloGET", "hello", 5},
      {-1, "3\r\nabc\r\n0\r\n\r\nGET", "abc", 13},
      {-1, "A;ext=1\r\n0123456789\r\n1 ;e\r\nx\r\n0\r\nX-T: 1\r\n\r\nGET", "0123456789x", 43},
      {-1, "5 ;a=b ;c\r\nhello\r\n0\r\nX-A: 1\r\n folded\r\n\r\n", "hello", 40},
      // Extensions: spaces and tabs around ";" and "=", tokens, quoted strings
      // with escapes and high bytes; the last chunk may carry them too.
      {-1, "2\t; a = \"x;\\\"y\\\\\xE9\" ;b\t=\tc\r\nok\r\n0;z=\"\"\r\nT:\r\n\r\n", "ok", 45},
  };
  for (const Case& c : cases) {
    for (std::size_t piece = 1; piece <= c.input.size(); ++piece) {
      Outcome o = run(c.declared, c.input, piece);
      EXPECT_TRUE(o.done) << c.input << " in pieces of " << piece;
      EXPECT_EQ(o.data, c.data) << c.input << " in pieces of " << piece;
      EXPECT_EQ(o.consumed, c.consumed) << c.input << " in pieces of " << piece;
    }
  }
}

TEST(BodyFraming, BrokenChunkedFramingFails) {
  using namespace std::string_literals;
  const std::string badCases[] = {
      "x\r\n",
      "1 0\r\n",
      " 10\r\n",
      "+5\r\n",
      "0x5\r\n",
      "1\t0\r\n",
      "1\rx\n",
      ";x\r\n",
      "0\r\nnot a field\r\n\r\n",
      "0\r\nX: \x01\r\n\r\n",
      "0\r\n folded first\r\n\r\n",
      "\r\n",
      "3\r\nabcX\r\n",
      "3\r\nabc\n0\r\n\r\n",
      "3\r5\r\n",
      "11111111111111111\r\n",
      "3\r\nabc\r\n0\r\n" + std::string(5000, 'T'),
      // Chunk-size lines outside the grammar: an extension without a name, a
      // name or value with a byte no token has, a zero byte, a space that no
      // extension follows, a bare LF.
      "5;\r\nhello\r\n0\r\n\r\n",
      "5; \r\nhello\r\n0\r\n\r\n",
      "5;;a\r\nhello\r\n0\r\n\r\n",
      "5;bad[=x\r\nhello\r\n0\r\n\r\n",
      "5;a=x[\r\nhello\r\n0\r\n\r\n",
      "5;a=\r\nhello\r\n0\r\n\r\n",
      "5;a b\r\nhello\r\n0\r\n\r\n",
      "5;a \r\nhello\r\n0\r\n\r\n",
      "5;a=b \r\nhello\r\n0\r\n\r\n",
      "5;a=b c\r\nhello\r\n0\r\n\r\n",
      "5;a=\"b\r\nhello\r\n0\r\n\r\n",
      "5;a=\"b\"c\r\nhello\r\n0\r\n\r\n",
      "5;a=\"b\" \r\nhello\r\n0\r\n\r\n",
      "5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n",
      "5;a=\"\\\x7F\"\r\nhello\r\n0\r\n\r\n",
      "5;\0\r\nhello\r\n0\r\n\r\n"s,
      "5;a\0\r\nhello\r\n0\r\n\r\n"s,
      "5 \r\nhello\r\n0\r\n\r\n",
      "5\t\r\nhello\r\n0\r\n\r\n",
      "5\nhello\r\n0\r\n\r\n",
      "5;a=b\nhello\r\n0\r\n\r\n",
      "0\n\r\n",
      "0\r\n\n",
      "0\n\n",
      // Trailer lines end with CR LF as well, the last one included.
      "0\r\nX: 1\n\r\n",
      "0\r\nX: 1\r\n\n",
      "0\r\nX: 1\r\nY: 2\n\r\n",
      "0\r\nX : 1\r\n\r\n",
      "0\r\n: 1\r\n\r\n",
      "0\r\nX: a\rb\r\n\r\n",
      "0\r\nX: \0\r\n\r\n"s,
  };
  for (const std::string& bad : badCases) {
    Outcome o = run(-1, bad, bad.size());
    EXPECT_TRUE(o.failed) << bad;
  }
}

}  // namespace

// The response writer's commit and framing rules, driven without a socket.
#include "http/protocol/response.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace {

using http::RequestFacts;
using http::ResponseWriter;

// Defaults describe a plain GET of HTTP/1.1 that keeps its connection. Minor version 0 also sets
// wantsClose, as an HTTP/1.0 client expects a close unless it asks otherwise; tests that need
// another mix change the fields afterwards.
RequestFacts facts(std::string method = "GET", int minor = 1) {
  RequestFacts f;
  f.method = std::move(method);
  f.major = 1;
  f.minor = minor;
  f.wantsClose = minor == 0;
  return f;
}

// The response as the connection would send it, with the date blanked out.
std::string wire(ResponseWriter& w) {
  // Joins the head and the segments in sending order. It reads each segment through view(), so it
  // suits responses whose body is held as bytes; the test of a body left as a source inspects the
  // segment instead.
  std::string out = w.headerBytes();
  for (const auto& s : w.outgoing().segments) out += s.view();
  // The match runs from "Date: " to the first CR LF, so only the value of that field is replaced
  // and its position among the fields is still compared.
  return std::regex_replace(out, std::regex("Date: [^\r]*\r\n"), "Date: D\r\n");
}

// finish() has to come first: until then the writer may still hold buffered bytes and has not
// settled the framing. For a response that is already finished, use wire() alone.
std::string finished(ResponseWriter& w) {
  w.finish();
  return wire(w);
}

TEST(ResponseWriter, PlainTextErrorHasItsFieldsInOrder) {
  // Again and again, and after another error in between: a thread answers a
  // repeated error from what it wrote the first time.
  const std::string fields =
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: D\r\n";
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\n" + fields + "Content-Length: 19\r\n\r\n404 page not found\n";
  const std::string forbidden =
      "HTTP/1.1 403 Forbidden\r\n" + fields + "Content-Length: 14\r\n\r\n403 Forbidden\n";
  for (const std::string& expected : {notFound, notFound, forbidden, notFound, notFound}) {
    ResponseWriter w(facts());
    if (expected == forbidden) {
      http::plainTextError(w, "403 Forbidden", 403);
    } else {
      http::notFound(w);
    }
    EXPECT_EQ(finished(w), expected);
    EXPECT_FALSE(w.closeAfterReply());
    // Both are 19 for the 404 and 14 for the 403, newline included. Equality here goes with
    // keeping the connection.
    EXPECT_EQ(w.written(), w.declaredLength());
  }
}

TEST(ResponseWriter, HeadGetsTheLengthButNoBody) {
  // The 19 bytes are still counted for Content-Length, so HEAD announces what GET would send while
  // nothing follows the blank line.
  ResponseWriter w(facts("HEAD"));
  http::notFound(w);
  EXPECT_EQ(finished(w),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 19\r\n\r\n");
}

TEST(ResponseWriter, EmptyResponses) {
  ResponseWriter get(facts());
  EXPECT_EQ(finished(get), "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n");
  // With nothing written, HEAD gets no Content-Length: a 0 would claim that the matching GET has
  // an empty body, which the writer cannot know.
  ResponseWriter head(facts("HEAD"));
  EXPECT_EQ(finished(head), "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n");
}

TEST(ResponseWriter, LongBodyIsChunkedOn11AndCloseDelimitedOn10) {
  const std::string body(3000, 'x');
  ResponseWriter w11(facts());
  w11.header().set("Content-Type", "text/plain");
  // One write larger than the buffer leaves as a single chunk: bb8 is 3000 in hex. It is not cut
  // at the 2048 bytes that small writes are gathered into.
  w11.write(body);
  EXPECT_EQ(finished(w11),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\n"
            "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                body + "\r\n0\r\n\r\n");
  EXPECT_FALSE(w11.closeAfterReply());

  // HTTP/1.0 has no chunked coding, so a body of unannounced length can only be ended by closing
  // the connection.
  ResponseWriter w10(facts("GET", 0));
  w10.write(body);
  EXPECT_EQ(finished(w10), "HTTP/1.0 200 OK\r\nDate: D\r\n\r\n" + body);
  EXPECT_TRUE(w10.closeAfterReply());
}

TEST(ResponseWriter, SmallWritesFillTheBufferBeforeAChunkLeaves) {
  ResponseWriter w(facts());
  // The first chunk takes 1000 + 1000 + 48 = 2048 bytes (800 in hex), splitting the third write.
  // The other 952 (3b8) wait in the buffer until finish() sends them with the closing zero chunk.
  for (int i = 0; i < 3; ++i) w.write(std::string(1000, char('a' + i)));
  EXPECT_EQ(finished(w), "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                             std::string(1000, 'a') + std::string(1000, 'b') +
                             std::string(48, 'c') + "\r\n3b8\r\n" + std::string(952, 'c') +
                             "\r\n0\r\n\r\n");
}

TEST(ResponseWriter, BodilessStatusesDropTheirFields) {
  ResponseWriter notModified(facts());
  notModified.header().set("Content-Type", "text/css");
  // A 304 loses both Content-Type and Content-Length even though the handler set them;
  // Last-Modified stays. The write below is refused, so no body byte can follow the head.
  notModified.header().set("Content-Length", "10");
  notModified.header().set("Last-Modified", "x");
  notModified.writeHeader(304);
  EXPECT_FALSE(notModified.write("abc"));
  EXPECT_EQ(finished(notModified),
            "HTTP/1.1 304 Not Modified\r\nLast-Modified: x\r\nDate: D\r\n\r\n");

  ResponseWriter noContent(facts());
  noContent.header().set("Content-Type", "text/css");
  // Unlike a 304, a 204 keeps its Content-Type. It also gets no "Content-Length: 0", which an
  // empty 200 would.
  noContent.writeHeader(204);
  EXPECT_EQ(finished(noContent),
            "HTTP/1.1 204 No Content\r\nContent-Type: text/css\r\nDate: D\r\n\r\n");
}

TEST(ResponseWriter, StatusLinesAndFieldCleaning) {
  ResponseWriter w(facts());
  // A Date from the handler replaces the generated one. The test therefore compares headerBytes()
  // directly, since wire() would blank the value under test.
  w.header().set("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
  // CR and LF each become a space and the outer spaces are trimmed, giving "a  b" with two spaces
  // inside. Left alone, the line break would start a new header line.
  w.header().set("X-Multi", " a\r\nb ");
  w.header().add("X-Multi", "second");
  // A space is not allowed in a field name, so the whole field is left out rather than repaired.
  w.header().set("Bad Name", "dropped");
  // 299 has no standard reason phrase, so the status line falls back to text built from the
  // number.
  w.writeHeader(299);
  w.finish();
  EXPECT_EQ(w.headerBytes(),
            "HTTP/1.1 299 status code 299\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
            "X-Multi: a  b\r\nX-Multi: second\r\nContent-Length: 0\r\n\r\n");
  ResponseWriter bad(facts());
  // 1000 and 99 lie just outside the three-digit codes, and both throw instead of producing a
  // malformed status line.
  EXPECT_THROW(bad.writeHeader(1000), http::HandlerFailure);
  EXPECT_THROW(bad.writeHeader(99), http::HandlerFailure);
}

TEST(ResponseWriter, HeaderEditsAfterTheStatusAreIgnored) {
  ResponseWriter w(facts());
  w.header().set("X-Before", "1");
  w.writeHeader(200);
  // writeHeader() fixes the fields as they stand at that moment; later edits are accepted without
  // an error but never reach the wire.
  w.header().set("X-After", "2");
  EXPECT_EQ(finished(w), "HTTP/1.1 200 OK\r\nX-Before: 1\r\nDate: D\r\nContent-Length: 0\r\n\r\n");
}

TEST(ResponseWriter, DeclaredLengthRefusesOverlongWrites) {
  ResponseWriter w(facts());
  w.header().set("Content-Length", "5");
  w.writeHeader(200);
  // 3 of the 5 declared bytes are used here. The next write would make 6, so not even the two
  // bytes that still fit are sent.
  EXPECT_TRUE(w.write("abc"));
  EXPECT_FALSE(w.write("def"));  // crosses the length: refused whole
  EXPECT_EQ(finished(w), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: D\r\n\r\nabc");
  EXPECT_NE(w.written(), w.declaredLength());  // so the connection is not kept
}

TEST(ResponseWriter, ConnectionFields) {
  RequestFacts keep10 = facts("GET", 0);
  // An HTTP/1.0 connection persists only if the reply says so, hence the explicit keep-alive. It
  // also needs a known length, which the two buffered bytes give.
  keep10.wants10KeepAlive = true;
  keep10.wantsClose = false;
  ResponseWriter a(keep10);
  a.write("hi");
  EXPECT_EQ(finished(a),
            "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nhi");
  EXPECT_FALSE(a.closeAfterReply());

  ResponseWriter b(keep10);  // unknown length: no Connection field, closed after the body
  b.write(std::string(3000, 'x'));
  EXPECT_EQ(finished(b), "HTTP/1.0 200 OK\r\nDate: D\r\n\r\n" + std::string(3000, 'x'));
  EXPECT_TRUE(b.closeAfterReply());

  RequestFacts close11 = facts();
  // HTTP/1.1 persists by default, so here it is the close that has to be announced.
  close11.wantsClose = true;
  ResponseWriter c(close11);
  EXPECT_EQ(finished(c),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.closeAfterReply());
}

TEST(ResponseWriter, UnreadBodyLimitClosesTheConnection) {
  RequestFacts withBody = facts("POST");
  withBody.declaredLength = 300000;
  ResponseWriter w(withBody);
  w.header().set("Connection", "keep-alive");
  w.finish();
  // The response is finished but its head is still open to change: the outcome of reading the
  // request body comes in through applyUnreadBodyCheck(). Here it replaces the handler's
  // keep-alive with close, so the bytes must be taken after that call, with wire() and not a
  // second finish().
  ASSERT_TRUE(w.outgoing().readBodyFirst);
  w.applyUnreadBodyCheck(true, false);
  EXPECT_EQ(wire(w),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(w.bodyLimitHit());
  EXPECT_TRUE(w.closeAfterReply());
}

// A body source held in memory. next() shows what is left without consuming it, and advance()
// moves on by the amount the reader took, so a reader may take less than it was offered.
class StringSource : public http::BodySource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  Piece next() override {
    // At the end a default Piece, with no bytes set, is returned; an empty string gives this at
    // once.
    if (at_ >= s_.size()) return {};
    Piece p;
    p.kind = Piece::Kind::bytes;
    // The view points into s_, so it is valid only while this source lives.
    p.bytes = std::string_view(s_).substr(at_);
    return p;
  }
  void advance(std::int64_t n) override { at_ += static_cast<std::size_t>(n); }

 private:
  std::string s_;
  std::size_t at_ = 0;
};

TEST(ResponseWriter, CopiedBodyWithoutLengthIsChunkedFrom512Bytes) {
  ResponseWriter small(facts());
  // 511 bytes end before the 512 threshold, so the full length is known and can be announced. The
  // limit of 1 << 20 is well above both bodies and does not cut them.
  small.copyFrom(std::make_shared<StringSource>(std::string(511, 's')), 1 << 20);
  EXPECT_EQ(finished(small),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 511\r\n\r\n" + std::string(511, 's'));

  ResponseWriter big(facts());
  // Once 512 bytes are read the head is committed as chunked: 200 in hex is those 512, and 58 is
  // the remaining 88.
  big.copyFrom(std::make_shared<StringSource>(std::string(600, 'b')), 1 << 20);
  EXPECT_EQ(finished(big),
            "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" +
                std::string(512, 'b') + "\r\n58\r\n" + std::string(88, 'b') + "\r\n0\r\n\r\n");
}

TEST(ResponseWriter, CopiedBodyWithLengthIsReadWhenSmallAndLeftToTheConnectionWhenLarge) {
  // A small body goes with the head as bytes; a large one, all of it, is left
  // to the connection's file transmission.
  for (std::size_t size : {std::size_t(600), std::size_t(16384)}) {
    ResponseWriter w(facts());
    w.header().set("Content-Length", std::to_string(size));
    w.writeHeader(200);
    w.copyFrom(std::make_shared<StringSource>(std::string(size, 'f')), size);
    w.finish();
    const auto& segments = w.outgoing().segments;
    // ASSERT rather than EXPECT, because the next line indexes the first segment.
    ASSERT_EQ(segments.size(), 1u) << size;
    EXPECT_EQ(segments[0].view(), std::string(size, 'f'));
    EXPECT_EQ(w.written(), static_cast<std::int64_t>(size));
  }
  ResponseWriter w(facts());
  // One byte over 16384, the largest size read into memory above. The segment now carries the
  // source and its limit instead of bytes.
  w.header().set("Content-Length", "16385");
  w.writeHeader(200);
  w.copyFrom(std::make_shared<StringSource>(std::string(16385, 'f')), 16385);
  w.finish();
  const auto& segments = w.outgoing().segments;
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_TRUE(segments[0].source);
  EXPECT_EQ(segments[0].limit, 16385);
  EXPECT_EQ(w.written(), 0);  // counted when sent
}

TEST(ResponseWriter, CopiedBodyShorterThanItsLengthIsSentAsFarAsItGoes) {
  ResponseWriter w(facts());
  w.header().set("Content-Length", "600");
  w.writeHeader(200);
  // The head is already fixed at 600 when the source runs dry after 100 bytes, so it goes out
  // unchanged and nothing is padded.
  w.copyFrom(std::make_shared<StringSource>(std::string(100, 'f')), 600);
  EXPECT_EQ(finished(w),
            "HTTP/1.1 200 OK\r\nContent-Length: 600\r\nDate: D\r\n\r\n" + std::string(100, 'f'));
  EXPECT_EQ(w.written(), 100);  // fewer than announced: the connection closes
}

// A head learned before answers only a fresh response to a plain GET of
// HTTP/1.1 that keeps the connection: each row breaks one of those.
TEST(ResponseWriter, TakesPreparedRefusesAllButAFreshPlainGet) {
  // request alters the facts before the writer is built, handler acts on the writer afterwards,
  // and what names the row in a failure message.
  struct Row {
    const char* what;
    std::function<void(RequestFacts&)> request;
    std::function<void(ResponseWriter&)> handler;
    bool takes;
  };
  // A generic lambda, so the same no-op converts to both function types.
  const auto none = [](auto&) {};
  const Row rows[] = {
      {"a fresh GET of HTTP/1.1", none, none, true},
      {"HEAD", [](RequestFacts& f) { f.method = "HEAD"; }, none, false},
      {"POST", [](RequestFacts& f) { f.method = "POST"; }, none, false},
      {"HTTP/1.0", [](RequestFacts& f) { f.minor = 0; }, none, false},
      {"HTTP/2.0", [](RequestFacts& f) { f.major = 2, f.minor = 0; }, none, false},
      {"Connection: close", [](RequestFacts& f) { f.wantsClose = true; }, none, false},
      {"a body announced", [](RequestFacts& f) { f.declaredLength = 10; }, none, false},
      {"a chunked body", [](RequestFacts& f) { f.declaredLength = -1; }, none, false},
      {"100-continue watched", [](RequestFacts& f) { f.watchContinue = true; }, none, false},
      {"a field set", none, [](ResponseWriter& w) { w.header().set("X-A", "1"); }, false},
      {"the status set", none, [](ResponseWriter& w) { w.writeHeader(200); }, false},
      {"bytes written", none, [](ResponseWriter& w) { w.write("x"); }, false},
  };
  for (const Row& r : rows) {
    // Starting from HTTP/1.1 facts leaves wantsClose false even in the HTTP/1.0 row, so that row
    // is refused for its version alone.
    RequestFacts f = facts();
    r.request(f);
    ResponseWriter w(f);
    r.handler(w);
    EXPECT_EQ(w.takesPrepared(), r.takes) << r.what;
  }
}

}  // namespace

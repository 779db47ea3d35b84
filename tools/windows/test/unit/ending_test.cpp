// The end of a response decided from what the writer and the sending say:
// the request's version and Connection tokens, the body's framing, the bytes
// held back, the request body left unread, and failures.
#include "http/protocol/ending.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "http/protocol/response.hpp"

namespace {

using http::Ending;

// The flags go to endingOf directly, with no writer or sending involved, so a failure here points
// at the decision itself. The ResponseEnd tests below reach the same function through responseEnd
// and rejectionEnd.
TEST(EndingOf, OneDecisionForEveryResponse) {
  using http::Ending;
  // The four flags stand in the order in which the call below passes them to endingOf. They are
  // filled in by position, so reordering them would silently change what each row means.
  struct Row {
    bool keepable, answerFailed, lingers, heldBack;
    Ending ending;
  };
  // Read together, the rows give a precedence: a failed answer cancels lingering, lingering beats
  // held bytes, and held bytes beat a plain close. So 0,0,1,1 lingers, while 0,1,1,1 ends as
  // heldBack.
  const Row rows[] = {
      {true, false, false, false, Ending::keep},
      {false, false, false, false, Ending::close},
      // The last bytes held back leave with the end of the stream.
      {false, false, false, true, Ending::heldBack},
      // Input left unread or framing in doubt: the client gets time to read.
      {false, false, true, false, Ending::linger},
      {false, false, true, true, Ending::linger},
      // A failed handler or expectation closes at once, but never drops held bytes.
      {false, true, true, false, Ending::close},
      {false, true, true, true, Ending::heldBack},
      {false, true, false, false, Ending::close},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(http::endingOf({r.keepable, r.answerFailed, r.lingers, r.heldBack}), r.ending)
        << r.keepable << r.answerFailed << r.lingers << r.heldBack;
  }
}

// One response from request to end: the request's facts, the handler that writes the response, the
// outcome of sending it, and the two answers expected. The sending is simulated by the outcome
// alone, so a row can pair a handler with a failure that it did not cause.
struct EndRow {
  const char* what;
  int minor;              // HTTP/1.minor
  const char* method;     // of the request
  bool wantsClose;        // the request's Connection tokens ask for a close
  bool wants10KeepAlive;  // an HTTP/1.0 request's ask to keep it
  std::function<void(http::ResponseWriter&)> handler;
  http::SendOutcome sent;
  // The expected result of keepAfter, kept apart from the ending because the two can differ: the
  // row "handler failed" has true here and still ends in a close.
  bool keeps;
  Ending ending;
};

// Starts from a default outcome and marks it complete. The cutShort row uses the default as it is
// and expects a close, so a row about anything else has to start from here.
http::SendOutcome sentWhole(bool heldBack = false) {
  http::SendOutcome s;
  s.complete = true;
  s.heldBack = heldBack;
  return s;
}

// The announced length matches the five bytes written, so the framing gives no reason to close and
// the rest of the row decides.
void fiveBytes(http::ResponseWriter& w) {
  w.header().set("Content-Length", "5");
  w.write("hello");
}

// Each outcome below departs from a whole sending in the one respect that its row is about,
// sometimes with bytes held back as well, so that a wrong ending can be traced to one cause.
TEST(ResponseEnd, KeepsOnlyWhatTheResponseAndItsRequestAllow) {
  http::SendOutcome failedWrite = sentWhole();
  failedWrite.writeFailed = true;
  http::SendOutcome cutShort;
  http::SendOutcome abandoned = sentWhole();
  abandoned.bodyAbandoned = true;
  http::SendOutcome doubtful = sentWhole(true);
  doubtful.doubtful = true;
  http::SendOutcome handlerFailed = sentWhole();
  handlerFailed.answerFailed = true;
  http::SendOutcome handlerFailedHeld = sentWhole(true);
  handlerFailedHeld.answerFailed = true;
  http::SendOutcome heldButFailed = sentWhole(true);
  heldButFailed.writeFailed = true;
  // Copied from the failed one, then writeFailed is cleared again, so that the missing completion
  // is the one thing that keeps the held bytes from being sent.
  http::SendOutcome heldButShort = heldButFailed;
  heldButShort.writeFailed = false;
  heldButShort.complete = false;

  const EndRow rows[] = {
      {"1.1, length as announced", 1, "GET", false, false, fiveBytes, sentWhole(), true,
       Ending::keep},
      {"1.1, chunked", 1, "GET", false, false, [](auto& w) { w.write("hello"); }, sentWhole(), true,
       Ending::keep},
      {"1.0 asking to keep, length", 0, "GET", false, true, fiveBytes, sentWhole(), true,
       Ending::keep},
      {"1.0, body to the close", 0, "GET", true, false, [](auto& w) { w.write("hello"); },
       sentWhole(), false, Ending::close},
      {"1.1 Connection: close, held back", 1, "GET", true, false, fiveBytes, sentWhole(true), false,
       Ending::heldBack},
      {"held back, the send failed", 1, "GET", true, false, fiveBytes, heldButFailed, false,
       Ending::close},
      {"held back, cut short", 1, "GET", true, false, fiveBytes, heldButShort, false,
       Ending::close},
      {"the handler's Connection: close", 1, "GET", false, false,
       [](auto& w) {
         w.header().set("Connection", "close");
         fiveBytes(w);
       },
       sentWhole(), false, Ending::close},
      {"shorter than announced", 1, "GET", false, false,
       [](auto& w) {
         // Ten bytes are announced and five written. The client would go on waiting for the other
         // five on a kept connection, so the row expects a close even though the sending reports
         // itself whole.
         w.header().set("Content-Length", "10");
         w.write("hello");
       },
       sentWhole(), false, Ending::close},
      {"HEAD announces a length it does not send", 1, "HEAD", false, false,
       [](auto& w) { w.header().set("Content-Length", "10"); }, sentWhole(), true, Ending::keep},
      {"304 announces a length it does not send", 1, "GET", false, false,
       [](auto& w) {
         // A 304 has no body, so the ten announced bytes must not be counted as missing, unlike in
         // the row "shorter than announced".
         w.header().set("Content-Length", "10");
         w.writeHeader(304);
       },
       sentWhole(), true, Ending::keep},
      {"not sent whole", 1, "GET", false, false, fiveBytes, cutShort, false, Ending::close},
      {"a send failed", 1, "GET", false, false, fiveBytes, failedWrite, false, Ending::close},
      {"request body abandoned", 1, "GET", false, false, fiveBytes, abandoned, false,
       Ending::linger},
      {"request body past its allowance", 1, "GET", false, false,
       [](auto& w) {
         // Here the reason to linger comes from the writer and not from the outcome. The outcome
         // also has bytes held back, so the row shows lingering winning over them on this path
         // too.
         w.requestTooLarge();
         fiveBytes(w);
       },
       sentWhole(true), false, Ending::linger},
      {"framing in doubt (the parser asks for a close)", 1, "GET", true, false, fiveBytes, doubtful,
       false, Ending::linger},
      {"handler failed", 1, "GET", false, false, fiveBytes, handlerFailed, true, Ending::close},
      {"handler failed, held back", 1, "GET", true, false, fiveBytes, handlerFailedHeld, false,
       Ending::heldBack},
  };
  for (const EndRow& r : rows) {
    // The Connection wishes are set as ready flags, so nothing here depends on how the header's
    // tokens are read.
    http::RequestFacts facts;
    facts.method = r.method;
    facts.minor = r.minor;
    facts.wantsClose = r.wantsClose;
    facts.wants10KeepAlive = r.wants10KeepAlive;
    http::ResponseWriter w(facts);
    r.handler(w);
    // The response is finished before keepAfter and responseEnd look at the writer, because a body
    // shorter than its announced length can be told only once no more writes will follow.
    w.finish();
    // keepAfter speaks of the response and its request alone; a failed
    // answer is never kept all the same.
    EXPECT_EQ(http::keepAfter(w, r.sent), r.keeps) << r.what;
    EXPECT_EQ(http::endingOf(http::responseEnd(w, r.sent)), r.ending) << r.what;
  }
}

TEST(ResponseEnd, RejectedHeadLingersOnlyWhenTooLarge) {
  using http::Rejection;
  for (const Rejection r : {Rejection::closeSilently, Rejection::generic400, Rejection::tooLarge431,
                            Rejection::unsupportedTransferEncoding501, Rejection::version505,
                            Rejection::missingHost400, Rejection::malformedHost400}) {
    // The expected value is worked out from the loop variable, so a new rejection added to the
    // list is expected to close unless this condition is widened.
    EXPECT_EQ(http::endingOf(http::rejectionEnd(r)),
              r == Rejection::tooLarge431 ? Ending::linger : Ending::close)
        << static_cast<int>(r);
  }
}

}  // namespace

// The one decision at the end of every response: keep the connection, or how
// to end it. Pure: the connection gathers what it knows and carries out the
// answer in its one teardown.
#pragma once

#include "http/protocol/request.hpp"

namespace http {

class ResponseWriter;

/// How a connection goes on after a response.
enum class Ending {
  keep,      ///< the next request is read
  close,     ///< closed at once
  heldBack,  ///< the bytes held back leave with the end of the stream, then closed
  linger,    ///< the sending side is shut down, and the close waits while the client reads
};

/// What decides the end of a response.
struct ResponseEnd {
  bool keepable = false;      ///< the response and its request allow the connection to be kept
  bool answerFailed = false;  ///< a handler or an expectation failed: no lingering
  bool lingers = false;       ///< input may be left unread, or the request's framing was doubtful
  bool heldBack = false;      ///< the response went whole with its last bytes held back
};

/// The one decision at the end of every response, whichever path sent it.
Ending endingOf(const ResponseEnd& end);

/// What the connection knows of a response's sending besides its writer.
struct SendOutcome {
  bool complete = false;      ///< the response went whole
  bool writeFailed = false;   ///< a send to the socket failed
  bool answerFailed = false;  ///< the handler or the request's expectation failed
  bool doubtful = false;      ///< the request's framing may be read otherwise by another peer
  bool bodyAbandoned =
      false;              ///< the request body was left unread beyond what is read after a response
  bool heldBack = false;  ///< the last bytes were sent held back for the end of the stream
};

/// Whether the response and its request allow the connection to be kept.
bool keepAfter(const ResponseWriter& writer, const SendOutcome& sent);
/// What decides the end of the response that `writer` holds.
ResponseEnd responseEnd(const ResponseWriter& writer, const SendOutcome& sent);
/// What decides the end after a head that was rejected, its reply sent.
ResponseEnd rejectionEnd(Rejection rejection);

}  // namespace http

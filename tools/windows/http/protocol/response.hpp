// The response writer: what a handler uses to answer one request. It records
// the header set, the status and the body; the connection sends the result
// after the handler returns, so a slow client never holds a handler.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/protocol/date.hpp"
#include "http/protocol/headers.hpp"
#include "http/protocol/request.hpp"
#include "http/protocol/spare_block.hpp"

namespace host {
class File;
}

namespace http {

/// A failure inside a handler; the connection logs it and closes.
class HandlerFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A body pulled piece by piece by the connection: bytes, or regions of an
/// open file that can go out by the system's file transmission.
class BodySource {
 public:
  struct Piece {
    enum class Kind { bytes, file, end, failed };
    Kind kind = Kind::end;
    std::string_view bytes;      ///< for bytes; valid until the next call
    host::File* file = nullptr;  ///< for file
    std::int64_t offset = 0;     ///< for file
    std::int64_t length = 0;     ///< for file
  };
  virtual ~BodySource() = default;
  /// The next piece. After a file piece the caller reports what it sent with
  /// advance(); a file piece is complete only when all its bytes went out.
  virtual Piece next() = 0;
  virtual void advance(std::int64_t sent) = 0;
};

/// A source over `length` bytes of `file` from `offset`.
std::shared_ptr<BodySource> fileRegion(std::shared_ptr<host::File> file, std::int64_t offset,
                                       std::int64_t length);

/// What the response writer needs to know of its request.
struct RequestFacts {
  std::string method;
  int major = 1, minor = 1;
  bool wantsClose = false;
  bool wants10KeepAlive = false;  ///< version 1.0 whose first Connection value holds keep-alive
  std::int64_t declaredLength = 0;
  bool watchContinue = false;  ///< the body is watched for "100-continue"

  static RequestFacts of(const Request& request);
  bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
};

/// What the commit of a response fixed besides its header text. A response
/// answered from a learned head takes over the state of the one it was learned
/// from whole.
struct CommitState {
  int status = 0;
  std::int64_t declaredLength = -1;
  bool closeAfterReply = false;
  bool chunked = false;
  bool operator==(const CommitState&) const = default;
};

/// The head the general path wrote for a response, kept to send the same
/// response again with only its date new.
struct PreparedHead {
  CommitState state;
  std::string text;        ///< status line, fields and the blank line
  std::size_t dateAt = 0;  ///< where the date's value starts in `text`
};

/// The header section fixed by the commit, and the body after it.
struct Outgoing {
  /// One piece of the body after the header: framed bytes, or a source that
  /// sends at most `limit` bytes unframed.
  struct Segment {
    Segment() = default;
    Segment(std::string b, std::shared_ptr<BodySource> s, std::int64_t l)
        : bytes(std::move(b)), source(std::move(s)), limit(l) {}

    std::string bytes;
    std::shared_ptr<BodySource> source;
    std::int64_t limit = 0;
    /// In place of `bytes`: bytes that `holder` keeps alive, sent without a copy.
    std::shared_ptr<const void> holder;
    std::string_view held;
    /// The open file that `held` was read from, where it was one (kept alive
    /// by `holder`), and where in it `held` starts.
    host::File* heldFile = nullptr;
    std::int64_t heldOffset = 0;

    std::string_view view() const { return holder ? held : std::string_view(bytes); }
    /// Owned bytes that more framed bytes may join.
    bool takesMoreBytes() const { return !source && !holder; }
  };

  bool committed = false;
  Headers headers;  ///< the committed header set, dropped fields already removed
  // Fields the commit adds; an empty one is not sent.
  std::array<char, httpDateLength> date{};
  bool hasDate = false;
  std::string contentLength;
  std::string_view connection, transferEncoding;  ///< literals
  bool readBodyFirst = false;  ///< the unread request body is to be read before sending
  // Mostly one or two segments, in a block the thread reuses.
  std::vector<Segment, SpareAllocator<Segment, 2 * sizeof(Segment)>> segments;
  /// In place of all the above: a head learned before, which `preparedHolder` keeps alive.
  const PreparedHead* prepared = nullptr;
  std::shared_ptr<const void> preparedHolder;
};

class ResponseWriter {
 public:
  explicit ResponseWriter(RequestFacts facts);

  /// The handler header set; edits after the status is set have no effect
  /// when the set was asked for before.
  Headers& header();
  /// Sets the status once; a code outside 100-999 is a handler failure.
  void writeHeader(int code);
  /// Writes body bytes; false when refused (status without body, or beyond the declared length).
  bool write(std::string_view data);
  /// Copies at most `limit` bytes from `source`. Within a known length a small
  /// body is read at once to leave with the head and a larger one is left to
  /// the connection; otherwise the first 512 bytes pass through write(), and
  /// the rest goes out unbuffered when the framing allows.
  void copyFrom(std::shared_ptr<BodySource> source, std::int64_t limit);
  /// Called once the handler has returned: status 200 if unset, flush, end a chunked body.
  void finish();

  /// Whether the response may be one learned before: nothing set or written
  /// yet, and a request (a GET of HTTP/1.1 that keeps the connection, without
  /// a body) to which the commit adds only the date and perhaps a length.
  bool takesPrepared() const;
  /// The head as committed, with the place of its date, when the response is
  /// one that answerPrepared() can repeat: a body of the length announced (or
  /// none, for a status that has none), a kept connection, no framing.
  std::optional<PreparedHead> learnedHead() const;
  /// Answers with `head`, learned from the same response to a request that
  /// takesPrepared() allowed too, and `body`; `holder` keeps both alive.
  /// `bodyFile`, where given, is the open file whose bytes `body` is, whole.
  void answerPrepared(std::shared_ptr<const void> holder, const PreparedHead& head,
                      std::string_view body, host::File* bodyFile = nullptr);

  int status() const { return state_.status; }
  const RequestFacts& facts() const { return facts_; }
  std::int64_t declaredLength() const { return state_.declaredLength; }
  std::int64_t written() const { return written_; }
  bool closeAfterReply() const { return state_.closeAfterReply; }
  bool bodyLimitHit() const { return limitHit_; }
  bool chunked() const { return state_.chunked; }

  // For the connection.
  Outgoing& outgoing() { return out_; }
  /// Result of reading the unread request body before sending: `limitHit`
  /// when more than the allowance remained, `failed` when reading failed.
  void applyUnreadBodyCheck(bool limitHit, bool failed);
  /// The status line and header section, once the commit is complete.
  std::string headerBytes() const;
  /// The same bytes written into `out`, which keeps its room.
  void headerBytes(std::string& out) const;
  /// Bytes that a body source really sent.
  void addSent(std::int64_t n) { written_ += n; }
  /// The request body has been read to its end (by the connection itself).
  void requestBodyRead();
  /// Marks the response close-after-reply with the unread-body limit hit.
  void requestTooLarge();

 private:
  void setStatus(int code);
  /// The handler's own headers, as the handler sees them.
  Headers& handlerView();
  void flushBuffer();
  void piece(std::string_view bytes);
  void commit(std::string_view p);

  RequestFacts facts_;
  Headers handlerHeaders_;
  std::optional<Headers> snapshot_;
  bool headerAsked_ = false;
  // The snapshot took the handler's headers; the handler gets a copy back
  // only if it asks for them again.
  bool handlerHeadersTaken_ = false;
  CommitState state_;
  std::int64_t written_ = 0;
  std::string buffer_;
  bool handlerDone_ = false;
  bool limitHit_ = false;
  Outgoing out_;
};

#ifdef DEVSERVER_CHECK_LEARNED_HEADS
/// Test builds answer each request that a learned head answers by the
/// general path as well, into `general`: this stops the process when the
/// head that path makes differs from `learned` but for its date.
void checkLearnedHead(ResponseWriter& general, const PreparedHead& learned, std::string_view what);
#endif

/// Sets the plain-text headers and status and writes the message and a line
/// feed; nothing may be written after it.
void plainTextError(ResponseWriter& w, std::string_view message, int code);

/// The exact bytes sent for a rejected head: status line, two fields, empty
/// line, body without line ending; empty for closeSilently.
std::string_view rejectionReply(Rejection rejection);

/// The plain-text error "404 page not found".
void notFound(ResponseWriter& w);

}  // namespace http

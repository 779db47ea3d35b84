// Request heads: a pure parser from the bytes a connection has buffered to a
// request or a rejection (whose fixed replies are the response module's). No
// sockets here, so every rule can be tested with plain byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/headers.hpp"
#include "sizes.hpp"

namespace http {

/// Bytes a request head may take from the connection, read-ahead included.
inline constexpr std::size_t headBudget = sizes::headBudget;

/// A parsed request. Its text fields are views into the bytes it was parsed
/// from (the connection's input, where the head stays for the whole exchange)
/// or into text the request holds itself; keepBytes() makes it independent of
/// the input, for when that may move or go.
struct Request {
  std::string_view method;
  std::string_view target;  ///< as received
  std::string_view path;    ///< percent-decoded; "*" for the target "*"; empty for an authority
  std::string_view escapedPath;  ///< as sent, bytes a path may not carry unescaped escaped
  std::string_view rawQuery;     ///< after the first "?", not decoded
  std::string_view targetHost;   ///< host[:port] of an absolute URI or authority, as sent
  std::string_view protocol;     ///< e.g. "HTTP/1.1"
  int major = 1;
  int minor = 1;
  RequestHeaders headers;  ///< without Host, Transfer-Encoding, and Content-Length when chunked
  std::string_view host;   ///< targetHost, else the Host field
  std::int64_t declaredLength = 0;        ///< 0 no body, >0 Content-Length, -1 unknown (chunked)
  bool wantsClose = false;                ///< the client asks to close after the response
  bool chunked = false;                   ///< the body has the chunked coding
  std::vector<std::string> trailerNames;  ///< names a chunked body announces in Trailer
  /// Content-Length came with chunked: a peer that frames by the length reads
  /// a different request, so wantsClose is set as well and the close lingers.
  bool lengthWithChunked = false;
  /// Transfer-Encoding on HTTP/1.0: ignored for framing, but a peer that took
  /// it for chunked reads another request, so wantsClose is set and the close lingers.
  bool ignoredTransferEncoding = false;

  Request() = default;
  /// A copy's views point into its own held text, or where the original's
  /// point outside the request.
  Request(const Request& other);
  Request& operator=(const Request& other);
  // Moving keeps every view valid: held text lives in nodes that move along.
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;

  bool atLeast(int wantMajor, int wantMinor) const {
    return major > wantMajor || (major == wantMajor && minor >= wantMinor);
  }

  /// Takes a copy of the head it was parsed from, so that its views no longer
  /// depend on those bytes.
  void keepBytes();
  /// Keeps `text` for as long as the request lives; the view is of the kept text.
  std::string_view hold(std::string text);
  /// The bytes of the head the views point into (set by the parser).
  void setHead(std::string_view head) { head_ = head; }

 private:
  template <typename Each>
  void forEachView(Each each);

  std::string_view head_;
  // Text the views point into that is not the head's: decoded or escaped
  // paths that differ from the target, folded values, a copy of the head.
  // A list, so that what is held never moves.
  std::forward_list<std::string> held_;
};

/// Why a head was not accepted; each but closeSilently has a fixed reply.
enum class Rejection {
  closeSilently,  ///< nothing to answer: no byte of a head, or a read failure
  generic400,
  tooLarge431,  ///< followed by a lingering close
  unsupportedTransferEncoding501,
  version505,
  missingHost400,
  malformedHost400,
};

/// How the input ends beyond the bytes given.
enum class InputEnd {
  open,          ///< more bytes may come
  endOfStream,   ///< the client ended the stream
  readFailed,    ///< reading failed
  budgetUsedUp,  ///< headBudget bytes have been taken for this head
};

/// Where an incomplete parse stopped; hand it back with the grown buffer so
/// that bytes are scanned once however the head is split.
struct HeadProgress {
  std::size_t lineStart = 0;  ///< offset of the first line not yet complete
  std::size_t scanned = 0;    ///< bytes before this offset hold no further LF
  std::size_t lines = 0;      ///< complete lines checked so far
};

struct HeadContext {
  bool afterPost = false;  ///< the previous request on the connection was a POST
  InputEnd end = InputEnd::open;
  HeadProgress progress;  ///< from the previous incomplete result on the same bytes
};

struct HeadResult {
  enum class Status { complete, incomplete, rejected };
  Status status = Status::incomplete;
  Request request;           ///< when complete
  std::size_t consumed = 0;  ///< when complete: bytes of the head, skipped CR/LF included
  Rejection rejection = Rejection::closeSilently;  ///< when rejected
  HeadProgress progress;                           ///< when incomplete
};

/// Parses the head at the start of `bytes`, the connection's buffered input.
/// Lines are checked as soon as they are complete, so a bad request line is
/// rejected without waiting for the rest of the head. A complete request's
/// views point into `bytes` until Request::keepBytes().
HeadResult parseRequestHead(std::string_view bytes, const HeadContext& context = {});

/// Percent-escapes a decoded path: letters, digits and -_.~$&+,/:;=@ stay,
/// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string escapePath(std::string_view path);

}  // namespace http

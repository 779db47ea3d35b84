/*
 * Turns what a handler writes into a response head and an ordered list of output segments, without
 * sending any of it here. Setting the status takes a snapshot of the headers, writes gather in a
 * buffer, and the first flush, oversized write or finish commits the head, which settles whether
 * the body is counted, chunked or ended by closing. An unread request body can hold the Connection
 * decision open until applyUnreadBodyCheck, so that call has to come before headerBytes. finish
 * comes last, because it flushes what remains and ends a chunked body. A finished head can also be
 * learned and replayed for an equal answer with a new date, as the plain error texts do.
 */
#include "http/protocol/response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/file.hpp"
#include "http/protocol/date.hpp"
#include "http/protocol/request.hpp"
#include "http/protocol/status.hpp"
#include "sizes.hpp"

namespace http {

using namespace std::string_view_literals;

namespace {

// A body that still fits here when the handler finishes gets its Content-Length counted; one that
// outgrows it commits the head before its size is known.
constexpr std::size_t responseBufferSize = sizes::responseBuffer;
// Bytes that copyFrom reads ahead when it cannot rely on an announced length, so that a short
// source can still end up wholly in the buffer and be counted.
constexpr std::size_t firstCopiedBytes = sizes::firstCopied;
constexpr std::size_t copyBufferSize = sizes::writerCopy;

// A cursor over one range of a file. next() only describes what is left and moves nothing;
// advance() shifts both numbers together, so offset 100 with 50 left becomes 120 with 30 left
// after 20 bytes are sent.
class FileRegion : public BodySource {
 public:
  FileRegion(std::shared_ptr<host::File> file, std::int64_t offset, std::int64_t length)
      : file_(std::move(file)), offset_(offset), left_(length) {}
  Piece next() override {
    if (left_ <= 0) return {};
    Piece p;
    p.kind = Piece::Kind::file;
    // A borrowed pointer, kept valid by this source's share of the file: whoever uses the piece
    // later has to keep the source alive too.
    p.file = file_.get();
    p.offset = offset_;
    p.length = left_;
    return p;
  }
  void advance(std::int64_t sent) override {
    offset_ += sent;
    left_ -= sent;
  }

 private:
  std::shared_ptr<host::File> file_;
  std::int64_t offset_, left_;
};

// All `size` bytes of a source when its file holds them in memory, with that
// file and where in it they start; no bytes otherwise.
std::string_view heldBytes(BodySource& source, std::int64_t size, host::File*& file,
                           std::int64_t& offset) {
  // This only looks at the piece and does not advance the source, so after an empty result the
  // caller can still read the same bytes from it.
  const BodySource::Piece p = source.next();
  if (p.kind != BodySource::Piece::Kind::file || !p.file->holdsBytes() || p.length < size) {
    return {};
  }
  const std::string_view all = p.file->heldBytes();
  // The negative test comes first so that both casts are exact, and two non-negative 64-bit values
  // cannot overflow the unsigned sum. Offset 90 and size 20 in a file of 100 bytes give 110, so
  // nothing is returned.
  if (p.offset < 0 ||
      static_cast<std::uint64_t>(p.offset) + static_cast<std::uint64_t>(size) > all.size()) {
    return {};
  }
  file = p.file;
  offset = p.offset;
  return all.substr(static_cast<std::size_t>(p.offset), static_cast<std::size_t>(size));
}

// Reads up to `size` bytes from a source synchronously; -1 when it failed first.
std::int64_t readSome(BodySource& source, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    BodySource::Piece p = source.next();
    if (p.kind == BodySource::Piece::Kind::end) break;
    if (p.kind == BodySource::Piece::Kind::failed) return got > 0 ? std::int64_t(got) : -1;
    if (p.kind == BodySource::Piece::Kind::bytes) {
      // The piece may be larger than the room left. The source is advanced by what was copied, so
      // the remainder is there for the next call.
      const std::size_t n = std::min(size - got, p.bytes.size());
      std::copy_n(p.bytes.data(), n, out + got);
      got += n;
      source.advance(static_cast<std::int64_t>(n));
      continue;
    }
    // Compared as 64-bit values before narrowing, so a region longer than size_t can express is
    // cut to the room left and not truncated.
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(p.length, static_cast<std::int64_t>(size - got)));
    std::int64_t n = p.file->readAt(out + got, want, p.offset);
    // A file that ends before its region does (n == 0) counts as an end, not a failure. After
    // either, bytes already read are still reported.
    if (n <= 0) return got > 0 ? std::int64_t(got) : (n == 0 ? 0 : -1);
    got += static_cast<std::size_t>(n);
    source.advance(n);
  }
  return static_cast<std::int64_t>(got);
}

}  // namespace

std::shared_ptr<BodySource> fileRegion(std::shared_ptr<host::File> file, std::int64_t offset,
                                       std::int64_t length) {
  return std::make_shared<FileRegion>(std::move(file), offset, length);
}

RequestFacts RequestFacts::of(const Request& r) {
  RequestFacts f;
  f.method = r.method;
  f.major = r.major;
  f.minor = r.minor;
  f.wantsClose = r.wantsClose;
  // Asked for HTTP/1.0 only, where staying open has to be requested; later versions stay open by
  // default. A request with an ignored Transfer-Encoding is refused this, since its connection has
  // to close.
  f.wants10KeepAlive = r.major == 1 && r.minor == 0 && !r.ignoredTransferEncoding &&
                       hasToken(r.headers.get("Connection"), "keep-alive");
  f.declaredLength = r.declaredLength;
  return f;
}

ResponseWriter::ResponseWriter(RequestFacts facts) : facts_(std::move(facts)) {}

Headers& ResponseWriter::header() {
  // Room for the fields a file response sets, grown once instead of field by
  // field; made when a handler first asks, which an answer learned before never does.
  if (!headerAsked_ && !handlerHeadersTaken_) handlerHeaders_.reserve(8);
  // Tells setStatus that the handler may hold or change these fields, so a snapshot has to be
  // split off. Without it, commit takes handlerHeaders_ directly.
  headerAsked_ = true;
  return handlerView();
}

// Undoes the move made by setStatus, and only when the fields are asked for again: they are copied
// back from the snapshot, so later changes by the handler do not reach the head that the status
// fixed.
Headers& ResponseWriter::handlerView() {
  if (handlerHeadersTaken_) {
    handlerHeaders_ = *snapshot_;
    handlerHeadersTaken_ = false;
  }
  return handlerHeaders_;
}

void ResponseWriter::writeHeader(int code) {
  setStatus(code);
}

void ResponseWriter::setStatus(int code) {
  // Checked before the test for an earlier status, so an invalid code throws even when the call
  // would otherwise be ignored.
  if (code < 100 || code > 999) {
    throw HandlerFailure("invalid WriteHeader code " + std::to_string(code));
  }
  // The first status wins; later ones change nothing. write, copyFrom and finish rely on this when
  // they supply 200 themselves.
  if (state_.status != 0) return;
  state_.status = code;
  // The fields are moved, not copied, and the flag records that handlerHeaders_ no longer has them
  // until handlerView brings them back.
  if (headerAsked_) {
    snapshot_ = std::move(handlerHeaders_);
    handlerHeaders_.clear();
    handlerHeadersTaken_ = true;
  }
  Headers& h = snapshot_ ? *snapshot_ : handlerHeaders_;
  if (const Headers::Values lengths = h.values("Content-Length"); !lengths.empty()) {
    const std::string& v = lengths[0];
    std::int64_t n = 0;
    // Eighteen digits stay below the 64-bit limit, so the sum below cannot overflow. "042"
    // announces 42, while "", "12a" or a 19-digit value is dropped as if no length had been set.
    // Only the first value is looked at.
    bool ok = !v.empty() && v.size() <= 18;
    for (char c : v) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      for (char c : v) n = n * 10 + (c - '0');
      state_.declaredLength = n;
    } else {
      h.remove("Content-Length");
    }
  }
}

// Accepts body bytes and returns false when they are refused: the status allows no body, or they
// would exceed the announced length. For HEAD they are accepted and counted, but piece() and
// flushBuffer() do not send them.
bool ResponseWriter::write(std::string_view data) {
  if (state_.status == 0) setStatus(200);
  if (data.empty()) return true;
  if (!statusAllowsBody(state_.status)) return false;
  // Counted before the limit is tested, so an excess write is dropped whole and later ones fail as
  // well. With 10 announced and 8 written, a write of 5 brings the count to 13 and none of the 5
  // is kept.
  written_ += static_cast<std::int64_t>(data.size());
  if (state_.declaredLength != -1 && written_ > state_.declaredLength) return false;
  // Runs at most twice, since a flush leaves the buffer empty. With a buffer of 10 holding 3, a
  // write of 20 first fills 7 and flushes; the other 13 still exceed the empty buffer and go out
  // as one piece.
  while (data.size() > responseBufferSize - buffer_.size()) {
    if (buffer_.empty()) {
      piece(data);  // a large write into an empty buffer goes out as one piece
      return true;
    }
    const std::size_t n = responseBufferSize - buffer_.size();
    buffer_.append(data.substr(0, n));
    data.remove_prefix(n);
    flushBuffer();
  }
  buffer_.append(data);
  return true;
}

// Sends up to `limit` bytes of a source by the cheapest way the framing allows: handed over whole
// as a segment, taken from memory, or read and passed through write() when the bytes need chunk
// framing or must only be counted for HEAD.
void ResponseWriter::copyFrom(std::shared_ptr<BodySource> source, std::int64_t limit) {
  if (limit <= 0) return;
  if (state_.status == 0) setStatus(200);
  // The whole limit has to fit in what is still announced: with 100 announced and 30 written, 70
  // qualifies and 71 takes the general way below.
  if (state_.declaredLength != -1 && statusAllowsBody(state_.status) && facts_.method != "HEAD"sv &&
      limit <= state_.declaredLength - written_) {
    // An announced length needs no framing: a small body is read now and
    // leaves with the head in one send; a larger one is left to the
    // connection, which sends it by the system's file transmission and counts
    // it as accepted when it has really gone out.
    flushBuffer();
    // The flush commits only if the buffer held something, so a body that starts here needs its
    // own commit. Both come before any segment is added, which keeps earlier writes ahead of the
    // source.
    if (!out_.committed) commit({});
    if (limit > static_cast<std::int64_t>(sizes::smallBody)) {
      out_.segments.push_back({{}, std::move(source), limit});
      return;
    }
    host::File* file = nullptr;
    std::int64_t offset = 0;
    if (const std::string_view held = heldBytes(*source, limit, file, offset); !held.empty()) {
      // A file held in memory: its bytes go out from there, kept alive by the source.
      Outgoing::Segment segment;
      segment.held = held;
      segment.heldFile = file;
      segment.heldOffset = offset;
      segment.holder = std::move(source);
      out_.segments.push_back(std::move(segment));
      written_ += limit;
      return;
    }
    if (out_.segments.empty() || !out_.segments.back().takesMoreBytes()) {
      out_.segments.push_back({});
    }
    std::string& bytes = out_.segments.back().bytes;
    const std::size_t old = bytes.size();
    // Grown first so the source is read straight into place, then cut back to what arrived. A
    // short or failed read leaves written_ below the announced length, and learnedHead then
    // refuses the response.
    bytes.resize(old + static_cast<std::size_t>(limit));
    const std::int64_t got = readSome(*source, bytes.data() + old, static_cast<std::size_t>(limit));
    bytes.resize(old + static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
    written_ += std::max<std::int64_t>(got, 0);
    return;
  }
  std::int64_t copied = 0;
  if (!out_.committed) {
    char first[firstCopiedBytes];
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(limit, firstCopiedBytes));
    const std::int64_t got = readSome(*source, first, want);
    if (got > 0 && !write(std::string_view(first, static_cast<std::size_t>(got)))) return;
    // Fewer bytes than the array holds means the source ended, failed or met the limit. Nothing is
    // flushed here, so a body still in the buffer can get its counted length in finish.
    if (got < static_cast<std::int64_t>(firstCopiedBytes)) return;
    copied = got;
  }
  flushBuffer();
  // Has to come before the test below, because state_.chunked is decided by the commit.
  if (!out_.committed) commit({});
  const std::int64_t rest = limit - copied;
  if (rest <= 0) return;
  // Without chunk framing the source can be handed on as it is. Chunked bodies need a size before
  // each piece, so they are copied through write() instead.
  if (!state_.chunked && statusAllowsBody(state_.status) && facts_.method != "HEAD"sv) {
    out_.segments.push_back({{}, std::move(source), rest});
    return;
  }
  std::string buf(copyBufferSize, '\0');
  std::int64_t left = rest;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, copyBufferSize));
    const std::int64_t got = readSome(*source, buf.data(), want);
    if (got <= 0) return;
    if (!write(std::string_view(buf.data(), static_cast<std::size_t>(got)))) return;
    left -= got;
    if (got < static_cast<std::int64_t>(want)) return;
  }
}

void ResponseWriter::finish() {
  // Set before the flush: commit reads it to know that the bytes it is given are the whole body
  // and can be counted.
  handlerDone_ = true;
  if (state_.status == 0) setStatus(200);
  flushBuffer();
  if (!out_.committed) commit({});
  // The zero-size chunk that ends the body. commit leaves chunked unset for HEAD and for statuses
  // without a body, so those get no terminator.
  if (state_.chunked) out_.segments.push_back({"0\r\n\r\n", nullptr, 0});
}

void ResponseWriter::flushBuffer() {
  if (buffer_.empty()) return;
  // The commit sees the buffered bytes to count them, and it has to run before the next test,
  // which depends on the framing it chooses.
  if (!out_.committed) commit(buffer_);
  if (!state_.chunked && facts_.method != "HEAD"sv &&
      (out_.segments.empty() || !out_.segments.back().takesMoreBytes())) {
    // Unframed bytes that start a segment: the buffer itself becomes it.
    out_.segments.push_back({std::move(buffer_), nullptr, 0});
    // A moved-from string has no specified content, so it is emptied explicitly before it serves
    // as the buffer again.
    buffer_.clear();
    return;
  }
  // The bytes are swapped out while piece() reads them, then the string is swapped back so that
  // its capacity is reused for later writes.
  std::string pending;
  pending.swap(buffer_);
  piece(pending);
  buffer_.swap(pending);
  buffer_.clear();
}

// Needs at least one byte: an empty chunk would read as the end of the body. write() and
// flushBuffer() both return early when they have nothing to pass on.
void ResponseWriter::piece(std::string_view bytes) {
  if (!out_.committed) commit(bytes);
  if (facts_.method == "HEAD"sv) return;
  std::string framed;
  if (state_.chunked) {
    // Room for 16 hexadecimal digits, CR, LF and the final NUL, 19 bytes in all. A piece of 26
    // bytes is framed as "1a", CR LF, the bytes, CR LF.
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    framed.reserve(bytes.size() + 24);
    framed += size;
    framed.append(bytes);
    framed += "\r\n";
  } else {
    framed.assign(bytes);
  }
  if (!out_.segments.empty() && out_.segments.back().takesMoreBytes()) {
    out_.segments.back().bytes += framed;
  } else {
    out_.segments.push_back({std::move(framed), nullptr, 0});
  }
}

// Settles the head once; callers test out_.committed first. `p` holds the body bytes known so far,
// which are the whole body only when the handler is done.
void ResponseWriter::commit(std::string_view p) {
  out_.committed = true;
  // The snapshot taken at the status is read nowhere after the commit, so it
  // is moved rather than copied.
  out_.headers = snapshot_ ? std::move(*snapshot_) : handlerHeaders_;
  Headers& h = out_.headers;
  const bool head = facts_.method == "HEAD"sv;
  const bool bodyAllowed = statusAllowsBody(state_.status);

  // Automatic length for a body that the handler finished within the buffer.
  if (handlerDone_ && bodyAllowed && !h.has("Content-Length") && (!head || !p.empty())) {
    // Nothing was flushed before the commit, so "hello" followed by finish gives a length of 5 and
    // an empty GET body gives 0. A HEAD for which nothing was written gets no length, since 0
    // might not be the size a GET would have.
    state_.declaredLength = static_cast<std::int64_t>(p.size());
    out_.contentLength = std::to_string(p.size());
  }
  // An HTTP/1.0 connection can stay open only if the client can tell where the response ends: no
  // body, or a known length. A body of unknown length falls through to the close below.
  if (facts_.wants10KeepAlive && (head || state_.declaredLength != -1 || !bodyAllowed)) {
    if (!h.has("Connection")) out_.connection = "keep-alive";
  } else if (!facts_.atLeast11() || facts_.wantsClose) {
    state_.closeAfterReply = true;
  }
  if (h.get("Connection") == "close") state_.closeAfterReply = true;
  if (facts_.watchContinue) state_.closeAfterReply = true;  // its end has not been read
  // The unread request body is read (or given up) before the first byte goes
  // out; the connection does that I/O and reports back.
  out_.readBodyFirst =
      facts_.declaredLength != 0 && !state_.closeAfterReply && !facts_.watchContinue;

  if (!bodyAllowed) {
    h.remove("Content-Length");
    h.remove("Transfer-Encoding");
    if (state_.status == 304) h.remove("Content-Type");
  }
  // A Date set by the handler is kept. hasDate then stays false, and learnedHead refuses the
  // response because there is no date of ours to replace.
  if (!h.has("Date")) {
    const std::string_view now = httpDateView(static_cast<std::int64_t>(std::time(nullptr)));
    std::copy(now.begin(), now.end(), out_.date.begin());
    out_.hasDate = true;
  }

  // The order decides the framing. A body announced as 5000 bytes is sent plain on either version;
  // without a length, HTTP/1.1 gets chunks and HTTP/1.0 reads until the connection closes.
  if (head || !bodyAllowed) {
    // no body framing
  } else if (state_.declaredLength != -1) {
    // sent as it is
  } else if (facts_.atLeast11()) {
    state_.chunked = true;
    out_.transferEncoding = "chunked";
    h.remove("Content-Length");
  } else {
    state_.closeAfterReply = true;  // the body ends with the connection
  }
  // With a request body still to be read, the Connection field stays undecided, because reading it
  // may fail or pass the limit; the check then has to be made once the outcome is known.
  if (!out_.readBodyFirst) applyUnreadBodyCheck(false, false);
}

// Once the body's end has been read, a later commit need not close the connection on its account.
void ResponseWriter::requestBodyRead() {
  facts_.watchContinue = false;
}

void ResponseWriter::requestTooLarge() {
  state_.closeAfterReply = true;
  limitHit_ = true;
  // After the status this changes only the handler's copy, not the snapshot. closeAfterReply still
  // gets the close into an HTTP/1.1 head, through applyUnreadBodyCheck.
  if (!out_.committed) handlerView().set("Connection", "close");
}

// Called by commit when there is nothing to read first, otherwise with the outcome of the read. It
// may change the Connection field, so a head written out earlier would be out of date.
void ResponseWriter::applyUnreadBodyCheck(bool bodyLimitHit, bool failed) {
  if (out_.readBodyFirst) {
    out_.readBodyFirst = false;
    if (failed) state_.closeAfterReply = true;
    if (bodyLimitHit) {
      state_.closeAfterReply = true;
      limitHit_ = true;
      out_.headers.remove("Connection");
      out_.connection = "close";
    }
  }
  if (state_.closeAfterReply && !hasToken(out_.headers.get("Connection"), "close")) {
    out_.headers.remove("Connection");
    // An HTTP/1.1 client expects the connection to stay open unless told otherwise, so the close
    // is spelled out for it.
    if (facts_.atLeast11()) out_.connection = "close";
  }
}

std::string ResponseWriter::headerBytes() const {
  std::string out;
  headerBytes(out);
  return out;
}

void ResponseWriter::headerBytes(std::string& out) const {
  if (out_.prepared) {
    out = out_.prepared->text;
    const auto dateAt = static_cast<std::ptrdiff_t>(out_.prepared->dateAt);
    // Dates have one fixed length, so the new one overwrites the old in place and no other byte of
    // the learned text moves.
    std::copy(out_.date.begin(), out_.date.end(), out.begin() + dateAt);
    return;
  }
  char code[16];
  const std::size_t codeLength =
      static_cast<std::size_t>(std::to_chars(code, code + sizeof code, state_.status).ptr - code);
  const std::string_view codeText(code, codeLength);
  const std::string_view phrase = reasonPhrase(state_.status);
  const std::string_view date =
      out_.hasDate ? std::string_view(out_.date.data(), out_.date.size()) : std::string_view();
  const std::string_view added[][2] = {{"Date", date},
                                       {"Content-Length", out_.contentLength},
                                       {"Connection", out_.connection},
                                       {"Transfer-Encoding", out_.transferEncoding}};

  // Sized once, then written in place: values only get shorter when cleaned.
  std::size_t size = 9 + codeLength + 1 + (phrase.empty() ? 12 + codeLength : phrase.size()) + 4;
  // The 4 bytes are the colon, the space, CR and LF. This sum must stay an upper bound, because
  // put() does not check for room: whatever is newly written below has to be counted here too. For
  // 200 OK the start is 9 + 3 + 1 + 2 + 4 = 19, the last 4 covering the status line's end and the
  // blank line.
  for (const Headers::Field& f : out_.headers) size += f.name.size() + f.value.size() + 4;
  for (const auto& field : added) size += field[0].size() + field[1].size() + 4;
  out.resize(size);
  char* at = out.data();
  const auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(facts_.atLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ");
  put(codeText);
  *at++ = ' ';
  if (phrase.empty()) {
    put("status code ");
    put(codeText);
  } else {
    put(phrase);
  }
  put("\r\n");
  for (const Headers::Field& f : out_.headers) {
    // A name that is not a token would break the line's syntax, so the field is left out.
    // allTokens() spares the test of each name.
    if (!out_.headers.allTokens() && !isToken(f.name)) continue;
    put(f.name);
    put(": ");
    // The value without the spaces, tabs and line breaks around it, and with
    // those line breaks inside turned into spaces.
    std::string_view v = f.value;
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
    while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
    // A line break inside a value would otherwise end the field and start another. CR and LF each
    // become one space, so "a", CR LF, "b" is sent with two spaces between.
    for (const char c : v) *at++ = c == '\r' || c == '\n' ? ' ' : c;
    put("\r\n");
  }
  for (const auto& field : added) {
    if (field[1].empty()) continue;
    put(field[0]);
    put(": ");
    put(field[1]);
    put("\r\n");
  }
  put("\r\n");
  // Skipped fields and trimmed values leave unused room at the end, which is cut off here.
  out.resize(static_cast<std::size_t>(at - out.data()));
}

// True only for an untouched writer and a plain GET on HTTP/1.1 or a later 1.x. A learned head
// replaces everything, so fields already set would be lost, and a request that wants a close or
// has a body could need another Connection field.
bool ResponseWriter::takesPrepared() const {
  return state_.status == 0 && !out_.committed && buffer_.empty() && !snapshot_ &&
         handlerHeaders_.empty() && facts_.method == "GET"sv && facts_.major == 1 &&
         facts_.minor >= 1 && !facts_.wantsClose && !facts_.watchContinue &&
         facts_.declaredLength == 0;
}

std::optional<PreparedHead> ResponseWriter::learnedHead() const {
  // The body is the one announced, or there is none where the status allows none.
  const bool wholeBody = statusAllowsBody(state_.status) ? state_.declaredLength == written_
                                                         : written_ == 0;
  // Only a response that would come out the same next time qualifies: one that closes, is chunked,
  // waits for a request body or came up short depends on more than its text and status.
  if (!out_.committed || out_.prepared || !out_.hasDate || state_.closeAfterReply ||
      state_.chunked || out_.readBodyFirst || !wholeBody) {
    return std::nullopt;
  }
  PreparedHead head;
  head.state = state_;
  headerBytes(head.text);
  // The date the commit added is written after every field of the handler's.
  const std::string dateLine =
      "\r\nDate: " + std::string(out_.date.data(), out_.date.size()) + "\r\n";
  const std::size_t at = head.text.rfind(dateLine);
  if (at == std::string::npos) return std::nullopt;
  // CR, LF and "Date: " take 8 bytes, so this is the offset of the date's first character.
  head.dateAt = at + 8;
  return head;
}

// For a writer that takesPrepared() accepts. `holder` has to own both the head and the body, since
// only a pointer to the one and a view of the other are kept.
void ResponseWriter::answerPrepared(std::shared_ptr<const void> holder, const PreparedHead& head,
                                    std::string_view body, host::File* bodyFile) {
  // What the general path left for the response the head was learned from.
  state_ = head.state;
  written_ = static_cast<std::int64_t>(body.size());
  out_.committed = true;
  const std::string_view now = httpDateView(static_cast<std::int64_t>(std::time(nullptr)));
  std::copy(now.begin(), now.end(), out_.date.begin());
  out_.hasDate = true;
  if (!body.empty()) {
    Outgoing::Segment segment;
    segment.held = body;
    segment.holder = holder;
    segment.heldFile = bodyFile;
    out_.segments.push_back(std::move(segment));
  }
  out_.prepared = &head;
  out_.preparedHolder = std::move(holder);
}

namespace {

// An error text to a plain request is the same response each time but for its
// date: the last one a thread wrote is kept to answer the next.
struct PreparedError {
  std::string body;
  PreparedHead head;
};
// One per thread, so no lock is needed. Responses answered from it hold their own share, so
// replacing it does not free bytes they still refer to.
thread_local std::shared_ptr<const PreparedError> lastError;

void writePlainTextError(ResponseWriter& w, std::string_view message, int code) {
  Headers& h = w.header();
  // A length set for the body the handler meant to send would not match the message. It has to go
  // before writeHeader, which reads it.
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  // One write of the message and its line feed; a short one is put together
  // on the stack.
  std::array<char, 128> small;
  // Strictly smaller, to leave room for the line feed: 127 bytes fill the array with it, and 128
  // take the string.
  if (message.size() < small.size()) {
    std::copy(message.begin(), message.end(), small.begin());
    small[message.size()] = '\n';
    w.write(std::string_view(small.data(), message.size() + 1));
    return;
  }
  std::string body(message);
  body += '\n';
  w.write(body);
}

}  // namespace

#ifdef DEVSERVER_CHECK_LEARNED_HEADS
// Checks a learned head against one made by the general path for the same answer, and aborts with
// both texts printed when they differ.
void checkLearnedHead(ResponseWriter& general, const PreparedHead& learned, std::string_view what) {
  general.finish();
  const std::optional<PreparedHead> made = general.learnedHead();
  bool same = made && made->state == learned.state && made->dateAt == learned.dateAt &&
              made->text.size() == learned.text.size();
  if (same) {
    std::string text = learned.text;
    // The two may have been made in different seconds, so the date is made equal before the texts
    // are compared.
    std::copy_n(made->text.begin() + static_cast<std::ptrdiff_t>(made->dateAt), httpDateLength,
                text.begin() + static_cast<std::ptrdiff_t>(learned.dateAt));
    same = text == made->text;
  }
  if (!same) {
    std::fprintf(stderr, "a learned head differs from the general path's for %.*s:\n%s\n%s\n",
                 static_cast<int>(what.size()), what.data(), learned.text.c_str(),
                 made ? made->text.c_str() : "(none)");
    std::abort();
  }
}
#endif

void plainTextError(ResponseWriter& w, std::string_view message, int code) {
  // Asked before anything is written, because writing the error sets the status and the answer
  // would then be false.
  const bool plain = w.takesPrepared();
  if (plain && lastError) {
    const PreparedError& last = *lastError;
    // Equal size less the line feed plus a matching start means the same message: "no" matches a
    // kept body of 3 bytes that begins with "no".
    if (last.head.state.status == code && last.body.size() == message.size() + 1 &&
        std::string_view(last.body).starts_with(message)) {
#ifdef DEVSERVER_CHECK_LEARNED_HEADS
      ResponseWriter general(w.facts());
      writePlainTextError(general, message, code);
      checkLearnedHead(general, last.head, message);
#endif
      w.answerPrepared(lastError, last.head, last.body);
      return;
    }
  }
  writePlainTextError(w, message, code);
  if (plain) {
    // Nothing follows an error's text, so the response is finished here and
    // its head learned.
    w.finish();
    std::optional<PreparedHead> head = w.learnedHead();
    // learnedHead also accepts an empty body where the status allows none, as with 204. The kept
    // text would then be sent where it must not be, so the message has to have been written in
    // full.
    if (head && w.written() == static_cast<std::int64_t>(message.size()) + 1) {
      lastError = std::make_shared<const PreparedError>(
          PreparedError{std::string(message) + '\n', std::move(*head)});
    }
  }
}

void notFound(ResponseWriter& w) {
  plainTextError(w, "404 page not found", 404);
}

// The replies carry no Content-Length, so their body ends when the connection closes, which has to
// follow. The views are of string literals and stay valid for the whole program.
std::string_view rejectionReply(Rejection rejection) {
  switch (rejection) {
    case Rejection::closeSilently:
      return {};
    case Rejection::generic400:
      return "HTTP/1.1 400 Bad Request\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
             "400 Bad Request";
    case Rejection::tooLarge431:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
             "431 Request Header Fields Too Large";
    case Rejection::unsupportedTransferEncoding501:
      return "HTTP/1.1 501 Not Implemented\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
             "Unsupported transfer encoding";
    case Rejection::version505:
      return "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
             "505 HTTP Version Not Supported: unsupported protocol version";
    case Rejection::missingHost400:
      return "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
             "400 Bad Request: missing required Host header";
    case Rejection::malformedHost400:
      return "HTTP/1.1 400 Bad Request: malformed Host header\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
             "400 Bad Request: malformed Host header";
  }
  // Reached only for a value outside the enumerators. With no default label, a compiler can warn
  // when a new rejection has no case.
  return {};
}

}  // namespace http

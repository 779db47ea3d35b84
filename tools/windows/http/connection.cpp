#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <exception>
#ifdef _WIN32
#include <mswsock.h>
#endif
#include <memory>
#include <tuple>
#include <utility>

#include "host/file.hpp"
#include "host/host.hpp"
#include "http/body.hpp"
#include "http/input_buffer.hpp"
#include "http/log.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/status.hpp"

namespace http {

using namespace std::string_view_literals;

namespace {

using asio::ip::tcp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable_t<ConnectionExecutor>{});

constexpr std::size_t readChunk = 4096;
constexpr std::int64_t unreadBodyLimit = 262'144;
constexpr std::size_t optionsBodyLimit = 4096;
constexpr std::size_t traceLimit = 65'536;
constexpr auto lingerDelay = std::chrono::milliseconds(500);
// A send flag that holds bytes back for the next send or the shutdown, so
// that they leave in one packet; where the system has none, nothing is held.
#ifdef MSG_MORE
constexpr asio::socket_base::message_flags heldBack = MSG_MORE;
#else
constexpr asio::socket_base::message_flags heldBack = 0;
#endif

std::string addressText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// The size above which a body held in memory still goes from its file by the
// system's file transmission. The client then copies pages of the file cache
// rather than bytes this core has just written, which is dearer for it; below
// it the second system call costs more than that saves.
constexpr std::size_t heldSendFrom = 8192;

// Whether a held body goes from its file rather than from the bytes held. The
// choice is made once for the response, whichever path sends it, so that its
// bytes come from one source throughout. A closing response is held back for
// the shutdown and leaves from memory.
bool sendsFromFile(const Outgoing::Segment& segment, const ResponseWriter& writer) {
#ifdef _WIN32
  (void)segment, (void)writer;
  return false;  // TransmitFile completes through the I/O port
#else
  return segment.heldFile != nullptr && segment.held.size() > heldSendFrom &&
         !writer.closeAfterReply();
#endif
}

// Input of one short read, as a kept connection's next request mostly is.
constexpr std::size_t smallInput = 128;

class Connection {
 public:
  Connection(ConnectionSocket socket, const Handler& handler)
      : socket_(std::move(socket)), handler_(handler) {}

  // Serves requests while input comes. Between requests no coroutine waits: the read of idleWait
  // owns the connection, so an idle one holds this object, that read and the socket's own state.
  static Task<void> serve(std::unique_ptr<Connection> c);
  /// Starts serving a new connection: what it has already received is
  /// answered at once where that is simple.
  static void start(std::unique_ptr<Connection> c);

 private:
  // One request from its head to the end of its response: false once the
  // connection is closed. Its state lives in this call's frame, so between
  // requests the connection holds its socket and a small frame only.
  Task<bool> serveOne();
  static void idleWait(std::unique_ptr<Connection> c);
  static void startIdleRead(std::unique_ptr<Connection> c);
  struct IdleWake;

  // Most requests come whole into an idle connection, carry no body, and get
  // a response that the socket takes at once: they are answered in the read's
  // own completion, without starting a coroutine. Whatever has to wait, or
  // is not that simple, goes on in one.
  static void serveReady(std::unique_ptr<Connection> c);
  enum class Answer { notSimple, kept, closed, handedOff };
  /// Answers the first request of the input now if it is simple (nothing is
  /// used up otherwise); `c` is this connection, moved away when handed off.
  Answer answerNow(std::unique_ptr<Connection>& c);
  /// The rest of a response answerNow began: all of it when `sent` is npos,
  /// else what followed the first `sent` bytes of `head` and the body bytes.
  /// With a file source as the body, `sent` counts head bytes only and
  /// `bodySent` what went of the source.
  static Task<void> finishLater(std::unique_ptr<Connection> c, ResponseWriter writer,
                                std::string head, std::size_t sent, std::int64_t bodySent = 0);
  static Task<void> failLater(std::unique_ptr<Connection> c, ResponseWriter writer);
  static Task<void> lingerLater(std::unique_ptr<Connection> c);
  /// Runs the handler; false when it failed (and the failure is logged).
  bool runHandler(ResponseWriter& writer, Request& request);
  /// Whether the connection stays open after a response sent (`complete`) or not.
  bool keepAfter(const ResponseWriter& writer, bool complete) const;
  /// The client's address as the error log shows it.
  std::string clientText();

 private:
  // Reads more input: appends up to `max` bytes to in_; false at the end or on failure.
  Task<bool> readMore(std::size_t max = readChunk);
  void noteReadError(const asio::error_code& ec);
  /// Reads what a new connection has already received, without waiting.
  void takeArrived();
  /// After the read of an idle connection into idle_ (`n` bytes, `ec`): puts
  /// them in the input and, when they filled idle_, takes up to `max` in all
  /// of what else has arrived, without waiting. False when nothing came.
  bool tookIdleInput(const asio::error_code& ec, std::size_t n, std::size_t max);
  Task<bool> writeAll(std::string_view bytes);
  /// Writes `first` then `second` with one gathering send where the system allows.
  Task<bool> writeAll(std::string_view first, std::string_view second);
  /// What the socket takes of `first` then `second` at once, without waiting;
  /// on a failure writeFailed_ is set.
  std::size_t writeNow(std::string_view first, std::string_view second,
                       asio::socket_base::message_flags flags = 0);
  Task<void> lingeringClose();
  void closeNow();

  struct Discarded {
    std::int64_t bytes = 0;
    bool done = false;    // the body's end was reached
    bool failed = false;  // reading or framing failed
  };
  /// Reads and throws away up to `max` body bytes of the current request.
  Task<Discarded> discardBody(std::int64_t max);
  /// Closing the request body after the response (finishing a request).
  Task<void> closeBody(const Request& request);

  Task<bool> send(ResponseWriter& w);
  Task<bool> sendSource(BodySource& source, std::int64_t limit, std::int64_t& sent);
  /// One file transmission of file piece `p`, at most `most` of its `want`
  /// bytes; what went out is counted in `sent`, taken off `want` and reported
  /// to `source`.
  host::SendFileResult sendFilePart(BodySource& source, BodySource::Piece& p, std::int64_t& want,
                                    std::int64_t& sent, std::int64_t most);
  /// Whether `want` file bytes go out in parts; the first such body limits
  /// what waits unsent in the socket.
  bool inParts(std::int64_t want);
#ifndef _WIN32
  enum class SendNow { done, wait, failed };
  /// What the socket takes at once of `source`, up to `limit` (`sent`
  /// counting); `wait` when the rest needs room or a copy, which sendSource
  /// then sends from where this stopped.
  SendNow sendSourceNow(BodySource& source, std::int64_t limit, std::int64_t& sent);
  /// Sends `head`, then the held bytes of `segment` from their file, as far
  /// as the socket takes them now; the count sent.
  std::size_t sendHeldNow(std::string_view head, const Outgoing::Segment& segment);
#endif
  /// Sends the held bytes of `segment` from their file, from its byte `from` on.
  Task<bool> sendHeldFromFile(const Outgoing::Segment& segment, std::int64_t from);
#ifdef _WIN32
  /// Sends `length` bytes of an open file from `offset` with TransmitFile.
  Task<std::tuple<asio::error_code, std::size_t>> transmitFile(std::intptr_t file,
                                                               std::int64_t offset,
                                                               std::uint32_t length);
#endif

  // The members are packed so that an idle connection's object fits a
  // 192-byte allocation; the client's address is asked for only when logged.
  ConnectionSocket socket_;
  const Handler& handler_;
  InputBuffer<smallInput> in_;
  // The current request's body framing, which lives in serveOne's frame.
  BodyFraming* body_ = nullptr;
  // Offsets in in_, which never holds more than a head's budget and a read.
  std::uint32_t inStart_ = 0;  // bytes before this offset in in_ are used up
  bool readEnded_ = false;
  bool readFailed_ = false;
  // A head has been read: from then on a request waits for its first 4 bytes
  // like any idle connection's, where a new connection's first bytes are a head at once.
  bool answered_ = false;
  bool writeFailed_ = false;
  bool afterPost_ = false;  // the last request was a POST
  bool bodyAbandoned_ = false;
  bool unsentLimited_ = false;  // a large body has gone out in parts
  // An idle connection's read lands here: a short request (a load tool's, a
  // range request with its host and port) arrives in one read.
  std::array<char, 96> idle_;
};

template <typename Buffer>
std::string_view pending(const Buffer& in, std::size_t start) {
  return std::string_view(in.data(), in.size()).substr(start);
}

Task<bool> Connection::readMore(std::size_t max) {
  if (readEnded_ || readFailed_) co_return false;
  // Compact before growing, so a long-lived connection keeps a small buffer.
  if (inStart_ > 0) {
    in_.dropFront(inStart_);
    inStart_ = 0;
  }
  if (in_.empty()) {
    // An idle connection holds no buffer while it waits: it reads into the
    // little one inside the connection itself.
    in_.release();
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(idle_.data(), std::min(max, idle_.size())), asTuple);
    co_return tookIdleInput(ec, n, max);
  }
  const std::size_t old = in_.size();
  in_.resize(old + max);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.data() + old, max), asTuple);
  in_.resize(old + n);
  if (ec) {
    noteReadError(ec);
    co_return n > 0;
  }
  co_return true;
}

bool Connection::tookIdleInput(const asio::error_code& ec, std::size_t n, std::size_t max) {
  if (n == 0) {
    noteReadError(ec ? ec : asio::error::eof);
    return false;
  }
  // A read that filled the little buffer may have left more behind; one that
  // did not found nothing more to take, and its bytes need no larger buffer.
  if (n < idle_.size() || max <= n) {
    in_.assign(idle_.data(), n);
    return true;
  }
  in_.resize(max);
  std::copy_n(idle_.data(), n, in_.data());
  asio::error_code restError;
  const std::size_t rest = socket_.read_some(asio::buffer(in_.data() + n, max - n), restError);
  if (restError && restError != asio::error::would_block && restError != asio::error::try_again) {
    noteReadError(restError);
  }
  in_.resize(n + rest);
  return true;
}

void Connection::takeArrived() {
  in_.resize(readChunk);
  asio::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(in_.data(), readChunk), ec);
  in_.resize(n);
  if (n == 0) in_.release();
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) noteReadError(ec);
}

void Connection::noteReadError(const asio::error_code& ec) {
  if (ec == asio::error::eof) {
    readEnded_ = true;
  } else {
    readFailed_ = true;
  }
}

Task<bool> Connection::writeAll(std::string_view bytes) {
  co_return co_await writeAll(bytes, {});
}

std::size_t Connection::writeNow(std::string_view first, std::string_view second,
                                 asio::socket_base::message_flags flags) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                                  asio::buffer(second.data(), second.size())};
  asio::error_code ec;
  const std::size_t sent = socket_.send(buffers, flags, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) writeFailed_ = true;
  return sent;
}

Task<bool> Connection::writeAll(std::string_view first, std::string_view second) {
  if (writeFailed_) co_return false;
  std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                            asio::buffer(second.data(), second.size())};
  // The socket is non-blocking: what it takes at once leaves without a trip
  // through the event loop; only the rest waits for room.
  std::size_t sent = writeNow(first, second);
  if (writeFailed_) co_return false;
  for (asio::const_buffer& b : buffers) {
    const std::size_t k = std::min(sent, b.size());
    b += k;
    sent -= k;
  }
  if (asio::buffer_size(buffers) == 0) co_return true;
  auto [waitError, n] = co_await asio::async_write(socket_, buffers, asTuple);
  if (waitError) writeFailed_ = true;
  co_return !waitError;
}

void Connection::closeNow() {
  asio::error_code ec;
  socket_.close(ec);
}

Task<void> Connection::lingeringClose() {
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_after(lingerDelay);
  co_await timer.async_wait(asTuple);
  closeNow();
}

Task<Connection::Discarded> Connection::discardBody(std::int64_t max) {
  Discarded d;
  if (!body_) {
    d.done = true;
    co_return d;
  }
  while (d.bytes < max) {
    if (body_->done()) break;
    if (body_->failed()) {
      d.failed = true;
      co_return d;
    }
    std::string_view avail = pending(in_, inStart_);
    if (!avail.empty()) {
      BodyFraming::Step s = body_->feed(avail, static_cast<std::size_t>(max - d.bytes));
      inStart_ += static_cast<std::uint32_t>(s.consumed);
      d.bytes += static_cast<std::int64_t>(s.data);
      if (s.consumed > 0) continue;
    }
    if (body_->done() || d.bytes >= max) break;
    if (!co_await readMore()) {
      d.failed = true;
      co_return d;
    }
  }
  d.done = body_->done();
  d.failed = body_->failed();
  co_return d;
}

Task<void> Connection::closeBody(const Request& request) {
  if (!body_ || body_->done() || body_->failed()) co_return;
  const bool lengthFramed = body_->remaining() >= 0;
  if (request.wantsClose && lengthFramed) co_return;
  if (lengthFramed && body_->remaining() > unreadBodyLimit) {
    bodyAbandoned_ = true;
    co_return;
  }
  Discarded d = co_await discardBody(unreadBodyLimit);
  if (d.bytes == unreadBodyLimit) bodyAbandoned_ = true;
}

#ifdef _WIN32
Task<std::tuple<asio::error_code, std::size_t>> Connection::transmitFile(std::intptr_t file,
                                                                         std::int64_t offset,
                                                                         std::uint32_t length) {
  return asio::async_initiate<decltype(asTuple), void(asio::error_code, std::size_t)>(
      [this, file, offset, length](auto handler) {
        asio::windows::overlapped_ptr op(socket_.get_executor(), std::move(handler));
        OVERLAPPED* at = op.get();
        at->Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
        at->OffsetHigh = static_cast<DWORD>(offset >> 32);
        const BOOL ok = ::TransmitFile(socket_.native_handle(), reinterpret_cast<HANDLE>(file),
                                       length, 0, at, nullptr, 0);
        const DWORD error = ::GetLastError();
        if (!ok && error != ERROR_IO_PENDING) {
          op.complete(asio::error_code(static_cast<int>(error), asio::system_category()), 0);
        } else {
          // Completes through the I/O completion port, even when it finished at once.
          op.release();
        }
      },
      asTuple);
}
#endif

host::SendFileResult Connection::sendFilePart(BodySource& source, BodySource::Piece& p,
                                              std::int64_t& want, std::int64_t& sent,
                                              std::int64_t most) {
  const host::SendFileResult r =
      host::sendFileChunk(static_cast<std::uintptr_t>(socket_.native_handle()), *p.file, p.offset,
                          std::min(want, most));
  if (r.kind == host::SendFileResult::Kind::sent) {
    sent += r.count;
    want -= r.count;
    p.offset += r.count;
    source.advance(r.count);
  }
  return r;
}

// A large file body goes out a part at a time, each once little of the last
// still waits in the socket. The kernel then hands each part on at once from
// this thread, where a socket holding megabytes unsent hands them on later,
// as the client's acknowledgements come in, on the client's time; and bodies
// sent side by side take turns.
constexpr std::int64_t filePart = 256 << 10;
constexpr int unsentLimit = 64 << 10;

bool Connection::inParts(std::int64_t want) {
  if (want <= filePart) return false;
  if (!unsentLimited_) {
    host::limitUnsentBytes(static_cast<std::uintptr_t>(socket_.native_handle()), unsentLimit);
    unsentLimited_ = true;
  }
  return true;
}

Task<bool> Connection::sendSource(BodySource& source, std::int64_t limit, std::int64_t& sent) {
  // Only a system without file transmission copies through memory; the
  // buffer is made when first needed, so the frame stays small.
  std::unique_ptr<char[]> buf;
  constexpr std::size_t bufSize = 65536;
  while (sent < limit) {
    BodySource::Piece p = source.next();
    if (p.kind == BodySource::Piece::Kind::end || p.kind == BodySource::Piece::Kind::failed) {
      co_return false;
    }
    if (p.kind == BodySource::Piece::Kind::bytes) {
      std::string_view b =
          p.bytes.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                limit - sent, static_cast<std::int64_t>(p.bytes.size()))));
      if (!co_await writeAll(b)) co_return false;
      sent += static_cast<std::int64_t>(b.size());
      source.advance(static_cast<std::int64_t>(b.size()));
      continue;
    }
    std::int64_t want = std::min(p.length, limit - sent);
#ifdef _WIN32
    // The system's file transmission, completed through the socket's I/O port.
    while (want > 0) {
      const auto chunk = static_cast<std::uint32_t>(std::min<std::int64_t>(want, 1 << 30));
      auto [ec, n] = co_await transmitFile(p.file->nativeHandle(), p.offset, chunk);
      if (ec) {
        writeFailed_ = true;
        co_return false;
      }
      if (n == 0) co_return false;  // the file ended early
      const auto count = static_cast<std::int64_t>(n);
      sent += count;
      want -= count;
      p.offset += count;
      source.advance(count);
    }
    continue;
#endif
    bool useCopy = false;
    const bool parts = inParts(want);
    while (want > 0 && !useCopy) {
      switch (sendFilePart(source, p, want, sent, parts ? filePart : want).kind) {
        case host::SendFileResult::Kind::sent:
          if (parts && want > 0) {
            auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, asTuple);
            if (ec) {
              writeFailed_ = true;
              co_return false;
            }
          }
          break;
        case host::SendFileResult::Kind::wouldBlock: {
          auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, asTuple);
          if (ec) {
            writeFailed_ = true;
            co_return false;
          }
          break;
        }
        case host::SendFileResult::Kind::unsupported:
          useCopy = true;
          break;
        case host::SendFileResult::Kind::endOfFile:
          co_return false;
        case host::SendFileResult::Kind::failed:
          writeFailed_ = true;
          co_return false;
      }
    }
    if (want > 0 && !buf) buf = std::make_unique_for_overwrite<char[]>(bufSize);
    while (want > 0) {
      const auto n = p.file->readAt(buf.get(),
                                    static_cast<std::size_t>(std::min<std::int64_t>(
                                        want, static_cast<std::int64_t>(bufSize))),
                                    p.offset);
      if (n <= 0) co_return false;
      if (!co_await writeAll(std::string_view(buf.get(), static_cast<std::size_t>(n)))) {
        co_return false;
      }
      sent += n;
      want -= n;
      p.offset += n;
      source.advance(n);
    }
  }
  co_return true;
}

#ifndef _WIN32

std::size_t Connection::sendHeldNow(std::string_view head, const Outgoing::Segment& segment) {
  std::size_t sent = writeNow(head, {}, heldBack);
  if (writeFailed_ || sent < head.size()) return sent;
  const auto length = static_cast<std::int64_t>(segment.held.size());
  std::int64_t bodySent = 0;
  while (bodySent < length) {
    const host::SendFileResult r =
        host::sendFileChunk(static_cast<std::uintptr_t>(socket_.native_handle()), *segment.heldFile,
                            segment.heldOffset + bodySent, length - bodySent);
    if (r.kind != host::SendFileResult::Kind::sent) {
      if (r.kind == host::SendFileResult::Kind::failed) writeFailed_ = true;
      break;
    }
    bodySent += r.count;
  }
  return sent + static_cast<std::size_t>(bodySent);
}

Connection::SendNow Connection::sendSourceNow(BodySource& source, std::int64_t limit,
                                              std::int64_t& sent) {
  while (sent < limit) {
    BodySource::Piece p = source.next();
    if (p.kind == BodySource::Piece::Kind::end || p.kind == BodySource::Piece::Kind::failed) {
      return SendNow::failed;
    }
    if (p.kind == BodySource::Piece::Kind::bytes) {
      const std::string_view b =
          p.bytes.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                limit - sent, static_cast<std::int64_t>(p.bytes.size()))));
      const std::size_t n = writeNow(b, {});
      if (writeFailed_) return SendNow::failed;
      sent += static_cast<std::int64_t>(n);
      source.advance(static_cast<std::int64_t>(n));
      if (n < b.size()) return SendNow::wait;
      continue;
    }
    std::int64_t want = std::min(p.length, limit - sent);
    const bool parts = inParts(want);
    while (want > 0) {
      switch (sendFilePart(source, p, want, sent, parts ? filePart : want).kind) {
        case host::SendFileResult::Kind::sent:
          if (parts && want > 0) return SendNow::wait;
          break;
        case host::SendFileResult::Kind::wouldBlock:
        case host::SendFileResult::Kind::unsupported:
          return SendNow::wait;
        case host::SendFileResult::Kind::endOfFile:
          return SendNow::failed;
        case host::SendFileResult::Kind::failed:
          writeFailed_ = true;
          return SendNow::failed;
      }
    }
  }
  return SendNow::done;
}
#endif

Task<bool> Connection::sendHeldFromFile(const Outgoing::Segment& segment, std::int64_t from) {
  const auto length = static_cast<std::int64_t>(segment.held.size());
  while (from < length) {
    if (writeFailed_) co_return false;
    const host::SendFileResult r =
        host::sendFileChunk(static_cast<std::uintptr_t>(socket_.native_handle()), *segment.heldFile,
                            segment.heldOffset + from, length - from);
    switch (r.kind) {
      case host::SendFileResult::Kind::sent:
        from += r.count;
        break;
      case host::SendFileResult::Kind::wouldBlock: {
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, asTuple);
        if (ec) writeFailed_ = true;
        break;
      }
      case host::SendFileResult::Kind::unsupported:
        // Before the first byte the held bytes may stand in; after it they would join another
        // source.
        if (from == 0) co_return co_await writeAll(segment.held);
        co_return false;
      case host::SendFileResult::Kind::endOfFile:
        co_return false;
      case host::SendFileResult::Kind::failed:
        writeFailed_ = true;
        co_return false;
    }
  }
  co_return true;
}

Task<bool> Connection::send(ResponseWriter& w) {
  Outgoing& out = w.outgoing();
  if (!out.committed) co_return true;
  if (out.checkUnreadBody) {
    // The rest of the request body goes before the first response byte.
    bool limitHit = false, failed = false;
    if (body_ && !body_->done()) {
      if (body_->remaining() >= unreadBodyLimit) {
        limitHit = true;
      } else {
        // Reading one byte past the allowance hits the limit, even when that
        // byte was the body's last.
        Discarded d = co_await discardBody(unreadBodyLimit + 1);
        if (d.bytes > unreadBodyLimit) {
          limitHit = true;
        } else if (d.failed || !d.done) {
          failed = true;
        }
      }
    }
    w.applyUnreadBodyCheck(limitHit, failed);
  }
  const std::string head = w.headerBytes();
  // The header and the first bytes of the body leave in one write.
  std::size_t next = 0;
  if (!out.segments.empty() && !out.segments.front().source &&
      !sendsFromFile(out.segments.front(), w)) {
    if (!co_await writeAll(head, out.segments.front().view())) co_return false;
    next = 1;
  } else if (!co_await writeAll(head)) {
    co_return false;
  }
  for (; next < out.segments.size(); ++next) {
    Outgoing::Segment& s = out.segments[next];
    if (!s.source && sendsFromFile(s, w)) {
      if (!co_await sendHeldFromFile(s, 0)) co_return false;
      continue;
    }
    if (!s.source) {
      if (!co_await writeAll(s.view())) co_return false;
      continue;
    }
    std::int64_t sent = 0;
    const bool complete = co_await sendSource(*s.source, s.limit, sent);
    w.addSent(sent);
    if (!complete) co_return false;
  }
  co_return true;
}

// One block of a freed idle read is kept per thread: the connection whose
// read completed asks for one of the same size when it goes idle again.
thread_local SpareBlock spareIdleBlock;

// Its own allocator keeps the idle read out of Asio's per-thread block cache,
// whose blocks are sized for larger operations.
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(std::size_t n) {
    SpareBlock& spare = spareIdleBlock;
    if (spare.block && spare.size == n * sizeof(T)) {
      return static_cast<T*>(std::exchange(spare.block, nullptr));
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    SpareBlock& spare = spareIdleBlock;
    if (!spare.block) {
      spare.block = p;
      spare.size = n * sizeof(T);
      return;
    }
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const ExactAllocator<U>&) const {
    return true;
  }
};

struct Connection::IdleWake {
  std::unique_ptr<Connection> c;
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }
  void operator()(const asio::error_code& ec, std::size_t n) {
    if (!c->tookIdleInput(ec, n, readChunk)) {
      c->closeNow();
      return;
    }
    serveReady(std::move(c));
  }
};

void Connection::serveReady(std::unique_ptr<Connection> c) {
  // The handler's own failures are caught where it runs; what else can fail
  // here is an allocation. The connection is then dropped, as a coroutine
  // that failed would drop it, and the event loop and the accept loop go on.
  try {
    for (;;) {
      const std::size_t waiting = c->in_.size() - c->inStart_;
      if (waiting == 0 && !c->readEnded_ && !c->readFailed_) {
        idleWait(std::move(c));
        return;
      }
      if (waiting < 4 && c->answered_) break;
      switch (c->answerNow(c)) {
        case Answer::kept:
          continue;
        case Answer::closed:
        case Answer::handedOff:
          return;
        case Answer::notSimple:
          break;
      }
      break;
    }
    const ConnectionExecutor ex = c->socket_.get_executor();
    asio::co_spawn(ex, serve(std::move(c)), asio::detached);
  } catch (...) {
  }
}

Connection::Answer Connection::answerNow(std::unique_ptr<Connection>& c) {
  HeadContext context;
  context.afterPost = afterPost_;
  HeadResult head = parseRequestHead(pending(in_, inStart_), context);
  if (head.status != HeadResult::Status::complete) return Answer::notSimple;
  Request& request = head.request;
  if (request.declaredLength != 0 || request.chunked || request.ignoredTransferEncoding ||
      !request.headers.get("Expect").empty() ||
      (request.method == "OPTIONS"sv && request.target == "*")) {
    return Answer::notSimple;
  }
  inStart_ += static_cast<std::uint32_t>(head.consumed);
  answered_ = true;
  afterPost_ = request.method == "POST"sv;
  body_ = nullptr;  // no body: as good as one read to its end
  bodyAbandoned_ = false;
  const ConnectionExecutor ex = socket_.get_executor();

  ResponseWriter writer(RequestFacts::of(request));
  if (!runHandler(writer, request)) {
    asio::co_spawn(ex, failLater(std::move(c), std::move(writer)), asio::detached);
    return Answer::handedOff;
  }
  writer.finish();
  Outgoing& out = writer.outgoing();
  const bool bytesOnly =
      out.segments.empty() || (out.segments.size() == 1 && !out.segments[0].source);
#ifdef _WIN32
  const bool oneSource = false;  // file transmission completes through the I/O port
#else
  const bool oneSource = out.segments.size() == 1 && out.segments[0].source;
#endif
  if (!out.committed || out.checkUnreadBody || writeFailed_ || !(bytesOnly || oneSource)) {
    asio::co_spawn(ex, finishLater(std::move(c), std::move(writer), {}, std::string::npos),
                   asio::detached);
    return Answer::handedOff;
  }
  // The head is written into text this thread keeps for it.
  thread_local std::string headBytes;
  writer.headerBytes(headBytes);
  bool complete = false;
  // A response the connection closes after is held back for the shutdown
  // below, so that its last bytes and the end of the stream leave in one
  // packet and the client has one packet fewer to acknowledge.
  const bool closing = heldBack != 0 && writer.closeAfterReply();
  if (bytesOnly) {
    const std::string_view body =
        out.segments.empty() ? std::string_view() : out.segments[0].view();
#ifndef _WIN32
    const bool fromFile = !out.segments.empty() && sendsFromFile(out.segments[0], writer);
    const std::size_t sent = fromFile ? sendHeldNow(headBytes, out.segments[0])
                                      : writeNow(headBytes, body, closing ? heldBack : 0);
#else
    const std::size_t sent = writeNow(headBytes, body, closing ? heldBack : 0);
#endif
    if (!writeFailed_ && sent < headBytes.size() + body.size()) {
      asio::co_spawn(ex, finishLater(std::move(c), std::move(writer), std::move(headBytes), sent),
                     asio::detached);
      return Answer::handedOff;
    }
    complete = !writeFailed_;
  }
#ifndef _WIN32
  else {
    // The head, then the file by the system's file transmission, as far as
    // the socket takes them now. Where it can be, the head is held back for
    // the file's first bytes, so that both leave in one packet.
    const std::size_t sent = writeNow(headBytes, {}, heldBack);
    std::int64_t bodySent = 0;
    SendNow now = writeFailed_ ? SendNow::failed : SendNow::wait;
    if (!writeFailed_ && sent == headBytes.size()) {
      Outgoing::Segment& segment = out.segments[0];
      now = sendSourceNow(*segment.source, segment.limit, bodySent);
    }
    if (now == SendNow::wait) {
      asio::co_spawn(
          ex, finishLater(std::move(c), std::move(writer), std::move(headBytes), sent, bodySent),
          asio::detached);
      return Answer::handedOff;
    }
    writer.addSent(bodySent);
    complete = now == SendNow::done;
  }
#endif
  if (keepAfter(writer, complete)) return Answer::kept;
  if (writer.bodyLimitHit()) {
    asio::co_spawn(ex, lingerLater(std::move(c)), asio::detached);
    return Answer::handedOff;
  }
  if (closing && bytesOnly && !writeFailed_) {
    // Sends what was held back, and the end of the stream with it.
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  closeNow();
  return Answer::closed;
}

Task<void> Connection::finishLater(std::unique_ptr<Connection> c, ResponseWriter writer,
                                   std::string head, std::size_t sent, std::int64_t bodySent) {
  bool complete = false;
  Outgoing& out = writer.outgoing();
  if (sent == std::string::npos) {
    complete = co_await c->send(writer);
  } else if (out.segments.empty() || !out.segments[0].source) {
    const std::string_view body =
        out.segments.empty() ? std::string_view() : out.segments[0].view();
    const std::size_t inHead = std::min(sent, head.size());
    if (!out.segments.empty() && sendsFromFile(out.segments[0], writer)) {
      complete =
          co_await c->writeAll(std::string_view(head).substr(inHead)) &&
          co_await c->sendHeldFromFile(out.segments[0], static_cast<std::int64_t>(sent - inHead));
    } else {
      complete =
          co_await c->writeAll(std::string_view(head).substr(inHead), body.substr(sent - inHead));
    }
  } else {
    complete = co_await c->writeAll(std::string_view(head).substr(sent));
    if (complete) {
      Outgoing::Segment& segment = out.segments[0];
      complete = co_await c->sendSource(*segment.source, segment.limit, bodySent);
      writer.addSent(bodySent);
    }
  }
  if (!c->keepAfter(writer, complete)) {
    if (writer.bodyLimitHit()) {
      co_await c->lingeringClose();
    } else {
      c->closeNow();
    }
    co_return;
  }
  co_await serve(std::move(c));
}

Task<void> Connection::failLater(std::unique_ptr<Connection> c, ResponseWriter writer) {
  // What left the response buffer goes out; the connection closes at once.
  co_await c->send(writer);
  c->closeNow();
}

Task<void> Connection::lingerLater(std::unique_ptr<Connection> c) {
  co_await c->lingeringClose();
}

void Connection::idleWait(std::unique_ptr<Connection> c) {
  // An idle connection holds no input buffer while it waits.
  c->in_.release();
  c->inStart_ = 0;
#ifdef _WIN32
  startIdleRead(std::move(c));
#else
  // The reactor tries a read as soon as it is started, and right after a
  // response that try mostly finds nothing: the client has yet to see the
  // response. Started after the work already queued, it mostly finds the next
  // request there when the server is busy, and a system call is saved.
  const ConnectionExecutor ex = c->socket_.get_executor();
  asio::post(ex, [c = std::move(c)]() mutable { startIdleRead(std::move(c)); });
#endif
}

void Connection::startIdleRead(std::unique_ptr<Connection> c) {
  ConnectionSocket& socket = c->socket_;
  auto& idle = c->idle_;
  socket.async_read_some(asio::buffer(idle), IdleWake{std::move(c)});
}

void Connection::start(std::unique_ptr<Connection> c) {
  // Set once for the connection's life: writes and file sends go straight
  // to the socket and wait only when it is full; Asio's own operations do
  // not mind.
  asio::error_code ec;
  c->socket_.non_blocking(true, ec);
  // The first request has mostly come in with the connection: one read
  // takes it, with no wait through the event loop.
  c->takeArrived();
  serveReady(std::move(c));
}

Task<void> Connection::serve(std::unique_ptr<Connection> c) {
  // Reached through `self`: with `c->` in the loop, g++ 12 at -O2 built a
  // frame that trapped (an illegal instruction) on its first resume.
  Connection& self = *c;
  for (;;) {
    // Wait for the next request without a limit, until at least 4 bytes are there.
    while (self.answered_ && self.in_.size() - self.inStart_ < 4) {
      if (self.in_.size() == self.inStart_ && !self.readEnded_ && !self.readFailed_) {
        // Nothing of this frame is needed after it: the read owns the connection now.
        idleWait(std::move(c));
        co_return;
      }
      if (!co_await self.readMore()) {
        self.closeNow();
        co_return;
      }
    }
    if (!co_await self.serveOne()) co_return;
  }
}

std::string Connection::clientText() {
  asio::error_code ec;
  const tcp::endpoint peer = socket_.remote_endpoint(ec);
  return ec ? "unknown" : addressText(peer);
}

bool Connection::runHandler(ResponseWriter& writer, Request& request) {
  try {
    handler_(writer, request);
    return true;
  } catch (const std::exception& e) {
    std::string entry = "http: panic serving " + clientText() + ": " + e.what() + "\n";
    const std::string trace = "in the handler of " + request.method + " " + request.target + "\n";
    entry += trace.substr(0, traceLimit);
    logError(entry);
  } catch (...) {
    logError("http: panic serving " + clientText() + ": unknown failure\nin the handler of " +
             request.method + " " + request.target + "\n");
  }
  return false;
}

bool Connection::keepAfter(const ResponseWriter& writer, bool complete) const {
  if (writer.closeAfterReply() || !complete || writeFailed_ || bodyAbandoned_) return false;
  // A body shorter than its announced length leaves the client waiting for the rest.
  return writer.facts().method == "HEAD"sv || !statusAllowsBody(writer.status()) ||
         writer.declaredLength() == -1 || writer.written() == writer.declaredLength();
}

Task<bool> Connection::serveOne() {
  // Read one request head within its budget.
  HeadContext context;
  context.afterPost = afterPost_;
  // What is already buffered, however it came, counts in this head's budget.
  std::size_t taken = in_.size() - inStart_;
  const auto parse = [&] {
    // A head that fails once the budget is used up is too large, whatever else is wrong.
    if (taken >= headBudget) context.end = InputEnd::budgetUsedUp;
    return parseRequestHead(pending(in_, inStart_).substr(0, headBudget), context);
  };
  // Made in place when the head is all there, as it mostly is.
  HeadResult head = parse();
  for (; head.status == HeadResult::Status::incomplete; head = parse()) {
    context.progress = head.progress;
    if (taken >= headBudget) continue;
    const std::size_t before = in_.size() - inStart_;
    const bool more = co_await readMore(std::min(readChunk, headBudget - taken));
    const std::size_t after = in_.size() - inStart_;
    // readMore compacts the buffer; parse progress is relative to the pending bytes.
    taken += after - before;
    if (!more && after == before) {
      context.end = readFailed_ ? InputEnd::readFailed : InputEnd::endOfStream;
    }
  }
  if (head.status == HeadResult::Status::rejected) {
    std::string_view reply = rejectionReply(head.rejection);
    if (!reply.empty()) co_await writeAll(reply);
    if (head.rejection == Rejection::tooLarge431) {
      co_await lingeringClose();
    } else {
      closeNow();
    }
    co_return false;
  }
  inStart_ += static_cast<std::uint32_t>(head.consumed);
  answered_ = true;
  Request& request = head.request;
  afterPost_ = request.method == "POST"sv;
  // The preface announces an unknown length but carries no body to read.
  BodyFraming body(request.chunked ? -1 : std::max<std::int64_t>(request.declaredLength, 0));
  struct BodyInScope {
    BodyFraming*& slot;
    ~BodyInScope() { slot = nullptr; }
  } bodyInScope{body_};
  body_ = &body;
  bodyAbandoned_ = false;

  RequestFacts facts = RequestFacts::of(request);
  const std::string& expect = request.headers.get("Expect");
  bool expectationFailed = false;
  if (!expect.empty()) {
    const bool continueToken = hasToken(expect, "100-continue");
    if (!continueToken) {
      expectationFailed = true;
    } else if (request.atLeast(1, 1) && request.declaredLength != 0) {
      facts.watchContinue = true;
    }
  }

  ResponseWriter writer(facts);
  bool failedHandler = false;
  if (expectationFailed) {
    writer.header().set("Connection", "close");
    writer.writeHeader(417);
  } else if (request.method == "OPTIONS"sv && request.target == "*") {
    writer.header().set("Content-Length", "0");
    if (request.declaredLength != 0) {
      if (facts.watchContinue) {
        co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n");
      }
      Discarded d = co_await discardBody(optionsBodyLimit + 1);
      if (d.bytes > static_cast<std::int64_t>(optionsBodyLimit)) {
        writer.requestTooLarge();
      } else if (d.done) {
        writer.requestBodyRead();
      }
    }
  } else {
    failedHandler = !runHandler(writer, request);
  }

  if (failedHandler) {
    // What left the response buffer goes out; the connection closes at once.
    co_await send(writer);
    co_await closeBody(request);
    closeNow();
    co_return false;
  }

  writer.finish();
  bool complete = false;
  const Outgoing& out = writer.outgoing();
  if (out.committed && !out.checkUnreadBody && !writeFailed_ &&
      (out.segments.empty() || (out.segments.size() == 1 && !out.segments[0].source &&
                                !sendsFromFile(out.segments[0], writer)))) {
    // Most responses are a head and a few bytes that the socket takes at
    // once: sent here, without the general sending coroutine.
    const std::string head = writer.headerBytes();
    const std::string_view body =
        out.segments.empty() ? std::string_view() : out.segments[0].view();
    const std::size_t sent = writeNow(head, body);
    if (writeFailed_) {
      complete = false;
    } else if (sent == head.size() + body.size()) {
      complete = true;
    } else {
      const std::size_t inHead = std::min(sent, head.size());
      complete =
          co_await writeAll(std::string_view(head).substr(inHead), body.substr(sent - inHead));
    }
  } else {
    complete = co_await send(writer);
  }
  // Only a body left unread needs the closing coroutine.
  if (body_ && !body_->done() && !body_->failed()) co_await closeBody(request);
  if (expectationFailed) {
    closeNow();
    co_return false;
  }
  if (!keepAfter(writer, complete)) {
    if (writer.bodyLimitHit() || bodyAbandoned_ || request.lengthWithChunked ||
        request.ignoredTransferEncoding) {
      co_await lingeringClose();
    } else {
      closeNow();
    }
    co_return false;
  }
  co_return true;
}

}  // namespace

void serveConnection(ConnectionSocket socket, const Handler& handler) {
  Connection::start(std::make_unique<Connection>(std::move(socket), handler));
}

}  // namespace http

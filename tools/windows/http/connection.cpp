// One connection from its first byte to its close. A request is answered on
// one of two paths that keep the same rules:
// - at once, in the completion of the read that brought it, when it is plain
//   (no body, no expectation, not the server-wide OPTIONS) and the socket
//   takes the response whole: no coroutine is made (answerNow);
// - on a coroutine for every other request (serve, serveOne), and for the
//   rest of a response that the socket did not take at once (finishLater).
// Both start a request with beginRequest(), send it through one
// ResponseSerializer that sendStep() takes as far as the socket takes it and
// drive() carries on where it blocks, and end it with endingOf(), carried out
// by close().
#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <exception>
#ifdef _WIN32
#include <mswsock.h>
#endif
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "host/file.hpp"
#include "host/host.hpp"
#include "http/body.hpp"
#include "http/input_buffer.hpp"
#include "http/log.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/serializer.hpp"
#include "http/status.hpp"
#include "sizes.hpp"

namespace http {

using namespace std::string_view_literals;

Ending endingOf(const ResponseEnd& end) {
  if (end.keepable) return Ending::keep;
  if (end.lingers && !end.closeAtOnce) return Ending::linger;
  // Bytes held back leave with the end of the stream, before a close that
  // unread input would turn into a reset.
  if (end.heldBack) return Ending::shutdownThenClose;
  return Ending::close;
}

namespace {

using asio::ip::tcp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable_t<ConnectionExecutor>{});

constexpr std::int64_t unreadBodyLimit = 262'144;
constexpr std::size_t optionsBodyLimit = 4096;
constexpr std::size_t traceLimit = 65'536;
constexpr auto lingerDelay = std::chrono::milliseconds(500);
// A send flag that holds bytes back for the next send or the shutdown, so
// that they leave in one packet; where the system has none, nothing is held.
#ifdef MSG_MORE
constexpr asio::socket_base::message_flags holdBackFlag = MSG_MORE;
#else
constexpr asio::socket_base::message_flags holdBackFlag = 0;
#endif

std::string addressText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

enum class RequestKind { plain, serverOptions, expectation, withBody };

// Only a plain request may be answered in the read's completion.
RequestKind classify(const Request& r) {
  if (r.target.size() == 1 && r.target[0] == '*' && r.method == "OPTIONS"sv) {
    return RequestKind::serverOptions;
  }
  if (!r.headers.get("Expect").empty()) return RequestKind::expectation;
  if (r.declaredLength != 0 || r.chunked) return RequestKind::withBody;
  return RequestKind::plain;
}

// A request whose framing another peer may read otherwise: the connection
// ends after it, lingering, as for a body left unread.
bool doubtfulFraming(const Request& r) {
  return r.lengthWithChunked || r.ignoredTransferEncoding;
}

// What a step of sending says: all sent; the socket is full; the source's
// file piece must be copied, or (on Windows) transmitted, by the driver; or
// the response cannot be completed.
enum class Step { done, blocked, copy, transmit, failed };

class Connection {
 public:
  Connection(ConnectionSocket socket, const Handler& handler);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Starts serving a new connection: what it has already received is
  /// answered at once where that is simple.
  static void start(std::unique_ptr<Connection> c);
  ConnectionExecutor executor() { return socket_.get_executor(); }

 private:
  // Serves requests while input comes. Between requests no coroutine waits:
  // the read of idleWait owns the connection, so an idle one holds this
  // object, that read and the socket's own state.
  static Task<void> serve(std::unique_ptr<Connection> c);
  /// One request from its head to the end of its response. Its state lives in
  /// this call's frame, so between requests the connection holds none.
  Task<Ending> serveOne();
  static void idleWait(std::unique_ptr<Connection> c);
  static void startIdleRead(std::unique_ptr<Connection> c);
  struct IdleWake;

  // What a coroutine takes over when the socket does not take a response at once.
  struct Unsent {
    ResponseWriter writer;
    std::string head;
    ResponseSerializer serializer;
    Step step;
    bool closeAtOnce;
    bool doubtful;
  };
  enum class Outcome { notPlain, ended, handedOff };
  /// Answers the first request of the input now if it is plain (nothing is
  /// used up otherwise): `ending` says how the connection goes on, or
  /// `unsent` holds what is left to send.
  Outcome answerNow(Ending& ending, std::optional<Unsent>& unsent);
  static void serveReady(std::unique_ptr<Connection> c);
  static Task<void> finishLater(std::unique_ptr<Connection> c, Unsent unsent);
  /// Ends a connection that is not kept, as `ending` says.
  static void close(std::unique_ptr<Connection> c, Ending ending);
  static Task<void> lingerLater(std::unique_ptr<Connection> c);

  /// The bookkeeping of a head that has been read, on both paths.
  void beginRequest(const HeadResult& head);
  /// Runs the handler; false when it failed (and the failure is logged).
  bool runHandler(ResponseWriter& writer, Request& request);
  /// Whether the response and the request allow the connection to be kept.
  bool keepAfter(const ResponseWriter& writer, bool complete) const;
  ResponseEnd responseEnd(const ResponseWriter& writer, const ResponseSerializer& serializer,
                          bool complete, bool closeAtOnce, bool doubtful) const;
  /// The client's address as the error log shows it.
  std::string clientText();

  // Reads more input: appends up to `max` bytes to in_; false at the end or on failure.
  Task<bool> readMore(std::size_t max = sizes::readChunk);
  void noteReadError(const asio::error_code& ec);
  /// Reads what a new connection has already received, without waiting.
  void takeArrived();
  /// After the read of an idle connection into idle_ (`n` bytes, `ec`): puts
  /// them in the input and, when they filled idle_, takes up to `max` in all
  /// of what else has arrived, without waiting. False when nothing came.
  bool tookIdleInput(const asio::error_code& ec, std::size_t n, std::size_t max);
  /// Writes `bytes` whole: what the socket takes at once, then the rest as it makes room.
  Task<bool> writeAll(std::string_view bytes);
  Task<void> lingeringClose();
  void closeNow();

  struct Discarded {
    std::int64_t bytes = 0;
    bool done = false;    // the body's end was reached
    bool failed = false;  // reading or framing failed
  };
  /// Reads and throws away up to `max` body bytes of the current request.
  Task<Discarded> discardBody(std::int64_t max);
  /// Reads the rest of the request body before the first response byte, as
  /// the response asks, and tells the writer how that went.
  Task<void> checkUnreadBody(ResponseWriter& writer);
  /// Closing the request body after the response (finishing a request).
  Task<void> closeBody(const Request& request);

  /// A serializer at the start of the response `writer` holds, whose head is `head`.
  static ResponseSerializer serializerOf(std::string_view head, ResponseWriter& writer);
  /// Sends as much of the response as the socket takes now.
  Step sendStep(ResponseSerializer& s);
  /// Sends the rest of the response after a step that did not finish it;
  /// false when it could not be completed.
  Task<bool> drive(ResponseSerializer& s, Step step);
  /// Sends the response whole; false when it could not be completed.
  Task<bool> sendAll(ResponseSerializer& s);
#ifdef _WIN32
  /// Sends `length` bytes of an open file from `offset` with TransmitFile.
  Task<std::tuple<asio::error_code, std::size_t>> transmitFile(std::intptr_t file,
                                                               std::int64_t offset,
                                                               std::uint32_t length);
#else
  /// The first body sent in parts limits what waits unsent in the socket.
  void limitUnsent();
#endif

  // The members are packed so that an idle connection's object fits its
  // allocation; the client's address is asked for only when logged.
  ConnectionSocket socket_;
  const Handler& handler_;
  InputBuffer<sizes::smallInput> in_;
  // The current request's body framing, which lives in serveOne's frame.
  BodyFraming* body_ = nullptr;
  // Offsets in in_, which never holds more than a head's budget and a read.
  std::uint32_t inStart_ = 0;  // bytes before this offset in in_ are used up
  bool readEnded_ = false;
  bool readFailed_ = false;
  bool writeFailed_ = false;
  // A head has been read: from then on a request waits for its first 4 bytes
  // like any idle connection's, where a new connection's first bytes are a head at once.
  bool answered_ = false;
  bool afterPost_ = false;  // the last request was a POST
  bool bodyAbandoned_ = false;
  bool unsentLimited_ = false;              // a large body has gone out in parts
  std::array<char, sizes::idleRead> idle_;  // an idle connection's read lands here
};

// Connections open now, and the most since memory was last given back. When
// a burst of connections has mostly gone, what their buffers took is handed
// back to the system: a server left running all day should not keep its
// busiest minute's memory.
std::atomic<std::size_t> openConnections{0};
std::atomic<std::size_t> connectionPeak{0};
constexpr std::size_t burstConnections = 64;

Connection::Connection(ConnectionSocket socket, const Handler& handler)
    : socket_(std::move(socket)), handler_(handler) {
  const std::size_t open = openConnections.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t peak = connectionPeak.load(std::memory_order_relaxed);
  while (open > peak && !connectionPeak.compare_exchange_weak(peak, open)) {
  }
}

Connection::~Connection() {
  const std::size_t open = openConnections.fetch_sub(1, std::memory_order_relaxed) - 1;
  std::size_t peak = connectionPeak.load(std::memory_order_relaxed);
  if (peak < burstConnections || open > peak / 4 ||
      !connectionPeak.compare_exchange_strong(peak, open)) {
    return;
  }
  // After the work queued now, off this connection's own path.
  try {
    asio::post(socket_.get_executor(), [] { host::giveBackFreeMemory(); });
  } catch (...) {
  }
}

template <typename Buffer>
std::string_view pending(const Buffer& in, std::size_t start) {
  return std::string_view(in.data(), in.size()).substr(start);
}

static_assert(sizeof(Connection) <= sizes::idleConnection,
              "an idle connection's object must fit its allocation");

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
  in_.resize(sizes::readChunk);
  asio::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(in_.data(), sizes::readChunk), ec);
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
  if (writeFailed_) co_return false;
  // The socket is non-blocking: what it takes at once leaves without a trip
  // through the event loop; only the rest waits for room.
  asio::error_code ec;
  const std::size_t sent = socket_.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    writeFailed_ = true;
    co_return false;
  }
  if (sent == bytes.size()) co_return true;
  auto [waitError, n] =
      co_await asio::async_write(socket_, asio::buffer(bytes.substr(sent)), asTuple);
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

Task<void> Connection::checkUnreadBody(ResponseWriter& writer) {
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
  writer.applyUnreadBodyCheck(limitHit, failed);
}

#ifndef _WIN32
// A large file body goes out a part at a time, each once little of the last
// still waits in the socket. The kernel then hands each part on at once from
// this thread, where a socket holding megabytes unsent hands them on later,
// as the client's acknowledgements come in, on the client's time; and bodies
// sent side by side take turns.
void Connection::limitUnsent() {
  if (unsentLimited_) return;
  host::limitUnsentBytes(static_cast<std::uintptr_t>(socket_.native_handle()), sizes::unsentLimit);
  unsentLimited_ = true;
}
#endif

ResponseSerializer Connection::serializerOf(std::string_view head, ResponseWriter& writer) {
  SendAbilities can;
#ifndef _WIN32
  can.heldFromFile = true;
#endif
  can.holdBack = holdBackFlag != 0;
  return ResponseSerializer(head, writer, can);
}

Step Connection::sendStep(ResponseSerializer& s) {
  using Kind = ResponseSerializer::Next::Kind;
  for (;;) {
    if (writeFailed_) return Step::failed;
    const ResponseSerializer::Next next = s.next();
    switch (next.kind) {
      case Kind::done:
        return Step::done;
      case Kind::failed:
        return Step::failed;
      case Kind::copy:
        return Step::copy;
      case Kind::bytes: {
        // Held back while more of the response follows them in another call,
        // and for a closing response's end of stream.
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(next.bytes[0]),
                                                        asio::buffer(next.bytes[1])};
        asio::error_code ec;
        const std::size_t n =
            socket_.send(buffers, s.holdsBack() || next.more ? holdBackFlag : 0, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
          writeFailed_ = true;
          return Step::failed;
        }
        if (n == next.size && next.last) return Step::done;
        s.consume(n);
        if (n < next.size) return Step::blocked;
        continue;
      }
      case Kind::file: {
#ifdef _WIN32
        return Step::transmit;
#else
        if (next.inParts) limitUnsent();
        const host::SendFileResult r = host::sendFileChunk(
            static_cast<std::uintptr_t>(socket_.native_handle()), *next.file, next.offset,
            next.inParts ? std::min(next.length, sizes::filePart) : next.length);
        switch (r.kind) {
          case host::SendFileResult::Kind::sent:
            s.consumeFile(r.count);
            // A part has gone: the next waits until little of it is left unsent.
            if (next.inParts && r.count < next.length) return Step::blocked;
            continue;
          case host::SendFileResult::Kind::wouldBlock:
            return Step::blocked;
          case host::SendFileResult::Kind::unsupported:
            if (!s.fileSendRefused()) return Step::failed;
            continue;
          case host::SendFileResult::Kind::endOfFile:
            return Step::failed;
          case host::SendFileResult::Kind::failed:
            writeFailed_ = true;
            return Step::failed;
        }
        return Step::failed;
#endif
      }
    }
  }
}

Task<bool> Connection::drive(ResponseSerializer& s, Step step) {
  // Only a system without file transmission copies through memory; the
  // buffer is made when first needed, so the frame stays small.
  std::unique_ptr<char[]> buf;
  constexpr std::size_t bufSize = 65536;
  for (;; step = sendStep(s)) {
    switch (step) {
      case Step::done:
        co_return true;
      case Step::failed:
        co_return false;
      case Step::blocked: {
        const ResponseSerializer::Next next = s.next();
        if (next.kind == ResponseSerializer::Next::Kind::bytes) {
          const std::array<asio::const_buffer, 2> buffers{asio::buffer(next.bytes[0]),
                                                          asio::buffer(next.bytes[1])};
          auto [ec, n] = co_await asio::async_write(socket_, buffers, asTuple);
          s.consume(n);
          if (ec) writeFailed_ = true;
        } else {
          auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, asTuple);
          if (ec) writeFailed_ = true;
        }
        break;
      }
      case Step::copy: {
        if (!buf) buf = std::make_unique_for_overwrite<char[]>(bufSize);
        const ResponseSerializer::Next p = s.next();
        const auto n = p.file->readAt(
            buf.get(),
            static_cast<std::size_t>(std::min<std::int64_t>(p.length, std::int64_t{bufSize})),
            p.offset);
        if (n <= 0) co_return false;
        if (!co_await writeAll(std::string_view(buf.get(), static_cast<std::size_t>(n)))) {
          co_return false;
        }
        s.consumeFile(n);
        break;
      }
      case Step::transmit: {
#ifdef _WIN32
        // The system's file transmission, completed through the socket's I/O port.
        const ResponseSerializer::Next p = s.next();
        const auto chunk = static_cast<std::uint32_t>(std::min<std::int64_t>(p.length, 1 << 30));
        auto [ec, n] = co_await transmitFile(p.file->nativeHandle(), p.offset, chunk);
        if (ec) {
          writeFailed_ = true;
          co_return false;
        }
        if (n == 0) co_return false;  // the file ended early
        s.consumeFile(static_cast<std::int64_t>(n));
#endif
        break;
      }
    }
  }
}

Task<bool> Connection::sendAll(ResponseSerializer& s) {
  const Step step = sendStep(s);
  if (step == Step::done) co_return true;
  if (step == Step::failed) co_return false;
  co_return co_await drive(s, step);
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
    // Taking the input may fail to allocate: only this connection is dropped.
    try {
      if (!c->tookIdleInput(ec, n, sizes::readChunk)) {
        c->closeNow();
        return;
      }
    } catch (...) {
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
      Ending ending = Ending::keep;
      std::optional<Unsent> unsent;
      const Outcome outcome = c->answerNow(ending, unsent);
      if (outcome == Outcome::notPlain) break;
      if (outcome == Outcome::handedOff) {
        // Started only now that answerNow has returned: the coroutine may end the connection.
        const ConnectionExecutor ex = c->socket_.get_executor();
        asio::co_spawn(ex, finishLater(std::move(c), std::move(*unsent)), asio::detached);
        return;
      }
      if (ending != Ending::keep) {
        close(std::move(c), ending);
        return;
      }
    }
    const ConnectionExecutor ex = c->socket_.get_executor();
    asio::co_spawn(ex, serve(std::move(c)), asio::detached);
  } catch (...) {
  }
}

Connection::Outcome Connection::answerNow(Ending& ending, std::optional<Unsent>& unsent) {
  HeadContext context;
  context.afterPost = afterPost_;
  HeadResult head = parseRequestHead(pending(in_, inStart_), context);
  if (head.status != HeadResult::Status::complete || classify(head.request) != RequestKind::plain) {
    return Outcome::notPlain;
  }
  beginRequest(head);
  Request& request = head.request;
  ResponseWriter writer(RequestFacts::of(request));
  const bool handled = runHandler(writer, request);
  if (handled) writer.finish();
  // The head is written into text this thread keeps for it.
  thread_local std::string headBytes;
  if (writer.outgoing().committed) {
    writer.headerBytes(headBytes);
  } else {
    headBytes.clear();
  }
  ResponseSerializer serializer = serializerOf(headBytes, writer);
  const Step step = sendStep(serializer);
  if (step != Step::done && step != Step::failed) {
    unsent.emplace(Unsent{std::move(writer), std::move(headBytes), serializer, step, !handled,
                          doubtfulFraming(request)});
    return Outcome::handedOff;
  }
  ending = endingOf(
      responseEnd(writer, serializer, step == Step::done, !handled, doubtfulFraming(request)));
  return Outcome::ended;
}

Task<void> Connection::finishLater(std::unique_ptr<Connection> c, Unsent unsent) {
  // The head's text moved here with its bytes.
  unsent.serializer.rebind(unsent.head, unsent.writer);
  const bool complete = co_await c->drive(unsent.serializer, unsent.step);
  const Ending ending = endingOf(c->responseEnd(unsent.writer, unsent.serializer, complete,
                                                unsent.closeAtOnce, unsent.doubtful));
  if (ending != Ending::keep) {
    close(std::move(c), ending);
    co_return;
  }
  co_await serve(std::move(c));
}

void Connection::close(std::unique_ptr<Connection> c, Ending ending) {
  if (ending == Ending::linger) {
    const ConnectionExecutor ex = c->socket_.get_executor();
    asio::co_spawn(ex, lingerLater(std::move(c)), asio::detached);
    return;
  }
  if (ending == Ending::shutdownThenClose) {
    // Sends what was held back, and the end of the stream with it.
    asio::error_code ec;
    c->socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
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
    // A kept connection waits for the next request without a limit, until
    // at least 4 bytes are there.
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
    const Ending ending = co_await self.serveOne();
    if (ending != Ending::keep) {
      close(std::move(c), ending);
      co_return;
    }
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
  return writer.written() == writer.declaredLength() || writer.declaredLength() == -1 ||
         !statusAllowsBody(writer.status()) || writer.facts().method == "HEAD"sv;
}

ResponseEnd Connection::responseEnd(const ResponseWriter& writer,
                                    const ResponseSerializer& serializer, bool complete,
                                    bool closeAtOnce, bool doubtful) const {
  ResponseEnd end;
  end.keepable = !closeAtOnce && keepAfter(writer, complete);
  if (end.keepable) return end;
  end.closeAtOnce = closeAtOnce;
  end.lingers = writer.bodyLimitHit() || bodyAbandoned_ || doubtful;
  end.heldBack = serializer.holdsBack() && complete && !writeFailed_;
  return end;
}

void Connection::beginRequest(const HeadResult& head) {
  inStart_ += static_cast<std::uint32_t>(head.consumed);
  answered_ = true;
  const std::string& method = head.request.method;
  afterPost_ = method.size() == 4 && method == "POST"sv;
  bodyAbandoned_ = false;
}

Task<Ending> Connection::serveOne() {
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
    const bool more = co_await readMore(std::min(sizes::readChunk, headBudget - taken));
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
    co_return head.rejection == Rejection::tooLarge431 ? Ending::linger : Ending::close;
  }
  beginRequest(head);
  Request& request = head.request;
  const RequestKind kind = classify(request);
  // The preface announces an unknown length but carries no body to read.
  BodyFraming body(request.chunked ? -1 : std::max<std::int64_t>(request.declaredLength, 0));
  struct BodyInScope {
    BodyFraming*& slot;
    ~BodyInScope() { slot = nullptr; }
  } bodyInScope{body_};
  body_ = &body;

  RequestFacts facts = RequestFacts::of(request);
  const std::string& expect = request.headers.get("Expect");
  bool expectationFailed = false;
  if (!expect.empty()) {
    if (!hasToken(expect, "100-continue")) {
      expectationFailed = true;
    } else if (request.atLeast(1, 1) && request.declaredLength != 0) {
      facts.watchContinue = true;
    }
  }

  ResponseWriter writer(facts);
  bool handled = true;
  if (expectationFailed) {
    writer.header().set("Connection", "close");
    writer.writeHeader(417);
  } else if (kind == RequestKind::serverOptions) {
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
    handled = runHandler(writer, request);
  }
  // After a handler failure what left the response buffer goes out, and the
  // connection closes at once.
  if (handled) writer.finish();
  const Outgoing& out = writer.outgoing();
  if (out.committed && out.checkUnreadBody) co_await checkUnreadBody(writer);
  const std::string headText = out.committed ? writer.headerBytes() : std::string();
  ResponseSerializer serializer = serializerOf(headText, writer);
  const bool complete = co_await sendAll(serializer);
  // Only a body left unread needs the closing coroutine.
  if (!body_->done() && !body_->failed()) co_await closeBody(request);
  co_return endingOf(responseEnd(writer, serializer, complete, !handled || expectationFailed,
                                 doubtfulFraming(request)));
}

}  // namespace

void serveConnection(ConnectionSocket socket, const Handler& handler) {
  // An allocation that fails here drops this connection only; the accept loop goes on.
  try {
    auto c = std::make_unique<Connection>(std::move(socket), handler);
    // The first request is answered after the accept loop has asked for the
    // next connection, so that a slow answer does not hold the next client up.
    const ConnectionExecutor ex = c->executor();
    asio::post(ex, [c = std::move(c)]() mutable { Connection::start(std::move(c)); });
  } catch (...) {
  }
}

}  // namespace http

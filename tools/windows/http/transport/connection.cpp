// One connection from its first byte to its close. Every request is answered
// by answer(), sent through one ResponseSerializer that sendStep() takes as
// far as the socket takes it and drive() carries on where it blocks, and
// ended by finish(): the one end decision (endingOf), carried out by the one
// teardown (tearDown), for rejections, read failures and failures as well.
// A request is answered on one of two paths:
// - at once, in the completion of the read that brought it, when it is plain
//   and the socket takes the response whole: no coroutine is made (serveReady);
// - on a coroutine for every other request (serve, serveOne), and for the
//   rest of a response that the socket did not take at once (finishLater).
#include "http/transport/connection.hpp"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#ifdef _WIN32
#include <mswsock.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "host/file.hpp"
#include "host/host.hpp"
#include "http/protocol/body.hpp"
#include "http/protocol/ending.hpp"
#include "http/protocol/request.hpp"
#include "http/protocol/response.hpp"
#include "http/protocol/serializer.hpp"
#include "http/protocol/status.hpp"
#include "http/transport/input_buffer.hpp"
#include "http/transport/log.hpp"
#include "sizes.hpp"

#ifndef _WIN32
namespace http {
// The buffer of an idle connection's read. Its reactor operation below tells
// the event loop when a read left nothing behind, so that the next idle read
// waits for the socket's readiness instead of first trying a read that, right
// after a response, can only find nothing: one system call less per request
// on a connection at a browser's pace.
// A longer request (a browser's, some 500 bytes) is read by the same system
// call: what does not fit the connection's little buffer lands in the loop
// thread's spill buffer and is moved to the connection's input at once.
struct IdleBuffer {
  using value_type = asio::mutable_buffer;
  using const_iterator = const asio::mutable_buffer*;
  asio::mutable_buffer buffer;
  InputBuffer<sizes::smallInput>* input;  // receives the read whole when it spilled
  const asio::mutable_buffer* begin() const { return &buffer; }
  const asio::mutable_buffer* end() const { return &buffer + 1; }
};
// With the little buffer an idle read takes one read chunk at most.
thread_local std::array<char, sizes::readChunk - sizes::idleRead> idleSpill;
}  // namespace http

namespace asio::detail {
// The loop's receive operation for an idle read, except for what it reports.
// With TCP_INQ on the socket the system says with each read how many bytes
// are left, counting an end of stream that came with the data; when none is
// left the loop tries no read before the socket is ready again (it is
// watched edge-triggered, so bytes that come later always wake it). A short
// read alone cannot say that: the client's end may already be there, and no
// readiness would announce it again.
template <>
class reactive_socket_recv_op_base<http::IdleBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const asio::error_code& success_ec, socket_type socket,
                               socket_ops::state_type, const http::IdleBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        buffer_(buffers.buffer),
        input_(buffers.input),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    std::array<char, sizes::readChunk - sizes::idleRead>& spill = http::idleSpill;
    iovec parts[2] = {{o->buffer_.data(), o->buffer_.size()}, {spill.data(), spill.size()}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = ::recvmsg(o->socket_, &message, o->flags_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = asio::error_code(errno, asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done_and_exhausted;
    }
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    if (n == 0) {
      o->ec_ = asio::error::eof;
      return done_and_exhausted;
    }
    const std::size_t little = o->buffer_.size();
    if (o->bytes_transferred_ > little) {
      // Moved now: the spill buffer is the next idle read's on this thread.
      try {
        o->input_->resize(o->bytes_transferred_);
      } catch (...) {
        o->ec_ = asio::error::no_memory;
        o->bytes_transferred_ = 0;
        return done_and_exhausted;
      }
      std::memcpy(o->input_->data(), o->buffer_.data(), little);
      std::memcpy(o->input_->data() + little, spill.data(), o->bytes_transferred_ - little);
    }
#ifdef TCP_CM_INQ
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
        int left = 1;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        if (left == 0) return done_and_exhausted;
      }
    }
#endif
    return done;
  }

 private:
  socket_type socket_;
  asio::mutable_buffer buffer_;
  http::InputBuffer<sizes::smallInput>* input_;
  socket_base::message_flags flags_;
};
}  // namespace asio::detail
#endif

namespace http {

using namespace std::string_view_literals;

namespace {

using asio::ip::tcp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable_t<ConnectionExecutor>{});

// A request body the handler left unread is read and thrown away up to this
// much, so that the connection can be kept; reading more would cost the
// client more than a new connection does.
constexpr std::int64_t unreadBodyLimit = 262'144;
// The server-wide OPTIONS has no use for a body: a larger one makes the request too large.
constexpr std::size_t optionsBodyLimit = 4096;
// A failure's trace in the error log is cut here, so that a huge target cannot flood the log.
constexpr std::size_t traceLimit = 65'536;
// How long a lingering close lets the client read the reply before unread input resets it.
constexpr auto lingerDelay = std::chrono::milliseconds(500);
// A send flag that holds bytes back for the next send or the shutdown, so
// that they leave in one packet; where the system has none, nothing is held.
#ifdef MSG_MORE
constexpr asio::socket_base::message_flags heldBackFlag = MSG_MORE;
#else
constexpr asio::socket_base::message_flags heldBackFlag = 0;
#endif

std::string addressText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// What decides how a request is answered. Only a plain one (no body, no
// expectation, not the server-wide OPTIONS) is answered in the read's completion.
struct RequestKind {
  enum class Expectation : std::uint8_t { none, continue100, unknown };
  bool serverOptions = false;
  Expectation expectation = Expectation::none;
  bool withBody = false;
  bool plain() const { return !serverOptions && expectation == Expectation::none && !withBody; }
};

RequestKind classify(const Request& r) {
  RequestKind k;
  k.serverOptions = r.target.size() == 1 && r.target[0] == '*' && r.method == "OPTIONS"sv;
  if (const std::string_view expect = r.headers.get("Expect"); !expect.empty()) {
    k.expectation = hasToken(expect, "100-continue") ? RequestKind::Expectation::continue100
                                                     : RequestKind::Expectation::unknown;
  }
  k.withBody = r.declaredLength != 0 || r.chunked;
  return k;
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
  /// The one end decision, carried out: true when the connection is kept;
  /// otherwise it has been handed to the teardown.
  static bool finish(std::unique_ptr<Connection>& c, const ResponseEnd& end);

 private:
  // Serves requests while input comes, starting with `first` when the head
  // has been parsed already. Between requests no coroutine waits: the read of
  // idleWait owns the connection, so an idle one holds this object, that read
  // and the socket's own state.
  static Task<void> serve(std::unique_ptr<Connection> c, std::optional<HeadResult> first);
  /// One request from its head (`given`, or read now) to the end of its
  /// response. Its state lives in this call's frame, so between requests the
  /// connection holds none.
  Task<ResponseEnd> serveOne(HeadResult* given);
  static void idleWait(std::unique_ptr<Connection> c);
  static void startIdleRead(std::unique_ptr<Connection> c);
  struct IdleWake;

  // One request's response from its answer to the end of its sending.
  struct Exchange {
    explicit Exchange(RequestFacts facts) : writer(std::move(facts)) {}
    ResponseWriter writer;
    ResponseSerializer serializer;
    bool answerFailed = false;  // the handler or the request's expectation failed
    bool doubtful = false;      // the request's framing may be read otherwise by another peer
  };
  // How a request is answered: by the handler, or by the server itself.
  struct Answer {
    enum class Kind : std::uint8_t { handler, expectationFailed, serverOptions };
    Kind kind = Kind::handler;
    bool bodyTooLarge = false;  // the server-wide OPTIONS' body went past its allowance
    bool bodyRead = false;      // the server-wide OPTIONS' body was read to its end
  };
  /// The one answer of every request: the writer, the handler or the
  /// server's own answer, the finish.
  Exchange answer(Request& request, RequestFacts facts, const Answer& how);
  /// The head's bytes into `headText`, and the first step of sending.
  Step startSending(Exchange& x, std::string& headText);
  /// What decides the end of the exchange's response.
  ResponseEnd responseEnd(const Exchange& x, bool complete, bool bodyAbandoned = false) const;

  // What a coroutine takes over when the socket does not take a response at once.
  struct Unsent {
    Exchange exchange;
    std::string head;
    Step step;
  };
  /// Answers the requests of the input that are plain while the socket takes
  /// their responses whole; hands the rest to a coroutine.
  static void serveReady(std::unique_ptr<Connection> c);
  static Task<void> finishLater(std::unique_ptr<Connection> c, Unsent unsent);
  /// The one teardown of a connection that is not kept, as `ending` says.
  static void tearDown(std::unique_ptr<Connection> c, Ending ending);
  static Task<void> lingerThenClose(std::unique_ptr<Connection> c);

  /// The bookkeeping of a head that has been read, on both paths.
  void beginRequest(const HeadResult& head);
  /// Runs the handler; false when it failed (and the failure is logged).
  bool runHandler(ResponseWriter& writer, Request& request);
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
  void closeSocket();

  struct Discarded {
    std::int64_t bytes = 0;
    bool done = false;    // the body's end was reached
    bool failed = false;  // reading or framing failed
  };
  /// Reads and throws away up to `max` body bytes of the current request.
  Task<Discarded> discardBody(std::int64_t max);
  /// Reads the rest of the request body before the first response byte, as
  /// the response asks, and tells the writer how that went.
  Task<void> readBodyBeforeSending(ResponseWriter& writer);
  /// Reads what is left of the request body after the response, within an
  /// allowance; true when the body is abandoned instead.
  Task<bool> readRestOfBody(const Request& request);

  /// Sends as much of the response as the socket takes now.
  Step sendStep(ResponseSerializer& s);
  /// Sends the rest of the response after a step that did not finish it;
  /// false when it could not be completed.
  Task<bool> drive(ResponseSerializer& s, Step step);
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
  // A head has been read: from then on a request waits for its first
  // sizes::requestStart bytes like any idle connection's, where a new
  // connection's first bytes are a head at once.
  bool headRead_ = false;
  bool afterPost_ = false;                  // the last request was a POST
  bool unsentLimited_ = false;              // a large body has gone out in parts
  std::array<char, sizes::idleRead> idle_;  // an idle connection's read lands here
};

// Connections open now, and the most since memory was last given back. When
// a burst of connections has mostly gone, what their buffers took is handed
// back to the system: a server left running all day should not keep its
// busiest minute's memory. A burst smaller than burstConnections leaves too
// little to matter; waiting until a quarter of the peak is left keeps a busy
// server from giving memory back and taking it again on every swing.
std::atomic<std::size_t> openConnections{0};
}  // namespace
thread_local std::atomic<std::uint32_t>* loopConnections = nullptr;
namespace {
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
  if (std::atomic<std::uint32_t>* open = loopConnections) {
    open->fetch_sub(1, std::memory_order_relaxed);
  }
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
  // The idle read's own operation has put a read longer than the little
  // buffer in the input already.
  if (n > idle_.size()) return true;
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

void Connection::closeSocket() {
  asio::error_code ec;
  socket_.close(ec);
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

Task<bool> Connection::readRestOfBody(const Request& request) {
  if (!body_ || body_->done() || body_->failed()) co_return false;
  const bool lengthFramed = body_->remaining() >= 0;
  if (request.wantsClose && lengthFramed) co_return false;
  if (lengthFramed && body_->remaining() > unreadBodyLimit) co_return true;
  Discarded d = co_await discardBody(unreadBodyLimit);
  co_return d.bytes == unreadBodyLimit;
}

Task<void> Connection::readBodyBeforeSending(ResponseWriter& writer) {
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

constexpr SendAbilities sendAbilities() {
  SendAbilities can;
#ifndef _WIN32
  can.heldFromFile = true;
#endif
  can.heldBack = heldBackFlag != 0;
  return can;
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
            socket_.send(buffers, s.heldBack() || next.more ? heldBackFlag : 0, ec);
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
  constexpr std::size_t bufSize = sizes::sendCopy;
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
        const auto chunk = static_cast<std::uint32_t>(std::min(p.length, sizes::transmitChunk));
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
        finish(c, ResponseEnd{});  // the client went, or the read failed
        return;
      }
    } catch (...) {
      finish(c, ResponseEnd{});
      return;
    }
    serveReady(std::move(c));
  }
};

void Connection::serveReady(std::unique_ptr<Connection> c) {
  // The handler's own failures are caught where it runs; what else can fail
  // here is an allocation. The connection is then ended, and the event loop
  // and the accept loop go on.
  try {
    for (;;) {
      const std::size_t waiting = c->in_.size() - c->inStart_;
      if (waiting == 0 && !c->readEnded_ && !c->readFailed_) {
        idleWait(std::move(c));
        return;
      }
      if (waiting < sizes::requestStart && c->headRead_) break;
      HeadContext context;
      context.afterPost = c->afterPost_;
      HeadResult head = parseRequestHead(pending(c->in_, c->inStart_), context);
      if (head.status != HeadResult::Status::complete || !classify(head.request).plain()) {
        // The coroutine goes on from this parse.
        const ConnectionExecutor ex = c->socket_.get_executor();
        asio::co_spawn(ex, serve(std::move(c), std::move(head)), asio::detached);
        return;
      }
      c->beginRequest(head);
      Exchange x = c->answer(head.request, RequestFacts::of(head.request), {});
      // The thread's next answer reuses the head's text, unless a coroutine takes it over.
      thread_local std::string headText;
      const Step step = c->startSending(x, headText);
      if (step != Step::done && step != Step::failed) {
        Unsent unsent{std::move(x), std::move(headText), step};
        // Started only now that this loop is left: the coroutine may end the connection.
        const ConnectionExecutor ex = c->socket_.get_executor();
        asio::co_spawn(ex, finishLater(std::move(c), std::move(unsent)), asio::detached);
        return;
      }
      if (!finish(c, c->responseEnd(x, step == Step::done))) return;
    }
    const ConnectionExecutor ex = c->socket_.get_executor();
    asio::co_spawn(ex, serve(std::move(c), std::nullopt), asio::detached);
  } catch (...) {
    if (c) finish(c, ResponseEnd{});
  }
}

[[gnu::always_inline]] inline Connection::Exchange Connection::answer(Request& request,
                                                                      RequestFacts facts,
                                                                      const Answer& how) {
  Exchange x(std::move(facts));
  x.doubtful = doubtfulFraming(request);
  ResponseWriter& writer = x.writer;
  bool handled = true;
  switch (how.kind) {
    case Answer::Kind::handler:
      handled = runHandler(writer, request);
      x.answerFailed = !handled;
      break;
    case Answer::Kind::expectationFailed:
      writer.header().set("Connection", "close");
      writer.writeHeader(417);
      x.answerFailed = true;
      break;
    case Answer::Kind::serverOptions:
      writer.header().set("Content-Length", "0");
      if (how.bodyTooLarge) {
        writer.requestTooLarge();
      } else if (how.bodyRead) {
        writer.requestBodyRead();
      }
      break;
  }
  // After a handler failure what left the response buffer goes out as it is.
  if (handled) writer.finish();
  return x;
}

[[gnu::always_inline]] inline Step Connection::startSending(Exchange& x, std::string& headText) {
  if (x.writer.outgoing().committed) {
    x.writer.headerBytes(headText);
  } else {
    headText.clear();
  }
  x.serializer.start(headText, x.writer, sendAbilities());
  return sendStep(x.serializer);
}

[[gnu::always_inline]] inline ResponseEnd Connection::responseEnd(const Exchange& x, bool complete,
                                                                  bool bodyAbandoned) const {
  SendOutcome sent;
  sent.complete = complete;
  sent.writeFailed = writeFailed_;
  sent.answerFailed = x.answerFailed;
  sent.doubtful = x.doubtful;
  sent.bodyAbandoned = bodyAbandoned;
  sent.heldBack = x.serializer.heldBack();
  return http::responseEnd(x.writer, sent);
}

Task<void> Connection::finishLater(std::unique_ptr<Connection> c, Unsent unsent) {
  Exchange& x = unsent.exchange;
  bool complete = false;
  try {
    // The writer and the head's text moved here.
    x.serializer.rebind(unsent.head, x.writer);
    complete = co_await c->drive(x.serializer, unsent.step);
  } catch (...) {
    finish(c, ResponseEnd{});
    co_return;
  }
  if (!finish(c, c->responseEnd(x, complete))) co_return;
  co_await serve(std::move(c), std::nullopt);
}

[[gnu::always_inline]] inline bool Connection::finish(std::unique_ptr<Connection>& c,
                                                      const ResponseEnd& end) {
  const Ending ending = endingOf(end);
  if (ending == Ending::keep) return true;
  tearDown(std::move(c), ending);
  return false;
}

void Connection::tearDown(std::unique_ptr<Connection> c, Ending ending) {
  if (ending == Ending::linger) {
    const ConnectionExecutor ex = c->socket_.get_executor();
    asio::co_spawn(ex, lingerThenClose(std::move(c)), asio::detached);
    return;
  }
  if (ending == Ending::heldBack) {
    // Sends what was held back, and the end of the stream with it.
    asio::error_code ec;
    c->socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  c->closeSocket();
}

Task<void> Connection::lingerThenClose(std::unique_ptr<Connection> c) {
  asio::error_code ec;
  c->socket_.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(c->socket_.get_executor());
  timer.expires_after(lingerDelay);
  co_await timer.async_wait(asTuple);
  c->closeSocket();
}

void Connection::idleWait(std::unique_ptr<Connection> c) {
  // An idle connection holds no input buffer while it waits.
  c->in_.release();
  c->inStart_ = 0;
  startIdleRead(std::move(c));
}

void Connection::startIdleRead(std::unique_ptr<Connection> c) {
  ConnectionSocket& socket = c->socket_;
  auto& idle = c->idle_;
#ifdef _WIN32
  socket.async_read_some(asio::buffer(idle), IdleWake{std::move(c)});
#else
  InputBuffer<sizes::smallInput>& input = c->in_;
  socket.async_read_some(IdleBuffer{asio::buffer(idle), &input}, IdleWake{std::move(c)});
#endif
}

void Connection::start(std::unique_ptr<Connection> c) {
  // Set once for the connection's life: writes and file sends go straight
  // to the socket and wait only when it is full; Asio's own operations do
  // not mind. A socket that accept made non-blocking already needs no switch.
  if (!c->socket_.non_blocking()) {
    asio::error_code ec;
    c->socket_.non_blocking(true, ec);
  }
  // The first request has mostly come in with the connection: one read
  // takes it, with no wait through the event loop.
  c->takeArrived();
  serveReady(std::move(c));
}

Task<void> Connection::serve(std::unique_ptr<Connection> c, std::optional<HeadResult> first) {
  // Reached through `self`: with `c->` in the loop, g++ 12 at -O2 built a
  // frame that trapped (an illegal instruction) on its first resume.
  Connection& self = *c;
  ResponseEnd end;
  try {
    for (;;) {
      // A kept connection waits for the next request without a limit.
      while (!first && self.headRead_ && self.in_.size() - self.inStart_ < sizes::requestStart) {
        if (self.in_.size() == self.inStart_ && !self.readEnded_ && !self.readFailed_) {
          // Nothing of this frame is needed after it: the read owns the connection now.
          idleWait(std::move(c));
          co_return;
        }
        if (!co_await self.readMore()) {
          finish(c, ResponseEnd{});  // the client went, or the read failed
          co_return;
        }
      }
      end = co_await self.serveOne(first ? &*first : nullptr);
      first.reset();
      if (!finish(c, end)) co_return;
    }
  } catch (...) {
  }
  // Only a failure to allocate comes here.
  if (c) finish(c, ResponseEnd{});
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
    const std::string trace = "in the handler of " + std::string(request.method) + " " +
                              std::string(request.target) + "\n";
    entry += trace.substr(0, traceLimit);
    logError(entry);
  } catch (...) {
    logError("http: panic serving " + clientText() + ": unknown failure\nin the handler of " +
             std::string(request.method) + " " + std::string(request.target) + "\n");
  }
  return false;
}

void Connection::beginRequest(const HeadResult& head) {
  inStart_ += static_cast<std::uint32_t>(head.consumed);
  headRead_ = true;
  const std::string_view method = head.request.method;
  afterPost_ = method.size() == 4 && method == "POST"sv;
}

Task<ResponseEnd> Connection::serveOne(HeadResult* given) {
  HeadContext context;
  context.afterPost = afterPost_;
  // What is already buffered, however it came, counts in this head's budget.
  std::size_t taken = in_.size() - inStart_;
  const auto parse = [&] {
    // A head that fails once the budget is used up is too large, whatever else is wrong.
    if (taken >= headBudget) context.end = InputEnd::budgetUsedUp;
    return parseRequestHead(pending(in_, inStart_).substr(0, headBudget), context);
  };
  HeadResult head = given ? std::move(*given) : parse();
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
    co_return rejectionEnd(head.rejection);
  }
  beginRequest(head);
  Request& request = head.request;
  const RequestKind kind = classify(request);
  // Reading the body may compact or grow the buffer that the head's views point into.
  if (kind.withBody) request.keepBytes();
  // The preface announces an unknown length but carries no body to read.
  BodyFraming body(request.chunked ? -1 : std::max<std::int64_t>(request.declaredLength, 0));
  struct BodyInScope {
    BodyFraming*& slot;
    ~BodyInScope() { slot = nullptr; }
  } bodyInScope{body_};
  body_ = &body;

  RequestFacts facts = RequestFacts::of(request);
  Answer how;
  if (kind.expectation == RequestKind::Expectation::unknown) {
    how.kind = Answer::Kind::expectationFailed;
  } else {
    facts.watchContinue = kind.expectation == RequestKind::Expectation::continue100 &&
                          request.atLeast(1, 1) && request.declaredLength != 0;
    if (kind.serverOptions) {
      how.kind = Answer::Kind::serverOptions;
      if (request.declaredLength != 0) {
        if (facts.watchContinue) co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n");
        const Discarded d = co_await discardBody(optionsBodyLimit + 1);
        how.bodyTooLarge = d.bytes > static_cast<std::int64_t>(optionsBodyLimit);
        how.bodyRead = !how.bodyTooLarge && d.done;
      }
    }
  }
  Exchange x = answer(request, std::move(facts), how);
  const Outgoing& out = x.writer.outgoing();
  if (out.committed && out.readBodyFirst) co_await readBodyBeforeSending(x.writer);
  std::string headText;
  const Step step = startSending(x, headText);
  const bool complete =
      step == Step::done || (step != Step::failed && co_await drive(x.serializer, step));
  bool bodyAbandoned = false;
  if (!body_->done() && !body_->failed()) bodyAbandoned = co_await readRestOfBody(request);
  co_return responseEnd(x, complete, bodyAbandoned);
}

}  // namespace

void serveConnection(ConnectionSocket socket, const Handler& handler) {
  // An allocation that fails here drops the socket before a byte was read,
  // which closes it; the accept loop goes on.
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

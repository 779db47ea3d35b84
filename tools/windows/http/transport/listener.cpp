#include "http/transport/listener.hpp"

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "host/host.hpp"
#include "http/transport/connection.hpp"
#include "http/transport/listen_address.hpp"
#include "http/transport/log.hpp"

namespace http {

namespace {

using asio::ip::tcp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string systemText(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return host::errorText(ec.value());
  return ec.message();
}

// New connections taken at once after one that the wait brought: enough for
// a page's burst of connections, few enough that the connections already open
// on this loop do not wait long behind them.
constexpr int acceptBatch = 64;

struct Listening {
  tcp::acceptor acceptor;
  std::string failure;
  tcp protocol = tcp::v6();
};

// The event loops that serve connections, each run by one thread; a
// connection is given to one when it is accepted and stays on it until it
// closes, so that none of its requests wakes another thread.
// Connections a loop is given before the next loop is: a development
// server's load (a browser or two, six connections each, or a benchmark's 64)
// then stays on one loop, which takes the events of all its connections in
// one wait. Spread over loops, each loop slept and woke for nearly every
// request: 1.3 to 2.4 times the CPU per request on 4 and 10 CPUs. Past that
// each new connection goes to the loop with the fewest. The thread-sanitizer
// build spreads every connection, so that races between loops show up.
#ifdef DEVSERVER_MIN_LOOP_THREADS
constexpr std::uint32_t loopFill = 1;
#else
constexpr std::uint32_t loopFill = 64;
#endif

struct ServingLoop {
  asio::io_context* loop = nullptr;
  std::atomic<std::uint32_t> open{0};  // its connections now
};

class Loops {
 public:
  explicit Loops(std::vector<asio::io_context*> loops) : loops_(loops.size()) {
    for (std::size_t i = 0; i < loops.size(); ++i) loops_[i].loop = loops[i];
  }
  /// The loop for the next connection: the first that has fewer than
  /// loopFill connections, else the one with the fewest.
  ServingLoop& pick() {
    ServingLoop* fewest = &loops_[0];
    for (ServingLoop& l : loops_) {
      const std::uint32_t open = l.open.load(std::memory_order_relaxed);
      if (open < loopFill) return l;
      if (open < fewest->open.load(std::memory_order_relaxed)) fewest = &l;
    }
    return *fewest;
  }
  ServingLoop* begin() { return loops_.data(); }
  ServingLoop* end() { return loops_.data() + loops_.size(); }

 private:
  std::vector<ServingLoop> loops_;
};

#ifndef _WIN32
// Asio keeps a socket's mode in bits of its state that it sets only when it
// switches the mode itself; reached through a pointer to the protected member,
// taken in a derived class's scope.
struct SocketState : ConnectionSocket {
  static asio::detail::socket_ops::state_type& of(ConnectionSocket& socket) {
    constexpr auto impl = &SocketState::impl_;
    return (socket.*impl).get_implementation().state_;
  }
};

// A socket for a descriptor that accept made non-blocking: Asio is told so, so
// that it does not switch the mode again, and that the descriptor is no one's
// duplicate, so that closing it is not preceded by a removal from the event
// loop's set, which the system makes itself when the descriptor closes.
bool adoptAccepted(ConnectionSocket& socket, const tcp& protocol, int fd) {
  asio::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) return false;
  namespace ops = asio::detail::socket_ops;
  ops::state_type& state = SocketState::of(socket);
  state = static_cast<ops::state_type>(
      (state | ops::user_set_non_blocking | ops::internal_non_blocking) & ~ops::possible_dup);
  return true;
}
#endif

asio::awaitable<void> acceptLoop(Listening& listening, asio::io_context& ioc, Loops& loops,
                                 std::string localText, const Handler& handler) {
  int delayMs = 0;
  asio::steady_timer timer(ioc);
  // Where the system hands the listening socket's options on to the accepted
  // ones (checked on the first), they are not set again on each.
  enum class Tuning { unknown, inherited, eachSocket } tuning = Tuning::unknown;
  const auto accepted = [&](ConnectionSocket socket, ServingLoop& to) {
    // A loop that counts its connections takes each off as it ends.
    if (to.loop != &ioc) to.open.fetch_add(1, std::memory_order_relaxed);
    const auto native = static_cast<std::uintptr_t>(socket.native_handle());
    if (tuning == Tuning::unknown) {
      tuning = host::acceptedSocketIsTuned(native) ? Tuning::inherited : Tuning::eachSocket;
    }
    if (tuning == Tuning::eachSocket) host::tuneAcceptedSocket(native);
    serveConnection(std::move(socket), handler);
  };
  for (;;) {
    asio::error_code ec;
#ifdef _WIN32
    // No strand: one coroutine drives each connection, so its steps never overlap.
    ServingLoop* to = &loops.pick();
    auto [failure, socket] = co_await listening.acceptor.async_accept(*to->loop, asTuple);
    ec = failure;
    if (!ec) {
      delayMs = 0;
      accepted(std::move(socket), *to);
      // The connections waiting behind it are taken now, a batch at a time: at
      // one accept per turn of the event loop, a crowd of new clients waited a
      // turn each behind the work of all the connections already served.
      for (int i = 0; i < acceptBatch; ++i) {
        asio::error_code more;
        to = &loops.pick();
        ConnectionSocket next = listening.acceptor.accept(*to->loop, more);
        // Nothing waiting, or a failure that the next wait reports again.
        if (more) break;
        accepted(std::move(next), *to);
      }
      continue;
    }
#else
    // Every waiting connection is taken, a batch at a time, before the loop
    // waits for the next: at one accept per turn of the event loop, a crowd of
    // new clients waited a turn each behind the work of all the connections
    // already served. The wait follows an accept that found none, so the
    // readiness it waits for is new.
    const auto listeningSocket = static_cast<std::uintptr_t>(listening.acceptor.native_handle());
    int taken = 0;
    for (; taken < acceptBatch; ++taken) {
      int error = 0;
      const int fd = host::acceptConnection(listeningSocket, error);
      if (fd < 0) {
        if (!host::noConnectionWaits(error)) ec.assign(error, asio::system_category());
        break;
      }
      ServingLoop& to = loops.pick();
      ConnectionSocket socket(*to.loop);
      if (!adoptAccepted(socket, listening.protocol, fd)) {
        host::closeAccepted(fd);  // the loop could not take it: this client alone is dropped
        continue;
      }
      delayMs = 0;
      accepted(std::move(socket), to);
    }
    if (!ec) {
      if (taken == acceptBatch) {
        // The connections already open get their turn before the next batch.
        co_await asio::post(ioc, asTuple);
      } else {
        std::tie(ec) = co_await listening.acceptor.async_wait(tcp::acceptor::wait_read, asTuple);
      }
      if (!ec) continue;
    }
#endif
    const std::string text = "accept tcp " + localText + ": " + systemText(ec);
    const host::AcceptFailure kind = ec.category() == asio::system_category()
                                         ? host::classifyAcceptFailure(ec.value())
                                         : host::AcceptFailure::unknown;
    if (kind == host::AcceptFailure::skip) continue;
    // A failure the system names in a way not known here ends the loop only
    // when listening itself has failed; otherwise it concerned one client.
    const bool retry =
        kind == host::AcceptFailure::retry ||
        (listening.acceptor.is_open() && host::listeningSocketIsSound(static_cast<std::uintptr_t>(
                                             listening.acceptor.native_handle())));
    if (retry) {
      delayMs = nextAcceptDelay(delayMs);
      logError("http: Accept error: " + text + "; retrying in " + formatDelay(delayMs));
      timer.expires_after(std::chrono::milliseconds(delayMs));
      co_await timer.async_wait(asTuple);
      continue;
    }
    listening.failure = text;
    ioc.stop();
    co_return;
  }
}

}  // namespace

int nextAcceptDelay(int previousMs) {
  if (previousMs <= 0) return 5;
  return previousMs * 2 > 1000 ? 1000 : previousMs * 2;
}

std::string formatDelay(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string listenAndServe(std::string_view address, Handler handler) {
  ListenPort resolved = resolveListenPort(address, host::lookupTcpService);
  if (!resolved.error.empty()) return "listen tcp: " + resolved.error;
  const std::string prefix = "listen tcp :" + std::to_string(resolved.port) + ": ";

  // A peer that hangs up during a file transmission must fail that send, not end the process.
  host::ignoreBrokenPipeSignal();
  host::raiseOpenFileLimit();
  host::keepAllocatorSmall();
  unsigned threads = host::usableCpuCount();
#ifdef DEVSERVER_MIN_LOOP_THREADS
  // The thread-sanitizer build runs several loops even on a small machine, so
  // that races between connections show up wherever the tests run.
  threads = std::max(threads, unsigned{DEVSERVER_MIN_LOOP_THREADS});
#endif
  // One CPU: this thread accepts and serves on one loop. More: a loop for each
  // CPU, each run by a thread of its own, and the accepts on this thread's
  // loop, so that a slow handler holds up only its own loop's connections.
  // Only one thread touches the accept loop, so it needs no locks. A serving
  // loop keeps its locks: the accept thread registers each new socket with the
  // loop's reactor, whose per-socket records are reused across connections.
#ifdef _WIN32
  // Windows: the threads share one completion port, which hands each
  // completion to the thread that waited last and so wakes no other. Under
  // Wine a loop per CPU kept 10-12 MiB after a burst of long heads, where the
  // shared port keeps 4.
  const bool onePort = true;
#else
  const bool onePort = threads == 1;
#endif
  asio::io_context ioc(threads == 1 ? ASIO_CONCURRENCY_HINT_UNSAFE
                       : onePort    ? static_cast<int>(threads)
                                    : ASIO_CONCURRENCY_HINT_UNSAFE);
  std::vector<std::unique_ptr<asio::io_context>> serving;
  std::vector<asio::io_context*> servingLoops;
  if (onePort) {
    servingLoops.push_back(&ioc);
  } else {
    try {
      for (unsigned i = 0; i < threads; ++i) {
        serving.push_back(std::make_unique<asio::io_context>(1));
        servingLoops.push_back(serving.back().get());
        // A loop's reactor is made with its first socket; made now, it cannot
        // fail later in the accept loop when descriptors have run out.
        ConnectionSocket first(*serving.back());
      }
    } catch (const std::exception& e) {
      return prefix + "socket: " + e.what();
    }
  }
  Loops loops(std::move(servingLoops));
  Listening listening{tcp::acceptor(ioc), {}};
  tcp::acceptor& acceptor = listening.acceptor;
  asio::error_code ec;

  // One IPv6 socket that also takes IPv4 clients where the system allows it.
  bool v6 = false;
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      acceptor.close(ec);
    } else {
      v6 = true;
    }
  }
  if (!v6) {
    acceptor.open(tcp::v4(), ec);
    if (ec) return prefix + "socket: " + systemText(ec);
    listening.protocol = tcp::v4();
  }
  host::allowRebindingPort(static_cast<std::uintptr_t>(acceptor.native_handle()));
  const auto port = static_cast<unsigned short>(resolved.port);
  acceptor.bind(v6 ? tcp::endpoint(asio::ip::address_v6::any(), port)
                   : tcp::endpoint(asio::ip::address_v4::any(), port),
                ec);
  if (ec) return prefix + "bind: " + systemText(ec);
  host::tuneListeningSocket(static_cast<std::uintptr_t>(acceptor.native_handle()));
  acceptor.listen(INT_MAX, ec);
  if (ec) return prefix + "listen: " + systemText(ec);
  // The accepts after a wait must not block when nothing is waiting.
  acceptor.non_blocking(true, ec);
  if (ec) return prefix + "listen: " + systemText(ec);

  const unsigned short bound = acceptor.local_endpoint(ec).port();
  const std::string localText = (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(bound);
  asio::co_spawn(ioc, acceptLoop(listening, ioc, loops, localText, handler), asio::detached);

  // A serving loop runs until listening fails, with or without connections.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  std::vector<std::thread> workers;
  if (onePort) {
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
  }
  if (!onePort) {
    for (ServingLoop& l : loops) {
      busy.push_back(asio::make_work_guard(*l.loop));
      workers.emplace_back([&l] {
        loopConnections = &l.open;
        l.loop->run();
      });
    }
  }
  ioc.run();
  ioc.stop();
  for (auto& loop : serving) loop->stop();
  for (auto& worker : workers) worker.join();
  return listening.failure;
}

}  // namespace http

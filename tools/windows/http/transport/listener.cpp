#include "http/transport/listener.hpp"

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <climits>
#include <thread>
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
};

asio::awaitable<void> acceptLoop(Listening& listening, asio::io_context& ioc, std::string localText,
                                 const Handler& handler) {
  int delayMs = 0;
  asio::steady_timer timer(ioc);
  // Where the system hands the listening socket's options on to the accepted
  // ones (checked on the first), they are not set again on each.
  enum class Tuning { unknown, inherited, eachSocket } tuning = Tuning::unknown;
  const auto accepted = [&](ConnectionSocket socket) {
    const auto native = static_cast<std::uintptr_t>(socket.native_handle());
    if (tuning == Tuning::unknown) {
      tuning = host::acceptedSocketIsTuned(native) ? Tuning::inherited : Tuning::eachSocket;
    }
    if (tuning == Tuning::eachSocket) host::tuneAcceptedSocket(native);
    serveConnection(std::move(socket), handler);
  };
  for (;;) {
    // No strand: one coroutine drives each connection, so its steps never overlap.
    auto [ec, socket] = co_await listening.acceptor.async_accept(ioc, asTuple);
    if (!ec) {
      delayMs = 0;
      accepted(std::move(socket));
      // The connections waiting behind it are taken now, a batch at a time: at
      // one accept per turn of the event loop, a crowd of new clients waited a
      // turn each behind the work of all the connections already served.
      for (int i = 0; i < acceptBatch; ++i) {
        asio::error_code more;
        ConnectionSocket next = listening.acceptor.accept(ioc, more);
        // Nothing waiting, or a failure that the next wait reports again.
        if (more) break;
        accepted(std::move(next));
      }
      continue;
    }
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
  unsigned threads = host::usableCpuCount();
#ifdef DEVSERVER_MIN_LOOP_THREADS
  // The thread-sanitizer build runs several loops even on a small machine, so
  // that races between connections show up wherever the tests run.
  threads = std::max(threads, unsigned{DEVSERVER_MIN_LOOP_THREADS});
#endif
  // A single loop thread is the only one that ever touches the io_context, so
  // its scheduler and reactor need no locks.
  asio::io_context ioc(threads == 1 ? ASIO_CONCURRENCY_HINT_UNSAFE : static_cast<int>(threads));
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
  }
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
  asio::co_spawn(ioc, acceptLoop(listening, ioc, localText, handler), asio::detached);

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  ioc.stop();
  for (auto& worker : workers) worker.join();
  return listening.failure;
}

}  // namespace http

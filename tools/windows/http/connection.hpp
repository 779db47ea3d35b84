// The task that serves one accepted connection: reads requests, answers the
// ones the listener answers itself, runs the handler for the rest, sends the
// responses in order and decides whether to keep the connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>

namespace http {

class ResponseWriter;
struct Request;

/// The function every accepted request goes to.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// Every connection runs on the io_context: its own executor is 8 bytes where
// the type-erased one is 56, in the socket and in every coroutine frame.
using ConnectionExecutor = asio::io_context::executor_type;
using ConnectionSocket = asio::basic_stream_socket<asio::ip::tcp, ConnectionExecutor>;
template <typename T>
using Task = asio::awaitable<T, ConnectionExecutor>;

/// How a connection goes on after a response.
enum class Ending {
  keep,               ///< the next request is read
  close,              ///< closed at once
  shutdownThenClose,  ///< the held-back last bytes leave with the end of the stream, then closed
  linger,             ///< the sending side is shut down, and the close waits while the client reads
};

/// What decides the end of a response.
struct ResponseEnd {
  bool keepable = false;     ///< the response and its request allow the connection to be kept
  bool closeAtOnce = false;  ///< a handler or an expectation failed: no lingering
  bool lingers = false;      ///< input may be left unread, or the request's framing was doubtful
  bool heldBack = false;     ///< the response was sent whole with its last bytes held back
};

/// The one decision at the end of every response, whichever path sent it.
Ending endingOf(const ResponseEnd& end);

/// Serves the requests of one connection, one after another, then closes it.
/// Its first request is answered once the caller has returned to the socket's io_context.
void serveConnection(ConnectionSocket socket, const Handler& handler);

}  // namespace http

// The task that serves one accepted connection: reads requests, answers the
// ones the server answers itself, runs the handler for the rest, sends the
// responses in order and decides whether to keep the connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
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

/// The count of connections open on the calling thread's event loop, where
/// the loop keeps one: a connection that ends on it takes itself off.
extern thread_local std::atomic<std::uint32_t>* loopConnections;

/// Serves the requests of one connection, one after another, then closes it.
/// Its first request is answered once the caller has returned to the socket's io_context.
void serveConnection(ConnectionSocket socket, const Handler& handler);

}  // namespace http

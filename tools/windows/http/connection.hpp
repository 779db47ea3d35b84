// The task that serves one accepted connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace http {

/// Serves the requests of one connection, one after another, then closes it.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket);

}  // namespace http

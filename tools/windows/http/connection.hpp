// The task that serves one accepted connection: reads requests, answers the
// ones the listener answers itself, runs the handler for the rest, sends the
// responses in order and decides whether to keep the connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <optional>

namespace http {

class ResponseWriter;
struct Request;

/// The function every accepted request goes to.
using Handler = std::function<void(ResponseWriter&, Request&)>;

/// Serves the requests of one connection, one after another, then closes it.
/// `peer` is the client's address as accepted, when known.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const Handler& handler,
                                      std::optional<asio::ip::tcp::endpoint> peer = {});

}  // namespace http

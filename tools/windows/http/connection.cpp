#include "http/connection.hpp"

namespace http {

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket) {
  asio::error_code ec;
  socket.close(ec);
  co_return;
}

}  // namespace http

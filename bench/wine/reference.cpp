// The least a completion-port server can do, to show what Wine allows: one
// Asio coroutine per connection on an io_context run by one thread per CPU,
// a fixed keep-alive reply to every request, no file work. With `-transmit
// FILE` every request gets FILE's bytes by TransmitFile instead, as the dev
// server sends a large file. Built for Windows and run under Wine by
// bench/wine/fairness.py and bench/wine/faults.py.
#include <mswsock.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using asio::ip::tcp;

const std::string fixedReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n" +
    std::string(1024, 'x');

struct FileToSend {
  std::string path;  // empty: the fixed reply
};

// Each request opens the file and closes it once its send has completed, as
// the dev server does.
asio::awaitable<void> transmit(tcp::socket& socket, const FileToSend& file) {
  const HANDLE handle = ::CreateFileA(file.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  LARGE_INTEGER size{};
  if (handle == INVALID_HANDLE_VALUE || !::GetFileSizeEx(handle, &size)) {
    throw std::runtime_error("cannot open the file");
  }
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{handle};
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size.QuadPart) + "\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code, std::size_t)>(
      [&](auto handler) {
        asio::windows::overlapped_ptr op(socket.get_executor(), std::move(handler));
        const BOOL ok = ::TransmitFile(socket.native_handle(), handle,
                                       static_cast<DWORD>(size.QuadPart), 0, op.get(), nullptr, 0);
        const DWORD error = ::GetLastError();
        if (!ok && error != ERROR_IO_PENDING) {
          op.complete(asio::error_code(static_cast<int>(error), asio::system_category()), 0);
        } else {
          op.release();
        }
      },
      asio::use_awaitable);
}

asio::awaitable<void> serve(tcp::socket socket, const FileToSend& file) {
  std::string in;
  char buf[4096];
  try {
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const std::size_t n =
            co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
        in.append(buf, n);
      }
      in.erase(0, end + 4);
      if (!file.path.empty()) {
        co_await transmit(socket, file);
      } else {
        co_await asio::async_write(socket, asio::buffer(fixedReply), asio::use_awaitable);
      }
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, const FileToSend& file) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), file), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 8090;
  FileToSend file;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-port") == 0)
      port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "-transmit") == 0) file.path = argv[i + 1];
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));
  tcp::acceptor acceptor(ioc, tcp::endpoint(tcp::v4(), port));
  asio::co_spawn(ioc, listen(acceptor, file), asio::detached);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& w : workers) w.join();
}

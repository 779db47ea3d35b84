// The HTTP listener: listens on all interfaces and serves every connection on
// a task of its own until listening fails.
#pragma once

#include <string>
#include <string_view>

#include "http/transport/connection.hpp"

namespace http {

/// Listens on ":PORT" and serves every request with `handler`, except those
/// the listener answers itself; returns only with the failure's text.
std::string listenAndServe(std::string_view address, Handler handler);

/// The accept retry delay after `previous` milliseconds (0: none yet): 5 ms,
/// doubled, at most 1 s.
int nextAcceptDelay(int previousMs);

/// The delay as written in the retry log line: "5ms" ... "640ms", "1s".
std::string formatDelay(int ms);

}  // namespace http

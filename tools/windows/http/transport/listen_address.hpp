// Turns the listening address ":PORT" into a port number, or into the exact
// failure text of a port that cannot be listened on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct ListenPort {
  int port = 0;       ///< valid when error is empty
  std::string error;  ///< e.g. "address 99999: invalid port"
};

/// Splits ":PORT" and resolves the port: a number (one optional sign, then
/// digits) or a TCP service name looked up by `lookup`.
ListenPort resolveListenPort(std::string_view address,
                             const std::function<std::optional<int>(const std::string&)>& lookup);

}  // namespace http

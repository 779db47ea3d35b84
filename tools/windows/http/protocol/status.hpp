// Status codes: reason phrases and which statuses carry a body.
#pragma once

#include <string_view>

namespace http {

/// The reason phrase of a status line, or "" for a code without one.
std::string_view reasonPhrase(int code);

/// A status allows a body unless it is 1xx, 204 or 304.
constexpr bool statusAllowsBody(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

}  // namespace http

// The server's error log: standard error, one write per entry, each entry
// prefixed with the local date and time.
#pragma once

#include <string_view>

namespace http {

/// Writes "YYYY/MM/DD HH:MM:SS message" and a line feed unless the message ends in one.
void logError(std::string_view message);

}  // namespace http

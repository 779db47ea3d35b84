/*
 * Checks the shape of the address, then reads the text after its last colon as a number or hands
 * it to `lookup`. A failure returns at once with its text in `error`. What stands before the
 * single colon is ignored: "localhost:80" gives 80, as ":80" does.
 */
#include "http/transport/listen_address.hpp"

#include <cstdint>

namespace http {

ListenPort resolveListenPort(std::string_view address,
                             const std::function<std::optional<int>(const std::string&)>& lookup) {
  ListenPort out;
  const std::string addr(address);
  const std::size_t lastColon = addr.rfind(':');
  if (lastColon == std::string::npos) {
    out.error = "address " + addr + ": missing port in address";
    return out;
  }
  if (addr.substr(0, lastColon).find(':') != std::string::npos) {
    out.error = "address " + addr + ": too many colons in address";
    return out;
  }
  if (addr.find('[') != std::string::npos) {
    out.error = "address " + addr + ": unexpected '[' in address";
    return out;
  }
  if (addr.find(']') != std::string::npos) {
    out.error = "address " + addr + ": unexpected ']' in address";
    return out;
  }
  const std::string service = addr.substr(lastColon + 1);

  std::string_view digits = service;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // With no digits to fail the test, an empty service or a lone sign counts as numeric and gives
  // port 0.
  bool numeric = true;
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  if (!numeric) {
    std::optional<int> port = lookup(service);
    if (!port) {
      out.error = "lookup tcp/" + service + ": unknown port";
      return out;
    }
    out.port = *port;
    return out;
  }
  // Saturate instead of overflowing: any huge number is simply out of range.
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Leaving here keeps `value` below 2^32 before each multiplication, so the 64-bit sum cannot
    // wrap.
    if (value > 0xFFFFFFFFull) break;
  }
  // "-0" passes as port 0, while "-1" and "65536" fail.
  if ((negative && value != 0) || value > 0xFFFF) {
    out.error = "address " + service + ": invalid port";
    return out;
  }
  out.port = static_cast<int>(value);
  return out;
}

}  // namespace http

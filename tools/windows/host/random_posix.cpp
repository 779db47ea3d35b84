/*
 * Fills a buffer from the kernel's random source piece by piece; after a failure the buffer may be
 * partly written.
 */
#include <unistd.h>
#ifdef __linux__
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>

#include "host/random.hpp"

namespace host {

bool randomBytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
#ifdef __linux__
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may return fewer bytes than asked, so the loop advances by what actually arrived.
    const auto taken = static_cast<std::size_t>(got);
#else
    // getentropy gives at most 256 bytes a call.
    const std::size_t taken = std::min<std::size_t>(n, 256);
    if (::getentropy(out, taken) != 0) return false;
#endif
    out += taken;
    n -= taken;
  }
  return true;
}

}  // namespace host

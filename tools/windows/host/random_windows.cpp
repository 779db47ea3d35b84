/*
 * Fills a buffer from the system's preferred generator, in pieces.
 */
#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include <algorithm>

#include "host/random.hpp"

namespace host {

bool randomBytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    // Each piece is capped at 1 GiB so that its length fits a 32-bit ULONG.
    const ULONG taken = static_cast<ULONG>(std::min<std::size_t>(n, 0x40000000));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, taken, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    out += taken;
    n -= taken;
  }
  return true;
}

}  // namespace host

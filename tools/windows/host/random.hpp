// The system's cryptographically strong random source.
#pragma once

#include <cstddef>

namespace host {

/// Fills `out` with `n` random bytes; false when the system cannot give them.
bool randomBytes(unsigned char* out, std::size_t n);

}  // namespace host

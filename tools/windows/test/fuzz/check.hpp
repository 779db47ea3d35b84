// What the fuzz targets share: an invariant check that aborts with its text
// (so libFuzzer and the replay runner both keep the input as a crash), and a
// reader that takes control bytes from the front of an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition) ((condition) ? void(0) : ::fuzz::fail(#condition, __FILE__, __LINE__))

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant does not hold: %s\n", file, line, what);
  std::abort();
}

/// Control bytes from the front of the input, then the rest as the payload.
/// Seeds stay readable when their control bytes are printable characters.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  /// The next byte, 0 once the input is used up.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }

  /// Up to `n` bytes.
  std::string_view take(std::size_t n) {
    const std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(out.size());
    return out;
  }

  /// Bytes up to the next `separator` (dropped), or all that is left.
  std::string_view until(char separator) {
    const std::size_t at = rest_.find(separator);
    const std::string_view out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return out;
  }

  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

/// Piece lengths for feeding a payload in parts: a small generator seeded by
/// one input byte, so that a mutation of that byte tries another split.
class Splitter {
 public:
  explicit Splitter(std::uint8_t seed) : state_(0x9E3779B9u ^ (seed * 0x85EBCA6Bu)) {
    if (state_ == 0) state_ = 1;
  }

  /// The next piece length, at least 1: mostly short pieces, sometimes long ones.
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return (state_ & 7) == 0 ? 1 + (state_ >> 8) % 512 : 1 + (state_ >> 8) % 8;
  }

 private:
  std::uint32_t state_;
};

}  // namespace fuzz

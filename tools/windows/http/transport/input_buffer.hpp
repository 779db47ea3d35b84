// A connection's input bytes in 16 bytes of the connection object, so that an
// idle connection's object fits a smaller allocation than with a vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "http/protocol/spare_block.hpp"
#include "sizes.hpp"

namespace http {

/// Bytes in one block: new bytes are left uninitialised, since a read is about
/// to overwrite them. A block of up to `Small` bytes is the one the thread
/// freed last, when there is one.
template <std::size_t Small>
class InputBuffer {
 public:
  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { release(); }

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  /// Grows or shrinks to `n` bytes; the bytes kept stay as they were.
  void resize(std::size_t n) {
    if (n > capacity_) grow(n);
    size_ = static_cast<std::uint32_t>(n);
  }
  void assign(const char* bytes, std::size_t n) {
    size_ = 0;
    resize(n);
    if (n > 0) std::memcpy(data_, bytes, n);
  }
  /// Drops the first `n` bytes.
  void dropFront(std::size_t n) {
    n = std::min<std::size_t>(n, size_);
    if (n < size_) std::memmove(data_, data_ + n, size_ - n);
    size_ -= static_cast<std::uint32_t>(n);
  }
  /// Gives the block back: an idle connection holds none.
  void release() {
    if (data_) SpareAllocator<char, Small>().deallocate(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  void grow(std::size_t n) {
    constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
    if (n > most) throw std::length_error("input buffer");
    // Doubling keeps a head read in small pieces linear in its size.
    std::size_t want = std::min(most, std::max({n, Small, 2 * std::size_t{capacity_}}));
    // A long head's block is taken large enough for the system to map it on its
    // own and take it back when freed: in a loop thread's arena, the blocks of a
    // burst of long heads would stay there after it, one arena per thread.
    if (want > sizes::arenaInput) want = std::max(want, sizes::mappedBlock);
    char* block = SpareAllocator<char, Small>().allocate(want);
    if (size_ > 0) std::memcpy(block, data_, size_);
    if (data_) SpareAllocator<char, Small>().deallocate(data_, capacity_);
    data_ = block;
    capacity_ = static_cast<std::uint32_t>(want);
  }

  char* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

}  // namespace http

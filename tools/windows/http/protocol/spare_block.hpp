// One freed block a thread keeps for the next allocation of its kind: a kept
// connection makes and frees the same few small blocks for every request.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace http {

struct SpareBlock {
  void* block = nullptr;
  std::size_t size = 0;
  ~SpareBlock() { ::operator delete(block); }
};

/// Gives every request of up to `Bytes` bytes a block of `Bytes`, the one this
/// thread freed last when there is one; larger requests go to the heap as usual.
template <typename T, std::size_t Bytes>
struct SpareAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = SpareAllocator<U, Bytes>;
  };
  SpareAllocator() = default;
  template <typename U>
  SpareAllocator(const SpareAllocator<U, Bytes>&) {}  // NOLINT: as std::allocator's

  T* allocate(std::size_t n) {
    if (n * sizeof(T) > Bytes) return std::allocator<T>::allocate(n);
    if (void* block = std::exchange(spare().block, nullptr)) return static_cast<T*>(block);
    return static_cast<T*>(::operator new(Bytes));
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) > Bytes) {
      std::allocator<T>::deallocate(p, n);
    } else if (!spare().block) {
      spare().block = p;
    } else {
      ::operator delete(p);
    }
  }

 private:
  static SpareBlock& spare() {
    thread_local SpareBlock block;
    return block;
  }
};

template <typename T, typename U, std::size_t Bytes>
bool operator==(const SpareAllocator<T, Bytes>&, const SpareAllocator<U, Bytes>&) {
  return true;
}

}  // namespace http

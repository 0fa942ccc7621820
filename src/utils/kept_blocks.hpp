#pragma once
// Blocks of one size kept per thread for the next allocations of that
// size, up to a bound, instead of going back to the heap and being carved
// out of it again one by one. The blocks a thread keeps go back to the heap
// when it ends; a block freed after that goes straight to the heap. A block
// may be freed on another thread than the one that took it.

#include <cstddef>
#include <new>

namespace utils {

template <size_t Size, size_t Kept>
class KeptBlocks {
 public:
  static void* take() {
    State& s = state();
    if (s.count == 0) return ::operator new(Size);
    void* b = s.blocks[--s.count];
    // A kept block has mostly left the cache by the time it is taken
    // again; the one after it is fetched now, for writing, so that the
    // next take finds it at hand.
    if (s.count > 0) {
      const char* next = static_cast<const char*>(s.blocks[s.count - 1]);
      for (size_t at = 0; at < Size; at += 64) __builtin_prefetch(next + at, 1);
    }
    return b;
  }
  static void give(void* b) noexcept {
    State& s = state();
    if (s.ended || s.count == Kept) {
      ::operator delete(b);
      return;
    }
    if (!s.drainRegistered) {
      s.drainRegistered = true;
      static thread_local Drain drain;  // frees what is kept when the thread ends
      (void)drain;
    }
    s.blocks[s.count++] = b;
  }

 private:
  // Trivially destructible, so it stays usable while other thread-local
  // objects are destroyed.
  struct State {
    void* blocks[Kept];
    size_t count;
    bool drainRegistered;
    bool ended;
  };
  struct Drain {
    ~Drain() {
      State& s = state();
      while (s.count > 0) ::operator delete(s.blocks[--s.count]);
      s.ended = true;
    }
  };
  static State& state() noexcept {
    static thread_local State s{};
    return s;
  }
};

}  // namespace utils

#pragma once
// What the serving threads answer an eth_call from without the event loop:
// the outputs the call memo holds for the block "latest" resolves to, put
// here by the loop, and the wall-clock slots over which the light client
// stays ready with that head. The loop empties the shelf in the same turn
// as anything else changes what "latest" answers (the head moves, the
// light client's store or its catching up changes, the memo drops the
// block), so a thread that finds a call here answers what the loop would.
//
// One writer (the loop) and many readers (the threads), under a
// reader-writer lock; the readers copy what they take.

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "eth/common/eth_types.hpp"

namespace verified_proxy {

// The wall slots over which the head stays ready: `clock` (safe to call on
// any thread) reads the wall slot; the shelf answers for slots in
// [from, until).
struct ShelfWindow {
  std::function<uint64_t()> clock;
  uint64_t from = 0;
  uint64_t until = 0;
};

class CallShelf {
 public:
  // The loop's side.
  void clear();
  // Puts a call's output held for the head `head`, answered while the wall
  // slot is in `window`; another head (or window) than the one held empties
  // the shelf first.
  void put(const eth::Hash32& head, const ShelfWindow& window, std::string call, const std::vector<uint8_t>& output);
  // The keys and outputs held (as the memo counts them).
  size_t bytes() const;

  // Any thread: the output of `call` for the head held, while the wall
  // clock is in its window.
  std::optional<std::vector<uint8_t>> find(std::string_view call) const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void clearLocked();

  mutable std::shared_mutex lock_;
  bool held_ = false;
  eth::Hash32 head_{};
  ShelfWindow window_;
  std::unordered_map<std::string, std::vector<uint8_t>, TextHash, std::equal_to<>> outputs_;
  size_t bytes_ = 0;
};

}  // namespace verified_proxy

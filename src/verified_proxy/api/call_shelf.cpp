/*
 * Holds outputs for one head and one slot window at a time, each public method taking the lock
 * itself. A put for another head or window discards the old outputs under the same exclusive lock,
 * so readers never see a mix.
 */
#include "verified_proxy/api/call_shelf.hpp"

#include <mutex>

namespace verified_proxy {

// The caller must hold the lock exclusively; `head_` may keep its old value, since it counts only
// while `held_` is set.
void CallShelf::clearLocked() {
  held_ = false;
  window_ = ShelfWindow{};
  outputs_.clear();
  bytes_ = 0;
}

void CallShelf::clear() {
  const std::unique_lock<std::shared_mutex> guard(lock_);
  clearLocked();
}

void CallShelf::put(const eth::Hash32& head, const ShelfWindow& window, std::string call,
                    const std::vector<uint8_t>& output) {
  const std::unique_lock<std::shared_mutex> guard(lock_);
  // The clocks are not compared: while head and slots match, the first one given stays in use.
  if (held_ && (head_ != head || window_.from != window.from || window_.until != window.until)) clearLocked();
  if (!held_) {
    held_ = true;
    head_ = head;
    window_ = window;
  }
  const size_t cost = call.size() + output.size();
  // A call already present keeps its first output and adds no bytes.
  if (outputs_.emplace(std::move(call), output).second) bytes_ += cost;
}

size_t CallShelf::bytes() const {
  const std::shared_lock<std::shared_mutex> guard(lock_);
  return bytes_;
}

std::optional<std::vector<uint8_t>> CallShelf::find(std::string_view call) const {
  const std::shared_lock<std::shared_mutex> guard(lock_);
  if (!held_ || !window_.clock) return std::nullopt;
  auto it = outputs_.find(call);
  if (it == outputs_.end()) return std::nullopt;
  // The clock runs under the shared lock, so it must not call back into the shelf. A window from
  // 10 until 12 answers in slots 10 and 11, not 12.
  const uint64_t slot = window_.clock();
  if (slot < window_.from || slot >= window_.until) return std::nullopt;
  return it->second;
}

}  // namespace verified_proxy

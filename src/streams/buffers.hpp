#pragma once
// Page buffers: the queue of memory pages that output streams write into and
// input streams read from. A page may be split by a reservation: the reserved
// page and its continuation then share one store.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace streams {

using Store = std::vector<uint8_t>;
using StoreRef = std::shared_ptr<Store>;

// A window [startAddr, endAddr) of one page's store.
struct PageSpan {
  uint8_t* startAddr = nullptr;
  uint8_t* endAddr = nullptr;

  size_t len() const noexcept { return static_cast<size_t>(endAddr - startAddr); }
  bool empty() const noexcept { return startAddr == endAddr; }
};

struct Page {
  size_t consumedTo = 0;
  size_t writtenTo = 0;
  size_t reservedTo = 0;  // 0 when the page is not reserved
  StoreRef store;

  uint8_t* data() const noexcept { return store && !store->empty() ? store->data() : nullptr; }
  size_t storeLen() const noexcept { return store ? store->size() : 0; }
  bool reserved() const noexcept { return reservedTo > 0; }
  size_t capacity() const noexcept { return storeLen() - writtenTo; }
  size_t unread() const noexcept { return writtenTo - consumedTo; }
};

// `minSize` when `pageSize` is 0; otherwise the larger of `pageSize` and
// `minSize` rounded up to a multiple of `pageSize`.
constexpr size_t nextAlignedSize(size_t minSize, size_t pageSize) noexcept {
  if (pageSize == 0) return minSize;
  size_t rounded = (minSize + pageSize - 1) / pageSize * pageSize;
  return rounded > pageSize ? rounded : pageSize;
}

inline constexpr size_t defaultPageSize = 4064;

struct PageBuffers {
  size_t pageSize = defaultPageSize;
  size_t maxBufferedBytes = 0;
  std::deque<Page> queue;
  bool eofReached = false;

  // A writable span of at least `minLen` bytes at the back of the queue.
  PageSpan prepare(size_t minLen);
  // A span of exactly `len` bytes at the back of the queue, marked reserved.
  PageSpan reserve(size_t len);
  // Records that everything before span.startAddr in its page is written.
  void commit(PageSpan span);
  // The free room of the back page; resets a lone fully consumed page so
  // that it is reused from its start.
  size_t lastPageCapacity();
};

}  // namespace streams

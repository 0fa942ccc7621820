/*
 * Hands out writable windows at the back of a page queue and records how much of each was filled.
 * prepare and reserve add a page when the back one lacks room; commit later turns the advanced
 * start of a span into written bytes. A reservation splits a page into two queue entries over one
 * store, so writing can go on behind a gap that is filled later.
 */
#include "streams/buffers.hpp"

#include "results/errors.hpp"

namespace streams {

size_t PageBuffers::lastPageCapacity() {
  if (queue.empty()) return 0;
  Page& last = queue.back();
  // Restarting at 0 is limited to a lone page with nothing unread, so no other queue entry can
  // share the store being overwritten.
  if (queue.size() == 1 && last.consumedTo == last.writtenTo) {
    last.consumedTo = 0;
    last.writtenTo = 0;
    return last.storeLen();
  }
  return last.capacity();
}

PageSpan PageBuffers::prepare(size_t minLen) {
  if (queue.empty() || lastPageCapacity() < minLen) {
    size_t size = nextAlignedSize(minLen, pageSize);
    SVP_ASSERT(size > 0, "page of size 0");
    queue.push_back(Page{0, 0, 0, std::make_shared<Store>(size)});
  }
  Page& last = queue.back();
  SVP_ASSERT(!last.reserved(), "prepare on a reserved page");
  return {last.data() + last.writtenTo, last.data() + last.storeLen()};
}

PageSpan PageBuffers::reserve(size_t len) {
  if (len == 0) return {};
  if (queue.empty() || lastPageCapacity() < len) {
    size_t size = nextAlignedSize(len, pageSize);
    queue.push_back(Page{0, 0, 0, std::make_shared<Store>(size)});
  }
  Page& last = queue.back();
  SVP_ASSERT(last.writtenTo + len <= last.storeLen(), "reservation beyond the store");
  last.reservedTo = last.writtenTo + len;
  PageSpan span{last.data() + last.writtenTo, last.data() + last.reservedTo};
  size_t cont = last.reservedTo;
  StoreRef store = last.store;
  queue.push_back(Page{cont, cont, 0, std::move(store)});
  return span;
}

void PageBuffers::commit(PageSpan span) {
  SVP_ASSERT(span.endAddr >= span.startAddr, "span end before its start");
  if (span.startAddr == nullptr) return;
  for (size_t i = queue.size(); i-- > 0;) {
    Page* page = &queue[i];
    uint8_t* data = page->data();
    if (data == nullptr) continue;
    if (!(data + page->writtenTo <= span.startAddr && span.startAddr <= data + page->storeLen())) continue;
    if (i > 0) {
      // A filled reservation ends where its continuation begins, so the backward scan can meet the
      // continuation first. With writtenTo 100 and 8 bytes reserved, a span at 108 matches the
      // continuation with n = 0; the equal end address leads back to the reserved page, where n is
      // 8.
      Page& prev = queue[i - 1];
      if (prev.reserved() && prev.data() + prev.reservedTo == span.endAddr) page = &prev;
    }
    size_t n = static_cast<size_t>(span.startAddr - (page->data() + page->writtenTo));
    SVP_ASSERT(n <= page->capacity(), "commit beyond the page capacity");
    page->reservedTo = 0;
    page->writtenTo += n;
    return;
  }
  results::raiseAssertionDefect("commit of a span outside the page buffers");
}

}  // namespace streams

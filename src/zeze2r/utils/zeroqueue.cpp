/*
 * Stores chunks and copies them out from the head, keeping queuedBytes_ equal to the unconsumed
 * bytes of the chunks held.
 */
#include "zeze2r/utils/zeroqueue.hpp"

#include <cstring>

#include "results/errors.hpp"

namespace zeze2r {

void ZeroQueue::push(std::vector<uint8_t> data) {
  // An empty chunk would make isEmpty false while len is 0.
  if (data.empty()) return;
  queuedBytes_ += static_cast<int64_t>(data.size());
  chunks_.push_back(Chunk{std::move(data), 0});
}

int64_t ZeroQueue::consumeTo(uint8_t* pbytes, int64_t nbytes) {
  int64_t consumed = 0;
  while (consumed < nbytes && !chunks_.empty()) {
    const int64_t count = nbytes - consumed;
    SVP_ASSERT(count > 0, "count must be positive integer");
    Chunk& head = chunks_.front();
    const int64_t avail = static_cast<int64_t>(head.data.size()) - head.start;
    // With chunks of 3 and 5 bytes and nbytes 4, the first round takes 3 and drops the chunk; the
    // second takes 1 and leaves start at 1 with 4 bytes queued.
    const int64_t take = avail <= count ? avail : count;
    std::memcpy(pbytes + consumed, head.data.data() + head.start, static_cast<size_t>(take));
    consumed += take;
    queuedBytes_ -= take;
    if (take == avail) chunks_.pop_front();
    else head.start += take;
  }
  return consumed;
}

void ZeroQueue::clear() noexcept {
  chunks_.clear();
  queuedBytes_ = 0;
}

}  // namespace zeze2r

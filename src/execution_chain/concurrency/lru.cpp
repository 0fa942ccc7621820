/*
 * Sizes shards from the online processor count and keeps one hit counter per thread.
 */
#include "execution_chain/concurrency/lru.hpp"

namespace execution_chain::lru {

int64_t defaultShardBits() noexcept { return defaultShardBits(static_cast<int64_t>(sysconf(_SC_NPROCESSORS_ONLN))); }

uint64_t& threadHitCounter() noexcept {
  thread_local uint64_t counter = 0;
  return counter;
}

}  // namespace execution_chain::lru

/*
 * Turns a processor count into a shard exponent for a cache.
 */
#include "execution_chain/db/db_cache.hpp"

#include <unistd.h>

namespace execution_chain {

int64_t defaultShardBits(int64_t cpus) noexcept {
  const int64_t c = cpus < 1 ? 1 : cpus > 16 ? 16 : cpus;
  const int64_t target = 4 * c;
  // Rounds up: 3 processors give target 12, so i stops at 4.
  int64_t i = 2;
  while ((int64_t{1} << i) < target) ++i;
  return i;
}

int64_t onlineShardBits() noexcept {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return defaultShardBits(n < 0 ? 0 : n);
}

}  // namespace execution_chain

/*
 * Fixes the contract between the table's users and its backends: each operation is a closure that
 * a backend's constructor fills in, so callers work the same way whatever store the closures
 * capture. Failures come back as a KvtError value.
 */
#pragma once
// The key-value table of the state database (contract code, block hashes,
// scores): a record of backend closures plus the block-number cache.

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "eth/common/base_types.hpp"
#include "execution_chain/concurrency/lru.hpp"
#include "results/results.hpp"

namespace execution_chain {

// The values run from 0 without gaps because enumName uses them as an index into its name table.
enum class KvtError : uint8_t {
  NothingSerious = 0,
  GetNotFound = 1,
  KeyInvalid = 2,
  DataInvalid = 3,
  RdbBeDriverDelError = 4,
  RdbBeDriverGetError = 5,
  RdbBeDriverPutError = 6,
  RdbBeDriverWriteError = 7,
};
std::string_view enumName(KvtError e) noexcept;
inline void appendText(std::string& out, KvtError e) { out += enumName(e); }

using Bytes = std::vector<uint8_t>;
using KvtKey = std::span<const uint8_t>;

struct KvtDbObj {
  std::function<results::Result<Bytes, KvtError>(KvtKey)> getKvpFn;
  std::function<results::Result<int64_t, KvtError>(KvtKey)> lenKvpFn;
  // The answer for keys[i] goes to position i of the second span, so both spans need one length.
  std::function<results::Result<void, KvtError>(std::span<const Bytes>, std::span<results::Opt<Bytes>>, bool)>
      multiGetKvpFn;
  std::function<results::Result<void, KvtError>(KvtKey, std::span<const uint8_t>)> putKvpFn;
  std::function<results::Result<void, KvtError>(KvtKey)> delKvpFn;
  // In the memory backend the first key is included and the second is not.
  std::function<results::Result<void, KvtError>(KvtKey, KvtKey, bool)> delRangeKvpFn;
  std::function<results::Result<void, KvtError>(std::span<const Bytes>)> delBatchKvpFn;
  std::function<void(bool)> closeFn;
  std::function<std::shared_ptr<void>()> getBackendFn;
  ConcurrentLruCache<uint64_t, eth::Hash32> blockHashes;
};
using KvtDbRef = std::shared_ptr<KvtDbObj>;

}  // namespace execution_chain

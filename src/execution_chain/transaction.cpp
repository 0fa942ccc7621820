/*
 * Recovers signer addresses from signatures and remembers successful results in one cache shared
 * by the whole process. The cached path hashes the message and signature into a key, looks it up,
 * and falls back to the plain recovery on a miss.
 */
#include "execution_chain/transaction.hpp"

#include <array>
#include <cstring>

#include "eth/keccak/keccak.hpp"
#include "execution_chain/concurrency/lru.hpp"

namespace execution_chain::transaction {

namespace {

using SenderCache = ConcurrentLruCache<eth::Hash32, eth::Address>;

// Made on first use and kept for the life of the process.
SenderCache& senderCache() {
  // C++ runs this initialiser once even when threads race to it. The cache is never deleted, so
  // code running during process exit can still use it.
  static SenderCache* cache = [] {
    auto* c = new SenderCache();
    c->init(senderCacheCapacity, true, lru::defaultShardBits(), 0);
    return c;
  }();
  return *cache;
}

}  // namespace

results::Opt<eth::Address> recoverSender(const eth::Hash32& msgHash, const secp256k1::SkRecoverableSignature& sig) {
  auto pub = secp256k1::recover(sig, msgHash.data);
  if (pub.isErr()) return results::none();
  // The first raw byte is the format prefix of an uncompressed key, so the hash below starts at
  // byte 1 and covers the 64 coordinate bytes.
  const std::array<uint8_t, 65> raw = pub.value().toRaw();
  const eth::Hash32 h = eth::keccak256(std::span<const uint8_t>(raw.data() + 1, 64));
  return results::ok(eth::toAddress(h));
}

results::Opt<eth::Address> recoverSenderCached(const eth::Hash32& msgHash,
                                               const secp256k1::SkRecoverableSignature& sig) {
  std::array<uint8_t, 97> keyInput;
  std::memcpy(keyInput.data(), msgHash.data.data(), 32);
  const std::array<uint8_t, 65> rawSig = sig.toRaw();
  std::memcpy(keyInput.data() + 32, rawSig.data(), 65);
  const eth::Hash32 key = eth::keccak256(keyInput);
  SenderCache& cache = senderCache();
  // Two threads may miss on the same key together; both then recover the same address, which costs
  // time but not correctness.
  if (auto hit = cache.get(key); hit.isOk()) return hit;
  auto r = recoverSender(msgHash, sig);
  if (r.isOk()) cache.putByHashImpl(cache.toKeyHash(key), key, r.value());
  return r;
}

int64_t senderCacheLen() noexcept {
  SenderCache& cache = senderCache();
  int64_t n = 0;
  for (int64_t i = 0; i < cache.shardCount(); ++i) n += cache.usedCount(i);
  return n;
}

}  // namespace execution_chain::transaction

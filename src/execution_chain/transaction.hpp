#pragma once
// Recovering the address that signed a 32-byte message hash, plainly or
// through one process-wide thread-safe cache (262,144 signers), so that the
// same signature over the same hash is recovered once per process. Failed
// recoveries are not cached.

#include <cstdint>

#include "eth/common/base_types.hpp"
#include "results/results.hpp"
#include "secp256k1/secp256k1.hpp"

namespace execution_chain::transaction {

inline constexpr int64_t senderCacheCapacity = 0x40000;

// The last 20 bytes of the Keccak-256 of the recovered key's X and Y; none
// when the signature does not recover.
results::Opt<eth::Address> recoverSender(const eth::Hash32& msgHash, const secp256k1::SkRecoverableSignature& sig);

// The same, memoised under Keccak-256(msgHash || 65-byte raw signature).
results::Opt<eth::Address> recoverSenderCached(const eth::Hash32& msgHash,
                                               const secp256k1::SkRecoverableSignature& sig);

// Entries the sender cache holds now (all shards; a snapshot without locks).
int64_t senderCacheLen() noexcept;

}  // namespace execution_chain::transaction

/*
 * Checks BLS signatures by rebuilding the signing root from a message and a domain, then running
 * the pairing on a decoded key and signature. Deposits and builder deposits share one helper that
 * decodes the key directly, while the other checks go through the key cache. Deposit results can
 * also be kept in a per-thread table, which cacheBuilderDepositSigs fills ahead of time and later
 * lookups read on the same thread.
 */
#include "beacon_chain/spec/signatures.hpp"

#include <unordered_map>
#include <vector>

#include "beacon_chain/spec/beaconstate.hpp"
#include "beacon_chain/spec/crypto.hpp"

namespace beacon_chain {

namespace bls = curves::bls;

namespace {

// Uses the first 8 bytes of the digest as the hash. The keys are hash tree roots, whose bytes are
// already evenly spread, and digests that share those bytes are still told apart by the map's
// equality test.
struct DigestHash {
  size_t operator()(const Eth2Digest& d) const noexcept {
    uint64_t h;
    // Copied instead of read through a cast pointer, since the byte array need not be aligned for
    // a uint64_t.
    std::memcpy(&h, d.data.data(), 8);
    return size_t(h);
  }
};

// Filled by fulu blocks and the deposit queue, read by the gloas upgrade.
thread_local std::unordered_map<Eth2Digest, bool, DigestHash> depositSigCache;

// The signature in G2, the key through the key cache, then the pairing:
// false at the first step that fails.
bool verifyWithCachedKey(const ValidatorPubKey& pubkey, const Eth2Digest& signingRoot, const ValidatorSig& signature) {
  const auto key = loadWithCache(pubkey);
  if (!key) return false;
  const auto sig = bls::loadSignature(signature.data);
  if (!sig) return false;
  // This call skips the group test, so it depends on the two loads above having rejected points
  // outside their group.
  return coreVerifyNoGroupCheck(*key, signingRoot.data, *sig);
}

bool verifyDepositMessage(const DomainType& domainType, const Version& fork_version, const ValidatorPubKey& pubkey,
                          const Eth2Digest& withdrawal_credentials, Gwei amount, const ValidatorSig& signature) {
  const auto key = load(pubkey);
  if (!key) return false;
  // The default digest stands in for the genesis validators root, so a deposit signature is not
  // tied to one chain's validator set and can be made before genesis.
  const Eth2Domain domain = compute_domain(domainType, fork_version, Eth2Digest{});
  // The signed message leaves out the signature itself, unlike the DepositData root that keys the
  // table.
  const Eth2Digest root =
      compute_signing_root(ssz::hashTreeRoot(DepositMessage{pubkey, withdrawal_credentials, amount}), domain);
  const auto sig = bls::loadSignature(signature.data);
  if (!sig) return false;
  return coreVerifyNoGroupCheck(*key, root.data, *sig);
}

}  // namespace

bool verify_deposit_signature(const Version& fork_version, const DepositData& deposit) {
  return verifyDepositMessage(DOMAIN_DEPOSIT, fork_version, deposit.pubkey, deposit.withdrawal_credentials,
                              deposit.amount, deposit.signature);
}

bool verify_deposit_signature_cached(const Version& fork_version, const DepositData& deposit) {
  // fork_version is not part of the key, so calls on one thread have to keep to a single version
  // for as long as the table holds results.
  const Eth2Digest key = ssz::hashTreeRoot(deposit);
  if (auto it = depositSigCache.find(key); it != depositSigCache.end()) return it->second;
  const bool res = verify_deposit_signature(fork_version, deposit);
  depositSigCache.emplace(key, res);
  return res;
}

std::optional<bool> cachedDepositSignature(const Eth2Digest& depositRoot) {
  // An empty optional means "not checked on this thread"; a stored false means "checked and
  // failed". Test for presence before reading the value.
  if (auto it = depositSigCache.find(depositRoot); it != depositSigCache.end()) return it->second;
  return std::nullopt;
}
size_t depositSignatureCacheSize() { return depositSigCache.size(); }
// Empties the calling thread's table; those of other threads keep their entries.
void clearDepositSignatureCache() { depositSigCache.clear(); }

void cacheBuilderDepositSigs(const RuntimeConfig& cfg, std::span<const electra::DepositRequest> requests) {
  for (const auto& r : requests) {
    if (r.withdrawal_credentials.data[0] != BUILDER_WITHDRAWAL_PREFIX) continue;
    // Rebuilt as DepositData so that the root matches the one verify_deposit_signature_cached
    // computes for the same deposit.
    const DepositData data{r.pubkey, r.withdrawal_credentials, r.amount, r.signature};
    const Eth2Digest key = ssz::hashTreeRoot(data);
    // Identical requests in one list are verified once, as the first has stored its result by the
    // time the second arrives.
    if (depositSigCache.contains(key)) continue;
    depositSigCache.emplace(key, verify_deposit_signature(cfg.GENESIS_FORK_VERSION, data));
  }
}

// The signature checked is the separate argument; signed_change supplies just its message.
bool verify_bls_to_execution_change_signature(const Version& fork_version, const Eth2Digest& genesis_validators_root,
                                              const capella::SignedBLSToExecutionChange& signed_change,
                                              const ValidatorPubKey& pubkey, const ValidatorSig& signature) {
  const Eth2Domain domain = compute_domain(DOMAIN_BLS_TO_EXECUTION_CHANGE, fork_version, genesis_validators_root);
  const Eth2Digest root = compute_signing_root(ssz::hashTreeRoot(signed_change.message), domain);
  return verifyWithCachedKey(pubkey, root, signature);
}

// Differs from an ordinary deposit by its domain, so a signature made for one does not pass as the
// other. The result is not put in the table.
bool verify_builder_deposit_signature(const Version& fork_version, const ValidatorPubKey& pubkey,
                                      const Eth2Digest& withdrawal_credentials, Gwei amount,
                                      const ValidatorSig& signature) {
  return verifyDepositMessage(DOMAIN_BUILDER_DEPOSIT, fork_version, pubkey, withdrawal_credentials, amount, signature);
}

bool verify_execution_payload_bid_signature(const Version& fork_version, const Eth2Digest& genesis_validators_root,
                                            const Eth2Digest& bid_root, const ValidatorPubKey& pubkey,
                                            const ValidatorSig& signature) {
  const Eth2Domain domain = compute_domain(DOMAIN_BEACON_BUILDER, fork_version, genesis_validators_root);
  return verifyWithCachedKey(pubkey, compute_signing_root(bid_root, domain), signature);
}

bool verify_payload_attestation_signature(const Version& fork_version, const Eth2Digest& genesis_validators_root,
                                          const PayloadAttestationData& data,
                                          std::span<const ValidatorPubKey* const> pubkeys,
                                          const ValidatorSig& signature) {
  // An aggregate over no keys has no signer to prove, so it is refused before any decoding.
  if (pubkeys.empty()) return false;
  std::vector<CookedPubKey> keys;
  keys.reserve(pubkeys.size());
  // A key listed twice is added twice, so the aggregate signature must contain that signer's share
  // twice as well.
  for (const ValidatorPubKey* k : pubkeys) {
    const auto key = loadWithCache(*k);
    if (!key) return false;
    keys.push_back(*key);
  }
  const auto sig = bls::loadSignature(signature.data);
  if (!sig) return false;
  const Eth2Domain domain = compute_domain(DOMAIN_PTC_ATTESTER, fork_version, genesis_validators_root);
  const Eth2Digest root = compute_signing_root(data, domain);
  return bls::fastAggregateVerify(keys, root.data, *sig);
}

}  // namespace beacon_chain

#pragma once
// The signature checks the state transition makes itself, on operations the
// block's trust does not cover: deposits, builder deposits and
// BLS-to-execution changes, payload bids and payload attestations; the per-thread cache of deposit results; the
// signing fork of voluntary exits.
//
// Any key or signature that does not decode (or lies outside its group)
// gives false before a pairing is attempted.

#include <optional>
#include <span>

#include "beacon_chain/spec/datatypes/electra.hpp"
#include "beacon_chain/spec/helpers.hpp"

namespace beacon_chain {

struct DepositMessage {
  static constexpr std::string_view typeName = "DepositMessage";
  ValidatorPubKey pubkey;
  Eth2Digest withdrawal_credentials;
  Gwei amount = 0;
  bool operator==(const DepositMessage&) const = default;
};
SVP_RECORD(DepositMessage, field("pubkey", &DepositMessage::pubkey),
           field("withdrawal_credentials", &DepositMessage::withdrawal_credentials),
           field("amount", &DepositMessage::amount));

bool verify_deposit_signature(const Version& fork_version, const DepositData& deposit);

// The same result through this thread's table, keyed by the root of the
// whole deposit (signature included); failures are remembered too. The
// table is never trimmed.
bool verify_deposit_signature_cached(const Version& fork_version, const DepositData& deposit);
// The stored result for a deposit root, if any (for callers that inspect
// what was checked).
std::optional<bool> cachedDepositSignature(const Eth2Digest& depositRoot);
size_t depositSignatureCacheSize();
void clearDepositSignatureCache();

// Checks, ahead of the gloas upgrade, the requests with builder credentials
// (first byte 0xB0) that the table does not hold yet.
void cacheBuilderDepositSigs(const RuntimeConfig& cfg, std::span<const electra::DepositRequest> requests);

bool verify_bls_to_execution_change_signature(const Version& fork_version, const Eth2Digest& genesis_validators_root,
                                              const capella::SignedBLSToExecutionChange& signed_change,
                                              const ValidatorPubKey& pubkey, const ValidatorSig& signature);

bool verify_builder_deposit_signature(const Version& fork_version, const ValidatorPubKey& pubkey,
                                      const Eth2Digest& withdrawal_credentials, Gwei amount,
                                      const ValidatorSig& signature);

// A builder's signature over an execution payload bid (its root), under
// the builder domain of `fork_version`.
bool verify_execution_payload_bid_signature(const Version& fork_version, const Eth2Digest& genesis_validators_root,
                                            const Eth2Digest& bid_root, const ValidatorPubKey& pubkey,
                                            const ValidatorSig& signature);

// FastAggregateVerify of a payload attestation by the keys of its attesters
// (loaded through the key cache); no key, or one that does not load: false.
bool verify_payload_attestation_signature(const Version& fork_version, const Eth2Digest& genesis_validators_root,
                                          const PayloadAttestationData& data,
                                          std::span<const ValidatorPubKey* const> pubkeys,
                                          const ValidatorSig& signature);

// Exits of deneb and later forks are signed against the capella version,
// whatever the state's fork.
inline Fork voluntary_exit_signature_fork(const Fork&, const Version& capella_fork_version) {
  return Fork{capella_fork_version, capella_fork_version, 0};
}

// The execution-payload predicate block application uses by default.
template <class Payload>
bool acceptAnyExecutionPayload(const Payload&) {
  return true;
}

}  // namespace beacon_chain

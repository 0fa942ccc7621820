#pragma once
// Validator records and the helpers the state-handling code relies on:
// interned validator keys, the justification bits, deposit log forms.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "beacon_chain/spec/datatypes/base.hpp"
#include "results/errors.hpp"
#include "serialization/record.hpp"

namespace beacon_chain {

SVP_DECLARE_ERROR(KeyError, results::CatchableError);

struct HashedValidatorPubKeyItem {
  ValidatorPubKey key;
  Eth2Digest root;  // hash_tree_root(key)
};

// A handle to this thread's one item for a key: equal keys share one item
// and one computed root.
struct HashedValidatorPubKey {
  std::shared_ptr<const HashedValidatorPubKeyItem> value;
  static HashedValidatorPubKey init(const ValidatorPubKey& key);
  // The key, or the all-zero key for an empty handle.
  const ValidatorPubKey& pubkey() const;
  bool operator==(const HashedValidatorPubKey& o) const { return value == o.value; }
};
// The number of keys interned on this thread.
size_t internedKeyCount();

struct Validator {
  HashedValidatorPubKey pubkeyData;
  Eth2Digest withdrawal_credentials;
  uint64_t effective_balance = 0;  // Gwei
  bool slashed = false;
  Epoch activation_eligibility_epoch = FAR_FUTURE_EPOCH;
  Epoch activation_epoch = FAR_FUTURE_EPOCH;
  Epoch exit_epoch = FAR_FUTURE_EPOCH;
  Epoch withdrawable_epoch = FAR_FUTURE_EPOCH;
};

inline bool is_active_validator(const Validator& v, Epoch epoch) {
  return v.activation_epoch <= epoch && epoch < v.exit_epoch;
}

// The indices of the validators active at `epoch`, in increasing order.
template <class State>
std::vector<ValidatorIndex> get_active_validator_indices(const State& state, Epoch epoch) {
  std::vector<ValidatorIndex> out;
  for (size_t i = 0; i < state.validators.size(); ++i)
    if (is_active_validator(state.validators[i], epoch)) out.push_back(ValidatorIndex(i));
  return out;
}

template <class State>
Epoch get_current_epoch(const State& state) {
  return epochOf(state.slot);
}

// Whether every element is greater than the one before it.
bool isSortedAndUnique(std::span<const uint64_t> values);

// A vector of 4 bits in the low half of one byte.
struct JustificationBits {
  uint8_t bits = 0;
  bool operator==(const JustificationBits&) const = default;
};
// Raises MalformedSszError "incorrect size" when a high bit is set.
JustificationBits justificationBitsFromSszBytes(uint8_t byte);
// The caller has already sized the input to 20 bytes.
Address addressFromSszBytes(std::span<const uint8_t, 20> bytes);

struct DepositData {
  ValidatorPubKey pubkey;
  Eth2Digest withdrawal_credentials;
  uint64_t amount = 0;  // Gwei
  ValidatorSig signature;
};

struct DepositDataLog {
  std::string pubkey;
  std::string withdrawal_credentials;
  uint64_t amount;
  std::string signature;
};
SVP_RECORD(DepositDataLog, field("pubkey", &DepositDataLog::pubkey),
           field("withdrawal_credentials", &DepositDataLog::withdrawal_credentials),
           field("amount", &DepositDataLog::amount), field("signature", &DepositDataLog::signature));
DepositDataLog shortLog(const DepositData& d);

// The failed lookup of a key in a key-indexed table: KeyError "key not found: " + 96 hex digits.
[[noreturn]] void raiseKeyError(const ValidatorPubKey& key);

}  // namespace beacon_chain

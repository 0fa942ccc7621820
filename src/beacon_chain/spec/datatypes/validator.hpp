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
#include "ssz_serialization/batch_request.hpp"
#include "ssz_serialization/codec.hpp"
#include "ssz_serialization/merkleization.hpp"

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
  static constexpr std::string_view typeName = "Validator";
  HashedValidatorPubKey pubkeyData;
  Eth2Digest withdrawal_credentials;
  uint64_t effective_balance = 0;  // Gwei
  bool slashed = false;
  Epoch activation_eligibility_epoch = FAR_FUTURE_EPOCH;
  Epoch activation_epoch = FAR_FUTURE_EPOCH;
  Epoch exit_epoch = FAR_FUTURE_EPOCH;
  Epoch withdrawable_epoch = FAR_FUTURE_EPOCH;
  bool operator==(const Validator&) const = default;
};
// On the wire the key is its 48 bytes; in memory the interned handle.
SVP_RECORD(Validator, field("pubkey", &Validator::pubkeyData),
           field("withdrawal_credentials", &Validator::withdrawal_credentials),
           field("effective_balance", &Validator::effective_balance), field("slashed", &Validator::slashed),
           field("activation_eligibility_epoch", &Validator::activation_eligibility_epoch),
           field("activation_epoch", &Validator::activation_epoch), field("exit_epoch", &Validator::exit_epoch),
           field("withdrawable_epoch", &Validator::withdrawable_epoch));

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
  static constexpr std::string_view typeName = "DepositData";
  ValidatorPubKey pubkey;
  Eth2Digest withdrawal_credentials;
  uint64_t amount = 0;  // Gwei
  ValidatorSig signature;
  bool operator==(const DepositData&) const = default;
};
SVP_RECORD(DepositData, field("pubkey", &DepositData::pubkey),
           field("withdrawal_credentials", &DepositData::withdrawal_credentials), field("amount", &DepositData::amount),
           field("signature", &DepositData::signature));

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

// SSZ forms of the interned key (48 bytes; its root is the stored one) and
// of the justification bits (one byte, the upper four bits zero).
namespace ssz_serialization {

template <>
struct SszCodec<beacon_chain::HashedValidatorPubKey> {
  static constexpr bool isFixed = true;
  static constexpr size_t fixedSize = 48;
  static constexpr std::string_view name() { return "ValidatorPubKey"; }
  static void read(std::span<const uint8_t> in, beacon_chain::HashedValidatorPubKey& v) {
    ValidatorPubKey k;
    std::memcpy(k.data.data(), in.data(), 48);
    v = beacon_chain::HashedValidatorPubKey::init(k);
  }
  static size_t size(const beacon_chain::HashedValidatorPubKey&) noexcept { return 48; }
  static uint8_t* write(uint8_t* out, const beacon_chain::HashedValidatorPubKey& v) noexcept {
    std::memcpy(out, v.pubkey().data.data(), 48);
    return out + 48;
  }
};
template <>
struct SszRoot<beacon_chain::HashedValidatorPubKey> {
  static void root(const beacon_chain::HashedValidatorPubKey& v, Eth2Digest& out) {
    if (v.value) out = v.value->root;
    else pubkeyRoot(v.pubkey(), out);
  }
};

template <>
struct SszCodec<beacon_chain::JustificationBits> {
  static constexpr bool isFixed = true;
  static constexpr size_t fixedSize = 1;
  static constexpr std::string_view name() { return "JustificationBits"; }
  static void read(std::span<const uint8_t> in, beacon_chain::JustificationBits& v) {
    v = beacon_chain::justificationBitsFromSszBytes(in[0]);
  }
  static size_t size(const beacon_chain::JustificationBits&) noexcept { return 1; }
  static uint8_t* write(uint8_t* out, const beacon_chain::JustificationBits& v) noexcept {
    *out = v.bits;
    return out + 1;
  }
};
template <>
struct SszRoot<beacon_chain::JustificationBits> {
  static void root(const beacon_chain::JustificationBits& v, Eth2Digest& out) { singleChunk(out, &v.bits, 1); }
};

// Batch roots: the key's two chunks, read from the handle's 48 bytes; the
// justification bits are one chunk.
template <class T>
requires std::is_same_v<T, beacon_chain::HashedValidatorPubKey>
struct SszMulti<T> {
  static results::Opt<int64_t> multi(const T& x, BatchRequest& b, int64_t first, int64_t atLayer, bool need) {
    return hash_tree_root_multi(x.pubkey(), b, first, atLayer, need);
  }
};
template <>
struct SszMulti<beacon_chain::JustificationBits> : SszBasicMulti<beacon_chain::JustificationBits> {};

}  // namespace ssz_serialization

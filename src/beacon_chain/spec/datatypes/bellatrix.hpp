/*
 * Defines the bellatrix block body and state as plain structs, each paired with an SVP_RECORD that
 * lists its fields for SSZ. The body carries the full payload with its transactions, while the
 * state keeps a header with just their root. Member and field lists that later forks repeat are
 * kept as macro pairs, one for the declarations and one for the field list, and capella, deneb and
 * electra expand them again. The codecs at the end make a transaction read, write and hash as its
 * bare bytes.
 */
#pragma once
// bellatrix: the execution payload in the block body and its header in the
// state.

#include "beacon_chain/spec/datatypes/altair.hpp"

namespace beacon_chain {

using Transaction = ssz::ByteList<1073741824>;
// The byte list of one transaction names itself "Transaction".
struct NamedTransaction {
  // The limit of 2^30 bytes is written again in the codec's read check and in its write and root
  // calls. They must change together, because SSZ takes the depth of a list's hash tree from its
  // limit and not from its length.
  ssz::ByteList<1073741824> bytes;
  bool operator==(const NamedTransaction&) const = default;
};
using Transactions = List<NamedTransaction, 1048576, "List[bellatrix.Transaction, 1048576]">;

namespace bellatrix {

// The 13 head fields are spelled out here and named again by SVP_PAYLOAD_HEAD_FIELDS, so renaming
// a member stops the record below from compiling. transactions_root stands where the payload has
// its transactions; since SSZ places a list's root in its container's tree, a header with the
// matching root hashes to the same value as the payload.
struct ExecutionPayloadHeader {
  static constexpr std::string_view typeName = "ExecutionPayloadHeader";
  Eth2Digest parent_hash;
  Address fee_recipient;
  Eth2Digest state_root;
  Eth2Digest receipts_root;
  ssz::BloomLogs logs_bloom;
  Eth2Digest prev_randao;
  uint64_t block_number = 0;
  uint64_t gas_limit = 0;
  uint64_t gas_used = 0;
  uint64_t timestamp = 0;
  ssz::ExtraData extra_data;
  ssz::UInt256 base_fee_per_gas;
  Eth2Digest block_hash;
  Eth2Digest transactions_root;
  bool operator==(const ExecutionPayloadHeader&) const = default;
};

// The payload fields up to block_hash, shared by every fork's payload and
// header.
#define SVP_PAYLOAD_HEAD_MEMBERS \
  Eth2Digest parent_hash;        \
  Address fee_recipient;         \
  Eth2Digest state_root;         \
  Eth2Digest receipts_root;      \
  ssz::BloomLogs logs_bloom;     \
  Eth2Digest prev_randao;        \
  uint64_t block_number = 0;     \
  uint64_t gas_limit = 0;        \
  uint64_t gas_used = 0;         \
  uint64_t timestamp = 0;        \
  ssz::ExtraData extra_data;     \
  ssz::UInt256 base_fee_per_gas; \
  Eth2Digest block_hash;
// Keep the names in the same order as in the members macro. SSZ is positional: swapping gas_limit
// and gas_used here would still compile, but would change both the bytes and the root. There is no
// trailing comma, so the user of the macro writes one before its own fields.
#define SVP_PAYLOAD_HEAD_FIELDS(T)                                                                                 \
  field("parent_hash", &T::parent_hash), field("fee_recipient", &T::fee_recipient),                                \
      field("state_root", &T::state_root), field("receipts_root", &T::receipts_root),                              \
      field("logs_bloom", &T::logs_bloom), field("prev_randao", &T::prev_randao),                                  \
      field("block_number", &T::block_number), field("gas_limit", &T::gas_limit), field("gas_used", &T::gas_used), \
      field("timestamp", &T::timestamp), field("extra_data", &T::extra_data),                                      \
      field("base_fee_per_gas", &T::base_fee_per_gas), field("block_hash", &T::block_hash)

SVP_RECORD(ExecutionPayloadHeader, SVP_PAYLOAD_HEAD_FIELDS(ExecutionPayloadHeader),
           field("transactions_root", &ExecutionPayloadHeader::transactions_root));

// The SSZ fixed part is 508 bytes, with a 4-byte offset each for extra_data and transactions. With
// 5 bytes of extra data, the transactions start at byte 513.
struct ExecutionPayload {
  static constexpr std::string_view typeName = "ExecutionPayload";
  SVP_PAYLOAD_HEAD_MEMBERS
  Transactions transactions;
  bool operator==(const ExecutionPayload&) const = default;
};
SVP_RECORD(ExecutionPayload, SVP_PAYLOAD_HEAD_FIELDS(ExecutionPayload),
           field("transactions", &ExecutionPayload::transactions));

// The body fields up to sync_aggregate, bellatrix to electra (with the
// fork's slashing and attestation lists).
#define SVP_BODY_HEAD_MEMBERS(AttesterSlashings, Attestations)                                           \
  TrustedSig randao_reveal;                                                                              \
  Eth1Data eth1_data;                                                                                    \
  Eth2Digest graffiti;                                                                                   \
  List<TrustedProposerSlashing, 16, "List[base.TrustedProposerSlashing, 16'i64]"> proposer_slashings;    \
  AttesterSlashings attester_slashings;                                                                  \
  Attestations attestations;                                                                             \
  List<Deposit, 16, "List[base.Deposit, 16'i64]"> deposits;                                              \
  List<TrustedSignedVoluntaryExit, 16, "List[base.TrustedSignedVoluntaryExit, 16'i64]"> voluntary_exits; \
  TrustedSyncAggregate sync_aggregate;
// These nine fields take indices 0 to 8, so a fork's own fields follow from index 9. The list
// types are no part of this macro, which is why electra can change them and still use it.
#define SVP_BODY_HEAD_FIELDS(T)                                                                                  \
  field("randao_reveal", &T::randao_reveal), field("eth1_data", &T::eth1_data), field("graffiti", &T::graffiti), \
      field("proposer_slashings", &T::proposer_slashings), field("attester_slashings", &T::attester_slashings),  \
      field("attestations", &T::attestations), field("deposits", &T::deposits),                                  \
      field("voluntary_exits", &T::voluntary_exits), field("sync_aggregate", &T::sync_aggregate)

using AttesterSlashings = List<phase0::TrustedAttesterSlashing, 2, "List[phase0.TrustedAttesterSlashing, 2'i64]">;
using Attestations = List<phase0::TrustedAttestation, 128, "List[phase0.TrustedAttestation, 128'i64]">;

// The two macro arguments are looked up in the enclosing namespace; capella, deneb and electra
// each declare aliases of the same names ahead of their own body.
struct TrustedBeaconBlockBody {
  static constexpr std::string_view typeName = "TrustedBeaconBlockBody";
  SVP_BODY_HEAD_MEMBERS(AttesterSlashings, Attestations)
  ExecutionPayload execution_payload;
  bool operator==(const TrustedBeaconBlockBody&) const = default;
};
SVP_RECORD(TrustedBeaconBlockBody, SVP_BODY_HEAD_FIELDS(TrustedBeaconBlockBody),
           field("execution_payload", &TrustedBeaconBlockBody::execution_payload));

struct BeaconState {
  static constexpr std::string_view typeName = "BeaconState";
  SVP_STATE_HEAD_MEMBERS(CmpBlockRoots, CmpRandaoMixes, CmpSlashings)
  SVP_STATE_ALTAIR_MEMBERS
  SVP_STATE_CHECKPOINT_MEMBERS
  SVP_STATE_SYNC_MEMBERS
  ExecutionPayloadHeader latest_execution_payload_header;
  bool operator==(const BeaconState&) const = default;
};
SVP_RECORD(BeaconState, SVP_STATE_HEAD_FIELDS(BeaconState), SVP_STATE_ALTAIR_FIELDS(BeaconState),
           SVP_STATE_CHECKPOINT_FIELDS(BeaconState), SVP_STATE_SYNC_FIELDS(BeaconState),
           field("latest_execution_payload_header", &BeaconState::latest_execution_payload_header));

}  // namespace bellatrix
}  // namespace beacon_chain

// A transaction is its bytes, with the display name "Transaction".
namespace ssz_serialization {
template <>
struct SszCodec<beacon_chain::NamedTransaction> {
  // Being of variable size, each transaction in a list is found through a 4-byte offset: two of 3
  // and 5 bytes give offsets 8 and 11, and 16 bytes in all.
  static constexpr bool isFixed = false;
  static constexpr std::string_view name() { return "Transaction"; }
  static void read(std::span<const uint8_t> in, beacon_chain::NamedTransaction& v) {
    // Tested ahead of the copy, so an over-long input raises before its bytes are copied. Exactly
    // 1073741824 bytes pass, one more raises, and empty input gives an empty transaction.
    if (in.size() > 1073741824) [[unlikely]]
      reallyRaiseMalformedSszError(name(), reasons::exceedsLimit);
    v.bytes.data.assign(in.begin(), in.end());
  }
  // No length prefix is counted, as the enclosing list's offsets mark the end. The caller of write
  // must provide this much room at `out`.
  static size_t size(const beacon_chain::NamedTransaction& v) noexcept { return v.bytes.data.size(); }
  static uint8_t* write(uint8_t* out, const beacon_chain::NamedTransaction& v) noexcept {
    return SszCodec<ByteList<1073741824>>::write(out, v.bytes);
  }
};
template <>
struct SszRoot<beacon_chain::NamedTransaction> {
  // The wrapper is not hashed as a container, so it adds no tree level and the root equals that of
  // the plain byte list.
  static void root(const beacon_chain::NamedTransaction& v, Eth2Digest& out) {
    SszRoot<ByteList<1073741824>>::root(v.bytes, out);
  }
};
template <class T>
requires std::is_same_v<T, beacon_chain::NamedTransaction>
struct SszMulti<T> {
  // Passes the request through unchanged to the inner bytes, so node positions mean the same here
  // as in root above; the two must keep the same tree shape.
  static results::Opt<int64_t> multi(const T& x, BatchRequest& b, int64_t first, int64_t atLayer, bool need) {
    return hash_tree_root_multi(x.bytes, b, first, atLayer, need);
  }
};
}  // namespace ssz_serialization

// Decoded, encoded and hashed through one copy each (datatypes/ssz_entries_*.cpp).
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::bellatrix::BeaconState);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::bellatrix::TrustedBeaconBlockBody);

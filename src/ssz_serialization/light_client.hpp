/*
 * Plain structs hold the light-client data, and beside each one a field list gives its members in
 * SSZ order. Headers differ by fork, so the bootstrap and update containers are templates over the
 * header type and the lengths of their Merkle branches. SVP_LC_FORK then binds those templates to
 * each fork's own LightClientHeader, which has to be declared before the macro runs. Equality is
 * memberwise throughout.
 */
#pragma once
// The light-client containers of every light-client data fork (altair,
// capella, deneb, electra, gloas), each described once; their decoders,
// encoders and roots come from these descriptions.

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "serialization/record.hpp"
#include "ssz_serialization/preset.hpp"
#include "ssz_serialization/types.hpp"
#include "uint256/uintops.hpp"

namespace ssz_serialization {

// All five fields have a fixed size, so the SSZ form is 8 + 8 + 3 * 32 = 112 bytes with no
// offsets. The hash tree pads the five field roots to eight leaves.
struct BeaconBlockHeader {
  static constexpr std::string_view typeName = "BeaconBlockHeader";
  uint64_t slot = 0;
  uint64_t proposer_index = 0;
  Eth2Digest parent_root;
  Eth2Digest state_root;
  Eth2Digest body_root;
  bool operator==(const BeaconBlockHeader&) const = default;
};
// SSZ writes no names or tags, so the order of this list is the wire order and the leaf order.
// Swapping two roots here would still compile, yet change both the encoding and the hash.
SVP_RECORD(BeaconBlockHeader, field("slot", &BeaconBlockHeader::slot),
           field("proposer_index", &BeaconBlockHeader::proposer_index),
           field("parent_root", &BeaconBlockHeader::parent_root), field("state_root", &BeaconBlockHeader::state_root),
           field("body_root", &BeaconBlockHeader::body_root));

// The length of pubkeys is part of the type and comes from the preset, so SSZ stores no count for
// it. A build with another SYNC_COMMITTEE_SIZE reads and writes a different layout.
struct SyncCommittee {
  static constexpr std::string_view typeName = "SyncCommittee";
  HashArray<SYNC_COMMITTEE_SIZE, ValidatorPubKey> pubkeys;
  ValidatorPubKey aggregate_pubkey;
  bool operator==(const SyncCommittee&) const = default;
};
SVP_RECORD(SyncCommittee, field("pubkeys", &SyncCommittee::pubkeys),
           field("aggregate_pubkey", &SyncCommittee::aggregate_pubkey));

// The bit array takes the same constant as SyncCommittee::pubkeys, which keeps one participation
// bit for each committee position.
struct SyncAggregate {
  static constexpr std::string_view typeName = "SyncAggregate";
  BitArray<SYNC_COMMITTEE_SIZE> sync_committee_bits;
  ValidatorSig sync_committee_signature;
  bool operator==(const SyncAggregate&) const = default;
};
SVP_RECORD(SyncAggregate, field("sync_committee_bits", &SyncAggregate::sync_committee_bits),
           field("sync_committee_signature", &SyncAggregate::sync_committee_signature));

using ExtraData = ByteList<32>;
using UInt256 = uint256::StUint<256>;

namespace capella {
// extra_data is a list of at most 32 bytes and makes this header variable-size: SSZ puts a 4-byte
// offset in its place and the bytes after the fixed part. A container holding this header becomes
// variable-size too.
struct ExecutionPayloadHeader {
  static constexpr std::string_view typeName = "ExecutionPayloadHeader";
  Eth2Digest parent_hash;
  ExecutionAddress fee_recipient;
  Eth2Digest state_root;
  Eth2Digest receipts_root;
  BloomLogs logs_bloom;
  Eth2Digest prev_randao;
  uint64_t block_number = 0;
  uint64_t gas_limit = 0;
  uint64_t gas_used = 0;
  uint64_t timestamp = 0;
  ExtraData extra_data;
  UInt256 base_fee_per_gas;
  Eth2Digest block_hash;
  Eth2Digest transactions_root;
  Eth2Digest withdrawals_root;
  bool operator==(const ExecutionPayloadHeader&) const = default;
};
// Expands to the 15 leading fields as a bare comma-separated list, so that a record can append
// more after it. T must be the struct being described, since the member pointers are taken from
// it; a struct lacking one of these names fails to compile.
#define SVP_EPH_COMMON_FIELDS(T)                                                                                   \
  field("parent_hash", &T::parent_hash), field("fee_recipient", &T::fee_recipient),                                \
      field("state_root", &T::state_root), field("receipts_root", &T::receipts_root),                              \
      field("logs_bloom", &T::logs_bloom), field("prev_randao", &T::prev_randao),                                  \
      field("block_number", &T::block_number), field("gas_limit", &T::gas_limit), field("gas_used", &T::gas_used), \
      field("timestamp", &T::timestamp), field("extra_data", &T::extra_data),                                      \
      field("base_fee_per_gas", &T::base_fee_per_gas), field("block_hash", &T::block_hash),                        \
      field("transactions_root", &T::transactions_root), field("withdrawals_root", &T::withdrawals_root)
SVP_RECORD(ExecutionPayloadHeader, SVP_EPH_COMMON_FIELDS(ExecutionPayloadHeader));
}  // namespace capella

namespace deneb {
// Electra uses this header unchanged.
struct ExecutionPayloadHeader {
  // The first 15 members repeat the capella header in name and order, as the shared field macro
  // needs; the two blob gas counters follow them.
  static constexpr std::string_view typeName = "ExecutionPayloadHeader";
  Eth2Digest parent_hash;
  ExecutionAddress fee_recipient;
  Eth2Digest state_root;
  Eth2Digest receipts_root;
  BloomLogs logs_bloom;
  Eth2Digest prev_randao;
  uint64_t block_number = 0;
  uint64_t gas_limit = 0;
  uint64_t gas_used = 0;
  uint64_t timestamp = 0;
  ExtraData extra_data;
  UInt256 base_fee_per_gas;
  Eth2Digest block_hash;
  Eth2Digest transactions_root;
  Eth2Digest withdrawals_root;
  uint64_t blob_gas_used = 0;
  uint64_t excess_blob_gas = 0;
  bool operator==(const ExecutionPayloadHeader&) const = default;
};
// Seventeen fields no longer fit in 16 leaves, so the tree grows to 32 and each field sits one
// level deeper than in capella. For example, block_hash, at position 12, moves from generalized
// index 16 + 12 = 28 to 32 + 12 = 44.
SVP_RECORD(ExecutionPayloadHeader, SVP_EPH_COMMON_FIELDS(ExecutionPayloadHeader),
           field("blob_gas_used", &ExecutionPayloadHeader::blob_gas_used),
           field("excess_blob_gas", &ExecutionPayloadHeader::excess_blob_gas));
}  // namespace deneb
#undef SVP_EPH_COMMON_FIELDS

}  // namespace ssz_serialization

namespace ssz_serialization {

// Sibling hashes for a leaf at depth N, that is, a generalized index from 2^N up to 2^(N+1) - 1; N
// = 4 covers 16 to 31. Being a fixed-length vector it encodes to 32 * N bytes without a count, so
// a change of N changes the layout of every container that holds it.
template <size_t N>
using Branch = std::array<Eth2Digest, N>;

namespace altair {
// A container with one fixed-size field has the same bytes and the same root as that field, so
// this encodes and hashes just like the bare beacon header.
struct LightClientHeader {
  static constexpr std::string_view typeName = "LightClientHeader";
  BeaconBlockHeader beacon;
  bool operator==(const LightClientHeader&) const = default;
};
SVP_RECORD(LightClientHeader, field("beacon", &LightClientHeader::beacon));
}  // namespace altair

namespace lc_detail {
// Shared by capella and deneb, where the unqualified ExecutionPayloadHeader names a different
// payload in each namespace and so gives two distinct types. Electra aliases the deneb type
// itself, so an overload or specialization cannot tell those two forks apart by header.
template <class Payload>
struct ExecutionLightClientHeader {
  static constexpr std::string_view typeName = "LightClientHeader";
  BeaconBlockHeader beacon;
  Payload execution;
  Branch<4> execution_branch;
  bool operator==(const ExecutionLightClientHeader&) const = default;
};
// The pointer has no name and is never read: it only carries the type from which P is deduced, so
// a null pointer will do. Keeping the function in the struct's namespace lets argument-dependent
// lookup find it.
template <class P>
constexpr auto recordFields(const ExecutionLightClientHeader<P>*) {
  using T = ExecutionLightClientHeader<P>;
  using serialization::field;
  return std::make_tuple(field("beacon", &T::beacon), field("execution", &T::execution),
                         field("execution_branch", &T::execution_branch));
}
}  // namespace lc_detail

namespace capella {
using LightClientHeader = lc_detail::ExecutionLightClientHeader<ExecutionPayloadHeader>;
}
namespace deneb {
using LightClientHeader = lc_detail::ExecutionLightClientHeader<ExecutionPayloadHeader>;
}
namespace electra {
using ExecutionPayloadHeader = deneb::ExecutionPayloadHeader;
using LightClientHeader = deneb::LightClientHeader;
}  // namespace electra

namespace gloas {
// Carries the execution block hash instead of a whole payload header, so no member is
// variable-size: 112 + 32 + 11 * 32 = 496 bytes.
struct LightClientHeader {
  static constexpr std::string_view typeName = "LightClientHeader";
  BeaconBlockHeader beacon;
  Eth2Digest execution_block_hash;
  Branch<11> execution_branch;
  bool operator==(const LightClientHeader&) const = default;
};
SVP_RECORD(LightClientHeader, field("beacon", &LightClientHeader::beacon),
           field("execution_block_hash", &LightClientHeader::execution_block_hash),
           field("execution_branch", &LightClientHeader::execution_branch));
}  // namespace gloas

namespace lc_detail {

// Whether this container is fixed-size depends on H. With the altair or gloas header the header
// bytes are stored inline; with the capella, deneb or electra one the encoding begins with an
// offset and the header follows the branch.
template <class H, size_t CommitteeBranch>
struct LightClientBootstrap {
  static constexpr std::string_view typeName = "LightClientBootstrap";
  H header;
  SyncCommittee current_sync_committee;
  Branch<CommitteeBranch> current_sync_committee_branch;
  bool operator==(const LightClientBootstrap&) const = default;
};
template <class H, size_t C>
constexpr auto recordFields(const LightClientBootstrap<H, C>*) {
  using T = LightClientBootstrap<H, C>;
  using serialization::field;
  return std::make_tuple(field("header", &T::header), field("current_sync_committee", &T::current_sync_committee),
                         field("current_sync_committee_branch", &T::current_sync_committee_branch));
}

// Both headers share the type H, so one update cannot mix header formats of two forks. The two
// branch lengths are separate parameters because neither follows from the other: altair has 5 and
// 6, gloas 11 and 9.
template <class H, size_t CommitteeBranch, size_t FinalityBranch>
struct LightClientUpdate {
  static constexpr std::string_view typeName = "LightClientUpdate";
  H attested_header;
  SyncCommittee next_sync_committee;
  Branch<CommitteeBranch> next_sync_committee_branch;
  H finalized_header;
  Branch<FinalityBranch> finality_branch;
  SyncAggregate sync_aggregate;
  uint64_t signature_slot = 0;
  bool operator==(const LightClientUpdate&) const = default;
};
template <class H, size_t C, size_t F>
constexpr auto recordFields(const LightClientUpdate<H, C, F>*) {
  using T = LightClientUpdate<H, C, F>;
  using serialization::field;
  // Seven fields fill seven of eight leaves. The list must keep the order of the wire format, with
  // signature_slot last.
  return std::make_tuple(field("attested_header", &T::attested_header),
                         field("next_sync_committee", &T::next_sync_committee),
                         field("next_sync_committee_branch", &T::next_sync_committee_branch),
                         field("finalized_header", &T::finalized_header), field("finality_branch", &T::finality_branch),
                         field("sync_aggregate", &T::sync_aggregate), field("signature_slot", &T::signature_slot));
}

// Leaves out the next committee and its branch, hence the single length parameter.
template <class H, size_t FinalityBranch>
struct LightClientFinalityUpdate {
  static constexpr std::string_view typeName = "LightClientFinalityUpdate";
  H attested_header;
  H finalized_header;
  Branch<FinalityBranch> finality_branch;
  SyncAggregate sync_aggregate;
  uint64_t signature_slot = 0;
  bool operator==(const LightClientFinalityUpdate&) const = default;
};
template <class H, size_t F>
constexpr auto recordFields(const LightClientFinalityUpdate<H, F>*) {
  using T = LightClientFinalityUpdate<H, F>;
  using serialization::field;
  return std::make_tuple(field("attested_header", &T::attested_header), field("finalized_header", &T::finalized_header),
                         field("finality_branch", &T::finality_branch), field("sync_aggregate", &T::sync_aggregate),
                         field("signature_slot", &T::signature_slot));
}

// The fork enters only through H, so deneb and electra, which share a header, end up with the very
// same optimistic update type. Their finality updates stay distinct, with branch lengths 6 and 7.
template <class H>
struct LightClientOptimisticUpdate {
  static constexpr std::string_view typeName = "LightClientOptimisticUpdate";
  H attested_header;
  SyncAggregate sync_aggregate;
  uint64_t signature_slot = 0;
  bool operator==(const LightClientOptimisticUpdate&) const = default;
};
template <class H>
constexpr auto recordFields(const LightClientOptimisticUpdate<H>*) {
  using T = LightClientOptimisticUpdate<H>;
  using serialization::field;
  return std::make_tuple(field("attested_header", &T::attested_header), field("sync_aggregate", &T::sync_aggregate),
                         field("signature_slot", &T::signature_slot));
}

}  // namespace lc_detail

// Reopens the fork's namespace so that LightClientHeader resolves to that fork's header. The
// lc_detail prefix is needed to reach the template rather than the alias of the same name. One
// committeeBranch serves both the current committee in the bootstrap and the next committee in the
// update.
#define SVP_LC_FORK(fork, committeeBranch, finalityBranch)                                                    \
  namespace fork {                                                                                            \
  using LightClientBootstrap = lc_detail::LightClientBootstrap<LightClientHeader, committeeBranch>;           \
  using LightClientUpdate = lc_detail::LightClientUpdate<LightClientHeader, committeeBranch, finalityBranch>; \
  using LightClientFinalityUpdate = lc_detail::LightClientFinalityUpdate<LightClientHeader, finalityBranch>;  \
  using LightClientOptimisticUpdate = lc_detail::LightClientOptimisticUpdate<LightClientHeader>;              \
  }
// The numbers are hash counts, committee branch first: 5 and 6 encode to 160 and 192 bytes, 6 and
// 7 to 192 and 224.
SVP_LC_FORK(altair, 5, 6)
SVP_LC_FORK(capella, 5, 6)
SVP_LC_FORK(deneb, 5, 6)
SVP_LC_FORK(electra, 6, 7)
SVP_LC_FORK(gloas, 11, 9)
#undef SVP_LC_FORK

}  // namespace ssz_serialization

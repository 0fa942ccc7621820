#pragma once
// Light-client headers made from signed blocks, and execution payload
// headers made from payloads. The body root, the execution payload's branch
// (generalized index 25 of the body) and the payload's transactions and
// withdrawals roots come out of one batch pass over the body, so no list is
// hashed twice. The index lists are constants: a pass that cannot answer
// them is a defect, never a result.

#include <array>
#include <optional>

#include "beacon_chain/spec/datatypes/blocks.hpp"
#include "beacon_chain/spec/datatypes/heze.hpp"
#include "ssz_serialization/batch_roots.hpp"
#include "ssz_serialization/light_client.hpp"

namespace beacon_chain {

namespace lc_blocks {
using BellatrixBlock = TrustedSignedBeaconBlockOf<bellatrix::TrustedBeaconBlockBody>;
using CapellaBlock = TrustedSignedBeaconBlockOf<capella::TrustedBeaconBlockBody>;
using DenebBlock = TrustedSignedBeaconBlockOf<deneb::TrustedBeaconBlockBody>;
using GloasBlock = TrustedSignedBeaconBlockOf<gloas::TrustedBeaconBlockBody>;
using HezeBlock = TrustedSignedBeaconBlockOf<heze::TrustedBeaconBlockBody>;
}  // namespace lc_blocks

// The execution payload header of a capella or deneb-layout payload; a
// given list root is taken as it is, a missing one is computed.
inline ssz::capella::ExecutionPayloadHeader toExecutionPayloadHeader(
    const capella::ExecutionPayload& p, std::optional<Eth2Digest> transactions_root = std::nullopt,
    std::optional<Eth2Digest> withdrawals_root = std::nullopt);
inline ssz::deneb::ExecutionPayloadHeader toExecutionPayloadHeader(
    const deneb::ExecutionPayload& p, std::optional<Eth2Digest> transactions_root = std::nullopt,
    std::optional<Eth2Digest> withdrawals_root = std::nullopt);

namespace lc_blocks_detail {

template <class H, class P>
void copyPayloadHead(H& h, const P& p, const std::optional<Eth2Digest>& tx, const std::optional<Eth2Digest>& wd) {
  h.parent_hash = p.parent_hash;
  h.fee_recipient = p.fee_recipient;
  h.state_root = p.state_root;
  h.receipts_root = p.receipts_root;
  h.logs_bloom = p.logs_bloom;
  h.prev_randao = p.prev_randao;
  h.block_number = p.block_number;
  h.gas_limit = p.gas_limit;
  h.gas_used = p.gas_used;
  h.timestamp = p.timestamp;
  h.extra_data = p.extra_data;
  h.base_fee_per_gas = p.base_fee_per_gas;
  h.block_hash = p.block_hash;
  h.transactions_root = tx ? *tx : ssz::hashTreeRoot(p.transactions);
  h.withdrawals_root = wd ? *wd : ssz::hashTreeRoot(p.withdrawals);
}

template <class B>
BeaconBlockHeader beaconHeader(const B& blck, const Eth2Digest& bodyRoot) {
  BeaconBlockHeader h;
  h.slot = blck.message.slot;
  h.proposer_index = blck.message.proposer_index;
  h.parent_root = blck.message.parent_root;
  h.state_root = blck.message.state_root;
  h.body_root = bodyRoot;
  return h;
}

// One pass over the body: its root and the roots at `Indices`; a refusal
// is a defect.
template <auto Indices, class Body>
std::array<Eth2Digest, Indices.size()> bodyRoots(const Body& body, Eth2Digest& bodyRoot) {
  return ssz::hashTreeRoot<Indices>(body, bodyRoot).get();
}

// Headers that carry the execution payload header: the payload's list roots
// (transactions, withdrawals) and branch (24, 13, 7, 2) from one pass.
template <class Header, auto Indices, class B>
Header withExecution(const B& blck) {
  Eth2Digest bodyRoot;
  const auto roots = bodyRoots<Indices>(blck.message.body, bodyRoot);
  Header h{};
  h.beacon = beaconHeader(blck, bodyRoot);
  const Eth2Digest tx = ssz::proofs::extract_root(roots, Indices, Indices[1]).get();
  const Eth2Digest wd = ssz::proofs::extract_root(roots, Indices, Indices[0]).get();
  h.execution = toExecutionPayloadHeader(blck.message.body.execution_payload, tx, wd);
  const auto branch = ssz::proofs::extract_branch<ssz::EXECUTION_PAYLOAD_GINDEX>(roots, Indices).get();
  h.execution_branch = branch;
  return h;
}

inline constexpr std::array<ssz::GeneralizedIndex, 6> capellaBodyIndices{414, 413, 24, 13, 7, 2};
inline constexpr std::array<ssz::GeneralizedIndex, 6> denebBodyIndices{814, 813, 24, 13, 7, 2};
// The branch of the bid's parent_block_hash (generalized index 2856 of a
// progressive body), nearest first.
inline constexpr auto gloasBodyIndices = ssz::branchIndices<2856>();
static_assert(gloasBodyIndices ==
              std::array<ssz::GeneralizedIndex, 11>{2857, 1429, 715, 356, 179, 88, 45, 23, 10, 4, 3});

}  // namespace lc_blocks_detail

inline ssz::capella::ExecutionPayloadHeader toExecutionPayloadHeader(const capella::ExecutionPayload& p,
                                                                     std::optional<Eth2Digest> transactions_root,
                                                                     std::optional<Eth2Digest> withdrawals_root) {
  ssz::capella::ExecutionPayloadHeader h;
  lc_blocks_detail::copyPayloadHead(h, p, transactions_root, withdrawals_root);
  return h;
}
inline ssz::deneb::ExecutionPayloadHeader toExecutionPayloadHeader(const deneb::ExecutionPayload& p,
                                                                   std::optional<Eth2Digest> transactions_root,
                                                                   std::optional<Eth2Digest> withdrawals_root) {
  ssz::deneb::ExecutionPayloadHeader h;
  lc_blocks_detail::copyPayloadHead(h, p, transactions_root, withdrawals_root);
  h.blob_gas_used = p.blob_gas_used;
  h.excess_blob_gas = p.excess_blob_gas;
  return h;
}

// The headers of blocks with an execution part: one batch pass over the body
// each, defined in lc_block_headers*.cpp (their passes over every body type
// are the heaviest code of the files that make headers).
ssz::capella::LightClientHeader toCapellaLightClientHeader(const lc_blocks::CapellaBlock& blck);
ssz::deneb::LightClientHeader toDenebLightClientHeader(const lc_blocks::DenebBlock& blck);
// Electra and fulu blocks (one block type serves both).
ssz::electra::LightClientHeader toElectraLightClientHeader(const electra::TrustedSignedBeaconBlock& blck);
// Gloas and heze blocks: the bid's parent block hash and its branch.
ssz::gloas::LightClientHeader toGloasLightClientHeader(const lc_blocks::GloasBlock& blck);
ssz::gloas::LightClientHeader toGloasLightClientHeader(const lc_blocks::HezeBlock& blck);

// A block of a fork before capella: the beacon header alone; in a header
// format with an execution part that part stays default and the branch zero.
template <class Header, class B>
Header toLightClientHeaderWithoutExecution(const B& blck) {
  Header h{};
  h.beacon = lc_blocks_detail::beaconHeader(blck, ssz::hashTreeRoot(blck.message.body));
  return h;
}

}  // namespace beacon_chain

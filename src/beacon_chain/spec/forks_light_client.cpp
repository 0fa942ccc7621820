/*
 * Converts light-client headers from one data fork to the next, and holds a zero test for sync
 * committees and the error for reading data of the wrong kind. Each upgrade step takes the header
 * of the fork just before, so an older header passes through the steps in order. Up to electra the
 * steps copy what exists and leave new fields at their defaults. The gloas step replaces the
 * payload header by its block hash, and therefore has to compute the extra branch nodes that prove
 * this hash.
 */
#include "beacon_chain/spec/forks_light_client.hpp"

#include <algorithm>
#include <cctype>
#include <span>

#include "beacon_chain/spec/digest.hpp"
#include "ssz_serialization/batch_indices.hpp"
#include "ssz_serialization/batch_roots.hpp"
#include "ssz_serialization/merkleization.hpp"

namespace beacon_chain {

namespace lc_detail {
void raiseWrongKind(std::string_view wrapper, LCF wanted, LCF current) {
  std::string msg = std::string(toString(wanted)) + "Data of " + std::string(wrapper) + " accessed while its kind is " +
                    std::string(toString(current));
  // The fork names start with a capital, so "AltairData" becomes "altairData". The cast is needed
  // because std::tolower is undefined for negative char values.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  results::raiseDefect("FieldDefect", msg);
}
}  // namespace lc_detail

// True only if the aggregate key and every member key consist of zero bytes; one set byte anywhere
// makes it false.
bool isZero(const SyncCommittee& c) noexcept {
  auto zero = [](const ValidatorPubKey& k) {
    return std::all_of(k.data.begin(), k.data.end(), [](uint8_t b) { return b == 0; });
  };
  return zero(c.aggregate_pubkey) && std::all_of(c.pubkeys.data.begin(), c.pubkeys.data.end(), zero);
}

LcHeader<LCF::Capella> upgrade_lc_header_to_capella(const LcHeader<LCF::Altair>& pre) {
  // An altair header has only the beacon part to offer, so the execution header and its branch
  // stay at their defaults.
  LcHeader<LCF::Capella> out;
  out.beacon = pre.beacon;
  return out;
}

LcHeader<LCF::Deneb> upgrade_lc_header_to_deneb(const LcHeader<LCF::Capella>& pre) {
  LcHeader<LCF::Deneb> out;
  out.beacon = pre.beacon;
  const auto& e = pre.execution;
  // Copied by name because the two header types differ; the fields that deneb adds keep their
  // defaults.
  auto& d = out.execution;
  d.parent_hash = e.parent_hash;
  d.fee_recipient = e.fee_recipient;
  d.state_root = e.state_root;
  d.receipts_root = e.receipts_root;
  d.logs_bloom = e.logs_bloom;
  d.prev_randao = e.prev_randao;
  d.block_number = e.block_number;
  d.gas_limit = e.gas_limit;
  d.gas_used = e.gas_used;
  d.timestamp = e.timestamp;
  d.extra_data = e.extra_data;
  d.base_fee_per_gas = e.base_fee_per_gas;
  d.block_hash = e.block_hash;
  d.transactions_root = e.transactions_root;
  d.withdrawals_root = e.withdrawals_root;
  out.execution_branch = pre.execution_branch;
  return out;
}

LcHeader<LCF::Electra> upgrade_lc_header_to_electra(const LcHeader<LCF::Deneb>& pre) { return pre; }

// Undoes the field copy of the deneb upgrade. A capella block committed to a header without the
// deneb fields, so hashing the deneb layout would give another tree and a branch that does not
// lead to its root.
ssz_serialization::capella::ExecutionPayloadHeader capellaLayoutOf(
    const ssz_serialization::deneb::ExecutionPayloadHeader& e) {
  ssz_serialization::capella::ExecutionPayloadHeader out;
  out.parent_hash = e.parent_hash;
  out.fee_recipient = e.fee_recipient;
  out.state_root = e.state_root;
  out.receipts_root = e.receipts_root;
  out.logs_bloom = e.logs_bloom;
  out.prev_randao = e.prev_randao;
  out.block_number = e.block_number;
  out.gas_limit = e.gas_limit;
  out.gas_used = e.gas_used;
  out.timestamp = e.timestamp;
  out.extra_data = e.extra_data;
  out.base_fee_per_gas = e.base_fee_per_gas;
  out.block_hash = e.block_hash;
  out.transactions_root = e.transactions_root;
  out.withdrawals_root = e.withdrawals_root;
  return out;
}

LcHeader<LCF::Gloas> upgrade_lc_header_to_gloas(const LcHeader<LCF::Electra>& pre, const RuntimeConfig& cfg) {
  namespace ssz = ssz_serialization;
  LcHeader<LCF::Gloas> out;
  // An empty header has to stay empty. Without this, its slot 0 could select a layout below and
  // fill the branch with hashes of default fields.
  if (pre == LcHeader<LCF::Electra>{}) return out;
  out.beacon = pre.beacon;
  out.execution_block_hash = pre.execution.block_hash;
  // The old branch, from the payload header up to the beacon body, becomes the upper end of the
  // new one: its 4 nodes take entries 7 to 10 of 11.
  std::copy(pre.execution_branch.begin(), pre.execution_branch.end(), out.execution_branch.begin() + 7);
  // The branch from the block hash up to the payload header's root, in one
  // batch over the header whose layout the epoch has; the leading entries
  // stay zero.
  const Epoch e = epochOf(pre.beacon.slot);
  const std::span<Eth2Digest, 11> branch(out.execution_branch);
  bool ok = true;
  // The newest layout is tested first. Deneb's 17 fields need a tree of depth 5, filling entries 2
  // to 6; capella's 15 need depth 4, filling entries 3 to 6. Both end right below the copied part.
  // Before capella nothing is written here and entries 0 to 6 keep their defaults.
  if (e >= cfg.DENEB_FORK_EPOCH) {
    ok = ssz::hashTreeRootInto<ssz::executionBlockHashIndicesDeneb>(pre.execution, branch.subspan<2, 5>());
  } else if (e >= cfg.CAPELLA_FORK_EPOCH) {
    ok = ssz::hashTreeRootInto<ssz::executionBlockHashIndicesCapella>(capellaLayoutOf(pre.execution),
                                                                      branch.subspan<3, 4>());
  }
  SVP_ASSERT(ok, "the execution payload header holds its block hash branch");
  return out;
}

}  // namespace beacon_chain

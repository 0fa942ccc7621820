#include "beacon_chain/spec/forks_light_client.hpp"

#include <bit>
#include <cctype>
#include <vector>

#include "beacon_chain/spec/digest.hpp"
#include "ssz_serialization/digest.hpp"
#include "ssz_serialization/merkleization.hpp"

namespace beacon_chain {

namespace lc_detail {
void raiseWrongKind(std::string_view wrapper, LCF wanted, LCF current) {
  std::string msg = std::string(toString(wanted)) + "Data of " + std::string(wrapper) + " accessed while its kind is " +
                    std::string(toString(current));
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  results::raiseDefect("FieldDefect", msg);
}
}  // namespace lc_detail

bool isZero(const SyncCommittee& c) noexcept {
  auto zero = [](const ValidatorPubKey& k) {
    return std::all_of(k.data.begin(), k.data.end(), [](uint8_t b) { return b == 0; });
  };
  return zero(c.aggregate_pubkey) && std::all_of(c.pubkeys.data.begin(), c.pubkeys.data.end(), zero);
}

LcHeader<LCF::Capella> upgrade_lc_header_to_capella(const LcHeader<LCF::Altair>& pre) {
  LcHeader<LCF::Capella> out;
  out.beacon = pre.beacon;
  return out;
}

LcHeader<LCF::Deneb> upgrade_lc_header_to_deneb(const LcHeader<LCF::Capella>& pre) {
  LcHeader<LCF::Deneb> out;
  out.beacon = pre.beacon;
  const auto& e = pre.execution;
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

namespace {

// Every node of the Merkle tree over a container's field roots, by
// generalized index (1 is the root).
template <class T>
std::vector<Eth2Digest> containerNodes(const T& v) {
  std::vector<Eth2Digest> leaves;
  serialization::forEachField(v, [&](const auto&, const auto& f) { leaves.push_back(ssz_serialization::hashTreeRoot(f)); });
  size_t width = std::bit_ceil(leaves.size());
  std::vector<Eth2Digest> nodes(2 * width);
  std::copy(leaves.begin(), leaves.end(), nodes.begin() + static_cast<ptrdiff_t>(width));
  for (size_t i = width - 1; i >= 1; --i) nodes[i] = ssz_serialization::digest(nodes[2 * i].data, nodes[2 * i + 1].data);
  return nodes;
}

}  // namespace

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
  LcHeader<LCF::Gloas> out;
  if (pre == LcHeader<LCF::Electra>{}) return out;
  out.beacon = pre.beacon;
  out.execution_block_hash = pre.execution.block_hash;
  std::copy(pre.execution_branch.begin(), pre.execution_branch.end(), out.execution_branch.begin() + 7);
  const Epoch e = epochOf(pre.beacon.slot);
  if (e >= cfg.DENEB_FORK_EPOCH) {
    // block_hash is leaf 12 of 32 (generalized index 44).
    auto nodes = containerNodes(pre.execution);
    constexpr std::array<size_t, 5> path{45, 23, 10, 4, 3};
    for (size_t i = 0; i < path.size(); ++i) out.execution_branch[2 + i] = nodes[path[i]];
  } else if (e >= cfg.CAPELLA_FORK_EPOCH) {
    // block_hash is leaf 12 of 16 (generalized index 28).
    auto nodes = containerNodes(capellaLayoutOf(pre.execution));
    constexpr std::array<size_t, 4> path{29, 15, 6, 2};
    for (size_t i = 0; i < path.size(); ++i) out.execution_branch[3 + i] = nodes[path[i]];
  }
  return out;
}

}  // namespace beacon_chain

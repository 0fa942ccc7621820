#pragma once
// Light-client objects of a made-up mainnet Capella chain whose sync
// committee keys are known: member i's secret key is i + 1. Every header
// carries a valid execution branch and every state root the branches its
// object needs, so the objects pass every check of the light-client rules
// and differ from real ones only in who signed them.

#include <map>
#include <span>
#include <vector>

#include "beacon_chain/spec/helpers.hpp"
#include "beacon_chain/spec/light_client_sync.hpp"
#include "curves/bls12_381.hpp"
#include "ssz_serialization/digest.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace lcsigned {

namespace bc = beacon_chain;
using bc::Eth2Digest;
using bc::LCF;
using bc::Slot;
constexpr LCF K = LCF::Capella;
using Header = bc::LcHeader<K>;

// A tree of SHA-256 nodes holding `leaves` at their generalized indices;
// every other subtree is a made-up digest of its own.
struct SparseTree {
  std::map<uint64_t, Eth2Digest> leaves;

  bool holdsLeafBelow(uint64_t g) const {
    for (const auto& [l, _] : leaves)
      for (uint64_t at = l; at >= g; at >>= 1)
        if (at == g) return true;
    return false;
  }
  Eth2Digest node(uint64_t g) const {
    if (auto it = leaves.find(g); it != leaves.end()) return it->second;
    if (!holdsLeafBelow(g)) {
      Eth2Digest filler;
      filler.data[0] = 0x5a;
      for (int i = 0; i < 8; ++i) filler.data[1 + i] = uint8_t(g >> (8 * i));
      return filler;
    }
    const Eth2Digest l = node(2 * g), r = node(2 * g + 1);
    return ssz_serialization::digest(l.data, r.data);
  }
  Eth2Digest root() const { return node(1); }
  // The siblings from the leaf at `g` up, as a branch lists them.
  template <size_t N>
  std::array<Eth2Digest, N> branch(uint64_t g) const {
    std::array<Eth2Digest, N> out{};
    for (size_t i = 0; i < N && g > 1; ++i, g >>= 1) out[i] = node(g ^ 1);
    return out;
  }
};

struct Chain {
  bc::RuntimeConfig cfg;
  Eth2Digest genesisValidatorsRoot;
  ssz_serialization::SyncCommittee committee;  // the current and the next committee alike

  Chain(bc::RuntimeConfig cfg, Eth2Digest gvr) : cfg(std::move(cfg)), genesisValidatorsRoot(gvr) {
    using namespace curves::bls12_381;
    G1 key = G1::infinity(), total = G1::infinity();
    for (size_t i = 0; i < bc::SYNC_COMMITTEE_SIZE; ++i) {
      key = key.addAffine(g1Generator());
      const G1Affine pk = key.toAffine();
      committee.pubkeys.data[i].data = compressG1(pk);
      total = total.addAffine(pk);
    }
    committee.aggregate_pubkey.data = compressG1(total.toAffine());
  }

  // A header at `slot` whose execution block hash starts with `tag`, over a
  // state that holds `stateLeaves`.
  Header header(Slot slot, uint8_t tag, const SparseTree& state = {}) const {
    Header h;
    h.beacon.slot = slot;
    h.beacon.proposer_index = 7;
    h.beacon.parent_root.data[0] = tag;
    h.beacon.state_root = state.root();
    h.execution.block_hash.data[0] = tag;
    h.execution.block_hash.data[31] = 0xee;
    h.execution.block_number = slot;
    SparseTree body;
    body.leaves[ssz_serialization::EXECUTION_PAYLOAD_GINDEX] = ssz_serialization::hashTreeRoot(h.execution);
    h.execution_branch = body.branch<4>(ssz_serialization::EXECUTION_PAYLOAD_GINDEX);
    h.beacon.body_root = body.root();
    return h;
  }

  bc::LcStateGindices gindices(Slot slot) const { return bc::lcStateGindicesAtSlot(cfg, slot).value(); }

  // The sync aggregate of the first `signers` members over `attested`.
  ssz_serialization::SyncAggregate signedBy(size_t signers, const Header& attested, Slot signatureSlot) const {
    using namespace curves;
    using namespace curves::bls12_381;
    ssz_serialization::SyncAggregate a;
    uint64_t secret = 0;
    for (size_t i = 0; i < signers; ++i) {
      a.sync_committee_bits.bytes[i / 8] |= uint8_t(1u << (i % 8));
      secret += i + 1;
    }
    const Eth2Digest root = bc::syncCommitteeSigningRoot(cfg, genesisValidatorsRoot, attested.beacon, signatureSlot);
    const auto dst = std::span(reinterpret_cast<const uint8_t*>(bls::DST_POP.data()), bls::DST_POP.size());
    a.sync_committee_signature.data = compressG2(G2::from(hashToG2(root.data, dst)).mul(secret).toAffine());
    return a;
  }

  // The bootstrap of a header at `slot`, and the root to trust it at.
  bc::ForkedLightClientBootstrap bootstrap(Slot slot, Eth2Digest& trustedRoot) const {
    bc::LcBootstrap<K> b;
    const uint64_t g = gindices(slot).currentSyncCommittee;
    SparseTree state;
    state.leaves[g] = ssz_serialization::hashTreeRoot(committee);
    b.header = header(slot, 0xb0, state);
    b.current_sync_committee = committee;
    b.current_sync_committee_branch = state.branch<std::tuple_size_v<decltype(b.current_sync_committee_branch)>>(g);
    trustedRoot = ssz_serialization::hashTreeRoot(b.header.beacon);
    return bc::ForkedLightClientBootstrap::of<K>(b);
  }

  // A full update attested at `attested`, signed one slot later by
  // `signers` members, finalizing `finalized` and naming the next committee.
  bc::ForkedLightClientUpdate update(Slot attested, Slot finalized, size_t signers, uint8_t tag) const {
    bc::LcUpdate<K> u;
    const auto g = gindices(attested);
    u.finalized_header = header(finalized, tag + 1);
    u.next_sync_committee = committee;
    SparseTree state;
    state.leaves[g.nextSyncCommittee] = ssz_serialization::hashTreeRoot(committee);
    state.leaves[g.finalizedRoot] = ssz_serialization::hashTreeRoot(u.finalized_header.beacon);
    u.attested_header = header(attested, tag, state);
    u.next_sync_committee_branch =
        state.branch<std::tuple_size_v<decltype(u.next_sync_committee_branch)>>(g.nextSyncCommittee);
    u.finality_branch = state.branch<std::tuple_size_v<decltype(u.finality_branch)>>(g.finalizedRoot);
    u.signature_slot = attested + 1;
    u.sync_aggregate = signedBy(signers, u.attested_header, u.signature_slot);
    return bc::ForkedLightClientUpdate::of<K>(u);
  }

  // A finality update attested at `attested`, signed one slot later by
  // `signers` members, finalizing `finalized`.
  bc::ForkedLightClientFinalityUpdate finality(Slot attested, Slot finalized, size_t signers, uint8_t tag) const {
    bc::LcFinalityUpdate<K> u;
    const auto g = gindices(attested);
    u.finalized_header = header(finalized, tag + 1);
    SparseTree state;
    state.leaves[g.finalizedRoot] = ssz_serialization::hashTreeRoot(u.finalized_header.beacon);
    u.attested_header = header(attested, tag, state);
    u.finality_branch = state.branch<std::tuple_size_v<decltype(u.finality_branch)>>(g.finalizedRoot);
    u.signature_slot = attested + 1;
    u.sync_aggregate = signedBy(signers, u.attested_header, u.signature_slot);
    return bc::ForkedLightClientFinalityUpdate::of<K>(u);
  }

  bc::ForkedLightClientOptimisticUpdate optimistic(Slot attested, size_t signers, uint8_t tag) const {
    bc::LcOptimisticUpdate<K> o;
    o.attested_header = header(attested, tag);
    o.signature_slot = attested + 1;
    o.sync_aggregate = signedBy(signers, o.attested_header, o.signature_slot);
    return bc::ForkedLightClientOptimisticUpdate::of<K>(o);
  }
};

}  // namespace lcsigned

#pragma once
// Consensus nodes for the exchange tests: the node's tables and "PeerSync"
// state over a switch built as the node builds its own, the connection
// events hooked, and the answer chunks that a handler wrote.

#include <memory>
#include <string>

#include "beacon_chain/networking/eth2_protocol_dsl.hpp"
#include "beacon_chain/networking/peer_events.hpp"
#include "beacon_chain/networking/peer_protocol.hpp"
#include "reqresp_fixture.hpp"
#include "zeze2r/switch_fixture.hpp"

namespace rrtest {

// Altair from genesis, bellatrix from epoch 1; the wall clock at slot 40.
inline RuntimeConfig testConfig() {
  RuntimeConfig cfg;
  cfg.ALTAIR_FORK_EPOCH = 0;
  cfg.BELLATRIX_FORK_EPOCH = 1;
  return cfg;
}

struct TestNode {
  // `mount`: register "PeerSync" with its mounters on the switch (which
  // then must not have started); else only its states are installed, or
  // with `peerSync` off not even those (the test installs its own).
  TestNode(uint8_t seed, std::string agent, bool mount = true, bool peerSync = true)
      : TestNode(parts(seed, std::move(agent)), mount, peerSync) {}
  // A node of these parts (those of parts() with changes); its clock reads
  // `now`, whatever the parts say.
  explicit TestNode(Eth2NodeParts p, bool mount = true, bool peerSync = true) : node(clocked(std::move(p))) {
    atSlot(40);
    MetaData md;
    md.seq_number = 7;
    md.custody_group_count = 4;
    node.setMetadata(md);
    hook = peerHook(node);
    node.switchRef()->addConnEventHandler(hook, zeze2r::ConnEventKind::Connected);
    node.switchRef()->addConnEventHandler(hook, zeze2r::ConnEventKind::Disconnected);
    state = std::make_shared<PeerSyncNetworkState>();
    state->cfg = node.runtimeConfig();
    state->forkDigests = node.forkDigestTable();
    state->genesisBlockRoot.data[0] = 0x77;
    state->getBeaconTime = node.beaconClock();
    if (mount) {
      registerProtocol(node, peerSyncProtocol(), state);
    } else if (peerSync) {
      node.installProtocol(peerSyncProtocol(), state);
    }
  }
  // The parts of a node of `cfg`'s network: a switch built as the node
  // builds its own and a pool with the node's hooks.
  static Eth2NodeParts parts(uint8_t seed, std::string agent, const RuntimeConfig& cfg = testConfig(),
                             const Eth2Digest& genesisValidatorsRoot = {}) {
    auto pool = orvane::makeRef<PeerPool<Peer, PeerId>>();
    pool->scoreCheck = [](const PeerRef& p) { return scoreCheck(*p); };
    pool->onDeletePeer = [](const PeerRef& p) { onDeletePeer(*p); };
    return Eth2NodeParts{.sw = p2ptest::nodeBuilder(seed, 160, std::move(agent))->build(),
                         .cfg = cfg,
                         .forkDigests = ForkDigests::init(cfg, genesisValidatorsRoot),
                         .peerPool = std::move(pool)};
  }
  ~TestNode() {
    if (started) p2ptest::await(node.switchRef()->stop());
    // Pooled peers' disconnection futures end, so the pool lets them go.
    for (auto& [id, p] : node.peerRecords())
      if (p->disconnectedFut && !p->disconnectedFut.finished()) orvane::complete(p->disconnectedFut);
    p2ptest::drain();
    for (auto& [id, p] : node.peerRecords()) p->network = nullptr;
  }
  void atSlot(Slot s) {
    now = BeaconTime{int64_t(s) * orvane::nanoseconds(node.runtimeConfig().timeParams.SLOT_DURATION)};
  }
  ForkDigest digest() const { return node.forkDigestTable()->bellatrix; }
  StatusMsgV2 ownStatus() { return getCurrentStatus(*state); }
  const PeerId& id() const { return node.switchRef()->peerInfo()->peerId; }

  Eth2Node node;
  std::shared_ptr<PeerSyncNetworkState> state;
  zeze2r::ConnEventHandler hook;
  BeaconTime now;
  bool started = false;

 private:
  Eth2NodeParts clocked(Eth2NodeParts p) {
    p.getBeaconTime = [this] { return now; };
    return p;
  }
};

// The bucket full, as of now (a frozen test clock's now): as it was made.
inline void refillNow(orvane::TokenBucket& bucket) {
  bucket.budget = bucket.capacity;
  bucket.lastUpdate = orvane::Moment::now();
}

// The first chunk of an answer: its result byte (-1 for no answer) and
// payload.
struct Answer {
  int code = -1;
  Bytes payload;
};
inline Answer firstAnswer(const Bytes& all) {
  Answer a;
  if (all.empty()) return a;
  a.code = all[0];
  uint64_t len = 0;
  size_t pos = 1;
  for (int shift = 0; pos < all.size(); shift += 7) {
    const uint8_t b = all[pos++];
    len |= uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  auto r = readFramedPayload(std::span<const uint8_t>(all).subspan(pos), len);
  if (r) a.payload = r.value().payload;
  return a;
}
inline Bytes joined(const std::vector<Bytes>& writes) {
  Bytes out;
  for (const Bytes& w : writes) out.insert(out.end(), w.begin(), w.end());
  return out;
}

}  // namespace rrtest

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
  TestNode(uint8_t seed, std::string agent, bool mount = true, bool peerSync = true) {
    node.cfg = testConfig();
    node.forkDigests = ForkDigests::init(node.cfg, Eth2Digest{});
    node.getBeaconTime = [this] { return now; };
    atSlot(40);
    MetaData md;
    md.seq_number = 7;
    md.custody_group_count = 4;
    node.setMetadata(md);
    node.peerPool = orvane::makeRef<PeerPool<Peer, PeerId>>();
    node.peerPool->scoreCheck = [](const PeerRef& p) { return scoreCheck(*p); };
    node.peerPool->onDeletePeer = [](const PeerRef& p) { onDeletePeer(*p); };
    node.sw = p2ptest::nodeBuilder(seed, 160, std::move(agent))->build();
    hook = peerHook(node);
    node.sw->addConnEventHandler(hook, zeze2r::ConnEventKind::Connected);
    node.sw->addConnEventHandler(hook, zeze2r::ConnEventKind::Disconnected);
    state = std::make_shared<PeerSyncNetworkState>();
    state->cfg = node.cfg;
    state->forkDigests = node.forkDigests;
    state->genesisBlockRoot.data[0] = 0x77;
    state->getBeaconTime = node.getBeaconTime;
    if (mount) {
      registerProtocol(node, peerSyncProtocol(), state);
    } else if (peerSync) {
      node.installProtocol(peerSyncProtocol(), state);
    }
  }
  ~TestNode() {
    if (started) p2ptest::await(node.sw->stop());
    // Pooled peers' disconnection futures end, so the pool lets them go.
    for (auto& [id, p] : node.peerRecords())
      if (p->disconnectedFut && !p->disconnectedFut.finished()) orvane::complete(p->disconnectedFut);
    p2ptest::drain();
    for (auto& [id, p] : node.peerRecords()) p->network = nullptr;
  }
  void atSlot(Slot s) { now = BeaconTime{int64_t(s) * orvane::nanoseconds(node.cfg.timeParams.SLOT_DURATION)}; }
  ForkDigest digest() const { return node.forkDigests->bellatrix; }
  StatusMsgV2 ownStatus() { return getCurrentStatus(*state); }
  const PeerId& id() const { return node.sw->peerInfo->peerId; }

  Eth2Node node;
  std::shared_ptr<PeerSyncNetworkState> state;
  zeze2r::ConnEventHandler hook;
  BeaconTime now;
  bool started = false;
};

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

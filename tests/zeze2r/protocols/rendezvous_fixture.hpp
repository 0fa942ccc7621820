#pragma once
// A rendezvous point on a minimal switch (its local peer and connection
// manager), registering peers with real keys and signed peer records, and
// one request per in-memory stream pair.

#include "../stream_fixture.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/protocols/rendezvous/rendezvous.hpp"
#include "zeze2r/switch/switch.hpp"

namespace p2ptest {

namespace rz = zeze2r::rendezvous;

struct RendezvousPeer {
  PrivateKey key;
  PeerId id;
  std::vector<uint8_t> record;  // its signed peer record
};

inline RendezvousPeer makeRendezvousPeer(Rng* rng, uint64_t seqNo = 1) {
  RendezvousPeer p;
  p.key = PrivateKey::random(rng).value();
  p.id = PeerId::init(getPublicKey(p.key).value()).value();
  auto addr = MultiAddress::init(std::string_view("/ip4/10.1.2.3/tcp/4001")).value();
  p.record = encode(initSignedPeerRecord(p.key, PeerRecord::init(p.id, std::span(&addr, 1), seqNo)).value());
  return p;
}

inline SwitchRef makeSwitch(Rng* rng) {
  SwitchParts parts;
  parts.peerInfo = PeerInfo::create(PrivateKey::random(rng).value());
  parts.connManager = ConnManager::create();
  return Switch::create(std::move(parts));
}

// One request on a fresh stream from `peer`: the answer, or none when the
// server closed the stream without one. `hangUp` closes the client's end
// after the frame (a cut frame leaves the server waiting otherwise).
inline std::optional<rz::Message> exchange(const rz::RendezVousRef& rdv, const PeerId& peer, const Bytes& frame,
                                           bool hangUp = false) {
  auto [client, server] = bridgedConnections(Direction::Out, Direction::In);
  server->peerId = peer;
  auto handled = rdv->handler()(server, rz::RendezVousCodec);
  auto answer = readLp(client, 1 << 20);
  auto written = client->write(frame);
  // All in memory: running the queued work ends the exchange, also on the
  // test clock, under which a real-time wait would never see a timer fire.
  drain();
  if (hangUp) {
    (void)outcome(written);
    auto closed = client->close();
    drain();
    await(closed);
  }
  drain();
  await(handled);
  const bool answered = outcome(answer) == "ok";
  (void)outcome(written);
  auto closed = client->close();
  drain();
  await(closed);
  if (!answered) return std::nullopt;
  auto m = rz::Message::decode(answer.read());
  EXPECT_TRUE(m.isOk()) << m.error();
  return m ? std::optional(m.value()) : std::nullopt;
}

inline std::optional<rz::Message> request(const rz::RendezVousRef& rdv, const PeerId& peer, const rz::Message& msg) {
  return exchange(rdv, peer, lpFrame(encode(msg)));
}

inline rz::Message registerMsg(const std::string& ns, const Bytes& record, std::optional<uint64_t> ttl) {
  rz::Message m;
  m.msgType = rz::MessageType::Register;
  m.registerMsg = rz::Register{ns, record, ttl};
  return m;
}

inline rz::Message discoverMsg(std::optional<std::string> ns, std::optional<uint64_t> limit = std::nullopt,
                               std::optional<Bytes> cookie = std::nullopt) {
  rz::Message m;
  m.msgType = rz::MessageType::Discover;
  m.discover = rz::Discover{std::move(ns), limit, std::move(cookie)};
  return m;
}

inline rz::Message unregisterMsg(const std::string& ns) {
  rz::Message m;
  m.msgType = rz::MessageType::Unregister;
  m.unregister = rz::Unregister{ns};
  return m;
}

}  // namespace p2ptest

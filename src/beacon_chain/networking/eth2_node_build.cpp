// Building the consensus node: its fork ids and record fields, the
// external address, the switch, the gossip router, discovery and the
// node's tables; and the custody group count of its record.

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <limits>

#include "beacon_chain/networking/eth2_discovery.hpp"
#include "beacon_chain/networking/eth2_node.hpp"
#include "beacon_chain/networking/gossip_setup.hpp"
#include "eth/net/nat_setup.hpp"
#include "eth/p2p/discoveryv5/protocol.hpp"
#include "results/errors.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "zeze2r/builders/builders.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/gossipsub.hpp"
#include "zeze2r/switch/peerinfo.hpp"

namespace beacon_chain {

// Both ids share the digest and the next fork's epoch; they differ in the version alone. With the
// next fork at epoch 100, epoch 98 gives a difference of 2, so the discovery id still carries the
// current version, while epoch 99 gives 1 and it carries the next one. With no fork scheduled,
// next equals current, so the two ids are equal whatever the difference.
NodeForkIds nodeForkIds(const RuntimeConfig& cfg, const ForkDigests& forkDigests,
                        const Eth2Digest& genesisValidatorsRoot, Epoch epoch) {
  NodeForkIds ids;
  const Version current = forkVersionAtEpoch(cfg, epoch);
  const Epoch nextEpoch = nextForkEpochAtEpoch(cfg, epoch);
  // FAR_FUTURE_EPOCH marks that no fork is scheduled; there is no version to look up for it, so
  // the current one stands in as the next.
  const Version next = nextEpoch == FAR_FUTURE_EPOCH ? current : forkVersionAtEpoch(cfg, nextEpoch);
  const ForkDigest digest = epoch < cfg.FULU_FORK_EPOCH ? compute_fork_digest(current, genesisValidatorsRoot)
                                                        : compute_fork_digest_fulu(cfg, genesisValidatorsRoot, epoch);
  ids.forkId = ENRForkID{digest, next, nextEpoch};
  // Unsigned: a fork this epoch or the next.
  ids.discoveryForkId = nextEpoch - epoch <= 1 ? ids.forkId : ENRForkID{digest, current, nextEpoch};
  if (nextEpoch != FAR_FUTURE_EPOCH) ids.nextForkDigest = forkDigestAtEpoch(cfg, forkDigests, nextEpoch);
  return ids;
}

namespace {

// The largest maxPeers whose hard limit, maxPeers * 3 / 2, fits in 64 bits.
constexpr int64_t kMaxPeersLimit = std::numeric_limits<int64_t>::max() / 3;

}  // namespace

std::string errorText(const NodeBuildError& e) {
  switch (e.kind) {
    case NodeBuildErrorKind::SwitchRefused: return e.detail;
    case NodeBuildErrorKind::PubsubNotMounted: return "Cannot mount pubsub: " + e.detail;
    case NodeBuildErrorKind::InvalidDirectPeer: return "Invalid direct peer";
    case NodeBuildErrorKind::MaxPeersTooLow: return "maxPeers must be at least 1";
    case NodeBuildErrorKind::MaxPeersTooHigh: return "maxPeers must be at most " + std::to_string(kMaxPeersLimit);
  }
  return "unknown node build error";
}

results::Result<std::shared_ptr<zeze2r::Switch>, NodeBuildError> newBeaconSwitch(
    const LightClientConf& config, const zeze2r::PrivateKey& seckey, std::vector<zeze2r::MultiAddress> addresses,
    const orvane::HmacDrbgContext& rng) {
  auto b = zeze2r::SwitchBuilder::create();
  b->withPrivateKey(seckey)
      .withAddresses(std::move(addresses))
      .withWildcardResolver(true)
      .withRng(rng)
      .withNoise()
      .withMaxConnections(config.maxPeers)
      .withAgentVersion(config.agentString);
  // Without TCP_NODELAY every request, written as several small Noise
  // messages before its answer is awaited, stalls on Nagle's algorithm
  // against the peer's delayed acknowledgement (about 180 ms a request on
  // loopback). The flag reaches accepted and dialed connections alike.
  if (config.tcpEnabled)
    b->withMplex(orvane::minutes(5), orvane::minutes(5), 200)
        .withTcpTransport({orvane::ServerFlags::ReuseAddr, orvane::ServerFlags::TcpNoDelay});
  // QUIC carries its own encryption and stream multiplexing, which is why mplex is set up with TCP
  // alone.
  if (config.quicEnabled) b->withQuicTransport(orvane::minutes(5), orvane::minutes(5));
  try {
    return results::ok(b->build());
  } catch (const results::CatchableError& e) {
    return results::err(NodeBuildError{NodeBuildErrorKind::SwitchRefused, std::string(e.message())});
  }
}

namespace {

// The any-address of the family this host supports: IPv6 unless its
// sockets cannot be made.
orvane::IpAddress defaultListenAddress() {
  // The socket is a probe. EAFNOSUPPORT tells that the host lacks IPv6; another failure, such as
  // running out of descriptors, says nothing about the family and keeps IPv6.
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) {
    if (errno == EAFNOSUPPORT) return orvane::IpAddress{orvane::AddressFamily::IPv4, {}};
    return orvane::IpAddress{orvane::AddressFamily::IPv6, {}};
  }
  while (::close(fd) != 0 && errno == EINTR) {
  }
  return orvane::IpAddress{orvane::AddressFamily::IPv6, {}};
}

// Builds the UDP address first and appends the QUIC marker to it, so port 9001 ends in
// /udp/9001/quic-v1. Both parts are made from typed values and a constant, which is why a failure
// is an assertion and not an error result.
zeze2r::MultiAddress quicAddress(const orvane::IpAddress& ip, uint16_t port) {
  auto ma = zeze2r::MultiAddress::init(ip, zeze2r::IpTransportProtocol::TransportUdp, port);
  auto marker = zeze2r::MultiAddress::init(std::string_view("/quic-v1"));
  SVP_ASSERT(marker && zeze2r::append(ma, marker.value()), "a QUIC address is well formed");
  return ma;
}

using DirectPeers = std::unordered_map<PeerId, std::vector<zeze2r::MultiAddress>>;

// The direct-peer table, or false after the warning for an entry that
// cannot be used: construction then fails.
bool directPeerTable(const std::vector<std::string>& texts, DirectPeers& table) {
  // Stops at the first unusable entry, possibly with earlier ones already in the table; the caller
  // drops the table on false. An empty list gives an empty table and true.
  for (const std::string& s : texts) {
    std::optional<std::pair<PeerId, zeze2r::MultiAddress>> entry;
    if (s.starts_with("enr:")) {
      auto record = parseBootstrapAddress(s);
      if (!record) {
        SVP_WARN("Failed to parse direct peer address, construction fails", topics = "vp_main", ("enr", s),
                 ("err", toString(record.error())));
        return false;
      }
      auto addr = toPeerAddr(record.value());
      if (!addr) {
        SVP_WARN("Failed to parse direct peer address, construction fails", topics = "vp_main", ("enr", s),
                 ("err", errorText(addr.error())));
        return false;
      }
      // Of the addresses in a record the first alone is taken, and front() relies on a successful
      // toPeerAddr giving at least one.
      entry.emplace(addr.value().peerId, addr.value().addrs.front());
    } else if (s.starts_with("/")) {
      auto ma = zeze2r::MultiAddress::init(std::string_view(s));
      results::Result<std::pair<PeerId, zeze2r::MultiAddress>, std::string> full =
          ma ? zeze2r::parseFullAddress(ma.value()) : results::err(std::string(ma.error()));
      if (!full) {
        SVP_WARN("Failed to parse direct peer address, construction fails", topics = "vp_main", ("s", s),
                 ("err", full.error()));
        return false;
      }
      entry = full.value();
    } else {
      SVP_WARN("Direct peers address should start with / (multiaddress) or enr:, construction fails",
               topics = "vp_main", ("s", s));
      return false;
    }
    // Entries naming the same peer gather under one key: two of them leave one peer with two
    // addresses, in the order given.
    table[entry->first].push_back(entry->second);
    SVP_INFO("Adding privileged direct peer", topics = "vp_main", ("peerId", zeze2r::toString(entry->first)),
             ("address", zeze2r::toString(entry->second)));
  }
  return true;
}

std::vector<uint8_t> sszBytes(const auto& v) { return ssz_serialization::encode(v); }

std::vector<std::string> texts(const std::vector<zeze2r::MultiAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(zeze2r::toString(a));
  return out;
}

}  // namespace

results::Result<std::unique_ptr<Eth2Node>, NodeBuildError> createEth2Node(
    const orvane::HmacDrbgContext& rng, const LightClientConf& config, const zeze2r::KeyPair& netKeys,
    const RuntimeConfig& cfg, std::shared_ptr<const ForkDigests> forkDigests, GetBeaconTimeFn getBeaconTime,
    const Eth2Digest& genesisValidatorsRoot) {
  // Both bounds are checked before anything else, because the clamp and the maxPeers * 3 / 2
  // further down rely on them. The upper one is 3074457345618258602: times 3 that is
  // 9223372036854775806, one below the largest int64_t.
  if (config.maxPeers < 1) return results::err(NodeBuildError{NodeBuildErrorKind::MaxPeersTooLow, {}});
  if (config.maxPeers > kMaxPeersLimit) return results::err(NodeBuildError{NodeBuildErrorKind::MaxPeersTooHigh, {}});
  SVP_ASSERT(netKeys.seckey.scheme == zeze2r::PKScheme::Secp256k1, "the network key is a secp256k1 key");

  const Epoch epoch = epochOf(slotOrZero(getBeaconTime(), cfg.timeParams));
  const NodeForkIds ids = nodeForkIds(cfg, *forkDigests, genesisValidatorsRoot, epoch);
  const orvane::IpAddress listenIp = config.listenAddress ? *config.listenAddress : defaultListenAddress();

  // The order of this list fixes the indexes used on extPorts: discovery's UDP port is 0, TCP is
  // next when enabled, QUIC is last.
  std::vector<eth::net::PortSpec> ports{{config.udpPort, eth::net::PortProtocol::UDP}};
  if (config.tcpEnabled) ports.push_back({config.tcpPort, eth::net::PortProtocol::TCP});
  if (config.quicEnabled) ports.push_back({config.quicPort, eth::net::PortProtocol::UDP});
  auto [extIp, extPorts] = eth::net::setupAddress(config.nat, listenIp, ports, "sorvel-verified-proxy");
  SVP_ASSERT(extPorts.size() >= ports.size(), "one external port per requested port");
  auto portOf = [](const std::optional<eth::net::PortSpec>& p) -> std::optional<uint16_t> {
    if (!p) return std::nullopt;
    return p->port;
  };
  const std::optional<uint16_t> extUdp = portOf(extPorts[0]);
  const std::optional<uint16_t> extTcp = config.tcpEnabled ? portOf(extPorts[1]) : std::nullopt;
  // With TCP the list is UDP, TCP, QUIC and QUIC sits at 2; without TCP it is UDP, QUIC and QUIC
  // sits at 1.
  const std::optional<uint16_t> extQuic =
      config.quicEnabled ? portOf(extPorts[config.tcpEnabled ? 2 : 1]) : std::nullopt;

  DirectPeers directPeers;
  if (!directPeerTable(config.directPeers, directPeers))
    return results::err(NodeBuildError{NodeBuildErrorKind::InvalidDirectPeer, {}});

  std::vector<zeze2r::MultiAddress> hostAddresses, announced;
  if (config.tcpEnabled) {
    hostAddresses.push_back(
        zeze2r::MultiAddress::init(listenIp, zeze2r::IpTransportProtocol::TransportTcp, config.tcpPort));
    if (extIp && extTcp)
      announced.push_back(zeze2r::MultiAddress::init(*extIp, zeze2r::IpTransportProtocol::TransportTcp, *extTcp));
  }
  if (config.quicEnabled) {
    hostAddresses.push_back(quicAddress(listenIp, config.quicPort));
    if (extIp && extQuic) announced.push_back(quicAddress(*extIp, *extQuic));
  }
  SVP_DEBUG("Initializing networking", topics = "vp_main", ("hostAddress", texts(hostAddresses)),
            ("network_public_key", "Secp256k1"), ("announcedAddresses", texts(announced)));

  auto sw = newBeaconSwitch(config, netKeys.seckey, hostAddresses, rng);
  SVP_TRY(sw);

  const std::string phase0Prefix = gossipPhase0Prefix(forkDigests->phase0);
  // Consensus gossip messages go unsigned and carry neither sender nor sequence number, so their
  // ids cannot come from those fields; the msgIdProvider has to supply them. Turning signature
  // checks on would refuse the messages of the other nodes.
  zeze2r::pubsub::PubSubSettings settings;
  settings.triggerSelf = false;
  settings.verifySignature = false;
  settings.sign = false;
  settings.anonymize = true;
  settings.msgIdProvider = msgIdProvider(phase0Prefix);
  settings.maxMessageSize = static_cast<int64_t>(kGossipMaxMessageSize);
  settings.topicsHigh = kGossipTopicsHigh;
  zeze2r::pubsub::GossipSubRef pubsub;
  // Refused gossip parameters raise a defect and not a NodeBuildError, unlike a failed mount
  // below, which the caller gets as a result with the switch's message.
  try {
    pubsub = zeze2r::pubsub::GossipSub::create(sw.value(), std::move(settings),
                                               eth2GossipParams(cfg, directPeers, config.bandwidthEstimate));
  } catch (const results::CatchableError& e) {
    results::raiseAssertionDefect("Invalid gossipsub parameters: " + std::string(e.message()));
  }
  try {
    sw.value()->mount(pubsub);
  } catch (const results::CatchableError& e) {
    return results::err(NodeBuildError{NodeBuildErrorKind::PubsubNotMounted, std::string(e.message())});
  }

  // The new node's metadata has no subnets.
  std::vector<eth::enr::FieldPair> fields{{"eth2", eth::enr::Field::blob(sszBytes(ids.forkId))},
                                          {"attnets", eth::enr::Field::blob(sszBytes(MetaData{}.attnets))},
                                          {"nfd", eth::enr::Field::blob(sszBytes(ids.nextForkDigest))}};
  std::vector<eth::enr::Record> bootstrap;
  for (const std::string& text : config.bootstrapNodes) addBootstrapNode(text, bootstrap);
  loadBootstrapFile(config.bootstrapNodesFile, bootstrap);

  eth::discv5::NewProtocolArgs args;
  args.privKey = netKeys.seckey.skkey;
  args.enrIp = extIp;
  args.tcpPort = extTcp;
  args.udpPort = extUdp;
  args.quicPort = extQuic;
  args.localEnrFields = std::move(fields);
  args.bootstrapRecords = std::move(bootstrap);
  args.bindPort = config.udpPort;
  args.bindIp = config.listenAddress;
  args.enrAutoUpdate = config.enrAutoUpdate;
  args.rng = rng;

  // forkDigests and getBeaconTime are moved into the node here; the parameters must not be read
  // after this. The discovery object is made even when discovery is disabled, so
  // loadCgcnetMetadataAndEnr can use node.discovery without asking.
  auto node = std::make_unique<Eth2Node>(Eth2NodeParts{.sw = sw.value(),
                                                       .discovery = eth::discv5::newProtocol(std::move(args)),
                                                       .cfg = cfg,
                                                       .forkDigests = std::move(forkDigests),
                                                       .getBeaconTime = std::move(getBeaconTime),
                                                       .peerPool = orvane::makeRef<PeerPool<Peer, PeerId>>()});
  node->pubsub = pubsub;
  // With maxPeers 160 a target of 200 becomes 160, a target of 0 becomes 1, and no target gives
  // 160. The clamp needs its lower bound not above its upper one, which the check for maxPeers
  // below 1 has ensured.
  node->wantedPeers = std::clamp<int64_t>(config.peerTarget.value_or(config.maxPeers), 1, config.maxPeers);
  // The default leaves half as much again above maxPeers: 160 gives 240, and 5 gives 7 by integer
  // division. A configured value is taken unchanged.
  node->hardMaxPeers = config.hardMaxPeers ? *config.hardMaxPeers : config.maxPeers * 3 / 2;
  // The floor of 1 keeps a zero or negative configured limit from turning into a huge size_t; such
  // a limit gives a table of 2, and 240 gives 480.
  node->peerTableLimit = static_cast<size_t>(std::max<int64_t>(node->hardMaxPeers, 1)) * 2;
  node->forkId = ids.forkId;
  node->discoveryForkId = ids.discoveryForkId;
  node->discoveryEnabled = config.discv5Enabled;
  // Moved only at this point, because eth2GossipParams had to read the table when the router was
  // made.
  node->directPeers = std::move(directPeers);

  // The connection hook and the subscription validator are given the node's plain address. Moving
  // the unique_ptr out to the caller leaves that address unchanged, but the node must outlive
  // their use by the switch and the router.
  Eth2Node* self = node.get();
  const zeze2r::ConnEventHandler hook = peerHook(*self);
  self->sw->addConnEventHandler(hook, zeze2r::ConnEventKind::Connected);
  self->sw->addConnEventHandler(hook, zeze2r::ConnEventKind::Disconnected);
  self->peerPool->scoreCheck = [](const PeerRef& p) { return scoreCheck(*p); };
  self->peerPool->onDeletePeer = [](const PeerRef& p) { onDeletePeer(*p); };
  pubsub->subscriptionValidator = gossipSubscriptionValidator(&self->validTopics);
  return results::ok(std::move(node));
}

void loadCgcnetMetadataAndEnr(Eth2Node& node, uint8_t cgcnets, const ColumnMap& map) {
  // Peers compare the sequence number to learn that metadata they hold is out of date, so it has
  // to rise with each change.
  node.metadata.seq_number += 1;
  node.metadata.custody_group_count = cgcnets;
  auto updated = eth::discv5::updateRecord(*node.discovery, {{"cgc", std::vector<uint8_t>{cgcnets}}});
  if (!updated) {
    SVP_WARN("Failed to update the ENR cgc field", topics = "networking",
             ("error", eth::enr::errorText(updated.error())));
    return;
  }
  node.custodyMap = map;
  SVP_DEBUG("Updated ENR cgc", topics = "networking", ("cgcnets", cgcnets));
}

void loadCustodyAtFulu(Eth2Node& node, uint8_t cgcnets, const ColumnMap& map) {
  node.custodyAtFulu = std::pair{cgcnets, map};
  applyCustodyAtFulu(node);
}

void applyCustodyAtFulu(Eth2Node& node) {
  // The repeated calls from the discovery cycle end here both before Fulu and once the held value
  // is used up.
  if (!node.custodyAtFulu || !fuluInForce(node)) return;
  // The pair is copied out before the reset; references into the optional would dangle after it.
  // Clearing it makes the change happen once, so later cycles do not raise the metadata's sequence
  // number again.
  const auto [cgcnets, map] = *node.custodyAtFulu;
  node.custodyAtFulu.reset();
  loadCgcnetMetadataAndEnr(node, cgcnets, map);
}

}  // namespace beacon_chain

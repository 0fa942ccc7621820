/*
 * Collects a switch's options through chained setters and turns them into a wired switch. Setters
 * store values or provider callbacks, so no transport or connection manager exists until build
 * runs buildSwitch, setupServices and mountProtocols in that order. buildSwitch creates the shared
 * objects bottom up: generator and key, peer info and peer store, connection manager, upgrader,
 * transports, dialer, switch. The order matters: transports are handed the upgrader and the
 * connection manager, and the DHT searches the service list that setupServices has filled.
 */
#include "zeze2r/builders/builders.hpp"

#include "strelko/log.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/protocols/connectivity/autonat/server.hpp"
#include "zeze2r/protocols/connectivity/relay/rtransport.hpp"
#include "zeze2r/secure/noise.hpp"
#include "zeze2r/services/identify_pusher.hpp"
#include "zeze2r/services/wildcardresolverservice.hpp"
#include "zeze2r/switch/dialer.hpp"
#include "zeze2r/switch/identify.hpp"
#include "zeze2r/transports/quictransport.hpp"
#include "zeze2r/transports/tcptransport.hpp"
#include "zeze2r/upgrademngrs/muxedupgrade.hpp"

namespace zeze2r {

SwitchBuilder& SwitchBuilder::withPrivateKey(PrivateKey key) {
  privKey = std::move(key);
  return *this;
}

SwitchBuilder& SwitchBuilder::withAddresses(std::vector<MultiAddress> addrs) {
  addresses = std::move(addrs);
  return *this;
}

// An empty context leaves rng null, and buildSwitch then draws a generator of its own.
SwitchBuilder& SwitchBuilder::withRng(orvane::HmacDrbgContext drbg) {
  rng = drbg ? newBearSslRng(std::move(drbg)) : nullptr;
  return *this;
}

// Repeated calls still give one Noise instance, since buildSwitch only asks whether the entry is
// present.
SwitchBuilder& SwitchBuilder::withNoise() {
  secureManagers.push_back(SecureProtocol::Noise);
  return *this;
}

SwitchBuilder& SwitchBuilder::withMplex(orvane::Duration inTimeout, orvane::Duration outTimeout,
                                        int64_t maxChannCount) {
  // The codec id is compared, so an mplex entry put straight into the public muxers list counts
  // too.
  for (const MuxerProvider& m : muxers)
    if (m.codec == MplexCodecId) results::raiseAssertionDefect("Mplex build multiple times");
  muxers.push_back(mplexProvider(inTimeout, outTimeout, maxChannCount));
  return *this;
}

// Providers run later, in buildSwitch, in the order they were added.
SwitchBuilder& SwitchBuilder::withTransport(TransportProvider provider) {
  transports.push_back(std::move(provider));
  return *this;
}

SwitchBuilder& SwitchBuilder::withTcpTransport(orvane::EnumSet<orvane::ServerFlags> flags) {
  // The flags are captured by value because the provider runs after this call has returned.
  return withTransport([flags](const TransportConfig& config) -> TransportRef {
    return TransportRef(TcpTransport::create(flags, config.upgr).get());
  });
}

SwitchBuilder& SwitchBuilder::withQuicTransport(orvane::Duration inTimeout, orvane::Duration outTimeout) {
  return withTransport([inTimeout, outTimeout](const TransportConfig& config) -> TransportRef {
    // QUIC brings its own security and streams: the upgrader keeps the
    // protocol table and the connection manager its streams wait on.
    UpgradeRef upgrader(new QuicUpgrade(config.upgr->ms, config.connManager));
    return TransportRef(QuicTransport::create(upgrader, config.privateKey, config.rng, inTimeout, outTimeout).get());
  });
}

SwitchBuilder& SwitchBuilder::withMaxConnections(int64_t count) {
  // The count comes from the node's configuration: a bad one fails build
  // with an error the caller reports, rather than ending the process here.
  if (count <= 0) {
    // maxTotal asserts on such a count, so it is not called; the value is kept for buildSwitch to
    // refuse.
    invalidMaxConnections = count;
    limits.reset();
  } else {
    // The last call wins: 0 followed by 10 clears the refusal and leaves a total of 10.
    invalidMaxConnections.reset();
    limits = ConnectionLimits::maxTotal(count);
  }
  return *this;
}

SwitchBuilder& SwitchBuilder::withAgentVersion(std::string agent) {
  agentVersion = std::move(agent);
  return *this;
}

SwitchBuilder& SwitchBuilder::withIdentifyPusher(bool enabled) {
  identifyPusherEnabled = enabled;
  return *this;
}

SwitchBuilder& SwitchBuilder::withWildcardResolver(bool enabled) {
  enableWildcardResolver = enabled;
  return *this;
}

SwitchBuilder& SwitchBuilder::withAutonat() {
  autonatEnabled = true;
  return *this;
}

SwitchBuilder& SwitchBuilder::withAutonatV2Server(autonatv2::AutonatV2Config config) {
  autonatV2ServerConfig = config;
  return *this;
}

SwitchBuilder& SwitchBuilder::withCircuitRelay(relay::RelayRef r) {
  circuitRelay = std::move(r);
  return *this;
}

SwitchBuilder& SwitchBuilder::withNAT(NATConfig config) {
  natConfig = std::move(config);
  return *this;
}

SwitchBuilder& SwitchBuilder::withPortMapperFactory(PortMapperFactory factory) {
  portMapperFactory = std::move(factory);
  return *this;
}

SwitchBuilder& SwitchBuilder::withKademlia(kademlia::KadInfo info) {
  kadInfo = std::move(info);
  return *this;
}

SwitchRef SwitchBuilder::build() {
  SwitchRef sw = buildSwitch();
  setupServices(sw);
  mountProtocols(sw);
  return sw;
}

SwitchRef SwitchBuilder::buildSwitch() {
  // Tested first, so a refused count leaves nothing created and the builder's fields unchanged.
  if (invalidMaxConnections) throw LPError("maxConnections must be > 0");
  // The generator is stored back in the builder because setupServices and mountProtocols hand it
  // on to the NAT, rendezvous and DHT objects.
  if (!rng) {
    rng = newRng();
    if (!rng) results::raiseDefect("Defect", "Cannot initialize RNG");
  }
  // A drawn key stays local: privKey remains unset, so the builder does not show which identity
  // was used.
  PrivateKey key;
  if (privKey) {
    key = *privKey;
  } else {
    auto drawn = PrivateKey::random(PKScheme::Secp256k1, rng.get());
    if (!drawn) results::raiseDefect("Defect", "Cannot generate a private key");
    key = drawn.value();
  }

  if (secureManagers.empty()) {
    SVP_DEBUG("no secure managers defined. Adding noise by default");
    secureManagers.push_back(SecureProtocol::Noise);
  }
  std::vector<SecureRef> secure;
  if (std::find(secureManagers.begin(), secureManagers.end(), SecureProtocol::Noise) != secureManagers.end())
    secure.push_back(SecureRef(Noise::create(rng, key).get()));

  PeerInfoRef peerInfo =
      PeerInfo::create(key, addresses, {}, protoVersion, agentVersion, {}, addressPolicy, announcedAddrs);
  IdentifyRef identify = Identify::create(peerInfo, sendSignedPeerRecord,
                                          observedAddrManager ? observedAddrManager : ObservedAddrManager::create());
  PeerStoreRef peerStore = PeerStore::create(identify, peerStoreCapacity.value_or(1000), addressTtls);
  peerStore->addressPolicy = addressPolicy;
  peerStore->allowUndialableAddrs = allowUndialableAddrs;
  ConnManagerRef connManager = ConnManager::create(maxConnsPerPeer, limits, watermark, scoring);
  // Linked here so that the manager already has its peer store when the transport providers
  // receive it.
  connManager->peerStore = peerStore;
  // The same instance goes to the muxed upgrader, the dialer and the switch, so they work on one
  // protocol table.
  MultistreamSelectRef ms = MultistreamSelect::create();
  MuxedUpgradeRef muxedUpgrade = MuxedUpgrade::create(muxers, secure, ms, connManager);

  // Made before the transports because TransportConfig carries it to the providers; null when no
  // maker is set.
  AutotlsCertServiceRef autotls = autotlsMaker ? autotlsMaker(rng) : nullptr;
  std::vector<TransportRef> built;
  // The loop runs over a copy, so a provider that appends to transports cannot invalidate the
  // iteration; what it appends is not built.
  const std::vector<TransportProvider> providers = transports;
  for (const TransportProvider& provider : providers)
    built.push_back(provider(TransportConfig{UpgradeRef(muxedUpgrade.get()), key, connManager, rng, autotls}));

  DialerRef dialer =
      Dialer::create({peerInfo->peerId, connManager, peerStore, ms, built, DefaultDialTimeout, nameResolver});

  SwitchRef sw = Switch::create(
      {peerInfo, connManager, built, UpgradeRef(muxedUpgrade.get()), ms, dialer, peerStore, nameResolver, rng});
  // Added here so that it is in the list when setupServices calls setup on the services.
  if (autotls) sw->addService(autotls);
  return sw;
}

void SwitchBuilder::setupServices(const SwitchRef& sw) {
  if (enableWildcardResolver) sw->addService(WildcardAddressResolverService::create(getAddresses));
  if (identifyPusherEnabled) sw->addService(IdentifyPusher::create());
  if (natConfig) sw->addService(NATService::create(*natConfig, rng, portMapperFactory));
  // The count is taken after the additions above and includes a service added by buildSwitch. A
  // setup must not add or remove services: with 3 listed, one that adds a fourth raises the defect
  // as soon as it returns.
  const size_t count = sw->services().size();
  for (size_t i = 0; i < count; ++i) {
    // A counted copy rather than a reference into the list keeps the service alive through its own
    // setup call.
    const ServiceRef service = sw->services()[i];
    service->setup(sw);
    if (sw->services().size() != count) results::raiseAssertionDefect("a service setup changed the services list");
  }
}

void SwitchBuilder::mountProtocols(const SwitchRef& sw) {
  if (sw->peerStore()->identify) sw->mount(LPProtocolRef(sw->peerStore()->identify.get()));
  if (rdvConfig) {
    rendezvous::RendezVousRef rdv = rendezvous::GenericRendezVous::create(rng, *rdvConfig);
    // Setup precedes mount, as for the relay below, so the protocol already knows its switch once
    // it is mounted.
    rdv->setup(sw);
    sw->mount(LPProtocolRef(rdv.get()));
  }
  if (autonatEnabled) sw->mount(LPProtocolRef(autonat::Autonat::create(sw, 1, orvane::seconds(15)).get()));
  if (autonatV2ServerConfig) sw->mount(LPProtocolRef(autonatv2::AutonatV2::create(sw, *autonatV2ServerConfig).get()));
  if (circuitRelay) {
    // The cast gives null for a relay that is not a client; such a relay is mounted without a
    // transport.
    if (auto* client = dynamic_cast<relay::RelayClient*>(circuitRelay.get()))
      sw->addTransport(
          TransportRef(relay::RelayTransport::create(relay::RelayClientRef(client), sw->muxedUpgrade()).get()));
    circuitRelay->setup(sw);
    sw->mount(LPProtocolRef(circuitRelay.get()));
  }
  if (kadInfo) {
    // The verdicts of the first NAT service that learns reachability.
    ReachabilityObserversRef observers;
    for (const ServiceRef& service : sw->services()) {
      auto nat = std::dynamic_pointer_cast<NATService>(service);
      // A NAT service with neither reachability nor hole punching is passed over and the search
      // goes on. If none qualifies, observers stays null and is passed on that way.
      if (!nat || (!nat->config.reachability && !nat->config.holePunching)) continue;
      observers = nat->observers;
      break;
    }
    kadDHT = kademlia::mountKadDHT(sw, *kadInfo, rng, observers);
  }
}

}  // namespace zeze2r

#pragma once
// SwitchBuilder: the one way a switch comes into being. Options are set
// through chained setters; `build` assembles identity, secure channel,
// multiplexers, transports, connection manager, peer store, identify,
// dialer and services, runs each service's `setup` and mounts the
// protocols the options ask for. The switch comes out not started.
//
// A builder is used once: `build` fills in what was left unset (the
// generator, Noise as secure channel) and hands its objects to the switch,
// which shares them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvane/streams/hmacdrbg.hpp"
#include "orvane/transports/stream.hpp"
#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/muxers/muxer.hpp"
#include "zeze2r/peeraddrpolicy.hpp"
#include "zeze2r/protocols/connectivity/autonatv2/server.hpp"
#include "zeze2r/protocols/connectivity/relay/relay.hpp"
#include "zeze2r/protocols/kademlia/kademlia.hpp"
#include "zeze2r/protocols/rendezvous/rendezvous.hpp"
#include "zeze2r/services/natservice.hpp"
#include "zeze2r/switch/connmanager.hpp"
#include "zeze2r/switch/identify.hpp"
#include "zeze2r/switch/observedaddrmanager.hpp"
#include "zeze2r/switch/peerstore.hpp"
#include "zeze2r/switch/switch.hpp"
#include "zeze2r/transports/certsource.hpp"
#include "zeze2r/transports/transport.hpp"

namespace zeze2r {

enum class SecureProtocol : uint8_t { Noise = 0 };

inline constexpr const char* MplexCodecId = "/mplex/6.7.0";

// What a transport provider gets from the builder.
struct TransportConfig {
  UpgradeRef upgr;
  PrivateKey privateKey;
  ConnManagerRef connManager;
  RngRef rng;
  AutotlsCertSourceRef autotls;  // the automatic TLS service, when configured
};
using TransportProvider = std::function<TransportRef(const TransportConfig&)>;

// The automatic TLS service as the builder sees it: the certificate source
// its transports wait on, and a service the switch starts and stops.
class AutotlsCertService : public AutotlsCertSource, public Service {};
using AutotlsCertServiceRef = std::shared_ptr<AutotlsCertService>;

class SwitchBuilder;
using SwitchBuilderRef = std::shared_ptr<SwitchBuilder>;

class SwitchBuilder : public std::enable_shared_from_this<SwitchBuilder> {
 public:
  std::optional<PrivateKey> privKey;
  std::vector<MultiAddress> addresses;
  std::vector<MultiAddress> announcedAddrs;
  std::vector<SecureProtocol> secureManagers;
  std::vector<MuxerProvider> muxers;
  std::vector<TransportProvider> transports;
  RngRef rng;
  int64_t maxConnsPerPeer = -1;
  std::optional<ConnectionLimits> limits;
  // A count of 0 or less given to withMaxConnections, refused by build.
  std::optional<int64_t> invalidMaxConnections;
  std::optional<WatermarkPolicy> watermark;
  PeerScoring scoring{100, orvane::seconds(60)};
  bool sendSignedPeerRecord = false;
  std::string protoVersion = "ipfs/0.1.0";
  std::string agentVersion{IdentifyDefaultAgentVersion};
  NameResolverRef nameResolver;  // nil: DNS addresses are skipped
  std::optional<int64_t> peerStoreCapacity;
  AddressConfidenceTtls addressTtls;
  std::optional<rendezvous::RendezVousConfig> rdvConfig;
  bool identifyPusherEnabled = false;
  ObservedAddrManagerRef observedAddrManager;
  bool enableWildcardResolver = true;
  AddressPolicy addressPolicy;  // empty accepts every address
  bool allowUndialableAddrs = false;
  bool autonatEnabled = false;                                      // mounts the AutoNAT v1 server
  std::optional<autonatv2::AutonatV2Config> autonatV2ServerConfig;  // mounts the AutoNAT v2 server
  relay::RelayRef circuitRelay;                                     // nil: no relay is mounted
  std::optional<NATConfig> natConfig;                               // none: no NAT service
  PortMapperFactory portMapperFactory;                              // empty: the built-in mapper
  std::optional<kademlia::KadInfo> kadInfo;                         // none: no DHT is mounted
  kademlia::KadDHTRef kadDHT;                                       // the mounted DHT, once built
  // Makes the automatic TLS service from the builder's generator; set by
  // withAutotls (zeze2r/autotls/service.hpp), which holds the configuration.
  std::function<AutotlsCertServiceRef(RngRef)> autotlsMaker;

  static SwitchBuilderRef create() { return SwitchBuilderRef(new SwitchBuilder()); }

  SwitchBuilder& withPrivateKey(PrivateKey key);
  SwitchBuilder& withAddresses(std::vector<MultiAddress> addrs);
  SwitchBuilder& withRng(orvane::HmacDrbgContext drbg);
  SwitchBuilder& withNoise();
  // A second mplex is a defect ("Mplex build multiple times").
  SwitchBuilder& withMplex(orvane::Duration inTimeout, orvane::Duration outTimeout, int64_t maxChannCount);
  SwitchBuilder& withTransport(TransportProvider provider);
  SwitchBuilder& withTcpTransport(orvane::EnumSet<orvane::ServerFlags> flags);
  // The QUIC transport; the durations are its streams' inactivity timeouts
  // (inbound, outbound).
  SwitchBuilder& withQuicTransport(orvane::Duration inTimeout, orvane::Duration outTimeout);
  // One total for both directions; build refuses a count of 0 or less.
  SwitchBuilder& withMaxConnections(int64_t count);
  SwitchBuilder& withAgentVersion(std::string agent);
  SwitchBuilder& withIdentifyPusher(bool enabled);
  SwitchBuilder& withWildcardResolver(bool enabled);
  // The AutoNAT v1 server: one dial-back at a time, 15 s per dial-back.
  SwitchBuilder& withAutonat();
  SwitchBuilder& withAutonatV2Server(autonatv2::AutonatV2Config config);
  // Mounts the relay object (set up on the switch); a relay client also
  // gets a relay transport over the switch's upgrader.
  SwitchBuilder& withCircuitRelay(relay::RelayRef r);
  // Adds the NAT service (set up with the other services).
  SwitchBuilder& withNAT(NATConfig config);
  SwitchBuilder& withPortMapperFactory(PortMapperFactory factory);
  // Mounts a Kademlia DHT; kademlia::defaultKadDHTConfig() is the
  // documented starting record for `info.config`.
  SwitchBuilder& withKademlia(kademlia::KadInfo info);

  // Raises: LPError kinds (LPError "maxConnections must be > 0",
  // PeerInfoError, ServiceSetupError, the mount errors).
  SwitchRef build();
  SwitchRef buildSwitch();
  void setupServices(const SwitchRef& sw);
  void mountProtocols(const SwitchRef& sw);

 private:
  SwitchBuilder() = default;
};

}  // namespace zeze2r

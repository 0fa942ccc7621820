#pragma once
// The DHT protocol object: one per switch, built by the switch builder's
// Kademlia option and mounted under "/ipfs/kad/1.0.0". It owns the main
// routing table with its peer registry, the message sender, the RPC,
// admission and liveness semaphores, the admission probes in flight and
// the probe backoff records. Inbound streams are served one request at a
// time while the node is in server mode. Event-loop only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/sync.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/protocols/kademlia/message_sender.hpp"
#include "zeze2r/protocols/kademlia/probe_backoff.hpp"
#include "zeze2r/protocols/kademlia/provider.hpp"
#include "zeze2r/protocols/kademlia/routing_table.hpp"
#include "zeze2r/protocols/kademlia/types.hpp"
#include "zeze2r/stream/protocol.hpp"
#include "zeze2r/switch/host_view.hpp"
#include "zeze2r/switch/peerinfo.hpp"
#include "zeze2r/switch/reachabilityobservers.hpp"

namespace zeze2r::kademlia {

inline constexpr const char* KadCodec = "/ipfs/kad/1.0.0";

// The builder's Kademlia option.
struct KadInfo {
  KadDHTConfig config;
  std::vector<std::pair<PeerId, std::vector<MultiAddress>>> bootstrapNodes;
  KadMode mode = KadMode::Server;
};

// (table id, peer): one admission probe per routing table and peer.
struct ProbeKey {
  Key tableId;
  PeerId peer;
  bool operator==(const ProbeKey&) const = default;
};
struct ProbeKeyHash {
  size_t operator()(const ProbeKey& k) const noexcept {
    return KeyHash()(k.tableId) ^ (std::hash<PeerId>()(k.peer) * 31);
  }
};

struct ConnectionRefHash {
  size_t operator()(const ConnectionRef& c) const noexcept { return std::hash<const void*>()(c.get()); }
};

class KadDHT;
using KadDHTRef = orvane::Ref<KadDHT>;

class KadDHT : public LPProtocol {
 public:
  // Construction, bootstrap seeding included; the DHT is not mounted yet.
  // The limits' semaphore sizes must be at least 1 (a defect otherwise).
  static KadDHTRef create(const HostViewRef& sw,
                          const std::vector<std::pair<PeerId, std::vector<MultiAddress>>>& bootstrap,
                          KadDHTConfig config, RngRef rng, bool isServer, std::string codec = KadCodec);

  HostViewRef switchRef() const;

  // Restarts a stopped message sender and launches the bootstrap (unless
  // disabled) and the loops; a second start only logs. Never fails.
  orvane::Future<void> start() override;
  // Cancels the bootstrap, the loops, the probes and the provide tasks and
  // waits for them, then stops the message sender; nothing for a DHT that
  // is not started. Never fails.
  orvane::Future<void> stop() override;

  // True from the start of a stop until the next start.
  bool isStopping() const noexcept { return stopping; }
  // Whether inbound requests are served (server mode) or refused.
  bool isServerMode() const noexcept { return isServer; }
  // The inbound streams being served.
  size_t servedStreamCount() const noexcept { return serverStreams.size(); }
  // The bootstrap of the last start (none when disabled or stopped), and
  // the bucket maintenance loop (none while stopped).
  const orvane::Future<void>& bootstrapRun() const noexcept { return bootstrapFut; }
  const orvane::Future<void>& maintenanceRun() const noexcept { return maintenanceLoop; }
  // The admission probes in flight and their free slots; the failed
  // probes on record for the peer (0 without a record); the liveness
  // probes in flight.
  size_t admissionProbeCount() const noexcept { return admissionProbes.size(); }
  intptr_t freeAdmissionSlots() const noexcept { return admissionSem->availableSlots(); }
  int64_t probeFailureCount(const PeerId& peer) const;
  std::vector<orvane::Future<void>> livenessProbeTasks() const;

  // The main routing table, the provider store, the settings the DHT was
  // built with and its message sender. The table, the store and the sender
  // are shared objects with operations of their own. Inline: a lookup
  // reads the table and the settings at every step.
  const RoutingTableRef& routingTable() const noexcept { return rtable; }
  const ProviderManagerRef& providers() const noexcept { return providerManager; }
  const KadDHTConfig& settings() const noexcept { return config; }
  const MessageSenderRef& messageSender() const noexcept { return msgSender; }
  // The free slots for outbound requests and for liveness probes.
  intptr_t freeRpcSlots() const noexcept { return rpcSem->availableSlots(); }
  intptr_t freeLivenessSlots() const noexcept { return livenessSem->availableSlots(); }

  // The bootstrap peers it was built with.
  const std::vector<PeerInfo>& bootstrapPeers() const noexcept { return bootstrapNodes; }
  // The records stored here, by key.
  const LocalTable& localRecords() const noexcept { return dataTable; }
  // Stores (or replaces) the record under `key`, received at `timeReceived`
  // (the RFC 3339 form, as a PUT_VALUE stores it).
  void storeRecord(const Key& key, Bytes value, std::string timeReceived) {
    insert(dataTable, key, std::move(value), std::move(timeReceived));
  }

  // Removes the record stored under `key`, if any.
  void eraseRecord(const Key& key) { dataTable.erase(key); }
  // The DHT's random source (refresh targets).
  Rng* random() const noexcept { return rng.get(); }

  // Switches between server and client mode: false when already in it. A
  // client resets the streams it serves and stops announcing the protocol
  // (it stays mounted, refusing inbound streams). Never fails.
  orvane::Future<bool> changeMode(bool isServer);

  // ---- Admission probes (find.hpp): one per routing table and peer, in
  // a fixed number of slots.

  bool admissionProbeRunning(const ProbeKey& key) const { return admissionProbes.contains(key); }
  // The peers with a probe in flight for the table.
  std::vector<PeerId> pendingAdmissions(const Key& tableId) const;
  // Keeps the probe among those in flight until it ends; a finished one
  // is not kept.
  void trackAdmissionProbe(const ProbeKey& key, const orvane::Future<void>& task);
  // Takes a free admission slot, given back when `task` ends: false, and
  // nothing taken, when every slot is held.
  bool takeAdmissionSlot();
  void releaseAdmissionSlotWhenDone(const orvane::Future<void>& task);
  // A peer whose last probe failed waits out its backoff, unless offered
  // with other addresses.
  bool probeBackedOff(const PeerId& peer, const std::vector<MultiAddress>& addrs) const;
  // Whether the peer has a failed probe on record; hashes nothing while
  // no peer has one.
  bool hasProbeFailures(const PeerId& peer) const { return !probeFailures.empty() && probeFailures.contains(peer); }
  void recordProbeFailure(const PeerId& peer, const std::vector<MultiAddress>& addrs);
  void clearProbeFailures(const PeerId& peer);

  // ---- Liveness probes (liveness.hpp): one per peer, in a fixed number
  // of slots.

  bool livenessProbeRunning(const PeerId& peer) const { return livenessProbes.contains(peer); }
  // Keeps the peer's probe among those in flight until it ends.
  void trackLivenessProbe(const PeerId& peer, const orvane::Future<void>& task);
  // A free slot taken (false when every one is held), and given back; a
  // slot given back that was never taken stops the process.
  bool takeLivenessSlot();
  void releaseLivenessSlot();

  // ---- Outbound requests (rpc.hpp): a fixed number at once.

  // Completes when a slot is taken. Raises: CancelledError.
  orvane::Future<void> waitRpcSlot() const { return rpcSem->acquire(); }
  // A slot given back that was never taken stops the process.
  void releaseRpcSlot() const;

 private:
  KadDHT() = default;
  // Cancels and waits for everything start launched. Never fails.
  static orvane::Future<void> stopAll(KadDHTRef kad);
  static orvane::Future<bool> changeModeBody(KadDHTRef kad, bool isServer);
  // Resets every stream being served and empties `serverStreams`. Never fails.
  static orvane::Future<void> resetServerStreams(KadDHTRef kad);
  // One inbound stream: requests one at a time while the node is a
  // server, each read limited to `inboundIdleTimeout`; a client resets it
  // unread. Never fails but by cancellation.
  static orvane::Future<void> serveStream(KadDHTRef kad, ConnectionRef conn);

  // The fields keep the order of their construction and destruction.
  std::weak_ptr<HostView> sw;  // the switch owns its mounted protocols
  RngRef rng;
  RoutingTableRef rtable;
  LocalTable dataTable;
  ProviderManagerRef providerManager;
  KadDHTConfig config;
  std::vector<PeerInfo> bootstrapNodes;
  MessageSenderRef msgSender;
  orvane::Ref<orvane::AsyncSemaphore> rpcSem;
  orvane::Ref<orvane::AsyncSemaphore> admissionSem;
  orvane::Ref<orvane::AsyncSemaphore> livenessSem;
  std::unordered_map<ProbeKey, orvane::Future<void>, ProbeKeyHash> admissionProbes;
  ProbeFailures probeFailures;
  std::unordered_map<PeerId, orvane::Future<void>> livenessProbes;

  orvane::Future<void> bootstrapFut;
  orvane::Future<void> maintenanceLoop;
  orvane::Future<void> livenessLoop;
  orvane::Future<void> fixLowPeersLoop;
  orvane::Future<void> republishLoop;
  orvane::Future<void> expiredLoop;
  orvane::Future<void> recordExpirationLoop;
  std::vector<orvane::Future<void>> provideTasks;
  bool stopping = false;
  bool isServer = false;
  std::unordered_set<ConnectionRef, ConnectionRefHash> serverStreams;
};

// The builder's mount step: builds the DHT from the option, mounts it on
// the switch and settles mode Auto: the DHT follows the verdicts `observers`
// fan out (those of a NAT service that learns reachability: a server once
// Reachable, a client once NotReachable); without them it stays a client,
// with a warning. Raises: the switch's mount errors.
KadDHTRef mountKadDHT(const HostViewRef& sw, const KadInfo& info, RngRef rng,
                      const ReachabilityObserversRef& observers);
// The handler a NAT service's observers run for such a DHT.
ReachabilityHandler makeKadReachabilityHandler(KadDHTRef kad);

// As the DHT's changeMode.
inline orvane::Future<bool> changeMode(KadDHTRef kad, bool isServer) { return kad->changeMode(isServer); }

// Inserts the bootstrap peers that pass the address filter and the
// diversity caps into the table (probed false) and records their
// addresses with Medium confidence; sends nothing.
void seedBootstrapPeers(KadDHT& kad);

// The encoding of a reply, its length already added to
// kad_message_bytes_sent under `label` (so a failed write stays counted).
std::vector<uint8_t> encodeReply(const KadDHT& kad, const Message& reply, const std::string& label);
// One length-prefixed message in one write: the stream error's message
// when the write failed. Raises: CancelledError.
orvane::Future<std::optional<std::string>> writeReply(ConnectionRef conn, std::vector<uint8_t> encoded);

}  // namespace zeze2r::kademlia

#pragma once
// The serving side of the rendezvous protocol ("/rendezvous/1.0.0"): peers
// register themselves under a namespace for a lifetime, others discover
// who is registered, page by page with a cookie, and registrations can be
// withdrawn. Each inbound stream carries one request frame (at most 4096
// bytes) and at most one answer.
//
// The store holds live registrations only: a registration that expires,
// is superseded by the same peer's newer one under its namespace, or is
// withdrawn leaves the store and its namespace's index, and a namespace
// without registrations is dropped. Indices grow with every accepted
// registration and are never reused, so a cookie's offset keeps its place.
// The per-peer limit counts the peer's live registrations, less the one a
// request would replace, so a peer at the limit can still renew.
//
// Costs: register and withdraw are linear in one namespace's list; discover
// is logarithmic to its first candidate, then linear in what it returns;
// expired entries leave in order of expiry, each at logarithmic cost.
//
// Everything runs on the event loop's thread; the store is changed only
// between waits, so no lock is needed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane/time.hpp"
#include "results/results.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/protocols/rendezvous/protobuf.hpp"
#include "zeze2r/routing_record.hpp"
#include "zeze2r/stream/protocol.hpp"
#include "zeze2r/switch/host_view.hpp"

namespace zeze2r::rendezvous {

inline constexpr const char* RendezVousCodec = "/rendezvous/1.0.0";
inline constexpr int64_t MaximumMessageLen = 4096;  // one request frame, prefix not counted
inline constexpr size_t MaximumNamespaceLen = 255;  // bytes
inline constexpr int64_t RegistrationLimitPerPeer = 1000;
inline constexpr uint64_t DiscoverLimit = 1000;  // registrations per discover answer

// Lifetimes in seconds; a register request without one gets `minTTL`.
// `maxTTL` seconds must fit the monotonic clock's range (checked at
// creation). The durations are kept for the client side. Peer ids cost
// nothing to make, so the per-peer limit alone does not bound the store:
// `maxRegistrations` live entries at most (each up to a 4-KiB frame).
struct RendezVousConfig {
  orvane::Duration minDuration;
  orvane::Duration maxDuration;
  uint64_t minTTL = 0;
  uint64_t maxTTL = 0;
  int64_t maxRegistrations = 10000;
};

struct RegisteredData {
  orvane::Moment expiration;  // live while not earlier than now
  PeerId peerId;              // the remote peer of the stream that registered
  Register data;              // as received: ns without salt, ttl as asked
};

// Why a registration's signed peer record is refused.
enum class PeerRecordRejection : uint8_t {
  Empty,        // no record at all
  Undecodable,  // no valid signed peer record; `envelope` says why
  OtherPeer,    // a valid record of another peer than the registering one
};
struct PeerRecordError {
  PeerRecordRejection kind = PeerRecordRejection::Empty;
  EnvelopeError envelope = {};  // Undecodable only
};
// The text that goes back to the peer: "Empty peer record", the envelope
// error's name, "Bad Peer ID".
std::string toString(const PeerRecordError& e);

// Whether a registration's signed peer record is acceptable; the error's
// text goes back to the peer.
using PeerRecordValidator =
    std::function<results::Result<void, PeerRecordError>(const PeerRecord&, std::span<const uint8_t>, const PeerId&)>;

// The record must be a signed peer record of the registering peer.
results::Result<void, PeerRecordError> checkPeerRecord(const PeerRecord& local, std::span<const uint8_t> signedRecord,
                                                       const PeerId& peer);

class GenericRendezVous;
using RendezVousRef = orvane::Ref<GenericRendezVous>;

class GenericRendezVous : public LPProtocol {
 public:
  // The store: index -> registration, ascending. Indices are never reused.
  std::map<int64_t, RegisteredData> registered;
  int64_t nextIndex = 0;
  // Namespace key (ns followed by `salt`) -> its indices, ascending.
  std::unordered_map<std::string, std::vector<int64_t>> namespaces;
  RngRef rng;
  RendezVousConfig config;
  std::string salt;           // 8 random bytes
  std::vector<PeerId> peers;  // connected peers, in the order they joined
  std::weak_ptr<HostView> sw;
  PeerRecordValidator peerRecordValidator;

  // The generator is required ("Rng is nil"); a `maxTTL` beyond the clock's
  // range is a defect.
  static RendezVousRef create(RngRef rng, RendezVousConfig config);
  // Withdraws its peer-event handler from a switch that is still there.
  ~GenericRendezVous() override;

  // Ties the protocol to the switch and follows its peers' Joined and Left
  // events.
  void setup(const HostViewRef& sw);
  // Joined appends, Left removes every copy.
  orvane::Future<void> handlePeer(PeerId peer, PeerEvent event);

  // The peer's live registrations.
  int64_t countRegister(const PeerId& peer);
  // Those of them under the namespace.
  int64_t countUnder(const std::string& ns, const PeerId& peer) const;
  // Stores an accepted registration, replacing the peer's earlier ones under
  // the namespace.
  void save(const std::string& ns, const PeerId& peer, const Register& r);
  // Withdraws the stream peer's registrations under the namespace; nothing
  // is sent.
  void unregister(const ConnectionRef& conn, const Unregister& u);

  // The serving steps of one request; each answer is awaited by the
  // stream handler. Raises: LPStreamError, CancelledError.
  orvane::Future<void> registerPeer(ConnectionRef conn, Register r, PeerRecord local);
  orvane::Future<void> discover(ConnectionRef conn, Discover d);

  // Drops every registration whose lifetime has ended by `now`.
  void removeExpired(orvane::Moment now);
  int64_t low() const { return registered.empty() ? nextIndex : registered.begin()->first; }
  int64_t high() const { return nextIndex - 1; }
  std::string keyOf(const std::string& ns) const { return ns + salt; }

 private:
  GenericRendezVous() = default;
  void remove(std::map<int64_t, RegisteredData>::iterator it);
  void updateGauges();

  // (expiration, index) of every entry, soonest first.
  std::set<std::pair<int64_t, int64_t>> byExpiry_;
  std::unordered_map<PeerId, int64_t> perPeer_;
  PeerEventHandler peerHandler_;
};

// Raises: LPStreamError, CancelledError.
orvane::Future<void> sendRegisterResponse(ConnectionRef conn, uint64_t ttl);
orvane::Future<void> sendRegisterResponseError(ConnectionRef conn, ResponseStatus status, std::string text = "");
orvane::Future<void> sendDiscoverResponse(ConnectionRef conn, std::vector<Register> registrations, Cookie cookie);
orvane::Future<void> sendDiscoverResponseError(ConnectionRef conn, ResponseStatus status);

struct RendezVousMetrics {
  std::shared_ptr<metrics::Counter> registerRequests;  // zeze2r_rendezvous_register
  std::shared_ptr<metrics::Counter> discoverRequests;  // zeze2r_rendezvous_discover
  std::shared_ptr<metrics::Gauge> registered;          // zeze2r_rendezvous_registered
  std::shared_ptr<metrics::Gauge> namespaces;          // zeze2r_rendezvous_namespaces
};
const RendezVousMetrics& rendezVousMetrics();

}  // namespace zeze2r::rendezvous

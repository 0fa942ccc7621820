#pragma once
// The connection manager: the register of live connections by peer, the
// connection limits and their slots, and waiting until a peer is ready.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "metrics/collectors.hpp"
#include "orvane/futures.hpp"
#include "orvane/sync.hpp"
#include "zeze2r/errors.hpp"
#include "zeze2r/switch/muxer_store.hpp"
#include "zeze2r/switch/peerstore.hpp"
#include "zeze2r/upgrademngrs/upgrade.hpp"

namespace zeze2r {

SVP_DECLARE_ERROR(TooManyConnectionsError, LPError);
SVP_DECLARE_ERROR(AlreadyExpectingConnectionError, LPError);

inline constexpr int64_t kUnlimitedSlots = INT64_MAX;

// A limit of 0 or less is not given.
struct ConnectionLimits {
  int64_t maxConnections = -1;
  int64_t maxIn = -1;
  int64_t maxOut = -1;
  // One total for both directions; 0 or less is a defect.
  static ConnectionLimits maxTotal(int64_t maxConnections);
};

struct WatermarkPolicy {
  int64_t lowWater = 0;
  int64_t highWater = 0;
  orvane::Duration gracePeriod;
  orvane::Duration silencePeriod;
};

struct PeerScoring {
  int64_t outboundBonus = 0;
  orvane::Duration decayResolution;
};

enum class PeerEventKind : uint8_t { Left = 0, Joined = 1, Identified = 2 };
enum class ConnEventKind : uint8_t { Connected = 0, Disconnected = 1 };

struct PeerEvent {
  PeerEventKind kind = PeerEventKind::Left;
  bool initiator = false;  // Joined and Identified: the local node opened the connection
};
struct ConnEvent {
  ConnEventKind kind = ConnEventKind::Connected;
  bool incoming = false;  // Connected: the connection was accepted from the peer
};
const char* enumName(PeerEventKind k) noexcept;
const char* enumName(ConnEventKind k) noexcept;
// "(kind: Joined, initiator: true)", "(kind: Connected, incoming: false)", "(kind: Left)".
std::string toString(const PeerEvent& e);
std::string toString(const ConnEvent& e);

// Handlers end completed or cancelled. A handler is identified by its
// registration object: adding the same one twice keeps one entry.
using PeerEventHandlerFn = std::function<orvane::Future<void>(const PeerId&, const PeerEvent&)>;
using PeerEventHandler = std::shared_ptr<const PeerEventHandlerFn>;
using ConnEventHandlerFn = std::function<orvane::Future<void>(const PeerId&, const ConnEvent&)>;
using ConnEventHandler = std::shared_ptr<const ConnEventHandlerFn>;
inline PeerEventHandler makePeerEventHandler(PeerEventHandlerFn fn) {
  return std::make_shared<const PeerEventHandlerFn>(std::move(fn));
}
inline ConnEventHandler makeConnEventHandler(ConnEventHandlerFn fn) {
  return std::make_shared<const ConnEventHandlerFn>(std::move(fn));
}

// A tag whose value a decay task would lower over time; the score reads
// `value` as stored.
struct DecayingTagValue {
  int64_t value = 0;
  orvane::Duration interval;
  orvane::Moment lastTick;
  std::function<int64_t(int64_t value, orvane::Duration elapsed)> decayFn;
};

struct ConnManagerMetrics {
  std::shared_ptr<metrics::Gauge> peers;                // connected peers
  std::shared_ptr<metrics::Counter> connectionsOpened;  // {direction}
  std::shared_ptr<metrics::Counter> connectionsClosed;  // {direction}
  std::shared_ptr<metrics::Counter> trimTotal;
  std::shared_ptr<metrics::Counter> prunedPeersTotal;
};
const ConnManagerMetrics& connManagerMetrics();

class ConnManager;
using ConnManagerRef = std::shared_ptr<ConnManager>;

// One unit of the semaphore of its direction (when there is one), given
// back exactly once.
struct ConnectionSlot {
  ConnManagerRef connManager;
  Direction direction = Direction::In;
};

class ConnManager : public PeerReadiness, public std::enable_shared_from_this<ConnManager> {
 public:
  bool closed = false;
  MuxerStore muxerStore;
  int64_t maxConnsPerPeer = 2;
  int64_t maxConnectionsIn = 0;
  int64_t maxConnectionsOut = 0;
  orvane::Ref<orvane::AsyncSemaphore> inSema;   // nil: unlimited
  orvane::Ref<orvane::AsyncSemaphore> outSema;  // may be inSema: one shared total
  std::array<std::vector<ConnEventHandler>, 2> connEvents;
  std::array<std::vector<PeerEventHandler>, 3> peerEvents;
  std::unordered_map<PeerId, orvane::Future<void>> readyEvents;
  std::unordered_map<PeerId, int64_t> readyWaiters;
  std::unordered_set<PeerId> readyPeers;
  std::map<std::pair<PeerId, Direction>, orvane::Future<MuxerRef>> expectedConnectionsOverLimit;
  PeerStoreRef peerStore;
  std::optional<WatermarkPolicy> watermark;
  PeerScoring scoring;
  std::unordered_map<PeerId, orvane::Moment> connectedAt;
  std::unordered_map<PeerId, std::unordered_set<std::string>> protectedPeers;
  std::optional<orvane::Future<void>> trimFut;
  std::optional<orvane::Moment> lastTrim;
  std::unordered_map<PeerId, std::unordered_map<std::string, int64_t>> staticTags;
  std::unordered_map<PeerId, std::unordered_map<std::string, DecayingTagValue>> decayingTags;
  std::optional<orvane::Future<void>> decayLoopFut;  // the tag-decay task, when one runs
  std::vector<orvane::Future<void>> onCloseFuts;
  std::vector<orvane::Future<void>> peerEventFuts;
  std::vector<orvane::Future<void>> slotMonitorFuts;

  static ConnManagerRef create(int64_t maxConnsPerPeer = 2, std::optional<ConnectionLimits> limits = std::nullopt,
                               std::optional<WatermarkPolicy> watermark = std::nullopt, PeerScoring scoring = {});

  const orvane::Ref<orvane::AsyncSemaphore>& semaphore(Direction dir) const {
    return dir == Direction::In ? inSema : outSema;
  }
  int64_t availableSlots(Direction dir) const;
  std::optional<ConnectionSlot> tryGetIncomingSlot();
  // Raises TooManyConnectionsError. A forced dial gets its slot at once and
  // queues for the next one given back when none is free.
  ConnectionSlot getOutgoingSlot(bool forceDial = false);
  // The slot is given back when the connection closes, or when the
  // returned monitor is cancelled. Never fails.
  orvane::Future<void> trackConnection(const ConnectionSlot& slot, const ConnectionRef& conn);
  orvane::Future<void> trackMuxer(const ConnectionSlot& slot, const MuxerRef& muxer) {
    return trackConnection(slot, muxer->connection);
  }

  int64_t connCount(const PeerId& peerId) const { return muxerStore.count(peerId); }
  bool contains(const PeerId& peerId) const { return muxerStore.contains(peerId); }
  bool contains(const MuxerRef& muxer) const { return muxerStore.contains(muxer); }
  MuxerRef selectMuxer(const PeerId& peerId, Direction dir) const { return muxerStore.selectMuxer(peerId, dir); }
  // Outgoing first, then incoming; the earliest stored within a direction.
  MuxerRef selectMuxer(const PeerId& peerId) const;
  std::vector<PeerId> connectedPeers() const { return muxerStore.getPeers(); }
  std::vector<PeerId> connectedPeers(Direction dir) const { return muxerStore.getPeers(dir); }
  MuxerStore::Map getConnections() const { return muxerStore.getAll(); }

  // True once the peer is ready; false on timeout (a timeout of 0 or less
  // waits without limit), on a closed manager or when the peer departs.
  // Raises: CancelledError.
  orvane::Future<bool> waitForPeerReady(PeerId peerId, orvane::Duration timeout) override;
  orvane::Future<void> getReadyEvent(const PeerId& peerId);
  void notifyPeerReady(const PeerId& peerId);
  void clearReadyEvent(const PeerId& peerId);
  void clearPeerReadyState(const PeerId& peerId);
  bool isReady(const PeerId& peerId) const { return readyPeers.contains(peerId); }
  // The waits for the peer's readiness under way, and whether a ready
  // event of the peer is kept (none once nobody waits).
  int64_t readyWaiterCount(const PeerId& peerId) const;
  bool hasReadyEvent(const PeerId& peerId) const { return readyEvents.contains(peerId); }

  void addConnEventHandler(const ConnEventHandler& handler, ConnEventKind kind);
  void removeConnEventHandler(const ConnEventHandler& handler, ConnEventKind kind);
  void addPeerEventHandler(const PeerEventHandler& handler, PeerEventKind kind);
  void removePeerEventHandler(const PeerEventHandler& handler, PeerEventKind kind);
  // Runs the handlers of the event's kind (the set as it stands when the
  // trigger starts) together and waits for all; failures are logged.
  // Raises: CancelledError.
  orvane::Future<void> triggerConnEvent(PeerId peerId, ConnEvent event);
  orvane::Future<void> triggerPeerEvents(PeerId peerId, PeerEvent event);

  // Admits the muxer within the per-peer limit (or to an expectation),
  // marks the peer connected and ready, monitors its closing and announces
  // it. Raises: LPError kinds (TooManyConnectionsError), CancelledError.
  orvane::Future<void> storeMuxer(MuxerRef muxer);
  // A new stream on the muxer; nil for a nil muxer. Raises: LPStreamError
  // and MuxerError kinds, CancelledError.
  orvane::Future<ConnectionRef> getStream(MuxerRef muxer);
  orvane::Future<ConnectionRef> getStream(const PeerId& peerId) { return getStream(selectMuxer(peerId)); }
  // The next muxer of (peer, dir) refused by the per-peer limit.
  // Raises: AlreadyExpectingConnectionError, CancelledError.
  orvane::Future<MuxerRef> expectConnection(PeerId peerId, Direction dir);
  // The close monitor of a stored muxer. Never fails.
  orvane::Future<void> onClose(MuxerRef muxer);
  // Clean-up once the peer has no muxer left. Never fails.
  orvane::Future<void> onPeerDisconnected(PeerId peerId);

  bool isProtected(const PeerId& peerId) const;
  // Keeps the peer out of trimming while it holds at least one tag.
  void protect(const PeerId& peerId, const std::string& tag) { protectedPeers[peerId].insert(tag); }
  // Sets a tag that counts in the peer's score: fixed, or decaying as its
  // value says.
  void tagPeer(const PeerId& peerId, const std::string& tag, int64_t value) { staticTags[peerId][tag] = value; }
  void tagPeerDecaying(const PeerId& peerId, const std::string& tag, DecayingTagValue value) {
    decayingTags[peerId][tag] = std::move(value);
  }
  void setWatermark(std::optional<WatermarkPolicy> policy) { watermark = std::move(policy); }
  // The outbound bonus when the peer has an outgoing muxer, plus its static
  // and decaying tags (as stored).
  int64_t peerScore(const PeerId& peerId) const;
  // Starts a trim when none runs, a watermark is set, the peers exceed its
  // high water and the silence period since the last trim has passed.
  void triggerTrim();
  // The trim under way, else the last one started; none before the first.
  std::optional<orvane::Future<void>> runningTrim() const { return trimFut; }
  // Waits for `after` (when given), then triggerTrim. Never fails.
  orvane::Future<void> triggerTrimAfter(std::optional<orvane::Future<void>> after);
  // Drops the lowest-scored unprotected peers past their grace period down
  // to the low water. Never fails.
  orvane::Future<void> trimConnections();
  // Closes and forgets every connection of the peer. Raises: CancelledError.
  orvane::Future<void> dropPeer(PeerId peerId);
  orvane::Future<void> drainOnCloseTasks();
  // Shuts the manager down. Raises: CancelledError.
  orvane::Future<void> close();
};

// Closes the muxer and waits for its read loop. Raises: CancelledError.
orvane::Future<void> closeMuxer(MuxerRef muxer);

// Gives the slot back to its semaphore; beyond the semaphore's size this
// is a defect.
void release(const ConnectionSlot& slot);

}  // namespace zeze2r

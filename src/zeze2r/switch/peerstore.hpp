#pragma once
// The peer store: one book per kind of knowledge about remote peers, each
// keyed by PeerId. Addresses age by confidence unless the peer is
// connected; the store remembers at most `capacity` disconnected peers.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/time.hpp"
#include "results/errors.hpp"
#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/muxers/muxer.hpp"
#include "zeze2r/peeraddrpolicy.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/signed_envelope.hpp"
#include "zeze2r/switch/identify.hpp"

namespace zeze2r {

enum class AddressConfidence : uint8_t { Low = 0, Medium = 1, High = 2, Infinite = 3 };

// Lifetimes by confidence; zero or less never lapses.
struct AddressConfidenceTtls {
  orvane::Duration low = orvane::minutes(15);
  orvane::Duration medium = orvane::hours(1);
  orvane::Duration high = orvane::hours(24);
};

struct AddressEntry {
  MultiAddress address;  // without a trailing p2p part
  AddressConfidence confidence = AddressConfidence::Low;
  orvane::Moment lastUpdated;
  bool operator==(const AddressEntry&) const = default;
};

using PeerBookChangeHandler = std::function<void(const PeerId&)>;

class BasePeerBook {
 public:
  virtual ~BasePeerBook() = default;
  std::vector<PeerBookChangeHandler> changeHandlers;
  std::function<void(const PeerId&)> deletor;

  // Calls every change handler with `peerId`, in list order.
  void notifyChangeHandlers(const PeerId& peerId);
};

// std::hash<PeerId>'s values, from a hasher that is not noexcept: the
// table then keeps each node's hash beside it, so a find passes over the
// other peers of a bucket by their stored hash instead of reading and
// hashing their ids (seldom in cache). The order of the table is
// std::hash<PeerId>'s.
struct PeerBookHash {
  size_t operator()(const PeerId& p) const { return std::hash<PeerId>()(p); }
};

template <class T>
class PeerBook : public BasePeerBook {
 public:
  std::unordered_map<PeerId, T, PeerBookHash> book;

  // The stored value or T's default.
  T operator[](const PeerId& peerId) const {
    auto it = book.find(peerId);
    return it == book.end() ? T{} : it->second;
  }
  // Stores the value, then calls the change handlers.
  void put(const PeerId& peerId, T value) {
    book.insert_or_assign(peerId, std::move(value));
    notifyChangeHandlers(peerId);
  }
  // False, and no handler called, when the peer has no entry.
  bool del(const PeerId& peerId) {
    if (book.erase(peerId) == 0) return false;
    notifyChangeHandlers(peerId);
    return true;
  }
  bool contains(const PeerId& peerId) const { return book.contains(peerId); }
};

template <class T>
class SeqPeerBook : public PeerBook<std::vector<T>> {};

class AddressBook : public PeerBook<std::vector<AddressEntry>> {
 public:
  static constexpr std::string_view kKey = "peerstore.AddressBook";
  AddressConfidenceTtls ttls;
  std::unordered_set<PeerId> connectedPeers;

  // The addresses of the peer's live entries, in stored order.
  std::vector<MultiAddress> operator[](const PeerId& peerId) const;
  // Whether operator[] would give any address, without copying them.
  bool hasLiveAddrs(const PeerId& peerId) const;
  // The same at `now`, for callers that ask about many peers at once.
  bool hasLiveAddrs(const PeerId& peerId, orvane::Moment now) const;
  // operator[] of each peer, in order, with the clock read once. Every peer
  // is looked up before any list is copied: the entries of a reply's peers
  // are seldom in cache, and lookups that do not wait for each other wait
  // for memory together.
  std::vector<std::vector<MultiAddress>> liveAddrs(std::span<const PeerId> peers) const;
  // Replaces the peer's addresses; High and Infinite ones not named stay.
  void set(const PeerId& peerId, const std::vector<MultiAddress>& addrs, AddressConfidence confidence);
  void extend(const PeerId& peerId, const std::vector<MultiAddress>& addrs, AddressConfidence confidence);
  // An address a connection to the peer was made over, with High.
  void markConnected(const PeerId& peerId, const MultiAddress& address);
  // Lapsed entries get `now` as their confirmation; no handler is called.
  void refreshExpired(const PeerId& peerId, orvane::Moment now);
  bool isLive(const PeerId& peerId, const AddressEntry& entry) const;

  static void upsertAddress(std::vector<AddressEntry>& entries, const MultiAddress& address,
                            AddressConfidence confidence, orvane::Moment now);
  static std::optional<size_t> findWithAddress(const std::vector<AddressEntry>& entries, const MultiAddress& address);
  static void mergeAddressEntry(std::vector<AddressEntry>& entries, const AddressEntry& entry);
  static bool isExpired(const AddressEntry& entry, const AddressConfidenceTtls& ttls);
};

struct LastSeenBook : PeerBook<std::optional<MultiAddress>> {
  static constexpr std::string_view kKey = "peerstore.LastSeenBook";
};
struct LastSeenOutboundBook : PeerBook<std::optional<MultiAddress>> {
  static constexpr std::string_view kKey = "peerstore.LastSeenOutboundBook";
};
struct KeyBook : PeerBook<PublicKey> {
  static constexpr std::string_view kKey = "peerstore.KeyBook";
};
struct AgentBook : PeerBook<std::string> {
  static constexpr std::string_view kKey = "peerstore.AgentBook";
};
struct ProtoVersionBook : PeerBook<std::string> {
  static constexpr std::string_view kKey = "peerstore.ProtoVersionBook";
};
struct ProtoBook : SeqPeerBook<std::string> {
  static constexpr std::string_view kKey = "peerstore.ProtoBook";
};
struct SPRBook : PeerBook<Envelope> {
  static constexpr std::string_view kKey = "peerstore.SPRBook";
};

class PeerStore;
using PeerStoreRef = std::shared_ptr<PeerStore>;

// Looks books up by their key's text without making a string of it.
struct BookKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>()(key); }
};

class PeerStore {
 public:
  std::unordered_map<std::string, std::unique_ptr<BasePeerBook>, BookKeyHash, std::equal_to<>> books;
  IdentifyRef identify;     // the switch's identify protocol, when set
  int64_t capacity = 1000;  // 0: forget at disconnection; negative: no limit
  std::deque<PeerId> toClean;
  AddressPolicy addressPolicy;  // empty accepts every address
  bool allowUndialableAddrs = false;
  AddressConfidenceTtls addressTtls;
  Future<void> pruneHandle;  // the running prune loop, or none

  PeerStore() = default;
  ~PeerStore();
  // Whether the address prune loop runs.
  bool isPruning() const { return pruneHandle && !pruneHandle.finished(); }
  PeerStore(const PeerStore&) = delete;  // the books' deletors refer to it
  PeerStore& operator=(const PeerStore&) = delete;

  static PeerStoreRef create(int64_t capacity = 1000, AddressConfidenceTtls addressTtls = {});
  static PeerStoreRef create(IdentifyRef identify, int64_t capacity = 1000, AddressConfidenceTtls addressTtls = {});

  // The book of class T, created on first access.
  template <class T>
  T& book() {
    // The address book is asked for on every dial and every DHT reply: it
    // is found without looking its name up.
    if constexpr (std::is_same_v<T, AddressBook>)
      if (addressBook_) return *addressBook_;
    auto it = books.find(T::kKey);
    if (it == books.end()) {
      const std::string key(T::kKey);
      auto b = std::make_unique<T>();
      if constexpr (std::is_same_v<T, AddressBook>) b->ttls = addressTtls;
      b->deletor = [this, key](const PeerId& peerId) {
        auto found = books.find(key);
        if (found != books.end()) static_cast<T&>(*found->second).del(peerId);
      };
      it = books.emplace(key, std::move(b)).first;
    }
    T& found = static_cast<T&>(*it->second);
    if constexpr (std::is_same_v<T, AddressBook>) addressBook_ = &found;
    return found;
  }

  // Forgets the peer in every book.
  void del(const PeerId& peerId);
  void markPeerConnected(const PeerId& peerId);
  void markPeerDisconnected(const PeerId& peerId);
  // The capacity rule, for a peer that has just disconnected.
  void cleanup(const PeerId& peerId);
  void removeFromCleanupQueue(const PeerId& peerId);

 private:
  // The entry of `books` for AddressBook once made; books are never removed.
  AddressBook* addressBook_ = nullptr;
};

// Asks the peer of a new connection who it is: opens a stream on `muxer`,
// negotiates identify and records the answer with updatePeerInfo. The
// stream is closed after a success and reset otherwise; a peer refusing
// identify, or a muxer giving no stream, is not an error. Sets no time
// limit of its own. Raises: IdentityNoMatchError, IdentityInvalidMsgError,
// MultiStreamError, LPStreamError, MuxerError, CancelledError.
Future<void> identify(PeerStoreRef peerStore, MuxerRef muxer, Direction dir);

// Records an identify answer (or a pushed update, without observed
// address and direction) in the books. Absent values and empty lists keep
// what the books had; a signed peer record is stored only when it is a
// valid record of the peer, newer than the stored one.
void updatePeerInfo(PeerStore& peerStore, const IdentifyInfo& info,
                    std::optional<MultiAddress> observedAddr = std::nullopt,
                    std::optional<Direction> direction = std::nullopt);

// Whether `envelope` is a signed peer record of `peerId` with a sequence
// number above the stored one's (or nothing valid is stored).
bool shouldStoreSignedPeerRecord(SPRBook& book, const PeerId& peerId, const Envelope& envelope);

// Starts the prune loop once, with the shortest positive address lifetime
// as its interval; none when no lifetime is positive.
void startAddressPruning(const PeerStoreRef& peerStore);
// Cancels the prune loop without waiting for it.
void close(PeerStore& peerStore);
// One pass every `interval`, the first one interval after the start; ends
// only when cancelled (or when the store is gone). Raises: CancelledError.
Future<void> addressPruneLoop(std::weak_ptr<PeerStore> peerStore, orvane::Duration interval);
// Removes the lapsed addresses of disconnected peers (a peer left without
// any is removed from the book); a connected peer's are confirmed anew.
void pruneExpired(AddressBook& addressBook);

}  // namespace zeze2r

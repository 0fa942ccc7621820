/*
 * Stores what is known about remote peers in separate books and decides how long it is kept.
 * identify runs the exchange on a new stream, and updatePeerInfo spreads the result over the
 * books. Addresses carry a confidence and a time: they lapse after the lifetime of their
 * confidence, unless the peer is in connectedPeers, and a periodic pass removes the lapsed ones.
 * Whole peers leave through cleanup, a queue bounded by the capacity, which ends in del.
 * Connecting or being identified takes a peer out of that queue again.
 */
#include "zeze2r/switch/peerstore.hpp"

#include <algorithm>
#include <map>

#include "orvane/combinators.hpp"
#include "orvane/heartbeat.hpp"
#include "strelko/log.hpp"
#include "zeze2r/routing_record.hpp"
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/switch/peerinfo.hpp"
#include "zeze2r/utils/heartbeat_log.hpp"

namespace zeze2r {

void BasePeerBook::notifyChangeHandlers(const PeerId& peerId) {
  const size_t n = changeHandlers.size();
  for (size_t i = 0; i < n; ++i) {
    // Called through a copy, so the function object stays valid whatever the handler does to the
    // list. Handlers must not add or remove handlers: the assertion checks the size after each
    // call.
    const PeerBookChangeHandler handler = changeHandlers[i];
    handler(peerId);
    SVP_ASSERT(changeHandlers.size() == n, "a peer book's change handlers changed while notifying them");
  }
}

namespace {

// Relies on the enumerators being declared in rising order of confidence.
AddressConfidence higher(AddressConfidence a, AddressConfidence b) { return a < b ? b : a; }

// Calls the book's change handlers for the peer when it leaves scope.
struct NotifyOnExit {
  BasePeerBook& book;
  const PeerId& peerId;
  // Runs on every way out of the scope, early returns included. Declared first in a function, it
  // is destroyed last, so handlers see the finished change. A destructor is noexcept by default,
  // so handlers must not throw here.
  ~NotifyOnExit() { book.notifyChangeHandlers(peerId); }
};

struct EncodingLess {
  bool operator()(const MultiAddress& a, const MultiAddress& b) const {
    return std::lexicographical_compare(a.bytes().begin(), a.bytes().end(), b.bytes().begin(), b.bytes().end());
  }
};

// Whether the entry's lifetime had passed at `now`; zero or less never lapses.
bool lapsedAt(const AddressEntry& entry, const AddressConfidenceTtls& ttls, orvane::Moment now) {
  orvane::Duration lifetime;
  switch (entry.confidence) {
    case AddressConfidence::Low: lifetime = ttls.low; break;
    case AddressConfidence::Medium: lifetime = ttls.medium; break;
    case AddressConfidence::High: lifetime = ttls.high; break;
    case AddressConfidence::Infinite: return false;
  }
  // With a lifetime of 60 seconds, an entry aged exactly 60 seconds is still live; it lapses only
  // beyond that.
  if (lifetime <= orvane::ZeroDuration) return false;
  return now - entry.lastUpdated > lifetime;
}

// isLive for every entry of one peer at `now`. The connection, which only
// keeps lapsed entries live, is looked up once, and only when an entry has
// lapsed: the entries are at hand, the connection set seldom is.
template <class F>
void forEachLive(const AddressBook& book, const PeerId& peerId, const std::vector<AddressEntry>& entries,
                 orvane::Moment now, F&& f) {
  const bool anyLapsed =
      std::any_of(entries.begin(), entries.end(), [&](const AddressEntry& e) { return lapsedAt(e, book.ttls, now); });
  // Short-circuits: the connection set is searched only if some entry has lapsed. A connected peer
  // then gets all its entries visited, lapsed ones too.
  if (!anyLapsed || book.connectedPeers.contains(peerId)) {
    for (const auto& e : entries) f(e);
    return;
  }
  for (const auto& e : entries)
    if (!lapsedAt(e, book.ttls, now)) f(e);
}

template <class F>
void forEachLive(const AddressBook& book, const PeerId& peerId, const std::vector<AddressEntry>& entries, F&& f) {
  forEachLive(book, peerId, entries, orvane::Moment::now(), std::forward<F>(f));
}

}  // namespace

bool AddressBook::isExpired(const AddressEntry& entry, const AddressConfidenceTtls& ttls) {
  return lapsedAt(entry, ttls, orvane::Moment::now());
}

bool AddressBook::isLive(const PeerId& peerId, const AddressEntry& entry) const {
  return connectedPeers.contains(peerId) || !isExpired(entry, ttls);
}

// Lapsed entries are left out of the answer but stay stored until they are pruned, replaced or
// refreshed.
std::vector<MultiAddress> AddressBook::operator[](const PeerId& peerId) const {
  std::vector<MultiAddress> out;
  auto it = book.find(peerId);
  if (it == book.end()) return out;
  out.reserve(it->second.size());
  forEachLive(*this, peerId, it->second, [&](const AddressEntry& e) { out.push_back(e.address); });
  return out;
}

// The result runs parallel to the input: out[i] belongs to peers[i], and a peer that is not in the
// book gets an empty list. The prefetches affect speed only; the answers come from the find and
// from forEachLive.
std::vector<std::vector<MultiAddress>> AddressBook::liveAddrs(std::span<const PeerId> peers) const {
  // A find, in steps taken for every peer before the next: each peer's
  // bucket, then its first node and that node's id are asked for, then the
  // buckets are searched. Their reads do not wait for each other. The
  // bucket numbers (hashing the ids, which are at hand) come first, in a
  // pass of their own: the first nodes' reads are then all issued close
  // together instead of a hash's work apart.
  using Slot = std::unordered_map<PeerId, std::vector<AddressEntry>, PeerBookHash>::const_local_iterator;
  // The iterators taken below stay valid only as long as the book does not rehash, so nothing in
  // this function may insert into it.
  std::vector<size_t> bucket(peers.size());
  std::vector<Slot> first(peers.size());
  for (size_t i = 0; i < peers.size(); ++i) bucket[i] = book.bucket(peers[i]);
  for (size_t i = 0; i < peers.size(); ++i) first[i] = book.begin(bucket[i]);
  // A node's stored hash, which the find reads first, follows its value
  // and often lies on the next cache line: both are asked for.
  for (size_t i = 0; i < peers.size(); ++i)
    if (first[i] != book.end(bucket[i])) {
      const auto* value = &*first[i];
      __builtin_prefetch(value);
      __builtin_prefetch(reinterpret_cast<const char*>(value) + sizeof(*value));
    }
  for (size_t i = 0; i < peers.size(); ++i)
    if (first[i] != book.end(bucket[i])) __builtin_prefetch(first[i]->first.data.data());
  // The find itself reads what was asked for, and passes over a bucket's
  // other nodes by their stored hash: only the match's id bytes are read.
  std::vector<const std::vector<AddressEntry>*> found(peers.size(), nullptr);
  for (size_t i = 0; i < peers.size(); ++i)
    if (first[i] != book.end(bucket[i]))
      if (auto it = book.find(peers[i]); it != book.end()) found[i] = &it->second;
  // The entry lists, then the address bytes, are asked for all at once
  // before any is read, for the same reason.
  for (const auto* entries : found)
    if (entries && !entries->empty()) __builtin_prefetch(entries->data());
  for (const auto* entries : found)
    if (entries)
      for (const AddressEntry& e : *entries) __builtin_prefetch(e.address.data.buffer.data());
  std::vector<std::vector<MultiAddress>> out(peers.size());
  // One clock reading serves the whole batch, so all peers are judged at the same moment.
  const orvane::Moment now = orvane::Moment::now();
  for (size_t i = 0; i < peers.size(); ++i) {
    if (!found[i]) continue;
    out[i].reserve(found[i]->size());
    forEachLive(*this, peers[i], *found[i], now, [&](const AddressEntry& e) { out[i].push_back(e.address); });
  }
  return out;
}

std::optional<size_t> AddressBook::findWithAddress(const std::vector<AddressEntry>& entries,
                                                   const MultiAddress& address) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].address == address) return i;
  return std::nullopt;
}

// A confirmation can raise an entry's confidence but not lower it, and it restarts the lifetime. A
// High entry confirmed with Low stays High and gets the new time.
void AddressBook::upsertAddress(std::vector<AddressEntry>& entries, const MultiAddress& address,
                                AddressConfidence confidence, orvane::Moment now) {
  if (auto i = findWithAddress(entries, address)) {
    entries[*i].confidence = higher(entries[*i].confidence, confidence);
    entries[*i].lastUpdated = now;
  } else {
    entries.push_back(AddressEntry{address, confidence, now});
  }
}

// Unlike upsertAddress, this keeps the later of the two times, so carrying an old entry over does
// not make it look freshly confirmed.
void AddressBook::mergeAddressEntry(std::vector<AddressEntry>& entries, const AddressEntry& entry) {
  if (auto i = findWithAddress(entries, entry.address)) {
    entries[*i].confidence = higher(entries[*i].confidence, entry.confidence);
    entries[*i].lastUpdated = std::max(entries[*i].lastUpdated, entry.lastUpdated);
  } else {
    entries.push_back(entry);
  }
}

bool AddressBook::hasLiveAddrs(const PeerId& peerId) const { return hasLiveAddrs(peerId, orvane::Moment::now()); }

bool AddressBook::hasLiveAddrs(const PeerId& peerId, orvane::Moment now) const {
  auto it = book.find(peerId);
  if (it == book.end()) return false;
  bool any = false;
  forEachLive(*this, peerId, it->second, now, [&](const AddressEntry&) { any = true; });
  return any;
}

// Both update the stored entries in place: the peer's list is not copied
// out and stored back on every confirmation.
void AddressBook::extend(const PeerId& peerId, const std::vector<MultiAddress>& addrs, AddressConfidence confidence) {
  NotifyOnExit notify{*this, peerId};
  // Returns before operator[] below, which would otherwise create an empty list for an unknown
  // peer. The change handlers are still called.
  if (addrs.empty()) return;
  const orvane::Moment now = orvane::Moment::now();
  std::vector<AddressEntry>& entries = book[peerId];
  // The trailing peer id is stripped so that an address given with and without it shares one
  // entry.
  for (const auto& a : addrs) upsertAddress(entries, stripPeerId(a), confidence, now);
}

// Records the address that worked with High confidence, which lets it survive a later set that
// does not list it. It does not touch connectedPeers; markPeerConnected does that.
void AddressBook::markConnected(const PeerId& peerId, const MultiAddress& address) {
  NotifyOnExit notify{*this, peerId};
  const orvane::Moment now = orvane::Moment::now();
  upsertAddress(book[peerId], stripPeerId(address), AddressConfidence::High, now);
}

// Replaces the peer's addresses without losing what earlier evidence showed. If A is stored as
// High, B as Medium and C as Low, setting B and D with Low gives B Medium and D Low with the
// current time, keeps A High with its old time, and drops C.
void AddressBook::set(const PeerId& peerId, const std::vector<MultiAddress>& addrs, AddressConfidence confidence) {
  NotifyOnExit notify{*this, peerId};
  // An explicit empty list removes the peer outright, High and Infinite entries included.
  if (addrs.empty()) {
    book.erase(peerId);
    return;
  }
  const orvane::Moment now = orvane::Moment::now();
  // The base class's operator is named because this class's own returns bare addresses of live
  // entries, while confidence and time are needed here. It is a copy, so the stored list can be
  // replaced at the end.
  const std::vector<AddressEntry> current = PeerBook::operator[](peerId);
  std::map<MultiAddress, AddressConfidence, EncodingLess> known;
  for (const auto& e : current) {
    const MultiAddress s = stripPeerId(e.address);
    // Stored addresses that become equal once stripped collapse into one, with the highest
    // confidence among them.
    auto [it, fresh] = known.emplace(s, e.confidence);
    if (!fresh) it->second = higher(it->second, e.confidence);
  }
  std::vector<AddressEntry> next;
  next.reserve(addrs.size());
  for (const auto& a : addrs) {
    const MultiAddress s = stripPeerId(a);
    auto it = known.find(s);
    upsertAddress(next, s, it == known.end() ? confidence : higher(confidence, it->second), now);
  }
  // Entries above Medium survive even when the new list omits them. Those already in next keep the
  // newer time through the merge.
  for (const auto& e : current)
    if (e.confidence > AddressConfidence::Medium)
      mergeAddressEntry(next, AddressEntry{stripPeerId(e.address), e.confidence, e.lastUpdated});
  book.insert_or_assign(peerId, std::move(next));
}

// Only entries that have expired get the new time; the others keep the remainder of their
// lifetime. Addresses are unchanged, so no handlers are called.
void AddressBook::refreshExpired(const PeerId& peerId, orvane::Moment now) {
  auto it = book.find(peerId);
  if (it == book.end()) return;
  for (auto& e : it->second)
    if (isExpired(e, ttls)) e.lastUpdated = now;
}

PeerStoreRef PeerStore::create(int64_t capacity, AddressConfidenceTtls addressTtls) {
  auto store = std::make_shared<PeerStore>();
  store->capacity = capacity;
  store->addressTtls = addressTtls;
  return store;
}

// The other overload leaves identify unset, and the free function identify asserts that it is set.
PeerStoreRef PeerStore::create(IdentifyRef identify, int64_t capacity, AddressConfidenceTtls addressTtls) {
  auto store = create(capacity, addressTtls);
  store->identify = std::move(identify);
  return store;
}

PeerStore::~PeerStore() { close(*this); }

// Removing one occurrence is enough, because cleanup takes a peer out before queuing it again.
void PeerStore::removeFromCleanupQueue(const PeerId& peerId) {
  auto it = std::find(toClean.begin(), toClean.end(), peerId);
  if (it != toClean.end()) toClean.erase(it);
}

void PeerStore::del(const PeerId& peer) {
  const PeerId peerId = peer;  // the caller's reference may live in a table that this changes
  removeFromCleanupQueue(peerId);
  // Clears the connected mark first, so that the peer no longer counts as connected while its
  // entries are being deleted. The cast relies on kKey being registered for an AddressBook.
  if (auto it = books.find(AddressBook::kKey); it != books.end())
    static_cast<AddressBook&>(*it->second).connectedPeers.erase(peerId);
  const size_t n = books.size();
  // The deletors are collected before any of them runs, so no iterator into books is held while
  // they execute.
  std::vector<std::function<void(const PeerId&)>> deletors;
  for (auto& [key, b] : books) deletors.push_back(b->deletor);
  for (auto& deletor : deletors) {
    deletor(peerId);
    SVP_ASSERT(books.size() == n, "the peer store's books changed while deleting a peer");
  }
}

void PeerStore::markPeerConnected(const PeerId& peerId) {
  book<AddressBook>().connectedPeers.insert(peerId);
  // A connected peer must not be waiting in the queue, or a later cleanup of other peers could
  // delete it.
  removeFromCleanupQueue(peerId);
}

void PeerStore::markPeerDisconnected(const PeerId& peerId) {
  AddressBook& addresses = book<AddressBook>();
  // Must come before the erase. Entries that lapsed during the connection were live only because
  // of it; with a fresh time they get a full lifetime from the disconnect instead of vanishing at
  // once.
  addresses.refreshExpired(peerId, orvane::Moment::now());
  addresses.connectedPeers.erase(peerId);
}

// Capacity 0 deletes the peer at once, a negative one keeps peers without limit, and a positive
// one bounds the queue. With capacity 2, cleaning up A, B and then C makes the queue three long,
// so A is deleted and B and C remain.
void PeerStore::cleanup(const PeerId& peerId) {
  if (capacity == 0) {
    del(peerId);
    return;
  }
  if (capacity < 0) return;
  // A peer queued again moves to the back and so counts as the newest.
  removeFromCleanupQueue(peerId);
  toClean.push_back(peerId);
  while (static_cast<int64_t>(toClean.size()) > capacity) {
    const PeerId oldest = toClean.front();  // del takes it out of the queue
    del(oldest);
  }
}

Future<void> identify(PeerStoreRef peerStore, MuxerRef muxer, Direction dir) {
  co_await orvane::raises<IdentityNoMatchError, IdentityInvalidMsgError, MultiStreamError, LPStreamError, MuxerError,
                          orvane::CancelledError>();
  SVP_ASSERT(static_cast<bool>(peerStore->identify), "the peer store has no identify protocol");
  Future<ConnectionRef> opened = muxer->newStream("", false);
  ConnectionRef stream = co_await opened;
  // Without a stream there is nothing to close, and the call ends without an error.
  if (!stream) co_return;
  bool identifyCompleted = false;
  // The exception is kept and rethrown after the stream has been dealt with, because co_await is
  // not allowed inside a catch handler.
  std::exception_ptr failure;
  try {
    Future<bool> selected = MultistreamSelect::select(stream, peerStore->identify->codec());
    // If the peer does not accept the protocol, no exception is raised: the stream is reset below
    // and the books stay as they were.
    if (co_await selected) {
      Future<IdentifyInfo> exchange = identify(peerStore->identify, stream, stream->peerId);
      const IdentifyInfo info = co_await exchange;
      updatePeerInfo(*peerStore, info, stream->observedAddr, dir);
      identifyCompleted = true;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A finished exchange ends the stream with EOF, anything else resets it. noCancel shields both,
  // so a cancelled caller still disposes of the stream before the cancellation is rethrown.
  if (identifyCompleted) {
    co_await orvane::noCancel(stream->closeWithEOF());
  } else {
    co_await orvane::noCancel(stream->resetStream());
  }
  if (failure) std::rethrow_exception(failure);
}

void updatePeerInfo(PeerStore& peerStore, const IdentifyInfo& info, std::optional<MultiAddress> observedAddr,
                    std::optional<Direction> direction) {
  const PeerId& peerId = info.peerId;
  // An empty list means that nothing was reported and leaves stored addresses alone. A list in
  // which no address is dialable deletes them. The fields below follow the first rule: absent or
  // empty values do not overwrite earlier ones.
  if (!info.addrs.empty()) {
    const auto dialable = dialableAddrs(info.addrs, peerStore.addressPolicy, peerStore.allowUndialableAddrs);
    if (!dialable.empty()) {
      peerStore.book<AddressBook>().set(peerId, dialable, AddressConfidence::Medium);
    } else {
      peerStore.book<AddressBook>().del(peerId);
    }
  }
  peerStore.book<LastSeenBook>().put(peerId, observedAddr);
  // An unset direction compares unequal to Out, so only known outbound connections are recorded
  // here.
  if (direction == Direction::Out) peerStore.book<LastSeenOutboundBook>().put(peerId, observedAddr);
  if (info.pubkey) peerStore.book<KeyBook>().put(peerId, *info.pubkey);
  if (info.agentVersion) peerStore.book<AgentBook>().put(peerId, *info.agentVersion);
  if (info.protoVersion) peerStore.book<ProtoVersionBook>().put(peerId, *info.protoVersion);
  if (!info.protos.empty()) peerStore.book<ProtoBook>().put(peerId, info.protos);
  if (info.signedPeerRecord) {
    SPRBook& sprs = peerStore.book<SPRBook>();
    if (shouldStoreSignedPeerRecord(sprs, peerId, *info.signedPeerRecord)) sprs.put(peerId, *info.signedPeerRecord);
  }
  // A peer that has just been identified is no longer a candidate for eviction.
  peerStore.removeFromCleanupQueue(peerId);
}

// Accepts a record only if it decodes, names this very peer and is newer than the stored one. With
// sequence number 5 stored, an incoming 5 is refused and 6 is accepted.
bool shouldStoreSignedPeerRecord(SPRBook& book, const PeerId& peerId, const Envelope& envelope) {
  auto incoming = decodeSignedPeerRecord(envelope);
  if (!incoming) return false;
  if (cmp(incoming.value().data.peerId, peerId) != 0) return false;
  auto it = book.book.find(peerId);
  if (it == book.book.end()) return true;
  auto stored = decodeSignedPeerRecord(it->second);
  // A stored record that cannot be decoded offers no number to compare, so the incoming one takes
  // its place.
  if (!stored) return true;
  return incoming.value().data.seqNo > stored.value().data.seqNo;
}

namespace {

Future<void> prunePass(std::weak_ptr<PeerStore> peerStore) {
  co_await orvane::raises<>();
  // The store is locked only for the pass, which does not suspend while holding it. The loop
  // therefore does not keep the store alive, and a pass after its destruction does nothing.
  if (auto store = peerStore.lock()) pruneExpired(store->book<AddressBook>());
}

}  // namespace

Future<void> addressPruneLoop(std::weak_ptr<PeerStore> peerStore, orvane::Duration interval) {
  return orvane::heartbeat(
      "AddressBook TTL pruning", interval, [peerStore] { return prunePass(peerStore); }, logMissedHeartbeat<"">, true);
}

void startAddressPruning(const PeerStoreRef& peerStore) {
  // A second call while a loop is registered does nothing, so a store has at most one registered
  // loop.
  if (peerStore->pruneHandle) return;
  std::optional<orvane::Duration> interval;
  // The shortest positive lifetime sets the pace. Lifetimes of 10, 0 and 60 minutes give an
  // interval of 10: zero means that entries never lapse and is skipped. If none is positive, no
  // loop is started.
  for (orvane::Duration ttl : {peerStore->addressTtls.low, peerStore->addressTtls.medium, peerStore->addressTtls.high})
    if (ttl > orvane::ZeroDuration && (!interval || ttl < *interval)) interval = ttl;
  if (!interval) return;
  peerStore->pruneHandle = addressPruneLoop(peerStore, *interval);
}

void close(PeerStore& peerStore) {
  if (!peerStore.pruneHandle) return;
  orvane::cancelSoon(peerStore.pruneHandle);
  // Clearing the handle makes a repeated close harmless, including the one in the destructor, and
  // lets startAddressPruning start a new loop later.
  peerStore.pruneHandle = Future<void>();
}

void pruneExpired(AddressBook& addressBook) {
  // Changes are gathered during the scan and applied afterwards, because erasing peers or running
  // change handlers inside the loop could invalidate its iterators.
  std::vector<PeerId> refresh;
  std::vector<std::pair<PeerId, std::vector<AddressEntry>>> update;
  const size_t peers = addressBook.book.size();
  for (const auto& [peerId, entries] : addressBook.book) {
    if (addressBook.connectedPeers.contains(peerId)) {
      for (const auto& e : entries) {
        if (AddressBook::isExpired(e, addressBook.ttls)) {
          refresh.push_back(peerId);
          // One lapsed entry is enough to list the peer, since refreshExpired goes over all its
          // entries.
          break;
        }
      }
      continue;
    }
    std::vector<AddressEntry> kept;
    for (const auto& e : entries)
      if (!AddressBook::isExpired(e, addressBook.ttls)) kept.push_back(e);
    // Peers that lost nothing are not written back, which spares their handlers a call without a
    // change.
    if (kept.size() < entries.size()) update.emplace_back(peerId, std::move(kept));
  }
  SVP_ASSERT(addressBook.book.size() == peers, "the address book changed while it was scanned");
  const orvane::Moment now = orvane::Moment::now();
  for (const auto& peerId : refresh) addressBook.refreshExpired(peerId, now);
  for (auto& [peerId, kept] : update) {
    // A peer left without addresses is deleted rather than stored with an empty list.
    if (kept.empty()) {
      addressBook.del(peerId);
    } else {
      addressBook.book.insert_or_assign(peerId, std::move(kept));
      addressBook.notifyChangeHandlers(peerId);
    }
  }
}

}  // namespace zeze2r

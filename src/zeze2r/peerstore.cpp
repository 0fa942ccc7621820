/*
 * Keeps what is known about each peer in separate books and decides when an address still counts
 * and when a peer is forgotten. Address writes strip the peer id, merge entries by address and
 * then run the book's change handlers. Reads hide expired entries but leave them stored, and a
 * connected peer's entries count whatever their age. Cleanup of a peer deletes it at once, queues
 * it and drops the oldest beyond the capacity, or keeps it, depending on the capacity's sign.
 * Deleting a peer runs the deletor of every book.
 */
#include "zeze2r/peerstore.hpp"

#include <algorithm>
#include <map>

#include "zeze2r/peerinfo.hpp"

namespace zeze2r {

void BasePeerBook::notifyChangeHandlers(const PeerId& peerId) {
  const size_t n = changeHandlers.size();
  for (size_t i = 0; i < n; ++i) {
    // The handler is copied out before the call, and the assertion after it holds handlers to one
    // rule: they must not add or remove handlers while a notification runs.
    const PeerBookChangeHandler handler = changeHandlers[i];
    handler(peerId);
    SVP_ASSERT(changeHandlers.size() == n, "a peer book's change handlers changed while notifying them");
  }
}

namespace {

AddressConfidence higher(AddressConfidence a, AddressConfidence b) { return a < b ? b : a; }

// Calls the book's change handlers for the peer when it leaves scope.
struct NotifyOnExit {
  // Both members are references, so the book and the peer id must outlive the scope that holds
  // this object.
  BasePeerBook& book;
  const PeerId& peerId;
  ~NotifyOnExit() { book.notifyChangeHandlers(peerId); }
};

struct EncodingLess {
  bool operator()(const MultiAddress& a, const MultiAddress& b) const {
    return std::lexicographical_compare(a.bytes().begin(), a.bytes().end(), b.bytes().begin(), b.bytes().end());
  }
};

}  // namespace

// An entry expires only when its age exceeds the lifetime for its confidence: with a lifetime of
// 60 s, an entry exactly 60 s old still counts.
bool AddressBook::isExpired(const AddressEntry& entry, const AddressConfidenceTtls& ttls) {
  orvane::Duration lifetime;
  switch (entry.confidence) {
    case AddressConfidence::Low: lifetime = ttls.low; break;
    case AddressConfidence::Medium: lifetime = ttls.medium; break;
    case AddressConfidence::High: lifetime = ttls.high; break;
    case AddressConfidence::Infinite: return false;
  }
  // A zero or negative lifetime switches expiry off for that confidence level.
  if (lifetime <= orvane::ZeroDuration) return false;
  return orvane::Moment::now() - entry.lastUpdated > lifetime;
}

bool AddressBook::isLive(const PeerId& peerId, const AddressEntry& entry) const {
  return connectedPeers.contains(peerId) || !isExpired(entry, ttls);
}

// Filters without erasing, so an entry hidden here can still be revived by a later write or by a
// new connection to the peer.
std::vector<MultiAddress> AddressBook::operator[](const PeerId& peerId) const {
  std::vector<MultiAddress> out;
  auto it = book.find(peerId);
  if (it == book.end()) return out;
  for (const auto& e : it->second)
    if (isLive(peerId, e)) out.push_back(e.address);
  return out;
}

std::optional<size_t> AddressBook::findWithAddress(const std::vector<AddressEntry>& entries,
                                                   const MultiAddress& address) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].address == address) return i;
  return std::nullopt;
}

// Seeing an address again restarts its lifetime but can only raise its confidence: a High entry
// reported again as Low stays High.
void AddressBook::upsertAddress(std::vector<AddressEntry>& entries, const MultiAddress& address,
                                AddressConfidence confidence, orvane::Moment now) {
  if (auto i = findWithAddress(entries, address)) {
    entries[*i].confidence = higher(entries[*i].confidence, confidence);
    entries[*i].lastUpdated = now;
  } else {
    entries.push_back(AddressEntry{address, confidence, now});
  }
}

// Unlike upsertAddress, this keeps the later of the two update times, so carrying an old entry
// over does not make it look fresh.
void AddressBook::mergeAddressEntry(std::vector<AddressEntry>& entries, const AddressEntry& entry) {
  if (auto i = findWithAddress(entries, entry.address)) {
    entries[*i].confidence = higher(entries[*i].confidence, entry.confidence);
    entries[*i].lastUpdated = std::max(entries[*i].lastUpdated, entry.lastUpdated);
  } else {
    entries.push_back(entry);
  }
}

void AddressBook::extend(const PeerId& peerId, const std::vector<MultiAddress>& addrs, AddressConfidence confidence) {
  NotifyOnExit notify{*this, peerId};
  const orvane::Moment now = orvane::Moment::now();
  // The base class lookup yields the stored entries rather than the filtered addresses, so expired
  // ones take part in the merge and keep their confidence.
  std::vector<AddressEntry> entries = PeerBook::operator[](peerId);
  for (const auto& a : addrs) upsertAddress(entries, stripPeerId(a), confidence, now);
  // An unknown peer given no addresses gets no row. The handlers are notified all the same.
  if (!entries.empty()) book.insert_or_assign(peerId, std::move(entries));
}

void AddressBook::markConnected(const PeerId& peerId, const MultiAddress& address) {
  NotifyOnExit notify{*this, peerId};
  const orvane::Moment now = orvane::Moment::now();
  std::vector<AddressEntry> entries = PeerBook::operator[](peerId);
  upsertAddress(entries, stripPeerId(address), AddressConfidence::High, now);
  book.insert_or_assign(peerId, std::move(entries));
}

// Replaces the peer's addresses, except that entries above Medium survive even when not listed.
// With A at Low and B at High stored, setting A and C at Medium leaves A and C at Medium with the
// current time, and B at High with its old time.
void AddressBook::set(const PeerId& peerId, const std::vector<MultiAddress>& addrs, AddressConfidence confidence) {
  NotifyOnExit notify{*this, peerId};
  // An empty list drops every entry, including those above Medium that a non-empty list would
  // keep. The notifier still fires on this return.
  if (addrs.empty()) {
    book.erase(peerId);
    return;
  }
  const orvane::Moment now = orvane::Moment::now();
  const std::vector<AddressEntry> current = PeerBook::operator[](peerId);
  std::map<MultiAddress, AddressConfidence, EncodingLess> known;
  for (const auto& e : current) {
    const MultiAddress s = stripPeerId(e.address);
    auto [it, fresh] = known.emplace(s, e.confidence);
    // Stored entries that differ only in a peer id suffix become one address here, and the highest
    // confidence wins.
    if (!fresh) it->second = higher(it->second, e.confidence);
  }
  std::vector<AddressEntry> next;
  next.reserve(addrs.size());
  for (const auto& a : addrs) {
    const MultiAddress s = stripPeerId(a);
    auto it = known.find(s);
    upsertAddress(next, s, it == known.end() ? confidence : higher(confidence, it->second), now);
  }
  for (const auto& e : current)
    if (e.confidence > AddressConfidence::Medium)
      mergeAddressEntry(next, AddressEntry{stripPeerId(e.address), e.confidence, e.lastUpdated});
  book.insert_or_assign(peerId, std::move(next));
}

void AddressBook::refreshExpired(const PeerId& peerId, orvane::Moment now) {
  auto it = book.find(peerId);
  if (it == book.end()) return;
  // Only expired entries get a new time; the others keep the age they have.
  for (auto& e : it->second)
    if (isExpired(e, ttls)) e.lastUpdated = now;
}

PeerStoreRef PeerStore::create(int64_t capacity, AddressConfidenceTtls addressTtls) {
  auto store = std::make_shared<PeerStore>();
  store->capacity = capacity;
  store->addressTtls = addressTtls;
  return store;
}

void PeerStore::removeFromCleanupQueue(const PeerId& peerId) {
  auto it = std::find(toClean.begin(), toClean.end(), peerId);
  if (it != toClean.end()) toClean.erase(it);
}

void PeerStore::del(const PeerId& peer) {
  // The copy also matters for the steps below, since both the queue and the connected set are
  // changed before the deletors use the id.
  const PeerId peerId = peer;  // the caller's reference may live in a table that this changes
  removeFromCleanupQueue(peerId);
  // If the connected mark stayed, addresses learned for this peer later would not expire.
  if (auto it = books.find(std::string(AddressBook::kKey)); it != books.end())
    static_cast<AddressBook&>(*it->second).connectedPeers.erase(peerId);
  const size_t n = books.size();
  std::vector<std::function<void(const PeerId&)>> deletors;
  // The deletors are collected first so that no iterator into the books is held while they run.
  for (auto& [key, b] : books) deletors.push_back(b->deletor);
  for (auto& deletor : deletors) {
    deletor(peerId);
    SVP_ASSERT(books.size() == n, "the peer store's books changed while deleting a peer");
  }
}

void PeerStore::markPeerConnected(const PeerId& peerId) {
  book<AddressBook>().connectedPeers.insert(peerId);
  removeFromCleanupQueue(peerId);
}

void PeerStore::markPeerDisconnected(const PeerId& peerId) {
  AddressBook& addresses = book<AddressBook>();
  // Entries may have outlived their lifetime while the connection kept them live. Without a new
  // time they would vanish from reads the moment the peer disconnects.
  addresses.refreshExpired(peerId, orvane::Moment::now());
  addresses.connectedPeers.erase(peerId);
}

// Capacity 0 deletes at once, a negative one keeps the peer, and a positive one is the queue's
// length. With capacity 2, cleaning up A, B and then C deletes A.
void PeerStore::cleanup(const PeerId& peerId) {
  if (capacity == 0) {
    del(peerId);
    return;
  }
  if (capacity < 0) return;
  // Removing the peer first keeps it in the queue at most once and moves a repeated cleanup to the
  // back.
  removeFromCleanupQueue(peerId);
  toClean.push_back(peerId);
  while (static_cast<int64_t>(toClean.size()) > capacity) {
    const PeerId oldest = toClean.front();  // del takes it out of the queue
    del(oldest);
  }
}

}  // namespace zeze2r

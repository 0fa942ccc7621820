#include "zeze2r/protocols/kademlia/lookup.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "orvane/combinators.hpp"
#include "orvane/on_cancel.hpp"
#include "orvane/timer.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/kademlia/find.hpp"
#include "zeze2r/protocols/kademlia/ip_diversity.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"

namespace zeze2r::kademlia {

using orvane::CancelledError;
using orvane::Future;
using orvane::Moment;

namespace {

enum class LookupPhase : uint8_t { Core = 0, FollowUp = 1 };

struct DispatchResult {
  PeerId peer;
  DispatchOutcome outcome = DispatchOutcome::Errored;
  Message msg;
};

struct Attempt {
  PeerId peer;
  Future<DispatchResult> fut;
  Moment deadline;
  bool abandoned = false;
};

struct LookupPhases {
  LookupPhase phase = LookupPhase::Core;
  std::unordered_set<PeerId, PeerIdHash, PeerIdEqual> sweep;
  std::unordered_set<PeerId, PeerIdHash, PeerIdEqual> swept;
};

std::vector<MultiAddress> dialAddrs(const KadDHT& kad, const PeerId& peer) {
  auto sw = kad.switchRef();
  if (!sw) return {};
  return sw->peerStore()->book<AddressBook>()[peer];
}

bool succeeded(const LookupState& state, const PeerId& peer) {
  auto it = state.responded.find(peer);
  return it != state.responded.end() && it->second == RespondedStatus::Success;
}

int64_t attemptsOf(const LookupState& state, const PeerId& peer) {
  auto it = state.attempts.find(peer);
  return it == state.attempts.end() ? 0 : it->second;
}

Distance distanceTo(const LookupState& state, const PeerId& peer) {
  // A key is a peer id's bytes (toKey); its position needs no copy of them.
  return xorDistance(positionFor(peer.data, state.rtable->config->hasher), state.targetPos);
}

void dropPeer(LookupState& state, const PeerId& peer) {
  state.shortlist.erase(peer);
  state.attempts.erase(peer);
  state.responded.erase(peer);
}

bool tryEvictFarthest(LookupState& state, const Distance& d) {
  const std::pair<const PeerId, Distance>* farthest = nullptr;
  for (const auto& entry : state.shortlist)
    if (!farthest || cmp(entry.second, farthest->second) > 0) farthest = &entry;
  if (!farthest || cmp(d, farthest->second) >= 0) return false;
  const PeerId victim = farthest->first;
  dropPeer(state, victim);
  return true;
}

// The results to apply; finished attempts leave `pending`, overdue ones are
// marked abandoned and stay.
std::vector<DispatchResult> harvestInflight(std::vector<Attempt>& pending, Moment now) {
  std::vector<DispatchResult> out;
  // The attempts kept close up in place, in their order.
  size_t kept = 0;
  for (Attempt& a : pending) {
    if (a.fut.finished()) {
      if (!a.fut.completed()) continue;  // cancelled
      if (a.abandoned && a.fut.value().outcome != DispatchOutcome::Unreachable) continue;
      // The attempt is dropped here and nothing else reads its result: the
      // reply (up to twenty peers with their addresses) is moved, not copied.
      out.push_back(std::move(a.fut.value()));
      continue;
    }
    if (!a.abandoned && now >= a.deadline) a.abandoned = true;
    if (&pending[kept] != &a) pending[kept] = std::move(a);
    ++kept;
  }
  pending.resize(kept);
  return out;
}

bool isNoopReply(const ReplyHandler& onReply) {
  using Handler = Future<void> (*)(PeerId, std::optional<Message>, LookupStateRef);
  const Handler* target = onReply.target<Handler>();
  return target && *target == &noopReply;
}

Future<void> applyReplies(KadDHTRef kad, LookupStateRef state, std::vector<DispatchResult> results,
                          ReplyHandler onReply) {
  co_await orvane::raises<CancelledError>();
  // Answers first, then failures, each in harvest order: two passes over
  // the few results instead of a partition with its buffer.
  for (int pass = 0; pass < 2; ++pass) {
    for (DispatchResult& r : results) {
      if ((r.outcome == DispatchOutcome::Completed) != (pass == 0)) continue;
      if (succeeded(*state, r.peer)) continue;
      switch (r.outcome) {
        case DispatchOutcome::Errored: state->responded[r.peer] = RespondedStatus::Failed; break;
        case DispatchOutcome::Unreachable:
          state->responded[r.peer] = RespondedStatus::Failed;
          kad->recordProbeFailure(r.peer, dialAddrs(*kad, r.peer));
          break;
        case DispatchOutcome::Completed: {
          state->responded[r.peer] = RespondedStatus::Success;
          // A peer id's bytes are its key (toKey): no copy of them is needed.
          if (!state->rtable->detached) markUseful(*state->rtable->registry, r.peer.data, Moment::now());
          kad->clearProbeFailures(r.peer);
          std::vector<PeerInfo> fresh = updateShortlist(*state, r.msg);
          admitPeers(*kad, state->rtable, fresh);
          // The no-op handler does nothing and is complete on return: its
          // call (a copy of the peer and a task) is left out.
          if (!isNoopReply(onReply)) co_await onReply(r.peer, std::optional<Message>(std::move(r.msg)), state);
          break;
        }
      }
    }
  }
}

// Attempts whose peer is done with: answered, dropped, out of retries
// while abandoned, or backed off.
std::vector<orvane::AnyFuture> dropDonePeers(const KadDHT& kad, const LookupState& state,
                                             std::vector<Attempt>& pending) {
  std::vector<orvane::AnyFuture> stale;
  std::erase_if(pending, [&](const Attempt& a) {
    const bool done = succeeded(state, a.peer) || !state.shortlist.contains(a.peer) ||
                      (a.abandoned && attemptsOf(state, a.peer) > kad.settings().retries) || dialBackedOff(kad, a.peer);
    if (done) stale.push_back(a.fut);
    return done;
  });
  return stale;
}

using ShortlistEntry = std::pair<const PeerId, Distance>;
using EntrySet = std::vector<const ShortlistEntry*>;  // sorted by address

// cmp(a, b) < 0, read as big-endian words: the first word nearly always
// decides.
bool closer(const Distance& a, const Distance& b) noexcept {
  for (size_t i = 0; i < IdLength; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  return false;
}

// The shortlist entries of the peers a map names, where `pick` accepts the
// peer's value. The lookup asks about every shortlist member on every pass:
// looking up the few peers the map names, once, spares a lookup per member.
// The peer a map's entry or a set's member names.
const PeerId& peerOf(const PeerId& p) { return p; }
template <class V>
const PeerId& peerOf(const std::pair<const PeerId, V>& entry) {
  return entry.first;
}

template <class Named, class Pick>
EntrySet entriesNamedBy(const LookupState& state, const Named& named, Pick&& pick) {
  EntrySet out;
  for (const auto& item : named) {
    if (!pick(item)) continue;
    if (auto it = state.shortlist.find(peerOf(item)); it != state.shortlist.end()) out.push_back(&*it);
  }
  std::sort(out.begin(), out.end(), std::less<>());
  return out;
}

EntrySet answeredEntries(const LookupState& state) {
  return entriesNamedBy(state, state.responded,
                        [](const auto& entry) { return entry.second == RespondedStatus::Success; });
}

bool holds(const EntrySet& set, const ShortlistEntry* entry) {
  return !set.empty() && std::binary_search(set.begin(), set.end(), entry, std::less<>());
}

// sortedShortlist without copying the entries: the lookup asks for it on
// every pass, and usually reads only a few of them. Valid until the
// shortlist changes.
std::vector<const ShortlistEntry*> eligibleClosestFirst(const LookupState& state, bool excludeResponded) {
  const KadDHT& kad = *state.kad;
  auto sw = kad.switchRef();
  const EntrySet answered = excludeResponded ? answeredEntries(state) : EntrySet{};
  const int64_t retries = kad.settings().retries;
  const EntrySet spent =
      entriesNamedBy(state, state.attempts, [retries](const auto& entry) { return entry.second > retries; });
  // The node's own entry, if any, is found once instead of comparing every
  // member's id with it.
  const ShortlistEntry* own = nullptr;
  if (sw)
    if (auto it = state.shortlist.find(sw->peerInfo()->peerId); it != state.shortlist.end()) own = &*it;
  // Ordered by the first word of the distance, which nearly always
  // decides, then by the whole distance, then by table order: the order of
  // a stable sort, without its buffer or a read of the entry per step.
  struct Ranked {
    uint64_t head;
    uint32_t at;
    const ShortlistEntry* entry;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(state.shortlist.size());
  for (const ShortlistEntry& entry : state.shortlist) {
    if (&entry == own) continue;
    if (holds(answered, &entry) || holds(spent, &entry)) continue;
    if (dialBackedOff(kad, entry.first)) continue;
    uint64_t w;
    std::memcpy(&w, entry.second.data(), 8);
    ranked.push_back({__builtin_bswap64(w), static_cast<uint32_t>(ranked.size()), &entry});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.head != b.head) return a.head < b.head;
    if (closer(a.entry->second, b.entry->second)) return true;
    if (closer(b.entry->second, a.entry->second)) return false;
    return a.at < b.at;
  });
  std::vector<const ShortlistEntry*> out;
  out.reserve(ranked.size());
  for (const Ranked& r : ranked) out.push_back(r.entry);
  return out;
}

// Over the eligible shortlist, closest first, answered peers included.
bool hasConverged(const LookupState& state, const std::vector<const ShortlistEntry*>& eligible) {
  const KadDHTConfig& cfg = state.kad->settings();
  const int64_t need = std::max<int64_t>(std::min(cfg.beta, cfg.replication), 1);
  int64_t count = 0;
  for (const ShortlistEntry* entry : eligible) {
    auto it = state.responded.find(entry->first);
    if (it == state.responded.end()) break;
    if (it->second == RespondedStatus::Success) ++count;
  }
  return count >= need;
}

// The entries stay valid until the shortlist changes; erasing other
// entries leaves them in place.
std::vector<const ShortlistEntry*> targets(const LookupPhases& phases, const LookupState& state) {
  // One ordering serves both: the peers to ask are the eligible ones that
  // have not answered, in the same order.
  std::vector<const ShortlistEntry*> eligible = eligibleClosestFirst(state, false);
  if (phases.phase == LookupPhase::Core && hasConverged(state, eligible)) return {};
  const EntrySet answered = answeredEntries(state);
  // A sweep names a few peers: their entries are found once, not every
  // candidate looked up in the sweep.
  const bool followUp = phases.phase == LookupPhase::FollowUp;
  const EntrySet sweep =
      followUp ? entriesNamedBy(state, phases.sweep, [](const PeerId&) { return true; }) : EntrySet{};
  std::erase_if(eligible, [&](const ShortlistEntry* entry) {
    return holds(answered, entry) || (followUp && !holds(sweep, entry));
  });
  return eligible;
}

// isDialable with the switch, its address book and the clock taken once
// for many peers: every candidate is asked about on every pass.
bool dialableAt(const HostView& sw, const AddressBook& book, const PeerId& peer, Moment now) {
  return book.hasLiveAddrs(peer, now) || sw.isConnected(peer);
}

// The candidates are checked in place, and only the few dispatched are
// copied: the entries kept stay valid while others are erased.
std::vector<const ShortlistEntry*> dropUndialable(const KadDHT& kad, LookupState& state,
                                                  std::vector<const ShortlistEntry*> candidates) {
  std::vector<PeerId> undialable;
  const Moment now = Moment::now();
  auto sw = kad.switchRef();
  const AddressBook* book = sw ? &sw->peerStore()->book<AddressBook>() : nullptr;
  std::erase_if(candidates, [&](const ShortlistEntry* entry) {
    if (sw && dialableAt(*sw, *book, entry->first, now)) return false;
    undialable.push_back(entry->first);
    return true;
  });
  for (const PeerId& p : undialable) {
    dropPeer(state, p);
    kadMetrics().lookupUndialablePeers->inc();
  }
  return candidates;
}

// The peers with a request in flight that has not been abandoned: at most
// `alpha`, so a plain list.
std::vector<const PeerId*> activePeers(const std::vector<Attempt>& pending) {
  std::vector<const PeerId*> out;
  for (const Attempt& a : pending)
    if (!a.abandoned) out.push_back(&a.peer);
  return out;
}

bool anyActive(const std::vector<Attempt>& pending) {
  return std::any_of(pending.begin(), pending.end(), [](const Attempt& a) { return !a.abandoned; });
}

Future<DispatchResult> dispatchPeer(KadDHTRef kad, PeerId peer, Key target, DispatchProc dispatch) {
  co_await orvane::raises<CancelledError>();
  // Only this body reads the reply: it is moved out of the future, not copied.
  Future<RpcResult> sent = dispatch(kad, peer, std::move(target));
  RpcResult res = co_await orvane::take(sent);
  if (res.isOk()) co_return DispatchResult{std::move(peer), DispatchOutcome::Completed, std::move(res.value())};
  const RpcError& e = res.error();
  if (e.kind == RpcErrorKind::Send && e.send.stage == SendStage::refusedStage) {
    SVP_TRACE("Kademlia RPC dial failed", ("err", e.text()), ("peerId", shortLog(peer)), ("protocol", kad->codec()));
    co_return DispatchResult{std::move(peer), DispatchOutcome::Unreachable, Message{}};
  }
  SVP_DEBUG("Kad lookup: RPC error", ("peer", shortLog(peer)), ("msg", e.text()));
  co_return DispatchResult{std::move(peer), DispatchOutcome::Errored, Message{}};
}

void fillSlots(const KadDHTRef& kad, LookupState& state, std::vector<Attempt>& pending, const DispatchProc& dispatch,
               const std::vector<const ShortlistEntry*>& candidates) {
  // Pointers to the peers of `pending` and of the shortlist, which stay in
  // place while slots are filled (`pending` is reserved first).
  pending.reserve(pending.size() + static_cast<size_t>(std::max<int64_t>(kad->settings().alpha, 0)));
  std::vector<const PeerId*> inflight = activePeers(pending);
  for (const ShortlistEntry* entry : candidates) {
    const PeerId& c = entry->first;
    if (static_cast<int64_t>(inflight.size()) >= kad->settings().alpha) break;
    if (std::any_of(inflight.begin(), inflight.end(), [&](const PeerId* p) { return *p == c; })) continue;
    ++state.attempts[c];  // a missing count reads 0
    SVP_DEBUG("Lookup query", ("peer", shortLog(c)));
    pending.push_back(
        Attempt{c, dispatchPeer(kad, c, state.target, dispatch), Moment::now() + kad->settings().timeout});
    inflight.push_back(&entry->first);
  }
}

Future<void> awaitProgress(const std::vector<Attempt>& pending) {
  co_await orvane::raises<CancelledError>();
  std::vector<orvane::AnyFuture> futs;
  std::optional<Moment> earliest;
  for (const Attempt& a : pending) {
    futs.push_back(a.fut);
    if (!a.abandoned && (!earliest || a.deadline < *earliest)) earliest = a.deadline;
  }
  Future<void> timer;
  if (earliest) {
    const Moment now = Moment::now();
    timer = orvane::sleepAsync(*earliest > now ? *earliest - now : orvane::Duration{0});
    futs.push_back(timer);
  }
  std::exception_ptr cancelled;
  try {
    (void)co_await orvane::one(futs);
  } catch (const CancelledError&) {
    cancelled = std::current_exception();
  }
  if (timer && !timer.finished()) orvane::cancelSoon(timer);
  if (cancelled) std::rethrow_exception(cancelled);
}

bool advance(LookupPhases& phases, const LookupState& state) {
  if (phases.phase == LookupPhase::FollowUp) {
    phases.phase = LookupPhase::Core;
    return true;
  }
  std::unordered_set<PeerId, PeerIdHash, PeerIdEqual> fresh;
  for (PeerId& p : selectCloserPeers(state, state.kad->settings().replication))
    if (!succeeded(state, p) && !phases.swept.contains(p)) fresh.insert(std::move(p));
  if (fresh.empty()) return false;
  if (phases.swept.empty()) kadMetrics().lookupFollowups->inc();
  phases.swept.insert(fresh.begin(), fresh.end());
  phases.sweep = std::move(fresh);
  phases.phase = LookupPhase::FollowUp;
  return true;
}

std::vector<orvane::AnyFuture> futuresOf(const std::vector<Attempt>& pending) {
  std::vector<orvane::AnyFuture> out;
  for (const Attempt& a : pending) out.push_back(a.fut);
  return out;
}

}  // namespace

Future<void> waitAllOrCancel(std::vector<orvane::AnyFuture> futs) {
  co_await orvane::raises<CancelledError>();
  if (futs.empty()) co_return;
  SVP_ON_CANCEL(co_await orvane::allFutures(futs), co_await orvane::noCancel(orvane::cancelAndWait(futs)));
}

Future<void> noopReply(PeerId, std::optional<Message>, LookupStateRef) { co_await orvane::raises<>(); }

bool noEarlyExit(const LookupState&) { return false; }

bool isDialable(const KadDHT& kad, const PeerId& peer) {
  auto sw = kad.switchRef();
  return sw && dialableAt(*sw, sw->peerStore()->book<AddressBook>(), peer, Moment::now());
}

bool dialBackedOff(const KadDHT& kad, const PeerId& peer) {
  // Asked for every shortlist member on each pass: the addresses are only
  // read for a peer that has a failure on record, and no id is hashed while
  // there is none.
  if (!kad.hasProbeFailures(peer)) return false;
  return kad.probeBackedOff(peer, dialAddrs(kad, peer));
}

LookupStateRef initLookup(const KadDHTRef& kad, const Key& target, const RoutingTableRef& rtable) {
  auto state = std::make_shared<LookupState>();
  state->kad = kad;
  state->rtable = rtable;
  state->target = target;
  state->targetPos = hashFor(target, rtable->config->hasher);
  std::vector<PeerId> seeds = toPeerIds(findClosest(*rtable, target, kad->settings().replication));
  if (seeds.empty() && kad->routingTable() != rtable)
    seeds = toPeerIds(findClosest(*kad->routingTable(), target, kad->settings().replication));
  for (const PeerId& p : seeds) state->shortlist[p] = distanceTo(*state, p);
  return state;
}

void closestFirst(std::vector<std::pair<PeerId, Distance>>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return cmp(a.second, b.second) < 0; });
}

std::vector<std::pair<PeerId, Distance>> sortedShortlist(const LookupState& state, bool excludeResponded) {
  std::vector<std::pair<PeerId, Distance>> out;
  for (const ShortlistEntry* entry : eligibleClosestFirst(state, excludeResponded)) out.emplace_back(*entry);
  return out;
}

std::vector<PeerId> selectCloserPeers(const LookupState& state, int64_t limit, bool excludeResponded) {
  std::vector<PeerId> out;
  if (limit <= 0) return out;
  for (const ShortlistEntry* entry : eligibleClosestFirst(state, excludeResponded)) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(entry->first);
  }
  return out;
}

std::vector<PeerInfo> updateShortlist(LookupState& state, const Message& msg) {
  KadDHT& kad = *state.kad;
  std::vector<PeerInfo> added;
  auto sw = kad.switchRef();
  if (!sw) return added;
  const int64_t maxSize = kad.settings().limits.maxShortlistSize;
  const AddressBook& book = sw->peerStore()->book<AddressBook>();
  const Moment now = Moment::now();
  // Only a peer the address book cannot dial has its addresses vetted: the
  // probes in flight and the caps are gathered for the first such peer.
  std::optional<std::vector<PeerId>> pendingList;
  const DiversityCaps caps = diversityCaps(kad.settings().limits);
  for (const Peer& p : msg.closerPeers) {
    if (!p.id) continue;
    // Replies mostly name peers already held: those are passed over
    // without making an id of them (a held key is a valid id).
    const std::span<const uint8_t> bytes(*p.id);
    if (state.shortlist.contains(bytes)) continue;
    auto id = PeerId::init(bytes);
    if (id.isErr()) continue;
    const PeerId& peer = id.value();
    // A peer the address book can already dial needs no vetting of its
    // advertised addresses here: admitPeers vets them for the table.
    if (!dialableAt(*sw, book, peer, now)) {
      if (!pendingList) pendingList = kad.pendingAdmissions(state.rtable->selfId);
      const AddressPolicy& policy = kad.settings().addressPolicy;
      if (admissibleAddrs(*sw->peerStore(), policy, *state.rtable, peer, p.addrs, caps, *pendingList).empty()) continue;
    }
    const Distance d = distanceTo(state, peer);
    if (static_cast<int64_t>(state.shortlist.size()) < maxSize || tryEvictFarthest(state, d)) {
      state.shortlist[peer] = d;
      // Room for the rest of the reply at the first peer added, not one
      // move of the list per peer.
      if (added.empty()) added.reserve(msg.closerPeers.size());
      PeerInfo& info = added.emplace_back();
      info.peerId = peer;
      info.addrs = p.addrs;
    }
  }
  return added;
}

Future<LookupStateRef> iterativeLookup(KadDHTRef kad, Key target, RoutingTableRef rtable, DispatchProc dispatch,
                                       ReplyHandler onReply, EarlyExit earlyExit) {
  co_await orvane::raises<CancelledError>();
  LookupStateRef state = initLookup(kad, target, rtable);
  std::vector<Attempt> pending;
  LookupPhases phases;
  std::exception_ptr cancelled;
  try {
    while (true) {
      std::vector<DispatchResult> completed = harvestInflight(pending, Moment::now());
      co_await applyReplies(kad, state, std::move(completed), onReply);
      std::vector<orvane::AnyFuture> stale = dropDonePeers(*kad, *state, pending);
      if (!stale.empty()) co_await orvane::noCancel(orvane::cancelAndWait(stale));
      if (!earlyExit(*state))
        fillSlots(kad, *state, pending, dispatch, dropUndialable(*kad, *state, targets(phases, *state)));
      if (anyActive(pending)) {
        co_await awaitProgress(pending);
        continue;
      }
      if (earlyExit(*state) || !advance(phases, *state)) break;
    }
  } catch (const CancelledError&) {
    cancelled = std::current_exception();
  }
  if (!pending.empty()) co_await orvane::noCancel(orvane::cancelAndWait(futuresOf(pending)));
  if (cancelled) std::rethrow_exception(cancelled);
  co_return state;
}

Future<LookupStateRef> iterativeLookup(KadDHTRef kad, Key target, DispatchProc dispatch, ReplyHandler onReply,
                                       EarlyExit earlyExit) {
  RoutingTableRef table = kad->routingTable();
  return iterativeLookup(std::move(kad), std::move(target), std::move(table), std::move(dispatch), std::move(onReply),
                         std::move(earlyExit));
}

Future<std::vector<PeerId>> findNode(KadDHTRef kad, Key target, RoutingTableRef rtable) {
  co_await orvane::raises<CancelledError>();
  LookupStateRef state =
      co_await iterativeLookup(kad, std::move(target), std::move(rtable), findNodeDispatch, noopReply, noEarlyExit);
  co_return selectCloserPeers(*state, kad->settings().replication);
}

}  // namespace zeze2r::kademlia

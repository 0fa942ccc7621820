/*
 * Runs light client objects through the fork-tagged store and answers with what changed or why the
 * object was refused. An addObject overload enters storeObject, which copies both headers, calls
 * processObject and, on success, compares the copies with the store. processObject picks the
 * doProcessObject overload, then handles dumps and, in Optimistic mode, the duplicate counters
 * that can lead to tryForceUpdate. Updates are judged only after store and object share one data
 * fork. resetToFinalizedHeader and restoreCheckpoint fill the store without an object and report
 * changes the same way. The store is changed in place, so header copies must be taken first.
 */
#include "beacon_chain/light_client/light_client_processor.hpp"

#include <limits>

#include "beacon_chain/sszdump.hpp"
#include "metrics/collectors.hpp"
#include "metrics/registry.hpp"
#include "orvane/time.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"

namespace beacon_chain {

namespace {

// Declared in the process-wide registry once it exists; a program that set
// up no metrics (a tool, a test) measures nothing.
metrics::Histogram* storeObjectDuration() {
  // Stays null until a registry exists, so each call tries again; after that the static keeps the
  // one histogram alive and callers get a plain pointer to it, or null.
  static std::shared_ptr<metrics::Histogram> h;
  if (!h && metrics::defaultRegistry() != nullptr) {
    h = metrics::newHistogram("light_client_store_object_duration_seconds", "storeObject() duration", {}, nullptr,
                              {0.25, 0.5, 1.0, 2.0, 4.0, 8.0, std::numeric_limits<double>::infinity()});
  }
  return h.get();
}

template <class Obj>
constexpr bool isBootstrap = std::is_same_v<Obj, ForkedLightClientBootstrap>;
template <class Obj>
constexpr bool isFullUpdate = std::is_same_v<Obj, ForkedLightClientUpdate>;

// The slot that the "LC object processed" line reports for an object.
template <class Obj>
Slot objectSlotOf(const Obj& obj) {
  return obj.visit(
      [](auto, const auto& o) -> Slot {
        // The bootstrap case has to come first: a bootstrap carries its header under another name,
        // so the last branch would not compile for it. The requires test then separates updates
        // with a finalized header from optimistic updates, which report the attested slot.
        if constexpr (isBootstrap<Obj>) return o.header.beacon.slot;
        else if constexpr (requires { o.finalized_header; }) return o.finalized_header.beacon.slot;
        else return o.attested_header.beacon.slot;
      },
      [] { return Slot{0}; });
}

// An empty store gives slot 0, the same as a store standing at genesis; callers that need to tell
// them apart check kind() first.
Slot finalizedSlotOf(const ForkedLightClientStore& store) {
  return store.visit([](auto, const auto& s) { return s.finalized_header.beacon.slot; }, [] { return Slot{0}; });
}
Slot optimisticSlotOf(const ForkedLightClientStore& store) {
  return store.visit([](auto, const auto& s) { return s.optimistic_header.beacon.slot; }, [] { return Slot{0}; });
}

// The log lines of templates live in plain functions: clang 14 cannot
// expand the statement's topic option inside a template.
void logObjectProcessed(bool engineTopic, Slot finalizedSlot, Slot optimisticSlot, std::string_view kind,
                        Slot objectSlot, orvane::Duration dur) {
  if (engineTopic) {
    SVP_DEBUG("LC object processed", topics = "vp_engine", ("finalizedSlot", finalizedSlot),
              ("optimisticSlot", optimisticSlot), ("kind", kind), ("objectSlot", objectSlot), ("storeObjectDur", dur));
  } else {
    SVP_DEBUG("LC object processed", topics = "gossip_lc", ("finalizedSlot", finalizedSlot),
              ("optimisticSlot", optimisticSlot), ("kind", kind), ("objectSlot", objectSlot), ("storeObjectDur", dur));
  }
}

void logBeforeGenesis() { SVP_ERROR("Processing LC object before genesis, clock turned back?", topics = "vp_engine"); }

void logUpgrade(bool engineTopic, LCF oldKind, LCF newKind) {
  const std::string_view oldFork = toString(oldKind);
  const std::string_view newFork = toString(newKind);
  if (engineTopic) {
    SVP_INFO("Upgrading light client", topics = "vp_engine", ("oldFork", oldFork), ("newFork", newFork));
  } else {
    SVP_INFO("Upgrading light client", topics = "gossip_lc", ("oldFork", oldFork), ("newFork", newFork));
  }
}

// Whether `old`, brought to the store's data fork, differs from `current`.
// A snapshot of a later data fork is not compared.
bool headerChanged(ForkedLightClientHeader old, const ForkedLightClientHeader& current, const RuntimeConfig& cfg) {
  // Migration only goes upwards, so an older snapshot is raised to the store's fork before
  // comparing. When a reset takes the store from a later fork back to an earlier one, this returns
  // false even if the headers differ.
  if (old.kind() > current.kind() || current.kind() == LCF::None) return false;
  migrateToDataFork(old, current.kind(), cfg);
  return !(old == current);
}

}  // namespace

// The visitor's k carries the data fork as a compile-time constant, so the returned header is
// tagged with the same fork as the store. It is a value of its own and stays as it was when the
// store is changed later, which storeObject and resetToFinalizedHeader rely on.
ForkedLightClientHeader finalizedHeaderOf(const ForkedLightClientStore& store) {
  return store.visit(
      [](auto k, const auto& s) { return ForkedLightClientHeader::of<decltype(k)::value>(s.finalized_header); },
      [] { return ForkedLightClientHeader{}; });
}

ForkedLightClientHeader optimisticHeaderOf(const ForkedLightClientStore& store) {
  return store.visit(
      [](auto k, const auto& s) { return ForkedLightClientHeader::of<decltype(k)::value>(s.optimistic_header); },
      [] { return ForkedLightClientHeader{}; });
}

LightClientProcessor::LightClientProcessor(LightClientProcessorSettings s) : s_(std::move(s)) {
  // The store pointer is shared: when the settings bring one, the processor works directly on the
  // caller's object, and store() hands out the same pointer.
  if (!s_.store) s_.store = std::make_shared<ForkedLightClientStore>();
  if (s_.finalizationMode == LightClientFinalizationMode::Optimistic)
    optimistic_ = OptimisticCounters{BeaconTime{}, BeaconTime{}, 0};
}

std::shared_ptr<LightClientProcessor> LightClientProcessor::init(LightClientProcessorSettings settings) {
  // The constructor is private, so std::make_shared could not reach it; hence the explicit new.
  return std::shared_ptr<LightClientProcessor>(new LightClientProcessor(std::move(settings)));
}

// ---- intake ----

namespace {

// A clock set before genesis cannot judge any object, except the genesis
// bootstrap of a network that starts in altair.
template <class Obj>
bool judgeableAt(const Obj& obj, BeaconTime wallTime, const RuntimeConfig& cfg) {
  if (wallTime.ns_since_genesis >= 0) return true;
  if constexpr (isBootstrap<Obj>) {
    // The kind test is needed because objectSlotOf also answers 0 for an object without data,
    // which would otherwise pass as a genesis bootstrap.
    return obj.kind() != LCF::None && objectSlotOf(obj) == 0 && cfg.ALTAIR_FORK_EPOCH == 0;
  } else {
    return false;
  }
}

}  // namespace

LcVerdict LightClientProcessor::addObject(const ForkedLightClientBootstrap& obj, BeaconTime wallTime,
                                          const results::Opt<Eth2Digest>& trustedBlockRoot) {
  return storeObject(obj, wallTime, trustedBlockRoot);
}
// Updates are not checked against a trusted root. The none passed here only fills the shared
// signature; processObject drops it at compile time for anything but a bootstrap.
LcVerdict LightClientProcessor::addObject(const ForkedLightClientUpdate& obj, BeaconTime wallTime) {
  return storeObject(obj, wallTime, results::none());
}
LcVerdict LightClientProcessor::addObject(const ForkedLightClientFinalityUpdate& obj, BeaconTime wallTime) {
  return storeObject(obj, wallTime, results::none());
}
LcVerdict LightClientProcessor::addObject(const ForkedLightClientOptimisticUpdate& obj, BeaconTime wallTime) {
  return storeObject(obj, wallTime, results::none());
}

// Sets the two header flags only; initialized is left to the caller, which alone knows whether the
// store was empty before.
void LightClientProcessor::compareHeaders(const ForkedLightClientHeader& oldOptimistic,
                                          const ForkedLightClientHeader& oldFinalized, LcStoreChanges& changes) const {
  const ForkedLightClientStore& store = *s_.store;
  changes.optimisticHeader = headerChanged(oldOptimistic, optimisticHeaderOf(store), s_.cfg);
  changes.finalizedHeader = headerChanged(oldFinalized, finalizedHeaderOf(store), s_.cfg);
}

template <class Obj>
LcVerdict LightClientProcessor::storeObject(const Obj& obj, BeaconTime wallTime,
                                            const results::Opt<Eth2Digest>& trustedBlockRoot) {
  if (!judgeableAt(obj, wallTime, s_.cfg)) {
    // Refused, and the proxy keeps serving.
    logBeforeGenesis();
    return results::err(LightClientVerifierError::UnviableFork);
  }
  const orvane::Moment startTick = orvane::Moment::now();
  // This is a reference to the live store, so the reads after processObject see the new state,
  // while the two headers below are copies of the old one. Taking them any later would make every
  // comparison come out unchanged.
  const ForkedLightClientStore& store = *s_.store;
  const bool wasInitialized = store.kind() != LCF::None;
  const ForkedLightClientHeader oldFinalized = finalizedHeaderOf(store);
  const ForkedLightClientHeader oldOptimistic = optimisticHeaderOf(store);

  auto res = processObject(obj, wallTime, trustedBlockRoot);
  // A refusal returns here, so the duration metric and the "processed" line cover accepted objects
  // only.
  SVP_TRY(res);

  const orvane::Duration dur = orvane::Moment::now() - startTick;
  // Whole milliseconds first, then seconds: 1'234'567'890 ns becomes 1234 ms and is observed as
  // 1.234.
  if (auto* h = storeObjectDuration()) h->observe(static_cast<double>(dur.value / 1'000'000) / 1000.0);
  const Slot objectSlot = objectSlotOf(obj);
  if (store.kind() == LCF::None) return results::ok(LcStoreChanges{});

  const Slot finalizedSlot = finalizedSlotOf(store);
  const Slot optimisticSlot = optimisticSlotOf(store);
  const std::string_view kind = Obj::typeName;
  logObjectProcessed(isBootstrap<Obj> || isFullUpdate<Obj>, finalizedSlot, optimisticSlot, kind, objectSlot, dur);

  LcStoreChanges changes;
  // The store is known to hold data at this point, so having been empty before means this object
  // initialised it.
  changes.initialized = !wasInitialized;
  compareHeaders(oldOptimistic, oldFinalized, changes);
  return results::ok(changes);
}

template <class Obj>
LcResult LightClientProcessor::processObject(const Obj& obj, BeaconTime wallTime,
                                             const results::Opt<Eth2Digest>& trustedBlockRoot) {
  LcResult res = results::ok();
  if constexpr (isBootstrap<Obj>) res = doProcessObject(obj, wallTime, trustedBlockRoot);
  else res = doProcessObject(obj, wallTime);
  // The result is dumped before the counters run. Only Invalid and MissingParent have a directory;
  // other refusals, such as Duplicate, leave dir null and write nothing. An object of kind None
  // has no data to write.
  if (s_.dumpEnabled && !res && obj.kind() != LCF::None) {
    // Rejected objects worth a look: rule breakers, and objects the store
    // could not place yet.
    const std::string* dir = res.error() == LightClientVerifierError::Invalid         ? &s_.dumpDirInvalid
                             : res.error() == LightClientVerifierError::MissingParent ? &s_.dumpDirIncoming
                                                                                      : nullptr;
    if (dir != nullptr) obj.visit([&](auto, const auto& v) { dump(*dir, v); }, [] {});
  }
  // Finality and optimistic updates never touch the counters: progress here means an accepted
  // bootstrap or full update, and only a refused full update can count as a duplicate.
  if constexpr (isBootstrap<Obj> || isFullUpdate<Obj>) {
    if (optimistic_) {
      if (res) {
        optimistic_->lastProgressTick = wallTime;
        // Set into the future on purpose of the arithmetic in countDuplicate, which adds
        // duplicateRateLimit to it. With progress at 1000 s this becomes 1900 s, and the first
        // duplicate that can count arrives at 1905 s.
        optimistic_->lastDuplicateTick = BeaconTime{wallTime.ns_since_genesis + duplicateCountDelay};
        optimistic_->numDupsSinceProgress = 0;
      } else if constexpr (isFullUpdate<Obj>) {
        countDuplicate(obj, res.error(), wallTime);
      }
    }
  }
  return res;
}

void LightClientProcessor::countDuplicate(const ForkedLightClientUpdate& obj, LightClientVerifierError e,
                                          BeaconTime wallTime) {
  ForkedLightClientStore& store = *s_.store;
  auto& c = *optimistic_;
  // The comparison below raises the object to the store's fork, which is impossible for an object
  // of a later fork, and an empty store has no best update to compare with.
  if (obj.kind() > store.kind() || store.kind() == LCF::None) return;
  const bool hasBest =
      store.visit([](auto, const auto& s) { return s.best_valid_update.has_value(); }, [] { return false; });
  if (!hasBest || e != LightClientVerifierError::Duplicate) return;
  // At most one duplicate counts per five seconds. The first can count 905 s after progress, so
  // the hundredth comes at 905 + 99 * 5 = 1400 s at the earliest, still short of the 1800 s that
  // forcing requires.
  if (wallTime.ns_since_genesis < c.lastDuplicateTick.ns_since_genesis + duplicateRateLimit) return;
  // Only a repeat of the store's current best update counts. Once the count stands at 100 the
  // comparison is skipped, and any later Duplicate that passes the rate limit goes straight to the
  // time check below.
  if (c.numDupsSinceProgress < 100) {
    const auto upgraded = migratingToDataFork(obj, store.kind(), s_.cfg);
    const bool same = store.visit(
        [&](auto k, const auto& s) { return *s.best_valid_update == upgraded.template data<decltype(k)::value>(); },
        [] { return false; });
    if (same) {
      c.lastDuplicateTick = wallTime;
      c.numDupsSinceProgress += 1;
    }
    // The duplicate that raises the count from 99 to 100 falls through and may force the update at
    // once; with fewer, nothing more happens.
    if (c.numDupsSinceProgress <= 99) return;
  }
  if (wallTime.ns_since_genesis >= c.lastProgressTick.ns_since_genesis + minForceUpdateDelay) {
    tryForceUpdate(wallTime);
    // The counters restart whether or not the force changed the store, since tryForceUpdate
    // returns nothing. The next attempt therefore needs another 1800 s and a hundred fresh
    // duplicates.
    c.lastProgressTick = wallTime;
    c.lastDuplicateTick = BeaconTime{wallTime.ns_since_genesis + duplicateCountDelay};
    c.numDupsSinceProgress = 0;
  }
}

// ---- per-kind processing ----

LcResult LightClientProcessor::doProcessObject(const ForkedLightClientBootstrap& obj, BeaconTime,
                                               const results::Opt<Eth2Digest>& root) {
  using E = LightClientVerifierError;
  if (obj.kind() == LCF::None) return results::err(E::Invalid);
  // A bootstrap is accepted only into an empty store, so a running store is never replaced by one.
  // This test precedes the root test: with data in the store the answer is Duplicate even when no
  // root is given.
  if (s_.store->kind() != LCF::None) return results::err(E::Duplicate);
  if (!root) return results::err(E::MissingParent);
  return obj.visit(
      [&](auto k, const auto& bootstrap) -> LcResult {
        constexpr LCF K = decltype(k)::value;
        auto store = initialize_light_client_store<K>(*root, bootstrap, s_.cfg);
        // An error returns before the emplace, so a refused bootstrap leaves the store empty and
        // another can be tried.
        SVP_TRY(store);
        s_.store->template emplace<K>(std::move(store.value()));
        return results::ok();
      },
      [] { return LcResult(results::err(E::Invalid)); });
}

namespace {

template <class Obj>
LcResult processUpdateObject(ForkedLightClientStore& store, const Obj& obj, BeaconTime wallTime,
                             const RuntimeConfig& cfg, const Eth2Digest& gvr) {
  using E = LightClientVerifierError;
  if (obj.kind() == LCF::None) return results::err(E::Invalid);
  if (store.kind() == LCF::None) return results::err(E::MissingParent);
  // The store moves up to the object's fork before the update is judged, and stays there even if
  // the update is then refused. It never moves down; an older object is raised instead.
  if (obj.kind() > store.kind()) {
    logUpgrade(isFullUpdate<Obj>, store.kind(), obj.kind());
    migrateToDataFork(store, obj.kind(), cfg);
  }
  const Slot currentSlot = slotOrZero(wallTime, cfg.timeParams);
  const Obj upgraded = migratingToDataFork(obj, store.kind(), cfg);
  // Store and object now have the same kind, which makes both data<K>() accesses below valid for
  // the one K chosen here.
  return withLcDataFork(store.kind(), [&](auto k) -> LcResult {
    constexpr LCF K = decltype(k)::value;
    return process_light_client_update<K>(store.template data<K>(), upgraded.template data<K>(), currentSlot, cfg, gvr);
  });
}

// The rule's verdict with the current slot at the update's signature slot,
// on the store as it stands (a copy brought to a newer object's data fork).
template <class Obj>
LcResult judgedAtSignatureSlot(const ForkedLightClientStore& store, const Obj& obj, const RuntimeConfig& cfg,
                               const Eth2Digest& gvr) {
  using E = LightClientVerifierError;
  if (obj.kind() == LCF::None) return results::err(E::Invalid);
  if (store.kind() == LCF::None) return results::err(E::MissingParent);
  // The copy is made only when the object is of a later fork, because migration would change the
  // store itself; otherwise the store is read directly through the reference below.
  std::optional<ForkedLightClientStore> migrated;
  if (obj.kind() > store.kind()) {
    migrated = store;
    migrateToDataFork(*migrated, obj.kind(), cfg);
  }
  const ForkedLightClientStore& judging = migrated ? *migrated : store;
  const Obj upgraded = migratingToDataFork(obj, judging.kind(), cfg);
  return withLcDataFork(judging.kind(), [&](auto k) -> LcResult {
    constexpr LCF K = decltype(k)::value;
    const auto& u = upgraded.template data<K>();
    // Passing the update's own signature slot as the current slot takes the clock out of the
    // verdict. The validating rule is called rather than the processing one, so nothing is
    // applied.
    return validate_light_client_update<K>(judging.template data<K>(), u, u.signature_slot, cfg, gvr);
  });
}

}  // namespace

LcResult LightClientProcessor::verdictAtSignatureSlot(const ForkedLightClientUpdate& obj) const {
  return judgedAtSignatureSlot(*s_.store, obj, s_.cfg, s_.genesis_validators_root);
}
LcResult LightClientProcessor::verdictAtSignatureSlot(const ForkedLightClientFinalityUpdate& obj) const {
  return judgedAtSignatureSlot(*s_.store, obj, s_.cfg, s_.genesis_validators_root);
}
LcResult LightClientProcessor::verdictAtSignatureSlot(const ForkedLightClientOptimisticUpdate& obj) const {
  return judgedAtSignatureSlot(*s_.store, obj, s_.cfg, s_.genesis_validators_root);
}

LcResult LightClientProcessor::doProcessObject(const ForkedLightClientUpdate& obj, BeaconTime wallTime) {
  return processUpdateObject(*s_.store, obj, wallTime, s_.cfg, s_.genesis_validators_root);
}
LcResult LightClientProcessor::doProcessObject(const ForkedLightClientFinalityUpdate& obj, BeaconTime wallTime) {
  return processUpdateObject(*s_.store, obj, wallTime, s_.cfg, s_.genesis_validators_root);
}
LcResult LightClientProcessor::doProcessObject(const ForkedLightClientOptimisticUpdate& obj, BeaconTime wallTime) {
  return processUpdateObject(*s_.store, obj, wallTime, s_.cfg, s_.genesis_validators_root);
}

// ---- forced updates ----

void LightClientProcessor::tryForceUpdate(BeaconTime wallTime) {
  const Slot currentSlot = slotOrZero(wallTime, s_.cfg.timeParams);
  SVP_ASSERT(s_.finalizationMode == LightClientFinalizationMode::Optimistic, "tryForceUpdate: not in Optimistic mode");
  ForkedLightClientStore& store = *s_.store;
  if (store.kind() == LCF::None) return;
  const ForceUpdateOutcome outcome = store.visit(
      [&](auto k, auto& s) { return process_light_client_store_force_update<decltype(k)::value>(s, currentSlot); },
      [] { return ForceUpdateOutcome::NotApplied; });
  // Read after the force, so the warnings show where the store stands now, not where it was stuck.
  const Slot finalizedSlot = finalizedSlotOf(store);
  const Slot optimisticSlot = optimisticSlotOf(store);
  switch (outcome) {
    case ForceUpdateOutcome::NotApplied: break;
    case ForceUpdateOutcome::AppliedWithoutSupermajority:
      SVP_WARN("Light client force-updated without supermajority", topics = "gossip_lc",
               ("finalizedSlot", finalizedSlot), ("optimisticSlot", optimisticSlot));
      break;
    case ForceUpdateOutcome::AppliedWithoutFinality:
      SVP_WARN("Light client force-updated without finality proof", topics = "gossip_lc",
               ("finalizedSlot", finalizedSlot), ("optimisticSlot", optimisticSlot));
      break;
  }
}

// ---- reset ----

LcStoreChanges LightClientProcessor::resetToFinalizedHeader(const ForkedLightClientHeader& header,
                                                            const SyncCommittee& currentSyncCommittee) {
  ForkedLightClientStore& store = *s_.store;
  const LCF oldKind = store.kind();
  const ForkedLightClientHeader oldFinalized = finalizedHeaderOf(store);
  const ForkedLightClientHeader oldOptimistic = optimisticHeaderOf(store);
  // A header of kind None empties the store. The result then has no flag set, although the old
  // headers are gone.
  if (header.kind() == LCF::None) {
    store.reset();
    SVP_DEBUG("LC reset", topics = "gossip_lc");
  } else {
    header.visit(
        [&](auto k, const auto& h) {
          constexpr LCF K = decltype(k)::value;
          // Only the three fields below are set. Both headers start at the same point, and the
          // remaining fields keep their defaults, so nothing of the old store, its best valid
          // update included, carries over.
          LcStore<K> fresh;
          fresh.finalized_header = h;
          fresh.optimistic_header = h;
          fresh.current_sync_committee = currentSyncCommittee;
          store.template emplace<K>(std::move(fresh));
        },
        [] {});
    const Slot finalizedSlot = finalizedSlotOf(store);
    const Slot optimisticSlot = optimisticSlotOf(store);
    SVP_DEBUG("LC reset to finalized header", topics = "gossip_lc", ("finalizedSlot", finalizedSlot),
              ("optimisticSlot", optimisticSlot));
  }
  LcStoreChanges changes;
  if (store.kind() == LCF::None) return changes;
  // True only when the store was empty before; replacing existing data is reported through the
  // header flags alone.
  changes.initialized = oldKind == LCF::None;
  compareHeaders(oldOptimistic, oldFinalized, changes);
  return changes;
}

results::Opt<LcStoreChanges> LightClientProcessor::restoreCheckpoint(const ForkedLightClientHeader& header,
                                                                     const SyncCommittee& currentSyncCommittee,
                                                                     BeaconTime wallTime) {
  // Nothing was stored in this case, so it returns without the warning that a dropped checkpoint
  // gets.
  if (header.kind() == LCF::None) return results::none();
  const Slot slot = header.visit([](auto, const auto& h) { return h.beacon.slot; }, [] { return Slot{0}; });
  const bool valid =
      header.visit([&](auto, const auto& h) { return is_valid_light_client_header(h, s_.cfg); }, [] { return false; });
  const Slot wallSlot = slotOrZero(wallTime, s_.cfg.timeParams);
  std::string_view reason;
  // The first failed test names the reason, and an empty reason means the checkpoint passed. A
  // header at the current slot is accepted: with the wall at slot 100, slot 100 passes and slot
  // 101 is dropped.
  if (!valid) reason = "invalid header";
  else if (slot > wallSlot) reason = "header ahead of the wall clock";
  else if (isZero(currentSyncCommittee)) reason = "empty sync committee";
  if (!reason.empty()) {
    SVP_WARN("Stored light client checkpoint dropped", topics = "gossip_lc", ("finalizedSlot", slot),
             ("reason", reason));
    return results::none();
  }
  // Reached only after the tests above, because resetToFinalizedHeader checks nothing itself. A
  // dropped checkpoint leaves the store as it was.
  return results::some(resetToFinalizedHeader(header, currentSyncCommittee));
}

}  // namespace beacon_chain

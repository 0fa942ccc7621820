#include "verified_proxy/lc_sqlite_storage.hpp"

// GCC 12 reports the inactive alternative of an absent checkpoint as read
// uninitialised when the result is moved (a known false positive of
// std::variant's move constructor at -O1 and above).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace verified_proxy {
namespace {

template <class T>
EngineFuture<T> finished(EngineResult<T> r) {
  auto f = orvane::newFuture<EngineResult<T>>();
  orvane::complete(f, std::move(r));
  return f;
}

EngineResult<results::Opt<LightClientCheckpoint>> load(const beacon_chain::LightClientDB& db) {
  beacon_chain::ForkedLightClientHeader header = beacon_chain::getLatestFinalizedHeader(db);
  if (header.kind == beacon_chain::LightClientDataFork::None) return results::ok(results::none());
  auto committee = beacon_chain::getSyncCommittee(db, beacon_chain::syncCommitteePeriod(header.beacon().slot));
  if (committee.isNone()) {
    return results::err(engineError(EngineError::UnavailableDataError, "LC store lacks sync committee"));
  }
  return results::ok(results::some(LightClientCheckpoint{std::move(header), std::move(committee).get()}));
}

EngineResult<void> save(const beacon_chain::LightClientDB& db, const LightClientCheckpoint& cp) {
  if (cp.header.kind == beacon_chain::LightClientDataFork::None) {
    return results::err(engineError(EngineError::UnavailableDataError, "cannot store an empty LC header"));
  }
  const uint64_t period = beacon_chain::syncCommitteePeriod(cp.header.beacon().slot);
  // The committee goes first: a stored header always has its committee.
  if (auto r = beacon_chain::putSyncCommittee(db, period, cp.syncCommittee); r.isErr()) {
    return results::err(engineError(EngineError::BackendError, r.error()));
  }
  if (auto r = beacon_chain::putLatestFinalizedHeader(db, cp.header); r.isErr()) {
    return results::err(engineError(EngineError::BackendError, r.error()));
  }
  return results::ok();
}

}  // namespace

LightClientStorage getLightClientStorage(beacon_chain::LightClientDBRef db) {
  LightClientStorage s;
  s.load = [db]() { return finished(load(*db)); };
  s.save = [db](LightClientCheckpoint cp) { return finished<void>(save(*db, cp)); };
  return s;
}

}  // namespace verified_proxy

#pragma GCC diagnostic pop

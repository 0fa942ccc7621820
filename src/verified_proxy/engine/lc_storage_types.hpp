#pragma once
// The light-client checkpoint the engine keeps across runs, and the record
// of the two operations through which it loads and saves it.

#include <functional>

#include "beacon_chain/light_client_db.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy {

struct LightClientCheckpoint {
  beacon_chain::ForkedLightClientHeader header;
  ssz_serialization::SyncCommittee syncCommittee;
  bool operator==(const LightClientCheckpoint&) const = default;
};

struct LightClientStorage {
  std::function<EngineFuture<results::Opt<LightClientCheckpoint>>()> load;
  std::function<EngineFuture<void>(LightClientCheckpoint cp)> save;
};

}  // namespace verified_proxy

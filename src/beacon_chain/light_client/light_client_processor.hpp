#pragma once
// The single gate through which light-client objects reach the light-client
// store: bootstraps initialise it, updates advance it, and the owner hears of
// changed headers through callbacks. Everything runs on the event-loop
// thread, one object at a time, without suspending.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "beacon_chain/spec/beacon_time.hpp"
#include "beacon_chain/spec/light_client_sync.hpp"

namespace beacon_chain {

enum class LightClientFinalizationMode : uint8_t { Strict = 0, Optimistic = 1 };

// Where an object came from; kept for the caller, never read here.
enum class MsgSource : uint8_t { gossip = 0, api = 1 };

// Receives the verdict of one object before addObject returns. The engine's
// adapter (light_client_processor_futures.hpp) completes a future with it.
using LcResultCallback = std::function<void(const LcResult&)>;

struct LightClientProcessorSettings {
  bool dumpEnabled = false;
  std::string dumpDirInvalid = ".";
  std::string dumpDirIncoming = ".";
  bool strictVerification = false;
  std::shared_ptr<ForkedLightClientStore> store;
  std::function<BeaconTime()> getBeaconTime;
  std::function<results::Opt<Eth2Digest>()> getTrustedBlockRoot;
  std::function<void()> onStoreInitialized;
  std::function<void()> onFinalizedHeader;
  std::function<void()> onOptimisticHeader;
  std::function<void(const ForkedLightClientBootstrap&)> bootstrapObserver;
  std::function<void(const ForkedLightClientUpdate&)> updateObserver;
  std::function<void(const ForkedLightClientFinalityUpdate&)> finalityUpdateObserver;
  std::function<void(const ForkedLightClientOptimisticUpdate&)> optimisticUpdateObserver;
  RuntimeConfig cfg;
  Eth2Digest genesis_validators_root;
  LightClientFinalizationMode finalizationMode = LightClientFinalizationMode::Strict;
};

class LightClientProcessor {
 public:
  // Optimistic mode only.
  static constexpr int64_t duplicateRateLimit = 5'000'000'000;
  static constexpr int64_t duplicateCountDelay = 900'000'000'000;
  static constexpr int64_t minForceUpdateDelay = 1'800'000'000'000;

  // getBeaconTime and getTrustedBlockRoot must be set; a missing store is
  // made empty.
  static std::shared_ptr<LightClientProcessor> init(LightClientProcessorSettings settings);

  // Runs the object through the store and hands the verdict to `done` (when
  // set) before returning.
  void addObject(MsgSource src, const ForkedLightClientBootstrap& obj, const LcResultCallback& done = {});
  void addObject(MsgSource src, const ForkedLightClientUpdate& obj, const LcResultCallback& done = {});
  void addObject(MsgSource src, const ForkedLightClientFinalityUpdate& obj, const LcResultCallback& done = {});
  void addObject(MsgSource src, const ForkedLightClientOptimisticUpdate& obj, const LcResultCallback& done = {});

  // The result of one object; ok(true) when the store progressed.
  template <class Obj>
  results::Result<bool, LightClientVerifierError> storeObject(MsgSource src, BeaconTime wallTime, const Obj& obj);
  template <class Obj>
  LcResult processObject(const Obj& obj, BeaconTime wallTime);

  LcResult doProcessObject(const ForkedLightClientBootstrap& obj, BeaconTime wallTime);
  LcResult doProcessObject(const ForkedLightClientUpdate& obj, BeaconTime wallTime);
  LcResult doProcessObject(const ForkedLightClientFinalityUpdate& obj, BeaconTime wallTime);
  LcResult doProcessObject(const ForkedLightClientOptimisticUpdate& obj, BeaconTime wallTime);

  // Optimistic mode: forces the store onto its best valid update once
  // finality has stalled for a sync-committee period.
  void tryForceUpdate(BeaconTime wallTime);

  // Replaces the store by one built from a trusted finalized header and the
  // sync committee current at it; nothing is verified.
  void resetToFinalizedHeader(const ForkedLightClientHeader& header, const SyncCommittee& currentSyncCommittee);

  // Puts the processor on a stored checkpoint, but only one that passes the
  // header rules and is not ahead of the wall clock: a stored file is no
  // more trusted than a peer. False, with a log line, when it is dropped.
  bool restoreCheckpoint(const ForkedLightClientHeader& header, const SyncCommittee& currentSyncCommittee);

  const std::shared_ptr<ForkedLightClientStore>& store() const noexcept { return s_.store; }
  const LightClientProcessorSettings& settings() const noexcept { return s_; }

  struct OptimisticCounters {
    BeaconTime lastProgressTick;
    BeaconTime lastDuplicateTick;
    int64_t numDupsSinceProgress = 0;
  };
  // Present in Optimistic mode only.
  const std::optional<OptimisticCounters>& optimisticCounters() const noexcept { return optimistic_; }

 private:
  explicit LightClientProcessor(LightClientProcessorSettings s);

  template <class Obj>
  void addObjectImpl(MsgSource src, const Obj& obj, const LcResultCallback& done);
  void countDuplicate(const ForkedLightClientUpdate& obj, LightClientVerifierError e, BeaconTime wallTime);
  void notifyHeaderChanges(const ForkedLightClientHeader& oldOptimistic, const ForkedLightClientHeader& oldFinalized,
                           bool& progressed);

  LightClientProcessorSettings s_;
  std::optional<OptimisticCounters> optimistic_;
  ForkedLightClientOptimisticUpdate latestFinalityUpdate_;
};

// The store's finalized and optimistic headers as fork-tagged values.
ForkedLightClientHeader finalizedHeaderOf(const ForkedLightClientStore& store);
ForkedLightClientHeader optimisticHeaderOf(const ForkedLightClientStore& store);

}  // namespace beacon_chain

#include "verified_proxy/lc_rounds.hpp"

#include <algorithm>
#include <chrono>

#include "orvane/timer.hpp"
#include "strelko/url.hpp"
#include "utils/byteutils.hpp"
#include "verified_proxy/lightclient/sync_failures.hpp"

namespace verified_proxy {

namespace {

// After a good round the next starts when the slot's sync committee
// messages are due, the earliest a newer head can be had: the head trails
// by about a slot. A frozen clock has nothing new to wait for: a slot.
orvane::Duration nextRoundIn(const LightClientEngine& lc, const SyncFailures& failures) {
  const orvane::Duration slot = lc.timeParams.SLOT_DURATION;
  if (failures.inARow > 0 || lc.conf.freezeAtSlot != 0 || !lc.getBeaconTime)
    return failures.pause(slot, beaconServerMayBeAskedIn(lc));
  return untilSyncMessagesDue(lc.cfg, lc.timeParams, chainTime(lc));
}

// A round that failed because no beacon server could be reached waits out
// its back-off in steps of `kProbeInterval`, asking the servers something
// cheap at its start and after each step: once a probe has found them all
// out of reach and a later one is answered, a server has come back and the
// next round starts then. So it does when a probe is answered by a server
// that could not be connected to in the round: it came back meanwhile, may
// be before the first probe. The first probe is made at once, so that a
// server back within the first step is not waited for to the end of the
// back-off. A server that answers throughout (it failed the round
// otherwise) gets the whole back-off.
const orvane::Duration kProbeInterval = orvane::seconds(2);

bool serversOutOfReach(const ErrorTuple& e) {
  return e.errType == EngineError::BackendFetchError || e.errType == EngineError::BackendError;
}

orvane::Future<void> waitForNextRound(LightClientEngineRef lc, orvane::Duration pause, bool probe) {
  if (!probe || pause.value <= kProbeInterval.value) {
    co_await orvane::sleepAsync(pause);
    co_return;
  }
  SVP_DEBUG("Beacon servers out of reach, probing them until the next round", topics = "vp_main",
            ("nextRoundInMs", orvane::milliseconds(pause)), ("probeEveryMs", orvane::milliseconds(kProbeInterval)));
  bool sawDown = false;
  for (int64_t left = pause.value; left > 0;) {
    auto probing = beaconServerAnswers(lc, kProbeInterval);
    const BeaconProbe heard = co_await probing;
    if (heard.answered && (sawDown || heard.cameBack)) {
      SVP_INFO("A beacon server answers again, syncing now", topics = "vp_main");
      co_return;
    }
    sawDown = sawDown || !heard.answered;
    const orvane::Duration step{std::min(left, kProbeInterval.value)};
    co_await orvane::sleepAsync(step);
    left -= step.value;
  }
}

bool restoredCheckpoint(const LightClientEngine& lc) {
  return lc.lcStore && lc.lcStore->kind() != beacon_chain::LCF::None;
}

}  // namespace

void announceAnchor(const LightClientEngine& lc, const VerifiedProxyConf& config) {
  const bool restored = restoredCheckpoint(lc);
  if (restored && lc.trustedBlockRoot) {
    return;
  } else if (restored) {
    SVP_NOTICE("Light client starts from the stored checkpoint", topics = "vp_main",
               ("checkpointSlot", getLCFinalizedSlot(lc)));
  } else if (lc.trustedBlockRoot) {
    SVP_NOTICE("Light client starts from the trusted block root", topics = "vp_main",
               ("trustedBlockRoot", utils::to0xHex(lc.trustedBlockRoot->data)));
  } else {
    throw ProxyError(config.dataDir ? "no stored checkpoint in " + config.dataDir.value() +
                                          " and no --trusted-block-root: give a finalized beacon block root"
                                    : std::string("no stored checkpoint (no --data-dir) and no --trusted-block-root: "
                                                  "give a finalized beacon block root"));
  }
}

orvane::Future<void> announceChosenAnchor(LightClientEngineRef lc) {
  if (!restoredCheckpoint(*lc) || !lc->trustedBlockRoot) co_return;
  const std::string root = utils::to0xHex(lc->trustedBlockRoot->data);
  auto choosing = preferNewerAnchor(lc);
  const AnchorChoice c = co_await choosing;
  if (c.usedRoot) {
    SVP_NOTICE("Light client starts from the trusted block root, newer than the stored checkpoint", topics = "vp_main",
               ("trustedBlockRoot", root), ("rootSlot", c.rootSlot.value()), ("checkpointSlot", c.checkpointSlot));
  } else if (c.rootSlot) {
    SVP_NOTICE("Light client starts from the stored checkpoint, newer than the trusted block root's block",
               topics = "vp_main", ("checkpointSlot", c.checkpointSlot), ("trustedBlockRoot", root),
               ("rootSlot", c.rootSlot.value()));
  } else {
    SVP_NOTICE("Light client starts from the stored checkpoint, the trusted block root's block unknown",
               topics = "vp_main", ("checkpointSlot", c.checkpointSlot), ("trustedBlockRoot", root),
               ("err", c.rootError));
  }
}

orvane::Future<void> syncRounds(LightClientEngineRef lc, std::vector<BeaconApiRestClientRef> beaconClients,
                                bool peerToPeer, OpStackEngineRef op) {
  // A failure is retried soon, and once it repeats is said once and
  // retried at a slower pace.
  try {
    SyncFailures failures, opFailures;
    const size_t restBeacons = beaconClients.size();
    for (;;) {
      auto synced = co_await syncOnce(lc);
      const auto now = std::chrono::steady_clock::now();
      bool outOfReach = false;
      if (synced) {
        failures.succeeded();
      } else {
        outOfReach = serversOutOfReach(synced.error());
        const ErrorTuple& e = synced.error();
        if (failures.failed(e, now)) {
          // The REST servers are registered first, in their order: one
          // that failed is named, as the execution servers' lines do.
          if (e.backendIdx >= 0 && static_cast<size_t>(e.backendIdx) < restBeacons)
            SVP_ERROR("LC sync failed", topics = "vp_main", ("err", e.errMsg),
                      ("url", strelko::logUrl(beaconClients[static_cast<size_t>(e.backendIdx)]->url)));
          else SVP_ERROR("LC sync failed", topics = "vp_main", ("err", e.errMsg));
        }
        // Servers that are no beacon REST servers do not become ones,
        // nor plain-text servers TLS ones: with every configured one
        // such, the start ends.
        if (!failures.everSucceeded && !peerToPeer && restBeacons > 0 &&
            std::all_of(beaconClients.begin(), beaconClients.end(),
                        [](const auto& c) { return !c->unusable.empty(); })) {
          std::string why;
          for (const auto& c : beaconClients) why += (why.empty() ? "" : "; ") + c->unusable;
          throw ProxyError(why);
        }
      }
      if (op) {
        auto anchored = co_await opSyncOnce(op, lc->engine);
        // Said once while it repeats, as the light client's failures are.
        if (anchored) opFailures.succeeded();
        else if (opFailures.failed(anchored.error(), std::chrono::steady_clock::now()))
          SVP_ERROR("OP sync failed", topics = "vp_main", ("err", anchored.error().errMsg));
      }
      auto waiting = waitForNextRound(lc, nextRoundIn(*lc, failures), outOfReach);
      co_await waiting;
    }
  } catch (const orvane::CancelledError&) {
    SVP_DEBUG("proxy loop cancelled", topics = "vp_main");
    throw;
  }
}

}  // namespace verified_proxy

// The node's start and stop: its sockets, its background tasks and their
// end.

#include "beacon_chain/networking/eth2_node.hpp"

#include <cerrno>
#include <exception>

#include "beacon_chain/networking/eth2_discovery.hpp"
#include "eth/p2p/discoveryv5/protocol.hpp"
#include "orvane/transports/common.hpp"
#include "strelko/async_errors.hpp"
#include "strelko/log.hpp"
#include "zeze2r/switch/switch.hpp"

namespace beacon_chain {

void onPeerCountChanged(Eth2Node& node) {
  const int64_t length = node.poolRef()->len();
  SVP_TRACE("Number of peers has been changed", topics = "networking", ("length", length));
  networkingMetrics().peers->set(static_cast<double>(length));
}

Future<void> startListening(Eth2Node* node) {
  if (node->discoveryEnabled) {
    try {
      eth::discv5::open(node->discoveryRef());
    } catch (const orvane::TransportOsError& e) {
      // An address of no interface here cannot be bound whatever the port.
      if (e.code == orvane::OSErrorCode(EADDRNOTAVAIL)) {
        SVP_FATAL("Failed to start discovery service. The listen address is not an address of this machine",
                  topics = "networking", ("exc", e.message()));
      } else {
        SVP_FATAL("Failed to start discovery service. UDP port may be already in use", topics = "networking",
                  ("exc", e.message()));
      }
      throw NodeListenError(std::string(e.message()));
    } catch (const results::CatchableError& e) {
      SVP_FATAL("Failed to start discovery service. UDP port may be already in use", topics = "networking",
                ("exc", e.message()));
      throw NodeListenError(std::string(e.message()));
    }
  }
  std::string failure;
  bool failed = false;
  std::exception_ptr cancelled;
  try {
    auto starting = node->switchRef()->start();
    co_await starting;
  } catch (const orvane::CancelledError&) {
    cancelled = std::current_exception();
  } catch (const results::CatchableError& e) {
    failed = true;
    failure = e.message();
  }
  if (cancelled) {
    // A stop request, not a port problem. A switch cut short in its start
    // counts as not started, so the node's stop would pass over the
    // listeners it has bound already: they close here.
    auto stopping = node->switchRef()->stop();
    co_await orvane::noCancel(stopping);
    std::rethrow_exception(cancelled);
  }
  if (failed) {
    SVP_FATAL("Failed to start ZezE2R transport. TCP/QUIC port may be already in use", topics = "networking",
              ("exc", failure));
    throw NodeListenError(failure);
  }
}

namespace {

// Whether the record's "eth2" field names the fork digest discovery looks
// for.
bool ofOwnFork(const Eth2Node& node, const eth::enr::Record& record) {
  const eth::enr::Field* f = eth::enr::getField(record, "eth2");
  if (f == nullptr || f->kind != eth::enr::FieldKind::kBytes || f->bytes.size() != 16) return false;
  const auto& digest = node.lookupForkId().fork_digest.data;
  return std::equal(digest.begin(), digest.end(), f->bytes.begin());
}

}  // namespace

Future<void> start(Eth2Node* node) {
  node->poolRef()->peerCounter = [node] { onPeerCountChanged(*node); };
  for (int i = 0; i < connWorkerCount; ++i) node->connWorkers.push_back(connectWorker(node, i));
  if (node->discoveryEnabled) {
    eth::discv5::start(node->discoveryRef());
    node->discoveryLoopFut = runDiscoveryLoop(node);
    strelko::traceAsyncErrors(node->discoveryLoopFut);
    // Bootstrap records of this fork that take connections are dialled at
    // once: the discovery loop would reach them only after a lookup.
    for (const auto& record : node->discoveryRef()->bootstrapRecords) {
      if (!ofOwnFork(*node, record)) continue;
      auto addr = toPeerAddr(record);
      if (!addr || !checkPeer(*node, addr.value()) || node->dialPending(addr.value().peerId)) continue;
      co_await queueDial(node, std::move(addr.value()));
    }
  } else {
    const std::vector<eth::enr::Record> records =
        node->discoveryRef() ? node->discoveryRef()->bootstrapRecords : std::vector<eth::enr::Record>{};
    SVP_NOTICE("Discovery disabled; trying bootstrap nodes", topics = "networking", ("nodes", records.size()));
    for (const auto& record : records) {
      auto addr = toPeerAddr(record);
      if (!addr) continue;
      auto added = node->connQueue->addLast(std::move(addr.value()));
      co_await added;
    }
  }
  node->peerPingerHeartbeatFut = peerPingerHeartbeat(node);
  node->peerTrimmerHeartbeatFut = peerTrimmerHeartbeat(node);
}

namespace {

bool discoveryOpen(const eth::discv5::Protocol& d) { return d.layer || (d.transp && !orvane::closed(d.transp)); }

}  // namespace

Future<void> stop(Eth2Node* node) {
  std::vector<orvane::AnyFuture> parts;
  if (node->switchRef() && node->switchRef()->isStarted()) parts.emplace_back(node->switchRef()->stop());
  for (const Future<void>* loop : {&node->peerPingerHeartbeatFut, &node->peerTrimmerHeartbeatFut})
    if (*loop) parts.emplace_back(orvane::cancelAndWait(*loop));
  // The workers and the discovery loop end with the rest, so that no dial
  // or lookup runs on after the node has stopped.
  std::vector<orvane::AnyFuture> tasks(node->connWorkers.begin(), node->connWorkers.end());
  if (node->discoveryLoopFut) tasks.emplace_back(node->discoveryLoopFut);
  if (!tasks.empty()) parts.emplace_back(orvane::cancelAndWait(tasks));
  if (node->discoveryEnabled && node->discoveryRef() && discoveryOpen(*node->discoveryRef()))
    parts.emplace_back(eth::discv5::closeWait(node->discoveryRef()));
  auto all = orvane::allFutures(parts);
  auto bounded = orvane::withTimeout(all, nodeStopTimeout);
  const bool inTime = co_await bounded;
  if (!inTime) {
    std::vector<std::string> errors;
    for (const auto& f : parts)
      if (f.failed() && f.errorObject() != nullptr) errors.push_back(std::string(f.errorObject()->message()));
    SVP_TRACE("Eth2Node.stop(): timeout reached", topics = "networking", ("timeout", orvane::toString(nodeStopTimeout)),
              ("futureErrors", errors));
  }
}

}  // namespace beacon_chain

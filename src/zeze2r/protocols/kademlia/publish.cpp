#include "zeze2r/protocols/kademlia/publish.hpp"

#include <algorithm>

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"
#include "zeze2r/protocols/kademlia/rpc.hpp"

namespace zeze2r::kademlia {

using orvane::CancelledError;
using orvane::Future;
using results::err;
using results::ok;

namespace {

bool reachedWrite(const SendError& e) { return e.stage == SendStage::writeStage || e.stage == SendStage::readStage; }

void countSent(size_t bytes) {
  kadMetrics().messagesSent->inc(1, {"addProvider"});
  kadMetrics().messageBytesSent->inc(static_cast<double>(bytes), {"addProvider"});
}

std::vector<std::vector<PeerId>> batches(const std::vector<PeerId>& peers, int64_t alpha) {
  std::vector<std::vector<PeerId>> out;
  if (alpha <= 0) return out;
  for (size_t i = 0; i < peers.size(); i += static_cast<size_t>(alpha))
    out.emplace_back(peers.begin() + static_cast<std::ptrdiff_t>(i),
                     peers.begin() + static_cast<std::ptrdiff_t>(std::min(peers.size(), i + static_cast<size_t>(alpha))));
  return out;
}

std::vector<orvane::AnyFuture> anyOf(const std::vector<Future<AddProviderResult>>& futs) {
  return std::vector<orvane::AnyFuture>(futs.begin(), futs.end());
}

}  // namespace

Future<AddProviderResult> dispatchAddProvider(KadDHTRef kad, PeerId peer, Key key) {
  co_await orvane::raises<CancelledError>();
  co_await kad->rpcSem->acquire();
  RpcSlot slot{kad->rpcSem};
  auto sw = kad->switchRef();
  if (!sw) co_return err(std::string("waitStage: switch gone"));
  std::vector<MultiAddress> addrs = sw->peerStore->book<AddressBook>()[peer];
  Message msg;
  msg.msgType = MessageType::addProvider;
  msg.key = std::move(key);
  msg.providerPeers.push_back(toPeer(*sw->peerInfo));
  const std::vector<uint8_t> encoded = encode(msg, kad->config.hideConnectionStatus);

  if (kad->config.providerRejection) {
    SendResult res = co_await sendRequest(kad->msgSender, peer, std::move(addrs), encoded, kad->config.timeout);
    if (res.isOk() || reachedWrite(res.error())) countSent(encoded.size());
    if (res.isOk()) {
      auto reply = decode(res.value());
      if (reply.isErr() || !reply.value().providerStatus) co_return ok(AddProviderStatus::accepted);
      co_return ok(*reply.value().providerStatus);
    }
    // Written but no answer read: peers that never answer count as accepting.
    if (res.error().stage == SendStage::readStage) co_return ok(AddProviderStatus::accepted);
    co_return err(res.error().text());
  }
  auto res = co_await sendMessage(kad->msgSender, peer, std::move(addrs), encoded, kad->config.timeout);
  if (res.isOk() || reachedWrite(res.error())) countSent(encoded.size());
  if (res.isErr()) co_return err(res.error().text());
  co_return ok(AddProviderStatus::accepted);
}

std::vector<Future<AddProviderResult>> sendBatch(const KadDHTRef& kad, const std::vector<PeerId>& peers,
                                                 const Key& key) {
  std::vector<Future<AddProviderResult>> out;
  for (const PeerId& p : peers) out.push_back(dispatchAddProvider(kad, p, key));
  return out;
}

Future<void> storeProviderAt(KadDHTRef kad, std::vector<PeerId> peers, Key key) {
  co_await orvane::raises<CancelledError>();
  const KadDHTConfig& cfg = kad->config;
  if (!cfg.providerRejection) {
    peers.resize(std::min<size_t>(peers.size(), static_cast<size_t>(std::max<int64_t>(cfg.replication, 0))));
    for (const auto& batch : batches(peers, cfg.alpha))
      co_await orvane::allFuturesWaitOrTimeout(anyOf(sendBatch(kad, batch, key)), cfg.timeout);
    co_return;
  }
  int64_t accepted = 0;
  for (const auto& batch : batches(peers, cfg.alpha)) {
    if (accepted >= cfg.replication) break;
    auto futs = sendBatch(kad, batch, key);
    co_await orvane::allFuturesWaitOrTimeout(anyOf(futs), cfg.timeout + orvane::Duration{cfg.timeout.value / 4});
    int64_t yes = 0, no = 0;
    for (const auto& f : futs) {
      if (!f.completed() || f.value().isErr()) continue;
      (f.value().value() == AddProviderStatus::accepted ? yes : no) += 1;
    }
    accepted += yes;
    if (yes == 0 && no == static_cast<int64_t>(batch.size())) {
      kadMetrics().providerSpilloverRounds->inc();
      SVP_DEBUG("ADD_PROVIDER batch fully rejected, spilling over", topics = "kad-dht provider", ("key", shortLog(key)),
                ("batchSize", static_cast<int64_t>(batch.size())));
    }
  }
}

}  // namespace zeze2r::kademlia

#include "zeze2r/services/identify_pusher.hpp"

#include <algorithm>

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/utils/future.hpp"

namespace zeze2r {

namespace {

constexpr const char* kTopics = "zeze2r identifypusher";

// Takes a finished send out of the service's list, when it is still there.
void forgetSend(orvane::RcObject*, void* udata) {
  auto* entry = static_cast<std::pair<std::weak_ptr<IdentifyPusher>, orvane::FutureBase*>*>(udata);
  if (auto self = entry->first.lock()) {
    auto& list = self->ongoingSend;
    auto it = std::find_if(list.begin(), list.end(), [&](const Future<void>& f) { return f.get() == entry->second; });
    if (it != list.end()) {
      *it = std::move(list.back());
      list.pop_back();
    }
  }
  delete entry;
}

}  // namespace

void IdentifyPusher::setup(const HostViewRef& sw) {
  peerStore = sw->peerStore();
  host = sw;
  peerInfo = sw->peerInfo();
  std::weak_ptr<IdentifyPusher> weak = weak_from_this();
  identifyPush = IdentifyPush::create([weak](IdentifyInfo info) -> Future<void> {
    co_await orvane::raises<orvane::CancelledError>();
    const IdentifyPusherRef self = weak.lock();
    if (self) co_await self->onIncomingPush(std::move(info));
  });
  try {
    sw->mount(LPProtocolRef(identifyPush.get()));
  } catch (const LPError& e) {
    throw ServiceSetupError("IdentifyPusher could not mount IdentifyPush. Reason: " + std::string(e.message()));
  }
}

void IdentifyPusher::updatePushSet(const PeerId& peerId, const std::vector<std::string>& protos) {
  if (std::find(protos.begin(), protos.end(), IdentifyPushCodec) != protos.end()) pushPeers.insert(peerId);
  else pushPeers.erase(peerId);
}

Future<void> IdentifyPusher::start(const HostViewRef& swRef) {
  co_await orvane::raises<orvane::CancelledError>();
  const HostViewRef sw = swRef;
  if (started) co_return;
  started = true;
  std::weak_ptr<IdentifyPusher> weak = weak_from_this();
  onPeerInfoUpdated = makePeerInfoObserver([weak](const PeerInfoRef&) {
    if (auto self = weak.lock()) self->broadcast();
  });
  addObserver(*peerInfo, onPeerInfoUpdated);
  onIdentifiedHandler = makePeerEventHandler([weak](const PeerId& peerId, const PeerEvent&) -> Future<void> {
    if (auto self = weak.lock()) self->updatePushSet(peerId, self->peerStore->book<ProtoBook>()[peerId]);
    co_return;
  });
  onLeftHandler = makePeerEventHandler([weak](const PeerId& peerId, const PeerEvent&) -> Future<void> {
    if (auto self = weak.lock()) self->pushPeers.erase(peerId);
    co_return;
  });
  sw->addPeerEventHandler(onIdentifiedHandler, PeerEventKind::Identified);
  sw->addPeerEventHandler(onLeftHandler, PeerEventKind::Left);
}

Future<void> IdentifyPusher::stop(const HostViewRef& swRef) {
  co_await orvane::raises<orvane::CancelledError>();
  const HostViewRef sw = swRef;
  const IdentifyPusherRef self = shared_from_this();
  if (!started) co_return;
  started = false;
  if (onIdentifiedHandler) {
    sw->removePeerEventHandler(onIdentifiedHandler, PeerEventKind::Identified);
    onIdentifiedHandler = nullptr;
  }
  if (onLeftHandler) {
    sw->removePeerEventHandler(onLeftHandler, PeerEventKind::Left);
    onLeftHandler = nullptr;
  }
  if (onPeerInfoUpdated) {
    removeObserver(*peerInfo, onPeerInfoUpdated);
    onPeerInfoUpdated = nullptr;
  }
  const std::vector<Future<void>> sends = std::exchange(ongoingSend, {});
  co_await orvane::allFutures(cancelAll(sends));
  pushPeers.clear();
}

void IdentifyPusher::broadcast() {
  if (!started) return;
  const std::vector<PeerId> snapshot(pushPeers.begin(), pushPeers.end());
  for (const PeerId& peer : snapshot) {
    Future<void> send = sendOne(peer);
    ongoingSend.push_back(send);
    auto* entry = new std::pair<std::weak_ptr<IdentifyPusher>, orvane::FutureBase*>(weak_from_this(), send.get());
    orvane::addCallback(send, orvane::InternalAsyncCallback{&forgetSend, nullptr, entry});
  }
}

Future<void> IdentifyPusher::sendOne(PeerId peerId) {
  co_await orvane::raises<orvane::CancelledError>();
  const IdentifyPusherRef self = shared_from_this();
  MuxerRef muxer;
  if (const HostViewRef sw = host.lock()) muxer = sw->selectMuxer(peerId);
  if (!muxer) co_return;
  ConnectionRef stream;
  bool pushed = false;
  std::exception_ptr cancelled;
  try {
    stream = co_await muxer->newStream();
    if (!stream) {
      SVP_TRACE("could not open new stream", topics = kTopics, ("peerId", shortLog(peerId)));
    } else if (co_await MultistreamSelect::select(stream, std::string(IdentifyPushCodec))) {
      co_await push(peerInfo, stream);
      pushed = true;
    }
  } catch (const orvane::CancelledError&) {
    cancelled = std::current_exception();
  } catch (const MuxerError& e) {
    SVP_TRACE("failed to open stream for identify push", topics = kTopics, ("peerId", shortLog(peerId)),
              ("description", std::string(e.message())));
  } catch (const MultiStreamError& e) {
    SVP_TRACE("multistream negotiation failed for identify push", topics = kTopics, ("peerId", shortLog(peerId)),
              ("description", std::string(e.message())));
  } catch (const LPStreamError& e) {
    SVP_TRACE("stream error during identify push", topics = kTopics, ("peerId", shortLog(peerId)),
              ("description", std::string(e.message())));
  }
  if (stream) {
    const Future<void> ending = pushed ? stream->closeWithEOF() : stream->resetStream();
    co_await orvane::noCancel(ending);
  }
  if (cancelled) std::rethrow_exception(cancelled);
}

Future<void> IdentifyPusher::onIncomingPush(IdentifyInfo info) {
  co_await orvane::raises<orvane::CancelledError>();
  if (!started) co_return;
  updatePeerInfo(*peerStore, info);
  updatePushSet(info.peerId, info.protos);
}

}  // namespace zeze2r

#pragma once
// A switch service that keeps connected peers up to date with this host's
// identify record: each change the local PeerInfo announces is pushed over
// "/ipfs/id/push/1.0.0" to the connected peers that support it (the push
// set), and the records peers push here are stored in the peer store while
// the service runs. A send never dials: a peer without a connection is
// skipped.

#include <unordered_set>
#include <vector>

#include "zeze2r/switch/host_view.hpp"
#include "zeze2r/switch/identify.hpp"

namespace zeze2r {

class IdentifyPusher;
using IdentifyPusherRef = std::shared_ptr<IdentifyPusher>;

class IdentifyPusher final : public Service, public std::enable_shared_from_this<IdentifyPusher> {
 public:
  IdentifyPushRef identifyPush;
  std::unordered_set<PeerId> pushPeers;
  bool started = false;
  std::vector<Future<void>> ongoingSend;
  std::weak_ptr<HostView> host;  // the host owns its services
  PeerStoreRef peerStore;
  PeerInfoRef peerInfo;
  PeerEventHandler onIdentifiedHandler;
  PeerEventHandler onLeftHandler;
  PeerInfoObserver onPeerInfoUpdated;

  static IdentifyPusherRef create() { return IdentifyPusherRef(new IdentifyPusher()); }

  // Mounts IdentifyPush. Raises: ServiceSetupError ("IdentifyPusher could
  // not mount IdentifyPush. Reason: ...").
  void setup(const HostViewRef& sw) override;
  orvane::Future<void> start(const HostViewRef& sw) override;
  // Cancels the sends under way and waits for them.
  orvane::Future<void> stop(const HostViewRef& sw) override;

  // Starts one send per peer of the push set; waits for none.
  void broadcast();
  // Pushes the local record to one peer. Raises: CancelledError.
  orvane::Future<void> sendOne(PeerId peerId);
  // Raises: CancelledError.
  orvane::Future<void> onIncomingPush(IdentifyInfo info);

 private:
  IdentifyPusher() = default;
  void updatePushSet(const PeerId& peerId, const std::vector<std::string>& protos);
};

}  // namespace zeze2r

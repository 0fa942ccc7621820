#pragma once
// The answering side of the hole-punch exchange: answers a Connect with
// this host's addresses, waits for Sync and dials the peer's addresses at
// once, while accepting the peer's own dials.
//
// Loop thread only.

#include <memory>

#include "orvane/time.hpp"
#include "zeze2r/protocols/connectivity/dcutr/core.hpp"
#include "zeze2r/stream/protocol.hpp"
#include "zeze2r/switch/host_view.hpp"

namespace zeze2r::dcutr {

class Dcutr;
using DcutrRef = Ref<Dcutr>;

class Dcutr : public LPProtocol {
 public:
  std::weak_ptr<HostView> sw;  // the switch holds the protocol
  orvane::Duration connectTimeout;
  int64_t maxDialableAddrs = 8;
  bool allowNonPublicCandidates = false;  // see DcutrClient

  static DcutrRef create(const HostViewRef& sw, orvane::Duration connectTimeout, int64_t maxDialableAddrs,
                         bool allowNonPublicCandidates = false);

 private:
  Dcutr() = default;
};

}  // namespace zeze2r::dcutr

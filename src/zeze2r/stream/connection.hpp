#pragma once
// Connection: the LPStream that knows whom it talks to (peer id, observed
// and local addresses, negotiated protocol, the transport's direction) and
// closes itself after a configured time without data. Every concrete
// stream of the stack derives from it.
//
// The inactivity monitor: with a positive `timeout`, initStream starts a
// task that wakes every `timeout`; data moved since the previous check
// (`activity`, set by the concrete streams) keeps the connection for one
// more period, so an idle connection is found between one and two periods
// after its last activity, counted in zeze2r_stream_timeouts, and handed to
// `timeoutHandler` (by default: closed). The monitor then ends.

#include <functional>
#include <optional>
#include <string>

#include "orvane/time.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/stream/lpstream.hpp"

namespace zeze2r {

inline constexpr orvane::Duration DefaultConnectionTimeout{300LL * 1'000'000'000};  // 5 minutes

class Connection;
using ConnectionRef = Ref<Connection>;

class Connection : public LPStream {
 public:
  static constexpr const char* kClassName = "Connection";

  bool activity = false;      // data moved since the monitor's last check
  orvane::Duration timeout;   // monitored only when positive
  Future<void> timerTaskFut;  // the monitor, or none
  // Called once when the timeout expires; its future never fails.
  std::function<Future<void>()> timeoutHandler;
  PeerId peerId;
  std::optional<MultiAddress> observedAddr;
  std::optional<MultiAddress> localAddr;
  std::string protocol;                    // negotiated on this stream
  Direction transportDir = Direction::In;  // of the transport beneath

  void initStream() override;
  Future<void> closeImpl() override;
  // The connection this one is layered on, or none at the bottom of the
  // chain. The base is abstract: a class without it must not be asked.
  virtual ConnectionRef getWrapped();
  // The short peer id, ":", the object id.
  std::string shortLog() const override;

 protected:
  Connection() = default;
  void connectionInitStream();
  Future<void> connectionCloseImpl();
};

}  // namespace zeze2r

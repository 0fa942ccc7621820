#pragma once
// An in-memory datagram link between the endpoints of one test, on the
// test clock. Every datagram an engine sends is held instead of reaching a
// socket and is handed, on the next turn of the loop, to the endpoint bound
// to its destination port, as the receive path would hand it over. Time
// stands still: the test moves it (pass, runUntil), so a wait for time to
// pass costs none and a timer fires exactly when it falls due.
//
// While a link lives the real loop waits (httptest::loopUntil, run) would
// never wake: drive everything through the link.

#include <sys/socket.h>

#include <deque>
#include <functional>
#include <vector>

#include "orvane/loop.hpp"
#include "orvane/time.hpp"
#include "quic_engine/endpoint.hpp"
#include "quic_engine/fixture.hpp"

namespace quic_engine {

class DatagramLink {
 public:
  DatagramLink() {
    current() = this;
    orvane::detail::setTestClockForTesting(true);
    setDefaultSendMmsg(&capture);
  }
  ~DatagramLink() {
    // A delivery still queued names this link: it runs before the link goes.
    if (scheduled_) pass(orvane::Duration(0));
    setDefaultSendMmsg(loopbackOnlySend);
    orvane::detail::setTestClockForTesting(false);
    current() = nullptr;
  }
  DatagramLink(const DatagramLink&) = delete;
  DatagramLink& operator=(const DatagramLink&) = delete;

  // Datagrams to `ep`'s port reach it through the link.
  void attach(const QuicEndpointRef& ep) { endpoints_.push_back(ep); }

  // Lets `d` of virtual time pass; datagrams and timers due on the way run.
  void pass(orvane::Duration d) { orvane::detail::advanceTestClockForTesting(d); }

  // Moves the clock a millisecond at a time until `done` holds, for at
  // most `maxMs` of virtual time. Whether it holds.
  template <class F>
  bool runUntil(F done, int maxMs = 60000) {
    pass(orvane::Duration(0));
    for (int i = 0; i < maxMs && !done(); ++i) pass(orvane::milliseconds(1));
    return done();
  }
  template <class T>
  T run(orvane::Future<T> f, int maxMs = 60000) {
    runUntil([&] { return f.finished(); }, maxMs);
    EXPECT_TRUE(f.finished());
    return f.value();
  }
  std::vector<uint8_t> readAll(const StreamRef& s) {
    return quic_engine::readAll(s, [this](const auto& f) { runUntil([&] { return f.finished(); }); });
  }
  // A datagram no engine would write, from `from` to the endpoint on
  // `toPort`, delivered on the next turn.
  void inject(orvane::TransportAddress from, uint16_t toPort, std::vector<uint8_t> bytes) {
    hold(Held{toPort, from, std::move(bytes)});
  }
  // Datagrams sent from a socket bound to a port for which this holds are
  // lost on the way.
  std::function<bool(uint16_t fromPort)> lose;

 private:
  struct Held {
    uint16_t toPort = 0;
    orvane::TransportAddress from;
    std::vector<uint8_t> bytes;
  };
  std::vector<QuicEndpointRef> endpoints_;
  std::deque<Held> held_;
  bool scheduled_ = false;

  void hold(Held h) {
    held_.push_back(std::move(h));
    if (!scheduled_) {
      scheduled_ = true;
      orvane::callSoon([](orvane::RcObject*, void* self) { static_cast<DatagramLink*>(self)->deliver(); }, this);
    }
  }

  static DatagramLink*& current() {
    static DatagramLink* link = nullptr;
    return link;
  }
  static uint16_t portOf(const sockaddr* sa) {
    return ntohs(sa->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(sa)->sin_port
                                          : reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  }

  // Takes the datagrams in place of the system call; each one must be for
  // loopback, as on the real path.
  static int capture(int fd, mmsghdr* msgs, unsigned count, int) {
    DatagramLink* link = current();
    sockaddr_storage own{};
    socklen_t ownLen = sizeof(own);
    if (link == nullptr || ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0) {
      ADD_FAILURE() << "datagram sent with no link";
      errno = EBADF;
      return -1;
    }
    for (unsigned i = 0; i < count; ++i) {
      const auto* to = static_cast<const sockaddr*>(msgs[i].msg_hdr.msg_name);
      if (!isLoopback(to)) {
        ADD_FAILURE() << "QUIC datagram to a non-loopback address";
        errno = EPERM;
        return int(i) > 0 ? int(i) : -1;
      }
      const uint16_t fromPort = portOf(reinterpret_cast<const sockaddr*>(&own));
      if (link->lose && link->lose(fromPort)) continue;
      Held h;
      h.toPort = portOf(to);
      // A loopback datagram comes from the loopback address of the family
      // it was sent in.
      h.from = orvane::initTAddress(to->sa_family == AF_INET ? "127.0.0.1" : "::1", fromPort);
      for (size_t k = 0; k < msgs[i].msg_hdr.msg_iovlen; ++k) {
        const auto& v = msgs[i].msg_hdr.msg_iov[k];
        const auto* b = static_cast<const uint8_t*>(v.iov_base);
        h.bytes.insert(h.bytes.end(), b, b + v.iov_len);
      }
      link->hold(std::move(h));
    }
    return int(count);
  }

  // Hands each held datagram to its endpoint, then lets the engines that
  // received something run their pass, as after one burst of the socket.
  void deliver() {
    scheduled_ = false;
    std::deque<Held> now;
    now.swap(held_);
    std::vector<std::pair<QuicEndpointRef, QuicEndpoint::Routed>> touched;
    for (auto& h : now) {
      for (auto& ep : endpoints_) {
        if (ep->stopped() || ep->localAddress().port != h.toPort) continue;
        auto r = ep->routeDatagram(h.bytes, ep->localAddress(), h.from);
        touched.emplace_back(ep, r);
      }
    }
    for (auto& [ep, r] : touched) {
      if (r.client && ep->clientContext()) ep->clientContext()->processWhenReady();
      if (r.server && ep->serverContext()) ep->serverContext()->processWhenReady();
    }
  }
};

}  // namespace quic_engine

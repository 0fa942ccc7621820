#pragma once
// A mapping library for the port-mapping front made of this program's own
// gateway clients: UPnP (miniupnpc) for the UPnP filter, NAT-PMP (libnatpmp,
// RFC 6886) for the PCP filter, since no PCP client exists here, and UPnP
// then NAT-PMP for Any. A thread of its own makes, renews and withdraws the
// forwardings and reports them through the front's callback; gateways are
// found as GatewayDiscovery says.
//
// Threads: the front's calls come from the loop thread and only queue work
// under the lock; the worker owns its gateway clients and runs the
// callbacks without holding the lock.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "eth/net/nat.hpp"
#include "eth/net/plum/plum_mapping.hpp"

namespace eth::net::plum {

class GatewayBackend final : public MappingBackend {
 public:
  // How often held forwardings are asked for again (tests shorten it).
  explicit GatewayBackend(std::chrono::milliseconds renewInterval = std::chrono::minutes(20));
  ~GatewayBackend() override;

  int start(const PlumSettings& settings) override;
  // Withdraws every forwarding, reports each mapping Destroyed and ends the
  // thread.
  int stop() override;
  int createMapping(const PlumRequest& request, PlumCallback callback) override;
  void destroyMapping(int id) override;
  PlumState state(int id) override;

 private:
  struct Entry {
    PlumRequest request;
    PlumCallback callback = nullptr;
    PlumState state = PlumState::Pending;
  };
  void run();
  // Asks the gateway; fills the granted port, host and protocol.
  PlumState attempt(PlumRequest& r, NatClients& clients) const;
  static void withdraw(const PlumRequest& r, NatClients& clients);

  std::mutex m_;
  std::condition_variable cv_;
  std::thread worker_;
  bool running_ = false;
  bool quit_ = false;
  PlumSettings settings_;
  std::chrono::milliseconds interval_;
  std::map<int, Entry> entries_;
  std::deque<int> creates_;
  std::deque<int> destroys_;
  int lastId_ = 0;
};

// The process's gateway backend.
GatewayBackend& gatewayBackend();

}  // namespace eth::net::plum

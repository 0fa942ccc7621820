#pragma once
// Port forwarding on the gateway that getExternalIP found: one pass over the
// node's ports, the table of forwardings made, the renewal thread that
// repeats the pass every 20 minutes, and the exit procedure that stops the
// thread and deletes the forwardings.
//
// Threads: redirectPorts and stopNatThread run on the main thread (the
// forwarding table is theirs alone); the renewal thread owns a copy of the
// ports and the description, its own gateway clients, and shares only the
// strategy byte and the stop channel. Log topic "eth net nat".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eth/net/nat.hpp"
#include "results/results.hpp"

namespace eth::net {

enum class UPNPProtocol : uint8_t { TCP = 0, UDP = 1 };
const char* enumName(UPNPProtocol p) noexcept;
UPNPProtocol toUpnpProtocol(PortProtocol p) noexcept;

struct PortMappingRes {
  std::string externalPort;
  std::string internalClient;
  std::string internalPort;
  UPNPProtocol protocol = UPNPProtocol::TCP;
  std::string description;
  bool enabled = false;
  std::string remoteHost;
  uint64_t leaseDuration = 0;
};

// UPnP operations on a client whose gateway was selected.
results::Result<bool, NatError> addPortMapping(Miniupnp& c, const std::string& externalPort, UPNPProtocol protocol,
                                               const std::string& internalHost, const std::string& internalPort,
                                               const std::string& desc, int leaseDuration = 0,
                                               const std::string& remoteHost = "");
results::Result<PortMappingRes, NatError> getSpecificPortMapping(Miniupnp& c, const std::string& externalPort,
                                                                 UPNPProtocol protocol,
                                                                 const std::string& remoteHost = "");
results::Result<bool, NatError> deletePortMapping(Miniupnp& c, const std::string& externalPort, UPNPProtocol protocol,
                                                  const std::string& remoteHost = "");
// The lease text of a mapping entry: digits only, not empty.
results::Result<uint64_t, NatError> parseLeaseDuration(std::string_view text);

// Forwardings: (the node's port, the gateway's port).
using ForwardingList = std::vector<std::pair<PortSpec, PortSpec>>;

// One forwarding pass on the given clients under the current strategy; the
// forwarded ports in request order (empty when the strategy is neither upnp
// nor pmp), or none when a port failed. `made`, when given, receives every
// forwarding the gateway accepted in this pass, a failed one's too when its
// check failed after the gateway took it.
std::optional<std::vector<PortSpec>> doPortMapping(NatClients& clients, const std::vector<PortSpec>& ports,
                                                   const std::string& description, ForwardingList* made = nullptr);

// Forwards every port once on this thread's clients, records the
// forwardings, starts the renewal thread and registers stopNatThread at
// process exit. The forwarded ports in request order, or none.
std::optional<std::vector<PortSpec>> redirectPorts(const std::vector<PortSpec>& ports, const std::string& description);

// Stops the renewal thread and deletes the recorded forwardings (on clients
// of its own). Never raises; does nothing when nothing was forwarded.
void stopNatThread();

// The recorded forwardings, in the order they were made.
const ForwardingList& portMappings();
// Whether a renewal thread is running.
bool natThreadRunning();

// How often the renewal thread renews and how often it looks for the stop
// message (20 minutes and 1 second); tests shorten them.
struct RenewalTiming {
  std::chrono::milliseconds interval{std::chrono::minutes(20)};
  std::chrono::milliseconds step{std::chrono::seconds(1)};
};
void setRenewalTiming(RenewalTiming timing);

inline constexpr uint32_t kNatPmpLifetime = 3600;

}  // namespace eth::net

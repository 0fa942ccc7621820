/*
 * Forwards the node's ports on the gateway through UPnP or NAT-PMP, keeps the forwardings alive
 * and deletes them at exit. The first functions wrap miniupnpc calls and turn its return codes
 * into results. Above them, mapPorts is the single pass that both redirectPorts and the renewal
 * thread run. redirectPorts records (requested, external) pairs in gPortMapping and starts a
 * thread on a copy of that table. Stopping joins the thread before anything is deleted, since a
 * late renewal could put a deleted forwarding back.
 */
#include "eth/net/port_mapping.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "results/try.hpp"
#include "strelko/log.hpp"
#include "utils/base10.hpp"

namespace eth::net {

// The text is sent to the gateway as the protocol argument as well as logged, so it must stay
// exactly TCP or UDP.
const char* enumName(UPNPProtocol p) noexcept { return p == UPNPProtocol::TCP ? "TCP" : "UDP"; }
UPNPProtocol toUpnpProtocol(PortProtocol p) noexcept {
  return p == PortProtocol::TCP ? UPNPProtocol::TCP : UPNPProtocol::UDP;
}

namespace {

NatError upnpError(int code) { return NatError{NatErrorKind::upnp, code}; }

// Null tells miniupnpc that any remote host may connect. The pointer borrows from remoteHost and
// is good only while that string lives.
const char* remoteOrNull(const std::string& remoteHost) { return remoteHost.empty() ? nullptr : remoteHost.c_str(); }

}  // namespace

// Success is always ok(true), so the bool says nothing more; a failure keeps the nonzero miniupnpc
// code in the error.
results::Result<bool, NatError> addPortMapping(Miniupnp& c, const std::string& externalPort, UPNPProtocol protocol,
                                               const std::string& internalHost, const std::string& internalPort,
                                               const std::string& desc, int leaseDuration,
                                               const std::string& remoteHost) {
  const std::string lease = std::to_string(leaseDuration);
  const int r = UPNP_AddPortMapping(c.controlURL(), c.serviceType(), externalPort.c_str(), internalPort.c_str(),
                                    internalHost.c_str(), desc.c_str(), enumName(protocol), remoteOrNull(remoteHost),
                                    lease.c_str());
  if (r != 0) return results::err(upnpError(r));
  return results::ok(true);
}

results::Result<uint64_t, NatError> parseLeaseDuration(std::string_view text) {
  auto v = utils::Base10::decode<uint64_t>(text);
  if (!v) return results::err(NatError{NatErrorKind::badLease});
  return results::ok(v.value());
}

// Looks one entry up by external port, protocol and remote host. Those three are copied from the
// arguments into the result; the other fields come from the gateway's reply.
results::Result<PortMappingRes, NatError> getSpecificPortMapping(Miniupnp& c, const std::string& externalPort,
                                                                 UPNPProtocol protocol, const std::string& remoteHost) {
  // Most of these buffers are passed without a length, so their sizes must not shrink below what
  // miniupnpc expects to fill. The zero fill makes a field that is not written read as empty.
  char client[16] = {};
  char port[6] = {};
  char desc[80] = {};
  char enabled[4] = {};
  char lease[16] = {};
#if MINIUPNPC_API_VERSION >= 18
  const int r =
      UPNP_GetSpecificPortMappingEntryExt(c.controlURL(), c.serviceType(), externalPort.c_str(), enumName(protocol),
                                          remoteOrNull(remoteHost), client, port, desc, sizeof desc, enabled, lease);
#else
  const int r =
      UPNP_GetSpecificPortMappingEntry(c.controlURL(), c.serviceType(), externalPort.c_str(), enumName(protocol),
                                       remoteOrNull(remoteHost), client, port, desc, enabled, lease);
#endif
  if (r != 0) return results::err(upnpError(r));
  // strnlen bounds the read to the buffer even when the text has no terminating NUL.
  auto cut = [](const char* buf, size_t n) { return std::string(buf, strnlen(buf, n)); };
  PortMappingRes res;
  res.externalPort = externalPort;
  res.protocol = protocol;
  res.remoteHost = remoteHost;
  res.internalClient = cut(client, sizeof client);
  res.internalPort = cut(port, sizeof port);
  res.description = cut(desc, sizeof desc);
  const std::string en = cut(enabled, sizeof enabled);
  char* end = nullptr;
  const long e = std::strtol(en.c_str(), &end, 10);
  // The whole text must be a nonzero number: "1" gives true, while "0", "1x" and an empty text
  // give false.
  res.enabled = !en.empty() && end != nullptr && *end == '\0' && e != 0;
  // An unreadable lease fails the whole query, so mapPorts then counts the port as not forwarded.
  auto l = parseLeaseDuration(cut(lease, sizeof lease));
  SVP_TRY(l);
  res.leaseDuration = l.value();
  return results::ok(std::move(res));
}

results::Result<bool, NatError> deletePortMapping(Miniupnp& c, const std::string& externalPort, UPNPProtocol protocol,
                                                  const std::string& remoteHost) {
  const int r = UPNP_DeletePortMapping(c.controlURL(), c.serviceType(), externalPort.c_str(), enumName(protocol),
                                       remoteOrNull(remoteHost));
  if (r != 0) return results::err(upnpError(r));
  return results::ok(true);
}

namespace {

// One pass over (the node's port, the gateway's port to ask for) pairs.
std::optional<std::vector<PortSpec>> mapPorts(NatClients& clients, const ForwardingList& wanted,
                                              const std::string& description, ForwardingList* made) {
  // Both branches stop at the first port that fails and return none. With no client for the
  // current strategy the loops are skipped and the result is an empty list, which callers must
  // tell apart from none.
  std::vector<PortSpec> out;
  // made keeps what was forwarded even when the pass fails and out is lost. The renewal thread
  // passes null because it takes nothing back.
  auto note = [&](const PortSpec& requested, const PortSpec& external) {
    if (made) made->emplace_back(requested, external);
  };
  const NatStrategy s = strategy();
  if (s == NatStrategy::Upnp && clients.upnp) {
    Miniupnp& u = *clients.upnp;
    for (const auto& [p, ext] : wanted) {
      const std::string port = std::to_string(p.port);
      const UPNPProtocol proto = toUpnpProtocol(p.protocol);
      // UPnP uses the same port number on both sides, so ext is not consulted here. Lease 0 asks
      // for a mapping without expiry, which is why it has to be deleted explicitly at exit.
      if (auto r = addPortMapping(u, port, proto, u.lanAddr, port, description, 0); !r) {
        SVP_ERROR("UPnP port mapping", topics = "eth net nat", ("msg", results::textOf(r.error())), ("port", p.port));
        return std::nullopt;
      }
      // Noted before the check: the gateway has already accepted the mapping, so redirectPorts
      // must be able to delete it if the check fails.
      note(p, p);
      // A broken check is taken as a failed forwarding: the port is not
      // recorded and the next renewal tries it again.
      if (auto check = getSpecificPortMapping(u, port, proto); !check) {
        SVP_WARN("UPnP port mapping check failed", topics = "eth net nat", ("msg", results::textOf(check.error())),
                 ("port", p.port));
        return std::nullopt;
      }
      SVP_INFO("UPnP: added port mapping", topics = "eth net nat", ("externalPort", p.port), ("internalPort", p.port),
               ("protocol", enumName(proto)));
      out.push_back(p);
    }
  } else if (s == NatStrategy::Pmp && clients.npmp) {
    NatPmp& n = *clients.npmp;
    for (const auto& [p, ext] : wanted) {
      // The gateway may grant another port than the one asked for. If 30303 is requested and 40000
      // granted, the pair becomes (30303, 40000), and the next renewal asks for 40000 again.
      auto r = n.doMapping(ext.port, p.port, p.protocol, kNatPmpLifetime);
      if (!r) {
        SVP_ERROR("NAT-PMP port mapping", topics = "eth net nat", ("msg", results::textOf(r.error())),
                  ("port", p.port));
        return std::nullopt;
      }
      SVP_INFO("NAT-PMP: added port mapping", topics = "eth net nat", ("externalPort", r.value()),
               ("internalPort", p.port), ("protocol", enumName(p.protocol)));
      note(p, PortSpec{r.value(), p.protocol});
      out.push_back(PortSpec{r.value(), p.protocol});
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<PortSpec>> doPortMapping(NatClients& clients, const std::vector<PortSpec>& ports,
                                                   const std::string& description, ForwardingList* made) {
  ForwardingList wanted;
  for (const PortSpec& p : ports) wanted.emplace_back(p, p);
  return mapPorts(clients, wanted, description, made);
}

// ---- Forwarding table, renewal thread, exit procedure ----

namespace {

struct StopChannel {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
};

// The renewal thread's own copy of what it renews: each forwarding asks
// again for the node's port and the gateway port it was given, so that a
// NAT-PMP gateway that granted another port keeps the same forwarding.
struct RenewalArg {
  ForwardingList forwardings;
  std::string description;
};

ForwardingList gPortMapping;  // main thread only
// Must be joined before it is assigned again or destroyed, because std::thread calls
// std::terminate when a joinable thread is replaced or destroyed.
std::thread gNatThread;
StopChannel* gCloseChan = nullptr;  // open while a thread may run
std::atomic<bool> gThreadRunning{false};
RenewalTiming gTiming;
std::once_flag gAtExitOnce;

// Compares the requested port and protocol, not the port the gateway granted.
bool isRecorded(const PortSpec& p) {
  for (const auto& [k, v] : gPortMapping)
    if (k == p) return true;
  return false;
}

// Process signals (SIGINT, SIGTERM) stay with the main thread.
void ignoreSignalsInThread() {
  sigset_t all;
  if (sigfillset(&all) != 0) {
    std::printf("%s\n", std::strerror(errno));
    std::exit(1);
  }
  const int r = pthread_sigmask(SIG_BLOCK, &all, nullptr);
  // pthread_sigmask returns its error code instead of setting errno, hence strerror(r) here and
  // strerror(errno) above.
  if (r != 0) {
    std::printf("%s\n", std::strerror(r));
    std::exit(1);
  }
}

void repeatPortMapping(std::unique_ptr<RenewalArg> arg, StopChannel* chan, RenewalTiming timing) {
  ignoreSignalsInThread();
  auto lastUpdate = std::chrono::system_clock::now();
  const ForwardingList forwardings = std::move(arg->forwardings);
  const std::string description = std::move(arg->description);
  arg.reset();
  NatClients clients;  // this thread's own, closed when it ends
  // When no gateway is found the thread ends at once. It stays joinable and its channel stays
  // allocated until stopRenewalThread joins the one and frees the other.
  if (getExternalIPWith(clients, strategy(), true)) {
    std::unique_lock lock(chan->m);
    while (!chan->stop) {
      const auto now = std::chrono::system_clock::now();
      // The loop wakes about once per step and renews on the first wake at or after the interval:
      // with 20 minutes and 1 second, roughly 1200 wakes for each renewal.
      if (now >= lastUpdate + timing.interval) {
        // Gateway calls can be slow, so the lock is released to let stopRenewalThread set the flag
        // meanwhile.
        lock.unlock();
        (void)mapPorts(clients, forwardings, description, nullptr);
        lock.lock();
        lastUpdate = now;
        if (chan->stop) break;
      }
      // The predicate catches a stop that was set before the wait began, whose notification would
      // otherwise be missed.
      chan->cv.wait_for(lock, timing.step, [&] { return chan->stop; });
    }
  }
  gThreadRunning.store(false);
}

void stopNatThreadAtExit() { stopNatThread(); }

// Sends the stop message, waits for the thread to end and closes the
// channel; nothing when no thread was started.
void stopRenewalThread() {
  if (!gCloseChan) return;
  {
    std::lock_guard lock(gCloseChan->m);
    gCloseChan->stop = true;
  }
  gCloseChan->cv.notify_all();
  try {
    // The thread uses the channel's mutex and condition variable until it returns, so the join has
    // to come before the delete below.
    if (gNatThread.joinable()) gNatThread.join();
  } catch (const std::system_error& e) {
    SVP_WARN("Failed to stop NAT port mapping renewal thread", topics = "eth net nat", ("exc", e.what()));
  }
  delete gCloseChan;
  gCloseChan = nullptr;
}

// Deletes one forwarding on the gateway; a failure is logged.
void deleteForwarding(NatClients& clients, const PortSpec& requested, const PortSpec& external) {
  const NatStrategy s = strategy();
  if (s == NatStrategy::Upnp && clients.upnp) {
    const UPNPProtocol proto = toUpnpProtocol(external.protocol);
    if (auto r = deletePortMapping(*clients.upnp, std::to_string(external.port), proto); !r)
      SVP_ERROR("UPnP port mapping deletion", topics = "eth net nat", ("msg", results::textOf(r.error())));
    else
      SVP_DEBUG("UPnP: deleted port mapping", topics = "eth net nat", ("externalPort", external.port),
                ("internalPort", requested.port), ("protocol", enumName(proto)));
  } else if (s == NatStrategy::Pmp && clients.npmp) {
    // In NAT-PMP a mapping request with lifetime 0 is a deletion.
    if (auto r = clients.npmp->doMapping(external.port, requested.port, external.protocol, 0); !r)
      SVP_ERROR("NAT-PMP port mapping deletion", topics = "eth net nat", ("msg", results::textOf(r.error())));
    else
      SVP_DEBUG("NAT-PMP: deleted port mapping", topics = "eth net nat", ("externalPort", external.port),
                ("internalPort", requested.port), ("protocol", enumName(external.protocol)));
  }
}

}  // namespace

// The timing is copied when a thread starts, so a change reaches the next thread and not one
// already running.
void setRenewalTiming(RenewalTiming timing) { gTiming = timing; }
const ForwardingList& portMappings() { return gPortMapping; }
bool natThreadRunning() { return gThreadRunning.load(); }

std::optional<std::vector<PortSpec>> redirectPorts(const std::vector<PortSpec>& ports, const std::string& description) {
  for (const PortSpec& p : ports) {
    if (isRecorded(p)) {
      SVP_ERROR("Port mapping already exists", topics = "eth net nat", ("port", p.port),
                ("protocol", enumName(p.protocol)));
      return std::nullopt;
    }
  }
  ForwardingList made;
  // Needs made as well as the result, because a failed pass returns none and would hide the ports
  // forwarded before the failure.
  auto returned = doPortMapping(threadNatClients(), ports, description, &made);
  if (!returned) {
    // What this pass did forward is taken back: an unrecorded forwarding
    // would outlive the process on the gateway.
    for (const auto& [requested, external] : made) deleteForwarding(threadNatClients(), requested, external);
    return std::nullopt;
  }
  // Pairs by index, which works because the pass keeps request order. An empty result records
  // nothing.
  for (size_t i = 0; i < ports.size() && i < returned->size(); ++i) gPortMapping.emplace_back(ports[i], (*returned)[i]);

  // One renewal thread: a thread of an earlier call is stopped, and the new
  // one renews every forwarding recorded so far.
  stopRenewalThread();
  gCloseChan = new StopChannel();
  // The copy holds the whole table, so forwardings of earlier calls are renewed too, from now on
  // under this call's description.
  auto arg = std::make_unique<RenewalArg>(RenewalArg{gPortMapping, description});
  try {
    // Set before the thread exists: the thread clears the flag when it ends, and a later store
    // here could overwrite that and report a finished thread as running.
    gThreadRunning.store(true);
    gNatThread = std::thread(repeatPortMapping, std::move(arg), gCloseChan, gTiming);
    // Registered once however often ports are redirected. The handler runs before gNatThread is
    // destroyed, so the thread is joined by then.
    std::call_once(gAtExitOnce, [] { std::atexit(stopNatThreadAtExit); });
  } catch (const std::system_error& e) {
    gThreadRunning.store(false);
    delete gCloseChan;
    gCloseChan = nullptr;
    for (const PortSpec& p : ports) std::erase_if(gPortMapping, [&](const auto& e2) { return e2.first == p; });
    SVP_WARN("Failed to create NAT port mapping renewal thread", topics = "eth net nat", ("exc", e.what()));
  }
  return returned;
}

void stopNatThread() {
  stopRenewalThread();
  // Nothing recorded, nothing to delete: no gateway is contacted.
  if (gPortMapping.empty()) return;
  NatClients clients;
  // If no gateway answers, the table is kept and a later call can try the deletion again. After a
  // completed run it is empty, so a repeated call ends early.
  if (!getExternalIPWith(clients, strategy(), true)) return;
  for (const auto& [requested, external] : gPortMapping) deleteForwarding(clients, requested, external);
  gPortMapping.clear();
}

}  // namespace eth::net

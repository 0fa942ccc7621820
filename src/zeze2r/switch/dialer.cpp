/*
 * Turns a peer id and a list of addresses into a stored, upgraded connection and opens negotiated
 * protocol streams on it. Connecting runs through internalConnect, which takes the peer's lock,
 * and establishConnection, which takes a connection slot; dialAndUpgrade then resolves names and
 * tries the addresses in turn, and finishUpgrade stores and identifies the result. Where clean-up
 * has to await, the exception is saved and handled after the catch block, because C++ forbids
 * co_await inside a handler.
 */
#include "zeze2r/switch/dialer.hpp"

#include <algorithm>

#include "orvane/combinators.hpp"
#include "orvane/on_cancel.hpp"
#include "strelko/log.hpp"
#include "strelko/values.hpp"
#include "zeze2r/switch/peerinfo.hpp"

namespace zeze2r {

using orvane::CancelledError;
using orvane::Moment;

namespace {

constexpr const char* kTopic = "zeze2r dialer";

// Bounds `fut` by an absolute deadline: a pending `fut` already past it is
// cancelled and awaited, then "deadline exceeded"; otherwise a wait of the
// remaining span ("Timeout exceeded!"). Raises: AsyncTimeoutError and
// `fut`'s own kinds.
template <class T>
Future<T> waitWithDeadline(Future<T> fut, Moment deadline) {
  const orvane::Duration remaining = deadline - Moment::now();
  // A future that has already finished goes on to the wait even with no time left, instead of
  // being cancelled.
  if (remaining.isZero() && !fut.finished()) {
    co_await orvane::cancelAndWait(fut);
    throw orvane::AsyncTimeoutError("deadline exceeded");
  }
  co_return co_await orvane::wait(fut, remaining);
}

bool isDnsFamily(const MultiAddress& address) {
  auto code = protoCode(address);
  if (!code) return false;
  const MultiCodec c = code.value();
  return c == mc::dns || c == mc::dns4 || c == mc::dns6 || c == mc::dnsaddr;
}

// The division is on integers and drops the fraction before the cast: a difference of 2'900'000
// gives 2.0, and one below a million gives 0.
double msSince(Moment start) { return static_cast<double>((Moment::now() - start).value / 1'000'000); }

// Gives the stream's outbound slot back once it has closed, however long
// that takes; cancelling the watcher does not release early. Never fails.
Future<void> releaseOnClose(ConnectionRef stream, LPProtocolRef protocol) {
  co_await orvane::raises<>();
  co_await orvane::noCancel(stream->join());
  // This gives back what negotiateStream reserved; both calls must name the same protocol object
  // and peer, or the budget counts drift.
  releaseOutgoing(*protocol, stream->peerId);
}

// The completion callback of a watcher: swaps it out of the dialer's list.
void forgetWatcher(orvane::RcObject* env, void* udata) {
  auto& list = static_cast<Dialer*>(env)->ongoingReleaseOnClose;
  // The future is found by its address, passed as udata. The last entry then takes its place, so
  // order is not kept: removing A from A, B, C leaves C, B.
  auto it = std::find_if(list.begin(), list.end(), [&](const Future<void>& f) { return f.get() == udata; });
  if (it == list.end()) return;
  *it = std::move(list.back());
  list.pop_back();
}

}  // namespace

const DialerMetrics& dialerMetrics() {
  static const DialerMetrics m{
      metrics::newCounter("zeze2r_total_dial_attempts", "total attempted dials"),
      metrics::newCounter("zeze2r_successful_dials", "dialed successful peers"),
      metrics::newCounter("zeze2r_failed_dials", "failed dials"),
      metrics::newHistogram("zeze2r_dial_duration_ms", "dial and connection upgrade duration in milliseconds",
                            {"result"}, nullptr, {10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000}),
  };
  return m;
}

DialerRef Dialer::create(DialerSettings settings) {
  DialerRef d(new Dialer());
  d->localPeerId = std::move(settings.localPeerId);
  d->connManager = std::move(settings.connManager);
  d->peerStore = std::move(settings.peerStore);
  d->ms = std::move(settings.ms);
  d->transports = std::move(settings.transports);
  d->dialTimeout = settings.dialTimeout;
  d->nameResolver = std::move(settings.nameResolver);
  return d;
}

// ---- locks and connecting ----

Future<DialLockRef> Dialer::acquireDialLock(PeerId peerId) {
  co_await orvane::raises<CancelledError>();
  // The reference keeps the dialer alive while the coroutine is suspended; the other coroutines of
  // the class do the same.
  const DialerRef self(this);
  auto it = dialLocks.find(peerId);
  if (it == dialLocks.end()) it = dialLocks.emplace(peerId, orvane::makeRef<DialLock>()).first;
  const DialLockRef dialLock = it->second;
  // The count covers the holder and the waiters, and goes up before the wait so that a release
  // meanwhile does not drop the entry. With one holder and one waiter it is 2; the first release
  // leaves 1 and the entry stays, the second leaves 0 and it goes.
  ++dialLock->users;
  // A cancelled waiter never reaches releaseDialLock, so it takes back its own count here. The
  // identity check erases the entry only while it still refers to this lock.
  SVP_ON_CANCEL(co_await dialLock->lock->acquire(), {
    if (--dialLock->users == 0) {
      auto found = dialLocks.find(peerId);
      if (found != dialLocks.end() && found->second == dialLock) dialLocks.erase(found);
    }
  });
  co_return dialLock;
}

// Call this once for each acquireDialLock that completed. Releasing a lock that is not held is
// treated as a defect, not as an error to recover from.
void Dialer::releaseDialLock(const PeerId& peerId, const DialLockRef& dialLock) {
  try {
    dialLock->lock->release();
  } catch (const orvane::AsyncLockError& e) {
    results::raiseAssertionDefect("dial lock released without acquire: " + e.message());
  }
  if (--dialLock->users == 0) {
    auto found = dialLocks.find(peerId);
    if (found != dialLocks.end() && found->second == dialLock) dialLocks.erase(found);
  }
}

std::optional<MuxerRef> Dialer::tryReusingConnection(const PeerId& peerId) {
  MuxerRef muxer = connManager->selectMuxer(peerId);
  if (!muxer) return std::nullopt;
  SVP_TRACE("Reusing existing connection", topics = kTopic, ("muxer", muxer->shortLog()),
            ("direction", std::string(enumName(muxer->connection->dir))));
  return muxer;
}

Future<void> Dialer::connect(PeerId peerId, std::vector<MultiAddress> addrs, bool forceDial, bool reuseConnection,
                             Direction dir) {
  co_await orvane::raises<DialFailedError, CancelledError>();
  const DialerRef self(this);
  // This shortcut takes no lock, so a caller whose peer is already connected does not queue behind
  // a dial in progress.
  if (reuseConnection && connManager->connCount(peerId) > 0) co_return;
  (void)co_await internalConnect(peerId, std::move(addrs), forceDial, reuseConnection, dir);
}

Future<MuxerRef> Dialer::internalConnect(std::optional<PeerId> peerId, std::vector<MultiAddress> addrs, bool forceDial,
                                         bool reuseConnection, Direction dir) {
  co_await orvane::raises<DialFailedError, CancelledError>();
  const DialerRef self(this);
  if (peerId && *peerId == localPeerId) throw DialFailedError("internalConnect can't dial self!");
  // With no peer id there is no key for a lock, so such dials can run side by side and do not look
  // for an existing connection.
  if (!peerId) co_return co_await establishConnection(peerId, std::move(addrs), forceDial, reuseConnection, dir);
  // The lock makes dials to one peer take turns. Of two callers that both allow reuse, the second
  // waits, then finds the muxer the first one stored and returns it without taking a second slot.
  const DialLockRef dialLock = co_await acquireDialLock(*peerId);
  MuxerRef mux;
  std::exception_ptr failure;
  try {
    mux = co_await establishConnection(peerId, std::move(addrs), forceDial, reuseConnection, dir);
  } catch (...) {
    // A failure of any kind, cancellation included, is kept until the lock is back; a path that
    // skipped the release would block later dials to this peer.
    failure = std::current_exception();
  }
  releaseDialLock(*peerId, dialLock);
  if (failure) std::rethrow_exception(failure);
  co_return mux;
}

Future<std::optional<MultiAddress>> Dialer::tryDial(PeerId peerId, std::vector<MultiAddress> addrs) {
  co_await orvane::raises<DialFailedError, CancelledError>();
  const DialerRef self(this);
  SVP_TRACE("Check if it can dial", topics = kTopic, ("peerId", shortLog(peerId)), ("addrs", toString(addrs)));
  std::optional<MultiAddress> observed;
  try {
    // This is a probe: it takes no dial lock and no connection slot, does not hand the muxer to
    // the connection manager, and closes it again. A success may still be noted in the address
    // book.
    MuxerRef mux = co_await dialAndUpgrade(peerId, addrs, Direction::Out, Moment::now() + dialTimeout);
    if (!mux) throw DialFailedError("No valid multiaddress in tryDial");
    co_await mux->close();
    observed = mux->connection->observedAddr;
  } catch (const CancelledError&) {
    throw;
  } catch (const results::CatchableError& e) {
    throw DialFailedError("tryDial failed: " + e.message(), std::current_exception());
  }
  co_return observed;
}

// ---- establishing a connection ----

Future<MuxerRef> Dialer::establishConnection(std::optional<PeerId> peerId, std::vector<MultiAddress> addrs,
                                             bool forceDial, bool reuseConnection, Direction dir) {
  co_await orvane::raises<DialFailedError, CancelledError>();
  const DialerRef self(this);
  if (reuseConnection && peerId) {
    if (auto m = tryReusingConnection(*peerId)) co_return *m;
  }
  // From here until trackMuxer the slot belongs to this function, so a path that fails after
  // getting it must release it exactly once. After trackMuxer, a release here would give it back
  // twice.
  ConnectionSlot slot;
  try {
    slot = connManager->getOutgoingSlot(forceDial);
  } catch (const TooManyConnectionsError& e) {
    throw DialFailedError("failed getOutgoingSlot in establishConnection: " + e.message(), std::current_exception());
  }
  const std::vector<MultiAddress> dialAddrs = normalizedDialAddrs(peerId, addrs);
  // One deadline covers resolving, dialling and upgrading for the whole address list, not for each
  // address. It starts only after the slot has been obtained.
  const Moment deadline = Moment::now() + dialTimeout;
  MuxerRef mux;
  try {
    mux = co_await dialAndUpgrade(peerId, dialAddrs, dir, deadline);
  } catch (const CancelledError&) {
    release(slot);
    throw;
  } catch (const results::CatchableError& e) {
    release(slot);
    throw DialFailedError("failed dialAndUpgrade in establishConnection: " + e.message(), std::current_exception());
  }
  if (!mux) {
    release(slot);
    throw DialFailedError("Unable to establish outgoing link in establishConnection: peer_id=" + shortLog(peerId) +
                          " addrs=" + toString(dialAddrs));
  }
  // Tracking starts before finishUpgrade because that step closes the muxer when it fails, and the
  // close is then what gives the slot back.
  connManager->trackMuxer(slot, mux);
  co_await finishUpgrade(mux, dir);
  co_return mux;
}

Future<std::vector<Dialer::ExpandedAddress>> Dialer::expandDnsAddr(std::optional<PeerId> peerId, MultiAddress address,
                                                                   Moment deadline) {
  co_await orvane::raises<MaError, orvane::TransportAddressError, CancelledError>();
  const DialerRef self(this);
  // An address that is not DNS passes through with the caller's peer id. An empty list, as
  // returned without a resolver or on a timeout, makes dialAndUpgrade move on to its next address.
  if (!isDnsFamily(address)) co_return std::vector<ExpandedAddress>{{address, peerId}};
  if (!nameResolver) {
    SVP_INFO("Can't resolve DNSADDR without NameResolver", topics = kTopic, ("ma", toString(address)));
    co_return std::vector<ExpandedAddress>{};
  }
  SVP_TRACE("Start trying to resolve addresses", topics = kTopic);
  // dialAndUpgrade has stripped the p2p part, so it is put back for the lookup: with peer id P,
  // address A is looked up as A/p2p/P.
  const MultiAddress toResolve =
      peerId ? address & MultiAddress::init(mc::p2p, std::span<const uint8_t>(peerId->data)).value() : address;
  std::vector<MultiAddress> resolved;
  bool outOfTime = false;
  try {
    resolved = co_await waitWithDeadline(resolveDnsAddr(nameResolver, toResolve, 0), deadline);
  } catch (const orvane::AsyncTimeoutError&) {
    // Only running out of time becomes an empty result; other resolver errors pass up through
    // dialAndUpgrade and end the attempt with the remaining addresses untried.
    outOfTime = true;
  }
  if (outOfTime) {
    SVP_DEBUG("Out of time resolving dnsaddr", topics = kTopic, ("ma", toString(toResolve)));
    co_return std::vector<ExpandedAddress>{};
  }
  SVP_DEBUG("resolved addresses", topics = kTopic, ("originalAddresses", toString(toResolve)),
            ("resolvedAddresses", toString(resolved)));
  std::vector<ExpandedAddress> out;
  for (const MultiAddress& r : resolved) {
    auto last = partFromEnd(r, 1);
    bool endsInPeer = false;
    if (last) {
      auto code = protoCode(last.value());
      endsInPeer = code && code.value() == mc::p2p;
    }
    // A peer id at the end of a resolved address takes the place of the one passed in, so entries
    // from one name can carry different peers. Entries without one keep the caller's id, which may
    // be empty.
    if (endsInPeer) {
      auto value = protoAddress(last.value());
      PeerId pid;
      auto rest = slice(r, 0, 2);
      // The condition also fills pid, so it has to be evaluated in every build.
      SVP_ASSERT(value && init(pid, std::span<const uint8_t>(value.value())) && rest,
                 "a resolved address ends in a p2p part that cannot be read");
      out.emplace_back(std::move(rest).value(), pid);
    } else {
      out.emplace_back(r, peerId);
    }
  }
  co_return out;
}

Future<std::vector<MultiAddress>> Dialer::resolveWithDeadline(MultiAddress address, Moment deadline) {
  co_await orvane::raises<MaError, orvane::TransportAddressError, CancelledError>();
  const DialerRef self(this);
  if (!nameResolver) co_return std::vector<MultiAddress>{address};
  bool outOfTime = false;
  std::vector<MultiAddress> resolved;
  try {
    resolved = co_await waitWithDeadline(resolveMAddress(nameResolver, address), deadline);
  } catch (const orvane::AsyncTimeoutError&) {
    outOfTime = true;
  }
  if (outOfTime) {
    SVP_DEBUG("Out of time resolving address", topics = kTopic, ("ma", toString(address)));
    co_return std::vector<MultiAddress>{};
  }
  co_return resolved;
}

Future<MuxerRef> Dialer::dialAndUpgrade(std::optional<PeerId> peerId, std::vector<MultiAddress> addrs, Direction dir,
                                        Moment deadline) {
  co_await orvane::raises<LPError, orvane::TransportAddressError, CancelledError>();
  const DialerRef self(this);
  const std::vector<MultiAddress> dialAddrs = normalizedDialAddrs(peerId, addrs);
  SVP_DEBUG("Dialing peer", topics = kTopic, ("peerId", shortLog(peerId)), ("addrs", toString(dialAddrs)));
  for (const MultiAddress& rawAddress : dialAddrs) {
    if ((deadline - Moment::now()).isZero()) {
      SVP_DEBUG("Out of time for the remaining addresses", topics = kTopic, ("peerId", shortLog(peerId)),
                ("addrs", toString(dialAddrs)));
      co_return MuxerRef();
    }
    const std::vector<ExpandedAddress> expanded = co_await expandDnsAddr(peerId, rawAddress, deadline);
    for (const auto& [expandedAddress, addrPeerId] : expanded) {
      // The hostname is read from the address before it is resolved, so that the transport is
      // given the name as well as the resolved address.
      const std::string hostname = getHostname(expandedAddress);
      const std::vector<MultiAddress> resolved = co_await resolveWithDeadline(expandedAddress, deadline);
      SVP_DEBUG("Expanded address and hostname", topics = kTopic, ("expandedAddress", toString(expandedAddress)),
                ("hostname", hostname), ("resolvedAddresses", toString(resolved)));
      for (const MultiAddress& resolvedAddress : resolved) {
        // Attempts run one at a time in list order and the first muxer wins. Two addresses that
        // each resolve to two give up to four attempts, all within the same deadline.
        MuxerRef mux = co_await dialAndUpgrade(addrPeerId, hostname, resolvedAddress, dir, deadline);
        if (mux) co_return mux;
      }
    }
  }
  co_return MuxerRef();
}

Future<MuxerRef> Dialer::dialAndUpgrade(std::optional<PeerId> peerId, std::string hostname, MultiAddress address,
                                        Direction dir, Moment deadline) {
  // A failed dial or upgrade of one address comes back as a nil muxer, so the address loop goes on
  // to the next; cancellation leaves as an exception and stops it.
  co_await orvane::raises<CancelledError>();
  const DialerRef self(this);
  // The first transport in the list that handles the address is used, so their order matters. An
  // address that none handles does not count as an attempt.
  auto found =
      std::find_if(transports.begin(), transports.end(), [&](const TransportRef& t) { return t->handles(address); });
  if (found == transports.end()) co_return MuxerRef();
  const TransportRef transport = *found;
  const DialerMetrics& m = dialerMetrics();
  const Moment start = Moment::now();
  SVP_TRACE("Dialing address", topics = kTopic, ("addrs", toString(address)), ("peerId", shortLog(peerId)),
            ("hostname", hostname));
  m.totalDialAttempts->inc();
  ConnectionRef dialed;
  std::string failure;
  try {
    dialed = co_await waitWithDeadline(transport->dial(hostname, address, peerId, dir), deadline);
  } catch (const CancelledError& c) {
    SVP_TRACE("Dialing canceled", topics = kTopic, ("description", c.message()), ("peerId", shortLog(peerId)));
    throw;
  } catch (const results::CatchableError& e) {
    failure = e.message();
    SVP_DEBUG("Dialing failed", topics = kTopic, ("description", failure), ("peerId", shortLog(peerId)),
              ("address", toString(address)), ("hostname", hostname));
    m.failedDials->inc();
    m.dialDurationMs->observe(msSince(start), {"failed"});
  }
  if (!dialed) co_return MuxerRef();
  // Counted once the raw connection is up, so a dial whose upgrade then fails adds to this counter
  // as well as to the failed-upgrade one.
  m.successfulDials->inc();
  if (dialed->dir != dir) dialed->dir = dir;

  MuxerRef mux;
  std::exception_ptr cancelled;
  bool upgradeFailed = false;
  try {
    mux = co_await waitWithDeadline(transport->upgrade(dialed, peerId), deadline);
  } catch (const CancelledError&) {
    cancelled = std::current_exception();
  } catch (const results::CatchableError& e) {
    upgradeFailed = true;
    failure = e.message();
  }
  if (cancelled) {
    // No muxer owns the connection yet, so it has to be closed here. noCancel lets the close
    // finish although this task is being cancelled.
    co_await orvane::noCancel(dialed->close());
    std::rethrow_exception(cancelled);
  }
  if (upgradeFailed) {
    co_await orvane::noCancel(dialed->close());
    SVP_DEBUG("Connection upgrade failed", topics = kTopic, ("description", failure), ("peerId", shortLog(peerId)),
              ("address", toString(address)), ("hostname", hostname));
    (dialed->dir == Direction::Out ? failedUpgradesOutgoing() : failedUpgradesIncoming()).inc();
    m.dialDurationMs->observe(msSince(start), {"upgrade_failed"});
    co_return MuxerRef();
  }
  if (!mux) results::raiseAssertionDefect(std::string("connection died after upgrade ") + enumName(dialed->dir));
  SVP_DEBUG("Dial successful", topics = kTopic, ("peerId", shortLog(mux->connection->peerId)));
  m.dialDurationMs->observe(msSince(start), {"success"});
  // The address recorded is the resolved one that was dialled, and the peer id comes from the
  // upgraded connection because the argument may be empty. An unset addressPolicy accepts any
  // address.
  if (peerStore && (!peerStore->addressPolicy || peerStore->addressPolicy(address)))
    peerStore->book<AddressBook>().markConnected(mux->connection->peerId, address);
  co_return mux;
}

Future<void> Dialer::finishUpgrade(MuxerRef mux, Direction dir) {
  co_await orvane::raises<DialFailedError, CancelledError>();
  const DialerRef self(this);
  std::exception_ptr failure;
  bool cancelled = false;
  std::string message;
  try {
    // Storing comes first and applies the per-peer limit; the Identified event follows only after
    // identify has succeeded. Other tasks can therefore find the muxer before identification is
    // done.
    co_await connManager->storeMuxer(mux);
    // identify gets a fresh dialTimeout, not what is left of the dial deadline: with a setting of
    // 10 seconds, a dial that took 9 can be followed by another 10 here.
    co_await orvane::wait(identify(peerStore, mux, dir), dialTimeout);
    co_await connManager->triggerPeerEvents(mux->connection->peerId, PeerEvent{PeerEventKind::Identified, true});
  } catch (const CancelledError&) {
    failure = std::current_exception();
    cancelled = true;
  } catch (const results::CatchableError& e) {
    failure = std::current_exception();
    message = e.message();
  }
  if (!failure) co_return;
  if (!cancelled) SVP_TRACE("Failed to finish outgoing upgrade", topics = kTopic, ("description", message));
  // Closing lets the monitor started by trackMuxer return the slot, which is why this function
  // does not release it.
  co_await orvane::noCancel(mux->close());
  if (cancelled) std::rethrow_exception(failure);
  throw DialFailedError("failed finishUpgrade in establishConnection: " + message, failure);
}

// ---- protocol streams ----

Future<ConnectionRef> Dialer::negotiateStream(ConnectionRef stream, std::vector<std::string> protos) {
  co_await orvane::raises<LPError, CancelledError>();
  const DialerRef self(this);
  SVP_TRACE("Negotiating stream", topics = kTopic, ("stream", stream->shortLog()), ("protos", protos));
  const std::string selected = co_await MultistreamSelect::select(stream, protos);
  // The reset here is followed by another in dial, which resets its stream on any failure, so
  // resetStream has to accept a second call.
  if (std::find(protos.begin(), protos.end(), selected) == protos.end()) {
    co_await stream->resetStream();
    throw DialFailedError("Unable to select sub-protocol. Selected: " + selected +
                          ". Available: " + strelko::standardText(protos));
  }
  auto protocol = ms->lookupProtocol(selected);
  // A protocol with no handler registered on this node has no budget to count against, so the
  // stream is returned with no slot reserved and no watcher.
  if (!protocol) co_return stream;
  const LPProtocolRef handler = protocol.value();
  if (!reserveOutgoing(*handler, stream->peerId)) {
    co_await stream->resetStream();
    throw DialFailedError("Outbound stream budget exceeded for protocol: " + selected);
  }
  // No await stands between the reservation and the start of the watcher, so cancellation cannot
  // slip in and leave a reserved slot that nobody releases.
  Future<void> watcher = releaseOnClose(stream, handler);
  // The watcher is listed before its callback is added, since forgetWatcher can remove only what
  // is already in the list.
  ongoingReleaseOnClose.push_back(watcher);
  orvane::addCallback(watcher.get(), orvane::InternalAsyncCallback{&forgetWatcher, self, watcher.get()});
  co_return stream;
}

Future<ConnectionRef> Dialer::dial(PeerId peerId, std::vector<std::string> protos) {
  co_await orvane::raises<DialFailedError, CancelledError>();
  const DialerRef self(this);
  SVP_TRACE("Dialing (existing)", topics = kTopic, ("peerId", shortLog(peerId)), ("protos", protos));
  // A stream whose negotiation fails or is cancelled is reset, so that no
  // half-negotiated stream stays open on the connection.
  ConnectionRef stream;
  std::exception_ptr cancelled;
  std::string message;
  try {
    stream = co_await connManager->getStream(peerId);
    if (!stream) throw DialFailedError("Couldn't get muxed stream in dial for peer_id: " + shortLog(peerId));
    co_return co_await negotiateStream(stream, protos);
  } catch (const CancelledError& c) {
    SVP_TRACE("Dial canceled", topics = kTopic, ("description", c.message()));
    cancelled = std::current_exception();
  } catch (const results::CatchableError& e) {
    SVP_TRACE("Error dialing", topics = kTopic, ("description", e.message()));
    message = e.message();
  }
  if (stream) co_await stream->resetStream();
  if (cancelled) std::rethrow_exception(cancelled);
  throw DialFailedError("failed dial existing: " + message);
}

Future<ConnectionRef> Dialer::dial(PeerId peerId, std::vector<MultiAddress> addrs, std::vector<std::string> protos,
                                   bool forceDial) {
  co_await orvane::raises<DialFailedError, CancelledError>();
  const DialerRef self(this);
  MuxerRef conn;
  ConnectionRef stream;
  const std::vector<MultiAddress> dialAddrs = normalizedDialAddrs(peerId, addrs);
  std::exception_ptr failure;
  bool cancelled = false;
  std::string message;
  try {
    SVP_TRACE("Dialing (new)", topics = kTopic, ("peerId", shortLog(peerId)), ("protos", protos));
    // Reuse is allowed, so the addresses matter only if the peer is not connected yet. The stream
    // is then opened on the very muxer returned here.
    conn = co_await internalConnect(peerId, dialAddrs, forceDial, true, Direction::Out);
    SVP_TRACE("Opening stream", topics = kTopic, ("conn", shortLog(conn)));
    stream = co_await connManager->getStream(conn);
    if (!stream) throw DialFailedError("Couldn't get muxed stream in new dial for remote_peer_id: " + shortLog(peerId));
    co_return co_await negotiateStream(stream, protos);
  } catch (const CancelledError& c) {
    failure = std::current_exception();
    cancelled = true;
    message = c.message();
  } catch (const results::CatchableError& e) {
    failure = std::current_exception();
    message = e.message();
  }
  if (cancelled) {
    SVP_TRACE("Dial canceled", topics = kTopic, ("conn", shortLog(conn)), ("description", message));
  } else {
    SVP_DEBUG("Error dialing", topics = kTopic, ("conn", shortLog(conn)), ("peerId", shortLog(peerId)),
              ("protos", protos), ("addrs", toString(dialAddrs)), ("description", message));
  }
  // Only the stream is given up; the connection is not closed here, so a later dial can still
  // reuse it.
  if (stream) co_await stream->resetStream();
  if (cancelled) std::rethrow_exception(failure);
  throw DialFailedError("failed new dial: peer_id=" + shortLog(peerId) + " protos=" + strelko::standardText(protos) +
                            " addrs=" + toString(dialAddrs) + ": " + message,
                        failure);
}

}  // namespace zeze2r

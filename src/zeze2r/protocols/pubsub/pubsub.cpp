/*
 * Carries frames and messages between the peers' streams and a router built on this base. setup
 * must run first: it fills the shared state and hooks the switch's events. A Joined event or an
 * incoming stream leads to getOrCreatePeer, whose callbacks pass each frame through handleFrame to
 * the router's rpcHandler; validate, handleData and the broadcast calls serve the router from
 * there. A Left event and stop both go through unsubscribePeer, which leaves the peer's stop
 * future in peerStopFuts. Calls whose work ends at once return a finished future, and a coroutine
 * takes over when something is still pending.
 */
#include "zeze2r/protocols/pubsub/pubsub.hpp"

#include <algorithm>
#include <type_traits>

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/pubsub/rpc/protobuf.hpp"
#include "zeze2r/stream/lpstream.hpp"
#include "zeze2r/switch/dial.hpp"
#include "zeze2r/switch/host_view.hpp"
#include "zeze2r/utils/future.hpp"
#include "zeze2r/utils/shortlog.hpp"

namespace zeze2r::pubsub {

using orvane::Future;

const PubSubMetrics& pubsubMetrics() {
  using metrics::newCounter;
  using metrics::newGauge;
  // Metrics created with this list take one label value on each update; those created without it
  // take none.
  static const std::vector<std::string> topic{"topic"};
  // The initialiser is positional, so its order must follow the fields of PubSubMetrics.
  // Neighbouring fields share a type: two swapped lines would still compile and count under each
  // other's names.
  static const PubSubMetrics m{
      newGauge("zeze2r_pubsub_peers", "pubsub peer instances"),
      newGauge("zeze2r_pubsub_topics", "pubsub subscribed topics"),
      newCounter("zeze2r_pubsub_subscriptions", "pubsub subscription operations"),
      newCounter("zeze2r_pubsub_unsubscriptions", "pubsub unsubscription operations"),
      newGauge("zeze2r_pubsub_topic_handlers", "pubsub subscribed topics handlers count", topic),
      newCounter("zeze2r_pubsub_validation_success", "pubsub successfully validated messages"),
      newCounter("zeze2r_pubsub_validation_failure", "pubsub failed validated messages"),
      newCounter("zeze2r_pubsub_validation_ignore", "pubsub ignore validated messages"),
      newCounter("zeze2r_pubsub_messages_published", "published messages", topic),
      newCounter("zeze2r_pubsub_messages_published_partial", "published partial messages", topic),
      newCounter("zeze2r_pubsub_messages_rebroadcasted", "re-broadcasted messages", topic),
      newCounter("zeze2r_pubsub_broadcast_subscriptions", "pubsub broadcast subscriptions", topic),
      newCounter("zeze2r_pubsub_broadcast_unsubscriptions", "pubsub broadcast unsubscriptions", topic),
      newCounter("zeze2r_pubsub_broadcast_messages", "pubsub broadcast messages", topic),
      newCounter("zeze2r_pubsub_received_subscriptions", "pubsub received subscriptions", topic),
      newCounter("zeze2r_pubsub_received_unsubscriptions", "pubsub received subscriptions", topic),
      newCounter("zeze2r_pubsub_received_messages", "pubsub received messages", topic),
      newCounter("zeze2r_pubsub_broadcast_iwant", "pubsub broadcast iwant"),
      newCounter("zeze2r_pubsub_broadcast_ihave", "pubsub broadcast ihave", topic),
      newCounter("zeze2r_pubsub_broadcast_graft", "pubsub broadcast graft", topic),
      newCounter("zeze2r_pubsub_broadcast_prune", "pubsub broadcast prune", topic),
      newCounter("zeze2r_pubsub_received_iwant", "pubsub broadcast iwant"),
      newCounter("zeze2r_pubsub_received_ihave", "pubsub broadcast ihave", topic),
      newCounter("zeze2r_pubsub_received_graft", "pubsub broadcast graft", topic),
      newCounter("zeze2r_pubsub_received_prune", "pubsub broadcast prune", topic),
  };
  return m;
}

std::string_view topicLabel(const std::set<std::string>& knownTopics, const std::string& topic) {
  // The set's own string is returned, not `topic`, so the view stays valid after a temporary
  // argument is gone, for as long as the set keeps that element.
  if (auto it = knownTopics.find(topic); it != knownTopics.end()) return *it;
  return "generic";
}

namespace {

// What updateMetrics counts, with the messages counted by `countMessage`.
template <class CountMessage>
void countRpc(const std::set<std::string>& knownTopics, int64_t topicsHigh, const RPCMsg& rpc,
              CountMessage&& countMessage) {
  // A negative limit is raised to 0 before the cast, which would otherwise turn it into a huge
  // count. With a limit of 1024, an RPC of 3 entries counts 3 and one of 5000 counts 1024.
  size_t subs = std::min(rpc.subscriptions.size(), static_cast<size_t>(std::max<int64_t>(topicsHigh, 0)));
  for (size_t i = 0; i < subs; ++i) {
    const auto& m = pubsubMetrics();
    const auto& s = rpc.subscriptions[i];
    // An entry without a topic is counted under "unset", and one without a subscribe flag counts
    // as an unsubscription.
    std::string_view label = s.topic ? topicLabel(knownTopics, *s.topic) : "unset";
    (s.subscribe.value_or(false) ? m.receivedSubscriptions : m.receivedUnsubscriptions)->inc(1, {label});
  }
  for (const auto& msg : rpc.messages) countMessage(msg);
  if (!rpc.control) return;
  const auto& m = pubsubMetrics();
  const auto& c = *rpc.control;
  // IWANT has no topic label, so one update adds the number of entries; the other control kinds
  // are counted entry by entry under their topic's label.
  if (!c.iwant.empty()) m.receivedIwant->inc(static_cast<double>(c.iwant.size()));
  for (const auto& e : c.ihave) m.receivedIhave->inc(1, {topicLabel(knownTopics, e.topicID)});
  for (const auto& e : c.graft) m.receivedGraft->inc(1, {topicLabel(knownTopics, e.topicID)});
  for (const auto& e : c.prune) m.receivedPrune->inc(1, {topicLabel(knownTopics, e.topicID)});
}

}  // namespace

void updateMetrics(const std::set<std::string>& knownTopics, int64_t topicsHigh, const RPCMsg& rpc) {
  const auto& m = pubsubMetrics();
  countRpc(knownTopics, topicsHigh, rpc,
           [&](const Message& msg) { m.receivedMessages->inc(1, {topicLabel(knownTopics, msg.topic)}); });
}

// ---- the router base ----

namespace {

Future<void> done() {
  auto f = orvane::newFuture<void>();
  orvane::complete(f);
  return f;
}

// A switch that is already destroyed counts as stopping, so callers need no separate test for an
// expired pointer.
bool switchStopping(const PubSub& p) {
  auto s = p.sw.lock();
  return !s || s->isStopping();
}

// The peer's stream getter: a new stream on the chosen protocols. Raises:
// CancelledError, GetStreamDialError.
Future<ConnectionRef> dialOn(std::shared_ptr<HostView> s, PeerId peerId, std::vector<std::string> protos) {
  // The coroutine owns its arguments: `s` keeps the switch alive until the dial ends, even if its
  // other owners let go meanwhile. A failed dial is translated, with the first error attached as
  // its cause; other errors, cancellation among them, pass through unchanged.
  try {
    co_return co_await s->dial(std::move(peerId), std::move(protos));
  } catch (const DialFailedError& e) {
    throw GetStreamDialError(e.message(), std::current_exception());
  }
}

// A plain function, not a coroutine: the stop check runs at the call itself, and `p` is not read
// after it returns, since dialOn is handed the switch and not the router.
Future<ConnectionRef> dialStream(const PubSub& p, PeerId peerId, std::vector<std::string> protos) {
  auto s = p.sw.lock();
  if (p.stopping || !s || s->isStopping()) {
    // Failed by hand: a cancellation raised in a body would lose its text.
    auto f = orvane::newFuture<ConnectionRef>();
    orvane::fail(f, orvane::CancelledError("pubsub is stopping"));
    return f;
  }
  return dialOn(std::move(s), std::move(peerId), std::move(protos));
}

void traceUndecodable(const PubSubPeerRef& peer, const PeerMessageDecodeError& e) {
  SVP_TRACE("failed to decode message in peerHandler", topics = "zeze2r pubsub", ("description", e.message()),
            ("peer", shortLog(peer)));
}

// The rest of a frame's handling that did not end at once; `self` keeps the
// router alive until it ends.
Future<void> awaitFrame([[maybe_unused]] PubSubRef self, PubSubPeerRef peer, Future<void> handling) {
  try {
    co_await handling;
  } catch (const PeerMessageDecodeError& e) {
    traceUndecodable(peer, e);
  }
}

// The peer's frame handler: an undecodable frame is logged and dropped. A
// handling that ends at once is handed back as it is. Raises:
// CancelledError, PeerRateLimitError.
Future<void> handleFrame(PubSubRef self, PubSubPeerRef peer, Bytes data) {
  // rpcHandler can fail in two ways: by throwing before it returns a future, caught here, or
  // through the future, handled by awaitFrame. A decode error ends in a trace line either way,
  // while other catchable errors reach the caller inside the returned future.
  Future<void> handling;
  try {
    handling = dispatcher(self.get()).rpcHandler(peer, std::move(data));
  } catch (const PeerMessageDecodeError& e) {
    traceUndecodable(peer, e);
    return done();
  } catch (const results::CatchableError&) {
    return thrownAtOnce<void>();
  }
  // A future that has already failed is not `completed`, so it still passes through awaitFrame,
  // where a decode error is traced.
  if (handling.completed()) return handling;
  return awaitFrame(std::move(self), std::move(peer), std::move(handling));
}

// Waits for the topic handlers still running and logs their failures.
// Cancelled, it cancels them and still ends only once they all have: a
// handler reads its topic and data, which its caller keeps only until this
// ends, up to its own end.
Future<void> waitHandlers(std::vector<Future<void>> futs) {
  std::vector<Future<void>> finished;
  // The cancellation is only noted in the handler and acted on below, because C++ does not allow
  // co_await inside a catch block.
  bool cancelled = false;
  try {
    finished = co_await orvane::allFinished(futs);
  } catch (const orvane::CancelledError&) {
    cancelled = true;
  }
  if (cancelled) {
    // The handlers are asked to stop, then awaited under noCancel, so that a second cancellation
    // cannot end this wait while one of them still reads the topic or data.
    for (const auto& f : futs) orvane::cancelSoon(f);
    auto rest = orvane::noCancel(orvane::allFinished(futs));
    finished = co_await rest;
  }
  for (const auto& f : finished) {
    // Handlers that ended by cancellation are not `failed` and leave no warning.
    if (!f.failed()) continue;
    std::string description;
    try {
      // Reading a failed future rethrows its error, which is how the text for the log line is
      // obtained.
      f.read();
    } catch (const std::exception& e) {
      description = e.what();
    }
    SVP_WARN("Error in topic handler", topics = "zeze2r pubsub", ("description", description));
  }
}

}  // namespace

PubSub& dispatcher(PubSub* p) {
  if (!p) [[unlikely]]
    results::raiseDefect("NilAccessDefect", "cannot dispatch; dispatcher is nil");
  return *p;
}

// The handler registered in setup holds this router by plain pointer, so it must leave the switch
// before the router's memory goes. An empty peerHandler_ means setup never got as far as
// registering, and an expired switch has nothing left to withdraw from.
PubSub::~PubSub() {
  auto s = sw.lock();
  if (!s || !peerHandler_) return;
  s->removePeerEventHandler(peerHandler_, PeerEventKind::Joined);
  s->removePeerEventHandler(peerHandler_, PeerEventKind::Left);
}

void PubSub::setup(const std::shared_ptr<HostView>& s, PubSubSettings settings) {
  SVP_ASSERT(static_cast<bool>(s), "pubsub needs a switch");
  sw = s;
  peerInfo = s->peerInfo();
  rng = s->rng();
  triggerSelf = settings.triggerSelf;
  verifySignature = settings.verifySignature;
  sign = settings.sign;
  anonymize = settings.anonymize;
  msgIdProvider = std::move(settings.msgIdProvider);
  subscriptionValidator = std::move(settings.subscriptionValidator);
  maxMessageSize = settings.maxMessageSize;
  topicsHigh = settings.topicsHigh;
  customStreamCallbacks = std::move(settings.customStreamCallbacks);
  // The callback captures a plain pointer, since a strong reference would form a cycle with the
  // switch that owns the router. It does its work before returning, hence the finished future.
  PubSub* self = this;
  peerHandler_ = makePeerEventHandler([self](const PeerId& peerId, const PeerEvent& event) {
    if (event.kind == PeerEventKind::Joined) dispatcher(self).subscribePeer(peerId);
    else if (event.kind == PeerEventKind::Left) dispatcher(self).unsubscribePeer(peerId);
    return done();
  });
  s->addPeerEventHandler(peerHandler_, PeerEventKind::Joined);
  s->addPeerEventHandler(peerHandler_, PeerEventKind::Left);
  knownTopics.insert(settings.knownTopics.begin(), settings.knownTopics.end());
  // Comes after the settings are stored, because initPubSub fills in the default message id only
  // where none was chosen. These virtual calls belong here and not in a constructor, where they
  // would not reach a derived router's overrides.
  dispatcher(this).initPubSub();
  dispatcher(this).init();
}

void PubSub::initPubSub() {
  // Every peer is given this same list in getOrCreatePeer, so an observer added later is seen by
  // peers that already exist. Replacing the list afterwards would leave those peers on the old
  // one.
  observers = std::make_shared<std::vector<std::shared_ptr<PubSubObserver>>>();
  if (!msgIdProvider) msgIdProvider = defaultMsgIdProvider;
}

PubSubPeerRef PubSub::getOrCreatePeer(const PeerId& peerId, const std::vector<std::string>& protosToDial,
                                      const std::string& protoNegotiated) {
  if (auto it = peers.find(peerId); it != peers.end()) {
    // A peer created by a Joined event starts with an empty codec; the first incoming stream to
    // come with a negotiated protocol fills it in. A codec already set is kept, and `protosToDial`
    // has no effect on an existing peer.
    if (it->second->codec.empty()) it->second->codec = protoNegotiated;
    return it->second;
  }
  // If the remote opened a stream with a negotiated protocol, our own dials offer just that one.
  // Thus handleConn can pass an empty dial list, while subscribePeer passes the full `codecs` and
  // an empty negotiated name.
  std::vector<std::string> protos = protoNegotiated.empty() ? protosToDial : std::vector<std::string>{protoNegotiated};
  PubSub* self = this;
  PubSubPeerSettings settings;
  settings.peerId = peerId;
  // `peerId` and `protos` are captured by value because the getter outlives this call and its
  // reference parameters.
  settings.getStream = [self, peerId, protos]() { return dialStream(*self, peerId, protos); };
  settings.onEvent = [self](const PubSubPeerRef& peer, PubSubPeerEvent event) {
    dispatcher(self).onPubSubPeerEvent(peer, event);
  };
  settings.codec = protoNegotiated;
  settings.maxMessageSize = maxMessageSize;
  settings.customStreamCallbacks = customStreamCallbacks;
  settings.handler = [self](const PubSubPeerRef& peer, Bytes data) {
    // The strong reference made for each frame keeps the router alive until that frame's handling
    // ends, although the callback itself stores a plain pointer.
    return handleFrame(PubSubRef(self), peer, std::move(data));
  };
  PubSubPeerRef peer = PubSubPeer::create(std::move(settings));
  SVP_DEBUG("created new pubsub peer", topics = "zeze2r pubsub", ("peerId", zeze2r::shortLog(peerId)));
  // The peer enters the table and receives the observer list before onNewPeer runs, so that an
  // override finds it complete and registered.
  peers[peerId] = peer;
  peer->observers = observers;
  dispatcher(this).onNewPeer(peer);
  pubsubMetrics().peers->set(static_cast<double>(peers.size()));
  auto s = sw.lock();
  // The connection may already be gone, in which case no later Left event need come to remove the
  // entry, so it is taken out here. The returned reference still holds a usable object, but
  // `peers` no longer contains it.
  if (!s || !s->isConnected(peerId)) {
    SVP_DEBUG("created pubsub peer for disconnected peer, removing", topics = "zeze2r pubsub",
              ("peerId", zeze2r::shortLog(peerId)));
    dispatcher(this).unsubscribePeer(peerId);
  }
  return peer;
}

void PubSub::subscribePeer(const PeerId& peerId) {
  if (stopping || switchStopping(*this)) return;
  PubSubPeerRef peer = dispatcher(this).getOrCreatePeer(peerId, codecs, "");
  connect(peer);
}

void PubSub::unsubscribePeer(const PeerId& peerId) {
  SVP_DEBUG("unsubscribing pubsub peer", topics = "zeze2r pubsub", ("peerId", zeze2r::shortLog(peerId)));
  if (auto it = peers.find(peerId); it != peers.end()) {
    // The stop tasks are started while the table still holds the peer, and the entry is erased
    // afterwards. Their future is kept in peerStopFuts so that stop can wait for it.
    Future<void> stopping_ = stopTasks(it->second);
    if (stopping) peerStopFuts.push_back(std::move(stopping_));
    else trackFut(peerStopFuts, std::move(stopping_));
    peers.erase(it);
  }
  // Set from the table's size and not decremented, so a repeated call, or one for an unknown peer,
  // leaves the gauge right.
  pubsubMetrics().peers->set(static_cast<double>(peers.size()));
}

Future<void> PubSub::rpcHandler(PubSubPeerRef, Bytes) {
  results::raiseAssertionDefect("rpcHandler of the pubsub base has no body");
}

void PubSub::onPubSubPeerEvent(const PubSubPeerRef& peer, PubSubPeerEvent event) {
  // With no local topics there is nothing to announce, and the return avoids sending an RPC with
  // an empty subscription list.
  if (event.kind != PubSubPeerEventKind::StreamOpened || topics.empty()) return;
  std::vector<std::string> names;
  names.reserve(topics.size());
  for (const auto& [name, data] : topics) names.push_back(name);
  sendSubs(peer, names, true);
}

Future<void> PubSub::handleConn(ConnectionRef conn, std::string proto) {
  // Keeps the router alive across the waits below, during which other owners may release it.
  PubSubRef self(this);
  if (stopping || switchStopping(*this)) {
    co_await conn->close();
    co_return;
  }
  PubSubPeerRef peer = dispatcher(self.get()).getOrCreatePeer(conn->peerId, {}, proto);
  // The error is stored because the stream must be closed on success and failure alike, and
  // closing needs a co_await, which a catch block does not permit. It is rethrown once the close
  // has ended.
  std::exception_ptr failure;
  try {
    co_await handleRecvStream(peer, conn);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await conn->closeWithEOF();  // a stop may cut this wait short
  if (failure) std::rethrow_exception(failure);
}

Future<void> PubSub::start() {
  // Cleared before the base starts, so a router that was stopped can accept streams and dial
  // again.
  stopping = false;
  return LPProtocol::start();
}

Future<void> PubSub::stop() {
  PubSubRef self(this);
  // Set before anything else: from here on subscribePeer returns early, dialStream refuses new
  // streams, handleConn closes incoming ones, and unsubscribePeer appends its futures directly to
  // peerStopFuts.
  stopping = true;
  started = false;
  // The ids are copied first because unsubscribePeer erases from `peers`, which would invalidate
  // the iterator of a loop running over the table itself.
  std::vector<PeerId> ids;
  ids.reserve(peers.size());
  for (const auto& [id, peer] : peers) ids.push_back(id);
  for (const auto& id : ids) dispatcher(self.get()).unsubscribePeer(id);
  auto all = orvane::allFutures(peerStopFuts);
  // Shielded from cancellation, so the list is cleared only after the stop tasks have ended.
  co_await orvane::noCancel(all);
  peerStopFuts.clear();
}

namespace {

// Reject above Ignore above Accept; a failed validator rejects, one whose
// value cannot be read ignores.
ValidationResult foldVerdicts(const std::vector<Future<ValidationResult>>& pending, const std::string& topic) {
  // Starts at Accept, so a topic without validators accepts its messages. Accept, Ignore, Accept
  // gives Ignore; Ignore, Reject gives Reject, as a rejection returns at once while an Ignore only
  // lowers the result and lets the loop go on.
  ValidationResult result = ValidationResult::Accept;
  for (const auto& f : pending) {
    // Tested before reading, so the catch below sees only futures that ended neither failed nor
    // with a value; those lower the result to Ignore.
    if (f.failed()) return ValidationResult::Reject;
    std::optional<ValidationResult> verdict;
    std::string err;
    try {
      verdict = f.read();
    } catch (const results::CatchableError& e) {
      err = e.message();
    }
    if (!verdict) {
      SVP_TRACE("validator for message could not be executed, ignoring", topics = "zeze2r pubsub", ("topic", topic),
                ("err", err));
      result = ValidationResult::Ignore;
      continue;
    }
    if (*verdict == ValidationResult::Reject) return ValidationResult::Reject;
    if (*verdict == ValidationResult::Ignore) result = ValidationResult::Ignore;
  }
  return result;
}

ValidationResult countVerdict(ValidationResult result) {
  // Per thread: a handle is updated from one thread at a time.
  thread_local std::array<metrics::CounterSeries, 3> counters{metrics::CounterSeries(pubsubMetrics().validationSuccess),
                                                              metrics::CounterSeries(pubsubMetrics().validationFailure),
                                                              metrics::CounterSeries(pubsubMetrics().validationIgnore)};
  // The indexes follow the order of the initialiser above: success, failure, ignore. The verdict
  // is handed back unchanged so that callers can count and return it in one expression.
  switch (result) {
    case ValidationResult::Accept: counters[0].inc(); break;
    case ValidationResult::Reject: counters[1].inc(); break;
    case ValidationResult::Ignore: counters[2].inc(); break;
  }
  return result;
}

// A cancelled wait still ends only once every validator has ended: until
// then a validator may read the message its caller keeps for it.
Future<ValidationResult> awaitVerdicts(std::vector<Future<ValidationResult>> pending, std::string topic) {
  bool cancelled = false;
  try {
    auto all = orvane::allFinished(pending);
    co_await all;
  } catch (const orvane::CancelledError&) {
    cancelled = true;
  }
  if (cancelled) {
    // Unlike waitHandlers, this does not ask the pending futures to stop; it lets them finish on
    // their own. The throw then skips countVerdict, so a cancelled validation adds to no counter.
    auto rest = orvane::noCancel(orvane::allFinished(pending));
    co_await rest;
    throw orvane::CancelledError("validation cancelled");
  }
  co_return countVerdict(foldVerdicts(pending, topic));
}

}  // namespace

Future<ValidationResult> PubSub::validate(const Message& message) {
  std::vector<Future<ValidationResult>> pending;
  SVP_TRACE("about to validate message", topics = "zeze2r pubsub");
  const std::string& topic = message.topic;
  SVP_TRACE("looking for validators on topic", topics = "zeze2r pubsub", ("topic", topic), ("registered", [&] {
              std::vector<std::string> names;
              for (const auto& [name, list] : validators) names.push_back(name);
              return names;
            }()));
  if (auto it = validators.find(topic); it != validators.end()) {
    SVP_TRACE("running validators for topic", topics = "zeze2r pubsub", ("topic", topic));
    for (const auto& v : it->second) {
      // Calling an empty std::function would throw std::bad_function_call, so unset entries are
      // passed over.
      if (!v) continue;
      try {
        pending.push_back(v(topic, message));
      } catch (const results::CatchableError&) {
        // A validator that throws gets a finished future in its place, so the ones after it still
        // start and foldVerdicts judges the error like any other outcome.
        pending.push_back(thrownAtOnce<ValidationResult>());
      }
    }
  }
  // Tests `finished` and not success, because failed and cancelled futures can be folded too. For
  // an empty list all_of is true: a message without validators is accepted here and counted as a
  // success.
  const bool allDone = std::all_of(pending.begin(), pending.end(), [](const auto& f) { return f.finished(); });
  if (allDone) return verdictNow(countVerdict(foldVerdicts(pending, topic)));
  // `topic` refers into the caller's message; awaitVerdicts takes it by value and so holds its own
  // copy while it waits.
  return awaitVerdicts(std::move(pending), topic);
}

Future<void> PubSub::doneNow() {
  // Created on the first call and shared by later ones, so this path allocates once per router.
  if (!done_) done_ = done();
  return done_;
}

Future<ValidationResult> PubSub::verdictNow(ValidationResult result) {
  // The verdict's numeric value is the slot, and there are three slots, so the enum's values must
  // stay within 0 to 2. Each slot is filled the first time its verdict occurs.
  auto& f = verdicts_[static_cast<size_t>(result)];
  if (!f) {
    f = orvane::newFuture<ValidationResult>();
    orvane::complete(f, result);
  }
  return f;
}

Future<void> PubSub::handleData(const std::string& topic, std::span<const uint8_t> data) {
  auto it = topics.find(topic);
  if (it == topics.end()) return doneNow();
  TopicDataRef td = it->second;  // a handler may change the table
  std::vector<Future<void>> futs;
  for (const auto& h : td->handlers) {
    if (!h) continue;
    Future<void> f;
    try {
      f = h(topic, data);
    } catch (const results::CatchableError&) {
      f = thrownAtOnce<void>();
    }
    // Handlers that succeeded at once are dropped here. One that failed at once is kept, since
    // waitHandlers is what logs the failure.
    if (!f.completed()) futs.push_back(std::move(f));
  }
  if (futs.empty()) return doneNow();
  return waitHandlers(std::move(futs));
}

void PubSub::send(const PubSubPeerRef& peer, const RPCMsg& msg, MessagePriority priority) {
  SVP_TRACE("sending pubsub message to peer", topics = "zeze2r pubsub", ("peer", shortLog(peer)),
            ("rpcMsg", shortLog(msg)));
  // The qualified name is needed: inside the class a plain `send` finds this member, not the
  // namespace function.
  pubsub::send(peer, msg, anonymize, priority);
}

TopicCounters& PubSub::topicCounters(const std::string& topic) {
  const std::string_view l = label(topic);
  // Topics sharing a label share an entry: two different unknown topics in a row both map to
  // "generic", and the second skips the map lookup.
  if (lastCounters_ && l == lastLabel_) return *lastCounters_;
  // The map's transparent comparator lets the string_view be looked up directly, without building
  // a std::string each time.
  auto it = topicCounters_.find(l);
  if (it == topicCounters_.end()) {
    const auto& m = pubsubMetrics();
    std::vector<std::string> values{std::string(l)};
    it = topicCounters_
             .emplace(std::string(l), TopicCounters{{m.receivedMessages, values},
                                                    {m.broadcastMessages, values},
                                                    {m.messagesRebroadcasted, values}})
             .first;
  }
  // The label is copied, so the cache does not depend on the argument or the set behind the view.
  // The pointer stays good when other labels are added, because a std::map does not move its
  // elements.
  lastLabel_ = it->first;
  lastCounters_ = &it->second;
  return it->second;
}

void PubSub::countReceived(const RPCMsg& rpc) {
  countRpc(knownTopics, topicsHigh, rpc,
           [this](const Message& msg) { topicCounters(msg.topic).receivedMessages.inc(); });
}

template <class Peers>
void PubSub::broadcastImpl(const Peers& sendPeers, const RPCMsg& msg, MessagePriority priority, bool gossip,
                           const std::span<const uint8_t>* encoded) {
  // Each update below adds the number of receivers in one step instead of looping over them; an
  // empty peer list adds 0.
  const double npeers = static_cast<double>(sendPeers.size());
  for (const auto& s : msg.subscriptions) {
    const auto& m = pubsubMetrics();
    std::string_view l = s.topic ? label(*s.topic) : "unset";
    (s.subscribe.value_or(false) ? m.broadcastSubscriptions : m.broadcastUnsubscriptions)->inc(npeers, {l});
  }
  for (const auto& message : msg.messages) topicCounters(message.topic).broadcastMessages.inc(npeers);
  if (msg.control) {
    const auto& m = pubsubMetrics();
    const auto& c = *msg.control;
    // Counts entries times receivers: an RPC with 2 IWANT entries sent to 8 peers adds 16.
    if (!c.iwant.empty()) m.broadcastIwant->inc(npeers * static_cast<double>(c.iwant.size()));
    for (const auto& e : c.ihave) m.broadcastIhave->inc(npeers, {label(e.topicID)});
    for (const auto& e : c.graft) m.broadcastGraft->inc(npeers, {label(e.topicID)});
    for (const auto& e : c.prune) m.broadcastPrune->inc(npeers, {label(e.topicID)});
  }
  const auto n = static_cast<int64_t>(sendPeers.size());
  if (gossip)
    SVP_TRACE("broadcasting messages to peers", topics = "zeze2r gossipsub", ("peers", n), ("rpcMsg", shortLog(msg)));
  else SVP_TRACE("broadcasting messages to peers", topics = "zeze2r floodsub", ("peers", n), ("rpcMsg", shortLog(msg)));
  // One peer with observers is enough to send the whole broadcast peer by peer through send. A
  // caller's ready encoding is then left unused.
  bool slow = std::any_of(sendPeers.begin(), sendPeers.end(), [](const PubSubPeerRef& p) { return p->hasObservers(); });
  if (slow) {
    for (const auto& peer : sendPeers) send(peer, msg, priority);
    return;
  }
  if (sendPeers.empty()) return;
  // Encoded and framed once, straight into a buffer every peer's stream
  // shares. The router's buffer is borrowed (a broadcast started meanwhile
  // frames in a new one) and kept for the next broadcast only when no
  // stream holds it: bytes a stream holds are never changed.
  std::shared_ptr<Bytes> frame = std::move(frameBuffer_);
  if (!frame) frame = std::make_shared<Bytes>();
  // In both branches `rpc` views the bare encoding, while `frame` holds it framed for the stream.
  // With `encoded` the view points at the caller's bytes, which must therefore stay in place
  // throughout this call.
  std::span<const uint8_t> rpc;
  if (encoded) {
    lpFrameInto(*frame, *encoded);
    rpc = *encoded;
  } else {
    rpc = encodeFrameInto(*frame, msg, anonymize);
  }
  {
    // The inner block matters: `shared` is a second owner of the buffer, and if it were still
    // alive at the test below, use_count would be at least 2 and the buffer would never be kept.
    const SharedBuffer shared = frame;
    // A vector's peers lie side by side and can be passed as one span; the set's nodes do not, so
    // they are sent to one at a time.
    if constexpr (std::is_same_v<Peers, std::vector<PubSubPeerRef>>)
      sendShared(std::span<const PubSubPeerRef>(sendPeers), rpc, priority, shared);
    else
      for (const auto& peer : sendPeers) sendShared(peer, rpc, priority, shared);
  }
  // A count of 1 means no stream took a reference, so the next broadcast may overwrite the bytes.
  // The capacity limit of 64 KiB keeps one large message, say 1 MiB, from pinning its buffer for
  // the router's lifetime.
  if (frame.use_count() == 1 && frame->capacity() <= kKeptFrameBuffer) frameBuffer_ = std::move(frame);
}

void PubSub::broadcast(const std::vector<PubSubPeerRef>& sendPeers, const RPCMsg& msg, MessagePriority priority,
                       bool gossip) {
  broadcastImpl(sendPeers, msg, priority, gossip);
}

void PubSub::broadcast(const PubSubPeerSet& sendPeers, const RPCMsg& msg, MessagePriority priority) {
  broadcastImpl(sendPeers, msg, priority, false);
}

void PubSub::broadcastEncoded(const std::vector<PubSubPeerRef>& sendPeers, const RPCMsg& msg,
                              std::span<const uint8_t> encoded, MessagePriority priority) {
  // Only the address of the span is passed on, which is enough because broadcastImpl finishes with
  // it before returning; the plain broadcasts leave it null and have the RPC encoded there.
  broadcastImpl(sendPeers, msg, priority, true, &encoded);
}

void PubSub::sendSubs(const PubSubPeerRef& peer, const std::vector<std::string>& topicList, bool subscribe) {
  std::vector<SubOpts> subs;
  subs.reserve(topicList.size());
  for (const auto& t : topicList) {
    SubOpts o;
    o.subscribe = subscribe;
    o.topic = t;
    // The partial-message flags come from the local subscription. A topic no longer in the table,
    // as after an unsubscription, is still announced, with these two fields left at their
    // defaults.
    if (auto it = topics.find(t); it != topics.end()) {
      o.requestsPartial = it->second->requestsPartial;
      o.supportsSendingPartial = it->second->supportsSendingPartial;
    }
    subs.push_back(std::move(o));
  }
  // The whole list travels in one RPC, so announcing 10 topics costs one send and not 10.
  send(peer, withSubscriptions(std::move(subs)), MessagePriority::High);
  for (const auto& t : topicList) pubsubMetrics().broadcastSubscriptions->inc(1, {label(t)});
}

}  // namespace zeze2r::pubsub

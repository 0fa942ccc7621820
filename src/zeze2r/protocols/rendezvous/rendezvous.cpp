/*
 * Serves rendezvous requests and keeps the registrations they create. `handleStream` reads one
 * frame, decodes it and passes it to `dispatch`, which calls `registerPeer`, `unregister` or
 * `discover`; the connection is closed afterwards. Each registration is held in `registered` and
 * indexed in `namespaces`, `byExpiry_` and `perPeer_`; `save` adds to all four and `remove` takes
 * from all four, so changes to the store have to go through them. `removeExpired` runs before
 * registrations are counted against the limits or listed. No wait lies between a check and the
 * change that rests on it.
 */
#include "zeze2r/protocols/rendezvous/rendezvous.hpp"

#include <algorithm>

#include "metrics/collectors.hpp"
#include "results/try_value.hpp"
#include "strelko/log.hpp"
#include "zeze2r/stream/lpstream.hpp"

namespace zeze2r::rendezvous {

using orvane::Future;
using orvane::Moment;

namespace {

// The longest lifetime the clock can add to its present reading for
// decades to come: a quarter of the signed 64-bit nanosecond range.
constexpr uint64_t kLongestTTL = static_cast<uint64_t>(INT64_MAX / 4 / 1'000'000'000);

std::string optionalText(const std::optional<std::string>& v) { return v ? "ok(" + *v + ")" : "none()"; }

Future<void> completed() {
  auto f = orvane::newFuture<void>();
  orvane::complete(f);
  return f;
}

Future<void> sendMessage(const ConnectionRef& conn, const Message& msg) { return writeLp(conn, encode(msg)); }

Future<void> handleStream(RendezVousRef rdv, ConnectionRef conn);

}  // namespace

const RendezVousMetrics& rendezVousMetrics() {
  static const RendezVousMetrics m{
      metrics::newCounter("zeze2r_rendezvous_register", "number of advertise requests", {}),
      metrics::newCounter("zeze2r_rendezvous_discover", "number of discovery requests", {}),
      metrics::newGauge("zeze2r_rendezvous_registered", "number of registered peers", {}),
      metrics::newGauge("zeze2r_rendezvous_namespaces", "number of registered namespaces", {}),
  };
  return m;
}

std::string toString(const PeerRecordError& e) {
  switch (e.kind) {
    case PeerRecordRejection::Empty: return "Empty peer record";
    case PeerRecordRejection::Undecodable: return std::string(enumName(e.envelope));
    case PeerRecordRejection::OtherPeer: return "Bad Peer ID";
  }
  return "";
}

// The local record stays unnamed because this check doesn't use it; the parameter is there to fit
// `PeerRecordValidator`.
results::Result<void, PeerRecordError> checkPeerRecord(const PeerRecord&, std::span<const uint8_t> signedRecord,
                                                       const PeerId& peer) {
  if (signedRecord.empty()) return results::err(PeerRecordError{PeerRecordRejection::Empty, {}});
  auto spr = decodeSignedPeerRecord(signedRecord);
  if (!spr) return results::err(PeerRecordError{PeerRecordRejection::Undecodable, spr.error()});
  if (!(spr.value().data.peerId == peer)) return results::err(PeerRecordError{PeerRecordRejection::OtherPeer, {}});
  return results::ok();
}

RendezVousRef GenericRendezVous::create(RngRef rng, RendezVousConfig config) {
  SVP_ASSERT(rng != nullptr, "Rng is nil");
  // Keeps the sum in `save` in range: the bound is 2305843009 seconds, about 73 years, and
  // `registerPeer` refuses a ttl above `maxTTL`.
  SVP_ASSERT(config.maxTTL <= kLongestTTL, "rendezvous maxTTL beyond the clock's range");
  RendezVousRef r(new GenericRendezVous());
  r->rng = std::move(rng);
  r->config = config;
  // Part of each key in `namespaces`, so it has to be set before the first registration and stay
  // unchanged; with another salt, `keyOf` would no longer find the stored lists.
  auto saltBytes = generateBytes(r->rng.get(), 8);
  r->salt.assign(saltBytes.begin(), saltBytes.end());
  r->peerRecordValidator = checkPeerRecord;
  SVP_INFO("Rendezvous protocol initialized", topics = "zeze2r discovery rendezvous");
  // The handler holds the protocol through a plain pointer: the protocol
  // owns its handler, so a strong reference would keep both alive forever.
  GenericRendezVous* self = r.get();
  // Each stream gets a strong reference made from the plain pointer; it lives in the coroutine of
  // `handleStream` and keeps the protocol alive across its waits.
  r->setHandler([self](ConnectionRef conn, std::string) { return handleStream(RendezVousRef(self), std::move(conn)); });
  r->setCodec(RendezVousCodec);
  return r;
}

void GenericRendezVous::setup(const HostViewRef& s) {
  sw = s;
  GenericRendezVous* self = this;
  // Kept as a member because the destructor has to hand the same handler back to unsubscribe.
  peerHandler_ = makePeerEventHandler(
      [self](const PeerId& peer, const PeerEvent& event) { return RendezVousRef(self)->handlePeer(peer, event); });
  s->addPeerEventHandler(peerHandler_, PeerEventKind::Joined);
  s->addPeerEventHandler(peerHandler_, PeerEventKind::Left);
}

GenericRendezVous::~GenericRendezVous() {
  if (!registered.empty()) rendezVousMetrics().registered->dec(static_cast<double>(registered.size()));
  auto s = sw.lock();
  if (!s || !peerHandler_) return;
  s->removePeerEventHandler(peerHandler_, PeerEventKind::Joined);
  s->removePeerEventHandler(peerHandler_, PeerEventKind::Left);
}

Future<void> GenericRendezVous::handlePeer(PeerId peer, PeerEvent event) {
  if (event.kind == PeerEventKind::Joined) {
    peers.push_back(peer);
  } else if (event.kind == PeerEventKind::Left) {
    std::erase(peers, peer);
  }
  return completed();
}

void GenericRendezVous::updateGauges() { rendezVousMetrics().namespaces->set(static_cast<double>(namespaces.size())); }

// `it` must point at an entry. The keys into the indexes come from the entry itself, so it is
// erased last; erasing it earlier would leave `e` dangling. The list, and with it the whole
// namespace, may vanish here, so a caller must not be iterating over that list.
void GenericRendezVous::remove(std::map<int64_t, RegisteredData>::iterator it) {
  const int64_t index = it->first;
  RegisteredData& e = it->second;
  byExpiry_.erase({e.expiration.value, index});
  auto peer = perPeer_.find(e.peerId);
  if (peer != perPeer_.end() && --peer->second <= 0) perPeer_.erase(peer);
  auto ns = namespaces.find(keyOf(e.data.ns));
  if (ns != namespaces.end()) {
    auto& list = ns->second;
    // The binary search relies on the list being ascending, which `save` ensures by appending ever
    // larger indices.
    auto at = std::lower_bound(list.begin(), list.end(), index);
    if (at != list.end() && *at == index) list.erase(at);
    if (list.empty()) namespaces.erase(ns);
  }
  registered.erase(it);
  rendezVousMetrics().registered->dec();
}

void GenericRendezVous::removeExpired(Moment now) {
  bool any = false;
  // The set is ordered by expiry, so the loop stops at the first live entry. An entry that expires
  // exactly at `now` stays: with `now` at 100, 99 goes and 100 remains.
  while (!byExpiry_.empty() && byExpiry_.begin()->first < now.value) {
    remove(registered.find(byExpiry_.begin()->second));
    any = true;
  }
  if (any) updateGauges();
}

int64_t GenericRendezVous::countRegister(const PeerId& peer) {
  removeExpired(Moment::now());
  auto it = perPeer_.find(peer);
  return it == perPeer_.end() ? 0 : it->second;
}

// Does not drop expired entries itself, so `registerPeer` calls `countRegister` first to have both
// counts cover the same entries.
int64_t GenericRendezVous::countUnder(const std::string& ns, const PeerId& peer) const {
  auto list = namespaces.find(keyOf(ns));
  if (list == namespaces.end()) return 0;
  return std::count_if(list->second.begin(), list->second.end(),
                       [&](int64_t index) { return registered.at(index).peerId == peer; });
}

// Checks no limits; `registerPeer` does that before. `ns` must equal `r.ns`, because `remove`
// later finds the list through the stored `r.ns`.
void GenericRendezVous::save(const std::string& ns, const PeerId& peer, const Register& r) {
  const std::string key = keyOf(ns);
  if (auto list = namespaces.find(key); list != namespaces.end()) {
    // The peer's earlier registrations under the namespace are superseded.
    std::vector<int64_t> mine;
    // Collected first, since `remove` erases from the very list being walked and may drop it.
    for (int64_t index : list->second)
      if (registered.at(index).peerId == peer) mine.push_back(index);
    for (int64_t index : mine) remove(registered.find(index));
  }
  const uint64_t ttl = r.ttl.value_or(config.minTTL);
  const Moment expiration = Moment::now() + orvane::seconds(static_cast<int64_t>(ttl));
  const int64_t index = nextIndex++;
  registered.emplace(index, RegisteredData{expiration, peer, r});
  byExpiry_.insert({expiration.value, index});
  ++perPeer_[peer];
  // Looked up anew, because the removals above may have dropped the namespace. The new index is
  // the largest so far, so the list stays ascending.
  namespaces[key].push_back(index);
  rendezVousMetrics().registered->inc();
  updateGauges();
}

// Works on the stream's own peer id, so a peer can withdraw only its own entries. An unknown
// namespace is passed over in silence.
void GenericRendezVous::unregister(const ConnectionRef& conn, const Unregister& u) {
  const PeerId& peer = conn->peerId;
  SVP_TRACE("Received Unregister", ("peerId", shortLog(peer)), ("ns", u.ns));
  auto list = namespaces.find(keyOf(u.ns));
  if (list == namespaces.end()) return;
  std::vector<int64_t> mine;
  for (int64_t index : list->second)
    if (registered.at(index).peerId == peer) mine.push_back(index);
  for (int64_t index : mine) remove(registered.find(index));
  updateGauges();
}

Future<void> GenericRendezVous::registerPeer(ConnectionRef conn, Register r, PeerRecord local) {
  const PeerId peer = conn->peerId;
  SVP_TRACE("Received Register", ("peerId", shortLog(peer)), ("ns", r.ns));
  rendezVousMetrics().registerRequests->inc();
  if (r.ns.empty() || r.ns.size() > MaximumNamespaceLen)
    return sendRegisterResponseError(conn, ResponseStatus::InvalidNamespace);
  const uint64_t ttl = r.ttl.value_or(config.minTTL);
  // With a `minTTL` of 60 and a `maxTTL` of 3600, a request without a ttl gets 60, 3600 is
  // accepted, and 59 and 3601 are refused.
  if (ttl < config.minTTL || ttl > config.maxTTL) return sendRegisterResponseError(conn, ResponseStatus::InvalidTTL);
  if (auto valid = peerRecordValidator(local, r.signedPeerRecord, peer); !valid)
    return sendRegisterResponseError(conn, ResponseStatus::InvalidSignedPeerRecord, toString(valid.error()));
  // A registration that replaces one of the peer's under the namespace
  // does not add to its count, so a peer at the limit can still renew.
  const int64_t live = countRegister(peer);  // drops expired entries first
  const int64_t replaced = countUnder(r.ns, peer);
  // A peer with 1000 live entries renewing one gives 1000 - 1 = 999 and passes; under a new
  // namespace it gives 1000 and is refused.
  if (live - replaced >= RegistrationLimitPerPeer)
    return sendRegisterResponseError(conn, ResponseStatus::NotAuthorized, "Registration limit reached");
  if (static_cast<int64_t>(registered.size()) - replaced >= config.maxRegistrations)
    return sendRegisterResponseError(conn, ResponseStatus::Unavailable, "Rendezvous point full");
  // Stored before the answer is sent; a failed write doesn't take the registration back.
  save(r.ns, peer, r);
  return sendRegisterResponse(conn, ttl);
}

Future<void> GenericRendezVous::discover(ConnectionRef conn, Discover d) {
  SVP_TRACE("Received Discover", ("peerId", shortLog(conn->peerId)), ("ns", optionalText(d.ns)));
  rendezVousMetrics().discoverRequests->inc();
  if (d.ns && d.ns->size() > MaximumNamespaceLen)
    return sendDiscoverResponseError(conn, ResponseStatus::InvalidNamespace);
  const Moment now = Moment::now();
  removeExpired(now);
  uint64_t limit = d.limit && *d.limit < DiscoverLimit ? *d.limit : DiscoverLimit;
  Cookie cookie{static_cast<uint64_t>(low()), std::nullopt};
  if (d.cookie) {
    auto c = Cookie::decode(*d.cookie);
    if (!c) return sendDiscoverResponseError(conn, ResponseStatus::InvalidCookie);
    cookie = std::move(c).value();
  }
  // A cookie made for another namespace is dropped and the listing starts over; a cookie without a
  // namespace is accepted for whichever one is asked for.
  if (d.ns && cookie.ns && *d.ns != *cookie.ns) {
    cookie = Cookie{static_cast<uint64_t>(low()), std::nullopt};
  } else {
    // The range is valid for an empty store too, where `low()` equals `high() + 1`. With indices 5
    // to 9 stored and `nextIndex` at 10, offset 2 becomes 5 and 50 becomes 10, so the cast below
    // can't overflow.
    cookie.offset = std::clamp(cookie.offset, static_cast<uint64_t>(low()), static_cast<uint64_t>(high() + 1));
  }
  const auto start = static_cast<int64_t>(cookie.offset);
  int64_t offset = start;
  std::vector<Register> found;
  // Takes one candidate at or after the offset; false once the answer is full.
  auto take = [&](const RegisteredData& e, int64_t index) {
    // Tested before the offset moves, so the candidate that no longer fits is the first of the
    // next page. For indices 3, 7 and 9, offset 4 and limit 1, 7 is taken, the offset becomes 8,
    // and the next page starts at 9.
    if (limit == 0) return false;
    if (e.expiration < now) return true;
    --limit;
    offset = index + 1;
    Register reg = e.data;
    reg.ttl = static_cast<uint64_t>(orvane::seconds(e.expiration - Moment::now()));
    found.push_back(std::move(reg));
    return true;
  };
  if (d.ns) {
    // The namespace's whole list is the candidates; those before the
    // offset are passed over.
    auto list = namespaces.find(keyOf(*d.ns));
    // Empty namespaces are dropped from the map, so a namespace whose registrations have all ended
    // gets the same error as an unknown one.
    if (list == namespaces.end()) return sendDiscoverResponseError(conn, ResponseStatus::InvalidNamespace);
    const auto& indices = list->second;
    for (auto it = std::lower_bound(indices.begin(), indices.end(), start); it != indices.end(); ++it)
      if (!take(registered.at(*it), *it)) break;
  } else {
    auto it = registered.lower_bound(start);
    // Offset 0 is raised to `low()` on the next request, so a caller past the end starts again
    // from the oldest entry.
    if (it == registered.end()) return sendDiscoverResponse(conn, {}, Cookie{0, std::nullopt});
    for (; it != registered.end(); ++it)
      if (!take(it->second, it->first)) break;
  }
  // Only the order within the answer changes; the cookie's offset was settled in index order.
  shuffle(rng.get(), found);
  return sendDiscoverResponse(conn, std::move(found), Cookie{static_cast<uint64_t>(offset), d.ns});
}

Future<void> sendRegisterResponse(ConnectionRef conn, uint64_t ttl) {
  Message msg;
  msg.msgType = MessageType::RegisterResponse;
  msg.registerResponse = RegisterResponse{ResponseStatus::Ok, std::nullopt, ttl};
  return sendMessage(conn, msg);
}

Future<void> sendRegisterResponseError(ConnectionRef conn, ResponseStatus status, std::string text) {
  Message msg;
  msg.msgType = MessageType::RegisterResponse;
  msg.registerResponse = RegisterResponse{status, std::move(text), std::nullopt};
  return sendMessage(conn, msg);
}

Future<void> sendDiscoverResponse(ConnectionRef conn, std::vector<Register> registrations, Cookie cookie) {
  Message msg;
  msg.msgType = MessageType::DiscoverResponse;
  msg.discoverResponse = DiscoverResponse{std::move(registrations), encode(cookie), ResponseStatus::Ok, std::nullopt};
  return sendMessage(conn, msg);
}

Future<void> sendDiscoverResponseError(ConnectionRef conn, ResponseStatus status) {
  Message msg;
  msg.msgType = MessageType::DiscoverResponse;
  msg.discoverResponse = DiscoverResponse{{}, std::nullopt, status, std::string()};
  return sendMessage(conn, msg);
}

namespace {

// The body the type names; a message without it fails the exchange.
template <class T>
const T& bodyOf(const std::optional<T>& body) {
  // Ends in `handleStream`, which closes the connection without an answer.
  if (!body) throw results::ResultError(results::kResultErrorMessage);
  return *body;
}

std::string responseText(const Message& msg) {
  if (msg.msgType == MessageType::RegisterResponse) {
    if (!msg.registerResponse) return "none()";
    return std::string("ok(status: ") + enumName(msg.registerResponse->status) + ")";
  }
  if (!msg.discoverResponse) return "none()";
  return std::string("ok(status: ") + enumName(msg.discoverResponse->status) +
         ", registrations: " + std::to_string(msg.discoverResponse->registrations.size()) + ")";
}

Future<void> dispatch(RendezVousRef rdv, ConnectionRef conn, Message msg) {
  co_await orvane::raises<LPStreamError, results::ResultError, orvane::CancelledError>();
  switch (msg.msgType) {
    case MessageType::Register: {
      PeerRecord local;
      // Without a live switch or a signed record of its own, the validator gets a default
      // `PeerRecord`.
      if (auto s = rdv->sw.lock(); s && s->peerInfo() && s->peerInfo()->signedPeerRecord)
        local = s->peerInfo()->signedPeerRecord->data;
      co_await rdv->registerPeer(conn, bodyOf(msg.registerMsg), std::move(local));
      break;
    }
    case MessageType::RegisterResponse:
      SVP_TRACE("Got an unexpected Register Response", topics = "zeze2r discovery rendezvous",
                ("response", responseText(msg)));
      break;
    case MessageType::Unregister: rdv->unregister(conn, bodyOf(msg.unregister)); break;
    case MessageType::Discover: co_await rdv->discover(conn, bodyOf(msg.discover)); break;
    case MessageType::DiscoverResponse:
      SVP_TRACE("Got an unexpected Discover Response", topics = "zeze2r discovery rendezvous",
                ("response", responseText(msg)));
      break;
  }
}

Future<void> handleStream(RendezVousRef rdv, ConnectionRef conn) {
  co_await orvane::raises<orvane::CancelledError>();
  // C++ allows no `co_await` inside a catch block, so the cancellation is kept here, the
  // connection is closed below, and only then is it raised again.
  std::exception_ptr cancelled;
  try {
    std::vector<uint8_t> frame = co_await readLp(conn, MaximumMessageLen);
    auto msg = Message::decode(frame);
    if (!msg) {
      SVP_DEBUG("failed to decode Message", topics = "zeze2r discovery rendezvous", ("error", msg.error().message));
    } else {
      co_await dispatch(rdv, conn, std::move(msg).value());
    }
  } catch (const orvane::CancelledError&) {
    SVP_TRACE("cancelled rendezvous handler", topics = "zeze2r discovery rendezvous");
    cancelled = std::current_exception();
  } catch (const results::CatchableError& e) {
    SVP_TRACE("exception in rendezvous handler", topics = "zeze2r discovery rendezvous", ("description", e.message()));
  }
  co_await conn->close();
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace

}  // namespace zeze2r::rendezvous

/*
 * Builds the host's description from its private key and keeps its advertised addresses current.
 * update drives this: expandAddrs turns announced or listen addresses into the list to advertise,
 * the peer record is signed over that list, and observers hear of a changed set. create leaves
 * addrs empty and the signed record unset, so update has to run before either is of use. The
 * helpers at the end both split off a trailing p2p part, but stripPeerId falls back to its input
 * where parseFullAddress returns an error.
 */
#include "zeze2r/switch/peerinfo.hpp"

#include <algorithm>

#include "results/try.hpp"
#include "strelko/log.hpp"

namespace zeze2r {

PeerInfoRef PeerInfo::create(const PrivateKey& key, std::vector<MultiAddress> listenAddrs,
                             std::vector<std::string> protocols, std::string protoVersion, std::string agentVersion,
                             std::vector<AddressMapper> addressMappers, AddressPolicy addressPolicy,
                             std::vector<MultiAddress> announcedAddrs) {
  // Both derivations come before the object is made, so a bad key throws without leaving a
  // half-filled PeerInfo.
  auto pub = getPublicKey(key);
  if (!pub) throw PeerInfoError(std::string("invalid private key creating PeerInfo: ") + enumName(pub.error()));
  auto pid = PeerId::init(pub.value());
  if (!pid) throw PeerInfoError("invalid public key creating PeerInfo peer id: " + pid.error());
  auto p = std::make_shared<PeerInfo>();
  p->peerId = std::move(pid).value();
  p->listenAddrs = std::move(listenAddrs);
  p->announcedAddrs = std::move(announcedAddrs);
  p->addressMappers = std::move(addressMappers);
  p->addressPolicy = std::move(addressPolicy);
  p->protocols = std::move(protocols);
  p->protoVersion = std::move(protoVersion);
  p->agentVersion = std::move(agentVersion);
  p->privateKey = key;
  p->publicKey = pub.value();
  return p;
}

orvane::Future<std::vector<MultiAddress>> expandAddrs(PeerInfoRef p) { return expandAddrs(p, p->listenAddrs); }

orvane::Future<std::vector<MultiAddress>> expandAddrs(PeerInfoRef p, std::vector<MultiAddress> listenAddrs) {
  std::vector<MultiAddress> addrs;
  // Announced addresses replace the listen addresses and skip the mappers, but the policy below
  // still filters them.
  if (!p->announcedAddrs.empty()) {
    addrs = p->announcedAddrs;
  } else {
    addrs = std::move(listenAddrs);
    // Iterates over a copy, because the peer's own list could change while this coroutine is
    // suspended in a mapper; the assertion catches such a change. Each mapper receives the
    // previous one's output, so their order matters.
    const std::vector<AddressMapper> mappers = p->addressMappers;
    for (const AddressMapper& mapper : mappers) {
      addrs = co_await (*mapper)(std::move(addrs));
      SVP_ASSERT(p->addressMappers == mappers, "the address mappers changed while expanding addresses");
    }
  }
  std::vector<MultiAddress> out;
  for (auto& a : addrs)
    if (!p->addressPolicy || p->addressPolicy(a)) out.push_back(std::move(a));
  co_return out;
}

namespace {

// Shorter encodings first, then by the first differing byte.
bool encodingLess(const MultiAddress& a, const MultiAddress& b) {
  const auto x = a.bytes(), y = b.bytes();
  if (x.size() != y.size()) return x.size() < y.size();
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

// Takes copies so that sorting leaves the callers' order alone. Duplicates count: A, A, B differs
// from A, B, B.
bool sameSet(std::vector<MultiAddress> a, std::vector<MultiAddress> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end(), encodingLess);
  std::sort(b.begin(), b.end(), encodingLess);
  return a == b;
}

}  // namespace

orvane::Future<void> update(PeerInfoRef p) {
  std::vector<MultiAddress> newAddrs = co_await expandAddrs(p);
  // Has to be compared before addrs is overwritten. The record is signed again even when nothing
  // changed, and a failed signing keeps the previous one.
  const bool hasChanged = !sameSet(p->addrs, newAddrs);
  p->addrs = std::move(newAddrs);
  auto spr = initSignedPeerRecord(p->privateKey, PeerRecord::init(p->peerId, p->addrs));
  if (spr) p->signedPeerRecord = std::move(spr).value();
  else SVP_INFO("Can't update the signed peer record");
  // Comes last so that observers find the new addrs already in place.
  if (hasChanged) notifyObservers(p);
}

void addObserver(PeerInfo& p, PeerInfoObserver observer) { p.observers.push_back(std::move(observer)); }

void removeObserver(PeerInfo& p, const PeerInfoObserver& observer) { std::erase(p.observers, observer); }

void notifyObservers(const PeerInfoRef& p) {
  const size_t n = p->observers.size();
  for (size_t i = 0; i < n; ++i) {
    // The copy keeps the function alive during its own call.
    const PeerInfoObserver observer = p->observers[i];
    (*observer)(p);
    SVP_ASSERT(p->observers.size() == n, "the PeerInfo observers changed while notifying them");
  }
}

PeerInfoLog shortLog(const PeerInfo& p) {
  PeerInfoLog log{toString(p.peerId), {}, {}, p.protocols, p.protoVersion, p.agentVersion};
  for (const auto& a : p.listenAddrs) log.listenAddrs.push_back(toString(a));
  for (const auto& a : p.addrs) log.addrs.push_back(toString(a));
  return log;
}

MultiAddress stripPeerId(const MultiAddress& ma) {
  auto n = len(ma);
  // A lone p2p part is kept, since removing it would leave nothing of the address.
  if (!n || n.value() <= 1) return ma;
  auto last = partFromEnd(ma, 1);
  if (!last) return ma;
  auto code = protoCode(last.value());
  if (!code || !(code.value() == mc::p2p)) return ma;
  auto value = protoAddress(last.value());
  PeerId pid;
  if (!value || !init(pid, std::span<const uint8_t>(value.value()))) return ma;
  // The 2 counts from the end: the parts ip4, tcp, p2p become ip4, tcp.
  auto rest = slice(ma, 0, 2);
  if (!rest) return ma;
  return std::move(rest).value();
}

results::Result<std::pair<PeerId, MultiAddress>, std::string> parseFullAddress(const MultiAddress& ma) {
  auto last = partFromEnd(ma, 1);
  SVP_TRY(last);
  auto code = protoCode(last.value());
  SVP_TRY(code);
  if (!(code.value() == mc::p2p)) return results::err(std::string("missing p2p part from multiaddress"));
  auto value = protoAddress(last.value());
  SVP_TRY(value);
  PeerId pid;
  if (!init(pid, std::span<const uint8_t>(value.value()))) return results::err(std::string("invalid peerid"));
  auto rest = slice(ma, 0, 2);
  SVP_TRY(rest);
  return results::ok(std::make_pair(std::move(pid), std::move(rest).value()));
}

results::Result<std::pair<PeerId, MultiAddress>, std::string> parseFullAddress(std::string_view text) {
  auto ma = MultiAddress::init(text);
  SVP_TRY(ma);
  return parseFullAddress(ma.value());
}

}  // namespace zeze2r

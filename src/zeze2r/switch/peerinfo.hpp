#pragma once
// PeerInfo: the local host's description of itself (identity, listen and
// advertised addresses, protocols, versions and its signed peer record),
// and the address helpers stripPeerId and parseFullAddress.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvane/futures.hpp"
#include "results/results.hpp"
#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/errors.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peeraddrpolicy.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/routing_record.hpp"

namespace zeze2r {

SVP_DECLARE_ERROR(PeerInfoError, LPError);

struct PeerInfo;
using PeerInfoRef = std::shared_ptr<PeerInfo>;

// Maps a list of addresses to another; its future only ends with a value
// or cancelled. Held by reference so that a service can remove its own.
using AddressMapperFn = std::function<orvane::Future<std::vector<MultiAddress>>(std::vector<MultiAddress>)>;
using AddressMapper = std::shared_ptr<const AddressMapperFn>;
inline AddressMapper makeAddressMapper(AddressMapperFn fn) {
  return std::make_shared<const AddressMapperFn>(std::move(fn));
}

// Called after the advertised addresses changed; raises nothing. Two
// observers are equal when they are the same registered function.
using PeerInfoObserverFn = std::function<void(const PeerInfoRef&)>;
using PeerInfoObserver = std::shared_ptr<const PeerInfoObserverFn>;
inline PeerInfoObserver makePeerInfoObserver(PeerInfoObserverFn fn) {
  return std::make_shared<const PeerInfoObserverFn>(std::move(fn));
}

struct PeerInfo : std::enable_shared_from_this<PeerInfo> {
  PeerId peerId;
  std::vector<MultiAddress> listenAddrs;
  std::vector<MultiAddress> announcedAddrs;
  std::vector<MultiAddress> addrs;
  std::vector<AddressMapper> addressMappers;
  AddressPolicy addressPolicy;
  std::vector<std::string> protocols;
  std::string protoVersion;
  std::string agentVersion;
  PrivateKey privateKey;
  PublicKey publicKey;
  std::optional<SignedPeerRecord> signedPeerRecord;  // none until the first successful update
  std::vector<PeerInfoObserver> observers;

  // Raises PeerInfoError when the key yields no public key or peer id. An
  // empty policy accepts every address.
  static PeerInfoRef create(const PrivateKey& key, std::vector<MultiAddress> listenAddrs = {},
                            std::vector<std::string> protocols = {}, std::string protoVersion = "ipfs/0.1.0",
                            std::string agentVersion = "", std::vector<AddressMapper> addressMappers = {},
                            AddressPolicy addressPolicy = {}, std::vector<MultiAddress> announcedAddrs = {});
};

struct PeerInfoLog {
  std::string peerId;
  std::vector<std::string> listenAddrs;
  std::vector<std::string> addrs;
  std::vector<std::string> protocols;
  std::string protoVersion;
  std::string agentVersion;
};

// The advertised addresses as they would be now. Raises CancelledError.
orvane::Future<std::vector<MultiAddress>> expandAddrs(PeerInfoRef p);
// The same with `listenAddrs` in place of the peer's own. Raises
// CancelledError.
orvane::Future<std::vector<MultiAddress>> expandAddrs(PeerInfoRef p, std::vector<MultiAddress> listenAddrs);
// Expands, re-signs the peer record and notifies the observers when the
// address set changed. Raises CancelledError.
orvane::Future<void> update(PeerInfoRef p);
void addObserver(PeerInfo& p, PeerInfoObserver observer);
void removeObserver(PeerInfo& p, const PeerInfoObserver& observer);
void notifyObservers(const PeerInfoRef& p);
PeerInfoLog shortLog(const PeerInfo& p);

// `ma` without a trailing p2p part naming a valid peer id; `ma` unchanged
// when there is none or anything about it cannot be read.
MultiAddress stripPeerId(const MultiAddress& ma);
// The peer id of the trailing p2p part and the address before it.
results::Result<std::pair<PeerId, MultiAddress>, std::string> parseFullAddress(const MultiAddress& ma);
results::Result<std::pair<PeerId, MultiAddress>, std::string> parseFullAddress(std::string_view text);

}  // namespace zeze2r

#pragma once
// Bootstrap records: the node records discovery starts its routing table
// with, read from "enr:" texts (the network's metadata, the configuration)
// and from a bootstrap file of one address per line.
//
// Line rules: an address is "enr:" (lower case) and the record's URL-safe
// base64 text; an empty line or one starting with "#" is a comment, and in
// any other line the text before the first " # " is the address. Only file
// lines are stripped of blanks. Network directories' bootstrap_nodes.txt
// follow their own rules (network_metadata.hpp).

#include <string>
#include <string_view>
#include <vector>

#include <optional>
#include <span>

#include "beacon_chain/networking/peer_addr.hpp"
#include "eth/enr/enr.hpp"
#include "eth/p2p/discoveryv5/protocol.hpp"
#include "orvane/futures.hpp"
#include "results/errors.hpp"
#include "results/results.hpp"
#include "ssz_serialization/types.hpp"
#include "uint256/uint256.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"

namespace beacon_chain {

// A bootstrap file that cannot be read or has another extension than
// ".txt" or ".enr"; the error line is logged before it is raised, and the
// program ends with status 1 through its orderly stop.
SVP_DECLARE_ERROR(BootstrapFileError, results::CatchableError);

// Why a bootstrap address gives no record: the list's author must fix it.
enum class BootstrapAddressErrorKind : uint8_t {
  InvalidEnr,         // "enr:" and a record that does not decode: "Invalid bootstrap ENR: <decoder text>"
  InvalidPrefixCase,  // "ENR:" or another case: "Invalid bootstrap ENR: Invalid URI prefix"
  ENode,              // an enode URL: "ENode bootstrap addresses are not supported"
  Unrecognized,       // anything else: "Ignoring unrecognized bootstrap address type"
};
struct BootstrapAddressError {
  BootstrapAddressErrorKind kind = BootstrapAddressErrorKind::Unrecognized;
  eth::enr::EnrError enr{};  // InvalidEnr: the decoder's reason
  bool operator==(const BootstrapAddressError&) const = default;
};
// The texts beside the kinds above.
std::string toString(const BootstrapAddressError& e);
inline void appendText(std::string& out, const BootstrapAddressError& e) { out += toString(e); }

// The record of one address.
results::Result<eth::enr::Record, BootstrapAddressError> parseBootstrapAddress(std::string_view address);

// Appends the record of one address line, or logs why not (WARN "Ignoring
// invalid bootstrap address"); never fails.
void addBootstrapNode(std::string_view bootstrapAddr, std::vector<eth::enr::Record>& bootstrapEnrs);
// The same, with the reason of a refused line (empty when taken or skipped).
std::string addBootstrapNodeOrRefusal(std::string_view bootstrapAddr, std::vector<eth::enr::Record>& bootstrapEnrs);

// Appends the records of every address line of the file; nothing for an
// empty path. Raises BootstrapFileError after logging ERROR "Could not read
// bootstrap file" (msg "cannot open: <path>") or "Unknown bootstrap file
// format" (ext).
void loadBootstrapFile(const std::string& bootstrapFile, std::vector<eth::enr::Record>& bootstrapEnrs);
// The same, `firstRefusal` set to the reason of the first refused line
// (left as it was when none is refused).
void loadBootstrapFile(const std::string& bootstrapFile, std::vector<eth::enr::Record>& bootstrapEnrs,
                       std::string& firstRefusal);

// The extension of a path's last component: from the last of its dots that
// is not the name's first or last character nor preceded by another dot,
// to the end; "" when there is none.
std::string_view fileExtension(std::string_view path);

// ---- Peers found by discovery ----

// The transports toPeerAddr builds addresses for.
enum class PeerAddrProto : uint8_t { Tcp = 0, Quic = 1 };

// Why a node record gives no peer to dial.
enum class PeerAddrError : uint8_t {
  NoKey,        // no secp256k1 field
  KeyFormat,    // the key's first byte is no point prefix
  KeyInvalid,   // the key is not a point of the curve
  NoPeerId,     // no peer id could be made from the key
  NoAddresses,  // no address with a port for the transports asked
};
std::string_view enumName(PeerAddrError e) noexcept;
// The text of the logs ("enr: no addresses in record", ...).
std::string_view errorText(PeerAddrError e) noexcept;

// The peer id of the record's secp256k1 key and, per transport in the order
// given, its IPv4 and then IPv6 address (a port counts when set and not 0;
// IPv6 falls back to the IPv4 port).
results::Result<PeerAddr, PeerAddrError> toPeerAddr(const eth::enr::TypedRecord& record,
                                                    std::span<const PeerAddrProto> protocols);
// The same for a whole record, over TCP then QUIC.
results::Result<PeerAddr, PeerAddrError> toPeerAddr(const eth::enr::Record& record);

// ---- The discovery cycle's arithmetic ----

// The outgoing peers the node keeps: wantedPeers / 10, at least 3.
int64_t outgoingPeerTarget(int64_t wantedPeers) noexcept;

// The least partial scores a candidate needs: attestation subnets, sync
// committee subnets, custody columns.
struct ScoreThresholds {
  int64_t attnets = 0;
  int64_t syncnets = 0;
  int64_t custody = 0;
  bool operator==(const ScoreThresholds&) const = default;
};
// The thresholds of this cycle, or none when it makes no query: wanted
// attestation subnets first, then wanted sync committee subnets, then too
// few outgoing peers. The custody threshold is 100 with custody columns.
std::optional<ScoreThresholds> cycleThresholds(bool wantsAttnets, bool wantsSyncnets, int64_t outgoingPeers,
                                               int64_t outgoingTarget, bool custodiesColumns) noexcept;
// The peers trimmed to make room for `newPeers`: the overshoot over the hard
// limit, at most a fifth of it; trimming happens only when this is above 0.
int64_t peersToKick(int64_t newPeers, int64_t hardMaxPeers, int64_t pooledPeers) noexcept;
// Whether a cycle finds the peer count low: no new peers, and the pool
// holds fewer peers than wanted.
bool peerCountLow(size_t newPeers, int64_t pooledPeers, int64_t wantedPeers) noexcept;
// Whether this cycle warns "Peer count low, no new peers discovered": the
// count is low and differs from the one said last (`lastSaid`, which a
// pool back at the wanted count clears). Once when the count falls low,
// again each time it changes while low.
bool lowPeerCountDue(std::optional<int64_t>& lastSaid, size_t newPeers, int64_t pooledPeers,
                     int64_t wantedPeers) noexcept;

// ---- Candidates of a discovery query ----

// The custody groups of a node (sorted): hashes of its id and the ids after
// it, `count` distinct groups of `numberOfGroups` (none when that is 0).
std::vector<uint64_t> getCustodyGroups(const uint256::UInt256& nodeId, uint64_t count, uint64_t numberOfGroups);
// The data columns of one custody group out of 128.
std::vector<uint64_t> columnsForCustodyGroup(uint64_t group, uint64_t numberOfGroups);

// What a found node's record is checked against: the node's own fork (the
// "eth2" field's three parts and its "nfd" bytes), the subnets and columns
// it wants, the thresholds of this cycle.
struct CandidateFilter {
  std::array<uint8_t, 4> forkDigest{};
  std::array<uint8_t, 4> nextForkVersion{};
  uint64_t nextForkEpoch = 0;
  std::vector<uint8_t> localNfd;
  ssz_serialization::BitArray<64> wantedAttnets;
  ssz_serialization::BitArray<4> wantedSyncnets;
  ssz_serialization::BitArray<128> wantedColumns;
  ScoreThresholds minScore;
  uint64_t numberOfCustodyGroups = 128;
};
// The score of a found node (subnets, columns and the bonus of 1 for the
// same fork schedule), or none when it is dropped: no or another fork
// digest, a score below a threshold, or a field that does not decode (which
// is logged); a "syncnets" that does not decode is logged and taken as
// absent.
std::optional<int64_t> candidateScore(const eth::enr::Record& record, const uint256::UInt256& nodeId,
                                      const CandidateFilter& filter);

// Candidates of equal score in a random order (the discovery service's
// generator), a higher score always first.
std::vector<eth::discv5::DiscoveryNodeRef> rankCandidates(
    std::vector<std::pair<int64_t, eth::discv5::DiscoveryNodeRef>> candidates, const orvane::HmacDrbgContext& rng);

// One random lookup of 16 nodes, kept when they pass candidateScore (the
// local "nfd" bytes are read from the service's own record), best first.
// Raises: CancelledError.
orvane::Future<std::vector<eth::discv5::DiscoveryNodeRef>> queryRandom(eth::discv5::ProtocolRef discovery,
                                                                       CandidateFilter filter);

}  // namespace beacon_chain

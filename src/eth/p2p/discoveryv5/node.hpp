#pragma once
// Discovery nodes: the 256-bit node id, the UDP endpoint of a record, and
// the node objects made from verified records. Two nodes are the same node
// when their public keys are equal, whatever their records.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "eth/enr/enr.hpp"
#include "uint256/uint256.hpp"

namespace eth::discv5 {

using NodeId = uint256::UInt256;
using enr::Record;

// Keccak-256 of the 64-byte x || y form of the key, big-endian.
NodeId toNodeId(const secp256k1::SkPublicKey& pub);
std::array<uint8_t, 32> toBytes(const NodeId& id) noexcept;
NodeId nodeIdFromBytes(std::span<const uint8_t, 32> b) noexcept;

// A discovery endpoint: IP address and UDP port.
struct Address {
  orvane::IpAddress ip;
  uint16_t port = 0;
  friend bool operator==(const Address&, const Address&) noexcept = default;
};
// "ip:port"; an IPv6 address is not bracketed.
std::string toString(const Address& a);
inline void appendText(std::string& out, const Address& a) { out += toString(a); }
std::string toString(const std::optional<Address>& a);  // "ok(...)" or "none()"

// The record's IPv4 "ip" with a non-zero "udp"; none otherwise.
std::optional<Address> address(const Record& r);

struct DiscoveryNode {
  NodeId id;
  secp256k1::SkPublicKey pubkey;
  std::optional<Address> address;
  Record record;
  bool seen = false;
};
using DiscoveryNodeRef = std::shared_ptr<DiscoveryNode>;

struct LocalDiscoveryNode {
  NodeId id;
  secp256k1::SkPublicKey pubkey;
  std::optional<Address> address;
  Record record;
};
using LocalDiscoveryNodeRef = std::shared_ptr<LocalDiscoveryNode>;

DiscoveryNodeRef fromRecord(const Record& r);
LocalDiscoveryNodeRef localFromRecord(const Record& r);
DiscoveryNodeRef toNode(const LocalDiscoveryNode& n);
// Updates the record (enr::update) and the address; nothing changes on error.
enr::EnrResult<void> update(LocalDiscoveryNode& n, const enr::PrivateKey& key, const enr::OptIp& ip = {},
                            enr::OptPort tcpPort = {}, enr::OptPort udpPort = {}, enr::OptPort quicPort = {},
                            const std::vector<enr::FieldPair>& extra = {});

// Same public key (two absent nodes are equal).
bool sameNode(const DiscoveryNode* a, const DiscoveryNode* b);
inline bool sameNode(const DiscoveryNodeRef& a, const DiscoveryNodeRef& b) { return sameNode(a.get(), b.get()); }
size_t hashNode(const DiscoveryNode& n);

// Lower-case hex without leading zeros; longer than 10 digits: first 2,
// "*", last 6.
std::string shortLog(const NodeId& id);
// "uninitialized", or the id's short form and ":address" / ":unaddressable".
std::string shortLog(const DiscoveryNode* n);
std::string shortLog(const LocalDiscoveryNode* n);
inline std::string shortLog(const DiscoveryNodeRef& n) { return shortLog(n.get()); }

}  // namespace eth::discv5

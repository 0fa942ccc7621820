/*
 * Turns public keys and signed records into discovery nodes: the key is hashed to the 256-bit id,
 * and the UDP endpoint is read out of the record. The id, key and address of a node all come from
 * its record, so building a node fills them together and update() reads the address again.
 * Comparison and hashing depend on the key alone, which lets two records of one node count as the
 * same node.
 */
#include "eth/p2p/discoveryv5/node.hpp"

#include "eth/keccak/keccak.hpp"
#include "uint256/endians2.hpp"
#include "uint256/io.hpp"
#include "utils/key_hash.hpp"

namespace eth::discv5 {

NodeId toNodeId(const secp256k1::SkPublicKey& pub) {
  const std::array<uint8_t, 65> raw = pub.toRaw();
  // The first of the 65 raw bytes is the format marker of an uncompressed point; hashing starts
  // after it, at the 64 coordinate bytes.
  const Hash32 h = keccak256(std::span<const uint8_t>(raw.data() + 1, 64));
  return uint256::fromBytesBE<256>(h.data);
}

std::array<uint8_t, 32> toBytes(const NodeId& id) noexcept { return uint256::toBytesBE(id); }

NodeId nodeIdFromBytes(std::span<const uint8_t, 32> b) noexcept { return uint256::fromBytesBE<256>(b); }

std::string toString(const Address& a) { return enr::ipText(a.ip) + ":" + std::to_string(a.port); }

std::string toString(const std::optional<Address>& a) { return a ? "ok(" + toString(*a) + ")" : "none()"; }

std::optional<Address> address(const Record& r) {
  const enr::TypedRecord t = enr::toTypedRecord(r);
  if (t.ip && t.udp && *t.udp != 0) return Address{enr::ipv4(*t.ip), static_cast<uint16_t>(*t.udp)};
  return std::nullopt;
}

DiscoveryNodeRef fromRecord(const Record& r) {
  auto n = std::make_shared<DiscoveryNode>();
  n->pubkey = r.publicKey;
  n->id = toNodeId(r.publicKey);
  n->record = r;
  n->address = address(r);
  return n;
}

LocalDiscoveryNodeRef localFromRecord(const Record& r) {
  auto n = std::make_shared<LocalDiscoveryNode>();
  n->pubkey = r.publicKey;
  n->id = toNodeId(r.publicKey);
  n->record = r;
  n->address = address(r);
  return n;
}

DiscoveryNodeRef toNode(const LocalDiscoveryNode& l) {
  auto n = std::make_shared<DiscoveryNode>();
  n->id = l.id;
  n->pubkey = l.pubkey;
  n->address = l.address;
  n->record = l.record;
  return n;
}

enr::EnrResult<void> update(LocalDiscoveryNode& n, const enr::PrivateKey& key, const enr::OptIp& ip,
                            enr::OptPort tcpPort, enr::OptPort udpPort, enr::OptPort quicPort,
                            const std::vector<enr::FieldPair>& extra) {
  enr::EnrResult<void> r = enr::update(n.record, key, ip, tcpPort, udpPort, quicPort, extra);
  // The address is a cached reading of the record, so it must follow a successful change; the id
  // and key stay as they are.
  if (r) n.address = address(n.record);
  return r;
}

bool sameNode(const DiscoveryNode* a, const DiscoveryNode* b) {
  if (a == nullptr || b == nullptr) return a == b;
  // The id is the Keccak-256 of the key: equal ids are equal keys, and
  // comparing them avoids serialising both keys on every table scan.
  return a->id == b->id;
}

// Must agree with sameNode(): equal keys give equal hashes, whatever the records hold, so both can
// serve one hash container.
size_t hashNode(const DiscoveryNode& n) {
  const std::array<uint8_t, 65> raw = n.pubkey.toRaw();
  std::array<uint8_t, 64> xy;
  std::copy(raw.begin() + 1, raw.end(), xy.begin());
  return static_cast<size_t>(utils::hashOf(xy));
}

std::string shortLog(const NodeId& id) {
  const std::string hex = uint256::toString(id, 16);
  // A 64-digit id that starts with 1f and ends with a0b1c2 becomes 1f*a0b1c2.
  if (hex.size() > 10) return hex.substr(0, 2) + "*" + hex.substr(hex.size() - 6);
  return hex;
}

namespace {
template <class N>
std::string shortLogOf(const N* n) {
  if (n == nullptr) return "uninitialized";
  return shortLog(n->id) + (n->address ? ":" + toString(*n->address) : std::string(":unaddressable"));
}
}  // namespace

std::string shortLog(const DiscoveryNode* n) { return shortLogOf(n); }
std::string shortLog(const LocalDiscoveryNode* n) { return shortLogOf(n); }

}  // namespace eth::discv5

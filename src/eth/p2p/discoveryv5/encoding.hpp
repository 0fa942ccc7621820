#pragma once
// The discovery v5 packet codec (protocol version 1): a random masking IV,
// a header masked with AES-128-CTR under the destination's node id, and the
// message sealed with AES-128-GCM under session keys; plus the handshake's
// cryptography (WHOAREYOU challenges, the identity proof, ECDH and HKDF).
//
// decodePacket never raises: every datagram either decodes or gives one
// CodecError. The encoders refuse (TooBigToSend) to build a datagram over
// 1280 bytes, which every receiver drops.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "eth/p2p/discoveryv5/messages.hpp"
#include "eth/p2p/discoveryv5/node.hpp"
#include "eth/p2p/discoveryv5/sessions.hpp"
#include "metrics/collectors.hpp"

namespace eth::discv5 {

inline constexpr size_t ivSize = 16;
inline constexpr size_t staticHeaderSize = 23;
inline constexpr size_t idNonceSize = 16;
inline constexpr size_t gcmTagSize = 16;
inline constexpr size_t minPacketSize = 63;
inline constexpr size_t maxPacketSize = 1280;
inline constexpr size_t idSignatureSize = 64;
inline constexpr size_t ephemeralKeySize = 33;

enum class Flag : uint8_t { OrdinaryMessage = 0, Whoareyou = 1, HandshakeMessage = 2 };

using IdNonce = std::array<uint8_t, idNonceSize>;
using MaskingIv = std::array<uint8_t, ivSize>;

struct HandshakeKey {
  NodeId nodeId;
  Address address;
  friend bool operator==(const HandshakeKey&, const HandshakeKey&) noexcept = default;
};
struct HandshakeKeyHash {
  size_t operator()(const HandshakeKey& k) const noexcept;
};

struct WhoareyouData {
  AESGCMNonce requestNonce{};
  IdNonce idNonce{};
  uint64_t recordSeq = 0;
  std::vector<uint8_t> challengeData;  // masking IV || unmasked header
};

struct Challenge {
  WhoareyouData whoareyouData;
  std::optional<secp256k1::SkPublicKey> pubkey;
  std::vector<uint8_t> packet;
  uint64_t tag = 0;  // the expiry timer armed with it (set by the service)
};

struct HandshakeSecrets {
  AesKey initiatorKey{};
  AesKey recipientKey{};
};

// A source IP as a table key (see orvane::sourceKey).
using IpKey = orvane::SourceKey;
inline IpKey ipKey(const orvane::IpAddress& ip) { return orvane::sourceKey(ip); }

using Challenges = std::unordered_map<HandshakeKey, Challenge, HandshakeKeyHash>;

struct Codec {
  LocalDiscoveryNodeRef localNode;
  enr::PrivateKey privKey;
  Challenges handshakes;
  // How many of `handshakes` went to each source IP.
  std::unordered_map<IpKey, size_t, utils::KeyHash<IpKey>> challengesPerIp;
  Sessions sessions;
};

struct Packet {
  Flag flag = Flag::OrdinaryMessage;
  // OrdinaryMessage
  std::optional<Message> messageOpt;
  AESGCMNonce requestNonce{};
  NodeId srcId;
  // Whoareyou
  WhoareyouData whoareyou;
  // HandshakeMessage
  Message message;
  NodeId srcIdHs;
  DiscoveryNodeRef node;
};

template <class T>
using CodecResult = results::Result<T, CodecError>;

struct EncodedPacket {
  std::vector<uint8_t> bytes;
  AESGCMNonce nonce{};
};

// The explicit random inputs of a packet (tests reproduce the official
// packets from them; the service draws them from its generator).
struct PacketRandomness {
  MaskingIv iv{};
  AESGCMNonce nonce{};
  std::array<uint8_t, 20> placeholder{};  // the message part without a session
  enr::PrivateKey ephemeralKey;           // handshake only
};

CodecResult<EncodedPacket> encodeMessagePacket(const orvane::HmacDrbgContext& rng, Codec& c, const NodeId& toId,
                                               const Address& toAddr, std::span<const uint8_t> message);
CodecResult<std::vector<uint8_t>> encodeWhoareyouPacket(const orvane::HmacDrbgContext& rng, Codec& c,
                                                        const NodeId& toId, const Address& toAddr,
                                                        const AESGCMNonce& requestNonce, uint64_t recordSeq,
                                                        const std::optional<secp256k1::SkPublicKey>& pubkey);
CodecResult<std::vector<uint8_t>> encodeHandshakePacket(const orvane::HmacDrbgContext& rng, Codec& c,
                                                        const NodeId& toId, const Address& toAddr,
                                                        std::span<const uint8_t> message,
                                                        const WhoareyouData& whoareyou,
                                                        const secp256k1::SkPublicKey& pubkey);

// The same three with every random input given. The ordinary packet is
// sealed under `key` when given, else carries the placeholder. The handshake
// packet stores its session and uses `r.nonce` as it is.
std::vector<uint8_t> sealOrdinaryPacket(const NodeId& srcId, const NodeId& toId, const PacketRandomness& r,
                                        const AesKey* key, std::span<const uint8_t> message);
std::vector<uint8_t> buildWhoareyouPacket(const NodeId& toId, const MaskingIv& iv, const AESGCMNonce& requestNonce,
                                          const IdNonce& idNonce, uint64_t recordSeq);
CodecResult<std::vector<uint8_t>> encodeHandshakePacketWith(Codec& c, const NodeId& toId, const Address& toAddr,
                                                            std::span<const uint8_t> message,
                                                            const WhoareyouData& whoareyou,
                                                            const secp256k1::SkPublicKey& pubkey,
                                                            const PacketRandomness& r);

CodecResult<Packet> decodePacket(Codec& c, const Address& from, std::span<const uint8_t> datagram);
// The same into a new `out`, without moving it (the receive path).
CodecResult<void> decodePacketInto(Codec& c, const Address& from, std::span<const uint8_t> datagram, Packet& out);

bool hasHandshake(const Codec& c, const HandshakeKey& key);
// The pending challenges to one source IP.
size_t challengesTo(const Codec& c, const orvane::IpAddress& ip);
// Takes a challenge out of `handshakes`, and out of its IP's count.
void removeChallenge(Codec& c, Challenges::iterator it);

HandshakeSecrets deriveKeys(const NodeId& initiator, const NodeId& recipient, const enr::PrivateKey& priv,
                            const secp256k1::SkPublicKey& pub, std::span<const uint8_t> challengeData);
std::array<uint8_t, 64> createIdSignature(const enr::PrivateKey& priv, std::span<const uint8_t> challengeData,
                                          std::span<const uint8_t> ephKey, const NodeId& nodeIdB);
bool verifyIdSignature(const secp256k1::SkSignature& sig, std::span<const uint8_t> challengeData,
                       std::span<const uint8_t> ephKey, const NodeId& nodeIdB, const secp256k1::SkPublicKey& pub);
// Masking is its own inverse.
std::vector<uint8_t> encryptHeader(const NodeId& toId, const MaskingIv& iv, std::span<const uint8_t> header);
std::vector<uint8_t> encryptGCM(const AesKey& key, const AESGCMNonce& nonce, std::span<const uint8_t> pt,
                                std::span<const uint8_t> ad);
std::optional<std::vector<uint8_t>> decryptGCM(const AesKey& key, const AESGCMNonce& nonce, std::span<const uint8_t> ct,
                                               std::span<const uint8_t> ad);
// decryptGCM into `out` (room for the plaintext); false when it does not open.
bool openGCM(const AesKey& key, const AESGCMNonce& nonce, std::span<const uint8_t> ct, std::span<const uint8_t> ad,
             std::span<uint8_t> out);
std::array<uint8_t, staticHeaderSize> encodeStaticHeader(Flag flag, const AESGCMNonce& nonce, uint16_t authdataSize);

// The codec's counters.
struct CodecMetrics {
  std::shared_ptr<metrics::Counter> hits, misses, decryptFailures;
};
CodecMetrics& codecMetrics();

}  // namespace eth::discv5

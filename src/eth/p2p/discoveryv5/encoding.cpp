/*
 * Encodes and decodes discovery v5 packets: a masking IV, a header masked with AES-CTR, and a
 * message part sealed with AES-GCM. decodeInto unmasks and checks the header, then hands the
 * packet to one of three steps by its flag. An ordinary packet without usable session keys decodes
 * without a message, which a caller can answer through encodeWhoareyouPacket. That stores a
 * challenge in the Codec; the peer's handshake packet consumes it, and both sides derive the same
 * session keys from its challenge data.
 */
#include "eth/p2p/discoveryv5/encoding.hpp"

#include <cstring>

#include "hashes/bcmode.hpp"
#include "hashes/hkdf.hpp"
#include "hashes/sha2.hpp"
#include "hashes/utils.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "utils/key_hash.hpp"

namespace eth::discv5 {

namespace {

using results::err;
using results::ok;

// Must stay six bytes long: the copy and the comparison of this text use a literal 6.
constexpr std::string_view kProtocolId = "discv5";
constexpr uint16_t kVersion = 1;
// The source node ID alone.
constexpr size_t kOrdinaryAuthdataSize = 32;
// A 16-byte ID nonce and an 8-byte record sequence number.
constexpr size_t kWhoareyouAuthdataSize = 24;
// The 32-byte source node ID, then one byte each for the signature size and the ephemeral key
// size.
constexpr size_t kHandshakeAuthdataHead = 34;
constexpr std::string_view kIdSignatureText = "discovery v5 identity proof";
constexpr std::string_view kKeyAgreementText = "discovery v5 key agreement";

// The view stops before the literal's terminating NUL, so no zero byte gets into the hash or the
// key derivation.
std::span<const uint8_t> textBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// Big-endian: 258 becomes six zero bytes, then 1 and 2.
void appendU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Inverse of appendU64. The span must hold at least 8 bytes; the length is not checked here.
uint64_t readU64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// The first half of the destination's node ID. A sender passes the receiver's ID and the receiver
// its own, so both arrive at the same key.
std::array<uint8_t, 16> maskingKey(const NodeId& id) {
  const std::array<uint8_t, 32> b = toBytes(id);
  std::array<uint8_t, 16> k;
  std::copy(b.begin(), b.begin() + 16, k.begin());
  return k;
}

// masking IV || masked header || message part; refused above 1280 bytes.
CodecResult<std::vector<uint8_t>> assemble(const NodeId& toId, const MaskingIv& iv, std::span<const uint8_t> header,
                                           std::span<const uint8_t> messagePart) {
  if (ivSize + header.size() + messagePart.size() > maxPacketSize) return err(CodecError::TooBigToSend);
  std::vector<uint8_t> out;
  out.reserve(ivSize + header.size() + messagePart.size());
  append(out, iv);
  // Takes the header unmasked and masks it here, because callers need the clear form for the
  // associated data first.
  append(out, encryptHeader(toId, iv, header));
  append(out, messagePart);
  return ok(std::move(out));
}

// Authenticates the IV and the unmasked header along with the message. The receiver rebuilds the
// same bytes in decodeInto, so a changed header makes openGCM fail.
std::vector<uint8_t> associatedData(const MaskingIv& iv, std::span<const uint8_t> header) {
  std::vector<uint8_t> ad;
  ad.reserve(ivSize + header.size());
  append(ad, iv);
  append(ad, header);
  return ad;
}

std::vector<uint8_t> ordinaryHeader(const NodeId& srcId, const AESGCMNonce& nonce) {
  std::vector<uint8_t> h;
  append(h, encodeStaticHeader(Flag::OrdinaryMessage, nonce, kOrdinaryAuthdataSize));
  append(h, toBytes(srcId));
  return h;
}

// The steps of decodePacket fill `p` in place and return the error, none
// when the packet decoded: the receive path decodes every datagram, and a
// Packet is costly to move.
using Failure = std::optional<CodecError>;

CodecError ephemeralKeyError(secp256k1::SkErrorKind k) {
  switch (k) {
    case secp256k1::SkErrorKind::wrongLength: return CodecError::EphemeralKeyTooShort;
    case secp256k1::SkErrorKind::badFormat: return CodecError::EphemeralKeyFormat;
    default: return CodecError::EphemeralKeyInvalid;
  }
}

// Missing or outdated keys are not an error: the packet then comes back with its nonce and source
// ID but an empty messageOpt. An error is returned for a malformed packet or a decrypted message
// that does not decode.
Failure decodeMessagePacket(Codec& c, const Address& from, const AESGCMNonce& nonce, std::span<const uint8_t> ad,
                            std::span<const uint8_t> header, std::span<const uint8_t> msg, Packet& p) {
  // An exact match, which also makes the fixed 32-byte subspan below valid.
  if (header.size() != staticHeaderSize + kOrdinaryAuthdataSize) return CodecError::InvalidOrdinaryHeader;
  if (msg.size() < gcmTagSize) return CodecError::InvalidOrdinaryMessage;
  p.flag = Flag::OrdinaryMessage;
  p.requestNonce = nonce;
  p.srcId = nodeIdFromBytes(header.subspan<staticHeaderSize, 32>());
  const std::optional<AesKey> readKey = loadReadKey(c.sessions, p.srcId, from);
  if (!readKey) {
    SVP_TRACE("Decrypting failed (no keys)", topics = "eth p2p discv5");
    codecMetrics().misses->inc();
    return {};
  }
  codecMetrics().hits->inc();
  // The datagram was limited to maxPacketSize, so the plaintext of its message part fits.
  std::array<uint8_t, maxPacketSize> pt;
  if (!openGCM(*readKey, nonce, msg, ad, pt)) {
    SVP_TRACE("Decrypting failed (invalid keys)", topics = "eth p2p discv5");
    // The stored keys no longer match the peer's. Dropping them makes the next packet to this peer
    // go out without a session, which lets a new handshake begin.
    del(c.sessions, p.srcId, from);
    codecMetrics().decryptFailures->inc();
    return {};
  }
  p.messageOpt.emplace();
  if (Failure e = decodeMessageInto(std::span(pt).first(msg.size() - gcmTagSize), *p.messageOpt)) {
    // Leaves no half-decoded message behind.
    p.messageOpt.reset();
    return e;
  }
  return {};
}

Failure decodeWhoareyouPacket(const AESGCMNonce& nonce, std::span<const uint8_t> ad, std::span<const uint8_t> header,
                              std::span<const uint8_t> msg, Packet& p) {
  if (header.size() != staticHeaderSize + kWhoareyouAuthdataSize) return CodecError::InvalidWhoareyouHeader;
  if (!msg.empty()) return CodecError::InvalidWhoareyouMessage;
  p.flag = Flag::Whoareyou;
  p.whoareyou.requestNonce = nonce;
  std::copy(header.begin() + staticHeaderSize, header.begin() + staticHeaderSize + idNonceSize,
            p.whoareyou.idNonce.begin());
  p.whoareyou.recordSeq = readU64(header.subspan(staticHeaderSize + idNonceSize, 8));
  // A copy is needed because ad points into decodeInto's stack buffer. These exact bytes later go
  // into the ID signature and the key derivation.
  p.whoareyou.challengeData.assign(ad.begin(), ad.end());
  return {};
}

// Finishes a handshake that this node challenged. The order is: take the challenge, find the
// sender's public key, verify the ID signature, derive keys, decrypt, and only then store the
// session.
Failure decodeHandshakePacket(Codec& c, const Address& from, const AESGCMNonce& nonce, std::span<const uint8_t> ad,
                              std::span<const uint8_t> header, std::span<const uint8_t> msg, Packet& p) {
  if (header.size() <= staticHeaderSize + kHandshakeAuthdataHead) return CodecError::NoAuthdataHead;
  if (msg.size() < gcmTagSize) return CodecError::InvalidHandshakeMessage;
  const std::span<const uint8_t> authdata = header.subspan(staticHeaderSize);
  const NodeId srcId = nodeIdFromBytes(authdata.subspan<0, 32>());
  const size_t sigSize = authdata[32];
  const size_t ephSize = authdata[33];
  // The two sizes come from the packet, so they are checked before slicing. With 64 and 33, the
  // signature is authdata bytes 34 to 97, the key 98 to 130, and a record, if present, starts at
  // 131.
  if (header.size() < staticHeaderSize + kHandshakeAuthdataHead + sigSize + ephSize)
    return CodecError::InvalidHandshakeHeader;

  const HandshakeKey key{srcId, from};
  auto it = c.handshakes.find(key);
  if (it == c.handshakes.end()) return CodecError::NoChallenge;
  // Moved out before removal, which invalidates the iterator. The challenge is spent from here on,
  // even if a later check fails, so another attempt needs a new WHOAREYOU.
  const Challenge challenge = std::move(it->second);
  removeChallenge(c, it);

  const std::span<const uint8_t> sigBytes = authdata.subspan(kHandshakeAuthdataHead, sigSize);
  const std::span<const uint8_t> ephBytes = authdata.subspan(kHandshakeAuthdataHead + sigSize, ephSize);
  const std::span<const uint8_t> recordBytes = authdata.subspan(kHandshakeAuthdataHead + sigSize + ephSize);
  auto eph = secp256k1::SkPublicKey::fromRaw(ephBytes);
  if (!eph) return ephemeralKeyError(eph.error().kind);

  p.flag = Flag::HandshakeMessage;
  p.srcIdHs = srcId;
  secp256k1::SkPublicKey senderKey;
  if (!recordBytes.empty()) {
    Rlp r(recordBytes);
    try {
      p.node = fromRecord(enr::read(r));
    } catch (const RlpError&) {
      return CodecError::InvalidEnr;
    }
    // A record proves only its own key. Without this comparison a sender could present its own
    // record under another node's ID.
    if (!(p.node->id == srcId)) return CodecError::EnrNodeIdMismatch;
    senderKey = p.node->pubkey;
  } else if (challenge.pubkey) {
    // The sender left its record out, so the key saved with the challenge is used.
    senderKey = *challenge.pubkey;
  } else {
    return CodecError::MissingEnr;
  }
  auto sig = secp256k1::SkSignature::fromRaw(sigBytes);
  if (!sig) {
    return sig.error().kind == secp256k1::SkErrorKind::wrongLength ? CodecError::SignatureTooShort
                                                                   : CodecError::SignatureInvalid;
  }
  const std::vector<uint8_t>& challengeData = challenge.whoareyouData.challengeData;
  // The signature covers our own node ID as recipient, so one made for another node does not
  // verify here.
  if (!verifyIdSignature(*sig, challengeData, ephBytes, c.localNode->id, senderKey))
    return CodecError::InvalidIdSignature;
  // The sender is the initiator. Our static private key with its ephemeral public key gives the
  // same secret as its ephemeral private key with our public key.
  const HandshakeSecrets secrets = deriveKeys(srcId, c.localNode->id, c.privKey, *eph, challengeData);
  std::array<uint8_t, maxPacketSize> pt;
  if (!openGCM(secrets.initiatorKey, nonce, msg, ad, pt)) {
    del(c.sessions, srcId, from);
    return CodecError::HandshakeDecryptFailed;
  }
  if (Failure e = decodeMessageInto(std::span(pt).first(msg.size() - gcmTagSize), p.message)) return e;
  // The peer writes with the initiator key, so here that is the read key and the recipient key is
  // the write key. encodeHandshakePacketWith stores them the other way round.
  store(c.sessions, srcId, from, secrets.initiatorKey, secrets.recipientKey);
  return {};
}

// Unmasks into adBuf right behind the IV, so IV and clear header lie together and serve as
// associated data without another copy.
Failure decodeInto(Codec& c, const Address& from, std::span<const uint8_t> d, Packet& p) {
  // The header bytes up to index 22 are read before the authdata size is known, so this minimum
  // has to cover the IV and the static header.
  if (d.size() < minPacketSize) return CodecError::PacketTooSmall;
  if (d.size() > maxPacketSize) return CodecError::PacketTooBig;
  // masking IV || unmasked header: the associated data of the message.
  std::array<uint8_t, maxPacketSize> adBuf;
  std::copy(d.begin(), d.begin() + ivSize, adBuf.begin());
  MaskingIv iv;
  std::copy(d.begin(), d.begin() + ivSize, iv.begin());
  const std::array<uint8_t, 16> key = maskingKey(c.localNode->id);
  hashes::Ctr ctr;
  ctr.init(key, iv);
  uint8_t* header = adBuf.data() + ivSize;
  // The static header and, in one pass, as much as an ordinary packet's
  // authdata: most datagrams are ordinary packets. Bytes unmasked beyond a
  // shorter header are not part of it.
  const size_t first = std::min(d.size() - ivSize, staticHeaderSize + kOrdinaryAuthdataSize);
  ctr.encrypt(d.subspan(ivSize, first), std::span<uint8_t>(header, first));
  Failure error;
  // A datagram masked for another node ID unmasks to noise and normally fails here.
  if (std::memcmp(header, kProtocolId.data(), 6) != 0) error = CodecError::InvalidProtocolId;
  else if (((uint16_t{header[6]} << 8) | header[7]) != kVersion) error = CodecError::InvalidProtocolVersion;
  else if (header[8] > 2) error = CodecError::InvalidPacketFlag;
  const size_t authdataSize = (size_t{header[21]} << 8) | header[22];
  // authdataSize can claim up to 65535. This check ties it to the datagram, which also keeps the
  // second unmasking pass inside adBuf.
  if (!error && d.size() < ivSize + staticHeaderSize + authdataSize) error = CodecError::AuthdataTooShort;
  if (error) {
    ctr.clear();
    return error;
  }
  const Flag flag = static_cast<Flag>(header[8]);
  AESGCMNonce nonce;
  std::copy(header + 9, header + 21, nonce.begin());
  // Continues the same key stream where the first pass stopped, so the two calls must stay in
  // order. For 131 bytes of authdata the header has 154 bytes, 55 are already unmasked, and rest
  // is 99.
  if (staticHeaderSize + authdataSize > first) {
    const size_t rest = staticHeaderSize + authdataSize - first;
    ctr.encrypt(d.subspan(ivSize + first, rest), std::span<uint8_t>(header + first, rest));
  }
  ctr.clear();
  const std::span<const uint8_t> headerSpan(header, staticHeaderSize + authdataSize);
  const std::span<const uint8_t> ad(adBuf.data(), ivSize + headerSpan.size());
  // Empty when the datagram ends with the header, as decodeWhoareyouPacket demands.
  const std::span<const uint8_t> msg = d.subspan(ivSize + staticHeaderSize + authdataSize);
  switch (flag) {
    case Flag::OrdinaryMessage: return decodeMessagePacket(c, from, nonce, ad, headerSpan, msg, p);
    case Flag::Whoareyou: return decodeWhoareyouPacket(nonce, ad, headerSpan, msg, p);
    case Flag::HandshakeMessage: return decodeHandshakePacket(c, from, nonce, ad, headerSpan, msg, p);
  }
  return CodecError::InvalidPacketFlag;
}

}  // namespace

// Hashes node ID and address together, so one node seen at two addresses can have two pending
// challenges.
size_t HandshakeKeyHash::operator()(const HandshakeKey& k) const noexcept {
  return static_cast<size_t>(utils::hashOf(makeKey(k.nodeId, k.address)));
}

// The counters are created on the first call and shared afterwards. Hits and misses count session
// lookups for both sending and receiving.
CodecMetrics& codecMetrics() {
  static CodecMetrics m{
      metrics::newCounter("discovery_session_lru_cache_hits", "Session LRU cache hits"),
      metrics::newCounter("discovery_session_lru_cache_misses", "Session LRU cache misses"),
      metrics::newCounter("discovery_session_decrypt_failures", "Session decrypt failures"),
  };
  return m;
}

// Layout: 6 bytes protocol ID, 2 version, 1 flag, 12 nonce and 2 authdata size, 23 in all.
// decodeInto reads the same offsets.
std::array<uint8_t, staticHeaderSize> encodeStaticHeader(Flag flag, const AESGCMNonce& nonce, uint16_t authdataSize) {
  std::array<uint8_t, staticHeaderSize> h{};
  std::memcpy(h.data(), kProtocolId.data(), 6);
  h[6] = static_cast<uint8_t>(kVersion >> 8);
  h[7] = static_cast<uint8_t>(kVersion);
  h[8] = static_cast<uint8_t>(flag);
  std::copy(nonce.begin(), nonce.end(), h.begin() + 9);
  // Big-endian: 300 is written as 1 and 44.
  h[21] = static_cast<uint8_t>(authdataSize >> 8);
  h[22] = static_cast<uint8_t>(authdataSize);
  return h;
}

// CTR mode only XORs a key stream, so calling this on a masked header with the same ID and IV
// unmasks it. encodeWhoareyouPacket relies on that.
std::vector<uint8_t> encryptHeader(const NodeId& toId, const MaskingIv& iv, std::span<const uint8_t> header) {
  const std::array<uint8_t, 16> key = maskingKey(toId);
  hashes::Ctr ctr;
  ctr.init(key, iv);
  std::vector<uint8_t> out(header.size());
  ctr.encrypt(header, out);
  ctr.clear();
  return out;
}

// Returns ciphertext followed by the tag, so 100 bytes of plaintext give 116. A nonce must not
// repeat under the same key.
std::vector<uint8_t> encryptGCM(const AesKey& key, const AESGCMNonce& nonce, std::span<const uint8_t> pt,
                                std::span<const uint8_t> ad) {
  std::vector<uint8_t> out(pt.size() + gcmTagSize);
  hashes::gcmSeal(key, nonce, ad, pt, std::span<uint8_t>(out.data(), pt.size()),
                  std::span<uint8_t, 16>(out.data() + pt.size(), 16));
  return out;
}

// Splits off the trailing tag and writes the plaintext to the front of out, which may be larger:
// 116 bytes in give 100 out. The length is not returned, so callers compute it as ct.size() minus
// the tag.
bool openGCM(const AesKey& key, const AESGCMNonce& nonce, std::span<const uint8_t> ct, std::span<const uint8_t> ad,
             std::span<uint8_t> out) {
  // Input of exactly the tag size is refused as well, so an empty plaintext cannot be opened.
  if (ct.size() <= gcmTagSize) {
    SVP_DEBUG("cipher is missing tag", topics = "eth p2p discv5", ("len", ct.size()));
    return false;
  }
  const size_t n = ct.size() - gcmTagSize;
  SVP_ASSERT(out.size() >= n, "room for the plaintext");
  return hashes::gcmOpen(key, nonce, ad, ct.first(n), ct.subspan(n), out.first(n));
}

std::optional<std::vector<uint8_t>> decryptGCM(const AesKey& key, const AESGCMNonce& nonce, std::span<const uint8_t> ct,
                                               std::span<const uint8_t> ad) {
  std::vector<uint8_t> pt(ct.size() > gcmTagSize ? ct.size() - gcmTagSize : 0);
  if (!openGCM(key, nonce, ct, ad, pt)) return std::nullopt;
  return pt;
}

// Signs a SHA-256 over the fixed text, the challenge data, the ephemeral key and the recipient's
// node ID. verifyIdSignature must hash the same parts in the same order.
std::array<uint8_t, 64> createIdSignature(const enr::PrivateKey& priv, std::span<const uint8_t> challengeData,
                                          std::span<const uint8_t> ephKey, const NodeId& nodeIdB) {
  hashes::sha256 h;
  h.init();
  h.update(textBytes(kIdSignatureText));
  h.update(challengeData);
  h.update(ephKey);
  h.update(toBytes(nodeIdB));
  const auto digest = h.finish();
  return secp256k1::sign(priv, digest.data).toRaw();
}

bool verifyIdSignature(const secp256k1::SkSignature& sig, std::span<const uint8_t> challengeData,
                       std::span<const uint8_t> ephKey, const NodeId& nodeIdB, const secp256k1::SkPublicKey& pub) {
  hashes::sha256 h;
  h.init();
  h.update(textBytes(kIdSignatureText));
  h.update(challengeData);
  h.update(ephKey);
  h.update(toBytes(nodeIdB));
  const auto digest = h.finish();
  return secp256k1::verify(sig, digest.data, pub);
}

// priv and pub differ by side: the initiator passes its ephemeral private key and the peer's
// static public key, the recipient its static private key and the ephemeral public key. The two
// IDs must keep the roles initiator, recipient on both sides, or the keys differ.
HandshakeSecrets deriveKeys(const NodeId& initiator, const NodeId& recipient, const enr::PrivateKey& priv,
                            const secp256k1::SkPublicKey& pub, std::span<const uint8_t> challengeData) {
  auto secret = secp256k1::ecdh(priv, pub, secp256k1::ecdhSharedSecretFullHash, nullptr);
  SVP_ASSERT(secret.isOk(), "ECDH of parsed keys");
  std::vector<uint8_t> info;
  append(info, textBytes(kKeyAgreementText));
  append(info, toBytes(initiator));
  append(info, toBytes(recipient));
  std::array<uint8_t, 32> out;
  hashes::hkdf(challengeData, *secret, info, out);
  HandshakeSecrets s;
  // Bytes 0 to 15 are the key the initiator writes with, 16 to 31 the one the recipient writes
  // with.
  std::copy(out.begin(), out.begin() + 16, s.initiatorKey.begin());
  std::copy(out.begin() + 16, out.end(), s.recipientKey.begin());
  hashes::secureZero(out.data(), out.size());
  return s;
}

// Takes IV, nonce and placeholder from the caller and touches no session or counter, so equal
// inputs give equal packets. With a null key the message is left out and the placeholder is sent
// instead.
std::vector<uint8_t> sealOrdinaryPacket(const NodeId& srcId, const NodeId& toId, const PacketRandomness& r,
                                        const AesKey* key, std::span<const uint8_t> message) {
  const std::vector<uint8_t> header = ordinaryHeader(srcId, r.nonce);
  std::vector<uint8_t> part = key != nullptr ? encryptGCM(*key, r.nonce, message, associatedData(r.iv, header))
                                             : std::vector<uint8_t>(r.placeholder.begin(), r.placeholder.end());
  std::vector<uint8_t> out;
  append(out, r.iv);
  append(out, encryptHeader(toId, r.iv, header));
  append(out, part);
  return out;
}

// Without a session the message itself is not sent: random bytes take its place, and the peer is
// expected to reply with a WHOAREYOU. The caller must keep the message to send it again in the
// handshake packet.
CodecResult<EncodedPacket> encodeMessagePacket(const orvane::HmacDrbgContext& rng, Codec& c, const NodeId& toId,
                                               const Address& toAddr, std::span<const uint8_t> message) {
  PacketRandomness r;
  fillRandom(rng, r.iv);
  SessionRef s = load(c.sessions, toId, toAddr);
  if (s) {
    codecMetrics().hits->inc();
    // The nonce comes from the session so that it does not repeat under its write key.
    r.nonce = nextNonce(*s, rng);
  } else {
    codecMetrics().misses->inc();
    fillRandom(rng, r.nonce);
    fillRandom(rng, r.placeholder);
  }
  const std::vector<uint8_t> header = ordinaryHeader(c.localNode->id, r.nonce);
  std::vector<uint8_t> part = s ? encryptGCM(s->writeKey, r.nonce, message, associatedData(r.iv, header))
                                : std::vector<uint8_t>(r.placeholder.begin(), r.placeholder.end());
  auto bytes = assemble(toId, r.iv, header, part);
  SVP_TRY(bytes);
  // The nonce is returned because a WHOAREYOU echoes it, which lets the caller find the request
  // being challenged.
  return ok(EncodedPacket{std::move(bytes).value(), r.nonce});
}

std::vector<uint8_t> buildWhoareyouPacket(const NodeId& toId, const MaskingIv& iv, const AESGCMNonce& requestNonce,
                                          const IdNonce& idNonce, uint64_t recordSeq) {
  std::vector<uint8_t> header;
  append(header, encodeStaticHeader(Flag::Whoareyou, requestNonce, kWhoareyouAuthdataSize));
  append(header, idNonce);
  appendU64(header, recordSeq);
  std::vector<uint8_t> out;
  append(out, iv);
  append(out, encryptHeader(toId, iv, header));
  return out;
}

// Builds the packet and remembers the challenge under the peer's ID and address. With no pubkey,
// recordSeq should be below the peer's own number, so that the peer attaches its record; otherwise
// decoding ends in MissingEnr.
CodecResult<std::vector<uint8_t>> encodeWhoareyouPacket(const orvane::HmacDrbgContext& rng, Codec& c,
                                                        const NodeId& toId, const Address& toAddr,
                                                        const AESGCMNonce& requestNonce, uint64_t recordSeq,
                                                        const std::optional<secp256k1::SkPublicKey>& pubkey) {
  IdNonce idNonce;
  MaskingIv iv;
  fillRandom(rng, idNonce);
  fillRandom(rng, iv);
  std::vector<uint8_t> packet = buildWhoareyouPacket(toId, iv, requestNonce, idNonce, recordSeq);
  Challenge ch;
  ch.whoareyouData.requestNonce = requestNonce;
  ch.whoareyouData.idNonce = idNonce;
  ch.whoareyouData.recordSeq = recordSeq;
  // Masking the masked header a second time restores the clear one. The peer computes the same IV
  // and header bytes on receipt, and both sides must agree on them for signature and keys.
  ch.whoareyouData.challengeData = associatedData(iv, encryptHeader(toId, iv, std::span(packet).subspan(ivSize)));
  ch.pubkey = pubkey;
  ch.packet = packet;
  auto [it, added] = c.handshakes.insert_or_assign(HandshakeKey{toId, toAddr}, std::move(ch));
  // A replaced challenge is not counted again: two WHOAREYOUs to the same node and address leave
  // the count at 1.
  if (added) ++c.challengesPerIp[ipKey(toAddr.ip)];
  return ok(std::move(packet));
}

// Answers a WHOAREYOU as the initiator. The session is stored only once the packet is assembled,
// so an oversized message leaves the old session in place.
CodecResult<std::vector<uint8_t>> encodeHandshakePacketWith(Codec& c, const NodeId& toId, const Address& toAddr,
                                                            std::span<const uint8_t> message,
                                                            const WhoareyouData& whoareyou,
                                                            const secp256k1::SkPublicKey& pubkey,
                                                            const PacketRandomness& r) {
  const std::array<uint8_t, 33> ephPub = secp256k1::toPublicKey(r.ephemeralKey).toRawCompressed();
  std::vector<uint8_t> authdata;
  append(authdata, toBytes(c.localNode->id));
  authdata.push_back(static_cast<uint8_t>(idSignatureSize));
  authdata.push_back(static_cast<uint8_t>(ephemeralKeySize));
  append(authdata, createIdSignature(c.privKey, whoareyou.challengeData, ephPub, toId));
  append(authdata, ephPub);
  // The record is attached only when the peer knows an older one: with our number at 4, a peer
  // that reported 3 gets it and one that reported 4 does not.
  if (whoareyou.recordSeq < c.localNode->record.seqNum) append(authdata, c.localNode->record.raw);
  const HandshakeSecrets secrets = deriveKeys(c.localNode->id, toId, r.ephemeralKey, pubkey, whoareyou.challengeData);
  // Checked before the cast below, which would cut a larger size to 16 bits.
  if (authdata.size() > maxPacketSize) return err(CodecError::TooBigToSend);
  std::vector<uint8_t> header;
  append(header, encodeStaticHeader(Flag::HandshakeMessage, r.nonce, static_cast<uint16_t>(authdata.size())));
  append(header, authdata);
  std::vector<uint8_t> part = encryptGCM(secrets.initiatorKey, r.nonce, message, associatedData(r.iv, header));
  auto out = assemble(toId, r.iv, header, part);
  if (!out) return out;
  store(c.sessions, toId, toAddr, secrets.recipientKey, secrets.initiatorKey);
  // This packet already used counter 0 under the new write key, so the session continues at 1 to
  // keep its nonces distinct.
  load(c.sessions, toId, toAddr)->counter = 1;
  return out;
}

CodecResult<std::vector<uint8_t>> encodeHandshakePacket(const orvane::HmacDrbgContext& rng, Codec& c,
                                                        const NodeId& toId, const Address& toAddr,
                                                        std::span<const uint8_t> message,
                                                        const WhoareyouData& whoareyou,
                                                        const secp256k1::SkPublicKey& pubkey) {
  PacketRandomness r;
  fillRandom(rng, r.iv);
  // A new key pair for each handshake packet, drawn from the caller's generator.
  r.ephemeralKey = secp256k1::random([&](std::span<uint8_t> b) { fillRandom(rng, b); });
  // The nonce of a new session: counter 0, then 8 random bytes.
  Session fresh;
  r.nonce = nextNonce(fresh, rng);
  return encodeHandshakePacketWith(c, toId, toAddr, message, whoareyou, pubkey, r);
}

// On an error out may be partly filled, for example with the flag and source ID of a handshake.
// The steps set only the fields of their own packet kind, so out is expected to be fresh.
CodecResult<void> decodePacketInto(Codec& c, const Address& from, std::span<const uint8_t> datagram, Packet& out) {
  if (Failure e = decodeInto(c, from, datagram, out)) return err(*e);
  return ok();
}

CodecResult<Packet> decodePacket(Codec& c, const Address& from, std::span<const uint8_t> datagram) {
  Packet p;
  if (Failure e = decodeInto(c, from, datagram, p)) return err(*e);
  return ok(std::move(p));
}

bool hasHandshake(const Codec& c, const HandshakeKey& key) { return c.handshakes.contains(key); }

// Counts pending challenges over all nodes and ports at one IP address; zero when there is no
// entry.
size_t challengesTo(const Codec& c, const orvane::IpAddress& ip) {
  auto it = c.challengesPerIp.find(ipKey(ip));
  return it == c.challengesPerIp.end() ? 0 : it->second;
}

// The one place where a challenge and its count go together. The address is read through the
// iterator, so the map entry has to be erased last, and the iterator is invalid afterwards.
void removeChallenge(Codec& c, Challenges::iterator it) {
  // A challenge stored other than by encodeWhoareyouPacket has no count.
  auto n = c.challengesPerIp.find(ipKey(it->first.address.ip));
  // Entries that reach zero are erased, so the map holds only addresses with a pending challenge.
  if (n != c.challengesPerIp.end() && --n->second == 0) c.challengesPerIp.erase(n);
  c.handshakes.erase(it);
}

}  // namespace eth::discv5

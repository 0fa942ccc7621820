#pragma once
// The Noise secure channel "/noise": Noise_XX_25519_ChaChaPoly_SHA256 with
// the identity payload of the peer-to-peer stack.
//
// - CipherState / SymmetricState: the framework's state objects. AEAD is
//   ChaCha20-Poly1305 (RFC 8439) from BearSSL, the nonce 4 zero bytes and
//   the counter little-endian; a counter that reaches 2^64 - 1 fails with
//   NoiseNonceMaxError and stays failed.
// - Noise: the `Secure` protocol that runs the XX handshake, signs the
//   static key with the node's identity key and proves the peer's.
// - NoiseConnection: the secured connection; every message goes out in
//   frames of a 2-byte big-endian length and at most 65487 plaintext bytes
//   plus the 16-byte tag, all frames of one message in one raw write.
//
// Key material (handshake state, handshake result, the connection's
// cipher states at close) is wiped with secureZero.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/crypto/curve25519.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/secure/noisepayload.hpp"
#include "zeze2r/secure/secure.hpp"

namespace zeze2r {

SVP_DECLARE_ERROR(NoiseError, LPStreamError);
SVP_DECLARE_ERROR(NoiseHandshakeError, NoiseError);
SVP_DECLARE_ERROR(NoiseDecryptTagError, NoiseError);
SVP_DECLARE_ERROR(NoiseNonceMaxError, NoiseError);

inline constexpr size_t ChaChaPolyTagSize = 16;
inline constexpr uint64_t NonceMax = UINT64_MAX;
inline constexpr size_t MaxPlainSize = 65487;  // 65535 - 48
inline constexpr const char* NoiseCodec = "/noise";
// The prefix of the signed static key, as the public protocol has it.
inline constexpr const char* NoiseSignaturePrefix = "noise-libp2p-static-key:";
inline constexpr orvane::Duration NoiseHandshakeTimeout{60LL * 1'000'000'000};

using ChaChaPolyTag = std::array<uint8_t, ChaChaPolyTagSize>;
using NoiseKey = std::array<uint8_t, 32>;

struct CipherState {
  NoiseKey k{};  // all zero: no key yet
  uint64_t n = 0;
  bool hasKey() const noexcept;
  void wipe() noexcept;
};

// ChaCha20-Poly1305 (RFC 8439) in place over `data` with a 12-byte nonce;
// encrypting writes the tag, decrypting writes the expected tag for the
// caller to compare.
void chachaPoly(const NoiseKey& key, std::span<const uint8_t, 12> iv, std::span<const uint8_t> ad,
                std::span<uint8_t> data, std::span<uint8_t, ChaChaPolyTagSize> tag, bool encrypt);

// The ciphertext of `data` and its tag; `n` advances. Raises:
// NoiseNonceMaxError (the counter reached its limit; nothing returned).
std::vector<uint8_t> encryptWithAd(CipherState& cs, std::span<const uint8_t> ad, std::span<const uint8_t> data);
// The plaintext of `data` (ciphertext, then tag); `n` advances only when
// the tag checks. Raises: NoiseDecryptTagError "decryptWithAd failed tag
// authentication." (also for fewer than 16 bytes), NoiseNonceMaxError.
std::vector<uint8_t> decryptWithAd(CipherState& cs, std::span<const uint8_t> ad, std::span<const uint8_t> data);
// decryptWithAd over a buffer it takes: the plaintext is `data` cut to its
// length, decrypted where it lies.
std::vector<uint8_t> decryptInPlace(CipherState& cs, std::span<const uint8_t> ad, std::vector<uint8_t> data);
// In place: encrypts `data`, writes its tag, advances `n`. Raises:
// NoiseNonceMaxError before touching `data` when the state is at its limit,
// after encrypting when this call reached it.
void encryptInPlace(CipherState& cs, std::span<uint8_t> data, std::span<uint8_t, ChaChaPolyTagSize> tag);

struct SymmetricState {
  CipherState cs;
  NoiseKey ck{};
  NoiseKey h{};
  void wipe() noexcept;
};

// h = ck = "Noise_XX_25519_ChaChaPoly_SHA256", no key.
SymmetricState initSymmetricState();
void mixHash(SymmetricState& ss, std::span<const uint8_t> data);
void mixKey(SymmetricState& ss, std::span<const uint8_t> ikm);
std::vector<uint8_t> encryptAndHash(SymmetricState& ss, std::span<const uint8_t> data);
// Raises: NoiseDecryptTagError, NoiseNonceMaxError (h unchanged then).
std::vector<uint8_t> decryptAndHash(SymmetricState& ss, std::span<const uint8_t> data);
// The initiator's and the responder's sending states; `ss` unchanged.
std::pair<CipherState, CipherState> split(const SymmetricState& ss);

namespace noise {
struct KeyPair {
  Curve25519Key privateKey{};  // little-endian scalar
  Curve25519Key publicKey{};
  void wipe() noexcept;
};
}  // namespace noise

Curve25519Key dh(const Curve25519Key& privateKey, const Curve25519Key& publicKey);
noise::KeyPair genKeyPair(Rng* rng);
noise::KeyPair keyPairFromPrivate(const Curve25519Key& privateKey);

struct HandshakeState {
  SymmetricState ss;
  noise::KeyPair s;
  noise::KeyPair e;
  Curve25519Key rs{};
  Curve25519Key re{};
  ~HandshakeState();
};

struct HandshakeResult {
  CipherState cs1;
  CipherState cs2;
  std::vector<uint8_t> remoteP2psecret;
  Curve25519Key rs{};
  HandshakeResult() = default;
  HandshakeResult(const HandshakeResult&) = default;
  HandshakeResult(HandshakeResult&&) = default;
  HandshakeResult& operator=(const HandshakeResult&) = default;
  HandshakeResult& operator=(HandshakeResult&&) = default;
  // Every copy wipes its keys when it goes.
  ~HandshakeResult() { wipe(); }
  void wipe() noexcept;
};

class NoiseConnection : public SecureConn {
 public:
  static constexpr const char* kClassName = "NoiseConnection";
  CipherState readCs;
  CipherState writeCs;
  // A direction whose counter reached its limit stays failed, also after
  // the close has wiped its state.
  bool readExhausted = false;
  bool writeExhausted = false;

  static Ref<NoiseConnection> create(ConnectionRef conn, PeerId peerId, std::optional<MultiAddress> observedAddr);
  // The next non-empty decrypted message. Raises: readExactly's kinds,
  // NoiseDecryptTagError, NoiseNonceMaxError, CancelledError.
  Future<std::vector<uint8_t>> readMessage() override;
  // Frames and encrypts all of `msg` at once and returns the raw write.
  // Raises: NoiseNonceMaxError (nothing sent, the connection closes),
  // LPStreamClosedError once closed (the keys are gone), the raw stream's
  // write errors.
  Future<void> write(std::vector<uint8_t> msg) override;
  Future<void> closeImpl() override;

 private:
  NoiseConnection() = default;
};
using NoiseConnectionRef = Ref<NoiseConnection>;

// One frame: 2-byte big-endian length, then that many bytes. Raises:
// readExactly's kinds, CancelledError.
Future<std::vector<uint8_t>> readFrame(ConnectionRef conn);
// The length of all parts, then each part with its own write.
Future<void> sendHSMessage(ConnectionRef conn, std::vector<std::vector<uint8_t>> parts);

class Noise : public Secure {
 public:
  RngRef rng;
  PrivateKey localPrivateKey;
  std::vector<uint8_t> localPublicKey;  // protobuf form of the identity key
  noise::KeyPair noiseKeys;             // static, for every handshake
  std::vector<uint8_t> commonPrologue;
  bool outgoing = true;

  // A defect without a public key ("Expected valid Private Key: ...") or
  // its encoding ("Couldn't get public Key bytes: ...").
  static Ref<Noise> create(RngRef rng, PrivateKey privateKey);
  ~Noise() override;

  void init() override;
  // Raises: NoiseHandshakeError, NoiseDecryptTagError, NoiseNonceMaxError,
  // the raw connection's stream errors, CancelledError.
  Future<SecureConnRef> handshake(ConnectionRef conn, bool initiator, std::optional<PeerId> peerId) override;

  Future<HandshakeResult> handshakeXXOutbound(ConnectionRef conn, std::vector<uint8_t> p2pSecret);
  Future<HandshakeResult> handshakeXXInbound(ConnectionRef conn, std::vector<uint8_t> p2pSecret);

 private:
  Noise() = default;
};
using NoiseRef = Ref<Noise>;

}  // namespace zeze2r

#include "zeze2r/protocols/pubsub/rpc/message.hpp"

#include <cstring>

#include "hashes/sha2.hpp"
#include "metrics/collectors.hpp"
#include "strelko/log.hpp"
#include "utils/base58.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/multihash.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/protocols/pubsub/rpc/protobuf.hpp"

namespace zeze2r::pubsub {

const SignatureMetrics& signatureMetrics() {
  static const SignatureMetrics m{
      metrics::newCounter("zeze2r_pubsub_sig_verify_success", "pubsub successfully validated messages"),
      metrics::newCounter("zeze2r_pubsub_sig_verify_failure", "pubsub failed validated messages"),
  };
  return m;
}

results::Result<MessageId, ValidationResult> defaultMsgIdProvider(const Message& m) {
  if (m.seqno.empty() || m.fromPeer.data.empty()) return results::err(ValidationResult::Reject);
  // The hex of the sequence number and the sender's base58. Messages come
  // in runs from one sender, so the base58 of the last one is kept.
  struct LastSender {
    Bytes peer;
    std::string base58;
  };
  thread_local LastSender last;
  if (last.peer != m.fromPeer.data) {
    using Base58 = utils::BTCBase58;
    last.base58.resize(Base58::encodedLength(m.fromPeer.data.size()));
    size_t b58Len = 0;
    Base58::encode(m.fromPeer.data, std::span<char>(last.base58.data(), last.base58.size()), b58Len);
    last.base58.resize(b58Len);
    last.peer = m.fromPeer.data.toBytes();
  }
  const size_t hexLen = 2 * m.seqno.size();
  MessageId id(hexLen + last.base58.size());
  char* out = reinterpret_cast<char*>(id.data());
  utils::toHex(std::span<char>(out, hexLen), m.seqno);
  std::memcpy(out + hexLen, last.base58.data(), last.base58.size());
  return results::ok(std::move(id));
}

SaltedId salt(const SeenSalt& seenSalt, std::span<const uint8_t> msgId) {
  // The salt, the id, the padding byte and the bit length, padded to whole
  // blocks here and compressed from the initial state in one call, without
  // a context (the bytes are public: nothing to wipe). One block holds an
  // id of up to 23 bytes (a consensus id is 20), two the default id (hex
  // sequence number and base58 sender, about 70), four up to 215 bytes.
  constexpr size_t kBlock = 64;
  constexpr size_t kMaxBlocks = 4;
  constexpr size_t kTrailer = 1 + 8;
  SaltedId out;
  const size_t len = seenSalt.size() + msgId.size();
  if (len + kTrailer <= kMaxBlocks * kBlock) {
    const size_t blocks = (len + kTrailer + kBlock - 1) / kBlock;
    const size_t padded = blocks * kBlock;
    alignas(16) std::array<uint8_t, kMaxBlocks * kBlock> buf;
    std::memcpy(buf.data(), seenSalt.data(), seenSalt.size());
    if (!msgId.empty()) std::memcpy(buf.data() + seenSalt.size(), msgId.data(), msgId.size());
    buf[len] = 0x80;
    std::memset(buf.data() + len + 1, 0, padded - 8 - (len + 1));
    const uint64_t bits = static_cast<uint64_t>(len) * 8;
    for (size_t k = 0; k < 8; ++k) buf[padded - 1 - k] = static_cast<uint8_t>(bits >> (8 * k));
    std::array<uint32_t, 8> state = hashes::detail::Sha2Traits<256, uint32_t>::iv;
    hashes::sha256Compress(state, std::span<const uint8_t>(buf.data(), padded), static_cast<ptrdiff_t>(blocks));
    for (size_t w = 0; w < state.size(); ++w)
      for (size_t k = 0; k < 4; ++k) out.data[4 * w + k] = static_cast<uint8_t>(state[w] >> (24 - 8 * k));
    return out;
  }
  hashes::sha256 ctx;
  ctx.init();
  ctx.update(seenSalt);
  ctx.update(msgId);
  ctx.finish(out.data);
  return out;
}

std::optional<PublicKey> extractPublicKey(const Message& m) {
  if (!m.fromPeer.data.empty()) {
    const PeerId sender = m.fromPeer;
    PublicKey key;
    if (hasPublicKey(sender) && zeze2r::extractPublicKey(sender, key)) return key;
  }
  PublicKey key;
  if (!m.key.empty() && init(key, m.key)) {
    auto derived = PeerId::init(key);
    if (!derived) {
      SVP_WARN("could not derive peerId from key field", topics = "pubsubmessage");
      return std::nullopt;
    }
    if (!(derived.value() == m.fromPeer)) {
      SVP_WARN("peerId derived from msg.key is not the same as msg.fromPeer", topics = "pubsubmessage",
               ("derivedPeerId", shortLog(derived.value())), ("fromPeer", shortLog(m.fromPeer)));
      return std::nullopt;
    }
    return key;
  }
  return std::nullopt;
}

std::vector<uint8_t> signedBytes(const Message& m) {
  Message copy = m;
  copy.signature.clear();
  copy.key.clear();
  auto body = encode(copy, false);
  // Sized first and filled by two copies: GCC 12 misreads a range insert
  // from the 14-byte literal as reading past it.
  std::vector<uint8_t> out(kSignPrefix.size() + body.size());
  std::memcpy(out.data(), kSignPrefix.data(), kSignPrefix.size());
  if (!body.empty()) std::memcpy(out.data() + kSignPrefix.size(), body.data(), body.size());
  return out;
}

bool verify(const Message& m) {
  if (m.signature.empty()) {
    signatureMetrics().failure->inc();
    return false;
  }
  auto key = extractPublicKey(m);
  if (!key) {
    SVP_WARN("could not extract public key", topics = "pubsubmessage", ("msg", shortLog(m)));
    return false;
  }
  SVP_TRACE("verifying signature", topics = "pubsubmessage", ("remoteSignature", utils::toHex(m.signature)));
  Signature sig;
  bool ok = init(sig, m.signature) && zeze2r::verify(sig, signedBytes(m), *key);
  (ok ? signatureMetrics().success : signatureMetrics().failure)->inc();
  return ok;
}

}  // namespace zeze2r::pubsub

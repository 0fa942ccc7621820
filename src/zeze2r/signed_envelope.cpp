#include "zeze2r/signed_envelope.hpp"

#include <optional>

#include "results/try.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/protobuf.hpp"
#include "zeze2r/vbuffer.hpp"

namespace zeze2r {

const char* enumName(EnvelopeError e) noexcept {
  switch (e) {
    case EnvelopeError::EnvelopeInvalidProtobuf: return "EnvelopeInvalidProtobuf";
    case EnvelopeError::EnvelopeFieldMissing: return "EnvelopeFieldMissing";
    case EnvelopeError::EnvelopeInvalidSignature: return "EnvelopeInvalidSignature";
    case EnvelopeError::EnvelopeWrongType: return "EnvelopeWrongType";
  }
  return "EnvelopeInvalidProtobuf";
}

namespace {
// The wire form; absent fields are the ones with empty bytes.
struct EnvelopeMsg {
  std::optional<PublicKey> publicKey;
  std::optional<std::vector<uint8_t>> payloadType;
  std::optional<std::vector<uint8_t>> payload;
  std::optional<Signature> signature;
};
SVP_PROTOBUF(EnvelopeMsg, pbField<1, PbPublicKey>("publicKey", &EnvelopeMsg::publicKey),
             pbField<2, pbytes>("payloadType", &EnvelopeMsg::payloadType),
             pbField<3, pbytes>("payload", &EnvelopeMsg::payload),
             pbField<5, PbSignature>("signature", &EnvelopeMsg::signature));

template <class V>
std::optional<V> unlessEmpty(const V& v) {
  return v.empty() ? std::nullopt : std::optional<V>(v);
}
}  // namespace

std::vector<uint8_t> signedBytes(std::string_view domain, std::span<const uint8_t> payloadType,
                                 std::span<const uint8_t> payload) {
  VBuffer vb = initVBuffer(128);
  vb.writeVarint(domain.size());
  vb.writeArray(utils::asBytes(domain));
  vb.writeVarint(payloadType.size());
  vb.writeArray(payloadType);
  vb.writeVarint(payload.size());
  vb.writeArray(payload);
  return std::move(vb.buffer);
}

results::Result<Envelope, CryptoError> Envelope::init(const PrivateKey& key, std::span<const uint8_t> payloadType,
                                                      std::span<const uint8_t> payload, std::string_view domain) {
  auto pub = getPublicKey(key);
  SVP_TRY(pub);
  return init(key, pub.value(), payloadType, payload, domain);
}

results::Result<Envelope, CryptoError> Envelope::init(const PrivateKey& key, const PublicKey& pub,
                                                      std::span<const uint8_t> payloadType,
                                                      std::span<const uint8_t> payload, std::string_view domain) {
  auto sig = sign(key, signedBytes(domain, payloadType, payload));
  SVP_TRY(sig);
  return results::ok(Envelope{pub, std::vector<uint8_t>(payloadType.begin(), payloadType.end()),
                              std::vector<uint8_t>(payload.begin(), payload.end()), std::move(sig).value()});
}

std::vector<uint8_t> encode(const Envelope& env) {
  EnvelopeMsg msg;
  msg.publicKey = env.publicKey;
  msg.payloadType = unlessEmpty(env.payloadType);
  msg.payload = unlessEmpty(env.payload);
  if (!env.signature.data.empty()) msg.signature = env.signature;
  return protobuf_serialization::encode(msg);
}

bool verify(const Envelope& env, std::string_view domain) {
  return zeze2r::verify(env.signature, signedBytes(domain, env.payloadType, env.payload), env.publicKey);
}

results::Result<Envelope, EnvelopeError> Envelope::decode(std::span<const uint8_t> bytes, std::string_view domain) {
  EnvelopeMsg msg;
  try {
    msg = protobuf_serialization::decode<EnvelopeMsg>(bytes);
  } catch (const serialization::SerializationError&) {
    return results::err(EnvelopeError::EnvelopeInvalidProtobuf);
  }
  Envelope env;
  if (msg.publicKey) env.publicKey = *msg.publicKey;
  if (msg.payloadType) env.payloadType = std::move(*msg.payloadType);
  if (msg.payload) env.payload = std::move(*msg.payload);
  if (msg.signature) env.signature = std::move(*msg.signature);
  // A missing key is one of scheme RSA, which cannot encode; every key this
  // system decodes is secp256k1 and does.
  if (env.publicKey.scheme != PKScheme::Secp256k1 || env.signature.data.empty())
    return results::err(EnvelopeError::EnvelopeFieldMissing);
  if (!verify(env, domain)) return results::err(EnvelopeError::EnvelopeInvalidSignature);
  return results::ok(std::move(env));
}

}  // namespace zeze2r

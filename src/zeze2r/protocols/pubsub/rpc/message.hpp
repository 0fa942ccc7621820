#pragma once
// Message identity and author signatures: the default message id (hex of
// the sequence number, then the sender's text form), the salted id the
// seen caches key by, the author's key, and signature checks over the
// public signing prefix followed by the message's own protobuf form.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "metrics/collectors.hpp"
#include "results/results.hpp"
#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/protocols/pubsub/rpc/messages.hpp"

namespace zeze2r::pubsub {

enum class ValidationResult : uint8_t { Accept = 0, Reject = 1, Ignore = 2 };

// The domain prefix of message signatures, as peers of the protocol sign.
inline constexpr std::string_view kSignPrefix = "libp2p-pubsub:";

struct SaltedId {
  std::array<uint8_t, 32> data{};
  bool operator==(const SaltedId&) const = default;
};

struct SaltedIdHash {
  size_t operator()(const SaltedId& id) const noexcept {
    size_t h;
    static_assert(sizeof(h) <= sizeof(id.data));
    __builtin_memcpy(&h, id.data.data(), sizeof(h));  // already a digest
    return h;
  }
};

using SeenSalt = std::array<uint8_t, 32>;

// "zeze2r_pubsub_sig_verify_success" and "..._failure".
struct SignatureMetrics {
  std::shared_ptr<metrics::Counter> success;
  std::shared_ptr<metrics::Counter> failure;
};
const SignatureMetrics& signatureMetrics();

// Reject for a message without sequence number or sender.
results::Result<MessageId, ValidationResult> defaultMsgIdProvider(const Message& m);
// SHA-256 of the salt followed by the id.
SaltedId salt(const SeenSalt& seenSalt, std::span<const uint8_t> msgId);
// The key embedded in the sender's id, else the key the message carries
// when it belongs to the sender.
std::optional<PublicKey> extractPublicKey(const Message& m);
// The bytes a signature covers: the prefix and the message without its
// signature and key.
std::vector<uint8_t> signedBytes(const Message& m);
bool verify(const Message& m);

}  // namespace zeze2r::pubsub

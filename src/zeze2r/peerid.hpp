#pragma once
// PeerId: the multihash of a peer's protobuf-encoded public key (identity
// for keys of at most 42 bytes, sha2-256 otherwise). Text forms: legacy
// base58btc ("1..." or "Qm...") and CIDv1 with content codec 0x72 in any
// multibase; printed as base58btc.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "results/results.hpp"
#include "zeze2r/crypto/crypto.hpp"

namespace zeze2r {

template <class T>
using PeerIdResult = results::Result<T, std::string>;

struct PeerId {
  std::vector<uint8_t> data;  // a complete multihash

  // The id of a key.
  static PeerIdResult<PeerId> init(const PublicKey& key);
  // A copy of binary bytes that form exactly one multihash.
  static PeerIdResult<PeerId> init(std::span<const uint8_t> bytes);
  // The text forms.
  static PeerIdResult<PeerId> init(std::string_view text);

  std::span<const uint8_t> bytes() const noexcept { return data; }
  bool operator==(const PeerId&) const = default;
};

bool init(PeerId& pid, std::span<const uint8_t> bytes);
// The same, taking the bytes over.
bool init(PeerId& pid, std::vector<uint8_t>&& bytes);
bool init(PeerId& pid, std::string_view text);

bool validate(const PeerId& pid) noexcept;
// Whether `bytes` are the bytes of a peer id (what init and validate accept).
bool isOneMultihash(std::span<const uint8_t> bytes) noexcept;
// True when the id embeds its key (an identity multihash).
bool hasPublicKey(const PeerId& pid) noexcept;
// The id of `key` equals `pid` byte for byte.
bool match(const PeerId& pid, const PublicKey& key);
// The key of an identity id; false for any other id.
bool extractPublicKey(const PeerId& pid, PublicKey& key);

// base58btc of the bytes.
std::string toString(const PeerId& pid);
// First 3 characters, "*", last 6.
std::string shortLog(const PeerId& pid);
std::string shortLog(const std::optional<PeerId>& pid);

// Byte order, then length.
int cmp(const PeerId& a, const PeerId& b) noexcept;
inline bool operator<(const PeerId& a, const PeerId& b) noexcept { return cmp(a, b) < 0; }

inline constexpr const char* kErrPeerIdFromKey = "peerid: failed to get bytes from given key";
inline constexpr const char* kErrPeerIdBinary = "peerid: incorrect PeerId binary form";
inline constexpr const char* kErrPeerIdText = "peerid: incorrect PeerId string";

}  // namespace zeze2r

template <>
struct std::hash<zeze2r::PeerId> {
  size_t operator()(const zeze2r::PeerId& p) const noexcept {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(p.data.data()), p.data.size()));
  }
};

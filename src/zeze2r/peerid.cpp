/*
 * Builds peer ids from keys, binary or text, and reads keys back out of them. Given bytes, and
 * text once decoded, end in an init overload that checks them with isOneMultihash before storing,
 * so a refused input leaves the passed id unchanged. Ids computed from a key skip that check,
 * being multihashes by construction. Printing and ordering work on the stored bytes alone.
 */
#include "zeze2r/peerid.hpp"

#include <array>

#include "results/try.hpp"
#include "utils/base58.hpp"
#include "zeze2r/cid.hpp"
#include "zeze2r/multihash.hpp"

namespace zeze2r {

// One multihash and nothing after it: bytes after the digest would give
// one key many ids.
bool isOneMultihash(std::span<const uint8_t> bytes) noexcept {
  // The encoded length must equal the whole size: 00 02 aa bb passes, the same with one more byte
  // does not.
  return !bytes.empty() && MultiHash::validLength(bytes) == static_cast<int64_t>(bytes.size());
}

namespace {
constexpr size_t kMaxInlineKeyLength = 42;

bool initLegacy(PeerId& pid, std::string_view text) {
  // Peer-id texts are short: decode on the stack, copy once into the id.
  std::array<uint8_t, 128> small{};
  std::vector<uint8_t> large;
  std::span<uint8_t> out(small);
  if (utils::BTCBase58::decodedLength(text.size()) > small.size()) {
    large.resize(utils::BTCBase58::decodedLength(text.size()));
    out = large;
  }
  size_t outlen = 0;
  if (utils::BTCBase58::decode(text, out, outlen) != utils::Base58Status::Done) return false;
  return init(pid, std::span<const uint8_t>(out.first(outlen)));
}
}  // namespace

bool init(PeerId& pid, std::span<const uint8_t> bytes) {
  if (!isOneMultihash(bytes)) return false;
  pid.data.assign(bytes.begin(), bytes.end());
  return true;
}

bool init(PeerId& pid, std::vector<uint8_t>&& bytes) {
  if (!isOneMultihash(bytes)) return false;
  pid.data = std::move(bytes);
  return true;
}

bool init(PeerId& pid, std::string_view text) {
  if (text.empty()) return false;
  // The identity code is a leading zero byte, which base58 writes as 1; a sha2-256 multihash, 12
  // 20 and 32 bytes, comes out as Qm. Other texts are read as a CID.
  if (text[0] == '1' || text.starts_with("Qm")) return initLegacy(pid, text);
  auto cid = Cid::init(text);
  if (!cid || cid.value().mcodec != mc::libp2pKey) return false;
  auto mh = MultiHash::init(cid.value().multihashBytes());
  if (!mh) return false;
  return init(pid, mh.value().bytes());
}

PeerIdResult<PeerId> PeerId::init(const PublicKey& key) {
  auto encoded = getBytes(key);
  if (!encoded) return results::err(kErrPeerIdFromKey);
  const auto& b = encoded.value();
  PeerId pid;
  if (b.size() <= kMaxInlineKeyLength) {
    // The identity multihash: code 0, the length (one varint byte), the key.
    pid.data.reserve(2 + b.size());
    pid.data.push_back(0x00);
    // A 36-byte encoding gives 00 24 and the key, 38 bytes in all; the limit of 42 keeps the
    // length below 128, where one varint byte suffices.
    pid.data.push_back(static_cast<uint8_t>(b.size()));
    pid.data.insert(pid.data.end(), b.begin(), b.end());
    return results::ok(std::move(pid));
  }
  auto mh = MultiHash::digest("sha2-256", b);
  SVP_TRY(mh);
  pid.data = std::move(mh.value().data.buffer);
  return results::ok(std::move(pid));
}

PeerIdResult<PeerId> PeerId::init(std::span<const uint8_t> bytes) {
  PeerId pid;
  // Qualified because the static init members hide the free functions here.
  if (!zeze2r::init(pid, bytes)) return results::err(kErrPeerIdBinary);
  return results::ok(std::move(pid));
}

PeerIdResult<PeerId> PeerId::init(std::string_view text) {
  PeerId pid;
  if (!zeze2r::init(pid, text)) return results::err(kErrPeerIdText);
  return results::ok(std::move(pid));
}

bool validate(const PeerId& pid) noexcept { return isOneMultihash(pid.data); }

// Looks at the hash code only, not at the key bytes, so extractPublicKey can still fail where this
// is true.
bool hasPublicKey(const PeerId& pid) noexcept {
  if (pid.data.empty()) return false;
  MultiHash mh;
  return MultiHash::decode(pid.data, mh).isOk() && mh.mcodec == mc::identity;
}

bool match(const PeerId& pid, const PublicKey& key) {
  auto other = PeerId::init(key);
  return other.isOk() && other.value() == pid;
}

bool extractPublicKey(const PeerId& pid, PublicKey& key) {
  if (pid.data.empty()) return false;
  MultiHash mh;
  if (!MultiHash::decode(pid.data, mh) || mh.mcodec != mc::identity) return false;
  return init(key, std::span<const uint8_t>(mh.data.buffer).subspan(static_cast<size_t>(mh.dpos)));
}

std::string toString(const PeerId& pid) { return utils::BTCBase58::encode(pid.data); }

std::string shortLog(const PeerId& pid) {
  std::string text = toString(pid);
  // The short form is itself 3 + 1 + 6 = 10 characters, so these texts would gain nothing.
  if (text.size() <= 10) return text;
  return text.substr(0, 3) + "*" + text.substr(text.size() - 6);
}

std::string shortLog(const std::optional<PeerId>& pid) { return pid ? shortLog(*pid) : "[none]"; }

// Returns a difference, not just -1, 0 or 1; a prefix sorts first, so 01 02 against 01 02 00 gives
// -1.
int cmp(const PeerId& a, const PeerId& b) noexcept {
  const size_t n = std::min(a.data.size(), b.data.size());
  for (size_t i = 0; i < n; ++i)
    if (a.data[i] != b.data[i]) return int(a.data[i]) - int(b.data[i]);
  return static_cast<int>(a.data.size()) - static_cast<int>(b.data.size());
}

}  // namespace zeze2r

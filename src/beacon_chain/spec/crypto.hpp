#pragma once
// BLS keys and signatures as the consensus objects carry them, their text
// form, memoised key loading and the sync-committee signature check.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "beacon_chain/spec/datatypes/base.hpp"
#include "curves/bls.hpp"
#include "results/results.hpp"

namespace beacon_chain {

// A decompressed key: on the curve, in G1 and not the point at infinity.
using CookedPubKey = curves::bls::G1Affine;

using SyncCommitteeBits = std::array<uint8_t, SYNC_COMMITTEE_SIZE / 8>;

// Why hex text is not a key's or signature's bytes.
enum class BlsHexError : uint8_t {
  NotHex,       // a character that is no hex digit, or an odd count
  WrongLength,  // other than 48 (a key) or 96 (a signature) bytes
};
const char* enumName(BlsHexError e) noexcept;
// The text of REST errors ("bls: cannot parse value", "bls: invalid bls length").
const char* errorText(BlsHexError e) noexcept;

// Hex text ("0x" optional, either case) of exactly 48 or 96 bytes. No curve check.
results::Result<ValidatorPubKey, BlsHexError> pubKeyFromHex(std::string_view text);
results::Result<ValidatorSig, BlsHexError> sigFromHex(std::string_view text);

// Decompresses and checks a key; none for anything but a valid G1 point
// other than infinity.
results::Opt<CookedPubKey> load(const ValidatorPubKey& key);
// As load, memoised per thread; a key that fails is not remembered. The
// memo is bounded: it keeps at least the keysKeptLoaded keys used last
// (three sync committees with their aggregate keys: the current and next
// committee through a period change, and one more), and never holds more
// than maxLoadedKeys.
inline constexpr size_t keysKeptLoaded = 3 * (SYNC_COMMITTEE_SIZE + 1);
inline constexpr size_t maxLoadedKeys = 2 * keysKeptLoaded;
results::Opt<CookedPubKey> loadWithCache(const ValidatorPubKey& key);
// The number of keys this thread's cache holds, and emptying it (for
// measurements of a cold start; the proxy never clears it).
size_t loadedKeyCount();
void clearKeyCache();

// FastAggregateVerify of a sync committee's signature over `message` (the
// signing root). Bit i of `bits` (bit i mod 8 of byte i div 8) marks member i.
// With more than half taking part, the absent keys are subtracted from the
// committee's aggregate key, so at most half the keys are ever loaded and
// added. Any malformed key or signature gives false.
bool blsFastAggregateVerify(std::span<const ValidatorPubKey, SYNC_COMMITTEE_SIZE> committee,
                            const ValidatorPubKey& committeeAggregate,
                            std::span<const uint8_t, SYNC_COMMITTEE_SIZE / 8> bits,
                            std::span<const uint8_t, 32> message, const ValidatorSig& signature);

// The pairing check without group checks: `key` must be built from loaded
// keys and `sig` must already be known to lie in G2.
bool coreVerifyNoGroupCheck(const CookedPubKey& key, std::span<const uint8_t, 32> message,
                            const curves::bls::G2Affine& sig);

// Plain SHA-256 of a byte buffer.
std::array<uint8_t, 32> bls_sha256_digest(std::span<const uint8_t> data);

}  // namespace beacon_chain

#include "beacon_chain/spec/crypto.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "utils/byteutils.hpp"
#include "utils/key_hash.hpp"

namespace beacon_chain {

namespace bls = curves::bls;
using curves::bls12_381::G1;

namespace {

template <class T>
results::Result<T, BlsHexError> fromHexText(std::string_view text) {
  std::vector<uint8_t> bytes;
  try {
    bytes = utils::hexToSeqByte(text);
  } catch (const results::ValueError&) {
    return results::err(BlsHexError::NotHex);
  }
  if (bytes.size() != T::size) return results::err(BlsHexError::WrongLength);
  T out;
  std::copy(bytes.begin(), bytes.end(), out.data.begin());
  return results::ok(out);
}

struct KeyHash {
  size_t operator()(const std::array<uint8_t, 48>& k) const noexcept { return size_t(utils::hashOf(k)); }
};

// Loaded keys in two generations: new keys go into the current one, and a
// full current generation becomes the previous one, whose keys are dropped
// unless they are used again before the next turn (then they move back into
// the current one). The keys used last, at least keysKeptLoaded of them,
// stay loaded; a key of the current generation costs one look-up, as in a
// plain map. Every user runs on the event-loop thread; a second thread
// builds its own.
struct KeyCache {
  using Map = std::unordered_map<std::array<uint8_t, 48>, CookedPubKey, KeyHash>;
  Map current, previous;

  void put(const std::array<uint8_t, 48>& key, const CookedPubKey& cooked) {
    if (current.size() >= keysKeptLoaded) {
      previous.swap(current);
      current.clear();  // keeps the old previous generation's buckets
    }
    current.emplace(key, cooked);
  }
};
thread_local KeyCache keyCache;

}  // namespace

const char* enumName(BlsHexError e) noexcept {
  switch (e) {
    case BlsHexError::NotHex: return "NotHex";
    case BlsHexError::WrongLength: return "WrongLength";
  }
  return "";
}

const char* errorText(BlsHexError e) noexcept {
  switch (e) {
    case BlsHexError::NotHex: return "bls: cannot parse value";
    case BlsHexError::WrongLength: return "bls: invalid bls length";
  }
  return "";
}

results::Result<ValidatorPubKey, BlsHexError> pubKeyFromHex(std::string_view text) {
  return fromHexText<ValidatorPubKey>(text);
}
results::Result<ValidatorSig, BlsHexError> sigFromHex(std::string_view text) { return fromHexText<ValidatorSig>(text); }

results::Opt<CookedPubKey> load(const ValidatorPubKey& key) { return bls::loadPublicKey(key.data); }

results::Opt<CookedPubKey> loadWithCache(const ValidatorPubKey& key) {
  if (auto it = keyCache.current.find(key.data); it != keyCache.current.end()) return results::ok(it->second);
  if (auto it = keyCache.previous.find(key.data); it != keyCache.previous.end()) {
    const CookedPubKey cooked = it->second;
    keyCache.previous.erase(it);
    keyCache.put(key.data, cooked);
    return results::ok(cooked);
  }
  auto cooked = load(key);
  if (cooked) keyCache.put(key.data, *cooked);
  return cooked;
}

size_t loadedKeyCount() { return keyCache.current.size() + keyCache.previous.size(); }
void clearKeyCache() {
  keyCache.current.clear();
  keyCache.previous.clear();
}

bool coreVerifyNoGroupCheck(const CookedPubKey& key, std::span<const uint8_t, 32> message,
                            const curves::bls::G2Affine& sig) {
  return bls::coreVerifyNoGroupCheck(key, message, sig);
}

bool blsFastAggregateVerify(std::span<const ValidatorPubKey, SYNC_COMMITTEE_SIZE> committee,
                            const ValidatorPubKey& committeeAggregate,
                            std::span<const uint8_t, SYNC_COMMITTEE_SIZE / 8> bits,
                            std::span<const uint8_t, 32> message, const ValidatorSig& signature) {
  auto isSet = [&](size_t i) { return ((bits[i / 8] >> (i % 8)) & 1) != 0; };
  size_t count = 0;
  for (size_t i = 0; i < SYNC_COMMITTEE_SIZE; ++i) count += isSet(i);
  if (count == 0) return false;
  const bool subtract = count > SYNC_COMMITTEE_SIZE / 2;

  auto sig = bls::loadSignature(signature.data);
  if (!sig) return false;

  G1 acc = G1::infinity();
  if (subtract) {
    auto aggregate = loadWithCache(committeeAggregate);
    if (!aggregate) return false;
    for (size_t i = 0; i < SYNC_COMMITTEE_SIZE; ++i) {
      if (isSet(i)) continue;
      auto k = loadWithCache(committee[i]);
      if (!k) return false;
      acc = acc.addAffine(*k);
    }
    acc = acc.neg().addAffine(*aggregate);
  } else {
    for (size_t i = 0; i < SYNC_COMMITTEE_SIZE; ++i) {
      if (!isSet(i)) continue;
      auto k = loadWithCache(committee[i]);
      if (!k) return false;
      acc = acc.addAffine(*k);
    }
  }
  return coreVerifyNoGroupCheck(acc.toAffine(), message, *sig);
}

std::array<uint8_t, 32> bls_sha256_digest(std::span<const uint8_t> data) { return bls::sha256Digest(data); }

}  // namespace beacon_chain

/*
 * Interns validator public keys per thread and holds small helpers for state data and logs. A key
 * becomes a handle to a shared item that stores the key and its hash tree root, so a repeated key
 * costs one lookup instead of another hash. The set only grows: nothing here removes an item.
 */
#include "beacon_chain/spec/datatypes/validator.hpp"

#include <cstring>
#include <unordered_set>

#include "ssz_serialization/merkleization.hpp"
#include "utils/byteutils.hpp"

namespace beacon_chain {

namespace {

using ItemRef = std::shared_ptr<const HashedValidatorPubKeyItem>;

// Key bytes 24..31 read as a little-endian word: keys are uniformly random there.
struct ItemHash {
  size_t operator()(const ItemRef& item) const noexcept {
    uint64_t h;
    std::memcpy(&h, item->key.data.data() + 24, 8);
    return size_t(h == 0 ? 314159265 : h);
  }
};
struct ItemEq {
  bool operator()(const ItemRef& a, const ItemRef& b) const noexcept { return a->key == b->key; }
};

std::unordered_set<ItemRef, ItemHash, ItemEq>& keys() {
  thread_local std::unordered_set<ItemRef, ItemHash, ItemEq> set(128);
  return set;
}

const ValidatorPubKey zeroKey{};

std::string head4(std::span<const uint8_t> bytes) { return utils::toHex(bytes.first(4)); }

}  // namespace

// The probe item carries only the key, which is enough because hashing and equality ignore the
// root. The root must be filled in before insertion, since the handles share the item as const.
HashedValidatorPubKey HashedValidatorPubKey::init(const ValidatorPubKey& key) {
  auto item = std::make_shared<HashedValidatorPubKeyItem>();
  item->key = key;
  auto& set = keys();
  if (auto it = set.find(item); it != set.end()) return {*it};
  ssz_serialization::pubkeyRoot(key, item->root);
  set.insert(item);
  return {item};
}

const ValidatorPubKey& HashedValidatorPubKey::pubkey() const { return value ? value->key : zeroKey; }

size_t internedKeyCount() { return keys().size(); }

// Starting at 1 makes empty and one-element input true. Equal neighbours fail: 3, 3 gives false.
bool isSortedAndUnique(std::span<const uint64_t> values) {
  for (size_t i = 1; i < values.size(); ++i)
    if (values[i] <= values[i - 1]) return false;
  return true;
}

JustificationBits justificationBitsFromSszBytes(uint8_t byte) {
  // 0x0f passes, while 0x1f leaves 0x10 under the mask and raises.
  if ((byte & 0xf0) != 0) ssz_serialization::reallyRaiseMalformedSszError("JustificationBits", "incorrect size");
  return JustificationBits{byte};
}

Address addressFromSszBytes(std::span<const uint8_t, 20> bytes) {
  Address a;
  std::memcpy(a.data.data(), bytes.data(), 20);
  return a;
}

DepositDataLog shortLog(const DepositData& d) {
  return {head4(d.pubkey.data), head4(d.withdrawal_credentials.data), d.amount, head4(d.signature.data)};
}

void raiseKeyError(const ValidatorPubKey& key) { throw KeyError("key not found: " + utils::toHex(key.data)); }

}  // namespace beacon_chain

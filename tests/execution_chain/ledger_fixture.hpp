#pragma once
// A state database holding a few accounts, their slots and their code, laid
// out as the trie store keeps them (a root branch whose children sit at the
// static IDs 2..17, one leaf per first nibble).

#include <map>
#include <vector>

#include "eth/keccak/keccak.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/db/ledger.hpp"
#include "execution_chain/db/zivovi/zivovi_layers.hpp"

namespace ledger_fixture {

namespace ec = execution_chain;

struct StoredAccount {
  eth::Address address;
  uint64_t nonce = 0;
  uint64_t balance = 0;
  std::vector<uint8_t> code;
  std::map<uint64_t, uint64_t> slots;  // slot -> value
};

inline eth::Address addressOf(uint64_t n) {
  eth::Address a;
  for (size_t i = 0; i < 8; ++i) a[19 - i] = static_cast<uint8_t>(n >> (8 * i));
  a[0] = 0xaa;
  return a;
}

inline eth::Hash32 slotPath(uint64_t slot) { return eth::keccak256(uint256::toBytesBE(uint256::UInt256(slot))); }

inline uint8_t firstNibble(const eth::Hash32& h) { return h[0] >> 4; }

// Adds the accounts (their paths' and their slots' first nibbles must differ)
// to an empty database.
inline void store(const ec::CoreDbRef& db, const std::vector<StoredAccount>& accounts) {
  auto& mpt = *db->mpt;
  auto hdl = mpt.putBegFn().value();
  uint16_t used = 0;
  ec::VertexID nextRoot = 1000;
  for (const auto& sa : accounts) {
    const eth::Hash32 path = eth::keccak256(sa.address.span());
    const uint8_t n = firstNibble(path);
    used = static_cast<uint16_t>(used | 1u << n);
    auto leaf = std::make_shared<ec::AccLeafVertex>();
    leaf->pfx = eth::NibblesBuf::fromBytes(path.span()).slice(1);
    leaf->account.nonce = sa.nonce;
    leaf->account.balance = sa.balance;
    if (!sa.code.empty()) {
      leaf->account.codeHash = eth::keccak256(sa.code);
      (void)db->kvt->putKvpFn(ec::contractHashKey(leaf->account.codeHash).bytes(), sa.code);
    }
    if (!sa.slots.empty()) {
      const ec::VertexID r = nextRoot++;
      leaf->stoID = {true, r};
      uint16_t sused = 0;
      for (const auto& [slot, value] : sa.slots) {
        const eth::Hash32 sp = slotPath(slot);
        const uint8_t sn = firstNibble(sp);
        sused = static_cast<uint16_t>(sused | 1u << sn);
        auto sl = std::make_shared<ec::StoLeafVertex>();
        sl->pfx = eth::NibblesBuf::fromBytes(sp.span()).slice(1);
        sl->stoData = value;
        mpt.putVtxFn(hdl, {r, 2u + sn}, sl, {});
      }
      auto sroot = std::make_shared<ec::BranchVertex>();
      sroot->startVid = 2;
      sroot->used = sused;
      mpt.putVtxFn(hdl, {r, r}, sroot, {});
    }
    mpt.putVtxFn(hdl, {1, 2u + n}, leaf, {});
  }
  auto root = std::make_shared<ec::BranchVertex>();
  root->startVid = 2;
  root->used = used;
  mpt.putVtxFn(hdl, {1, 1}, root, {});
  (void)mpt.putEndFn(hdl);
}

// Address numbers from `from` on whose account paths have distinct first nibbles.
inline std::vector<uint64_t> distinctAddresses(size_t count, uint64_t from = 1) {
  std::vector<uint64_t> out;
  uint16_t seen = 0;
  for (uint64_t n = from; out.size() < count; ++n) {
    const uint8_t f = firstNibble(eth::keccak256(addressOf(n).span()));
    if (seen >> f & 1) continue;
    seen = static_cast<uint16_t>(seen | 1u << f);
    out.push_back(n);
  }
  return out;
}

// Slot numbers whose paths have distinct first nibbles.
inline std::vector<uint64_t> distinctSlots(size_t count) {
  std::vector<uint64_t> out;
  uint16_t seen = 0;
  for (uint64_t n = 0; out.size() < count; ++n) {
    const uint8_t f = firstNibble(slotPath(n));
    if (seen >> f & 1) continue;
    seen = static_cast<uint16_t>(seen | 1u << f);
    out.push_back(n);
  }
  return out;
}

// A ledger over a request frame of `db`, as the VM state set-up makes it.
inline ec::LedgerRef ledgerOver(const ec::CoreDbRef& db) {
  return ec::Ledger::init(ec::txFrameBegin(ec::baseTxFrame(db)), false, true, false);
}

}  // namespace ledger_fixture

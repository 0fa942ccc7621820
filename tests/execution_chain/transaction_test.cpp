// Intrinsic gas of the newer transaction forms, and the sender cache.
#include <gtest/gtest.h>

#include "eth/keccak/keccak.hpp"
#include "execution_chain/transaction.hpp"
#include "execution_chain/transaction/call_types.hpp"

using namespace execution_chain;
using eth::Address;
using uint256::UInt256;

namespace {

Address addr(uint8_t b) {
  Address a;
  a[19] = b;
  return a;
}

eth::Transaction richTx() {  // to another address, two data bytes, a two-key access list, two authorizations
  eth::Transaction tx;
  tx.txType = eth::TxType::TxEip7702;
  // Differs from the sender addr(1) that the test passes in, so the transaction is not priced as a
  // self-transfer.
  tx.to = results::ok(addr(2));
  // One zero and one non-zero byte, so both calldata prices enter the sums: 4 + 16 for execution,
  // and 1 + 4 = 5 tokens for the floor.
  tx.payload = {0x00, 0x01};
  tx.accessList = {eth::AccessPair{addr(3), {eth::Bytes32{}, eth::Bytes32{}}}};
  tx.authorizationList.resize(2);
  return tx;
}

}  // namespace

TEST(IntrinsicGas, NewerForms) {
  struct Case {
    const char* what;
    eth::Transaction tx;
    HardFork fork;
    uint64_t execution, floor;
  };
  eth::Transaction create;
  // 33 bytes is one more than a 32-byte word, so the word charge from Shanghai has to round up to
  // 2 words. That is the 4 gas between the 53532 and 53528 rows.
  create.payload.assign(33, 0xAA);
  eth::Transaction emptyCreate;
  eth::Transaction self;
  // The same address as the sender given to intrinsicGas below. The value of 5 then adds nothing,
  // while the same value sent to addr(9) raises the Amsterdam total from 12000 to 21000.
  self.to = results::ok(addr(1));
  self.value = UInt256{5};
  eth::Transaction valueCall = self;
  valueCall.to = results::ok(addr(9));
  eth::Transaction frameTx;  // no `to`, but not a creation
  frameTx.txType = eth::TxType::TxEip8141;

  const Case cases[] = {
      // 21000 + 4 + 16 + 2400 + 2 x 1900 + 2 x 25000; floor 21000 + 10 x (1 + 4) tokens
      {"prague", richTx(), HardFork::Prague, 77220, 21050},
      {"cancun ignores authorizations", richTx(), HardFork::Cancun, 27220, 21000},
      {"london ignores nothing else", richTx(), HardFork::London, 27220, 21000},
      {"istanbul has no access list charge", richTx(), HardFork::Istanbul, 21020, 21000},
      // 12000 + 3000 + 20 + 2900 + 2 x 2000 + 84 bytes x 64 + 2 x 7816; floor 12000 + 3000 + 16 x (8 + 336)
      {"amsterdam", richTx(), HardFork::Amsterdam, 42928, 20504},
      // 21000 + 32000 + 2 words x 2 + 33 x 16
      {"shanghai creation", create, HardFork::Shanghai, 53532, 21000},
      {"london creation", create, HardFork::London, 53528, 21000},
      {"frontier creation", create, HardFork::Frontier, 21000 + 33 * 68, 21000},
      {"amsterdam empty creation", emptyCreate, HardFork::Amsterdam, 24000, 24000},
      {"amsterdam self-transfer", self, HardFork::Amsterdam, 12000, 12000},
      {"amsterdam value call", valueCall, HardFork::Amsterdam, 21000, 21000},
      {"amsterdam frame transaction", frameTx, HardFork::Amsterdam, 15000, 15000},
      {"prague frame transaction", frameTx, HardFork::Prague, 21000, 21000},
  };
  for (const Case& c : cases) {
    // The sender takes part in the price: with any address but addr(1) the self-transfer row would
    // be charged as an ordinary value call.
    const IntrinsicGas g = intrinsicGas(c.tx, c.fork, addr(1));
    EXPECT_EQ(g.execution, c.execution) << c.what;
    EXPECT_EQ(g.floorDataGas, c.floor) << c.what;
  }
}

namespace {

// A signature with the address it must recover to. In raw, bytes 0 to 63 are r and s, and byte 64
// is the recovery id.
struct Signed {
  eth::Hash32 hash;
  std::array<uint8_t, 65> raw;
  Address signer;
};

Signed signedSample(uint8_t seed) {
  std::array<uint8_t, 32> secret{};
  // Keeps the key non-zero even for seed 0, and below the curve order, which starts with 0xFF, so
  // fromRaw accepts it.
  secret[0] = 0x5A;
  secret[31] = seed;
  const auto sk = secp256k1::SkSecretKey::fromRaw(secret).value();
  eth::Hash32 h = eth::keccak256(std::string_view("sender cache"));
  h[0] = seed;
  // The raw public key starts with a format byte. The address is derived from the 64 coordinate
  // bytes after it, hence the + 1 below.
  const auto pub = secp256k1::toPublicKey(sk).toRaw();
  return {h, secp256k1::signRecoverable(sk, h.data).toRaw(),
          eth::toAddress(eth::keccak256(std::span<const uint8_t>(pub.data() + 1, 64)))};
}

secp256k1::SkRecoverableSignature sigOf(const std::array<uint8_t, 65>& raw) {
  return secp256k1::SkRecoverableSignature::fromRaw(raw).value();
}

}  // namespace

TEST(SenderCache, RecoversOnceAndKeysByHashAndSignature) {
  const Signed s = signedSample(7);
  // The cache outlives a single test, so the checks count from the present length and not from
  // zero.
  const int64_t before = transaction::senderCacheLen();
  EXPECT_EQ(transaction::recoverSender(s.hash, sigOf(s.raw)).value(), s.signer);
  EXPECT_EQ(transaction::senderCacheLen(), before);  // the plain form leaves the cache alone
  EXPECT_EQ(transaction::recoverSenderCached(s.hash, sigOf(s.raw)).value(), s.signer);
  EXPECT_EQ(transaction::senderCacheLen(), before + 1);
  EXPECT_EQ(transaction::recoverSenderCached(s.hash, sigOf(s.raw)).value(), s.signer);
  EXPECT_EQ(transaction::senderCacheLen(), before + 1);  // a hit

  // The other recovery id: another key, another entry, another (wrong) signer.
  std::array<uint8_t, 65> flipped = s.raw;
  // The recovery id selects which of two curve points r stands for. The other point still yields a
  // valid key, so recovery succeeds but names a different address.
  flipped[64] ^= 1;
  const auto other = transaction::recoverSenderCached(s.hash, sigOf(flipped));
  ASSERT_TRUE(other.isOk());
  EXPECT_NE(other.value(), s.signer);
  EXPECT_EQ(transaction::senderCacheLen(), before + 2);
  // The entry for the flipped signature must not have replaced the first one, although both share
  // a hash.
  EXPECT_EQ(transaction::recoverSenderCached(s.hash, sigOf(s.raw)).value(), s.signer);

  // The same signature over another hash is another entry too.
  eth::Hash32 h2 = s.hash;
  h2[31] ^= 0xFF;
  const auto third = transaction::recoverSenderCached(h2, sigOf(s.raw));
  ASSERT_TRUE(third.isOk());
  EXPECT_NE(third.value(), s.signer);
  EXPECT_EQ(transaction::senderCacheLen(), before + 3);
}

TEST(SenderCache, FailedRecoveriesAreNotCached) {
  std::array<uint8_t, 65> raw{};  // r = 0 recovers nothing
  // Makes s = 1, so r is the part that prevents recovery.
  raw[63] = 1;
  const auto sig = secp256k1::SkRecoverableSignature::fromRaw(raw);
  // Parsing accepts r = 0. The error therefore has to come from the recovery step, which is the
  // one next to the cache.
  ASSERT_TRUE(sig.isOk());
  const eth::Hash32 h = eth::keccak256(std::string_view("nothing"));
  const int64_t before = transaction::senderCacheLen();
  // The second round shows that the first failure left nothing behind that could be returned as a
  // result.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(transaction::recoverSenderCached(h, sig.value()).isErr());
    EXPECT_EQ(transaction::senderCacheLen(), before);
  }
  EXPECT_TRUE(transaction::recoverSender(h, sig.value()).isErr());
}

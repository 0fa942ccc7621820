// eth_getProof served from an engine over a small world state of real
// proofs: every field comes from what the proofs show, and a node list that
// holds more than its key's path, or holds it out of order, is refused.

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "eth/keccak/keccak.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "state_fixture.hpp"
#include "verified_proxy/engine/accounts.hpp"

namespace {

using namespace verified_proxy;
using namespace state_test;
using engine_test::run;

Bytes32 word(uint64_t n) { return toStorageKeys(std::vector<UInt256>{UInt256(n)})[0]; }

struct Rig {
  FakeStateRef state = std::make_shared<FakeState>();
  EngineRef engine;
  Rig() {
    state->accounts[addressOf(0x11)] = FakeAccount{2, UInt256(500), {0x60, 0x00}, {{UInt256(1), UInt256(9)}}};
    state->accounts[addressOf(0x22)] = FakeAccount{1, UInt256(7), {}, {}};
    state->accounts[addressOf(0x44)] = FakeAccount{0, UInt256(3), {}, {{UInt256(4), UInt256(8)}}};
    RpcVerificationEngineConf conf;
    conf.chainId = UInt256(1);
    engine = newEngine(conf);
    registerBackend(*engine, makeStateBackend(state), kAllExecutionCapabilities);
  }
  EngineResult<ProvedProofResponse> prove(const Address& a, std::vector<Bytes32> keys) {
    return run(getProvedProof(engine, a, std::move(keys), web3::blockId(1), state->stateRoot()));
  }
};

TEST(ProvedProof, EveryFieldIsTheProvedOne) {
  Rig r;
  const Address holder = addressOf(0x11), plain = addressOf(0x22), absent = addressOf(0x33);
  const std::vector<Bytes32> keys{word(1), word(2)};
  auto p = r.prove(holder, keys);
  ASSERT_TRUE(p) << p.error().errMsg;
  const ProofResponse server = r.state->proof(holder, keys);
  EXPECT_EQ(p->address, holder);
  EXPECT_EQ(p->accountProof, server.accountProof);
  EXPECT_EQ(p->balance, UInt256(500));
  EXPECT_EQ(web3::toU64(p->nonce), 2u);
  const Bytes code{0x60, 0x00};
  EXPECT_EQ(p->codeHash, eth::keccak256(std::span<const uint8_t>(code)));
  EXPECT_EQ(p->storageHash, r.state->storageRoot(holder));
  ASSERT_EQ(p->storageProof.size(), 2u);
  EXPECT_EQ(p->storageProof[0].key, word(1));
  EXPECT_EQ(p->storageProof[0].value, UInt256(9));
  EXPECT_EQ(p->storageProof[0].proof, server.storageProof[0].proof);
  EXPECT_EQ(p->storageProof[1].key, word(2));
  EXPECT_EQ(p->storageProof[1].value, UInt256(0));  // proved absent

  // No storage, and no account: each key's proof is the empty trie's root.
  for (const Address& a : {plain, absent}) {
    auto q = r.prove(a, {word(5)});
    ASSERT_TRUE(q) << q.error().errMsg;
    EXPECT_EQ(q->storageHash, eth::emptyRoot);
    ASSERT_EQ(q->storageProof.size(), 1u);
    EXPECT_EQ(q->storageProof[0].proof, web3::MptProof({Bytes{0x80}}));
    EXPECT_EQ(q->storageProof[0].value, UInt256(0));
    EXPECT_EQ(q->balance, UInt256(a == plain ? 7 : 0));
    EXPECT_EQ(q->codeHash, kEmptyCodeHash);
  }
}

// What each lie leaves of the answer: refused, or the honest answer where
// the lie touches only what the proofs decide without it.
TEST(ProvedProof, ListsBesideThePathAndAlteredValuesAreRefused) {
  const Address holder = addressOf(0x11);
  struct Case {
    const char* what;
    std::function<void(ProofResponse&)> lie;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a node repeated in the account proof", [](ProofResponse& p) { p.accountProof.push_back(p.accountProof[0]); },
       true},
      {"the account proof reversed",
       [](ProofResponse& p) { std::reverse(p.accountProof.begin(), p.accountProof.end()); }, true},
      {"another account's leaf appended",
       [](ProofResponse& p) {
         Rig other;
         p.accountProof.push_back(other.state->proof(addressOf(0x44), {}).accountProof.back());
       },
       true},
      {"a storage node repeated",
       [](ProofResponse& p) { p.storageProof[0].proof.push_back(p.storageProof[0].proof[0]); }, true},
      {"a present slot's value", [](ProofResponse& p) { p.storageProof[0].value = UInt256(10); }, true},
      {"an absent slot's value", [](ProofResponse& p) { p.storageProof[1].value = UInt256(10); }, false},
      {"the balance", [](ProofResponse& p) { p.balance = UInt256(501); }, true},
      {"the slots' order", [](ProofResponse& p) { std::swap(p.storageProof[0], p.storageProof[1]); }, true},
  };
  Rig honest;
  auto want = honest.prove(holder, {word(1), word(2)});
  ASSERT_TRUE(want);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    ASSERT_GE(r.state->proof(holder, {}).accountProof.size(), 2u);  // a path to reverse
    r.state->onProof = c.lie;
    auto p = r.prove(holder, {word(1), word(2)});
    if (c.refused) {
      EXPECT_TRUE(p.isErr()) << web3::encodeEth(*p);
      if (p.isErr()) {
        EXPECT_EQ(p.error().errType, EngineError::VerificationError);
        EXPECT_EQ(p.error().backendIdx, 0);
      }
    } else {
      EXPECT_TRUE(p.isOk()) << p.error().errMsg;
      if (p.isOk()) {
        EXPECT_EQ(web3::encodeEth(*p), web3::encodeEth(*want));
      }
    }
  }
}

}  // namespace

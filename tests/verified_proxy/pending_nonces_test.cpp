// The "pending" nonce: the relayed-transaction table on a test clock (its
// bounds and time-out), and eth_sendRawTransaction / eth_getTransactionCount
// through the verified API over proved state, with transactions signed by
// ethers from anvil's first development key.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "eth/keccak/keccak.hpp"
#include "orvane/loop.hpp"
#include "ready_light_client.hpp"
#include "state_fixture.hpp"
#include "utils/byteutils.hpp"
#include "verified_proxy/api/verified_api.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/engine/pending_nonces.hpp"
#include "verified_proxy/engine/pending_nonces_db.hpp"
#include "verified_proxy/frontend/json_rpc_frontend.hpp"

namespace {

using namespace verified_proxy;
using namespace state_test;
using namespace std::chrono_literals;

template <class T>
T run(orvane::Future<T> f) {
  return orvane::waitFor(f);
}

Bytes fromHex(std::string_view hex) { return utils::hexToSeqByte(hex); }
Hash32 hashFromHex(std::string_view hex) {
  Hash32 h;
  h.data = utils::hexToByteArray<32>(hex);
  return h;
}

// ---- the table ----

struct TestClock {
  PendingNonces::TimePoint t{std::chrono::hours(1)};
  PendingNonces::Clock fn() {
    return [this] { return t; };
  }
};

TEST(PendingNonces, TheVerifiedNonceMovedOnPastTheRelayedNoncesThatFollowItWithoutAGap) {
  TestClock clock;
  PendingNonces table({}, clock.fn());
  const Address a = addressOf(0xa1), b = addressOf(0xb2);
  EXPECT_EQ(table.nextNonce(a, 5), 5u);
  table.record(a, 5);
  table.record(a, 6);
  table.record(b, 0);
  EXPECT_EQ(table.nextNonce(a, 5), 7u);
  EXPECT_EQ(table.nextNonce(b, 0), 1u);
  // A verified block holds nonce 5: 6 is still pending.
  EXPECT_EQ(table.nextNonce(a, 6), 7u);
  EXPECT_EQ(table.entryCount(a), 1u);
  // The verified nonce passed everything relayed (some sent elsewhere).
  EXPECT_EQ(table.nextNonce(a, 9), 9u);
  EXPECT_EQ(table.entryCount(a), 0u);
  EXPECT_EQ(table.senderCount(), 1u);
  // A nonce at the end of the range does not wrap.
  table.record(a, UINT64_MAX);
  EXPECT_EQ(table.nextNonce(a, UINT64_MAX), UINT64_MAX);
}

// What a node can mine of the relayed nonces, sent in this order over a
// verified nonce of 10: each step's "pending" is what the node answers.
TEST(PendingNonces, ANonceBeyondAGapIsHeldUntilTheGapFills) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sent;
    std::vector<uint64_t> pendingAfterEach;
  };
  const Case cases[] = {
      {"n+5, then n", {15, 10}, {10, 11}},
      {"n+1, then n", {11, 10}, {10, 12}},
      {"a gap filled from below", {12, 10, 11}, {10, 11, 13}},
      {"twice the same nonce (a replacement)", {10, 10}, {11, 11}},
      {"nonces the verified count has passed", {3, 9}, {10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClock clock;
    PendingNonces table({}, clock.fn());
    const Address a = addressOf(0xa1);
    for (size_t i = 0; i < c.sent.size(); ++i) {
      table.record(a, c.sent[i]);
      EXPECT_EQ(table.nextNonce(a, 10), c.pendingAfterEach[i]) << "after " << c.sent[i];
    }
  }
  // A held nonce counts once a verified block holds those below it.
  TestClock clock;
  PendingNonces table({}, clock.fn());
  const Address a = addressOf(0xa1);
  table.record(a, 15);
  EXPECT_EQ(table.nextNonce(a, 10), 10u);
  EXPECT_EQ(table.nextNonce(a, 15), 16u);
}

TEST(PendingNonces, EntriesTimeOut) {
  TestClock clock;
  PendingNonces table({.timeout = 60s}, clock.fn());
  const Address a = addressOf(0xa1);
  table.record(a, 3);
  clock.t += 30s;
  table.record(a, 4);
  clock.t += 29s;
  EXPECT_EQ(table.nextNonce(a, 3), 5u);
  clock.t += 1s;  // 3 has waited 60 s, 4 only 30 s: 4 is held past a gap
  EXPECT_EQ(table.nextNonce(a, 3), 3u);
  EXPECT_EQ(table.entryCount(a), 1u);
  EXPECT_EQ(table.nextNonce(a, 4), 5u);
  clock.t += 30s;
  EXPECT_EQ(table.nextNonce(a, 4), 4u);
  EXPECT_EQ(table.senderCount(), 0u);
}

TEST(PendingNonces, BoundedInSendersAndEntriesPerSender) {
  TestClock clock;
  PendingNonces table({.maxSenders = 3, .maxPerSender = 4, .timeout = 60s}, clock.fn());
  // A sender's flood keeps its lowest nonces, those that can count: one
  // below all it holds replaces the highest.
  const Address flood = addressOf(0xf0);
  for (uint64_t n = 1; n < 100; ++n) table.record(flood, n);
  EXPECT_EQ(table.entryCount(flood), 4u);
  EXPECT_EQ(table.nextNonce(flood, 1), 5u);
  table.record(flood, 0);
  EXPECT_EQ(table.entryCount(flood), 4u);
  EXPECT_EQ(table.nextNonce(flood, 0), 4u);
  // A full table drops a sender whose entries timed out first, then the
  // one that sent least recently.
  clock.t += 61s;
  const Address s1 = addressOf(1), s2 = addressOf(2), s3 = addressOf(3), s4 = addressOf(4);
  table.record(s1, 1);
  clock.t += 1s;
  table.record(s2, 1);
  EXPECT_EQ(table.senderCount(), 3u);
  clock.t += 1s;
  table.record(s3, 1);  // the flood's entries have timed out
  EXPECT_EQ(table.senderCount(), 3u);
  EXPECT_EQ(table.entryCount(flood), 0u);
  clock.t += 1s;
  table.record(s1, 2);
  clock.t += 1s;
  table.record(s4, 1);  // s2 sent least recently
  EXPECT_EQ(table.senderCount(), 3u);
  EXPECT_EQ(table.nextNonce(s2, 1), 1u);
  for (const Address& s : {s1, s3, s4}) EXPECT_GT(table.nextNonce(s, 1), 1u);
}

// ---- through the API ----

// Signed by ethers 6 with anvil's first development key (sender
// 0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266) on chain 1, with the hashes
// ethers gives them.
const Address kSender{utils::hexToByteArray<20>("f39Fd6e51aad88F6F4ce6aB8827279cffFb92266")};
struct Signed {
  const char* raw;
  const char* hash;
  uint64_t nonce;
};
const Signed kDynamicFee{
    "02f8670107018502540be4008252089467676767676767676767676767676767676767670180c001a0f2996e51c63ca8496f46fe14f8eabd53"
    "cd296bf70e66c1647d6060482e058c42a037bc8d21e747d679692ef9174e8ccf3f3ac878747c866bacaf395c792c3b2799",
    "89e31199aa31f0475a7acaa759a7cb47d187cd8229dceb1087f16322e271cb7f", 7};
const Signed kBlob{
    "03f88a0108018502540be4008252089467676767676767676767676767676767676767678080c001e1a001abababababababababababababab"
    "ababababababababababababababababab80a0990bc28a8ca8c744069c7149c5f3a51c9476d84947bdb7c601aa42c39d3dcda8a04b6c019d"
    "81d2706d473fa68be2fdfa562a786d24eb7e75fb400888a200129df7",
    "ac1406c55ce9fcac3575180e880621cdcc126c8a16ade9ef63d335d26a67c520", 8};
const Signed kLegacy{
    "f864098502540be400825208946767676767676767676767676767676767676767018025a08acd14849be24a235c468239b0bf21274274d52e"
    "44c97618f4bddce589e25d22a069b94413d3f346078fa6d832d7d410b850d5f3634a55a1fa42b4917111ca0b50",
    "ff82a88b7fcee1dd0f9cadf6e57801423389c4fb0372ced9ae6f6a99765f4adf", 9};

// A blob transaction as a client submits it: 0x03, then the list of the
// transaction's own list, one blob, its commitment and its proof.
Bytes networkForm(const Bytes& envelope) {
  const Bytes inner(envelope.begin() + 1, envelope.end());
  const Bytes sidecar = fromHex(
      "c2aabb"
      "c2ccdd"
      "c2eeff");  // three one-item lists
  const size_t payload = inner.size() + sidecar.size();
  EXPECT_GE(payload, 56u);
  EXPECT_LT(payload, 256u);
  Bytes out{0x03, 0xf8, static_cast<uint8_t>(payload)};
  out.insert(out.end(), inner.begin(), inner.end());
  out.insert(out.end(), sidecar.begin(), sidecar.end());
  return out;
}

// A server over the state that takes transactions (answering the hash it
// is told, or its own hash of the bytes) or refuses them with an error
// object, as execution servers do for a used nonce.
struct Relay : StateBackend {
  using StateBackend::StateBackend;
  std::vector<Bytes> received;
  bool refuse = false;
  results::Opt<Hash32> answer;
  EngineFuture<Hash32> eth_sendRawTransaction(Bytes tx) override {
    received.push_back(tx);
    if (refuse) {
      ErrorTuple e{EngineError::BackendError, "nonce too low"};
      e.setRpcError(results::some(RpcErrorObject{-32003, "nonce too low", {}}));
      co_return results::err(std::move(e));
    }
    co_return results::ok(answer ? *answer : eth::keccak256(std::span<const uint8_t>(tx)));
  }
};

struct Rig {
  FakeStateRef state = std::make_shared<FakeState>();
  std::shared_ptr<Relay> relay;
  LightClientEngineRef lc;
  ExecutionApiFrontendRef api;

  explicit Rig(std::shared_ptr<PendingNoncesJournal> relayed = nullptr) {
    state->accounts[kSender].nonce = 7;
    state->accounts[kSender].balance = UInt256(1000000);
    relay = std::make_shared<Relay>(state);
    lc = doubles::readyLightClient();
    registerBackend(*lc->engine, relay, kAllExecutionCapabilities);
    const eth::Header header = pragueHeader(*state);
    const Hash32 hash = headerHash(header).value();
    lc->engine->headerStore->put(header, hash, HeaderTrust::Optimistic);
    lc->engine->headerStore->latestHash = results::some(hash);
    api = getExecutionApiFrontend(lc->engine, lc, nullptr, std::move(relayed));
  }
  uint64_t nonce(const char* tag) {
    auto n = run(api->eth_getTransactionCount(kSender, web3::blockId(tag)));
    EXPECT_TRUE(n) << n.error().errMsg;
    return n ? web3::toU64(*n) : 0;
  }
  EngineResult<Hash32> send(const Bytes& raw) { return run(api->eth_sendRawTransaction(raw)); }
};

TEST(PendingNonce, CountsWhatTheServerTookAndNeverLessThanTheVerifiedNonce) {
  Rig r;
  EXPECT_EQ(r.nonce("pending"), 7u);
  struct Step {
    Bytes raw;
    const Signed& tx;
    bool refused;
    uint64_t pendingAfter;
  };
  const Step steps[] = {
      {fromHex(kDynamicFee.raw), kDynamicFee, false, 8},
      // Its hash is that of the transaction without its blobs.
      {networkForm(fromHex(kBlob.raw)), kBlob, false, 9},
      {fromHex(kLegacy.raw), kLegacy, true, 9},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.tx.nonce);
    r.relay->refuse = s.refused;
    r.relay->answer = results::some(hashFromHex(s.tx.hash));
    auto sent = r.send(s.raw);
    if (s.refused) {
      ASSERT_TRUE(sent.isErr());
      EXPECT_EQ(rpcErrorOf("eth_sendRawTransaction", sent.error()), (RpcErrorObject{-32003, "nonce too low", {}}));
    } else {
      ASSERT_TRUE(sent) << sent.error().errMsg;
      EXPECT_EQ(*sent, hashFromHex(s.tx.hash));
    }
    EXPECT_EQ(r.relay->received.back(), s.raw);
    EXPECT_EQ(r.nonce("pending"), s.pendingAfter);
    EXPECT_EQ(r.nonce("PENDING"), s.pendingAfter);
  }
  EXPECT_EQ(r.nonce("latest"), 7u);
  // A verified block includes nonce 8: 8 and below leave the table.
  r.state->accounts[kSender].nonce = 9;
  const eth::Header newer = pragueHeader(*r.state);
  const Hash32 newerHash = headerHash(newer).value();
  r.lc->engine->headerStore->put(newer, newerHash, HeaderTrust::Optimistic);
  r.lc->engine->headerStore->latestHash = results::some(newerHash);
  EXPECT_EQ(r.nonce("pending"), 9u);
  EXPECT_EQ(r.nonce("latest"), 9u);
  EXPECT_EQ(r.relay->received.size(), 3u);
}

// A server cannot move the pending nonce: not below the verified nonce
// (its proof must check), nor above it by a hash it names for a send.
TEST(PendingNonce, AServerThatLiesMovesNothing) {
  Rig r;
  r.state->onProof = [](ProofResponse& p) { p.nonce = Quantity{2}; };
  EXPECT_TRUE(run(r.api->eth_getTransactionCount(kSender, web3::blockId("pending"))).isErr());
  Rig other;
  other.relay->answer = results::some(hashFromHex(kLegacy.hash));
  auto sent = other.send(fromHex(kDynamicFee.raw));
  ASSERT_TRUE(sent.isErr());
  EXPECT_EQ(sent.error().errType, EngineError::VerificationError);
  other.relay->answer = results::none();
  EXPECT_EQ(other.nonce("pending"), 7u);
}

// Behind a server that takes anything, only a transaction this chain (id
// 1) can mine moves its sender's "pending": signed by ethers 6 with the
// same key, each with the hash ethers gives it.
TEST(PendingNonce, ATransactionOfAnotherChainMovesNothing) {
  const Signed chain10DynamicFee{
      "02f8690a8201f4018502540be4008252089467676767676767676767676767676767676767670180c080a00d9a95fed032c9beb4448e0b"
      "3012ad9b63d2be0b7ed3b242cd2987de72fe0f32a044d76cbe596742044d63c476c6929c0d06b4c66560f978173131292f33373992",
      "7b9c8b3f951f3e11ab913b9abf2f967ff5e9fb3504debb4e63067b10c7d4d54d", 500};
  const Signed chain10Legacy{
      "f864078502540be400825208946767676767676767676767676767676767676767018038a013f8de1145af820ed33689a06ac89c6ac1671e"
      "0fae25200c1df041dc4f101c43a02e07b3497637e62949a153b717246d76ee6f2d2fcbd16f01773a47e4b6aaf08c",
      "13f2fd9c6b95dfa69ed8773a1e0055ea4d1d07807340333535f489da52194cd0", 7};
  // Signed before replay protection (v = 28): valid on every chain.
  const Signed unprotected{
      "f864078502540be40082520894676767676767676767676767676767676767676701801ca01284a296d1907df446a43454857ae0c488dd6b"
      "d39db74107fa3baf57793c0f8fa07b2171b2d36dbb56993b892f54a772aad555c5138641a44329440ab92b1d1fcc",
      "04671846c5829f0ca91dad0561087faede2324fc153426d7da7589f9c2742301", 7};
  Rig r;
  for (const Signed* tx : {&chain10DynamicFee, &chain10Legacy}) {
    auto sent = r.send(fromHex(tx->raw));
    ASSERT_TRUE(sent) << sent.error().errMsg;
    EXPECT_EQ(*sent, hashFromHex(tx->hash));
    EXPECT_EQ(r.nonce("pending"), 7u) << tx->nonce;
  }
  auto sent = r.send(fromHex(unprotected.raw));
  ASSERT_TRUE(sent) << sent.error().errMsg;
  EXPECT_EQ(*sent, hashFromHex(unprotected.hash));
  EXPECT_EQ(r.nonce("pending"), 8u);
  EXPECT_EQ(r.relay->received.size(), 3u);
}

// Kept in a data directory, a relay counts in the next run (the first one
// still holding the file, as when it is killed), with no server asked
// again; without one, nothing is kept.
TEST(PendingNonce, ARelayCountsAfterARestartWithTheSameDataDirectory) {
  const auto dir = std::filesystem::temp_directory_path() / ("svp_pending_restart_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto journal = [&] { return openPendingNoncesDB(dir.string(), "svp_mainnet", UInt256(1)).expect("open"); };
  Rig first(journal());
  first.relay->answer = results::some(hashFromHex(kDynamicFee.hash));
  ASSERT_TRUE(first.send(fromHex(kDynamicFee.raw)));
  EXPECT_EQ(first.nonce("pending"), 8u);
  Rig restarted(journal());
  EXPECT_EQ(restarted.nonce("pending"), 8u);
  EXPECT_TRUE(restarted.relay->received.empty());
  EXPECT_EQ(Rig().nonce("pending"), 7u);
  std::filesystem::remove_all(dir);
}

TEST(PendingNonce, BytesThatAreNoSignedTransactionAreRefusedBeforeAnyServerSeesThem) {
  Rig r;
  Bytes unsigned_ = fromHex(kDynamicFee.raw);
  // r = 0: no sender recovers.
  const size_t rAt = unsigned_.size() - 65;
  ASSERT_EQ(unsigned_[rAt - 1], 0xa0);
  std::fill_n(unsigned_.begin() + static_cast<ptrdiff_t>(rAt), 32, 0);
  Bytes truncated = fromHex(kDynamicFee.raw);
  truncated.pop_back();
  Bytes trailing = fromHex(kLegacy.raw);
  trailing.push_back(0x00);
  for (const Bytes& raw :
       {Bytes{}, fromHex("1234"), fromHex("02c0"), fromHex("07c0"), fromHex("03c0"), truncated, trailing, unsigned_}) {
    SCOPED_TRACE(utils::toHex(raw));
    auto sent = r.send(raw);
    ASSERT_TRUE(sent.isErr());
    const RpcErrorObject o = rpcErrorOf("eth_sendRawTransaction", sent.error());
    EXPECT_EQ(o.code, -32602);
    EXPECT_TRUE(o.message.starts_with("invalid raw transaction: ")) << o.message;
  }
  EXPECT_TRUE(r.relay->received.empty());
  EXPECT_EQ(r.nonce("pending"), 7u);
}

TEST(PendingTag, StateReadsAnswerAsTheVerifiedHead) {
  Rig r;
  auto pending = run(r.api->eth_getBalance(kSender, web3::blockId("pending")));
  ASSERT_TRUE(pending) << pending.error().errMsg;
  EXPECT_EQ(*pending, UInt256(1000000));
}

}  // namespace

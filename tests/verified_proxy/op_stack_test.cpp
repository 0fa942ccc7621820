// The OP-stack L2 path: chain presets, the L2 EVM's fork schedule, the ABI
// helpers, L1 contract reads run in the proxy's EVM over proved L1 state,
// output-root anchoring of the L2 engine, and the L2 API on top of it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "beacon_chain/networking/network_metadata.hpp"
#include "eth/rlp/eth_rlp.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "execution_chain/common/common.hpp"
#include "json_serialization/json.hpp"
#include "op_fixture.hpp"
#include "orvane/timer.hpp"
#include "ready_light_client.hpp"
#include "results/text.hpp"
#include "support/support.hpp"
#include "verified_proxy/engine/fees.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/engine/receipts.hpp"
#include "verified_proxy/engine/transactions.hpp"
#include "verified_proxy/op/op_chain_params.hpp"
#include "verified_proxy/op/op_evm.hpp"
#include "verified_proxy/op/op_frontend.hpp"
#include "web3/conversions.hpp"

namespace op_test {
namespace {

using engine_test::run;
using execution_chain::HardFork;

Hash32 hashOf(uint8_t b) {
  Hash32 h;
  h.data.fill(b);
  return h;
}

// ---- presets and the L2 fork schedule -------------------------------------------------

TEST(OpPresets, LookupsByNameAndChainId) {
  EXPECT_EQ(opChainParamsByName("base-mainnet").value().l2ChainId, UInt256(8453));
  EXPECT_EQ(opChainParamsByName("op-sepolia").value().l1Network, "sepolia");
  const OpChainError byName = opChainParamsByName("OP-MAINNET").error();
  EXPECT_EQ(byName, (OpChainError{OpChainErrorKind::UnknownPreset, "OP-MAINNET", {}, {}}));
  EXPECT_EQ(toString(byName), "unknown op-network preset: OP-MAINNET");
  // The names the network option lists are the presets', in search order.
  ASSERT_EQ(opNetworkNames.size(), 3u);
  EXPECT_EQ(opNetworkNames[0], opMainnet().opNetwork);
  EXPECT_EQ(opNetworkNames[1], baseMainnet().opNetwork);
  EXPECT_EQ(opNetworkNames[2], opSepolia().opNetwork);
  EXPECT_EQ(opChainParamsByChainId(UInt256(8453)).value().opNetwork, "base-mainnet");
  EXPECT_EQ(eth::to0xHex(opChainParamsByChainId(UInt256(10)).value().systemConfig.span()),
            "0x229047fed2591dbec1ef1118d64f7af3db9eb290");
  const OpChainError byId = opChainParamsByChainId(UInt256(1)).error();
  EXPECT_EQ(byId, (OpChainError{OpChainErrorKind::UnknownChainId, {}, UInt256(1), {}}));
  EXPECT_EQ(toString(byId), "unknown op  chainId: 1");
  // A preset over an L1 network without a chain configuration has no L2
  // one either, and says so in the execution layer's words.
  OpChainParams noL1 = opMainnet();
  noL1.l1ChainId = UInt256(999);
  const auto l2 = opL2ChainConfig(noL1);
  ASSERT_TRUE(l2.isErr());
  EXPECT_EQ(l2.error().kind, OpChainErrorKind::NoL1Config);
  EXPECT_EQ(toString(l2.error()), results::textOf(execution_chain::chainConfigForNetwork(UInt256(999)).error()));
  EXPECT_EQ(opSepolia().eip2935ForkTime.value(), 1744905600u);
}

TEST(OpL2Forks, L1ScheduleChosenByTheL2Timestamp) {
  // L1 itself: mainnet's merge block is the first Paris block.
  auto l1 = execution_chain::newCommonRef(execution_chain::newCoreDbRef(),
                                          execution_chain::chainConfigForNetwork(UInt256(1)).value());
  EXPECT_EQ(l1.value()->toHardFork({15537393, results::some(uint64_t{1663224162}), results::none()}),
            HardFork::GrayGlacier);
  EXPECT_EQ(l1.value()->toHardFork({15537394, results::some(uint64_t{1663224179}), results::none()}),
            HardFork::MergeFork);

  struct Case {
    const OpChainParams* params;
    uint64_t number, time;
    HardFork fork;
  };
  const Case cases[] = {
      // Low L2 numbers and times before L1's Shanghai are never Frontier.
      {&opMainnet(), 0, 0, HardFork::MergeFork},
      {&opMainnet(), 5, 1681338454, HardFork::MergeFork},
      {&opMainnet(), 5, 1681338455, HardFork::Shanghai},
      {&baseMainnet(), 20000000, 1710338135, HardFork::Cancun},
      {&opMainnet(), 130000000, 1746612311, HardFork::Prague},
      {&opMainnet(), 140000000, 1764798551, HardFork::Osaka},
      // Between sepolia's and mainnet's Prague times.
      {&opSepolia(), 1, 1745000000, HardFork::Prague},
      {&opMainnet(), 1, 1745000000, HardFork::Cancun},
  };
  for (const auto& c : cases) {
    auto config = opL2ChainConfig(*c.params);
    ASSERT_TRUE(config.isOk());
    EXPECT_EQ(config.value().chainId, c.params->l2ChainId);
    auto com = execution_chain::newCommonRef(execution_chain::newCoreDbRef(), config.value());
    ASSERT_TRUE(com.isOk());
    EXPECT_EQ(com.value()->toHardFork({c.number, results::some(c.time), results::none()}), c.fork)
        << c.params->opNetwork << " " << c.number << " " << c.time;
  }
}

// CHAINID (Istanbul) and BASEFEE (London) in an L2 call at a low block
// number before L1's first time-scheduled fork: the L2 EVM runs Paris
// there, where L1's own block-number schedule would have run Frontier.
TEST(OpL2Forks, L2EvmRunsTheL1ForkOfItsTimestamp) {
  const Address target = addr(0x77);
  // mstore(0, chainid + basefee); return(0, 32)
  const Bytes code = {0x46, 0x48, 0x01, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
  auto backend = execution_chain::async_evm_backend::init(
      [](const eth::Header&, const eth::Address&) -> orvane::Future<results::Opt<execution_chain::Account>> {
        co_return results::some(execution_chain::Account{0, UInt256(0), eth::emptyRoot, Hash32{}});
      },
      [](const eth::Header&, const eth::Address&,
         const std::vector<UInt256>& slots) -> orvane::Future<results::Opt<std::vector<UInt256>>> {
        co_return results::some(std::vector<UInt256>(slots.size()));
      },
      [target, code](const eth::Header&, const eth::Address& a) -> orvane::Future<results::Opt<Bytes>> {
        co_return results::some(a == target ? code : Bytes{});
      },
      [](const eth::Header&, uint64_t) -> orvane::Future<results::Opt<Hash32>> { co_return results::none(); });
  eth::Header h;
  h.number = 5;
  h.timestamp = 1681338454;  // a second before mainnet's Shanghai
  h.gasLimit = 30000000;
  h.baseFeePerGas = results::some(UInt256(1));
  web3::TransactionArgs tx;
  tx.to = results::some(target);

  auto l2 = newOpL2Evm(backend, opMainnet());
  ASSERT_TRUE(l2.isOk());
  auto r = run(execution_chain::call(l2.value(), h, tx, true));
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(r.value().error, "");
  Bytes eleven(32, 0);
  eleven[31] = 11;
  EXPECT_EQ(r.value().output, eleven);

  auto l1 = execution_chain::async_evm::init(backend, UInt256(1));
  auto frontier = run(execution_chain::call(l1.value(), h, tx, true));
  ASSERT_TRUE(frontier.isOk());
  EXPECT_NE(frontier.value().error, "");
}

// ---- ABI helpers ------------------------------------------------------------------------

TEST(OpAbi, SelectorsOfTheContractFunctions) {
  const std::pair<const char*, uint32_t> table[] = {
      {"disputeGameFactory()", 0xf2b4e617}, {"optimismPortal()", 0x0a49cb03},
      {"unsafeBlockSigner()", 0x1fd19ee1},  {"anchorStateRegistry()", 0x5c0cba33},
      {"gameCount()", 0x4d1975b4},          {"gameAtIndex(uint256)", 0xbb8aa1fc},
      {"rootClaim()", 0xbcef3b55},          {"l2BlockNumber()", 0x8b85902b},
      {"getAnchorRoot()", 0xd83ef267},      {"status()", 0x200d2ed2},
  };
  for (const auto& [sig, sel] : table) {
    const Bytes b = hashFnSig(sig);
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3], sel) << sig;
  }
  EXPECT_EQ(abiEncode(UInt256(0)).value(), Bytes(32, 0));
  Bytes one(32, 0);
  one[31] = 1;
  EXPECT_EQ(abiEncode(UInt256(1)).value(), one);
}

TEST(OpAbi, DecodeFailuresAndTrailingBytes) {
  const std::string prefix = "call return ABI decode failed: ";
  auto expectError = [&](const auto& r, const std::string& msg) {
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error().errType, EngineError::InvalidDataError);
    EXPECT_EQ(r.error().errMsg, prefix + msg);
    EXPECT_EQ(r.error().backendIdx, -1);
  };
  expectError(abiDecodeAddress({}), "reading past end of bytes");
  expectError(abiDecodeHash32(Bytes(31, 0)), "reading past end of bytes");
  expectError(abiDecodeAnchorRoot(Bytes(32, 0)), "reading past end of bytes");
  Bytes word(32, 0);
  word[0] = 1;
  expectError(abiDecodeAddress(word), "invalid padding found");
  expectError(abiDecodeUint8(Bytes(31, 0)), "reading past end of bytes");
  Bytes status(32, 0);
  status[30] = 1;
  expectError(abiDecodeUint8(status), "invalid padding found");
  Bytes game(96, 0);
  game[27] = 1;
  expectError(abiDecodeGameAtIndex(game), "invalid padding found");
  game[27] = 0;
  game[31] = 7;
  game[95] = 0xaa;
  game.resize(200, 0xee);  // bytes past the last word are ignored
  auto decoded = abiDecodeGameAtIndex(game);
  ASSERT_TRUE(decoded.isOk());
  EXPECT_EQ(std::get<0>(decoded.value()), 7u);
  EXPECT_EQ(std::get<2>(decoded.value()).data[19], 0xaa);
  Bytes big(32, 0xff);  // a uint256 takes the whole word
  EXPECT_EQ(abiDecodeUInt256(big).value(), ~UInt256(0));
}

// ---- L1 contract reads ------------------------------------------------------------------

L1Answers answersFor(Hash32 root, uint64_t number, Hash32 anchorRoot, uint64_t anchorNumber) {
  L1Answers a;
  a.rootClaim = root;
  a.l2BlockNumber = UInt256(number);
  a.anchorRoot = anchorRoot;
  a.anchorNumber = UInt256(anchorNumber);
  return a;
}

eth::Header l1Latest(OpWorld& w) {
  return w.l1Engine->headerStore->get(*w.l1Engine->headerStore->latestHash, HeaderTrust::None).value();
}

TEST(OpL1Reads, ContractsAndGamesComeFromProvedState) {
  OpWorld w;
  w.postOnL1(answersFor(hashOf(0xab), 100, hashOf(0xcd), 90));
  auto contracts = run(resolveContracts(w.l1Engine, opMainnet().systemConfig, l1Latest(w)));
  ASSERT_TRUE(contracts.isOk()) << contracts.error().errMsg;
  EXPECT_EQ(contracts.value(), (OpL1Contracts{addr(0xf1), addr(0xf2), addr(0xf4), addr(0xf3)}));

  auto game = run(readLatestGame(w.l1Engine, addr(0xf1), addr(0xf4), l1Latest(w)));
  ASSERT_TRUE(game.isOk()) << game.error().errMsg;
  EXPECT_EQ(game.value().game, addr(0xf5));
  EXPECT_EQ(game.value().status, 2);
  EXPECT_EQ(game.value().proposal.value(), (L1OutputProposal{hashOf(0xab), 100}));
  EXPECT_EQ(run(readAnchorRoot(w.l1Engine, addr(0xf4), l1Latest(w))).value(), (L1OutputProposal{hashOf(0xcd), 90}));
  EXPECT_GT(w.l1Chain->calls["eth_getProof"], 0);

  // A game count of one asks for index 0 (the contract reverts on any other
  // index); a count of three asks for index 2.
  L1Answers three = answersFor(hashOf(0xab), 100, hashOf(0xcd), 90);
  three.gameCount = 3;
  w.postOnL1(three);
  EXPECT_TRUE(run(readLatestGame(w.l1Engine, addr(0xf1), addr(0xf4), l1Latest(w))).isOk());

  // An unresolved game's claim is not read.
  L1Answers open = answersFor(hashOf(0xab), 100, hashOf(0xcd), 90);
  open.gameStatus = 0;
  w.postOnL1(open);
  auto unresolved = run(readLatestGame(w.l1Engine, addr(0xf1), addr(0xf4), l1Latest(w)));
  ASSERT_TRUE(unresolved.isOk());
  EXPECT_EQ(unresolved.value().status, 0);
  EXPECT_FALSE(unresolved.value().proposal);
}

TEST(OpL1Reads, FailuresOfTheCall) {
  OpWorld w;
  L1Answers a = answersFor(hashOf(0xab), 100, hashOf(0xcd), 90);
  a.anchorRegistryReverts = true;
  a.gameCount = 0;
  w.postOnL1(a);
  auto reverted = run(readAnchorRoot(w.l1Engine, addr(0xf4), l1Latest(w)));
  ASSERT_FALSE(reverted.isOk());
  EXPECT_EQ(reverted.error().errType, EngineError::VerificationError);
  EXPECT_TRUE(reverted.error().errMsg.starts_with("L1 eth_call for op-stack reverted: ")) << reverted.error().errMsg;

  auto none = run(readLatestGame(w.l1Engine, addr(0xf1), addr(0xf4), l1Latest(w)));
  EXPECT_EQ(none.error(), (ErrorTuple{EngineError::UnavailableDataError, "no dispute games posted yet", -1}));

  // An address without code (proved so) answers nothing: the call that
  // found none is named, with where and what to check.
  auto empty = run(resolveContracts(w.l1Engine, addr(0x99), l1Latest(w)));
  EXPECT_EQ(empty.error(),
            (ErrorTuple{EngineError::InvalidDataError,
                        "disputeGameFactory() found no contract code at 0x1100000000000000000000000000000000000099 on "
                        "L1 at block " +
                            std::to_string(w.l1Number) +
                            ": this L1 chain holds no OP-stack contracts of the network there; check --network and "
                            "the L1 URL (--execution-api-url)",
                        -1}));

  // Code a backend altered fails its hash check: the call cannot run.
  w.l1Chain->onCode = [](Bytes& code) {
    if (!code.empty()) code.back() ^= 1;
  };
  auto lied = run(resolveContracts(w.l1Engine, opMainnet().systemConfig, l1Latest(w)));
  ASSERT_FALSE(lied.isOk());
  EXPECT_EQ(lied.error().errType, EngineError::VerificationError);
  EXPECT_EQ(lied.error().errMsg, "L1 eth_call for op-stack failed: Unable to get code");
}

// ---- anchoring rounds -------------------------------------------------------------------

using verified_proxy::doubles::readyLightClient;

TEST(OpAnchoring, VerifiedL2BlocksServedThroughTheL2Api) {
  OpWorld w;
  std::map<uint64_t, Hash32> roots;
  for (uint64_t n = 88; n <= 101; ++n) roots[n] = w.addL2Block(n, n);
  L1Answers a = answersFor(roots[101], 0, roots[90], 90);
  // Only the claimed number's low 64 bits name the block.
  a.l2BlockNumber.limbs[1] = 1;
  a.l2BlockNumber.limbs[0] = 101;
  w.postOnL1(a);

  auto round = run(opSyncOnce(w.op, w.l1Engine));
  ASSERT_TRUE(round.isOk()) << round.error().errMsg;
  const HeaderStore& store = *w.op->engine->headerStore;
  EXPECT_EQ(store.safeHash.value(), w.l2Hash(101));
  EXPECT_EQ(store.latestHash.value(), w.l2Hash(101));
  EXPECT_EQ(store.finalizedHash.value(), w.l2Hash(90));
  EXPECT_EQ(store.earliestFinalizedHash.value(), w.l2Hash(90));

  auto api = getOpExecutionApiFrontend(readyLightClient(), w.op->engine);
  auto latest = run(api->eth_getBlockByNumber(web3::blockId("latest"), false));
  ASSERT_TRUE(latest.isOk()) << latest.error().errMsg;
  EXPECT_EQ(latest.value()->hash, w.l2Hash(101));
  EXPECT_EQ(run(api->eth_blockNumber()).value(), 101u);
  EXPECT_EQ(run(api->eth_getBlockByNumber(web3::blockId("finalized"), false)).value()->hash, w.l2Hash(90));
  // Below the finalized anchor, by walking parent hashes.
  EXPECT_EQ(run(api->eth_getBlockByNumber(web3::blockId(uint64_t{89}), false)).value()->hash, w.l2Hash(89));
  EXPECT_EQ(run(api->eth_chainId()).value(), UInt256(10));
  // Calls on L2 run the L2 EVM: chain id 10 plus the block's base fee of 1.
  TransactionArgs probe;
  probe.to = results::some(l2Probe());
  auto called = run(api->eth_call(probe, web3::blockId("latest"), {}, true));
  ASSERT_TRUE(called.isOk()) << called.error().errMsg;
  Bytes eleven(32, 0);
  eleven[31] = 11;
  EXPECT_EQ(called.value(), eleven);

  // A later anchor leaves the earliest finalized hash alone.
  a.anchorRoot = a.rootClaim;
  a.anchorNumber = UInt256(101);
  w.postOnL1(a);
  ASSERT_TRUE(run(opSyncOnce(w.op, w.l1Engine)).isOk());
  EXPECT_EQ(store.finalizedHash.value(), w.l2Hash(101));
  EXPECT_EQ(store.earliestFinalizedHash.value(), w.l2Hash(90));
}

// A round publishes its heads together: while it still verifies the
// finalized anchor, the latest head it verified before is not served yet,
// so that no client sees a latest head without a finalized one.
TEST(OpAnchoring, LatestIsNotServedBeforeTheRoundsFinalizedHead) {
  OpWorld w;
  std::map<uint64_t, Hash32> roots;
  for (uint64_t n = 88; n <= 101; ++n) roots[n] = w.addL2Block(n, n);
  L1Answers a = answersFor(roots[101], 0, roots[90], 90);
  a.l2BlockNumber = UInt256(101);
  w.postOnL1(a);
  const HeaderStore& store = *w.op->engine->headerStore;
  std::vector<std::pair<uint64_t, bool>> fetched;  // block, latest set when it was fetched
  w.l2Chain->onBlock = [&](web3::BlockObject& b) {
    fetched.emplace_back(static_cast<uint64_t>(b.number), store.latestHash.isSome());
  };
  auto round = run(opSyncOnce(w.op, w.l1Engine));
  ASSERT_TRUE(round.isOk()) << round.error().errMsg;
  const std::vector<std::pair<uint64_t, bool>> expected = {{101, false}, {90, false}};
  EXPECT_EQ(fetched, expected);
  EXPECT_EQ(store.latestHash.value(), w.l2Hash(101));
  EXPECT_EQ(store.finalizedHash.value(), w.l2Hash(90));
}

TEST(OpAnchoring, MismatchingOutputRootIsRefused) {
  OpWorld w;
  w.addL2Block(100, 1);
  // The posted root commits to a message-passer state the block lacks.
  L1Answers a = answersFor(hashOf(0x42), 100, hashOf(0x43), 100);
  w.postOnL1(a);
  auto round = run(opSyncOnce(w.op, w.l1Engine));
  ASSERT_FALSE(round.isOk());
  EXPECT_EQ(round.error(), (ErrorTuple{EngineError::VerificationError,
                                       "recomputed op-stack output root does not match the root posted on L1", 0}));
  EXPECT_LT(w.op->engine->servers[0].score.quality, 0);
  EXPECT_FALSE(w.op->engine->headerStore->safeHash);
  EXPECT_FALSE(w.op->engine->headerStore->latestHash);
  auto api = getOpExecutionApiFrontend(readyLightClient(), w.op->engine);
  auto latest = run(api->eth_getBlockByNumber(web3::blockId("latest"), false));
  ASSERT_FALSE(latest.isOk());
  EXPECT_EQ(latest.error().errType, EngineError::UnavailableDataError);
}

TEST(OpAnchoring, BlocksThatDoNotMatchTheirClaim) {
  struct Case {
    const char* what;
    std::function<void(web3::BlockObject&)> alter;
    std::string error;
  };
  const Case cases[] = {
      {"another number", [](web3::BlockObject& b) { b.number = Quantity{101}; }, "op-stack block number mismatch"},
      {"a field off its hash", [](web3::BlockObject& b) { b.gasUsed = Quantity{5}; }, "op-stack header hash mismatch"},
  };
  for (const auto& c : cases) {
    OpWorld w;
    const Hash32 root = w.addL2Block(100, 1);
    w.postOnL1(answersFor(root, 100, root, 100));
    w.l2Chain->onBlock = c.alter;
    auto round = run(opSyncOnce(w.op, w.l1Engine));
    ASSERT_FALSE(round.isOk()) << c.what;
    EXPECT_EQ(round.error(), (ErrorTuple{EngineError::VerificationError, c.error, 0})) << c.what;
    EXPECT_LT(w.op->engine->servers[0].score.quality, 0) << c.what;
    EXPECT_EQ(w.op->engine->headerStore->size(), 0) << c.what;
  }
  // Beside an honest server, such a block is asked of it, and its server
  // pays: the round verifies the honest block, whichever is asked first.
  for (const auto& c : cases) {
    int lied = 0;
    for (uint64_t seed = 0; seed < 8; ++seed) {
      SCOPED_TRACE(::testing::Message() << c.what << ", seed " << seed);
      OpWorld w;
      const Hash32 root = w.addL2Block(100, 1);
      w.postOnL1(answersFor(root, 100, root, 100));
      auto honest = std::make_shared<FakeChain>(*w.l2Chain);
      registerBackend(*w.op->engine, stateBackend(honest, w.l2States), kAllExecutionCapabilities);
      w.op->engine->rng.seed(seed);
      int told = 0;
      w.l2Chain->onBlock = [&](web3::BlockObject& b) {
        c.alter(b);
        ++told;
      };
      auto round = run(opSyncOnce(w.op, w.l1Engine));
      ASSERT_TRUE(round.isOk()) << round.error().errMsg;
      EXPECT_EQ(w.op->engine->headerStore->finalizedHash, results::some(w.l2Hash(100)));
      if (told == 0) continue;
      ++lied;
      EXPECT_TRUE(w.op->engine->server(0).lastFailure) << "the liar did not pay";
      EXPECT_FALSE(w.op->engine->server(1).lastFailure) << w.op->engine->server(1).lastFailureText();
    }
    EXPECT_GT(lied, 0) << c.what << ": no seed asked the liar";
  }
}

// The safe head moves to the newest game's claim only when the game was
// resolved for the defender and the anchor state registry holds its claim
// valid, even when the claim matches the L2 block; otherwise the round goes
// on to the finalized anchor, which the safe head never stays behind.
TEST(OpAnchoring, SafeHeadOnlyFromValidClaimsWonByTheDefender) {
  struct Case {
    const char* what;
    uint8_t status;
    results::Opt<UInt256> claimValidWord;
    uint64_t anchor, safe;
    std::string error;
  };
  const Case cases[] = {
      {"in progress", 0, results::some(UInt256(1)), 100, 100, ""},
      {"challenger won", 1, results::some(UInt256(1)), 100, 100, ""},
      {"unknown status", 3, results::some(UInt256(1)), 100, 100, ""},
      {"claim not valid", 2, results::some(UInt256(0)), 100, 100, ""},
      {"registry without the check", 2, results::none(), 100, 100, ""},
      {"neither true nor false", 2, results::some(UInt256(2)), 100, 100,
       "call return ABI decode failed: invalid padding found"},
      {"valid", 2, results::some(UInt256(1)), 100, 110, ""},
      {"finalized anchor ahead of the safe head", 0, results::some(UInt256(1)), 110, 110, ""},
  };
  for (const auto& c : cases) {
    OpWorld w;
    const Hash32 root100 = w.addL2Block(100, 1);
    const Hash32 root110 = w.addL2Block(110, 2);
    L1Answers first = answersFor(root100, 100, hashOf(0), 0);
    first.anchorRegistryReverts = true;
    w.postOnL1(first);
    ASSERT_TRUE(run(opSyncOnce(w.op, w.l1Engine)).isOk()) << c.what;
    const HeaderStore& store = *w.op->engine->headerStore;
    ASSERT_EQ(store.safeHash.value(), w.l2Hash(100)) << c.what;
    ASSERT_FALSE(store.finalizedHash) << c.what;  // the registry reverted; the round still succeeded

    L1Answers next = answersFor(root110, 110, c.anchor == 110 ? root110 : root100, c.anchor);
    next.gameStatus = c.status;
    next.claimValidWord = c.claimValidWord;
    w.postOnL1(next);
    auto round = run(opSyncOnce(w.op, w.l1Engine));
    if (!c.error.empty()) {
      ASSERT_FALSE(round.isOk()) << c.what;
      EXPECT_EQ(round.error(), (ErrorTuple{EngineError::InvalidDataError, c.error, -1})) << c.what;
      EXPECT_FALSE(store.finalizedHash) << c.what;
    } else {
      ASSERT_TRUE(round.isOk()) << c.what << ": " << round.error().errMsg;
      EXPECT_EQ(store.finalizedHash.value(), w.l2Hash(c.anchor)) << c.what;
    }
    EXPECT_EQ(store.safeHash.value(), w.l2Hash(c.safe)) << c.what;
    EXPECT_EQ(store.latestHash.value(), w.l2Hash(c.safe)) << c.what;
  }
}

// A newer game or anchor that claims a lower block leaves its head where it
// is, so the L2 block number never goes down; such a claim is not fetched.
TEST(OpAnchoring, HeadsNeverMoveBack) {
  OpWorld w;
  const Hash32 root100 = w.addL2Block(100, 1);
  const Hash32 root105 = w.addL2Block(105, 2);
  const Hash32 root110 = w.addL2Block(110, 3);
  w.postOnL1(answersFor(root110, 110, root105, 105));
  ASSERT_TRUE(run(opSyncOnce(w.op, w.l1Engine)).isOk());
  const HeaderStore& store = *w.op->engine->headerStore;
  ASSERT_EQ(store.safeHash.value(), w.l2Hash(110));
  ASSERT_EQ(store.finalizedHash.value(), w.l2Hash(105));
  const int fetched = w.l2Chain->calls["eth_getBlockByNumber"];

  for (const auto& [root, number] : {std::pair{root100, uint64_t{100}}, std::pair{root105, uint64_t{105}}}) {
    w.postOnL1(answersFor(root, number, root100, 100));
    ASSERT_TRUE(run(opSyncOnce(w.op, w.l1Engine)).isOk()) << number;
    EXPECT_EQ(store.safeHash.value(), w.l2Hash(110)) << number;
    EXPECT_EQ(store.latestHash.value(), w.l2Hash(110)) << number;
    EXPECT_EQ(store.finalizedHash.value(), w.l2Hash(105)) << number;
  }
  EXPECT_EQ(w.l2Chain->calls["eth_getBlockByNumber"], fetched);
  auto api = getOpExecutionApiFrontend(readyLightClient(), w.op->engine);
  EXPECT_EQ(run(api->eth_blockNumber()).value(), 110u);
}

TEST(OpAnchoring, RoundsThatStoreNothing) {
  {
    OpWorld w;
    L1Answers a = answersFor(hashOf(1), 1, hashOf(1), 1);
    a.gameCount = 0;
    w.postOnL1(a);
    auto round = run(opSyncOnce(w.op, w.l1Engine));
    EXPECT_EQ(round.error(), (ErrorTuple{EngineError::UnavailableDataError, "no dispute games posted yet", -1}));
    EXPECT_EQ(w.op->engine->headerStore->size(), 0);
    EXPECT_EQ(w.l2Chain->calls["eth_getBlockByNumber"], 0);
  }
  {
    OpWorld w(999);
    w.postOnL1(answersFor(hashOf(1), 1, hashOf(1), 1));
    auto round = run(opSyncOnce(w.op, w.l1Engine));
    EXPECT_EQ(round.error(), (ErrorTuple{EngineError::InvalidDataError,
                                         "no system config for chainId: unknown op  chainId: 999", -1}));
  }
  {
    // No L1 anchors yet.
    OpWorld w;
    auto round = run(opSyncOnce(w.op, w.l1Engine));
    EXPECT_FALSE(round.isOk());
    EXPECT_TRUE(w.op->syncLock->locked() == false);
  }
}

TEST(OpAnchoring, RoundsTakeTurnsAndCancellationReleasesTheLock) {
  OpWorld w;
  const Hash32 root = w.addL2Block(100, 1);
  w.postOnL1(answersFor(root, 100, root, 100));
  w.l1Chain->delayMs = 5;
  // Two rounds at once: the second waits for the first, and both succeed.
  auto first = opSyncOnce(w.op, w.l1Engine);
  auto second = opSyncOnce(w.op, w.l1Engine);
  EXPECT_TRUE(w.op->syncLock->locked());
  EXPECT_TRUE(run(std::move(first)).isOk());
  EXPECT_TRUE(run(std::move(second)).isOk());
  EXPECT_FALSE(w.op->syncLock->locked());

  // A round cancelled while it waits on the L2 block of a newer claim
  // leaves the lock free.
  const Hash32 newer = w.addL2Block(101, 2);
  w.l1Chain->delayMs = 0;
  w.postOnL1(answersFor(newer, 101, root, 100));
  w.l2Chain->delayMs = 50;
  auto cancelled = opSyncOnce(w.op, w.l1Engine);
  orvane::waitFor(orvane::sleepAsync(orvane::milliseconds(2)));
  ASSERT_FALSE(cancelled.finished());
  orvane::waitFor(orvane::cancelAndWait(cancelled));
  EXPECT_TRUE(cancelled.cancelled());
  EXPECT_FALSE(w.op->syncLock->locked());
  EXPECT_TRUE(run(opSyncOnce(w.op, w.l1Engine)).isOk());
}

// ---- the L2 blob base fee -----------------------------------------------------------

TEST(OpFrontend, BlobBaseFeeUnderTheL1BlobSchedule) {
  struct Case {
    uint64_t chainId, time;
    results::Opt<uint64_t> excess;
    std::string result;  // decimal, or the error message
  };
  // 5007716 is Prague's update fraction (fee e^1 -> 2); under Cancun's
  // fraction the same excess gives e^1.5 -> 4.
  const Case cases[] = {
      {10, 1750000000, results::some(uint64_t{5007716}), "2"},
      {10, 1745000000, results::some(uint64_t{5007716}), "4"},
      {11155420, 1745000000, results::some(uint64_t{5007716}), "2"},
      {8453, 1750000000, results::some(uint64_t{0}), "1"},
      {10, 1750000000, results::none(), "excessBlobGas missing from latest header"},
      {999, 1750000000, results::some(uint64_t{0}), "unknown op chainId: unknown op  chainId: 999"},
  };
  for (const auto& c : cases) {
    RpcVerificationEngineConf conf;
    conf.chainId = UInt256(c.chainId);
    auto l2 = newEngine(conf);
    eth::Header h;
    h.number = 7;
    h.timestamp = c.time;
    h.baseFeePerGas = results::some(UInt256(1));
    h.withdrawalsRoot = results::some(eth::emptyRoot);
    if (c.excess) {
      h.blobGasUsed = results::some(uint64_t{0});
      h.excessBlobGas = c.excess;
    }
    const Hash32 hash = eth::computeRlpHash(h).value();
    l2->headerStore->put(h, hash, HeaderTrust::Safe);
    l2->headerStore->latestHash = results::some(hash);
    auto api = getOpExecutionApiFrontend(readyLightClient(), l2);
    auto fee = run(api->eth_blobBaseFee());
    EXPECT_EQ(fee.isOk() ? uint256::toString(fee.value()) : fee.error().errMsg, c.result) << c.chainId << " " << c.time;
  }
  // Not ready: the L1 light client's error, before anything else.
  LightClientEngineConf conf;
  conf.engine.chainId = UInt256(1);
  conf.freezeAtSlot = 1;
  auto md = beacon_chain::builtinNetworkMetadata(beacon_chain::Eth1Network::mainnet);
  auto notReady = initLightClientEngine(conf, md.cfg, genesisParamsFor("mainnet")).value();
  auto api = getOpExecutionApiFrontend(notReady, newEngine({}));
  EXPECT_EQ(run(api->eth_blobBaseFee()).error().errType, EngineError::UnavailableDataError);
}

// A light client that follows the chain: ready, its optimistic header one
// slot behind the clock and vouched for by a full committee.
LightClientEngineRef followingLightClient() {
  auto lc = readyLightClient();
  lc->lcStore->visit([](auto, auto& s) { s.current_max_active_participants = 512; }, [] {});
  return lc;
}

// The L2 URL is syncing until an anchoring round gave the L2 engine a head,
// whatever the L1 side says; then it answers as the L1 side does.
TEST(OpFrontend, SyncingUntilTheL2SideHasAHead) {
  const LightClientEngineRef following = followingLightClient();
  ASSERT_FALSE(syncingStatus(*following).syncing);
  // An L1 that holds op-mainnet's contracts but none of base's: every
  // round fails naming the call, the address and what to check.
  OpWorld base(8453);
  base.addL2Block(100, 1);
  base.postOnL1(answersFor(hashOf(1), 100, hashOf(1), 100));
  auto round = run(opSyncOnce(base.op, base.l1Engine));
  ASSERT_TRUE(round.isErr());
  EXPECT_EQ(round.error().errMsg,
            "disputeGameFactory() found no contract code at 0x73a79fab69143498ed3712e519a88a918e1f4072 on L1 at "
            "block " +
                std::to_string(base.l1Number) +
                ": this L1 chain holds no OP-stack contracts of the network there; check --network and the L1 URL "
                "(--execution-api-url)");
  auto api = getOpExecutionApiFrontend(following, base.op->engine);
  auto unanchored = run(api->eth_syncing());
  ASSERT_TRUE(unanchored.isOk());
  EXPECT_TRUE(unanchored.value().syncing);
  EXPECT_EQ(unanchored.value().startingBlock, web3::Quantity{0});
  EXPECT_EQ(unanchored.value().currentBlock, web3::Quantity{0});
  EXPECT_EQ(run(api->eth_blockNumber()).error().errType, EngineError::UnavailableDataError);

  OpWorld w;
  const Hash32 root = w.addL2Block(100, 1);
  w.postOnL1(answersFor(root, 100, root, 100));
  ASSERT_TRUE(run(opSyncOnce(w.op, w.l1Engine)).isOk());
  EXPECT_FALSE(run(getOpExecutionApiFrontend(following, w.op->engine)->eth_syncing()).value().syncing);
  // An L1 side that does not follow leaves the L2 side syncing at its head.
  auto behind = run(getOpExecutionApiFrontend(readyLightClient(), w.op->engine)->eth_syncing());
  ASSERT_TRUE(behind.isOk());
  EXPECT_TRUE(behind.value().syncing);
  EXPECT_EQ(behind.value().currentBlock, web3::Quantity{100});
  EXPECT_EQ(behind.value().highestBlock, web3::Quantity{100});
}

// ---- deposits -------------------------------------------------------------------------

// An L2 block anvil's optimism mode made past Isthmus: the L1 attributes
// deposit, a deposit creating a contract, one minting ether into a call
// that logs, a system deposit (its flag written "0x1", its call failed),
// then a signed transfer; with its receipts. Its roots are anvil's.
struct DepositBlock {
  web3::BlockObject block;
  ReceiptObjects receipts;
};

DepositBlock depositBlock() {
  const auto doc =
      nlohmann::json::parse(svptest::readTextFile(svptest::sourceDir() / "tests/fixtures/op/deposit_block.json"));
  DepositBlock d;
  d.block = json_serialization::decode<web3::BlockObject, web3::EthJson>(doc["block"].dump());
  d.receipts = json_serialization::decode<ReceiptObjects, web3::EthJson>(doc["receipts"].dump());
  return d;
}

TEST(OpDeposits, AnL2BlockOfDepositsRebuildsItsRootsOnlyOnTheL2Side) {
  const DepositBlock d = depositBlock();
  ASSERT_EQ(d.block.transactions.size(), 5u);
  auto txs = toTransactions(d.block.transactions, Deposits::Accepted);
  ASSERT_TRUE(txs.isOk()) << txs.error().errMsg;
  EXPECT_EQ(eth::orderedTrieRoot(std::span<const eth::Transaction>(*txs)).value(), d.block.transactionsRoot);
  for (size_t i = 0; i < txs->size(); ++i) {
    EXPECT_EQ(eth::computeRlpHash((*txs)[i]).value(), d.block.transactions[i].tx->hash) << i;
    EXPECT_TRUE(checkTxHash(*d.block.transactions[i].tx, d.block.transactions[i].tx->hash, Deposits::Accepted)) << i;
  }
  auto receipts = toReceipts(d.receipts, Deposits::Accepted);
  ASSERT_TRUE(receipts.isOk()) << receipts.error().errMsg;
  EXPECT_EQ(eth::orderedTrieRoot(std::span<const eth::Receipt>(*receipts)).value(), d.block.receiptsRoot);

  // The L1 engine knows no such type.
  EXPECT_FALSE(toTransactions(d.block.transactions, Deposits::Refused).isOk());
  EXPECT_FALSE(toReceipts(d.receipts, Deposits::Refused).isOk());
  EXPECT_FALSE(checkTxHash(*d.block.transactions[0].tx, d.block.transactions[0].tx->hash, Deposits::Refused));

  // A deposit answers with the sender it carries and no price.
  web3::TransactionObject bound;
  TxPlace place;
  place.baseFee = d.block.baseFeePerGas;
  ASSERT_TRUE(bindTransaction(bound, (*txs)[3], place).isOk());
  EXPECT_EQ(bound.from, d.block.transactions[3].tx->from);
  EXPECT_EQ(bound.gasPrice, UInt256{});
  EXPECT_TRUE(bound.isSystemTx && bound.isSystemTx->set);
  EXPECT_FALSE(bound.maxFeePerGas);
  EXPECT_NE(json_serialization::encode<web3::EthJson>(bound).find("\"isSystemTx\":true"), std::string::npos);
}

TEST(OpDeposits, EnvelopesRoundTripThroughTheL2DecoderAlone) {
  const DepositBlock d = depositBlock();
  auto txs = toTransactions(d.block.transactions, Deposits::Accepted).value();
  for (size_t i = 0; i < 4; ++i) {
    const Bytes envelope = eth::encode(txs[i]).value();
    ASSERT_EQ(envelope[0], 0x7e);
    auto back = eth::decodeL2Transaction(envelope);
    ASSERT_TRUE(back.isOk()) << back.error().message;
    EXPECT_EQ(eth::encode(back.value()).value(), envelope);
    EXPECT_EQ(back.value().sender, txs[i].sender);
    EXPECT_EQ(back.value().mint, txs[i].mint);
    EXPECT_EQ(back.value().to, txs[i].to);
    EXPECT_EQ(eth::decodeTransaction(envelope).error().kind, eth::RlpDecodeErrorKind::unsupportedType);
  }
  // The transfer reads as before through both.
  const Bytes transfer = eth::encode(txs[4]).value();
  EXPECT_EQ(eth::encode(eth::decodeL2Transaction(transfer).value()).value(), transfer);
}

TEST(OpDeposits, BadDepositBytesAreDecodeErrors) {
  // [sourceHash, from, to, mint, value, gas, isSystemTx, data] with one item replaced.
  auto deposit = [](auto&& items) {
    Bytes out{0x7e};
    const Bytes list = eth::rlpEncodeWith([&](auto& w) { items(w); });
    out.insert(out.end(), list.begin(), list.end());
    return out;
  };
  auto fields = [](size_t hashLen, uint64_t system, bool extra, bool shortOne) {
    return [=](auto& w) {
      w.startList(8 - (shortOne ? 1 : 0) + (extra ? 1 : 0));
      w.writeBlob(Bytes(hashLen, 0x11));
      w.writeBlob(Bytes(20, 0x22));
      w.writeBlob(Bytes(20, 0x33));
      w.writeInt(1);
      w.writeInt(2);
      w.writeInt(21000);
      if (!shortOne) w.writeInt(system);
      w.writeBlob(Bytes{});
      if (extra) w.writeInt(0);
    };
  };
  using K = eth::RlpDecodeErrorKind;
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"the type byte alone", Bytes{0x7e}},
      {"a blob for a list", Bytes{0x7e, 0x80}},
      {"a source hash of 31 bytes", deposit(fields(31, 0, false, false))},
      {"a system flag of 2", deposit(fields(32, 2, false, false))},
      {"seven fields", deposit(fields(32, 0, false, true))},
      {"nine fields", deposit(fields(32, 0, true, false))},
  };
  for (const auto& [what, bytes] : cases) {
    auto r = eth::decodeL2Transaction(bytes);
    EXPECT_TRUE(r.isErr()) << what;
  }
  Bytes trailing = deposit(fields(32, 1, false, false));
  ASSERT_TRUE(eth::decodeL2Transaction(trailing).isOk());
  EXPECT_TRUE(eth::decodeL2Transaction(trailing).value().isSystemTx);
  trailing.push_back(0x00);
  EXPECT_EQ(eth::decodeL2Transaction(trailing).error().kind, K::trailingBytes);
}

// Since Isthmus the header's withdrawals root is the message passer's
// storage root, proved against the block's state root.
TEST(OpDeposits, IsthmusWithdrawalsRootIsTheMessagePassersStorageRoot) {
  struct Case {
    const char* what;
    bool passerRootInHeader;
    results::Opt<uint64_t> isthmusTime;
    const char* refusal;  // none: served
  };
  const std::vector<Case> cases = {
      {"an Isthmus header", true, results::some(uint64_t{0}), nullptr},
      {"a root of withdrawals since Isthmus", false, results::some(uint64_t{0}),
       "the block's withdrawals root is not the message passer's storage root"},
      {"a root of withdrawals before Isthmus", false, results::some(uint64_t{4000000000}), nullptr},
      {"the passer's root before Isthmus", true, results::some(uint64_t{4000000000}),
       "Withdrawals within the block do not yield the same withdrawals root"},
  };
  for (const Case& c : cases) {
    OpWorld w;
    w.op->engine->l2Rules =
        results::some(L2BlockRules{.isthmusTime = c.isthmusTime, .messagePasser = L2L1_MESSAGE_PASSER_CONTRACT});
    const Hash32 root = w.addL2Block(100, 7, c.passerRootInHeader);
    w.postOnL1(answersFor(root, 100, root, 100));
    ASSERT_TRUE(run(opSyncOnce(w.op, w.l1Engine)).isOk()) << c.what;
    auto api = getOpExecutionApiFrontend(readyLightClient(), w.op->engine);
    auto latest = run(api->eth_getBlockByNumber(web3::blockId("latest"), true));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(latest.isOk()) << c.what << ": " << latest.error().errMsg;
    } else {
      ASSERT_FALSE(latest.isOk()) << c.what;
      EXPECT_EQ(latest.error().errType, EngineError::VerificationError) << c.what;
      EXPECT_EQ(latest.error().errMsg, c.refusal) << c.what;
    }
  }
}

}  // namespace
}  // namespace op_test

// The engine's own rules on synthetic data: header store, scores and
// selection, parent walks and their limits, EIP-2935 history lookups over a
// synthetic history state, fee medians.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <numeric>
#include <optional>

#include <unistd.h>

#include "engine_fixture.hpp"
#include "eth/keccak/keccak.hpp"
#include "eth/rlp/eth_rlp.hpp"
#include "eth/rlp/writer.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/rpc/async_evm.hpp"
#include "json_rpc/client.hpp"
#include "orvane/limits.hpp"
#include "orvane/sync.hpp"
#include "orvane/timer.hpp"
#include "support/support.hpp"
#include "uint256/endians2.hpp"
#include "uint256/io.hpp"
#include "verified_proxy/engine/accounts.hpp"
#include "verified_proxy/engine/blocks.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/engine/fees.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/engine/in_flight.hpp"
#include "verified_proxy/engine/receipts.hpp"
#include "verified_proxy/engine/transaction_send.hpp"
#include "web3/conversions.hpp"

namespace verified_proxy {
// A failure as a failed expectation shows it.
void PrintTo(const ErrorTuple& e, std::ostream* os) {
  *os << enumName(e.errType) << " \"" << e.errMsg << "\" backend " << e.backendIdx;
}
void PrintTo(const BackendScore& s, std::ostream* os) { *os << "{" << s.availability << ", " << s.quality << "}"; }
}  // namespace verified_proxy

namespace engine_test {
namespace {

using results::ok;

Header headerAt(uint64_t number, Hash32 parent = {}) {
  Header h;
  h.number = number;
  h.parentHash = parent;
  h.timestamp = 1000 + number;
  h.ommersHash = eth::keccak256(std::span<const uint8_t>{});
  return h;
}

Hash32 hashOfHeader(const Header& h) { return eth::computeRlpHash(h).value(); }

// ---- header store -------------------------------------------------------------------

TEST(HeaderStore, TrustNumbersAndEviction) {
  HeaderStore store(2);
  const Header a = headerAt(1), b = headerAt(1, Hash32{{1}}), c = headerAt(2), d = headerAt(3);
  const Hash32 ha = hashOfHeader(a), hb = hashOfHeader(b), hc = hashOfHeader(c), hd = hashOfHeader(d);

  store.put(a, ha, HeaderTrust::Finalized);
  store.put(a, ha, HeaderTrust::Optimistic);  // never lowers the trust
  EXPECT_TRUE(store.get(ha, HeaderTrust::Finalized));
  EXPECT_EQ(*store.getHash(1, HeaderTrust::None), ha);

  store.put(b, hb, HeaderTrust::Finalized);  // same number: the index follows the later one
  EXPECT_EQ(*store.getHash(1, HeaderTrust::None), hb);
  store.put(c, hc, HeaderTrust::Safe);  // evicts a, which leaves the index of 1 alone
  EXPECT_FALSE(store.get(ha, HeaderTrust::None));
  EXPECT_EQ(*store.getHash(1, HeaderTrust::None), hb);
  EXPECT_FALSE(store.getHash(2, HeaderTrust::None));  // only finalized headers are indexed
  EXPECT_FALSE(store.get(hc, HeaderTrust::Finalized));
  EXPECT_TRUE(store.get(hc, HeaderTrust::Safe));
  store.put(d, hd, HeaderTrust::Finalized);  // evicts b and its index entry
  EXPECT_FALSE(store.getHash(1, HeaderTrust::None));
  EXPECT_FALSE(store.get(1, HeaderTrust::None));
  EXPECT_EQ(store.get(3, HeaderTrust::Finalized)->number, 3u);

  store.setFinalized(ha);
  store.setFinalized(hb);
  EXPECT_EQ(*store.finalizedHash, hb);
  EXPECT_EQ(*store.earliestFinalizedHash, ha);

  HeaderStore none(0);
  none.put(a, ha, HeaderTrust::Finalized);
  EXPECT_FALSE(none.get(ha, HeaderTrust::None));
  EXPECT_FALSE(none.getHash(1, HeaderTrust::None));
}

// Optimistic trust holds on the head's chain only: a reorg leaves the old
// branch with trust None (Finalized headers keep theirs), a proof that ends
// after the head moved stores nothing trusted, and the branch counts again
// once a head on top of it links to it.
TEST(HeaderStore, OptimisticTrustFollowsTheHead) {
  HeaderStore store(16);
  const Header fin = headerAt(9);
  const Header a10 = headerAt(10, hashOfHeader(fin)), a11 = headerAt(11, hashOfHeader(a10));
  Header b10 = a10;
  b10.extraData = {0xb0};
  const Header b11 = headerAt(11, hashOfHeader(b10));
  const Header a12 = headerAt(12, hashOfHeader(a11));
  const Hash32 hf = hashOfHeader(fin), ha10 = hashOfHeader(a10), ha11 = hashOfHeader(a11);
  const Hash32 hb10 = hashOfHeader(b10), hb11 = hashOfHeader(b11), ha12 = hashOfHeader(a12);
  auto optimistic = [&](const Hash32& h) { return store.get(h, HeaderTrust::Optimistic).isSome(); };

  store.put(fin, hf, HeaderTrust::Finalized);
  // Headers proved under no head at all count for nothing.
  store.put(a10, ha10, HeaderTrust::Optimistic);
  EXPECT_FALSE(optimistic(ha10));
  store.latestHash = ok(ha11);
  store.put(a11, ha11, HeaderTrust::Optimistic);
  EXPECT_TRUE(optimistic(ha11));
  EXPECT_TRUE(optimistic(ha10));  // linked by the head's parent hash

  store.latestHash = ok(hb11);  // the reorg: B11 on B10 is the head
  EXPECT_FALSE(optimistic(ha11));
  EXPECT_FALSE(optimistic(ha10));
  EXPECT_TRUE(store.get(ha10, HeaderTrust::None));  // still known to hash to its hash
  EXPECT_EQ(*store.trust(ha10), HeaderTrust::None);
  EXPECT_TRUE(store.get(hf, HeaderTrust::Finalized));
  // A walk down from the old head that ends now stores the old branch with
  // trust Optimistic: it does not count.
  store.put(a10, ha10, HeaderTrust::Optimistic);
  EXPECT_FALSE(optimistic(ha10));
  // B's chain, stored top-down as a walk does.
  store.put(b11, hb11, HeaderTrust::Optimistic);
  store.put(b10, hb10, HeaderTrust::Optimistic);
  EXPECT_TRUE(optimistic(hb11));
  EXPECT_TRUE(optimistic(hb10));

  // The chain turns back to A, with a head not stored yet: until A12 is
  // stored only its own hash is known to be on the chain.
  store.latestHash = ok(ha12);
  EXPECT_FALSE(optimistic(hb10));
  EXPECT_FALSE(optimistic(ha11));
  store.put(a12, ha12, HeaderTrust::Optimistic);
  EXPECT_TRUE(optimistic(ha11));
  EXPECT_TRUE(optimistic(ha10));
  EXPECT_FALSE(optimistic(hb11));
}

// A walk far longer than the store holds, down from the head: the headers
// still stored stay on the head's chain although the head itself and the
// headers between were pushed out, and the bound on what the store
// remembers of the chain keeps them.
TEST(HeaderStore, ALongWalkStaysOnTheHeadsChain) {
  HeaderStore store(4);
  std::vector<Header> chain{headerAt(0)};
  for (uint64_t n = 1; n <= 200; ++n) chain.push_back(headerAt(n, hashOfHeader(chain.back())));
  store.latestHash = ok(hashOfHeader(chain.back()));
  for (uint64_t n = 200; n-- > 0;) store.put(chain[n + 1], hashOfHeader(chain[n + 1]), HeaderTrust::Optimistic);
  EXPECT_EQ(store.size(), 4);
  for (uint64_t n = 1; n <= 4; ++n) EXPECT_TRUE(store.get(hashOfHeader(chain[n]), HeaderTrust::Optimistic)) << n;
  store.put(chain[0], hashOfHeader(chain[0]), HeaderTrust::Optimistic);
  EXPECT_TRUE(store.get(hashOfHeader(chain[0]), HeaderTrust::Optimistic));
}

// The head's parent as the light client names it is on the head's chain
// before the head's own header is stored (no server may have it), and so
// are the headers below it; it belongs to that head only: a head moved by
// hand, or named without a parent, has none.
TEST(HeaderStore, TheHeadsNamedParentIsOnItsChain) {
  HeaderStore store(8);
  const Header grand = headerAt(7);
  const Header parent = headerAt(8, hashOfHeader(grand));
  const Header head = headerAt(9, hashOfHeader(parent));
  store.put(grand, hashOfHeader(grand), HeaderTrust::Optimistic);
  store.put(parent, hashOfHeader(parent), HeaderTrust::Optimistic);
  store.setLatest(hashOfHeader(head));
  EXPECT_FALSE(store.get(hashOfHeader(parent), HeaderTrust::Optimistic));
  store.setLatest(hashOfHeader(head), ok(hashOfHeader(parent)));
  EXPECT_EQ(store.latestParent(), ok(hashOfHeader(parent)));
  EXPECT_TRUE(store.get(hashOfHeader(parent), HeaderTrust::Optimistic));
  EXPECT_TRUE(store.get(hashOfHeader(grand), HeaderTrust::Optimistic));
  store.latestHash = ok(hashOfHeader(parent));
  EXPECT_TRUE(store.latestParent().isNone());
  store.setLatest(hashOfHeader(head));
  EXPECT_TRUE(store.latestParent().isNone());
  EXPECT_FALSE(store.get(hashOfHeader(parent), HeaderTrust::Optimistic));
}

// The proved payload fields of the last heads link the chain as stored
// headers do: a block the fields of each head since name, one by one, is
// on the head's chain before any of their headers is stored, and a header
// of it then keeps its Optimistic trust. A head that does not link to them
// (a reorg) leaves them behind; fields of a block off the head's chain
// link nothing.
TEST(HeaderStore, TheLastHeadsFieldsLinkTheirParents) {
  HeaderStore store(8);
  auto fieldsOf = [](const Header& h) {
    PayloadHeader p;
    p.blockHash = hashOfHeader(h);
    p.parentHash = h.parentHash;
    p.number = h.number;
    return p;
  };
  std::vector<Header> chain{headerAt(10)};
  for (uint64_t n = 11; n <= 14; ++n) chain.push_back(headerAt(n, hashOfHeader(chain.back())));
  for (size_t i = 1; i < chain.size(); ++i) {
    store.putPayload(fieldsOf(chain[i]));
    store.setLatest(hashOfHeader(chain[i]), ok(chain[i].parentHash));
  }
  for (const Header& h : chain) EXPECT_TRUE(store.onHeadChain(hashOfHeader(h))) << h.number;
  store.put(chain[0], hashOfHeader(chain[0]), HeaderTrust::Optimistic);
  EXPECT_TRUE(store.get(hashOfHeader(chain[0]), HeaderTrust::Optimistic));

  // Fields of a block on another branch, stored while the head stays.
  const Header side = headerAt(13, hashOfHeader(headerAt(12, Hash32{})));
  store.putPayload(fieldsOf(side));
  EXPECT_FALSE(store.onHeadChain(side.parentHash));

  // A reorg onto another branch from block 11.
  Header fork = headerAt(12, hashOfHeader(chain[1]));
  fork.timestamp += 1;
  const Header forkTop = headerAt(13, hashOfHeader(fork));
  store.putPayload(fieldsOf(forkTop));
  store.setLatest(hashOfHeader(forkTop), ok(forkTop.parentHash));
  EXPECT_FALSE(store.onHeadChain(hashOfHeader(chain[3])));
  EXPECT_FALSE(store.onHeadChain(hashOfHeader(chain[1]))) << "no fields link the fork's parent to block 11 yet";
  store.putPayload(fieldsOf(fork));
  EXPECT_TRUE(store.onHeadChain(hashOfHeader(chain[1])));
  EXPECT_TRUE(store.onHeadChain(hashOfHeader(chain[0])));
  EXPECT_FALSE(store.get(hashOfHeader(chain[2]), HeaderTrust::Optimistic));
}

// ---- scores and selection -----------------------------------------------------------

TEST(Scores, DefaultFunctions) {
  struct Case {
    int64_t prev;
    ScoreDirection step;
    int64_t availability, quality;
  };
  const Case cases[] = {
      {0, ScoreDirection::Reward, 1, 1},      {5, ScoreDirection::Reward, 5, 1},
      {1, ScoreDirection::Penalty1, 0, 0},    {0, ScoreDirection::Penalty1, -5, -10},
      {1, ScoreDirection::Penalty2, -5, -10}, {5, ScoreDirection::Penalty2, 3, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(defaultAvailabilityScoreFunc(c.prev, c.step), c.availability) << c.prev;
    EXPECT_EQ(defaultQualityScoreFunc(c.prev, c.step), std::min<int64_t>(c.quality, 1)) << c.prev;
  }
}

// Whether each server is out of reach, and under test, by backend index.
std::vector<bool> outOfReachOf(const BackendScores& registry) {
  std::vector<bool> out;
  for (const ServerRecord& r : registry.servers) out.push_back(r.outOfReach);
  return out;
}
std::vector<bool> underTestOf(const BackendScores& registry) {
  std::vector<bool> out;
  for (const ServerRecord& r : registry.servers) out.push_back(r.underTest);
  return out;
}

ExecutionApiBackendRef noBackend() { return makeBackend(std::make_shared<FakeChain>()); }

// The registry's clock, moved only by the test.
std::shared_ptr<std::chrono::steady_clock::time_point> stoppedClock(RpcVerificationEngine& engine) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  engine.now = [now] { return *now; };
  return now;
}

// Server `idx`'s chain check, as its client writes it in the record: found
// on another chain (`why`, its words) as of the registry's clock now, or
// serving (empty).
void checkFinds(BackendScores& registry, int64_t idx, std::string why) {
  ChainCheck& check = *registry.server(idx).chainCheck;
  check.state = why.empty() ? ServerState::Serving : ServerState::OtherChain;
  check.reason = std::move(why);
  check.checkedAt = registry.now();
}

// The scores alone, as beacon servers keep them: a failure to answer heals
// back with the scores (an execution server is out of reach instead, see
// CallStep.AServerOutOfReachIsTestedOneCallAtATime).
TEST(Selection, ScoresClimbFallAndRecover) {
  auto engine = newEngine({});
  stoppedClock(*engine);
  engine->outOfReachUntilAnswered = false;
  registerBackend(*engine, noBackend(), BackendCapabilities{BackendCapability::GetProof});
  EXPECT_EQ(engine->numBackends, 1);
  EXPECT_EQ(engine->capabilityIndex[static_cast<size_t>(BackendCapability::GetProof)].size(), 1u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(*selectBackend(*engine, BackendCapability::GetProof), 0);
  EXPECT_EQ(engine->servers[0].score, (BackendScore{5, 1}));

  // From 5 and 1 one fetch error leaves it eligible, a second one does not.
  applyPenalty(*engine, ErrorTuple{EngineError::BackendFetchError, "down", 0});
  EXPECT_EQ(engine->servers[0].score, (BackendScore{3, 0}));
  applyPenalty(*engine, ErrorTuple{EngineError::BackendFetchError, "down", 0});
  EXPECT_EQ(engine->servers[0].score, (BackendScore{1, -10}));
  for (int i = 0; i < 9; ++i) {
    auto r = selectBackend(*engine, BackendCapability::GetProof);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error().errMsg,
              "every execution server is out of reach or set aside for now: execution server 0: down");
    EXPECT_EQ(r.error().backendIdx, -1);
  }
  EXPECT_EQ(*selectBackend(*engine, BackendCapability::GetProof), 0);

  // Errors that name no backend, or of kinds without a penalty, change nothing.
  const BackendScore before = engine->servers[0].score;
  applyPenalty(*engine, ErrorTuple{EngineError::BackendEncodingError, "x", 0});
  applyPenalty(*engine, ErrorTuple{EngineError::VerificationError, "x", -1});
  applyPenalty(*engine, ErrorTuple{EngineError::VerificationError, "x", 7});
  EXPECT_EQ(engine->servers[0].score, before);
  applyPenalty(*engine, ErrorTuple{EngineError::VerificationError, "x", 0});
  EXPECT_EQ(engine->servers[0].score.quality, -10);

  auto none = executionBackendFor(*engine, BackendCapability::SendRawTransaction);
  ASSERT_TRUE(none.isErr());
  EXPECT_EQ(none.error().errMsg, "every execution server is out of reach or set aside for now: none serves this call");
}

TEST(Selection, OtherCapabilitiesLetPenalisedBackendsRecover) {
  auto engine = newEngine({});
  stoppedClock(*engine);
  registerBackend(*engine, noBackend(), BackendCapabilities{BackendCapability::GetProof});
  registerBackend(*engine, noBackend(), BackendCapabilities{BackendCapability::GetCode});
  EXPECT_EQ(capabilitiesText(kAllExecutionCapabilities).substr(0, 26), "{ChainId, GetBlockByHash, ");
  applyPenalty(*engine, ErrorTuple{EngineError::BackendDecodingError, "bad", 0});
  EXPECT_EQ(engine->servers[0].score, (BackendScore{-5, -10}));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(selectBackend(*engine, BackendCapability::GetCode));
  EXPECT_EQ(engine->servers[0].score, (BackendScore{0, 0}));
  EXPECT_EQ(*selectBackend(*engine, BackendCapability::GetProof), 0);
}

// Healing is the same for every capability; one whose answers are not
// verified shows it, since a lone server is refused there until healed.
TEST(Selection, PenaltiesHealWithTime) {
  auto engine = newEngine({});
  auto now = stoppedClock(*engine);
  engine->outOfReachUntilAnswered = false;  // the scores alone, as above
  registerBackend(*engine, noBackend(), BackendCapabilities{BackendCapability::SendRawTransaction});
  const auto refused = [&] { return selectBackend(*engine, BackendCapability::SendRawTransaction).isErr(); };

  // Quality -10 heals one step a second besides the step of each selection:
  // eight and a half seconds and a selection leave it at -1, the next
  // selection heals it.
  applyPenalty(*engine, ErrorTuple{EngineError::VerificationError, "lied", 0});
  EXPECT_EQ(engine->servers[0].score, (BackendScore{0, -10}));
  *now += std::chrono::milliseconds(8500);
  EXPECT_TRUE(refused());
  EXPECT_EQ(engine->servers[0].score.quality, -1);
  EXPECT_FALSE(refused());

  // Nothing heals past zero, however long the quiet: the next penalty
  // floors the score again and the back-off starts anew.
  applyPenalty(*engine, ErrorTuple{EngineError::BackendFetchError, "down", 0});
  applyPenalty(*engine, ErrorTuple{EngineError::BackendFetchError, "down", 0});
  *now += std::chrono::hours(24 * 365);
  EXPECT_FALSE(refused());
  EXPECT_EQ(engine->servers[0].score, (BackendScore{1, 1}));

  // An error object the server answered with is no fault at all.
  ErrorTuple answered{EngineError::BackendDecodingError, R"({"code":-32602,"message":"invalid params"})", 0};
  answered.setRpcError(results::some(RpcErrorObject{-32602, "invalid params", ""}));
  for (int i = 0; i < 5; ++i) applyPenalty(*engine, answered);
  EXPECT_EQ(engine->servers[0].score, (BackendScore{1, 1}));

  // A zero interval leaves healing to selections alone.
  engine->scoreHealInterval = {};
  applyPenalty(*engine, ErrorTuple{EngineError::VerificationError, "lied", 0});
  *now += std::chrono::hours(1);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(refused());
  EXPECT_FALSE(refused());
}

// A lone server that served data failing verification is still asked for
// what is verified (unrewarded, so it heals no faster), never for what is
// taken on its word; one out for failing to answer is not asked at all.
// Beside a clean server it is not asked.
TEST(Selection, ADistrustedServerServesVerifiedReadsWhenNoOtherIs) {
  auto engine = newEngine({});
  stoppedClock(*engine);
  registerBackend(*engine, noBackend(), kAllExecutionCapabilities);
  applyPenalty(*engine, ErrorTuple{EngineError::VerificationError, "lied", 0});
  EXPECT_EQ(engine->servers[0].score, (BackendScore{0, -10}));
  using C = BackendCapability;
  for (C cap : {C::GetProof, C::GetBlockByNumber, C::GetBlockByHash, C::GetCode, C::GetLogs, C::GetBlockReceipts,
                C::GetTransactionReceipt, C::GetTransactionByHash, C::CreateAccessList}) {
    auto r = selectBackend(*engine, cap);
    ASSERT_TRUE(r) << enumName(cap);
    EXPECT_EQ(*r, 0);
  }
  // Each selection healed one step, none rewarded.
  EXPECT_EQ(engine->servers[0].score, (BackendScore{0, -1}));
  applyPenalty(*engine, ErrorTuple{EngineError::VerificationError, "lied", 0});
  for (C cap : {C::SendRawTransaction, C::FeeHistory, C::ChainId}) {
    auto r = selectBackend(*engine, cap);
    ASSERT_TRUE(r.isErr()) << enumName(cap);
    EXPECT_EQ(r.error().errMsg,
              "every execution server is out of reach or set aside for now: execution server 0 served data that "
              "failed verification: lied")
        << enumName(cap);
  }
  // A failure to answer after the lie: out for reads too.
  applyPenalty(*engine, ErrorTuple{EngineError::VerificationError, "lied", 0});
  applyPenalty(*engine, ErrorTuple{EngineError::BackendFetchError, "down", 0});
  EXPECT_TRUE(selectBackend(*engine, C::GetProof).isErr());

  auto two = newEngine({});
  stoppedClock(*two);
  registerBackend(*two, noBackend(), kAllExecutionCapabilities);
  registerBackend(*two, noBackend(), kAllExecutionCapabilities);
  applyPenalty(*two, ErrorTuple{EngineError::VerificationError, "lied", 0});
  for (int i = 0; i < 8; ++i) EXPECT_EQ(*selectBackend(*two, C::GetProof), 1);
}

// A server that never answers, or passes the deadline: a read goes to the
// other server once, and the silent one pays for it; a transaction is
// never sent twice. A server that does not answer in time is not asked
// again while a faster one is there.
TEST(CallStep, DeadlineRetryAndLatency) {
  auto silent = std::make_shared<FakeChain>();
  auto quick = std::make_shared<FakeChain>();
  silent->delayMs = 60'000;
  auto engine = newEngine({});
  registerBackend(*engine, makeBackend(silent), kAllExecutionCapabilities);
  registerBackend(*engine, makeBackend(quick), kAllExecutionCapabilities);
  engine->callDeadline = std::chrono::milliseconds(50);
  engine->rng.seed(7);
  auto chainId = [](ExecutionApiBackend& b) { return b.eth_chainId(); };
  auto send = [](ExecutionApiBackend& b) { return b.eth_sendRawTransaction(Bytes{}); };

  // Until the silent one has been tried: every read answered by the quick one.
  int silentTried = 0;
  for (int i = 0; i < 40; ++i) {
    auto r = run(callBackend(engine, BackendCapability::ChainId, chainId));
    ASSERT_TRUE(r) << r.error().errMsg;
    EXPECT_EQ(r->backendIdx, 1);
    if (engine->servers[0].latency) ++silentTried;
  }
  ASSERT_GT(silentTried, 0) << "the silent server was never asked";
  EXPECT_DOUBLE_EQ(*engine->servers[0].latency, 0.05);  // the deadline, its only call

  // Out of reach, it is not chosen until it answers. Back, it is rarely
  // asked again: the quick one answers in less; a transaction it is asked
  // for fails as its deadline passes.
  EXPECT_TRUE(engine->servers[0].outOfReach);
  engine->answered(0);
  EXPECT_FALSE(engine->servers[0].outOfReach);
  int chosenSilent = 0;
  for (int i = 0; i < 64; ++i)
    if (*engine->select(BackendCapability::ChainId) == 0) ++chosenSilent;
  EXPECT_LE(chosenSilent, 12);
  // The silent one untimed again, so that it is chosen first: the quick
  // one, which would answer "not served", is not asked after it.
  engine->servers[0].latency.reset();
  auto sent = run(callBackend(engine, BackendCapability::SendRawTransaction, send));
  ASSERT_TRUE(sent.isErr());
  EXPECT_EQ(sent.error(),
            (ErrorTuple{EngineError::BackendFetchError, "no answer within 50 ms (--backend-timeout)", 0}));
}

// A server whose reads each wait for its own pace before they are sent,
// counted in the hold of the call whose work starts them (taken as each
// read starts, as the JSON-RPC client takes it), then answer: its chain id
// is one read, held `heldMs` and answered `answerMs` later (never: -1); its
// code is that read twice, the second started once the first is answered,
// which holds it `secondHeldMs` and answers it `secondAnswerMs` later.
class PacedServer : public ChainBackend {
 public:
  PacedServer(int heldMs, int answerMs, int secondHeldMs = 0, int secondAnswerMs = 0)
      : ChainBackend(std::make_shared<FakeChain>()),
        heldMs_(heldMs),
        answerMs_(answerMs),
        secondHeldMs_(secondHeldMs),
        secondAnswerMs_(secondAnswerMs) {}
  bool pacesReads() const override { return true; }
  EngineFuture<UInt256> eth_chainId() override { return answer(heldMs_, answerMs_); }
  EngineFuture<Bytes> eth_getCode(Address, RtBlockIdentifier) override {
    return twice(answer(heldMs_, answerMs_), secondHeldMs_, secondAnswerMs_);
  }

 private:
  static EngineFuture<UInt256> answer(int heldMs, int answerMs) {
    const PaceHoldRef hold = heldPace();
    if (hold) hold->hold(std::chrono::steady_clock::now());
    co_await orvane::sleepAsync(orvane::milliseconds(heldMs));
    if (hold) hold->release(std::chrono::steady_clock::now());
    co_await orvane::sleepAsync(orvane::milliseconds(answerMs < 0 ? 60'000 : answerMs));
    co_return results::ok(UInt256(1));
  }
  static EngineFuture<Bytes> twice(EngineFuture<UInt256> first, int heldMs, int answerMs) {
    auto got = co_await first;
    SVP_CO_TRY(got);
    auto second = answer(heldMs, answerMs);
    auto again = co_await second;
    SVP_CO_TRY(again);
    co_return results::ok(Bytes{1});
  }
  int heldMs_;
  int answerMs_;
  int secondHeldMs_;
  int secondAnswerMs_;
};

// The outcome of a call of a lone paced server: `answered`, its server's
// latency under `mostLatency` seconds (no wait for the pace in it), or cut
// at the deadline of 200 ms.
template <class T>
void expectAnsweredOrCut(const RpcVerificationEngine& engine, const EngineResult<T>& r, bool answered,
                         double mostLatency) {
  ASSERT_TRUE(engine.servers[0].latency);
  if (answered) {
    ASSERT_TRUE(r) << r.error().errMsg;
    EXPECT_LT(*engine.servers[0].latency, mostLatency);
    return;
  }
  ASSERT_TRUE(r.isErr());
  EXPECT_TRUE(r.error().errMsg.ends_with("no answer within 200 ms (--backend-timeout)")) << r.error().errMsg;
}

// The deadline bounds a server's answering, not the proxy's wait to fit
// its pace: a call held past the deadline and then answered in time is
// answered, and its wait is no latency of its server's; one its server
// never answers is cut at the deadline, held or not, also when its pace
// holds it for ever (which counts for the registry's mostPaceHold at most).
TEST(CallStep, AWaitForTheServersPaceIsNoPartOfTheDeadline) {
  struct Case {
    std::string what;
    int heldMs;
    int answerMs;
  };
  const Case cases[] = {
      {"held most of the deadline, then answered past it", 150, 80},
      {"held, then never answered", 50, -1},
      {"never held nor answered", 0, -1},
      {"held for ever", 60'000, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto engine = newEngine({});
    engine->callDeadline = std::chrono::milliseconds(200);
    engine->mostPaceHold = std::chrono::milliseconds(200);
    registerBackend(*engine, std::make_shared<PacedServer>(c.heldMs, c.answerMs), kAllExecutionCapabilities);
    auto r =
        run(callBackend(engine, BackendCapability::ChainId, [](ExecutionApiBackend& b) { return b.eth_chainId(); }));
    expectAnsweredOrCut(*engine, r, c.answerMs >= 0, 0.15);
  }
}

// A read that a call's work starts after its first wait counts its wait for
// the pace as the first does, whether the backend starts it (a read that
// needs another's answer first) or the call does: each read held past the
// deadline and then answered in time is answered, and none of the holds is
// its server's latency; a second read its server never answers is still
// cut at the deadline.
TEST(CallStep, AReadStartedLaterWaitsForThePaceOutOfTheDeadlineToo) {
  struct Case {
    std::string what;
    int secondAnswerMs;
    bool byTheCall;
  };
  const Case cases[] = {
      {"the backend's second read, answered", 20, false},
      {"the call's second read, answered", 20, true},
      {"the backend's second read, never answered", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto engine = newEngine({});
    engine->callDeadline = std::chrono::milliseconds(200);
    engine->mostPaceHold = std::chrono::seconds(2);
    registerBackend(*engine, std::make_shared<PacedServer>(250, 20, 250, c.secondAnswerMs), kAllExecutionCapabilities);
    const auto byTheBackend = [](ExecutionApiBackend& b) { return b.eth_getCode(Address{}, web3::blockId(1)); };
    const auto byTheCall = [](ExecutionApiBackend& b) -> EngineFuture<Bytes> {
      auto first = b.eth_chainId();
      auto got = co_await first;
      SVP_CO_TRY(got);
      auto second = b.eth_chainId();
      auto again = co_await second;
      SVP_CO_TRY(again);
      co_return results::ok(Bytes{1});
    };
    auto r = c.byTheCall ? run(callBackend(engine, BackendCapability::GetCode, byTheCall))
                         : run(callBackend(engine, BackendCapability::GetCode, byTheBackend));
    expectAnsweredOrCut(*engine, r, c.secondAnswerMs >= 0, 0.2);
  }
}

// A read that joins another's read in flight (in_flight.hpp) while its
// server's pace holds it past the deadline waits for it as its starter
// does: the wait is that read's call's, which leaves the pace out of its
// deadline, and both are answered.
TEST(CallStep, AReadJoiningAPacedReadInFlightWaitsOutOfTheDeadlineToo) {
  auto engine = newEngine({});
  engine->callDeadline = std::chrono::milliseconds(200);
  engine->mostPaceHold = std::chrono::seconds(2);
  registerBackend(*engine, std::make_shared<PacedServer>(300, 20), kAllExecutionCapabilities);
  InFlight<int, Attributed<UInt256>> inFlight;
  const auto ask = [engine] {
    return callBackend(engine, BackendCapability::ChainId, [](ExecutionApiBackend& b) { return b.eth_chainId(); });
  };
  auto first = sharedAnswer(engine, inFlight.join(1, ask), ask);
  run(orvane::sleepAsync(orvane::milliseconds(100)));
  auto joined = inFlight.join(1, ask);
  EXPECT_FALSE(joined.first);
  auto second = sharedAnswer(engine, std::move(joined), ask);
  for (auto* r : {&first, &second}) {
    auto got = run(*r);
    ASSERT_TRUE(got) << got.error().errMsg;
  }
}

// A call that fails at once with `kind`, naming no backend (the step names it).
EngineFuture<UInt256> refuse(EngineError kind) { co_return results::err(ErrorTuple{kind, "refused"}); }

// A server that sets itself aside (it serves another chain) is not chosen
// while it is; a call whose server turns out so goes to another, and a lone
// one's refusal says why.
TEST(Selection, ASetAsideServerIsSkippedAndItsCallGoesElsewhere) {
  auto engine = newEngine({});
  stoppedClock(*engine);
  auto aside = noBackend();
  registerBackend(*engine, aside, kAllExecutionCapabilities);
  registerBackend(*engine, noBackend(), kAllExecutionCapabilities);

  // Found out by the call itself: its error is no fault of a kind that is
  // retried, yet the call is made again on the other server.
  // Selection is random: calls are made until one has met the server that
  // sets itself aside, and each is answered by the other.
  auto asked = std::make_shared<std::vector<ExecutionApiBackend*>>();
  for (int i = 0; i < 64 && engine->setAsideReason(0).empty(); ++i) {
    auto r = run(callBackend(
        engine, BackendCapability::GetProof,
        [&, asked](ExecutionApiBackend& b) {
          asked->push_back(&b);
          if (&b != aside.get()) return b.eth_chainId();
          checkFinds(*engine, 0, "http://a serves chain id 5, not 1");
          return refuse(EngineError::BackendError);
        },
        "vp_engine"));
    ASSERT_TRUE(r) << r.error().errMsg;
    EXPECT_EQ(r->backendIdx, 1);
  }
  ASSERT_FALSE(engine->setAsideReason(0).empty()) << "the server was never chosen";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*selectBackend(*engine, BackendCapability::GetProof), 1);

  auto lone = newEngine({});
  registerBackend(*lone, noBackend(), kAllExecutionCapabilities);
  checkFinds(*lone, 0, "http://a serves chain id 5, not 1");
  auto refused = selectBackend(*lone, BackendCapability::GetProof);
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error().errMsg,
            "every execution server is out of reach or set aside for now: http://a serves chain id 5, not 1");
  checkFinds(*lone, 0, "");
  EXPECT_EQ(*selectBackend(*lone, BackendCapability::GetProof), 0);
}

// A selection that finds no server to ask says, in the words a client gets,
// each server's state: its name and the failure that sidelined it, or why
// it is set aside; a few servers, each bounded, and how many more. No
// capability name.
TEST(Selection, NoneEligibleSaysEachServersState) {
  struct NamedBackend : ChainBackend {
    explicit NamedBackend(std::string name) : ChainBackend(std::make_shared<FakeChain>()), name(std::move(name)) {}
    std::string name;
    std::string logName() const override { return name; }
  };
  auto engine = newEngine({});
  stoppedClock(*engine);
  const auto add = [&](std::string name, std::string reason = {}) {
    const int64_t idx =
        registerBackend(*engine, std::make_shared<NamedBackend>(std::move(name)), kAllExecutionCapabilities);
    if (!reason.empty()) checkFinds(*engine, idx, std::move(reason));
  };
  add("http://127.0.0.1:8545");
  add("https://rpc.example/\u2026", "https://rpc.example/\u2026 serves chain id 5, not 1");
  add("http://liar:8545");
  add("http://slow:8545");
  add("http://five:8545");
  const std::string refused = "Could not connect to remote host: (111) Connection refused";
  applyPenalty(*engine, ErrorTuple{EngineError::BackendFetchError, refused, 0});
  applyPenalty(*engine, ErrorTuple{EngineError::VerificationError, "wrong base fee", 2});
  for (int64_t idx : {3, 4})
    applyPenalty(*engine, ErrorTuple{EngineError::BackendFetchError, "no answer within 10 s", idx});
  auto r = selectBackend(*engine, BackendCapability::FeeHistory);
  ASSERT_TRUE(r.isErr());
  EXPECT_TRUE(noEligibleBackend(r.error()));
  EXPECT_EQ(r.error().errMsg,
            "every execution server is out of reach or set aside for now: http://127.0.0.1:8545: " + refused +
                "; https://rpc.example/\u2026 serves chain id 5, not 1; http://liar:8545 served "
                "data that failed verification: wrong base fee; and 2 more");

  // One server's state is cut to its bound, before a whole character.
  auto lone = newEngine({});
  stoppedClock(*lone);
  registerBackend(*lone, std::make_shared<NamedBackend>("http://a:1"), kAllExecutionCapabilities);
  const std::string longText = "HTTP 502 " + std::string(185, 'x') + "\u00e9\u00e9\u00e9";
  applyPenalty(*lone, ErrorTuple{EngineError::BackendFetchError, longText, 0});
  auto cut = selectBackend(*lone, BackendCapability::GetProof);
  ASSERT_TRUE(cut.isErr());
  const std::string head = "every execution server is out of reach or set aside for now: ";
  // "http://a:1: HTTP 502 " is 21 bytes: 176 of the x's fit before "...".
  EXPECT_EQ(cut.error().errMsg, head + "http://a:1: HTTP 502 " + std::string(176, 'x') + "...");
  EXPECT_EQ(cut.error().errMsg.size(), head.size() + kNoEligibleStateBytes);
  // A cut inside a character's bytes leaves the whole character out.
  applyPenalty(*lone,
               ErrorTuple{EngineError::BackendFetchError, "HTTP 502 " + std::string(175, 'x') + "\u00e9xxxxx", 0});
  auto mid = selectBackend(*lone, BackendCapability::GetProof);
  ASSERT_TRUE(mid.isErr());
  EXPECT_EQ(mid.error().errMsg, head + "http://a:1: HTTP 502 " + std::string(175, 'x') + "...");
}

// Why a server is not asked now is read from its record alone, in the
// words the every-server text names it by; nothing once it may be asked
// again.
TEST(Registry, WhyAServerIsNotAskedNow) {
  using std::chrono::seconds;
  const auto fetch = [](std::string text, FailureCause cause) {
    ErrorTuple e{EngineError::BackendFetchError, std::move(text), 0};
    e.cause = cause;
    return e;
  };
  ErrorTuple rateLimited{EngineError::BackendDecodingError, "{\"code\":-32005,\"message\":\"slow down\"}", 0};
  rateLimited.setRpcError(results::some(RpcErrorObject{-32005, "slow down", ""}));
  rateLimited.setRetryAfter(results::some(seconds(5)));
  struct Case {
    const char* name;
    std::function<void(BackendScores&)> make;
    seconds later;  // the clock moved on after `make`
    BackendCapability cap;
    std::string why;  // empty: it may be asked
  };
  const Case cases[] = {
      {"new", [](BackendScores&) {}, seconds(0), BackendCapability::GetProof, ""},
      {"out of reach",
       [&](BackendScores& r) {
         ErrorTuple e = fetch("HTTP 502 Bad Gateway", FailureCause::HttpStatus);
         r.penalize(e);
       },
       seconds(60), BackendCapability::GetProof, "http://a:1: HTTP 502 Bad Gateway"},
      {"answered what does not decode",
       [&](BackendScores& r) {
         ErrorTuple e{EngineError::BackendDecodingError, "answered JSON cut short at byte 9", 0};
         r.penalize(e);
       },
       seconds(0), BackendCapability::GetProof, "http://a:1: answered JSON cut short at byte 9"},
      {"healed since",
       [&](BackendScores& r) {
         ErrorTuple e{EngineError::BackendDecodingError, "answered JSON cut short at byte 9", 0};
         r.penalize(e);
       },
       seconds(10), BackendCapability::GetProof, ""},
      {"a lie",
       [&](BackendScores& r) {
         ErrorTuple e = verificationError("a lie");
         e.backendIdx = 0;
         r.penalize(e);
       },
       seconds(0), BackendCapability::GetProof, "http://a:1 served data that failed verification: a lie"},
      {"set aside by its check", [](BackendScores& r) { checkFinds(r, 0, "http://a:1 serves chain id 5, not 1"); },
       seconds(59), BackendCapability::GetProof, "http://a:1 serves chain id 5, not 1"},
      {"set aside by its check, then found serving",
       [](BackendScores& r) {
         checkFinds(r, 0, "http://a:1 serves chain id 5, not 1");
         checkFinds(r, 0, "");
       },
       seconds(0), BackendCapability::GetProof, ""},
      {"set aside by its check, its time over",
       [](BackendScores& r) { checkFinds(r, 0, "http://a:1 serves chain id 5, not 1"); }, seconds(60),
       BackendCapability::GetProof, ""},
      {"a method set aside",
       [](BackendScores& r) { r.setMethodAside(0, BackendCapability::GetProof, "not on your plan"); }, seconds(59),
       BackendCapability::GetProof, "http://a:1 does not serve eth_getProof: not on your plan"},
      {"another method than the one set aside",
       [](BackendScores& r) { r.setMethodAside(0, BackendCapability::GetProof, "not on your plan"); }, seconds(0),
       BackendCapability::GetCode, ""},
      {"a method set aside, its time over",
       [](BackendScores& r) { r.setMethodAside(0, BackendCapability::GetProof, "not on your plan"); }, seconds(60),
       BackendCapability::GetProof, ""},
      {"a Retry-After",
       [&](BackendScores& r) {
         // It answered, with an error object of its state.
         r.reachedAgain(0);
         ErrorTuple e = rateLimited;
         r.penalizeAsUnanswered(e);
       },
       seconds(4), BackendCapability::GetCode, "http://a:1: " + rateLimited.errMsg},
      {"a Retry-After over, its score healed",
       [&](BackendScores& r) {
         // It answered, with an error object of its state.
         r.reachedAgain(0);
         ErrorTuple e = rateLimited;
         r.penalizeAsUnanswered(e);
       },
       seconds(10), BackendCapability::GetCode, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendScores r(BackendKind::Execution);
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    r.now = [now] { return *now; };
    r.addScores(kAllExecutionCapabilities, "http://a:1");
    c.make(r);
    *now += c.later;
    EXPECT_EQ(r.whyNotAsked(0, c.cap), c.why);
    // The every-server text names it so too, while none may be asked.
    if (!c.why.empty()) {
      EXPECT_EQ(r.noneEligible(c.cap, nullptr).errMsg, std::string(kNoEligibleExecution) + ": " + c.why);
    }
  }
  // Set aside by its check: its words first, whatever else it is.
  BackendScores r(BackendKind::Execution);
  r.addScores(kAllExecutionCapabilities, "http://a:1");
  ErrorTuple e{EngineError::BackendFetchError, "HTTP 502 Bad Gateway", 0};
  e.cause = FailureCause::HttpStatus;
  r.penalize(e);
  checkFinds(r, 0, "http://a:1 serves chain id 5, not 1");
  EXPECT_EQ(r.whyNotAsked(0, BackendCapability::GetProof), "http://a:1 serves chain id 5, not 1");
}

// Who may be asked is one rule, read three ways: whether a selection now
// would find a server (anyEligible), why one is not asked (whyNotAsked, in
// the words the every-server text gives), and what the selection does
// (choose, whose error names it so). A row per server state, a column per
// kind of call: of execution servers a verified read (eth_getProof),
// another verified read (eth_getCode: a method set aside is that method's
// only), a read on the server's word (eth_feeHistory) and a transaction; of
// beacon servers two requests. A server chosen only as a last resort
// (distrusted for a verified read, sidelined while it still answers) is
// chosen and found, and named all the same by what it did.
//
// With the default score functions a failure that does not decode costs
// (-5, -10): healed by one selection and one step a second, it is eligible
// 9 s later, not 8 s later.
TEST(Registry, OneRuleDecidesWhoIsAskedForEachKindOfCall) {
  using std::chrono::seconds;
  using C = BackendCapability;
  enum Asked { Eligible, LastResort, NotAsked };
  struct Cell {
    Asked asked;
    std::string why;  // whyNotAsked's words; empty while it may be asked
  };
  const auto ok = Cell{Eligible, ""};
  const auto last = [](std::string why) { return Cell{LastResort, std::move(why)}; };
  const auto no = [](std::string why) { return Cell{NotAsked, std::move(why)}; };
  const auto all = [](Cell c) { return std::array<Cell, 4>{c, c, c, c}; };

  const auto undecodable = [](BackendScores& r) {
    ErrorTuple e{EngineError::BackendDecodingError, "answered JSON cut short at byte 9", 0};
    r.penalize(e);
  };
  const auto lie = [](BackendScores& r) {
    ErrorTuple e = verificationError("a lie");
    e.backendIdx = 0;
    r.penalize(e);
  };
  const auto unreachable = [](BackendScores& r) {
    ErrorTuple e{EngineError::BackendFetchError, "HTTP 502 Bad Gateway", 0};
    e.cause = FailureCause::HttpStatus;
    e.setHttpStatus(502);
    r.penalize(e);
  };
  // Paid for as the step pays a rate limit (payFor): the server answered.
  const auto rateLimited = [](FailureCause cause, int status, std::string said) {
    return [=](BackendScores& r) {
      r.reachedAgain(0);
      ErrorTuple e{EngineError::BackendFetchError, said, 0};
      e.cause = cause;
      e.setHttpStatus(status);
      if (cause == FailureCause::ErrorObject) {
        e.errType = EngineError::BackendDecodingError;
        e.setRpcError(results::some(RpcErrorObject{-32005, said, ""}));
      }
      e.setRetryAfter(results::some(seconds(5)));
      r.penalizeAsUnanswered(e);
    };
  };
  const auto found = [](ServerState state, std::string why) {
    return [=](BackendScores& r) {
      checkFinds(r, 0, why);
      r.server(0).chainCheck->state = state;
    };
  };
  const BackendScores::SetAsideQuery askedAlready = [](int64_t) -> std::string { return "asked already"; };
  const std::string lied = "http://a:1 served data that failed verification: a lie";
  const std::string otherChain = "http://a:1 serves chain id 5, not 1";
  const std::string untrusted = "https://a:1: its certificate is for b.example, not a";

  const BackendKind X = BackendKind::Execution, B = BackendKind::Beacon;
  const std::array<C, 4> execution{C::GetProof, C::GetCode, C::FeeHistory, C::SendRawTransaction};
  const std::array<C, 4> beacon{C::BeaconUpdates, C::BeaconBootstrap, C::BeaconFinality, C::BeaconOptimistic};
  struct Row {
    const char* name;
    BackendKind kind;
    std::function<void(BackendScores&)> make;
    seconds later;  // the clock moved on after `make`
    std::array<Cell, 4> cells;
    const BackendScores::SetAsideQuery* setAside = nullptr;
    const char* url = "http://a:1";
  };
  const auto nothing = [](BackendScores&) {};
  const Row rows[] = {
      {"new", X, nothing, seconds(0), all(ok)},
      {"asked already by the step", X, nothing, seconds(0), all(no("asked already")), &askedAlready},
      {"out of reach", X, unreachable, seconds(60), all(no("http://a:1: HTTP 502 Bad Gateway"))},
      {"out of reach, under test", X,
       [&](BackendScores& r) {
         unreachable(r);
         r.startTest(0);
       },
       seconds(0), all(no("http://a:1: HTTP 502 Bad Gateway"))},
      {"out of reach, its test answered", X,
       [&](BackendScores& r) {
         unreachable(r);
         r.startTest(0);
         r.answeredTest(0, r.now());
         r.endTest(0);
       },
       seconds(0), all(last("http://a:1: HTTP 502 Bad Gateway"))},
      {"sidelined, still answering", X, undecodable, seconds(0),
       all(last("http://a:1: answered JSON cut short at byte 9"))},
      {"sidelined, 8 s later", X, undecodable, seconds(8), all(last("http://a:1: answered JSON cut short at byte 9"))},
      {"sidelined, healed 9 s later", X, undecodable, seconds(9), all(ok)},
      {"sidelined and asked already", X, undecodable, seconds(0), all(no("asked already")), &askedAlready},
      {"a lie", X, lie, seconds(0), {last(lied), last(lied), no(lied), no(lied)}},
      {"a lie, healed", X, lie, seconds(9), all(ok)},
      {"another chain", X, found(ServerState::OtherChain, otherChain), seconds(59), all(no(otherChain))},
      {"another chain, rechecked", X, found(ServerState::OtherChain, otherChain), seconds(60), all(ok)},
      {"another chain after a lie", X,
       [&](BackendScores& r) {
         lie(r);
         checkFinds(r, 0, otherChain);
       },
       seconds(0), all(no(otherChain))},
      {"a certificate not trusted", X, found(ServerState::Untrusted, untrusted), seconds(0), all(no(untrusted)),
       nullptr, "https://a:1"},
      {"no TLS", X, found(ServerState::NoTls, "https://a:1 does not answer TLS"), seconds(0),
       all(no("https://a:1 does not answer TLS")), nullptr, "https://a:1"},
      {"a method set aside",
       X,
       [](BackendScores& r) { r.setMethodAside(0, C::GetProof, "not on your plan"); },
       seconds(0),
       {no("http://a:1 does not serve eth_getProof: not on your plan"), ok, ok, ok}},
      {"a rate limit's Retry-After", X, rateLimited(FailureCause::ErrorObject, 0, "slow down"), seconds(4),
       all(no("http://a:1: slow down"))},
      {"an HTTP 429's Retry-After", X, rateLimited(FailureCause::HttpStatus, 429, "HTTP 429 Too Many Requests"),
       seconds(4), all(no("http://a:1: HTTP 429 Too Many Requests (Retry-After: 5s)"))},
      {"an HTTP 429's Retry-After over", X, rateLimited(FailureCause::HttpStatus, 429, "HTTP 429 Too Many Requests"),
       seconds(10), all(ok)},
      {"a new beacon server", B, nothing, seconds(0), all(ok)},
      // No last resort: what a beacon server answers counts only once it
      // verifies, and one that fails heals with its scores.
      {"a beacon server that did not answer", B, unreachable, seconds(0), all(no("http://a:1: HTTP 502 Bad Gateway"))},
      {"a beacon server lowered", B, undecodable, seconds(8), all(no("http://a:1: answered JSON cut short at byte 9"))},
      {"a beacon server healed", B, undecodable, seconds(9), all(ok)},
      {"a beacon server that lied", B, lie, seconds(0), all(no(lied))},
      {"a beacon request set aside",
       B,
       [](BackendScores& r) { r.setMethodAside(0, C::BeaconUpdates, "404"); },
       seconds(0),
       {no("http://a:1 does not serve light-client updates: 404"), ok, ok, ok}},
  };
  for (const Row& row : rows) {
    const auto& caps = row.kind == X ? execution : beacon;
    for (size_t k = 0; k < caps.size(); ++k) {
      const Cell& cell = row.cells[k];
      SCOPED_TRACE(std::string(row.name) + ", " + callName(caps[k]));
      BackendScores r(row.kind);
      auto now = std::make_shared<std::chrono::steady_clock::time_point>();
      r.now = [now] { return *now; };
      r.addScores(row.kind == X ? kAllExecutionCapabilities : kBeaconCapabilities, row.url);
      row.make(r);
      *now += row.later;
      EXPECT_EQ(r.whyNotAsked(0, caps[k], row.setAside), cell.why);
      EXPECT_EQ(r.anyEligible(caps[k], row.setAside), cell.asked != NotAsked);
      // Last: a selection heals and rewards.
      auto chosen = r.choose(caps[k], -1, row.setAside);
      if (cell.asked == NotAsked) {
        ASSERT_TRUE(chosen.isErr());
        EXPECT_EQ(chosen.error().errMsg, std::string(noEligibleText(row.kind)) + ": " + cell.why);
      } else {
        ASSERT_TRUE(chosen.isOk()) << chosen.error().errMsg;
        EXPECT_EQ(chosen->backendIdx, 0);
      }
    }
  }
}

// Scores that move one step per reward and per penalty step, unbounded, so
// that each penalty shows; no healing with time.
EngineRef countingEngine(size_t backends) {
  auto engine = newEngine({});
  stoppedClock(*engine);
  engine->availabilityScoreFunc = [](int64_t prev, ScoreDirection s) { return prev + static_cast<int64_t>(s); };
  engine->qualityScoreFunc = engine->availabilityScoreFunc;
  for (size_t i = 0; i < backends; ++i) registerBackend(*engine, noBackend(), kAllExecutionCapabilities);
  return engine;
}

// A failed call is paid for by its backend in the call step, exactly once:
// its error comes back marked, and the owner's penalty on the way out (or a
// second one) changes nothing more. One selection's reward (+1, +1), then
// one penalty: a fetch or decoding failure costs (-2, -1), data that failed
// verification (0, -2), an error object the server answered with nothing.
TEST(CallStep, AFailedCallIsPenalisedOnce) {
  struct Case {
    EngineError kind;
    bool answered;
    BackendScore after;
  };
  const Case cases[] = {
      {EngineError::BackendFetchError, false, {-1, 0}},  // no other server to retry on: see below
      {EngineError::BackendDecodingError, false, {-1, 0}}, {EngineError::VerificationError, false, {1, -1}},
      {EngineError::BackendDecodingError, true, {1, 1}},   {EngineError::InvalidDataError, false, {1, 1}},
  };
  // The lone server out of reach: the step's error is that no server is
  // left, naming it by the failure it paid for, and names no backend.
  const ErrorTuple noneLeft{EngineError::BackendError,
                            "every execution server is out of reach or set aside for now: execution server 0: refused"};
  for (const Case& c : cases) {
    SCOPED_TRACE(enumName(c.kind) + std::string(c.answered ? " answered" : ""));
    auto engine = countingEngine(1);
    const EngineError kind = c.kind;
    const bool answered = c.answered;
    auto r = run(callBackend(engine, BackendCapability::ChainId, [kind, answered](ExecutionApiBackend&) {
      if (!answered) return refuse(kind);
      return [](EngineError k) -> EngineFuture<UInt256> {
        ErrorTuple e{k, "invalid params"};
        e.setRpcError(results::some(RpcErrorObject{-32602, "invalid params", ""}));
        co_return results::err(std::move(e));
      }(kind);
    }));
    ASSERT_TRUE(r.isErr());
    const bool unreached = kind == EngineError::BackendFetchError;
    EXPECT_EQ(r.error().backendIdx, unreached ? -1 : 0);
    EXPECT_EQ(engine->servers[0].score, c.after);
    auto again = penalized(*engine, std::move(r));
    again = penalized(*engine, std::move(again));
    EXPECT_EQ(engine->servers[0].score, c.after);
    if (unreached) {
      EXPECT_EQ(again.error(), noneLeft);
      continue;
    }
    EXPECT_EQ(again.error().errType, kind);
    EXPECT_EQ(again.error().errMsg, answered ? "invalid params" : "refused");
    EXPECT_EQ(again.error().backendIdx, 0);
  }
  // Data a server lacks costs nothing in the step, but one that should
  // have had it (a history slot the anchor proves) pays when the owner
  // finds that out, once.
  auto engine = countingEngine(1);
  auto r = run(callBackend(engine, BackendCapability::ChainId,
                           [](ExecutionApiBackend&) { return refuse(EngineError::UnavailableDataError); }));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(engine->servers[0].score, (BackendScore{1, 1}));
  ErrorTuple lacking = std::move(r).error();
  lacking.errType = EngineError::VerificationError;
  EngineResult<UInt256> lied = results::err(std::move(lacking));
  lied = penalized(*engine, std::move(lied));
  lied = penalized(*engine, std::move(lied));
  EXPECT_EQ(engine->servers[0].score, (BackendScore{1, -1}));
}

// A read whose server fails its transport goes to the other server: the
// first pays once, the second, which answers, is only rewarded. When both
// fail, each pays once, whatever the owner does with the error after.
TEST(CallStep, ARetriedReadPenalisesEachFailedServerOnce) {
  {
    auto engine = countingEngine(2);
    auto asked = std::make_shared<int>(0);
    auto r = run(callBackend(engine, BackendCapability::ChainId, [asked](ExecutionApiBackend& b) {
      return ++*asked == 1 ? refuse(EngineError::BackendFetchError) : b.eth_chainId();
    }));
    ASSERT_TRUE(r) << r.error().errMsg;
    EXPECT_EQ(*asked, 2);
    const size_t answered = static_cast<size_t>(r->backendIdx);
    EXPECT_EQ(engine->servers[answered].score, (BackendScore{1, 1}));
    EXPECT_EQ(engine->servers[1 - answered].score, (BackendScore{-1, 0}));
  }
  {
    auto engine = countingEngine(2);
    auto r = run(callBackend(engine, BackendCapability::ChainId,
                             [](ExecutionApiBackend&) { return refuse(EngineError::BackendFetchError); }));
    ASSERT_TRUE(r.isErr());
    (void)penalized(*engine, std::move(r));
    // The second selection healed nothing: the first had not yet paid.
    EXPECT_EQ(engine->servers[0].score, (BackendScore{-1, 0}));
    EXPECT_EQ(engine->servers[1].score, (BackendScore{-1, 0}));
  }
}

// An error object a server answers after `ms` milliseconds (at once for 0).
EngineFuture<UInt256> errorObjectAfter(int ms, int64_t code = -32000, std::string message = "nonce too low") {
  if (ms > 0) co_await orvane::sleepAsync(orvane::milliseconds(ms));
  ErrorTuple e{EngineError::BackendDecodingError,
               "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}"};
  e.setRpcError(results::some(RpcErrorObject{code, std::move(message), ""}));
  co_return results::err(std::move(e));
}

// Data a server lacks (its check's UnavailableDataError, or its error
// object saying it has no such block) is asked of each other server in turn, and the first whose answer passes the
// check has it; so is a read whose servers did not answer. Once one lacked it, an answer that fails its check is paid
// for and the next server asked; when none has it, the first lack is the step's, unless a server did not answer, which
// might have had it. The order the servers are chosen in changes nothing.
TEST(CallStep, DataAServerLacksIsAskedOfEachOther) {
  // Each server answers its kind: 'n' none, 'h' "header not found", 's'
  // "missing trie node" (state it has pruned), 'y' the data, 'd' no answer,
  // 'l' a lie (and is out of score for an earlier one).
  struct Case {
    const char* servers;
    int64_t answeredBy;  // -1: the step fails with `error`
    EngineError error = EngineError::UnavailableDataError;
  };
  const Case cases[] = {
      {"ny", 1},
      {"nny", 2},
      {"ndy", 2},
      {"nddy", 3},
      {"ddy", 2},
      {"dddy", 3},
      {"nn", -1},
      {"nd", -1, EngineError::BackendFetchError},
      {"nl", -1},
      {"hy", 1},
      {"hny", 2},
      {"nhy", 2},
      {"hh", -1, EngineError::BackendDecodingError},
      {"sy", 1},
      {"shy", 2},
      {"ss", -1, EngineError::BackendDecodingError},
  };
  for (const Case& c : cases) {
    for (uint64_t seed = 0; seed < 8; ++seed) {
      SCOPED_TRACE(::testing::Message() << c.servers << " seed " << seed);
      const std::string kinds = c.servers;
      auto engine = countingEngine(kinds.size());
      engine->rng.seed(seed);
      // Two lies down (0, -4): still out after the two selections' healing.
      const size_t liar = kinds.find('l');
      for (int lies = 0; lies < 2 && liar != std::string::npos; ++lies)
        applyPenalty(*engine, ErrorTuple{EngineError::VerificationError, "lied", static_cast<int64_t>(liar)});
      auto asked = std::make_shared<std::string>(kinds.size(), '-');
      auto order = std::make_shared<std::string>();  // the kinds in the order asked
      auto asks = std::make_shared<std::vector<int>>(kinds.size(), 0);
      auto call = [&engine, kinds, asked, order, asks](ExecutionApiBackend& b) -> EngineFuture<UInt256> {
        size_t i = 0;
        while (engine->backends[i].get() != &b) ++i;
        (*asked)[i] = kinds[i];
        ++(*asks)[i];
        *order += kinds[i];
        if (kinds[i] == 'd') return refuse(EngineError::BackendFetchError);
        if (kinds[i] == 'h') return errorObjectAfter(0, -32000, "header not found");
        if (kinds[i] == 's') return errorObjectAfter(0, -32000, "missing trie node 5e4d (path ) <nil>");
        const uint64_t value = kinds[i] == 'y' ? 1 : kinds[i] == 'l' ? 7 : 0;
        return [](uint64_t v) -> EngineFuture<UInt256> { co_return ok(UInt256(v)); }(value);
      };
      auto check = [](Attributed<UInt256>& got) -> EngineResult<UInt256> {
        if (got.value == UInt256(0)) return results::err(ErrorTuple{EngineError::UnavailableDataError, "none here"});
        if (got.value != UInt256(1)) return results::err(verificationError("a lie"));
        return ok(got.value);
      };
      auto r = run(callVerified(engine, BackendCapability::GetBlockByHash, call, check));
      EXPECT_LE(*std::max_element(asks->begin(), asks->end()), 1) << "a server asked twice: " << *order;
      if (c.answeredBy >= 0) {
        ASSERT_TRUE(r) << r.error().errMsg;
        EXPECT_EQ(r->backendIdx, c.answeredBy);
        continue;
      }
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error().errType, c.error);
      EXPECT_EQ(*asked, kinds) << "every server is asked";
      if (liar != std::string::npos) {
        EXPECT_EQ(r.error().errMsg, "none here");
        EXPECT_EQ(engine->servers[liar].score, (BackendScore{0, -4})) << "the liar paid again, unrewarded";
      }
    }
  }
}

// A server that served verified answers and then lacks verified blocks in
// a row may now lead to another chain: its chain is asked again, once an
// interval. One that never served this chain, or lacks a block now and
// then between answers it serves, is not asked; nor is a beacon server.
// Asked again: its chain check, serving until then, is due (its client
// checks before its next call; found serving again here).
TEST(CallStep, AServerThatLacksWhatItServedHasItsChainAskedAgain) {
  // Each read's answer: 'y' verified, 'h' "header not found", 'n' none
  // (the check's UnavailableDataError), '+' the clock a whole interval on.
  struct Case {
    const char* answers;
    int rechecks;
  };
  // 's': "missing trie node", state a full node has pruned, which is no
  // sign of another chain and counts for nothing.
  const Case cases[] = {
      {"yhh", 1},    {"ynn", 1},    {"yhn", 1}, {"hhhh", 0},  {"yhyhyh", 0}, {"yhhhhhh", 1}, {"yhhhh+hh", 2},
      {"yhh+yh", 1}, {"yhhyhh", 1}, {"yss", 0}, {"yssss", 0}, {"yshs", 0},   {"yhsh", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    auto engine = newEngine({});
    auto now = stoppedClock(*engine);
    registerBackend(*engine, noBackend(), kAllExecutionCapabilities);
    ChainCheck& found = *engine->server(0).chainCheck;
    found.state = ServerState::Serving;
    int rechecks = 0;
    for (const char* a = c.answers; *a != 0; ++a) {
      if (*a == '+') {
        *now += kLackChainCheckInterval;
        continue;
      }
      const char kind = *a;
      auto call = [kind](ExecutionApiBackend&) -> EngineFuture<UInt256> {
        if (kind == 'h') return errorObjectAfter(0, -32000, "header not found");
        if (kind == 's') return errorObjectAfter(0, -32000, "missing trie node 5e4d (path ) <nil>");
        return [](uint64_t v) -> EngineFuture<UInt256> { co_return ok(UInt256(v)); }(kind == 'y' ? 1 : 0);
      };
      auto check = [](Attributed<UInt256>& got) -> EngineResult<UInt256> {
        if (got.value == UInt256(0)) return results::err(ErrorTuple{EngineError::UnavailableDataError, "none here"});
        return ok(got.value);
      };
      auto r = run(callVerified(engine, BackendCapability::GetBlockByNumber, call, check));
      EXPECT_EQ(r.isOk(), kind == 'y');
      if (found.state == ServerState::Unchecked) {
        ++rechecks;
        found.state = ServerState::Serving;
      }
    }
    EXPECT_EQ(rechecks, c.rechecks);
  }
  BackendScores beacons(BackendKind::Beacon);
  beacons.addScores(kBeaconCapabilities, "http://b:5052");
  beacons.answerVerified(0);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(beacons.lackedVerified(0));
}

// State a full node has pruned ("missing trie node") is not asked again of
// a lone server that served the head, as a block it lacks is (its
// balancer's next node may have the block; no node of a full node's has
// the state a moment later), and when no server has it the client gets the
// server's words followed by where such state is found: an archive server,
// or, with archive servers given, that they lack it too.
TEST(CallStep, PrunedStateIsAskedOnceAndNamesTheArchiveServers) {
  const std::string pruned = "missing trie node 5e4d (path ) <nil>";
  struct Case {
    char answer;  // 's' pruned state, 'h' "header not found"
    bool archive;
    int asked;
    std::string told;
  };
  const Case cases[] = {
      {'s', false, 1,
       pruned + " (a full node keeps recent state only: older state needs an archive server, given as "
                "--archive-url)"},
      {'s', true, 1, pruned + " (no server asked keeps this state, those of --archive-url included)"},
      {'h', false, 2, "header not found"},
      {'h', true, 2, "header not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.answer) + (c.archive ? ", archive servers given" : ""));
    auto engine = countingEngine(1);
    engine->state.archive = c.archive;
    // The lone server has served the head.
    const Hash32 head = hashOfHeader(headerAt(9));
    engine->headerStore->latestHash = ok(head);
    engine->headServed = results::some(head);
    auto asked = std::make_shared<int>(0);
    auto call = [answer = c.answer, asked](ExecutionApiBackend&) -> EngineFuture<UInt256> {
      ++*asked;
      return errorObjectAfter(0, -32000, answer == 's' ? "missing trie node 5e4d (path ) <nil>" : "header not found");
    };
    auto r = run(callBackend(engine, BackendCapability::GetProof, call));
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(*asked, c.asked);
    ASSERT_TRUE(r.error().rpcError());
    EXPECT_EQ(r.error().rpcError()->code, -32000);
    EXPECT_EQ(r.error().rpcError()->message, c.told);
  }
}

// A server named as the log names it.
struct NamedServer : ChainBackend {
  explicit NamedServer(std::string name) : ChainBackend(std::make_shared<FakeChain>()), name(std::move(name)) {}
  std::string name;
  std::string logName() const override { return name; }
};

// A server that did not answer: BackendFetchError `text`, after `ms`
// milliseconds (at once for 0).
EngineFuture<UInt256> failAfter(int ms, std::string text) {
  if (ms > 0) co_await orvane::sleepAsync(orvane::milliseconds(ms));
  co_return results::err(ErrorTuple{EngineError::BackendFetchError, std::move(text)});
}

// A read none of whose servers answers is asked of each once, and its
// error is the one a selection gives when every server is sidelined: each
// server named with the failure it has just paid for, or why it is set
// aside. A read that comes while they are all sidelined gets the same text
// without asking anyone; one that meets a server set aside on the way
// names its reason. One server that answers, wherever it comes, answers
// the read. Beacon servers keep the first failure, which names its
// server.
TEST(CallStep, AReadNoServerAnswersNamesEveryServer) {
  const std::string head = "every execution server is out of reach or set aside for now: ";
  struct Case {
    const char* name;
    const char* servers;  // per server: 'd' out of reach, 'a' set aside by its call, 'y' answers
    std::string error;    // empty: answered by the 'y'
  };
  const Case cases[] = {
      {"three out of reach", "ddd",
       head + "http://a:1: refused by a; http://b:2: refused by b; http://c:3: refused by c"},
      {"one set aside on the way", "dad",
       head + "http://a:1: refused by a; http://b:2 serves chain id 5, not 1; http://c:3: refused by c"},
      {"the last answers", "ddy", ""},
      {"the middle one answers", "dyd", ""},
  };
  for (const Case& c : cases) {
    for (uint64_t seed = 0; seed < 6; ++seed) {
      SCOPED_TRACE(::testing::Message() << c.name << " seed " << seed);
      const std::string kinds = c.servers;
      auto engine = newEngine({});
      stoppedClock(*engine);
      engine->rng.seed(seed);
      std::vector<std::shared_ptr<NamedServer>> servers;
      for (size_t i = 0; i < kinds.size(); ++i) {
        servers.push_back(
            std::make_shared<NamedServer>("http://" + std::string(1, char('a' + i)) + ":" + std::to_string(i + 1)));
        registerBackend(*engine, servers.back(), kAllExecutionCapabilities);
      }
      auto asks = std::make_shared<std::vector<int>>(kinds.size(), 0);
      auto call = [&servers, &engine, kinds, asks](ExecutionApiBackend& b) -> EngineFuture<UInt256> {
        size_t i = 0;
        while (servers[i].get() != &b) ++i;
        ++(*asks)[i];
        const std::string letter(1, char('a' + i));
        if (kinds[i] == 'y') return b.eth_chainId();
        if (kinds[i] == 'a') {
          const std::string words = "http://" + letter + ":" + std::to_string(i + 1) + " serves chain id 5, not 1";
          checkFinds(*engine, static_cast<int64_t>(i), words);
          return [](std::string why) -> EngineFuture<UInt256> {
            co_return results::err(ErrorTuple{EngineError::BackendError, std::move(why)});
          }(words);
        }
        return failAfter(0, "refused by " + letter);
      };
      auto r = run(callBackend(engine, BackendCapability::GetProof, call));
      EXPECT_LE(*std::max_element(asks->begin(), asks->end()), 1);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().errMsg;
        EXPECT_EQ(kinds[static_cast<size_t>(r->backendIdx)], 'y');
        continue;
      }
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), (ErrorTuple{EngineError::BackendError, c.error}));
      EXPECT_EQ(*asks, std::vector<int>(kinds.size(), 1));
      // Every server has paid: the next read only tests those out of
      // reach (once each), and says the same.
      auto again = run(callBackend(engine, BackendCapability::GetProof, call));
      ASSERT_TRUE(again.isErr());
      EXPECT_EQ(again.error(), r.error());
      for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ((*asks)[i], kinds[i] == 'd' ? 2 : 1) << i;
    }
  }

  // A hedged read whose two servers both fail goes on to a third. The slow
  // server, untimed, is chosen first in some seeds, and the quick one asked
  // beside it after the floor: both fail, and the third answers. A read is
  // hedged when two of its calls were in flight at once, which never
  // happens with hedging off.
  for (const double factor : {kDefaultHedgeFactor, 0.0}) {
    int hedged = 0;
    for (uint64_t seed = 0; seed < 16; ++seed) {
      SCOPED_TRACE(::testing::Message() << "hedge factor " << factor << ", seed " << seed);
      auto engine = newEngine({});
      engine->rng.seed(seed);
      engine->hedgeFloor = std::chrono::milliseconds(10);
      engine->hedgeFactor = factor;
      for (int i = 0; i < 3; ++i) registerBackend(*engine, noBackend(), kAllExecutionCapabilities);
      engine->servers[1].latency = 0.001;
      engine->servers[2].latency = 0.002;
      auto live = std::make_shared<int>(0);
      auto peak = std::make_shared<int>(0);
      auto call = [&engine, live, peak](ExecutionApiBackend& b) -> EngineFuture<UInt256> {
        int64_t i = 0;
        while (engine->backends[static_cast<size_t>(i)].get() != &b) ++i;
        *peak = std::max(*peak, ++*live);
        return [](EngineFuture<UInt256> calling, std::shared_ptr<int> live) -> EngineFuture<UInt256> {
          auto got = co_await calling;
          --*live;
          co_return got;
        }(i == 2 ? b.eth_chainId() : failAfter(i == 0 ? 40 : 0, "down"), live);
      };
      auto r = run(callBackend(engine, BackendCapability::ChainId, call));
      ASSERT_TRUE(r) << r.error().errMsg;
      EXPECT_EQ(r->backendIdx, 2);
      if (*peak >= 2) ++hedged;
    }
    if (factor > 0) EXPECT_GT(hedged, 0) << "no seed chose the slow server first";
    else EXPECT_EQ(hedged, 0);
  }

  // A transaction is sent once. When its server was the last that could be
  // chosen, its client is told as a reader is; beside another server it
  // could go to, of its own server's failure.
  for (const int servers : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << "a transaction, " << servers << " servers");
    auto engine = newEngine({});
    stoppedClock(*engine);
    registerBackend(*engine, std::make_shared<NamedServer>("http://a:1"), kAllExecutionCapabilities);
    if (servers == 2) registerBackend(*engine, std::make_shared<NamedServer>("http://b:2"), kAllExecutionCapabilities);
    auto sentTo = std::make_shared<std::vector<int64_t>>();
    auto send = [&engine, sentTo](ExecutionApiBackend& b) {
      int64_t i = 0;
      while (engine->backends[static_cast<size_t>(i)].get() != &b) ++i;
      sentTo->push_back(i);
      return failAfter(0, "refused");
    };
    auto sent = run(callBackend(engine, BackendCapability::SendRawTransaction, send));
    ASSERT_TRUE(sent.isErr());
    ASSERT_EQ(sentTo->size(), 1u);
    if (servers == 1) EXPECT_EQ(sent.error(), (ErrorTuple{EngineError::BackendError, head + "http://a:1: refused"}));
    else EXPECT_EQ(sent.error(), (ErrorTuple{EngineError::BackendFetchError, "refused", sentTo->front()}));
  }

  // Of beacon servers, the first failure, naming its server.
  auto beacon = std::make_shared<BackendRegistry<ExecutionApiBackend>>(BackendKind::Beacon);
  beacon->add(std::make_shared<NamedServer>("http://a:5052"), kAllExecutionCapabilities);
  beacon->add(std::make_shared<NamedServer>("http://b:5052"), kAllExecutionCapabilities);
  auto asked = std::make_shared<std::vector<int64_t>>();
  auto refuse = [&beacon, asked](ExecutionApiBackend& b) {
    asked->push_back(beacon->backends[0].get() == &b ? 0 : 1);
    return failAfter(0, "refused by " + std::to_string(asked->back()));
  };
  auto first = run(callBackend(beacon, BackendCapability::ChainId, refuse));
  ASSERT_TRUE(first.isErr());
  ASSERT_EQ(asked->size(), 2u) << "each beacon server asked once";
  EXPECT_NE((*asked)[0], (*asked)[1]);
  EXPECT_EQ(first.error(), (ErrorTuple{EngineError::BackendFetchError, "refused by " + std::to_string(asked->front()),
                                       asked->front()}));
}

// Runs the loop until `done`, failing after 20 s with what was awaited.
void waitFor(const std::function<bool()>& done, const char* what) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "timed out waiting for " << what;
    run(orvane::sleepAsync(orvane::milliseconds(10)));
  }
}

// A server named as the log names it whose every call (a read, a send, a
// test of it while it is out of reach) is counted, and hangs while `hung`
// says so at its index.
struct HungServer : NamedServer {
  HungServer(std::string name, size_t index, std::shared_ptr<std::vector<bool>> hung,
             std::shared_ptr<std::vector<int>> asks, std::shared_ptr<std::vector<int>> sends)
      : NamedServer(std::move(name)),
        index(index),
        hung(std::move(hung)),
        asks(std::move(asks)),
        sends(std::move(sends)) {}
  size_t index;
  std::shared_ptr<std::vector<bool>> hung;
  std::shared_ptr<std::vector<int>> asks, sends;
  EngineFuture<UInt256> eth_chainId() override {
    ++(*asks)[index];
    if ((*hung)[index]) return failAfter(60'000, "never");
    return NamedServer::eth_chainId();
  }
  EngineFuture<Hash32> eth_sendRawTransaction(Bytes) override {
    ++(*asks)[index];
    if ((*hung)[index])
      return [](EngineFuture<UInt256> never) -> EngineFuture<Hash32> {
        auto got = co_await never;
        co_return results::err(got.error());
      }(failAfter(60'000, "never"));
    ++(*sends)[index];
    return [](uint8_t b) -> EngineFuture<Hash32> {
      Hash32 h;
      h.data[0] = b;
      co_return ok(h);
    }(static_cast<uint8_t>(index));
  }
};

// Three servers named http://a:1, http://b:1 and http://c:1 (or `n`), each
// of whose calls (eth_chainId reads and tests, transactions) is counted by
// server and hangs while `hung` says so; the transactions each took are
// counted apart.
struct HangingServers {
  EngineRef engine = newEngine({});
  std::shared_ptr<std::vector<bool>> hung;
  std::shared_ptr<std::vector<int>> asks, sends;

  // The deadline far above the test wait, so that a test is still running
  // when its read has failed, however loaded the machine. No hedging while
  // the servers are untimed: the reads here ask one server at a time.
  explicit HangingServers(size_t n = 3, int deadlineMs = 1000)
      : hung(std::make_shared<std::vector<bool>>(n, true)),
        asks(std::make_shared<std::vector<int>>(n, 0)),
        sends(std::make_shared<std::vector<int>>(n, 0)) {
    stoppedClock(*engine);  // the scores do not heal with time
    engine->callDeadline = std::chrono::milliseconds(deadlineMs);
    engine->testWait = std::chrono::milliseconds(20);
    engine->untimedHedgeAfter = {};
    for (size_t i = 0; i < n; ++i)
      registerBackend(
          *engine, std::make_shared<HungServer>("http://" + std::string(1, char('a' + i)) + ":1", i, hung, asks, sends),
          kAllExecutionCapabilities);
  }
  EngineResult<Attributed<UInt256>> read() {
    return run(
        callBackend(engine, BackendCapability::GetProof, [](ExecutionApiBackend& b) { return b.eth_chainId(); }));
  }
  EngineResult<Attributed<Hash32>> send() {
    return run(callBackend(engine, BackendCapability::SendRawTransaction,
                           [](ExecutionApiBackend& b) { return b.eth_sendRawTransaction(Bytes{}); }));
  }
  int totalAsks() const { return std::accumulate(asks->begin(), asks->end(), 0); }
  int totalSends() const { return std::accumulate(sends->begin(), sends->end(), 0); }
  bool anyUnderTest() const {
    return std::any_of(engine->servers.begin(), engine->servers.end(),
                       [](const ServerRecord& r) { return r.underTest; });
  }
};

// A server that failed to answer is out of reach until it answers again,
// whatever its scores. While every server is, a read tests each of them
// side by side with a cheap call of its own (not a copy of the read) and
// fails once the test wait has passed, naming every server; the tests run
// on to the deadline, and a read meanwhile asks no one. A server that
// answers a test is in reach again and asked the read. A transaction that
// finds them all out of reach tests one of them and waits for it: sent once
// it answers, never to one that does not.
TEST(CallStep, AServerOutOfReachIsTestedOneCallAtATime) {
  HangingServers rig;
  const std::string within = "no answer within 1 s (--backend-timeout)";
  const ErrorTuple allThree{EngineError::BackendError,
                            "every execution server is out of reach or set aside for now: http://a:1: " + within +
                                "; http://b:1: " + within + "; http://c:1: " + within};
  // The first read waits for each in turn.
  auto first = rig.read();
  ASSERT_TRUE(first.isErr());
  EXPECT_EQ(first.error(), allThree);
  EXPECT_EQ(*rig.asks, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(outOfReachOf(*rig.engine), std::vector<bool>(3, true));

  // Scores that would make them eligible do not: the next read tests each.
  for (auto& s : rig.engine->servers) s.score = BackendScore{5, 1};
  auto second = rig.read();
  ASSERT_TRUE(second.isErr());
  EXPECT_EQ(second.error(), allThree);
  EXPECT_EQ(*rig.asks, (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(underTestOf(*rig.engine), std::vector<bool>(3, true));
  // While they are under test, reads and transactions ask no one.
  for (int i = 0; i < 2; ++i) {
    auto meanwhile = rig.read();
    ASSERT_TRUE(meanwhile.isErr());
    EXPECT_EQ(meanwhile.error(), allThree);
  }
  auto unsent = rig.send();
  ASSERT_TRUE(unsent.isErr());
  EXPECT_EQ(unsent.error(), allThree);
  EXPECT_EQ(rig.totalAsks(), 6);

  // The tests end at the deadline and pay; the servers answer again, and
  // the next read's tests find them back: the read is asked of one.
  waitFor([&] { return !rig.anyUnderTest(); }, "the tests' deadline");
  EXPECT_EQ(outOfReachOf(*rig.engine), std::vector<bool>(3, true));
  *rig.hung = std::vector<bool>(3, false);
  auto back = rig.read();
  ASSERT_TRUE(back) << back.error().errMsg;
  EXPECT_EQ(rig.totalAsks(), 6 + 3 + 1) << "three tests and the read";
  waitFor([&] { return !rig.anyUnderTest(); }, "the other tests' answers");
  EXPECT_EQ(outOfReachOf(*rig.engine), std::vector<bool>(3, false));
  auto plain = rig.read();
  ASSERT_TRUE(plain) << plain.error().errMsg;
  EXPECT_EQ(rig.totalAsks(), 11) << "a read of servers back in reach asks one";

  // A transaction that finds every server out of reach tests one of them,
  // waits for it, and is told as a read is: sent to none.
  HangingServers tx;
  ASSERT_TRUE(tx.read().isErr());
  auto sent = tx.send();
  ASSERT_TRUE(sent.isErr());
  EXPECT_EQ(sent.error(), allThree);
  EXPECT_EQ(tx.totalAsks(), 4);
  EXPECT_EQ(tx.totalSends(), 0);
  EXPECT_FALSE(tx.anyUnderTest()) << "the transaction waited for its test";
  // The next one tests another (the one tested longest ago); once it
  // answers its test, the transaction is sent to it, once.
  (*tx.hung)[1] = false;
  auto delivered = tx.send();
  ASSERT_TRUE(delivered) << delivered.error().errMsg;
  EXPECT_EQ(delivered->backendIdx, 1);
  EXPECT_EQ(*tx.sends, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(tx.totalAsks(), 4 + 2) << "its test and the transaction";
}

// Beside a server that answers, one out of reach costs no read: every read
// is answered by the other, and the one out of reach is tested beside them
// once a test interval; once it answers, it is chosen again.
TEST(CallStep, AServerOutOfReachBesideOneThatAnswersCostsNoRead) {
  HangingServers rig(2);
  auto now = stoppedClock(*rig.engine);
  (*rig.hung)[1] = false;
  applyPenalty(*rig.engine, ErrorTuple{EngineError::BackendFetchError, "no answer within 1 s", 0});
  for (int i = 0; i < 10; ++i) {
    auto r = rig.read();
    ASSERT_TRUE(r) << r.error().errMsg;
    EXPECT_EQ(r->backendIdx, 1);
  }
  EXPECT_EQ((*rig.asks)[0], 1) << "one test in the interval";
  *now += rig.engine->sideTestInterval;
  waitFor([&] { return !rig.anyUnderTest(); }, "the first test's deadline");
  (*rig.hung)[0] = false;
  ASSERT_TRUE(rig.read());
  EXPECT_EQ((*rig.asks)[0], 2);
  waitFor([&] { return !rig.anyUnderTest(); }, "the second test's answer");
  EXPECT_FALSE(rig.engine->servers[0].outOfReach);
  auto chosen = rig.engine->select(BackendCapability::GetProof, 1);
  ASSERT_TRUE(chosen) << chosen.error().errMsg;
  EXPECT_EQ(*chosen, 0);
}

// A transaction is sent to one server: it goes to another only when it
// was refused before it was sent (its server set aside by then, or its
// connection refused, nothing of it written), not when its server was set
// aside while it was in flight. When no other server could be chosen, its
// failure is told as a read's is, however good the failed server's record;
// so is a send that finds every server out of reach.
TEST(CallStep, ATransactionIsSentOnceAndToldAsAReadIs) {
  const std::string head = "every execution server is out of reach or set aside for now: ";
  struct Case {
    const char* name;
    bool unsent;   // refused before it was sent
    bool refused;  // by its connection, its server not set aside
  };
  for (const Case c : {Case{"set aside in flight", false, false}, Case{"refused unsent", true, false},
                       Case{"its connection refused", true, true}}) {
    SCOPED_TRACE(c.name);
    auto engine = newEngine({});
    stoppedClock(*engine);
    std::vector<std::shared_ptr<NamedServer>> servers;
    for (const char* name : {"http://a:1", "http://b:1"}) {
      servers.push_back(std::make_shared<NamedServer>(name));
      registerBackend(*engine, servers.back(), kAllExecutionCapabilities);
    }
    auto sentTo = std::make_shared<std::vector<size_t>>();
    const bool unsent = c.unsent;
    const bool refused = c.refused;
    auto send = [&servers, &engine, sentTo, unsent, refused](ExecutionApiBackend& b) -> EngineFuture<UInt256> {
      size_t i = 0;
      while (servers[i].get() != &b) ++i;
      sentTo->push_back(i);
      if (sentTo->size() > 1) return b.eth_chainId();
      if (refused)
        return []() -> EngineFuture<UInt256> {
          ErrorTuple e{EngineError::BackendFetchError, "Could not connect to remote host: (111) Connection refused"};
          e.cause = FailureCause::Unsent;
          co_return results::err(std::move(e));
        }();
      const std::string words = servers[i]->name + " serves chain id 5, not 1";
      checkFinds(*engine, static_cast<int64_t>(i), words);
      if (unsent)
        return [](std::string why) -> EngineFuture<UInt256> {
          // As the client's own check refuses a call to a set-aside server.
          ErrorTuple e{EngineError::BackendError, std::move(why)};
          e.cause = FailureCause::SetAside;
          co_return results::err(std::move(e));
        }(words);
      return failAfter(0, "Connection reset by peer");
    };
    auto r = run(callBackend(engine, BackendCapability::SendRawTransaction, send));
    if (c.unsent) {
      ASSERT_TRUE(r) << r.error().errMsg;
      ASSERT_EQ(sentTo->size(), 2u);
      EXPECT_EQ(static_cast<size_t>(r->backendIdx), (*sentTo)[1]);
      continue;
    }
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(sentTo->size(), 1u) << "sent again";
    EXPECT_EQ(r.error(), (ErrorTuple{EngineError::BackendFetchError, "Connection reset by peer",
                                     static_cast<int64_t>(sentTo->front())}));
  }

  // A lone server with a good record (six calls answered), then refusing:
  // a read and a transaction are told the same.
  auto lone = newEngine({});
  stoppedClock(*lone);
  registerBackend(*lone, std::make_shared<NamedServer>("http://a:1"), kAllExecutionCapabilities);
  auto refusing = std::make_shared<bool>(false);
  auto call = [refusing](ExecutionApiBackend& b) { return *refusing ? failAfter(0, "refused") : b.eth_chainId(); };
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(run(callBackend(lone, BackendCapability::ChainId, call)));
  *refusing = true;
  const ErrorTuple told{EngineError::BackendError, head + "http://a:1: refused"};
  for (const auto cap : {BackendCapability::GetProof, BackendCapability::SendRawTransaction}) {
    auto r = run(callBackend(lone, cap, call));
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), told) << enumName(cap);
  }

  // Three servers out of reach: every send names all three.
  HangingServers three(3, 50);
  ASSERT_TRUE(three.read().isErr());
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto sent = three.send();
    ASSERT_TRUE(sent.isErr());
    EXPECT_EQ(sent.error().errMsg, head +
                                       "http://a:1: no answer within 50 ms (--backend-timeout); http://b:1: no "
                                       "answer within 50 ms (--backend-timeout); http://c:1: no answer within 50 "
                                       "ms (--backend-timeout)");
  }
  EXPECT_EQ(three.totalAsks(), 3 + 12) << "each send tested one server";
  EXPECT_EQ(three.totalSends(), 0) << "a transaction sent to a server that does not answer";
}

// A lone server that takes a transaction and fails as the table says, and
// answers it by its hash when it `knows` it.
struct TakingServer : NamedServer {
  using NamedServer::NamedServer;
  ErrorTuple failure;
  bool hangs = false;
  bool knows = false;
  int sends = 0;
  int lookups = 0;
  EngineFuture<Hash32> eth_sendRawTransaction(Bytes) override {
    ++sends;
    if (hangs) co_await orvane::sleepAsync(orvane::seconds(60));
    co_return results::err(failure);
  }
  EngineFuture<TransactionObjectRef> eth_getTransactionByHash(Hash32 h) override {
    ++lookups;
    TransactionObjectRef tx;
    if (knows) {
      tx = std::make_shared<web3::TransactionObject>();
      tx->hash = h;
    }
    co_return results::ok(tx);
  }
};

// A transaction whose answer was lost once its server may have read it
// (the connection ended before the answer, the deadline passed) is never
// sent again: its server is asked for it by its hash. The hash is the
// answer when the server knows it; otherwise the error says that the
// answer was lost, names the hash, and keeps the step's words (every
// server named). A transaction refused unsent, by an HTTP 4xx status or
// with an error object was answered: nothing is asked.
TEST(TransactionSend, ALostAnswerIsAskedForByItsHashNeverSentAgain) {
  const std::string head = "every execution server is out of reach or set aside for now: http://a:1: ";
  const std::string lostText = "Could not read response headers: Stream is incomplete";
  Hash32 hash;
  hash.data.fill(0xab);
  std::string hashText = "0x";
  for (int i = 0; i < 32; ++i) hashText += "ab";
  ErrorTuple refused{EngineError::BackendFetchError, "Could not connect to remote host: (111) Connection refused"};
  refused.cause = FailureCause::Unsent;
  ErrorTuple nonceLow{EngineError::BackendDecodingError, R"({"code":-32000,"message":"nonce too low"})"};
  nonceLow.setRpcError(results::some(RpcErrorObject{-32000, "nonce too low", ""}));
  struct Case {
    const char* name;
    ErrorTuple failure;
    bool hangs, knows;
    int lookups;
    std::string error;  // empty: answered with the hash
  };
  const std::vector<Case> cases = {
      {"lost, known", {EngineError::BackendFetchError, lostText}, false, true, 1, ""},
      {"lost, unknown",
       {EngineError::BackendFetchError, lostText},
       false,
       false,
       1,
       "the answer to transaction " + hashText + " was lost and http://a:1 does not know it: " + head + lostText},
      {"past the deadline, known", {}, true, true, 1, ""},
      {"refused unsent", refused, false, true, 0, head + refused.errMsg},
      // A rate limit's status is the server's answer, in its words.
      {"refused by status", httpStatusFailure(429, "Too Many Requests", "slow down", results::none()), false, true, 0,
       "HTTP 429 Too Many Requests: slow down"},
      {"answered an error object", nonceLow, false, true, 0, nonceLow.errMsg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = newEngine({});
    stoppedClock(*engine);
    engine->callDeadline = std::chrono::milliseconds(50);
    auto server = std::make_shared<TakingServer>("http://a:1");
    server->failure = c.failure;
    server->hangs = c.hangs;
    server->knows = c.knows;
    registerBackend(*engine, server, kAllExecutionCapabilities);
    auto sent = run(sendTransaction(engine, Bytes{1, 2, 3}, hash));
    EXPECT_EQ(server->sends, 1) << "sent once";
    EXPECT_EQ(server->lookups, c.lookups);
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << sent.error().errMsg;
      EXPECT_EQ(sent->value, hash);
      EXPECT_EQ(sent->backendIdx, 0);
      continue;
    }
    ASSERT_TRUE(sent.isErr());
    EXPECT_EQ(sent.error().errMsg, c.error);
  }
}

// ---- hedged reads ----------------------------------------------------------------------

using std::chrono::milliseconds;

// Whom a read is asked of too, and after how long, by the servers' answer
// times (in seconds; none: untimed) and scores: backend 0 is the chosen one
// of three.
TEST(Hedging, WhoIsAskedTooAndWhen) {
  struct Case {
    const char* name;
    std::array<std::optional<double>, 3> latency;
    bool explored;
    int64_t other;  // -1: no second request
    int64_t afterMs = 0;
    BackendCapability cap = BackendCapability::GetProof;
    int64_t penalised = -1;
    double factor = kDefaultHedgeFactor;
    int64_t avoid = -1;   // the server a second ask avoids
    bool ownTime = true;  // hedgeOnOwnTime
  };
  using C = BackendCapability;
  const std::nullopt_t untimed = std::nullopt;
  const Case cases[] = {
      {"chosen untimed: after the floor", {untimed, 0.002, 0.010}, false, 1, 50},
      {"chosen far slower", {10.0, 0.002, 0.010}, false, 1, 50},
      {"explored, about as fast", {0.005, 0.002, 0.010}, true, 1, 50},
      {"explored: three times the fastest", {0.5, 0.1, 0.2}, true, 1, 300},
      {"the fastest out of score: the next", {10.0, 0.002, 0.010}, false, 2, 50, C::GetProof, 1},
      // About as fast as the fastest, or the fastest itself: after three
      // times its own time, once it stalls.
      {"chosen about as fast", {0.005, 0.002, 0.010}, false, 1, 50},
      {"about as fast: three times its own", {0.1, 0.05, 0.2}, false, 1, 300},
      {"the fastest: three times its own", {0.04, 0.05, 0.2}, false, 1, 120},
      {"explored, the fastest itself", {0.04, 0.05, 0.2}, true, 1, 120},
      {"its own time, not asked for", {0.04, 0.05, 0.2}, false, -1, 0, C::GetProof, -1, kDefaultHedgeFactor, -1, false},
      // No other server timed yet: one of them after the untimed wait, or
      // sooner by the chosen one's own time.
      {"none timed yet", {untimed, untimed, untimed}, false, 1, 1000},
      {"no other server timed", {10.0, untimed, untimed}, true, 1, 1000},
      {"no other timed, the chosen fast", {0.1, untimed, untimed}, false, 1, 300},
      // A second ask avoids the server that answered wrong.
      {"avoiding the fastest", {0.5, 0.1, 0.2}, true, 2, 600, C::GetProof, -1, kDefaultHedgeFactor, 1},
      {"avoiding the only other", {0.5, 0.1, untimed}, true, -1, 0, C::ChainId, 2, kDefaultHedgeFactor, 1},
      {"a transaction", {10.0, 0.002, 0.010}, true, -1, 0, C::SendRawTransaction},
      {"hedging off", {10.0, 0.002, 0.010}, true, -1, 0, C::GetProof, -1, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = newEngine({});
    stoppedClock(*engine);
    for (int i = 0; i < 3; ++i) registerBackend(*engine, noBackend(), kAllExecutionCapabilities);
    for (size_t i = 0; i < 3; ++i) engine->servers[i].latency = c.latency[i];
    engine->hedgeFactor = c.factor;
    engine->hedgeOnOwnTime = c.ownTime;
    if (c.penalised >= 0) applyPenalty(*engine, ErrorTuple{EngineError::BackendFetchError, "down", c.penalised});
    auto plan = engine->hedgeFor(c.cap, Selection{0, c.explored}, c.avoid);
    ASSERT_EQ(plan.isSome(), c.other >= 0);
    if (!plan) continue;
    EXPECT_EQ(plan->backendIdx, c.other);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(plan->after).count(), c.afterMs);
    // Once due, the same server is asked, and rewarded as a selection is.
    const BackendScore before = engine->servers[static_cast<size_t>(c.other)].score;
    const auto asked = engine->chooseHedge(c.cap, 0, c.avoid);
    ASSERT_TRUE(asked.isSome());
    EXPECT_EQ(*asked, c.other);
    EXPECT_EQ(engine->servers[static_cast<size_t>(c.other)].score.quality, std::min<int64_t>(before.quality + 1, 1));
  }
  // A lone server has no one to be asked besides it.
  auto lone = newEngine({});
  registerBackend(*lone, noBackend(), kAllExecutionCapabilities);
  EXPECT_TRUE(lone->hedgeFor(BackendCapability::GetProof, Selection{0, true}).isNone());

  // Two equal servers, light reads in 20 ms and eth_getLogs in 400 ms: a
  // stall is judged against the same kind of call, so that neither is
  // asked of the other server while it takes its usual time. A kind not
  // yet timed goes by the time of all calls.
  auto mixed = newEngine({});
  stoppedClock(*mixed);
  for (int i = 0; i < 2; ++i) registerBackend(*mixed, noBackend(), kAllExecutionCapabilities);
  for (int64_t i = 0; i < 2; ++i) {
    for (int k = 0; k < 4; ++k) mixed->recordLatency(i, milliseconds(20), BackendCapability::GetProof);
    mixed->recordLatency(i, milliseconds(400), BackendCapability::GetLogs);
  }
  const auto afterMs = [&](BackendCapability cap) {
    auto plan = mixed->hedgeFor(cap, Selection{0, false});
    return plan ? std::chrono::duration_cast<milliseconds>(plan->after).count() : -1;
  };
  EXPECT_NEAR(static_cast<double>(afterMs(BackendCapability::GetLogs)), 1200, 1.0);
  EXPECT_NEAR(static_cast<double>(afterMs(BackendCapability::GetProof)), 60, 1.0);
  const double all = *mixed->servers[0].latency;
  EXPECT_GT(all, 0.1) << "the time of all calls, which a heavy read raised";
  EXPECT_NEAR(static_cast<double>(afterMs(BackendCapability::GetCode)), kDefaultHedgeFactor * all * 1000, 1.0);

  // While answers wait for room in the answer budget, no one is asked
  // beside a slow server: the request would wait behind them.
  auto two = newEngine({});
  registerBackend(*two, noBackend(), kAllExecutionCapabilities);
  registerBackend(*two, noBackend(), kAllExecutionCapabilities);
  two->servers[1].latency = 0.002;
  auto budget = orvane::makeRef<orvane::ByteBudget>(100);
  json_rpc::setAnswerBudget(budget);
  ASSERT_TRUE(budget->tryTake(100));
  auto waiting = budget->take(50);
  EXPECT_TRUE(two->chooseHedge(BackendCapability::GetProof, 0).isNone());
  budget->give(100);
  run(waiting);
  EXPECT_EQ(budget->waiting(), 0u);
  EXPECT_TRUE(two->chooseHedge(BackendCapability::GetProof, 0).isSome());
  json_rpc::setAnswerBudget({});
}

// Two servers whose scores move one step at a time, on the real clock: a
// slow one, untimed so that it is chosen first, and a quick one that has
// answered in a millisecond; a read is asked of the quick one too after
// 10 ms. Each call is recorded by server.
struct HedgeRig {
  FakeChainRef slow = std::make_shared<FakeChain>();
  FakeChainRef quick = std::make_shared<FakeChain>();
  EngineRef engine = newEngine({});
  std::shared_ptr<std::vector<int64_t>> asked = std::make_shared<std::vector<int64_t>>();

  HedgeRig(int slowMs, int quickMs = 0) {
    slow->delayMs = slowMs;
    quick->delayMs = quickMs;
    engine->availabilityScoreFunc = [](int64_t prev, ScoreDirection s) { return prev + static_cast<int64_t>(s); };
    engine->qualityScoreFunc = engine->availabilityScoreFunc;
    registerBackend(*engine, makeBackend(slow), kAllExecutionCapabilities);
    registerBackend(*engine, makeBackend(quick), kAllExecutionCapabilities);
    engine->servers[1].latency = 0.001;
    engine->hedgeFloor = milliseconds(10);
    engine->callDeadline = std::chrono::seconds(5);
    engine->rng.seed(7);  // a first selection that is not an exploration: the untimed server
  }
  // eth_chainId, answered `slowAnswer` by the slow server and `quickAnswer`
  // by the quick one.
  auto chainIds(uint64_t slowAnswer = 1, uint64_t quickAnswer = 1) {
    return [asked = asked, slow = engine->backends[0].get(), slowAnswer, quickAnswer](ExecutionApiBackend& b) {
      asked->push_back(&b == slow ? 0 : 1);
      return answering(b.eth_chainId(), &b == slow ? slowAnswer : quickAnswer);
    };
  }
  // `value` once `served` has come.
  static EngineFuture<UInt256> answering(EngineFuture<UInt256> served, uint64_t value) {
    auto got = co_await served;
    SVP_CO_TRY(got);
    co_return ok(UInt256(value));
  }
  // Runs the loop until `done`, failing after 20 s with what was awaited.
  void waitUntil(const std::function<bool()>& done, const char* what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "timed out waiting for " << what;
      run(orvane::sleepAsync(orvane::milliseconds(10)));
    }
  }
};

// Answers eth_chainId 1 only.
EngineResult<UInt256> onChainOne(Attributed<UInt256>& answer) {
  if (answer.value != UInt256(1))
    return results::err(verificationError("chain id " + uint256::toString(answer.value, 10)));
  return ok(answer.value);
}

// A slow server's read is answered by the quick one; the slow one is
// timed at once as slow as it was waited for, so that the next read goes
// to the quick one alone. Its call runs to its end, is timed, and is no
// failure of anyone's.
TEST(Hedging, ASlowServersReadIsAnsweredByTheFastestToo) {
  HedgeRig rig(1500);
  auto r = run(callBackend(rig.engine, BackendCapability::ChainId, rig.chainIds()));
  ASSERT_TRUE(r) << r.error().errMsg;
  EXPECT_EQ(r->backendIdx, 1);
  EXPECT_EQ(*rig.asked, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(rig.engine->servers[0].latency, 0.01);
  auto again = run(callBackend(rig.engine, BackendCapability::ChainId, rig.chainIds()));
  ASSERT_TRUE(again) << again.error().errMsg;
  EXPECT_EQ(*rig.asked, (std::vector<int64_t>{0, 1, 1}));
  rig.waitUntil([&] { return *rig.engine->servers[0].latency > 0.01; }, "the slow server's answer");
  EXPECT_GT(*rig.engine->servers[0].latency, 0.3);
  EXPECT_EQ(rig.engine->servers[0].score, (BackendScore{1, 1}));
  EXPECT_EQ(rig.engine->servers[1].score, (BackendScore{2, 2}));
}

// An answer that fails its check does not win: the other is awaited, and
// the liar pays once. When both fail, the read is asked once more, of the
// slow one (back by the selections' healing) alone: its hedge avoids the
// quick one, which answered wrong and pays for it. The slow one's second
// wrong answer is the step's, its owner's to pay for as any failed check;
// it has paid for its first.
TEST(Hedging, AnAnswerThatFailsItsCheckDoesNotWin) {
  {
    HedgeRig rig(300);
    auto r = run(callVerified(rig.engine, BackendCapability::ChainId, rig.chainIds(1, 5), onChainOne));
    ASSERT_TRUE(r) << r.error().errMsg;
    EXPECT_EQ(r->backendIdx, 0);
    EXPECT_EQ(r->value, UInt256(1));
    EXPECT_EQ(*rig.asked, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(rig.engine->servers[0].score, (BackendScore{1, 1}));
    EXPECT_EQ(rig.engine->servers[1].score, (BackendScore{1, -1}));
  }
  {
    HedgeRig rig(300);
    auto r = run(callVerified(rig.engine, BackendCapability::ChainId, rig.chainIds(7, 5), onChainOne));
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), (ErrorTuple{EngineError::VerificationError, "chain id 7", 0}));
    EXPECT_EQ(*rig.asked, (std::vector<int64_t>{0, 1, 0}));
    EXPECT_EQ(rig.engine->servers[0].score, (BackendScore{2, 1}));
    EXPECT_EQ(rig.engine->servers[1].score, (BackendScore{1, -1}));
    (void)penalized(*rig.engine, std::move(r));
    EXPECT_EQ(rig.engine->servers[0].score, (BackendScore{2, -1}));
  }
}

// The slow server's call left to run after the quick one won passes the
// deadline: its server pays for it once, and is timed at the deadline.
TEST(Hedging, ACallLeftRunningPaysForItsOwnFailure) {
  HedgeRig rig(60'000);
  rig.engine->callDeadline = milliseconds(300);
  auto r = run(callBackend(rig.engine, BackendCapability::GetCode,
                           [](ExecutionApiBackend& b) { return b.eth_getCode(Address{}, web3::blockId("latest")); }));
  ASSERT_TRUE(r) << r.error().errMsg;
  EXPECT_EQ(r->backendIdx, 1);
  // Timed at the 10 ms it was waited for, then at the deadline.
  rig.waitUntil([&] { return *rig.engine->servers[0].latency > 0.01; }, "the slow server's deadline");
  EXPECT_DOUBLE_EQ(*rig.engine->servers[0].latency, 0.7 * 0.01 + 0.3 * 0.3);
  EXPECT_EQ(rig.engine->servers[0].score, (BackendScore{-1, 0}));
  EXPECT_EQ(rig.engine->servers[1].score, (BackendScore{1, 1}));
}

// A read cancelled while both servers are asked cancels both calls: neither
// runs to its end (the slow one is timed only by the wait for it).
TEST(Hedging, ACancelledReadCancelsBothCalls) {
  HedgeRig rig(1000, 1000);
  auto reading = callBackend(rig.engine, BackendCapability::ChainId, rig.chainIds());
  rig.waitUntil([&] { return rig.asked->size() == 2; }, "the second request");
  orvane::cancelSoon(reading);
  rig.waitUntil([&] { return reading.finished(); }, "the cancelled read");
  EXPECT_TRUE(reading.cancelled());
  run(orvane::sleepAsync(orvane::milliseconds(1300)));
  EXPECT_EQ(rig.engine->servers[0].latency, 0.01);
  EXPECT_EQ(rig.engine->servers[1].latency, 0.001);
}

// An error object the server asked beside a slow one answered (the
// client's own error) is the read's answer when the slow one fails to
// answer: the client gets the object, and only the server that did not
// answer pays.

TEST(Hedging, AnErrorObjectOutranksAFailureToAnswer) {
  HedgeRig rig(0);
  auto r = run(callBackend(rig.engine, BackendCapability::GetProof,
                           [slow = rig.engine->backends[0].get()](ExecutionApiBackend& b) {
                             return &b == slow ? failAfter(40, "down") : errorObjectAfter(50);
                           }));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error().backendIdx, 1);
  EXPECT_EQ(r.error().errMsg, R"({"code":-32000,"message":"nonce too low"})");
  EXPECT_TRUE(r.error().rpcError());
  EXPECT_EQ(rig.engine->servers[0].score, (BackendScore{-1, 0}));
  EXPECT_EQ(rig.engine->servers[1].score, (BackendScore{1, 1}));
  EXPECT_EQ(outOfReachOf(*rig.engine), (std::vector<bool>{true, false}));
}

// The usually fastest server stalls on one read: the read is asked of the
// other too once it has taken a few times that server's own usual time,
// and the other's answer is the read's; the stalled call runs on and is
// timed.
TEST(Hedging, AFastServerThatStallsIsAskedBesideToo) {
  int stalled = 0;
  for (uint64_t seed = 0; seed < 4; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    auto engine = newEngine({});
    engine->rng.seed(seed);
    for (int i = 0; i < 2; ++i) registerBackend(*engine, noBackend(), kAllExecutionCapabilities);
    engine->servers[0].latency = 0.001;
    engine->servers[1].latency = 0.02;
    engine->hedgeFloor = milliseconds(10);
    engine->callDeadline = std::chrono::seconds(10);
    auto order = std::make_shared<std::vector<int64_t>>();
    auto call = [&engine, order](ExecutionApiBackend& b) -> EngineFuture<UInt256> {
      const int64_t i = engine->backends[0].get() == &b ? 0 : 1;
      order->push_back(i);
      if (i == 1) return b.eth_chainId();
      return [](EngineFuture<UInt256> answer) -> EngineFuture<UInt256> {
        co_await orvane::sleepAsync(orvane::milliseconds(1000));
        co_return co_await answer;
      }(b.eth_chainId());
    };
    auto r = run(callBackend(engine, BackendCapability::GetProof, call));
    ASSERT_TRUE(r) << r.error().errMsg;
    if (order->front() != 0) continue;
    ++stalled;
    EXPECT_EQ(*order, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(r->backendIdx, 1);
    waitFor([&] { return *engine->servers[0].latency > 0.1; }, "the stalled call's end");
  }
  EXPECT_GT(stalled, 0) << "no seed asked the fast server first";
}

// While no server has been timed (at start), a read whose first server
// does not answer is asked of another after the untimed wait, of beacon
// servers as of execution servers: the other's answer is the read's, both
// calls in flight at once.
TEST(Hedging, AtStartASecondServerIsAskedAfterAShortWait) {
  for (const BackendKind kind : {BackendKind::Beacon, BackendKind::Execution}) {
    SCOPED_TRACE(kind == BackendKind::Beacon ? "beacon" : "execution");
    auto registry = std::make_shared<BackendRegistry<ExecutionApiBackend>>(kind);
    registry->add(std::make_shared<NamedServer>("http://a:1"), kAllExecutionCapabilities);
    registry->add(std::make_shared<NamedServer>("http://b:1"), kAllExecutionCapabilities);
    registry->untimedHedgeAfter = milliseconds(50);
    registry->callDeadline = std::chrono::seconds(10);
    auto order = std::make_shared<std::vector<int64_t>>();
    auto live = std::make_shared<int>(0);
    auto peak = std::make_shared<int>(0);
    auto call = [&registry, order, live, peak](ExecutionApiBackend& b) -> EngineFuture<UInt256> {
      order->push_back(registry->backends[0].get() == &b ? 0 : 1);
      *peak = std::max(*peak, ++*live);
      return [](EngineFuture<UInt256> calling, std::shared_ptr<int> live) -> EngineFuture<UInt256> {
        auto got = co_await calling;
        --*live;
        co_return got;
      }(order->size() == 1 ? failAfter(1000, "hung") : b.eth_chainId(), live);
    };
    auto r = run(callBackend(registry, BackendCapability::ChainId, call));
    ASSERT_TRUE(r) << r.error().errMsg;
    ASSERT_EQ(order->size(), 2u);
    EXPECT_EQ(r->backendIdx, (*order)[1]);
    EXPECT_EQ(*peak, 2) << "the second server asked only once the first had failed";
    waitFor([&] { return *live == 0; }, "the hung call's end");
  }
}

// A fast server that answers the first ask of each read wrong, beside a
// slower honest one: the second ask goes to the honest one alone (its hedge
// avoids the server that answered wrong), and the liar pays for its wrong
// answer, which no answer of its own redeemed.
TEST(Hedging, TheSecondAskAvoidsTheServerThatAnsweredWrong) {
  int liarFirst = 0;
  for (uint64_t seed = 0; seed < 6; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    auto engine = countingEngine(2);
    engine->now = [] { return std::chrono::steady_clock::now(); };
    engine->rng.seed(seed);
    engine->servers[0].latency = 0.001;
    engine->servers[1].latency = 0.05;
    engine->hedgeFloor = milliseconds(10);
    engine->reaskAfter = milliseconds(1);
    engine->callDeadline = std::chrono::seconds(10);
    auto order = std::make_shared<std::vector<int64_t>>();
    auto call = [&engine, order](ExecutionApiBackend& b) -> EngineFuture<UInt256> {
      const int64_t i = engine->backends[0].get() == &b ? 0 : 1;
      const bool firstAsk = order->empty();
      order->push_back(i);
      if (i == 0) return [](uint64_t v) -> EngineFuture<UInt256> { co_return ok(UInt256(v)); }(firstAsk ? 7 : 1);
      return [](EngineFuture<UInt256> answer) -> EngineFuture<UInt256> {
        co_await orvane::sleepAsync(orvane::milliseconds(50));
        co_return co_await answer;
      }(b.eth_chainId());
    };
    auto r = run(callVerified(engine, BackendCapability::GetProof, call, onChainOne));
    ASSERT_TRUE(r) << r.error().errMsg;
    // A call left running ends before the engine does.
    run(orvane::sleepAsync(orvane::milliseconds(100)));
    if (order->front() != 0) continue;
    ++liarFirst;
    EXPECT_EQ(*order, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(r->backendIdx, 1);
    EXPECT_EQ(engine->servers[0].score, (BackendScore{1, -1})) << "the liar rewarded once, paid once";
  }
  EXPECT_GT(liarFirst, 0) << "no seed asked the liar first";
}

// A read whose answer fails its check is asked once more before it fails
// or its server pays: a right second answer of the same server costs it
// nothing; a second wrong one is the read's error, paid for once; of two
// servers, the second ask goes to the other, and the one that answered
// wrong pays. A transaction is asked once.
TEST(CallStep, AnAnswerThatFailsItsCheckIsAskedOnceMore) {
  struct Case {
    const char* name;
    const char* answers;  // per server, its answers in order: 'y' right, 'n' wrong
    int64_t answeredBy;   // -1: the read fails
    std::vector<int> asks;
    std::vector<BackendScore> after;  // once the owner has paid for a failure
    BackendCapability cap = BackendCapability::GetProof;
  };
  const Case cases[] = {
      {"right the second time", "ny", 0, {2}, {{2, 2}}},
      {"wrong twice: paid twice", "nn", -1, {2}, {{2, -2}}},
      {"a transaction", "ny", -1, {1}, {{1, -1}}, BackendCapability::SendRawTransaction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = countingEngine(1);
    engine->reaskAfter = std::chrono::milliseconds(1);
    auto asks = std::make_shared<int>(0);
    const std::string answers = c.answers;
    auto call = [asks, answers](ExecutionApiBackend&) -> EngineFuture<UInt256> {
      const char a = answers[static_cast<size_t>(std::min<int>(*asks, static_cast<int>(answers.size()) - 1))];
      ++*asks;
      return [](uint64_t v) -> EngineFuture<UInt256> { co_return ok(UInt256(v)); }(a == 'y' ? 1 : 7);
    };
    auto r = run(callVerified(engine, c.cap, call, onChainOne));
    EXPECT_EQ(*asks, c.asks[0]);
    if (c.answeredBy >= 0) {
      ASSERT_TRUE(r) << r.error().errMsg;
      EXPECT_EQ(r->backendIdx, c.answeredBy);
    } else {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), (ErrorTuple{EngineError::VerificationError, "chain id 7", 0}));
      (void)penalized(*engine, std::move(r));
    }
    EXPECT_EQ(engine->servers[0].score, c.after[0]);
  }
  // Of two servers, the one that answered wrong first pays; the other's
  // answer is the read's.
  int liarFirst = 0;
  for (uint64_t seed = 0; seed < 8; ++seed) {
    SCOPED_TRACE(::testing::Message() << "two servers, seed " << seed);
    auto engine = countingEngine(2);
    engine->reaskAfter = std::chrono::milliseconds(1);
    engine->rng.seed(seed);
    auto order = std::make_shared<std::vector<int64_t>>();
    auto call = [&engine, order](ExecutionApiBackend& b) -> EngineFuture<UInt256> {
      const int64_t i = engine->backends[0].get() == &b ? 0 : 1;
      order->push_back(i);
      return [](uint64_t v) -> EngineFuture<UInt256> { co_return ok(UInt256(v)); }(i == 0 ? 7 : 1);
    };
    auto r = run(callVerified(engine, BackendCapability::GetProof, call, onChainOne));
    ASSERT_TRUE(r) << r.error().errMsg;
    EXPECT_EQ(r->backendIdx, 1);
    if (order->front() != 0) continue;
    ++liarFirst;
    EXPECT_EQ(*order, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(engine->servers[0].score, (BackendScore{1, -1}));
  }
  EXPECT_GT(liarFirst, 0) << "no seed asked the liar first";
}

// ---- what each outcome is ------------------------------------------------------

// A lone server that holds one read past the deadline while it answers
// the others: that read's failure alone, told of the deadline and the
// option that sets it, the server logged by its URL and still in reach, and
// every read beside it answered. Only a server that answered nothing since
// its failed call began is out of reach; its test is then a call of its
// own, never a copy of the read, so that the read held again holds no
// other read up.
TEST(CallStep, AReadPastItsDeadlineTakesItsServerFromNoOne) {
  auto engine = newEngine({});
  engine->callDeadline = milliseconds(100);
  registerBackend(*engine, std::make_shared<NamedServer>("http://a:1"), kAllExecutionCapabilities);
  const auto held = [](ExecutionApiBackend&) { return failAfter(60'000, "never"); };
  const auto other = [](ExecutionApiBackend& b) { return b.eth_chainId(); };
  const ErrorTuple deadline{EngineError::BackendFetchError, "no answer within 100 ms (--backend-timeout)", 0};
  const auto othersBeside = [&](EngineFuture<Attributed<UInt256>>& reading) {
    int answered = 0;
    while (!reading.finished()) {
      auto r = run(callBackend(engine, BackendCapability::GetProof, other));
      EXPECT_TRUE(r) << r.error().errMsg;
      if (r) ++answered;
      run(orvane::sleepAsync(orvane::milliseconds(10)));
    }
    return answered;
  };

  std::string log;
  int answered = 0;
  EngineResult<Attributed<UInt256>> got = results::err(ErrorTuple{});
  log = svptest::captureFd(STDOUT_FILENO, [&] {
    auto reading = callBackend(engine, BackendCapability::GetProof, held);
    answered = othersBeside(reading);
    got = run(reading);
  });
  ASSERT_TRUE(got.isErr());
  EXPECT_EQ(got.error(), deadline);
  EXPECT_GT(answered, 0);
  EXPECT_FALSE(engine->servers[0].outOfReach) << "out of reach while it answered the other reads";
  EXPECT_NE(log.find("Execution server unreachable"), std::string::npos) << log;
  EXPECT_NE(log.find("url=http://a:1 err=\"no answer within 100 ms (--backend-timeout)\""), std::string::npos) << log;

  // Held with nothing answered meanwhile: out of reach, and the read told
  // as one no server answers.
  auto alone = run(callBackend(engine, BackendCapability::GetProof, held));
  ASSERT_TRUE(alone.isErr());
  EXPECT_EQ(alone.error().errMsg,
            "every execution server is out of reach or set aside for now: http://a:1: " + deadline.errMsg);
  EXPECT_TRUE(engine->servers[0].outOfReach);

  // The held read again: its server's test is its chain id, which it
  // answers; the read is asked and held again, and the reads beside it are
  // answered meanwhile.
  auto again = callBackend(engine, BackendCapability::GetProof, held);
  EXPECT_GT(othersBeside(again), 0);
  auto heldAgain = run(again);
  ASSERT_TRUE(heldAgain.isErr());
  EXPECT_EQ(heldAgain.error(), deadline);
  EXPECT_FALSE(engine->servers[0].outOfReach);
}

// The error objects that are the server's state, not the client's: a rate
// limit (its words ahead of a plan's), its passing state (an internal
// error, a timeout), a limit of this one request (a range, a size, a count:
// another server's may be larger, and the method stays asked of it), a
// method it does not serve or not on its key's plan, a block or state it
// does not have. Beside a good server the read is the good one's; alone,
// the client gets the server's own words. A method not served is not asked
// of that server for a while, whatever the other calls; a rate-limited
// server pays as one that did not answer, and stays in reach. The
// client's own errors (a revert, invalid params, a nonce too low) are the
// read's answer as the server gave them.
TEST(CallStep, ErrorObjectsThatAreTheServersState) {
  struct Case {
    const char* name;
    int64_t code;
    const char* message;
    CallOutcome outcome;
  };
  using O = CallOutcome;
  const Case cases[] = {
      {"rate limit", -32005, "daily request count exceeded, request rate limited", O::RateLimited},
      {"rate limit, an HTTP code", 429, "Too many requests", O::RateLimited},
      {"rate limit, in words", -32000, "Your app has exceeded its compute units per second capacity", O::RateLimited},
      {"method not found", -32601, "the method eth_getProof does not exist/is not available", O::NotServed},
      {"method not supported", -32004, "Method not supported", O::NotServed},
      {"a plan's limit", -32002, "eth_getProof is not available on the Free tier - upgrade to Growth", O::NotServed},
      {"a plan's limit, -32000", -32000, "eth_getProof is unsupported for this key", O::NotServed},
      {"no such block", -32000, "header not found", O::Lacking},
      {"no such block, Besu's", -39001, "Unknown block", O::Lacking},
      {"no such block named by hash, geth's", -32000, "header for hash not found", O::Lacking},
      {"no such block, in other words", -32000, "block not found", O::Lacking},
      {"a revert whose reason says unknown block", 3, "execution reverted: unknown block", O::ClientError},
      {"a nonce too low", -32000, "nonce too low", O::ClientError},
      {"a revert", 3, "execution reverted", O::ClientError},
      {"invalid params", -32602, "invalid argument 0: hex string without 0x prefix", O::ClientError},
      {"a rate limit naming a plan", -32007,
       "10/second request limit reached - reduce calls per second or upgrade your account", O::RateLimited},
      {"a request limit, -32011", -32011, "request limit reached", O::RateLimited},
      {"an internal error", -32603, "Internal error", O::Passing},
      {"a request timed out", -32002, "request timed out", O::Passing},
      {"a limit of the client's query", -32005, "query returned more than 10000 results", O::RequestLimit},
      {"a block range", -32000, "exceed maximum block range: 20", O::RequestLimit},
      {"an answer's size", -32602, "Log response size exceeded.", O::RequestLimit},
      {"a plan's limit of one request", -32600,
       "Under the Free tier plan, you can make eth_getLogs requests with up to a 10 block range", O::RequestLimit},
      {"state a full node no longer keeps", -32000,
       "missing trie node 2e6e1c6a7d0a5d4c (path ) state 0x2e6e1c6a is not available", O::Lacking},
      {"a revert whose reason says capacity", 3, "execution reverted: vault capacity reached", O::ClientError},
      {"a revert whose reason says quota", -32000, "execution reverted: mint quota exceeded", O::ClientError},
  };
  const auto objectOf = [](const Case& c) {
    ErrorTuple e{EngineError::BackendDecodingError,
                 "{\"code\":" + std::to_string(c.code) + ",\"message\":\"" + c.message + "\"}"};
    e.setRpcError(results::some(RpcErrorObject{c.code, c.message, ""}));
    return e;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ErrorTuple object = objectOf(c);
    EXPECT_EQ(outcomeOf(object, BackendCapability::GetProof), c.outcome);
    const bool serversState = c.outcome != O::ClientError;

    // Beside a good server, in either order.
    bool stateFirst = false;
    for (uint64_t seed = 0; seed < 8; ++seed) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed);
      auto engine = newEngine({});
      auto now = stoppedClock(*engine);
      engine->rng.seed(seed);
      registerBackend(*engine, std::make_shared<NamedServer>("http://a:1"), kAllExecutionCapabilities);
      registerBackend(*engine, std::make_shared<NamedServer>("http://b:1"), kAllExecutionCapabilities);
      auto order = std::make_shared<std::vector<size_t>>();  // the servers in the order asked
      auto call = [&engine, order, object](ExecutionApiBackend& b) -> EngineFuture<UInt256> {
        const size_t i = engine->backends[0].get() == &b ? 0 : 1;
        order->push_back(i);
        if (i == 1) return b.eth_chainId();
        return [](ErrorTuple e) -> EngineFuture<UInt256> { co_return results::err(std::move(e)); }(object);
      };
      auto r = run(callBackend(engine, BackendCapability::GetProof, call));
      if (order->front() != 0) continue;  // the good server answered
      stateFirst = true;
      if (!serversState) {
        ASSERT_TRUE(r.isErr());
        EXPECT_EQ(*order, std::vector<size_t>{0});
        EXPECT_EQ(r.error().rpcError(), object.rpcError());
        EXPECT_EQ(r.error().backendIdx, 0);
        EXPECT_EQ(engine->servers[0].score, (BackendScore{1, 1})) << "the client's error costs the server nothing";
        continue;
      }
      ASSERT_TRUE(r) << r.error().errMsg;
      EXPECT_EQ(r->backendIdx, 1);
      EXPECT_FALSE(engine->servers[0].outOfReach);
      if (c.outcome == O::RateLimited || c.outcome == O::Passing) {
        EXPECT_LT(engine->servers[0].score.availability, 0) << "paid as unanswered";
      }
      if (c.outcome == O::RequestLimit) {
        EXPECT_EQ(engine->servers[0].score, (BackendScore{1, 1})) << "a limit of one request costs the server nothing";
      }
      if (c.outcome != O::NotServed) continue;
      // Not asked it again for a while; another method still is.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(run(callBackend(engine, BackendCapability::GetProof, call)));
      EXPECT_EQ(std::count(order->begin(), order->end(), 0), 1);
      auto code = engine->select(BackendCapability::GetCode, 1);
      ASSERT_TRUE(code) << code.error().errMsg;
      EXPECT_EQ(*code, 0);
      *now += engine->methodAsideFor;
      auto proof = engine->select(BackendCapability::GetProof, 1);
      ASSERT_TRUE(proof) << proof.error().errMsg;
      EXPECT_EQ(*proof, 0);
    }
    EXPECT_TRUE(stateFirst) << "no seed asked the server with the object first";

    // Alone: the server's own words; of state it has pruned, followed by
    // where such state is found.
    RpcErrorObject told = object.rpcError().get();
    if (serverLacksState(object))
      told.message +=
          " (a full node keeps recent state only: older state needs an archive server, given as "
          "--archive-url)";
    auto lone = newEngine({});
    stoppedClock(*lone);
    registerBackend(*lone, std::make_shared<NamedServer>("http://a:1"), kAllExecutionCapabilities);
    auto refuse = [object](ExecutionApiBackend&) {
      return [](ErrorTuple e) -> EngineFuture<UInt256> { co_return results::err(std::move(e)); }(object);
    };
    auto r = run(callBackend(lone, BackendCapability::GetProof, refuse));
    ASSERT_TRUE(r.isErr());
    ASSERT_TRUE(r.error().rpcError());
    EXPECT_EQ(r.error().rpcError().get(), told);
    EXPECT_EQ(r.error().backendIdx, 0);
    EXPECT_FALSE(lone->servers[0].outOfReach);
    if (c.outcome == O::NotServed) {
      auto next = run(callBackend(lone, BackendCapability::GetProof, refuse));
      ASSERT_TRUE(next.isErr());
      EXPECT_EQ(next.error().errMsg, std::string("every execution server is out of reach or set aside for now: ") +
                                         "http://a:1 does not serve eth_getProof: " + c.message);
    } else {
      auto next = run(callBackend(lone, BackendCapability::GetProof, refuse));
      ASSERT_TRUE(next.isErr());
      ASSERT_TRUE(next.error().rpcError());
      EXPECT_EQ(next.error().rpcError().get(), told) << "asked again, in its own words";
    }
  }
}

// An HTTP 429 is the server's answer that it is rate limited, as its error
// object would be: a lone server stays in reach, asked again on the next
// read, its words the read's text; asked to be left alone longer than the
// cap, it is not asked until the cap has passed, and the text says the
// wait asked and the wait kept.
TEST(CallStep, AStatus429LeavesALoneServerInReach) {
  const std::string kept =
      std::string(kNoEligibleExecution) +
      ": http://a:1: HTTP 429 Too Many Requests: slow down (Retry-After: 1000000000s asked, 5m kept)";
  for (const bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "Retry-After: 1000000000" : "no Retry-After");
    auto lone = newEngine({});
    stoppedClock(*lone);
    registerBackend(*lone, std::make_shared<NamedServer>("http://a:1"), kAllExecutionCapabilities);
    const ErrorTuple limited =
        httpStatusFailure(429, "Too Many Requests", "slow down",
                          waits ? results::some(std::chrono::seconds(1'000'000'000)) : results::none());
    EXPECT_EQ(outcomeOf(limited, BackendCapability::GetProof), CallOutcome::RateLimited);
    auto asked = std::make_shared<int>(0);
    auto refuse = [limited, asked](ExecutionApiBackend&) {
      ++*asked;
      return [](ErrorTuple e) -> EngineFuture<UInt256> { co_return results::err(std::move(e)); }(limited);
    };
    for (int read = 0; read < 2; ++read) {
      auto r = run(callBackend(lone, BackendCapability::GetProof, refuse));
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error().errMsg, waits ? kept : "HTTP 429 Too Many Requests: slow down") << read;
      EXPECT_FALSE(lone->servers[0].outOfReach) << read;
    }
    EXPECT_EQ(*asked, waits ? 1 : 2);
  }
}

// A server's Retry-After (HTTP 429 or 503) leaves it unasked, untested and
// unhedged to until that time has passed, capped at kRetryAfterCap, of
// execution and beacon servers alike; the every-server text says so.
TEST(Selection, ARetryAfterIsHeededUpToItsCap) {
  for (const BackendKind kind : {BackendKind::Execution, BackendKind::Beacon}) {
    for (const int64_t asked : {5, 86'400}) {
      SCOPED_TRACE(::testing::Message() << (kind == BackendKind::Beacon ? "beacon" : "execution") << ", " << asked
                                        << " s asked");
      auto registry = std::make_shared<BackendRegistry<ExecutionApiBackend>>(kind);
      auto now = std::make_shared<std::chrono::steady_clock::time_point>();
      registry->now = [now] { return *now; };
      registry->add(std::make_shared<NamedServer>("http://a:1"), kAllExecutionCapabilities);
      registry->add(std::make_shared<NamedServer>("http://b:1"), kAllExecutionCapabilities);
      ErrorTuple busy = httpStatusFailure(429, "Too Many Requests", "", results::some(std::chrono::seconds(asked)));
      busy.backendIdx = 0;
      registry->penalize(busy);
      const int64_t waits = std::min<int64_t>(asked, kRetryAfterCap.count());
      // Its failure as it said it, with the wait it asked for and, past the
      // cap, the wait kept.
      const std::string why = std::string("http://a:1: HTTP 429 Too Many Requests (Retry-After: ") +
                              (asked == 5 ? "5s)" : "86400s asked, 5m kept)");
      // Heal the scores fully meanwhile: only the wait keeps it out.
      *now += std::chrono::seconds(waits) - std::chrono::milliseconds(1);
      for (int i = 0; i < 20; ++i) EXPECT_EQ(*registry->select(BackendCapability::GetProof), 1);
      EXPECT_TRUE(registry->testable(BackendCapability::GetProof, {}).empty());
      registry->servers[0].latency = 0.001;
      registry->servers[1].latency = 0.1;
      EXPECT_TRUE(registry->chooseHedge(BackendCapability::GetProof, 1).isNone());
      // What the every-server text says of it.
      EXPECT_EQ(registry->asideFor(0, BackendCapability::GetProof, nullptr), why);
      *now += std::chrono::milliseconds(1);
      EXPECT_EQ(registry->asideFor(0, BackendCapability::GetProof, nullptr), "");
      if (kind == BackendKind::Execution) {
        EXPECT_EQ(registry->testable(BackendCapability::GetProof, {}), std::vector<int64_t>{0});
      } else {
        EXPECT_EQ(*registry->select(BackendCapability::GetProof, 1), 0);
      }
    }
  }
}

// A transaction whose request was never written (its connection refused)
// goes to the next server; one that may have been sent is not sent again.
// What marks it never written for real (a refused connect, a connect or a
// TLS handshake cut at the deadline) is tested over the HTTP backend
// (backend_test.cpp).
TEST(CallStep, ATransactionNeverSentGoesToTheNextServer) {
  for (const bool unsent : {true, false}) {
    SCOPED_TRACE(unsent ? "never sent" : "may have been sent");
    auto engine = newEngine({});
    stoppedClock(*engine);
    registerBackend(*engine, std::make_shared<NamedServer>("http://a:1"), kAllExecutionCapabilities);
    registerBackend(*engine, std::make_shared<NamedServer>("http://b:1"), kAllExecutionCapabilities);
    auto sentTo = std::make_shared<std::vector<int64_t>>();
    auto send = [&engine, sentTo, unsent](ExecutionApiBackend& b) -> EngineFuture<UInt256> {
      sentTo->push_back(engine->backends[0].get() == &b ? 0 : 1);
      if (sentTo->size() > 1) return b.eth_chainId();
      return [](bool unsent) -> EngineFuture<UInt256> {
        ErrorTuple e{EngineError::BackendFetchError, "Could not connect to remote host: (111) Connection refused"};
        if (unsent) e.cause = FailureCause::Unsent;
        co_return results::err(std::move(e));
      }(unsent);
    };
    auto r = run(callBackend(engine, BackendCapability::SendRawTransaction, send));
    if (!unsent) {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(sentTo->size(), 1u) << "sent twice";
      continue;
    }
    ASSERT_TRUE(r) << r.error().errMsg;
    ASSERT_EQ(sentTo->size(), 2u);
    EXPECT_NE((*sentTo)[0], (*sentTo)[1]);
    EXPECT_EQ(r->backendIdx, (*sentTo)[1]);
  }
}

// ---- walks ----------------------------------------------------------------------------

// `n` blocks from block `first`, whose parent is the zero hash, each
// header given its fields by `shape`.
struct SyntheticChain {
  FakeChainRef chain = std::make_shared<FakeChain>();
  std::vector<Header> headers;
  explicit SyntheticChain(uint64_t n, uint64_t first = 0, const std::function<void(Header&)>& shape = {}) {
    Hash32 parent;
    for (uint64_t i = first; i < first + n; ++i) {
      headers.push_back(headerAt(i, parent));
      if (shape) shape(headers.back());
      chain->addBlock(toBlockObject(headers.back()));
      parent = chain->block(i).hash;
    }
  }
  EngineRef engine(RpcVerificationEngineConf conf = {}) {
    auto e = newEngine(conf);
    registerBackend(*e, makeBackend(chain), kAllExecutionCapabilities);
    e->headerStore->latestHash = ok(chain->block(chain->tip()).hash);
    return e;
  }
};

TEST(BlockWalk, LimitsAndBatches) {
  SyntheticChain s(1102);
  const uint64_t tip = s.chain->tip();
  {
    auto engine = s.engine();
    auto h = run(getVerifiedHeader(engine, web3::blockId(tip - 1000), results::none()));
    ASSERT_TRUE(h) << h.error().errMsg;
    EXPECT_EQ(hashOfHeader(*h), s.chain->block(tip - 1000).hash);
    auto far = run(getVerifiedHeader(engine, web3::blockId(tip - 1001), results::none()));
    ASSERT_TRUE(far.isErr());
    EXPECT_EQ(far.error().errType, EngineError::FrontendError);
    EXPECT_EQ(far.error().errMsg, "Cannot query more than 1000 to verify the chain for the requested block");
    EXPECT_EQ(far.error().rpcError().get().code, kLimitExceededCode);
  }
  struct Case {
    uint64_t parallel, distance;
    int downloads;
  };
  for (const Case c : {Case{10, 26, 25}, Case{0, 4, 3}}) {
    RpcVerificationEngineConf conf;
    conf.parallelBlockDownloads = c.parallel;
    auto engine = s.engine(conf);
    s.chain->calls.clear();
    auto h = run(getVerifiedHeader(engine, web3::blockId(tip - c.distance), results::none()));
    ASSERT_TRUE(h) << h.error().errMsg;
    // the anchor by hash, the walk's downloads, the target by number
    EXPECT_EQ(s.chain->calls["eth_getBlockByNumber"], c.downloads + 1);
    EXPECT_EQ(s.chain->calls["eth_getBlockByHash"], 1);
  }
  // A lone server out of reach: the walk tests it (its chain id), and asks
  // it for the batch once it answers.
  {
    auto engine = s.engine();
    applyPenalty(*engine, ErrorTuple{EngineError::BackendFetchError, "down", 0});
    ASSERT_TRUE(engine->select(BackendCapability::GetBlockByNumber).isErr());
    auto walked = run(walkBlocks(engine, tip, tip - 4, s.chain->block(tip - 1).hash, HeaderTrust::None));
    ASSERT_TRUE(walked) << walked.error().errMsg;
    EXPECT_EQ(*walked, s.chain->block(tip - 4).hash);
    EXPECT_FALSE(engine->servers[0].outOfReach);
    EXPECT_FALSE(engine->servers[0].underTest);
  }
  auto engine = s.engine();
  auto same = run(walkBlocks(engine, 100, 99, s.chain->block(99).hash, HeaderTrust::None));
  EXPECT_EQ(*same, s.chain->block(99).hash);
  auto notOlder = run(walkBlocks(engine, 100, 100, s.chain->block(99).hash, HeaderTrust::None));
  EXPECT_EQ(notOlder.error().errMsg, "the block walk target is not older than the walk source");
}

// A server of a walk's batches, named as the log names it, whose batches
// (and its chain id, a test of it while it is out of reach) are held until
// the test releases them when `holding`; counts those in flight.
struct WalkServer : ChainBackend {
  WalkServer(std::string name, FakeChainRef chain) : ChainBackend(std::move(chain)), name(std::move(name)) {}
  std::string name;
  bool holding = false;
  orvane::Ref<orvane::AsyncEvent> released = orvane::newAsyncEvent();
  std::shared_ptr<int> inFlight = std::make_shared<int>(0);
  std::string logName() const override { return name; }
  EngineFuture<std::vector<BlockObjectRef>> getBlocks(std::vector<RtBlockIdentifier> ids, bool full) override {
    return held(ChainBackend::getBlocks(std::move(ids), full), holding ? released : orvane::Ref<orvane::AsyncEvent>(),
                inFlight);
  }
  EngineFuture<UInt256> eth_chainId() override {
    return held(ChainBackend::eth_chainId(), holding ? released : orvane::Ref<orvane::AsyncEvent>(), inFlight);
  }
  template <class T>
  static EngineFuture<T> held(EngineFuture<T> answering, orvane::Ref<orvane::AsyncEvent> until,
                              std::shared_ptr<int> inFlight) {
    struct Counted {
      std::shared_ptr<int> n;
      ~Counted() { --*n; }
    } counted{inFlight};
    ++*inFlight;
    auto blocks = co_await answering;
    if (until) co_await until->wait();
    co_return blocks;
  }
};

// A walk's batches go through the call step as any read. Beside a good
// server, one that holds its batches does not hold the walk: the untimed
// one, chosen first, is not awaited once the good one has been asked too,
// and the walk ends while its batch is still in flight. With every server
// out of reach, the walk tests them and fails at once with the
// every-server text, as a read does; they answer their tests later and are
// used again.
TEST(BlockWalk, BatchesGoThroughTheCallStep) {
  SyntheticChain s(100);
  const uint64_t tip = s.chain->tip();
  int heldFirst = 0;
  for (uint64_t seed = 0; seed < 4; ++seed) {
    SCOPED_TRACE(seed);
    auto engine = newEngine({});
    auto slow = std::make_shared<WalkServer>("http://a:1", s.chain);
    auto good = std::make_shared<WalkServer>("http://b:1", s.chain);
    slow->holding = true;
    registerBackend(*engine, slow, kAllExecutionCapabilities);
    registerBackend(*engine, good, kAllExecutionCapabilities);
    engine->callDeadline = std::chrono::seconds(10);
    engine->servers[1].latency = 0.001;
    engine->rng.seed(seed);
    auto walking = walkBlocks(engine, tip, tip - 60, s.chain->block(tip - 1).hash, HeaderTrust::None);
    // The held batch is answered only once released, after this wait, and
    // cut at the 10-s deadline after it: a walk that waits for it does not
    // end here, however loaded the machine.
    ASSERT_TRUE(run(orvane::withTimeout(walking, orvane::seconds(8))))
        << "the walk waited for the server that holds its batch";
    auto walked = walking.read();
    ASSERT_TRUE(walked) << walked.error().errMsg;
    EXPECT_EQ(*walked, s.chain->block(tip - 60).hash);
    if (*slow->inFlight > 0) ++heldFirst;
    slow->released->fire();
    waitFor([&] { return *slow->inFlight == 0; }, "the held batch");
  }
  EXPECT_GT(heldFirst, 0) << "no seed asked the holding server first";

  auto engine = newEngine({});
  std::vector<std::shared_ptr<WalkServer>> servers;
  for (const char* name : {"http://a:1", "http://b:1"}) {
    servers.push_back(std::make_shared<WalkServer>(name, s.chain));
    servers.back()->holding = true;
    registerBackend(*engine, servers.back(), kAllExecutionCapabilities);
  }
  engine->callDeadline = std::chrono::seconds(10);
  engine->testWait = std::chrono::milliseconds(20);
  for (int64_t i = 0; i < 2; ++i)
    applyPenalty(*engine, ErrorTuple{EngineError::BackendFetchError, "no answer within 10 s", i});
  auto walking = walkBlocks(engine, tip, tip - 60, s.chain->block(tip - 1).hash, HeaderTrust::None);
  ASSERT_TRUE(run(orvane::withTimeout(walking, orvane::seconds(8)))) << "the walk waited for a server out of reach";
  auto walked = walking.read();
  ASSERT_TRUE(walked.isErr());
  EXPECT_EQ(walked.error(), (ErrorTuple{EngineError::BackendError,
                                        "every execution server is out of reach or set aside for now: http://a:1: no "
                                        "answer within 10 s; http://b:1: no answer within 10 s"}));
  EXPECT_EQ(*servers[0]->inFlight + *servers[1]->inFlight, 2) << "each tested once";
  for (auto& server : servers) server->released->fire();
  // The tests end a turn of the loop after their calls do.
  waitFor([&] { return !engine->servers[0].underTest && !engine->servers[1].underTest; }, "the tests' answers");
  EXPECT_EQ(outOfReachOf(*engine), std::vector<bool>(2, false));
}

// Walks at once through a header store smaller than they are: the
// finalized headers one walk found stored, and so did not download, stay
// with it until it ends, whatever the other walks push out of the store
// meanwhile.
TEST(BlockWalk, ConcurrentWalksKeepTheHeadersTheyFound) {
  SyntheticChain s(300);
  RpcVerificationEngineConf conf;
  conf.headerStoreLen = 8;
  auto engine = s.engine(conf);
  s.chain->delayMs = 1;
  struct Walk {
    uint64_t from, to;
  };
  // The first and the last cross the stored range; the others fill the store.
  const std::vector<Walk> walks = {{150, 60}, {290, 200}, {205, 150}, {120, 20}, {280, 190}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (uint64_t n = 193; n < 200; ++n)
      engine->headerStore->put(s.headers[n], s.chain->block(n).hash, HeaderTrust::Finalized);
    std::vector<EngineFuture<Hash32>> running;
    for (const Walk& w : walks)
      running.push_back(walkBlocks(engine, w.from, w.to, s.chain->block(w.from - 1).hash, HeaderTrust::None));
    for (size_t i = 0; i < walks.size(); ++i) {
      auto r = run(running[i]);
      ASSERT_TRUE(r) << walks[i].from << ": " << r.error().errMsg;
      EXPECT_EQ(*r, s.chain->block(walks[i].to).hash);
    }
  }
}

TEST(BlockWalk, ForeignBlocksAreRefused) {
  SyntheticChain s(40);
  auto engine = s.engine();
  // Blocks of another chain under the requested numbers.
  s.chain->onBlock = [](web3::BlockObject& b) {
    if (web3::toU64(b.number) < 39) {
      b.extraData.data = {0xee};
      b.hash = hashOfHeader(convHeader(b));
    }
  };
  auto r = run(getVerifiedHeader(engine, web3::blockId(30), results::none()));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error().errMsg, "Cannot find downloaded block of the block walk");
  EXPECT_EQ(r.error().backendIdx, 0);
  EXPECT_FALSE(engine->headerStore->get(30, HeaderTrust::None));
}

// A block below the head is proved by a walk that asks its headers by
// number beside the block itself: one trip for both, the head's header
// held. A block of that number the links do not lead to (a fork the server
// answers by number, its headers right) is refused and paid for, and the
// chain's block is asked by the hash the links name: a trip more, and the
// answer is the chain's.
TEST(BlockWalk, ABlockBelowTheHeadGoesWithItsWalk) {
  // Blocks without uncles, so that the block checks hold.
  SyntheticChain s(
      60, 0, [](Header& h) { h.ommersHash = eth::keccak256(std::span<const uint8_t>(std::array<uint8_t, 1>{0xc0})); });
  const uint64_t tip = s.chain->tip();
  const uint64_t target = tip - 20;
  s.chain->delayMs = 2;
  struct Case {
    const char* name;
    bool block, fork;
    int trips;
  };
  for (const Case c : {Case{"header", false, false, 1}, Case{"block", true, false, 1},
                       Case{"header, forked", false, true, 2}, Case{"block, forked", true, true, 2}}) {
    SCOPED_TRACE(c.name);
    auto engine = s.engine();
    ASSERT_TRUE(run(getVerifiedHeader(engine, web3::blockId("latest"), results::none())));
    const BackendScore before = engine->servers[0].score;
    int answered = 0;
    s.chain->onBlock = [&](web3::BlockObject& b) {
      if (!c.fork || web3::toU64(b.number) != target || answered++ > 0) return;
      b.extraData.data = {0xee};
      b.hash = hashOfHeader(convHeader(b));
    };
    s.chain->trips.clear();
    s.chain->answeredTrip = 0;
    s.chain->calls.clear();
    Hash32 got;
    if (c.block) {
      auto blk = run(getVerifiedBlock(engine, web3::blockId(target), false, results::none()));
      ASSERT_TRUE(blk) << blk.error().errMsg;
      got = (*blk)->hash;
      EXPECT_EQ(hashOfHeader(convHeader(**blk)), got);
    } else {
      auto h = run(getVerifiedHeader(engine, web3::blockId(target), results::none()));
      ASSERT_TRUE(h) << h.error().errMsg;
      got = hashOfHeader(*h);
    }
    s.chain->onBlock = {};
    EXPECT_EQ(got, s.chain->block(target).hash);
    EXPECT_EQ(s.chain->roundTrips(), c.trips);
    // The target and the 19 headers above it, by number, in the first trip.
    EXPECT_EQ(std::count(s.chain->trips.begin(), s.chain->trips.end(),
                         std::pair<std::string, int>{"eth_getBlockByNumber", 1}),
              20);
    EXPECT_EQ(s.chain->calls["eth_getBlockByNumber"], 20);
    EXPECT_EQ(s.chain->calls["eth_getBlockByHash"], c.fork ? 1 : 0);
    if (c.fork) EXPECT_LT(engine->servers[0].score.quality, before.quality);
    else EXPECT_EQ(engine->servers[0].score.quality, before.quality);
    EXPECT_TRUE(engine->headerStore->get(s.chain->block(target).hash, HeaderTrust::Optimistic));
  }
}

// Headers of another fork under the walk's numbers, the target's among
// them: asked together, the links refuse them all; nothing of that fork
// is answered or stored, by header or by block.
TEST(BlockWalk, ForkedHeadersAskedAheadAreRefused) {
  SyntheticChain s(40);
  auto engine = s.engine();
  s.chain->onBlock = [](web3::BlockObject& b) {
    if (web3::toU64(b.number) < 39) {
      b.extraData.data = {0xee};
      b.hash = hashOfHeader(convHeader(b));
    }
  };
  auto header = run(getVerifiedHeader(engine, web3::blockId(30), results::none()));
  ASSERT_TRUE(header.isErr());
  EXPECT_EQ(header.error().errMsg, "Cannot find downloaded block of the block walk");
  auto block = run(getVerifiedBlock(engine, web3::blockId(30), false, results::none()));
  ASSERT_TRUE(block.isErr());
  EXPECT_EQ(block.error().errMsg, "Cannot find downloaded block of the block walk");
  EXPECT_EQ(block.error().backendIdx, 0);
  for (uint64_t n = 30; n < 39; ++n) EXPECT_FALSE(engine->headerStore->get(n, HeaderTrust::None)) << n;
}

// The headers of a log range longer than the header store holds are each
// downloaded once, by number, by the walk that proves them; none is pushed
// out and fetched again by hash, nor by the next walk over them.
TEST(BlockWalk, ALogRangeFetchesEachHeaderOnce) {
  SyntheticChain s(700);
  const uint64_t tip = s.chain->tip();
  RpcVerificationEngineConf conf;
  conf.headerStoreLen = 256;
  auto engine = s.engine(conf);
  ASSERT_TRUE(run(getVerifiedHeader(engine, web3::blockId("latest"), results::none())));
  FilterOptions range;
  range.fromBlock = ok(web3::blockId(tip - 599));
  range.toBlock = ok(web3::blockId(tip));
  // An address no block's bloom holds: no receipts are needed.
  range.address.kind = web3::SingleOrListKind::slkSingle;
  range.address.single = Address{{0x42}};
  s.chain->calls.clear();
  auto logs = run(verifyLogs(engine, range, {}));
  ASSERT_TRUE(logs) << logs.error().errMsg;
  EXPECT_TRUE(logs->empty());
  EXPECT_EQ(s.chain->calls["eth_getBlockByHash"], 0);
  EXPECT_EQ(s.chain->calls["eth_getBlockByNumber"], 599);
  // Again: the walk reads the headers it proved, and asks for none.
  s.chain->calls.clear();
  ASSERT_TRUE(run(verifyLogs(engine, range, {})));
  EXPECT_EQ(s.chain->calls["eth_getBlockByHash"] + s.chain->calls["eth_getBlockByNumber"], 0);

  // From the genesis block, which the walk leaves to be fetched by the hash
  // its child names.
  range.fromBlock = ok(web3::blockId(0));
  range.toBlock = ok(web3::blockId(40));
  auto fromGenesis = run(verifyLogs(engine, range, {}));
  ASSERT_TRUE(fromGenesis) << fromGenesis.error().errMsg;
  EXPECT_TRUE(engine->headerStore->get(s.chain->block(0).hash, HeaderTrust::Optimistic));
}

// BLOCKHASH's hashes are ancestors of the header the call runs in: its
// parent hash, stored headers, the finalized chain below a canonical
// header, a walk down from it; never the canonical chain's hash below a
// header off that chain.
TEST(BlockWalk, BlockHashesAreAncestorsOfTheHeader) {
  SyntheticChain s(300);
  auto engine = s.engine();
  HeaderStore& store = *engine->headerStore;
  auto hashAt = [&](uint64_t n) { return s.chain->block(n).hash; };
  const Header& tip = s.headers[299];
  store.put(tip, hashAt(299), HeaderTrust::Optimistic);
  store.put(s.headers[150], hashAt(150), HeaderTrust::Finalized);

  s.chain->calls.clear();
  EXPECT_EQ(*run(getBlockHash(engine, tip, 298)), hashAt(298));
  EXPECT_EQ(*run(getBlockHash(engine, tip, 150)), hashAt(150));
  EXPECT_EQ(run(getBlockHash(engine, tip, 299 - 257)).error().errMsg,
            "EIP-2935 cannot reach the requested block from the verified anchor");
  EXPECT_TRUE(s.chain->calls.empty());
  auto walked = run(getBlockHash(engine, tip, 299 - 256));
  ASSERT_TRUE(walked) << walked.error().errMsg;
  EXPECT_EQ(*walked, hashAt(299 - 256));
  s.chain->calls.clear();
  EXPECT_EQ(*run(getBlockHash(engine, tip, 100)), hashAt(100));  // from the walked headers
  EXPECT_TRUE(s.chain->calls.empty());

  // A sibling of block 298 and its child, named by hash: not canonical.
  Header side298 = headerAt(298, hashAt(297));
  side298.extraData = {0xee};
  const Header side299 = headerAt(299, hashOfHeader(side298));
  EXPECT_EQ(*run(getBlockHash(engine, side299, 298)), hashOfHeader(side298));
  auto below = run(getBlockHash(engine, side299, 200));
  ASSERT_TRUE(below.isErr());  // the server's blocks are not its ancestors
  EXPECT_EQ(below.error().errMsg, "Cannot find downloaded block of the block walk");
  store.put(side298, hashOfHeader(side298), HeaderTrust::None);
  EXPECT_EQ(*run(getBlockHash(engine, side299, 297)), hashAt(297));
}

// ---- EIP-2935 -------------------------------------------------------------------------

// A trie of one leaf: the proof is the leaf itself.
struct OneLeafTrie {
  Bytes node;
  Hash32 root;
  OneLeafTrie(const Hash32& key, const Bytes& value) {
    Bytes path{0x20};
    path.insert(path.end(), key.data.begin(), key.data.end());
    node = eth::rlpEncodeWith([&](auto& w) {
      w.startList(2);
      w.writeBlob(path);
      w.writeBlob(value);
    });
    root = eth::keccak256(node);
  }
};

// A header whose state holds only the history contract, with `hash` in the
// slot of block `recorded`; its proof is served for the header's number.
Header historyHeader(FakeChain& chain, uint64_t number, uint64_t recorded, const Hash32& hash) {
  const UInt256 slot(recorded % kHistoryServeWindow);
  const UInt256 value = uint256::fromBytesBE<256>(hash.span());
  const OneLeafTrie storage(eth::keccak256(toStorageKeys(std::vector<UInt256>{slot})[0].span()),
                            eth::rlpEncodeWith([&](auto& w) { w.append(value); }));
  const Bytes account = eth::rlpEncodeWith([&](auto& w) {
    w.startList(4);
    w.writeInt(1);
    w.append(UInt256(0));
    w.writeBlob(storage.root.span());
    w.writeBlob(kEmptyCodeHash.span());
  });
  const OneLeafTrie state(eth::keccak256(kHistoryStorageAddress.span()), account);
  Header h = headerAt(number);
  h.stateRoot = state.root;
  ProofResponse p;
  p.address = kHistoryStorageAddress;
  p.accountProof = {state.node};
  p.nonce = Quantity{1};
  p.storageHash = storage.root;
  p.codeHash = kEmptyCodeHash;
  p.storageProof = {web3::StorageProof{slot, value, {storage.node}}};
  chain.proofs[{kHistoryStorageAddress, number}] = p;
  chain.addBlock(toBlockObject(h));
  return h;
}

TEST(HistoryLookups, WindowJumpAndMembership) {
  auto chain = std::make_shared<FakeChain>();
  const Header target = headerAt(16400 - 8192);
  chain->addBlock(toBlockObject(target));
  const Hash32 targetHash = hashOfHeader(target);
  const Header jump = historyHeader(*chain, 16382, 16400 - 8192, targetHash);
  const Header anchor = historyHeader(*chain, 16400, 16382, hashOfHeader(jump));

  auto engine = newEngine({});
  registerBackend(*engine, makeBackend(chain), kAllExecutionCapabilities);
  engine->eip2935ForkTime = ok(uint64_t{0});
  engine->state.archive = true;
  auto proved = run(verifyEIP2935Membership(engine, anchor, HeaderTrust::Finalized, target, targetHash));
  ASSERT_TRUE(proved) << proved.error().errMsg;
  EXPECT_TRUE(engine->headerStore->get(hashOfHeader(jump), HeaderTrust::Finalized));

  Header other = target;
  other.gasUsed = 1;
  auto refused = run(verifyEIP2935Membership(engine, anchor, HeaderTrust::Finalized, other, hashOfHeader(other)));
  EXPECT_EQ(refused.error().errMsg, "the requested block is not part of the canonical chain");

  // Within one window the history answers BLOCKHASH; beyond it nothing does.
  auto bh = run(getBlockHash(engine, anchor, 16382));
  EXPECT_EQ(*bh, hashOfHeader(jump));
  // Slot 1 is not in the trie: the leaf of slot 0 proves it absent.
  chain->onProof = [leaf = chain->proofs[{kHistoryStorageAddress, 16400}].storageProof[0].proof](ProofResponse& p) {
    if (p.storageProof.empty()) p.storageProof.push_back(web3::StorageProof{UInt256(1), UInt256(0), leaf});
  };
  auto empty = run(getEIP2935Hash(engine, anchor, 16383));
  chain->onProof = nullptr;
  EXPECT_EQ(empty.error().errMsg, "the EIP-2935 history slot for the requested block is empty");
  auto far = run(getBlockHash(engine, anchor, 16400 - 8192));
  EXPECT_EQ(far.error().errMsg, "EIP-2935 cannot reach the requested block from the verified anchor");
  auto future = run(getBlockHash(engine, anchor, 16401));
  EXPECT_EQ(future.error().errMsg, "block hash requested for a block that is not in the past");

  engine->eip2935ForkTime = results::none();
  auto unreachable = run(verifyEIP2935Membership(engine, anchor, HeaderTrust::Finalized, target, targetHash));
  EXPECT_EQ(unreachable.error().errMsg, "EIP-2935 cannot reach the requested block from the verified anchor");
}

TEST(AccountProofs, AnAbsenceProofOutweighsTheClaim) {
  // A state of one account proves every other address absent: the claimed
  // balance of such an address is not believed.
  FakeChain chain;
  const Header h = historyHeader(chain, 1, 0, Hash32{{1}});
  const ProofResponse& p = chain.proofs.begin()->second;
  Address other;
  other.data[0] = 0x42;
  auto absent =
      getAccountFromProof(h.stateRoot, other, UInt256(5), Quantity{3}, p.codeHash, p.storageHash, p.accountProof);
  ASSERT_TRUE(absent) << absent.error().errMsg;
  EXPECT_EQ(*absent, kEmptyAccount);
  auto present = getAccountFromProof(h.stateRoot, kHistoryStorageAddress, UInt256(0), Quantity{1}, p.codeHash,
                                     p.storageHash, p.accountProof);
  EXPECT_EQ(present->storageRoot, p.storageHash);
  // Absent slots read as zero whatever value is claimed.
  ProofResponse claim = p;
  claim.storageProof[0].key = UInt256(9);
  claim.storageProof[0].value = UInt256(77);
  auto slot = getStorageFromProof(*present, UInt256(9), claim, 0);
  ASSERT_TRUE(slot) << slot.error().errMsg;
  EXPECT_TRUE(uint256::isZero(*slot));
  EXPECT_EQ(
      getAccountFromProof(h.stateRoot, other, UInt256(5), Quantity{3}, p.codeHash, p.storageHash, {}).error().errMsg,
      "empty branch");
}

// Each way a storage answer fails the check has its own kind, whatever its text.
TEST(AccountProofs, StorageCheckFailuresHaveTheirKinds) {
  FakeChain chain;
  const Header h = historyHeader(chain, 1, 0, Hash32{{1}});
  const ProofResponse& p = chain.proofs.begin()->second;
  auto account = checkAccountProof(h.stateRoot, kHistoryStorageAddress, UInt256(0), Quantity{1}, p.codeHash,
                                   p.storageHash, p.accountProof);
  ASSERT_TRUE(account) << account.error().message;
  ASSERT_NE(account->storageRoot, eth::emptyRoot);
  ASSERT_FALSE(p.storageProof.empty());
  const UInt256 slot = p.storageProof[0].key;
  struct Case {
    const char* what;
    std::function<void(ProofResponse&)> alter;
    size_t index;
    ProofCheckError kind;
  };
  const Case cases[] = {
      {"no entry for the slot", [](ProofResponse&) {}, 5, ProofCheckError::MissingStorageProof},
      {"entry without nodes", [](ProofResponse& r) { r.storageProof[0].proof.clear(); }, 0,
       ProofCheckError::EmptyStorageProof},
      {"entry of another slot", [](ProofResponse& r) { r.storageProof[0].key = r.storageProof[0].key + UInt256(1); }, 0,
       ProofCheckError::WrongSlot},
      {"value raised", [](ProofResponse& r) { r.storageProof[0].value = r.storageProof[0].value + UInt256(1); }, 0,
       ProofCheckError::InvalidProof},
      {"node flipped", [](ProofResponse& r) { r.storageProof[0].proof.back().back() ^= 1; }, 0,
       ProofCheckError::InvalidProof},
  };
  ASSERT_TRUE(checkStorageProof(*account, slot, p, 0)) << "the honest answer";
  for (const auto& c : cases) {
    ProofResponse altered = p;
    c.alter(altered);
    auto r = checkStorageProof(*account, slot, altered, c.index);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().message;
  }
  auto noNodes =
      checkAccountProof(h.stateRoot, kHistoryStorageAddress, UInt256(0), Quantity{1}, p.codeHash, p.storageHash, {});
  EXPECT_EQ(noNodes.error().kind, ProofCheckError::InvalidProof);
}

// ---- fees and texts -------------------------------------------------------------------

TEST(Fees, Median) {
  struct Case {
    std::vector<uint64_t> prices;
    uint64_t median;
  };
  const Case cases[] = {{{}, 0},     {{5, 3}, 4}, {{7, 1, 4}, 4},
                        {{1, 2}, 1}, {{3, 4}, 3}, {{UINT64_MAX, UINT64_MAX}, UINT64_MAX}};
  for (auto c : cases) EXPECT_EQ(median(c.prices), c.median);
}

execution_chain::CommonRef mainnetCommon() {
  auto config = execution_chain::chainConfigForNetwork(UInt256(1));
  return execution_chain::newCommonRef(execution_chain::newCoreDbRef(), std::move(config.value())).value();
}

TEST(Fees, NextBaseFee) {
  const auto com = mainnetCommon();
  struct Case {
    const char* what;
    results::Opt<UInt256> fee;
    uint64_t number, gasLimit, gasUsed;
    UInt256 next;
  };
  const uint64_t london = 12'965'000;
  const Case cases[] = {
      {"at the target", results::some(UInt256(1000)), london, 30'000'000, 15'000'000, UInt256(1000)},
      {"full: an eighth up", results::some(UInt256(1000)), london, 30'000'000, 30'000'000, UInt256(1125)},
      {"empty: an eighth down", results::some(UInt256(1000)), london, 30'000'000, 0, UInt256(875)},
      {"a step too small to count rises by one", results::some(UInt256(7)), london, 30'000'000, 15'000'001, UInt256(8)},
      {"a fall too small to count stays", results::some(UInt256(7)), london, 30'000'000, 0, UInt256(7)},
      // anvil's block and the base fee it gave the next one
      {"a block of one transfer", results::some(UInt256(0x12881770)), london, 30'000'000, 21'000, UInt256(0x1037e90c)},
      {"the block before London", results::none(), london - 1, 30'000'000, 10'000'000, UInt256(1'000'000'000)},
      {"a block long before London", results::none(), 100, 5000, 21'000, UInt256(0)},
  };
  for (const Case& c : cases) {
    Header h = headerAt(c.number);
    h.baseFeePerGas = c.fee;
    h.gasLimit = c.gasLimit;
    h.gasUsed = c.gasUsed;
    EXPECT_EQ(nextBaseFee(h, *com), c.next) << c.what;
  }
}

TEST(Fees, NextExcessBlobGas) {
  const auto com = mainnetCommon();
  constexpr uint64_t blob = 131072, prague = 1'750'000'000, osaka = 1'765'000'000;
  struct Case {
    const char* what;
    uint64_t time, excess, used, baseFee, next;
  };
  const Case cases[] = {
      {"no blobs", prague, 0, 0, 7, 0},
      {"nine blobs over a target of six", prague, 0, 9 * blob, 7, 3 * blob},
      {"an excess that runs down", prague, 1'000'000, 0, 7, 1'000'000 - 6 * blob},
      {"below the target", prague, 500'000, blob, 7, 0},
      {"seven blobs", prague, 0, 7 * blob, 1'000'000'000, blob},
      // Osaka: a blob fee below the reserve price grows the excess by
      // used * (max - target) / max instead.
      {"seven blobs under the reserve price", osaka, 0, 7 * blob, 1'000'000'000, 7 * blob * 3 / 9},
      {"seven blobs above the reserve price", osaka, 0, 7 * blob, 0, blob},
      {"before Cancun", 1'700'000'000, 0, 9 * blob, 7, 0},
  };
  for (const Case& c : cases) {
    Header h = headerAt(22'000'000);
    h.timestamp = c.time;
    h.baseFeePerGas = results::some(UInt256(c.baseFee));
    h.excessBlobGas = results::some(c.excess);
    h.blobGasUsed = results::some(c.used);
    EXPECT_EQ(nextExcessBlobGas(h, c.time, *com), c.next) << c.what;
  }
  Header none = headerAt(22'000'000);
  none.timestamp = prague;
  EXPECT_EQ(nextExcessBlobGas(none, prague, *com), 0u) << "a parent without blob fields";
}

TEST(Fees, RewardsWeighTipsByGasUsed) {
  // Base fee 10, 100000 gas used: tips 100 (21000 gas), 5 (50000), 0 (29000).
  // Sorted by tip, the gas sums to 29000, 79000, 100000.
  Header h = headerAt(1);
  h.baseFeePerGas = results::some(UInt256(10));
  h.gasUsed = 100'000;
  std::vector<ReceiptObjectRef> rxs;
  for (auto [price, gas] : {std::pair<uint64_t, uint64_t>{110, 21'000}, {15, 50'000}, {10, 29'000}}) {
    auto rx = std::make_shared<web3::ReceiptObject>();
    rx->effectiveGasPrice = UInt256(price);
    rx->gasUsed = Quantity{gas};
    rxs.push_back(rx);
  }
  const std::vector<double> ps = {0, 29, 29.5, 79, 80, 100};
  const std::vector<UInt256> want = {UInt256(0), UInt256(0), UInt256(5), UInt256(5), UInt256(100), UInt256(100)};
  EXPECT_EQ(blockRewards(h, rxs, ps), want);
  EXPECT_EQ(blockRewards(h, {}, ps), std::vector<UInt256>(ps.size())) << "a block without transactions";
}

TEST(Fees, FeeHistoryArguments) {
  struct Case {
    uint64_t count;
    std::vector<double> percentiles;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {1024, {}, ""},
      {0, {0, 50, 100}, ""},
      {1, {10.5, 10.5, 90}, ""},
      {1025, {}, "blockCount 1025 is above the most blocks a fee history covers, 1024"},
      {1, {50, 10}, "invalid reward percentile 10: below the one before it, 50"},
      {1, {-0.5}, "invalid reward percentile -0.5: outside 0 to 100"},
      {1, {100.5}, "invalid reward percentile 100.5: outside 0 to 100"},
      {1, {std::nan("")}, "invalid reward percentile nan: outside 0 to 100"},
  };
  for (const Case& c : cases) {
    auto r = checkFeeHistoryArgs(c.count, c.percentiles);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.isOk()) << r.error().errMsg;
    } else {
      ASSERT_TRUE(r.isErr()) << c.error;
      EXPECT_EQ(r.error(), (ErrorTuple{EngineError::FrontendError, c.error, -1}));
    }
  }
}

// A chain started at a later number, as anvil's --number starts one: its
// first block names the zero hash as its parent. A fee history that runs
// below it starts there, as the server answers; blocks a server makes up
// below it are linked by nothing and cannot lengthen it.
TEST(Fees, FeeHistoryStartsAtTheChainsFirstBlock) {
  constexpr uint64_t kFirst = 22'431'000;
  SyntheticChain s(10, kFirst, [](Header& h) {
    h.gasLimit = 30'000'000;
    h.baseFeePerGas = results::some(UInt256(1000 + h.number - kFirst));
  });
  const auto com = mainnetCommon();
  auto feeEngine = [&] {
    auto e = s.engine();
    e->evm = std::make_shared<execution_chain::AsyncEvmObj>();
    e->evm->com = com;
    return e;
  };
  auto history = [&](uint64_t count, RtBlockIdentifier newest) {
    return run(verifiedFeeHistory(feeEngine(), count, std::move(newest), {50}));
  };
  struct Case {
    uint64_t count, newest, oldest, blocks;
  };
  const Case cases[] = {
      {4, kFirst + 3, kFirst, 4},     {5, kFirst + 3, kFirst, 4}, {8, kFirst + 3, kFirst, 4},
      {1000, kFirst + 9, kFirst, 10}, {3, kFirst, kFirst, 1},     {0, kFirst + 3, kFirst + 3, 1},
      {2, kFirst + 9, kFirst + 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " ending at " << c.newest);
    auto got = history(c.count, web3::blockId(c.newest));
    ASSERT_TRUE(got) << got.error().errMsg;
    EXPECT_EQ(uint64_t(got->oldestBlock), c.oldest);
    ASSERT_EQ(got->gasUsedRatio.size(), c.blocks);
    ASSERT_EQ(got->baseFeePerGas.size(), c.blocks + 1);
    ASSERT_EQ(got->reward->size(), c.blocks);
    for (uint64_t i = 0; i < c.blocks; ++i) EXPECT_EQ(got->baseFeePerGas[i], UInt256(1000 + c.oldest - kFirst + i));
  }
  const std::string honest = web3::encodeEth(history(8, web3::blockId(kFirst + 3)).value());
  const ErrorTuple noSuchBlock{EngineError::UnavailableDataError, "the backend has no such block", -1};
  auto refused = [&](const EngineResult<FeeHistoryResult>& r) {
    if (r) return ::testing::AssertionFailure() << "answered " << web3::encodeEth(*r);
    if (r.error().errType != noSuchBlock.errType || r.error().errMsg != noSuchBlock.errMsg)
      return ::testing::AssertionFailure() << r.error().errMsg;
    return ::testing::AssertionSuccess();
  };
  // Wholly below the chain: no such block.
  EXPECT_TRUE(refused(history(2, web3::blockId(kFirst - 1))));

  // Blocks a server makes up below the first are linked by nothing: the
  // history is the honest one, and none of them is proved.
  for (uint64_t n = kFirst - 3; n < kFirst; ++n) s.chain->addBlock(toBlockObject(headerAt(n, Hash32{{0x66}})));
  EXPECT_EQ(web3::encodeEth(history(8, web3::blockId(kFirst + 3)).value()), honest);
  auto madeUp = history(2, web3::blockId(kFirst - 1));
  ASSERT_TRUE(madeUp.isErr());
  EXPECT_EQ(madeUp.error().errMsg, "the requested block is not part of the canonical chain");
}

TEST(LogValues, SafeEncodeCutsLongTexts) {
  EXPECT_EQ(safeEncode(std::string(1022, 'a')).size(), 1024u);  // quotes included: kept whole
  const std::string cut = safeEncode(std::string(1023, 'a'));
  EXPECT_EQ(cut.substr(1024), "...(truncated, 1025 bytes total)");
  EXPECT_EQ(safeEncode(ReceiptList(results::none())), "null");
  EXPECT_EQ(safeEncode(std::string("a\"b")), "\"a\\\"b\"");
}

TEST(BlockIdentifiers, TextForm) {
  EXPECT_EQ(blockIdText(web3::blockId("pending")), "(kind: bidAlias, alias: \"pending\")");
  EXPECT_EQ(blockIdText(web3::blockId(12)), "(kind: bidNumber, number: 12)");
}

}  // namespace
}  // namespace engine_test

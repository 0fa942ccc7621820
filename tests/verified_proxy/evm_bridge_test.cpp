// eth_call, eth_estimateGas and eth_createAccessList over state that the
// engine proves: the EVM's state callbacks answer only proved data, a
// lying backend's altered storage, code or proof ends the call with an
// error, and the API's own errors and prefixes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "beacon_chain/networking/network_metadata.hpp"
#include "engine_fixture.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "execution_chain/rpc/async_evm.hpp"
#include "orvane/loop.hpp"
#include "orvane/timer.hpp"
#include "state_fixture.hpp"
#include "strelko/level_filter.hpp"
#include "support/support.hpp"
#include "utils/byteutils.hpp"
#include "verified_proxy/api/verified_api.hpp"
#include "verified_proxy/engine/accounts.hpp"
#include "verified_proxy/engine/evm.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/frontend/json_rpc_frontend.hpp"
#include "verified_proxy/lightclient/lc_sync.hpp"

namespace {

using namespace verified_proxy;
using namespace state_test;
using beacon_chain::LCF;

template <class T>
T run(orvane::Future<T> f) {
  return orvane::waitFor(f);
}

Bytes hexBytes(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

const Address kSender = addressOf(0x5e);
const Address kReader = addressOf(0xc0);  // returns (slot 0, balance of kHolder)
const Address kHolder = addressOf(0xb0);
const Address kLoop = addressOf(0xc6);  // sums slots 0..599
const Address kReverter = addressOf(0xc1);
const Address kCaller = addressOf(0xc2);   // returns what kReader returns, through STATICCALL
const Address kRefuser = addressOf(0xc3);  // reverts with Error("no")

// PUSH1 0 SLOAD PUSH1 0 MSTORE PUSH20 holder BALANCE PUSH1 32 MSTORE PUSH1 64 PUSH1 0 RETURN
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}
const Bytes kReaderCode = hexBytes(
    "600054600052"
    "73" +
    repeat("b0", 20) +
    "31602052"
    "60406000f3");
// STATICCALL(gas, reader, 0, 0, 0, 64); POP; RETURN(0, 64)
const Bytes kCallerCode = hexBytes(
    "6040600060006000"
    "73" +
    repeat("c0", 20) +
    "5afa50"
    "60406000f3");
// Error("no") as revert data: selector, offset 32, length 2, "no".
const std::string kErrorNoData =
    "08c379a0" + repeat("00", 31) + "20" + repeat("00", 31) + "02" + "6e6f" + repeat("00", 30);
// MSTORE the selector, the offset, the length and the text; REVERT(0, 100)
const Bytes kRefuserCode = hexBytes("7f08c379a0" + repeat("00", 28) +
                                    "600052"
                                    "6020600452"
                                    "6002602452"
                                    "7f6e6f" +
                                    repeat("00", 30) +
                                    "604452"
                                    "60646000fd");
// acc = 0; for i = 600; i != 0; acc += SLOAD(--i); return acc
const Bytes kLoopCode = hexBytes(
    "6000610258"
    "5b801560185760019003805490910190600556"
    "5b5060005260206000f3");

FakeStateRef sampleState() {
  auto s = std::make_shared<FakeState>();
  s->accounts[kSender] = FakeAccount{3, UInt256(10) * UInt256(1000000000000000000ULL), {}, {}};
  s->accounts[kHolder] = FakeAccount{0, UInt256(4242), {}, {}};
  s->accounts[kReader] = FakeAccount{1, UInt256(0), kReaderCode, {{UInt256(0), UInt256(77)}, {UInt256(5), UInt256(9)}}};
  FakeAccount loop{1, UInt256(0), kLoopCode, {}};
  for (uint64_t i = 0; i < 600; i += 10) loop.storage[UInt256(i)] = UInt256(i + 1);
  s->accounts[kLoop] = loop;
  s->accounts[kReverter] = FakeAccount{1, UInt256(0), hexBytes("60006000fd"), {}};
  s->accounts[kCaller] = FakeAccount{1, UInt256(0), kCallerCode, {}};
  s->accounts[kRefuser] = FakeAccount{1, UInt256(0), kRefuserCode, {}};
  return s;
}
constexpr uint64_t kLoopSum = 17760;  // 1 + 11 + ... + 591

// Lies about what the account proof alone covers: each leaves the rest of
// the answer consistent with itself.
// Another nonce.
void lieNonce(FakeState& s) {
  s.onProof = [](ProofResponse& p) { p.nonce = Quantity{web3::toU64(p.nonce) + 1}; };
}
// A code hash with code to match it.
void lieCodeHash(FakeState& s) {
  const Bytes own = {0x60, 0x01};
  s.onProof = [own](ProofResponse& p) { p.codeHash = eth::keccak256(std::span<const uint8_t>(own)); };
  s.onCode = [own](Bytes& c) { c = own; };
}
// A storage root with storage proofs that hold under it: the server's own
// state, in which every account holds other storage.
void lieStorageHash(FakeState& s) {
  auto own = std::make_shared<FakeState>();
  own->accounts = s.accounts;
  for (auto& [a, acc] : own->accounts) acc.storage[UInt256(0)] = UInt256(1234);
  s.onProof = [own](ProofResponse& p) {
    std::vector<Bytes32> slots;
    for (const auto& sp : p.storageProof) slots.push_back(toStorageKeys(std::vector<UInt256>{sp.key})[0]);
    ProofResponse theirs = own->proof(p.address, slots);
    p.storageHash = theirs.storageHash;
    p.storageProof = theirs.storageProof;
  };
}

UInt256 word(const Bytes& out, size_t i) { return uint256::fromBytesBE<256>(std::span(out).subspan(32 * i, 32)); }

TransactionArgs callTo(const Address& to) {
  TransactionArgs tx;
  tx.from = results::some(kSender);
  tx.to = results::some(to);
  return tx;
}

// ---- the state callbacks ------------------------------------------------------

struct BridgeRig {
  FakeStateRef state = sampleState();
  EngineRef engine;
  eth::Header header;
  execution_chain::AsyncEvmStateBackend cb;
  BridgeRig() {
    RpcVerificationEngineConf conf;
    conf.chainId = UInt256(1);
    engine = newEngine(conf);
    registerBackend(*engine, makeStateBackend(state), kAllExecutionCapabilities);
    header = pragueHeader(*state);
    cb = toAsyncEvmStateBackend(engine);
  }
};

TEST(EvmStateCallbacks, AnswerProvedState) {
  BridgeRig r;
  auto none = run(r.cb->getStorage(r.header, kReader, {}));
  ASSERT_TRUE(none.isSome());
  EXPECT_TRUE(none.value().empty());
  EXPECT_EQ(r.state->totalCalls(), 0);

  auto absent = run(r.cb->getAccount(r.header, addressOf(0x99)));
  ASSERT_TRUE(absent.isSome());
  EXPECT_EQ(absent.value().balance, UInt256(0));
  EXPECT_EQ(absent.value().codeHash, kEmptyCodeHash);
  // The EVM must learn that the proof shows the account missing, and each
  // account's proved storage root.
  EXPECT_FALSE(absent.value().exists);

  auto holder = run(r.cb->getAccount(r.header, kHolder));
  ASSERT_TRUE(holder.isSome());
  EXPECT_EQ(holder.value().balance, UInt256(4242));
  EXPECT_TRUE(holder.value().exists);
  EXPECT_EQ(holder.value().storageRoot, eth::emptyRoot);
  auto reader = run(r.cb->getAccount(r.header, kReader));
  ASSERT_TRUE(reader.isSome());
  EXPECT_TRUE(reader.value().exists);
  EXPECT_NE(reader.value().storageRoot, eth::emptyRoot);

  auto slots = run(r.cb->getStorage(r.header, kReader, {UInt256(5), UInt256(0), UInt256(1)}));
  ASSERT_TRUE(slots.isSome());
  EXPECT_EQ(slots.value(), (std::vector<UInt256>{UInt256(9), UInt256(77), UInt256(0)}));
  // An account without storage answers zero for any slot.
  EXPECT_EQ(run(r.cb->getStorage(r.header, kHolder, {UInt256(3)})).value(), std::vector<UInt256>{UInt256(0)});

  EXPECT_EQ(run(r.cb->getCode(r.header, kReader)).value(), kReaderCode);
  const int codeCalls = r.state->calls["eth_getCode"];
  EXPECT_TRUE(run(r.cb->getCode(r.header, kHolder)).value().empty());
  EXPECT_EQ(r.state->calls["eth_getCode"], codeCalls);  // no code behind the empty code hash

  auto own = run(r.cb->getBlockHash(r.header, r.header.number));
  ASSERT_TRUE(own.isSome());
  EXPECT_EQ(own.value(), headerHash(r.header).value());
  EXPECT_FALSE(run(r.cb->getBlockHash(r.header, r.header.number + 1)).isSome());
}

TEST(EvmStateCallbacks, AlteredAnswersBecomeNoneAndTheLiarPays) {
  struct Case {
    const char* what;
    std::function<void(FakeState&)> lie;
    enum { Account, Storage, Code } asked;
  };
  const std::vector<Case> cases = {
      {"balance raised", [](FakeState& s) { s.onProof = [](ProofResponse& p) { p.balance = p.balance + UInt256(1); }; },
       Case::Account},
      {"account proof node flipped",
       [](FakeState& s) { s.onProof = [](ProofResponse& p) { p.accountProof.back().back() ^= 1; }; }, Case::Account},
      {"storage value raised",
       [](FakeState& s) {
         s.onProof = [](ProofResponse& p) {
           for (auto& sp : p.storageProof) sp.value = sp.value + UInt256(1);
         };
       },
       Case::Storage},
      {"storage proof dropped",
       [](FakeState& s) {
         s.onProof = [](ProofResponse& p) {
           for (auto& sp : p.storageProof) sp.proof.clear();
         };
       },
       Case::Storage},
      {"code altered", [](FakeState& s) { s.onCode = [](Bytes& c) { c.push_back(0); }; }, Case::Code},
      {"nonce raised", lieNonce, Case::Account},
      {"code hash and code of the server's own", lieCodeHash, Case::Code},
      {"storage root and proofs of the server's own", lieStorageHash, Case::Storage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BridgeRig r;
    c.lie(*r.state);
    const std::string log = svptest::captureFd(STDOUT_FILENO, [&] {
      switch (c.asked) {
        case Case::Account: EXPECT_FALSE(run(r.cb->getAccount(r.header, kHolder)).isSome()); break;
        case Case::Storage:
          EXPECT_FALSE(run(r.cb->getStorage(r.header, kReader, {UInt256(0), UInt256(2)})).isSome());
          break;
        case Case::Code: EXPECT_FALSE(run(r.cb->getCode(r.header, kReader)).isSome()); break;
      }
    });
    // Only the storage callback logs its own failure, once, with the count.
    if (c.asked == Case::Storage) {
      EXPECT_NE(log.find("Storage slots fetch failed"), std::string::npos) << log;
      EXPECT_NE(log.find("address=0xc0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0 count=2 errType=VerificationError"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log.find("topics=\"vp_evm\""), std::string::npos) << log;
    }
    // The liar pays in the call step, which checks the proof or the code,
    // for the wrong answer its second did not redeem; the callbacks add no
    // penalty. It answered, and never pays as a server that did not.
    EXPECT_LT(r.engine->servers.at(0).score.quality, 0);
    EXPECT_GE(r.engine->servers.at(0).score.availability, 0);
  }
}

// ---- the API methods ----------------------------------------------------------

constexpr uint64_t kPeriod = 8192;

struct ApiRig {
  FakeStateRef state = sampleState();
  LightClientEngineRef lc;
  ExecutionApiFrontendRef api;
  eth::Header header;
  // The rig's one backend, over `state`.
  explicit ApiRig(const std::function<ExecutionApiBackendRef(FakeStateRef)>& serverOf = makeStateBackend) {
    LightClientEngineConf conf;
    conf.engine.chainId = UInt256(1);
    conf.freezeAtSlot = 1430 * kPeriod + 200;
    auto md = beacon_chain::builtinNetworkMetadata(beacon_chain::Eth1Network::mainnet);
    lc = initLightClientEngine(conf, md.cfg, genesisParamsFor("mainnet")).value();
    beacon_chain::LcStore<LCF::Electra> s;
    s.finalized_header.beacon.slot = 1430 * kPeriod + 100;
    s.optimistic_header.beacon.slot = 1430 * kPeriod + 199;
    s.next_sync_committee.aggregate_pubkey.data[0] = 0xc0;
    lc->lcStore->emplace<LCF::Electra>(s);
    lc->catchingUp = false;  // as after the first round of a start
    registerBackend(*lc->engine, serverOf(state), kAllExecutionCapabilities);
    header = pragueHeader(*state);
    const Hash32 hash = headerHash(header).value();
    lc->engine->headerStore->put(header, hash, HeaderTrust::Optimistic);
    lc->engine->headerStore->latestHash = results::some(hash);
    api = getExecutionApiFrontend(lc->engine, lc);
  }
  EngineResult<Bytes> call(const TransactionArgs& tx, bool optimistic = true) {
    return run(api->eth_call(tx, web3::blockId("latest"), {}, optimistic));
  }
  // The state an EVM run fetched ahead and no longer waits for is still
  // being fetched when a call ends (a lie is asked again a moment later):
  // the loop runs until those fetches are over, so that none is left
  // pending when the test's process exits.
  ~ApiRig() {
    run(orvane::sleepAsync(orvane::milliseconds(10 * lc->engine->reaskAfter / std::chrono::milliseconds(1))));
  }
  ApiRig(const ApiRig&) = delete;
  ApiRig& operator=(const ApiRig&) = delete;
};

TEST(EthCall, AnswersFromProvedState) {
  for (bool optimistic : {true, false}) {
    SCOPED_TRACE(optimistic ? "optimistic fetch" : "one item per pass");
    ApiRig r;
    auto out = r.call(callTo(kReader), optimistic);
    ASSERT_TRUE(out.isOk()) << out.error().errMsg;
    ASSERT_EQ(out.value().size(), 64u);
    EXPECT_EQ(word(out.value(), 0), UInt256(77));
    EXPECT_EQ(word(out.value(), 1), UInt256(4242));

    // A contract reached only through a call runs its own code, not none.
    auto viaCall = r.call(callTo(kCaller), optimistic);
    ASSERT_TRUE(viaCall.isOk()) << viaCall.error().errMsg;
    EXPECT_EQ(viaCall.value(), out.value());

    auto sum = r.call(callTo(kLoop), optimistic);
    ASSERT_TRUE(sum.isOk()) << sum.error().errMsg;
    EXPECT_EQ(word(sum.value(), 0), UInt256(kLoopSum));
  }
}

// The state backend answering a moment later, as a server does, so that
// look-ups overlap.
class SlowStateBackend : public StateBackend {
 public:
  using StateBackend::StateBackend;
  EngineFuture<ProofResponse> eth_getProof(Address a, std::vector<Bytes32> slots, RtBlockIdentifier id) override {
    return later(StateBackend::eth_getProof(a, std::move(slots), id));
  }
  EngineFuture<Bytes> eth_getCode(Address a, RtBlockIdentifier id) override {
    return later(StateBackend::eth_getCode(a, id));
  }

 private:
  template <class T>
  static EngineFuture<T> later(EngineFuture<T> answer) {
    auto sleeping = orvane::sleepAsync(orvane::milliseconds(2));
    co_await sleeping;
    co_return co_await answer;
  }
};

// Callers that ask for an account or its code while a server is still
// answering it wait for that one answer (a call's warm-up and its EVM ask
// for the callee's at once); one that stops waiting leaves it to the rest.
TEST(EthCall, LookUpsOnTheirWayAreShared) {
  ApiRig r([](FakeStateRef s) -> ExecutionApiBackendRef { return std::make_shared<SlowStateBackend>(std::move(s)); });
  const EngineRef& engine = r.lc->engine;
  const uint64_t n = r.header.number;
  const Hash32 root = r.header.stateRoot;
  auto code = getCode(engine, kReader, n, root);
  auto again = getCode(engine, kReader, n, root);
  auto account = getAccount(engine, kReader, n, root);
  auto first = run(code);
  ASSERT_TRUE(first.isOk()) << first.error().errMsg;
  EXPECT_EQ(first.value(), kReaderCode);
  auto second = run(again);
  ASSERT_TRUE(second.isOk()) << second.error().errMsg;
  EXPECT_EQ(second.value(), kReaderCode);
  ASSERT_TRUE(run(account).isOk());
  EXPECT_EQ(r.state->calls["eth_getProof"], 1);
  EXPECT_EQ(r.state->calls["eth_getCode"], 1);

  auto gone = getAccount(engine, kHolder, n, root);
  auto waiting = getAccount(engine, kHolder, n, root);
  orvane::cancelSoon(gone);
  auto holder = run(waiting);
  ASSERT_TRUE(holder.isOk()) << holder.error().errMsg;
  EXPECT_EQ(holder.value().balance, UInt256(4242));
  EXPECT_TRUE(gone.cancelled());
  EXPECT_EQ(r.state->calls["eth_getProof"], 2);
}

// The slots one run found missing are proved in one request.
TEST(EthCall, SixHundredSlotsAreProvedTogether) {
  ApiRig r;
  ASSERT_TRUE(r.call(callTo(kLoop)).isOk());
  std::vector<size_t> withSlots;
  for (size_t n : r.state->proofSlotCounts)
    if (n > 0) withSlots.push_back(n);
  EXPECT_EQ(withSlots, (std::vector<size_t>{600}));
}

// Once a call's state is proved in the caches, the same call and its
// estimate ask no server anything, access list included, in both fetch
// modes; an access list that names the wrong state changes no answer.
TEST(EthCall, ACallOverCachedStateAsksNoServer) {
  ApiRig r;
  eth::AccessPair wrong{kReader, toStorageKeys(std::vector<UInt256>{UInt256(7)})};
  r.state->accessList =
      results::some(AccessListResult{{wrong, eth::AccessPair{addressOf(0x99), {}}}, results::none(), {}});
  auto cold = r.call(callTo(kReader));
  ASSERT_TRUE(cold.isOk()) << cold.error().errMsg;
  EXPECT_EQ(word(cold.value(), 0), UInt256(77));
  EXPECT_EQ(word(cold.value(), 1), UInt256(4242));
  EXPECT_EQ(r.state->calls["eth_createAccessList"], 1);
  const auto asked = r.state->calls;
  for (bool optimistic : {true, false}) {
    SCOPED_TRACE(optimistic ? "optimistic fetch" : "one item per pass");
    auto warm = r.call(callTo(kReader), optimistic);
    ASSERT_TRUE(warm.isOk()) << warm.error().errMsg;
    EXPECT_EQ(warm.value(), cold.value());
    auto est = run(r.api->eth_estimateGas(callTo(kReader), web3::blockId("latest"), {}, optimistic));
    ASSERT_TRUE(est.isOk()) << est.error().errMsg;
    EXPECT_EQ(r.state->calls, asked);
  }
}

TEST(EthCall, LyingBackendChangesNoAnswer) {
  struct Case {
    const char* what;
    std::function<void(FakeState&)> lie;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"storage value",
       [](FakeState& s) {
         s.onProof = [](ProofResponse& p) {
           for (auto& sp : p.storageProof) sp.value = sp.value + UInt256(1);
         };
       },
       "Unable to get slot"},
      {"code", [](FakeState& s) { s.onCode = [](Bytes& c) { c.back() = 0x00; }; }, "Unable to get code"},
      {"balance",
       [](FakeState& s) {
         s.onProof = [](ProofResponse& p) {
           if (p.address == kHolder) p.balance = p.balance + UInt256(1);
         };
       },
       "Unable to get account"},
      {"nonce", lieNonce, "Unable to get code"},
      {"code hash and code", lieCodeHash, "Unable to get code"},
      {"storage root and proofs", lieStorageHash, "Unable to get code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApiRig r;
    // The backend's access list names everything the call reads, so the
    // prefetch meets the lie first and drops it; the EVM meets it again.
    eth::AccessPair reader{kReader, toStorageKeys(std::vector<UInt256>{UInt256(0)})};
    r.state->accessList = results::some(AccessListResult{{reader, eth::AccessPair{kHolder, {}}}, results::none(), {}});
    c.lie(*r.state);
    auto out = r.call(callTo(kReader));
    ASSERT_FALSE(out.isOk());
    EXPECT_EQ(out.error(),
              (ErrorTuple{EngineError::VerificationError, std::string("contract call failed -> ") + c.error, -1}));
    auto est = run(r.api->eth_estimateGas(callTo(kReader), web3::blockId("latest"), {}, true));
    ASSERT_FALSE(est.isOk()) << "an estimate over unproved state: " << uint64_t(est.value());
    EXPECT_EQ(est.error().errMsg, std::string("gas estimation calculation failed -> ") + c.error);
    auto al = run(r.api->eth_createAccessList(callTo(kReader), web3::blockId("latest"), {}, true));
    ASSERT_FALSE(al.isOk());
    EXPECT_EQ(al.error().errMsg, std::string("access list calculation failed -> ") + c.error);
    // The liar pays in the call step, which checks what it answered; the
    // EVM's failures add no penalty of their own.
    EXPECT_LT(r.lc->engine->servers.at(0).score.quality, 0);
    EXPECT_GE(r.lc->engine->servers.at(0).score.availability, 0);
  }
}

// A server that fails the proof of one account: it holds the request past
// the engine's deadline, drops the connection, or answers an error object
// (a revert's, which must not reach the client as the call's own revert);
// or, with `lie`, alters the rest of what it serves.
struct FailingProofServer : StateBackend {
  enum class Failure { hold, drop, errorObject };
  FailingProofServer(FakeStateRef state, Address failed, Failure how)
      : StateBackend(std::move(state)), failed(failed), how(how) {}
  EngineFuture<ProofResponse> eth_getProof(Address a, std::vector<Bytes32> slots, RtBlockIdentifier id) override {
    if (a != failed) return StateBackend::eth_getProof(a, std::move(slots), id);
    return fail();
  }
  EngineFuture<ProofResponse> fail() {
    switch (how) {
      case Failure::hold: {
        auto pause = orvane::sleepAsync(orvane::seconds(60));
        co_await pause;
        co_return results::err(ErrorTuple{EngineError::BackendFetchError, "held"});
      }
      case Failure::drop:
        co_return results::err(ErrorTuple{EngineError::BackendFetchError, "Connection reset by peer"});
      case Failure::errorObject: {
        ErrorTuple e{EngineError::BackendDecodingError, R"({"code":3,"message":"execution reverted"})"};
        e.setRpcError(results::some(RpcErrorObject{3, "execution reverted", R"("0x08c379a0")"}));
        co_return results::err(std::move(e));
      }
    }
    co_return results::err(ErrorTuple{});
  }
  Address failed;
  Failure how;
};

// A state look-up that no server answered is the servers' fault: the call,
// its estimate and its access list fail as any read no server answers
// (the engine's kind, its text, the backend), never as a verification
// failure nor as the server's error object. Beside a look-up that did not
// verify, the request stays a verification failure.
// A state override: what it names is the caller's and needs no proof (a
// server that lies about it changes nothing), what it leaves to the chain
// is proved as before (a lie there still ends the call).
TEST(EthCall, StateOverridesLayOverProvedState) {
  auto slots = [](std::initializer_list<std::pair<uint64_t, uint64_t>> kv) {
    std::map<Bytes32, Bytes32> m;
    for (auto [k, v] : kv)
      m[toStorageKeys(std::vector<UInt256>{UInt256(k)})[0]] = toStorageKeys(std::vector<UInt256>{UInt256(v)})[0];
    return m;
  };
  const Address fresh = addressOf(0xdd);  // in no state: the caller gives its code
  struct Case {
    const char* what;
    std::function<void(web3::StateOverrideSet&)> set;
    TransactionArgs tx;
    uint64_t slot0, holderBalance;
    std::vector<Address> unproved;  // no account proof asked for these
  };
  const Case cases[] = {
      {"a slot and a balance changed",
       [&](web3::StateOverrideSet& o) {
         o.accounts[kReader].stateDiff = results::some(slots({{0, 99}}));
         o.accounts[kHolder].balance = results::some(UInt256(5));
       },
       callTo(kReader),
       99,
       5,
       {}},
      {"all storage replaced: a slot not named reads 0",
       [&](web3::StateOverrideSet& o) {
         o.accounts[kReader].state = results::some(slots({{5, 1}}));
       },
       callTo(kReader),
       0,
       4242,
       {}},
      {"code and storage of an address the chain does not know",
       [&](web3::StateOverrideSet& o) {
         auto& a = o.accounts[fresh];
         a.code = results::some(kReaderCode);
         a.state = results::some(slots({{0, 7}}));
         a.balance = results::some(UInt256(0));
         a.nonce = results::some(Quantity{1});
       },
       callTo(fresh),
       7,
       4242,
       {fresh}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApiRig r;
    web3::StateOverrideSet o;
    c.set(o);
    auto asked = std::make_shared<std::vector<Address>>();
    r.state->onProof = [asked](ProofResponse& p) { asked->push_back(p.address); };
    auto out = run(r.api->eth_call(c.tx, web3::blockId("latest"), o, true));
    ASSERT_TRUE(out.isOk()) << out.error().errMsg;
    ASSERT_EQ(out.value().size(), 64u);
    EXPECT_EQ(word(out.value(), 0), UInt256(c.slot0));
    EXPECT_EQ(word(out.value(), 1), UInt256(c.holderBalance));
    for (const Address& a : c.unproved) EXPECT_EQ(std::count(asked->begin(), asked->end(), a), 0);
    // The same call without the set answers the chain's state.
    auto plain = r.call(c.tx);
    if (c.tx.to == results::some(fresh)) {
      ASSERT_TRUE(plain.isOk());
      EXPECT_TRUE(plain.value().empty());
    } else {
      ASSERT_TRUE(plain.isOk()) << plain.error().errMsg;
      EXPECT_EQ(word(plain.value(), 0), UInt256(77));
    }
  }

  // Every storage value the server proves is altered: the overridden slot
  // is the caller's, so the call stands; a lie about the balance it leaves
  // to the chain still ends it.
  ApiRig r;
  r.state->onProof = [](ProofResponse& p) {
    for (auto& sp : p.storageProof) sp.value = sp.value + UInt256(1);
  };
  web3::StateOverrideSet o;
  o.accounts[kReader].stateDiff = results::some(slots({{0, 99}}));
  auto out = run(r.api->eth_call(callTo(kReader), web3::blockId("latest"), o, true));
  ASSERT_TRUE(out.isOk()) << out.error().errMsg;
  EXPECT_EQ(word(out.value(), 0), UInt256(99));
  ApiRig other;  // nothing proved in its caches yet
  other.state->onProof = [](ProofResponse& p) {
    if (p.address == kHolder) p.balance = p.balance + UInt256(1);
  };
  auto lied = run(other.api->eth_call(callTo(kReader), web3::blockId("latest"), o, true));
  ASSERT_FALSE(lied.isOk());
  EXPECT_EQ(lied.error().errMsg, "contract call failed -> Unable to get account");
  // Only a balance given leaves the account's nonce and code to the chain,
  // so it is still proved; the whole account given leaves nothing.
  o.accounts[kHolder].balance = results::some(UInt256(1));
  EXPECT_FALSE(run(other.api->eth_call(callTo(kReader), web3::blockId("latest"), o, true)).isOk());
  o.accounts[kHolder].nonce = results::some(Quantity{0});
  o.accounts[kHolder].code = results::some(Bytes{});
  o.accounts[kHolder].state = results::some(std::map<Bytes32, Bytes32>{});
  auto est = run(other.api->eth_estimateGas(callTo(kReader), web3::blockId("latest"), o, true));
  EXPECT_TRUE(est.isOk()) << est.error().errMsg;
  auto al = run(other.api->eth_createAccessList(callTo(kReader), web3::blockId("latest"), o, true));
  EXPECT_TRUE(al.isOk()) << al.error().errMsg;
}

TEST(EthCall, StateNoServerAnsweredIsNoVerificationFailure) {
  using Failure = FailingProofServer::Failure;
  struct Case {
    const char* what;
    Failure how;
    bool lie;         // the server also alters the reader's storage
    bool prefixed;    // the method's prefix comes before the text
    ErrorTuple want;  // the error, after the prefix where there is one
  };
  // The lone server out of reach: the text of every read no server
  // answers, without the method's prefix.
  const auto outOfReach = [](std::string why) {
    return ErrorTuple{EngineError::BackendError,
                      "every execution server is out of reach or set aside for now: execution server 0: " + why};
  };
  const std::vector<Case> cases = {
      // Held while the server answers the other look-ups: that look-up's
      // own failure, the server still in reach.
      {"held past the deadline",
       Failure::hold,
       false,
       true,
       {EngineError::BackendFetchError, "no answer within 50 ms (--backend-timeout)", 0}},
      {"connection dropped", Failure::drop, false, false, outOfReach("Connection reset by peer")},
      {"error object",
       Failure::errorObject,
       false,
       true,
       {EngineError::BackendDecodingError, R"({"code":3,"message":"execution reverted"})", 0}},
      {"held, beside a lie", Failure::hold, true, true, {EngineError::VerificationError, "Unable to get account", -1}},
  };
  // Each method meets the server with a clean record: after one failure
  // the server is out of reach, and a second method would meet that instead.
  const auto errorOf = [](const auto& result) -> std::optional<ErrorTuple> {
    if (result.isOk()) return std::nullopt;
    return result.error();
  };
  using Method = std::function<std::optional<ErrorTuple>(ApiRig&)>;
  const std::vector<std::pair<std::string_view, Method>> methods = {
      {"contract call failed -> ", [&](ApiRig& r) { return errorOf(r.call(callTo(kReader))); }},
      {"gas estimation calculation failed -> ",
       [&](ApiRig& r) {
         return errorOf(run(r.api->eth_estimateGas(callTo(kReader), web3::blockId("latest"), {}, true)));
       }},
      {"access list calculation failed -> ",
       [&](ApiRig& r) {
         return errorOf(run(r.api->eth_createAccessList(callTo(kReader), web3::blockId("latest"), {}, true)));
       }},
  };
  for (const auto& c : cases) {
    for (const auto& [prefix, method] : methods) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::string(prefix));
      ApiRig r([&](FakeStateRef s) { return std::make_shared<FailingProofServer>(s, kHolder, c.how); });
      r.lc->engine->callDeadline = std::chrono::milliseconds(50);
      if (c.lie)
        r.state->onProof = [](ProofResponse& p) {
          for (auto& sp : p.storageProof) sp.value = sp.value + UInt256(1);
        };
      ErrorTuple want = c.want;
      if (c.prefixed) want.errMsg = std::string(prefix) + want.errMsg;
      const std::optional<ErrorTuple> got = method(r);
      ASSERT_TRUE(got) << "answered";
      EXPECT_EQ(*got, want) << got->errMsg;
      EXPECT_FALSE(got->rpcError());
    }
  }
}

TEST(EthCall, ACreationRunsAtTheAddressOfTheProvedNonce) {
  // Init code: mstore(0, address); return(0, 32). The sender's proved nonce
  // is 3; its creation there is at 0x9dc8...fa7b (ethers' getCreateAddress).
  const Bytes init = {0x30, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
  Address expected;
  utils::hexToByteArray("0x9dc8562121f72d663e505205fd35b3597bf8fa7b", expected.data);
  ApiRig r;
  TransactionArgs create;
  create.from = results::some(kSender);
  create.data = results::some(init);
  auto out = r.call(create);
  ASSERT_TRUE(out.isOk()) << out.error().errMsg;
  ASSERT_EQ(out.value().size(), 32u);
  EXPECT_TRUE(std::equal(expected.data.begin(), expected.data.end(), out.value().begin() + 12));
  // No init code: 21000 + 32000 and nothing listed.
  TransactionArgs empty;
  empty.from = results::some(kSender);
  auto gas = run(r.api->eth_estimateGas(empty, web3::blockId("latest"), {}, true));
  ASSERT_TRUE(gas.isOk()) << gas.error().errMsg;
  EXPECT_EQ(uint64_t(gas.value()), 53000u);
  auto al = run(r.api->eth_createAccessList(empty, web3::blockId("latest"), {}, true));
  ASSERT_TRUE(al.isOk()) << al.error().errMsg;
  EXPECT_TRUE(al.value().accessList.empty());
}

TEST(EthCall, RequestErrors) {
  // The access list only warms the caches: a server that fails it, or
  // sends more than is prefetched, pays for it, and the EVM proves what it
  // reads itself.
  AccessListResult huge;
  huge.accessList.assign(5000, eth::AccessPair{kHolder, {}});
  for (auto lie : {results::Opt<AccessListResult>(results::none()), results::some(huge)}) {
    ApiRig failing;
    failing.state->accessList = lie;
    EngineResult<Bytes> out = results::err(ErrorTuple{});
    const std::string log = svptest::captureFd(STDOUT_FILENO, [&] { out = failing.call(callTo(kReader)); });
    ASSERT_TRUE(out.isOk()) << out.error().errMsg;
    EXPECT_EQ(word(out.value(), 0), UInt256(77));
    EXPECT_EQ(word(out.value(), 1), UInt256(4242));
    EXPECT_NE(log.find("Penalizing backend"), std::string::npos) << log;
    EXPECT_NE(log.find("backendIdx=0 errType=BackendFetchError"), std::string::npos) << log;
    EXPECT_EQ(failing.state->calls["eth_createAccessList"], 1);
  }

  // A server answering with an error object (some do for a reverting call)
  // only loses the prefetch: the EVM proves what it reads, no penalty.
  ApiRig answered;
  answered.state->accessList = results::none();
  answered.state->accessListRefusal = results::some(RpcErrorObject{3, "execution reverted", ""});
  auto out = answered.call(callTo(kReader));
  ASSERT_TRUE(out.isOk()) << out.error().errMsg;
  EXPECT_EQ(word(out.value(), 1), UInt256(4242));
  EXPECT_GE(answered.lc->engine->servers.at(0).score.quality, 0);
  EXPECT_GE(answered.lc->engine->servers.at(0).score.availability, 0);
}

// ---- a block named by hash off the chain ------------------------------------------

// A server that knows, besides the canonical block at the rig's head, a
// side block of the same height over a state of its own, as servers keep
// the blocks of a branch they left: asked by number it answers for the
// canonical block, asked by the side block's hash for the side block.
struct ForkServer : StateBackend {
  ForkServer(FakeStateRef canonical, FakeStateRef side, web3::BlockObject sideBlock)
      : StateBackend(std::move(canonical)), sideServer(std::move(side)), sideBlock(std::move(sideBlock)) {}

  bool onSide(const RtBlockIdentifier& id) {
    asked.push_back(id);
    return id.kind == web3::BlockIdentifierKind::bidHash && id.hash == sideBlock.hash;
  }
  EngineFuture<ProofResponse> eth_getProof(Address a, std::vector<Bytes32> slots, RtBlockIdentifier id) override {
    if (onSide(id)) return sideServer.eth_getProof(a, std::move(slots), id);
    return StateBackend::eth_getProof(a, std::move(slots), id);
  }
  EngineFuture<Bytes> eth_getCode(Address a, RtBlockIdentifier id) override {
    return onSide(id) ? sideServer.eth_getCode(a, id) : StateBackend::eth_getCode(a, id);
  }
  EngineFuture<AccessListResult> eth_createAccessList(TransactionArgs tx, RtBlockIdentifier id) override {
    return onSide(id) ? sideServer.eth_createAccessList(tx, id) : StateBackend::eth_createAccessList(tx, id);
  }
  EngineFuture<BlockObjectRef> eth_getBlockByHash(Hash32 h, bool) override {
    if (h != sideBlock.hash) co_return results::ok(BlockObjectRef{});
    co_return results::ok(std::make_shared<web3::BlockObject>(sideBlock));
  }
  // The side block holds no transactions; the canonical one holds one.
  EngineFuture<ReceiptList> eth_getBlockReceipts(RtBlockIdentifier id) override {
    std::vector<ReceiptObjectRef> list;
    if (!onSide(id)) {
      auto rx = std::make_shared<web3::ReceiptObject>();
      rx->status = results::some(Quantity{1});
      rx->cumulativeGasUsed = Quantity{21000};
      list.push_back(rx);
    }
    co_return results::ok(ReceiptList(results::some(std::move(list))));
  }
  EngineFuture<std::vector<LogObject>> eth_getLogs(FilterOptions) override {
    co_return results::ok(std::vector<LogObject>{});
  }

  StateBackend sideServer;
  web3::BlockObject sideBlock;
  std::vector<RtBlockIdentifier> asked;
};

// A block named by hash that is not the canonical block of its height is
// asked for by its hash: its state, its calls, its receipts and logs verify, and
// the honest server keeps its score. The canonical block is still asked
// for by number.
TEST(StateByHash, ASideBlockIsAskedForByItsHash) {
  auto side = sampleState();
  side->accounts[kHolder].balance = UInt256(999);
  side->accounts[kReader].storage[UInt256(0)] = UInt256(5);
  eth::Header sideHeader = pragueHeader(*side);
  sideHeader.transactionsRoot = eth::emptyRoot;
  sideHeader.receiptsRoot = eth::emptyRoot;
  const web3::BlockObject sideBlock = engine_test::toBlockObject(sideHeader);
  std::shared_ptr<ForkServer> server;
  ApiRig r([&](FakeStateRef canonical) {
    server = std::make_shared<ForkServer>(canonical, side, sideBlock);
    return server;
  });
  ASSERT_NE(headerHash(r.header).value(), sideBlock.hash);
  RtBlockIdentifier tag;
  tag.kind = web3::BlockIdentifierKind::bidHash;
  tag.hash = sideBlock.hash;
  auto unpenalised = [&] {
    EXPECT_GE(r.lc->engine->servers.at(0).score.quality, 0);
    EXPECT_GE(r.lc->engine->servers.at(0).score.availability, 0);
  };

  auto balance = run(r.api->eth_getBalance(kHolder, tag));
  ASSERT_TRUE(balance) << balance.error().errMsg;
  EXPECT_EQ(*balance, UInt256(999));
  unpenalised();
  auto slot = run(r.api->eth_getStorageAt(kReader, UInt256(0), tag));
  ASSERT_TRUE(slot) << slot.error().errMsg;
  EXPECT_EQ(uint256::fromBytesBE<256>(slot->span()), UInt256(5));
  auto code = run(r.api->eth_getCode(kReader, tag));
  ASSERT_TRUE(code) << code.error().errMsg;
  EXPECT_EQ(*code, kReaderCode);
  auto out = run(r.api->eth_call(callTo(kReader), tag, {}, true));
  ASSERT_TRUE(out) << out.error().errMsg;
  EXPECT_EQ(word(*out, 0), UInt256(5));
  EXPECT_EQ(word(*out, 1), UInt256(999));
  auto receipts = run(r.api->eth_getBlockReceipts(tag));
  ASSERT_TRUE(receipts) << receipts.error().errMsg;
  ASSERT_TRUE(receipts->isSome());
  EXPECT_TRUE(receipts->value().empty());
  FilterOptions ofSide;
  ofSide.blockHash = results::some(sideBlock.hash);
  auto logs = run(r.api->eth_getLogs(ofSide));
  ASSERT_TRUE(logs) << logs.error().errMsg;
  EXPECT_TRUE(logs->empty());
  unpenalised();
  for (const RtBlockIdentifier& id : server->asked) EXPECT_EQ(id, tag) << blockIdText(id);

  server->asked.clear();
  auto canonical = run(r.api->eth_getBalance(kHolder, web3::blockId("latest")));
  ASSERT_TRUE(canonical) << canonical.error().errMsg;
  EXPECT_EQ(*canonical, UInt256(4242));
  ASSERT_EQ(server->asked.size(), 1u);
  EXPECT_EQ(server->asked[0], web3::blockId(r.header.number));
}

// A call asked again answers for the block it names, whatever was answered
// before: a block on another branch with the same state but a later
// timestamp gets its own time, and overrides given with a call answered
// before lay over the proved state as they would the first time.
TEST(EthCall, ARepeatedCallAnswersForItsOwnBlock) {
  auto side = sampleState();
  eth::Header sideHeader = pragueHeader(*side);
  sideHeader.timestamp += 12;
  sideHeader.transactionsRoot = eth::emptyRoot;
  sideHeader.receiptsRoot = eth::emptyRoot;
  const web3::BlockObject sideBlock = engine_test::toBlockObject(sideHeader);
  ApiRig r([&](FakeStateRef canonical) { return std::make_shared<ForkServer>(canonical, side, sideBlock); });
  ASSERT_EQ(sideHeader.stateRoot, r.header.stateRoot);
  RtBlockIdentifier onSide;
  onSide.kind = web3::BlockIdentifierKind::bidHash;
  onSide.hash = sideBlock.hash;
  // Init code: mstore(0, timestamp); return(0, 32).
  TransactionArgs clock;
  clock.from = results::some(kSender);
  clock.data = results::some(Bytes{0x42, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3});
  web3::StateOverrideSet richer;
  richer.accounts[kHolder].balance = results::some(UInt256(5));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first asked" : "asked again");
    auto now = run(r.api->eth_call(clock, web3::blockId("latest"), {}, true));
    ASSERT_TRUE(now) << now.error().errMsg;
    EXPECT_EQ(word(*now, 0), UInt256(r.header.timestamp));
    auto later = run(r.api->eth_call(clock, onSide, {}, true));
    ASSERT_TRUE(later) << later.error().errMsg;
    EXPECT_EQ(word(*later, 0), UInt256(r.header.timestamp + 12));
    auto read = r.call(callTo(kReader));
    ASSERT_TRUE(read) << read.error().errMsg;
    EXPECT_EQ(word(*read, 1), UInt256(4242));
    auto overridden = run(r.api->eth_call(callTo(kReader), web3::blockId("latest"), richer, true));
    ASSERT_TRUE(overridden) << overridden.error().errMsg;
    EXPECT_EQ(word(*overridden, 1), UInt256(5));
  }
}

TEST(EthCall, RevertsAndEvmResults) {
  ApiRig r;
  // A revert answers as execution servers do: code 3, the EVM's text with
  // the decoded reason, and the revert data; for the call and its estimate.
  struct Revert {
    Address to;
    RpcErrorObject answer;
  };
  const Revert reverts[] = {
      {kReverter, {3, "execution reverted", R"("0x")"}},
      {kRefuser, {3, "execution reverted: no", "\"0x" + kErrorNoData + "\""}},
  };
  for (const auto& [to, answer] : reverts) {
    auto call = r.call(callTo(to));
    ASSERT_FALSE(call.isOk());
    EXPECT_EQ(call.error().rpcError(), results::some(answer));
    EXPECT_EQ(call.error().errMsg, answer.message);
    EXPECT_EQ(call.error().backendIdx, -1);
    auto est = run(r.api->eth_estimateGas(callTo(to), web3::blockId("latest"), {}, true));
    ASSERT_FALSE(est.isOk());
    EXPECT_EQ(est.error().rpcError(), results::some(answer));
  }
  EXPECT_GE(r.lc->engine->servers.at(0).score.quality, 0);
  auto reverted = r.call(callTo(kReverter));

  // An account without code: empty output, no error.
  auto empty = r.call(callTo(kHolder));
  ASSERT_TRUE(empty.isOk());
  EXPECT_TRUE(empty.value().empty());

  auto al = run(r.api->eth_createAccessList(callTo(kReverter), web3::blockId("latest"), {}, true));
  ASSERT_TRUE(al.isOk()) << al.error().errMsg;
  EXPECT_EQ(al.value().error, results::some(reverted.error().errMsg));
  EXPECT_GT(uint64_t(al.value().gasUsed), 21000u);

  auto list = run(r.api->eth_createAccessList(callTo(kReader), web3::blockId("latest"), {}, true));
  ASSERT_TRUE(list.isOk());
  EXPECT_FALSE(list.value().error.isSome());
  std::vector<Address> addrs;
  for (const auto& p : list.value().accessList) addrs.push_back(p.address);
  // The callee and the account it reads stay; the sender does not.
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), kReader), addrs.end());
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), kHolder), addrs.end());
  EXPECT_EQ(std::find(addrs.begin(), addrs.end(), kSender), addrs.end());

  auto gas = run(r.api->eth_estimateGas(callTo(kReader), web3::blockId("latest"), {}, true));
  ASSERT_TRUE(gas.isOk());
  // The intrinsic 21000, two cold reads (2100 + 2600) and a dozen cheap steps.
  EXPECT_GT(uint64_t(gas.value()), 25700u);
  EXPECT_LT(uint64_t(gas.value()), 26000u);

  // Paying for gas: a sender without funds is refused before anything runs.
  TransactionArgs poor = callTo(kReader);
  poor.from = results::some(kHolder);
  poor.gasPrice = results::some(UInt256(1000000));
  poor.value = results::some(UInt256(1));
  EXPECT_EQ(r.call(poor).error().errMsg, "insufficient funds for gas * price + value");
  // An estimate of a value the sender cannot pay answers what execution
  // servers answer, with their code, so libraries report the funds.
  for (const bool priced : {true, false}) {
    TransactionArgs rich = poor;
    if (!priced) rich.gasPrice = results::none();
    rich.value = results::some(UInt256(5000));
    auto est = run(r.api->eth_estimateGas(rich, web3::blockId("latest"), {}, true));
    ASSERT_TRUE(est.isErr());
    const std::string expected = priced ? "insufficient funds for transfer: balance 4242, value 5000"
                                        : "insufficient funds for gas * price + value";
    EXPECT_EQ(est.error().errMsg, expected);
    ASSERT_TRUE(est.error().rpcError().isSome());
    EXPECT_EQ(est.error().rpcError().get().code, -32000);
    EXPECT_EQ(est.error().rpcError().get().message, expected);
  }
}

// A call that runs out of gas or cannot pay its intrinsic cost answers in
// the words execution servers use, which wallets and libraries show, with
// their code; not the EVM's own names.
TEST(EthCall, GasFailuresInTheServersWords) {
  ApiRig r;
  struct Case {
    const char* what;
    uint64_t gas;
    Bytes data;
    const char* message;
  };
  const Case cases[] = {
      {"out of gas", 30000, {}, "out of gas"},
      {"below the intrinsic cost", 20000, {}, "intrinsic gas too low: have 20000, want 21000"},
      // 100 bytes of data: 22600 to run, a floor of 25000.
      {"below the calldata floor", 24000, Bytes(100, 0x11),
       "insufficient gas for floor data gas cost: have 24000, want 25000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TransactionArgs tx = callTo(kLoop);
    tx.gas = results::some(Quantity{c.gas});
    if (!c.data.empty()) tx.data = results::some(c.data);
    auto call = r.call(tx);
    ASSERT_FALSE(call.isOk());
    EXPECT_EQ(call.error().errMsg, c.message);
    ASSERT_TRUE(call.error().rpcError().isSome());
    EXPECT_EQ(call.error().rpcError().get().code, -32000);
    EXPECT_EQ(call.error().rpcError().get().message, c.message);
    if (c.gas >= 24000) continue;
    auto al = run(r.api->eth_createAccessList(tx, web3::blockId("latest"), {}, true));
    ASSERT_FALSE(al.isOk());
    EXPECT_EQ(al.error().errMsg, c.message);
  }
  EXPECT_GE(r.lc->engine->servers.at(0).score.quality, 0);
}

// An estimate whose gas does not cover the call, out of gas or short of its
// intrinsic cost, answers in the words execution servers use (geth's; anvil
// says "Out of gas: gas required exceeds allowance: N"), naming the gas
// given, with code -32000; a gas below a plain transfer's bounds nothing,
// as servers read it.
TEST(EthEstimateGas, GasShortOfTheCallInTheServersWords) {
  ApiRig r;
  auto estimate = [&](results::Opt<uint64_t> gas, Bytes data = {}) {
    TransactionArgs tx = callTo(kLoop);
    if (gas) tx.gas = results::some(Quantity{gas.value()});
    if (!data.empty()) tx.data = results::some(data);
    return run(r.api->eth_estimateGas(tx, web3::blockId("latest"), {}, true));
  };
  auto unbounded = estimate(results::none());
  ASSERT_TRUE(unbounded.isOk()) << unbounded.error().errMsg;
  struct Case {
    const char* what;
    uint64_t gas;
    Bytes data;
    const char* message;  // none: estimated as without gas
  };
  const Case cases[] = {
      {"out of gas", 30000, {}, "gas required exceeds allowance (30000)"},
      // 100 bytes of data: 22600 to run.
      {"below the intrinsic cost", 22000, Bytes(100, 0x11), "gas required exceeds allowance (22000)"},
      {"below a plain transfer's gas", 20000, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto est = estimate(results::some(c.gas), c.data);
    if (c.message == nullptr) {
      ASSERT_TRUE(est.isOk()) << est.error().errMsg;
      EXPECT_EQ(est.value(), unbounded.value());
      continue;
    }
    ASSERT_FALSE(est.isOk()) << web3::toU64(est.value());
    EXPECT_EQ(est.error().errMsg, c.message);
    ASSERT_TRUE(est.error().rpcError().isSome());
    EXPECT_EQ(est.error().rpcError().get().code, -32000);
    EXPECT_EQ(est.error().rpcError().get().message, c.message);
  }
}

// ---- eth_call answered on the serving threads -----------------------------------

// A kept HTTP connection used from one thread at a time, blocking: the
// test's event loop does not run while it waits. Connections are accepted
// on the loop; once one is served by a thread, its requests reach that
// thread whether the loop runs or not.
class KeptConnection {
 public:
  explicit KeptConnection(const std::string& address) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const size_t colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;
  ~KeptConnection() { ::close(fd_); }

  // One request; the answer's body, or none when no answer came within
  // `waitMs`.
  std::optional<std::string> post(const std::string& body, int waitMs) {
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return std::nullopt;
    // Read up to the end of the body its length names.
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      const size_t split = got.find("\r\n\r\n");
      const size_t length = got.find("Content-Length: ");
      if (split == std::string::npos || length == std::string::npos || length > split) continue;
      const size_t size = std::stoul(got.substr(length + 16));
      if (got.size() < split + 4 + size) continue;
      if (got.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
      return got.substr(split + 4, size);
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

// The rig's API behind an HTTP listener with two serving threads that
// answer what the API holds themselves.
struct ServedRig : ApiRig {
  JsonRpcServerRef server;
  ServedRig() {
    // A head the committee vouched for: the proxy reports no sync.
    beacon_chain::LcStore<LCF::Electra> s;
    s.finalized_header.beacon.slot = 1430 * kPeriod + 100;
    s.optimistic_header.beacon.slot = 1430 * kPeriod + 199;
    s.next_sync_committee.aggregate_pubkey.data[0] = 0xc0;
    s.current_max_active_participants = 512;
    lc->lcStore->emplace<LCF::Electra>(s);
    FrontendLimits limits;
    limits.httpThreads = 2;
    server = JsonRpcServer::init("http://127.0.0.1:0", limits).value();
    injectEngineFrontend(server, api);
    server->httpServer->answerHere = std::dynamic_pointer_cast<VerifiedApi>(api)->callAnswerer();
    EXPECT_TRUE(start(server).isOk());
    connection = std::make_unique<KeptConnection>(server->localAddress());
    const std::string first = answeredByRouter(R"({"jsonrpc":"2.0","method":"eth_chainId","id":0})", false);
    EXPECT_EQ(first, R"({"jsonrpc":"2.0","result":"0x1","id":0})");
  }
  ~ServedRig() {
    connection.reset();
    run(stop(server));
  }
  std::unique_ptr<KeptConnection> connection;
  // The router's answer, on the test's loop.
  std::string routed(const std::string& request) { return run(json_rpc::route(server->router(), request)); }
  // The answer given while the test's loop does not run: only a serving
  // thread can give it.
  std::optional<std::string> answeredAside(const std::string& request) { return connection->post(request, 20000); }
  // A request no serving thread answers: none comes while the loop rests;
  // the router's, once it runs.
  std::string answeredByRouter(const std::string& request, bool checked = true) {
    std::atomic<bool> done{false};
    std::optional<std::string> answer;
    std::thread client([&] {
      answer = connection->post(request, 20000);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (checked) {
      EXPECT_FALSE(done.load()) << "answered without the loop: " << request;
    }
    while (!done.load()) run(orvane::sleepAsync(orvane::milliseconds(2)));
    client.join();
    return answer.value_or("(no answer)");
  }
};

std::string callRequest(const std::string& params, const std::string& id = "1") {
  return R"({"jsonrpc":"2.0","method":"eth_call","params":)" + params + R"(,"id":)" + id + "}";
}

// A cached call is answered by a serving thread with the router's exact
// bytes and no server request, and so is a text that does not decode;
// anything else goes to the router.
TEST(EthCallOnServingThreads, CachedCallsAnswerAsTheRouterDoes) {
  ServedRig r;
  const std::string to = R"({"to":")" + eth::toString(kReader) + R"("})";
  // The first call runs on the loop and leaves its output to the threads.
  const std::string first = r.routed(callRequest("[" + to + R"(,"latest"])"));
  ASSERT_NE(first.find(R"("result":"0x)"), std::string::npos) << first;
  const int asked = r.state->totalCalls();
  for (const std::string& request : {
           callRequest("[" + to + R"(,"latest"])"),
           callRequest("[" + to + "]", R"("a-string id")"),
           callRequest("[" + to + R"(,"pending",{}])", "null"),
           callRequest("[" + to + R"(,"latest",null,{},true])", "9007199254740993"),
           callRequest(R"({"tx":)" + to + R"(,"blockTag":"latest"})", "-3"),
           R"({"jsonrpc":"2.0","method":"eth_call","params":[)" + to + ",",
       }) {
    SCOPED_TRACE(request);
    auto aside = r.answeredAside(request);
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ(*aside, r.routed(request));
  }
  EXPECT_EQ(r.state->totalCalls(), asked);

  const std::string balance = R"({")" + eth::toString(kHolder) + R"(":{"balance":"0x5"}})";
  for (const std::string& request : {
           "[" + callRequest("[" + to + R"(,"latest"])") + "]",
           callRequest("[" + to + R"(,"latest",)" + balance + "]"),
           callRequest("[" + to + "," + web3::encodeEth(Quantity{r.header.number}) + "]"),
           callRequest("[" + to + R"(,"latest",null,null,false])"),
           R"({"jsonrpc":"2.0","method":"eth_estimateGas","params":[)" + to + R"(],"id":1})",
           R"({"jsonrpc":"2.0","method":"eth_call","params":[)" + to + "]}",
           callRequest("[" + to + R"(,"latest",null,{"time":"0x1"}])"),
       }) {
    SCOPED_TRACE(request);
    const std::string byRouter = r.answeredByRouter(request);
    EXPECT_EQ(byRouter, r.routed(request));
  }
}

// The threads answer a call with the loop's own record of a memo hit.
TEST(EthCallOnServingThreads, TheMemoHitIsLoggedAsOnTheLoop) {
  ServedRig r;
  const std::string request = callRequest(R"([{"to":")" + eth::toString(kReader) + R"("},"latest"])");
  r.routed(request);
  strelko::updateLogLevel("TRACE");
  const auto lineOf = [](const std::string& log) {
    const size_t at = log.find("Received query");
    const size_t end = log.find('\n', at);
    return at == std::string::npos ? std::string() : log.substr(at, end - at);
  };
  const std::string onLoop = lineOf(svptest::captureFd(STDOUT_FILENO, [&] { r.routed(request); }));
  const std::string aside = lineOf(svptest::captureFd(STDOUT_FILENO, [&] { r.answeredAside(request); }));
  strelko::updateLogLevel("INFO");
  EXPECT_NE(onLoop.find("memo=true"), std::string::npos) << onLoop;
  EXPECT_EQ(aside, onLoop);
}

// Whatever changes what "latest" answers leaves the threads nothing to
// answer from until a call on the loop gives it again: the head moving,
// the light client catching up, the head falling behind the wall clock.
TEST(EthCallOnServingThreads, NothingIsAnsweredAsideOnceLatestChanges) {
  ServedRig r;
  auto slot = std::make_shared<std::atomic<uint64_t>>(1430 * kPeriod + 200);
  r.lc->getBeaconTime = [slot, params = r.lc->timeParams] {
    return beacon_chain::startBeaconTime(slot->load(), params);
  };
  const std::string request = callRequest(R"([{"to":")" + eth::toString(kReader) + R"("},"latest"])");
  const auto warm = [&] {
    r.routed(request);
    ASSERT_TRUE(r.answeredAside(request).has_value());
  };
  warm();

  // The head moves to a block of the same state at a later time.
  eth::Header next = r.header;
  next.number += 1;
  next.parentHash = headerHash(r.header).value();
  next.timestamp += 12;
  const Hash32 nextHash = headerHash(next).value();
  r.lc->engine->headerStore->put(next, nextHash, HeaderTrust::Optimistic);
  r.lc->engine->headerStore->setLatest(nextHash);
  {
    SCOPED_TRACE("the head moved");
    const std::string byRouter = r.answeredByRouter(request);
    EXPECT_EQ(byRouter, r.routed(request));
  }
  warm();

  // Catching up: the router refuses, the threads leave it to the router.
  r.lc->catchingUp = true;
  tellChangeWatchers(*r.lc);
  const std::string refused = r.answeredByRouter(request);
  EXPECT_NE(refused.find("still syncing"), std::string::npos) << refused;
  r.lc->catchingUp = false;
  tellChangeWatchers(*r.lc);
  warm();

  // The optimistic header (two slots back at most while in sync) falls
  // three slots behind the clock: "syncing" again, nothing answered aside.
  slot->store(1430 * kPeriod + 202);
  {
    SCOPED_TRACE("the head fell behind");
    const std::string byRouter = r.answeredByRouter(request);
    EXPECT_EQ(byRouter, r.routed(request));
  }
  slot->store(1430 * kPeriod + 201);
  warm();
  // The wall clock leaves the periods the light client has committees for.
  slot->store(1432 * kPeriod);
  const std::string lost = r.answeredByRouter(request);
  EXPECT_NE(lost.find("sync committees"), std::string::npos) << lost;
  EXPECT_LE(std::dynamic_pointer_cast<VerifiedApi>(r.api)->shelvedBytes(), 4096u);
}

}  // namespace

// The round trips of eth_call, eth_estimateGas and eth_createAccessList to
// their server: a backend that holds every answer until the test lets the
// requests asked so far through together (one round trip), so that a test
// counts the longest chain of requests each asked only after the one before
// it was answered. And the guesses that save trips (code asked beside its
// proof, code kept by its hash at the next head) checked like any answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "engine_fixture.hpp"
#include "eth/keccak/keccak.hpp"
#include "orvane/combinators.hpp"
#include "orvane/loop.hpp"
#include "orvane/timer.hpp"
#include "ready_light_client.hpp"
#include "state_fixture.hpp"
#include "uint256/endians2.hpp"
#include "utils/byteutils.hpp"
#include "verified_proxy/api/verified_api.hpp"
#include "verified_proxy/engine/accounts.hpp"
#include "verified_proxy/engine/headers.hpp"

namespace {

using namespace verified_proxy;
using namespace state_test;

const Address kSender = addressOf(0x5e);
const Address kHolder = addressOf(0xb0);
const Address kToken = addressOf(0xc0);  // returns (slot 0, balance of kHolder)
const Address kPayee = addressOf(0xe0);  // no code

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes push20(const Address& a) { return Bytes{0x73} + Bytes(a.data.begin(), a.data.end()); }

// PUSH1 0 SLOAD PUSH1 0 MSTORE PUSH20 holder BALANCE PUSH1 32 MSTORE RETURN(0, 64)
const Bytes kTokenCode = Bytes{0x60, 0x00, 0x54, 0x60, 0x00, 0x52} + push20(kHolder) +
                         Bytes{0x31, 0x60, 0x20, 0x52, 0x60, 0x40, 0x60, 0x00, 0xf3};

// Contract i of the chain calls contract i + 1 and returns what it returned;
// the last returns its slot 0.
constexpr int kDepth = 5;
Address nested(int i) { return addressOf(static_cast<uint8_t>(0xd0 + i)); }
Bytes nestedCode(int i) {
  if (i == kDepth - 1) return Bytes{0x60, 0x00, 0x54, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
  return Bytes{0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0x60, 0x00} + push20(nested(i + 1)) +
         Bytes{0x5a, 0xfa, 0x50, 0x3d, 0x60, 0x00, 0x60, 0x00, 0x3e, 0x3d, 0x60, 0x00, 0xf3};
}

// BALANCE of each of kWide accounts, then STOP.
constexpr int kWide = 24;
const Address kWideReader = addressOf(0xc9);
Address wideAccount(int i) { return addressOf(static_cast<uint8_t>(0x20 + i)); }
Bytes wideCode() {
  Bytes out;
  for (int i = 0; i < kWide; ++i) out = out + push20(wideAccount(i)) + Bytes{0x31, 0x50};
  return out + Bytes{0x00};
}

FakeStateRef tripState() {
  auto s = std::make_shared<FakeState>();
  s->accounts[kSender] = FakeAccount{3, UInt256(10) * UInt256(1000000000000000000ULL), {}, {}};
  s->accounts[kHolder] = FakeAccount{0, UInt256(4242), {}, {}};
  s->accounts[kToken] = FakeAccount{1, UInt256(0), kTokenCode, {{UInt256(0), UInt256(77)}}};
  for (int i = 0; i < kDepth; ++i)
    s->accounts[nested(i)] = FakeAccount{
        1, UInt256(0), nestedCode(i),
        i == kDepth - 1 ? std::map<UInt256, UInt256>{{UInt256(0), UInt256(55)}} : std::map<UInt256, UInt256>{}};
  s->accounts[kWideReader] = FakeAccount{1, UInt256(0), wideCode(), {}};
  for (int i = 0; i < kWide; ++i) s->accounts[wideAccount(i)] = FakeAccount{0, UInt256(100 + i), {}, {}};
  return s;
}

eth::AccessPair pair(const Address& a, std::vector<UInt256> slots = {}) { return {a, toStorageKeys(slots)}; }

// The access list an execution server answers for a call to `to` (it
// leaves out the sender and lists the callee only for its slots).
std::vector<eth::AccessPair> serversList(const Address& to) {
  if (to == kToken) return {pair(kToken, {UInt256(0)}), pair(kHolder)};
  if (to == nested(0)) {
    std::vector<eth::AccessPair> l;
    for (int i = 1; i < kDepth; ++i) l.push_back(i == kDepth - 1 ? pair(nested(i), {UInt256(0)}) : pair(nested(i)));
    return l;
  }
  if (to == kWideReader) {
    std::vector<eth::AccessPair> l;
    for (int i = 0; i < kWide; ++i) l.push_back(pair(wideAccount(i)));
    return l;
  }
  return {};
}

// Answers nothing until release(): then every request asked so far.
class TripBackend : public StateBackend {
 public:
  using StateBackend::StateBackend;
  EngineFuture<ProofResponse> eth_getProof(Address a, std::vector<Bytes32> slots, RtBlockIdentifier id) override {
    std::string asked = utils::toHex(a.span());
    for (const auto& k : slots) asked += "/" + utils::toHex(k.span());
    proofsAsked.push_back(std::move(asked));
    return gated(StateBackend::eth_getProof(a, std::move(slots), id));
  }
  // The headers it serves by hash (none served unless put here).
  std::vector<eth::Header> headers;
  EngineFuture<BlockObjectRef> eth_getBlockByHash(Hash32 hash, bool) override {
    for (const auto& h : headers)
      if (headerHash(h) == results::some(hash)) {
        auto f = orvane::newFuture<EngineResult<BlockObjectRef>>();
        orvane::complete(f, EngineResult<BlockObjectRef>(
                                results::ok(std::make_shared<web3::BlockObject>(engine_test::toBlockObject(h)))));
        return gated(std::move(f), true);
      }
    return StateBackend::eth_getBlockByHash(hash, false);
  }
  // The headers asked so far answered alone, before the rest of their trip.
  void releaseHeaders() {
    std::erase_if(waiting_, [](const Gate& g) {
      if (g.header) orvane::complete(g.gate);
      return g.header;
    });
  }
  // Each proof asked: the address and its slots, in hex.
  std::vector<std::string> proofsAsked;
  EngineFuture<Bytes> eth_getCode(Address a, RtBlockIdentifier id) override {
    return gated(StateBackend::eth_getCode(a, id));
  }
  // The access list of each call, as an execution server lists it (unset:
  // the state's one list).
  std::function<std::vector<eth::AccessPair>(const TransactionArgs&)> listOf;
  EngineFuture<AccessListResult> eth_createAccessList(TransactionArgs args, RtBlockIdentifier id) override {
    if (listOf) state->accessList = results::some(AccessListResult{listOf(args), results::none(), {}});
    return gated(StateBackend::eth_createAccessList(std::move(args), id));
  }
  // One round trip; false when nothing was asked.
  bool release() {
    if (waiting_.empty()) return false;
    for (auto& g : std::exchange(waiting_, {})) orvane::complete(g.gate);
    return true;
  }
  size_t asked() const { return asked_; }

 private:
  template <class T>
  EngineFuture<T> gated(EngineFuture<T> answer, bool header = false) {
    ++asked_;
    orvane::Future<void> gate = orvane::newFuture<void>();
    waiting_.push_back(Gate{gate, header});
    co_await gate;
    co_return co_await answer;
  }
  struct Gate {
    orvane::Future<void> gate;
    bool header = false;
  };
  std::vector<Gate> waiting_;
  size_t asked_ = 0;
};

struct TripRig {
  FakeStateRef state = tripState();
  std::shared_ptr<TripBackend> server = std::make_shared<TripBackend>(state);
  LightClientEngineRef lc = doubles::readyLightClient();
  ExecutionApiFrontendRef api;
  eth::Header header;
  TripRig() {
    registerBackend(*lc->engine, server, kAllExecutionCapabilities);
    setHead(pragueHeader(*state));
    api = getExecutionApiFrontend(lc->engine, lc);
  }
  void setHead(eth::Header h) {
    header = std::move(h);
    const Hash32 hash = headerHash(header).value();
    lc->engine->headerStore->put(header, hash, HeaderTrust::Optimistic);
    lc->engine->headerStore->latestHash = results::some(hash);
  }
  // A head known only by the payload fields the light client proved (its
  // header is the server's to send), as a new head is.
  void payloadHead(eth::Header h) {
    header = std::move(h);
    PayloadHeader payload;
    payload.blockHash = headerHash(header).value();
    payload.parentHash = header.parentHash;
    payload.number = header.number;
    payload.stateRoot = header.stateRoot;
    payload.receiptsRoot = header.receiptsRoot;
    payload.timestamp = header.timestamp;
    server->headers.push_back(header);
    lc->engine->headerStore->putPayload(payload);
    lc->engine->headerStore->latestHash = results::some(payload.blockHash);
  }
  // The header after the head's, over the state as it is now.
  eth::Header following() const {
    eth::Header h = header;
    h.parentHash = headerHash(header).value();
    h.number += 1;
    h.timestamp += 12;
    h.stateRoot = state->stateRoot();
    return h;
  }
  // The next head: the state with the sender's balance changed, so its
  // root is another.
  void nextHead() {
    state->accounts[kSender].balance = state->accounts[kSender].balance + UInt256(1);
    eth::Header h = header;
    h.parentHash = headerHash(header).value();
    h.number += 1;
    h.timestamp += 12;
    h.stateRoot = state->stateRoot();
    setHead(std::move(h));
  }
  // Settles the loop: runs it until a few turns pass with no new request.
  void settle(const orvane::AnyFuture& f) {
    size_t before;
    do {
      before = server->asked();
      for (int i = 0; i < 3; ++i) orvane::waitFor(orvane::sleepAsync(orvane::milliseconds(1)));
    } while (!f.finished() && server->asked() != before);
  }
  // The round trips until `f` ends.
  int tripsUntil(const orvane::AnyFuture& f) {
    int n = 0;
    for (int guard = 0; guard < 100 && !f.finished(); ++guard) {
      settle(f);
      if (f.finished()) break;
      if (server->release()) ++n;
    }
    EXPECT_TRUE(f.finished()) << "a request waits for something the rig never answers";
    // What the call left running (a prefetch it no longer waits for) ends.
    while (server->release()) settle(f);
    return n;
  }
  // The answer of `f` and the round trips it took.
  template <class T>
  std::pair<T, int> trips(orvane::Future<T> f) {
    const int n = tripsUntil(f);
    return {f.read(), n};
  }
  // What is still on its way (a warm-up the read no longer waits for, and
  // what its answer asks next) is answered until nothing more is asked for
  // a while, so that no fetch outlives the rig holding the engine.
  ~TripRig() {
    for (int quiet = 0; quiet < 20;) {
      orvane::waitFor(orvane::sleepAsync(orvane::milliseconds(1)));
      quiet = server->release() ? 0 : quiet + 1;
    }
  }
};

TransactionArgs callTo(const Address& to) {
  TransactionArgs tx;
  tx.from = results::some(kSender);
  tx.to = results::some(to);
  return tx;
}

// A call to `to` at the rig's head, the access list naming what it reads:
// a failure, with the refusal, if it is not answered.
::testing::AssertionResult calledAtTheHead(TripRig& r, const Address& to) {
  r.state->accessList = results::some(AccessListResult{serversList(to), results::none(), {}});
  auto [out, trips] = r.trips(r.api->eth_call(callTo(to), web3::blockId("latest"), {}, true));
  if (out.isOk()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << out.error().errMsg;
}

UInt256 word(const Bytes& out, size_t i) { return uint256::fromBytesBE<256>(std::span(out).subspan(32 * i, 32)); }

struct TripCase {
  const char* what;
  Address to;
  int cold;   // the most round trips, with the head's state root known
  int codes;  // the contracts it runs: no code is asked of an account without any
  std::function<void(const Bytes&)> check;
};

const std::vector<TripCase>& tripCases() {
  static const std::vector<TripCase> cases = {
      {"a token's balance", kToken, 2, 1,
       [](const Bytes& out) {
         EXPECT_EQ(word(out, 0), UInt256(77));
         EXPECT_EQ(word(out, 1), UInt256(4242));
       }},
      // Each level's code only after its proof took a trip per level.
      {"through 5 nested contracts", nested(0), 2, kDepth,
       [](const Bytes& out) { EXPECT_EQ(word(out, 0), UInt256(55)); }},
      // Ten proofs at a time took three trips for them.
      {"reading 24 other accounts", kWideReader, 2, 1, [](const Bytes& out) { EXPECT_TRUE(out.empty()); }},
  };
  return cases;
}

TEST(CallTrips, ColdCallsInTwoRoundTripsAndWarmOnesInNone) {
  for (const auto& c : tripCases()) {
    SCOPED_TRACE(c.what);
    TripRig r;
    r.state->accessList = results::some(AccessListResult{serversList(c.to), results::none(), {}});
    auto [out, cold] = r.trips(r.api->eth_call(callTo(c.to), web3::blockId("latest"), {}, true));
    ASSERT_TRUE(out.isOk()) << out.error().errMsg;
    c.check(out.value());
    EXPECT_LE(cold, c.cold);
    EXPECT_EQ(r.state->calls["eth_getCode"], c.codes);
    auto [est, warm] = r.trips(r.api->eth_estimateGas(callTo(c.to), web3::blockId("latest"), {}, true));
    ASSERT_TRUE(est.isOk()) << est.error().errMsg;
    EXPECT_EQ(warm, 0);
  }
}

// The same at a head known only by the light client's payload fields: the
// header is asked in the first trip beside the callee's code and proof,
// the sender's proof and the access list, and the contracts the list names
// have their proofs and code asked together in the second.
TEST(CallTrips, ColdCallsAtAHeadWhoseHeaderIsNotHeldInTwoRoundTrips) {
  for (const auto& c : tripCases()) {
    SCOPED_TRACE(c.what);
    TripRig r;
    r.state->accessList = results::some(AccessListResult{serversList(c.to), results::none(), {}});
    r.payloadHead(r.following());
    auto [out, cold] = r.trips(r.api->eth_call(callTo(c.to), web3::blockId("latest"), {}, true));
    ASSERT_TRUE(out.isOk()) << out.error().errMsg;
    c.check(out.value());
    EXPECT_LE(cold, c.cold);
    EXPECT_EQ(r.state->calls["eth_getCode"], c.codes);
  }
}

// The sender's proof goes out with the callee's: a transfer to an account
// without code, whose access list is empty, is one round trip.
TEST(CallTrips, ATransferIsOneRoundTrip) {
  TripRig r;
  TransactionArgs tx = callTo(kPayee);
  tx.value = results::some(UInt256(1000));
  auto [gas, trips] = r.trips(r.api->eth_estimateGas(tx, web3::blockId("latest"), {}, true));
  ASSERT_TRUE(gas.isOk()) << gas.error().errMsg;
  EXPECT_EQ(uint64_t(gas.value()), 21000u);
  EXPECT_EQ(trips, 1);
  auto [al, alTrips] = r.trips(r.api->eth_createAccessList(tx, web3::blockId("latest"), {}, true));
  ASSERT_TRUE(al.isOk()) << al.error().errMsg;
  EXPECT_EQ(alTrips, 0);
}

// At the next head every account is proved again, but code already proved
// is kept by its hash: no server is asked for it again. And what the call
// read at the head before is asked at once, with the callee's proof: one
// round trip.
TEST(CallTrips, AtTheNextHeadACallLikeTheLastIsOneRoundTripAndAsksNoCode) {
  for (const auto& c : tripCases()) {
    SCOPED_TRACE(c.what);
    TripRig r;
    ASSERT_TRUE(calledAtTheHead(r, c.to));
    const int codeAsked = r.state->calls["eth_getCode"];
    r.nextHead();
    const int proofsBefore = r.state->calls["eth_getProof"];
    auto [again, nextTrips] = r.trips(r.api->eth_call(callTo(c.to), web3::blockId("latest"), {}, true));
    ASSERT_TRUE(again.isOk()) << again.error().errMsg;
    c.check(again.value());
    EXPECT_EQ(r.state->calls["eth_getCode"], codeAsked);
    EXPECT_GT(r.state->calls["eth_getProof"], proofsBefore);  // proved at the new root all the same
    EXPECT_EQ(nextTrips, 1);
  }
  {
    // A guess from the head before that is wrong now: the chain stops at
    // its second contract, which returns 9. Its old reads cost requests,
    // not the answer.
    SCOPED_TRACE("the call reads less at the next head");
    TripRig r;
    r.state->accessList = results::some(AccessListResult{serversList(nested(0)), results::none(), {}});
    auto [first, trips] = r.trips(r.api->eth_call(callTo(nested(0)), web3::blockId("latest"), {}, true));
    ASSERT_TRUE(first.isOk()) << first.error().errMsg;
    r.state->accounts[nested(1)].code = Bytes{0x60, 0x09, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
    r.state->accessList = results::some(AccessListResult{{pair(nested(1))}, results::none(), {}});
    r.nextHead();
    auto [again, nextTrips] = r.trips(r.api->eth_call(callTo(nested(0)), web3::blockId("latest"), {}, true));
    ASSERT_TRUE(again.isOk()) << again.error().errMsg;
    EXPECT_EQ(word(again.value(), 0), UInt256(9));
    EXPECT_LE(nextTrips, 2);
    EXPECT_GE(r.lc->engine->servers.at(0).score.quality, 0);
  }
}

// The same at a next head known only by the payload fields the light
// client proved: its header is asked beside the call's first fetches, and
// so is what the call read at the head before (its run asks it again once
// the header is in, and finds it on its way): one round trip still, no
// code asked again, and no proof asked twice.
TEST(CallTrips, AtANextHeadWhoseHeaderIsNotHeldTheLastReadsGoBesideTheHeader) {
  for (const auto& c : tripCases()) {
    SCOPED_TRACE(c.what);
    TripRig r;
    ASSERT_TRUE(calledAtTheHead(r, c.to));
    const int codeAsked = r.state->calls["eth_getCode"];
    r.state->accounts[kSender].balance = r.state->accounts[kSender].balance + UInt256(1);
    r.payloadHead(r.following());
    r.server->proofsAsked.clear();
    // The header answered first: the run starts, and asks its guesses,
    // while what was asked beside the header is still on its way.
    auto calling = r.api->eth_call(callTo(c.to), web3::blockId("latest"), {}, true);
    r.settle(calling);
    r.server->releaseHeaders();
    auto [again, nextTrips] = r.trips(calling);
    ASSERT_TRUE(again.isOk()) << again.error().errMsg;
    c.check(again.value());
    EXPECT_EQ(nextTrips, 1);
    EXPECT_EQ(r.state->calls["eth_getCode"], codeAsked);
    std::vector<std::string> asked = r.server->proofsAsked;
    EXPECT_FALSE(asked.empty());
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end()) << "a proof asked twice";
  }
}

// A token's balanceOf(holder): its paused flag (slot 2), then the holder's
// entry of the balances mapping at slot 0.
//   PUSH1 2 SLOAD POP  PUSH1 4 CALLDATALOAD  PUSH1 0 MSTORE  PUSH1 0 PUSH1 32 MSTORE
//   PUSH1 64 PUSH1 0 SHA3 SLOAD  PUSH1 0 MSTORE  RETURN(0, 32)
const Address kCoin = addressOf(0xc5);
const Bytes kBalanceOfCode = {0x60, 0x02, 0x54, 0x50, 0x60, 0x04, 0x35, 0x60, 0x00, 0x52, 0x60, 0x00, 0x60, 0x20, 0x52,
                              0x60, 0x40, 0x60, 0x00, 0x20, 0x54, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
Address holderOf(int i) { return addressOf(static_cast<uint8_t>(0x40 + i)); }
UInt256 balanceSlot(const Address& holder) {
  Bytes preimage(64, 0);
  std::copy(holder.data.begin(), holder.data.end(), preimage.begin() + 12);
  return uint256::fromBytesBE<256>(eth::keccak256(std::span<const uint8_t>(preimage)).span());
}
TransactionArgs balanceOfCall(const Address& holder) {
  TransactionArgs tx = callTo(kCoin);
  Bytes data = {0x70, 0xa0, 0x82, 0x31};
  data.resize(4 + 12);
  data.insert(data.end(), holder.data.begin(), holder.data.end());
  tx.data = results::some(std::move(data));
  return tx;
}
// The slot a proof asked for (its address and slot, in hex).
std::string slotAsked(const Address& a, const UInt256& slot) {
  return utils::toHex(a.span()) + "/" + utils::toHex(std::span<const uint8_t>(uint256::toBytesBE(slot)));
}

// Twenty holders of one token, their balances read together at each head
// as a wallet shows them: after the first head each call is one round trip
// and asks no access list, and the slot proofs asked are the ones the
// calls read, each call's guess being what it read itself at the head
// before, not what the token's last call read. At heads whose header is
// held and at heads known only by the light client's payload fields.
TEST(CallTrips, TwentyHoldersOfOneTokenAtAMovingHead) {
  constexpr int kHolders = 20;
  TripRig r;
  FakeAccount coin{1, UInt256(0), kBalanceOfCode, {{UInt256(2), UInt256(1)}}};
  for (int i = 0; i < kHolders; ++i) coin.storage[balanceSlot(holderOf(i))] = UInt256(1000 + i);
  r.state->accounts[kCoin] = coin;
  r.setHead(pragueHeader(*r.state));
  r.server->listOf = [](const TransactionArgs& tx) {
    const Bytes& data = tx.data.value();
    Address holder;
    std::copy(data.end() - 20, data.end(), holder.data.begin());
    return std::vector<eth::AccessPair>{pair(kCoin, {UInt256(2), balanceSlot(holder)})};
  };
  std::set<std::string> read;
  for (int i = 0; i < kHolders; ++i) read.insert(slotAsked(kCoin, balanceSlot(holderOf(i))));
  read.insert(slotAsked(kCoin, UInt256(2)));
  for (int head = 0; head < 5; ++head) {
    SCOPED_TRACE("head " + std::to_string(head));
    if (head > 0) {
      // A transfer between two holders: the state root moves, and so do
      // their balances.
      auto& storage = r.state->accounts[kCoin].storage;
      storage[balanceSlot(holderOf(head))] = storage[balanceSlot(holderOf(head))] + UInt256(1);
      storage[balanceSlot(holderOf(0))] = storage[balanceSlot(holderOf(0))] - UInt256(1);
      if (head % 2 == 1) r.setHead(r.following());
      else r.payloadHead(r.following());
    }
    const int lists = r.state->calls["eth_createAccessList"];
    r.server->proofsAsked.clear();
    std::vector<EngineFuture<Bytes>> calls;
    std::vector<orvane::AnyFuture> all;
    for (int i = 0; i < kHolders; ++i) {
      calls.push_back(r.api->eth_call(balanceOfCall(holderOf(i)), web3::blockId("latest"), {}, true));
      all.push_back(calls.back());
    }
    const int trips = r.tripsUntil(orvane::allFutures(all));
    for (int i = 0; i < kHolders; ++i) {
      const auto& out = calls[i].read();
      ASSERT_TRUE(out.isOk()) << out.error().errMsg;
      EXPECT_EQ(word(out.value(), 0), r.state->accounts[kCoin].storage[balanceSlot(holderOf(i))]) << i;
    }
    if (head == 0) continue;
    EXPECT_EQ(trips, 1);
    EXPECT_EQ(r.state->calls["eth_createAccessList"], lists);
    // The slot proofs asked at this head that no call read: at most a
    // tenth of them.
    int slots = 0, unread = 0;
    for (const std::string& proof : r.server->proofsAsked) {
      const std::string address = proof.substr(0, proof.find('/'));
      for (size_t at = proof.find('/'); at != std::string::npos; at = proof.find('/', at + 1)) {
        const size_t end = proof.find('/', at + 1);
        ++slots;
        if (!read.contains(address + "/" + proof.substr(at + 1, end == std::string::npos ? end : end - at - 1)))
          ++unread;
      }
    }
    EXPECT_GT(slots, 0);
    EXPECT_LE(10 * unread, slots) << unread << " of " << slots << " slot proofs unread";
  }
  EXPECT_GE(r.lc->engine->servers.at(0).score.quality, 0);
}

// A call whose guess was enough at the head before, and which reads beyond
// it now (the chain's second contract calls on again), has the access list
// asked beside the fetch of what the run found beyond, not before: a trip
// more than with the list, fewer than finding the chain a level per run.
// At the next head the guess fell short last time: the list is asked at
// once again, and then no more while the guess is enough.
TEST(CallTrips, ACallReadingBeyondItsPastReadsHasTheListAskedBesideThenAtOnce) {
  TripRig r;
  const Bytes full = r.state->accounts[nested(1)].code;
  r.state->accounts[nested(1)].code = Bytes{0x60, 0x09, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
  r.state->accessList = results::some(AccessListResult{{pair(nested(1))}, results::none(), {}});
  r.setHead(pragueHeader(*r.state));
  auto [first, firstTrips] = r.trips(r.api->eth_call(callTo(nested(0)), web3::blockId("latest"), {}, true));
  ASSERT_TRUE(first.isOk()) << first.error().errMsg;
  EXPECT_EQ(word(first.value(), 0), UInt256(9));
  r.state->accounts[nested(1)].code = full;
  r.state->accessList = results::some(AccessListResult{serversList(nested(0)), results::none(), {}});
  struct Head {
    const char* what;
    int trips;  // at most
    int lists;  // asked
  };
  const Head heads[] = {{"the chain calls on past the guess", 3, 1},
                        {"the guess fell short at the head before", 1, 1},
                        {"the guess was enough again", 1, 0}};
  for (const Head& h : heads) {
    SCOPED_TRACE(h.what);
    r.nextHead();
    const int lists = r.state->calls["eth_createAccessList"];
    auto [out, trips] = r.trips(r.api->eth_call(callTo(nested(0)), web3::blockId("latest"), {}, true));
    ASSERT_TRUE(out.isOk()) << out.error().errMsg;
    EXPECT_EQ(word(out.value(), 0), UInt256(55));
    EXPECT_LE(trips, h.trips);
    EXPECT_EQ(r.state->calls["eth_createAccessList"] - lists, h.lists);
  }
  EXPECT_GE(r.lc->engine->servers.at(0).score.quality, 0);
}

// Code asked beside a proof, before the proof names its hash, is checked
// once both are in: a server whose code does not hash to the proved code
// hash is refused and pays, alone or beside an honest one, and nothing it
// sent is answered. So is code kept by its hash at the next head when the
// account's hash changed meanwhile: the proof names the new one.
TEST(CallTrips, CodeThatDoesNotMatchItsProofIsRefusedAndPaid) {
  const Bytes lastCode = nestedCode(kDepth - 1);
  for (bool besideHonest : {false, true}) {
    SCOPED_TRACE(besideHonest ? "beside an honest server" : "alone");
    auto lies = std::make_shared<int>(0);
    auto lie = [lastCode, lies](Bytes& code) {
      if (code != lastCode) return;
      code.back() = 0x00;  // RETURN becomes STOP
      ++*lies;
    };
    TripRig r;
    r.state->accessList = results::some(AccessListResult{serversList(nested(0)), results::none(), {}});
    r.state->onCode = lie;
    auto honest = std::make_shared<FakeState>(*r.state);
    honest->onCode = nullptr;
    if (besideHonest) registerBackend(*r.lc->engine, makeStateBackend(honest), kAllExecutionCapabilities);
    auto [out, trips] = r.trips(r.api->eth_call(callTo(nested(0)), web3::blockId("latest"), {}, true));
    if (besideHonest) {
      ASSERT_TRUE(out.isOk()) << out.error().errMsg;
      EXPECT_EQ(word(out.value(), 0), UInt256(55));
    } else {
      ASSERT_FALSE(out.isOk()) << "answered over code no proof covers: " << utils::to0xHex(out.value())
                               << " codes asked " << r.state->calls["eth_getCode"];
      EXPECT_EQ(out.error().errMsg, "contract call failed -> Unable to get code");
    }
    // Beside another, the liar may not have been asked for that code.
    ASSERT_TRUE(besideHonest || *lies > 0);
    if (*lies > 0) {
      EXPECT_LT(r.lc->engine->servers.at(0).score.quality, 0);
    }
    if (besideHonest) {
      EXPECT_GE(r.lc->engine->servers.at(1).score.quality, 0);
    }
  }
  {
    SCOPED_TRACE("the code changed at the next head");
    TripRig r;
    r.state->accessList = results::some(AccessListResult{serversList(nested(0)), results::none(), {}});
    auto [first, trips] = r.trips(r.api->eth_call(callTo(nested(0)), web3::blockId("latest"), {}, true));
    ASSERT_TRUE(first.isOk()) << first.error().errMsg;
    // The last contract now returns 56.
    FakeAccount& last = r.state->accounts[nested(kDepth - 1)];
    last.storage[UInt256(0)] = UInt256(56);
    last.code = Bytes{0x60, 0x01, 0x60, 0x00, 0x54, 0x01} + Bytes(last.code.begin() + 3, last.code.end());
    r.nextHead();
    auto [again, nextTrips] = r.trips(r.api->eth_call(callTo(nested(0)), web3::blockId("latest"), {}, true));
    ASSERT_TRUE(again.isOk()) << again.error().errMsg;
    EXPECT_EQ(word(again.value(), 0), UInt256(57));
  }
}

// An access list is only a guess: one naming accounts and slots the call
// never reads, or leaving out what it reads, costs requests, never a wrong
// answer.
TEST(CallTrips, AWrongAccessListChangesNoAnswer) {
  const std::vector<std::pair<const char*, std::vector<eth::AccessPair>>> lists = {
      {"names other state", {pair(addressOf(0x77), {UInt256(9)}), pair(kPayee), pair(kToken, {UInt256(3)})}},
      {"leaves out the holder", {pair(kToken, {UInt256(0)})}},
      {"names a contract for an account without code", {pair(kHolder), pair(nested(2))}},
  };
  for (const auto& [what, list] : lists) {
    SCOPED_TRACE(what);
    TripRig r;
    r.state->accessList = results::some(AccessListResult{list, results::none(), {}});
    auto [out, trips] = r.trips(r.api->eth_call(callTo(kToken), web3::blockId("latest"), {}, true));
    ASSERT_TRUE(out.isOk()) << out.error().errMsg;
    EXPECT_EQ(word(out.value(), 0), UInt256(77));
    EXPECT_EQ(word(out.value(), 1), UInt256(4242));
    EXPECT_GE(r.lc->engine->servers.at(0).score.quality, 0);
  }
}

// A head known by the light client's proved payload fields alone has the
// call's first fetches asked beside its header. When the header cannot be
// had, the read fails at once, and the access list it asked, still on its
// way, is let go with it: its prefetch place is free again without waiting
// for its server.
TEST(CallTrips, AnAccessListAskedBesideAHeaderThatNeverCameLetsItsPlaceGo) {
  TripRig r;
  r.state->accessList = results::some(AccessListResult{serversList(kToken), results::none(), {}});
  r.payloadHead(r.following());
  r.server->headers.clear();  // the server lacks it
  auto call = r.api->eth_call(callTo(kToken), web3::blockId("latest"), {}, true);
  r.settle(call);
  ASSERT_TRUE(call.finished()) << "the read waits although its header cannot be had";
  ASSERT_TRUE(call.read().isErr());
  EXPECT_EQ(r.state->calls["eth_createAccessList"], 1);  // asked beside the header
  // The cancelled access list ends a few turns later (more on a loaded
  // machine); a second at most, and the test says so if it never does.
  for (int i = 0; i < 1000 && r.lc->engine->accessListPrefetches != 0; ++i)
    orvane::waitFor(orvane::sleepAsync(orvane::milliseconds(1)));
  EXPECT_EQ(r.lc->engine->accessListPrefetches, 0);
  for (int i = 0; i < 3; ++i) orvane::waitFor(orvane::sleepAsync(orvane::milliseconds(1)));
}

}  // namespace

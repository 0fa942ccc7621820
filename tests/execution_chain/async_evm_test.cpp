// The call driver over a backend served from tables that counts requests:
// the fetch loop's passes in both modes, storage chunking, failures,
// cancellation, gas estimation and access lists for small hand-assembled
// programs with hand-derived results.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <atomic>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "eth/rlp/eth_rlp.hpp"
#include "evm_call_fixture.hpp"
#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/rpc/async_evm.hpp"
#include "execution_chain/tx_signature.hpp"
#include "orvane/loop.hpp"
#include "orvane/timer.hpp"
#include "utils/byteutils.hpp"

namespace execution_chain {
namespace {

using uint256::UInt256;

using evm_call_fixture::addr;
using evm_call_fixture::tokenTransfer;
using evm_call_fixture::transferInput;

// The mock's block hashes: the number in the last eight bytes.
Hash32 hashOfNumber(uint64_t n) {
  Hash32 h;
  for (int i = 0; i < 8; ++i) h.data[31 - i] = static_cast<uint8_t>(n >> (8 * i));
  return h;
}

struct MockState {
  std::map<Address, Account> accounts;
  // Answered as the proof of absence answers: not existing, and empty.
  std::set<Address> absent;
  std::map<std::pair<Address, UInt256>, UInt256> storage;
  std::map<Address, std::vector<uint8_t>> code;
  int accountRequests = 0, codeRequests = 0;
  std::vector<Address> accountsAsked;
  std::vector<uint64_t> blockHashNumbers;
  std::vector<size_t> storageChunks;
  std::vector<std::pair<Address, UInt256>> slotsAsked;
  bool failCode = false;
  bool shortStorage = false;
  // Set: accounts are answered a moment later, not at once, so that
  // requests overlap; the most in flight together is kept.
  bool slowAccounts = false;
  // Set: slots are answered a moment later, as a server answers, not at
  // once, as the caller's proved cache does.
  bool slowStorage = false;
  int inFlight = 0, mostInFlight = 0;
  int accountsCancelled = 0;       // slow answers cancelled while pending
  int failAccountAt = 0;           // set: the account request of this number is answered none at once
  std::set<Address> failAccounts;  // requests for these are answered none at once
  orvane::Future<Opt<std::vector<uint8_t>>> pendingCode;  // set: getCode never answers

  // An account holding 1 wei, or one the state proves absent.
  void setExisting(const Address& a, bool exists) {
    if (exists) accounts[a] = Account{0, UInt256{1}, {}, eth::EMPTY_KECCAK256_DIGEST};
    else absent.insert(a);
  }

  template <class T>
  static orvane::Future<T> ready(T v) {
    auto f = orvane::newFuture<T>();
    orvane::complete(f, std::move(v));
    return f;
  }

  static orvane::Future<Opt<Account>> later(MockState* s, Account acc) {
    s->mostInFlight = std::max(s->mostInFlight, ++s->inFlight);
    try {
      auto sleeping = orvane::sleepAsync(orvane::milliseconds(1));
      co_await sleeping;
    } catch (const orvane::CancelledError&) {
      --s->inFlight;
      ++s->accountsCancelled;
      throw;
    }
    --s->inFlight;
    co_return results::ok(acc);
  }

  static orvane::Future<Opt<std::vector<UInt256>>> laterStorage(std::vector<UInt256> values) {
    auto sleeping = orvane::sleepAsync(orvane::milliseconds(1));
    co_await sleeping;
    co_return results::ok(std::move(values));
  }

  AsyncEvmStateBackend backend() {
    return async_evm_backend::init(
        [this](const eth::Header&, const Address& a) {
          ++accountRequests;
          accountsAsked.push_back(a);
          if (accountRequests == failAccountAt || failAccounts.contains(a)) return ready<Opt<Account>>(results::none());
          auto it = accounts.find(a);
          Account acc = it == accounts.end() ? Account{} : it->second;
          if (absent.contains(a)) acc = Account{0, UInt256{}, {}, eth::EMPTY_KECCAK256_DIGEST, false};
          if (slowAccounts) return later(this, acc);
          return ready<Opt<Account>>(results::ok(acc));
        },
        [this](const eth::Header&, const Address& a, const std::vector<UInt256>& slots) {
          storageChunks.push_back(slots.size());
          std::vector<UInt256> values;
          for (const auto& s : slots) {
            slotsAsked.emplace_back(a, s);
            auto it = storage.find({a, s});
            values.push_back(it == storage.end() ? UInt256{} : it->second);
          }
          if (shortStorage) values.pop_back();
          if (slowStorage) return laterStorage(std::move(values));
          return ready<Opt<std::vector<UInt256>>>(results::ok(std::move(values)));
        },
        [this](const eth::Header&, const Address& a) {
          ++codeRequests;
          if (pendingCode) return pendingCode;
          if (failCode) return ready<Opt<std::vector<uint8_t>>>(results::none());
          auto it = code.find(a);
          return ready<Opt<std::vector<uint8_t>>>(results::ok(it == code.end() ? std::vector<uint8_t>{} : it->second));
        },
        [this](const eth::Header&, uint64_t n) {
          blockHashNumbers.push_back(n);
          return ready<Opt<Hash32>>(results::ok(hashOfNumber(n)));
        });
  }
};

// A mainnet block under the Istanbul rules (Muir Glacier).
eth::Header istanbulHeader() {
  eth::Header h;
  h.number = 10'000'000;
  h.timestamp = 1'590'000'000;
  h.gasLimit = 30'000'000;
  return h;
}

const Address callee = addr(0xc0);

// SLOAD(0), returned as one word.
const std::vector<uint8_t> storageReader = {0x60, 0x00, 0x54, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
// Reads slots n - 1 down to 0.
std::vector<uint8_t> slotToucher(uint16_t n) {
  return {0x61,
          static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n),
          0x5b,
          0x80,
          0x15,
          0x60,
          0x13,
          0x57,
          0x60,
          0x01,
          0x90,
          0x03,
          0x80,
          0x54,
          0x50,
          0x60,
          0x03,
          0x56,
          0x5b,
          0x00};
}
const std::vector<uint8_t> slotToucher600 = slotToucher(600);
// Follows a chain of slots from slot 0 (each holds the key of the next, 0
// ends it) and returns how many links it followed: each read's key is the
// value of the one before, so a run finds at most one missing slot.
const std::vector<uint8_t> slotChainWalker = {0x60, 0x00, 0x60, 0x00, 0x54, 0x5b, 0x80, 0x15, 0x60, 0x14,
                                              0x57, 0x54, 0x90, 0x60, 0x01, 0x01, 0x90, 0x60, 0x05, 0x56,
                                              0x5b, 0x50, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
// BLOCKHASH(NUMBER - back), returned.
std::vector<uint8_t> blockHashReader(uint16_t back) {
  return {0x61,
          static_cast<uint8_t>(back >> 8),
          static_cast<uint8_t>(back),
          0x43,
          0x03,
          0x40,
          0x60,
          0x00,
          0x52,
          0x60,
          0x20,
          0x60,
          0x00,
          0xf3};
}
// BLOCKHASH(NUMBER + 1), returned.
const std::vector<uint8_t> nextBlockHashReader = {0x60, 0x01, 0x43, 0x01, 0x40, 0x60, 0x00,
                                                  0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};

struct Rig {
  MockState state;
  AsyncEvm evm;
  explicit Rig(const std::vector<uint8_t>& program, uint64_t chainId = MainnetChainId) {
    state.code[callee] = program;
    auto e = async_evm::init(state.backend(), UInt256{chainId});
    EXPECT_TRUE(e.isOk());
    evm = e.value();
#ifdef SVP_ASYNC_EVM_WORKERS
    // The second build of this suite: every run on worker threads.
    evm->workers = startWorkers(SVP_ASYNC_EVM_WORKERS, 256, 0);
    evm->loopTrialNs = 0;
#endif
  }
  static EvmWorkersRef startWorkers(int64_t threads, int64_t queueLimit, int64_t timeoutMs) {
    auto w = EvmWorkers::start(EvmWorkerSettings{threads, queueLimit, timeoutMs});
    EXPECT_TRUE(w.isOk()) << results::textOf(w.error());
    return w.value();
  }
  web3::TransactionArgs args() const {
    web3::TransactionArgs a;
    a.to = results::ok(callee);
    return a;
  }
  results::Result<CallResult, CallError> run(const web3::TransactionArgs& a, bool optimistic) {
    return orvane::waitFor(call(evm, istanbulHeader(), a, optimistic));
  }
};

// The rig's block over another state root (a later head).
eth::Header atRoot(uint8_t root) {
  eth::Header h = istanbulHeader();
  h.stateRoot.data[0] = root;
  h.number += root;
  return h;
}

// What the engine logs when it falls back to running calls on the loop, and
// what an unknown chain gives in place of an EVM.
TEST(AsyncEvm, SetupErrors) {
  EXPECT_EQ(results::textOf(EvmWorkersError{EvmWorkersErrorKind::noSignal, "Too many open files", {}}),
            "EVM workers: Too many open files");
  const std::error_code again = std::make_error_code(std::errc::resource_unavailable_try_again);
  EXPECT_EQ(results::textOf(EvmWorkersError{EvmWorkersErrorKind::threadStart, {}, again}),
            "EVM workers: cannot start a thread: Resource temporarily unavailable");
  MockState state;
  auto e = async_evm::init(state.backend(), UInt256{5});
  ASSERT_TRUE(e.isErr());
  EXPECT_EQ(e.error(), (ChainSetupError{ChainSetupErrorKind::unsupportedChainId, UInt256{5}}));
  EXPECT_EQ(results::textOf(e.error()), "Unsupported chain id: 5");
}

TEST(AsyncEvm, ArgumentErrorsComeBeforeAnyBackendCall) {
  Rig rig(storageReader);
  auto big = rig.args();
  big.gas = results::ok(web3::Quantity{50'000'001});
  EXPECT_EQ(rig.run(big, true).error(), (CallError{CallErrorKind::invalidRequest, "gas larger than max allowed", {}}));
  EXPECT_EQ(rig.state.codeRequests, 0);
  big.gas = results::ok(web3::Quantity{50'000'000});
  EXPECT_TRUE(rig.run(big, true).isOk());
}

TEST(AsyncEvm, StorageReaderInBothModes) {
  for (bool optimistic : {true, false}) {
    SCOPED_TRACE(optimistic);
    Rig rig(storageReader);
    rig.state.storage[{callee, UInt256{0}}] = UInt256{0x2a};
    auto r = rig.run(rig.args(), optimistic);
    ASSERT_TRUE(r.isOk()) << r.error();
    EXPECT_EQ(r.value().error, "");
    ASSERT_EQ(r.value().output.size(), 32u);
    EXPECT_EQ(r.value().output[31], 0x2a);
    EXPECT_EQ(rig.state.codeRequests, 1);
    // The callee and the zero-address sender, and the slot: each asked for
    // once, also one at a time.
    EXPECT_EQ(rig.state.accountRequests, 2);
    EXPECT_EQ(rig.state.storageChunks, std::vector<size_t>{1});
  }
}

// The zero address is an account like any other (mainnet's holds a large
// balance): a call that reads it, or sends it value, sees its real state.
TEST(AsyncEvm, TheZeroAddressIsFetchedLikeAnyOther) {
  // BALANCE(0), returned as one word.
  const std::vector<uint8_t> zeroBalance = {0x60, 0x00, 0x31, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
  for (bool optimistic : {true, false}) {
    SCOPED_TRACE(optimistic);
    Rig rig(zeroBalance);
    rig.state.accounts[Address{}] = Account{0, UInt256{0x1234567}, {}, {}};
    auto r = rig.run(rig.args(), optimistic);
    ASSERT_TRUE(r.isOk()) << r.error();
    ASSERT_EQ(r.value().output.size(), 32u);
    EXPECT_EQ(uint256::fromBytesBE<256>(std::span<const uint8_t>(r.value().output)), UInt256{0x1234567});
  }
  // CALL(GAS, 0, 1, 0, 0, 0, 0): value sent to an account that exists
  // costs no account creation. 21000 + six PUSH1 + GAS + CALL 700 + value
  // 9000 must be at hand (the callee's 2300 stipend comes back unused).
  Rig rig({0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0x60, 0x01, 0x60, 0x00, 0x5a, 0xf1, 0x00});
  rig.state.accounts[callee] = Account{0, UInt256{10}, {}, {}};
  rig.state.accounts[Address{}] = Account{0, UInt256{1}, {}, {}};
  eth::Header header = istanbulHeader();
  header.coinbase = addr(0xcb);  // not the zero address, which the fee payment would touch
  auto a = rig.args();
  a.from = results::ok(addr(0x55));  // not the zero address either, which the sender's nonce would touch
  auto est = orvane::waitFor(estimateGas(rig.evm, header, a, true));
  ASSERT_TRUE(est.isOk()) << est.error().message;
  EXPECT_EQ(est.value(), 30720u);
}

TEST(AsyncEvm, ElevenHundredSlotsComeInChunks) {
  Rig rig(slotToucher(1100));
  auto r = rig.run(rig.args(), true);
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(r.value().error, "");
  EXPECT_EQ(rig.state.storageChunks, (std::vector<size_t>{1024, 76}));
}

TEST(AsyncEvm, RunLimitFailsInsteadOfAnsweringOverIncompleteState) {
  // One-at-a-time needs four runs here: the callee's account, two chunks,
  // the final run (the sender comes with the callee's code).
  Rig rig(slotToucher(1100));
  rig.evm->runLimit = 3;
  EXPECT_EQ(rig.run(rig.args(), false).error(),
            (CallError{CallErrorKind::runLimit, "state fetching incomplete after 3 EVM runs", {}}));
  Rig enough(slotToucher(1100));
  enough.evm->runLimit = 4;
  EXPECT_TRUE(enough.run(enough.args(), false).isOk());
  // Out of time before the first run: the runs made so far are named.
  Rig late(slotToucher600);
  late.evm->fetchTimeLimitNs = 1;
  EXPECT_EQ(late.run(late.args(), true).error(),
            (CallError{CallErrorKind::runLimit, "state fetching incomplete after 0 EVM runs in 1 s", {}}));
}

// A backend that holds proved state answers it without a look-up: a call
// like the latest one to the same contract at the same root takes what
// that one read before its first run and answers in a single run, asking
// nothing. The memo names state, never values: a later call whose path
// reads other slots still runs over what the look-ups answer.
TEST(AsyncEvm, HeldStateAnswersInOneRunWithoutLookUps) {
  Rig rig(slotChainWalker);
  auto& st = rig.state;
  st.storage[{callee, UInt256{0}}] = UInt256{5};
  st.storage[{callee, UInt256{5}}] = UInt256{9};
  bool held = false;
  Opt<UInt256> unheld = results::none();  // a slot the held side lacks
  auto& b = *rig.evm->backend;
  b.heldAccount = [&](const eth::Header&, const Address& a) -> Opt<Account> {
    if (!held) return results::none();
    auto it = st.accounts.find(a);
    return results::some(it == st.accounts.end() ? Account{} : it->second);
  };
  b.heldSlot = [&](const eth::Header&, const Address& a, const UInt256& slot) -> Opt<UInt256> {
    if (!held || unheld == results::some(slot)) return results::none();
    auto it = st.storage.find({a, slot});
    return results::some(it == st.storage.end() ? UInt256{} : it->second);
  };
  b.heldCode = [&](const eth::Header&, const Address& a) -> Opt<std::vector<uint8_t>> {
    auto it = st.code.find(a);
    if (!held || it == st.code.end()) return results::none();
    return results::some(it->second);
  };
  const auto links = [](const results::Result<CallResult, CallError>& r) {
    EXPECT_TRUE(r.isOk()) << r.error();
    return r.isOk() && r.value().output.size() == 32 ? r.value().output[31] : -1;
  };
  EXPECT_EQ(links(rig.run(rig.args(), true)), 2);  // nothing held: found run by run
  const size_t chunks = st.storageChunks.size();
  const int accounts = st.accountRequests, codes = st.codeRequests;
  held = true;
  rig.evm->runLimit = 1;
  EXPECT_EQ(links(rig.run(rig.args(), true)), 2);
  EXPECT_EQ(st.storageChunks.size(), chunks);
  EXPECT_EQ(st.accountRequests, accounts);
  EXPECT_EQ(st.codeRequests, codes);
  // Slot 0 now leads to 7, which only a look-up answers; slot 5, named by
  // the memo, is read by no run.
  st.storage[{callee, UInt256{0}}] = UInt256{7};
  st.storage.erase({callee, UInt256{5}});
  st.storage[{callee, UInt256{7}}] = UInt256{0};
  unheld = results::some(UInt256{7});
  rig.evm->runLimit = evmCallLimit;
  EXPECT_EQ(links(rig.run(rig.args(), true)), 1);
  EXPECT_EQ(st.storageChunks.size(), chunks + 1);
}

// A token's balanceOf: its paused flag (slot 2), then the entry of the
// balances mapping (slot 0) at the calldata's first word, or, with CALLER in
// place of CALLDATALOAD, at the sender.
//   PUSH1 2 SLOAD POP  PUSH1 4 CALLDATALOAD  PUSH1 0 MSTORE  PUSH1 0 PUSH1 32 MSTORE
//   PUSH1 64 PUSH1 0 SHA3 SLOAD  PUSH1 0 MSTORE  RETURN(0, 32)
std::vector<uint8_t> balanceReader(bool ofSender) {
  std::vector<uint8_t> key = ofSender ? std::vector<uint8_t>{0x33} : std::vector<uint8_t>{0x60, 0x04, 0x35};
  std::vector<uint8_t> code = {0x60, 0x02, 0x54, 0x50};
  code.insert(code.end(), key.begin(), key.end());
  for (uint8_t b : {0x60, 0x00, 0x52, 0x60, 0x00, 0x60, 0x20, 0x52, 0x60, 0x40, 0x60,
                    0x00, 0x20, 0x54, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3})
    code.push_back(b);
  return code;
}
// keccak256(holder as a word, 0): its entry of a mapping at slot 0.
UInt256 balanceSlot(const Address& holder) {
  std::vector<uint8_t> preimage(64, 0);
  std::copy(holder.data.begin(), holder.data.end(), preimage.begin() + 12);
  return uint256::fromBytesBE<256>(eth::keccak256(std::span<const uint8_t>(preimage)).span());
}
web3::TransactionArgs balanceOf(const Address& token, const Address& holder, const Address& sender = Address{}) {
  web3::TransactionArgs a;
  a.to = results::ok(token);
  a.from = results::ok(sender);
  std::vector<uint8_t> data = {0x70, 0xa0, 0x82, 0x31};
  data.resize(4 + 12);
  data.insert(data.end(), holder.data.begin(), holder.data.end());
  a.data = results::ok(std::move(data));
  return a;
}

// A request's guess is what the latest request of the same call read: at
// the next root each of twenty holders' balance reads is asked its own
// slots at once, in one storage request, and none of another holder's. A
// call never seen, another holder's balance or the same calldata from
// another sender of a contract that reads msg.sender, is given no guess.
TEST(AsyncEvm, PastReadsAreTheSameCallsOwn) {
  constexpr int kHolders = 20;
  const Address ownReader = addr(0xc1);
  const auto holder = [](int i) { return addr(static_cast<uint8_t>(0x40 + i)); };
  Rig rig(balanceReader(false));
  auto& st = rig.state;
  st.code[ownReader] = balanceReader(true);
  for (const Address& token : {callee, ownReader}) {
    st.storage[{token, UInt256{2}}] = UInt256{1};
    for (int i = 0; i <= kHolders + 1; ++i) st.storage[{token, balanceSlot(holder(i))}] = UInt256(1000 + i);
  }
  // The slots asked for `tx` at `root` that its run does not read (the flag
  // and the balance of `reads`), and how many storage requests it made.
  const auto ask = [&](const web3::TransactionArgs& tx, uint8_t root, const Address& reads, int balance) {
    st.slotsAsked.clear();
    const size_t chunks = st.storageChunks.size();
    auto r = orvane::waitFor(call(rig.evm, atRoot(root), tx, true));
    EXPECT_TRUE(r.isOk()) << r.error();
    if (r.isOk()) {
      EXPECT_EQ(uint256::fromBytesBE<256>(std::span<const uint8_t>(r.value().output)), UInt256(balance));
    }
    const auto read = [&](const std::pair<Address, UInt256>& s) {
      return s.second == UInt256{2} || s.second == balanceSlot(reads);
    };
    return std::make_pair(std::ranges::count_if(st.slotsAsked, [&](const auto& s) { return !read(s); }),
                          st.storageChunks.size() - chunks);
  };
  for (int i = 0; i < kHolders; ++i) ask(balanceOf(callee, holder(i)), 1, holder(i), 1000 + i);
  for (int i = 0; i < kHolders; ++i) {
    SCOPED_TRACE(i);
    const auto [unread, requests] = ask(balanceOf(callee, holder(i)), 2, holder(i), 1000 + i);
    EXPECT_EQ(unread, 0);
    EXPECT_EQ(requests, 1u);  // the guess, before the first run
  }
  {
    SCOPED_TRACE("a holder never seen");
    EXPECT_EQ(ask(balanceOf(callee, holder(kHolders)), 2, holder(kHolders), 1000 + kHolders).first, 0);
  }
  {
    SCOPED_TRACE("the same calldata from another sender, read at msg.sender");
    const Address first = holder(0), second = holder(kHolders + 1);
    ask(balanceOf(ownReader, Address{}, first), 1, first, 1000);
    EXPECT_EQ(ask(balanceOf(ownReader, Address{}, second), 2, second, 1000 + kHolders + 1).first, 0);
  }
}

// A call whose guess was enough the last time is given no access list
// before its runs: the hints wait until a run reads beyond the guess, and
// are then asked beside the fetch of what it found, not before it. Once
// the guess fell short the memo says so, until a guess is enough again.
TEST(AsyncEvm, AGuessThatWasEnoughStandsInForTheHints) {
  Rig rig(slotChainWalker);
  auto& st = rig.state;
  st.slowStorage = true;
  const auto chainOf = [&st](uint64_t links) {
    for (uint64_t i = 0; i <= links; ++i) st.storage[{callee, UInt256{i}}] = UInt256{i < links ? i + 1 : 0};
  };
  const auto enough = [&rig] { return rig.evm->readsMemo.peek(ReadsMemo::callOf(rig.args()).value()).enough; };
  std::vector<eth::Bytes32> keys;
  for (uint64_t i = 0; i <= 10; ++i) {
    eth::Bytes32 k;
    k.data[31] = static_cast<uint8_t>(i);
    keys.push_back(k);
  }
  int asked = 0;
  auto list = orvane::newFuture<std::vector<eth::AccessPair>>();
  orvane::complete(list, std::vector<eth::AccessPair>{eth::AccessPair{callee, keys}});
  const auto hints = [&asked, &list] {
    return StateHints::deferred([&asked, &list]() -> StateHints::List {
      ++asked;
      return list;
    });
  };
  const auto links = [](const results::Result<CallResult, CallError>& r) {
    EXPECT_TRUE(r.isOk()) << r.error();
    return r.isOk() && r.value().output.size() == 32 ? r.value().output[31] : -1;
  };

  chainOf(3);
  EXPECT_EQ(links(orvane::waitFor(call(rig.evm, atRoot(1), rig.args(), true, nullptr, hints()))), 3);
  EXPECT_EQ(asked, 1);  // no guess: asked once a fetch waited for a server
  EXPECT_TRUE(enough());

  // Seven links more at the next root: slots 0 to 3, the guess, go out
  // before the first run and the list is not asked for having waited on
  // them; the run over them finds slot 4, which goes out at once beside the
  // list, and the rest comes with the list.
  chainOf(10);
  list = orvane::newFuture<std::vector<eth::AccessPair>>();
  st.storageChunks.clear();
  auto calling = call(rig.evm, atRoot(2), rig.args(), true, nullptr, hints());
  for (int i = 0; i < 1000 && st.storageChunks.size() < 2; ++i)
    orvane::waitFor(orvane::sleepAsync(orvane::milliseconds(1)));
  EXPECT_EQ(st.storageChunks, (std::vector<size_t>{4, 1}));
  EXPECT_EQ(asked, 2);
  orvane::complete(list, std::vector<eth::AccessPair>{eth::AccessPair{callee, keys}});
  EXPECT_EQ(links(orvane::waitFor(calling)), 10);
  // The list's slots past slot 4, with slot 4 again where its answer was
  // still on its way to the run as the list came (a loaded machine).
  ASSERT_EQ(st.storageChunks.size(), 3u);
  EXPECT_EQ(st.storageChunks[0], 4u);
  EXPECT_EQ(st.storageChunks[1], 1u);
  EXPECT_TRUE(st.storageChunks[2] == 6 || st.storageChunks[2] == 7) << st.storageChunks[2];
  EXPECT_FALSE(enough());

  // The same chain at the next root: the guess is all the call reads.
  st.storageChunks.clear();
  EXPECT_EQ(links(orvane::waitFor(call(rig.evm, atRoot(3), rig.args(), true, nullptr, hints()))), 10);
  EXPECT_EQ(st.storageChunks, (std::vector<size_t>{11}));
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(enough());
}

// However many calls come, the memo holds at most its capacity of them and
// its total of reads, the latest among them; one call recorded again is
// counted once.
TEST(AsyncEvm, ReadsMemoStaysWithinItsBounds) {
  ReadsMemo memo;
  const auto callNo = [](uint32_t i) {
    ReadsMemo::Call c;
    c.to = addr(0xc0);
    c.calldataHash.data[0] = static_cast<uint8_t>(i);
    c.calldataHash.data[1] = static_cast<uint8_t>(i >> 8);
    return c;
  };
  const auto readsOf = [](size_t n) {
    auto keys = std::make_shared<std::vector<std::pair<WitnessKey, bool>>>();
    for (size_t k = 0; k < n; ++k) keys->emplace_back(WitnessKey{addr(0xc0), results::some(UInt256(k))}, false);
    return keys;
  };
  for (uint32_t i = 0; i < 1000; ++i) {
    memo.record(callNo(i), readsOf(300 + i % 7), true);
    memo.record(callNo(i), readsOf(300 + i % 7), false);
    ASSERT_LE(memo.len(), ReadsMemo::capacity);
    ASSERT_LE(memo.keysHeld(), ReadsMemo::totalKeys);
  }
  size_t held = 0;
  for (uint32_t i = 0; i < 1000; ++i)
    if (auto r = memo.peek(callNo(i)); r.keys) held += r.keys->size();
  EXPECT_EQ(held, memo.keysHeld());
  const auto latest = memo.peek(callNo(999));
  ASSERT_TRUE(latest.keys);
  EXPECT_EQ(latest.keys->size(), 300u + 999 % 7);
  EXPECT_FALSE(latest.enough);
  EXPECT_FALSE(memo.peek(callNo(0)).keys);
  // Too many to ask of a server ahead: never enough to leave a list out.
  memo.record(callNo(5000), readsOf(ReadsMemo::askedKeys + 1), true);
  EXPECT_FALSE(memo.peek(callNo(5000)).enough);
  EXPECT_FALSE(memo.peek(callNo(5000)).askable());
}

// A chain of ten links: found one run at a time without hints; with the
// chain's keys as hints (an access list), fetched in one storage request
// before the first run, and a hint that cannot be fetched (an account no
// run reads) changes nothing the call answers.
TEST(AsyncEvm, HintsFetchAChainOfSlotsTogether) {
  const auto links = [](MockState& st) {
    for (uint64_t i = 0; i < 10; ++i) st.storage[{callee, UInt256{i}}] = UInt256{i + 1};
  };
  std::vector<eth::Bytes32> keys;
  for (uint64_t i = 0; i <= 10; ++i) {
    eth::Bytes32 k;
    k.data[31] = static_cast<uint8_t>(i);
    keys.push_back(k);
  }
  const std::vector<eth::AccessPair> hints = {eth::AccessPair{addr(0xdd), {}}, eth::AccessPair{callee, keys}};
  std::vector<uint8_t> want(32, 0);
  want[31] = 10;

  Rig alone(slotChainWalker);
  links(alone.state);
  auto r = alone.run(alone.args(), true);
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(r.value().output, want);
  EXPECT_EQ(alone.state.storageChunks.size(), 11u);

  // The hints come in while the first run is made, or after: the fetch
  // after it waits for them. The first hint, 0xdd, is refused.
  Rig hinted(slotChainWalker);
  links(hinted.state);
  hinted.state.failAccounts.insert(addr(0xdd));
  hinted.evm->runLimit = 2;  // one run over nothing, one over it all
  auto later = [](std::vector<eth::AccessPair> list) -> StateHints::List {
    auto sleeping = orvane::sleepAsync(orvane::milliseconds(5));
    co_await sleeping;
    co_return list;
  };
  auto h = orvane::waitFor(call(hinted.evm, istanbulHeader(), hinted.args(), true, nullptr, later(hints)));
  ASSERT_TRUE(h.isOk()) << h.error();
  EXPECT_EQ(h.value().output, want);
  EXPECT_EQ(std::ranges::count(hinted.state.accountsAsked, addr(0xdd)), 1);
  // The slot the first run read and the hinted ones, in one request.
  EXPECT_EQ(hinted.state.storageChunks, (std::vector<size_t>{11}));

  // Hints in before the callee's code: their requests go out while the
  // code is still awaited, and the run after it finds the chain proved.
  Rig early(slotChainWalker);
  links(early.state);
  auto code = orvane::newFuture<Opt<std::vector<uint8_t>>>();
  early.state.pendingCode = code;
  early.evm->runLimit = 2;
  auto list = orvane::newFuture<std::vector<eth::AccessPair>>();
  auto calling = call(early.evm, istanbulHeader(), early.args(), true, nullptr, list);
  orvane::complete(list, hints);
  orvane::waitFor(orvane::sleepAsync(orvane::milliseconds(5)));
  EXPECT_EQ(early.state.storageChunks, (std::vector<size_t>{11}));
  ASSERT_FALSE(calling.finished());
  orvane::complete(code, Opt<std::vector<uint8_t>>(results::ok(slotChainWalker)));
  auto e = orvane::waitFor(calling);
  ASSERT_TRUE(e.isOk()) << e.error();
  EXPECT_EQ(e.value().output, want);
  EXPECT_EQ(early.state.storageChunks, (std::vector<size_t>{11}));

  // A request that ends before it waits for its hints cancels them.
  Rig failing(slotChainWalker);
  failing.state.failCode = true;
  auto never = orvane::newFuture<std::vector<eth::AccessPair>>();
  auto r2 = orvane::waitFor(call(failing.evm, istanbulHeader(), failing.args(), true, nullptr, never));
  EXPECT_EQ(r2.error(), (CallError{CallErrorKind::stateUnavailable, "Unable to get code", {}}));
  orvane::pollFor(never);
  EXPECT_TRUE(never.cancelled());
}

// Hints asked for on demand: a call whose state is all answered at once
// (the caller's proved cache) never asks for them, however many fetches
// it takes; one whose fetch had to wait for a server asks for them at the
// fetch after that one, and the rest of the chain comes in one request.
TEST(AsyncEvm, OnDemandHintsOnlyOnceStateCameFromAServer) {
  std::vector<eth::Bytes32> keys;
  for (uint64_t i = 0; i <= 10; ++i) {
    eth::Bytes32 k;
    k.data[31] = static_cast<uint8_t>(i);
    keys.push_back(k);
  }
  std::vector<uint8_t> want(32, 0);
  want[31] = 10;
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slots from a server" : "slots at once");
    Rig r(slotChainWalker);
    for (uint64_t i = 0; i < 10; ++i) r.state.storage[{callee, UInt256{i}}] = UInt256{i + 1};
    r.state.slowStorage = slow;
    int asked = 0;
    auto hints = StateHints::deferred([&asked, keys]() -> StateHints::List {
      ++asked;
      auto f = orvane::newFuture<std::vector<eth::AccessPair>>();
      orvane::complete(f, std::vector<eth::AccessPair>{eth::AccessPair{callee, keys}});
      return f;
    });
    auto res = orvane::waitFor(call(r.evm, istanbulHeader(), r.args(), true, nullptr, std::move(hints)));
    ASSERT_TRUE(res.isOk()) << res.error();
    EXPECT_EQ(res.value().output, want);
    EXPECT_EQ(asked, slow ? 1 : 0);
    // Slot 0 waited for; slot 1 found by the next run, the hints' other
    // nine keys with it.
    EXPECT_EQ(r.state.storageChunks, (slow ? std::vector<size_t>{1, 10} : std::vector<size_t>(11, 1)));
  }
}

// The call runs in the header's own block: the 256 blocks before it have
// hashes, fetched; the block itself and later ones answer zero unasked.
TEST(AsyncEvm, BlockHashIsFetchedAndUsed) {
  constexpr uint64_t n = 10'000'000;  // istanbulHeader's number
  struct Case {
    const char* what;
    std::vector<uint8_t> program;
    std::vector<uint64_t> asked;
  };
  const std::vector<Case> cases = {
      {"the parent", blockHashReader(1), {n - 1}}, {"256 back", blockHashReader(256), {n - 256}},
      {"257 back", blockHashReader(257), {}},      {"the block itself", blockHashReader(0), {}},
      {"the next block", nextBlockHashReader, {}},
  };
  for (const auto& c : cases) {
    for (bool optimistic : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (optimistic ? ", optimistic" : ""));
      Rig rig(c.program);
      auto r = rig.run(rig.args(), optimistic);
      ASSERT_TRUE(r.isOk()) << r.error();
      EXPECT_EQ(rig.state.blockHashNumbers, c.asked);
      const Hash32 want = c.asked.empty() ? Hash32{} : hashOfNumber(c.asked[0]);
      EXPECT_EQ(r.value().output, std::vector<uint8_t>(want.data.begin(), want.data.end()));
    }
  }
}

TEST(AsyncEvm, BackendFailures) {
  Rig noCode(storageReader);
  noCode.state.failCode = true;
  EXPECT_EQ(noCode.run(noCode.args(), true).error(),
            (CallError{CallErrorKind::stateUnavailable, "Unable to get code", {}}));
  Rig shortSlots(storageReader);
  shortSlots.state.shortStorage = true;
  EXPECT_EQ(shortSlots.run(shortSlots.args(), true).error(),
            (CallError{CallErrorKind::stateUnavailable, "Unable to get slot", {}}));
}

TEST(AsyncEvm, SenderWhoCannotPayGetsInsufficientFunds) {
  Rig rig(storageReader);
  const Address sender = addr(0x55);
  rig.state.accounts[sender] = Account{0, UInt256{49'999'999}, {}, {}};
  auto a = rig.args();
  a.from = results::ok(sender);
  a.gasPrice = results::ok(UInt256{1});
  auto r = rig.run(a, true);
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(r.value().error, "insufficient funds for gas * price + value");
  rig.state.accounts[sender].balance = UInt256{50'000'000};
  r = rig.run(a, true);
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(r.value().error, "");
}

TEST(AsyncEvm, TokenTransferCallAndEstimate) {
  const Address holder = addr(0xa0), receiver = addr(0xb0);
  Rig rig(tokenTransfer);
  rig.state.storage[{callee, UInt256{holder.data[19]}}] = UInt256{100};
  auto a = rig.args();
  a.from = results::ok(holder);
  a.input = results::ok(transferInput(receiver, 30));
  auto r = rig.run(a, true);
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(r.value().error, "");
  EXPECT_EQ(r.value().output.at(31), 1);
  // Intrinsic 21000 + calldata 62*4 + 2*16; execution: two SLOADs of 800,
  // SSTORE reset 5000 and set 20000, 77 for the rest.
  EXPECT_EQ(r.value().gasUsed, 47957u);
  // Cold: the callee's code, the callee's and the sender's accounts; the
  // receiver's slot is reached only once the sender's balance is known.
  EXPECT_EQ(rig.state.codeRequests, 1);
  EXPECT_EQ(rig.state.accountRequests, 2);
  EXPECT_EQ(rig.state.storageChunks, (std::vector<size_t>{1, 1}));

  auto est = orvane::waitFor(estimateGas(rig.evm, istanbulHeader(), a, true));
  ASSERT_TRUE(est.isOk()) << est.error().message;
  EXPECT_EQ(est.value(), 47957u);

  a.input = results::ok(transferInput(receiver, 200));
  r = rig.run(a, true);
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(r.value().status, StatusCode::Revert);
  est = orvane::waitFor(estimateGas(rig.evm, istanbulHeader(), a, true));
  ASSERT_TRUE(est.isErr());
  EXPECT_EQ(est.error().kind, CallErrorKind::reverted);
  EXPECT_EQ(est.error().message.rfind("execution reverted", 0), 0u) << est.error().message;
  EXPECT_EQ(est.error().output, r.value().output);
}

// Code is remembered across requests only as a shortcut for hashing and
// analysis: a request runs the bytes its own backend answered, also when an
// earlier request on the same object ran other code at the same address.
TEST(AsyncEvm, EachRequestRunsTheCodeItsBackendAnswered) {
  Rig rig(storageReader);
  rig.state.storage[{callee, UInt256{0}}] = UInt256{9};
  // PUSH1 7; then the same return of one word.
  const std::vector<uint8_t> seven = {0x60, 0x07, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
  for (int round = 0; round < 2; ++round) {
    for (const auto& [program, expected] : {std::pair{storageReader, 9}, std::pair{seven, 7}}) {
      rig.state.code[callee] = program;
      auto r = rig.run(rig.args(), true);
      ASSERT_TRUE(r.isOk()) << r.error();
      ASSERT_EQ(r.value().output.size(), 32u);
      EXPECT_EQ(r.value().output[31], expected) << "round " << round;
    }
  }
}

TEST(AsyncEvm, CancellationEndsTheRequest) {
  Rig rig(storageReader);
  rig.state.pendingCode = orvane::newFuture<Opt<std::vector<uint8_t>>>();
  auto fut = call(rig.evm, istanbulHeader(), rig.args(), true);
  orvane::cancelSoon(fut);
  orvane::pollFor(fut);
  EXPECT_TRUE(fut.cancelled());
}

TEST(AsyncEvm, EstimateGasOfStorageReader) {
  Rig rig(storageReader);
  // 21000 + PUSH1 + SLOAD 800 + PUSH1 + MSTORE 3+3 + PUSH1 + PUSH1 + RETURN
  auto r = orvane::waitFor(estimateGas(rig.evm, istanbulHeader(), rig.args(), true));
  ASSERT_TRUE(r.isOk()) << r.error().message;
  EXPECT_EQ(r.value(), 21818u);
}

TEST(AsyncEvm, EstimateGasOfRevertingCall) {
  // A revert keeps the EVM's text and its (here empty) data; any other
  // failure is named a failed execution.
  Rig rig({0x60, 0x00, 0x60, 0x00, 0xfd});
  auto r = orvane::waitFor(estimateGas(rig.evm, istanbulHeader(), rig.args(), true));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error().kind, CallErrorKind::reverted);
  EXPECT_EQ(r.error().message, "execution reverted");
  EXPECT_TRUE(r.error().output.empty());

  Rig invalid({0xfe});
  auto bad = orvane::waitFor(estimateGas(invalid.evm, istanbulHeader(), invalid.args(), true));
  ASSERT_TRUE(bad.isErr());
  EXPECT_EQ(bad.error().kind, CallErrorKind::executionFailed);
  EXPECT_EQ(bad.error().message.rfind("EVM execution failed: ", 0), 0u) << bad.error().message;
}

// The sender's funds are the caller's fault, not the execution's: the kind
// says so, and the text is the one execution servers answer, unprefixed, at
// a gas price or none.
TEST(AsyncEvm, EstimateGasRefusesValueTheSenderCannotPay) {
  struct Case {
    const char* name;
    uint64_t gasPrice, value;
    std::string message;
  } cases[] = {
      {"the value at the balance", 1, 10, "insufficient funds for transfer: balance 10, value 10"},
      {"the value above the balance", 1, 11, "insufficient funds for transfer: balance 10, value 11"},
      {"no gas price, the value above the balance", 0, 11, "insufficient funds for gas * price + value"},
  };
  for (const auto& c : cases) {
    Rig rig(storageReader);
    const Address sender = addr(0x55);
    rig.state.accounts[sender] = Account{0, UInt256{10}, {}, {}};
    auto a = rig.args();
    a.from = results::ok(sender);
    if (c.gasPrice != 0) a.gasPrice = results::ok(UInt256{c.gasPrice});
    a.value = results::ok(UInt256{c.value});
    auto r = orvane::waitFor(estimateGas(rig.evm, istanbulHeader(), a, true));
    ASSERT_TRUE(r.isErr()) << c.name;
    EXPECT_EQ(r.error(), (CallError{CallErrorKind::insufficientFunds, c.message, {}})) << c.name;
  }
}

// SLOAD(0) times round an empty loop: the gas a call needs comes from
// storage.
const std::vector<uint8_t> storedCountLoop = {0x60, 0x00, 0x54, 0x5b, 0x80, 0x15, 0x60, 0x10, 0x57,
                                              0x60, 0x01, 0x90, 0x03, 0x60, 0x03, 0x56, 0x5b, 0x00};

// A sender who can pay for less than the default 50,000,000 gas: the fetch
// loop's run stops at the funds check, having reached only the sender, and
// the estimate's trials, at gas the sender can pay, run into state that run
// never fetched. They are answered over that state once it is fetched.
TEST(AsyncEvm, EstimateWithLimitedFundsRunsOverFetchedState) {
  const Address holder = addr(0xa0), receiver = addr(0xb0);
  struct Case {
    const char* what;
    std::vector<uint8_t> program;
    std::vector<uint8_t> input;
  };
  const std::vector<Case> cases = {
      {"a loop counted in storage", storedCountLoop, {}},
      {"a token transfer", tokenTransfer, transferInput(receiver, 30)},
  };
  for (const auto& c : cases) {
    for (bool optimistic : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (optimistic ? ", optimistic" : ""));
      Rig rig(c.program);
      rig.state.storage[{callee, UInt256{0}}] = UInt256{2000};
      rig.state.storage[{callee, UInt256{holder.data[19]}}] = UInt256{100};
      rig.state.accounts[holder] = Account{0, UInt256{1'000'000}, {}, {}};
      auto a = rig.args();
      a.from = results::ok(holder);
      if (!c.input.empty()) a.input = results::ok(c.input);
      auto free = orvane::waitFor(estimateGas(rig.evm, istanbulHeader(), a, optimistic));
      ASSERT_TRUE(free.isOk()) << free.error().message;
      EXPECT_GT(free.value(), 40000u);
      a.gasPrice = results::ok(UInt256{1});
      auto paid = orvane::waitFor(estimateGas(rig.evm, istanbulHeader(), a, optimistic));
      ASSERT_TRUE(paid.isOk()) << paid.error().message;
      EXPECT_EQ(paid.value(), free.value());
    }
  }
}

// GAS > 100000 stops at once; below it the call reads slot 1 and reverts
// when it holds zero. The 50,000,000-gas fetch run never reads the slot;
// the estimate's cheaper trials do, and must see its value.
TEST(AsyncEvm, EstimateFetchesWhatACheaperPathReads) {
  const std::vector<uint8_t> program = {0x62, 0x01, 0x86, 0xa0, 0x5a, 0x11, 0x60, 0x13, 0x57, 0x60, 0x01,
                                        0x54, 0x60, 0x13, 0x57, 0x60, 0x00, 0x80, 0xfd, 0x5b, 0x00};
  for (bool optimistic : {true, false}) {
    SCOPED_TRACE(optimistic);
    Rig rig(program);
    rig.state.storage[{callee, UInt256{1}}] = UInt256{1};
    auto est = orvane::waitFor(estimateGas(rig.evm, istanbulHeader(), rig.args(), optimistic));
    ASSERT_TRUE(est.isOk()) << est.error().message;
    // The cheap path: 21000, the comparison, a cold SLOAD of 800 and jumps.
    EXPECT_LT(est.value(), 22000u);
    // The estimate is the least gas with which the call succeeds.
    auto a = rig.args();
    a.gas = results::ok(web3::Quantity{est.value()});
    auto r = rig.run(a, optimistic);
    ASSERT_TRUE(r.isOk()) << r.error();
    EXPECT_EQ(r.value().error, "");
    a.gas = results::ok(web3::Quantity{est.value() - 1});
    r = rig.run(a, optimistic);
    ASSERT_TRUE(r.isOk()) << r.error();
    EXPECT_NE(r.value().error, "");
  }
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A mainnet block at `time` with a 60,000,000 gas limit, past Cancun.
eth::Header mainnetHeaderAt(uint64_t time) {
  eth::Header h;
  h.number = 24'000'000;
  h.timestamp = time;
  h.gasLimit = 60'000'000;
  h.excessBlobGas = results::ok(uint64_t{0});
  return h;
}

// From Osaka on a transaction carries at most 2^24 gas: no estimate may
// exceed it, and a call that needs more fails as it would at that limit.
// Before Osaka the same call is estimated above it; a call well below it
// gets the same estimate either side.
TEST(AsyncEvm, EstimateStaysWithinTheTransactionGasCapFromOsakaOn) {
  constexpr uint64_t txGasCap = 16'777'216;
  struct Case {
    const char* what;
    uint64_t time;
    uint64_t rounds;  // the loop's count: 40 gas a round
    bool fits;
  };
  const Case cases[] = {
      {"Prague, 17.6M", 1'764'798'550, 440'000, true}, {"Osaka, 17.6M", 1'764'798'551, 440'000, false},
      {"BPO2, 17.6M", 1'767'747'671, 440'000, false},  {"Prague, 1M", 1'764'798'550, 25'000, true},
      {"BPO2, 1M", 1'767'747'671, 25'000, true},
  };
  std::map<uint64_t, uint64_t> estimates;  // by rounds
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(storedCountLoop);
    rig.state.storage[{callee, UInt256{0}}] = UInt256{c.rounds};
    testing::internal::CaptureStdout();
    auto est = orvane::waitFor(estimateGas(rig.evm, mainnetHeaderAt(c.time), rig.args(), true));
    const std::string out = testing::internal::GetCapturedStdout();
    // Cutting the call gas a request without `gas` is given warns of nothing.
    EXPECT_EQ(occurrences(out, "Caller gas above allowance, capping"), 0u) << out;
    if (!c.fits) {
      ASSERT_TRUE(est.isErr()) << est.value();
      EXPECT_EQ(est.error().kind, CallErrorKind::gasAllowance);
      EXPECT_EQ(est.error().message, "gas required exceeds allowance (16777216)");
      continue;
    }
    ASSERT_TRUE(est.isOk()) << est.error().message;
    if (c.rounds == 440'000) {
      EXPECT_GT(est.value(), txGasCap);
    } else {
      EXPECT_LT(est.value(), txGasCap);
    }
    auto [at, fresh] = estimates.emplace(c.rounds, est.value());
    // A caller's own gas above the cap is cut with a warning.
    if (c.time >= 1'764'798'551) {
      auto a = rig.args();
      a.gas = results::ok(web3::Quantity{30'000'000});
      testing::internal::CaptureStdout();
      auto own = orvane::waitFor(estimateGas(rig.evm, mainnetHeaderAt(c.time), a, true));
      const std::string said = testing::internal::GetCapturedStdout();
      ASSERT_TRUE(own.isOk()) << own.error().message;
      EXPECT_EQ(own.value(), est.value());
      EXPECT_EQ(occurrences(said, "requested=30000000 cap=16777216"), 1u) << said;
    }
    if (!fresh) {
      EXPECT_EQ(est.value(), at->second);
    }
  }
}

// A bound the funds set above the transaction gas cap is cut to it without
// the warning a caller's own gas gets: the caller asked for nothing.
TEST(AsyncEvm, TransactionGasCapWarnsOnlyOfTheCallersOwnGas) {
  Rig rig(storedCountLoop);
  rig.state.storage[{callee, UInt256{0}}] = UInt256{25'000};
  const Address sender = addr(0x67);
  rig.state.accounts[sender] = Account{0, UInt256{20'000'000}, {}, {}};  // 20M gas at price 1
  auto a = rig.args();
  a.from = results::ok(sender);
  a.gasPrice = results::ok(UInt256{1});
  eth::Header h = mainnetHeaderAt(1'767'747'671);
  h.baseFeePerGas = results::ok(UInt256{1});
  testing::internal::CaptureStdout();
  auto est = orvane::waitFor(estimateGas(rig.evm, h, a, true));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(est.isOk()) << est.error().message;
  EXPECT_EQ(occurrences(out, "Gas estimation capped by limited funds"), 1u) << out;
  EXPECT_EQ(occurrences(out, "Caller gas above allowance, capping"), 0u) << out;
}

// From Amsterdam on the cap bounds a transaction's execution gas alone: what
// it spends on new state comes from the gas above the cap. A call writing
// 250 new slots (97,920 state gas each) is estimated above 2^24 and runs
// with that estimate.
TEST(AsyncEvm, EstimateOfNewStateExceedsTheTransactionGasCapFromAmsterdamOn) {
  // Writes slot i := i for i = 250 down to 1.
  const std::vector<uint8_t> slotWriter250 = {0x61, 0x00, 0xfa, 0x5b, 0x80, 0x15, 0x60, 0x13, 0x57, 0x80, 0x80,
                                              0x55, 0x60, 0x01, 0x90, 0x03, 0x60, 0x03, 0x56, 0x5b, 0x00};
  Rig rig(slotWriter250, SepoliaChainId);
  eth::Header header = mainnetHeaderAt(1'791'294'816);  // Sepolia's Amsterdam
  header.number = 10'000'000;
  testing::internal::CaptureStdout();
  auto est = orvane::waitFor(estimateGas(rig.evm, header, rig.args(), true));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(est.isOk()) << est.error().message;
  EXPECT_GT(est.value(), 250u * 97'920u);
  EXPECT_EQ(occurrences(out, "Caller gas above allowance, capping"), 0u) << out;
  auto a = rig.args();
  a.gas = results::ok(web3::Quantity{est.value()});
  auto r = orvane::waitFor(call(rig.evm, header, a, true));
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(r.value().error, "");
  a.gas = results::ok(web3::Quantity{est.value() - 1});
  r = orvane::waitFor(call(rig.evm, header, a, true));
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_NE(r.value().error, "");
}

// An estimate searches once per fetch pass (in the one-item mode once per
// item the trials touch); the warning of a sender who cannot pay for the
// cap is written once, by the search that answers, with its figures.
TEST(AsyncEvm, EstimateWarnsOfLimitedFundsOnce) {
  const Address holder = addr(0xa0), receiver = addr(0xb0);
  for (bool optimistic : {true, false}) {
    SCOPED_TRACE(optimistic);
    Rig rig(tokenTransfer);
    rig.state.storage[{callee, UInt256{holder.data[19]}}] = UInt256{100};
    rig.state.accounts[holder] = Account{0, UInt256{1'000'000}, {}, {}};
    auto a = rig.args();
    a.from = results::ok(holder);
    a.input = results::ok(transferInput(receiver, 30));
    a.gasPrice = results::ok(UInt256{1});
    testing::internal::CaptureStdout();
    auto est = orvane::waitFor(estimateGas(rig.evm, istanbulHeader(), a, optimistic));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(est.isOk()) << est.error().message;
    EXPECT_EQ(occurrences(out, "Gas estimation capped by limited funds"), 1u) << out;
    EXPECT_EQ(occurrences(out, "original=50000000 balance=1000000 sent=0 feePerGas=1 fundable=1000000"), 1u) << out;
  }
}

// A call from an account to itself: setting the callee's code touched the
// account before any run, and that touch is no proof of its balance.
TEST(AsyncEvm, CallerCallingItselfSeesItsFetchedAccount) {
  // SELFBALANCE, returned as one word.
  const std::vector<uint8_t> selfBalance = {0x47, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
  for (bool optimistic : {true, false}) {
    SCOPED_TRACE(optimistic);
    Rig plain({});
    plain.state.accounts[callee] = Account{1, UInt256{1'000'000'000}, {}, {}};
    auto a = plain.args();
    a.from = results::ok(callee);
    a.value = results::ok(UInt256{1});
    a.gasPrice = results::ok(UInt256{1});
    auto r = plain.run(a, optimistic);
    ASSERT_TRUE(r.isOk()) << r.error();
    EXPECT_EQ(r.value().error, "");
    EXPECT_TRUE(r.value().output.empty());
    auto est = orvane::waitFor(estimateGas(plain.evm, istanbulHeader(), a, optimistic));
    ASSERT_TRUE(est.isOk()) << est.error().message;
    EXPECT_EQ(est.value(), 21000u);

    Rig rig(selfBalance);
    rig.state.accounts[callee] = Account{1, UInt256{0x5678}, {}, {}};
    auto b = rig.args();
    b.from = results::ok(callee);
    r = rig.run(b, optimistic);
    ASSERT_TRUE(r.isOk()) << r.error();
    ASSERT_EQ(r.value().output.size(), 32u);
    EXPECT_EQ(uint256::fromBytesBE<256>(std::span<const uint8_t>(r.value().output)), UInt256{0x5678});
  }
}

// BALANCE of n accounts, counted down from 0x10000 + n: one run reaches them
// all.
std::vector<uint8_t> balancesOf(uint8_t n) {
  return {0x61, 0x00, n,    0x5b, 0x80, 0x15, 0x60, 0x18, 0x57, 0x80, 0x62, 0x01, 0x00,
          0x00, 0x01, 0x31, 0x50, 0x60, 0x01, 0x90, 0x03, 0x60, 0x03, 0x56, 0x5b, 0x00};
}

// A pass has all its requests in flight together (the transport bounds
// those to one server), and each is made once.
TEST(AsyncEvm, StateRequestsOfAPassAreInFlightTogether) {
  constexpr int n = 40;
  for (bool optimistic : {true, false}) {
    SCOPED_TRACE(optimistic);
    Rig rig(balancesOf(n));
    rig.state.slowAccounts = true;
    auto r = rig.run(rig.args(), optimistic);
    ASSERT_TRUE(r.isOk()) << r.error();
    EXPECT_EQ(r.value().error, "");
    // The n accounts, the callee and the zero-address sender, asked with
    // the callee's code.
    EXPECT_EQ(rig.state.accountRequests, n + 2);
    EXPECT_EQ(rig.state.accountsAsked.front(), Address{});
    EXPECT_EQ(rig.state.mostInFlight, optimistic ? n + 1 : 1);
  }
}

// A pass that ends early, on a failed answer or by cancellation, cancels
// the requests it started ahead of the one it awaited.
TEST(AsyncEvm, APassEndingEarlyCancelsTheRequestsItStartedAhead) {
  constexpr int n = 40;
  constexpr int pass = n + 1;  // the n accounts and the callee; the sender came before
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "a failed answer");
    Rig rig(balancesOf(n));
    rig.state.slowAccounts = true;
    if (!cancelled) rig.state.failAccountAt = 2;  // the pass's first
    auto fut = call(rig.evm, istanbulHeader(), rig.args(), true);
    // On a worker the first run ends a few turns later; on the loop at once.
    for (int turn = 0; turn < 1000 && rig.state.accountRequests < pass + 1; ++turn) orvane::poll();
    EXPECT_EQ(rig.state.accountRequests, pass + 1);
    if (cancelled) orvane::cancelSoon(fut);
    orvane::pollFor(fut);
    if (cancelled) {
      EXPECT_TRUE(fut.cancelled());
    } else {
      ASSERT_TRUE(fut.completed());
      EXPECT_EQ(fut.read().error(), (CallError{CallErrorKind::stateUnavailable, "Unable to get account", {}}));
    }
    orvane::waitFor(orvane::sleepAsync(orvane::milliseconds(20)));
    EXPECT_EQ(rig.state.accountRequests, pass + 1);
    EXPECT_EQ(rig.state.inFlight, 0);
    // Those started behind the failed one; cancelled, the awaited one too.
    EXPECT_EQ(rig.state.accountsCancelled, cancelled ? pass : pass - 1);
  }
}

// The final run carries the list, and with it a higher intrinsic cost:
// GAS > 49,977,000 holds at 50,000,000 gas without the list (49,978,995
// left) and fails with it (2,400 less), and the cheaper path reads slot 1,
// reverting when it holds zero. The final run sees the slot's value.
TEST(AsyncEvm, AccessListFinalRunSeesWhatItsOwnPathReads) {
  const std::vector<uint8_t> program = {0x63, 0x02, 0xfa, 0x9a, 0x28, 0x5a, 0x11, 0x60, 0x14, 0x57, 0x60,
                                        0x01, 0x54, 0x60, 0x14, 0x57, 0x60, 0x00, 0x80, 0xfd, 0x5b, 0x00};
  eth::Header berlin;  // between Berlin and London on mainnet
  berlin.number = 12'500'000;
  berlin.timestamp = 1'622'000'000;
  berlin.gasLimit = 30'000'000;
  for (bool optimistic : {true, false}) {
    SCOPED_TRACE(optimistic);
    Rig rig(program);
    rig.state.storage[{callee, UInt256{1}}] = UInt256{1};
    auto r = orvane::waitFor(createAccessList(rig.evm, berlin, rig.args(), optimistic));
    ASSERT_TRUE(r.isOk()) << r.error().message;
    EXPECT_FALSE(r.value().error.isSome()) << r.value().error.value();
    ASSERT_EQ(r.value().accessList.size(), 1u);
    EXPECT_EQ(r.value().accessList[0].address, callee);
    EXPECT_TRUE(r.value().accessList[0].storageKeys.empty());
    EXPECT_EQ(rig.state.storageChunks, std::vector<size_t>{1});
  }
}

TEST(AsyncEvm, ACreationRunsItsInitCodeAtTheAddressOfTheProvedNonce) {
  // ADDRESS; SSTORE(0, it); then CODECOPY and RETURN of the 10-byte runtime
  // after the init code (mstore(0, 42); return(0, 32)).
  const std::vector<uint8_t> runtime = {0x60, 0x2a, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
  std::vector<uint8_t> init = {0x30, 0x60, 0x00, 0x55, 0x60, 0x0a, 0x60, 0x10,
                               0x60, 0x00, 0x39, 0x60, 0x0a, 0x60, 0x00, 0xf3};
  init.insert(init.end(), runtime.begin(), runtime.end());
  // The addresses of the sender's creations at nonces 1 and 0 (ethers' getCreateAddress).
  Address sender, atNonce1, atNonce0;
  utils::hexToByteArray("0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266", sender.data);
  utils::hexToByteArray("0xe7f1725e7734ce288f8367e1bb143e90bb3f0512", atNonce1.data);
  utils::hexToByteArray("0x5fbdb2315678afecb367f032d93f642f64180aa3", atNonce0.data);
  eth::Header berlin;  // access lists need Berlin
  berlin.number = 12'500'000;
  berlin.timestamp = 1'622'000'000;
  berlin.gasLimit = 30'000'000;
  // Init code in `data`, fetching optimistically; in `input`, one item per pass.
  for (bool input : {false, true}) {
    SCOPED_TRACE(input ? "init code in input" : "init code in data");
    Rig rig({});
    rig.state.accounts[sender] = Account{1, UInt256{}, {}, eth::EMPTY_KECCAK256_DIGEST};
    rig.state.absent.insert(atNonce1);
    web3::TransactionArgs a;
    a.from = results::ok(sender);
    (input ? a.input : a.data) = results::ok(web3::Bytes(init.begin(), init.end()));
    auto r = orvane::waitFor(call(rig.evm, berlin, a, !input));
    ASSERT_TRUE(r.isOk()) << r.error().message;
    EXPECT_EQ(r.value().error, "");
    EXPECT_EQ(r.value().output, runtime);
    EXPECT_EQ(r.value().contractAddress, atNonce1);
    // The sender is proved first: no run derives an address from nonce 0.
    ASSERT_FALSE(rig.state.accountsAsked.empty());
    EXPECT_EQ(rig.state.accountsAsked.front(), sender);
    EXPECT_EQ(std::count(rig.state.accountsAsked.begin(), rig.state.accountsAsked.end(), atNonce0), 0);
    EXPECT_EQ(rig.state.codeRequests, 0);

    // The new account is listed for the slot its init code wrote; the sender not.
    auto al = orvane::waitFor(createAccessList(rig.evm, berlin, a, !input));
    ASSERT_TRUE(al.isOk()) << al.error().message;
    ASSERT_EQ(al.value().accessList.size(), 1u);
    EXPECT_EQ(al.value().accessList[0].address, atNonce1);
    ASSERT_EQ(al.value().accessList[0].storageKeys.size(), 1u);
    EXPECT_EQ(al.value().accessList[0].storageKeys[0], eth::Bytes32{});
  }
  // Init code that touches no storage: its own account is not listed.
  Rig rig({});
  web3::TransactionArgs empty;
  empty.from = results::ok(sender);
  auto al = orvane::waitFor(createAccessList(rig.evm, berlin, empty, true));
  ASSERT_TRUE(al.isOk()) << al.error().message;
  EXPECT_TRUE(al.value().accessList.empty());
}

TEST(AsyncEvm, AccessListNeedsBerlin) {
  // The final run carries the list, which a pre-Berlin block refuses.
  Rig rig(storageReader);
  auto r = orvane::waitFor(createAccessList(rig.evm, istanbulHeader(), rig.args(), true));
  EXPECT_EQ(r.error(), (CallError{CallErrorKind::invalidRequest, "accessList field before Berlin", {}}));
}

// ---- typed calls and authorizations ----------------------------------------------

// A block after the merge with a base fee of 7 wei.
eth::Header feeHeader(uint64_t number, uint64_t timestamp) {
  eth::Header h;
  h.number = number;
  h.timestamp = timestamp;
  h.gasLimit = 60'000'000;
  h.baseFeePerGas = results::ok(UInt256{7});
  return h;
}
// A mainnet block under the Prague rules.
eth::Header pragueHeader() { return feeHeader(22'500'000, 1'750'000'000); }
// A Sepolia block under the Amsterdam rules.
eth::Header amsterdamHeader() { return feeHeader(12'000'000, 1'791'300'000); }

TEST(AsyncEvm, InitCodeAboveTheForksLimitIsRefused) {
  // EIP-3860 from Shanghai: 49152 bytes at most; no bound before, 131072 from Amsterdam.
  struct Case {
    const char* fork;
    eth::Header header;
    uint64_t chainId;
    size_t size;
    bool refused;
  };
  const Case cases[] = {{"Istanbul", istanbulHeader(), MainnetChainId, 49153, false},
                        {"Prague", pragueHeader(), MainnetChainId, 49152, false},
                        {"Prague", pragueHeader(), MainnetChainId, 49153, true},
                        {"Amsterdam", amsterdamHeader(), SepoliaChainId, 131072, false},
                        {"Amsterdam", amsterdamHeader(), SepoliaChainId, 131073, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fork) + ", " + std::to_string(c.size) + " bytes");
    Rig rig({}, c.chainId);
    web3::TransactionArgs a;
    a.data = results::ok(web3::Bytes(c.size, 0x00));  // STOP at once
    auto r = orvane::waitFor(call(rig.evm, c.header, a, true));
    if (c.refused) {
      EXPECT_EQ(r.error(), (CallError{CallErrorKind::invalidRequest, "max initcode size exceeded", {}}));
    } else {
      ASSERT_TRUE(r.isOk()) << r.error().message;
      EXPECT_EQ(r.value().error, "");
    }
  }
}

// An authorization valid on every chain (chain id 0).
eth::Authorization authorize(const svptest::Key& k, const Address& delegate, uint64_t nonce) {
  return svptest::sign(k, eth::Authorization{UInt256{}, delegate, nonce, 0, {}, {}});
}

// The rig's call with one authorization of `authority`'s.
web3::TransactionArgs authorizing(const Rig& rig, const svptest::Key& authority) {
  auto a = rig.args();
  a.authorizationList = results::ok(std::vector<eth::Authorization>{authorize(authority, addr(0xd1), 0)});
  return a;
}

// A typed call that names no fee caps, or zero ones, runs at price 0 on a
// block with a base fee: an unfunded sender can simulate it (the usual
// EIP-7702 simulation), and GASPRICE reads 0. Named caps price as ever.
TEST(AsyncEvm, TypedCallWithoutFeeCapsRunsAtPriceZero) {
  // GASPRICE, returned as one word.
  const std::vector<uint8_t> gasPrice = {0x3a, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
  const svptest::Key authority = svptest::makeKey(0x41);
  const Address funded = addr(0x66);
  struct Case {
    const char* name;
    Address from;
    bool authorizations;
    Opt<UInt256> maxFee, tip;
    uint64_t price;
  };
  const Case cases[] = {
      {"authorization list, no fee fields", addr(0x55), true, results::none(), results::none(), 0},
      {"zero fee caps", addr(0x55), false, results::ok(UInt256{}), results::ok(UInt256{}), 0},
      {"authorization list, zero fee cap", addr(0x55), true, results::ok(UInt256{}), results::none(), 0},
      {"named caps: base fee plus tip", funded, false, results::ok(UInt256{20}), results::ok(UInt256{2}), 9},
      {"named caps: the cap", funded, true, results::ok(UInt256{8}), results::ok(UInt256{2}), 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(gasPrice);
    rig.state.accounts[funded] = Account{0, UInt256{1'000'000'000'000}, {}, {}};
    auto a = rig.args();
    a.from = results::ok(c.from);
    a.gas = results::ok(web3::Quantity{100'000});
    if (c.authorizations)
      a.authorizationList = results::ok(std::vector<eth::Authorization>{authorize(authority, addr(0xd1), 0)});
    a.maxFeePerGas = c.maxFee;
    a.maxPriorityFeePerGas = c.tip;
    auto r = orvane::waitFor(call(rig.evm, pragueHeader(), a, true));
    ASSERT_TRUE(r.isOk()) << r.error();
    ASSERT_EQ(r.value().error, "");
    ASSERT_EQ(r.value().output.size(), 32u);
    EXPECT_EQ(uint256::fromBytesBE<256>(std::span<const uint8_t>(r.value().output)), UInt256{c.price});
  }
  // A named gas price is the price, of a legacy call and of one typed by
  // its authorization list alike; an unfunded sender cannot pay it.
  for (bool authorizations : {false, true}) {
    SCOPED_TRACE(testing::Message() << "authorizations " << authorizations);
    Rig rig(gasPrice);
    rig.state.accounts[funded] = Account{0, UInt256{1'000'000'000'000}, {}, {}};
    auto a = rig.args();
    a.from = results::ok(funded);
    a.gasPrice = results::ok(UInt256{11});
    if (authorizations)
      a.authorizationList = results::ok(std::vector<eth::Authorization>{authorize(authority, addr(0xd1), 0)});
    auto r = orvane::waitFor(call(rig.evm, pragueHeader(), a, true));
    ASSERT_TRUE(r.isOk()) << r.error();
    ASSERT_EQ(r.value().output.size(), 32u);
    EXPECT_EQ(uint256::fromBytesBE<256>(std::span<const uint8_t>(r.value().output)), UInt256{11});
    a.from = results::ok(addr(0x55));
    auto poor = orvane::waitFor(call(rig.evm, pragueHeader(), a, true));
    ASSERT_TRUE(poor.isOk()) << poor.error();
    EXPECT_EQ(poor.value().error, "insufficient funds for gas * price + value");
  }
}

// An authority the state proves absent is not an existing account: under
// Prague it earns no 12,500 refund, so the access list's gas used is the
// intrinsic cost alone (21,000 + 25,000 per authorization + 2,400 per
// listed address and 1,900 per key; STOP costs nothing). One that exists
// earns the refund, up to a fifth of the gas used.
TEST(AsyncEvm, AuthorityProvedAbsentEarnsNoRefund) {
  const svptest::Key authority = svptest::makeKey(0x42);
  for (bool exists : {false, true}) {
    for (bool optimistic : {true, false}) {
      SCOPED_TRACE(testing::Message() << "exists " << exists << " optimistic " << optimistic);
      Rig rig({0x00});
      rig.state.setExisting(authority.address, exists);
      const auto a = authorizing(rig, authority);
      auto r = orvane::waitFor(createAccessList(rig.evm, pragueHeader(), a, optimistic));
      ASSERT_TRUE(r.isOk()) << r.error().message;
      EXPECT_FALSE(r.value().error.isSome()) << r.value().error.value();
      uint64_t intrinsic = 21'000 + 25'000;
      bool listed = false;
      for (const auto& p : r.value().accessList) {
        intrinsic += 2'400 + 1'900 * p.storageKeys.size();
        listed = listed || p.address == authority.address;
      }
      EXPECT_TRUE(listed);
      EXPECT_EQ(r.value().gasUsed, exists ? intrinsic - std::min<uint64_t>(12'500, intrinsic / 5) : intrinsic);
    }
  }
}

// Under Amsterdam an authority the state proves absent is a new account
// and pays its state gas: the estimate is that much higher than for one
// that exists.
TEST(AsyncEvm, AmsterdamEstimateChargesAnAbsentAuthorityAsNew) {
  const svptest::Key authority = svptest::makeKey(0x43);
  auto estimate = [&](bool exists) -> uint64_t {
    Rig rig({0x00}, 11'155'111);
    rig.state.setExisting(authority.address, exists);
    const auto a = authorizing(rig, authority);
    auto r = orvane::waitFor(estimateGas(rig.evm, amsterdamHeader(), a, true));
    EXPECT_TRUE(r.isOk()) << r.error().message;
    return r.isOk() ? r.value() : 0;
  };
  const uint64_t absent = estimate(false), present = estimate(true);
  EXPECT_EQ(absent - present, static_cast<uint64_t>(feesOf(EVMFork::FkAmsterdam).StateGasNewAccount));
}

// Before Spurious Dragon a call to an account not in the state pays for
// creating it (25,000), whatever the value: one the state proves absent
// pays it, one that exists does not.
TEST(AsyncEvm, CallToAnAccountProvedAbsentPaysForItBeforeSpuriousDragon) {
  // CALL(GAS, 0xab, 0, 0, 0, 0, 0)
  const std::vector<uint8_t> program = {0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0x60, 0x00,
                                        0x60, 0x00, 0x60, 0xab, 0x5a, 0xf1, 0x00};
  eth::Header tangerine;  // mainnet, between Tangerine Whistle and Spurious Dragon
  tangerine.number = 2'500'000;
  tangerine.timestamp = 1'477'000'000;
  tangerine.gasLimit = 4'700'000;
  auto estimate = [&](bool exists) -> uint64_t {
    Rig rig(program);
    rig.state.setExisting(addr(0xab), exists);
    auto r = orvane::waitFor(estimateGas(rig.evm, tangerine, rig.args(), true));
    EXPECT_TRUE(r.isOk()) << r.error().message;
    return r.isOk() ? r.value() : 0;
  };
  EXPECT_EQ(estimate(false) - estimate(true), 25'000u);
}

// EIP-7610: CREATE2 onto an address whose account has storage but neither
// nonce nor code collides (0 pushed). The storage is known from the proved
// storage root alone: the creation reads no slot of it.
TEST(AsyncEvm, Create2CollidesWithStorageKnownFromItsRoot) {
  // CREATE2(value 0, offset 0, size 0, salt 0), the result returned as one word.
  const std::vector<uint8_t> create2 = {0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0x60, 0x00, 0xf5,
                                        0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3};
  std::vector<uint8_t> preimage = {0xff};
  preimage.insert(preimage.end(), callee.data.begin(), callee.data.end());
  preimage.resize(preimage.size() + 32);  // salt 0
  const Hash32 initHash = eth::keccak256(std::span<const uint8_t>{});
  preimage.insert(preimage.end(), initHash.data.begin(), initHash.data.end());
  const Hash32 h = eth::keccak256(preimage);
  Address target;
  std::copy(h.data.begin() + 12, h.data.end(), target.data.begin());
  Hash32 someRoot;
  someRoot.data[0] = 0x5a;
  for (bool withStorage : {true, false}) {
    SCOPED_TRACE(withStorage);
    Rig rig(create2);
    rig.state.accounts[target] = Account{0, UInt256{}, withStorage ? someRoot : Hash32{}, eth::EMPTY_KECCAK256_DIGEST};
    auto r = rig.run(rig.args(), true);
    ASSERT_TRUE(r.isOk()) << r.error();
    ASSERT_EQ(r.value().output.size(), 32u);
    Address created;
    std::copy(r.value().output.begin() + 12, r.value().output.end(), created.data.begin());
    EXPECT_EQ(created, withStorage ? Address{} : target);
    EXPECT_TRUE(rig.state.storageChunks.empty());
  }
}

}  // namespace
}  // namespace execution_chain

namespace execution_chain {
namespace {

// Runs only when its gas ends: JUMPDEST, PUSH1 0, JUMP.
const std::vector<uint8_t> spinner = {0x5b, 0x60, 0x00, 0x56};

// Many requests at once, their fetches overlapping and their runs spread
// over the workers, answer as one request alone answers on the loop.
TEST(AsyncEvmWorkers, ConcurrentRequestsAnswerAsOneAlone) {
  const Address receiver = addr(0xb0);
  Rig rig(tokenTransfer);
  rig.evm->workers = Rig::startWorkers(4, 256, 0);
  rig.evm->loopTrialNs = 0;
  rig.state.slowAccounts = true;
  constexpr int n = 24;
  std::vector<orvane::Future<results::Result<CallResult, CallError>>> calls;
  std::vector<orvane::Future<results::Result<GasInt, CallError>>> estimates;
  for (int i = 0; i < n; ++i) {
    const Address holder = addr(static_cast<uint8_t>(0x10 + i));
    rig.state.storage[{callee, UInt256{holder.data[19]}}] = UInt256{100};
    auto a = rig.args();
    a.from = results::ok(holder);
    // Every third one asks more than the holder has and reverts.
    a.input = results::ok(transferInput(receiver, i % 3 == 2 ? 200 : 30));
    calls.push_back(call(rig.evm, istanbulHeader(), a, i % 2 == 0));
    estimates.push_back(estimateGas(rig.evm, istanbulHeader(), a, i % 2 == 1));
  }
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    auto r = orvane::waitFor(calls[static_cast<size_t>(i)]);
    auto est = orvane::waitFor(estimates[static_cast<size_t>(i)]);
    ASSERT_TRUE(r.isOk()) << r.error();
    if (i % 3 == 2) {
      EXPECT_EQ(r.value().status, StatusCode::Revert);
      ASSERT_TRUE(est.isErr());
      EXPECT_EQ(est.error().kind, CallErrorKind::reverted);
    } else {
      EXPECT_EQ(r.value().error, "");
      EXPECT_EQ(r.value().output.at(31), 1);
      EXPECT_EQ(r.value().gasUsed, 47957u);  // as TokenTransferCallAndEstimate derives it
      ASSERT_TRUE(est.isOk()) << est.error().message;
      EXPECT_EQ(est.value(), 47957u);
    }
  }
  EXPECT_EQ(rig.evm->workers->inFlight(), 0);
}

// A run that ends within its trial on the loop never goes to a worker; one
// that outlasts it does, and so do the request's later runs.
TEST(AsyncEvmWorkers, OnlyRunsThatOutlastTheirTrialMove) {
  Rig rig(storageReader);
  rig.evm->workers = Rig::startWorkers(1, 4, 0);
  // The trial is wall time: a loaded machine may hold the cheap run off its
  // core for longer than a moment, so its trial is long; the spinner's is
  // the usual one.
  rig.evm->loopTrialNs = 5'000'000'000;
  auto cheap = call(rig.evm, istanbulHeader(), rig.args(), true);
  EXPECT_TRUE(cheap.finished());  // the backend answers at once: no turn of the loop was needed
  rig.evm->loopTrialNs = 200'000;
  rig.state.code[callee] = spinner;
  auto heavy = call(rig.evm, istanbulHeader(), rig.args(), true);
  EXPECT_FALSE(heavy.finished());
  EXPECT_EQ(rig.evm->workers->inFlight(), 1);
  auto r = orvane::waitFor(heavy);
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(r.value().error, "Opcode Dispatch Error: OutOfGas, depth=1");  // the spinner's own end
}

// Trials share the loop's time per window: once a heavy run has spent the
// window's share, a cheap run goes to a worker too (with the same answer),
// and a later window tries runs on the loop again.
TEST(AsyncEvmWorkers, TrialsShareTheLoopPerWindow) {
  Rig rig(storageReader);
  rig.evm->workers = Rig::startWorkers(1, 4, 0);
  rig.evm->loopTrialNs = 200'000;
  const auto want = orvane::waitFor(call(rig.evm, istanbulHeader(), rig.args(), true));
  ASSERT_TRUE(want.isOk()) << want.error();
  // Less than one heavy trial: the window's share is spent by the first.
  // The window is long here, so that a loaded machine that holds the test
  // off its core between the two calls does not start a new one.
  rig.evm->trialSpentNs = 0;
  rig.evm->loopTrialShareNs = 100'000;
  rig.evm->loopTrialWindowNs = 600'000'000'000;
  rig.evm->trialWindowStart = 0;
  rig.state.code[callee] = spinner;
  auto heavy = call(rig.evm, istanbulHeader(), rig.args(), true);
  EXPECT_FALSE(heavy.finished());
  rig.state.code[callee] = storageReader;
  auto cheap = call(rig.evm, istanbulHeader(), rig.args(), true);
  EXPECT_FALSE(cheap.finished());  // no trial left in this window
  auto r = orvane::waitFor(cheap);
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(r.value().output, want.value().output);
  EXPECT_EQ(r.value().gasUsed, want.value().gasUsed);
  ASSERT_TRUE(orvane::waitFor(heavy).isOk());
  // The window's time passes.
  rig.evm->trialWindowStart -= rig.evm->loopTrialWindowNs;
  // A new window: trials run on the loop again. The call's runs (one to
  // find the state it lacks, one over it) get a long bound and share, so
  // that a slow build (the thread sanitizer's) still ends them inside.
  rig.evm->loopTrialNs = 5'000'000;
  rig.evm->loopTrialShareNs = 5'000'000;
  EXPECT_TRUE(call(rig.evm, istanbulHeader(), rig.args(), true).finished());
}

// A run past the wall-clock bound ends as a time-out, a call's and an
// estimate's alike, and leaves its worker free for the next request.
TEST(AsyncEvmWorkers, ARunPastItsWallTimeFails) {
  Rig rig(spinner);
  rig.evm->workers = Rig::startWorkers(1, 4, 1);
  const CallError timedOut{CallErrorKind::timedOut, "execution timed out", {}};
  EXPECT_EQ(rig.run(rig.args(), true).error(), timedOut);
  auto est = orvane::waitFor(estimateGas(rig.evm, istanbulHeader(), rig.args(), true));
  ASSERT_TRUE(est.isErr());
  EXPECT_EQ(est.error(), timedOut);
  // The workers serve again after those ends. A cheap run's millisecond
  // is wall time too, which a loaded machine may take from it: it is asked
  // again until it gets its time.
  rig.state.code[callee] = storageReader;
  auto r = rig.run(rig.args(), true);
  for (int i = 0; i < 50 && r.isErr() && r.error() == timedOut; ++i) r = rig.run(rig.args(), true);
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(r.value().error, "");
}

// Straight-line code that works for long without a jump: a megabyte hashed
// again and again. It stops near its bound all the same.
TEST(AsyncEvmWorkers, AStraightLineOfHashesStopsAtItsWallTime) {
  std::vector<uint8_t> hashes;
  for (int i = 0; i < 300; ++i) hashes.insert(hashes.end(), {0x62, 0x10, 0x00, 0x00, 0x60, 0x00, 0x20, 0x50});
  hashes.push_back(0x00);
  Rig rig(hashes);
  rig.evm->workers = Rig::startWorkers(1, 4, 1);
  EXPECT_EQ(rig.run(rig.args(), true).error(), (CallError{CallErrorKind::timedOut, "execution timed out", {}}));
}

// One worker and a queue of one: a third request at once is refused
// without running, the two others are answered (out of gas, the spinner's
// end).
TEST(AsyncEvmWorkers, BeyondTheQueueRequestsAreRefused) {
  Rig rig(spinner);
  rig.evm->workers = Rig::startWorkers(1, 1, 0);
  std::vector<orvane::Future<results::Result<CallResult, CallError>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(call(rig.evm, istanbulHeader(), rig.args(), true));
  EXPECT_EQ(rig.evm->workers->inFlight(), 2);
  EXPECT_EQ(orvane::waitFor(calls[2]).error(),
            (CallError{CallErrorKind::busy, "too many EVM executions in flight", {}}));
  for (size_t i = 0; i < 2; ++i) {
    auto r = orvane::waitFor(calls[i]);
    ASSERT_TRUE(r.isOk()) << r.error();
    EXPECT_NE(r.value().error, "");
  }
}

// Workers give the loop thread the first claim on a core: each runs as a
// batch thread at a higher nice value than the loop's, and the loop keeps
// its own policy and nice value (here one above the default, as if the
// proxy were started under nice).
TEST(AsyncEvmWorkers, WorkersYieldTheCoreToTheLoop) {
  ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, std::min(::getpriority(PRIO_PROCESS, 0) + 1, 19)), 0);
  const int loopNice = ::getpriority(PRIO_PROCESS, 0);
  const int loopPolicy = ::sched_getscheduler(0);
  auto workers = Rig::startWorkers(2, 4, 0);
  std::atomic<int> policy{-1}, nice{-100};
  auto done = workers->submit([&] {
    policy = ::sched_getscheduler(0);
    nice = ::getpriority(PRIO_PROCESS, 0);
  });
  ASSERT_TRUE(done.isOk());
  EXPECT_EQ(orvane::waitFor(done.value()), EvmWorkers::End::ran);
  EXPECT_EQ(policy.load(), SCHED_BATCH);
  EXPECT_EQ(nice.load(), std::min(loopNice + 5, 19));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), loopNice);
  EXPECT_EQ(::sched_getscheduler(0), loopPolicy);
}

// A request cancelled while its run executes ends cancelled once the
// worker has let go of its state, and the worker serves the next one.
TEST(AsyncEvmWorkers, CancellingARunningRequest) {
  Rig rig(spinner);
  rig.evm->workers = Rig::startWorkers(1, 4, 0);
  auto fut = call(rig.evm, istanbulHeader(), rig.args(), true);
  EXPECT_EQ(rig.evm->workers->inFlight(), 1);
  orvane::cancelSoon(fut);
  orvane::pollFor(fut);
  EXPECT_TRUE(fut.cancelled());
  EXPECT_EQ(rig.evm->workers->inFlight(), 0);
  rig.state.code[callee] = storageReader;
  EXPECT_TRUE(rig.run(rig.args(), true).isOk());
}

}  // namespace
}  // namespace execution_chain

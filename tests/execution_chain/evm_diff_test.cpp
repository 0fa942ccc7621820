// The EVM against @ethereumjs/evm: random short programs (arithmetic,
// stack, memory, storage, logs, calls, creates, jumps, the operations of
// later forks; tests/interop/evm_diff.mjs) run as one message call over the
// same small pre-state in both, through the frame driver and the loop
// instances. The outcome, the gas used and refunded, the return data, the
// logs, the final stack and the post-state of every account a program can
// reach must agree. One harness, two seed tables: Frontier to Istanbul, and
// Berlin to Osaka; every other program runs on a tracing instance.
//
// From Berlin on, the programs call the precompiles 0x05 to 0x0a and 0x100
// (MODEXP, BN254, BLAKE2F, point evaluation, P256VERIFY; plain accounts at
// forks that lack them) by every kind of call, with valid and invalid inputs
// and with their exact cost, one less, or more. From Prague on, the
// pre-state also holds delegated accounts (a designator pointing at a helper
// contract, a precompile, another delegated account and an empty account)
// and the programs call the BLS12-381 precompiles with valid and invalid
// inputs; the printed counts show how many programs reach them.
//
// A longer run is a fuzz command, disabled in the suite:
//   EVM_DIFF_SEEDS=<first>-<last> ./execution_chain_evm_diff_test
//     --gtest_also_run_disabled_tests --gtest_filter='*LongRun*'
// runs those seeds over both fork ranges (`make evm-diff-fuzz FROM=.. TO=..`).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <string>

#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/interpreter/interpreter_dispatch.hpp"
#include "execution_chain/evm/loop/interpreter_loop.hpp"
#include "execution_chain/evm/precompiles.hpp"
#include "execution_chain/evm/state.hpp"
#include "null_tracer.hpp"
#include "support/support.hpp"
#include "uint256/io.hpp"

using namespace execution_chain;
using uint256::UInt256;

namespace {

struct SeedTable {
  const char* name;
  EVMFork first, last;
  std::vector<const char*> seeds;
  int programsPerFork;
  // Every call of the programs goes to the precompiles 0x05 to 0x0a and
  // 0x100.
  bool densePrecompiles = false;
};

const SeedTable kEarlyForks{
    "Frontier to Istanbul", EVMFork::FkFrontier, EVMFork::FkIstanbul, {"1", "5", "77", "2024"}, 25};
const SeedTable kLaterForks{"Berlin to Osaka", EVMFork::FkBerlin, EVMFork::FkOsaka, {"3", "11", "404", "9001"}, 25};
const SeedTable kPrecompiles{
    "Precompile calls, Cancun to Osaka", EVMFork::FkCancun, EVMFork::FkOsaka, {"5", "8", "13", "21"}, 40, true};

// The oracle's error text as the name of our error code; "" for success,
// "Revert" for a revert.
std::string expectedError(const std::string& error) {
  static const std::map<std::string, std::string> names{{"", ""},
                                                        {"revert", "Revert"},
                                                        {"out of gas", "OutOfGas"},
                                                        {"stack overflow", "StackFull"},
                                                        {"stack underflow", "StackInsufficient"},
                                                        {"invalid opcode", "InvalidInstruction"},
                                                        {"static state change", "StaticContext"},
                                                        {"return data out of bounds", "OutOfBounds"}};
  if (error.starts_with("invalid JUMP")) return "InvalidJumpDest";
  auto it = names.find(error);
  return it == names.end() ? "unknown oracle error: " + error : it->second;
}

std::string ourError(const Computation& c) {
  if (!c.error) return "";
  if (c.error->status == StatusCode::Revert) return "Revert";
  const std::string& info = c.error->info;
  const std::string prefix = "Opcode Dispatch Error: ";
  if (info.starts_with(prefix)) return info.substr(prefix.size(), info.find(',') - prefix.size());
  return info;
}

Address addressOf(const std::string& hex) {
  Address a;
  const auto bytes = svptest::fromHex(hex);
  std::copy(bytes.begin(), bytes.end(), a.data.begin());
  return a;
}

UInt256 word(const std::string& hex) { return uint256::parse<256>(hex.empty() ? "0" : hex, 16); }

HardFork hardForkOf(EVMFork f) {
  for (size_t i = 0; i < hardForkCount; ++i)
    if (ToEVMFork[i] == f) return static_cast<HardFork>(i);
  return HardFork::Frontier;
}

struct Stats {
  size_t total = 0, succeeded = 0, logs = 0, created = 0;
  // Programs holding a call or EXTCODE* of a delegated account, a BLS12-381
  // precompile call, or a call of the precompiles 0x05 to 0x0a and 0x100,
  // and how many of those ran to success.
  size_t delegation = 0, delegationSucceeded = 0, bls = 0, blsSucceeded = 0, precompile = 0, precompileSucceeded = 0;
};

// Runs one case of the oracle in our EVM and compares.
void runCase(const CommonRef& com, const nlohmann::json& tc, const std::vector<Address>& watch, size_t firstCreated,
             Stats& stats, const std::string& where) {
  const auto fork = static_cast<EVMFork>(tc["fork"].get<int>());
  CoreDbTxRef frame = txFrameBegin(baseTxFrame(com->db));
  BaseVMStateRef vm = setupVmState(com, frame, eth::Header{});
  vm->fork = fork;
  vm->hardFork = hardForkOf(fork);
  vm->gasCosts = forkToSchedule(fork);
  NullTracer tracer;
  if (stats.total % 2 == 1) vm->tracer = std::shared_ptr<Tracer>(&tracer, [](Tracer*) {});  // not owned
  ++stats.total;
  Ledger& ledger = *vm->ledger;
  for (const auto& a : tc["pre"]) {
    const Address address = addressOf(a["address"]);
    ledger.setFetchedAccount(address, word(a["nonce"]).limbs[0], word(a["balance"]));
    if (!a["code"].get<std::string>().empty()) ledger.setCode(address, svptest::fromHex(a["code"].get<std::string>()));
    for (const auto& [slot, v] : a["storage"].items()) ledger.setFetchedStorage(address, word(slot), word(v));
  }
  const Address caller = addressOf(tc["pre"][0]["address"]), target = addressOf(tc["pre"][1]["address"]);
  const std::vector<uint8_t> data = svptest::fromHex(tc["data"].get<std::string>());
  vm->txCtx.origin = caller;
  // As in a transaction: the sender, the called contract and the
  // precompiles start warm.
  if (fork >= EVMFork::FkBerlin) {
    ledger.accessList(caller);
    ledger.accessList(target);
    for (uint8_t i = 0; i <= getMaxPrecompile(fork); ++i)
      ledger.accessList(precompileAddress(static_cast<Precompiles>(i)));
  }
  auto msg = std::make_shared<Message>();
  msg->gas = tc["gas"].get<uint64_t>();
  msg->sender = caller;
  msg->currentTarget = msg->codeAddress = msg->delegateTo = target;
  msg->value = word(tc["value"]);
  msg->dataPtr = data.data();
  msg->dataLen = static_cast<int64_t>(data.size());
  auto c = newComputation({.vmState = vm, .msg = msg, .code = ledger.getCode(target), .keepStack = true});
  interpreter_dispatch::execCallOrCreate(*c);

  const std::string theirs = tc["error"].get<std::string>();
  const std::string want = expectedError(theirs);
  ASSERT_FALSE(want.starts_with("unknown")) << where << ": " << want;
  const std::string got = ourError(*c);
  // Known differences of naming, where both halt and burn all the gas
  // (which the gas check below still compares): an undefined byte that a
  // fork charges before failing, met with less gas than its charge, is out
  // of gas here and invalid there; a RETURNDATACOPY past the return data is
  // out of bounds here and out of gas there; before Tangerine Whistle a CALL
  // asking for more gas than 64 bits hold is a gas overflow here and out of
  // gas there.
  const bool sameHalt = (want == "InvalidInstruction" && got == "OutOfGas") ||
                        (want == "OutOfGas" && (got == "OutOfBounds" || got == "GasIntOverflow"));
  if (!sameHalt) {
    ASSERT_EQ(got, want) << where;
  }
  const uint64_t used = c->error && c->error->burnsGas ? msg->gas : msg->gas - c->gasMeter.executionGasLeft;
  EXPECT_EQ(used, tc["gasUsed"].get<uint64_t>()) << where;
  if (!c->error || c->error->status == StatusCode::Revert) {
    EXPECT_EQ(svptest::toHex(c->output), tc["returnValue"].get<std::string>()) << where;
  }
  const bool hasDelegation = tc["snippets"]["delegation"].get<int>() > 0, hasBls = tc["snippets"]["bls"].get<int>() > 0,
             hasPrecompile = tc["snippets"]["precompile"].get<int>() > 0;
  stats.delegation += hasDelegation;
  stats.bls += hasBls;
  stats.precompile += hasPrecompile;
  if (!c->error) {
    ++stats.succeeded;
    stats.delegationSucceeded += hasDelegation;
    stats.blsSucceeded += hasBls;
    stats.precompileSucceeded += hasPrecompile;
    EXPECT_EQ(c->gasMeter.refundCounter, tc["gasRefund"].get<int64_t>()) << where;
    std::vector<std::string> logs, theirLogs;
    for (const auto& l : c->logEntries) {
      std::string s = svptest::toHex(std::vector<uint8_t>(l.address.data.begin(), l.address.data.end()));
      for (const auto& t : l.topics) s += " " + svptest::toHex(std::vector<uint8_t>(t.data.begin(), t.data.end()));
      logs.push_back(s + " : " + svptest::toHex(l.data));
    }
    for (const auto& l : tc["logs"]) {
      std::string s = l["address"].get<std::string>();
      for (const auto& t : l["topics"]) s += " " + t.get<std::string>();
      theirLogs.push_back(s + " : " + l["data"].get<std::string>());
    }
    EXPECT_EQ(logs, theirLogs) << where;
    stats.logs += logs.size();
    std::vector<std::string> stack, theirStack;
    for (const auto& v : c->finalStack) stack.push_back(uint256::toHex(v));
    for (const auto& w : tc["stack"]) theirStack.push_back(uint256::toHex(word(w.get<std::string>())));
    EXPECT_EQ(stack, theirStack) << where;
  }

  // Post-state: every watched account, as the oracle lists it or empty.
  std::map<std::string, const nlohmann::json*> post;
  for (const auto& a : tc["post"]) post[a["address"].get<std::string>()] = &a;
  for (size_t i = 0; i < watch.size(); ++i) {
    const Address& a = watch[i];
    const std::string key = svptest::toHex(std::vector<uint8_t>(a.data.begin(), a.data.end()));
    const CodeBytesRef code = ledger.getCode(a);
    std::string ours = "balance " + uint256::toHex(ledger.getBalance(a)) + " nonce " +
                       std::to_string(ledger.getNonce(a)) + " code " + (code ? svptest::toHex(code->bytes) : "");
    for (uint64_t s = 0; s < 4; ++s) {
      const UInt256 v = ledger.getStorage(a, UInt256{s});
      if (!isZero(v)) ours += " [" + std::to_string(s) + "]=" + uint256::toHex(v);
    }
    std::string expected = "balance 0 nonce 0 code ";
    if (auto it = post.find(key); it != post.end()) {
      const nlohmann::json& e = *it->second;
      expected = "balance " + uint256::toHex(word(e["balance"])) + " nonce " +
                 std::to_string(word(e["nonce"]).limbs[0]) + " code " + e["code"].get<std::string>();
      for (uint64_t s = 0; s < 4; ++s) {
        auto v = e["storage"].find(std::to_string(s));
        if (v != e["storage"].end()) expected += " [" + std::to_string(s) + "]=" + uint256::toHex(word(*v));
      }
      if (i >= firstCreated) ++stats.created;
    }
    EXPECT_EQ(ours, expected) << where << ", account " << key;
  }
  c = nullptr;
  vm = nullptr;
  dispose(frame);
}

void runTable(const SeedTable& table, const std::vector<std::string>& seeds, int programsPerFork, Stats& stats) {
  static const bool loops = (registerLoopInstances(), true);
  (void)loops;
  const CommonRef com = newCommonRef(newCoreDbRef(), chainConfigForNetwork(UInt256{1}).value()).value();
  const int first = static_cast<int>(table.first), last = static_cast<int>(table.last);
  for (const std::string& seed : seeds) {
    std::vector<std::string> args{seed, std::to_string(first), std::to_string(last), std::to_string(programsPerFork)};
    if (table.densePrecompiles) args.push_back("precompiles");
    auto r = svptest::runNode("evm_diff.mjs", args, "", 600);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto out = nlohmann::json::parse(r.out);
    std::vector<Address> watch;
    for (const auto& w : out["watch"]) watch.push_back(addressOf(w.get<std::string>()));
    ASSERT_EQ(out["cases"].size(), static_cast<size_t>(programsPerFork * (last - first + 1)));
    size_t index = 0;
    for (const auto& tc : out["cases"]) {
      const std::string where = std::string(table.name) + ", seed " + seed + ", case " + std::to_string(index++) +
                                ", " + std::string(evmForkName(static_cast<EVMFork>(tc["fork"].get<int>()))) +
                                ", gas " + std::to_string(tc["gas"].get<uint64_t>()) + ", code " +
                                tc["pre"][1]["code"].get<std::string>();
      runCase(com, tc, watch, out["firstCreated"].get<size_t>(), stats, where);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

void runSeedTable(const SeedTable& table) {
  Stats stats;
  runTable(table, std::vector<std::string>(table.seeds.begin(), table.seeds.end()), table.programsPerFork, stats);
  // The seeds must reach successful runs with logs and created contracts,
  // whose logs, stacks and state are compared.
  EXPECT_GT(stats.succeeded, stats.total / 5) << stats.succeeded << " of " << stats.total;
  EXPECT_GT(stats.logs, 20u);
  EXPECT_GT(stats.created, 10u);
  std::printf("%s: %zu programs, %zu succeeded, %zu logs, %zu created accounts\n", table.name, stats.total,
              stats.succeeded, stats.logs, stats.created);
  if (table.last >= EVMFork::FkBerlin) {
    EXPECT_GT(stats.precompileSucceeded, 20u);
    std::printf("%s: %zu programs with calls of the precompiles 0x05 to 0x0a and 0x100 (%zu succeeded)\n", table.name,
                stats.precompile, stats.precompileSucceeded);
  }
  if (table.last >= EVMFork::FkPrague) {
    // Delegated accounts and the BLS12-381 precompiles exist from Prague on.
    EXPECT_GT(stats.delegationSucceeded, 5u);
    EXPECT_GT(stats.blsSucceeded, 5u);
    std::printf("%s: %zu programs with delegated accounts (%zu succeeded), %zu with BLS12-381 calls (%zu succeeded)\n",
                table.name, stats.delegation, stats.delegationSucceeded, stats.bls, stats.blsSucceeded);
  }
}

}  // namespace

TEST(EvmDifferential, FrontierToIstanbul) { runSeedTable(kEarlyForks); }

TEST(EvmDifferential, BerlinToOsaka) { runSeedTable(kLaterForks); }

TEST(EvmDifferential, PrecompileCallsCancunToOsaka) { runSeedTable(kPrecompiles); }

TEST(EvmDifferential, DISABLED_LongRun) {
  const char* range = std::getenv("EVM_DIFF_SEEDS");
  ASSERT_NE(range, nullptr) << "EVM_DIFF_SEEDS=<first>-<last> not set";
  const std::string text(range);
  const size_t dash = text.find('-');
  ASSERT_NE(dash, std::string::npos) << "EVM_DIFF_SEEDS wants <first>-<last>";
  const uint64_t from = std::stoull(text.substr(0, dash)), to = std::stoull(text.substr(dash + 1));
  std::vector<std::string> seeds;
  for (uint64_t s = from; s <= to; ++s) seeds.push_back(std::to_string(s));
  Stats stats;
  for (const SeedTable* table : {&kEarlyForks, &kLaterForks, &kPrecompiles}) {
    runTable(*table, seeds, table->programsPerFork, stats);
    if (HasFatalFailure()) return;
  }
  std::printf(
      "%zu programs, %zu succeeded; %zu with delegated accounts (%zu succeeded), %zu with BLS12-381 calls (%zu "
      "succeeded), %zu with calls of the precompiles 0x05 to 0x0a and 0x100 (%zu succeeded)\n",
      stats.total, stats.succeeded, stats.delegation, stats.delegationSucceeded, stats.bls, stats.blsSucceeded,
      stats.precompile, stats.precompileSucceeded);
}

/*
 * Replays a test's blocks over a world state and gathers every difference it notices as a line of
 * text. runBlockchainTest drives the run: it checks the genesis, then for each block compares
 * hashes, body roots and parent-derived values before runBlock executes it. The system call, the
 * transactions and the withdrawals each build a VM state from the shared world and write their
 * changes back with applyChanges, so their order decides the result. A mismatch normally lets the
 * run go on, but an unknown network ends it at once, and a transaction that cannot be included
 * ends that block's transactions.
 */
#include "block_runner.hpp"

#include <map>
#include <memory>

#include "eth/keccak/keccak.hpp"
#include "eth/rlp/eth_rlp.hpp"
#include "eth/rlp/record_codec.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "execution_chain/evm/computation.hpp"
#include "execution_chain/evm/interpreter/interpreter_dispatch.hpp"
#include "results/text.hpp"
#include "utils/byteutils.hpp"

namespace state_test {

namespace {

constexpr uint64_t kSystemCallGas = 30'000'000;
constexpr uint64_t kWeiPerGwei = 1'000'000'000;
constexpr uint64_t kGasPerBlob = 131072;
constexpr uint64_t kElasticityMultiplier = 2;
// Bounds the base fee's move per block: with twice the target used, the change is base * target /
// target / 8, an eighth of the base.
constexpr uint64_t kBaseFeeMaxChangeDenominator = 8;

eth::Address addressFromHex(std::string_view hex) {
  eth::Address a;
  utils::hexToByteArrayStrict(hex, a.data);
  return a;
}

}  // namespace

// The extern declarations in the header give these const objects external linkage. They are filled
// by a function call at start-up, so static initializers in other files must not depend on them.
const eth::Address kBeaconRootsAddress = addressFromHex("0x000f3df6d732807ef1319fb7b8bb8522d0beac02");
const eth::Address kSystemAddress = addressFromHex("0xfffffffffffffffffffffffffffffffffffffffe");

namespace {

std::string hex(const eth::Hash32& h) { return eth::to0xHex(h.span()); }

struct Mismatches {
  std::vector<std::string> lines;
  void hashes(const std::string& where, const eth::Hash32& got, const eth::Hash32& want) {
    if (got != want) lines.push_back(where + ": got " + hex(got) + ", expected " + hex(want));
  }
  void numbers(const std::string& where, uint64_t got, uint64_t want) {
    if (got != want) lines.push_back(where + ": got " + std::to_string(got) + ", expected " + std::to_string(want));
  }
};

// A header that cannot be encoded yields the zero hash, so the failure shows up in the caller's
// comparison instead of ending the run.
eth::Hash32 headerHash(const eth::Header& h) {
  auto r = eth::computeRlpHash(h);
  return r.isOk() ? r.value() : eth::Hash32{};
}

// The roots a header commits to that follow from the block body alone.
void checkBodyRoots(const DecodedBlock& b, const std::string& where, Mismatches& out) {
  const eth::Header& h = b.header;
  auto txRoot = eth::orderedTrieRoot(std::span<const eth::Transaction>(b.transactions));
  if (txRoot.isErr()) out.lines.push_back(where + ": transactions root: " + results::textOf(txRoot.error()));
  else out.hashes(where + ": transactions root", txRoot.value(), h.transactionsRoot);
  // Unlike the transactions and withdrawals, the uncles are committed to by the hash of their
  // list's RLP, not by a trie root.
  out.hashes(where + ": uncles hash", eth::keccak256(eth::rlpEncode(b.uncles)), h.ommersHash);
  // Presence is compared first because the branch below reads the header's root with value(). When
  // both are absent there is nothing to check.
  if (b.withdrawals.has_value() != h.withdrawalsRoot.isSome()) {
    out.lines.push_back(where + ": withdrawals and the header's withdrawals root are not both present");
  } else if (b.withdrawals) {
    out.hashes(where + ": withdrawals root", eth::orderedTrieRoot(std::span<const eth::Withdrawal>(*b.withdrawals)),
               h.withdrawalsRoot.value());
  }
}

// The base fee a block must carry after `parent` (EIP-1559); the parent
// is past London here.
uint256::UInt256 nextBaseFee(const eth::Header& parent) {
  using uint256::UInt256;
  // The caller must have checked that the parent has a base fee. With a gas limit of 30,000,000
  // the target is 15,000,000; from a base of 1000, a full parent gives 1125 and an empty one 875.
  const UInt256 base = parent.baseFeePerGas.value();
  const uint64_t target = parent.gasLimit / kElasticityMultiplier;
  if (parent.gasUsed == target) return base;
  if (parent.gasUsed > target) {
    // Multiplying before dividing keeps the fraction; dividing the gas difference by the target
    // first would round it to 0 whenever it is below the target.
    const UInt256 delta =
        base * UInt256{parent.gasUsed - target} / UInt256{target} / UInt256{kBaseFeeMaxChangeDenominator};
    // A rise is at least 1, or a small fee could never grow: a base of 7 after a full block has a
    // delta of 7 / 8 = 0 and becomes 8. A fall has no such minimum, so 7 after an empty block
    // stays 7.
    return base + (uint256::isZero(delta) ? UInt256{1} : delta);
  }
  const UInt256 delta =
      base * UInt256{target - parent.gasUsed} / UInt256{target} / UInt256{kBaseFeeMaxChangeDenominator};
  // delta is at most an eighth of base, so the zero branch is taken only when base itself is zero.
  return base > delta ? base - delta : UInt256{};
}

// The header values that follow from the parent's: the base fee, and the
// excess blob gas with the blob gas limit of the fork's schedule.
void checkAgainstParent(const eth::Header& h, const eth::Header& parent, ec::HardFork fork, const std::string& where,
                        Mismatches& out) {
  if (h.baseFeePerGas && parent.baseFeePerGas && nextBaseFee(parent) != h.baseFeePerGas.value())
    out.lines.push_back(where + ": base fee does not follow from the parent's");
  const auto& schedule = testCommon(fork)->config.blobScheduleOf(fork);
  if (!h.excessBlobGas || !h.blobGasUsed || schedule.isNone()) return;
  const uint64_t target = schedule.value().target * kGasPerBlob;
  // Blob fields the parent lacks count as zero, as in the first block of a fork that adds them.
  // With a target of 3 blobs (393,216 gas), a parent with no excess and 6 blobs used (786,432)
  // leaves an excess of 393,216. The clamp below keeps the unsigned subtraction from wrapping when
  // the total is under the target.
  const uint64_t parentTotal =
      (parent.excessBlobGas ? parent.excessBlobGas.value() : 0) + (parent.blobGasUsed ? parent.blobGasUsed.value() : 0);
  out.numbers(where + ": excess blob gas", h.excessBlobGas.value(), parentTotal > target ? parentTotal - target : 0);
  if (h.blobGasUsed.value() > schedule.value().max * kGasPerBlob)
    out.lines.push_back(where + ": blob gas used above the block's limit");
}

// Sets the three bits of `data`'s Keccak-256 in the 2048-bit filter.
void bloomAdd(eth::Bloom& bloom, std::span<const uint8_t> data) {
  const eth::Hash32 h = eth::keccak256(data);
  for (size_t i = 0; i < 6; i += 2) {
    // Each of the first three byte pairs, read big-endian and cut to 11 bits, picks one bit,
    // counted from the filter's last byte. The pair 0x0a 0x15 gives 0x215 = 533, which is bit 5 of
    // byte 255 - 66 = 189.
    const unsigned bit = (static_cast<unsigned>(h[i]) << 8 | h[i + 1]) & 2047u;
    bloom[255 - bit / 8] = static_cast<uint8_t>(bloom[255 - bit / 8] | 1u << (bit % 8));
  }
}

// Only the address and the topics enter the filter; a log's data does not.
eth::Bloom logsBloom(const std::vector<eth::Log>& logs) {
  eth::Bloom bloom;
  for (const eth::Log& l : logs) {
    bloomAdd(bloom, l.address.span());
    for (const eth::Bytes32& t : l.topics) bloomAdd(bloom, t.span());
  }
  return bloom;
}

void orInto(eth::Bloom& acc, const eth::Bloom& b) {
  for (size_t i = 0; i < acc.data.size(); ++i) acc.data[i] |= b.data[i];
}

BlockEnv blockEnvOf(const eth::Header& h, const ec::BlockHashFn& hashes) {
  BlockEnv env;
  env.coinbase = h.coinbase;
  env.number = h.number;
  env.timestamp = h.timestamp;
  env.gasLimit = h.gasLimit;
  env.difficulty = h.difficulty;
  // Since the Merge, the header's mixHash field carries the prevRandao value.
  env.prevRandao = eth::Hash32{h.mixHash.data};
  env.baseFee = h.baseFeePerGas ? h.baseFeePerGas.value().limbs[0] : 0;
  env.excessBlobGas = h.excessBlobGas ? h.excessBlobGas.value() : 0;
  env.parentHash = h.parentHash;
  env.blockHashes = hashes;
  return env;
}

// The first few accounts where two world states differ, for a readable
// failure.
std::vector<std::string> stateDiff(const WorldState& got, const WorldState& want) {
  std::vector<std::string> out;
  auto describe = [](const Account& a) {
    return "nonce " + std::to_string(a.nonce) + ", balance " + utils::to0xHex(uint256::toBytesBE(a.balance)) +
           ", code " + std::to_string(a.code.size()) + " bytes, " + std::to_string(a.storage.size()) + " slots";
  };
  // Joins both states by address; a null pointer on one side means the account is missing there.
  // The pointers refer into got and want, which must stay unchanged while the map is in use.
  std::map<eth::Address, std::pair<const Account*, const Account*>> all;
  for (const auto& [a, acc] : got) all[a].first = &acc;
  for (const auto& [a, acc] : want) all[a].second = &acc;
  for (const auto& [a, p] : all) {
    const auto& [g, w] = p;
    const bool same =
        g && w && g->nonce == w->nonce && g->balance == w->balance && g->code == w->code && g->storage == w->storage;
    if (same) continue;
    out.push_back("account " + eth::toString(a) + ": got " + (g ? describe(*g) : "nothing") + "; expected " +
                  (w ? describe(*w) : "nothing"));
    if (out.size() == 5) break;
  }
  return out;
}

// If a transaction is refused, these totals cover only the ones before it, and runBlock still
// compares them with the header.
struct BlockTotals {
  uint64_t gasUsed = 0;
  uint64_t blobGasUsed = 0;
  std::vector<eth::Receipt> receipts;
  eth::Bloom bloom;
};

// Runs the block's transactions over `world`; a transaction the block may
// not hold is a mismatch, and the block stops there.
BlockTotals runTransactions(const TestBlock& tb, const BlockEnv& env, ec::HardFork fork, WorldState& world,
                            const std::string& where, Mismatches& out) {
  BlockTotals t;
  const auto& txs = tb.block.transactions;
  for (size_t i = 0; i < txs.size(); ++i) {
    const std::string at = where + ": transaction " + std::to_string(i);
    // The whole gas limit must fit, not just the gas later used: with 29,990,000 of 30,000,000
    // used, a transaction with a limit of 21,000 is refused. This also keeps the subtraction from
    // wrapping, as long as no transaction uses more than its limit.
    if (txs[i].gasLimit > env.gasLimit - t.gasUsed) {
      out.lines.push_back(at + ": gas limit above what the block has left");
      break;
    }
    const ec::BaseVMStateRef vm = makeVmState(world, env, fork);
    // senders runs parallel to the transactions, so it needs an entry for each index.
    TxOutcome r = executeTransaction(vm, txs[i], tb.senders[i]);
    if (!r.invalid.empty()) {
      out.lines.push_back(at + ": refused as " + r.invalid);
      break;
    }
    // The next iteration builds its VM state from world, so the changes must be in it by then. A
    // refused transaction has already left the loop and applies nothing.
    applyChanges(*vm->ledger, vm->fork, world);
    t.gasUsed += r.call.gasUsed;
    t.blobGasUsed += r.blobGasUsed;
    eth::Receipt rec;
    rec.receiptType = txs[i].txType;
    rec.status = r.call.error.empty();
    // Receipts carry the running total, so gasUsed is raised first: transactions using 21,000 and
    // 50,000 gas get 21,000 and 71,000.
    rec.cumulativeGasUsed = t.gasUsed;
    // The filter has to be computed before the logs are moved into the receipt.
    rec.logsBloom = logsBloom(r.logs);
    rec.logs = std::move(r.logs);
    orInto(t.bloom, rec.logsBloom);
    t.receipts.push_back(std::move(rec));
  }
  return t;
}

void runBlock(const TestBlock& tb, ec::HardFork fork, const ec::BlockHashFn& hashes, WorldState& world,
              const std::string& where, Mismatches& out) {
  const eth::Header& h = tb.block.header;
  const BlockEnv env = blockEnvOf(h, hashes);
  // The root is stored first so that this block's transactions can read it. Withdrawals come last,
  // so no transaction here can spend them, and the state root is taken after all three steps.
  if (h.parentBeaconBlockRoot) beaconRootCall(world, env, fork, h.parentBeaconBlockRoot.value());
  const BlockTotals t = runTransactions(tb, env, fork, world, where, out);
  if (tb.block.withdrawals) applyWithdrawals(world, env, fork, *tb.block.withdrawals);

  out.hashes(where + ": state root", stateRoot(world), h.stateRoot);
  out.numbers(where + ": gas used", t.gasUsed, h.gasUsed);
  if (h.blobGasUsed) out.numbers(where + ": blob gas used", t.blobGasUsed, h.blobGasUsed.value());
  auto receiptsRoot = eth::orderedTrieRoot(std::span<const eth::Receipt>(t.receipts));
  if (receiptsRoot.isErr()) out.lines.push_back(where + ": receipts root: " + results::textOf(receiptsRoot.error()));
  else out.hashes(where + ": receipts root", receiptsRoot.value(), h.receiptsRoot);
  if (t.bloom != h.logsBloom) out.lines.push_back(where + ": logs bloom differs from the header's");
}

}  // namespace

void beaconRootCall(WorldState& world, const BlockEnv& env, ec::HardFork fork, const eth::Hash32& parentBeaconRoot) {
  const ec::BaseVMStateRef vm = makeVmState(world, env, fork);
  ec::CodeBytesRef code = vm->ledger->getCode(kBeaconRootsAddress);
  // Leaves before anything is run or applied, so world keeps its contents.
  if (!code || code->bytes.empty()) return;
  vm->txCtx.origin = kSystemAddress;
  auto msg = std::make_shared<ec::Message>();
  msg->kind = ec::CallKind::Call;
  msg->gas = kSystemCallGas;
  msg->sender = kSystemAddress;
  msg->currentTarget = kBeaconRootsAddress;
  msg->codeAddress = kBeaconRootsAddress;
  msg->delegateTo = kBeaconRootsAddress;
  // Points into the caller's hash without copying it, so parentBeaconRoot must outlive the
  // execution below.
  msg->dataPtr = parentBeaconRoot.data.data();
  msg->dataLen = 32;
  ec::ComputationRef c = ec::newComputation({.vmState = vm, .msg = msg, .code = std::move(code)});
  ec::interpreter_dispatch::execCallOrCreate(*c);
  // The computation's own outcome is not read; the call's effect shows only through the ledger
  // changes applied here.
  applyChanges(*vm->ledger, vm->fork, world);
}

void applyWithdrawals(WorldState& world, const BlockEnv& env, ec::HardFork fork,
                      const std::vector<eth::Withdrawal>& withdrawals) {
  if (withdrawals.empty()) return;
  const ec::BaseVMStateRef vm = makeVmState(world, env, fork);
  // One ledger takes all the credits, so repeated addresses add up. The amount is widened before
  // the multiplication because gwei in wei can exceed 64 bits: 2 becomes 2,000,000,000, but the
  // largest 64-bit amount no longer fits.
  for (const eth::Withdrawal& w : withdrawals)
    vm->ledger->addBalance(w.address, uint256::UInt256{w.amount} * uint256::UInt256{kWeiPerGwei}, true);
  applyChanges(*vm->ledger, vm->fork, world);
}

std::vector<std::string> runBlockchainTest(const BlockchainTest& test) {
  Mismatches out;
  const std::optional<ec::HardFork> fork = forkOfKey(test.network);
  if (!fork) return {"network " + test.network + " has no rules here"};
  out.hashes("genesis hash", headerHash(test.genesis), test.genesisHash);
  out.hashes("genesis state root", stateRoot(test.pre), test.genesis.stateRoot);

  // BLOCKHASH sees the chain as far as it has been built.
  auto chain = std::make_shared<std::map<uint64_t, eth::Hash32>>();
  (*chain)[test.genesis.number] = test.genesisHash;
  // The lambda shares the map through the pointer, so copies of it held by block environments also
  // see hashes added later. Capturing the map by value would freeze it at the genesis. A number
  // not in the map gives none.
  const ec::BlockHashFn hashes = [chain](uint64_t n) -> results::Opt<eth::Hash32> {
    auto it = chain->find(n);
    if (it == chain->end()) return results::none();
    return results::ok(it->second);
  };

  // A copy, so the test's pre-state stays as loaded while the blocks change this one.
  WorldState world = test.pre;
  const eth::Header* parent = &test.genesis;
  eth::Hash32 parentHash = test.genesisHash;
  for (size_t i = 0; i < test.blocks.size(); ++i) {
    const TestBlock& tb = test.blocks[i];
    // A block expected to fail is not run and does not become the parent, so the next one is
    // checked against the last block that ran. It still counts in the "block N" label.
    if (!tb.expectException.empty()) continue;  // counted by the caller
    const eth::Header& h = tb.block.header;
    const std::string where = "block " + std::to_string(i + 1) + " (number " + std::to_string(h.number) + ")";
    out.hashes(where + ": header hash", headerHash(h), tb.hash);
    out.hashes(where + ": parent hash", h.parentHash, parentHash);
    if (h.number != parent->number + 1)
      out.lines.push_back(where + ": number does not follow the parent's " + std::to_string(parent->number));
    checkBodyRoots(tb.block, where, out);
    checkAgainstParent(h, *parent, *fork, where, out);
    // The block's hash joins the chain only after it has run, so its own transactions cannot look
    // it up.
    runBlock(tb, *fork, hashes, world, where, out);
    (*chain)[h.number] = tb.hash;
    parent = &h;
    // Takes the hash from the file, not the computed one, so a header hash mismatch is reported
    // for its own block and not again as the next block's parent hash.
    parentHash = tb.hash;
  }
  out.hashes("last block hash", parentHash, test.lastBlockHash);
  if (test.postState) {
    const eth::Hash32 want = stateRoot(*test.postState);
    out.hashes("post-state root", stateRoot(world), want);
    // The roots decide whether the states agree; the account-by-account comparison only explains a
    // difference.
    if (stateRoot(world) != want)
      for (std::string& d : stateDiff(world, *test.postState)) out.lines.push_back("post-state: " + std::move(d));
  }
  // A file may give the end state in full, as a root, or both; each one present is checked.
  if (test.postStateHash) out.hashes("post-state root", stateRoot(world), *test.postStateHash);
  return out.lines;
}

}  // namespace state_test

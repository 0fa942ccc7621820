/*
 * Runs one state-test case on the EVM and reduces it to a state root and a logs hash. runCase
 * copies the pre-state, builds the transaction the case's indexes select, loads the world into a
 * new VM state, executes, and merges the ledger's changes back into the copy before hashing it. A
 * refusal travels as a non-empty name in an invalid field, not as an exception, and leaves that
 * copy as it was. When the steps are called singly, applyChanges has to follow executeTransaction
 * on the same ledger, since that is where the results are.
 */
#include "state_test_exec.hpp"

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "eth/keccak/keccak.hpp"
#include "eth/rlp/record_codec.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/evm/loop/interpreter_loop.hpp"
#include "execution_chain/transaction/call_types.hpp"
#include "execution_chain/transaction/eoa_delegation.hpp"
#include "secp256k1/secp256k1.hpp"

namespace state_test {

namespace {

using uint256::UInt256;

constexpr uint64_t kGasPerBlob = 131072;
constexpr size_t kMaxInitCodeSize = 49152;

// a * b + c, or none past 2^256 - 1.
std::optional<UInt256> mulAdd(const UInt256& a, const UInt256& b, const UInt256& c) {
  // The product is skipped for a zero factor, as the check divides by b. With a = 2^255 and b = 2
  // the product wraps to 0, and 0 / 2 differs from a, so the result is none. A wrapped sum shows
  // as smaller than p.
  UInt256 p;
  if (!uint256::isZero(a) && !uint256::isZero(b)) {
    p = a * b;
    if (p / b != a) return std::nullopt;
  }
  const UInt256 s = p + c;
  if (s < p) return std::nullopt;
  return s;
}

bool fitsU64(const UInt256& v) { return (v.limbs[1] | v.limbs[2] | v.limbs[3]) == 0; }

// With a base fee of 10 and a tip of 2, a fee cap of 15 gives 12 and a cap of 11 gives 11. Legacy
// and EIP-2930 transactions pay their gasPrice unchanged.
UInt256 effectiveGasPrice(const eth::Transaction& tx, uint64_t baseFee) {
  if (tx.txType == eth::TxType::TxLegacy || tx.txType == eth::TxType::TxEip2930) return tx.gasPrice;
  const UInt256 tipped = UInt256{baseFee} + tx.maxPriorityFeePerGas;
  return tipped < tx.maxFeePerGas ? tipped : tx.maxFeePerGas;
}

// The highest price per gas the sender may pay (what its balance must cover).
const UInt256& maxGasPrice(const eth::Transaction& tx) {
  return tx.txType == eth::TxType::TxLegacy || tx.txType == eth::TxType::TxEip2930 ? tx.gasPrice : tx.maxFeePerGas;
}

// The suites' BLOCKHASH convention: keccak256 of the decimal number.
results::Opt<eth::Hash32> decimalHash(uint64_t n) { return results::ok(eth::keccak256(std::to_string(n))); }

// Every makeVmState call comes through here; call_once keeps the registration to a single run,
// also across threads.
void registerLoopsOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ec::registerLoopInstances(); });
}

// Returns the name of the first rule broken, or an empty string for a valid transaction. When
// several rules are broken, the order of the checks decides which name is reported, so moving one
// can change results.
std::string validityError(ec::BaseVMState& vm, const eth::Transaction& tx, const eth::Address& sender) {
  const ec::HardFork fork = vm.hardFork;
  ec::Ledger& ledger = *vm.ledger;
  const bool london = fork >= ec::HardFork::London;

  switch (tx.txType) {
    case eth::TxType::TxLegacy: break;
    case eth::TxType::TxEip2930:
      if (fork < ec::HardFork::Berlin) return "TYPE_1_TX_PRE_FORK";
      break;
    case eth::TxType::TxEip1559:
      if (!london) return "TYPE_2_TX_PRE_FORK";
      break;
    case eth::TxType::TxEip4844:
      if (fork < ec::HardFork::Cancun) return "TYPE_3_TX_PRE_FORK";
      break;
    case eth::TxType::TxEip7702:
      if (fork < ec::HardFork::Prague) return "TYPE_4_TX_PRE_FORK";
      break;
    default: return "TYPE_NOT_SUPPORTED";
  }

  // Compared with the block's limit as blockCtx holds it; gas used by earlier transactions is not
  // counted here.
  if (tx.gasLimit > vm.blockCtx.gasLimit) return "GAS_ALLOWANCE_EXCEEDED";

  // Nonce and sender (EIP-2681, EIP-3607; a delegation designator is no code).
  const uint64_t nonce = ledger.getNonce(sender);
  // Tested before the comparison, so a transaction carrying this same nonce is still refused: the
  // account's nonce could not be raised after it.
  if (nonce == UINT64_MAX) return "NONCE_IS_MAX";
  if (tx.nonce != nonce) return tx.nonce < nonce ? "NONCE_TOO_LOW" : "NONCE_MISMATCH_TOO_HIGH";
  const ec::CodeBytesRef code = ledger.getCode(sender);
  if (code && !code->bytes.empty() && !(fork >= ec::HardFork::Prague && ec::eoa_delegation::isDelegation(code->bytes)))
    return "SENDER_NOT_EOA";

  // Fees.
  if (london) {
    if (tx.txType == eth::TxType::TxLegacy || tx.txType == eth::TxType::TxEip2930) {
      if (tx.gasPrice < UInt256{vm.blockCtx.baseFeePerGas}) return "INSUFFICIENT_MAX_FEE_PER_GAS";
    } else {
      if (tx.maxPriorityFeePerGas > tx.maxFeePerGas) return "PRIORITY_GREATER_THAN_MAX_FEE_PER_GAS";
      if (tx.maxFeePerGas < UInt256{vm.blockCtx.baseFeePerGas}) return "INSUFFICIENT_MAX_FEE_PER_GAS";
    }
  }

  // Blobs.
  UInt256 blobCost;
  if (tx.txType == eth::TxType::TxEip4844) {
    if (tx.to.isErr()) return "TYPE_3_TX_CONTRACT_CREATION";
    if (tx.versionedHashes.empty()) return "TYPE_3_TX_ZERO_BLOBS";
    const auto& schedule = vm.comRef->config.blobScheduleOf(fork);
    // A fork without a blob schedule is reported like a count above the maximum.
    if (schedule.isErr() || tx.versionedHashes.size() > schedule.value().max) return "TYPE_3_TX_BLOB_COUNT_EXCEEDED";
    for (const eth::Bytes32& h : tx.versionedHashes)
      if (h[0] != 0x01) return "TYPE_3_TX_INVALID_BLOB_VERSIONED_HASH";
    const UInt256 blobBaseFee = ec::getBlobBaseFee(vm.blockCtx.excessBlobGas, *vm.comRef, fork);
    if (tx.maxFeePerBlobGas < blobBaseFee) return "INSUFFICIENT_MAX_FEE_PER_BLOB_GAS";
    // Priced at the sender's cap, not at the current blob base fee. Two blobs make 262144 blob
    // gas.
    const auto c = mulAdd(UInt256{kGasPerBlob * tx.versionedHashes.size()}, tx.maxFeePerBlobGas, UInt256{});
    if (!c) return "INSUFFICIENT_ACCOUNT_FUNDS";
    blobCost = *c;
  }
  if (tx.txType == eth::TxType::TxEip7702) {
    if (tx.to.isErr()) return "TYPE_4_TX_CONTRACT_CREATION";
    if (tx.authorizationList.empty()) return "TYPE_4_EMPTY_AUTHORIZATION_LIST";
  }

  // The balance must cover the most the gas may cost, the blob fee and the value.
  const auto gasCost = mulAdd(UInt256{tx.gasLimit}, maxGasPrice(tx), tx.value);
  if (!gasCost) return "GASLIMIT_PRICE_PRODUCT_OVERFLOW";
  // A sum that wraps past 2^256 - 1 comes out smaller than gasCost, which the next line catches.
  const UInt256 total = *gasCost + blobCost;
  if (total < *gasCost || ledger.getBalance(sender) < total) return "INSUFFICIENT_ACCOUNT_FUNDS";

  const ec::IntrinsicGas intrinsic = ec::intrinsicGas(tx, fork, sender);
  if (tx.gasLimit < intrinsic.execution) return "INTRINSIC_GAS_TOO_LOW";
  if (fork >= ec::HardFork::Prague && tx.gasLimit < intrinsic.floorDataGas) return "INTRINSIC_GAS_BELOW_FLOOR_GAS_COST";
  // Applies to creations only; a payload of exactly 49152 bytes still passes.
  if (fork >= ec::HardFork::Shanghai && tx.to.isErr() && tx.payload.size() > kMaxInitCodeSize)
    return "INITCODE_SIZE_EXCEEDED";
  return {};
}

}  // namespace

// Optional fields missing from the test leave the BlockEnv defaults in place. blockHashes is not
// set here.
BlockEnv blockEnvOf(const Env& env) {
  BlockEnv b;
  b.coinbase = env.coinbase;
  b.number = env.number;
  b.timestamp = env.timestamp;
  b.gasLimit = env.gasLimit;
  b.difficulty = env.difficulty;
  if (env.random) b.prevRandao = *env.random;
  if (env.baseFee) b.baseFee = env.baseFee->limbs[0];
  if (env.excessBlobGas) b.excessBlobGas = *env.excessBlobGas;
  return b;
}

// Unknown names give none. Some forks go by two names: ConstantinopleFix and Petersburg are one,
// as are Paris and Merge.
std::optional<ec::HardFork> forkOfKey(std::string_view key) {
  using H = ec::HardFork;
  static const std::map<std::string_view, H> keys = {
      {"Frontier", H::Frontier},
      {"Homestead", H::Homestead},
      {"EIP150", H::Tangerine},
      {"EIP158", H::Spurious},
      {"Byzantium", H::Byzantium},
      {"Constantinople", H::Constantinople},
      {"ConstantinopleFix", H::Petersburg},
      {"Petersburg", H::Petersburg},
      {"Istanbul", H::Istanbul},
      {"Berlin", H::Berlin},
      {"London", H::London},
      {"Paris", H::MergeFork},
      {"Merge", H::MergeFork},
      {"Shanghai", H::Shanghai},
      {"Cancun", H::Cancun},
      {"Prague", H::Prague},
      {"Osaka", H::Osaka},
  };
  auto it = keys.find(key);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

// Keeps one Common per fork and hands the same object to each later caller, so a change made
// through one VM state shows in the others of that fork.
ec::CommonRef testCommon(ec::HardFork fork) {
  static std::array<ec::CommonRef, ec::hardForkCount> commons;
  ec::CommonRef& com = commons[static_cast<size_t>(fork)];
  if (!com) {
    auto config = ec::chainConfigForNetwork(UInt256{ec::MainnetChainId});
    SVP_ASSERT(config.isOk(), "the mainnet configuration exists");
    ec::ChainConfig c = config.value();
    // The mainnet merge markers are cleared in this copy, and posBlock follows the fork argument
    // alone: block 0 from MergeFork on, none before.
    c.mergeNetsplitBlock = results::none();
    c.terminalTotalDifficulty = results::none();
    if (fork >= ec::HardFork::MergeFork) c.posBlock = results::ok(ec::BlockNumber{0});
    else c.posBlock = results::none();
    com = std::make_shared<ec::Common>();
    com->db = ec::newCoreDbRef();
    com->config = c;
    com->networkId = c.chainId;
  }
  return com;
}

// Each call starts from a new database, so no accounts carry over between cases. The world is only
// read; results get back to a WorldState through applyChanges.
ec::BaseVMStateRef makeVmState(const WorldState& world, const BlockEnv& env, ec::HardFork fork) {
  registerLoopsOnce();
  auto vm = std::make_shared<ec::BaseVMState>();
  vm->comRef = testCommon(fork);
  ec::CoreDbTxRef frame = ec::txFrameBegin(ec::baseTxFrame(ec::newCoreDbRef()));
  // Without a function from env, block 5 gets the keccak256 of the text "5".
  frame->blockHashFn = env.blockHashes ? env.blockHashes : ec::BlockHashFn(decimalHash);
  vm->ledger = ec::Ledger::init(std::move(frame), false, false, false);
  for (const auto& [address, acc] : world) {
    vm->ledger->setFetchedAccount(address, acc.nonce, acc.balance);
    if (!acc.code.empty()) vm->ledger->setFetchedCode(address, acc.code);
    for (const auto& [slot, value] : acc.storage) vm->ledger->setFetchedStorage(address, slot, value);
  }
  vm->blockCtx.number = env.number;
  vm->blockCtx.coinbase = env.coinbase;
  vm->blockCtx.timestamp = env.timestamp;
  vm->blockCtx.gasLimit = env.gasLimit;
  vm->blockCtx.difficulty = env.difficulty;
  vm->blockCtx.prevRandao = env.prevRandao;
  vm->blockCtx.baseFeePerGas = env.baseFee;
  vm->blockCtx.excessBlobGas = env.excessBlobGas;
  vm->blockCtx.parentHash = env.parentHash;
  // These three must describe the same fork: validityError reads hardFork, while
  // executeTransaction compares fork when it pays the coinbase.
  vm->hardFork = fork;
  vm->fork = ec::toEVMFork(fork);
  vm->gasCosts = ec::forkToSchedule(vm->fork);
  return vm;
}

// Gives none when the bytes are not a valid secp256k1 secret key.
std::optional<eth::Address> addressOfSecret(const eth::Hash32& secret) {
  auto key = secp256k1::SkSecretKey::fromRaw(secret.span());
  if (key.isErr()) return std::nullopt;
  const auto raw = secp256k1::toPublicKey(key.value()).toRaw();
  // The leading format byte of the uncompressed key is skipped; an address is derived from the 64
  // coordinate bytes alone.
  return eth::toAddress(eth::keccak256(std::span<const uint8_t>(raw.data() + 1, 64)));
}

// Gives the verdict of executeTransaction's own check without running the transaction.
std::string validateTransaction(ec::BaseVMState& vm, const eth::Transaction& tx, const eth::Address& sender) {
  return validityError(vm, tx, sender);
}

TxOutcome executeTransaction(const ec::BaseVMStateRef& vm, const eth::Transaction& tx, const eth::Address& sender) {
  TxOutcome out;
  out.invalid = validityError(*vm, tx, sender);
  // A refused transaction stops here, before any computation or coinbase payment; the other fields
  // of the outcome keep their defaults.
  if (!out.invalid.empty()) return out;

  ec::CallParams p;
  p.vmState = vm;
  p.effectiveGasPrice = effectiveGasPrice(tx, vm->blockCtx.baseFeePerGas);
  p.sender = sender;
  p.isCreate = tx.to.isErr();
  // Holds a pointer to the caller's object, so tx must stay alive until runComputation returns.
  p.tx = &tx;
  p.intrinsic = ec::intrinsicGas(tx, vm->hardFork, sender);
  out.call = ec::runComputation(p);
  out.logs = std::move(vm->txLogs);
  // A moved-from vector has unspecified contents; clearing it lets the next transaction on this VM
  // state start without old logs.
  vm->txLogs.clear();
  out.blobGasUsed = kGasPerBlob * tx.versionedHashes.size();

  // From London on, the coinbase does not receive the base fee: a price of 12 over a base fee of
  // 10 with 21000 gas used pays 42000. The subtraction cannot wrap, because validityError has
  // refused fee caps and gas prices below the base fee.
  const UInt256 perGas = vm->fork >= ec::EVMFork::FkLondon ? p.effectiveGasPrice - UInt256{vm->blockCtx.baseFeePerGas}
                                                           : p.effectiveGasPrice;
  vm->ledger->addBalance(vm->blockCtx.coinbase, UInt256{out.call.gasUsed} * perGas, vm->fork < ec::EVMFork::FkParis);
  return out;
}

// Either record is enough: the save point's selfDestruct set, or the flag on a dirty account.
bool destroyedInTransaction(const ec::Ledger& ledger, const eth::Address& a) {
  if (ledger.savePoint()->selfDestruct.contains(a)) return true;
  auto it = ledger.dirtyAccounts().find(a);
  return it != ledger.dirtyAccounts().end() && it->second->flags.has(ec::AccountFlag::SelfDestructed8246);
}

// Visits dirty accounts only; the rest of world stays untouched, so world must be the state the
// ledger was loaded from.
void applyChanges(ec::Ledger& ledger, ec::EVMFork fork, WorldState& world) {
  for (const auto& [address, acc] : ledger.dirtyAccounts()) {
    // From Spurious on, a touched account that ends up empty is removed like a destroyed one.
    // Before that it stays and counts in the state root.
    if (destroyedInTransaction(ledger, address) ||
        (fork >= ec::EVMFork::FkSpurious && ec::Ledger::isEmpty(acc->statement))) {
      world.erase(address);
      continue;
    }
    Account& out = world[address];
    out.nonce = acc->statement.nonce;
    out.balance = acc->statement.balance;
    const ec::CodeBytesRef code = ledger.getCode(address);
    out.code = code ? code->bytes : Bytes{};
    // Slots already in world belong to an earlier account at this address. They must go before the
    // overlay is written, or the new values would be cleared too.
    if (acc->flags.has(ec::AccountFlag::NewlyCreated)) out.storage.clear();
    for (const auto& [slot, value] : acc->overlayStorage.entries()) {
      // Erasing keeps the rule that storage holds no zero values.
      if (uint256::isZero(value)) out.storage.erase(slot);
      else out.storage[slot] = value;
    }
  }
}

// No logs, as after a refusal, give the hash of an empty RLP list, the single byte c0.
eth::Hash32 logsHash(const std::vector<eth::Log>& logs) { return eth::keccak256(eth::rlpEncode(logs)); }

// The case's indexes pick one gas limit, one value and one data entry, and must lie within those
// lists. Problems in the fields are returned in invalid, with tx left incomplete.
BuiltTx buildTransaction(const StateTest& t, const PostCase& c) {
  BuiltTx b;
  eth::Transaction& tx = b.tx;
  const Transaction& j = t.tx;
  const auto& gas = j.gasLimit[c.gasIndex];
  const auto& value = j.value[c.valueIndex];
  // Which fees are required depends on the pricing: both EIP-1559 fields with hasMaxFee, otherwise
  // gasPrice. Passing this check is what allows the optionals to be dereferenced below.
  if (!gas || !value || !j.nonce || (!j.hasMaxFee && !j.gasPrice) ||
      (j.hasMaxFee && (!j.maxFeePerGas || !j.maxPriorityFeePerGas)) || (j.hasBlobs && !j.maxFeePerBlobGas)) {
    b.invalid = "RLP_INVALID_VALUE";
    return b;
  }
  // Must come before limb 0 is taken: a gas limit of 2^64 would otherwise turn into 0.
  if (!fitsU64(*gas)) {
    b.invalid = "GAS_ALLOWANCE_EXCEEDED";
    return b;
  }
  if (!fitsU64(*j.nonce)) {
    b.invalid = "NONCE_IS_MAX";
    return b;
  }
  tx.chainId = UInt256{ec::MainnetChainId};
  tx.nonce = j.nonce->limbs[0];
  tx.gasLimit = gas->limbs[0];
  tx.value = *value;
  tx.payload = j.data[c.dataIndex];
  if (j.to) tx.to = results::ok(*j.to);
  else tx.to = results::none();
  // Access lists go by the data index. A list that is present but empty still counts and can make
  // the transaction EIP-2930.
  const bool hasList = !j.accessLists.empty() && j.accessLists[c.dataIndex].has_value();
  if (hasList) {
    for (const AccessListEntry& e : *j.accessLists[c.dataIndex]) {
      eth::AccessPair pair;
      pair.address = e.address;
      pair.storageKeys.assign(e.storageKeys.begin(), e.storageKeys.end());
      tx.accessList.push_back(std::move(pair));
    }
  }
  // The order decides the type. Blob transactions normally have a max fee too, so testing
  // hasMaxFee first would turn them into EIP-1559 ones.
  if (j.authorizationList) {
    tx.txType = eth::TxType::TxEip7702;
    tx.authorizationList = *j.authorizationList;
  } else if (j.hasBlobs) {
    tx.txType = eth::TxType::TxEip4844;
    tx.versionedHashes.assign(j.blobVersionedHashes.begin(), j.blobVersionedHashes.end());
    tx.maxFeePerBlobGas = *j.maxFeePerBlobGas;
  } else if (j.hasMaxFee) {
    tx.txType = eth::TxType::TxEip1559;
  } else if (hasList) {
    tx.txType = eth::TxType::TxEip2930;
  }
  if (j.hasMaxFee) {
    tx.maxFeePerGas = *j.maxFeePerGas;
    tx.maxPriorityFeePerGas = *j.maxPriorityFeePerGas;
  } else {
    tx.gasPrice = *j.gasPrice;
  }
  return b;
}

// Hooks run only for a transaction that could be built and has a sender. afterExecution is then
// called even when executeTransaction refused it, so it should look at the outcome's invalid
// field.
CaseResult runCase(const StateTest& t, const PostCase& c, ec::HardFork fork, const Hooks& hooks) {
  CaseResult r;
  WorldState world = t.pre;
  BuiltTx built = buildTransaction(t, c);
  const std::optional<eth::Address> sender = addressOfSecret(t.tx.secretKey);
  // Replaces a reason already given by buildTransaction.
  if (!sender) built.invalid = "INVALID_SIGNATURE";
  if (!built.invalid.empty()) {
    r.invalid = built.invalid;
  } else {
    const ec::BaseVMStateRef vm = makeVmState(world, blockEnvOf(t.env), fork);
    vm->tracer = hooks.tracer;
    if (hooks.beforeExecution) hooks.beforeExecution(*vm);
    r.outcome = executeTransaction(vm, built.tx, *sender);
    if (hooks.afterExecution) hooks.afterExecution(*vm, r.outcome);
    r.invalid = r.outcome.invalid;
    if (r.invalid.empty()) applyChanges(*vm->ledger, vm->fork, world);
  }
  // Computed on each path: after a refusal, world is still the pre-state, and its root is the
  // result.
  r.stateRoot = stateRoot(world);
  r.logsHash = logsHash(r.outcome.logs);
  return r;
}

}  // namespace state_test

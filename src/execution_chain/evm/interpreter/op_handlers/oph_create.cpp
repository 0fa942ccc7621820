/*
 * Takes CREATE and CREATE2 up to a child frame that is ready to run, then folds the finished frame
 * back. createImpl writes 0 into the result slot at once, so a soft failure only has to return ok.
 * execSubCreate either ends the creation on the spot or parks the child in c.child with a
 * continuation. Both ways finish in postExecutionCreate, which replaces the 0 by the new address
 * on success.
 */
#include "execution_chain/evm/interpreter/op_handlers/oph_create.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "eth/keccak/keccak.hpp"
#include "execution_chain/block_access_list/bal_tracker.hpp"
#include "execution_chain/evm/computation.hpp"
#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/evm/interpreter/gas_meter.hpp"
#include "execution_chain/evm/interpreter/inline_ops.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_helpers.hpp"
#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/evm/state.hpp"
#include "execution_chain/transaction/call_types.hpp"
#include "uint256/endians2.hpp"

namespace execution_chain::oph_create {

namespace {

EvmResultVoid fail(EvmErrorCode code) noexcept { return EvmResultVoid::err(code); }

// Gas is folded for success and failure alike; logs, transient storage and refunds follow only for
// a child without error.
void postExecutionCreate(Computation& c, Computation& child, bool newAccountCharged) {
  const bool amsterdam = c.vmState->fork >= EVMFork::FkAmsterdam;
  oph_helpers::foldChildGas(c, child, amsterdam);
  if (child.error) {
    // The new-account state gas was taken from the caller before the frame started, so a failed
    // creation credits it back.
    if (amsterdam && newAccountCharged) creditStateGasRefund(c.gasMeter, feesOf(c.vmState->fork).StateGasNewAccount);
    // Only an error that leaves gas, such as a revert, hands its output on. In the other endings
    // returnData stays empty, as createImpl left it.
    if (!child.error->burnsGas) {
      c.returnData = std::move(child.output);
      child.output.clear();
    }
    return;
  }
  oph_helpers::mergeChild(c, child);
  c.stack->peek(0) = inline_ops::addressWord(child.msg->currentTarget);
}

EvmResultVoid createImpl(Computation& c, bool create2) {
  BaseVMState& vm = *c.vmState;
  const EVMFork fork = vm.fork;
  EvmStack& s = *c.stack;
  const int64_t n = create2 ? 4 : 3;
  const UInt256 value = s.peek(0);
  const GasNatural memPos = utils_numeric::safeInt(s.peek(1));
  const GasNatural memLen = utils_numeric::safeInt(s.peek(2));
  const UInt256 salt = create2 ? s.peek(3) : UInt256{};
  // One slot stays for the result: CREATE2 drops 3 of its 4 words and overwrites the last with 0.
  s.drop(n - 1);
  s.peek(0) = UInt256{};

  GasParamsCr params{c.memory.length, memPos, memLen};
  GasInt gas = vm.gasCosts[Op::Create].cr_handler()(false, params);
  if (create2) gas += vm.gasCosts[Op::Create2].m_handler()(0, 0, memLen);
  // Paid before memory grows, so a range the frame cannot afford is never allocated.
  if (auto r = oph_helpers::consumeGas(c, gas); r.isErr()) return r;
  oph_helpers::growMemory(c, memPos, memLen);
  c.returnData.clear();

  // A cap of 0 means no limit, and a length equal to the cap still passes. Exceeding it fails the
  // creating frame, unlike the depth and balance stops below.
  if (const uint64_t cap = maxInitcodeSize(fork); cap > 0 && memLen > static_cast<GasNatural>(cap)) {
    return fail(EvmErrorCode::InitCodeSizeExceeded);
  }
  if (fork < EVMFork::FkAmsterdam) {
    if (auto r = oph_helpers::checkInStaticContext(c); r.isErr()) return r;
  }
  // A frame at depth 1023 can still create a child at 1024; one at 1024 gets 0.
  if (c.msg->depth > 1023) return EvmResultVoid::ok();
  Ledger& ledger = *vm.ledger;
  const Address sender = c.msg->currentTarget;
  if (!isZero(value)) {
    if (auto* t = computation::balTracker(c)) t->trackAddressAccess(sender);
    if (ledger.getBalance(sender) < value) return EvmResultVoid::ok();
  }

  std::vector<uint8_t> code;
  if (memLen > 0) code.assign(c.memory.data + memPos, c.memory.data + memPos + memLen);
  std::optional<Hash32> hash;
  CodeBytesRef initCode;
  if (create2) {
    // Hashed before `code` is moved away below. Init code the ledger already holds under this hash
    // is reused instead of wrapped anew.
    hash = eth::keccak256(code);
    if (auto cached = ledger.peekCode(*hash)) initCode = cached.value();
  }
  if (!initCode) initCode = std::make_shared<CodeBytes>(std::move(code), false);

  MessageRef msg = newMessage(c.child);
  msg->kind = create2 ? CallKind::Create2 : CallKind::Create;
  msg->depth = c.msg->depth + 1;
  msg->sender = sender;
  msg->value = value;
  // Must come before execSubCreate raises the nonce, since a CREATE address is derived from the
  // sender and its current nonce.
  msg->currentTarget = create2 ? create2Address(sender, salt, *hash) : message::generateContractAddress(vm, sender);
  return execSubCreate(c, std::move(msg), hash, std::move(initCode));
}

}  // namespace

Address create2Address(const Address& sender, const UInt256& salt, const Hash32& initCodeHash) {
  // 1 + 20 + 32 + 32 bytes: the tag at 0, the sender at 1, the salt at 21, the hash at 53. The
  // address is the last 20 of the 32 result bytes, hence the offset 12.
  uint8_t buf[85];
  buf[0] = 0xFF;
  std::memcpy(buf + 1, sender.data.data(), 20);
  const auto s = uint256::toBytesBE(salt);
  std::memcpy(buf + 21, s.data(), 32);
  std::memcpy(buf + 53, initCodeHash.data.data(), 32);
  const Hash32 h = eth::keccak256(std::span<const uint8_t>(buf, sizeof buf));
  Address a;
  std::memcpy(a.data.data(), h.data.data() + 12, 20);
  return a;
}

// Returns an error only when the state gas cannot be paid. The child is built first so that the
// early stops can report through it like a frame that ran.
EvmResultVoid execSubCreate(Computation& c, MessageRef msg, std::optional<Hash32> initCodeHash, CodeBytesRef initCode) {
  BaseVMState& vm = *c.vmState;
  Ledger& ledger = *vm.ledger;
  const EVMFork fork = vm.fork;
  const Address sender = msg->sender;
  const Address target = msg->currentTarget;
  ComputationRef child = newComputation(
      {.vmState = c.vmState, .msg = msg, .code = initCode, .keepStack = false, .balTracker = vm.balTracker != nullptr},
      std::move(c.child));
  auto endNow = [&](bool newAccountCharged) {
    postExecutionCreate(c, *child, newAccountCharged);
    computation::dispose(*child);
    return EvmResultVoid::ok();
  };

  // The nonce could not be raised without wrapping to 0. No gas has been lent yet and the error
  // burns none, so the caller loses nothing more.
  if (ledger.accountExists(sender) && ledger.getNonce(sender) == UINT64_MAX) {
    computation::setError(*child, StatusCode::Failure,
                          "Nonce overflow when sender=" + eth::toHex(sender) + " wants to create contract", false);
    return endNow(false);
  }
  const uint64_t nonce = ledger.getNonce(sender);
  if (auto* t = computation::balTracker(c)) t->trackNonceChange(sender, nonce + 1, results::ok(nonce));
  // Raised before the collision check, and nothing here takes it back: a creation that collides
  // has still used up a nonce.
  ledger.setNonce(sender, nonce + 1);

  // The new address is read below (state gas, collision) even when the
  // creation then stops before its frame starts: it is accessed all the same.
  if (auto* t = computation::balTracker(c)) t->trackAddressAccess(target);
  bool newAccountCharged = false;
  if (fork >= EVMFork::FkAmsterdam && ledger.isAccountEmpty(target)) {
    if (auto r = chargeStateGas(c.gasMeter, feesOf(fork).StateGasNewAccount, "new account"); r.isErr()) {
      computation::dispose(*child);
      return r;
    }
    newAccountCharged = true;
  }

  // Read after the state gas charge, which may have spilled into execution gas. From Tangerine the
  // caller keeps 1/64: of 6400 it keeps 100 and lends 6300.
  const GasInt g = c.gasMeter.executionGasLeft;
  const GasInt childGas = fork < EVMFork::FkTangerine ? g : g - g / 64;
  c.gasMeter.executionGasLeft = g - childGas;
  msg->gas = childGas;
  child->gasMeter.executionGasLeft = childGas;

  if (fork >= EVMFork::FkBerlin) ledger.accessList(target);
  // This error burns gas, so the whole lent amount counts as used, while the new-account state gas
  // is credited back.
  if (ledger.contractCollision(target)) {
    computation::setError(*child, StatusCode::Failure,
                          "Address collision when creating contract address=" + eth::toHex(target), true);
    return endNow(newAccountCharged);
  }

  // The child gets the caller's whole reservoir; foldChildGas returns what is left of it.
  msg->stateGasReservoir = std::exchange(c.gasMeter.stateGasLeft, 0);
  child->gasMeter.stateGasLeft = msg->stateGasReservoir;
  c.child = std::move(child);
  c.continuation = [initCodeHash, initCode, newAccountCharged](Computation& caller) -> EvmResultVoid {
    caller.continuation = nullptr;
    Computation& ch = *caller.child;
    // The hash is set for CREATE2 only, so only its init code is cached, and only after a
    // successful run.
    if (!ch.error && initCodeHash) caller.vmState->ledger->cacheCodeOnCommit(*initCodeHash, initCode);
    postExecutionCreate(caller, ch, newAccountCharged);
    return EvmResultVoid::ok();
  };
  return EvmResultVoid::ok();
}

EvmResultVoid createOp(Computation& c) { return createImpl(c, false); }
EvmResultVoid create2Op(Computation& c) { return createImpl(c, true); }

}  // namespace execution_chain::oph_create

/*
 * Executes one prepared transaction on a VM state's ledger and settles its gas. runComputation
 * checks the sender's funds, takes the whole fee up front, builds the top-level message and
 * computation, runs it, then credits unused gas and refunds to the sender. From Amsterdam on,
 * topFrameAuthAndDelegation applies the authorizations and loads the code inside the top frame,
 * where they are metered; before that runComputation does both itself, ahead of the frame. The two
 * share the ledger, the optional balance and nonce tracker, and the computation's gas meter.
 */
#include "execution_chain/transaction/call_common.hpp"

#include <algorithm>
#include <unordered_set>

#include "execution_chain/block_access_list/bal_tracker.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/evm/computation.hpp"
#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/evm/interpreter/gas_meter.hpp"
#include "execution_chain/evm/interpreter/interpreter_dispatch.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/evm/precompiles.hpp"
#include "execution_chain/transaction/eoa_delegation.hpp"
#include "uint256/uint_mul.hpp"

namespace execution_chain {

std::string_view enumName(CallErrorKind k) noexcept {
  switch (k) {
    case CallErrorKind::invalidRequest: return "invalidRequest";
    case CallErrorKind::stateUnavailable: return "stateUnavailable";
    case CallErrorKind::runLimit: return "runLimit";
    case CallErrorKind::executionFailed: return "executionFailed";
    case CallErrorKind::reverted: return "reverted";
    case CallErrorKind::intrinsicGas: return "intrinsicGas";
    case CallErrorKind::gasAllowance: return "gasAllowance";
    case CallErrorKind::insufficientFunds: return "insufficientFunds";
    case CallErrorKind::busy: return "busy";
    case CallErrorKind::timedOut: return "timedOut";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, const CallError& e) { return os << enumName(e.kind) << ": " << e.message; }

namespace {

// Upper bound for intrinsic plus message gas in runComputation; what the gas limit holds beyond it
// becomes the state gas reservoir.
constexpr GasInt amsterdamGasCeiling = 16777216;

// a * b, or none past 2^256 - 1.
results::Opt<UInt256> mulChecked(const UInt256& a, const UInt256& b) {
  // The early return also keeps a zero b out of the division below. A wrapped product fails that
  // test: 2^255 times 2 gives 0, and 0 / 2 is not 2^255.
  if (isZero(a) || isZero(b)) return results::ok(UInt256{});
  const UInt256 p = a * b;
  if (p / b != a) return results::none();
  return results::ok(p);
}

results::Opt<UInt256> addChecked(const UInt256& a, const UInt256& b) {
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand.
  const UInt256 s = a + b;
  if (s < a) return results::none();
  return results::ok(s);
}

// gasLimit * price + blob fee, checked against overflow.
results::Opt<UInt256> gasCost(const CallParams& p, const UInt256& blobBaseFee) {
  const eth::Transaction& tx = *p.tx;
  auto cost = mulChecked(UInt256{tx.gasLimit}, p.effectiveGasPrice);
  if (!cost) return results::none();
  UInt256 total = cost.value();
  if (p.vmState->hardFork >= HardFork::Cancun && !tx.versionedHashes.empty()) {
    // Each versioned hash stands for 131072 blob gas, so three hashes make 393216. That first
    // product cannot overflow, since the count fits in 64 bits; only the multiplication by the fee
    // needs checking.
    auto blob = mulChecked(UInt256{static_cast<uint64_t>(tx.versionedHashes.size())} * UInt256{131072}, blobBaseFee);
    if (!blob) return results::none();
    auto sum = addChecked(total, blob.value());
    if (!sum) return results::none();
    total = sum.value();
  }
  return results::ok(total);
}

// Marks what the transaction may touch at the warm price before any code runs: the sender, the
// coinbase from Shanghai on, the precompiles and the listed addresses with their slots. Before
// Berlin there is no warm or cold distinction, hence the early return.
void warmAccessList(const CallParams& p) {
  BaseVMState& vm = *p.vmState;
  if (vm.fork < EVMFork::FkBerlin) return;
  Ledger& ledger = *vm.ledger;
  ledger.accessList(p.sender);
  if (vm.fork >= EVMFork::FkShanghai) ledger.accessList(vm.blockCtx.coinbase);
  for (uint8_t i = 0; i <= getMaxPrecompile(vm.fork); ++i)
    ledger.accessList(precompileAddress(static_cast<Precompiles>(i)));
  for (const auto& pair : p.tx->accessList) {
    ledger.accessList(pair.address);
    for (const auto& key : pair.storageKeys) ledger.accessList(pair.address, uint256::fromBytesBE<256>(key.data));
  }
}

std::string hexAddress(const Address& a) { return eth::toHex(a); }

}  // namespace

// Returns false with c.error set and its ledger changes rolled back, so the caller must not run
// the computation then. On success the save point is committed and c holds the code to execute.
bool topFrameAuthAndDelegation(const CallParams& params, Computation& c) {
  BaseVMState& vm = *params.vmState;
  Ledger& ledger = *vm.ledger;
  const eth::Transaction& tx = *params.tx;
  Message& msg = *c.msg;
  GasMeter& gm = c.gasMeter;
  BlockAccessListTracker* t = vm.balTracker.get();
  const GasFeeRow& fees = feesOf(vm.fork);
  computation::beginSavePoint(c);
  // Taken before the first charge, because failWith puts the message and the meter back to this
  // value.
  const GasInt reservoir = msg.stateGasReservoir;

  // Undoes the ledger changes together with the state gas accounting: spilled state gas returns to
  // the execution gas it was drawn from, and the reservoir is whole again.
  auto failWith = [&](EvmErrorCode code) {
    computation::rollback(c);
    msg.stateGasReservoir = reservoir;
    vm.authStateGasUsed = 0;
    gm.executionGasLeft += gm.stateGasSpilled;
    gm.stateGasLeft = reservoir;
    gm.stateGasSpilled = 0;
    computation::setError(c, std::string(errorCodeName(code)), true);
    return false;
  };
  // All or nothing: when the gas does not suffice, the meter is left as it was.
  auto chargeExec = [&](GasInt g) {
    if (gm.executionGasLeft < g) return false;
    gm.executionGasLeft -= g;
    gm.executionGasUsed += g;
    return true;
  };

  if (!tx.authorizationList.empty()) {
    // Authorities listed here owe no account write charge. The sender's account is already written
    // for the nonce, and a recipient of value for its balance.
    std::unordered_set<Address, AddressHash> paid{params.sender};
    if (!isZero(tx.value)) paid.insert(tx.to ? tx.to.value() : Address{});
    // Authorities given a designator earlier in this list. A second authorization by the same one
    // replaces those bytes and pays no further state gas for them.
    std::unordered_set<Address, AddressHash> written;
    for (const auto& auth : tx.authorizationList) {
      auto authority = eoa_delegation::validateAuthorization(auth, vm);
      // An authorization that does not validate is skipped without a charge; it does not fail the
      // transaction.
      if (!authority) continue;
      const Address a = authority.value();
      // Must be asked before the code and nonce are set below, as those writes bring the account
      // into being.
      if (!ledger.accountExists(a)) {
        if (auto r = chargeStateGas(gm, fees.StateGasNewAccount, "authority account"); r.isErr()) {
          return failWith(r.error());
        }
      }
      // The authority's leaf is written: once per authority and transaction.
      if (!paid.contains(a)) {
        if (!chargeExec(fees.GasAccountWrite)) return failWith(EvmErrorCode::OutOfGas);
        paid.insert(a);
      }
      const CodeBytesRef original = ledger.getOriginalCode(a);
      if (auth.address == Address{}) {
        if (t) t->trackCodeChange(a, {});
        ledger.setCode(a, {});
      } else {
        // Judged on the code from before the transaction: an account that already held a
        // designator has its bytes replaced, not added, and so is not charged for them.
        const bool wasDelegation = original && eoa_delegation::isDelegation(original->bytes);
        const auto designator = eoa_delegation::addressToDelegation(auth.address);
        if (!wasDelegation && !written.contains(a)) {
          const GasInt stateGas = static_cast<GasInt>(designator.size()) * fees.StateGasPerByte;
          if (auto r = chargeStateGas(gm, stateGas, "delegation designator"); r.isErr()) return failWith(r.error());
        }
        written.insert(a);
        if (t) t->trackCodeChange(a, designator);
        ledger.setCode(a, designator);
      }
      if (t) t->trackNonceChange(a, auth.nonce + 1);
      ledger.setNonce(a, auth.nonce + 1);
    }
  }
  // State gas spent on authorizations from both sources. If a reservoir of 100 is used up and 40
  // more spilled into execution gas, this is 140.
  vm.authStateGasUsed = static_cast<int64_t>(reservoir - gm.stateGasLeft) + static_cast<int64_t>(gm.stateGasSpilled);
  msg.stateGasReservoir = gm.stateGasLeft;
  gm.stateGasSpilled = 0;

  if (t) t->trackAddressAccess(msg.currentTarget);
  CodeBytesRef code;
  if (params.isCreate) {
    // The new account charge comes before the contract is created, and also applies to an account
    // that exists now but was empty when the transaction began.
    if (!ledger.accountExists(msg.currentTarget) || ledger.originalAccountEmpty(msg.currentTarget)) {
      if (auto r = chargeStateGas(gm, fees.StateGasNewAccount, "new account"); r.isErr()) return failWith(r.error());
    }
    code = std::make_shared<CodeBytes>(tx.payload, false);
  } else {
    // A call without value does not create its recipient, so it is not charged.
    if (!isZero(msg.value) && ledger.isAccountEmpty(msg.currentTarget)) {
      if (auto r = chargeStateGas(gm, fees.StateGasNewAccount, "new account"); r.isErr()) return failWith(r.error());
    }
    msg.dataPtr = tx.payload.data();
    msg.dataLen = static_cast<int64_t>(tx.payload.size());
    code = message::getRecipientCode(vm, msg);
  }
  // Read after getRecipientCode has worked on the message. The delegate's code is then taken as it
  // stands, so a delegation is followed for one step.
  if (msg.flags.contains(MsgFlag::Delegated)) {
    GasInt cost = fees.GasWarmStorageRead;
    if (!ledger.inAccessList(msg.delegateTo)) {
      ledger.accessList(msg.delegateTo);
      cost = fees.GasColdAccountAccess;
    }
    if (!chargeExec(cost)) return failWith(EvmErrorCode::OutOfGas);
    if (t) t->trackAddressAccess(msg.delegateTo);
    code = ledger.getCode(msg.delegateTo);
  }
  if (code) setCode(c, std::move(code));
  computation::commit(c);
  return true;
}

// Requires p.tx to outlive the run: the VM's transaction context and the message's data pointer
// refer into it without a copy.
CallResult runComputation(const CallParams& p) {
  BaseVMState& vm = *p.vmState;
  Ledger& ledger = *vm.ledger;
  const eth::Transaction& tx = *p.tx;
  const EVMFork fork = vm.fork;
  const bool amsterdam = vm.hardFork >= HardFork::Amsterdam;
  const UInt256 blobBaseFee =
      vm.hardFork >= HardFork::Cancun ? getBlobBaseFee(vm.blockCtx.excessBlobGas, *vm.comRef, vm.hardFork) : UInt256{};

  // The sender must be able to pay for the gas and the value; nothing runs
  // on a wrapped-around balance.
  const auto cost = gasCost(p, blobBaseFee);
  const auto needed = cost ? addChecked(cost.value(), tx.value) : results::Opt<UInt256>(results::none());
  // An overflowing cost counts as unaffordable. This return comes before any ledger change, so the
  // sender's nonce and balance stay as they were.
  if (!needed || ledger.getBalance(p.sender) < needed.value()) {
    CallResult r;
    r.error = "insufficient funds for gas * price + value";
    r.status = StatusCode::Failure;
    r.fundsShort = true;
    return r;
  }

  BlockAccessListTracker* t = vm.balTracker.get();
  // The transaction's own tracker call frame: the fee, the nonces and the
  // refund belong to the transaction even when its top frame reverts, and
  // the top frame's commit must not close the transaction before the refund.
  const bool txFrame = t != nullptr && !t->hasPendingCallFrame();
  if (txFrame) t->beginCallFrame();
  // For a creation the nonce is raised further down, after generateContractAddress, because the
  // new address derives from the nonce before the increase.
  if (!p.isCreate) {
    if (t) {
      const uint64_t n = ledger.getNonce(p.sender);
      t->trackNonceChange(p.sender, n + 1, results::ok(n));
    }
    ledger.incNonce(p.sender);
  }
  // Buys the full gas limit now. Unused gas is credited at the end, but the blob fee is not part
  // of that credit.
  if (!isZero(cost.value())) {
    if (t) {
      const UInt256 b = ledger.getBalance(p.sender);
      t->trackBalanceChange(p.sender, b - cost.value(), results::ok(b));
    }
    ledger.subBalance(p.sender, cost.value());
  }
  warmAccessList(p);

  vm.txCtx.origin = p.sender;
  vm.txCtx.effectiveGasPrice = p.effectiveGasPrice;
  vm.txCtx.tx = &tx;
  vm.txCtx.blobBaseFee = blobBaseFee;
  vm.refundCounter = 0;

  const GasInt gasLeft = tx.gasLimit > p.intrinsic.execution ? tx.gasLimit - p.intrinsic.execution : 0;
  GasInt msgGas = gasLeft;
  GasInt reservoir = 0;
  int64_t authRefund = 0;
  if (amsterdam) {
    const GasInt ceiling =
        amsterdamGasCeiling > p.intrinsic.execution ? amsterdamGasCeiling - p.intrinsic.execution : 0;
    // With a gas limit of 20000000 and intrinsic gas of 21000, 19979000 is left; the message gets
    // 16756216 and the reservoir the other 3222784.
    msgGas = std::min(gasLeft, ceiling);
    reservoir = gasLeft - msgGas;
  } else {
    // These writes happen before the computation exists, so they lie outside its save point.
    for (const auto& auth : tx.authorizationList) {
      auto authority = eoa_delegation::validateAuthorization(auth, vm);
      if (!authority) continue;
      const Address a = authority.value();
      // Each valid authorization for an existing account adds 12500 to the refund. The test has to
      // precede the writes below, which would make the account exist.
      if (ledger.accountExists(a)) authRefund += 12500;
      if (auth.address == Address{}) {
        ledger.setCode(a, {});
      } else {
        ledger.setCode(a, eoa_delegation::addressToDelegation(auth.address));
      }
      ledger.setNonce(a, auth.nonce + 1);
    }
  }

  auto msg = std::make_shared<Message>();
  msg->kind = p.isCreate ? CallKind::Create : CallKind::Call;
  msg->gas = msgGas;
  msg->stateGasReservoir = reservoir;
  msg->sender = p.sender;
  const Address to = tx.to ? tx.to.value() : Address{};
  msg->currentTarget = to;
  msg->codeAddress = to;
  msg->delegateTo = to;
  msg->value = tx.value;
  if (p.isCreate) msg->currentTarget = message::generateContractAddress(vm, p.sender);

  CodeBytesRef code;
  // From Amsterdam on the code is loaded in topFrameAuthAndDelegation, since the authorizations
  // applied there may change what the recipient runs.
  if (!amsterdam) {
    if (p.isCreate) {
      code = std::make_shared<CodeBytes>(tx.payload, false);
    } else {
      msg->dataPtr = tx.payload.data();
      msg->dataLen = static_cast<int64_t>(tx.payload.size());
      code = message::getRecipientCode(vm, *msg);
      if (msg->flags.contains(MsgFlag::Delegated)) {
        ledger.accessList(msg->delegateTo);
        code = ledger.getCode(msg->delegateTo);
      }
    }
  }
  ComputationRef c = newComputation(
      {.vmState = p.vmState, .msg = msg, .code = std::move(code), .keepStack = false, .balTracker = t != nullptr});
  if (!c->error) vm.refundCounter += authRefund;

  if (p.isCreate) {
    const uint64_t nonce = ledger.getNonce(p.sender);
    if (nonce == UINT64_MAX) {
      computation::setError(*c, StatusCode::Failure,
                            "Nonce overflow when sender=" + hexAddress(p.sender) + " wants to create contract", false);
    } else {
      if (t) t->trackNonceChange(p.sender, nonce + 1);
      // Raised ahead of the top frame's own save point, so a creation that fails there still uses
      // up the nonce.
      ledger.setNonce(p.sender, nonce + 1);
      bool ready = true;
      // When this fails the error is already set, so the collision check is skipped and cannot
      // overwrite it.
      if (fork >= EVMFork::FkAmsterdam) ready = topFrameAuthAndDelegation(p, *c);
      if (ready) {
        if (fork >= EVMFork::FkBerlin) ledger.accessList(msg->currentTarget);
        if (t) t->trackAddressAccess(msg->currentTarget);
        if (ledger.contractCollision(msg->currentTarget)) {
          computation::setError(*c, StatusCode::Failure,
                                "Address collision when creating contract address=" + hexAddress(msg->currentTarget),
                                true);
          // Resets the reservoir to what the authorizations left, which returns a new account
          // charge taken from it.
          c->gasMeter.stateGasLeft = msg->stateGasReservoir;
        }
      }
    }
  } else if (fork >= EVMFork::FkAmsterdam) {
    (void)topFrameAuthAndDelegation(p, *c);
  }

  if (c->error) {
    computation::dispose(*c);
  } else {
    interpreter_dispatch::execCallOrCreate(*c);
  }

  if (c->error) {
    vm.flags &= static_cast<uint8_t>(~(1u << static_cast<unsigned>(VMFlag::ExecutionOK)));
  } else {
    if (fork < EVMFork::FkLondon) {
      c->gasMeter.refundCounter +=
          static_cast<int64_t>(ledger.selfDestructLen()) * static_cast<int64_t>(feesOf(fork).RefundSelfDestruct);
    }
    vm.flags |= static_cast<uint8_t>(1u << static_cast<unsigned>(VMFlag::ExecutionOK));
  }
  // Moves what is left of the execution gas to used, so the sender gets none of it back. The state
  // gas left is not touched and is still credited.
  if (computation::shouldBurnGas(*c)) {
    c->gasMeter.executionGasUsed += c->gasMeter.executionGasLeft;
    c->gasMeter.executionGasLeft = 0;
  }

  SVP_ASSERT(c->msg->depth == 0 && c->gasMeter.refundCounter >= 0,
             "c.msg.depth == 0 and c.gasMeter.refundCounter >= 0");
  int64_t refund = vm.refundCounter;
  // Refunds earned by the code count only if it succeeded, whereas vm.refundCounter, which holds
  // those for authorizations, counts either way.
  if (!c->error) refund += c->gasMeter.refundCounter;
  GasInt used = tx.gasLimit - c->gasMeter.stateGasLeft - c->gasMeter.executionGasLeft;
  const GasInt quotient = fork < EVMFork::FkLondon ? 2 : 5;
  // The refund is capped at a share of the gas used. From London on, with 60000 used and a refund
  // of 15000, the cap is 12000 and 48000 remain; before London the cap would be 30000 and 45000
  // remain.
  used -= std::min(static_cast<GasInt>(std::max<int64_t>(refund, 0)), used / quotient);
  // Applied after the refund, so a refund cannot take the total below the floor: 48000 with a
  // floor of 50000 becomes 50000.
  if (fork >= EVMFork::FkPrague) used = std::max(used, p.intrinsic.floorDataGas);
  if (tx.gasLimit != used) {
    const UInt256 credit = UInt256{tx.gasLimit - used} * p.effectiveGasPrice;
    if (t) t->trackAddBalanceChange(p.sender, credit);
    ledger.addBalance(p.sender, credit, fork < EVMFork::FkParis);
  }
  if (txFrame) t->commitCallFrame();

  CallResult result;
  if (c->error) {
    // A failed transaction leaves no logs, but its output is still handed over below, as it may
    // hold revert data.
    vm.txLogs.clear();
    result.error = c->error->info;
    result.status = c->error->status;
  } else {
    vm.txLogs = std::move(c->logEntries);
  }
  result.gasUsed = used;
  result.output = std::move(c->output);
  // Set for a failed creation too, so a caller must look at the status before taking the address
  // as deployed.
  if (p.isCreate) result.contractAddress = msg->currentTarget;
  return result;
}

}  // namespace execution_chain

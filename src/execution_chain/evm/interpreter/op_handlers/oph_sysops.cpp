/*
 * Instruction handlers of the EVM that end a frame, destroy a contract, hash memory, emit logs or
 * reach deep into the stack. Those that read memory clamp offset and length, price them by the
 * current memory size in the fork's gas table, and charge before memory grows, so an unaffordable
 * range fails without being allocated. Results go to the frame's output, the stack, the log list
 * or the ledger, while failures return as error codes. The unchecked pops and peeks rely on the
 * loop's entry having tested the opcode's stack minimum; only the EIP-8024 handlers test depth
 * themselves, because theirs depends on an immediate byte.
 */
#include "execution_chain/evm/interpreter/op_handlers/oph_sysops.hpp"

#include <cstring>
#include <utility>

#include "eth/keccak/keccak.hpp"
#include "execution_chain/block_access_list/bal_tracker.hpp"
#include "execution_chain/evm/computation.hpp"
#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/evm/interpreter/gas_meter.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_call.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_helpers.hpp"
#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/evm/state.hpp"
#include "uint256/endians2.hpp"

namespace execution_chain {

namespace {

EvmResultVoid fail(EvmErrorCode code) noexcept { return EvmResultVoid::err(code); }

// RETURN and REVERT: the memory range becomes the output.
EvmResultVoid setOutput(Computation& c, Op op) {
  EvmStack& s = *c.stack;
  // Each clamped value is below 2^29, so pos + len stays below 2^30 and cannot overflow.
  const GasNatural pos = utils_numeric::cleanMemRef(s.popUnchecked());
  const GasNatural len = utils_numeric::cleanMemRef(s.popUnchecked());
  const GasInt gas = c.vmState->gasCosts[op].m_handler()(c.memory.length, pos, len);
  if (auto r = oph_helpers::consumeGas(c, gas); r.isErr()) return r;
  oph_helpers::growMemory(c, pos, len);
  // An empty range clears the output without forming a pointer from pos, which may lie far beyond
  // the memory.
  if (len == 0) {
    c.output.clear();
  } else {
    c.output.assign(c.memory.data + pos, c.memory.data + pos + len);
  }
  return EvmResultVoid::ok();
}

// An unknown code yields an empty string, not null, because the caller appends the result to a
// std::string.
const char* panicText(uint64_t code) {
  switch (code) {
    case 0x00: return "generic panic";
    case 0x01: return "assert(false)";
    case 0x11: return "arithmetic underflow or overflow";
    case 0x12: return "division or modulo by zero";
    case 0x21: return "enum overflow";
    case 0x22: return "invalid encoded storage byte array accessed";
    case 0x31: return "out-of-bounds array access; popping on an empty array";
    case 0x32: return "out-of-bounds access of an array or bytesN";
    case 0x41: return "out of memory";
    case 0x51: return "uninitialized function";
    default: return "";
  }
}

// Whether the beneficiary counts as dead for the new-account charge.
bool isDead(Computation& c, const Address& a) {
  Ledger& ledger = *c.vmState->ledger;
  if (auto* t = computation::balTracker(c)) t->trackAddressAccess(a);
  // After Tangerine Whistle an account that exists but is empty counts as dead too (EIP-161);
  // before that only a missing one does.
  if (c.vmState->fork > EVMFork::FkTangerine) return ledger.isAccountEmpty(a);
  return !ledger.accountExists(a);
}

Address popBeneficiary(Computation& c) { return oph_call::wordToAddress(c.stack->popUnchecked()); }

// SELFDESTRUCT with warm and cold access of the beneficiary (EIP-2929: a
// cold one costs its access on top, a warm one nothing more); `stateGas`:
// a new beneficiary's account is paid in state gas (EIP-8037).
EvmResultVoid selfDestructWarmCold(Computation& c, bool stateGas) {
  const Address beneficiary = popBeneficiary(c);
  Ledger& ledger = *c.vmState->ledger;
  const GasFeeRow& fees = feesOf(c.vmState->fork);
  const GasInt coldCost = fees.GasColdAccountAccess;
  const auto sc = c.vmState->gasCosts[Op::SelfDestruct].sc_handler();
  const bool cold = !ledger.inAccessList(beneficiary);
  // The least possible cost is tested before isDead reports the address to the tracker and before
  // it is warmed, so a frame short of that gas leaves no trace of the beneficiary in either.
  if (c.gasMeter.executionGasLeft < sc(false) + (cold ? coldCost : 0)) return fail(EvmErrorCode::OutOfGas);
  // isDead stands first because its tracker call must happen even when the balance is zero;
  // swapping the operands would skip it.
  const bool newAccount = isDead(c, beneficiary) && !isZero(ledger.getBalance(c.msg->currentTarget));
  GasInt cost = sc(newAccount);
  if (cold) {
    ledger.accessList(beneficiary);
    cost += coldCost;
  }
  if (auto r = oph_helpers::consumeGas(c, cost); r.isErr()) return r;
  // State gas comes after the regular charge, and both must succeed before anything is destroyed.
  if (stateGas && newAccount) {
    if (auto r = chargeStateGas(c.gasMeter, fees.StateGasNewAccount, "self-destruct beneficiary"); r.isErr()) {
      return r;
    }
  }
  computation::execSelfDestruct(c, beneficiary);
  return EvmResultVoid::ok();
}

}  // namespace

namespace oph_sysops {

EvmResultVoid returnOp(Computation& c) { return setOutput(c, Op::Return); }

std::string revertMessage(std::span<const uint8_t> out) {
  const std::string plain = "execution reverted";
  // The comparisons below read four bytes, so shorter output has to leave here.
  if (out.size() <= 3) return plain;
  static constexpr uint8_t errorSel[4] = {0x08, 0xC3, 0x79, 0xA0};
  static constexpr uint8_t panicSel[4] = {0x4E, 0x48, 0x7B, 0x71};
  if (std::memcmp(out.data(), errorSel, 4) == 0) {
    // Output with the error selector but no decodable string falls back to the plain text.
    if (auto reason = evm_errors::decodeString(out.subspan(4))) return plain + ": " + *reason;
    return plain;
  }
  if (std::memcmp(out.data(), panicSel, 4) == 0 && out.size() - 4 >= 32) {
    const UInt256 w = uint256::fromBytesBE<256>(out.subspan(4, 32));
    // Only the low 63 bits of the word pick the text: 0x11 gives "execution reverted: arithmetic
    // underflow or overflow".
    return plain + ": " + panicText(w.limbs[0] & 0x7FFFFFFFFFFFFFFFULL);
  }
  return plain;
}

EvmResultVoid revertOp(Computation& c) {
  // The output must be set first, as the message is decoded from it. An error returned here means
  // the gas charge failed; the revert itself is recorded by setError and the handler returns ok.
  if (auto r = setOutput(c, Op::Revert); r.isErr()) return r;
  computation::setError(c, StatusCode::Revert, revertMessage(c.output), false);
  return EvmResultVoid::ok();
}

// This variant charges nothing itself and does not look at the beneficiary's account.
EvmResultVoid selfDestructOp(Computation& c) {
  computation::execSelfDestruct(c, popBeneficiary(c));
  return EvmResultVoid::ok();
}

EvmResultVoid selfDestructEIP150Op(Computation& c) {
  const Address beneficiary = popBeneficiary(c);
  // A dead beneficiary costs extra even when the contract has no balance to send, unlike in the
  // EIP-161 variant.
  const GasInt cost = c.vmState->gasCosts[Op::SelfDestruct].sc_handler()(isDead(c, beneficiary));
  if (auto r = oph_helpers::consumeGas(c, cost); r.isErr()) return r;
  computation::execSelfDestruct(c, beneficiary);
  return EvmResultVoid::ok();
}

EvmResultVoid selfDestructEIP161Op(Computation& c) {
  const Address beneficiary = popBeneficiary(c);
  // The surcharge applies only if a balance would bring a dead account to life. isDead runs first
  // so that the tracker sees the address in either case.
  const bool newAccount = isDead(c, beneficiary) && !isZero(c.vmState->ledger->getBalance(c.msg->currentTarget));
  const GasInt cost = c.vmState->gasCosts[Op::SelfDestruct].sc_handler()(newAccount);
  if (auto r = oph_helpers::consumeGas(c, cost); r.isErr()) return r;
  computation::execSelfDestruct(c, beneficiary);
  return EvmResultVoid::ok();
}

EvmResultVoid selfDestructEIP2929Op(Computation& c) { return selfDestructWarmCold(c, false); }
EvmResultVoid selfDestructEIP8037Op(Computation& c) { return selfDestructWarmCold(c, true); }

EvmResultVoid invalidOp(Computation&) { return fail(EvmErrorCode::InvalidInstruction); }

}  // namespace oph_sysops

namespace oph_hash {

EvmResultVoid sha3Op(Computation& c) {
  EvmStack& s = *c.stack;
  const GasNatural pos = utils_numeric::safeInt(s.popUnchecked());
  // The length stays on the stack, and its slot is overwritten with the hash at the end.
  const GasNatural len = utils_numeric::safeInt(s.peek(0));
  const GasInt gas = c.vmState->gasCosts[Op::Sha3].m_handler()(c.memory.length, pos, len);
  if (auto r = oph_helpers::consumeGas(c, gas); r.isErr()) return r;
  std::span<const uint8_t> data;
  // With a zero length the offset is ignored, memory keeps its size and the hash is that of empty
  // input.
  if (len > 0) {
    oph_helpers::growMemory(c, pos, len);
    data = std::span<const uint8_t>(c.memory.data + pos, static_cast<size_t>(len));
  }
  s.peek(0) = uint256::fromBytesBE<256>(eth::keccak256(data).data);
  return EvmResultVoid::ok();
}

}  // namespace oph_hash

namespace oph_log {

namespace {

// Operands are only peeked at until the log is stored, so a failed charge leaves the stack as it
// was. For n = 2 the topics are at peek(2) and peek(3), and four items are dropped at the end.
EvmResultVoid logN(Computation& c, int n) {
  EvmStack& s = *c.stack;
  const GasNatural pos = utils_numeric::cleanMemRef(s.peek(0));
  const GasNatural len = utils_numeric::cleanMemRef(s.peek(1));
  const auto op = static_cast<Op>(static_cast<uint8_t>(Op::Log0) + n);
  const GasInt gas = c.vmState->gasCosts[op].m_handler()(c.memory.length, pos, len);
  if (auto r = oph_helpers::consumeGas(c, gas); r.isErr()) return r;
  oph_helpers::growMemory(c, pos, len);
  Log log;
  log.address = c.msg->currentTarget;
  for (int i = 0; i < n; ++i) {
    eth::Bytes32 t;
    const auto be = uint256::toBytesBE(s.peek(2 + i));
    std::memcpy(t.data.data(), be.data(), 32);
    log.topics.push_back(t);
  }
  if (len > 0) log.data.assign(c.memory.data + pos, c.memory.data + pos + len);
  eip7708::addLogEntry(c, std::move(log));
  s.drop(2 + n);
  return EvmResultVoid::ok();
}

}  // namespace

EvmResultVoid log0Op(Computation& c) { return logN(c, 0); }
EvmResultVoid log1Op(Computation& c) { return logN(c, 1); }
EvmResultVoid log2Op(Computation& c) { return logN(c, 2); }
EvmResultVoid log3Op(Computation& c) { return logN(c, 3); }
EvmResultVoid log4Op(Computation& c) { return logN(c, 4); }

}  // namespace oph_log

namespace oph_eip8024 {

namespace {

// Positions counted from the top, the top being 1.
UInt256& at(EvmStack& s, int64_t pos) { return s.peek(pos - 1); }

}  // namespace

EvmResultVoid dupNOp(Computation& c) {
  const uint8_t x = c.code.getImmediateByte();
  // The refused bytes include JUMPDEST (0x5B) and PUSH1 to PUSH32 (0x60 to 0x7F), so an immediate
  // cannot be mistaken for one of them when code is scanned for jump targets.
  if (x >= 0x5B && x <= 0x7F) return fail(EvmErrorCode::InvalidInstruction);
  // The accepted bytes map to 17 .. 235 without gaps: 0x80 gives 17, 0xFF gives 144, 0x00 gives
  // 145 and 0x5A gives 235.
  const int64_t n = (x + 145) % 256;
  EvmStack& s = *c.stack;
  if (s.len() < n) return fail(EvmErrorCode::StackInsufficient);
  return s.push(at(s, n));
}

EvmResultVoid swapNOp(Computation& c) {
  const uint8_t x = c.code.getImmediateByte();
  if (x >= 0x5B && x <= 0x7F) return fail(EvmErrorCode::InvalidInstruction);
  const int64_t n = (x + 145) % 256;
  EvmStack& s = *c.stack;
  // One item more than for DUPN, since the top is swapped with the item n below it: 0x80 gives n =
  // 17 and needs 18 items.
  if (s.len() < n + 1) return fail(EvmErrorCode::StackInsufficient);
  std::swap(at(s, 1), at(s, n + 1));
  return EvmResultVoid::ok();
}

EvmResultVoid exchangeOp(Computation& c) {
  const uint8_t x = c.code.getImmediateByte();
  if (x >= 0x52 && x <= 0x7F) return fail(EvmErrorCode::InvalidInstruction);
  const int k = x ^ 0x8F;
  const int q = k / 16, r = k % 16;
  // Two depths are unpacked from one byte, always with 1 <= n < m, so the top is never touched and
  // the positions differ. 0x8E gives k = 1, q = 0, r = 1, hence n = 1, m = 2, swapping the 2nd and
  // 3rd items; 0x8F gives k = 0, hence n = 1, m = 29, swapping the 2nd and 30th.
  const int64_t n = q < r ? q + 1 : r + 1;
  const int64_t m = q < r ? r + 1 : 29 - q;
  EvmStack& s = *c.stack;
  if (s.len() < std::max(n, m) + 1) return fail(EvmErrorCode::StackInsufficient);
  std::swap(at(s, n + 1), at(s, m + 1));
  return EvmResultVoid::ok();
}

}  // namespace oph_eip8024

}  // namespace execution_chain

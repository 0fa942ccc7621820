/*
 * Answers opcodes that read facts about the frame, the transaction, the block or another account,
 * and those that copy bytes into memory. Account reads go through accountRead, which takes the
 * reader and the cost as parameters, so the fork variants differ only in the cost function. The
 * copies go through popCopyArgs, which pops and charges before any byte is written. Some handlers
 * just forward to inline_ops by opcode byte.
 */
#include "execution_chain/evm/interpreter/op_handlers/oph_envinfo.hpp"

#include <cstring>

#include "execution_chain/block_access_list/bal_tracker.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/evm/computation.hpp"
#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/evm/interpreter/inline_ops.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_call.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_helpers.hpp"
#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/evm/state.hpp"
#include "uint256/endians2.hpp"

namespace execution_chain {

namespace {

EvmResultVoid fail(EvmErrorCode code) noexcept { return EvmResultVoid::err(code); }

using inline_ops::addressWord;

// Takes exactly 32 bytes, most significant first.
UInt256 hashWord(std::span<const uint8_t, 32> h) { return uint256::fromBytesBE<256>(h); }

// The access of an account (EIP-2929): warm, or cold and the address joins
// the access list.
GasInt accessCost(Computation& c, const Address& a) {
  // Asking changes the answer: a cold address is warm on the next call, so a handler must ask once
  // per access. The address joins the list before the gas is actually taken.
  const GasFeeRow& fees = feesOf(c.vmState->fork);
  Ledger& ledger = *c.vmState->ledger;
  if (ledger.inAccessList(a)) return fees.GasWarmStorageRead;
  ledger.accessList(a);
  return fees.GasColdAccountAccess;
}

// EXTCODESIZE and EXTCODECOPY from Amsterdam on (EIP-8038): the access of
// the account, and the second read that finds its code, priced as a warm one.
GasInt codeAccessCost(Computation& c, const Address& a) {
  // A warm account thus costs two warm reads, a cold one the cold access plus one warm read.
  return accessCost(c, a) + feesOf(c.vmState->fork).GasWarmStorageRead;
}

UInt256 balanceOf(Computation& c, const Address& a) { return c.vmState->ledger->getBalance(a); }
UInt256 codeSizeOf(Computation& c, const Address& a) {
  return UInt256{static_cast<uint64_t>(c.vmState->ledger->getCodeSize(a))};
}
UInt256 codeHashOf(Computation& c, const Address& a) {
  Ledger& ledger = *c.vmState->ledger;
  // A missing or empty account gives 0. An account that has, say, a balance but no code is not
  // empty and gives the hash of empty code.
  if (!ledger.accountExists(a) || ledger.isAccountEmpty(a)) return UInt256{};
  return hashWord(ledger.getCodeHash(a).span());
}

// An account read on the top word, charged `cost(address)` first.
template <class Read, class Cost>
EvmResultVoid accountRead(Computation& c, Read read, Cost cost) {
  // The result overwrites the address word, so the stack depth does not change. The tracker hears
  // of the account only once the access is paid: a read that runs out of gas here is not recorded
  // by this handler.
  EvmStack& s = *c.stack;
  const Address a = oph_call::wordToAddress(s.peek(0));
  if (auto r = oph_helpers::consumeGas(c, cost(a)); r.isErr()) return r;
  if (auto* t = computation::balTracker(c)) t->trackAddressAccess(a);
  s.peek(0) = read(c, a);
  return EvmResultVoid::ok();
}

// A context read onto the stack, which the loop checked has room for it.
EvmResultVoid pushed(Computation& c, const UInt256& w) noexcept {
  c.stack->pushUnchecked(w);
  return EvmResultVoid::ok();
}

// For reads without an access charge. consumeGas still runs with 0 and can still fail when the run
// is past its time bound.
auto noCost = [](const Address&) -> GasInt { return 0; };

// memPos, dataPos and len popped; `extra` added to the memory cost.
struct CopyArgs {
  GasNatural memPos = 0, dataPos = 0, len = 0;
};

// Prices the copy against the present memory length and leaves memory itself untouched. The
// operands are gone from the stack even when the charge fails.
EvmResultVoid popCopyArgs(Computation& c, Op op, CopyArgs& a, GasInt extra) {
  EvmStack& s = *c.stack;
  // The order of these pops is the operand order, with the memory offset on top.
  a.memPos = utils_numeric::cleanMemRef(s.popUnchecked());
  a.dataPos = utils_numeric::cleanMemRef(s.popUnchecked());
  a.len = utils_numeric::cleanMemRef(s.popUnchecked());
  const GasInt gas = c.vmState->gasCosts[op].m_handler()(c.memory.length, a.memPos, a.len);
  // One charge for both parts: either all of it is paid or nothing is taken.
  return oph_helpers::consumeGas(c, gas + extra);
}

EvmResultVoid copyFrom(Computation& c, Op op, std::span<const uint8_t> src) {
  CopyArgs a;
  if (auto r = popCopyArgs(c, op, a, 0); r.isErr()) return r;
  // The source may be shorter than the range asked for; by EVM rules the bytes past its end read
  // as zeros.
  memory::writePadded(c.memory, src, a.memPos, a.dataPos, a.len);
  return EvmResultVoid::ok();
}

// EXTCODECOPY with the access cost `cost(address)`.
template <class Cost>
EvmResultVoid extCodeCopy(Computation& c, Cost cost) {
  EvmStack& s = *c.stack;
  // The address lies above the three copy operands, so it has to be popped before popCopyArgs
  // runs.
  const Address addr = oph_call::wordToAddress(s.popUnchecked());
  CopyArgs a;
  // cost(addr) is evaluated before the call, so the address is already warm when the charge is
  // tried. The access is charged even for a length of 0.
  if (auto r = popCopyArgs(c, Op::ExtCodeCopy, a, cost(addr)); r.isErr()) return r;
  if (auto* t = computation::balTracker(c)) t->trackAddressAccess(addr);
  // Holding the reference keeps the bytes alive during the copy. An account without a code object
  // is copied as empty code.
  const CodeBytesRef code = c.vmState->ledger->getCode(addr);
  memory::writePadded(c.memory, code ? std::span<const uint8_t>(code->bytes) : std::span<const uint8_t>(), a.memPos,
                      a.dataPos, a.len);
  return EvmResultVoid::ok();
}

// A view into the frame's code, empty when there is none; it must not outlive that code.
std::span<const uint8_t> runningCode(const Computation& c) {
  return c.code.code ? std::span<const uint8_t>(c.code.code->bytes) : std::span<const uint8_t>();
}

}  // namespace

namespace oph_envinfo {

// The template argument is the opcode byte, here 0x30 for ADDRESS, and must match the handler's
// opcode.
EvmResultVoid addressOp(Computation& c) { return inline_ops::runAsHandler<0x30>(c); }
EvmResultVoid originOp(Computation& c) { return pushed(c, addressWord(c.vmState->txCtx.origin)); }
EvmResultVoid codeSizeOp(Computation& c) { return inline_ops::runAsHandler<0x38>(c); }
EvmResultVoid gasPriceOp(Computation& c) { return pushed(c, c.vmState->txCtx.effectiveGasPrice); }
EvmResultVoid returnDataSizeOp(Computation& c) { return inline_ops::runAsHandler<0x3D>(c); }

EvmResultVoid balanceOp(Computation& c) { return accountRead(c, balanceOf, noCost); }
EvmResultVoid balanceEIP2929Op(Computation& c) {
  return accountRead(c, balanceOf, [&](const Address& a) { return accessCost(c, a); });
}
EvmResultVoid extCodeSizeOp(Computation& c) { return accountRead(c, codeSizeOf, noCost); }
EvmResultVoid extCodeSizeEIP2929Op(Computation& c) {
  return accountRead(c, codeSizeOf, [&](const Address& a) { return accessCost(c, a); });
}
EvmResultVoid extCodeSizeEIP8038Op(Computation& c) {
  return accountRead(c, codeSizeOf, [&](const Address& a) { return codeAccessCost(c, a); });
}
EvmResultVoid extCodeHashOp(Computation& c) { return accountRead(c, codeHashOf, noCost); }
// EXTCODEHASH pays for the account access alone; codeAccessCost serves only the size and copy
// handlers.
EvmResultVoid extCodeHashEIP2929Op(Computation& c) {
  return accountRead(c, codeHashOf, [&](const Address& a) { return accessCost(c, a); });
}

EvmResultVoid callDataLoadOp(Computation& c) { return inline_ops::runAsHandler<0x35>(c); }

EvmResultVoid callDataCopyOp(Computation& c) { return copyFrom(c, Op::CallDataCopy, c.msg->data()); }
EvmResultVoid codeCopyOp(Computation& c) { return copyFrom(c, Op::CodeCopy, runningCode(c)); }

EvmResultVoid returnDataCopyOp(Computation& c) {
  CopyArgs a;
  if (auto r = popCopyArgs(c, Op::ReturnDataCopy, a, 0); r.isErr()) return r;
  // Unlike the other copies, this one never pads: reading past the end is an error. With 32 bytes
  // returned, offset 0 and length 32 pass, offset 1 and length 32 fail, and so does offset 33 with
  // length 0. The gas has been charged by then.
  if (a.dataPos + a.len > static_cast<GasNatural>(c.returnData.size())) return fail(EvmErrorCode::OutOfBounds);
  memory::writePadded(c.memory, c.returnData, a.memPos, a.dataPos, a.len);
  return EvmResultVoid::ok();
}

EvmResultVoid extCodeCopyOp(Computation& c) { return extCodeCopy(c, noCost); }
EvmResultVoid extCodeCopyEIP2929Op(Computation& c) {
  return extCodeCopy(c, [&](const Address& a) { return accessCost(c, a); });
}
EvmResultVoid extCodeCopyEIP8038Op(Computation& c) {
  return extCodeCopy(c, [&](const Address& a) { return codeAccessCost(c, a); });
}

}  // namespace oph_envinfo

namespace oph_blockdata {

EvmResultVoid blockhashOp(Computation& c) {
  EvmStack& s = *c.stack;
  const UInt256 w = s.peek(0);
  // The 256 blocks before the current one; the current block and later
  // ones have no hash yet.
  const uint64_t n = c.vmState->blockNumber();
  // The test for n or later comes before the subtraction, which would otherwise wrap. At block
  // 1000, numbers 744 to 999 get a hash; 743 is 257 back and gives 0, as does 1000. A word above
  // 64 bits gives 0 too.
  if ((w.limbs[1] | w.limbs[2] | w.limbs[3]) != 0 || w.limbs[0] >= n || n - w.limbs[0] > 256) {
    s.peek(0) = UInt256{};
    return EvmResultVoid::ok();
  }
  s.peek(0) = hashWord(c.vmState->ledger->getBlockHash(w.limbs[0]).span());
  return EvmResultVoid::ok();
}

EvmResultVoid coinBaseOp(Computation& c) { return pushed(c, addressWord(c.vmState->blockCtx.coinbase)); }
EvmResultVoid timestampOp(Computation& c) { return pushed(c, UInt256{c.vmState->blockCtx.timestamp}); }
EvmResultVoid blocknumberOp(Computation& c) { return pushed(c, UInt256{c.vmState->blockNumber()}); }

// One opcode with two meanings: the block's difficulty under proof of work, its prevRandao under
// proof of stake.
EvmResultVoid difficultyOp(Computation& c) {
  const BaseVMState& vm = *c.vmState;
  // Forks after Paris are surely proof of stake. For Paris and earlier the chain config decides
  // from the block number and difficulty; without a config the difficulty is pushed.
  bool randao = vm.fork > EVMFork::FkParis;
  if (!randao && vm.comRef) {
    randao = proofOfStake(vm.comRef->config, vm.blockNumber(), vm.blockCtx.difficulty,
                          [] { return results::Opt<UInt256>(results::none()); });
  }
  return pushed(c, randao ? hashWord(vm.blockCtx.prevRandao.span()) : vm.blockCtx.difficulty);
}

EvmResultVoid gasLimitOp(Computation& c) { return pushed(c, UInt256{c.vmState->blockCtx.gasLimit}); }
EvmResultVoid chainIdOp(Computation& c) { return pushed(c, c.vmState->comRef->config.chainId); }
EvmResultVoid selfBalanceOp(Computation& c) {
  // The balance read is recorded like any other account access, though this handler charges no gas
  // for it.
  if (auto* t = computation::balTracker(c)) t->trackAddressAccess(c.msg->currentTarget);
  return pushed(c, c.vmState->ledger->getBalance(c.msg->currentTarget));
}
EvmResultVoid baseFeeOp(Computation& c) { return pushed(c, UInt256{c.vmState->blockCtx.baseFeePerGas}); }
EvmResultVoid blobBaseFeeOp(Computation& c) { return pushed(c, c.vmState->txCtx.blobBaseFee); }
EvmResultVoid slotNumOp(Computation& c) { return pushed(c, UInt256{c.vmState->blockCtx.slotNumber}); }

EvmResultVoid blobHashOp(Computation& c) {
  EvmStack& s = *c.stack;
  const auto index = static_cast<size_t>(utils_numeric::safeInt(s.peek(0)));
  const eth::Transaction* tx = c.vmState->txCtx.tx;
  // Without a transaction, or past its last hash, the result is 0 and not an error: with two
  // hashes, indexes 0 and 1 give a hash and 2 gives 0.
  if (tx != nullptr && index < tx->versionedHashes.size()) {
    s.peek(0) = hashWord(tx->versionedHashes[index].span());
  } else {
    s.peek(0) = UInt256{};
  }
  return EvmResultVoid::ok();
}

}  // namespace oph_blockdata

}  // namespace execution_chain

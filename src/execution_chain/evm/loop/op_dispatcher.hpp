#pragma once
// The instruction set of each fork as data: for every opcode byte, how the
// interpreter loop handles it (a body compiled into the loop, a call of an
// out-of-line handler, or the invalid path), the fixed gas the loop charges
// before it, the stack bounds and static-frame refusal the loop checks
// before it, and what follows a successful operation. Bodies and handlers
// assume those checks passed.
//
// Each fork's table is the previous fork's with a few rows changed, and its
// fixed costs are those of the fork's gas table, all built at compile time;
// a loop instance reads its fork's table as constants, so no entry tests the
// fork or reads a gas table at run time.

#include <array>
#include <cstddef>
#include <cstdint>

#include "execution_chain/common/hardforks.hpp"
#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/evm/interpreter/inline_ops.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_arithmetic.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_call.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_create.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_envinfo.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_memory.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_sysops.hpp"
#include "execution_chain/evm/types/types.hpp"

namespace execution_chain {

enum class OpHandling : uint8_t {
  Invalid,  // the fork does not define the byte (INVALID included): InvalidInstruction
  Inline,   // the body is compiled into the loop
  Handler,  // one call of an out-of-line handler
};

// What follows a successful operation; a property of the opcode, the same
// in every fork.
enum class ExitClass : uint8_t {
  Next,      // fetch the next instruction
  Suspends,  // return when the operation left a continuation, else fetch
  Ends,      // return success
  Stop,      // STOP: no cost, no operation, return success
};

// The out-of-line handlers the tables name (handlerFn gives each one's
// procedure).
enum class HandlerId : uint8_t {
  None,
  MulOp,
  DivideOp,
  SdivOp,
  ExpOp,
  SignExtendOp,
  LtOp,
  SltOp,
  SgtOp,
  EqOp,
  IsZeroOp,
  ByteOp,
  ShlOp,
  ShrOp,
  SarOp,
  Sha3Op,
  AddressOp,
  BalanceOp,
  OriginOp,
  CallDataLoadOp,
  CallDataCopyOp,
  CodeSizeOp,
  CodeCopyOp,
  GasPriceOp,
  ExtCodeSizeOp,
  ExtCodeCopyOp,
  ReturnDataSizeOp,
  ReturnDataCopyOp,
  ExtCodeHashOp,
  BlockhashOp,
  CoinBaseOp,
  TimestampOp,
  BlocknumberOp,
  DifficultyOp,
  GasLimitOp,
  ChainIdOp,
  SelfBalanceOp,
  MloadOp,
  MstoreOp,
  Mstore8Op,
  SloadOp,
  SstoreOp,
  MsizeOp,
  Log0Op,
  Log1Op,
  Log2Op,
  Log3Op,
  Log4Op,
  CreateOp,
  Create2Op,
  CallOp,
  CallCodeOp,
  ReturnOp,
  DelegateCallOp,
  StaticCallOp,
  RevertOp,
  SelfDestructOp,
  SelfDestructEIP150Op,
  SelfDestructEIP161Op,
  // Berlin on: warm and cold state access (EIP-2929), charged by the handlers.
  BalanceEIP2929Op,
  ExtCodeSizeEIP2929Op,
  ExtCodeCopyEIP2929Op,
  ExtCodeHashEIP2929Op,
  SelfDestructEIP2929Op,
  BaseFeeOp,  // London on
  BlobHashOp,
  BlobBaseFeeOp,
  TloadOp,
  TstoreOp,
  MCopyOp,  // Cancun on
  ClzOp,    // Osaka on
  // Amsterdam on: access costs of EIP-8038, state gas of EIP-8037, SLOTNUM,
  // and the deep stack operations of EIP-8024 (which read their own immediate).
  ExtCodeSizeEIP8038Op,
  ExtCodeCopyEIP8038Op,
  SlotNumOp,
  DupNOp,
  SwapNOp,
  ExchangeOp,
  SelfDestructEIP8037Op,
};
inline constexpr size_t handlerIdCount = static_cast<size_t>(HandlerId::SelfDestructEIP8037Op) + 1;

struct OpEntry {
  OpHandling handling = OpHandling::Invalid;
  uint16_t fixedCost = 0;  // from the gas table; 0: none (the handler charges what the opcode costs)
  uint8_t minStack = 0;    // least number of items the operation reads
  bool pushes = false;     // leaves one item more than it found
  // StaticContext in a static frame, after the fixed charge and before the
  // stack bounds (the state writes whose refusal comes first).
  bool refusedInStatic = false;
  HandlerId handler = HandlerId::None;  // inline bodies: the handler running the same body, if any
};

// The stack an opcode needs: the least number of items it reads, and
// whether it leaves one item more than it found (no operation leaves more).
// The deep stack operations (0xE6 to 0xE8) read a depth from their
// immediate and check it themselves.
struct StackShape {
  uint8_t minStack = 0;
  bool pushes = false;
};

constexpr StackShape stackShapeOf(uint8_t op) noexcept {
  if (op >= 0x60 && op <= 0x7F) return {0, true};                                     // PUSHn
  if (op >= 0x80 && op <= 0x8F) return {static_cast<uint8_t>(op - 0x7F), true};       // DUPn
  if (op >= 0x90 && op <= 0x9F) return {static_cast<uint8_t>(op - 0x8F + 1), false};  // SWAPn
  if (op >= 0xA0 && op <= 0xA4) return {static_cast<uint8_t>(op - 0xA0 + 2), false};  // LOGn
  switch (op) {
    case 0x08:
    case 0x09: return {3, false};  // ADDMOD, MULMOD
    case 0x15:
    case 0x19:
    case 0x1E: return {1, false};  // ISZERO, NOT, CLZ
    case 0x31:
    case 0x35:
    case 0x3B:
    case 0x3F:
    case 0x40:
    case 0x49: return {1, false};  // reads of one word
    case 0x50:
    case 0x51:
    case 0x54:
    case 0x56:
    case 0x5C:
    case 0xFF: return {1, false};
    case 0x37:
    case 0x39:
    case 0x3E:
    case 0x5E:
    case 0xF0: return {3, false};  // copies, CREATE
    case 0x3C:
    case 0xF5: return {4, false};  // EXTCODECOPY, CREATE2
    case 0xF1:
    case 0xF2: return {7, false};  // CALL, CALLCODE
    case 0xF4:
    case 0xFA: return {6, false};  // DELEGATECALL, STATICCALL
    case 0x30:
    case 0x32:
    case 0x33:
    case 0x34:
    case 0x36:
    case 0x38:
    case 0x3A:
    case 0x3D:
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x44:
    case 0x45:
    case 0x46:
    case 0x47:
    case 0x48:
    case 0x4A:
    case 0x4B:
    case 0x58:
    case 0x59:
    case 0x5A:
    case 0x5F: return {0, true};  // context pushes
    case 0x00:
    case 0x5B:
    case 0xE6:
    case 0xE7:
    case 0xE8:
    case 0xFE: return {0, false};
    default: return {2, false};  // two operands
  }
}

using InstructionTable = std::array<OpEntry, 256>;

// The forks that have a loop instance.
inline constexpr EVMFork lastLoopFork = EVMFork::FkBogota;
constexpr bool hasLoopInstance(EVMFork fork) noexcept { return fork <= lastLoopFork; }

constexpr ExitClass exitClassOf(uint8_t op) noexcept {
  switch (op) {
    case 0x00: return ExitClass::Stop;
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF4:
    case 0xF5:
    case 0xFA: return ExitClass::Suspends;
    case 0xF3:
    case 0xFD:
    case 0xFF: return ExitClass::Ends;
    default: return ExitClass::Next;
  }
}

namespace detail {

// A body compiled into the loop; the row names the handler that runs the
// same body out of line, if there is one.
constexpr OpEntry inlineRow(uint8_t op, HandlerId id = HandlerId::None) {
  const StackShape shape = stackShapeOf(op);
  return OpEntry{OpHandling::Inline, 0, shape.minStack, shape.pushes, false, id};
}

// A call of handler `id`; `refusedInStatic`: the loop refuses it in a static
// frame before it looks at the stack.
constexpr OpEntry handlerRow(uint8_t op, HandlerId id, bool refusedInStatic = false) {
  const StackShape shape = stackShapeOf(op);
  return OpEntry{OpHandling::Handler, 0, shape.minStack, shape.pushes, refusedInStatic, id};
}

consteval InstructionTable frontierTable() {
  InstructionTable t{};
  using H = HandlerId;
  auto in = [&](uint8_t op, HandlerId id = H::None) { t[op] = inlineRow(op, id); };
  auto h = [&](uint8_t op, HandlerId id) { t[op] = handlerRow(op, id); };

  in(0x00);
  in(0x01);
  in(0x02, H::MulOp);
  in(0x03);
  in(0x04, H::DivideOp);
  in(0x05, H::SdivOp);
  in(0x06);
  in(0x07);
  in(0x08);
  in(0x09);
  in(0x0A, H::ExpOp);
  in(0x0B, H::SignExtendOp);
  in(0x10, H::LtOp);
  in(0x11);
  in(0x12, H::SltOp);
  in(0x13, H::SgtOp);
  in(0x14, H::EqOp);
  in(0x15, H::IsZeroOp);
  in(0x16);
  in(0x17);
  in(0x18);
  in(0x19);
  in(0x1A, H::ByteOp);
  h(0x20, H::Sha3Op);
  in(0x30, H::AddressOp);
  h(0x31, H::BalanceOp);
  h(0x32, H::OriginOp);
  in(0x33);
  in(0x34);
  in(0x35, H::CallDataLoadOp);
  in(0x36);
  h(0x37, H::CallDataCopyOp);
  in(0x38, H::CodeSizeOp);
  h(0x39, H::CodeCopyOp);
  h(0x3A, H::GasPriceOp);
  h(0x3B, H::ExtCodeSizeOp);
  h(0x3C, H::ExtCodeCopyOp);
  h(0x40, H::BlockhashOp);
  h(0x41, H::CoinBaseOp);
  h(0x42, H::TimestampOp);
  h(0x43, H::BlocknumberOp);
  h(0x44, H::DifficultyOp);
  h(0x45, H::GasLimitOp);
  in(0x50);
  in(0x51, H::MloadOp);
  in(0x52, H::MstoreOp);
  in(0x53, H::Mstore8Op);
  // SLOAD and SSTORE: one handler each for every fork, which takes the
  // fork's storage costs (oph_memory::storageCostsOf).
  h(0x54, H::SloadOp);
  h(0x55, H::SstoreOp);
  in(0x56);
  in(0x57);
  in(0x58);
  in(0x59, H::MsizeOp);
  in(0x5A);
  in(0x5B);
  for (int op = 0x60; op <= 0x9F; ++op) in(static_cast<uint8_t>(op));  // PUSHn, DUPn, SWAPn
  for (int n = 0; n <= 4; ++n)
    t[0xA0 + n] =
        handlerRow(static_cast<uint8_t>(0xA0 + n), static_cast<HandlerId>(static_cast<int>(H::Log0Op) + n), true);
  h(0xF0, H::CreateOp);
  h(0xF1, H::CallOp);
  h(0xF2, H::CallCodeOp);
  h(0xF3, H::ReturnOp);
  h(0xFF, H::SelfDestructOp);
  return t;
}

// The rows say how each opcode runs; what the loop charges before it comes
// from the fork's gas table. That holds for undefined opcodes too: one that
// a later fork defines with a fixed cost (SHL, EXTCODEHASH at 400 as
// introduced, PUSH0, ...) costs it here before it fails, as the gas table
// of an early fork holds the costs of later opcodes.
consteval InstructionTable makeInstructionTable(EVMFork fork) {
  using E = EVMFork;
  using H = HandlerId;
  InstructionTable t = frontierTable();
  auto h = [&](uint8_t op, HandlerId id) { t[op] = handlerRow(op, id); };
  // A state write refused in a static frame before anything else is looked at.
  auto w = [&](uint8_t op, HandlerId id) { t[op] = handlerRow(op, id, true); };
  auto in = [&](uint8_t op, HandlerId id = H::None) { t[op] = inlineRow(op, id); };
  if (fork >= E::FkHomestead) h(0xF4, H::DelegateCallOp);
  if (fork >= E::FkTangerine) h(0xFF, H::SelfDestructEIP150Op);
  if (fork >= E::FkSpurious) w(0xFF, H::SelfDestructEIP161Op);
  if (fork >= E::FkByzantium) {
    in(0x3D, H::ReturnDataSizeOp);
    h(0x3E, H::ReturnDataCopyOp);
    h(0xFA, H::StaticCallOp);
    h(0xFD, H::RevertOp);
  }
  if (fork >= E::FkConstantinople) {
    in(0x1B, H::ShlOp);
    in(0x1C, H::ShrOp);
    in(0x1D, H::SarOp);
    h(0x3F, H::ExtCodeHashOp);
    h(0xF5, H::Create2Op);
  }
  if (fork >= E::FkIstanbul) {
    h(0x46, H::ChainIdOp);
    h(0x47, H::SelfBalanceOp);
  }
  if (fork >= E::FkBerlin) {
    // The state-access handlers take their own warm or cold cost (the gas
    // table charges nothing for them in the loop).
    h(0x31, H::BalanceEIP2929Op);
    h(0x3B, H::ExtCodeSizeEIP2929Op);
    h(0x3C, H::ExtCodeCopyEIP2929Op);
    h(0x3F, H::ExtCodeHashEIP2929Op);
    w(0xFF, H::SelfDestructEIP2929Op);
  }
  if (fork >= E::FkLondon) h(0x48, H::BaseFeeOp);
  // Paris changes no row: its differences live in the handlers.
  if (fork >= E::FkShanghai) in(0x5F);  // PUSH0
  if (fork >= E::FkCancun) {
    h(0x49, H::BlobHashOp);
    h(0x4A, H::BlobBaseFeeOp);
    h(0x5C, H::TloadOp);
    w(0x5D, H::TstoreOp);
    h(0x5E, H::MCopyOp);
  }
  // Prague has Cancun's rows; what it adds lives in the handlers and the frame driver.
  if (fork >= E::FkOsaka) in(0x1E, H::ClzOp);
  if (fork >= E::FkAmsterdam) {
    // The undefined rows that Osaka charged and rejected now run their
    // handlers, for the same fixed charges. A create in a static frame is
    // refused before its operands are read.
    h(0x3B, H::ExtCodeSizeEIP8038Op);
    h(0x3C, H::ExtCodeCopyEIP8038Op);
    h(0x4B, H::SlotNumOp);
    h(0xE6, H::DupNOp);
    h(0xE7, H::SwapNOp);
    h(0xE8, H::ExchangeOp);
    w(0xF0, H::CreateOp);
    w(0xF5, H::Create2Op);
    w(0xFF, H::SelfDestructEIP8037Op);
  }
  // Bogota has Amsterdam's rows; what differs lives in the handlers.

  const GasCosts& gas = gasCostsOf(gasFamilyOf(fork));
  for (size_t b = 0; b < t.size(); ++b) {
    const GasInt cost = loopChargeOf(gas.entries[b]);
    if (cost > UINT16_MAX) throw "a fixed cost does not fit the instruction table";
    t[b].fixedCost = static_cast<uint16_t>(cost);
  }
  return t;
}

consteval std::array<InstructionTable, evmForkCount> makeInstructionTables() {
  std::array<InstructionTable, evmForkCount> all{};
  for (size_t f = 0; f <= static_cast<size_t>(lastLoopFork); ++f)
    all[f] = makeInstructionTable(static_cast<EVMFork>(f));
  return all;
}

}  // namespace detail

// Index by the fork's ordinal; the rows of forks without a loop instance are
// all invalid.
inline constexpr std::array<InstructionTable, evmForkCount> instructionTables = detail::makeInstructionTables();

template <EVMFork F>
inline constexpr const InstructionTable& instructionTable = instructionTables[static_cast<size_t>(F)];

// ---- handlers ----------------------------------------------------------------------

using OpHandlerFn = EvmResultVoid (*)(Computation&);

// The procedure of each HandlerId; the loop calls it directly.
constexpr OpHandlerFn handlerFn(HandlerId id) noexcept {
  using H = HandlerId;
  namespace a = oph_arithmetic;
  namespace e = oph_envinfo;
  namespace m = oph_memory;
  namespace s = oph_sysops;
  switch (id) {
    case H::None: return nullptr;
    case H::MulOp: return a::mulOp;
    case H::DivideOp: return a::divideOp;
    case H::SdivOp: return a::sdivOp;
    case H::ExpOp: return a::expOp;
    case H::SignExtendOp: return a::signExtendOp;
    case H::LtOp: return a::ltOp;
    case H::SltOp: return a::sltOp;
    case H::SgtOp: return a::sgtOp;
    case H::EqOp: return a::eqOp;
    case H::IsZeroOp: return a::isZeroOp;
    case H::ByteOp: return a::byteOp;
    case H::ShlOp: return a::shlOp;
    case H::ShrOp: return a::shrOp;
    case H::SarOp: return a::sarOp;
    case H::Sha3Op: return oph_hash::sha3Op;
    case H::AddressOp: return e::addressOp;
    case H::BalanceOp: return e::balanceOp;
    case H::OriginOp: return e::originOp;
    case H::CallDataLoadOp: return e::callDataLoadOp;
    case H::CallDataCopyOp: return e::callDataCopyOp;
    case H::CodeSizeOp: return e::codeSizeOp;
    case H::CodeCopyOp: return e::codeCopyOp;
    case H::GasPriceOp: return e::gasPriceOp;
    case H::ExtCodeSizeOp: return e::extCodeSizeOp;
    case H::ExtCodeCopyOp: return e::extCodeCopyOp;
    case H::ReturnDataSizeOp: return e::returnDataSizeOp;
    case H::ReturnDataCopyOp: return e::returnDataCopyOp;
    case H::ExtCodeHashOp: return e::extCodeHashOp;
    case H::BlockhashOp: return oph_blockdata::blockhashOp;
    case H::CoinBaseOp: return oph_blockdata::coinBaseOp;
    case H::TimestampOp: return oph_blockdata::timestampOp;
    case H::BlocknumberOp: return oph_blockdata::blocknumberOp;
    case H::DifficultyOp: return oph_blockdata::difficultyOp;
    case H::GasLimitOp: return oph_blockdata::gasLimitOp;
    case H::ChainIdOp: return oph_blockdata::chainIdOp;
    case H::SelfBalanceOp: return oph_blockdata::selfBalanceOp;
    case H::MloadOp: return m::mloadOp;
    case H::MstoreOp: return m::mstoreOp;
    case H::Mstore8Op: return m::mstore8Op;
    case H::SloadOp: return m::sloadOp;
    case H::SstoreOp: return m::sstoreOp;
    case H::MsizeOp: return m::msizeOp;
    case H::Log0Op: return oph_log::log0Op;
    case H::Log1Op: return oph_log::log1Op;
    case H::Log2Op: return oph_log::log2Op;
    case H::Log3Op: return oph_log::log3Op;
    case H::Log4Op: return oph_log::log4Op;
    case H::CreateOp: return oph_create::createOp;
    case H::Create2Op: return oph_create::create2Op;
    case H::CallOp: return oph_call::callOp;
    case H::CallCodeOp: return oph_call::callCodeOp;
    case H::ReturnOp: return s::returnOp;
    case H::DelegateCallOp: return oph_call::delegateCallOp;
    case H::StaticCallOp: return oph_call::staticCallOp;
    case H::RevertOp: return s::revertOp;
    case H::SelfDestructOp: return s::selfDestructOp;
    case H::SelfDestructEIP150Op: return s::selfDestructEIP150Op;
    case H::SelfDestructEIP161Op: return s::selfDestructEIP161Op;
    case H::BalanceEIP2929Op: return e::balanceEIP2929Op;
    case H::ExtCodeSizeEIP2929Op: return e::extCodeSizeEIP2929Op;
    case H::ExtCodeCopyEIP2929Op: return e::extCodeCopyEIP2929Op;
    case H::ExtCodeHashEIP2929Op: return e::extCodeHashEIP2929Op;
    case H::SelfDestructEIP2929Op: return s::selfDestructEIP2929Op;
    case H::BaseFeeOp: return oph_blockdata::baseFeeOp;
    case H::BlobHashOp: return oph_blockdata::blobHashOp;
    case H::BlobBaseFeeOp: return oph_blockdata::blobBaseFeeOp;
    case H::TloadOp: return m::tloadOp;
    case H::TstoreOp: return m::tstoreOp;
    case H::MCopyOp: return m::mCopyOp;
    case H::ClzOp: return a::clzOp;
    case H::ExtCodeSizeEIP8038Op: return e::extCodeSizeEIP8038Op;
    case H::ExtCodeCopyEIP8038Op: return e::extCodeCopyEIP8038Op;
    case H::SlotNumOp: return oph_blockdata::slotNumOp;
    case H::DupNOp: return oph_eip8024::dupNOp;
    case H::SwapNOp: return oph_eip8024::swapNOp;
    case H::ExchangeOp: return oph_eip8024::exchangeOp;
    case H::SelfDestructEIP8037Op: return s::selfDestructEIP8037Op;
  }
  return nullptr;
}

}  // namespace execution_chain

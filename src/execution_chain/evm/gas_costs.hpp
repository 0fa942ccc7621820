#pragma once
// The EVM's gas rules as data: the fee schedule `gasFees` (one row per EVM
// fork), and for every fork a table of 256 `GasCost` entries, one per opcode
// byte, saying how the opcode is charged. Entries whose cost depends on
// operands hold a procedure of the table's family (base, homestead, ...,
// amsterdam); handlers call it and charge the result themselves.
//
// The schedule and the tables are constants, built at compile time: each
// fork's fee row is the previous fork's with the fees its EIPs reprice. A
// table says nothing about which opcodes its fork enables (that is the
// interpreter loop's instruction set), so early forks' tables hold the costs
// of opcodes only later forks run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "execution_chain/common/hardforks.hpp"
#include "execution_chain/evm/types/types.hpp"
#include "results/errors.hpp"

namespace execution_chain {

// ---- fee schedule ----------------------------------------------------------------------

// One fork's fees, each by name. The first 37 are the classic schedule: the
// Yellow Paper's fees and the EIPs that repriced them. The four access fees
// `GasExtCode`, `GasBalance`, `GasSload` and `GasExtCodeHash` are 0 from
// Berlin on, where the handlers charge warm and cold access instead. A fee
// of an opcode that a later fork introduces holds its value from Frontier
// on; a cost of a rule that a fork introduces (cold access, state gas) is 0
// before that fork.
struct GasFeeRow {
  GasInt GasZero;
  GasInt GasBase;
  GasInt GasVeryLow;
  GasInt GasLow;
  GasInt GasMid;
  GasInt GasHigh;
  GasInt GasExtCode;
  GasInt GasBalance;
  GasInt GasSload;
  GasInt GasJumpDest;
  GasInt GasSset;
  GasInt GasSreset;
  GasInt RefundSclear;
  GasInt RefundSelfDestruct;
  GasInt GasSelfDestruct;
  GasInt GasCreate;
  GasInt GasCodeDeposit;
  GasInt GasCall;
  GasInt GasCallValue;
  GasInt GasCallStipend;
  GasInt GasNewAccount;
  GasInt GasExp;
  GasInt GasExpByte;
  GasInt GasMemory;
  GasInt GasTXCreate;
  GasInt GasTXDataZero;
  GasInt GasTXDataNonZero;
  GasInt GasLog;
  GasInt GasLogData;
  GasInt GasLogTopic;
  GasInt GasSha3;
  GasInt GasSha3Word;
  GasInt GasCopy;
  GasInt GasBlockhash;
  GasInt GasExtCodeHash;
  GasInt GasInitcodeWord;
  GasInt GasWarmStorageRead;  // a warm account or slot (EIP-2929), TLOAD and TSTORE
  // Access and write costs (EIP-2929, EIP-8038): the first read of a slot
  // or an account in a transaction, and the write of an account's leaf or
  // a slot's value that the Amsterdam prices split out.
  GasInt GasColdSload;
  GasInt GasColdAccountAccess;
  GasInt GasAccountWrite;
  GasInt GasStorageWrite;
  // State gas (EIP-8037): the price of one new byte of state, and of the
  // new account and the new slot it makes up.
  GasInt StateGasPerByte;
  GasInt StateGasNewAccount;
  GasInt StateGasStorageSet;

  friend constexpr bool operator==(const GasFeeRow&, const GasFeeRow&) = default;
};

// Indexed by the fork's ordinal.
using GasFeeSchedule = std::array<GasFeeRow, evmForkCount>;

namespace detail {

// Each fork's row is the previous fork's with the fees its EIPs reprice.
consteval GasFeeSchedule makeGasFees() {
  using E = EVMFork;
  GasFeeSchedule t{};
  auto row = [&](E fork) -> GasFeeRow& { return t[static_cast<size_t>(fork)]; };
  auto next = [&](E fork) -> GasFeeRow& {
    GasFeeRow& r = row(fork);
    r = row(static_cast<E>(static_cast<size_t>(fork) - 1));
    return r;
  };

  row(E::FkFrontier) = GasFeeRow{.GasZero = 0,
                                 .GasBase = 2,
                                 .GasVeryLow = 3,
                                 .GasLow = 5,
                                 .GasMid = 8,
                                 .GasHigh = 10,
                                 .GasExtCode = 20,
                                 .GasBalance = 20,
                                 .GasSload = 50,
                                 .GasJumpDest = 1,
                                 .GasSset = 20000,
                                 .GasSreset = 5000,
                                 .RefundSclear = 15000,
                                 .RefundSelfDestruct = 24000,
                                 .GasSelfDestruct = 0,
                                 .GasCreate = 32000,
                                 .GasCodeDeposit = 200,
                                 .GasCall = 40,
                                 .GasCallValue = 9000,
                                 .GasCallStipend = 2300,
                                 .GasNewAccount = 25000,
                                 .GasExp = 10,
                                 .GasExpByte = 10,
                                 .GasMemory = 3,
                                 .GasTXCreate = 0,
                                 .GasTXDataZero = 4,
                                 .GasTXDataNonZero = 68,
                                 .GasLog = 375,
                                 .GasLogData = 8,
                                 .GasLogTopic = 375,
                                 .GasSha3 = 30,
                                 .GasSha3Word = 6,
                                 .GasCopy = 3,
                                 .GasBlockhash = 20,
                                 .GasExtCodeHash = 400,
                                 .GasInitcodeWord = 0,
                                 .GasWarmStorageRead = 100,
                                 .GasColdSload = 0,
                                 .GasColdAccountAccess = 0,
                                 .GasAccountWrite = 0,
                                 .GasStorageWrite = 0,
                                 .StateGasPerByte = 0,
                                 .StateGasNewAccount = 0,
                                 .StateGasStorageSet = 0};

  next(E::FkHomestead).GasTXCreate = 32000;  // EIP-2

  GasFeeRow& tangerine = next(E::FkTangerine);  // EIP-150
  tangerine.GasExtCode = 700;
  tangerine.GasBalance = 400;
  tangerine.GasSload = 200;
  tangerine.GasSelfDestruct = 5000;
  tangerine.GasCall = 700;

  next(E::FkSpurious).GasExpByte = 50;  // EIP-160
  next(E::FkByzantium);
  next(E::FkConstantinople);
  next(E::FkPetersburg);

  GasFeeRow& istanbul = next(E::FkIstanbul);  // EIP-1884, EIP-2028
  istanbul.GasBalance = 700;
  istanbul.GasSload = 800;
  istanbul.GasExtCodeHash = 700;
  istanbul.GasTXDataNonZero = 16;

  // EIP-2929: the access fees move into the handlers' warm and cold costs,
  // and a call's base fee becomes the warm access of its target.
  GasFeeRow& berlin = next(E::FkBerlin);
  berlin.GasExtCode = 0;
  berlin.GasBalance = 0;
  berlin.GasSload = 0;
  berlin.GasExtCodeHash = 0;
  berlin.GasCall = berlin.GasWarmStorageRead;
  berlin.GasColdSload = 2100;
  berlin.GasColdAccountAccess = 2600;

  next(E::FkLondon).RefundSclear = 4800;  // EIP-3529
  next(E::FkParis);
  next(E::FkShanghai).GasInitcodeWord = 2;  // EIP-3860
  next(E::FkCancun);
  next(E::FkPrague);
  next(E::FkOsaka);

  // EIP-8038 prices access, writes and creation apart; EIP-8037 moves the
  // cost of new state into state gas.
  GasFeeRow& amsterdam = next(E::FkAmsterdam);
  amsterdam.GasColdAccountAccess = 3000;
  amsterdam.GasAccountWrite = 9000;
  amsterdam.GasStorageWrite = 10000;
  amsterdam.RefundSclear = 11616;
  amsterdam.GasCallValue = amsterdam.GasAccountWrite + amsterdam.GasCallStipend;
  amsterdam.GasCreate = amsterdam.GasAccountWrite + amsterdam.GasColdAccountAccess;
  amsterdam.GasTXCreate = amsterdam.GasCreate;
  amsterdam.StateGasPerByte = 1530;
  amsterdam.StateGasNewAccount = 120 * amsterdam.StateGasPerByte;  // the bytes of an account leaf
  amsterdam.StateGasStorageSet = 64 * amsterdam.StateGasPerByte;   // the bytes of a slot

  next(E::FkBogota);
  return t;
}

}  // namespace detail

inline constexpr GasFeeSchedule gasFees = detail::makeGasFees();

// The fee row of a fork.
constexpr const GasFeeRow& feesOf(EVMFork fork) noexcept { return gasFees[static_cast<size_t>(fork)]; }

// Whether no fork reprices `fee`: code that charges it without knowing the
// fork asserts this.
consteval bool sameInEveryFork(GasInt GasFeeRow::*fee) {
  for (const GasFeeRow& row : gasFees)
    if (row.*fee != gasFees[0].*fee) return false;
  return true;
}

// ---- procedure shapes ----------------------------------------------------------------------

// A borrowed callable without arguments (no allocation, no ownership): the
// call handler's closures for the access surcharge, the new-account test
// and the delegation cost.
template <class R>
class FnRef {
 public:
  FnRef() = default;
  template <class F>
  FnRef(F& f) noexcept  // NOLINT: implicit by design
      : ctx_(static_cast<void*>(&f)), fn_([](void* c) -> R { return (*static_cast<F*>(c))(); }) {}
  R operator()() const { return fn_(ctx_); }
  explicit operator bool() const noexcept { return fn_ != nullptr; }

 private:
  void* ctx_ = nullptr;
  R (*fn_)(void*) = nullptr;
};

struct GasParamsCr {
  GasNatural currentMemSize = 0;
  GasNatural memOffset = 0;
  GasNatural memLength = 0;  // init-code length, or the returned code's for the deposit
};

struct GasParamsCall1 {
  Op kind = Op::Call;
  bool nonZeroVal = false;
  GasInt gasLeft = 0;
  FnRef<GasInt> gasCallEIP2929;  // account-access surcharge of the target; 0 before Berlin
  GasNatural currentMemSize = 0;
  GasNatural memOffset = 0;
  GasNatural memLength = 0;
};

struct GasParamsCall2 {
  Op kind = Op::Call;
  bool nonZeroVal = false;
  GasInt gasCost1 = 0;
  FnRef<bool> isNewAccount;
  GasInt gasLeft = 0;
  FnRef<GasInt> gasCallDelegate;  // cost of following a delegation; 0 before Prague
  UInt256 contractGas;            // the gas operand from the stack
};

struct GasParamsSs {
  UInt256 currentValue;
  UInt256 originalValue;
};

struct SStoreGasResult {
  GasInt gasCost = 0;
  int64_t gasRefund = 0;  // negative: withdraws a refund given earlier
  GasInt stateGas = 0;
  GasInt creditStateGas = 0;
};

struct CallGas {
  GasInt totalCost = 0;
  GasInt childGas = 0;  // includes the stipend of a value transfer
};

using DynamicGasProc = GasInt (*)(const UInt256& value);
using MemExpansionGasProc = GasInt (*)(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength);
using CreateGasProc = GasInt (*)(bool depositGas, const GasParamsCr& params);
using CallGasHandlerProc1 = EvmResult<GasInt> (*)(const GasParamsCall1& params);
using CallGasHandlerProc2 = EvmResult<CallGas> (*)(const GasParamsCall2& params);
using SuicideGasProc = GasInt (*)(bool condition);
using SstoreGasProc = SStoreGasResult (*)(const UInt256& value, const GasParamsSs& params);

// ---- table entries ----------------------------------------------------------------------------

enum class GasCostKind : uint8_t {
  GckInvalidOp = 0,     // no fork defines the opcode
  GckFixed = 1,         // `cost`, charged by the loop before the opcode runs
  GckDynamic = 2,       // d_handler(stack value)
  GckMemExpansion = 3,  // m_handler(memory size, offset, length)
  GckCreate = 4,        // cr_handler
  GckCall = 5,          // c_handler1, then c_handler2
  GckLater = 6,         // the handler charges its whole cost; `cost` is 0
  GckSuicide = 7,       // sc_handler
  GckSstore = 8,        // ss_handler
};

// A tagged entry. Reading a payload of another kind is a defect.
class GasCost {
 public:
  constexpr GasCost() noexcept = default;

  static constexpr GasCost invalidOp() noexcept { return GasCost{}; }
  static constexpr GasCost fixed(GasInt cost) noexcept { return GasCost(GasCostKind::GckFixed, cost); }
  static constexpr GasCost later() noexcept { return GasCost(GasCostKind::GckLater, 0); }
  static constexpr GasCost dynamic(DynamicGasProc p) noexcept {
    GasCost c(GasCostKind::GckDynamic, 0);
    c.u_.d = p;
    return c;
  }
  static constexpr GasCost memExpansion(MemExpansionGasProc p) noexcept {
    GasCost c(GasCostKind::GckMemExpansion, 0);
    c.u_.m = p;
    return c;
  }
  static constexpr GasCost create(CreateGasProc p) noexcept {
    GasCost c(GasCostKind::GckCreate, 0);
    c.u_.cr = p;
    return c;
  }
  static constexpr GasCost handleCall(CallGasHandlerProc1 p1, CallGasHandlerProc2 p2) noexcept {
    GasCost c(GasCostKind::GckCall, 0);
    c.u_.c = CallPair{p1, p2};
    return c;
  }
  static constexpr GasCost suicide(SuicideGasProc p) noexcept {
    GasCost c(GasCostKind::GckSuicide, 0);
    c.u_.sc = p;
    return c;
  }
  static constexpr GasCost sstore(SstoreGasProc p) noexcept {
    GasCost c(GasCostKind::GckSstore, 0);
    c.u_.ss = p;
    return c;
  }

  constexpr GasCostKind kind() const noexcept { return kind_; }
  constexpr GasInt cost() const {
    if (kind_ != GasCostKind::GckLater) expect(GasCostKind::GckFixed, "cost");
    return u_.cost;
  }
  constexpr DynamicGasProc d_handler() const { return expect(GasCostKind::GckDynamic, "d_handler"), u_.d; }
  constexpr MemExpansionGasProc m_handler() const { return expect(GasCostKind::GckMemExpansion, "m_handler"), u_.m; }
  constexpr CreateGasProc cr_handler() const { return expect(GasCostKind::GckCreate, "cr_handler"), u_.cr; }
  constexpr CallGasHandlerProc1 c_handler1() const { return expect(GasCostKind::GckCall, "c_handler1"), u_.c.c1; }
  constexpr CallGasHandlerProc2 c_handler2() const { return expect(GasCostKind::GckCall, "c_handler2"), u_.c.c2; }
  constexpr SuicideGasProc sc_handler() const { return expect(GasCostKind::GckSuicide, "sc_handler"), u_.sc; }
  constexpr SstoreGasProc ss_handler() const { return expect(GasCostKind::GckSstore, "ss_handler"), u_.ss; }

  friend constexpr bool operator==(const GasCost& a, const GasCost& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case GasCostKind::GckInvalidOp: return true;
      case GasCostKind::GckFixed:
      case GasCostKind::GckLater: return a.u_.cost == b.u_.cost;
      case GasCostKind::GckDynamic: return a.u_.d == b.u_.d;
      case GasCostKind::GckMemExpansion: return a.u_.m == b.u_.m;
      case GasCostKind::GckCreate: return a.u_.cr == b.u_.cr;
      case GasCostKind::GckCall: return a.u_.c.c1 == b.u_.c.c1 && a.u_.c.c2 == b.u_.c.c2;
      case GasCostKind::GckSuicide: return a.u_.sc == b.u_.sc;
      case GasCostKind::GckSstore: return a.u_.ss == b.u_.ss;
    }
    return false;
  }

 private:
  constexpr GasCost(GasCostKind k, GasInt cost) noexcept : kind_(k) { u_.cost = cost; }
  constexpr void expect(GasCostKind k, const char* field) const {
    if (kind_ != k) [[unlikely]]
      wrongKind(field, kind_);
  }
  [[noreturn]] static void wrongKind(const char* field, GasCostKind kind);

  struct CallPair {
    CallGasHandlerProc1 c1;
    CallGasHandlerProc2 c2;
  };
  union Payload {
    GasInt cost = 0;
    DynamicGasProc d;
    MemExpansionGasProc m;
    CreateGasProc cr;
    CallPair c;
    SuicideGasProc sc;
    SstoreGasProc ss;
  };

  GasCostKind kind_ = GasCostKind::GckInvalidOp;
  Payload u_{};
};
static_assert(sizeof(GasCost) == 24);

std::string_view gasCostKindName(GasCostKind k) noexcept;

// One entry per opcode byte, indexed by Op.
struct GasCosts {
  std::array<GasCost, 256> entries{};
  constexpr const GasCost& operator[](Op op) const noexcept { return entries[static_cast<uint8_t>(op)]; }
  constexpr GasCost& operator[](Op op) noexcept { return entries[static_cast<uint8_t>(op)]; }
  friend constexpr bool operator==(const GasCosts&, const GasCosts&) = default;
};

// ---- procedure families ----------------------------------------------------------------------

// The rule sets of the gas procedures; each table holds one family's.
enum class GasFamily : uint8_t {
  Base,
  Homestead,
  Tangerine,
  Spurious,
  Constantinople,
  Istanbul,
  Berlin,
  London,
  Shanghai,
  Amsterdam,
};
inline constexpr size_t gasFamilyCount = 10;

// The family (and table) of each fork.
constexpr GasFamily gasFamilyOf(EVMFork fork) noexcept {
  switch (fork) {
    case EVMFork::FkFrontier: return GasFamily::Base;
    case EVMFork::FkHomestead: return GasFamily::Homestead;
    case EVMFork::FkTangerine: return GasFamily::Tangerine;
    case EVMFork::FkSpurious:
    case EVMFork::FkByzantium:
    case EVMFork::FkPetersburg: return GasFamily::Spurious;
    case EVMFork::FkConstantinople: return GasFamily::Constantinople;
    case EVMFork::FkIstanbul: return GasFamily::Istanbul;
    case EVMFork::FkBerlin: return GasFamily::Berlin;
    case EVMFork::FkLondon:
    case EVMFork::FkParis: return GasFamily::London;
    case EVMFork::FkShanghai:
    case EVMFork::FkCancun:
    case EVMFork::FkPrague:
    case EVMFork::FkOsaka: return GasFamily::Shanghai;
    case EVMFork::FkAmsterdam:
    case EVMFork::FkBogota: return GasFamily::Amsterdam;
  }
  return GasFamily::Base;
}

// The fork whose fee row a family's procedures and fixed costs take.
constexpr EVMFork feeForkOf(GasFamily f) noexcept {
  constexpr EVMFork forks[gasFamilyCount] = {
      EVMFork::FkFrontier, EVMFork::FkHomestead, EVMFork::FkTangerine, EVMFork::FkSpurious, EVMFork::FkConstantinople,
      EVMFork::FkIstanbul, EVMFork::FkBerlin,    EVMFork::FkLondon,    EVMFork::FkShanghai, EVMFork::FkAmsterdam};
  return forks[static_cast<size_t>(f)];
}

namespace gas_detail {

inline constexpr GasInt kMax = ~GasInt{0};

// The price of a word of memory, the same in every fork; growth costs
// memoryWordFee per word plus the square of the words over 512.
inline constexpr GasInt memoryWordFee = feesOf(EVMFork::FkFrontier).GasMemory;
static_assert(sameInEveryFork(&GasFeeRow::GasMemory));

constexpr GasInt satAdd(GasInt a, GasInt b) noexcept {
  GasInt r;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}
constexpr GasInt satMul(GasInt a, GasInt b) noexcept {
  GasInt r;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

// Whole 32-byte words of a length; lengths past the word range saturate.
constexpr GasInt words(GasNatural n) noexcept {
  if (n < 0) return 0;
  return static_cast<GasInt>(n / 32 + (n % 32 != 0));
}

constexpr GasInt memoryCost(GasInt w) noexcept {
  const GasInt square = satMul(w, w);
  return square == kMax ? kMax : satAdd(satMul(memoryWordFee, w), square / 512);
}

}  // namespace gas_detail

// The memory-expansion cost of growing `currentMemSize` bytes to cover
// [memOffset, memOffset + memLength); 0 for an empty range. Sizes beyond the
// handlers' clamps saturate at the largest GasInt (which no frame can pay).
// In line: the interpreter loop pays it on every growth of memory.
[[gnu::always_inline]] constexpr GasInt memoryExpansionGas(GasNatural currentMemSize, GasNatural memOffset,
                                                           GasNatural memLength) noexcept {
  using namespace gas_detail;
  if (memLength <= 0) return 0;
  // Sizes below 2^32 (all that the handlers' clamps let through) cannot
  // overflow anything below: words below 2^28, squares below 2^56.
  if (static_cast<uint64_t>(currentMemSize | memOffset | memLength) < (uint64_t{1} << 32)) {
    const auto prevWords = (static_cast<uint64_t>(currentMemSize) + 31) / 32;
    const auto newWords = (static_cast<uint64_t>(memOffset + memLength) + 31) / 32;
    if (newWords <= prevWords) return 0;
    return memoryWordFee * (newWords - prevWords) + newWords * newWords / 512 - prevWords * prevWords / 512;
  }
  GasNatural end;
  if (memOffset < 0 || __builtin_add_overflow(memOffset, memLength, &end)) return kMax;
  const GasInt prevWords = words(currentMemSize);
  const GasInt newWords = words(end);
  if (newWords <= prevWords) return 0;
  const GasInt next = memoryCost(newWords);
  if (next == kMax) return kMax;
  const GasInt prev = memoryCost(prevWords);
  return next > prev ? next - prev : 0;
}

// The procedures of one family (gas<Role><Family>: basegasSha3 is
// gasSha3<GasFamily::Base>). Their results saturate instead of wrapping.
template <GasFamily F>
GasInt gasSha3(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept;
template <GasFamily F>
GasInt gasCopy(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept;
template <GasFamily F>
GasInt gasExtCodeCopy(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept;
template <GasFamily F>
GasInt gasLoadStore(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept;
template <GasFamily F, int Topics>
GasInt gasLog(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept;
template <GasFamily F>
GasInt gasHalt(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept;
template <GasFamily F>
GasInt gasCreate2(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept;
template <GasFamily F>
GasInt gasCreate(bool depositGas, const GasParamsCr& params) noexcept;
// EXP: its base fee and a fee per byte of the exponent (defined here, so
// that the interpreter loop's own EXP has it in line).
template <GasFamily F>
constexpr GasInt gasExp(const UInt256& exponent) noexcept {
  constexpr const GasFeeRow& fees = feesOf(feeForkOf(F));
  if (uint256::isZero(exponent)) return fees.GasExp;
  const auto byteLength = static_cast<GasInt>(uint256::usedBitsAndWords(exponent).bits + 7) / 8;
  return fees.GasExp + fees.GasExpByte * byteLength;
}
template <GasFamily F>
EvmResult<GasInt> gasCall1(const GasParamsCall1& params);
template <GasFamily F>
EvmResult<CallGas> gasCall2(const GasParamsCall2& params);
template <GasFamily F>
GasInt gasSelfDestruct(bool condition) noexcept;
template <GasFamily F>
SStoreGasResult gasSstore(const UInt256& value, const GasParamsSs& params) noexcept;

// ---- tables ---------------------------------------------------------------------------------------

namespace detail {

// The table of a family: every entry from its fork's fee row or its
// family's procedure. Built at compile time, so that the interpreter loop
// can take the fixed costs from it as constants.
template <GasFamily Family>
consteval GasCosts buildGasCosts() {
  constexpr const GasFeeRow& f = feesOf(feeForkOf(Family));
  GasCosts t;
  auto fixed = [](GasInt cost) { return GasCost::fixed(cost); };
  // The access entries charge in the loop until Berlin, then in the handlers.
  auto fixedOrLater = [](GasInt cost) { return cost == 0 ? GasCost::later() : GasCost::fixed(cost); };
  auto range = [&](Op first, Op last, GasCost c) {
    for (unsigned b = static_cast<uint8_t>(first); b <= static_cast<uint8_t>(last); ++b) t.entries[b] = c;
  };

  t[Op::Stop] = fixed(f.GasZero);
  t[Op::Add] = fixed(f.GasVeryLow);
  t[Op::Sub] = fixed(f.GasVeryLow);
  for (Op op : {Op::Mul, Op::Div, Op::Sdiv, Op::Mod, Op::Smod, Op::SignExtend}) t[op] = fixed(f.GasLow);
  t[Op::Addmod] = fixed(f.GasMid);
  t[Op::Mulmod] = fixed(f.GasMid);
  t[Op::Exp] = GasCost::dynamic(&gasExp<Family>);
  range(Op::Lt, Op::Sar, fixed(f.GasVeryLow));
  t[Op::Clz] = fixed(f.GasLow);
  t[Op::Sha3] = GasCost::memExpansion(&gasSha3<Family>);
  for (Op op : {Op::Address, Op::Origin, Op::Caller, Op::CallValue, Op::CallDataSize, Op::CodeSize, Op::GasPrice,
                Op::ReturnDataSize})
    t[op] = fixed(f.GasBase);
  t[Op::Balance] = fixedOrLater(f.GasBalance);
  t[Op::CallDataLoad] = fixed(f.GasVeryLow);
  for (Op op : {Op::CallDataCopy, Op::CodeCopy, Op::ReturnDataCopy, Op::Mcopy})
    t[op] = GasCost::memExpansion(&gasCopy<Family>);
  t[Op::ExtCodeSize] = fixedOrLater(f.GasExtCode);
  t[Op::ExtCodeCopy] = GasCost::memExpansion(&gasExtCodeCopy<Family>);
  t[Op::ExtCodeHash] = fixedOrLater(f.GasExtCodeHash);
  t[Op::Blockhash] = fixed(f.GasBlockhash);
  range(Op::Coinbase, Op::ChainIdOp, fixed(f.GasBase));
  t[Op::SelfBalance] = fixed(f.GasLow);
  t[Op::BaseFee] = fixed(f.GasBase);
  t[Op::BlobHash] = fixed(f.GasVeryLow);
  t[Op::BlobBaseFee] = fixed(f.GasBase);
  t[Op::SlotNum] = fixed(f.GasBase);
  t[Op::Pop] = fixed(f.GasBase);
  for (Op op : {Op::Mload, Op::Mstore, Op::Mstore8}) t[op] = GasCost::memExpansion(&gasLoadStore<Family>);
  t[Op::Sload] = fixedOrLater(f.GasSload);
  t[Op::Sstore] = GasCost::sstore(&gasSstore<Family>);
  t[Op::Jump] = fixed(f.GasMid);
  t[Op::JumpI] = fixed(f.GasHigh);
  for (Op op : {Op::Pc, Op::Msize, Op::Gas}) t[op] = fixed(f.GasBase);
  t[Op::JumpDest] = fixed(f.GasJumpDest);
  t[Op::Tload] = fixed(f.GasWarmStorageRead);
  t[Op::Tstore] = fixed(f.GasWarmStorageRead);
  t[Op::Push0] = fixed(f.GasBase);
  range(Op::Push1, Op::Swap16, fixed(f.GasVeryLow));
  t[Op::Log0] = GasCost::memExpansion(&gasLog<Family, 0>);
  t[Op::Log1] = GasCost::memExpansion(&gasLog<Family, 1>);
  t[Op::Log2] = GasCost::memExpansion(&gasLog<Family, 2>);
  t[Op::Log3] = GasCost::memExpansion(&gasLog<Family, 3>);
  t[Op::Log4] = GasCost::memExpansion(&gasLog<Family, 4>);
  range(Op::DupN, Op::Exchange, fixed(f.GasVeryLow));
  t[Op::Create] = GasCost::create(&gasCreate<Family>);
  const GasCost call = GasCost::handleCall(&gasCall1<Family>, &gasCall2<Family>);
  for (Op op : {Op::Call, Op::CallCode, Op::DelegateCall, Op::StaticCall}) t[op] = call;
  t[Op::Return] = GasCost::memExpansion(&gasHalt<Family>);
  t[Op::Revert] = GasCost::memExpansion(&gasHalt<Family>);
  t[Op::Create2] = GasCost::memExpansion(&gasCreate2<Family>);
  t[Op::Invalid] = fixed(f.GasZero);
  t[Op::SelfDestruct] = GasCost::suicide(&gasSelfDestruct<Family>);
  return t;
}

}  // namespace detail

// Indexed by the family's ordinal.
inline constexpr std::array<GasCosts, gasFamilyCount> gasCostTables{
    detail::buildGasCosts<GasFamily::Base>(),           detail::buildGasCosts<GasFamily::Homestead>(),
    detail::buildGasCosts<GasFamily::Tangerine>(),      detail::buildGasCosts<GasFamily::Spurious>(),
    detail::buildGasCosts<GasFamily::Constantinople>(), detail::buildGasCosts<GasFamily::Istanbul>(),
    detail::buildGasCosts<GasFamily::Berlin>(),         detail::buildGasCosts<GasFamily::London>(),
    detail::buildGasCosts<GasFamily::Shanghai>(),       detail::buildGasCosts<GasFamily::Amsterdam>()};

// The table of a family.
constexpr const GasCosts& gasCostsOf(GasFamily family) noexcept { return gasCostTables[static_cast<size_t>(family)]; }

// A copy of the fork's table.
constexpr GasCosts forkToSchedule(EVMFork fork) noexcept { return gasCostsOf(gasFamilyOf(fork)); }

// What the loop charges before an opcode runs: the cost of a fixed entry,
// nothing for the others (their handlers charge).
constexpr GasInt loopChargeOf(const GasCost& c) noexcept { return c.kind() == GasCostKind::GckFixed ? c.cost() : 0; }

}  // namespace execution_chain

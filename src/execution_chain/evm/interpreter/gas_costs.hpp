#pragma once
// The EVM's gas rules as data: the fee schedule `gasFees` (one row per EVM
// fork), and for every fork a table of 256 `GasCost` entries, one per opcode
// byte, saying how the opcode is charged. Entries whose cost depends on
// operands hold a procedure of the table's family (base, homestead, ...,
// amsterdam); handlers call it and charge the result themselves.
//
// The tables are constants. A table says nothing about which opcodes its
// fork enables (that is the interpreter loop's instruction set), so early
// forks' tables hold the costs of opcodes only later forks run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "execution_chain/common/hardforks.hpp"
#include "execution_chain/evm/types.hpp"
#include "results/errors.hpp"

namespace execution_chain {

// ---- fee schedule ----------------------------------------------------------------------

enum class GasFeeKind : uint8_t {
  GasZero, GasBase, GasVeryLow, GasLow, GasMid, GasHigh, GasExtCode, GasBalance, GasSload, GasJumpDest,
  GasSset, GasSreset, RefundSclear, RefundSelfDestruct, GasSelfDestruct, GasCreate, GasCodeDeposit, GasCall,
  GasCallValue, GasCallStipend, GasNewAccount, GasExp, GasExpByte, GasMemory, GasTXCreate, GasTXDataZero,
  GasTXDataNonZero, GasLog, GasLogData, GasLogTopic, GasSha3, GasSha3Word, GasCopy, GasBlockhash,
  GasExtCodeHash, GasInitcodeWord, GasWarmStorageRead,
};
inline constexpr size_t gasFeeKindCount = 37;

using GasFeeSchedule = std::array<std::array<GasInt, gasFeeKindCount>, evmForkCount>;

namespace detail {
consteval GasFeeSchedule makeGasFees() {
  using F = GasFeeKind;
  using E = EVMFork;
  GasFeeSchedule t{};
  constexpr GasInt frontier[gasFeeKindCount] = {
      0,  2,    3,     5,     8,     10,    20, 20,    50,  1,   20000, 5000, 15000, 24000, 0, 32000, 200, 40, 9000,
      2300, 25000, 10, 10, 3, 0, 4, 68, 375, 8, 375, 30, 6, 3, 20, 400, 0, 100};
  for (auto& row : t)
    for (size_t i = 0; i < gasFeeKindCount; ++i) row[i] = frontier[i];
  // A change holds from its fork on, until the next change of the same fee.
  auto from = [&](E fork, F fee, GasInt value) {
    for (size_t f = static_cast<size_t>(fork); f < evmForkCount; ++f) t[f][static_cast<size_t>(fee)] = value;
  };
  from(E::FkHomestead, F::GasTXCreate, 32000);
  from(E::FkTangerine, F::GasExtCode, 700);
  from(E::FkTangerine, F::GasBalance, 400);
  from(E::FkTangerine, F::GasSload, 200);
  from(E::FkTangerine, F::GasSelfDestruct, 5000);
  from(E::FkTangerine, F::GasCall, 700);
  from(E::FkSpurious, F::GasExpByte, 50);
  from(E::FkIstanbul, F::GasBalance, 700);
  from(E::FkIstanbul, F::GasSload, 800);
  from(E::FkIstanbul, F::GasTXDataNonZero, 16);
  from(E::FkIstanbul, F::GasExtCodeHash, 700);
  from(E::FkBerlin, F::GasExtCode, 0);
  from(E::FkBerlin, F::GasBalance, 0);
  from(E::FkBerlin, F::GasSload, 0);
  from(E::FkBerlin, F::GasCall, 100);
  from(E::FkBerlin, F::GasExtCodeHash, 0);
  from(E::FkLondon, F::RefundSclear, 4800);
  from(E::FkShanghai, F::GasInitcodeWord, 2);
  from(E::FkAmsterdam, F::RefundSclear, 11616);
  from(E::FkAmsterdam, F::GasCreate, 12000);
  from(E::FkAmsterdam, F::GasCallValue, 11300);
  from(E::FkAmsterdam, F::GasTXCreate, 12000);
  return t;
}
}  // namespace detail

inline constexpr GasFeeSchedule gasFees = detail::makeGasFees();

constexpr GasInt gasFee(EVMFork fork, GasFeeKind fee) noexcept {
  return gasFees[static_cast<size_t>(fork)][static_cast<size_t>(fee)];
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
  GckInvalidOp = 0,    // no fork defines the opcode
  GckFixed = 1,        // `cost`, charged by the loop before the opcode runs
  GckDynamic = 2,      // d_handler(stack value)
  GckMemExpansion = 3, // m_handler(memory size, offset, length)
  GckCreate = 4,       // cr_handler
  GckCall = 5,         // c_handler1, then c_handler2
  GckLater = 6,        // the handler charges its whole cost; `cost` is 0
  GckSuicide = 7,      // sc_handler
  GckSstore = 8,       // ss_handler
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
    if (kind_ != k) [[unlikely]] wrongKind(field, kind_);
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
  Base, Homestead, Tangerine, Spurious, Constantinople, Istanbul, Berlin, London, Shanghai, Amsterdam,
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
      EVMFork::FkFrontier, EVMFork::FkHomestead, EVMFork::FkTangerine, EVMFork::FkSpurious,
      EVMFork::FkConstantinople, EVMFork::FkIstanbul, EVMFork::FkBerlin, EVMFork::FkLondon,
      EVMFork::FkShanghai, EVMFork::FkAmsterdam};
  return forks[static_cast<size_t>(f)];
}

namespace gas_detail {

inline constexpr GasInt kMax = ~GasInt{0};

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
  return square == kMax ? kMax : satAdd(satMul(3, w), square / 512);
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
    return 3 * (newWords - prevWords) + newWords * newWords / 512 - prevWords * prevWords / 512;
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
template <GasFamily F> GasInt gasSha3(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept;
template <GasFamily F> GasInt gasCopy(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept;
template <GasFamily F>
GasInt gasExtCodeCopy(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept;
template <GasFamily F>
GasInt gasLoadStore(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept;
template <GasFamily F, int Topics>
GasInt gasLog(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept;
template <GasFamily F> GasInt gasHalt(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept;
template <GasFamily F> GasInt gasCreate2(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept;
template <GasFamily F> GasInt gasCreate(bool depositGas, const GasParamsCr& params) noexcept;
// EXP: its base fee and a fee per byte of the exponent (defined here, so
// that the interpreter loop's own EXP has it in line).
template <GasFamily F>
constexpr GasInt gasExp(const UInt256& exponent) noexcept {
  constexpr EVMFork fork = feeForkOf(F);
  if (uint256::isZero(exponent)) return gasFee(fork, GasFeeKind::GasExp);
  const auto byteLength = static_cast<GasInt>(uint256::usedBitsAndWords(exponent).bits + 7) / 8;
  return gasFee(fork, GasFeeKind::GasExp) + gasFee(fork, GasFeeKind::GasExpByte) * byteLength;
}
template <GasFamily F> EvmResult<GasInt> gasCall1(const GasParamsCall1& params);
template <GasFamily F> EvmResult<CallGas> gasCall2(const GasParamsCall2& params);
template <GasFamily F> GasInt gasSelfDestruct(bool condition) noexcept;
template <GasFamily F> SStoreGasResult gasSstore(const UInt256& value, const GasParamsSs& params) noexcept;

// ---- tables ---------------------------------------------------------------------------------------

// The table of a family, built once from the base layout.
const GasCosts& gasCostsOf(GasFamily family) noexcept;

// A copy of the fork's table.
GasCosts forkToSchedule(EVMFork fork) noexcept;

}  // namespace execution_chain

/*
 * Prices EVM opcodes: it defines the gas procedures as templates over a rule family and assembles
 * one table of 256 entries per family from them. A fork is mapped to its family, the family picks
 * the table, and an opcode's entry holds either a fixed cost or a pointer to the procedure that
 * works the cost out from operands. Those procedures read fees through `fee` and add up with
 * saturating arithmetic, so an absurd size yields the largest GasInt instead of a small wrapped
 * one. Calls are priced in two steps, `gasCall1` and then `gasCall2`. The tables are built
 * together on first use and stay constant afterwards.
 */
#include "execution_chain/evm/interpreter/gas_costs.hpp"

#include <iterator>
#include <limits>
#include <string>

#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"

namespace execution_chain {

namespace {

using F = GasFeeKind;
using Fam = GasFamily;

using gas_detail::kMax;
using gas_detail::satAdd;
using gas_detail::satMul;
using gas_detail::words;

// Reads the fee row of the one fork that stands for the family. A fee changed only at a fork
// without its own family, such as Cancun, would not be seen here.
template <Fam Family>
constexpr GasInt fee(GasFeeKind k) noexcept {
  return gasFee(feeForkOf(Family), k);
}

// Relies on GasFamily being declared from oldest to newest; a family inserted out of order would
// change which rules apply.
constexpr bool atLeast(Fam a, Fam b) noexcept { return static_cast<uint8_t>(a) >= static_cast<uint8_t>(b); }

}  // namespace

std::string_view gasCostKindName(GasCostKind k) noexcept {
  // Indexed by the enum's numeric value, so the order must match GasCostKind.
  static constexpr std::string_view names[] = {"GckInvalidOp", "GckFixed",  "GckDynamic", "GckMemExpansion", "GckCreate",
                                               "GckCall",      "GckLater", "GckSuicide", "GckSstore"};
  const auto i = static_cast<size_t>(k);
  return i < std::size(names) ? names[i] : std::string_view("?");
}

void GasCost::wrongKind(const char* field, GasCostKind kind) {
  results::raiseDefect("FieldDefect", std::string("field '") + field +
                                          "' is not accessible for type 'GasCost' using 'kind = " +
                                          std::string(gasCostKindName(kind)) + "'");
}


// ---- memory-form families --------------------------------------------------------------------

template <Fam Family>
GasInt gasSha3(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept {
  // For 33 bytes at offset 0 in empty memory: 30 + 6 * 2 words + 6 for expansion = 48.
  return satAdd(satAdd(fee<Family>(F::GasSha3), satMul(fee<Family>(F::GasSha3Word), words(memLength))),
                memoryExpansionGas(currentMemSize, memOffset, memLength));
}

template <Fam Family>
GasInt gasCopy(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept {
  return satAdd(satAdd(fee<Family>(F::GasVeryLow), satMul(fee<Family>(F::GasCopy), words(memLength))),
                memoryExpansionGas(currentMemSize, memOffset, memLength));
}

template <Fam Family>
GasInt gasExtCodeCopy(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept {
  // GasExtCode is 0 from Berlin on, so from there this covers just the copied words and the memory
  // growth.
  return satAdd(satAdd(fee<Family>(F::GasExtCode), satMul(fee<Family>(F::GasCopy), words(memLength))),
                memoryExpansionGas(currentMemSize, memOffset, memLength));
}

template <Fam Family>
GasInt gasLoadStore(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept {
  return satAdd(fee<Family>(F::GasVeryLow), memoryExpansionGas(currentMemSize, memOffset, memLength));
}

// The topic count is a template parameter so that each LOG opcode gets a plain function of the
// MemExpansionGasProc shape.
template <Fam Family, int Topics>
GasInt gasLog(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept {
  // Plain arithmetic is enough: with four topics the sum is 375 + 4 * 375 = 1875. The
  // length-dependent part below does need saturation.
  const GasInt base = fee<Family>(F::GasLog) + fee<Family>(F::GasLogTopic) * Topics;
  const GasInt data = satMul(fee<Family>(F::GasLogData), memLength < 0 ? 0 : static_cast<GasInt>(memLength));
  return satAdd(satAdd(base, data), memoryExpansionGas(currentMemSize, memOffset, memLength));
}

template <Fam Family>
GasInt gasHalt(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept {
  return memoryExpansionGas(currentMemSize, memOffset, memLength);
}

// Prices only the hashing of the init code, per word. The base creation fee and the memory growth
// are in `gasCreate`, which is why size and offset are ignored here.
template <Fam Family>
GasInt gasCreate2(GasNatural, GasNatural, GasNatural memLength) noexcept {
  return satMul(fee<Family>(F::GasSha3Word), words(memLength));
}

template <Fam Family>
GasInt gasCreate(bool depositGas, const GasParamsCr& p) noexcept {
  // The deposit is charged per byte of returned code, not per word, and touches no memory: 100
  // bytes cost 200 * 100 = 20000.
  if (depositGas) {
    return satMul(fee<Family>(F::GasCodeDeposit), p.memLength < 0 ? 0 : static_cast<GasInt>(p.memLength));
  }
  // GasInitcodeWord is 0 before Shanghai, so the per-word term vanishes there without a separate
  // case.
  return satAdd(satAdd(fee<Family>(F::GasCreate), satMul(fee<Family>(F::GasInitcodeWord), words(p.memLength))),
                memoryExpansionGas(p.currentMemSize, p.memOffset, p.memLength));
}

// ---- calls ----------------------------------------------------------------------------------

namespace {
// DelegateCall and StaticCall get neither the value fee nor the stipend, even if `nonZeroVal` is
// set.
constexpr bool paysValue(Op kind) noexcept { return kind == Op::Call || kind == Op::CallCode; }
}  // namespace

// First step of a call: memory growth, value fee, base fee and access surcharge. The surcharge
// closure runs before the gas check, so it is called even when the other parts alone exceed
// `gasLeft`. An unset closure counts as 0.
template <Fam Family>
EvmResult<GasInt> gasCall1(const GasParamsCall1& p) {
  GasInt sum = memoryExpansionGas(p.currentMemSize, p.memOffset, p.memLength);
  if (p.nonZeroVal && paysValue(p.kind)) sum = satAdd(sum, fee<Family>(F::GasCallValue));
  sum = satAdd(sum, fee<Family>(F::GasCall));
  sum = satAdd(sum, p.gasCallEIP2929 ? p.gasCallEIP2929() : 0);
  if (sum > p.gasLeft) return EvmResult<GasInt>::err(EvmErrorCode::OutOfGas);
  return EvmResult<GasInt>::ok(sum);
}

// Second step: adds the delegation and new-account costs to `gasCost1`, then decides how much gas
// the callee gets. `gasLeft` must be the amount before `gasCost1` is deducted, because the running
// total that includes it is compared with it.
template <Fam Family>
EvmResult<CallGas> gasCall2(const GasParamsCall2& p) {
  using R = EvmResult<CallGas>;
  GasInt t = satAdd(p.gasCost1, p.gasCallDelegate ? p.gasCallDelegate() : 0);
  if (t > p.gasLeft) return R::err(EvmErrorCode::OutOfGas);

  // Amsterdam adds no new-account cost here and does not call `isNewAccount` at all.
  if (p.kind == Op::Call && Family != Fam::Amsterdam) {
    const bool isNew = p.isNewAccount ? p.isNewAccount() : false;
    // Before Spurious a call to a new account pays even without value; from then on it must also
    // transfer value.
    const bool charged = atLeast(Family, Fam::Spurious) ? (isNew && p.nonZeroVal) : isNew;
    if (charged) {
      t = satAdd(t, fee<Family>(F::GasNewAccount));
      if (t > p.gasLeft) return R::err(EvmErrorCode::OutOfGas);
    }
  }

  const bool fits64 = (p.contractGas.limbs[1] | p.contractGas.limbs[2] | p.contractGas.limbs[3]) == 0;
  GasInt childGas;
  if constexpr (!atLeast(Family, Fam::Tangerine)) {
    // These families take the requested gas literally, so an operand wider than 64 bits cannot be
    // granted and is an error. From Tangerine on it is merely capped.
    if (!fits64) return R::err(EvmErrorCode::GasIntOverflow);
    childGas = p.contractGas.limbs[0];
  } else {
    // All but one 64th of what is left (EIP-150).
    const GasInt available = p.gasLeft - t;
    // The checks above guarantee `t <= gasLeft`, so `available` cannot wrap. With 6400 available
    // the cap is 6300: a request for 1000 gets 1000, a request for 10000 gets 6300.
    const GasInt cap = available - available / 64;
    childGas = (fits64 && p.contractGas.limbs[0] < cap) ? p.contractGas.limbs[0] : cap;
  }
  GasInt total;
  // Can only trigger for families before Tangerine; with the cap, the sum stays within `gasLeft`.
  if (__builtin_add_overflow(t, childGas, &total)) return R::err(EvmErrorCode::GasIntOverflow);
  // Added after `total` is fixed, so the callee receives 2300 more than the caller is charged for
  // in `total`.
  if (p.nonZeroVal && paysValue(p.kind)) childGas += fee<Family>(F::GasCallStipend);
  return R::ok(CallGas{total, childGas});
}

// ---- SELFDESTRUCT ---------------------------------------------------------------------------------

template <Fam Family>
GasInt gasSelfDestruct(bool condition) noexcept {
  if constexpr (!atLeast(Family, Fam::Tangerine)) {
    return 0;
  } else if constexpr (Family == Fam::Amsterdam) {
    // Literal amounts, since the Amsterdam fee row still holds 25000 for GasNewAccount and the
    // formula below would give 30000.
    return condition ? 14000 : 5000;
  } else {
    return fee<Family>(F::GasSelfDestruct) + (condition ? fee<Family>(F::GasNewAccount) : 0);
  }
}

// ---- SSTORE ---------------------------------------------------------------------------------------

namespace {

// SSTORE prices that depend on a slot's original, current and new value. The refunds are signed
// because `clear` is also applied negatively. In each filled row `restoreSet` is `set - dirty` and
// `restoreReset` is `reset - dirty`, e.g. 20000 - 800 = 19200 for Istanbul; keep this when
// changing a price.
struct NetMetering {
  GasInt noop, set, reset, dirty;
  int64_t clear, restoreSet, restoreReset;
  GasInt stateGas;  // state gas of a new slot (0 before Amsterdam)
};

constexpr NetMetering netMetering(Fam f) noexcept {
  switch (f) {
    case Fam::Constantinople: return {200, 20000, 5000, 200, 15000, 19800, 4800, 0};
    case Fam::Istanbul: return {800, 20000, 5000, 800, 15000, 19200, 4200, 0};
    case Fam::Berlin: return {100, 20000, 2900, 100, 15000, 19900, 2800, 0};
    case Fam::London:
    case Fam::Shanghai: return {100, 20000, 2900, 100, 4800, 19900, 2800, 0};
    case Fam::Amsterdam: return {0, 10000, 10000, 0, 11616, 10000, 10000, 97920};
    // Older families have no net metering, and `gasSstore` does not look them up.
    default: return {};
  }
}

}  // namespace

template <Fam Family>
SStoreGasResult gasSstore(const UInt256& value, const GasParamsSs& p) noexcept {
  SStoreGasResult r;
  const bool valueZero = uint256::isZero(value);
  // Looks only at the current and new value. Writing zero over zero still costs GasSreset.
  // Petersburg belongs to the Spurious family, so it takes this path too.
  if constexpr (!atLeast(Family, Fam::Constantinople)) {
    const bool currentZero = uint256::isZero(p.currentValue);
    r.gasCost = (currentZero && !valueZero) ? fee<Family>(F::GasSset) : fee<Family>(F::GasSreset);
    if (!currentZero && valueZero) r.gasRefund = static_cast<int64_t>(fee<Family>(F::RefundSclear));
    return r;
  } else {
    constexpr NetMetering k = netMetering(Family);
    // Must come first: the cases below assume that the write really changes the slot.
    if (value == p.currentValue) {
      r.gasCost = k.noop;
      return r;
    }
    const bool originalZero = uint256::isZero(p.originalValue);
    if (p.originalValue == p.currentValue) {  // clean slot
      if (originalZero) {
        r.gasCost = k.set;
        r.stateGas = k.stateGas;
      } else {
        r.gasCost = k.reset;
        if (valueZero) r.gasRefund = k.clear;
      }
      return r;
    }
    // The slot was already changed, so only `dirty` is charged and earlier refunds are corrected.
    // Berlin example with original 5, current 0, new 5: cost 100, refund -15000 + 2800 = -12200.
    r.gasCost = k.dirty;  // dirty slot
    if (!originalZero) {
      if (uint256::isZero(p.currentValue)) {
        // Takes back the refund given when the slot was cleared, as it is no longer going to stay
        // empty.
        r.gasRefund = -k.clear;
      } else if (valueZero) {
        r.gasRefund = k.clear;
      }
    }
    if (value == p.originalValue) {
      if (originalZero) {
        // Adds rather than assigns, in step with the branch below, where a clearing refund or its
        // withdrawal may already be set. Back to an original zero, Berlin refunds 19900; Amsterdam
        // refunds 10000 and credits 97920 of state gas.
        r.gasRefund += k.restoreSet;
        r.creditStateGas = k.stateGas;
      } else {
        r.gasRefund += k.restoreReset;
      }
    }
    return r;
  }
}

// ---- tables -----------------------------------------------------------------------------------------

namespace {

// Opcodes not assigned below keep the default GckInvalidOp entry.
template <Fam Family>
GasCosts buildTable() {
  GasCosts t;
  auto fixed = [](GasFeeKind k) { return GasCost::fixed(fee<Family>(k)); };
  // A zero fee means that the handler charges the whole cost itself. SLOAD, for example, is a
  // fixed 800 in the Istanbul table and GckLater from Berlin on.
  auto fixedOrLater = [](GasFeeKind k) {
    const GasInt v = fee<Family>(k);
    return v == 0 ? GasCost::later() : GasCost::fixed(v);
  };
  // Both ends are included, and all opcode bytes between them are overwritten, so an exception
  // inside a range has to be assigned after it.
  auto range = [&](Op first, Op last, GasCost c) {
    for (unsigned b = static_cast<uint8_t>(first); b <= static_cast<uint8_t>(last); ++b) t.entries[b] = c;
  };

  t[Op::Stop] = fixed(F::GasZero);
  t[Op::Add] = fixed(F::GasVeryLow);
  t[Op::Sub] = fixed(F::GasVeryLow);
  for (Op op : {Op::Mul, Op::Div, Op::Sdiv, Op::Mod, Op::Smod, Op::SignExtend}) t[op] = fixed(F::GasLow);
  t[Op::Addmod] = fixed(F::GasMid);
  t[Op::Mulmod] = fixed(F::GasMid);
  t[Op::Exp] = GasCost::dynamic(&gasExp<Family>);
  range(Op::Lt, Op::Sar, fixed(F::GasVeryLow));
  t[Op::Clz] = fixed(F::GasLow);
  t[Op::Sha3] = GasCost::memExpansion(&gasSha3<Family>);
  for (Op op : {Op::Address, Op::Origin, Op::Caller, Op::CallValue, Op::CallDataSize, Op::CodeSize, Op::GasPrice,
                Op::ReturnDataSize})
    t[op] = fixed(F::GasBase);
  t[Op::Balance] = fixedOrLater(F::GasBalance);
  t[Op::CallDataLoad] = fixed(F::GasVeryLow);
  for (Op op : {Op::CallDataCopy, Op::CodeCopy, Op::ReturnDataCopy, Op::Mcopy})
    t[op] = GasCost::memExpansion(&gasCopy<Family>);
  t[Op::ExtCodeSize] = fixedOrLater(F::GasExtCode);
  t[Op::ExtCodeCopy] = GasCost::memExpansion(&gasExtCodeCopy<Family>);
  t[Op::ExtCodeHash] = fixedOrLater(F::GasExtCodeHash);
  t[Op::Blockhash] = fixed(F::GasBlockhash);
  range(Op::Coinbase, Op::ChainIdOp, fixed(F::GasBase));
  t[Op::SelfBalance] = fixed(F::GasLow);
  t[Op::BaseFee] = fixed(F::GasBase);
  t[Op::BlobHash] = fixed(F::GasVeryLow);
  t[Op::BlobBaseFee] = fixed(F::GasBase);
  t[Op::SlotNum] = fixed(F::GasBase);
  t[Op::Pop] = fixed(F::GasBase);
  for (Op op : {Op::Mload, Op::Mstore, Op::Mstore8}) t[op] = GasCost::memExpansion(&gasLoadStore<Family>);
  t[Op::Sload] = fixedOrLater(F::GasSload);
  t[Op::Sstore] = GasCost::sstore(&gasSstore<Family>);
  t[Op::Jump] = fixed(F::GasMid);
  t[Op::JumpI] = fixed(F::GasHigh);
  for (Op op : {Op::Pc, Op::Msize, Op::Gas}) t[op] = fixed(F::GasBase);
  t[Op::JumpDest] = fixed(F::GasJumpDest);
  t[Op::Tload] = fixed(F::GasWarmStorageRead);
  t[Op::Tstore] = fixed(F::GasWarmStorageRead);
  t[Op::Push0] = fixed(F::GasBase);
  range(Op::Push1, Op::Swap16, fixed(F::GasVeryLow));
  t[Op::Log0] = GasCost::memExpansion(&gasLog<Family, 0>);
  t[Op::Log1] = GasCost::memExpansion(&gasLog<Family, 1>);
  t[Op::Log2] = GasCost::memExpansion(&gasLog<Family, 2>);
  t[Op::Log3] = GasCost::memExpansion(&gasLog<Family, 3>);
  t[Op::Log4] = GasCost::memExpansion(&gasLog<Family, 4>);
  range(Op::DupN, Op::Exchange, fixed(F::GasVeryLow));
  t[Op::Create] = GasCost::create(&gasCreate<Family>);
  // The four call opcodes share one pair of procedures, which tell them apart by `kind` in their
  // parameters.
  const GasCost call = GasCost::handleCall(&gasCall1<Family>, &gasCall2<Family>);
  for (Op op : {Op::Call, Op::CallCode, Op::DelegateCall, Op::StaticCall}) t[op] = call;
  t[Op::Return] = GasCost::memExpansion(&gasHalt<Family>);
  t[Op::Revert] = GasCost::memExpansion(&gasHalt<Family>);
  t[Op::Create2] = GasCost::memExpansion(&gasCreate2<Family>);
  // A fixed cost of 0, not GckInvalidOp, so reading `cost()` of this entry is no defect.
  t[Op::Invalid] = fixed(F::GasZero);
  t[Op::SelfDestruct] = GasCost::suicide(&gasSelfDestruct<Family>);
  return t;
}

// Listed in GasFamily order because `gasCostsOf` indexes by the enum value. A missing last entry
// would still compile and leave a table of GckInvalidOp entries.
struct AllTables {
  std::array<GasCosts, gasFamilyCount> tables{
      buildTable<Fam::Base>(),     buildTable<Fam::Homestead>(), buildTable<Fam::Tangerine>(),
      buildTable<Fam::Spurious>(), buildTable<Fam::Constantinople>(), buildTable<Fam::Istanbul>(),
      buildTable<Fam::Berlin>(),   buildTable<Fam::London>(),    buildTable<Fam::Shanghai>(),
      buildTable<Fam::Amsterdam>()};
};

const AllTables& allTables() noexcept {
  // A function-local static: built once on first use, also under concurrent calls, and independent
  // of the initialization order of other globals.
  static const AllTables t;
  return t;
}

}  // namespace

const GasCosts& gasCostsOf(GasFamily family) noexcept { return allTables().tables[static_cast<size_t>(family)]; }

// Copies all 256 entries of 24 bytes; `gasCostsOf` gives a reference instead. Forks of one family
// get equal tables, as Cancun and Osaka do.
GasCosts forkToSchedule(EVMFork fork) noexcept { return gasCostsOf(gasFamilyOf(fork)); }

// The header only declares these templates, so other translation units link against the instances
// made here. A new family needs a line below, an entry in `AllTables` and a larger
// `gasFamilyCount`. `gasExp` is absent because the header defines it.
#define SVP_GAS_FAMILY(Family)                                                                         \
  template GasInt gasSha3<Family>(GasNatural, GasNatural, GasNatural) noexcept;                        \
  template GasInt gasCopy<Family>(GasNatural, GasNatural, GasNatural) noexcept;                        \
  template GasInt gasExtCodeCopy<Family>(GasNatural, GasNatural, GasNatural) noexcept;                 \
  template GasInt gasLoadStore<Family>(GasNatural, GasNatural, GasNatural) noexcept;                   \
  template GasInt gasLog<Family, 0>(GasNatural, GasNatural, GasNatural) noexcept;                      \
  template GasInt gasLog<Family, 1>(GasNatural, GasNatural, GasNatural) noexcept;                      \
  template GasInt gasLog<Family, 2>(GasNatural, GasNatural, GasNatural) noexcept;                      \
  template GasInt gasLog<Family, 3>(GasNatural, GasNatural, GasNatural) noexcept;                      \
  template GasInt gasLog<Family, 4>(GasNatural, GasNatural, GasNatural) noexcept;                      \
  template GasInt gasHalt<Family>(GasNatural, GasNatural, GasNatural) noexcept;                        \
  template GasInt gasCreate2<Family>(GasNatural, GasNatural, GasNatural) noexcept;                     \
  template GasInt gasCreate<Family>(bool, const GasParamsCr&) noexcept;                                \
  template EvmResult<GasInt> gasCall1<Family>(const GasParamsCall1&);                                  \
  template EvmResult<CallGas> gasCall2<Family>(const GasParamsCall2&);                                 \
  template GasInt gasSelfDestruct<Family>(bool) noexcept;                                              \
  template SStoreGasResult gasSstore<Family>(const UInt256&, const GasParamsSs&) noexcept;

SVP_GAS_FAMILY(Fam::Base)
SVP_GAS_FAMILY(Fam::Homestead)
SVP_GAS_FAMILY(Fam::Tangerine)
SVP_GAS_FAMILY(Fam::Spurious)
SVP_GAS_FAMILY(Fam::Constantinople)
SVP_GAS_FAMILY(Fam::Istanbul)
SVP_GAS_FAMILY(Fam::Berlin)
SVP_GAS_FAMILY(Fam::London)
SVP_GAS_FAMILY(Fam::Shanghai)
SVP_GAS_FAMILY(Fam::Amsterdam)
#undef SVP_GAS_FAMILY

}  // namespace execution_chain

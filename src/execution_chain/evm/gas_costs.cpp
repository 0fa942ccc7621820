/*
 * Computes the operand-dependent gas costs, as templates that read their prices from the fee row
 * of their family, so one body serves several forks and `if constexpr` picks the rules that
 * differ. The procedures hold no state and deduct nothing: they return a cost, or an error for
 * calls, and the caller charges it. A call is priced in two stages, with the result of gasCall1
 * passed into gasCall2. SSTORE takes its prices from a small set of constants derived per family.
 * The instantiations at the end make the bodies available to the tables in the header.
 */
#include "execution_chain/evm/gas_costs.hpp"

#include <iterator>
#include <limits>
#include <string>

#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"

namespace execution_chain {

namespace {

using Fam = GasFamily;

using gas_detail::kMax;
using gas_detail::satAdd;
using gas_detail::satMul;
using gas_detail::words;

// The fee row a family's procedures take their costs from.
template <Fam Family>
constexpr const GasFeeRow& fees = feesOf(feeForkOf(Family));

// Relies on GasFamily being declared from the oldest rules to the newest.
constexpr bool atLeast(Fam a, Fam b) noexcept { return static_cast<uint8_t>(a) >= static_cast<uint8_t>(b); }

}  // namespace

std::string_view gasCostKindName(GasCostKind k) noexcept {
  // Indexed by the enum's ordinal, so the names must keep the order of GasCostKind; a value past
  // the end gives "?".
  static constexpr std::string_view names[] = {"GckInvalidOp", "GckFixed", "GckDynamic", "GckMemExpansion", "GckCreate",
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
  // Hashing 33 bytes at offset 0 of empty memory covers two words: 30 + 6 * 2 for the hash and 3 *
  // 2 for the growth, 48 in all.
  return satAdd(satAdd(fees<Family>.GasSha3, satMul(fees<Family>.GasSha3Word, words(memLength))),
                memoryExpansionGas(currentMemSize, memOffset, memLength));
}

template <Fam Family>
GasInt gasCopy(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept {
  // The copied words are paid even when memory does not grow: 64 bytes into memory already large
  // enough cost 3 + 3 * 2 = 9.
  return satAdd(satAdd(fees<Family>.GasVeryLow, satMul(fees<Family>.GasCopy, words(memLength))),
                memoryExpansionGas(currentMemSize, memOffset, memLength));
}

template <Fam Family>
GasInt gasExtCodeCopy(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept {
  // From Berlin on the base fee here is 0, which leaves only the copy and the memory growth.
  return satAdd(satAdd(fees<Family>.GasExtCode, satMul(fees<Family>.GasCopy, words(memLength))),
                memoryExpansionGas(currentMemSize, memOffset, memLength));
}

template <Fam Family>
GasInt gasLoadStore(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept {
  return satAdd(fees<Family>.GasVeryLow, memoryExpansionGas(currentMemSize, memOffset, memLength));
}

template <Fam Family, int Topics>
GasInt gasLog(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept {
  // Plain arithmetic is enough here: with four topics the base is 375 + 4 * 375 = 1875.
  const GasInt base = fees<Family>.GasLog + fees<Family>.GasLogTopic * Topics;
  // A negative length counts as 0; cast directly, it would become a huge unsigned size.
  const GasInt data = satMul(fees<Family>.GasLogData, memLength < 0 ? 0 : static_cast<GasInt>(memLength));
  return satAdd(satAdd(base, data), memoryExpansionGas(currentMemSize, memOffset, memLength));
}

template <Fam Family>
GasInt gasHalt(GasNatural currentMemSize, GasNatural memOffset, GasNatural memLength) noexcept {
  return memoryExpansionGas(currentMemSize, memOffset, memLength);
}

template <Fam Family>
GasInt gasCreate2(GasNatural, GasNatural, GasNatural memLength) noexcept {
  // Prices only the hashing of the init code; the creation fee and the memory growth are in
  // gasCreate.
  return satMul(fees<Family>.GasSha3Word, words(memLength));
}

template <Fam Family>
GasInt gasCreate(bool depositGas, const GasParamsCr& p) noexcept {
  // One procedure serves two moments: with depositGas it prices the returned code by the byte,
  // otherwise the init code by the word plus memory growth. In Shanghai, 64 bytes of init code in
  // empty memory cost 32000 + 2 * 2 + 6 = 32010.
  if (depositGas) {
    return satMul(fees<Family>.GasCodeDeposit, p.memLength < 0 ? 0 : static_cast<GasInt>(p.memLength));
  }
  return satAdd(satAdd(fees<Family>.GasCreate, satMul(fees<Family>.GasInitcodeWord, words(p.memLength))),
                memoryExpansionGas(p.currentMemSize, p.memOffset, p.memLength));
}

// ---- calls ----------------------------------------------------------------------------------

namespace {
// For the other call kinds a set nonZeroVal is ignored, both for the surcharge and for the
// stipend.
constexpr bool paysValue(Op kind) noexcept { return kind == Op::Call || kind == Op::CallCode; }
}  // namespace

template <Fam Family>
EvmResult<GasInt> gasCall1(const GasParamsCall1& p) {
  // First stage: everything known before the target is examined for a delegation or for being new.
  // An unset surcharge closure counts as 0.
  GasInt sum = memoryExpansionGas(p.currentMemSize, p.memOffset, p.memLength);
  if (p.nonZeroVal && paysValue(p.kind)) sum = satAdd(sum, fees<Family>.GasCallValue);
  sum = satAdd(sum, fees<Family>.GasCall);
  sum = satAdd(sum, p.gasCallEIP2929 ? p.gasCallEIP2929() : 0);
  if (sum > p.gasLeft) return EvmResult<GasInt>::err(EvmErrorCode::OutOfGas);
  return EvmResult<GasInt>::ok(sum);
}

template <Fam Family>
EvmResult<CallGas> gasCall2(const GasParamsCall2& p) {
  using R = EvmResult<CallGas>;
  // Continues from the first stage's sum, so gasLeft must be the gas before that sum was taken,
  // and totalCost already contains it. Failing here avoids calling isNewAccount for a call that
  // cannot be paid.
  GasInt t = satAdd(p.gasCost1, p.gasCallDelegate ? p.gasCallDelegate() : 0);
  if (t > p.gasLeft) return R::err(EvmErrorCode::OutOfGas);

  if (p.kind == Op::Call && Family != Fam::Amsterdam) {
    const bool isNew = p.isNewAccount ? p.isNewAccount() : false;
    // Before Spurious a call to a new account pays even without value; from then on only a value
    // transfer does.
    const bool charged = atLeast(Family, Fam::Spurious) ? (isNew && p.nonZeroVal) : isNew;
    if (charged) {
      t = satAdd(t, fees<Family>.GasNewAccount);
      if (t > p.gasLeft) return R::err(EvmErrorCode::OutOfGas);
    }
  }

  // The gas operand is a full 256-bit word; it fits GasInt only if its upper three limbs are zero.
  const bool fits64 = (p.contractGas.limbs[1] | p.contractGas.limbs[2] | p.contractGas.limbs[3]) == 0;
  GasInt childGas;
  if constexpr (!atLeast(Family, Fam::Tangerine)) {
    // The requested gas is taken as it stands, with no cap, so a total above gasLeft can still be
    // returned as ok.
    if (!fits64) return R::err(EvmErrorCode::GasIntOverflow);
    childGas = p.contractGas.limbs[0];
  } else {
    // All but one 64th of what is left (EIP-150).
    const GasInt available = p.gasLeft - t;
    // The subtraction above cannot wrap, since t was checked against gasLeft after each addition.
    // With 6400 left the cap is 6400 - 100 = 6300; a larger request, even one past 64 bits, is
    // lowered to the cap and does not fail.
    const GasInt cap = available - available / 64;
    childGas = (fits64 && p.contractGas.limbs[0] < cap) ? p.contractGas.limbs[0] : cap;
  }
  GasInt total;
  // Can overflow only before Tangerine; later the cap keeps the sum within gasLeft.
  if (__builtin_add_overflow(t, childGas, &total)) return R::err(EvmErrorCode::GasIntOverflow);
  // Added after the total, so the child gets the stipend without the caller paying it in childGas.
  // In Tangerine, sending value to an existing account and asking for 1000 gas gives a total of
  // 700 + 9000 + 1000 = 10700 and a child gas of 3300.
  if (p.nonZeroVal && paysValue(p.kind)) childGas += fees<Family>.GasCallStipend;
  return R::ok(CallGas{total, childGas});
}

// ---- SELFDESTRUCT ---------------------------------------------------------------------------------

template <Fam Family>
GasInt gasSelfDestruct(bool condition) noexcept {
  if constexpr (!atLeast(Family, Fam::Tangerine)) {
    return 0;
  } else if constexpr (Family == Fam::Amsterdam) {
    // A new beneficiary's leaf is written here; the state it adds is
    // charged apart, in state gas.
    return fees<Family>.GasSelfDestruct + (condition ? fees<Family>.GasAccountWrite : 0);
  } else {
    // With the condition true this is 5000 + 25000 = 30000 from Tangerine on.
    return fees<Family>.GasSelfDestruct + (condition ? fees<Family>.GasNewAccount : 0);
  }
}

// ---- SSTORE ---------------------------------------------------------------------------------------

namespace {

// Prices of the cases gasSstore tells apart. Refunds are signed because a later write may have to
// take one back.
struct NetMetering {
  GasInt noop, set, reset, dirty;
  int64_t clear, restoreSet, restoreReset;
  GasInt stateGas;  // state gas of a new slot (0 before Amsterdam)
};

// The constants of net metering (EIP-1283, EIP-2200), from the family's fees.
template <Fam Family>
constexpr NetMetering netMetering() noexcept {
  constexpr const GasFeeRow& f = fees<Family>;
  auto refund = [](GasInt g) { return static_cast<int64_t>(g); };
  if constexpr (Family == Fam::Amsterdam) {
    // EIP-8038: a write that moves a slot away from its value at the start
    // of the transaction pays the write, and one that moves it back gets the
    // write back; the handler charges every access, warm or cold, itself.
    return {0,
            f.GasStorageWrite,
            f.GasStorageWrite,
            0,
            refund(f.RefundSclear),
            refund(f.GasStorageWrite),
            refund(f.GasStorageWrite),
            f.StateGasStorageSet};
  } else {
    // The price of looking at the slot, paid by a write that changes
    // nothing or finds the slot dirty: a warm read from Berlin on, where the
    // handler adds the cold surcharge, which the reset price leaves out.
    constexpr GasInt read = atLeast(Family, Fam::Berlin) ? f.GasWarmStorageRead : f.GasSload;
    // The cold price is 0 before Berlin, so reset stays 5000 there; from Berlin on it is 5000 -
    // 2100 = 2900. Restoring a slot then refunds 20000 - 100 = 19900 or 2900 - 100 = 2800, all but
    // the read that the dirty write pays.
    constexpr GasInt reset = f.GasSreset - f.GasColdSload;
    return {read, f.GasSset, reset, read, refund(f.RefundSclear), refund(f.GasSset - read), refund(reset - read), 0};
  }
}

}  // namespace

template <Fam Family>
SStoreGasResult gasSstore(const UInt256& value, const GasParamsSs& p) noexcept {
  SStoreGasResult r;
  const bool valueZero = uint256::isZero(value);
  // Petersburg belongs to the Spurious family, so it takes this older rule too, which looks only
  // at the current and the new value.
  if constexpr (!atLeast(Family, Fam::Constantinople)) {
    const bool currentZero = uint256::isZero(p.currentValue);
    r.gasCost = (currentZero && !valueZero) ? fees<Family>.GasSset : fees<Family>.GasSreset;
    if (!currentZero && valueZero) r.gasRefund = static_cast<int64_t>(fees<Family>.RefundSclear);
    return r;
  } else {
    constexpr NetMetering k = netMetering<Family>();
    // Must come first: the cases below rely on the new value differing from the current one.
    if (value == p.currentValue) {
      r.gasCost = k.noop;
      return r;
    }
    const bool originalZero = uint256::isZero(p.originalValue);
    if (p.originalValue == p.currentValue) {  // clean slot
      // The current value is zero too, so the new one is nonzero and the write creates a slot.
      if (originalZero) {
        r.gasCost = k.set;
        r.stateGas = k.stateGas;
      } else {
        r.gasCost = k.reset;
        if (valueZero) r.gasRefund = k.clear;
      }
      return r;
    }
    r.gasCost = k.dirty;  // dirty slot
    if (!originalZero) {
      // An earlier write in the transaction cleared the slot and earned the refund; the slot is
      // now filled again, so the refund is withdrawn.
      if (uint256::isZero(p.currentValue)) {
        r.gasRefund = -k.clear;
      } else if (valueZero) {
        r.gasRefund = k.clear;
      }
    }
    // Adds to the clearing refund set above. In London a slot going 1, 0, 1 first costs 2900 and
    // refunds 4800, then costs 100 and refunds -4800 + 2800 = -2000, which leaves 2800 in total.
    if (value == p.originalValue) {
      if (originalZero) {
        r.gasRefund += k.restoreSet;
        // Gives back the state gas charged when the slot was first filled, 64 * 1530 = 97920 in
        // Amsterdam and 0 in earlier families.
        r.creditStateGas = k.stateGas;
      } else {
        r.gasRefund += k.restoreReset;
      }
    }
    return r;
  }
}

// The header only declares these templates but its tables take their addresses, so every family
// needs its instantiation here or the link fails. A new procedure needs a line in the macro, and a
// new family a line below it.
#define SVP_GAS_FAMILY(Family)                                                         \
  template GasInt gasSha3<Family>(GasNatural, GasNatural, GasNatural) noexcept;        \
  template GasInt gasCopy<Family>(GasNatural, GasNatural, GasNatural) noexcept;        \
  template GasInt gasExtCodeCopy<Family>(GasNatural, GasNatural, GasNatural) noexcept; \
  template GasInt gasLoadStore<Family>(GasNatural, GasNatural, GasNatural) noexcept;   \
  template GasInt gasLog<Family, 0>(GasNatural, GasNatural, GasNatural) noexcept;      \
  template GasInt gasLog<Family, 1>(GasNatural, GasNatural, GasNatural) noexcept;      \
  template GasInt gasLog<Family, 2>(GasNatural, GasNatural, GasNatural) noexcept;      \
  template GasInt gasLog<Family, 3>(GasNatural, GasNatural, GasNatural) noexcept;      \
  template GasInt gasLog<Family, 4>(GasNatural, GasNatural, GasNatural) noexcept;      \
  template GasInt gasHalt<Family>(GasNatural, GasNatural, GasNatural) noexcept;        \
  template GasInt gasCreate2<Family>(GasNatural, GasNatural, GasNatural) noexcept;     \
  template GasInt gasCreate<Family>(bool, const GasParamsCr&) noexcept;                \
  template EvmResult<GasInt> gasCall1<Family>(const GasParamsCall1&);                  \
  template EvmResult<CallGas> gasCall2<Family>(const GasParamsCall2&);                 \
  template GasInt gasSelfDestruct<Family>(bool) noexcept;                              \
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

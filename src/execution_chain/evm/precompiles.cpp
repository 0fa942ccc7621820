/*
 * Maps addresses to precompiled contracts by fork, and runs one of them on a call frame.
 * execPrecompile finds the contract from the frame's code address, dispatch selects its procedure
 * and price, and the helpers either do the work here or pass it to the precompile namespace. Gas
 * is taken before the main work, so a frame that cannot pay does none of it. The procedures report
 * an error code, and execPrecompile alone turns it into a frame error, depending on fork and
 * contract.
 */
#include "execution_chain/evm/precompiles.hpp"

#include <cstring>
#include <string>

#include "curves/kzg.hpp"
#include "execution_chain/evm/computation.hpp"
#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"
#include "execution_chain/evm/precompile/precompile_impls.hpp"
#include "execution_chain/evm/run_watch.hpp"
#include "execution_chain/evm/state.hpp"
#include "hashes/ripemd.hpp"
#include "hashes/sha2.hpp"

namespace execution_chain {

results::Opt<Precompiles> getPrecompile(EVMFork fork, const Address& address) noexcept {
  // The first 18 bytes are zero: two words and a half word.
  uint64_t w0, w1;
  uint16_t w2;
  std::memcpy(&w0, address.data.data(), 8);
  std::memcpy(&w1, address.data.data() + 8, 8);
  std::memcpy(&w2, address.data.data() + 16, 2);
  if ((w0 | w1 | w2) != 0) return results::none();
  const unsigned key = static_cast<unsigned>(address[18]) << 8 | address[19];
  if (key > 256) return results::none();
  const uint8_t number = precompileForKey[key];
  // Table values are one-based, with 0 for no contract, and the fork's highest contract bounds the
  // rest.
  if (number == 0 || number - 1 > getMaxPrecompile(fork)) return results::none();
  return results::ok(static_cast<Precompiles>(number - 1));
}

Address precompileAddress(Precompiles p) noexcept {
  Address a;
  // The key is the enumerator plus one, except for P256Verify, whose 0x100 puts 1 in byte 18 and 0
  // in byte 19.
  const unsigned key = p == Precompiles::P256Verify ? 0x100u : static_cast<unsigned>(p) + 1;
  a[18] = static_cast<uint8_t>(key >> 8);
  a[19] = static_cast<uint8_t>(key);
  return a;
}

}  // namespace execution_chain

namespace execution_chain {

namespace {

using precompile::chargeGas;

EvmResultVoid failWith(EvmErrorCode code) noexcept { return EvmResultVoid::err(code); }

GasInt words(const Computation& c) noexcept { return static_cast<GasInt>(utils_numeric::wordCount(c.msg->dataLen)); }

EvmResultVoid runSha256(Computation& c) {
  if (auto r = chargeGas(c, 60 + 12 * words(c)); r.isErr()) return r;
  const auto d = hashes::sha256::digest(c.msg->data());
  c.output.assign(d.data.begin(), d.data.end());
  return EvmResultVoid::ok();
}

EvmResultVoid runRipemd160(Computation& c) {
  if (auto r = chargeGas(c, 600 + 120 * words(c)); r.isErr()) return r;
  const auto d = hashes::ripemd160::digest(c.msg->data());
  c.output.assign(32, 0);
  std::memcpy(c.output.data() + 12, d.data.data(), 20);
  return EvmResultVoid::ok();
}

EvmResultVoid runIdentity(Computation& c) {
  if (auto r = chargeGas(c, 15 + 3 * words(c)); r.isErr()) return r;
  const auto in = c.msg->data();
  c.output.assign(in.begin(), in.end());
  return EvmResultVoid::ok();
}

EvmResultVoid runBlake2bf(Computation& c) {
  const auto in = c.msg->data();
  if (in.size() == 213) {
    // One gas per round, from the same big-endian count blake2b_F reads: first bytes 0, 0, 1, 0
    // cost 256. Input of another length is charged nothing here and refused below.
    const GasInt rounds =
        static_cast<GasInt>(in[0]) << 24 | static_cast<GasInt>(in[1]) << 16 | static_cast<GasInt>(in[2]) << 8 | in[3];
    if (auto r = chargeGas(c, rounds); r.isErr()) return r;
  }
  c.output.assign(64, 0);
  if (in.size() != 213 ||
      !precompile::blake2b_F(std::span<const uint8_t, 213>(in.data(), 213), std::span<uint8_t, 64>(c.output))) {
    // blake2b_F needs its 64 bytes allocated beforehand, so a refusal has to clear them again or
    // the failed frame would keep zeros as output.
    c.output.clear();
    return failWith(EvmErrorCode::PrcInvalidParam);
  }
  return EvmResultVoid::ok();
}

EvmResultVoid runPointEvaluation(Computation& c) {
  if (auto r = chargeGas(c, 50000); r.isErr()) return r;
  auto res = curves::kzg::pointEvaluation(c.msg->data());
  if (res.isErr()) return failWith(EvmErrorCode::PrcValidationError);
  c.output = std::move(res).value();
  return EvmResultVoid::ok();
}

EvmResultVoid runP256Verify(Computation& c) {
  if (auto r = chargeGas(c, 6900); r.isErr()) return r;
  const auto in = c.msg->data();
  c.output.clear();
  // A bad signature or length is no error: the call succeeds with empty output and has paid its
  // 6900 gas. The input holds the hash at 0, r and s at 32, and the key at 96.
  if (in.size() == 160 && secp256r1verify::verifyRaw(std::span<const uint8_t, 64>(in.data() + 32, 64),
                                                     std::span<const uint8_t, 32>(in.data(), 32),
                                                     std::span<const uint8_t, 64>(in.data() + 96, 64))) {
    c.output.assign(32, 0);
    c.output[31] = 1;
  }
  return EvmResultVoid::ok();
}

// A fixed charge before the procedure; the length check first when `len`
// names a required size (exact, or a non-zero multiple when `multiple`).
template <class F>
EvmResultVoid checked(Computation& c, int64_t len, bool multiple, GasInt gas, F&& run) {
  // A len of 0 skips the length test, for contracts without one or whose case in dispatch has
  // already made it.
  const int64_t n = c.msg->dataLen;
  if (len > 0 && (multiple ? (n == 0 || n % len != 0) : n != len)) return failWith(EvmErrorCode::PrcInvalidParam);
  if (auto r = chargeGas(c, gas); r.isErr()) return r;
  return run(c);
}

EvmResultVoid dispatch(Computation& c, Precompiles p, EVMFork fork) {
  const bool istanbul = fork >= EVMFork::FkIstanbul;
  switch (p) {
    case Precompiles::EcRecover: return precompile::ecRecover(c);
    case Precompiles::Sha256: return runSha256(c);
    case Precompiles::Ripemd160: return runRipemd160(c);
    case Precompiles::Identity: return runIdentity(c);
    case Precompiles::ModExp: return precompile::modExp(c, fork);
    case Precompiles::Bn256EcAdd: return checked(c, 0, false, istanbul ? 150 : 500, precompile::bn256ecAddImpl);
    case Precompiles::Bn256EcMul: return checked(c, 0, false, istanbul ? 6000 : 40000, precompile::bn256ecMulImpl);
    case Precompiles::Bn256EcPairing: {
      const int64_t n = c.msg->dataLen;
      // Empty input passes, unlike in the BLS pairing, and pays the base price alone. Two pairs
      // (384 bytes) cost 45000 + 68000 = 113000 from Istanbul and 260000 before.
      if (n % 192 != 0) return failWith(EvmErrorCode::PrcInvalidParam);
      const auto k = static_cast<GasInt>(n / 192);
      return checked(c, 0, false, istanbul ? 45000 + 34000 * k : 100000 + 80000 * k, precompile::bn256ecPairingImpl);
    }
    case Precompiles::Blake2bf: return runBlake2bf(c);
    case Precompiles::PointEvaluation: return runPointEvaluation(c);
    case Precompiles::BlsG1Add: return checked(c, 256, false, 375, precompile::blsG1AddImpl);
    case Precompiles::BlsG1MultiExp: return precompile::blsG1MultiExp(c);
    case Precompiles::BlsG2Add: return checked(c, 512, false, 600, precompile::blsG2AddImpl);
    case Precompiles::BlsG2MultiExp: {
      const int64_t n = c.msg->dataLen;
      // Tested before pricing, so that only whole pairs are counted. Three pairs cost 3 * 923 *
      // 22500 / 1000 = 62302 gas, rounded down.
      if (n == 0 || n % 288 != 0) return failWith(EvmErrorCode::PrcInvalidParam);
      const GasInt gas = precompile::calcBlsMultiExpGas(n, 288, 22500, precompile::MSMG2DiscountTable, 524);
      return checked(c, 0, false, gas, precompile::blsG2MultiExpImpl);
    }
    case Precompiles::BlsPairing: {
      const int64_t n = c.msg->dataLen;
      if (n == 0 || n % 384 != 0) return failWith(EvmErrorCode::PrcInvalidParam);
      return checked(c, 0, false, 37700 + 32600 * static_cast<GasInt>(n / 384), precompile::blsPairingImpl);
    }
    case Precompiles::BlsMapG1: return checked(c, 64, false, 5500, precompile::blsMapG1Impl);
    case Precompiles::BlsMapG2: return checked(c, 128, false, 23800, precompile::blsMapG2Impl);
    case Precompiles::P256Verify: return runP256Verify(c);
  }
  // Reached only by a value outside the enumerators handled above.
  return failWith(EvmErrorCode::EvmBug);
}

// Those whose time grows with their input beyond a copy or a hash of it,
// up to seconds within the gas of one call.
bool costly(Precompiles p) noexcept {
  switch (p) {
    case Precompiles::EcRecover:
    case Precompiles::Sha256:
    case Precompiles::Ripemd160:
    case Precompiles::Identity:
    case Precompiles::Bn256EcAdd:
    case Precompiles::BlsG1Add:
    case Precompiles::BlsG2Add:
    case Precompiles::P256Verify: return false;
    // An enumerator not listed above counts as costly, so a new cheap contract has to be added to
    // the list.
    default: return true;
  }
}

}  // namespace

void execPrecompile(Computation& c, Precompiles p, EVMFork fork) {
  // A run stopped by its watch fails here as at a jump.
  if (RunWatch::refusesCostlyPrecompile(costly(p))) [[unlikely]] {
    computation::setError(c, StatusCode::OutOfGas, "OutOfGas", true);
    return;
  }
  const EvmResultVoid r = dispatch(c, p, fork);
  if (r.isOk()) return;
  if (r.error() == EvmErrorCode::OutOfGas) {
    computation::setError(c, StatusCode::OutOfGas, "OutOfGas", true);
  } else if (fork >= EVMFork::FkByzantium && static_cast<uint8_t>(p) >= static_cast<uint8_t>(Precompiles::ModExp)) {
    computation::setError(c, StatusCode::PrecompileFailure, std::string(errorCodeName(r.error())), true);
  }
}

void execPrecompile(Computation& c) {
  // Fork and address both come from the frame. The caller must have established that the address
  // is an active precompile, since the assertion below does not hold for any other.
  const EVMFork fork = c.vmState->fork;
  auto p = getPrecompile(fork, c.msg->codeAddress);
  SVP_ASSERT(p.isOk(), "a precompile frame's address is an active precompile");
  execPrecompile(c, p.value(), fork);
}

}  // namespace execution_chain

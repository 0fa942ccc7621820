// Every precompiled contract on arbitrary input. The first byte picks the
// contract, the second the fork; the rest is the call data. Checks: no
// crash, gas used never above the gas given, a failed frame burns its gas
// (from Byzantium on) and the fixed output sizes hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "execution_chain/evm/precompiles.hpp"

using namespace execution_chain;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto p = static_cast<Precompiles>(data[0] % precompileCount);
  const auto fork = static_cast<EVMFork>(data[1] % (static_cast<unsigned>(EVMFork::FkBogota) + 1));
  auto msg = std::make_shared<Message>();
  msg->gas = 5'000'000;
  msg->dataPtr = data + 2;
  msg->dataLen = static_cast<int64_t>(size - 2);
  auto c = newComputation({.vmState = nullptr, .msg = msg, .code = nullptr});
  execPrecompile(*c, p, fork);
  check(c->gasMeter.executionGasUsed + c->gasMeter.executionGasLeft == msg->gas);
  if (c->error) {
    check(c->error->burnsGas);
    return 0;
  }
  // Before Byzantium a refused input ends successfully with empty output.
  if (fork < EVMFork::FkByzantium && c->output.empty()) return 0;
  const size_t n = c->output.size();
  switch (p) {
    case Precompiles::EcRecover: check(n == 0 || n == 32); break;
    case Precompiles::Sha256:
    case Precompiles::Ripemd160:
    case Precompiles::Bn256EcPairing:
    case Precompiles::BlsPairing: check(n == 32); break;
    case Precompiles::Identity: check(n == size - 2); break;
    case Precompiles::Bn256EcAdd:
    case Precompiles::Bn256EcMul:
    case Precompiles::Blake2bf:
    case Precompiles::PointEvaluation: check(n == 64); break;
    case Precompiles::BlsG1Add:
    case Precompiles::BlsG1MultiExp:
    case Precompiles::BlsMapG1: check(n == 128); break;
    case Precompiles::BlsG2Add:
    case Precompiles::BlsG2MultiExp:
    case Precompiles::BlsMapG2: check(n == 256); break;
    case Precompiles::P256Verify: check(n == 0 || n == 32); break;
    case Precompiles::ModExp: break;
  }
  return 0;
}

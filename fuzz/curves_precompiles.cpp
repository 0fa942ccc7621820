// Fuzz target: the input parsers of the curve precompiles (EIP-196/197,
// EIP-2537, EIP-4844 point evaluation). The first byte picks the operation;
// every input must end in an output of the right size or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "curves/bn254.hpp"
#include "curves/eip2537.hpp"
#include "curves/kzg.hpp"

namespace {
template <class R>
void expectSize(const R& r, size_t n) {
  if (r.isOk() && r.value().size() != n) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;  // bounded so one run stays quick
  std::span<const uint8_t> in(data + 1, size - 1);
  using namespace curves;
  switch (data[0] % 11) {
    case 0: expectSize(bn254::add(in), 64); break;
    case 1: expectSize(bn254::scalarMul(in), 64); break;
    case 2: expectSize(bn254::pairingCheck(in), 32); break;
    case 3: expectSize(eip2537::g1Add(in), 128); break;
    case 4: expectSize(eip2537::g2Add(in), 256); break;
    case 5: expectSize(eip2537::g1Msm(in), 128); break;
    case 6: expectSize(eip2537::g2Msm(in), 256); break;
    case 7: expectSize(eip2537::pairingCheck(in), 32); break;
    case 8: expectSize(eip2537::mapFpToG1(in), 128); break;
    case 9: expectSize(eip2537::mapFp2ToG2(in), 256); break;
    case 10: expectSize(kzg::pointEvaluation(in), 64); break;
  }
  return 0;
}

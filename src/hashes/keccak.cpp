#include "hashes/keccak.hpp"

#include <bit>

#include "hashes/cpufeatures.hpp"

namespace hashes {

static_assert(std::endian::native == std::endian::little, "lanes are read as little-endian words");

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000, 0x000000000000808B,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008A, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000A, 0x000000008000808B, 0x800000000000008B, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

// Lane a<x><y> is word x + 5y. One round is theta, then rho and pi folded
// into the loads of chi's inputs, then chi and iota.
struct State {
  uint64_t lane[25];
};
static_assert(sizeof(State) == 200);

#define SVP_KECCAK_FN permuteGeneric
#define SVP_KECCAK_ATTR
#include "hashes/keccak_f1600.inc"
#undef SVP_KECCAK_FN
#undef SVP_KECCAK_ATTR

#if defined(__x86_64__)
// BMI1's ANDN makes chi one instruction per lane and BMI2's RORX rotates
// without a copy; together they relieve the register pressure of the
// 25-lane state enough to matter.
#define SVP_KECCAK_FN permuteBmi
#define SVP_KECCAK_ATTR __attribute__((target("bmi,bmi2")))
#include "hashes/keccak_f1600.inc"
#undef SVP_KECCAK_FN
#undef SVP_KECCAK_ATTR
#endif

using PermuteFunc = void (*)(State&) noexcept;

PermuteFunc choosePermutation(KeccakImplementation impl) noexcept {
#if defined(__x86_64__)
  if ((impl == KeccakImplementation::Default || impl == KeccakImplementation::X86Bmi) &&
      cpuFeatures().contains(CpuFeature::X86Bmi12))
    return permuteBmi;
#else
  (void)impl;
#endif
  return permuteGeneric;
}

// Chosen once, on first use.
PermuteFunc defaultPermutation() noexcept {
  static const PermuteFunc f = choosePermutation(KeccakImplementation::Default);
  return f;
}

}  // namespace

void keccakTransform(std::array<uint8_t, 200>& q) noexcept {
  State s;
  std::memcpy(&s, q.data(), sizeof s);
  defaultPermutation()(s);
  std::memcpy(q.data(), &s, sizeof s);
  secureZero(&s, sizeof s);
}

void detail::keccakAbsorbBlocks(std::array<uint8_t, 200>& q, const uint8_t* data, size_t blocks, size_t rate) noexcept {
  const PermuteFunc permute = defaultPermutation();
  State s;
  std::memcpy(&s, q.data(), sizeof s);
  const size_t words = rate / 8;
  for (size_t b = 0; b < blocks; ++b, data += rate) {
    for (size_t i = 0; i < words; ++i) {
      uint64_t w;
      std::memcpy(&w, data + 8 * i, 8);
      s.lane[i] ^= w;
    }
    permute(s);
  }
  std::memcpy(q.data(), &s, sizeof s);
  secureZero(&s, sizeof s);
}

void detail::keccakTransformWith(std::array<uint8_t, 200>& q, KeccakImplementation impl) noexcept {
  State s;
  std::memcpy(&s, q.data(), sizeof s);
  choosePermutation(impl)(s);
  std::memcpy(q.data(), &s, sizeof s);
  secureZero(&s, sizeof s);
}

bool keccakImplementationAvailable(KeccakImplementation impl) noexcept {
  if (impl != KeccakImplementation::X86Bmi) return true;
#if defined(__x86_64__)
  return cpuFeatures().contains(CpuFeature::X86Bmi12);
#else
  return false;
#endif
}

}  // namespace hashes

#pragma once
// Shared body of the light-client decoder fuzz targets: the first byte picks
// the fork, the rest is the object. A decoded object must encode to bytes
// that decode to the same object and hash without failing; malformed input
// may only raise the SSZ errors.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "ssz_serialization/light_client.hpp"
#include "ssz_serialization/merkleization.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace ssz_fuzz {

template <class T>
void roundTrip(std::span<const uint8_t> in) {
  T v;
  try {
    v = ssz_serialization::decode<T>(in);
  } catch (const ssz_serialization::SszError&) {
    return;
  }
  const auto bytes = ssz_serialization::encode(v);
  const T again = ssz_serialization::decode<T>(bytes);
  if (!(again == v)) std::abort();
  if (ssz_serialization::encode(again) != bytes) std::abort();
  if (ssz_serialization::hashTreeRoot(v) != ssz_serialization::hashTreeRoot(again)) std::abort();
}

template <template <class> class Pick>
int run(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: roundTrip<typename Pick<void>::template Of<0>>(in); break;
    case 1: roundTrip<typename Pick<void>::template Of<1>>(in); break;
    case 2: roundTrip<typename Pick<void>::template Of<2>>(in); break;
    case 3: roundTrip<typename Pick<void>::template Of<3>>(in); break;
    default: roundTrip<typename Pick<void>::template Of<4>>(in); break;
  }
  return 0;
}

}  // namespace ssz_fuzz

// Declares the type picker of one object kind over the five forks.
#define SVP_SSZ_FUZZ_KIND(Kind)                                                                                      \
  template <class>                                                                                                   \
  struct PickKind {                                                                                                  \
    template <int F>                                                                                                 \
    using Of = std::tuple_element_t<F, std::tuple<ssz_serialization::altair::Kind, ssz_serialization::capella::Kind, \
                                                  ssz_serialization::deneb::Kind, ssz_serialization::electra::Kind,  \
                                                  ssz_serialization::gloas::Kind>>;                                  \
  };                                                                                                                 \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {                                          \
    return ssz_fuzz::run<PickKind>(data, size);                                                                      \
  }

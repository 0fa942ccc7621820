#pragma once
// The whole-value SSZ entries of a type, declared for explicit
// instantiation: a library that owns a large type (a beacon state, a block)
// instantiates them once in a source of its own, and the header of the type
// declares them extern, so every other source that decodes, encodes or
// hashes the type calls that one copy instead of compiling the codec and the
// merkleization of every nested field again.
//
//   SVP_SSZ_EXTERN_ENTRIES(T)        in the type's header, at namespace scope
//   SVP_SSZ_INSTANTIATE_ENTRIES(T)   in one source of the owning library

#include <cstdint>
#include <span>
#include <vector>

#include "ssz_serialization/codec.hpp"
#include "ssz_serialization/digest.hpp"
#include "ssz_serialization/merkleization.hpp"
#include "ssz_serialization/proofs.hpp"

namespace ssz_serialization {

// Defined in ssz_serialization.hpp.
template <class T>
std::vector<uint8_t> encode(const T& value);

// Defined in batch_roots.hpp, which describes it.
template <class T>
bool hashTreeRootInto(const T& x, std::span<const GeneralizedIndex> indices, std::span<const int64_t> loopOrder,
                      std::span<Eth2Digest> roots, Eth2Digest* ownRoot = nullptr);

}  // namespace ssz_serialization

// `kind` is a keyword or nothing and `T` a template argument: neither can
// stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define SVP_SSZ_ENTRIES_(kind, T)                                                                  \
  kind template void ssz_serialization::readSszValue<T>(std::span<const uint8_t>, T&);             \
  kind template size_t ssz_serialization::sszSize<T>(const T&);                                    \
  kind template std::vector<uint8_t> ssz_serialization::encode<T>(const T&);                       \
  kind template void ssz_serialization::hashTreeRoot<T>(const T&, ssz_serialization::Eth2Digest&); \
  kind template bool ssz_serialization::hashTreeRootInto<T>(                                       \
      const T&, std::span<const ssz_serialization::GeneralizedIndex>, std::span<const int64_t>,    \
      std::span<ssz_serialization::Eth2Digest>, ssz_serialization::Eth2Digest*)
// NOLINTEND(bugprone-macro-parentheses)
#define SVP_SSZ_EXTERN_ENTRIES(T) SVP_SSZ_ENTRIES_(extern, T)
#define SVP_SSZ_INSTANTIATE_ENTRIES(T) SVP_SSZ_ENTRIES_(, T)

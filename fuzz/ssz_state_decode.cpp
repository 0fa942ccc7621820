// Beacon states of the light-client forks through the whole-buffer reader:
// an accepted buffer re-encodes to itself; decoded again into a state that
// was hashed before it gives the root of a fresh decode; the light-client
// branches out of one batch verify against that root.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "beacon_chain/spec/datatypes/heze.hpp"
#include "ssz_serialization/batch_roots.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace {

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;

template <class S, ssz::GeneralizedIndex C, ssz::GeneralizedIndex N>
void readState(std::span<const uint8_t> in) {
  auto fresh = std::make_unique<S>();
  try {
    ssz::readSszValue(in, *fresh);
  } catch (const ssz::SszError&) {
    return;
  }
  if (ssz::encode(*fresh) != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  const ssz::Eth2Digest root = ssz::hashTreeRoot(*fresh);
  // A state kept between inputs, hashed, then decoded into.
  static const auto kept = std::make_unique<S>();
  (void)ssz::hashTreeRoot(*kept);
  ssz::readSszValue(in, *kept);
  if (ssz::hashTreeRoot(*kept) != root) std::abort();
  static constexpr auto u = ssz::branchUnion<C, N>();
  ssz::Eth2Digest own;
  const auto roots = ssz::hashTreeRoot<u>(*fresh, own);
  if (!roots || own != root) std::abort();
  const auto c = ssz::proofs::extract_branch<C>(*roots, u);
  if (!c || !ssz::proofs::isValidBranchAt(ssz::hashTreeRoot(fresh->current_sync_committee), *c, C, root)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: readState<bc::altair::BeaconState, 54, 55>(in); break;
    case 1: readState<bc::electra::BeaconState, 86, 87>(in); break;
    case 2: readState<bc::gloas::BeaconState, 2945, 2946>(in); break;
    default: readState<bc::heze::BeaconState, 2945, 2946>(in); break;
  }
  return 0;
}

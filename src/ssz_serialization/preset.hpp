#pragma once
// The consensus preset the containers and rules are compiled for: mainnet,
// or, where SVP_PRESET_MINIMAL is defined (test builds only), the minimal
// preset of the consensus test vectors. A preset constant is declared once,
// as `presetValue(mainnet, minimal)`, and the container sizes follow it.

#include <cstddef>
#include <cstdint>

namespace ssz_serialization {

#ifdef SVP_PRESET_MINIMAL
inline constexpr bool minimalPreset = true;
inline constexpr char presetName[] = "minimal";
#else
inline constexpr bool minimalPreset = false;
inline constexpr char presetName[] = "mainnet";
#endif

consteval uint64_t presetValue(uint64_t mainnet, uint64_t minimal) { return minimalPreset ? minimal : mainnet; }

// The number of validators in a sync committee.
inline constexpr size_t SYNC_COMMITTEE_SIZE = presetValue(512, 32);

}  // namespace ssz_serialization

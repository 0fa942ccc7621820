#pragma once
// The consensus forks, in activation order: the index of the block, state
// and light-client types of each fork (the schedule is in forks.hpp).

#include <cstdint>
#include <string_view>

namespace beacon_chain {

enum class ConsensusFork : uint8_t { phase0, altair, bellatrix, capella, deneb, electra, fulu, gloas, heze };
inline constexpr ConsensusFork lastConsensusFork = ConsensusFork::heze;

std::string_view toString(ConsensusFork f);

}  // namespace beacon_chain

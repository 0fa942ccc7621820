// For the executables built against the minimal preset: the JavaScript
// oracles they run build their types for the same preset (@lodestar/params
// reads LODESTAR_PRESET when it is first imported, in the child process).
#include <cstdlib>

#include "ssz_serialization/preset.hpp"

static_assert(ssz_serialization::minimalPreset, "linked only into the minimal-preset tests");

namespace {
const int presetChosen = ::setenv("LODESTAR_PRESET", "minimal", 1);
}  // namespace

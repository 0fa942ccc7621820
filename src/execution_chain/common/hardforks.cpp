/*
 * Resolves a block to its fork and gives forks printable names. Resolution tries time thresholds
 * first, then the merge, then block numbers, each from latest to earliest, so the first match is
 * the newest fork reached.
 */
#include "execution_chain/common/hardforks.hpp"

#include "results/errors.hpp"

namespace execution_chain {

std::string_view hardForkName(HardFork f) noexcept {
  // Indexed by enum value, so the order must match HardFork exactly; a value outside the enum
  // yields "?".
  static constexpr std::array<std::string_view, hardForkCount> names{
      "Frontier",   "Homestead", "DAOFork",     "Tangerine", "Spurious", "Byzantium",    "Constantinople",
      "Petersburg", "Istanbul",  "MuirGlacier", "Berlin",    "London",   "ArrowGlacier", "GrayGlacier",
      "MergeFork",  "Shanghai",  "Cancun",      "Prague",    "Osaka",    "Bpo1",         "Bpo2",
      "Amsterdam",  "Bpo3",      "Bpo4",        "Bpo5",      "Bogota"};
  const auto i = static_cast<size_t>(f);
  return i < names.size() ? names[i] : std::string_view("?");
}

std::string_view evmForkName(EVMFork f) noexcept {
  static constexpr std::array<std::string_view, evmForkCount> names{
      "FkFrontier",   "FkHomestead", "FkTangerine", "FkSpurious",  "FkByzantium", "FkConstantinople",
      "FkPetersburg", "FkIstanbul",  "FkBerlin",    "FkLondon",    "FkParis",     "FkShanghai",
      "FkCancun",     "FkPrague",    "FkOsaka",     "FkAmsterdam", "FkBogota"};
  const auto i = static_cast<size_t>(f);
  return i < names.size() ? names[i] : std::string_view("?");
}

HardFork toHardFork(const ForkTransitionTable& table, const ForkDeterminationInfo& info) {
  if (info.time.isOk()) {
    // The test precedes the decrement, so the body sees 10 down to 0 without unsigned wrap. On
    // hoodi, time 1742999831 is one second short of Prague and stops at index 1: 15 + 1 is Cancun.
    for (size_t i = timeForkCount; i-- > 0;) {
      const auto& t = table.timeThresholds[i];
      if (t.isOk() && info.time.value() >= t.value()) {
        return static_cast<HardFork>(static_cast<size_t>(HardFork::Shanghai) + i);
      }
    }
  }
  const MergeForkTransitionThreshold& m = table.mergeForkTransitionThreshold;
  // A known merge number overrides total difficulty even when the block is below it.
  if (m.number.isOk()) {
    if (info.number >= m.number.value()) return HardFork::MergeFork;
  } else if (m.ttd.isOk() && info.td.isOk() && info.td.value() >= m.ttd.value()) {
    return HardFork::MergeFork;
  }
  // Frontier's threshold of 0 guarantees a match here.
  for (size_t i = blockForkCount; i-- > 0;) {
    const auto& n = table.blockNumberThresholds[i];
    if (n.isOk() && info.number >= n.value()) return static_cast<HardFork>(i);
  }
  results::raiseAssertionDefect("`false` unreachable code");
}

}  // namespace execution_chain

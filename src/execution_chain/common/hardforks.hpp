#pragma once
// Chain forks and EVM rule sets, the chain configuration that schedules
// them, and the resolution of a block (number, time, total difficulty) to
// the fork whose rules apply.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "eth/common/base_types.hpp"
#include "results/results.hpp"
#include "uint256/uint256.hpp"

namespace execution_chain {

using BlockNumber = uint64_t;
using EthTime = uint64_t;  // seconds

// Chain forks in activation order. Frontier .. GrayGlacier activate by block
// number, MergeFork by the merge threshold, Shanghai .. Bogota by time.
enum class HardFork : uint8_t {
  Frontier,
  Homestead,
  DAOFork,
  Tangerine,
  Spurious,
  Byzantium,
  Constantinople,
  Petersburg,
  Istanbul,
  MuirGlacier,
  Berlin,
  London,
  ArrowGlacier,
  GrayGlacier,
  MergeFork,
  Shanghai,
  Cancun,
  Prague,
  Osaka,
  Bpo1,
  Bpo2,
  Amsterdam,
  Bpo3,
  Bpo4,
  Bpo5,
  Bogota,
};
inline constexpr size_t hardForkCount = 26;
std::string_view hardForkName(HardFork f) noexcept;

// The EVM's rule sets; later forks have higher values.
enum class EVMFork : uint8_t {
  FkFrontier,
  FkHomestead,
  FkTangerine,
  FkSpurious,
  FkByzantium,
  FkConstantinople,
  FkPetersburg,
  FkIstanbul,
  FkBerlin,
  FkLondon,
  FkParis,
  FkShanghai,
  FkCancun,
  FkPrague,
  FkOsaka,
  FkAmsterdam,
  FkBogota,
};
inline constexpr size_t evmForkCount = 17;
std::string_view evmForkName(EVMFork f) noexcept;

inline constexpr std::array<EVMFork, hardForkCount> ToEVMFork{
    EVMFork::FkFrontier,        // Frontier
    EVMFork::FkHomestead,       // Homestead
    EVMFork::FkHomestead,       // DAOFork
    EVMFork::FkTangerine,       // Tangerine
    EVMFork::FkSpurious,        // Spurious
    EVMFork::FkByzantium,       // Byzantium
    EVMFork::FkConstantinople,  // Constantinople
    EVMFork::FkPetersburg,      // Petersburg
    EVMFork::FkIstanbul,        // Istanbul
    EVMFork::FkIstanbul,        // MuirGlacier
    EVMFork::FkBerlin,          // Berlin
    EVMFork::FkLondon,          // London
    EVMFork::FkLondon,          // ArrowGlacier
    EVMFork::FkLondon,          // GrayGlacier
    EVMFork::FkParis,           // MergeFork
    EVMFork::FkShanghai,        // Shanghai
    EVMFork::FkCancun,          // Cancun
    EVMFork::FkPrague,          // Prague
    EVMFork::FkOsaka,           // Osaka
    EVMFork::FkOsaka,           // Bpo1
    EVMFork::FkOsaka,           // Bpo2
    EVMFork::FkAmsterdam,       // Amsterdam
    EVMFork::FkAmsterdam,       // Bpo3
    EVMFork::FkAmsterdam,       // Bpo4
    EVMFork::FkAmsterdam,       // Bpo5
    EVMFork::FkBogota,          // Bogota
};

constexpr EVMFork toEVMFork(HardFork f) noexcept { return ToEVMFork[static_cast<size_t>(f)]; }

struct MergeForkTransitionThreshold {
  results::Opt<BlockNumber> number;
  results::Opt<uint256::UInt256> ttd;
};

inline constexpr size_t blockForkCount = static_cast<size_t>(HardFork::GrayGlacier) + 1;          // 14
inline constexpr size_t timeForkCount = hardForkCount - static_cast<size_t>(HardFork::Shanghai);  // 11

struct ForkTransitionTable {
  std::array<results::Opt<BlockNumber>, blockForkCount> blockNumberThresholds;  // Frontier .. GrayGlacier
  MergeForkTransitionThreshold mergeForkTransitionThreshold;
  results::Opt<BlockNumber> mergeNetsplitBlock;
  std::array<results::Opt<EthTime>, timeForkCount> timeThresholds;  // Shanghai .. Bogota
};

struct ForkDeterminationInfo {
  BlockNumber number = 0;
  results::Opt<EthTime> time;
  results::Opt<uint256::UInt256> td;  // total difficulty
};

// The latest fork whose threshold the block has reached. A table without a
// Frontier threshold (which no chain's table lacks) is a defect.
HardFork toHardFork(const ForkTransitionTable& table, const ForkDeterminationInfo& info);

}  // namespace execution_chain

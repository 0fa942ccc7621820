#pragma once
// The execution side's description of one chain: its fork schedule,
// terminal total difficulty, deposit contract and blob schedule, with the
// built-in values of mainnet, sepolia and hoodi.

#include <array>
#include <cstdint>
#include <string>

#include "eth/common/base_types.hpp"
#include "execution_chain/common/hardforks.hpp"
#include "results/results.hpp"
#include "uint256/uint256.hpp"

namespace execution_chain {

struct BlobSchedule {
  uint64_t target = 0;
  uint64_t max = 0;
  uint64_t baseFeeUpdateFraction = 0;
};

inline constexpr size_t blobScheduleCount =
    static_cast<size_t>(HardFork::Bogota) - static_cast<size_t>(HardFork::Cancun) + 1;  // 10

struct ChainConfig {
  uint256::UInt256 chainId;
  results::Opt<BlockNumber> homesteadBlock;
  results::Opt<BlockNumber> daoForkBlock;
  bool daoForkSupport = false;
  results::Opt<BlockNumber> eip150Block;
  eth::Hash32 eip150Hash;
  results::Opt<BlockNumber> eip155Block;
  results::Opt<BlockNumber> eip158Block;
  results::Opt<BlockNumber> byzantiumBlock;
  results::Opt<BlockNumber> constantinopleBlock;
  results::Opt<BlockNumber> petersburgBlock;
  results::Opt<BlockNumber> istanbulBlock;
  results::Opt<BlockNumber> muirGlacierBlock;
  results::Opt<BlockNumber> berlinBlock;
  results::Opt<BlockNumber> londonBlock;
  results::Opt<BlockNumber> arrowGlacierBlock;
  results::Opt<BlockNumber> grayGlacierBlock;
  results::Opt<BlockNumber> posBlock;
  results::Opt<BlockNumber> mergeNetsplitBlock;
  results::Opt<EthTime> shanghaiTime;
  results::Opt<EthTime> cancunTime;
  results::Opt<EthTime> pragueTime;
  results::Opt<EthTime> osakaTime;
  results::Opt<EthTime> bpo1Time;
  results::Opt<EthTime> bpo2Time;
  results::Opt<EthTime> amsterdamTime;
  results::Opt<EthTime> bogotaTime;
  results::Opt<EthTime> bpo3Time;
  results::Opt<EthTime> bpo4Time;
  results::Opt<EthTime> bpo5Time;
  results::Opt<uint256::UInt256> terminalTotalDifficulty;
  results::Opt<eth::Address> depositContractAddress;
  // Indexed by hard fork - Cancun.
  std::array<results::Opt<BlobSchedule>, blobScheduleCount> blobSchedule;

  const results::Opt<BlobSchedule>& blobScheduleOf(HardFork f) const;
};

inline constexpr uint64_t MainnetChainId = 1;
inline constexpr uint64_t SepoliaChainId = 11155111;
inline constexpr uint64_t HoodiChainId = 560048;

// Why no chain holder (and so no EVM) can be set up for a chain.
enum class ChainSetupErrorKind : uint8_t {
  unsupportedChainId,       // no built-in configuration for `chainId`
  unsupportedForkOrdering,  // the configuration's forks are out of order
};
struct ChainSetupError {
  ChainSetupErrorKind kind;
  uint256::UInt256 chainId{};  // unsupportedChainId
  bool operator==(const ChainSetupError&) const = default;
};
// "Unsupported chain id: <decimal>", "Unsupported fork ordering".
void appendText(std::string& out, const ChainSetupError& e);

// The configuration of mainnet, sepolia or hoodi. Any other chain id is an
// error: no fork could be chosen for its blocks.
results::Result<ChainConfig, ChainSetupError> chainConfigForNetwork(const uint256::UInt256& chainId);

// Whether the block-number forks and the time forks each come in order
// (empty entries skipped). The first violation is logged as "Unsupported
// fork ordering" with the two field names and values.
bool validateChainConfig(const ChainConfig& conf);

}  // namespace execution_chain

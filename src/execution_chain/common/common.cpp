#include "execution_chain/common/common.hpp"

#include <utility>

#include "results/errors.hpp"
#include "uint256/uint_div.hpp"
#include "uint256/uint_mul.hpp"
#include "utils/version.hpp"

namespace execution_chain {

using results::ok;
using uint256::UInt256;

std::string clientIdentification() { return "sorvel_verified_proxy/" + utils::versionTag(); }

ForkTransitionTable forkTransitionTableOf(const ChainConfig& c) {
  ForkTransitionTable t;
  auto& b = t.blockNumberThresholds;
  b[static_cast<size_t>(HardFork::Frontier)] = ok(uint64_t{0});
  b[static_cast<size_t>(HardFork::Homestead)] = c.homesteadBlock;
  b[static_cast<size_t>(HardFork::DAOFork)] = c.daoForkBlock;
  b[static_cast<size_t>(HardFork::Tangerine)] = c.eip150Block;
  b[static_cast<size_t>(HardFork::Spurious)] = c.eip158Block;
  b[static_cast<size_t>(HardFork::Byzantium)] = c.byzantiumBlock;
  b[static_cast<size_t>(HardFork::Constantinople)] = c.constantinopleBlock;
  b[static_cast<size_t>(HardFork::Petersburg)] = c.petersburgBlock;
  b[static_cast<size_t>(HardFork::Istanbul)] = c.istanbulBlock;
  b[static_cast<size_t>(HardFork::MuirGlacier)] = c.muirGlacierBlock;
  b[static_cast<size_t>(HardFork::Berlin)] = c.berlinBlock;
  b[static_cast<size_t>(HardFork::London)] = c.londonBlock;
  b[static_cast<size_t>(HardFork::ArrowGlacier)] = c.arrowGlacierBlock;
  b[static_cast<size_t>(HardFork::GrayGlacier)] = c.grayGlacierBlock;
  // The merge block: the chain's own merge block when it names one (mainnet
  // names only that), otherwise its netsplit block.
  t.mergeForkTransitionThreshold.number = c.posBlock.isOk() ? c.posBlock : c.mergeNetsplitBlock;
  t.mergeForkTransitionThreshold.ttd = c.terminalTotalDifficulty;
  t.mergeNetsplitBlock = c.mergeNetsplitBlock;
  const results::Opt<EthTime>* times[timeForkCount] = {&c.shanghaiTime, &c.cancunTime, &c.pragueTime,    &c.osakaTime,
                                                       &c.bpo1Time,     &c.bpo2Time,   &c.amsterdamTime, &c.bpo3Time,
                                                       &c.bpo4Time,     &c.bpo5Time,   &c.bogotaTime};
  for (size_t i = 0; i < timeForkCount; ++i) t.timeThresholds[i] = *times[i];
  return t;
}

results::Result<CommonRef, ChainSetupError> newCommonRef(CoreDbRef db, ChainConfig config) {
  if (!config.daoForkSupport || config.daoForkBlock.isErr()) config.daoForkBlock = config.homesteadBlock;
  if (!validateChainConfig(config)) return results::err(ChainSetupError{ChainSetupErrorKind::unsupportedForkOrdering});
  auto com = std::make_shared<Common>();
  com->db = std::move(db);
  com->forkTransitionTable = forkTransitionTableOf(config);
  com->config = std::move(config);
  com->networkId = UInt256{1};
  com->extraData = clientIdentification();
  com->gasLimit = 60000000;
  com->statelessProvider = true;  // every ledger records what it touched
  return ok(std::move(com));
}

UInt256 getBlobBaseFee(uint64_t excessBlobGas, const Common& com, HardFork fork) {
  if (fork < HardFork::Cancun) return UInt256{0};
  const results::Opt<BlobSchedule>& s = com.config.blobScheduleOf(fork);
  if (s.isErr()) results::raiseAssertionDefect("blobSchedule initialized");
  // fake_exponential(1, excessBlobGas, baseFeeUpdateFraction), exact for
  // every fee a UInt256 holds. The sum is kept below 2^256 * denominator
  // (so its quotient fits), which keeps every term and product well inside
  // 512 bits; a sum that reaches it is a fee past 2^256 - 1, answered as
  // that largest value. The series thus ends within a few hundred terms
  // whatever a header claims: a wrapping sum would neither end for the
  // largest excesses nor be right for the others past 2^200 or so.
  using uint256::UInt512;
  const UInt512 numerator{excessBlobGas};
  const uint64_t denominator = s.value().baseFeeUpdateFraction;
  const UInt512 saturated = UInt512{denominator} << 256;
  UInt512 output{0};
  UInt512 accum{denominator};
  for (uint64_t i = 1; !uint256::isZero(accum); ++i) {
    output += accum;
    if (output >= saturated) return UInt256::max();
    accum = (accum * numerator) / (UInt512{denominator} * UInt512{i});
  }
  return uint256::truncate<UInt256>(output / UInt512{denominator});
}

bool proofOfStake(const ChainConfig& c, BlockNumber number, const UInt256& difficulty,
                  const std::function<results::Opt<UInt256>()>& parentScore) {
  if (c.posBlock.isOk()) return number >= c.posBlock.value();
  if (c.mergeNetsplitBlock.isOk()) return number >= c.mergeNetsplitBlock.value();
  if (c.terminalTotalDifficulty.isErr()) return false;
  const results::Opt<UInt256> score = parentScore ? parentScore() : results::Opt<UInt256>{};
  if (score.isErr()) return false;
  const UInt256& ttd = c.terminalTotalDifficulty.value();
  return score.value() >= ttd && score.value() + difficulty >= ttd;
}

}  // namespace execution_chain

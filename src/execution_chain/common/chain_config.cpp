/*
 * Builds the built-in chain configurations and checks that a configuration's forks are in order. A
 * lookup by chain id picks one builder, which fills a fresh ChainConfig with its own thresholds,
 * the deposit contract address and the shared blob schedule, and the result must pass the order
 * check before it is returned. Forks a builder leaves unset stay empty, and both the check here
 * and the later fork lookup skip them. The same check serves newCommonRef, which turns a failure
 * into an error value.
 */
#include "execution_chain/common/chain_config.hpp"

#include <string_view>
#include <utility>

#include "results/errors.hpp"
#include "strelko/log.hpp"
#include "uint256/io.hpp"
#include "utils/byteutils.hpp"

namespace execution_chain {

using results::ok;
using uint256::UInt256;

// The array starts at Cancun, so the fork's ordinal is shifted down: Osaka is 18 and Cancun 16,
// giving slot 2. An earlier fork would wrap the unsigned subtraction, hence the assertion. The
// returned entry may be empty, so callers must test it before reading.
const results::Opt<BlobSchedule>& ChainConfig::blobScheduleOf(HardFork f) const {
  SVP_ASSERT(f >= HardFork::Cancun, "no blob schedule before Cancun");
  return blobSchedule[static_cast<size_t>(f) - static_cast<size_t>(HardFork::Cancun)];
}

namespace {

// Expects bare hex digits, 64 of them for the 32 bytes.
eth::Hash32 hashFromHex(std::string_view hex) {
  eth::Hash32 h;
  h.data = utils::hexToByteArray<32>(hex);
  return h;
}

eth::Address addressFromHex(std::string_view hex) {
  eth::Address a;
  a.data = utils::hexToByteArray<20>(hex);
  return a;
}

// Fills a slot for each fork named below. Bpo3 to Bpo5 (slots 6 to 8) stay empty, and nothing is
// inherited from the previous fork, so getBlobBaseFee raises a defect if asked for one of them.
// Scheduling such a fork therefore also needs an entry here.
void setCommonBlobSchedule(ChainConfig& c) {
  auto set = [&](HardFork f, uint64_t target, uint64_t max, uint64_t fraction) {
    c.blobSchedule[static_cast<size_t>(f) - static_cast<size_t>(HardFork::Cancun)] =
        ok(BlobSchedule{target, max, fraction});
  };
  set(HardFork::Cancun, 3, 6, 3338477);
  set(HardFork::Prague, 6, 9, 5007716);
  set(HardFork::Osaka, 6, 9, 5007716);
  set(HardFork::Bpo1, 10, 15, 8346193);
  set(HardFork::Bpo2, 14, 21, 11684671);
  set(HardFork::Amsterdam, 14, 21, 11684671);
  set(HardFork::Bogota, 14, 21, 11684671);
}

ChainConfig mainnetConfig() {
  ChainConfig c;
  c.chainId = UInt256{MainnetChainId};
  c.homesteadBlock = ok(1150000u);
  c.daoForkBlock = ok(1920000u);
  // Without this flag newCommonRef overwrites daoForkBlock with the homestead block.
  c.daoForkSupport = true;
  c.eip150Block = ok(2463000u);
  c.eip150Hash = hashFromHex("2086799aeebeae135c246c65021c82b4e15a2c451340993aacfd2751886514f0");
  c.eip155Block = ok(2675000u);
  // This value, not eip155Block, becomes the Spurious threshold in the fork table.
  c.eip158Block = ok(2675000u);
  c.byzantiumBlock = ok(4370000u);
  c.constantinopleBlock = ok(7280000u);
  c.petersburgBlock = ok(7280000u);
  c.istanbulBlock = ok(9069000u);
  c.muirGlacierBlock = ok(9200000u);
  c.berlinBlock = ok(12244000u);
  c.londonBlock = ok(12965000u);
  c.arrowGlacierBlock = ok(13773000u);
  c.grayGlacierBlock = ok(15050000u);
  // When present, this number alone decides the merge in toHardFork and proofOfStake; the total
  // difficulty is then not consulted.
  c.posBlock = ok(15537394u);
  // Parsed from text because the value exceeds 64 bits, unlike Sepolia's, which fits an integer
  // literal.
  c.terminalTotalDifficulty = ok(uint256::parse<256>("58750000000000000000000"));
  c.shanghaiTime = ok(1681338455u);
  c.cancunTime = ok(1710338135u);
  c.pragueTime = ok(1746612311u);
  c.osakaTime = ok(1764798551u);
  c.bpo1Time = ok(1765290071u);
  c.bpo2Time = ok(1767747671u);
  c.depositContractAddress = ok(addressFromHex("00000000219ab540356cbb839cbe05303d7705fa"));
  setCommonBlobSchedule(c);
  return c;
}

// Sepolia and hoodi start with every block-number fork at genesis.
void setGenesisForks(ChainConfig& c) {
  // Zero is a present threshold that every block reaches, quite different from an empty entry,
  // which is never reached.
  c.homesteadBlock = ok(0u);
  c.eip150Block = ok(0u);
  c.eip155Block = ok(0u);
  c.eip158Block = ok(0u);
  c.byzantiumBlock = ok(0u);
  c.constantinopleBlock = ok(0u);
  c.petersburgBlock = ok(0u);
  c.istanbulBlock = ok(0u);
  c.berlinBlock = ok(0u);
  c.londonBlock = ok(0u);
}

ChainConfig sepoliaConfig() {
  ChainConfig c;
  c.chainId = UInt256{SepoliaChainId};
  setGenesisForks(c);
  c.muirGlacierBlock = ok(0u);
  c.posBlock = ok(1450409u);
  // Later than posBlock, which takes precedence as the merge threshold; the order check needs it
  // to be no lower than posBlock.
  c.mergeNetsplitBlock = ok(1735371u);
  c.terminalTotalDifficulty = ok(UInt256{17000000000000000ULL});
  c.shanghaiTime = ok(1677557088u);
  c.cancunTime = ok(1706655072u);
  c.pragueTime = ok(1741159776u);
  c.osakaTime = ok(1760427360u);
  c.bpo1Time = ok(1761017184u);
  c.bpo2Time = ok(1761607008u);
  c.amsterdamTime = ok(1791294816u);
  c.depositContractAddress = ok(addressFromHex("7f02c3e3c98b133055b8b348b2ac625669ed295d"));
  setCommonBlobSchedule(c);
  return c;
}

ChainConfig hoodiConfig() {
  ChainConfig c;
  c.chainId = UInt256{HoodiChainId};
  setGenesisForks(c);
  // With no posBlock set, this becomes the merge threshold, so every block from genesis counts as
  // past the merge.
  c.mergeNetsplitBlock = ok(0u);
  c.terminalTotalDifficulty = ok(UInt256{0});
  c.shanghaiTime = ok(0u);
  c.cancunTime = ok(0u);
  c.pragueTime = ok(1742999832u);
  c.osakaTime = ok(1761677592u);
  c.bpo1Time = ok(1762365720u);
  c.bpo2Time = ok(1762955544u);
  c.amsterdamTime = ok(1797361944u);
  c.depositContractAddress = ok(addressFromHex("00000000219ab540356cbb839cbe05303d7705fa"));
  setCommonBlobSchedule(c);
  return c;
}

// Pairs a field's name, used in the log, with a pointer into the caller's configuration, which
// must outlive the list.
struct NamedField {
  std::string_view name;
  const results::Opt<uint64_t>* value;
};

// Walks one ordered list; logs and fails at the first entry below the last
// present one.
bool checkOrder(const NamedField* fields, size_t n, bool byTime) {
  const NamedField* last = nullptr;
  for (size_t i = 0; i < n; ++i) {
    const NamedField& f = fields[i];
    if (f.value->isErr()) continue;
    // Equal values pass, since several forks may activate together, as Constantinople and
    // Petersburg do on mainnet at 7280000.
    if (last != nullptr && f.value->value() < last->value->value()) {
      const std::string lastFork(last->name), curFork(f.name);
      const uint64_t lastValue = last->value->value(), curValue = f.value->value();
      if (!byTime) {
        SVP_ERROR("Unsupported fork ordering", ("lastFork", lastFork), ("lastNumber", lastValue), ("curFork", curFork),
                  ("curNumber", curValue));
      } else {
        SVP_ERROR("Unsupported fork ordering", ("lastFork", lastFork), ("lastTime", lastValue), ("curFork", curFork),
                  ("curTime", curValue));
      }
      return false;
    }
    // Advances only over present entries, so gaps don't hide a violation: on Sepolia posBlock
    // 1450409 is compared with londonBlock 0, across the two empty glacier entries.
    last = &f;
  }
  return true;
}

}  // namespace

bool validateChainConfig(const ChainConfig& c) {
  // The order of this list is the order enforced, so a new block fork must be inserted at its
  // place in the sequence.
  const NamedField blocks[] = {
      {"homesteadBlock", &c.homesteadBlock},
      {"daoForkBlock", &c.daoForkBlock},
      {"eip150Block", &c.eip150Block},
      {"eip155Block", &c.eip155Block},
      {"eip158Block", &c.eip158Block},
      {"byzantiumBlock", &c.byzantiumBlock},
      {"constantinopleBlock", &c.constantinopleBlock},
      {"petersburgBlock", &c.petersburgBlock},
      {"istanbulBlock", &c.istanbulBlock},
      {"muirGlacierBlock", &c.muirGlacierBlock},
      {"berlinBlock", &c.berlinBlock},
      {"londonBlock", &c.londonBlock},
      {"arrowGlacierBlock", &c.arrowGlacierBlock},
      {"grayGlacierBlock", &c.grayGlacierBlock},
      {"posBlock", &c.posBlock},
      {"mergeNetsplitBlock", &c.mergeNetsplitBlock},
  };
  const NamedField times[] = {
      {"shanghaiTime", &c.shanghaiTime},   {"cancunTime", &c.cancunTime}, {"pragueTime", &c.pragueTime},
      {"osakaTime", &c.osakaTime},         {"bpo1Time", &c.bpo1Time},     {"bpo2Time", &c.bpo2Time},
      {"amsterdamTime", &c.amsterdamTime}, {"bogotaTime", &c.bogotaTime}, {"bpo3Time", &c.bpo3Time},
      {"bpo4Time", &c.bpo4Time},           {"bpo5Time", &c.bpo5Time},
  };
  // Block numbers and timestamps are separate scales and are never compared with each other. If
  // the block list fails, the time list is not examined, so one violation at most is logged.
  return checkOrder(blocks, std::size(blocks), false) && checkOrder(times, std::size(times), true);
}

void appendText(std::string& out, const ChainSetupError& e) {
  // Text is appended, so whatever the caller already put in the string is kept.
  switch (e.kind) {
    case ChainSetupErrorKind::unsupportedChainId:
      out += "Unsupported chain id: ";
      out += uint256::toString(e.chainId);
      return;
    case ChainSetupErrorKind::unsupportedForkOrdering: out += "Unsupported fork ordering"; return;
  }
}

results::Result<ChainConfig, ChainSetupError> chainConfigForNetwork(const UInt256& chainId) {
  ChainConfig c;
  // The comparison uses all 256 bits, so a huge id whose low bits equal 1 is not taken for
  // mainnet.
  if (chainId == UInt256{MainnetChainId}) {
    c = mainnetConfig();
  } else if (chainId == UInt256{SepoliaChainId}) {
    c = sepoliaConfig();
  } else if (chainId == UInt256{HoodiChainId}) {
    c = hoodiConfig();
  } else {
    return results::err(ChainSetupError{ChainSetupErrorKind::unsupportedChainId, chainId});
  }
  // A misordered built-in table is a programming error, so it is asserted here rather than
  // returned as unsupportedForkOrdering.
  SVP_ASSERT(validateChainConfig(c), "`validateChainConfig(result)`");
  return ok(std::move(c));
}

}  // namespace execution_chain

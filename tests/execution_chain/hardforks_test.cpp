// Fork resolution, chain configurations, the chain holder, the blob base fee.
#include <gtest/gtest.h>

#include "execution_chain/common/common.hpp"
#include "support/support.hpp"
#include "uint256/io.hpp"

using namespace execution_chain;
using uint256::UInt256;

namespace {

// Checks which hard fork a block falls under, given its number, time and total difficulty, and
// what follows from that fork: EVM rules, blob schedule and blob base fee. commonFor() turns a
// chain id into a configuration and a chain holder, and at() asks that holder for the fork. Other
// tests fill in a ForkTransitionTable or ChainConfig by hand to try one rule at a time. Setup
// problems come back as error results, and a bad fork order is also written to standard output,
// which the tests capture.
CommonRef commonFor(uint64_t chainId) {
  auto conf = chainConfigForNetwork(UInt256{chainId});
  EXPECT_TRUE(conf.isOk());
  auto com = newCommonRef(nullptr, conf.value());
  EXPECT_TRUE(com.isOk());
  return com.value();
}

// Leaves the total difficulty unset, so a merge found through this helper was resolved from the
// block number.
HardFork at(const Common& com, uint64_t number, uint64_t time) {
  ForkDeterminationInfo info;
  info.number = number;
  info.time = results::ok(time);
  return com.toHardFork(info);
}

}  // namespace

TEST(HardForks, MergeBlocks) {
  const CommonRef mainnet = commonFor(MainnetChainId);
  // One second before mainnet's Shanghai time, so the time forks stay out of the way and the block
  // number decides.
  const uint64_t beforeShanghai = 1681338454;
  // The first proof-of-stake block runs with the merge's rules.
  EXPECT_EQ(at(*mainnet, 15537394, beforeShanghai), HardFork::MergeFork);
  EXPECT_EQ(at(*mainnet, 15537393, beforeShanghai), HardFork::GrayGlacier);
  EXPECT_EQ(toEVMFork(at(*mainnet, 15537394, beforeShanghai)), EVMFork::FkParis);
  // The block number is past the merge here; the one second more is what switches to Shanghai.
  EXPECT_EQ(at(*mainnet, 17034870, 1681338455), HardFork::Shanghai);

  const CommonRef sepolia = commonFor(SepoliaChainId);
  EXPECT_EQ(at(*sepolia, 1450409, 1656000000), HardFork::MergeFork);
  // Sepolia goes from London straight to the merge, where mainnet has Gray Glacier in between.
  EXPECT_EQ(at(*sepolia, 1450408, 1656000000), HardFork::London);

  const CommonRef hoodi = commonFor(HoodiChainId);
  // Hoodi runs under Cancun from its first block, even at time 0.
  EXPECT_EQ(at(*hoodi, 0, 0), HardFork::Cancun);
}

// The time forks the network files don't list yet.
TEST(HardForks, LaterTimeForks) {
  struct Case {
    uint64_t chain, time;
    HardFork fork;
  };
  // Most activations are tested at their exact second, which must already give the new fork, and
  // several also one second earlier. UINT64_MAX on mainnet shows that nothing is scheduled there
  // after Bpo2, whereas Sepolia and Hoodi go on to Amsterdam.
  const Case cases[] = {
      {MainnetChainId, 1764798550, HardFork::Prague},  {MainnetChainId, 1764798551, HardFork::Osaka},
      {MainnetChainId, 1765290071, HardFork::Bpo1},    {MainnetChainId, 1767747670, HardFork::Bpo1},
      {MainnetChainId, 1767747671, HardFork::Bpo2},    {MainnetChainId, UINT64_MAX, HardFork::Bpo2},
      {SepoliaChainId, 1741159776, HardFork::Prague},  {SepoliaChainId, 1760427360, HardFork::Osaka},
      {SepoliaChainId, 1761017184, HardFork::Bpo1},    {SepoliaChainId, 1761607008, HardFork::Bpo2},
      {SepoliaChainId, 1791294815, HardFork::Bpo2},    {SepoliaChainId, 1791294816, HardFork::Amsterdam},
      {HoodiChainId, 1742999831, HardFork::Cancun},    {HoodiChainId, 1761677592, HardFork::Osaka},
      {HoodiChainId, 1762365720, HardFork::Bpo1},      {HoodiChainId, 1762955544, HardFork::Bpo2},
      {HoodiChainId, 1797361944, HardFork::Amsterdam},
  };
  for (const Case& c : cases) {
    const CommonRef com = commonFor(c.chain);
    // The block number is well beyond the block-based forks, so the time alone decides.
    EXPECT_EQ(at(*com, 30000000, c.time), c.fork) << c.chain << " " << c.time;
  }
}

// Mainnet's time forks, each a second before, at and a second after its
// activation, with the blob schedule the fork picks and the blob base fee
// at an excess of 100,000,000 under it (worked out apart from this code,
// with exact integers). The fractions are those of the published chain
// configuration; Osaka keeps Prague's.
TEST(HardForks, MainnetBlobScheduleAroundEachTimeFork) {
  const CommonRef mainnet = commonFor(MainnetChainId);
  // What a fork is expected to select: its update fraction and the fee that follows from it.
  struct Schedule {
    HardFork fork;
    uint64_t fraction;
    uint64_t feeAt100M;
  };
  // The fee is about e^(excess / fraction), so a larger fraction means a slower rise: for Cancun
  // 100,000,000 / 3,338,477 is about 29.95, for Bpo2 about 8.56. Shanghai has no blobs, which
  // makes its fee 0; its fraction is a filler that the loop doesn't read.
  const Schedule shanghai{HardFork::Shanghai, 0, 0}, cancun{HardFork::Cancun, 3338477, 10203769476395},
      prague{HardFork::Prague, 5007716, 470442149}, osaka{HardFork::Osaka, 5007716, 470442149},
      bpo1{HardFork::Bpo1, 8346193, 159773}, bpo2{HardFork::Bpo2, 11684671, 5209};
  struct Activation {
    uint64_t time;
    // The schedule that holds one second before the activation, and the one from that second on.
    Schedule before, from;
  };
  const Activation activations[] = {
      {1710338135, shanghai, cancun}, {1746612311, cancun, prague},
      {1764798551, prague, osaka},    {1765290071, osaka, bpo1},
      {1767747671, bpo1, bpo2},       {1797724800, bpo2, bpo2},  // 2026-12-20: no fork scheduled since
  };
  for (const Activation& a : activations) {
    for (const auto& [time, want] :
         {std::pair{a.time - 1, a.before}, std::pair{a.time, a.from}, std::pair{a.time + 1, a.from}}) {
      // Adds the time to a failure message, since one row runs three times.
      SCOPED_TRACE(time);
      const HardFork fork = at(*mainnet, 20000000, time);
      EXPECT_EQ(fork, want.fork) << hardForkName(fork);
      EXPECT_EQ(getBlobBaseFee(100000000, *mainnet, fork), UInt256{want.feeAt100M});
      // Placed after the fee check, so the zero fee before Cancun is still tested. The comparison
      // relies on HardFork values being declared in activation order.
      if (fork < HardFork::Cancun) continue;  // no blobs, no schedule
      ASSERT_TRUE(mainnet->config.blobScheduleOf(fork).isOk());
      EXPECT_EQ(mainnet->config.blobScheduleOf(fork).value().baseFeeUpdateFraction, want.fraction);
    }
  }
}

// A hand-made table with Frontier at 0, London at block 10, the merge at total difficulty 1000 and
// Shanghai at time 500. The steps add one piece of information at a time and show the precedence:
// time first, then total difficulty, then block number.
TEST(HardForks, ResolutionRules) {
  ForkTransitionTable t;
  t.blockNumberThresholds[0] = results::ok(0u);
  t.blockNumberThresholds[static_cast<size_t>(HardFork::London)] = results::ok(10u);
  t.mergeForkTransitionThreshold.ttd = results::ok(UInt256{1000});
  t.timeThresholds[0] = results::ok(500u);  // Shanghai
  ForkDeterminationInfo info;
  info.number = 20;
  EXPECT_EQ(toHardFork(t, info), HardFork::London);  // no time, no td
  // One short of the threshold; 1000 itself already counts as merged.
  info.td = results::ok(UInt256{999});
  EXPECT_EQ(toHardFork(t, info), HardFork::London);
  info.td = results::ok(UInt256{1000});
  EXPECT_EQ(toHardFork(t, info), HardFork::MergeFork);
  // The total difficulty set above is still in place, so a time that is too early falls back to
  // the merge and not to London.
  info.time = results::ok(499u);
  EXPECT_EQ(toHardFork(t, info), HardFork::MergeFork);
  info.time = results::ok(500u);
  EXPECT_EQ(toHardFork(t, info), HardFork::Shanghai);
  // Clears the time and total difficulty as well. Block 9 is one before London, and the forks
  // between are unset, so Frontier remains.
  info = {};
  info.number = 9;
  EXPECT_EQ(toHardFork(t, info), HardFork::Frontier);
}

TEST(HardForks, EvmForkOfEachHardFork) {
  // Forks that leave the EVM rules alone share the entry of the one before: Muir Glacier runs as
  // Istanbul and Bpo2 as Osaka. Bpo5 comes after Amsterdam in the order and so takes its rules.
  const std::pair<HardFork, EVMFork> cases[] = {{HardFork::Frontier, EVMFork::FkFrontier},
                                                {HardFork::DAOFork, EVMFork::FkHomestead},
                                                {HardFork::Petersburg, EVMFork::FkPetersburg},
                                                {HardFork::MuirGlacier, EVMFork::FkIstanbul},
                                                {HardFork::GrayGlacier, EVMFork::FkLondon},
                                                {HardFork::MergeFork, EVMFork::FkParis},
                                                {HardFork::Bpo2, EVMFork::FkOsaka},
                                                {HardFork::Bpo5, EVMFork::FkAmsterdam},
                                                {HardFork::Bogota, EVMFork::FkBogota}};
  for (auto [hf, evm] : cases) EXPECT_EQ(toEVMFork(hf), evm) << hardForkName(hf);
  // The mapping may repeat an EVM fork but must not step back, or comparing two EVM forks would
  // disagree with comparing their hard forks. It starts at 1 because each step looks at the entry
  // before.
  for (size_t i = 1; i < hardForkCount; ++i) EXPECT_LE(ToEVMFork[i - 1], ToEVMFork[i]);
}

TEST(ChainConfigs, UnknownChainIsAnError) {
  const auto r = chainConfigForNetwork(UInt256{5});
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error().kind, ChainSetupErrorKind::unsupportedChainId);
  EXPECT_EQ(results::textOf(r.error()), "Unsupported chain id: 5");
  // An id wider than 64 bits must be refused as a whole and printed in full; cut to 64 bits it
  // would be 0.
  const auto wide = chainConfigForNetwork(UInt256{1} << 200);
  ASSERT_TRUE(wide.isErr());
  EXPECT_EQ(results::textOf(wide.error()), "Unsupported chain id: " + uint256::toString(UInt256{1} << 200));
}

TEST(ChainConfigs, Ordering) {
  // Forks that are not set can't be out of order, so an empty configuration passes.
  EXPECT_TRUE(validateChainConfig(ChainConfig{}));
  // The check walks the forks in activation order: Muir Glacier at 200 followed by Berlin at 100
  // is the first step back. London at 50 is wrong too, but comes later in the walk.
  ChainConfig c;
  c.berlinBlock = results::ok(100u);
  c.muirGlacierBlock = results::ok(200u);  // out of order, and reported first
  c.londonBlock = results::ok(50u);
  // The details of a bad order go to standard output. Each capture has to be closed by
  // GetCapturedStdout before the next one starts.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(validateChainConfig(c));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Unsupported fork ordering"), std::string::npos) << out;
  EXPECT_NE(out.find("lastFork=muirGlacierBlock"), std::string::npos) << out;
  EXPECT_NE(out.find("curFork=berlinBlock"), std::string::npos) << out;

  // With Muir Glacier unset it is skipped, and the next conflict comes to light: Berlin at 100
  // before London at 50.
  c.muirGlacierBlock = {};
  testing::internal::CaptureStdout();
  // Creating the holder runs the same check, so a badly ordered configuration yields an error and
  // no holder.
  const auto com = newCommonRef(nullptr, c);
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(com.isErr());
  EXPECT_EQ(com.error(), ChainSetupError{ChainSetupErrorKind::unsupportedForkOrdering});
  EXPECT_EQ(results::textOf(com.error()), "Unsupported fork ordering");
  EXPECT_NE(out.find("lastFork=berlinBlock lastNumber=100 curFork=londonBlock curNumber=50"), std::string::npos) << out;

  ChainConfig times;  // the time list is checked on its own
  times.londonBlock = results::ok(5u);
  times.cancunTime = results::ok(10u);
  // The forks between Cancun and Bpo3 are unset, so 9 is compared directly with Cancun's 10.
  times.bpo3Time = results::ok(9u);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(validateChainConfig(times));
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("lastFork=cancunTime lastTime=10 curFork=bpo3Time curTime=9"), std::string::npos) << out;
}

TEST(ChainConfigs, CommonHolder) {
  const CommonRef sepolia = commonFor(SepoliaChainId);
  EXPECT_EQ(sepolia->config.daoForkBlock.value(), 0u);  // no DAO fork: Homestead's block
  EXPECT_TRUE(sepolia->statelessProvider);
  EXPECT_EQ(sepolia->gasLimit, 60000000u);
  EXPECT_EQ(sepolia->networkId, UInt256{1});
  // Finding the prefix at position 0 means that the text starts with it; what follows the v is
  // left open.
  EXPECT_EQ(sepolia->extraData.rfind("sorvel_verified_proxy/v", 0), 0u);
  const CommonRef mainnet = commonFor(MainnetChainId);
  EXPECT_EQ(mainnet->config.daoForkBlock.value(), 1920000u);
  // Time 0 keeps the time forks out, so the block number decides, and the fork block itself
  // already counts.
  EXPECT_EQ(at(*mainnet, 1920000, 0), HardFork::DAOFork);
  EXPECT_EQ(at(*mainnet, 1919999, 0), HardFork::Homestead);
}

// Small and medium excesses, where the fee can be checked against a 64-bit number.
TEST(BlobBaseFee, FakeExponential) {
  const CommonRef com = commonFor(MainnetChainId);
  struct Case {
    HardFork fork;
    uint64_t excess;
    // The fee is rounded down from e^(excess / fraction) and starts at 1. An excess equal to the
    // fraction gives 2.718, so 2; twice the fraction, as in the Osaka row, gives 7.389, so 7. The
    // step from 1 to 2 comes at about 0.693 of the fraction. Forks before Cancun have no blobs and
    // give 0.
    uint64_t fee;
  };
  // Expected values from an arbitrary-precision evaluation of the same series.
  const Case cases[] = {
      {HardFork::London, 123456789, 0},
      {HardFork::Shanghai, 10000000, 0},
      {HardFork::Cancun, 0, 1},
      {HardFork::Prague, 0, 1},
      {HardFork::Bpo2, 0, 1},
      {HardFork::Bogota, 0, 1},
      {HardFork::Cancun, 2314057, 1},
      {HardFork::Cancun, 2314058, 2},
      {HardFork::Cancun, 3338476, 2},
      {HardFork::Cancun, 3338477, 2},
      {HardFork::Cancun, 3338478, 2},
      {HardFork::Cancun, 10000000, 19},
      {HardFork::Cancun, 100000000, 10203769476395},
      {HardFork::Prague, 3471086, 1},
      {HardFork::Prague, 3471087, 2},
      {HardFork::Prague, 5007716, 2},
      {HardFork::Osaka, 10015432, 7},
      {HardFork::Bpo1, 100000000, 159773},
      {HardFork::Amsterdam, 8099198, 1},
      {HardFork::Amsterdam, 8099199, 2},
      {HardFork::Bpo2, 100000000, 5209},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getBlobBaseFee(c.excess, *com, c.fork), UInt256{c.fee}) << hardForkName(c.fork) << " " << c.excess;
  }
}

// Excesses whose fee needs more than 256 bits on the way (the sum of the
// series passes 2^256 long before its quotient does) and those whose fee
// does not fit at all. Expected values from an arbitrary-precision
// evaluation of the EIP-4844 series; the largest excesses return at once.
TEST(BlobBaseFee, ExactUpToTheLargestFeeThenSaturated) {
  const CommonRef com = commonFor(MainnetChainId);
  // The value returned when the exact fee is too large for 256 bits.
  const UInt256 max = UInt256::max();
  struct Case {
    HardFork fork;
    uint64_t excess;
    // A fee fits while excess / fraction stays below 256 * ln 2, about 177.446. Times Cancun's
    // 3,338,477 that is roughly 592.4 million, and times Prague's 5,007,716 roughly 888.6 million,
    // which is where the paired rows lie.
    UInt256 fee;
  };
  // Fees this large exceed any integer literal, so they are written as hex digits and parsed.
  const auto hex = [](const char* digits) { return uint256::parse<256>(digits, 16); };
  const Case cases[] = {
      {HardFork::Cancun, 500000000, hex("10ce22ab45809aee5874013c7c5cc21a469b331be0702f60719a490")},
      {HardFork::Prague, 700000000, hex("32c6d5864803e41a16e97b38e49eeaa610ae9b0e158a857bf3a")},
      // The largest excess whose fee fits, and the next one.
      {HardFork::Cancun, 592398315, hex("fffffd7f37d871923e777c8e1698f4a355b593742cb7f676ce08cf31f51e8874")},
      {HardFork::Cancun, 592398316, max},
      {HardFork::Prague, 888597561, hex("fffffcc01cea17a7237cdea6c0e070e808cfb1c2998b719689eb66dc07ca0943")},
      {HardFork::Prague, 888597562, max},
      {HardFork::Cancun, 2000000000, max},
      {HardFork::Cancun, 1000000000000000, max},
      {HardFork::Cancun, UINT64_MAX, max},
      {HardFork::Bpo2, UINT64_MAX, max},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getBlobBaseFee(c.excess, *com, c.fork), c.fee) << hardForkName(c.fork) << " " << c.excess;
  }
}

// Whether a block is proof of stake can come from a configured merge block or from a total
// difficulty, which the caller supplies through a callback.
TEST(ProofOfStake, ByBlockOrDifficulty) {
  const ChainConfig mainnet = chainConfigForNetwork(UInt256{1}).value();
  // A callback with no total difficulty to offer. Mainnet gets its answer from the merge block
  // number alone, so this does no harm there.
  const auto noScore = [] { return results::Opt<UInt256>{}; };
  EXPECT_TRUE(proofOfStake(mainnet, 15537394, UInt256{0}, noScore));
  EXPECT_FALSE(proofOfStake(mainnet, 15537393, UInt256{0}, noScore));
  ChainConfig byTtd;
  byTtd.terminalTotalDifficulty = results::ok(UInt256{100});
  // With a terminal difficulty but no known score the answer is no, rather than an error.
  EXPECT_FALSE(proofOfStake(byTtd, 5, UInt256{0}, noScore));
  // Builds a callback that reports the given score. The inner lambda copies v, as it is called
  // after the outer one has returned.
  const auto score = [](uint64_t v) { return [v] { return results::Opt<UInt256>(results::ok(UInt256{v})); }; };
  EXPECT_TRUE(proofOfStake(byTtd, 5, UInt256{0}, score(100)));
  EXPECT_FALSE(proofOfStake(byTtd, 5, UInt256{0}, score(99)));
  // The score that was enough above decides nothing when the configuration names neither a
  // terminal difficulty nor a merge block.
  EXPECT_FALSE(proofOfStake(ChainConfig{}, 5, UInt256{0}, score(100)));
  ChainConfig netsplit;
  // The netsplit block serves as the merge block too, and block 7 itself already counts.
  netsplit.mergeNetsplitBlock = results::ok(7u);
  EXPECT_TRUE(proofOfStake(netsplit, 7, UInt256{0}, noScore));
}

TEST(ClientIdentification, NamesTheBuildsCommit) {
  const std::string id = clientIdentification();
  EXPECT_EQ(id.rfind("sorvel_verified_proxy/v", 0), 0u) << id;
  // The suffix ties the name to the commit that is checked out, so the build under test has to
  // carry that same commit.
  EXPECT_TRUE(id.ends_with("-" + svptest::checkedOutCommit())) << id;
}

// Official material: the TransactionTests (intrinsic gas per fork, senders)
// and the network metadata (fork schedules at every boundary).
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "eth/rlp/eth_rlp.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/transaction.hpp"
#include "execution_chain/transaction/call_types.hpp"
#include "execution_chain/tx_signature.hpp"
#include "support/support.hpp"
#include "uint256/io.hpp"

using namespace execution_chain;
using json = nlohmann::json;
using uint256::UInt256;
namespace fs = std::filesystem;

namespace {

// Two tests hold the execution code against JSON fixtures. The first decodes raw transactions,
// takes hash and signature from signatureOf, recovers the sender with and without the cache, and
// feeds that sender to intrinsicGas for each fork the fixture lists. The second looks up a
// built-in chain configuration by chain id, compares it with the network's genesis file, and
// probes toHardFork around its fork thresholds. Both count what they compared and check a minimum
// at the end, because absent keys and unreadable files are skipped on the way.
json load(const fs::path& p) { return json::parse(svptest::readTextFile(p)); }

std::vector<uint8_t> hexBytes(std::string s) {
  // Searching backwards from index 0 can match only at the start, so this is a prefix test; digits
  // without the prefix pass through unchanged.
  if (s.rfind("0x", 0) == 0) s = s.substr(2);
  return svptest::fromHex(s);
}

// The fork names the test filler uses.
results::Opt<HardFork> fillerFork(const std::string& name) {
  static const std::map<std::string, HardFork> forks = {{"Frontier", HardFork::Frontier},
                                                        {"Homestead", HardFork::Homestead},
                                                        {"EIP150", HardFork::Tangerine},
                                                        {"EIP158", HardFork::Spurious},
                                                        {"Byzantium", HardFork::Byzantium},
                                                        {"Constantinople", HardFork::Constantinople},
                                                        {"ConstantinopleFix", HardFork::Petersburg},
                                                        {"Istanbul", HardFork::Istanbul},
                                                        {"Berlin", HardFork::Berlin},
                                                        {"London", HardFork::London},
                                                        {"Paris", HardFork::MergeFork},
                                                        {"Shanghai", HardFork::Shanghai},
                                                        {"Cancun", HardFork::Cancun},
                                                        {"Prague", HardFork::Prague},
                                                        {"Osaka", HardFork::Osaka}};
  auto it = forks.find(name);
  // An unknown name gives none, so the caller fails with that name instead of computing gas under
  // a wrong fork.
  if (it == forks.end()) return results::none();
  return results::ok(it->second);
}

}  // namespace

TEST(ExecutionVectors, IntrinsicGasAndSenders) {
  // Counts pairs of transaction and fork, not transactions.
  size_t checked = 0;
  for (const auto& entry :
       fs::recursive_directory_iterator(svptest::testdataDir() / "ethereum-tests" / "TransactionTests")) {
    if (entry.path().extension() != ".json") continue;
    json file;
    // Only JSON errors lead to a skip; any other exception ends the test as a failure.
    try {
      file = load(entry.path());
    } catch (const json::exception&) {
      // One fixture of the snapshot is cut short; say so rather than pass it by.
      std::cout << "skipped unreadable fixture " << entry.path().filename() << "\n";
      continue;
    }
    for (const auto& [name, t] : file.items()) {
      // Decoded once for all forks and not asserted yet, since a failed decoding is the right
      // outcome where the fixture expects an exception.
      const auto tx = eth::decodeTransaction(hexBytes(t["txbytes"].get<std::string>()));
      for (const auto& [forkName, res] : t["result"].items()) {
        // Refused encodings carry no figures; refused-for-gas ones still do.
        if (res.contains("exception") && tx.isErr()) continue;
        const auto fork = fillerFork(forkName);
        ASSERT_TRUE(fork.isOk()) << "unknown fork " << forkName;
        // A failed decoding gets this far only if the fork's entry names no exception, so here it
        // is a real mismatch.
        ASSERT_TRUE(tx.isOk()) << name;
        const auto sig = svptest::signatureOf(tx.value());
        ASSERT_TRUE(sig.isOk()) << name;
        // An entry without a sender yields the empty string, and the comparison with the fixture
        // is then left out.
        const std::string want = res.value("sender", std::string());

        const auto plain = transaction::recoverSender(sig.value().hash, sig.value().sig);
        ASSERT_TRUE(plain.isOk()) << name;
        if (!want.empty()) {
          EXPECT_EQ(eth::toString(plain.value()), want) << name;
        }
        for (int round = 0; round < 2; ++round) {  // a miss, then a hit
          const auto cached = transaction::recoverSenderCached(sig.value().hash, sig.value().sig);
          ASSERT_TRUE(cached.isOk()) << name;
          EXPECT_EQ(cached.value(), plain.value()) << name << " round " << round;
        }

        const IntrinsicGas g = intrinsicGas(tx.value(), fork.value(), plain.value());
        // Base 16 lets stoull accept a leading 0x: "0x5208" reads as 21000.
        EXPECT_EQ(g.execution, std::stoull(res["intrinsicGas"].get<std::string>(), nullptr, 16))
            << name << " " << forkName;
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 5u * 13u);  // five readable fixtures with thirteen forks each
}

namespace {

// The meaning of `at` depends on the list: a block number in `blocks`, a timestamp in `times`. The
// two must not share a list, as expectedFork compares plain numbers.
struct Threshold {
  HardFork fork;
  uint64_t at;
};

// The fork a reader of the metadata expects: the latest whose threshold is reached.
HardFork expectedFork(const std::vector<Threshold>& ts, uint64_t at) {
  // Frontier is also the answer when no threshold is reached, which the time checks below rely on.
  HardFork best = HardFork::Frontier;
  for (const Threshold& t : ts) {
    // Comparing forks needs HardFork's values in chronological order. It makes the order of the
    // list irrelevant and lets the later fork win a shared threshold: with Homestead and Tangerine
    // both at 0, block 0 gives Tangerine.
    if (t.at <= at && t.fork > best) best = t.fork;
  }
  return best;
}

}  // namespace

TEST(ExecutionVectors, NetworkForkBoundaries) {
  // Merge blocks are not in the metadata's execution config (it names the
  // terminal difficulty); these are the chains' first proof-of-stake blocks.
  const std::map<std::string, uint64_t> mergeBlocks = {{"mainnet", 15537394}, {"sepolia", 1450409}};
  const std::pair<const char*, HardFork> blockKeys[] = {
      {"homesteadBlock", HardFork::Homestead},     {"daoForkBlock", HardFork::DAOFork},
      {"eip150Block", HardFork::Tangerine},        {"eip158Block", HardFork::Spurious},
      {"byzantiumBlock", HardFork::Byzantium},     {"constantinopleBlock", HardFork::Constantinople},
      {"petersburgBlock", HardFork::Petersburg},   {"istanbulBlock", HardFork::Istanbul},
      {"muirGlacierBlock", HardFork::MuirGlacier}, {"berlinBlock", HardFork::Berlin},
      {"londonBlock", HardFork::London},           {"arrowGlacierBlock", HardFork::ArrowGlacier},
      {"grayGlacierBlock", HardFork::GrayGlacier}};
  const std::pair<const char*, HardFork> timeKeys[] = {
      {"shanghaiTime", HardFork::Shanghai}, {"cancunTime", HardFork::Cancun}, {"pragueTime", HardFork::Prague}};
  const std::pair<const char*, const char*> blobKeys[] = {{"cancun", "Cancun"}, {"prague", "Prague"}};
  size_t boundaries = 0;
  for (const char* net : {"mainnet", "sepolia", "hoodi"}) {
    // The config is copied out of the temporary document. As `conf` is const, operator[] on an
    // absent key would be undefined behaviour, so optional keys are tested with contains first.
    const json conf = load(svptest::testdataDir() / "networks" / net / "genesis.json")["config"];
    const auto cfg = chainConfigForNetwork(UInt256{conf["chainId"].get<uint64_t>()});
    ASSERT_TRUE(cfg.isOk()) << net;
    const ChainConfig& c = cfg.value();
    const CommonRef com = newCommonRef(nullptr, c).value();

    // The built-in values agree with the metadata.
    {  // too wide for the JSON reader's numbers: compared as written
      const std::string text = svptest::readTextFile(svptest::testdataDir() / "networks" / net / "genesis.json");
      // The tag includes the colon and one space, so it depends on the file's exact layout; the
      // assertion below stops the test if it is not found.
      const std::string tag = "\"terminalTotalDifficulty\": ";
      const size_t at = text.find(tag);
      ASSERT_NE(at, std::string::npos) << net;
      // The digits run from the end of the tag to the first other character; for a value written
      // 123, the length works out as 3.
      const size_t end = text.find_first_not_of("0123456789", at + tag.size());
      EXPECT_EQ(uint256::toString(c.terminalTotalDifficulty.value()),
                text.substr(at + tag.size(), end - at - tag.size()))
          << net;
    }
    EXPECT_EQ(eth::toString(c.depositContractAddress.value()), [&] {
      std::string s = conf["depositContractAddress"].get<std::string>();
      // The addresses are compared as text, so letter case must agree. The cast to unsigned char
      // matters because tolower is undefined for negative values.
      for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return s;
    }()) << net;
    if (conf.contains("blobSchedule")) {
      for (auto [key, forkName] : blobKeys) {
        const json& b = conf["blobSchedule"][key];
        const HardFork f = std::string(forkName) == "Cancun" ? HardFork::Cancun : HardFork::Prague;
        const BlobSchedule& s = c.blobScheduleOf(f).value();
        EXPECT_EQ(s.target, b["target"].get<uint64_t>()) << net << key;
        EXPECT_EQ(s.max, b["max"].get<uint64_t>()) << net << key;
        EXPECT_EQ(s.baseFeeUpdateFraction, b["baseFeeUpdateFraction"].get<uint64_t>()) << net << key;
      }
    }

    // Frontier at 0 gives every block number a fork.
    std::vector<Threshold> blocks{{HardFork::Frontier, 0}};
    for (auto [k, f] : blockKeys) {
      if (!conf.contains(k)) continue;
      // A network may list the DAO block without supporting the fork; its threshold is then
      // dropped, or the expected fork would be wrong from that block on.
      if (f == HardFork::DAOFork && !conf.value("daoForkSupport", false)) continue;
      blocks.push_back({f, conf[k].get<uint64_t>()});
    }
    // The table above takes precedence; a network absent from it falls back to its netsplit block,
    // if it has one.
    if (mergeBlocks.count(net)) blocks.push_back({HardFork::MergeFork, mergeBlocks.at(net)});
    else if (conf.contains("mergeNetsplitBlock"))
      blocks.push_back({HardFork::MergeFork, conf["mergeNetsplitBlock"].get<uint64_t>()});
    for (const Threshold& t : blocks) {
      // A threshold of 1000 is probed at 999, 1000 and 1001. Zero has no block before it, and the
      // unsigned subtraction would wrap, so 0 is probed twice instead.
      for (uint64_t at : {t.at == 0 ? 0 : t.at - 1, t.at, t.at + 1}) {
        ForkDeterminationInfo info;
        info.number = at;
        EXPECT_EQ(com->toHardFork(info), expectedFork(blocks, at)) << net << " block " << at;
        ++boundaries;
      }
    }

    // No Frontier entry here: a Frontier result must mean that no time fork has been reached.
    std::vector<Threshold> times;
    for (auto [k, f] : timeKeys) {
      if (conf.contains(k)) times.push_back({f, conf[k].get<uint64_t>()});
    }
    // The number lies beyond both merge blocks listed above. The probes below use the same one, so
    // only the time varies between them.
    const HardFork lastBlockFork = expectedFork(blocks, 100000000);
    for (const Threshold& t : times) {
      for (uint64_t at : {t.at == 0 ? 0 : t.at - 1, t.at, t.at + 1}) {
        ForkDeterminationInfo info;
        info.number = 100000000;
        info.time = results::ok(at);
        HardFork want = expectedFork(times, at);
        if (want == HardFork::Frontier) want = lastBlockFork;  // before the first time fork
        EXPECT_EQ(com->toHardFork(info), want) << net << " time " << at;
        ++boundaries;
      }
    }
  }
  // Each threshold adds three probes, so passing 60 takes at least 21 thresholds over the three
  // networks. Keys that vanished from the metadata would show up here.
  EXPECT_GT(boundaries, 60u);
}

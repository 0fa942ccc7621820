// Runs the BlockchainTests of one directory (searched recursively) in block
// mode.
//
//   blockchain_test_runner <directory>
//
// Tests of networks other than Cancun are skipped and counted, and so are
// blocks marked invalid (expectException), which only the invalid-block
// suites hold.
//
// Exit status: 0 when every check passed; 1 on a mismatch or a file that
// cannot be read; 77 (CTest's skip) when the directory held no test to run.
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "block_runner.hpp"

namespace {

struct Tally {
  size_t files = 0;
  size_t tests = 0;
  size_t blocks = 0;
  size_t invalidBlocks = 0;
  size_t failures = 0;
  std::map<std::string, size_t> otherNetworks;  // network -> tests skipped
};

void runFile(const std::filesystem::path& file, Tally& tally) {
  const std::vector<state_test::BlockchainTest> tests = state_test::loadBlockchainTests(file);
  ++tally.files;
  for (const state_test::BlockchainTest& t : tests) {
    if (t.network != "Cancun") {
      ++tally.otherNetworks[t.network];
      continue;
    }
    ++tally.tests;
    for (const auto& b : t.blocks) {
      if (b.expectException.empty()) ++tally.blocks;
      else ++tally.invalidBlocks;
    }
    const std::vector<std::string> mismatches = state_test::runBlockchainTest(t);
    if (mismatches.empty()) continue;
    ++tally.failures;
    for (const std::string& m : mismatches)
      std::printf("FAIL %s: %s: %s\n", file.string().c_str(), t.name.c_str(), m.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <BlockchainTests directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  if (!std::filesystem::is_directory(dir)) {
    std::printf("vector directory %s not found\n", dir.string().c_str());
    return 1;
  }
  Tally tally;
  std::set<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".json") files.insert(e.path());
  for (const auto& f : files) {
    try {
      runFile(f, tally);
    } catch (const std::exception& e) {
      ++tally.failures;
      std::printf("FAIL %s\n", e.what());
    }
  }
  std::printf("%s: %zu files, %zu tests, %zu blocks; %zu failures\n", dir.string().c_str(), tally.files, tally.tests,
              tally.blocks, tally.failures);
  if (tally.invalidBlocks != 0)
    std::printf("skipped %zu blocks marked invalid (expectException): the runner checks valid chains only\n",
                tally.invalidBlocks);
  size_t skipped = 0;
  for (const auto& [net, n] : tally.otherNetworks) {
    std::printf("skipped %zu tests of network %s: the block mode runs Cancun only\n", n, net.c_str());
    skipped += n;
  }
  if (tally.failures != 0) return 1;
  if (tally.tests == 0) {
    std::printf("SKIPPED: no Cancun test in %s (%zu of other networks)\n", dir.string().c_str(), skipped);
    return 77;
  }
  return 0;
}

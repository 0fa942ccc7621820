// Runs the GeneralStateTests of one directory (searched recursively).
//
//   state_test_runner <directory>
//
// For the fork keys Frontier to Istanbul every (data, gas, value) case is
// to run its transaction and compare the post-state root and logs hash.
// Cases whose transaction is invalid (expectException), of any fork key,
// leave the state as it was, so their post-state root must equal the root
// of the pre-state: that is checked here for every such case, and the
// case is counted as skipped.
//
// Exit status: 0 when every check passed; 1 on a mismatch or a file that
// cannot be read; 77 (CTest's skip) when cases of the forks above remain
// that need transaction execution, which this build does not have yet.
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "state_test_json.hpp"
#include "utils/byteutils.hpp"

namespace {

const std::set<std::string> kLoopForkKeys = {"Frontier",       "Homestead",         "EIP150",  "EIP158", "Byzantium",
                                             "Constantinople", "ConstantinopleFix", "Istanbul"};

struct Tally {
  size_t files = 0;
  size_t tests = 0;
  size_t invalidTxChecked = 0;
  size_t failures = 0;
  std::map<std::string, size_t> needExecution;  // fork key -> cases
};

void runFile(const std::filesystem::path& file, Tally& tally) {
  const std::vector<state_test::StateTest> tests = state_test::loadStateTests(file);
  ++tally.files;
  for (const state_test::StateTest& t : tests) {
    ++tally.tests;
    std::optional<eth::Hash32> preRoot;
    for (const state_test::PostCase& c : t.post) {
      if (!c.expectException.empty()) {
        if (!preRoot) preRoot = state_test::stateRoot(t.pre);
        ++tally.invalidTxChecked;
        if (*preRoot != c.hash) {
          ++tally.failures;
          std::printf("FAIL %s: %s [%s d=%zu g=%zu v=%zu] (%s): pre-state root %s, expected %s\n",
                      file.string().c_str(), t.name.c_str(), c.fork.c_str(), c.dataIndex, c.gasIndex, c.valueIndex,
                      c.expectException.c_str(), utils::to0xHex(preRoot->data).c_str(),
                      utils::to0xHex(c.hash.data).c_str());
        }
      } else if (kLoopForkKeys.contains(c.fork)) {
        ++tally.needExecution[c.fork];
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <GeneralStateTests directory>\n", argv[0]);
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
  size_t pending = 0;
  for (const auto& [fork, n] : tally.needExecution) pending += n;
  std::printf("%s: %zu files, %zu tests; %zu invalid-transaction cases skipped after checking the unchanged state "
              "root; %zu failures\n",
              dir.string().c_str(), tally.files, tally.tests, tally.invalidTxChecked, tally.failures);
  if (tally.failures != 0) return 1;
  if (pending != 0) {
    std::printf("SKIPPED: %zu cases of the fork keys Frontier..Istanbul need transaction execution, which this "
                "build does not have yet:",
                pending);
    for (const auto& [fork, n] : tally.needExecution) std::printf(" %s=%zu", fork.c_str(), n);
    std::printf("\n");
    return 77;
  }
  return 0;
}

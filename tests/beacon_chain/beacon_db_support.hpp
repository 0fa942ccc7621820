/*
 * Gives the database tests a scratch database on disk, and helpers that turn generator output and
 * captured logs into values they can compare. A TempDb opens its database when built; reopening
 * closes it and opens the same folder again, so later reads depend on what was stored. The block
 * generator's lines pass through the fork and digest helpers to become typed records.
 */
#pragma once
// A beacon chain database in a temporary folder, reopened at will.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "beacon_chain/beacon_chain_db.hpp"
#include "support/support.hpp"

namespace beacon_chain::dbtest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct TempDb {
  fs::path dir;
  std::unique_ptr<BeaconChainDB> db;
  TempDb() {
    // The name joins the process id and the running test's name, so a TempDb can only be built
    // inside a test.
    dir = fs::temp_directory_path() / ("svp_bcdb_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    reopen();
  }
  ~TempDb() {
    db.reset();
    fs::remove_all(dir);
  }
  void reopen() {
    // The old connection is closed before the folder is opened again.
    db.reset();
    db = openBeaconChainDB(dir.string(), "nbc").expect("open");
  }
  BeaconChainDB& operator*() { return *db; }
  BeaconChainDB* operator->() { return db.get(); }
};

inline ConsensusFork forkNamed(const std::string& name) {
  for (size_t f = 0; f < forkCount; ++f)
    if (toString(ConsensusFork(f)) == name) return ConsensusFork(f);
  // An unknown name fails the test but still returns a fork, so the caller carries on.
  ADD_FAILURE() << "unknown fork " << name;
  return ConsensusFork::phase0;
}

inline Eth2Digest digestFromHex(const std::string& h) {
  Eth2Digest d;
  const auto b = svptest::fromHex(h);
  std::copy(b.begin(), b.end(), d.data.begin());
  return d;
}

// What f writes to standard output.
template <class F>
std::string logOf(F&& f) {
  return svptest::captureFd(STDOUT_FILENO, std::forward<F>(f));
}
inline size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character on, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Lines "fork ssz-hex root-hex" of the block generator.
struct GenBlock {
  ConsensusFork fork;
  Bytes ssz;
  Eth2Digest messageRoot;
};
inline std::vector<GenBlock> generatedBlocks(int seed, int count) {
  auto r = svptest::runNode("beacon_db_gen.mjs", {std::to_string(seed), std::to_string(count)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<GenBlock> out;
  std::istringstream in(r.out);
  std::string fork, bytes, root;
  while (in >> fork >> bytes >> root) out.push_back({forkNamed(fork), svptest::fromHex(bytes), digestFromHex(root)});
  return out;
}

}  // namespace beacon_chain::dbtest

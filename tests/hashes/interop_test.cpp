// Digests against @noble/hashes (an independent implementation, run once
// per test through tests/interop/hash_oracle.mjs).

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "hashes/blake2.hpp"
#include "hashes/keccak.hpp"
#include "hashes/ripemd.hpp"
#include "hashes/sha.hpp"
#include "hashes/sha2.hpp"
#include "support/support.hpp"

using namespace hashes;

namespace {

struct Job {
  std::string algorithm;
  std::vector<uint8_t> input;
  std::string ours;
};

// Runs the oracle once over all jobs and compares line by line.
void compareWithNoble(const std::vector<Job>& jobs) {
  std::string in;
  for (const auto& j : jobs) in += j.algorithm + " " + svptest::toHex(j.input) + "\n";
  const auto res = svptest::runNode("hash_oracle.mjs", {}, in, 120);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  std::istringstream lines(res.out);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line) && i < jobs.size()) {
    ASSERT_EQ(jobs[i].ours, line) << jobs[i].algorithm << " of " << jobs[i].input.size() << " bytes";
    ++i;
  }
  EXPECT_EQ(i, jobs.size());
}

std::vector<uint8_t> bytes(size_t n, std::mt19937_64& rng) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

}  // namespace

// Every length from 0 to 600 bytes crosses each Keccak rate several times
// and puts the pad byte at every position, including rate - 1 (0x81).
TEST(NobleInterop, KeccakEveryLengthTo600) {
  std::mt19937_64 rng(1);
  std::vector<Job> jobs;
  for (size_t n = 0; n <= 600; ++n) {
    const auto in = bytes(n, rng);
    jobs.push_back({"keccak224", in, toString(keccak224::digest(in))});
    jobs.push_back({"keccak256", in, toString(keccak256::digest(in))});
    jobs.push_back({"keccak384", in, toString(keccak384::digest(in))});
    jobs.push_back({"keccak512", in, toString(keccak512::digest(in))});
  }
  compareWithNoble(jobs);
}

TEST(NobleInterop, Blake2Ripemd160AndSha1OnRandomInputs) {
  std::mt19937_64 rng(2);
  std::vector<Job> jobs;
  for (int k = 0; k < 300; ++k) {
    // Mostly short inputs around the block sizes, some long ones.
    const size_t n = k < 260 ? static_cast<size_t>(k) : static_cast<size_t>(rng() % 5000);
    const auto in = bytes(n, rng);
    jobs.push_back({"blake2b512", in, toString(blake2_512::digest(in))});
    jobs.push_back({"blake2s256", in, toString(blake2_256::digest(in))});
    jobs.push_back({"ripemd160", in, toString(ripemd160::digest(in))});
    jobs.push_back({"sha1", in, toString(sha1::digest(in))});
    jobs.push_back({"sha3_256", in, toString(sha3_256::digest(in))});
  }
  compareWithNoble(jobs);
}

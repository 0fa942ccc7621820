#pragma once
// The block mode of the test runner: a BlockchainTest's blocks applied in
// order over its pre-state, each block checked against its header, and the
// end state and last block hash against the file's expectations.

#include <string>
#include <vector>

#include "blockchain_test_json.hpp"

namespace state_test {

// Runs one test; each returned line describes one mismatch (empty: the
// test passed).
std::vector<std::string> runBlockchainTest(const BlockchainTest& test);

}  // namespace state_test

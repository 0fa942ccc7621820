#pragma once
// Reading the BlockchainTests JSON format: the network, the pre-state, the
// genesis block, each block's RLP with the hash the file gives for it, and
// the expected post-state (whole, or its root only) and last block hash.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "block_rlp.hpp"
#include "state_root.hpp"

namespace state_test {

struct TestBlock {
  DecodedBlock block;
  eth::Hash32 hash;                   // the hash the file states for the header
  std::vector<eth::Address> senders;  // recovered from each transaction's signature
  std::string expectException;        // empty: the block is valid
};

struct BlockchainTest {
  std::string name;
  std::string network;  // the fork key ("Cancun", ...)
  WorldState pre;
  eth::Header genesis;
  eth::Hash32 genesisHash;
  std::vector<TestBlock> blocks;
  std::optional<WorldState> postState;  // absent when the file gives its root only
  std::optional<eth::Hash32> postStateHash;
  eth::Hash32 lastBlockHash;
};

// Every test of one file. Raises std::runtime_error naming the test and
// what is wrong on malformed input (a block whose RLP does not decode, a
// sender list that does not match the block's transactions).
std::vector<BlockchainTest> loadBlockchainTests(const std::filesystem::path& file);

}  // namespace state_test

#pragma once
// A whole block's RLP, as the BlockchainTests carry it: [header,
// transactions, uncles] and, from Shanghai on, withdrawals. In the body a
// typed transaction is a byte string holding its envelope, a legacy one a
// bare list.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "eth/common/eth_types.hpp"
#include "results/results.hpp"

namespace state_test {

struct DecodedBlock {
  eth::Header header;
  std::vector<eth::Transaction> transactions;
  std::vector<eth::Header> uncles;
  std::optional<std::vector<eth::Withdrawal>> withdrawals;
};

// A block from its RLP; a malformed or non-canonical one is an error naming
// what is wrong.
results::Result<DecodedBlock, std::string> decodeBlock(std::span<const uint8_t> rlp);

// The canonical encoding; an error for a transaction type that has none.
results::Result<std::vector<uint8_t>, std::string> encodeBlock(const DecodedBlock& block);

}  // namespace state_test

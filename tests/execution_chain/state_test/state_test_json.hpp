#pragma once
// Reading the GeneralStateTests JSON format: the pre-state, the block
// environment, the transaction with its data, gas and value lists, and the
// expected results per fork key and (data, gas, value) index.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "eth/common/eth_types.hpp"
#include "state_root.hpp"

namespace state_test {

struct Env {
  eth::Address coinbase;
  uint256::UInt256 difficulty;
  std::optional<eth::Hash32> random;
  std::optional<uint256::UInt256> baseFee;
  uint64_t gasLimit = 0;
  uint64_t number = 0;
  uint64_t timestamp = 0;
  std::optional<uint64_t> excessBlobGas;
};

struct AccessListEntry {
  eth::Address address;
  std::vector<eth::Hash32> storageKeys;
};
using AccessList = std::vector<AccessListEntry>;

struct Transaction {
  std::vector<Bytes> data;
  // Absent where the JSON holds a number past 256 bits (an invalid
  // transaction by design).
  using Quantity = std::optional<uint256::UInt256>;
  std::vector<Quantity> gasLimit;
  std::vector<Quantity> value;
  Quantity gasPrice;
  Quantity maxFeePerGas;  // present: an EIP-1559 (or blob) transaction
  Quantity maxPriorityFeePerGas;
  Quantity maxFeePerBlobGas;  // present: a blob transaction
  std::vector<eth::Hash32> blobVersionedHashes;
  bool hasMaxFee = false;
  bool hasBlobs = false;
  // One entry per data index when the JSON lists access lists; an absent
  // entry (null) means no list for that index.
  std::vector<std::optional<AccessList>> accessLists;
  // Present: a set-code (EIP-7702) transaction.
  std::optional<std::vector<eth::Authorization>> authorizationList;
  Quantity nonce;
  std::optional<eth::Address> to;  // absent: a contract creation
  eth::Hash32 secretKey;
  std::optional<eth::Address> sender;
};

struct PostCase {
  std::string fork;  // the file's key ("EIP150", "ConstantinopleFix", ...)
  size_t dataIndex = 0;
  size_t gasIndex = 0;
  size_t valueIndex = 0;
  eth::Hash32 hash;             // post-state root
  eth::Hash32 logs;             // keccak256 of the RLP list of logs
  std::string expectException;  // empty: the transaction is valid
};

struct StateTest {
  std::string name;
  WorldState pre;
  Env env;
  Transaction tx;
  std::vector<PostCase> post;
};

// Every test of one file. Raises std::runtime_error naming the test and
// field on malformed input.
std::vector<StateTest> loadStateTests(const std::filesystem::path& file);

// The accounts of a "pre" or "postState" object (zero storage values are
// left out). Raises std::runtime_error on a malformed account.
WorldState readWorldState(const nlohmann::json& accounts);

// Field access for the loaders of the other test formats: the member, or
// std::runtime_error naming the missing field; hex hashes and addresses.
const nlohmann::json& jsonField(const nlohmann::json& obj, const char* name);
eth::Hash32 jsonHash(const nlohmann::json& v);
eth::Address jsonAddress(const nlohmann::json& v);

}  // namespace state_test

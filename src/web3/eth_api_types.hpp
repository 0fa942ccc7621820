#pragma once
// The records of the Ethereum JSON-RPC API: blocks, transactions, receipts,
// logs, account proofs, access lists, fee histories, call arguments and log
// filters, with the scalar types their JSON forms need. Each record's fields
// are described once (SVP_RECORD); the JSON forms are in conversions.hpp.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "eth/common/base_types.hpp"
#include "eth/common/eth_types.hpp"
#include "results/results.hpp"
#include "serialization/record.hpp"
#include "uint256/uint256.hpp"

namespace web3 {

using eth::AccessPair;
using eth::Address;
using eth::Authorization;
using eth::Bloom;
using eth::Bytes32;
using eth::Bytes8;
using eth::FrameReceipt;
using eth::FrameSignature;
using eth::Hash32;
using eth::Log;
using eth::TransactionFrame;
using eth::Withdrawal;
using results::Opt;
using uint256::UInt256;
using Bytes = std::vector<uint8_t>;

// The API's unsigned 64-bit number, written as a hex quantity.
enum class Quantity : uint64_t {};
constexpr uint64_t toU64(Quantity q) noexcept { return static_cast<uint64_t>(q); }

// A byte string of at most Max bytes (block extra data).
template <size_t Min, size_t Max>
struct DynamicBytes {
  Bytes data;
  friend bool operator==(const DynamicBytes&, const DynamicBytes&) = default;
};

using KzgCommitment = eth::FixedBytes<48>;
using Blob = eth::FixedBytes<131072>;

// A list of hashes whose JSON texts must carry the "0x" prefix (a plain
// vector of 32-byte values reads topics and storage keys, where it is
// optional).
struct Hash32List : std::vector<Hash32> {
  using std::vector<Hash32>::vector;
};

// ---- block identifiers ---------------------------------------------------------

enum class BlockIdentifierKind : uint8_t { bidNumber = 0, bidAlias = 1, bidHash = 2 };

struct RtBlockIdentifier {
  BlockIdentifierKind kind = BlockIdentifierKind::bidNumber;
  uint64_t number = 0;
  std::string alias;  // as received, letter case kept
  Hash32 hash;
  bool requireCanonical = false;
  friend bool operator==(const RtBlockIdentifier&, const RtBlockIdentifier&) = default;
};

RtBlockIdentifier blockId(uint64_t n);
RtBlockIdentifier blockId(std::string_view tag);

// ---- transactions ---------------------------------------------------------------

// A deposit's system flag: OP-stack servers write true, some a quantity
// ("0x1"); both forms are read, true is written.
struct DepositFlag {
  bool set = false;
  friend bool operator==(const DepositFlag&, const DepositFlag&) = default;
};

struct TransactionObject {
  Hash32 hash;
  Quantity nonce{};
  Opt<Hash32> blockHash;
  Opt<Quantity> blockNumber;
  Opt<Quantity> blockTimestamp;
  Opt<Quantity> transactionIndex;
  Address from;
  Opt<Address> to;
  UInt256 value;
  UInt256 gasPrice;
  Quantity gas{};
  Bytes input;
  Quantity v{};
  UInt256 r;
  UInt256 s;
  Opt<Quantity> yParity;
  Opt<Quantity> type;
  Opt<UInt256> chainId;
  Opt<std::vector<AccessPair>> accessList;
  Opt<UInt256> maxFeePerGas;
  Opt<UInt256> maxPriorityFeePerGas;
  Opt<UInt256> maxFeePerBlobGas;
  Opt<Hash32List> blobVersionedHashes;
  Opt<std::vector<Authorization>> authorizationList;
  Opt<std::vector<TransactionFrame>> frames;
  Opt<std::vector<FrameSignature>> signatures;
  Opt<std::vector<UInt256>> nonceKeys;
  // OP-stack deposits.
  Opt<Hash32> sourceHash;
  Opt<UInt256> mint;
  Opt<DepositFlag> isSystemTx;
  Opt<Quantity> depositReceiptVersion;  // from the deposit's receipt, with its nonce
};
SVP_RECORD(TransactionObject, field("hash", &TransactionObject::hash), field("nonce", &TransactionObject::nonce),
           field("blockHash", &TransactionObject::blockHash), field("blockNumber", &TransactionObject::blockNumber),
           field("blockTimestamp", &TransactionObject::blockTimestamp),
           field("transactionIndex", &TransactionObject::transactionIndex), field("from", &TransactionObject::from),
           field("to", &TransactionObject::to), field("value", &TransactionObject::value),
           field("gasPrice", &TransactionObject::gasPrice), field("gas", &TransactionObject::gas),
           field("input", &TransactionObject::input), field("v", &TransactionObject::v),
           field("r", &TransactionObject::r), field("s", &TransactionObject::s),
           field("yParity", &TransactionObject::yParity), field("type", &TransactionObject::type),
           field("chainId", &TransactionObject::chainId), field("accessList", &TransactionObject::accessList),
           field("maxFeePerGas", &TransactionObject::maxFeePerGas),
           field("maxPriorityFeePerGas", &TransactionObject::maxPriorityFeePerGas),
           field("maxFeePerBlobGas", &TransactionObject::maxFeePerBlobGas),
           field("blobVersionedHashes", &TransactionObject::blobVersionedHashes),
           field("authorizationList", &TransactionObject::authorizationList),
           field("frames", &TransactionObject::frames), field("signatures", &TransactionObject::signatures),
           field("nonceKeys", &TransactionObject::nonceKeys), field("sourceHash", &TransactionObject::sourceHash),
           field("mint", &TransactionObject::mint), field("isSystemTx", &TransactionObject::isSystemTx),
           field("depositReceiptVersion", &TransactionObject::depositReceiptVersion));

using TransactionObjectRef = std::shared_ptr<TransactionObject>;

// ---- blocks ----------------------------------------------------------------------

enum class TxOrHashKind : uint8_t { tohHash = 0, tohTx = 1 };

// One entry of a block's transaction list: a hash, or a full transaction.
struct TxOrHash {
  TxOrHashKind kind = TxOrHashKind::tohHash;
  Hash32 hash;              // tohHash
  TransactionObjectRef tx;  // tohTx; never empty after a successful read
};

struct BlockObject {
  Quantity number{};
  Hash32 hash;
  Hash32 parentHash;
  Hash32 sha3Uncles;
  Bloom logsBloom;
  Hash32 transactionsRoot;
  Hash32 stateRoot;
  Hash32 receiptsRoot;
  Address miner;
  UInt256 difficulty;
  DynamicBytes<0, 4096> extraData;
  Quantity gasLimit{};
  Quantity gasUsed{};
  Quantity timestamp{};
  Opt<Bytes8> nonce;
  Hash32 mixHash;
  Quantity size{};
  Opt<UInt256> totalDifficulty;
  std::vector<TxOrHash> transactions;
  Hash32List uncles;
  Opt<UInt256> baseFeePerGas;
  Opt<std::vector<Withdrawal>> withdrawals;
  Opt<Hash32> withdrawalsRoot;
  Opt<Quantity> blobGasUsed;
  Opt<Quantity> excessBlobGas;
  Opt<Hash32> parentBeaconBlockRoot;
  Opt<Hash32> requestsHash;
  Opt<Hash32> blockAccessListHash;
  Opt<uint64_t> slotNumber;
};
SVP_RECORD(BlockObject, field("number", &BlockObject::number), field("hash", &BlockObject::hash),
           field("parentHash", &BlockObject::parentHash), field("sha3Uncles", &BlockObject::sha3Uncles),
           field("logsBloom", &BlockObject::logsBloom), field("transactionsRoot", &BlockObject::transactionsRoot),
           field("stateRoot", &BlockObject::stateRoot), field("receiptsRoot", &BlockObject::receiptsRoot),
           field("miner", &BlockObject::miner), field("difficulty", &BlockObject::difficulty),
           field("extraData", &BlockObject::extraData), field("gasLimit", &BlockObject::gasLimit),
           field("gasUsed", &BlockObject::gasUsed), field("timestamp", &BlockObject::timestamp),
           field("nonce", &BlockObject::nonce), field("mixHash", &BlockObject::mixHash),
           field("size", &BlockObject::size), field("totalDifficulty", &BlockObject::totalDifficulty),
           field("transactions", &BlockObject::transactions), field("uncles", &BlockObject::uncles),
           field("baseFeePerGas", &BlockObject::baseFeePerGas), field("withdrawals", &BlockObject::withdrawals),
           field("withdrawalsRoot", &BlockObject::withdrawalsRoot), field("blobGasUsed", &BlockObject::blobGasUsed),
           field("excessBlobGas", &BlockObject::excessBlobGas),
           field("parentBeaconBlockRoot", &BlockObject::parentBeaconBlockRoot),
           field("requestsHash", &BlockObject::requestsHash),
           field("blockAccessListHash", &BlockObject::blockAccessListHash),
           field("slotNumber", &BlockObject::slotNumber));

using BlockObjectRef = std::shared_ptr<BlockObject>;

// A block asked with its full transactions, read for those alone: what a
// reader holding the block's verified header needs of its body. The header's
// members are skipped unread.
struct BlockTransactions {
  std::vector<TxOrHash> transactions;
};
SVP_RECORD(BlockTransactions, field("transactions", &BlockTransactions::transactions));
using BlockTransactionsRef = std::shared_ptr<BlockTransactions>;

// ---- receipts and logs -----------------------------------------------------------

struct LogObject {
  bool removed = false;
  Opt<Quantity> logIndex;
  Opt<Quantity> transactionIndex;
  Opt<Hash32> transactionHash;
  Opt<Hash32> blockHash;
  Opt<Quantity> blockNumber;
  Opt<Quantity> blockTimestamp;
  Address address;
  Bytes data;
  std::vector<Bytes32> topics;
};
SVP_RECORD(LogObject, field("removed", &LogObject::removed), field("logIndex", &LogObject::logIndex),
           field("transactionIndex", &LogObject::transactionIndex),
           field("transactionHash", &LogObject::transactionHash), field("blockHash", &LogObject::blockHash),
           field("blockNumber", &LogObject::blockNumber), field("blockTimestamp", &LogObject::blockTimestamp),
           field("address", &LogObject::address), field("data", &LogObject::data), field("topics", &LogObject::topics));

struct ReceiptObject {
  Hash32 transactionHash;
  Quantity transactionIndex{};
  Hash32 blockHash;
  Quantity blockNumber{};
  Address from;
  Opt<Address> to;
  Quantity cumulativeGasUsed{};
  UInt256 effectiveGasPrice;
  Quantity gasUsed{};
  Opt<Address> contractAddress;
  std::vector<LogObject> logs;
  Bloom logsBloom;
  Opt<Quantity> type;
  Opt<Hash32> root;
  Opt<Quantity> status;
  Opt<Quantity> blobGasUsed;
  Opt<UInt256> blobGasPrice;
  Opt<Address> payer;
  Opt<std::vector<FrameReceipt>> frameReceipts;
  // OP-stack deposit receipts.
  Opt<Quantity> depositNonce;
  Opt<Quantity> depositReceiptVersion;
  // OP-stack L2 receipts: the L1 data fee and what it was computed from.
  Opt<UInt256> l1GasPrice;
  Opt<UInt256> l1GasUsed;
  Opt<UInt256> l1Fee;
  Opt<std::string> l1FeeScalar;  // before Ecotone, a decimal
  Opt<Quantity> l1BaseFeeScalar;
  Opt<UInt256> l1BlobBaseFee;
  Opt<Quantity> l1BlobBaseFeeScalar;
  Opt<Quantity> operatorFeeScalar;
  Opt<Quantity> operatorFeeConstant;
  Opt<Quantity> daFootprintGasScalar;
};
SVP_RECORD(ReceiptObject, field("transactionHash", &ReceiptObject::transactionHash),
           field("transactionIndex", &ReceiptObject::transactionIndex), field("blockHash", &ReceiptObject::blockHash),
           field("blockNumber", &ReceiptObject::blockNumber), field("from", &ReceiptObject::from),
           field("to", &ReceiptObject::to), field("cumulativeGasUsed", &ReceiptObject::cumulativeGasUsed),
           field("effectiveGasPrice", &ReceiptObject::effectiveGasPrice), field("gasUsed", &ReceiptObject::gasUsed),
           field("contractAddress", &ReceiptObject::contractAddress), field("logs", &ReceiptObject::logs),
           field("logsBloom", &ReceiptObject::logsBloom), field("type", &ReceiptObject::type),
           field("root", &ReceiptObject::root), field("status", &ReceiptObject::status),
           field("blobGasUsed", &ReceiptObject::blobGasUsed), field("blobGasPrice", &ReceiptObject::blobGasPrice),
           field("payer", &ReceiptObject::payer), field("frameReceipts", &ReceiptObject::frameReceipts),
           field("depositNonce", &ReceiptObject::depositNonce),
           field("depositReceiptVersion", &ReceiptObject::depositReceiptVersion),
           field("l1GasPrice", &ReceiptObject::l1GasPrice), field("l1GasUsed", &ReceiptObject::l1GasUsed),
           field("l1Fee", &ReceiptObject::l1Fee), field("l1FeeScalar", &ReceiptObject::l1FeeScalar),
           field("l1BaseFeeScalar", &ReceiptObject::l1BaseFeeScalar),
           field("l1BlobBaseFee", &ReceiptObject::l1BlobBaseFee),
           field("l1BlobBaseFeeScalar", &ReceiptObject::l1BlobBaseFeeScalar),
           field("operatorFeeScalar", &ReceiptObject::operatorFeeScalar),
           field("operatorFeeConstant", &ReceiptObject::operatorFeeConstant),
           field("daFootprintGasScalar", &ReceiptObject::daFootprintGasScalar));

using ReceiptObjectRef = std::shared_ptr<ReceiptObject>;

// A receipt read for what its block's receipts root covers: the members the
// receipt is rebuilt from and its logs' address, topics and data; the other
// members (the transaction, block and positions a server names, the gas
// prices) are skipped unread. What a reader that binds the receipt to a
// verified block itself needs of it.
struct ReceiptContent {
  Opt<Quantity> type;
  Opt<Quantity> status;
  Quantity cumulativeGasUsed{};
  std::vector<Log> logs;
  Bloom logsBloom;
  Opt<Hash32> root;
  Opt<Quantity> depositNonce;
  Opt<Quantity> depositReceiptVersion;
};
SVP_RECORD(ReceiptContent, field("type", &ReceiptContent::type), field("status", &ReceiptContent::status),
           field("cumulativeGasUsed", &ReceiptContent::cumulativeGasUsed), field("logs", &ReceiptContent::logs),
           field("logsBloom", &ReceiptContent::logsBloom), field("root", &ReceiptContent::root),
           field("depositNonce", &ReceiptContent::depositNonce),
           field("depositReceiptVersion", &ReceiptContent::depositReceiptVersion));

// ---- proofs, access lists, fee histories ------------------------------------------

// The nodes of a Merkle-Patricia proof, root first. On the path to a
// 32-byte key every node but the last takes at least one of the key's 64
// nibbles, and no node encodes to more than 532 bytes (a branch of sixteen
// hashes): a real proof has at most 65 nodes. A list past about twice those
// bounds is refused while it is read, before it costs memory and hashing.
struct MptProof : std::vector<Bytes> {
  using std::vector<Bytes>::vector;
};
inline constexpr size_t kMaxProofNodes = 128;
inline constexpr size_t kMaxProofNodeBytes = 1024;

// A storage key as eth_getProof takes it: hex of at most 32 bytes ("0x"
// optional, an odd digit count read with a leading zero), left-padded to a
// 32-byte word. Written back as it was given in kind: a 32-byte key as 32
// bytes, a shorter one as the quantity of its value ("0x0" for "0x00").
struct StorageKey {
  Bytes32 word;
  bool fullWord = true;
  StorageKey() = default;
  StorageKey(const Bytes32& w) : word(w) {}  // NOLINT(google-explicit-constructor): a word is a full key
  friend bool operator==(const StorageKey&, const StorageKey&) = default;
};

struct StorageProof {
  UInt256 key;
  UInt256 value;
  MptProof proof;
};
SVP_RECORD(StorageProof, field("key", &StorageProof::key), field("value", &StorageProof::value),
           field("proof", &StorageProof::proof));

struct ProofResponse {
  Address address;
  MptProof accountProof;
  UInt256 balance;
  Hash32 codeHash;
  Quantity nonce{};
  Hash32 storageHash;
  std::vector<StorageProof> storageProof;
};
SVP_RECORD(ProofResponse, field("address", &ProofResponse::address),
           field("accountProof", &ProofResponse::accountProof), field("balance", &ProofResponse::balance),
           field("codeHash", &ProofResponse::codeHash), field("nonce", &ProofResponse::nonce),
           field("storageHash", &ProofResponse::storageHash), field("storageProof", &ProofResponse::storageProof));

struct AccessListResult {
  std::vector<AccessPair> accessList;
  Opt<std::string> error;
  Quantity gasUsed{};
};
SVP_RECORD(AccessListResult, field("accessList", &AccessListResult::accessList),
           field("error", &AccessListResult::error), field("gasUsed", &AccessListResult::gasUsed));

using FeeHistoryReward = std::vector<UInt256>;

struct FeeHistoryResult {
  Quantity oldestBlock{};
  std::vector<UInt256> baseFeePerGas;
  std::vector<UInt256> baseFeePerBlobGas;
  std::vector<double> gasUsedRatio;
  std::vector<double> blobGasUsedRatio;
  Opt<std::vector<FeeHistoryReward>> reward;
};
SVP_RECORD(FeeHistoryResult, field("oldestBlock", &FeeHistoryResult::oldestBlock),
           field("baseFeePerGas", &FeeHistoryResult::baseFeePerGas),
           field("baseFeePerBlobGas", &FeeHistoryResult::baseFeePerBlobGas),
           field("gasUsedRatio", &FeeHistoryResult::gasUsedRatio),
           field("blobGasUsedRatio", &FeeHistoryResult::blobGasUsedRatio), field("reward", &FeeHistoryResult::reward));

// ---- call arguments and filters -----------------------------------------------------

struct TransactionArgs {
  Opt<Address> from;
  Opt<Address> to;
  Opt<Quantity> gas;
  Opt<UInt256> gasPrice;
  Opt<UInt256> maxFeePerGas;
  Opt<UInt256> maxPriorityFeePerGas;
  Opt<UInt256> value;
  Opt<Quantity> nonce;
  Opt<Bytes> data;
  Opt<Bytes> input;
  Opt<std::vector<AccessPair>> accessList;
  Opt<UInt256> chainId;
  Opt<UInt256> maxFeePerBlobGas;
  Opt<Hash32List> blobVersionedHashes;
  Opt<std::vector<Blob>> blobs;
  Opt<std::vector<KzgCommitment>> commitments;
  Opt<std::vector<KzgCommitment>> proofs;
  Opt<std::vector<Authorization>> authorizationList;
  Opt<std::vector<TransactionFrame>> frames;
  Opt<std::vector<FrameSignature>> signatures;
  Opt<std::vector<UInt256>> nonceKeys;
};
SVP_RECORD(TransactionArgs, field("from", &TransactionArgs::from), field("to", &TransactionArgs::to),
           field("gas", &TransactionArgs::gas), field("gasPrice", &TransactionArgs::gasPrice),
           field("maxFeePerGas", &TransactionArgs::maxFeePerGas),
           field("maxPriorityFeePerGas", &TransactionArgs::maxPriorityFeePerGas),
           field("value", &TransactionArgs::value), field("nonce", &TransactionArgs::nonce),
           field("data", &TransactionArgs::data), field("input", &TransactionArgs::input),
           field("accessList", &TransactionArgs::accessList), field("chainId", &TransactionArgs::chainId),
           field("maxFeePerBlobGas", &TransactionArgs::maxFeePerBlobGas),
           field("blobVersionedHashes", &TransactionArgs::blobVersionedHashes), field("blobs", &TransactionArgs::blobs),
           field("commitments", &TransactionArgs::commitments), field("proofs", &TransactionArgs::proofs),
           field("authorizationList", &TransactionArgs::authorizationList), field("frames", &TransactionArgs::frames),
           field("signatures", &TransactionArgs::signatures), field("nonceKeys", &TransactionArgs::nonceKeys));

// The state a call runs on, changed for one request as the caller asks
// (eth_call's third parameter): per account a balance, a nonce, code, and
// either all of its storage (`state`: a slot not named reads 0) or some
// slots (`stateDiff`).
struct AccountOverride {
  Opt<UInt256> balance;
  Opt<Quantity> nonce;
  Opt<Bytes> code;
  Opt<std::map<Bytes32, Bytes32>> state;
  Opt<std::map<Bytes32, Bytes32>> stateDiff;
  friend bool operator==(const AccountOverride&, const AccountOverride&) = default;
};
struct StateOverrideSet {
  std::map<Address, AccountOverride> accounts;
  bool empty() const noexcept { return accounts.empty(); }
  friend bool operator==(const StateOverrideSet&, const StateOverrideSet&) = default;
};
// What one request may override, so that an override set cannot make the
// proxy hold more than a few megabytes: accounts, slots over all accounts,
// code of one account (four times the largest deployable contract) and
// code over all accounts.
inline constexpr size_t kMaxOverrideAccounts = 1024;
inline constexpr size_t kMaxOverrideSlots = 16384;
inline constexpr size_t kMaxOverrideCodeBytes = 4 * 24576;
inline constexpr size_t kMaxOverrideTotalCodeBytes = 4 * 1024 * 1024;

enum class SingleOrListKind : uint8_t { slkNull = 0, slkSingle = 1, slkList = 2 };

template <class T>
struct SingleOrList {
  SingleOrListKind kind = SingleOrListKind::slkNull;
  T single{};
  std::vector<T> list;
  friend bool operator==(const SingleOrList&, const SingleOrList&) = default;
};
using AddressOrList = SingleOrList<Address>;
using TopicOrList = SingleOrList<Bytes32>;

struct FilterOptions {
  Opt<RtBlockIdentifier> fromBlock;
  Opt<RtBlockIdentifier> toBlock;
  AddressOrList address;
  std::vector<TopicOrList> topics;
  Opt<Hash32> blockHash;
};
SVP_RECORD(FilterOptions, field("fromBlock", &FilterOptions::fromBlock), field("toBlock", &FilterOptions::toBlock),
           field("address", &FilterOptions::address), field("topics", &FilterOptions::topics),
           field("blockHash", &FilterOptions::blockHash));

}  // namespace web3

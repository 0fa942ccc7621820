/*
 * Holds the plain value types for the header, transaction, receipt and withdrawal records, with no
 * logic of their own. Beside each struct stands an SVP_RECORD list that pairs a name with a member
 * pointer, and the RLP codec is derived from that list. A member added to a struct but not to its
 * list therefore stays unknown to whatever works from the description. Transaction and Receipt are
 * wide structs shared by several types: their TxType member tells a reader which of the other
 * members carry meaning.
 */
#pragma once
// The execution records the system hashes or puts into tries: block header,
// transactions of every type, receipts and logs, withdrawals. Each record's
// fields are described once (SVP_RECORD); the RLP codec is derived from the
// description, with per-type overrides for the typed envelopes.

#include <cstdint>
#include <vector>

#include "eth/common/base_types.hpp"
#include "results/results.hpp"
#include "serialization/record.hpp"
#include "uint256/uint256.hpp"

namespace eth {

using UInt256 = uint256::UInt256;
using Bytes = std::vector<uint8_t>;

// ---- block header ------------------------------------------------------------

struct Header {
  Hash32 parentHash;
  // Hash of the RLP list of ommer headers; a block without ommers carries the hash of the empty
  // list, not zero.
  Hash32 ommersHash;
  Address coinbase;
  Hash32 stateRoot;
  Hash32 transactionsRoot;
  Hash32 receiptsRoot;
  Bloom logsBloom;
  // Zero in blocks made under proof of stake.
  UInt256 difficulty;
  uint64_t number = 0;
  uint64_t gasLimit = 0;
  uint64_t gasUsed = 0;
  uint64_t timestamp = 0;
  Bytes extraData;
  // Under proof of stake this slot carries the beacon chain's randomness value instead of a mining
  // result.
  Bytes32 mixHash;
  // Eight raw bytes, not an integer: leading zeros are part of the value and must survive
  // encoding.
  Bytes8 nonce;
  // The optional tail: present fields form an unbroken run from the first.
  results::Opt<UInt256> baseFeePerGas;
  // From here on each member arrived with a later fork. Because the RLP list is positional, a
  // present member after an absent one could not be told apart from its neighbour, hence the
  // unbroken run.
  results::Opt<Hash32> withdrawalsRoot;
  results::Opt<uint64_t> blobGasUsed;
  // A running total carried from block to block, from which the blob base fee is computed; zero is
  // a real value and differs from an absent member.
  results::Opt<uint64_t> excessBlobGas;
  results::Opt<Hash32> parentBeaconBlockRoot;
  results::Opt<Hash32> requestsHash;
  results::Opt<Hash32> blockAccessListHash;
  results::Opt<uint64_t> slotNumber;
};

// The order is that of the header's RLP list and so decides the block hash; swapping two entries
// changes the hash of every header. The names are separate from the members, as with "miner" for
// coinbase and "sha3Uncles" for ommersHash, so renaming a member must leave its string alone.
SVP_RECORD(Header, field("parentHash", &Header::parentHash), field("sha3Uncles", &Header::ommersHash),
           field("miner", &Header::coinbase), field("stateRoot", &Header::stateRoot),
           field("transactionsRoot", &Header::transactionsRoot), field("receiptsRoot", &Header::receiptsRoot),
           field("logsBloom", &Header::logsBloom), field("difficulty", &Header::difficulty),
           field("number", &Header::number), field("gasLimit", &Header::gasLimit), field("gasUsed", &Header::gasUsed),
           field("timestamp", &Header::timestamp), field("extraData", &Header::extraData),
           field("mixHash", &Header::mixHash), field("nonce", &Header::nonce),
           field("baseFeePerGas", &Header::baseFeePerGas), field("withdrawalsRoot", &Header::withdrawalsRoot),
           field("blobGasUsed", &Header::blobGasUsed), field("excessBlobGas", &Header::excessBlobGas),
           field("parentBeaconBlockRoot", &Header::parentBeaconBlockRoot), field("requestsHash", &Header::requestsHash),
           field("blockAccessListHash", &Header::blockAccessListHash), field("slotNumber", &Header::slotNumber));

// ---- transactions --------------------------------------------------------------

enum class TxType : uint8_t {
  // The values are the type bytes that lead a typed envelope, so they are fixed by the protocol
  // and cannot be renumbered. A legacy transaction has no such byte: its encoding starts directly
  // with an RLP list header, 0xc0 or above.
  TxLegacy = 0,
  TxEip2930 = 1,
  TxEip1559 = 2,
  TxEip4844 = 3,
  TxEip7702 = 4,
  TxType5 = 5,    // has no encoding
  TxEip8141 = 6,  // frame transaction
  // An OP-stack deposit: minted or relayed from L1, unsigned. Only the L2
  // side of the proxy accepts it (see deposit_tx.hpp).
  TxDeposit = 0x7e,
};

// One access list entry: an address and the storage slots announced for it. The slot list may be
// empty, which announces the address alone.
struct AccessPair {
  Address address;
  std::vector<Bytes32> storageKeys;
};
SVP_RECORD(AccessPair, field("address", &AccessPair::address), field("storageKeys", &AccessPair::storageKeys));

// A signed permission for an account to run the code at `address`. The signer is not stored; it is
// recovered from yParity, r and s. A chainId of zero makes the permission valid on every chain.
struct Authorization {
  UInt256 chainId;
  Address address;
  uint64_t nonce = 0;
  uint8_t yParity = 0;
  UInt256 r;
  UInt256 s;
};
SVP_RECORD(Authorization, field("chainId", &Authorization::chainId), field("address", &Authorization::address),
           field("nonce", &Authorization::nonce), field("yParity", &Authorization::yParity),
           field("r", &Authorization::r), field("s", &Authorization::s));

struct TransactionFrame {
  uint8_t mode = 0;
  uint8_t flags = 0;
  // Optional because an absent target and the zero address are different values.
  results::Opt<Address> target;
  uint64_t gasLimit = 0;
  // Counted apart from gasLimit, so a sum over one of them does not cover the other.
  uint64_t stateGasLimit = 0;
  UInt256 value;
  Bytes data;
};
SVP_RECORD(TransactionFrame, field("mode", &TransactionFrame::mode), field("flags", &TransactionFrame::flags),
           field("target", &TransactionFrame::target), field("gasLimit", &TransactionFrame::gasLimit),
           field("stateGasLimit", &TransactionFrame::stateGasLimit), field("value", &TransactionFrame::value),
           field("data", &TransactionFrame::data));

// A signature held as raw bytes next to its scheme number, unlike the r and s integers of
// Transaction, so its length is not fixed by this type.
struct FrameSignature {
  uint8_t scheme = 0;
  Bytes signer;
  Bytes msg;
  Bytes signature;
};
SVP_RECORD(FrameSignature, field("scheme", &FrameSignature::scheme), field("signer", &FrameSignature::signer),
           field("msg", &FrameSignature::msg), field("signature", &FrameSignature::signature));

// One struct serves all the types. Members that a type does not use stay at their defaults and are
// not marked absent, so code must look at txType before it trusts, say, a zero maxFeePerGas.
struct Transaction {
  TxType txType = TxType::TxLegacy;
  UInt256 chainId;
  uint64_t nonce = 0;
  // The single price of legacy and access list transactions; from type 2 on, the two fee caps
  // below take its place.
  UInt256 gasPrice;
  UInt256 maxPriorityFeePerGas;
  UInt256 maxFeePerGas;
  uint64_t gasLimit = 0;
  results::Opt<Address> to;  // none: contract creation
  UInt256 value;
  Bytes payload;
  std::vector<AccessPair> accessList;
  UInt256 maxFeePerBlobGas;
  // One hash for each blob; the blobs themselves are not part of this record.
  std::vector<Bytes32> versionedHashes;
  std::vector<Authorization> authorizationList;
  // For a legacy transaction this is 27 or 28, or with replay protection chainId * 2 + 35 plus the
  // parity: chain 1 gives 37 or 38. Types 1 to 4 store the bare parity, 0 or 1.
  uint64_t V = 0;
  UInt256 R;
  UInt256 S;
  // Types 0 to 4 do not carry the sender in their signed encoding; there it follows from the
  // signature.
  Address sender;
  std::vector<TransactionFrame> frames;
  std::vector<FrameSignature> signatures;
  std::vector<UInt256> nonceKeys;
  // Deposits: `sender` is their "from", carried in the transaction.
  Hash32 sourceHash;
  UInt256 mint;
  bool isSystemTx = false;
};
SVP_RECORD(Transaction, field("type", &Transaction::txType), field("chainId", &Transaction::chainId),
           field("nonce", &Transaction::nonce), field("gasPrice", &Transaction::gasPrice),
           field("maxPriorityFeePerGas", &Transaction::maxPriorityFeePerGas),
           field("maxFeePerGas", &Transaction::maxFeePerGas), field("gas", &Transaction::gasLimit),
           field("to", &Transaction::to), field("value", &Transaction::value), field("input", &Transaction::payload),
           field("accessList", &Transaction::accessList), field("maxFeePerBlobGas", &Transaction::maxFeePerBlobGas),
           field("blobVersionedHashes", &Transaction::versionedHashes),
           field("authorizationList", &Transaction::authorizationList), field("v", &Transaction::V),
           field("r", &Transaction::R), field("s", &Transaction::S), field("sender", &Transaction::sender),
           field("frames", &Transaction::frames), field("signatures", &Transaction::signatures),
           field("nonceKeys", &Transaction::nonceKeys), field("sourceHash", &Transaction::sourceHash),
           field("mint", &Transaction::mint), field("isSystemTx", &Transaction::isSystemTx));

// ---- receipts ------------------------------------------------------------------

struct Log {
  Address address;
  // The first topic is by convention the event's signature hash; the EVM allows from zero to four
  // topics.
  std::vector<Bytes32> topics;
  Bytes data;
};
SVP_RECORD(Log, field("address", &Log::address), field("topics", &Log::topics), field("data", &Log::data));

struct FrameReceipt {
  uint8_t status = 0;
  uint64_t gasUsed = 0;
  uint64_t stateGasUsed = 0;
  std::vector<Log> logs;
};
SVP_RECORD(FrameReceipt, field("status", &FrameReceipt::status), field("gasUsed", &FrameReceipt::gasUsed),
           field("stateGasUsed", &FrameReceipt::stateGasUsed), field("logs", &FrameReceipt::logs));

// The outcome of one transaction. `isHash` chooses between two forms: when true, `hash` holds the
// post-state root and `status` means nothing; when false it is the other way round.
struct Receipt {
  TxType receiptType = TxType::TxLegacy;
  bool isHash = false;  // carries a post-state root instead of a status
  bool status = false;
  Hash32 hash;
  // The total for the block up to and including this transaction, not its own use: two transfers
  // of 21000 gas give 21000 and then 42000. The use of one transaction is the difference from the
  // receipt before it.
  uint64_t cumulativeGasUsed = 0;
  Bloom logsBloom;
  std::vector<Log> logs;
  Address payer;
  std::vector<FrameReceipt> frameReceipts;
  // Deposit receipts: the sender's nonce before the deposit and the receipt
  // version, written by the forks that carry them; the receipt's hash
  // covers both only where the version is present.
  results::Opt<uint64_t> depositNonce;
  results::Opt<uint64_t> depositReceiptVersion;
};
SVP_RECORD(Receipt, field("type", &Receipt::receiptType), field("isHash", &Receipt::isHash),
           field("status", &Receipt::status), field("root", &Receipt::hash),
           field("cumulativeGasUsed", &Receipt::cumulativeGasUsed), field("logsBloom", &Receipt::logsBloom),
           field("logs", &Receipt::logs), field("payer", &Receipt::payer),
           field("frameReceipts", &Receipt::frameReceipts), field("depositNonce", &Receipt::depositNonce),
           field("depositReceiptVersion", &Receipt::depositReceiptVersion));

// ---- withdrawals ---------------------------------------------------------------

struct Withdrawal {
  uint64_t index = 0;
  uint64_t validatorIndex = 0;
  Address address;
  // In gwei, not wei: one ether is 1000000000 here, and crediting a balance takes a factor of
  // 10^9.
  uint64_t amount = 0;
};
SVP_RECORD(Withdrawal, field("index", &Withdrawal::index), field("validatorIndex", &Withdrawal::validatorIndex),
           field("address", &Withdrawal::address), field("amount", &Withdrawal::amount));

}  // namespace eth

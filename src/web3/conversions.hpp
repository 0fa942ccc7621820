#pragma once
// The `EthJson` flavour: the JSON forms of the Ethereum API values and
// records (eth_api_types.hpp).
//
// Reading rules of every EthJson record: members are looked up in the
// record's field table, unknown members are skipped, a member whose value is
// null is ignored (the field keeps what it had), a repeated member is read
// again (the last wins), and no member is required. Hex quantities wider than
// their type are refused, never truncated, and a null element inside a list
// of records is refused: no reader hands on a null record from a list.
//
// Writing is compact. Records without a writer of their own are written
// with every field in declaration order, an absent optional field as null;
// the request records (call arguments, log filters) leave absent members
// out.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_serialization/json.hpp"
#include "json_serialization/reader.hpp"
#include "json_serialization/writer.hpp"
#include "web3/eth_api_types.hpp"

namespace web3 {

struct EthJson {
  static constexpr bool allowUnknownFields = true;
  static constexpr bool requireAllFields = false;
  static constexpr bool omitOptionalFields = false;
};

using EthReader = json_serialization::JsonReader<EthJson>;
using EthWriter = json_serialization::JsonWriter<EthJson>;

// ---- scalar readers (raise json_serialization::UnexpectedValueError) ----
Quantity readQuantity(EthReader& r);
uint64_t readUint64(EthReader& r);
uint8_t readUint8(EthReader& r);
UInt256 readUInt256(EthReader& r);
void readBytes(EthReader& r, Bytes& out);
void readDynamicBytes(EthReader& r, Bytes& out, size_t maxLen);
// Refuses a proof of more than kMaxProofNodes nodes, or a node of more than
// kMaxProofNodeBytes bytes, at the first element past the bound.
void readProofNodes(EthReader& r, MptProof& out);
void readFixedBytes(EthReader& r, std::span<uint8_t> out);
void readStorageKey(EthReader& r, StorageKey& out);
void readStateOverrides(EthReader& r, StateOverrideSet& out);
void writeStateOverrides(EthWriter& w, const StateOverrideSet& v);
void writeStorageKey(EthWriter& w, const StorageKey& v);
void readHash32(EthReader& r, Hash32& out);
void readBlockId(EthReader& r, RtBlockIdentifier& out);
double readFloat64(EthReader& r);
// true or false, or the quantity 0x0 or 0x1.
void readDepositFlag(EthReader& r, DepositFlag& out);

// ---- scalar writers ----
void writeQuantity(EthWriter& w, uint64_t v);
void writeUInt256(EthWriter& w, const UInt256& v);
void writeHexBytes(EthWriter& w, std::span<const uint8_t> bytes);
void writeBlockId(EthWriter& w, const RtBlockIdentifier& v);
// Shortest round-trip digits; 1.0, 0.5, 1e+22, 0.0000001.
void writeFloat64(EthWriter& w, double v);
std::string formatFloat64(double v);

// "0x" and the lower-case hex digits of x without leading zeros ("0x0").
std::string encodeQuantity(uint64_t x);

// ---- record writers with member sets of their own ----
void writeTransaction(EthWriter& w, const TransactionObject& tx);
void writeBlock(EthWriter& w, const BlockObject& b);
// A block header as execution servers send it in a newHeads notification:
// the header's fields (absent optional ones left out), then its hash.
std::string encodeHeadObject(const eth::Header& header, const Hash32& hash);
void writeReceipt(EthWriter& w, const ReceiptObject& rc);
void writeFeeHistory(EthWriter& w, const FeeHistoryResult& fh);
void writeAccessListResult(EthWriter& w, const AccessListResult& al);
void writeTransactionArgs(EthWriter& w, const TransactionArgs& args);
void writeFilterOptions(EthWriter& w, const FilterOptions& f);
// The largest log filter a request may carry, as execution clients bound
// theirs: topic positions, topics in the OR-list of one position, and
// addresses. A larger one is refused while it is read ("exceed max topics",
// "exceed max addresses").
inline constexpr size_t kMaxFilterTopics = 4;
inline constexpr size_t kMaxFilterTopicList = 1000;
inline constexpr size_t kMaxFilterAddresses = 1000;

namespace detail {

// The record reader of the flavour (see the header comment).
template <serialization::Record T>
void readRecord(EthReader& r, T& rec) {
  using Table = json_serialization::JsonFieldsTable<EthJson, T>;
  size_t expectedPos = 0;
  r.parseObjectLookedUp([&](std::string_view name) { return Table::findFieldIdx(name, expectedPos); },
                        [&](int idx) {
                          if (r.tokKind() == json_serialization::JsonValueKind::Null) {
                            r.parseNull();
                            return;
                          }
                          if (idx >= 0) {
                            Table::entries[static_cast<size_t>(idx)].readField(rec, r);
                          } else {
                            r.skipSingleJsValue();
                          }
                        });
}

// A record that a list holds by reference: the element must be an object.
template <class T>
void readRecordRef(EthReader& r, std::shared_ptr<T>& ref) {
  if (r.tokKind() != json_serialization::JsonValueKind::Object) r.raiseUnexpectedValue("'{' expected");
  r.chargeDecoded(sizeof(T));
  ref = std::make_shared<T>();
  readRecord(r, *ref);
}

}  // namespace detail

// Reads one value of type T from the whole input with the EthJson readers.
template <class T>
T decodeEth(std::string_view input) {
  return json_serialization::decode<T, EthJson>(input);
}
template <class T>
std::string encodeEth(const T& value) {
  return json_serialization::encode<EthJson>(value);
}

}  // namespace web3

namespace json_serialization {

// Scalars.
template <>
struct JsonCodec<web3::EthJson, web3::Quantity> {
  static void read(web3::EthReader& r, web3::Quantity& v) { v = web3::readQuantity(r); }
  static void write(web3::EthWriter& w, web3::Quantity v) { web3::writeQuantity(w, web3::toU64(v)); }
};
template <>
struct JsonCodec<web3::EthJson, uint64_t> {
  static void read(web3::EthReader& r, uint64_t& v) { v = web3::readUint64(r); }
  static void write(web3::EthWriter& w, uint64_t v) { web3::writeQuantity(w, v); }
};
template <>
struct JsonCodec<web3::EthJson, uint8_t> {
  static void read(web3::EthReader& r, uint8_t& v) { v = web3::readUint8(r); }
  static void write(web3::EthWriter& w, uint8_t v) { web3::writeQuantity(w, v); }
};
template <>
struct JsonCodec<web3::EthJson, uint256::UInt256> {
  static void read(web3::EthReader& r, uint256::UInt256& v) { v = web3::readUInt256(r); }
  static void write(web3::EthWriter& w, const uint256::UInt256& v) { web3::writeUInt256(w, v); }
};
template <>
struct JsonCodec<web3::EthJson, std::vector<uint8_t>> {
  static void read(web3::EthReader& r, std::vector<uint8_t>& v) {
    v.clear();
    web3::readBytes(r, v);
  }
  static void write(web3::EthWriter& w, const std::vector<uint8_t>& v) { web3::writeHexBytes(w, v); }
};
template <size_t Min, size_t Max>
struct JsonCodec<web3::EthJson, web3::DynamicBytes<Min, Max>> {
  static void read(web3::EthReader& r, web3::DynamicBytes<Min, Max>& v) {
    v.data.clear();
    web3::readDynamicBytes(r, v.data, Max);
  }
  static void write(web3::EthWriter& w, const web3::DynamicBytes<Min, Max>& v) { web3::writeHexBytes(w, v.data); }
};
template <>
struct JsonCodec<web3::EthJson, web3::MptProof> {
  static void read(web3::EthReader& r, web3::MptProof& v) { web3::readProofNodes(r, v); }
  static void write(web3::EthWriter& w, const web3::MptProof& v) {
    w.writeArray(static_cast<const std::vector<web3::Bytes>&>(v));
  }
};
// 32-byte values read as hashes ("0x" required); lists of them as topics and
// storage keys ("0x" optional) unless they are a Hash32List.
template <size_t N>
struct JsonCodec<web3::EthJson, eth::FixedBytes<N>> {
  static void read(web3::EthReader& r, eth::FixedBytes<N>& v) {
    if constexpr (N == 32) {
      web3::readHash32(r, v);
    } else {
      web3::readFixedBytes(r, v.data);
    }
  }
  static void write(web3::EthWriter& w, const eth::FixedBytes<N>& v) { web3::writeHexBytes(w, v.data); }
};
template <>
struct JsonCodec<web3::EthJson, std::vector<eth::Bytes32>> {
  static void read(web3::EthReader& r, std::vector<eth::Bytes32>& v) {
    v.clear();
    r.parseArray([&] {
      r.chargeDecoded(sizeof(v.front()));
      v.emplace_back();
      web3::readFixedBytes(r, v.back().data);
    });
  }
  static void write(web3::EthWriter& w, const std::vector<eth::Bytes32>& v) { w.writeArray(v); }
};
template <>
struct JsonCodec<web3::EthJson, web3::StateOverrideSet> {
  static void read(web3::EthReader& r, web3::StateOverrideSet& v) { web3::readStateOverrides(r, v); }
  static void write(web3::EthWriter& w, const web3::StateOverrideSet& v) { web3::writeStateOverrides(w, v); }
};
template <>
struct JsonCodec<web3::EthJson, web3::StorageKey> {
  static void read(web3::EthReader& r, web3::StorageKey& v) { web3::readStorageKey(r, v); }
  static void write(web3::EthWriter& w, const web3::StorageKey& v) { web3::writeStorageKey(w, v); }
};
template <>
struct JsonCodec<web3::EthJson, web3::Hash32List> {
  static void read(web3::EthReader& r, web3::Hash32List& v) {
    v.clear();
    r.parseArray([&] {
      r.chargeDecoded(sizeof(v.front()));
      v.emplace_back();
      web3::readHash32(r, v.back());
    });
  }
  static void write(web3::EthWriter& w, const web3::Hash32List& v) { w.writeArray(v); }
};
template <>
struct JsonCodec<web3::EthJson, double> {
  static void read(web3::EthReader& r, double& v) { v = web3::readFloat64(r); }
  static void write(web3::EthWriter& w, double v) { web3::writeFloat64(w, v); }
};
template <>
struct JsonCodec<web3::EthJson, web3::DepositFlag> {
  static void read(web3::EthReader& r, web3::DepositFlag& v) { web3::readDepositFlag(r, v); }
  static void write(web3::EthWriter& w, const web3::DepositFlag& v) { w.writeBoolValue(v.set); }
};
template <>
struct JsonCodec<web3::EthJson, web3::RtBlockIdentifier> {
  static void read(web3::EthReader& r, web3::RtBlockIdentifier& v) { web3::readBlockId(r, v); }
  static void write(web3::EthWriter& w, const web3::RtBlockIdentifier& v) { web3::writeBlockId(w, v); }
};

// Optional values: null leaves them absent; anything else is read as T.
template <class T>
struct JsonCodec<web3::EthJson, results::Opt<T>> {
  static void read(web3::EthReader& r, results::Opt<T>& v) {
    v = results::none();
    if (r.tokKind() == JsonValueKind::Null) {
      r.parseNull();
      return;
    }
    v = results::ok(T{});
    r.readValue(v.value());
  }
  static void write(web3::EthWriter& w, const results::Opt<T>& v) {
    if (v) {
      w.writeValue(v.value());
    } else {
      w.writeRawValue("null");
    }
  }
};

// Records without a writer of their own.
template <class T>
requires serialization::Record<T>
struct JsonCodec<web3::EthJson, T> {
  static void read(web3::EthReader& r, T& v) { web3::detail::readRecord(r, v); }
  static void write(web3::EthWriter& w, const T& v) { w.writeRecordValue(v); }
};

// Records held by reference: a null value is no record; written as null.
template <class T>
struct JsonCodec<web3::EthJson, std::shared_ptr<T>> {
  static void read(web3::EthReader& r, std::shared_ptr<T>& v) {
    v.reset();
    if (r.tokKind() == JsonValueKind::Null) {
      r.parseNull();
      return;
    }
    web3::detail::readRecordRef(r, v);
  }
  static void write(web3::EthWriter& w, const std::shared_ptr<T>& v) {
    if (v) {
      w.writeValue(*v);
    } else {
      w.writeRawValue("null");
    }
  }
};
// In a list, every element must be a record.
template <class T>
struct JsonCodec<web3::EthJson, std::vector<std::shared_ptr<T>>> {
  static void read(web3::EthReader& r, std::vector<std::shared_ptr<T>>& v) {
    v.clear();
    r.parseArray([&] {
      r.chargeDecoded(sizeof(v.front()));
      v.emplace_back();
      web3::detail::readRecordRef(r, v.back());
    });
  }
  static void write(web3::EthWriter& w, const std::vector<std::shared_ptr<T>>& v) { w.writeArray(v); }
};

template <>
struct JsonCodec<web3::EthJson, web3::TxOrHash> {
  static void read(web3::EthReader& r, web3::TxOrHash& v);
  static void write(web3::EthWriter& w, const web3::TxOrHash& v);
};
template <>
struct JsonCodec<web3::EthJson, web3::AddressOrList> {
  static void read(web3::EthReader& r, web3::AddressOrList& v);
  static void write(web3::EthWriter& w, const web3::AddressOrList& v);
};
template <>
struct JsonCodec<web3::EthJson, web3::TopicOrList> {
  static void read(web3::EthReader& r, web3::TopicOrList& v);
  static void write(web3::EthWriter& w, const web3::TopicOrList& v);
};
// A filter's topic positions.
template <>
struct JsonCodec<web3::EthJson, std::vector<web3::TopicOrList>> {
  static void read(web3::EthReader& r, std::vector<web3::TopicOrList>& v);
  static void write(web3::EthWriter& w, const std::vector<web3::TopicOrList>& v);
};

#define SVP_WEB3_OWN_WRITER(Type, writer)                                                   \
  template <>                                                                               \
  struct JsonCodec<web3::EthJson, web3::Type> {                                             \
    static void read(web3::EthReader& r, web3::Type& v) { web3::detail::readRecord(r, v); } \
    static void write(web3::EthWriter& w, const web3::Type& v) { web3::writer(w, v); }      \
  };
SVP_WEB3_OWN_WRITER(TransactionObject, writeTransaction)
SVP_WEB3_OWN_WRITER(BlockObject, writeBlock)
SVP_WEB3_OWN_WRITER(ReceiptObject, writeReceipt)
SVP_WEB3_OWN_WRITER(FeeHistoryResult, writeFeeHistory)
SVP_WEB3_OWN_WRITER(AccessListResult, writeAccessListResult)
SVP_WEB3_OWN_WRITER(TransactionArgs, writeTransactionArgs)
SVP_WEB3_OWN_WRITER(FilterOptions, writeFilterOptions)
#undef SVP_WEB3_OWN_WRITER

}  // namespace json_serialization

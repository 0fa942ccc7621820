#pragma once
// The beacon REST JSON forms of light-client objects: the `RestJson` reader
// flavour with its value readers (hex bytes, decimal integers, BLS keys and
// signatures, branches), and the versioned envelope {"version", "data"} that
// carries every fork-tagged light-client object.

#include <array>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "beacon_chain/spec/forks_light_client.hpp"
#include "json_serialization/json.hpp"
#include "results/errors.hpp"
#include "results/results.hpp"
#include "utils/base10.hpp"

namespace beacon_chain {

// Members a record does not list are skipped; every listed one is required.
struct RestJson {
  static constexpr bool allowUnknownFields = true;
  static constexpr bool requireAllFields = true;
};

namespace rest_detail {

// Text readers behind the codecs; each raises the reader's
// UnexpectedValueError with the text the REST forms give.
using RestReader = json_serialization::JsonReader<RestJson>;
void readHexFixed(RestReader& r, std::span<uint8_t> dst, std::string_view errorText);
uint64_t readDecimalU64(RestReader& r);
void readDecimalU256(RestReader& r, ssz_serialization::UInt256& v);
void readExtraData(RestReader& r, ssz_serialization::ExtraData& v);
void readBlsKey(RestReader& r, ValidatorPubKey& v);
void readBlsSig(RestReader& r, ValidatorSig& v);
ConsensusFork readConsensusFork(RestReader& r);

// Why a text value of a server's JSON does not read as its type: the
// server's fault.
enum class RestTextErrorKind : uint8_t {
  Decimal,      // not a 64-bit decimal: "<why>: <text>", `decimal` says why
  UInt256,      // not a decimal below 2^256: "UInt256 value should be a valid decimal string"
  UnknownFork,  // no fork has this name: "Invalid or unknown consensus fork: <text>"
};
struct RestTextError {
  RestTextErrorKind kind = RestTextErrorKind::Decimal;
  utils::Base10Error decimal{};  // Decimal: why
  std::string text;              // Decimal, UnknownFork: the text as the server sent it
  bool operator==(const RestTextError&) const = default;
};
// The texts beside the kinds above (the reader raises them).
std::string toString(const RestTextError& e);
inline void appendText(std::string& out, const RestTextError& e) { out += toString(e); }

// The text readers, also for tests: (text, value) or the error.
results::Result<uint64_t, RestTextError> decimalU64FromText(std::string_view text);
results::Result<ssz_serialization::UInt256, RestTextError> decimalU256FromText(std::string_view text);
std::vector<uint8_t> lenientHexBytes(std::string_view text);
results::Result<ConsensusFork, RestTextError> consensusForkFromText(std::string_view text);

template <size_t N>
constexpr std::string_view branchTypeName() {
  if constexpr (N == 4) return "ExecutionBranch";
  else if constexpr (N == 5) return "NextSyncCommitteeBranch";
  else if constexpr (N == 6) return "array[0..5, Eth2Digest]";
  else if constexpr (N == 7) return "array[0..6, Eth2Digest]";
  else if constexpr (N == 9) return "array[0..8, Eth2Digest]";
  else return "array[0..10, Eth2Digest]";
}

}  // namespace rest_detail

// Reads one versioned envelope into a fork-tagged light-client object;
// raises the reader's errors, "Unsupported fork phase0" and "Incorrect
// format (Capella)" (one per data fork) as UnexpectedValueError.
template <class Forked>
void readVersionedLcObject(rest_detail::RestReader& r, Forked& out);

// Why the JSON text of a versioned envelope gave no light-client object.
enum class LcJsonErrorKind : uint8_t {
  malformed,        // not JSON, not an envelope, a bad "version", or not an array of them
  unsupportedFork,  // a fork without light-client objects: "Unsupported fork phase0"
  incorrectFormat,  // "data" is not the object of its fork: "Incorrect format (Capella)"
};
std::string_view enumName(LcJsonErrorKind k) noexcept;

struct LcJsonError {
  LcJsonErrorKind kind = LcJsonErrorKind::malformed;
  std::string message;  // the envelope reader's own text for `malformed`
  bool operator==(const LcJsonError&) const = default;
};
// The text form is the message (what logs and test failures show).
inline void appendText(std::string& out, const LcJsonError& e) { out += e.message; }
std::ostream& operator<<(std::ostream& os, const LcJsonError& e);

// The light-client object read from the JSON text of a versioned envelope.
template <class Forked>
results::Result<Forked, LcJsonError> decodeVersionedLcObject(std::string_view json);

// Raised by the updates reader as the element past `count` begins, before
// any of it is read: an update takes far more memory than its text, so an
// answer longer than asked is refused while it costs nothing. Its message is
// the count check's, "Too many values in response (count+1 > count)". No
// reader error: the body decoder passes it on to the request.
SVP_DECLARE_ERROR(TooManyValuesError, results::CatchableError);

// A JSON array of versioned light-client updates, as the updates-by-range
// request answers (`malformed`, "'[' expected", for anything else); the
// first bad element decides the error. More than `maxCount` elements raise
// TooManyValuesError.
void readVersionedLcUpdates(rest_detail::RestReader& r, std::vector<ForkedLightClientUpdate>& out,
                            uint64_t maxCount = std::numeric_limits<uint64_t>::max());
results::Result<std::vector<ForkedLightClientUpdate>, LcJsonError> decodeVersionedLcUpdates(std::string_view json);

extern template results::Result<ForkedLightClientBootstrap, LcJsonError> decodeVersionedLcObject(std::string_view);
extern template results::Result<ForkedLightClientUpdate, LcJsonError> decodeVersionedLcObject(std::string_view);
extern template results::Result<ForkedLightClientFinalityUpdate, LcJsonError> decodeVersionedLcObject(std::string_view);
extern template results::Result<ForkedLightClientOptimisticUpdate, LcJsonError> decodeVersionedLcObject(
    std::string_view);

}  // namespace beacon_chain

namespace json_serialization {

template <>
struct JsonCodec<beacon_chain::RestJson, uint64_t> {
  template <class R>
  static void read(R& r, uint64_t& v) {
    v = beacon_chain::rest_detail::readDecimalU64(r);
  }
};

template <>
struct JsonCodec<beacon_chain::RestJson, ssz_serialization::Eth2Digest> {
  template <class R>
  static void read(R& r, ssz_serialization::Eth2Digest& v) {
    beacon_chain::rest_detail::readHexFixed(r, v.data, "Eth2Digest should be a valid hex string");
  }
};

template <>
struct JsonCodec<beacon_chain::RestJson, decltype(ssz_serialization::SyncAggregate::sync_committee_bits)> {
  template <class R>
  static void read(R& r, decltype(ssz_serialization::SyncAggregate::sync_committee_bits)& v) {
    beacon_chain::rest_detail::readHexFixed(r, v.bytes, "BitArray value should be a valid hex string");
  }
};

template <size_t N>
struct JsonCodec<beacon_chain::RestJson, ssz_serialization::FixedBytes<N>> {
  template <class R>
  static void read(R& r, ssz_serialization::FixedBytes<N>& v) {
    using namespace beacon_chain::rest_detail;
    if constexpr (N == 20) readHexFixed(r, v.data, "Address should be a valid hex string");
    else if constexpr (N == 256) readHexFixed(r, v.data, "BloomLogs should be a valid hex string");
    else if constexpr (N == 48) readBlsKey(r, v);
    else if constexpr (N == 96) readBlsSig(r, v);
    else static_assert(N == 0, "no REST form for this byte vector");
  }
};

template <>
struct JsonCodec<beacon_chain::RestJson, ssz_serialization::UInt256> {
  template <class R>
  static void read(R& r, ssz_serialization::UInt256& v) {
    beacon_chain::rest_detail::readDecimalU256(r, v);
  }
};

template <>
struct JsonCodec<beacon_chain::RestJson, ssz_serialization::ExtraData> {
  template <class R>
  static void read(R& r, ssz_serialization::ExtraData& v) {
    beacon_chain::rest_detail::readExtraData(r, v);
  }
};

// Branches: at most N digests; missing trailing ones stay zero.
template <size_t N>
struct JsonCodec<beacon_chain::RestJson, std::array<ssz_serialization::Eth2Digest, N>> {
  template <class R>
  static void read(R& r, std::array<ssz_serialization::Eth2Digest, N>& v) {
    v = {};
    size_t i = 0;
    r.parseArray([&] {
      if (i >= N)
        r.raiseUnexpectedValue("Too many items for " + std::string(beacon_chain::rest_detail::branchTypeName<N>()));
      r.readValue(v[i++]);
    });
  }
};

template <>
struct JsonCodec<beacon_chain::RestJson, decltype(ssz_serialization::SyncCommittee::pubkeys)> {
  template <class R>
  static void read(R& r, decltype(ssz_serialization::SyncCommittee::pubkeys)& v) {
    v.data = {};
    v.clearCache();
    size_t i = 0;
    r.parseArray([&] {
      if (i >= ssz_serialization::SYNC_COMMITTEE_SIZE)
        r.raiseUnexpectedValue("Too many items for array[0..511, ValidatorPubKey]");
      r.readValue(v.data[i++]);
    });
  }
};

}  // namespace json_serialization

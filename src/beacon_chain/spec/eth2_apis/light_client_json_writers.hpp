#pragma once
// The default `Json` form of light-client objects, as the trace log shows
// them: bare numbers, digests, keys and signatures as hex without prefix,
// the address and extra data with "0x", the base fee as a decimal string,
// and the byte vectors without a text form of their own (logs bloom, sync
// committee bits, the key vector) as objects holding their one member.
// Records come from their descriptions; these are the values inside them.

#include <array>

#include "json_serialization/json.hpp"
#include "ssz_serialization/light_client.hpp"
#include "uint256/io.hpp"
#include "utils/byteutils.hpp"

namespace json_serialization {

template <size_t N>
struct JsonCodec<Json, ssz_serialization::FixedBytes<N>> {
  template <class W>
  static void write(W& w, const ssz_serialization::FixedBytes<N>& v) {
    if constexpr (N == 20) {
      w.writeStringValue(utils::to0xHex(v.data));
    } else if constexpr (N == 256) {
      w.beginObject();
      w.writeName("data");
      w.writeArray(v.data);
      w.endObject();
    } else {
      w.writeHexValue(v.data);
    }
  }
};

template <>
struct JsonCodec<Json, ssz_serialization::Eth2Digest> {
  template <class W>
  static void write(W& w, const ssz_serialization::Eth2Digest& v) {
    w.writeHexValue(v.data);
  }
};

template <>
struct JsonCodec<Json, ssz_serialization::ExtraData> {
  template <class W>
  static void write(W& w, const ssz_serialization::ExtraData& v) {
    w.writeStringValue(utils::to0xHex(v.data));
  }
};

template <>
struct JsonCodec<Json, ssz_serialization::UInt256> {
  template <class W>
  static void write(W& w, const ssz_serialization::UInt256& v) {
    w.writeStringValue(uint256::toString(v, 10));
  }
};

template <>
struct JsonCodec<Json, decltype(ssz_serialization::SyncAggregate::sync_committee_bits)> {
  template <class W>
  static void write(W& w, const decltype(ssz_serialization::SyncAggregate::sync_committee_bits)& v) {
    w.beginObject();
    w.writeName("bytes");
    w.writeArray(v.bytes);
    w.endObject();
  }
};

template <>
struct JsonCodec<Json, decltype(ssz_serialization::SyncCommittee::pubkeys)> {
  template <class W>
  static void write(W& w, const decltype(ssz_serialization::SyncCommittee::pubkeys)& v) {
    w.beginObject();
    w.writeName("data");
    w.writeArray(v.data);
    w.endObject();
  }
};

}  // namespace json_serialization

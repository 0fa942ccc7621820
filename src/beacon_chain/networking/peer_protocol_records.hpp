#pragma once
// The records of the status-sync protocol: the status messages (v1 up to
// Fulu, v2 from it), the metadata records (v1 of phase 0, v2 from Altair,
// v3 from Fulu), and the ping and goodbye bodies (one uint64 each). The
// node keeps the newest forms; older ones are converted where they cross
// the wire.

#include <cstdint>
#include <string_view>

#include "beacon_chain/spec/datatypes/base.hpp"
#include "serialization/record.hpp"
#include "ssz_serialization/codec.hpp"

namespace beacon_chain {

struct StatusMsgV2 {
  static constexpr std::string_view typeName = "StatusMsgV2";
  ForkDigest forkDigest;
  Eth2Digest finalizedRoot;
  Epoch finalizedEpoch = 0;
  Eth2Digest headRoot;
  Slot headSlot = 0;
  Slot earliestAvailableSlot = 0;
  bool operator==(const StatusMsgV2&) const = default;
};
SVP_RECORD(StatusMsgV2, field("forkDigest", &StatusMsgV2::forkDigest),
           field("finalizedRoot", &StatusMsgV2::finalizedRoot), field("finalizedEpoch", &StatusMsgV2::finalizedEpoch),
           field("headRoot", &StatusMsgV2::headRoot), field("headSlot", &StatusMsgV2::headSlot),
           field("earliestAvailableSlot", &StatusMsgV2::earliestAvailableSlot));

// The status v1 message: v2 without the earliest available slot.
struct StatusMsg {
  static constexpr std::string_view typeName = "StatusMsg";
  ForkDigest forkDigest;
  Eth2Digest finalizedRoot;
  Epoch finalizedEpoch = 0;
  Eth2Digest headRoot;
  Slot headSlot = 0;
  bool operator==(const StatusMsg&) const = default;
};
SVP_RECORD(StatusMsg, field("forkDigest", &StatusMsg::forkDigest), field("finalizedRoot", &StatusMsg::finalizedRoot),
           field("finalizedEpoch", &StatusMsg::finalizedEpoch), field("headRoot", &StatusMsg::headRoot),
           field("headSlot", &StatusMsg::headSlot));

// The consensus metadata v3 record.
struct MetaData {
  static constexpr std::string_view typeName = "MetaData";
  uint64_t seq_number = 0;
  ssz_serialization::BitArray<64> attnets;
  ssz_serialization::BitArray<4> syncnets;
  uint64_t custody_group_count = 0;
  bool operator==(const MetaData&) const = default;
};
SVP_RECORD(MetaData, field("seq_number", &MetaData::seq_number), field("attnets", &MetaData::attnets),
           field("syncnets", &MetaData::syncnets), field("custody_group_count", &MetaData::custody_group_count));

// The metadata of phase 0 (v1) and of Altair (v2).
struct MetaDataV1 {
  static constexpr std::string_view typeName = "MetaDataV1";
  uint64_t seq_number = 0;
  ssz_serialization::BitArray<64> attnets;
  bool operator==(const MetaDataV1&) const = default;
};
SVP_RECORD(MetaDataV1, field("seq_number", &MetaDataV1::seq_number), field("attnets", &MetaDataV1::attnets));

struct MetaDataV2 {
  static constexpr std::string_view typeName = "MetaDataV2";
  uint64_t seq_number = 0;
  ssz_serialization::BitArray<64> attnets;
  ssz_serialization::BitArray<4> syncnets;
  bool operator==(const MetaDataV2&) const = default;
};
SVP_RECORD(MetaDataV2, field("seq_number", &MetaDataV2::seq_number), field("attnets", &MetaDataV2::attnets),
           field("syncnets", &MetaDataV2::syncnets));

// The older forms of the node's records and back: what an older form lacks
// is zero (no earliest available slot, no sync subnets, no custody).
inline StatusMsg toV1(const StatusMsgV2& s) {
  return StatusMsg{s.forkDigest, s.finalizedRoot, s.finalizedEpoch, s.headRoot, s.headSlot};
}
inline StatusMsgV2 fromV1(const StatusMsg& s) {
  return StatusMsgV2{s.forkDigest, s.finalizedRoot, s.finalizedEpoch, s.headRoot, s.headSlot, 0};
}
inline MetaDataV1 toV1(const MetaData& m) { return MetaDataV1{m.seq_number, m.attnets}; }
inline MetaDataV2 toV2(const MetaData& m) { return MetaDataV2{m.seq_number, m.attnets, m.syncnets}; }
inline MetaData fromV2(const MetaDataV2& m) { return MetaData{m.seq_number, m.attnets, m.syncnets, 0}; }

// The ping body: the sender's metadata sequence number; the goodbye body: a
// reason code.
using PingMsg = uint64_t;
using GoodbyeMsg = uint64_t;

static_assert(ssz_serialization::SszCodec<StatusMsgV2>::fixedSize == 92);
static_assert(ssz_serialization::SszCodec<MetaData>::fixedSize == 25);
static_assert(ssz_serialization::SszCodec<StatusMsg>::fixedSize == 84);
static_assert(ssz_serialization::SszCodec<MetaDataV1>::fixedSize == 16);
static_assert(ssz_serialization::SszCodec<MetaDataV2>::fixedSize == 17);

}  // namespace beacon_chain

#pragma once
// The records of the status-sync protocol: the status v2 message, the
// metadata v3 record, and the ping and goodbye bodies (one uint64 each).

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
           field("finalizedRoot", &StatusMsgV2::finalizedRoot),
           field("finalizedEpoch", &StatusMsgV2::finalizedEpoch), field("headRoot", &StatusMsgV2::headRoot),
           field("headSlot", &StatusMsgV2::headSlot),
           field("earliestAvailableSlot", &StatusMsgV2::earliestAvailableSlot));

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

// The ping body: the sender's metadata sequence number; the goodbye body: a
// reason code.
using PingMsg = uint64_t;
using GoodbyeMsg = uint64_t;

static_assert(ssz_serialization::SszCodec<StatusMsgV2>::fixedSize == 92);
static_assert(ssz_serialization::SszCodec<MetaData>::fixedSize == 25);

}  // namespace beacon_chain

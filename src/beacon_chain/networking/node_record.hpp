#pragma once
// The value types of the consensus node record that the node's tables and
// its record fields use, and the two operations that need nothing but the
// node's configuration: the fork digest in force at an epoch and the
// node's network keys.

#include <array>
#include <cstdint>
#include <vector>

#include "beacon_chain/networking/peer_addr.hpp"
#include "beacon_chain/spec/datatypes/base.hpp"
#include "orvane/streams/hmacdrbg.hpp"
#include "serialization/record.hpp"
#include "ssz_serialization/codec.hpp"
#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"

namespace beacon_chain {

// The record field "eth2": 16 bytes of SSZ.
struct ENRForkID {
  static constexpr std::string_view typeName = "ENRForkID";
  ForkDigest fork_digest;
  Version next_fork_version;
  Epoch next_fork_epoch = 0;
  bool operator==(const ENRForkID&) const = default;
};
SVP_RECORD(ENRForkID, field("fork_digest", &ENRForkID::fork_digest),
           field("next_fork_version", &ENRForkID::next_fork_version),
           field("next_fork_epoch", &ENRForkID::next_fork_epoch));

// A set of the 128 data-column indices.
struct ColumnMap {
  std::array<uint64_t, 2> data{};
  bool operator==(const ColumnMap&) const = default;
};

// A fresh secp256k1 identity drawn from the generator: the node's peer id
// and its discovery key. Cannot fail.
zeze2r::KeyPair getRandomNetKeys(const orvane::HmacDrbgContext& rng);

}  // namespace beacon_chain

#pragma once
// One light-client object written to a file of its own, in its SSZ
// encoding, named after its kind, slot, block root, branches and own root
// (for example "update-640-5f00a3e1-sx-9d316e08.ssz"). Best effort: a
// failure is logged and never reaches the caller.

#include <string>

#include "beacon_chain/spec/digest.hpp"
#include "beacon_chain/spec/forks_light_client.hpp"
#include "ssz_serialization/merkleization.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace beacon_chain {

namespace sszdump_detail {
// Writes the bytes to dir/name; logs "Failed to write SSZ" on failure.
void writeDumpFile(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes,
                   bool engineTopic) noexcept;
}  // namespace sszdump_detail

template <class T>
std::string dumpFileName(const T& v) {
  std::string name;
  const ssz_serialization::BeaconBlockHeader* beacon;
  if constexpr (requires { v.header; }) {
    name = "bootstrap";
    beacon = &v.header.beacon;
  } else {
    beacon = &v.attested_header.beacon;
    if constexpr (requires { v.next_sync_committee; }) name = "update";
    else if constexpr (requires { v.finality_branch; }) name = "finality-update";
    else name = "optimistic-update";
  }
  name += "-" + std::to_string(beacon->slot) + "-" + shortLog(ssz_serialization::hashTreeRoot(*beacon)) + "-";
  if constexpr (!requires { v.header; }) {
    if constexpr (requires { v.next_sync_committee_branch; })
      name += isZeroBranch(v.next_sync_committee_branch) ? "x" : "s";
    if constexpr (requires { v.finality_branch; }) name += isZeroBranch(v.finality_branch) ? "x" : "f";
    name += "-";
  }
  return name + shortLog(ssz_serialization::hashTreeRoot(v)) + ".ssz";
}

template <class T>
void dump(const std::string& dir, const T& v) noexcept {
  constexpr bool engineTopic = requires { v.header; }
  || requires { v.next_sync_committee; };
  std::string name;
  std::vector<uint8_t> bytes;
  try {
    name = dumpFileName(v);
    bytes = ssz_serialization::encode(v);
  } catch (const std::exception&) {
    return;
  }
  sszdump_detail::writeDumpFile(dir, name, bytes, engineTopic);
}

}  // namespace beacon_chain

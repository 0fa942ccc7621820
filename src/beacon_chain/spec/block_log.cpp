/*
 * Flattens an electra block into its log record: lists shrink to their lengths, the sync committee
 * bits to a count, and roots and hashes to hex text. The signed overload reuses the unsigned one
 * for the message and adds a signature prefix.
 */
#include "beacon_chain/spec/block_log.hpp"

#include <bit>

#include "beacon_chain/spec/digest.hpp"
#include "utils/byteutils.hpp"

namespace beacon_chain {

std::string graffitiText(const Eth2Digest& graffiti) { return toPrettyString(graffiti.data); }

BeaconBlockShortLog shortLog(const electra::TrustedBeaconBlock& b) {
  const auto& body = b.body;
  int64_t participants = 0;
  // Adds up the set bits byte by byte: bytes 0xff and 0x03 give 8 + 2 = 10 participants.
  for (uint8_t byte : body.sync_aggregate.sync_committee_bits.bytes) participants += std::popcount(byte);
  const auto& p = body.execution_payload;
  // Values are matched to members by position, so this order must follow the struct's. Two swapped
  // lengths would still compile and be logged under each other's names.
  return BeaconBlockShortLog{b.slot,
                             b.proposer_index,
                             shortLog(b.parent_root),
                             shortLog(b.state_root),
                             body.eth1_data,
                             graffitiText(body.graffiti),
                             int64_t(body.proposer_slashings.data.size()),
                             int64_t(body.attester_slashings.data.size()),
                             int64_t(body.attestations.data.size()),
                             int64_t(body.deposits.data.size()),
                             int64_t(body.voluntary_exits.data.size()),
                             participants,
                             p.block_number,
                             "0x" + utils::toHex(p.block_hash.data),
                             "0x" + utils::toHex(p.parent_hash.data),
                             "0x" + utils::toHex(p.fee_recipient.data),
                             int64_t(body.bls_to_execution_changes.data.size()),
                             int64_t(body.blob_kzg_commitments.data.size())};
}

SignedBeaconBlockShortLog shortLog(const electra::TrustedSignedBeaconBlock& b) {
  // The first 4 bytes give 8 hex digits.
  std::string sig = utils::toHex(std::span<const uint8_t>(b.signature.data.data(), 4));
  return SignedBeaconBlockShortLog{shortLog(b.message), sig};
}

}  // namespace beacon_chain

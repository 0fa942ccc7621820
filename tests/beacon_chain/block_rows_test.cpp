// Block application's rejections, on the generated chains (chain_cases):
// each row alters one generated block (or its state) where a field is
// checked, including fields no root covers (indexes, counts, signatures
// of trusted operations, labels), and names the text the block fails
// with. A failed block leaves a state whose cached root is still the root
// of its data. By hand: indexed-attestation shapes, eth1 vote majority,
// the strict sync participation stop.
#include <gtest/gtest.h>

#include <functional>

#include "beacon_chain/chain_cases.hpp"
#include "beacon_chain/spec/fork_upgrade.hpp"
#include "beacon_chain/spec/state_transition_block.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;
using bc::ConsensusFork;
using bc::UpdateFlag;

namespace {

// The data type held by the variant alternative at index F, so the fork enum and the alternatives
// of ForkedStates must stay in the same order. The std::get sits inside decltype and is never run.
template <ConsensusFork F>
using StateOf = std::remove_cvref_t<decltype(std::get<size_t(F)>(bc::ForkedStates{}).data)>;

// One altered block and its expected outcome. The alteration gets the state's data and the block
// together, so a row can break either side of a comparison.
template <ConsensusFork F>
struct Row {
  const char* name;
  // Index of the block to alter; the blocks before it are applied unchanged, so a row for block 1
  // also depends on block 0 applying.
  size_t block;
  std::function<void(StateOf<F>&, bc::BlockOf<F>&)> alter;
  const char* error;  // nullptr: the block applies
  // Passed with the altered block alone; the earlier blocks run without flags.
  bc::UpdateFlags flags = {};
};

// Advances the pre-state (through the earlier blocks) to the block's slot,
// alters it, applies it and checks the outcome.
template <ConsensusFork F>
void run(const std::vector<Row<F>>& rows) {
  const bc::RuntimeConfig cfg = chain_cases::configUpTo(F);
  for (const auto& row : rows) {
    // Each row starts from its own pre-state and caches, so an alteration cannot leak into the
    // next row.
    auto state = chain_cases::preState<F>();
    bc::StateCache cache;
    bc::ForkedEpochInfo info;
    for (size_t k = 0;; ++k) {
      auto blk = chain_cases::block<F>(k);
      // Slots advance before the alteration. A row that changes the block's slot therefore meets
      // the block's own slot check, not a different number of processed slots.
      ASSERT_TRUE(bc::process_slots(cfg, *state, blk.message.slot, cache, info, {}).isOk()) << row.name;
      if (k < row.block) {
        ASSERT_TRUE(bc::state_transition_block<F>(cfg, *state, blk, cache, {}, {}).isOk()) << row.name;
        continue;
      }
      auto& h = std::get<size_t(F)>(state->states);
      // The alteration writes to the data and leaves h.root alone. The root saved next is thus the
      // one from slot processing, which a rejected block must leave in place.
      row.alter(h.data, blk);
      const auto rootBefore = h.root;
      bool rolledBack = false;
      const auto r = bc::state_transition_block<F>(cfg, *state, blk, cache, row.flags,
                                                   [&](bc::ForkedHashedBeaconState&) { rolledBack = true; });
      if (row.error == nullptr) {
        ASSERT_TRUE(r.isOk()) << row.name << ": " << r.error();
        // Trusted replay: the root is the block's, whatever the data hashes to.
        EXPECT_EQ(h.root, blk.message.state_root) << row.name;
        // The data must not hash to the block's root, or the check above could not tell a root
        // copied from the block from a computed one. A row that expects success therefore has to
        // change the post-state, through the block, the state or a flag.
        EXPECT_NE(ssz::hashTreeRoot(h.data), blk.message.state_root) << row.name;
      } else {
        ASSERT_FALSE(r.isOk()) << row.name;
        // The exact text matters, because an altered block can break several rules and the message
        // shows which check came first.
        EXPECT_STREQ(r.error(), row.error) << row.name;
        EXPECT_TRUE(rolledBack) << row.name;
        EXPECT_EQ(h.root, rootBefore) << row.name;
        // Partial writes invalidated their cached nodes: the warm root is
        // the root of the same data decoded afresh.
        auto fresh = std::make_unique<StateOf<F>>();
        // Encoding and decoding gives a state with the same values and none of the hashes cached
        // in h.data. If a write made before the failure had kept an old cached node, the two roots
        // would differ.
        ssz::readSszValue(ssz::encode(h.data), *fresh);
        EXPECT_EQ(ssz::hashTreeRoot(h.data), ssz::hashTreeRoot(*fresh)) << row.name;
      }
      // The loop over k has no bound of its own; it ends here, once the row's block has been
      // tried.
      break;
    }
  }
}

// Bits count from the lowest of each byte: bit 200 is the lowest bit of byte 25. The bit must lie
// inside the span, and a second flip restores the value.
void flip(std::span<uint8_t> bytes, size_t bit) { bytes[bit / 8] ^= uint8_t(1u << (bit % 8)); }

// An attestation of the first slot of the previous epoch, 33 slots before
// block 1, with the previous justified source.
template <class S, class B>
void tooOld(S& s, B& b) {
  // Slot, target, block root and source are changed together so that age is the one rule left to
  // break. The signature is kept, although it no longer matches the data. The same alteration is
  // rejected for its age in capella and accepted in deneb.
  auto& a = b.message.body.attestations.data[0];
  a.data.slot = b.message.slot - 33;
  a.data.target.epoch = bc::epochOf(a.data.slot);
  // block_roots is a ring of 8,192 entries indexed by slot. The attestation's slot is the first of
  // its epoch, so a single entry serves as both target root and block root.
  a.data.target.root = s.block_roots.data[a.data.slot % 8192];
  a.data.beacon_block_root = s.block_roots.data[a.data.slot % 8192];
  a.data.source = s.previous_justified_checkpoint;
}

// The rows depend on the order of the checks. A proposer index equal to the validator count stops
// at the signature step, and reaches the header check once that step is skipped. A new check
// placed before an existing one can change the text that a row sees.
TEST(BlockRows, CapellaRejections) {
  using S = StateOf<ConsensusFork::capella>;
  using B = bc::BlockOf<ConsensusFork::capella>;
  // In the bit length row the shift moves the length marker in the last byte. With 256 validators
  // over 32 slots a committee has 8 members, so the marker is bit 8 and the last byte is 1.
  // Shifted to 2, it claims 9 members. That slot also has a single committee, which puts committee
  // index 1 out of range.
  run<ConsensusFork::capella>({
      {"proposer index = validator count", 0, [](S& s, B& b) { b.message.proposer_index = s.validators.size(); },
       "block: invalid proposer index"},
      {"the same without the signature step", 0, [](S& s, B& b) { b.message.proposer_index = s.validators.size(); },
       "process_block_header: proposer index incorrect", UpdateFlag::skipBlsValidation},
      {"slot", 0, [](S&, B& b) { b.message.slot += 1; }, "process_block_header: slot mismatch"},
      {"not newer", 0, [](S& s, B&) { s.latest_block_header.slot = s.slot; },
       "process_block_header: block not newer than latest block header"},
      {"parent root", 0, [](S&, B& b) { flip(b.message.parent_root.data, 3); },
       "process_block_header: previous block root mismatch"},
      {"slashed proposer", 0, [](S& s, B& b) { s.validators.mitem(b.message.proposer_index).slashed = true; },
       "process_block_header: proposer slashed"},
      {"withdrawal amount", 0, [](S&, B& b) { b.message.body.execution_payload.withdrawals.data.at(0).amount += 1; },
       "process_withdrawals: payload withdrawals don't match expected withdrawals"},
      {"withdrawal index", 0, [](S&, B& b) { b.message.body.execution_payload.withdrawals.data.at(0).index += 1; },
       "process_withdrawals: payload withdrawals don't match expected withdrawals"},
      {"payload timestamp", 0, [](S&, B& b) { b.message.body.execution_payload.timestamp += 1; },
       "process_execution_payload: invalid timestamp"},
      {"deposit proof", 0, [](S&, B& b) { flip(b.message.body.deposits.data[0].proof[5].data, 0); },
       "process_deposit: deposit Merkle validation failed"},
      {"one deposit short", 0, [](S&, B& b) { b.message.body.deposits.data.pop_back(); },
       "incorrect number of deposits"},
      {"deposit count below the index", 0, [](S& s, B&) { s.eth1_data.deposit_count = 1, s.eth1_deposit_index = 2; },
       "state.eth1_data.deposit_count < state.eth1_deposit_index"},
      {"BLS change signature bit", 0,
       [](S&, B& b) { flip(b.message.body.bls_to_execution_changes.data[0].signature.data, 200); },
       "process_bls_to_execution_change: invalid signature"},
      {"BLS change of an 0x01 validator", 0,
       [](S&, B& b) { b.message.body.bls_to_execution_changes.data[0].message.validator_index = 31; },
       "process_bls_to_execution_change: invalid withdrawal prefix"},
      {"BLS change from another key", 0,
       [](S&, B& b) { flip(b.message.body.bls_to_execution_changes.data[0].message.from_bls_pubkey.data, 9); },
       "process_bls_to_execution_change: invalid withdrawal credentials"},
      {"exit twice", 0,
       [](S&, B& b) { b.message.body.voluntary_exits.data.push_back(b.message.body.voluntary_exits.data[0]); },
       "Exit: validator has exited"},
      {"exit of an unknown index", 0,
       [](S& s, B& b) {
         // The block's deposit adds a validator before the exits run. With 256 validators before
         // the block, index 256 exists by then, and 257 is the first unknown one.
         b.message.body.voluntary_exits.data[0].message.validator_index = s.validators.size() + 1;
       },  // after the deposit
       "Exit: invalid validator index"},
      {"proposer slashing, equal headers", 1,
       [](S&, B& b) {
         // The messages become equal while the signatures still differ, so the rejection shows
         // that the messages alone decide whether the headers are different.
         auto& ps = b.message.body.proposer_slashings.data[0];
         ps.signed_header_2.message = ps.signed_header_1.message;
         flip(ps.signed_header_2.signature.data, 1);  // not compared
       },
       "check_proposer_slashing: headers not different"},
      {"proposer slashing of a slashed proposer", 1, [](S& s, B&) { s.validators.mitem(60).slashed = true; },
       "check_proposer_slashing: slashed proposer"},
      {"attester slashing, common members slashed", 1,
       [](S& s, B&) { s.validators.mitem(71).slashed = s.validators.mitem(72).slashed = true; },
       "Attester slashing: Trying to slash participant(s) twice"},
      {"attester slashing, unsorted indices", 1,
       [](S&, B& b) {
         // Attesting indices must strictly ascend. The swap keeps the same members and the same
         // count and breaks the order alone; it needs at least two indices in the list.
         std::swap(b.message.body.attester_slashings.data[0].attestation_1.attesting_indices.data[0],
                   b.message.body.attester_slashings.data[0].attestation_1.attesting_indices.data[1]);
       },
       "Attester slashing: invalid attestation 1"},
      {"attester slashing, same data", 1,
       [](S&, B& b) {
         // Equal data is neither a double vote, which needs two different votes for one target,
         // nor a surround vote, so nothing is left to slash for.
         auto& as = b.message.body.attester_slashings.data[0];
         as.attestation_2.data = as.attestation_1.data;
       },
       "Attester slashing: surround or double vote check failed"},
      {"attestation 33 slots old", 1, tooOld<S, B>, "Attestation too old"},
      {"attestation bit length", 0,
       [](S&, B& b) { b.message.body.attestations.data[0].aggregation_bits.bytes.back() <<= 1; },
       "Inconsistent aggregation and committee length"},
      {"attestation committee index", 0, [](S&, B& b) { b.message.body.attestations.data[0].data.index = 1; },
       "Committee index out of range for epoch"},
      {"attestation source", 0, [](S&, B& b) { b.message.body.attestations.data[0].data.source.epoch -= 1; },
       "FFG data not matching previous justified epoch"},
  });
}

// The attestation that capella rejects for its age applies here. Six blob commitments are the most
// allowed: seven fail, and six pass although the generated block carried a different list, because
// the commitments are counted and not compared with the payload.
TEST(BlockRows, DenebAcceptsOldAttestationsAndLimitsCommitments) {
  using S = StateOf<ConsensusFork::deneb>;
  using B = bc::BlockOf<ConsensusFork::deneb>;
  run<ConsensusFork::deneb>({
      {"attestation 33 slots old", 1, tooOld<S, B>, nullptr},
      {"seven blob commitments", 0, [](S&, B& b) { b.message.body.blob_kzg_commitments.data.resize(7); },
       "process_execution_payload: too many KZG commitments"},
      {"six blob commitments", 0, [](S&, B& b) { b.message.body.blob_kzg_commitments.data.resize(6); }, nullptr},
  });
}

// In electra an attestation names its committees by committee_bits and its data index must be 0.
// With one committee in the slot, setting bit 1 names a committee that does not exist.
TEST(BlockRows, ElectraAttestationBitsAndRequests) {
  using S = StateOf<ConsensusFork::electra>;
  using B = bc::BlockOf<ConsensusFork::electra>;
  run<ConsensusFork::electra>({
      {"one trailing aggregation bit", 0,
       [](S&, B& b) {
         // Lengthens the bit list by one clear bit. The marker sits at position len, so clearing
         // it turns it into a data bit, and a new marker goes one place higher. With len 8 that is
         // bit 9 of the same byte.
         auto& bytes = b.message.body.attestations.data[0].aggregation_bits.bytes;
         const size_t len = ssz::bitseqs::bitsLen(bytes);
         flip(bytes, len);  // the old length marker becomes a clear bit
         // When the old marker was the top bit of its byte, as with len 15, the new one does not
         // fit and becomes the lowest bit of a new byte.
         if ((len + 1) % 8 == 0) bytes.push_back(1);
         else flip(bytes, len + 1);
       },
       "attestation wrong aggregation bit length"},
      {"data index 1", 0, [](S&, B& b) { b.message.body.attestations.data[0].data.index = 1; },
       "Electra attestation data index not 0"},
      {"committee bit past the count", 0,
       [](S&, B& b) { flip(b.message.body.attestations.data[0].committee_bits.bytes, 1); },
       "attestation wrong committee index len"},
      {"deposits still required", 0, [](S&, B& b) { b.message.body.deposits.data.clear(); },
       "incorrect number of deposits"},
      {"no deposit once requests started", 0,
       [](S& s, B& b) {
         // Eth1 deposits are owed up to the smaller of the deposit count and this start index. At
         // 0 none are owed, so the emptied list that fails in the row before is the right one
         // here.
         s.deposit_requests_start_index = 0;
         b.message.body.deposits.data.clear();
       },
       nullptr},
  });
}

// gloas: block 0 follows a full parent payload under a self-built bid,
// block 1 an empty parent under builder 0's signed bid of 2 ETH with a
// payload attestation. The JS release checks gloas, so these rows alter
// oracle-checked blocks.
TEST(BlockRows, GloasParentPayloadAndBid) {
  using S = StateOf<ConsensusFork::gloas>;
  using B = bc::BlockOf<ConsensusFork::gloas>;
  // Balances are counted in Gwei, and 10^9 of them make one ETH.
  constexpr bc::Gwei ETH = 1'000'000'000;
  // The parent payload is handled before the bid, and whether the parent counts as full depends on
  // the bid's parent hash. A change to that hash therefore fails on the parent's requests and
  // never reaches the bid checks. The row that skips applying the parent payload alters nothing:
  // the flag alone makes the post-state differ.
  run<ConsensusFork::gloas>({
      {"17 withdrawal requests of a full parent", 0,
       [](S&, B& b) {
         // The limit is 16. The longer list also no longer matches the root in the parent's bid,
         // so this text shows that the counts are checked before the root. at(0) throws if the
         // generated block has no such request to copy.
         auto& w = b.message.body.parent_execution_requests.withdrawals.data;
         w.resize(17, w.at(0));
       },
       "process_parent_execution_payload: too many withdrawal requests"},
      {"3 consolidation requests", 0,
       [](S&, B& b) {
         // The limit is 2, and again the count is reported ahead of the root mismatch.
         auto& c = b.message.body.parent_execution_requests.consolidations.data;
         c.resize(3, c.at(0));
       },
       "process_parent_execution_payload: too many consolidation requests"},
      {"65 builder deposits", 0,
       [](S&, B& b) {
         // The limit is 64 builder deposits; the copies repeat one key, which does not matter
         // because the count stops the block first.
         auto& d = b.message.body.parent_execution_requests.builder_deposits.data;
         d.resize(65, d.at(0));
       },
       "process_parent_execution_payload: too many builder deposit requests"},
      {"17 builder exits", 0, [](S&, B& b) { b.message.body.parent_execution_requests.builder_exits.data.resize(17); },
       "process_parent_execution_payload: too many builder exit requests"},
      {"a request the parent's bid does not commit to", 0,
       [](S&, B& b) { b.message.body.parent_execution_requests.builder_exits.data.resize(1); },
       "process_parent_execution_payload: execution requests root mismatch"},
      {"requests after an empty parent", 1,
       [](S&, B& b) { b.message.body.parent_execution_requests.builder_exits.data.resize(1); },
       "process_parent_execution_payload: execution requests not empty"},
      {"parent payload checked but not applied", 0, [](S&, B&) {}, nullptr,
       UpdateFlag::skipApplyParentExecutionPayload},
      {"self-build with a value", 0, [](S&, B& b) { b.message.body.signed_execution_payload_bid.message.value = 1; },
       "process_execution_payload_bid: self-build must have zero amount"},
      {"self-build signature not infinity", 0,
       [](S&, B& b) { flip(b.message.body.signed_execution_payload_bid.signature.data, 200); },
       "process_execution_payload_bid: self-build signature must be infinity"},
      {"bid for the next slot", 0, [](S&, B& b) { b.message.body.signed_execution_payload_bid.message.slot += 1; },
       "process_execution_payload_bid: bid slot mismatch"},
      {"bid on another parent hash", 0,
       [](S&, B& b) { flip(b.message.body.signed_execution_payload_bid.message.parent_block_hash.data, 1); },
       // the parent then counts as empty, and its requests may not come
       "process_parent_execution_payload: execution requests not empty"},
      {"block hash equals parent block hash", 0,
       [](S&, B& b) {
         // The block hash is set to the parent's and not the other way round, because a changed
         // parent hash would make the parent count as empty and fail earlier with another text.
         auto& bid = b.message.body.signed_execution_payload_bid.message;
         bid.block_hash = bid.parent_block_hash;
       },
       "process_execution_payload_bid: block hash equals parent block hash"},
      {"bid parent root", 0,
       [](S&, B& b) { flip(b.message.body.signed_execution_payload_bid.message.parent_block_root.data, 9); },
       "process_execution_payload_bid: parent block root mismatch"},
      {"bid randomness", 0,
       [](S&, B& b) { flip(b.message.body.signed_execution_payload_bid.message.prev_randao.data, 9); },
       "process_execution_payload_bid: RANDAO mismatch"},
      {"bid blob commitments over the schedule", 0,
       [](S& s, B& b) {
         // The limit comes from the blob schedule for the state's epoch, so it is looked up and
         // raised by one instead of being written as a number that a schedule change would
         // outdate.
         const auto cfg = chain_cases::configUpTo(ConsensusFork::gloas);
         b.message.body.signed_execution_payload_bid.message.blob_kzg_commitments.data.resize(
             bc::get_blob_parameters(cfg, bc::epochOf(s.slot)).MAX_BLOBS_PER_BLOCK + 1);
       },
       "process_execution_payload_bid: too many blob KZG commitments"},
      {"builder bid signature", 1,
       [](S&, B& b) { flip(b.message.body.signed_execution_payload_bid.signature.data, 300); },
       "payload_bid: invalid bid signature"},
      {"unknown builder", 1, [](S&, B& b) { b.message.body.signed_execution_payload_bid.message.builder_index = 5; },
       "payload_bid: builder must be active"},
      {"builder deposited in the finalized epoch", 1,
       [](S& s, B&) { s.builders.mitem(0).deposit_epoch = s.finalized_checkpoint.epoch; },
       "payload_bid: builder must be active"},
      {"builder of another version", 1, [](S& s, B&) { s.builders.mitem(0).version = 1; },
       "payload_bid: builder is not a payload builder"},
      // Nothing pending for builder 0 at block 1: 2 ETH + 1 ETH covers the bid.
      {"balance exactly covers the bid", 1, [ETH](S& s, B&) { s.builders.mitem(0).balance = 3 * ETH; }, nullptr},
      {"one Gwei short", 1, [ETH](S& s, B&) { s.builders.mitem(0).balance = 3 * ETH - 1; },
       "payload_bid: builder can't cover the bid"},
      {"a pending withdrawal counts against the balance", 1,
       [ETH](S& s, B&) {
         // A builder must keep 1 ETH after its bid, so 3 ETH exactly covers the bid of 2 ETH, as
         // an earlier row shows. The pending withdrawal of 1 Gwei added next leaves it one Gwei
         // short.
         s.builders.mitem(0).balance = 3 * ETH;
         s.builder_pending_withdrawals.add(bc::gloas::BuilderPendingWithdrawal{{}, 1, 0});
       },
       "payload_bid: builder can't cover the bid"},
  });
}

// A new builder key takes the first spent builder slot (withdrawable, zero
// balance) instead of a new one; the parent slot's availability bit is set.
TEST(BlockRows, GloasBuilderDepositReusesASpentSlot) {
  constexpr ConsensusFork G = ConsensusFork::gloas;
  const bc::RuntimeConfig cfg = chain_cases::configUpTo(G);
  auto state = chain_cases::preState<G>();
  const auto blk = chain_cases::block<G>(0);
  bc::StateCache cache;
  bc::ForkedEpochInfo info;
  ASSERT_TRUE(bc::process_slots(cfg, *state, blk.message.slot, cache, info, {}).isOk());
  auto& s = std::get<size_t(G)>(state->states).data;
  // Copied before the block is applied, because the block's own bid replaces the latest one and
  // its slot would then be read instead.
  const bc::Slot parentSlot = s.latest_execution_payload_bid.slot;
  // Both conditions are needed for reuse: the builder is already withdrawable, and the next line
  // empties its balance.
  s.builders.mitem(0).withdrawable_epoch = 0;
  s.builders.mitem(0).balance = 0;
  // Clears the whole byte, so the bit checked at the end can come only from the transition. For a
  // parent slot of 8,200 the ring position is 8, which is bit 0 of byte 1.
  s.execution_payload_availability.bytes[(parentSlot % 8192) / 8] = 0;
  const auto& deposit = blk.message.body.parent_execution_requests.builder_deposits.data.at(0);
  const auto r = bc::state_transition_block<G>(cfg, *state, blk, cache, {}, {});
  ASSERT_TRUE(r.isOk()) << r.error();
  // s is a reference into the state and now shows the post-state. The count stays at 1, whereas a
  // new slot would have made it 2.
  ASSERT_EQ(s.builders.size(), 1u);
  EXPECT_EQ(s.builders[0].pubkey, deposit.pubkey);
  // The reused entry must not inherit the old builder's withdrawable epoch of 0, or the new
  // builder would count as spent at once.
  EXPECT_EQ(s.builders[0].withdrawable_epoch, bc::FAR_FUTURE_EPOCH);
  EXPECT_EQ(s.builders[0].deposit_epoch, bc::epochOf(blk.message.slot));
  EXPECT_TRUE((s.execution_payload_availability.bytes[(parentSlot % 8192) / 8] >> (parentSlot % 8)) & 1);
}

// The count rows repeat valid operations and expect the limit's text. A second copy of an exit or
// slashing would fail by itself once processed, so the text shows that the lists are counted
// before their contents are handled. A payload attestation must be for the slot just before the
// block, and one with no bits set fails as an invalid signature.
TEST(BlockRows, GloasOperations) {
  using S = StateOf<ConsensusFork::gloas>;
  using B = bc::BlockOf<ConsensusFork::gloas>;
  run<ConsensusFork::gloas>({
      {"one eth1 deposit", 0, [](S&, B& b) { b.message.body.deposits.data.resize(1); }, "incorrect number of deposits"},
      {"17 proposer and 2 attester slashings: the first limit wins", 1,
       [](S&, B& b) {
         // Both lists exceed their limits, 16 proposer slashings and 1 attester slashing, so the
         // text depends purely on the order in which they are counted.
         auto& body = b.message.body;
         body.proposer_slashings.data.resize(17, body.proposer_slashings.data.at(0));
         body.attester_slashings.data.resize(2, body.attester_slashings.data.at(0));
       },
       "too many proposer slashings"},
      {"2 attester slashings", 1,
       [](S&, B& b) {
         auto& a = b.message.body.attester_slashings.data;
         a.resize(2, a.at(0));
       },
       "too many attester slashings"},
      {"9 attestations", 1,
       [](S&, B& b) {
         auto& a = b.message.body.attestations.data;
         a.resize(9, a.at(0));
       },
       "too many attestations"},
      {"17 voluntary exits", 0,
       [](S&, B& b) {
         auto& e = b.message.body.voluntary_exits.data;
         e.resize(17, e.at(0));
       },
       "too many voluntary exits"},
      {"17 BLS changes", 0,
       [](S&, B& b) {
         auto& c = b.message.body.bls_to_execution_changes.data;
         c.resize(17, c.at(0));
       },
       "too many bls to execution changes"},
      {"5 payload attestations", 1,
       [](S&, B& b) {
         // At most 4 payload attestations fit in a block, so 5 is the first count refused.
         auto& p = b.message.body.payload_attestations.data;
         p.resize(5, p.at(0));
       },
       "too many payload attestations"},
      {"attestation index 2", 1, [](S&, B& b) { b.message.body.attestations.data[0].data.index = 2; },
       "Gloas attestation data index must be less than 2"},
      {"same-slot attestation with index 1", 1, [](S&, B& b) { b.message.body.attestations.data[0].data.index = 1; },
       "Same-slot attestation must have index 0"},
      {"payload attestation without bits", 1,
       [](S&, B& b) { b.message.body.payload_attestations.data[0].aggregation_bits = {}; },
       "process_payload_attestation: invalid signature"},
      {"payload attestation signature", 1,
       [](S&, B& b) { flip(b.message.body.payload_attestations.data[0].signature.data, 100); },
       "process_payload_attestation: invalid signature"},
      {"payload attestation bit of a member that did not sign", 1,
       [](S&, B& b) { flip(b.message.body.payload_attestations.data[0].aggregation_bits.bytes, 300); },
       "process_payload_attestation: invalid signature"},
      {"payload attestation two slots back", 1,
       [](S&, B& b) { b.message.body.payload_attestations.data[0].data.slot -= 1; },
       "process_payload_attestation: slot mismatch"},
      {"payload attestation of another block", 1,
       [](S&, B& b) { flip(b.message.body.payload_attestations.data[0].data.beacon_block_root.data, 0); },
       "process_payload_attestation: beacon block root mismatch"},
      {"slashed proposer", 1, [](S& s, B& b) { s.validators.mitem(b.message.proposer_index).slashed = true; },
       "process_block_header: proposer slashed"},
      {"proposer slashing of identical headers", 1,
       [](S&, B& b) {
         // The signatures stay as generated; equal messages are enough for the rejection.
         auto& ps = b.message.body.proposer_slashings.data[0];
         ps.signed_header_2.message = ps.signed_header_1.message;
       },
       "check_proposer_slashing: headers not different"},
  });
}

// heze, derived by hand (the JS release's heze keeps the eth1 fields and
// cannot serve as the oracle): heze runs the gloas block steps without the
// eth1 data step and without deposits. Gloas block 0 (oracle-checked) and
// its heze form, applied to the gloas state and to its heze upgrade, leave
// the same registry, balances, builders, withdrawals and payload fields.
bc::heze::TrustedSignedBeaconBlock hezeForm(const bc::gloas::TrustedSignedBeaconBlock& g) {
  // The two forks have separate block types, so the fields are copied one by one. A field left out
  // here keeps its default value, which means a new field shared by both forks must be added by
  // hand.
  bc::heze::TrustedSignedBeaconBlock h;
  h.message.slot = g.message.slot;
  h.message.proposer_index = g.message.proposer_index;
  h.message.parent_root = g.message.parent_root;
  // This is the root of the gloas post-state, not of the heze one. The block can still apply
  // because a trusted block's state root is taken over and not compared with the data.
  h.message.state_root = g.message.state_root;
  const auto& gb = g.message.body;
  auto& hb = h.message.body;
  hb.randao_reveal = gb.randao_reveal;
  hb.graffiti = gb.graffiti;
  hb.proposer_slashings = gb.proposer_slashings;
  hb.attester_slashings = gb.attester_slashings;
  hb.attestations = gb.attestations;
  hb.voluntary_exits = gb.voluntary_exits;
  hb.sync_aggregate = gb.sync_aggregate;
  hb.bls_to_execution_changes = gb.bls_to_execution_changes;
  hb.payload_attestations = gb.payload_attestations;
  hb.parent_execution_requests = gb.parent_execution_requests;
  const auto& gbid = gb.signed_execution_payload_bid.message;
  auto& hbid = hb.signed_execution_payload_bid.message;
  hbid.parent_block_hash = gbid.parent_block_hash;
  hbid.parent_block_root = gbid.parent_block_root;
  hbid.block_hash = gbid.block_hash;
  hbid.prev_randao = gbid.prev_randao;
  hbid.fee_recipient = gbid.fee_recipient;
  hbid.gas_limit = gbid.gas_limit;
  hbid.builder_index = gbid.builder_index;
  hbid.slot = gbid.slot;
  hbid.value = gbid.value;
  hbid.execution_payment = gbid.execution_payment;
  hbid.blob_kzg_commitments = gbid.blob_kzg_commitments;
  hbid.execution_requests_root = gbid.execution_requests_root;
  hb.signed_execution_payload_bid.signature = gb.signed_execution_payload_bid.signature;
  // The root covers the whole message, so it is computed last, after the body and the bid are
  // filled in.
  h.root = ssz::hashTreeRoot(h.message);
  return h;
}

TEST(BlockRows, HezeAppliesTheGloasStepsWithoutEth1Data) {
  constexpr ConsensusFork G = ConsensusFork::gloas;
  constexpr ConsensusFork H = ConsensusFork::heze;
  const bc::RuntimeConfig gcfg = chain_cases::configUpTo(G);
  const bc::RuntimeConfig hcfg = chain_cases::configUpTo(H);
  auto gstate = chain_cases::preState<G>();
  const auto gblk = chain_cases::block<G>(0);
  bc::StateCache gcache;
  bc::ForkedEpochInfo info;
  // The slots run once, in gloas, before the upgrade, so both states stand at the block's slot and
  // differ by the upgrade alone.
  ASSERT_TRUE(bc::process_slots(gcfg, *gstate, gblk.message.slot, gcache, info, {}).isOk());
  auto& g = std::get<size_t(G)>(gstate->states);

  // A deep copy taken before any block is applied; gstate itself is changed further down, while
  // the cases at the end still need the pre-state.
  const auto gloasPre = std::make_unique<bc::gloas::BeaconState>(g.data);
  // Builds a heze state at the block's slot. Each call upgrades its own copy of the snapshot, so
  // no case sees what another one wrote.
  auto fresh = [&] {
    auto pre = std::make_unique<bc::gloas::BeaconState>(*gloasPre);
    auto state = std::make_unique<bc::ForkedHashedBeaconState>();
    auto& h = state->states.template emplace<size_t(H)>();
    bc::StateCache c;
    bc::upgrade_to_next(hcfg, *pre, c, h.data);
    // The upgrade fills in the data only. The root beside it has to be computed here, so that the
    // state starts with the two in agreement.
    h.root = ssz::hashTreeRoot(h.data);
    return state;
  };
  auto hstate = fresh();
  const auto hblk = hezeForm(gblk);
  bc::StateCache hcache;
  const auto hr = bc::state_transition_block<H>(hcfg, *hstate, hblk, hcache, {}, {});
  ASSERT_TRUE(hr.isOk()) << hr.error();
  const auto gr = bc::state_transition_block<G>(gcfg, *gstate, gblk, gcache, {}, {});
  ASSERT_TRUE(gr.isOk()) << gr.error();
  // Ties the gloas side to the oracle first, so that the comparisons below measure heze against a
  // checked result and not against a shared mistake.
  ASSERT_EQ(ssz::hashTreeRoot(g.data), gblk.message.state_root);  // the JS post-state
  // The values returned by the two transitions must agree as well, not just the states.
  EXPECT_EQ(*hr, *gr);
  const auto& a = g.data;
  const auto& b = std::get<size_t(H)>(hstate->states).data;
  EXPECT_EQ(a.validators, b.validators);
  EXPECT_EQ(a.balances, b.balances);
  EXPECT_EQ(a.randao_mixes, b.randao_mixes);
  EXPECT_EQ(a.builders, b.builders);
  EXPECT_EQ(a.builder_pending_payments, b.builder_pending_payments);
  EXPECT_EQ(a.builder_pending_withdrawals, b.builder_pending_withdrawals);
  EXPECT_EQ(a.payload_expected_withdrawals, b.payload_expected_withdrawals);
  EXPECT_EQ(a.pending_deposits, b.pending_deposits);
  EXPECT_EQ(a.pending_partial_withdrawals, b.pending_partial_withdrawals);
  EXPECT_EQ(a.execution_payload_availability, b.execution_payload_availability);
  EXPECT_EQ(a.latest_block_hash, b.latest_block_hash);
  EXPECT_EQ(a.next_withdrawal_index, b.next_withdrawal_index);
  EXPECT_EQ(a.next_withdrawal_builder_index, b.next_withdrawal_builder_index);
  EXPECT_EQ(a.earliest_exit_epoch, b.earliest_exit_epoch);
  EXPECT_EQ(a.current_epoch_participation, b.current_epoch_participation);
  EXPECT_EQ(a.latest_execution_payload_bid.block_hash, b.latest_execution_payload_bid.block_hash);
  // The bodies have different shapes and so different roots. The heze header is therefore checked
  // against its own body and not against the gloas header.
  EXPECT_EQ(b.latest_block_header.body_root, ssz::hashTreeRoot(hblk.message.body));

  // The count limits and the parent-payload checks hold in heze too.
  struct Case {
    const char* name;
    std::function<void(bc::heze::TrustedSignedBeaconBlock&)> alter;
    const char* error;
  };
  const Case cases[] = {
      {"17 proposer slashings",
       [](auto& blk) {
         auto& p = blk.message.body.proposer_slashings.data;
         // Default slashings are enough, since the count is refused before any of them is
         // examined.
         p.resize(17, bc::TrustedProposerSlashing{});
       },
       "too many proposer slashings"},
      {"uncommitted parent request",
       [](auto& blk) { blk.message.body.parent_execution_requests.builder_exits.data.resize(1); },
       "process_parent_execution_payload: execution requests root mismatch"},
      {"self-build with a value", [](auto& blk) { blk.message.body.signed_execution_payload_bid.message.value = 1; },
       "process_execution_payload_bid: self-build must have zero amount"},
  };
  for (const auto& c : cases) {
    auto state = fresh();
    auto blk = hezeForm(gblk);
    c.alter(blk);
    bc::StateCache cc;
    const auto r = bc::state_transition_block<H>(hcfg, *state, blk, cc, {}, {});
    ASSERT_FALSE(r.isOk()) << c.name;
    EXPECT_STREQ(r.error(), c.error) << c.name;
  }
}

// The state is deneb and the block capella. The call must fail before it writes anything, yet
// still run the rollback exactly once, as a caller that restores its state there relies on it.
TEST(BlockRows, ForkMismatchChangesNothingButCallsTheRollback) {
  const bc::RuntimeConfig cfg = chain_cases::configUpTo(ConsensusFork::deneb);
  auto state = chain_cases::preState<ConsensusFork::deneb>();
  const auto root = bc::getStateRoot(*state);
  const auto blk = chain_cases::block<ConsensusFork::capella>(0);
  bc::StateCache cache;
  int rollbacks = 0;
  const auto r = bc::state_transition_block<ConsensusFork::capella>(cfg, *state, blk, cache, {},
                                                                    [&](bc::ForkedHashedBeaconState&) { ++rollbacks; });
  ASSERT_FALSE(r.isOk());
  EXPECT_STREQ(r.error(), "State/block fork mismatch");
  EXPECT_EQ(rollbacks, 1);
  // Checks the stored root, and the next line hashes the data itself, because either could change
  // without the other.
  EXPECT_EQ(bc::getStateRoot(*state), root);
  EXPECT_EQ(ssz::hashTreeRoot(std::get<size_t(ConsensusFork::deneb)>(state->states).data), root);
}

// With every attester's flags cleared, each timely attester of 32 ETH
// earns the proposer r x 32 x (14 + 26 + 14), the sum divided by 448 once.
TEST(BlockRows, AttestationProposerRewardOfFreshFlags) {
  constexpr ConsensusFork F = ConsensusFork::altair;
  const bc::RuntimeConfig cfg = chain_cases::configUpTo(F);
  auto state = chain_cases::preState<F>();
  const auto blk = chain_cases::block<F>(0);
  bc::StateCache cache;
  bc::ForkedEpochInfo info;
  ASSERT_TRUE(bc::process_slots(cfg, *state, blk.message.slot, cache, info, {}).isOk());
  auto& s = std::get<size_t(F)>(state->states).data;
  // A proposer is paid only for flags that an attestation newly sets. Clearing the previous
  // epoch's flags makes each attester in the block count in full, so the reward can be worked out
  // from their number.
  std::fill(s.previous_epoch_participation.data.begin(), s.previous_epoch_participation.data.end(), 0);
  size_t attesters = 0;
  for (const auto& a : blk.message.body.attestations.data)
    attesters += ssz::bitseqs::countOnes(a.aggregation_bits.bytes);
  ASSERT_GT(attesters, 0u);
  // Read before the block is applied, so the expected value uses the same total balance as the
  // transition starts from.
  const bc::Gwei r = bc::get_base_reward_per_increment(bc::get_total_active_balance(s, cache));
  const auto rewards = bc::state_transition_block<F>(cfg, *state, blk, cache, {}, {});
  ASSERT_TRUE(rewards.isOk()) << rewards.error();
  // The products come before the division, so rounding happens once: 8 attesters with r = 1,000
  // would give 13,824,000 / 448 = 30,857 Gwei. 448 is (64 - 8) x 64 / 8, from the weight
  // denominator 64 and the proposer weight 8.
  EXPECT_EQ(rewards->attestations, attesters * r * 32 * 54 / 448);
  EXPECT_GT(rewards->sync_aggregate, 0u);
  EXPECT_EQ(rewards->proposer_slashings + rewards->attester_slashings, 0u);
}

// The registry size is passed as 10, so index 9 is the last valid one. The limit is 131,072
// indices. The oversized case repeats index 1 and would also fail as not unique, so its text shows
// that the count is checked first.
TEST(BlockRows, IndexedAttestationShapes) {
  struct Case {
    std::vector<uint64_t> indices;
    const char* error;
  };
  const Case cases[] = {
      {{}, "indexed_attestation: no attesting indices"},
      {{3, 3}, "indexed attestation: indices not sorted and unique"},
      {{5, 2}, "indexed attestation: indices not sorted and unique"},
      {{2, 10}, "indexed attestation: not all indices valid validators"},
      {{2, 9}, nullptr},
      {std::vector<uint64_t>(131073, 1), "indexed_attestation: too many attesting indices"},
  };
  for (const auto& c : cases) {
    const auto r = bc::is_valid_indexed_attestation(10, c.indices);
    // The error is read only from a failed result; an unexpected success turns into the text "ok",
    // which matches no expected error.
    if (c.error == nullptr) EXPECT_TRUE(r.isOk());
    else EXPECT_STREQ(r.isOk() ? "ok" : r.error(), c.error);
  }
}

TEST(BlockRows, Eth1VoteNeedsMoreThanHalfThePeriod) {
  auto s = std::make_unique<bc::capella::BeaconState>();
  bc::Eth1Data vote;
  vote.deposit_count = 9;
  vote.block_hash.data.fill(4);
  bc::Eth1Data other;
  other.deposit_count = 1;
  // Even k adds vote and odd k adds other, so 1,023 rounds give 512 votes for vote and 511 for
  // other. The next loop brings vote to 1,024.
  for (int k = 0; k < 1023; ++k) s->eth1_data_votes.add(k % 2 ? other : vote);
  for (int k = 0; k < 512; ++k) s->eth1_data_votes.add(vote);
  // 512 + 512 earlier equal votes: the 1,024th is not adopted, the 1,025th is.
  size_t equal = 0;
  for (const auto& v : s->eth1_data_votes.data) equal += v == vote;
  ASSERT_EQ(equal, 1024u);
  s->eth1_data_votes.data.pop_back();
  // The pop goes straight to the underlying data, past the container's own methods, so its hash
  // cache has to be brought to the new length by hand.
  s->eth1_data_votes.resizeCache();
  // The call appends the vote before counting: 1,023 becomes 1,024, and 2 x 1,024 = 2,048 is not
  // more than the 2,048 slots of the period. The second call reaches 1,025 and adopts it.
  ASSERT_TRUE(bc::process_eth1_data(*s, vote).isOk());
  EXPECT_NE(s->eth1_data, vote);
  ASSERT_TRUE(bc::process_eth1_data(*s, vote).isOk());
  EXPECT_EQ(s->eth1_data, vote);
  while (s->eth1_data_votes.size() < 2048) s->eth1_data_votes.add(other);
  // With 2,048 votes the list is full, and the next one comes back as an error instead of growing
  // it.
  EXPECT_STREQ(bc::process_eth1_data(*s, vote).error(), "process_eth1_data: no more room for eth1 data");
}

bc::TrustedSyncAggregate aggregateOf(size_t bits) {
  bc::TrustedSyncAggregate a;
  // Sets the lowest bits first, so the first members of the committee take part. bits must not
  // exceed 512, the committee size. The signature keeps its default value.
  for (size_t i = 0; i < bits; ++i) a.sync_committee_bits.bytes[i / 8] |= uint8_t(1u << (i % 8));
  return a;
}

TEST(BlockRowsDeathTest, StrictSyncParticipationStopsBelowTwoThirds) {
  // In this style the child process starts the test program again and reruns this test up to the
  // exit statement, so the setup below must give the same state each time.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bc::RuntimeConfig cfg = chain_cases::configUpTo(ConsensusFork::altair);
  auto state = chain_cases::preState<ConsensusFork::altair>();
  bc::StateCache cache;
  bc::ForkedEpochInfo info;
  ASSERT_TRUE(bc::process_slots(cfg, *state, bc::getStateSlot(*state) + 1, cache, info, {}).isOk());
  auto& s = std::get<size_t(ConsensusFork::altair)>(state->states).data;
  const bc::Gwei total = bc::get_total_active_balance(s, cache);
  // 342 of 512 is the smallest count that reaches two thirds: 342 x 3 = 1,026 against 512 x 2 =
  // 1,024, while 341 x 3 = 1,023 falls short.
  const auto ok = bc::process_sync_aggregate(s, aggregateOf(342), total, UpdateFlag::strictVerification, cache);
  ASSERT_TRUE(ok.isOk());
  // The proposer's share: one per set bit.
  const bc::Gwei perIncrement = bc::get_base_reward_per_increment(total);
  // Each division rounds down, so their order matters. For a total of 8,192 ETH, perIncrement is
  // 22,360 and the product 183,173,120. The sync share of 2/64 is 5,724,160, one slot's part
  // 178,880 and one member's 349. The proposer then gets 349 x 8 / 56 = 49 per set bit.
  const bc::Gwei participant = perIncrement * (total / 1'000'000'000) * 2 / 64 / 32 / 512;
  EXPECT_EQ(*ok, 342 * (participant * 8 / 56));
  // Without the strict flag, low participation is accepted; the same aggregate ends the process
  // with code 1 once the flag is given.
  EXPECT_TRUE(bc::process_sync_aggregate(s, aggregateOf(341), total, {}, cache).isOk());
  EXPECT_EXIT((void)bc::process_sync_aggregate(s, aggregateOf(341), total, UpdateFlag::strictVerification, cache),
              testing::ExitedWithCode(1), "");
}

}  // namespace

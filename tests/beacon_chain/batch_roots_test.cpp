// Batch roots of the records beacon states are made of, of the lists
// without a node cache and of the cached collections, against getNode of
// @chainsafe/persistent-merkle-tree on the trees @chainsafe/ssz builds for
// the same values (@lodestar/types): random values with random sets of
// generalized indices, the indices a value cannot reach refused on both
// sides, and the cached lists cold, warm and after a change.

#include <gtest/gtest.h>

#include <functional>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/datatypes/gloas.hpp"
#include "beacon_chain/spec/forks_light_client.hpp"
#include "beacon_chain/spec/light_client_sync.hpp"
#include "lc_upgrade_check.hpp"
#include "ssz_serialization/batch_roots.hpp"
#include "ssz_serialization/sha256_pair.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace beacon_chain {
namespace {

using ssz::GeneralizedIndex;

std::string hexOf(std::span<const uint8_t> b) { return svptest::toHex(std::vector<uint8_t>(b.begin(), b.end())); }
// Commas and no blanks, so the roots of one index set form a single token that operator>> reads
// back whole; the oracle's answers are compared in this same text form.
std::string joinRoots(std::span<const Eth2Digest> roots) {
  std::string s;
  for (const auto& r : roots) s += (s.empty() ? "" : ",") + hexOf(r.data);
  return s;
}
// The separator is added once the string is non-empty, so {8, 16, 17} becomes "8,16,17" and an
// empty set gives an empty string.
std::string joinIndices(std::span<const GeneralizedIndex> gs) {
  std::string s;
  for (auto g : gs) s += (s.empty() ? "" : ",") + std::to_string(g);
  return s;
}
// Inverse of joinIndices for decimal text. An empty string gives no indices, and a token that is
// not a number makes std::stoull throw, which fails the calling test.
std::vector<GeneralizedIndex> parseIndices(const std::string& s) {
  std::vector<GeneralizedIndex> out;
  std::istringstream in(s);
  std::string tok;
  while (std::getline(in, tok, ',')) out.push_back(std::stoull(tok));
  return out;
}

// The batch over x for a run-time index list: the roots joined, or
// "refused". The second form must give the same roots and x's own root.
template <class T>
std::string batchOf(const T& x, std::span<const GeneralizedIndex> gs) {
  // The loop order is derived from this index list once and serves both calls, so it must stay
  // paired with the same list in the same sequence.
  const auto order = ssz::loopOrderOf(gs);
  std::vector<Eth2Digest> roots(gs.size()), again(gs.size());
  const bool ok = ssz::hashTreeRootInto(x, gs, order, roots);
  // A known non-default digest is put in first, so a refused batch that still wrote the own root
  // would show up in the check below.
  Eth2Digest own = ssz::zeroHashes[5];
  const bool ok2 = ssz::hashTreeRootInto(x, gs, order, again, &own);
  EXPECT_EQ(ok, ok2);
  if (!ok) {
    EXPECT_EQ(own, ssz::zeroHashes[5]) << "the own root is left alone on failure";
    return "refused";
  }
  EXPECT_EQ(roots, again);
  // The own root that came with the batch is held against the plain hashTreeRoot. This runs after
  // both batches, so on a cached collection it may read nodes that those batches stored.
  EXPECT_EQ(own, ssz::hashTreeRoot(x));
  return joinRoots(roots);
}

using Checker = std::function<std::string(const std::vector<uint8_t>&, std::span<const GeneralizedIndex>)>;
// Hides the C++ type behind a common signature so that types of every shape fit in one map. Each
// call decodes a fresh value from the bytes, so no cache carries over from one index set to the
// next.
template <class T>
Checker checker() {
  return [](const std::vector<uint8_t>& bytes, std::span<const GeneralizedIndex> gs) {
    const T v = ssz::decode<T>(bytes);
    return batchOf(v, gs);
  };
}

// The C++ type of each type name of the generator.
const std::map<std::string, Checker>& checkers() {
  // Built on the first call and shared afterwards. The keys must match the generator's type names
  // exactly: a name missing here stops the random test, and a name the generator never sends makes
  // its count of seen types fall short. List types are taken from the fields that hold them, so
  // their limits follow the containers.
  static const std::map<std::string, Checker> m = {
      {"uint64", checker<uint64_t>()},
      {"ValidatorPubKey", checker<ValidatorPubKey>()},
      {"ValidatorSig", checker<ValidatorSig>()},
      {"BloomLogs", checker<ssz::BloomLogs>()},
      {"BitArray8192", checker<BitArray<8192>>()},
      {"DepositProof", checker<std::array<Eth2Digest, 33>>()},
      {"Fork", checker<Fork>()},
      {"BeaconBlockHeader", checker<BeaconBlockHeader>()},
      {"Eth1Data", checker<Eth1Data>()},
      {"Validator", checker<Validator>()},
      {"Checkpoint", checker<Checkpoint>()},
      {"SyncCommittee", checker<SyncCommittee>()},
      {"bellatrix.ExecutionPayloadHeader", checker<bellatrix::ExecutionPayloadHeader>()},
      {"capella.ExecutionPayloadHeader", checker<capella::ExecutionPayloadHeader>()},
      {"deneb.ExecutionPayloadHeader", checker<deneb::ExecutionPayloadHeader>()},
      {"HistoricalSummary", checker<capella::HistoricalSummary>()},
      {"PendingDeposit", checker<electra::PendingDeposit>()},
      {"PendingPartialWithdrawal", checker<electra::PendingPartialWithdrawal>()},
      {"PendingConsolidation", checker<electra::PendingConsolidation>()},
      {"Builder", checker<gloas::Builder>()},
      {"BuilderPendingWithdrawal", checker<gloas::BuilderPendingWithdrawal>()},
      {"BuilderPendingPayment", checker<gloas::BuilderPendingPayment>()},
      {"EpochParticipationFlags", checker<EpochParticipation>()},
      {"ProposerSlashings", checker<decltype(capella::TrustedBeaconBlockBody::proposer_slashings)>()},
      {"phase0.AttesterSlashings", checker<capella::AttesterSlashings>()},
      {"electra.AttesterSlashings", checker<electra::AttesterSlashings>()},
      {"phase0.Attestations", checker<capella::Attestations>()},
      {"electra.Attestations", checker<electra::Attestations>()},
      {"Deposits", checker<decltype(capella::TrustedBeaconBlockBody::deposits)>()},
      {"VoluntaryExits", checker<decltype(capella::TrustedBeaconBlockBody::voluntary_exits)>()},
      {"BlsToExecutionChanges", checker<capella::SignedBLSToExecutionChangeList>()},
      {"KzgCommitments", checker<deneb::KzgCommitments>()},
      {"Withdrawals", checker<capella::Withdrawals>()},
      {"Transactions", checker<Transactions>()},
      {"DepositRequests", checker<decltype(electra::ExecutionRequests::deposits)>()},
      {"WithdrawalRequests", checker<decltype(electra::ExecutionRequests::withdrawals)>()},
      {"ConsolidationRequests", checker<decltype(electra::ExecutionRequests::consolidations)>()},
      {"phase0.AttestingIndices", checker<decltype(phase0::TrustedIndexedAttestation::attesting_indices)>()},
      {"electra.AttestingIndices", checker<decltype(electra::TrustedIndexedAttestation::attesting_indices)>()},
      {"ExtraData", checker<ssz::ExtraData>()},
      {"Transaction", checker<Transaction>()},
      {"phase0.AggregationBits", checker<decltype(phase0::TrustedAttestation::aggregation_bits)>()},
      {"electra.AggregationBits", checker<decltype(electra::TrustedAttestation::aggregation_bits)>()},
      {"gloas.ExecutionRequests", checker<gloas::ExecutionRequests>()},
      {"gloas.PayloadAttestation", checker<gloas::PayloadAttestation>()},
      {"gloas.Attestation", checker<gloas::TrustedAttestation>()},
      {"gloas.IndexedAttestation", checker<gloas::TrustedIndexedAttestation>()},
  };
  return m;
}

TEST(BatchRootsInterop, RandomIndexSetsOverRecordsListsAndVectors) {
  const auto res = svptest::runNode("ssz_lightclient_gen.mjs", {"17", "9", "batch"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  std::istringstream in(res.out);
  std::string line;
  std::map<std::string, std::pair<int, int>> seen;  // type -> (answered, refused)
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string type, hex, gs, want;
    // Four fields separated by blanks. An empty encoding has to arrive as "-", because operator>>
    // skips blanks and would otherwise read the index list as the value.
    ls >> type >> hex >> gs >> want;
    SCOPED_TRACE(type + " " + gs);
    const auto it = checkers().find(type);
    ASSERT_NE(it, checkers().end()) << "no C++ type for " << type;
    const auto indices = parseIndices(gs);
    // The oracle's text is either joined roots or "refused", the same two forms batchOf returns,
    // so one string comparison covers both outcomes.
    EXPECT_EQ(it->second(hex == "-" ? std::vector<uint8_t>{} : svptest::fromHex(hex), indices), want);
    (want == "refused" ? seen[type].second : seen[type].first)++;
  }
  // Every type ran, with sets answered and sets refused.
  EXPECT_EQ(seen.size(), checkers().size());
  for (const auto& [type, n] : seen) {
    // The minimum counts keep the comparison meaningful: a type whose sets were all refused would
    // match the oracle without a single root being compared.
    EXPECT_GE(n.first, 3) << type;
    EXPECT_GE(n.second, 1) << type;
  }
}

// Asks the oracle for the roots of index sets of values: one request line
// per value, one answer line back (sets separated by blanks).
std::vector<std::string> askOracle(const std::vector<std::string>& requests) {
  std::string input;
  for (const auto& r : requests) input += r + "\n";
  const auto res = svptest::runNode("ssz_lightclient_gen.mjs", {"0", "0", "nodes"}, input);
  EXPECT_EQ(res.exitCode, 0) << res.err;
  std::vector<std::string> out;
  std::istringstream in(res.out);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  EXPECT_EQ(out.size(), requests.size());
  // The size check above does not stop the test, so the list is brought to one entry per request
  // and callers can index it freely. An answer that never came is an empty string, which fails the
  // caller's own comparison.
  out.resize(requests.size());
  return out;
}

// Writes an empty encoding, such as that of an empty list, as "-" so that the request line keeps
// its fields in place.
template <class T>
std::string encodedHex(const T& v) {
  const auto b = ssz::encode(v);
  return b.empty() ? "-" : hexOf(b);
}

// Deterministic bytes that wrap modulo 256: seed 3 gives 3, 40, 77 and so on. The first byte of
// each 32-byte chunk is 160 further on modulo 256, so eight chunks in a row all differ and a
// mixed-up chunk changes the root.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 37 * i);
  return b;
}

// The indices the forms refuse, and the nodes on either side of them, for
// each kind of value: both implementations answer or refuse alike.
TEST(BatchRootsInterop, EdgeIndicesAnsweredOrRefusedAlike) {
  struct Row {
    std::string type, hex, what;
    std::vector<GeneralizedIndex> indices;
    // The expectation written by hand, checked besides the oracle's answer, so that both sides
    // wrongly refusing or wrongly answering in the same way is also caught.
    bool answered;
  };
  std::vector<Row> rows;
  auto add = [&](const std::string& type, const std::string& hex, const std::string& what,
                 std::vector<GeneralizedIndex> gs, bool answered) {
    rows.push_back({type, hex, what, std::move(gs), answered});
  };

  add("uint64", encodedHex(uint64_t{0x0102030405060708}), "own root", {1}, true);
  add("uint64", encodedHex(uint64_t{7}), "below a basic value", {2}, false);
  ValidatorPubKey key;
  std::ranges::copy(pattern(48, 3), key.data.begin());
  // 48 bytes take two chunks, at 2 and 3, the second padded with 16 zero bytes. Index 4 would lie
  // inside the chunk at 2, where the tree has no nodes.
  add("ValidatorPubKey", encodedHex(key), "both chunks", {1, 2, 3}, true);
  add("ValidatorPubKey", encodedHex(key), "below a key chunk", {4}, false);
  ValidatorSig sig;
  std::ranges::copy(pattern(96, 5), sig.data.begin());
  // 96 bytes fill three chunks, which are padded to four leaves: the data at 4, 5 and 6, and zeros
  // at 7. Padding is a leaf like the others, so 7 is answered and its child 14 is not.
  add("ValidatorSig", encodedHex(sig), "chunks and the zero chunk", {2, 3, 4, 5, 6, 7}, true);
  add("ValidatorSig", encodedHex(sig), "below the zero chunk", {14}, false);
  BitArray<8192> bits;
  std::ranges::copy(pattern(1024, 9), bits.bytes.begin());
  // 8192 bits are 32 chunks, with chunk i at 32 + i. The last is therefore 63, and 31 is the
  // parent of 62 and 63.
  add("BitArray8192", encodedHex(bits), "last chunk and the node over chunks 30, 31", {63, 31}, true);
  add("BitArray8192", encodedHex(bits), "below a packed chunk", {126}, false);
  std::array<Eth2Digest, 33> proof{};
  // Each digest is filled with i + 1 so that none of them equals a zero chunk. 33 digests need a
  // tree of 64 leaves, which puts digest 32 at 64 + 32 = 96 and the first padding leaf at 97.
  for (size_t i = 0; i < proof.size(); ++i) proof[i].data.fill(static_cast<uint8_t>(i + 1));
  add("DepositProof", encodedHex(proof), "digest 32 and a zero chunk", {96, 97}, true);
  add("DepositProof", encodedHex(proof), "below a zero chunk", {194}, false);

  Validator val;
  val.pubkeyData = HashedValidatorPubKey::init(key);
  val.slashed = true;
  val.effective_balance = 32'000'000'000;
  // Eight fields sit at 8 to 15, so the key root is 8 and the slashed flag 11. The key's own two
  // chunks are one level further down, at 16 and 17, and 5 is the parent of 10 and 11.
  add("Validator", encodedHex(val), "key, slashed flag, key chunks", {8, 11, 16, 17, 5}, true);
  add("Validator", encodedHex(val), "below a key chunk", {34}, false);
  BeaconBlockHeader bh{7, 9, {}, {}, {}};
  bh.body_root.data.fill(0xbb);
  // Five fields are padded to eight leaves: the body root is the fifth, at 8 + 4 = 12, and 13 to
  // 15 are zero. Node 7 covers two padding leaves.
  add("BeaconBlockHeader", encodedHex(bh), "body root and zero leaves", {12, 13, 14, 15, 7}, true);
  add("BeaconBlockHeader", encodedHex(bh), "below a zero leaf", {26}, false);
  Fork fork{ssz::FixedBytes<4>{{1, 2, 3, 4}}, ssz::FixedBytes<4>{{5, 6, 7, 8}}, 9};
  add("Fork", encodedHex(fork), "a version and the zero leaf", {4, 7}, true);
  add("Fork", encodedHex(fork), "below the zero leaf", {14}, false);
  ssz::BloomLogs bloom;
  std::ranges::copy(pattern(256, 11), bloom.data.begin());
  add("BloomLogs", encodedHex(bloom), "halves and chunks", {1, 2, 3, 8, 15}, true);
  deneb::ExecutionPayloadHeader dh;
  dh.block_hash.data.fill(0x44);
  dh.blob_gas_used = 5;
  dh.excess_blob_gas = 6;
  dh.extra_data.data = pattern(20, 1);
  // 17 fields need 32 leaves, so the block hash, field 12, is at 44. Its path upwards is 44, 22,
  // 11, 5, 2, and the indices asked are the siblings along it, which is the order of a Merkle
  // branch.
  add("deneb.ExecutionPayloadHeader", encodedHex(dh), "block hash branch", {45, 23, 10, 4, 3}, true);
  add("deneb.ExecutionPayloadHeader", encodedHex(dh), "block hash, blob gas, zero leaves", {44, 47, 48, 49, 63}, true);
  // Extra data is field 10, at 42. As a list it has its data root at 84 and its length at 85.
  add("deneb.ExecutionPayloadHeader", encodedHex(dh), "extra data's length chunk", {85}, true);
  add("deneb.ExecutionPayloadHeader", encodedHex(dh), "below a zero leaf", {98}, false);
  const capella::ExecutionPayloadHeader ch = capellaLayoutOf(dh);
  // With 15 fields the tree has 16 leaves and the block hash moves to 28, so its branch is one
  // node shorter than in deneb: 29, 15, 6, 2.
  add("capella.ExecutionPayloadHeader", encodedHex(ch), "block hash branch", {29, 15, 6, 2}, true);
  add("capella.ExecutionPayloadHeader", encodedHex(ch), "withdrawals root, zero leaf", {30, 31}, true);
  add("bellatrix.ExecutionPayloadHeader", encodedHex(bellatrix::ExecutionPayloadHeader{}), "zero leaves", {29, 30, 31},
      true);

  EpochParticipation flags;
  flags.data = pattern(33, 13);
  // First data chunk of the participation list. Its limit of 2^40 one-byte flags is 2^35 chunks,
  // and the length mixed in at the top adds one more level. 33 flags use the first two chunks, so
  // c0 + 2 is already a zero leaf.
  constexpr GeneralizedIndex c0 = GeneralizedIndex{1} << 36;
  add("EpochParticipationFlags", encodedHex(flags), "length and data chunks", {3, c0, c0 + 1, c0 + 2}, true);
  add("EpochParticipationFlags", encodedHex(flags), "below a data chunk", {2 * c0}, false);
  add("EpochParticipationFlags", encodedHex(EpochParticipation{}), "empty list", {1, 2, 3, c0}, true);

  using Deposits = decltype(capella::TrustedBeaconBlockBody::deposits);
  add("Deposits", "-", "empty list", {1, 2, 3, 32}, true);
  add("Deposits", "-", "below a leaf past the length", {64}, false);
  Deposits full;
  full.data.resize(16);
  // Different amounts make the sixteen leaves distinct. With a limit of 16 and the length mixed
  // in, deposit i is at 32 + i, so the last is 47 and its second field 2 * 47 + 1 = 95.
  for (size_t i = 0; i < 16; ++i) full.data[i].data.amount = i;
  add("Deposits", encodedHex(full), "last deposit and its data", {47, 95}, true);
  Deposits three;
  three.data.resize(3);
  // Node 4 covers deposits 0 to 7, three of them present, while node 5 covers 8 to 15 and is a
  // zero subtree.
  add("Deposits", encodedHex(three), "inner nodes over used and zero leaves", {4, 5}, true);
  decltype(phase0::TrustedIndexedAttestation::attesting_indices) ai;
  ai.data = {1, 2, 3, 4, 5};
  // Four 64-bit values share a chunk and chunk 0 is at 1024. The fifth value is therefore alone in
  // 1025, followed by padding, and 1026 lies past the data.
  add("phase0.AttestingIndices", encodedHex(ai), "partial chunk, zero chunk, length", {1025, 1026, 3}, true);
  add("phase0.AttestingIndices", encodedHex(ai), "below a packed chunk", {2048}, false);
  ssz::ExtraData extra;
  extra.data = pattern(32, 2);
  add("ExtraData", encodedHex(extra), "the bytes and their length", {2, 3}, true);
  add("ExtraData", "-", "empty byte list", {1, 2}, true);
  add("ExtraData", encodedHex(extra), "below the data chunk", {4}, false);
  Transaction tx;
  tx.data = pattern(33, 4);
  // The limit of 2^30 bytes is 2^25 chunks, which with the length level puts chunk 0 at 2^26 =
  // 67108864. The 33rd byte is the only data byte in the next chunk.
  add("Transaction", encodedHex(tx), "second chunk and the length", {67108865, 3}, true);
  decltype(phase0::TrustedAttestation::aggregation_bits) agg;
  // This byte holds just the termination bit, so the list has length 0 and chunk 16 must hash as
  // zeros rather than as 0x01.
  agg.bytes = {0x01};
  add("phase0.AggregationBits", encodedHex(agg), "no bits", {1, 2, 3, 16}, true);
  agg.bytes = pattern(32, 6);
  // The termination bit falls in a byte of its own after 32 full ones. It belongs to the encoding
  // and not to the tree, so the data still ends with chunk 16.
  agg.bytes.push_back(0x01);
  add("phase0.AggregationBits", encodedHex(agg), "256 bits", {16, 3}, true);
  agg.bytes = pattern(38, 6);
  // 37 whole bytes give 296 bits and the last byte adds four. The termination bit must not be part
  // of chunk 17, which holds bits 256 to 299.
  agg.bytes.back() = 0x1f;  // the termination bit at bit 4: 300 bits
  add("phase0.AggregationBits", encodedHex(agg), "300 bits", {17, 3}, true);
  electra::AttesterSlashings slashings;
  slashings.data.resize(1);
  // The slot makes the two attestations differ, so that 4 and 5 cannot be swapped unnoticed. The
  // list's limit is 1, so its data root at 2 is the slashing itself.
  slashings.data[0].attestation_2.data.slot = 3;
  add("electra.AttesterSlashings", encodedHex(slashings), "the slashing and its attestations", {2, 4, 5}, true);
  Transactions txs;
  txs.data.resize(2);
  txs.data[1].bytes.data = pattern(40, 8);
  // With a limit of 2^20 transactions, the first is at 2^21 = 2097152 and the second right after
  // it. Each is a byte list, so its length is its right child.
  add("Transactions", encodedHex(txs), "a transaction and its length", {2097153, 2 * 2097153 + 1}, true);
  for (GeneralizedIndex g : {GeneralizedIndex{6}, GeneralizedIndex{7}, GeneralizedIndex{13}})
    add("Transactions", encodedHex(txs), "below the length chunk", {g}, false);

  std::vector<std::string> requests;
  // All rows go out in one request, so the script runs once and its answers line up with the rows
  // by position.
  for (const auto& r : rows) requests.push_back(r.type + " " + r.hex + " " + joinIndices(r.indices));
  const auto js = askOracle(requests);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.type + ": " + r.what + " " + joinIndices(r.indices));
    // The value is rebuilt from the very bytes the oracle received, so both sides start from the
    // same encoding.
    const auto bytes = r.hex == "-" ? std::vector<uint8_t>{} : svptest::fromHex(r.hex);
    const std::string ours = checkers().at(r.type)(bytes, r.indices);
    EXPECT_EQ(ours, js[i]);
    EXPECT_EQ(ours != "refused", r.answered);
  }

  // A validator whose key handle refers to no key: the key is 48 zero
  // bytes, its root the zero subtree of two chunks.
  const auto noKey = ssz::hashTreeRoot<std::array<GeneralizedIndex, 3>{8, 16, 17}>(Validator{});
  ASSERT_TRUE(noKey);
  EXPECT_EQ(*noKey, (std::array<Eth2Digest, 3>{ssz::zeroHashes[1], Eth2Digest{}, Eth2Digest{}}));
}

// Random distinct indices down to `maxDepth`, turning left three times in
// five (so deep indices reach the data of long lists, not only their zero
// subtrees).
std::vector<GeneralizedIndex> randomIndices(std::mt19937_64& rng, int maxDepth) {
  // Asks for 1 to 12 indices. As duplicates are drawn again, the depth must leave room for 12
  // different nodes: depth 3 has 15, but depth 2 has only 7, and the loop could then run forever.
  const size_t n = 1 + rng() % 12;
  std::vector<GeneralizedIndex> out;
  while (out.size() < n) {
    const int depth = int(rng() % uint64_t(maxDepth + 1));
    GeneralizedIndex g = 1;
    // Walks down from the root, doubling for a left turn and adding one for a right turn: left,
    // right, left gives 1, 2, 5, 10. Depth 0 stays at the root.
    for (int d = 0; d < depth; ++d) g = 2 * g + (rng() % 5 >= 3 ? 1 : 0);
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  }
  return out;
}

Validator randomValidator(std::mt19937_64& rng) {
  Validator v;
  ValidatorPubKey k;
  for (auto& b : k.data) b = static_cast<uint8_t>(rng());
  // The key is stored through a handle made from the complete key, so its bytes have to be filled
  // in before this call.
  v.pubkeyData = HashedValidatorPubKey::init(k);
  for (auto& b : v.withdrawal_credentials.data) b = static_cast<uint8_t>(rng());
  v.effective_balance = rng() % 64'000'000'000;
  v.slashed = rng() % 2;
  v.activation_eligibility_epoch = rng() % 1000;
  v.activation_epoch = rng() % 1000;
  v.exit_epoch = FAR_FUTURE_EPOCH;
  v.withdrawable_epoch = rng() % (uint64_t{1} << 40);  // the oracle holds 64-bit numbers as doubles
  return v;
}

// A cached collection against the oracle: each set on a cold copy (no slot
// computed), again on the warmed collection, and after `change` on the
// collection whose changed paths were invalidated.
template <class C, class Change>
void checkCached(const std::string& type, C& x, int maxDepth, std::vector<std::vector<GeneralizedIndex>> sets,
                 Change&& change) {
  // The fixed seed keeps the random sets the same from run to run. They are appended after the
  // hand-picked ones, so both kinds share the checks below.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 8; ++i) sets.push_back(randomIndices(rng, maxDepth));
  std::string line = type + " " + encodedHex(x);
  for (const auto& s : sets) line += " " + joinIndices(s);
  // Applied here only to encode the second value. The function must be its own inverse: the next
  // call restores the value the cold and warm checks expect, and a third one, after those checks,
  // brings back the state encoded here.
  change(x);
  std::string changedLine = type + " " + encodedHex(x);
  for (const auto& s : sets) changedLine += " " + joinIndices(s);
  change(x);  // back to the first value (the changes flip)
  const auto js = askOracle({line, changedLine});
  std::vector<std::string> want[2];
  for (int k = 0; k < 2; ++k) {
    std::istringstream in(js[size_t(k)]);
    for (std::string a; in >> a;) want[k].push_back(a);
    // A failed assertion leaves only this helper, and the calling test goes on with its next
    // collection. Without it, a short answer would be indexed past its end below.
    ASSERT_EQ(want[k].size(), sets.size());
  }
  size_t refused = 0;
  for (size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(type + " " + joinIndices(sets[i]));
    // The cache is cleared on a copy, so the collection itself keeps what earlier sets have
    // warmed.
    C cold = x;
    cold.clearCache();
    EXPECT_EQ(batchOf(cold, sets[i]), want[0][i]) << "cold";
    EXPECT_EQ(batchOf(x, sets[i]), want[0][i]) << "warming";
    EXPECT_EQ(batchOf(x, sets[i]), want[0][i]) << "warm";
    refused += want[0][i] == "refused";
  }
  // At least one set must have been answered, or the cache would not have been compared at all.
  EXPECT_LT(refused, sets.size());
  change(x);
  for (size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(type + " changed " + joinIndices(sets[i]));
    // The sets run in turn on one collection. The first meets the invalidated paths, and later
    // ones can also meet nodes that earlier ones computed again.
    EXPECT_EQ(batchOf(x, sets[i]), want[1][i]);
  }
}

constexpr GeneralizedIndex kLeaf41 = GeneralizedIndex{1} << 41;  // validator 0 relative to the list

TEST(BatchRootsInterop, CachedListsAndKeyVectorColdWarmAndChanged) {
  std::mt19937_64 rng(21);
  Validators validators;
  for (int i = 0; i < 10'000; ++i) validators.add(randomValidator(rng));
  // Validator i is at kLeaf41 + i. For validator 5 the third set asks the effective balance, eight
  // times its index plus 2, and the second key chunk, sixteen times plus 1. Leaf 10'000 is the
  // first past the length. Key chunks are at depth 45, so a maximum of 46 also draws indices below
  // them.
  checkCached("Validators", validators, 46,
              {{1},
               {2, 3},
               {kLeaf41 + 9'999, 8 * (kLeaf41 + 5) + 2, 16 * (kLeaf41 + 5) + 1, 3},
               {kLeaf41 + 10'000, GeneralizedIndex{1} << 40}},
              [](Validators& l) {
                l.mitem(77).effective_balance ^= 1;
                l.mitem(9'999).slashed ^= 1;
              });

  Balances balances;
  for (int i = 0; i < 10'001; ++i) balances.add(rng() % 64'000'000'000);
  // 2^40 balances at four to a chunk are 2^38 chunks, plus the length level. Of the 10'001
  // balances the last is alone in chunk 2'500, and chunk 2'501 is zero.
  constexpr GeneralizedIndex chunk0 = GeneralizedIndex{1} << 39;
  checkCached("Balances", balances, 40, {{1, 2, 3}, {chunk0 + 2'500, chunk0 + 2'501, chunk0 + 3}, {2 * chunk0}},
              [](Balances& l) { l.mitem(4'321) ^= 0xff; });

  SyncCommittee committee;
  for (auto& k : committee.pubkeys.data)
    for (auto& b : k.data) b = static_cast<uint8_t>(rng());
  // 512 keys sit at 512 to 1023, each with two chunks below it, so 1025 is the second chunk of key
  // 0. Index 2048 would lie inside a chunk and is refused.
  checkCached("SyncCommitteePubkeys", committee.pubkeys, 11, {{1}, {2, 1023, 1024 + 1}, {2048}},
              [](auto& keys) { keys.mitem(300).data[0] ^= 1; });
}

// The pair digests a batch costs.
template <class T>
uint64_t digestsOf(const T& x, std::span<const GeneralizedIndex> gs, bool ownRoot) {
  const auto order = ssz::loopOrderOf(gs);
  std::vector<Eth2Digest> roots(gs.size());
  Eth2Digest own;
  // Counting starts after the loop order is made and covers the batch call alone.
  ssz::ScopedPairCounter counter;
  EXPECT_TRUE(ssz::hashTreeRootInto(x, gs, order, roots, ownRoot ? &own : nullptr));
  return counter.count();
}
// Hashing a cached collection fills its cache even through a const reference, so a caller
// comparing two costs needs a separate copy for each.
template <class T>
uint64_t digestsOfRoot(const T& x) {
  ssz::ScopedPairCounter counter;
  (void)ssz::hashTreeRoot(x);
  return counter.count();
}

TEST(BatchRootsCost, CachedListsHashOnlyWhatTheirCachesLack) {
  if (ssz::sha256PairsBatchIsParallel()) GTEST_SKIP() << "the eight-lane hasher here is not counted";
  std::mt19937_64 rng(8);
  Validators validators;
  for (int i = 0; i < 1'000; ++i) validators.add(randomValidator(rng));

  // Cold, with the list root, inner nodes, validators and their fields
  // asked at once: every node is hashed once, as many digests as the plain
  // root of the same cold list (the key roots are the handles' own).
  const std::vector<GeneralizedIndex> overlapping = {1,
                                                     2,
                                                     3,
                                                     4,
                                                     (GeneralizedIndex{1} << 40) + 3,
                                                     kLeaf41 + 6,
                                                     kLeaf41 + 7,
                                                     8 * (kLeaf41 + 7) + 2,
                                                     4 * (kLeaf41 + 7) + 1,
                                                     8 * (kLeaf41 + 999) + 6};
  // Copied before anything is hashed, so both counts start from an empty cache.
  Validators fresh = validators;
  EXPECT_EQ(digestsOf(validators, overlapping, true), digestsOfRoot(fresh));

  // Warm: a second batch of cached nodes hashes nothing.
  const std::vector<GeneralizedIndex> cachedNodes = {2, 3, 5, (GeneralizedIndex{1} << 40) + 2, kLeaf41 / 8 + 100};
  EXPECT_EQ(digestsOf(validators, cachedNodes, true), 0u);

  // One validator changed: its path of 40 data nodes and the list root, and
  // the roots of the validator and its neighbour (7 digests each): 55; the
  // rest of the tree is taken whole from the cache.
  validators.mitem(500).exit_epoch = 3;
  // Taken after the change and before the next hash, so it carries the same invalidated path and
  // must pay the same price.
  Validators copy = validators;
  EXPECT_EQ(digestsOf(validators, std::vector<GeneralizedIndex>{2}, true), 55u);
  EXPECT_EQ(digestsOfRoot(copy), 55u);
  EXPECT_EQ(ssz::hashTreeRoot(copy), ssz::hashTreeRoot(validators));

  // Packed balances: a changed balance costs its 38 data nodes and the list
  // root; the chunks are the values themselves.
  Balances balances;
  for (int i = 0; i < 1'000; ++i) balances.add(rng());
  (void)ssz::hashTreeRoot(balances);
  // Balance 123 is in chunk 30. The root computed just before has filled the cache, so only this
  // chunk's path is out of date.
  balances.mitem(123) += 1;
  // Index 3 is the length chunk and needs no digest, so the whole cost comes from the own root.
  EXPECT_EQ(digestsOf(balances, std::vector<GeneralizedIndex>{3}, true), 39u);

  // A sync committee's key vector: its root is stored in the vector's cache
  // on the first pass and read from there on the second.
  SyncCommittee committee;
  for (auto& k : committee.pubkeys.data)
    for (auto& b : k.data) b = static_cast<uint8_t>(rng());
  const std::vector<GeneralizedIndex> keysRoot = {2};
  EXPECT_FALSE(ssz::isComputed(committee.pubkeys.hashes[1]));
  // Each of the 512 keys costs one digest for its two chunks, and joining 512 roots takes 511
  // more. The own root is not asked for, so the rest of the committee adds nothing.
  EXPECT_EQ(digestsOf(committee, keysRoot, false), 512u + 511u);
  EXPECT_TRUE(ssz::isComputed(committee.pubkeys.hashes[1]));
  EXPECT_EQ(digestsOf(committee, keysRoot, false), 0u);
}

// The headers of the light-client chain generator (capella, deneb and
// electra eras, and altair before them) upgraded to gloas.
TEST(LightClientHeaderUpgrade, GeneratedHeadersGetTheBlockHashBranch) {
  const auto res = svptest::runNode("lc_chain_gen.mjs", {"4"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  const auto doc = nlohmann::json::parse(res.out);
  // Starts from the mainnet settings and replaces the fork epochs with the generated chain's, so
  // that each header's slot falls in the fork it was made for.
  RuntimeConfig cfg = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  cfg.ALTAIR_FORK_EPOCH = doc["config"]["epochs"]["altair"];
  cfg.BELLATRIX_FORK_EPOCH = cfg.ALTAIR_FORK_EPOCH;
  cfg.CAPELLA_FORK_EPOCH = doc["config"]["epochs"]["capella"];
  cfg.DENEB_FORK_EPOCH = doc["config"]["epochs"]["deneb"];
  cfg.ELECTRA_FORK_EPOCH = doc["config"]["epochs"]["electra"];

  // Each header travels with a label of its fork, its role and its step number, which tells apart
  // headers that have all been brought to one type.
  std::vector<std::pair<LcHeader<LCF::Electra>, std::string>> headers;
  const auto& steps = doc["cases"][0]["steps"];  // the valid chain
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& st = steps[i];
    if (st["kind"] != "update") continue;
    const std::string fork = st["fork"];
    const auto bytes = svptest::fromHex(st["ssz"].get<std::string>());
    // Generic because each fork has its own update type; both headers are converted to the electra
    // form before they are stored.
    auto addBoth = [&](const auto& u) {
      headers.emplace_back(lc_upgrade_check::toElectra(u.attested_header), fork + " attested #" + std::to_string(i));
      headers.emplace_back(lc_upgrade_check::toElectra(u.finalized_header), fork + " finalized #" + std::to_string(i));
    };
    if (fork == "altair") addBoth(ssz::decode<ssz::altair::LightClientUpdate>(bytes));
    else if (fork == "capella") addBoth(ssz::decode<ssz::capella::LightClientUpdate>(bytes));
    else if (fork == "deneb") addBoth(ssz::decode<ssz::deneb::LightClientUpdate>(bytes));
    else addBoth(ssz::decode<ssz::electra::LightClientUpdate>(bytes));
  }
  const auto n = lc_upgrade_check::expectGloasUpgrades(headers, cfg);
  // The lower bounds make sure the chain really supplied headers of each era, since an empty list
  // would have nothing to fail on.
  EXPECT_GE(n.deneb, 4);
  EXPECT_GE(n.capella, 2);
  EXPECT_GE(n.early, 2);
  // The default header is the boundary case: upgrading it must give the default gloas header, with
  // no field filled in.
  EXPECT_EQ(upgrade_lc_header_to_gloas(LcHeader<LCF::Electra>{}, cfg), LcHeader<LCF::Gloas>{});
}

}  // namespace
}  // namespace beacon_chain

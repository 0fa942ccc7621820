// Batch roots of progressive lists (packed, composite, bit lists) of 0 to
// 2,000 elements, of the gloas progressive containers, and of the cached
// progressive lists cold, warm and after changes, against getNode of
// @chainsafe/persistent-merkle-tree on @chainsafe/ssz trees; and the
// digests a cached list costs after one change.

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "beacon_chain/spec/datatypes/gloas.hpp"
#include "ssz_serialization/batch_roots.hpp"
#include "ssz_serialization/sha256_pair.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;
using ssz::Eth2Digest;
using ssz::GeneralizedIndex;

namespace {

std::string hexOf(std::span<const uint8_t> b) { return svptest::toHex(std::vector<uint8_t>(b.begin(), b.end())); }
template <class T>
std::string encodedHex(const T& x) {
  const auto b = ssz::encode(x);
  // The oracle's input is split at spaces, so an empty encoding needs a visible mark to keep its
  // column.
  return b.empty() ? "-" : hexOf(b);
}
std::string joinIndices(std::span<const GeneralizedIndex> gs) {
  std::string s;
  for (auto g : gs) s += (s.empty() ? "" : ",") + std::to_string(g);
  return s;
}

template <class T>
std::string batchOf(const T& x, std::span<const GeneralizedIndex> gs) {
  const auto order = ssz::loopOrderOf(gs);
  std::vector<Eth2Digest> roots(gs.size());
  Eth2Digest own;
  // The whole root is requested along with the indices and compared with the plain one. A refused
  // set returns before that comparison.
  if (!ssz::hashTreeRootInto(x, gs, order, roots, &own)) return "refused";
  EXPECT_EQ(own, ssz::hashTreeRoot(x)) << joinIndices(gs);
  std::string s;
  for (const auto& r : roots) s += (s.empty() ? "" : ",") + hexOf(r.data);
  return s;
}

// Random distinct indices down to `maxDepth`, turning left three times in five.
std::vector<GeneralizedIndex> randomIndices(std::mt19937_64& rng, int maxDepth) {
  const size_t n = 1 + rng() % 10;
  std::vector<GeneralizedIndex> out;
  // Repeats are drawn again, so the tree down to maxDepth must hold at least 10 nodes or the loop
  // may never end. Depth 3 has 15; the callers pass 12 to 30.
  while (out.size() < n) {
    const int depth = int(rng() % uint64_t(maxDepth + 1));
    GeneralizedIndex g = 1;
    // The children of g are 2g and 2g + 1; the remainders 0, 1 and 2 go left, 3 and 4 go right.
    for (int d = 0; d < depth; ++d) g = 2 * g + (rng() % 5 >= 3 ? 1 : 0);
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  }
  return out;
}

// The edges every progressive value is asked for: the top, the stem and
// the first subtrees, the terminator after one subtree, and below the
// length chunk.
const std::vector<std::vector<GeneralizedIndex>> kEdgeSets = {
    {1, 2, 3}, {4, 5}, {10, 11, 40, 41, 42, 43}, {22, 23, 352, 353}, {6}, {7}, {8}, {82}, {46, 47, 2944}};

// One value: the edge sets and `random` random sets, ours against the
// oracle's.
struct Case {
  // `type` tells the oracle how to decode `hex`; `what` appears only in failure messages.
  std::string type, hex, what;
  std::vector<std::vector<GeneralizedIndex>> sets;
  // Hides the value's type, so that cases of different types fit into one vector.
  std::function<std::string(std::span<const GeneralizedIndex>)> ours;
};

template <class T>
Case caseOf(const std::string& type, const std::string& what, const T& x, std::mt19937_64& rng, int maxDepth,
            int random = 6) {
  Case c{type, encodedHex(x), what, kEdgeSets, {}};
  // Sets are drawn from the test's seeded generator, which also makes the values, so adding or
  // moving a case changes the sets of those after it.
  for (int i = 0; i < random; ++i) c.sets.push_back(randomIndices(rng, maxDepth));
  // The callers' values die with their loop pass, so the closure owns a copy. Copies of the case
  // share it.
  auto copy = std::make_shared<T>(x);
  c.ours = [copy](std::span<const GeneralizedIndex> gs) { return batchOf(*copy, gs); };
  return c;
}

// Sends one line per case to a single run of the oracle and reads the answers back in the same
// order, one line per case and one word per index set.
void checkAgainstOracle(const std::vector<Case>& cases) {
  std::string input;
  for (const auto& c : cases) {
    input += c.type + " " + c.hex;
    for (const auto& s : c.sets) input += " " + joinIndices(s);
    input += "\n";
  }
  const auto res = svptest::runNode("ssz_lightclient_gen.mjs", {"0", "0", "nodes"}, input, 300);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  std::istringstream in(res.out);
  int answered = 0, refused = 0;
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << c.type;
    std::istringstream ls(line);
    for (const auto& s : c.sets) {
      std::string want;
      // If the line runs out of words, `want` stays empty and the comparison fails.
      ls >> want;
      SCOPED_TRACE(c.type + " " + c.what + " " + joinIndices(s));
      EXPECT_EQ(c.ours(s), want);
      ++(want == "refused" ? refused : answered);
    }
  }
  // Both outcomes must occur, or an oracle that refused everything could agree with code that does
  // the same.
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0);
}

// Progressive subtrees hold 1, 4, 16, 64, 256 and 1024 chunks, so they fill up at 1, 5, 21, 85,
// 341 and 1365 chunks. With one chunk per element the lengths fall on and around these edges; 2000
// ends inside the sixth subtree.
const std::vector<size_t> kLengths = {0, 1, 2, 4, 5, 6, 21, 22, 85, 86, 340, 341, 342, 1365, 1366, 2000};

TEST(BatchProgressiveInterop, ListsOfEveryElementKindAndBitLists) {
  std::mt19937_64 rng(41);
  std::vector<Case> cases;
  for (size_t n : kLengths) {
    const std::string len = std::to_string(n);
    // Bytes pack 32 to a chunk and the 64-bit words below 4, so 2000 elements make 63 and 500
    // chunks. Keys and deposits have one root each, and the greater depths let random indices
    // reach inside them.
    ssz::PList<uint8_t, "seq[uint8]"> bytes;
    for (size_t i = 0; i < n; ++i) bytes.data.push_back(uint8_t(rng()));
    cases.push_back(caseOf("seq.uint8", len, bytes, rng, 16));
    ssz::PList<uint64_t, "seq[uint64]"> words;
    for (size_t i = 0; i < n; ++i) words.data.push_back(rng());
    cases.push_back(caseOf("seq.uint64", len, words, rng, 18));
    ssz::PList<bc::KzgBytes48, "seq[KzgBytes48]"> keys;
    keys.data.resize(n);
    for (auto& k : keys.data)
      for (auto& b : k.data) b = uint8_t(rng());
    cases.push_back(caseOf("seq.KzgBytes48", len, keys, rng, 24));
    ssz::PList<bc::electra::DepositRequest, "seq[DepositRequest]"> deposits;
    deposits.data.resize(n);
    for (auto& d : deposits.data) {
      d.amount = rng() % (uint64_t{1} << 50);
      d.index = rng() % 1000;
      d.withdrawal_credentials.data[0] = uint8_t(rng());
    }
    cases.push_back(caseOf("seq.DepositRequest", len, deposits, rng, 26));
  }
  // A chunk holds 256 bits: 256 fills one and 257 opens a second, while 1280 bits are 5 chunks and
  // fill the first two subtrees exactly.
  for (size_t bits : {0, 1, 5, 8, 9, 255, 256, 257, 300, 1000, 1280, 2047, 2048, 2816, 3000, 16000}) {
    ssz::BitSeq b;
    // The extra byte leaves room for the termination bit when the bits end on a byte edge: 8 bits
    // take 2 bytes.
    b.bytes.assign(bits / 8 + 1, 0);
    for (size_t i = 0; i < bits; ++i)
      if (rng() % 2) b.bytes[i / 8] |= uint8_t(1 << (i % 8));
    b.bytes[bits / 8] |= uint8_t(1 << (bits % 8));  // the termination bit
    cases.push_back(caseOf("BitSeq", std::to_string(bits) + " bits", b, rng, 16));
  }
  checkAgainstOracle(cases);
}

TEST(BatchProgressiveInterop, GloasProgressiveContainers) {
  std::mt19937_64 rng(43);
  std::vector<Case> cases;
  // The sizes vary which lists are empty: 7 gives 7 deposits, 3 withdrawals, 1 builder deposit and
  // 1 exit, while 1 leaves withdrawals and exits empty.
  for (size_t n : {0, 1, 3, 7}) {
    bc::gloas::ExecutionRequests r;
    r.deposits.data.resize(n);
    r.withdrawals.data.resize(n / 2);
    for (auto& w : r.withdrawals.data) w.amount = rng() % 1000;
    r.builder_deposits.data.resize(n % 3);
    r.builder_exits.data.resize(n > 2 ? 1 : 0);
    cases.push_back(caseOf("gloas.ExecutionRequests", std::to_string(n), r, rng, 16, 10));
    bc::gloas::TrustedAttestation a;
    a.aggregation_bits.bytes.assign(n * 40 + 1, 0xa5);
    // The last byte holds nothing but the termination bit, so the list has n * 320 bits; for n = 0
    // it is the single byte 01, an empty list.
    a.aggregation_bits.bytes.back() = 0x01;
    a.data.slot = rng() % 1000;
    a.committee_bits.bytes[0] = uint8_t(n);
    cases.push_back(caseOf("gloas.Attestation", std::to_string(n), a, rng, 14, 10));
    bc::gloas::TrustedIndexedAttestation ia;
    for (size_t i = 0; i < 3 * n; ++i) ia.attesting_indices.data.push_back(rng() % 100000);
    ia.data.target.epoch = n;
    cases.push_back(caseOf("gloas.IndexedAttestation", std::to_string(n), ia, rng, 14, 10));
    bc::gloas::PayloadAttestation pa;
    // Uses n as a byte index, so the bit field must have at least 8 bytes for n = 7.
    pa.aggregation_bits.bytes[n] = 0xff;
    pa.data.slot = n;
    pa.data.payload_present = n % 2;
    cases.push_back(caseOf("gloas.PayloadAttestation", std::to_string(n), pa, rng, 12, 10));
  }
  checkAgainstOracle(cases);
}

bc::Validator randomValidator(std::mt19937_64& rng) {
  bc::Validator v;
  bc::ValidatorPubKey k;
  for (auto& b : k.data) b = static_cast<uint8_t>(rng());
  v.pubkeyData = bc::HashedValidatorPubKey::init(k);
  v.effective_balance = rng() % 64'000'000'000;
  v.exit_epoch = rng() % 100'000;
  return v;
}

uint64_t digestsOf(const auto& x, std::span<const GeneralizedIndex> gs) {
  const auto order = ssz::loopOrderOf(gs);
  std::vector<Eth2Digest> roots(gs.size());
  // Created after the order is worked out, so the count covers the batch call alone.
  ssz::ScopedPairCounter counter;
  EXPECT_TRUE(ssz::hashTreeRootInto(x, gs, order, roots));
  return counter.count();
}

// A cached list against the oracle cold, warm and after a change; a batch
// over the warm list hashes nothing, and after one change exactly the
// digests the plain cached root needs below its length mix-in: one path.
template <class S, class Make>
void checkCachedSeq(const std::string& type, Make&& make) {
  // Each length goes through the same stages: fetch the oracle's answers for the list before and
  // after one change, compare cold and warm batches, then make that change on the warm list and
  // compare cost and roots.
  std::mt19937_64 rng(47);
  for (size_t n : {0, 1, 2, 6, 22, 86, 342, 2000}) {
    S x;
    for (size_t i = 0; i < n; ++i) x.add(make(rng));
    std::vector<std::vector<GeneralizedIndex>> sets = kEdgeSets;
    for (int i = 0; i < 6; ++i) sets.push_back(randomIndices(rng, 30));
    // Copied before any root is taken. It provides the changed encoding for the oracle and later
    // the element that is written into `x`.
    S changed = x;
    if (n > 0) changed.mitem(n / 2) = make(rng);
    std::vector<Case> cases;
    for (const S* v : {&x, &changed}) {
      Case c{type, encodedHex(*v), std::to_string(n), sets, {}};
      // A placeholder: these cases only carry type, bytes and sets, and the comparisons are made
      // below.
      c.ours = [](std::span<const GeneralizedIndex>) { return std::string(); };
      cases.push_back(std::move(c));
    }
    std::string input;
    for (const auto& c : cases) {
      input += c.type + " " + c.hex;
      for (const auto& s : c.sets) input += " " + joinIndices(s);
      input += "\n";
    }
    const auto res = svptest::runNode("ssz_lightclient_gen.mjs", {"0", "0", "nodes"}, input, 300);
    ASSERT_EQ(res.exitCode, 0) << res.err;
    std::istringstream in(res.out);
    // Index 0 has the answers for the original list, index 1 those for the changed one, in the
    // order the lines were written.
    std::vector<std::string> want[2];
    for (auto& w : want) {
      std::string line;
      std::getline(in, line);
      std::istringstream ls(line);
      for (std::string a; ls >> a;) w.push_back(a);
      ASSERT_EQ(w.size(), sets.size()) << type << " " << n;
    }
    for (size_t i = 0; i < sets.size(); ++i) {
      SCOPED_TRACE(type + " " + std::to_string(n) + " " + joinIndices(sets[i]));
      S cold;
      // Decoded anew for every set, so no cached digest from an earlier set can help. `x` in
      // contrast keeps its cache through the loop.
      ssz::readSszValue(ssz::encode(x), cold);
      EXPECT_EQ(batchOf(cold, sets[i]), want[0][i]) << "cold";
      EXPECT_EQ(batchOf(x, sets[i]), want[0][i]) << "warming";
      EXPECT_EQ(batchOf(x, sets[i]), want[0][i]) << "warm";
    }
    // An empty list has no element to change, so the cost checks are left out.
    if (n == 0) continue;
    // Index 2 is the root of the elements, just below the length mix-in.
    const std::vector<GeneralizedIndex> top = {2};
    // Digest counts are compared only when pair batches do not run in parallel; the roots are
    // checked in either case.
    if (!ssz::sha256PairsBatchIsParallel()) {
      EXPECT_EQ(digestsOf(x, top), 0u) << type << " " << n << " warm";
    }
    // The same element as in `changed`, so the oracle's second line is valid for `x` from here on.
    x.mitem(n / 2) = changed.data[n / 2];
    // The copy must come after the change and before any hashing, so that both lists start with
    // the same warm digests and the same stale path. Taken after the next line, it would have that
    // path already hashed and the counts could not match.
    S plain = x;
    const uint64_t cost = digestsOf(x, top);
    ssz::ScopedPairCounter counter;
    (void)ssz::hashTreeRoot(plain);
    // The plain root also mixes in the length.
    if (!ssz::sha256PairsBatchIsParallel()) {
      EXPECT_EQ(cost + 1, counter.count()) << type << " " << n << " one change";
    }
    for (size_t i = 0; i < sets.size(); ++i) {
      SCOPED_TRACE(type + " changed " + std::to_string(n) + " " + joinIndices(sets[i]));
      // Digests kept from before the change must not show up in any set; a path left stale would
      // give the old root here.
      EXPECT_EQ(batchOf(x, sets[i]), want[1][i]);
    }
  }
}

TEST(BatchProgressiveInterop, CachedProgressiveListsColdWarmAndChanged) {
  // The two element kinds cover packed values, four balances to a chunk, and composite ones with a
  // root per validator.
  checkCachedSeq<bc::gloas::SeqBalances>("seq.Gwei", [](std::mt19937_64& r) { return r() % 64'000'000'000; });
  checkCachedSeq<bc::gloas::SeqValidators>("seq.Validator", randomValidator);
}

}  // namespace

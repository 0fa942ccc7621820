// Block bodies, signed blocks, payloads, execution requests and beacon
// states of every fork made by an independent SSZ implementation (random
// values): our decode -> encode gives the same bytes and our roots the same
// roots. States are also decoded again into the value that holds them (the
// same bytes, then another state's), and changed through their cached
// setters, with the roots still those of the independent implementation.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "beacon_chain/spec/datatypes/heze.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;

namespace {

struct Line {
  std::string fork, kind;
  std::vector<uint8_t> bytes;
  std::string root, changedRoot, nodes;
};

std::vector<Line> generate(const std::vector<std::string>& args) {
  const auto res = svptest::runNode("ssz_lightclient_gen.mjs", args);
  EXPECT_EQ(res.exitCode, 0) << res.err;
  std::vector<Line> out;
  std::istringstream in(res.out);
  std::string text;
  while (std::getline(in, text)) {
    // Single spaces between the columns; an empty encoding is an empty column.
    std::istringstream ls(text);
    std::vector<std::string> cols;
    for (std::string c; std::getline(ls, c, ' ');) cols.push_back(c);
    EXPECT_GE(cols.size(), 4u) << text.substr(0, 80);
    cols.resize(6);
    Line l{cols[0], cols[1], svptest::fromHex(cols[2]), cols[3], cols[4], cols[5]};
    out.push_back(std::move(l));
  }
  return out;
}

std::string rootHex(const ssz::Eth2Digest& d) { return hashes::toString(d); }

template <class T>
using PListOf = ssz::PList<T, "seq[T]">;

template <class T>
void checkObject(const Line& l, const std::string& what) {
  const auto v = std::make_unique<T>();
  ssz::readSszValue(l.bytes, *v);
  EXPECT_EQ(ssz::encode(*v), l.bytes) << what;
  EXPECT_EQ(rootHex(ssz::hashTreeRoot(*v)), l.root) << what;
}

using Checker = void (*)(const Line&, const std::string&);

TEST(SszBlockInterop, BodiesPayloadsAndRequestsRoundTripAndHash) {
  const std::map<std::string, Checker> checkers = {
      {"bellatrix TrustedBeaconBlockBody", checkObject<bc::bellatrix::TrustedBeaconBlockBody>},
      {"capella TrustedBeaconBlockBody", checkObject<bc::capella::TrustedBeaconBlockBody>},
      {"deneb TrustedBeaconBlockBody", checkObject<bc::deneb::TrustedBeaconBlockBody>},
      {"electra TrustedBeaconBlockBody", checkObject<bc::electra::TrustedBeaconBlockBody>},
      {"fulu TrustedBeaconBlockBody", checkObject<bc::fulu::TrustedBeaconBlockBody>},
      {"electra TrustedSignedBeaconBlock", checkObject<bc::electra::TrustedSignedBeaconBlock>},
      {"fulu TrustedSignedBeaconBlock", checkObject<bc::fulu::TrustedSignedBeaconBlock>},
      {"capella ExecutionPayload", checkObject<bc::capella::ExecutionPayload>},
      {"deneb ExecutionPayload", checkObject<bc::deneb::ExecutionPayload>},
      {"electra ExecutionRequests", checkObject<bc::electra::ExecutionRequests>},
      {"gloas ExecutionRequests", checkObject<bc::gloas::ExecutionRequests>},
      {"gloas AttesterSlashings", checkObject<bc::gloas::AttesterSlashings>},
      {"gloas TrustedBeaconBlockBody", checkObject<bc::gloas::TrustedBeaconBlockBody>},
      {"heze TrustedBeaconBlockBody", checkObject<bc::heze::TrustedBeaconBlockBody>},
  };
  std::map<std::string, int> seen;
  for (const auto& l : generate({"11", "4", "blocks"})) {
    const std::string key = l.fork + " " + l.kind;
    const auto it = checkers.find(key);
    ASSERT_NE(it, checkers.end()) << key;
    it->second(l, key + " #" + std::to_string(seen[key]++));
  }
  EXPECT_EQ(seen.size(), checkers.size());
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 4) << key;
}

// The change the generator makes for the fifth column, through the setters
// that invalidate the cached paths.
template <class S>
void changeState(S& s) {
  const size_t k = s.validators.size() / 2;
  s.balances.mitem(k) += 1;
  s.validators.mitem(k).effective_balance += 1;
}

template <class S>
void checkState(const Line& l, const Line* other, const std::string& what) {
  auto s = std::make_unique<S>();
  ssz::readSszValue(l.bytes, *s);
  EXPECT_EQ(ssz::encode(*s), l.bytes) << what;
  EXPECT_EQ(rootHex(ssz::hashTreeRoot(*s)), l.root) << what << " cold";
  // The same bytes again into the hashed state: most caches stay.
  ssz::readSszValue(l.bytes, *s);
  EXPECT_EQ(rootHex(ssz::hashTreeRoot(*s)), l.root) << what << " decoded again";
  changeState(*s);
  EXPECT_EQ(rootHex(ssz::hashTreeRoot(*s)), l.changedRoot) << what << " changed";
  // Fields at their generalized indices in the progressive states (2944 to
  // 2946: chunks 0 to 2 of subtree 3; 735: finalized_checkpoint.root).
  if constexpr (ssz::ProgressiveRecord<S>) {
    ssz::readSszValue(l.bytes, *s);
    const std::string want =
        rootHex(ssz::hashTreeRoot(s->inactivity_scores)) + "," + rootHex(ssz::hashTreeRoot(s->current_sync_committee)) +
        "," + rootHex(ssz::hashTreeRoot(s->next_sync_committee)) + "," + rootHex(s->finalized_checkpoint.root);
    EXPECT_EQ(want, l.nodes) << what;
  }
  // Another state of the same fork into this one.
  if (other != nullptr) {
    ssz::readSszValue(other->bytes, *s);
    EXPECT_EQ(rootHex(ssz::hashTreeRoot(*s)), other->root) << what << " then the next state";
  }
}

TEST(SszStateInterop, StatesOfEveryForkRoundTripAndHashCachedAndChanged) {
  const std::map<std::string, void (*)(const Line&, const Line*, const std::string&)> checkers = {
      {"phase0 BeaconState", checkState<bc::phase0::BeaconState>},
      {"altair BeaconState", checkState<bc::altair::BeaconState>},
      {"bellatrix BeaconState", checkState<bc::bellatrix::BeaconState>},
      {"capella BeaconState", checkState<bc::capella::BeaconState>},
      {"deneb BeaconState", checkState<bc::deneb::BeaconState>},
      {"electra BeaconState", checkState<bc::electra::BeaconState>},
      {"fulu BeaconState", checkState<bc::fulu::BeaconState>},
      {"gloas BeaconState", checkState<bc::gloas::BeaconState>},
      {"heze BeaconState", checkState<bc::heze::BeaconState>},
      {"gloas GloasBeaconStateNoImmutableValidators", checkState<bc::gloas::GloasBeaconStateNoImmutableValidators>},
      {"heze HezeBeaconStateNoImmutableValidators", checkState<bc::heze::HezeBeaconStateNoImmutableValidators>},
  };
  // Two states per type; 300 validators reach the fourth progressive
  // subtree (85 to 340 chunks) of the registry.
  const auto lines = generate({"5", "2", "states", "300"});
  ASSERT_EQ(lines.size(), 2 * checkers.size());
  for (size_t i = 0; i < lines.size(); i += 2) {
    const std::string key = lines[i].fork + " " + lines[i].kind;
    const auto it = checkers.find(key);
    ASSERT_NE(it, checkers.end()) << key;
    ASSERT_EQ(lines[i + 1].fork + " " + lines[i + 1].kind, key);
    it->second(lines[i], &lines[i + 1], key);
  }
}

// Progressive lists of each element kind and progressive bit lists at the
// lengths around the subtree boundaries (1, 5, 21, 85, 341, 1365 chunks).
template <class T>
void checkList(const Line& l) {
  PListOf<T> v;
  ssz::readSszValue(l.bytes, v);
  EXPECT_EQ(v.data.size(), std::stoul(l.kind)) << l.fork;
  EXPECT_EQ(ssz::encode(v), l.bytes) << l.fork << " " << l.kind;
  EXPECT_EQ(rootHex(ssz::hashTreeRoot(v)), l.root) << l.fork << " " << l.kind;
}

TEST(SszProgressiveInterop, ListsAndBitListsOfEveryKindHashAsTheOracle) {
  std::map<std::string, int> seen;
  for (const auto& l : generate({"3", "0", "progressive"})) {
    ++seen[l.fork];
    if (l.fork == "uint8") checkList<uint8_t>(l);
    else if (l.fork == "uint64") checkList<uint64_t>(l);
    else if (l.fork == "KzgBytes48") checkList<bc::KzgBytes48>(l);
    else if (l.fork == "DepositRequest") checkList<bc::electra::DepositRequest>(l);
    else if (l.fork == "BitSeq") {
      ssz::BitSeq b;
      ssz::readSszValue(l.bytes, b);
      EXPECT_EQ(ssz::bitseqs::bitsLen(b.bytes), std::stoul(l.kind));
      EXPECT_EQ(rootHex(ssz::hashTreeRoot(b)), l.root) << "bits " << l.kind;
    } else {
      ADD_FAILURE() << "unknown kind " << l.fork;
    }
  }
  const std::map<std::string, int> want = {
      {"uint8", 19}, {"uint64", 19}, {"KzgBytes48", 19}, {"DepositRequest", 19}, {"BitSeq", 14}};
  EXPECT_EQ(seen, want);
}

}  // namespace

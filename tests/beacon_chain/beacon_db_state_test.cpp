// States stored without their immutable validator fields: write, reopen,
// read in place, with keys made by @chainsafe/blst.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "beacon_chain/beacon_chain_db.hpp"
#include "beacon_db_support.hpp"
#include "ssz_serialization/merkleization.hpp"
#include "ssz_serialization/sha256_pair.hpp"

namespace beacon_chain {
namespace {

using namespace dbtest;

// The node script runs on the first call alone, and later calls return the same vector. Callers
// index it without a bounds check, so a test may only use as many validators as the script prints
// keys. The highest index used here is 1005.
const std::vector<ValidatorPubKey>& blstKeys() {
  static const std::vector<ValidatorPubKey> keys = [] {
    auto r = svptest::runNode("blst_keys.mjs", {"1010"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<ValidatorPubKey> out;
    std::istringstream in(r.out);
    std::string line;
    while (in >> line) {
      ValidatorPubKey k;
      const auto b = svptest::fromHex(line);
      std::copy(b.begin(), b.end(), k.data.begin());
      out.push_back(k);
    }
    return out;
  }();
  return keys;
}

// Byte 0 holds the tag and bytes 1 and 2 the index, low byte first: credsOf(1001, 1) starts 01 E9
// 03. A mismatch therefore shows both which validator and which writing state a value came from.
Eth2Digest credsOf(size_t i, uint8_t tag) {
  Eth2Digest d;
  d.data[0] = tag;
  d.data[1] = uint8_t(i);
  d.data[2] = uint8_t(i >> 8);
  return d;
}

// A state of `n` validators holding the blst keys 0..n-1.
template <class S>
std::unique_ptr<S> stateWith(size_t n, uint8_t tag = 1) {
  auto s = std::make_unique<S>();
  s->slot = 1000 + tag;
  s->genesis_time = 42;
  s->validators.data.resize(n);
  s->balances.data.resize(n);
  for (size_t i = 0; i < n; ++i) {
    auto& v = s->validators.data[i];
    v.pubkeyData = HashedValidatorPubKey::init(blstKeys()[i]);
    v.withdrawal_credentials = credsOf(i, tag);
    // Balances and epochs depend on the index, so records read back in the wrong order or from the
    // wrong place compare unequal.
    v.effective_balance = 32'000'000'000 + i;
    v.activation_epoch = i;
    v.slashed = i % 7 == 0;
    s->balances.data[i] = 31'000'000'000 + i;
  }
  // Only state types that have inactivity_scores compile this block, which lets one template build
  // phase0 states too.
  if constexpr (requires { s->inactivity_scores; }) {
    s->previous_epoch_participation.data.assign(n, 3);
    s->current_epoch_participation.data.assign(n, 7);
    s->inactivity_scores.data.assign(n, 5);
    s->inactivity_scores.resizeCache();
  }
  // The lists were filled through data, past their hash caches, so the caches must be brought to
  // the new length before a root is computed.
  s->validators.resizeCache();
  s->balances.resizeCache();
  return s;
}

// A key that is not the state's real root. Reads look a state up by the key it was stored under,
// so tests that don't compare roots with the key can use it.
Eth2Digest rootTag(uint8_t b) {
  Eth2Digest d;
  d.data.fill(b);
  return d;
}

TEST(BeaconStateDb, StatesOfEveryForkRoundTrip) {
  TempDb t;
  std::vector<Eth2Digest> roots(forkCount);
  for (size_t f = 0; f < forkCount; ++f) {
    // The fork arrives as a compile-time constant, so fk() can pick the state type from the
    // variant. Tag f + 1 also sets the slot, 1001 for phase0 and 1002 for altair, which keeps the
    // stored states distinct.
    withConsensusFork(ConsensusFork(f), [&](auto fk) {
      using S = decltype(std::variant_alternative_t<size_t(fk()), ForkedStates>::data);
      auto s = stateWith<S>(12, uint8_t(f + 1));
      roots[f] = ssz::hashTreeRoot(*s);
      putState(*t, roots[f], *s);
    });
  }
  t.reopen();
  for (size_t f = 0; f < forkCount; ++f) {
    // Each read starts from a phase0 state: the fork switches first.
    auto state = std::make_unique<ForkedHashedBeaconState>();
    int rollbacks = 0;
    ASSERT_TRUE(getState(*t, ConsensusFork(f), roots[f], *state, [&] { ++rollbacks; })) << f;
    EXPECT_EQ(rollbacks, 0);
    ASSERT_EQ(state->kind(), ConsensusFork(f));
    // This is the root the state was asked for under, not a fresh hash: it matches even for altair
    // and bellatrix, whose credentials were replaced on reading.
    EXPECT_EQ(getStateRoot(*state), roots[f]);
    withState(*state, [&](auto& h) {
      using S = std::remove_cvref_t<decltype(h.data)>;
      auto expected = stateWith<S>(12, uint8_t(f + 1));
      // Before capella the credentials come from the immutable table, which
      // the first state (phase0, tag 1) filled.
      if constexpr (stateFork<S> <= ConsensusFork::bellatrix)
        for (size_t i = 0; i < 12; ++i) expected->validators.data[i].withdrawal_credentials = credsOf(i, 1);
      EXPECT_TRUE(h.data == *expected) << f;
      // Keys rebuilt from the table are the independent library's.
      for (size_t i = 0; i < 12; ++i) EXPECT_EQ(h.data.validators.data[i].pubkeyData.pubkey(), blstKeys()[i]);
      // Despite the spacing this reads stateFork<S> > ConsensusFork::bellatrix. Altair and
      // bellatrix states come back with the credentials of tag 1, so their contents no longer hash
      // to the root they were stored under.
      if constexpr (stateFork < S >> ConsensusFork::bellatrix) {
        EXPECT_EQ(ssz::hashTreeRoot(h.data), roots[f]) << f;
      }
    });
  }
}

// Random states of every fork from @lodestar/types (their keys replaced by
// valid ones): written, reopened, read back equal with equal roots.
TEST(BeaconStateDb, GeneratedStatesOfEveryForkRoundTrip) {
  auto gen = svptest::runNode("ssz_lightclient_gen.mjs", {"4", "1", "states", "8"}, "", 300);
  ASSERT_EQ(gen.exitCode, 0) << gen.err;
  TempDb t;
  std::vector<std::pair<ConsensusFork, Eth2Digest>> stored;
  std::vector<Eth2Digest> phase0Creds;
  std::istringstream in(gen.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream cols(line);
    std::string fork, kind, hex, root;
    cols >> fork >> kind >> hex >> root;
    if (kind != "BeaconState") continue;
    const auto f = forkNamed(fork);
    withConsensusFork(f, [&](auto fk) {
      using S = decltype(std::variant_alternative_t<size_t(fk()), ForkedStates>::data);
      auto s = std::make_unique<S>();
      ssz::readSszValue(svptest::fromHex(hex), *s);
      // Checked before anything is replaced, while the state is still exactly what the generator
      // hashed. A failed assertion leaves only this lambda; the count of stored states after the
      // loop then shows that a fork is missing.
      ASSERT_EQ(ssz::hashTreeRoot(*s), digestFromHex(root)) << fork;
      for (size_t i = 0; i < s->validators.data.size(); ++i) {
        auto& v = s->validators.data[i];
        v.pubkeyData = HashedValidatorPubKey::init(blstKeys()[i]);
        // States before capella get their credentials back from the shared immutable table, which
        // the first state written fills. Giving them all phase0's values lets their roots survive
        // the round trip. This needs the phase0 line to come first and to have at least as many
        // validators as the altair and bellatrix ones.
        if (f == ConsensusFork::phase0) phase0Creds.push_back(v.withdrawal_credentials);
        else if (f <= ConsensusFork::bellatrix) v.withdrawal_credentials = phase0Creds[i];
        // The root computed above left digests of the old validators in the cache. Without this
        // call the root below could still be that of the replaced keys.
        s->validators.invalidate(i);
      }
      const auto r = ssz::hashTreeRoot(*s);
      putState(*t, r, *s);
      stored.emplace_back(f, r);
    });
  }
  ASSERT_EQ(stored.size(), forkCount);
  t.reopen();
  for (const auto& [f, r] : stored) {
    auto state = std::make_unique<ForkedHashedBeaconState>();
    ASSERT_TRUE(getState(*t, f, r, *state, [] { FAIL() << "rollback"; })) << toString(f);
    // Hashes the contents that were read, while the check after it looks at the root kept beside
    // them.
    withState(*state, [&](auto& h) { EXPECT_EQ(ssz::hashTreeRoot(h.data), r) << toString(f); });
    EXPECT_EQ(getStateRoot(*state), r);
  }
}

// The stored gloas form is the layout the independently checked database
// type describes.
TEST(BeaconStateDb, StoredFormMatchesTheLayoutType) {
  auto s = stateWith<gloas::BeaconState>(5);
  const auto bytes = encodeStoredState(*s);
  auto db = std::make_unique<gloas::GloasBeaconStateNoImmutableValidators>();
  ssz::readSszValue(bytes, *db);
  ASSERT_EQ(db->validators.data.size(), 5u);
  EXPECT_EQ(db->validators.data[3].withdrawal_credentials, s->validators.data[3].withdrawal_credentials);
  EXPECT_EQ(db->validators.data[3].activation_epoch, 3u);
  EXPECT_EQ(db->balances.data, s->balances.data);
  // Encoding the second type again must give every byte back, so a field that was dropped, moved
  // or resized shows even if the checks above miss it.
  EXPECT_EQ(ssz::encode(*db), bytes);
}

TEST(BeaconStateDb, OnlyNewValidatorsTakeImmutableFields) {
  TempDb t;
  auto stored = stateWith<altair::BeaconState>(1002);
  const auto root = rootTag(9);
  putState(*t, root, *stored);
  t.reopen();
  // The output already holds 1,000 validators of the same chain, marked so
  // that a rewrite would show.
  auto state = std::make_unique<ForkedHashedBeaconState>();
  // Alternative 1 is altair, the fork asked for below. With another fork the read would switch the
  // state first, which would discard the 1,000 validators and leave the reference out dangling.
  state->states.emplace<1>();
  auto& out = std::get<1>(state->states).data;
  out.validators.data.resize(1000);
  // Key 1005 lies beyond the 1,002 stored validators, so no value read from the table can be
  // mistaken for the marker.
  const auto marker = HashedValidatorPubKey::init(blstKeys()[1005]);
  for (auto& v : out.validators.data) {
    v.pubkeyData = marker;
    v.withdrawal_credentials = rootTag(0xCC);
  }
  out.validators.resizeCache();
  ASSERT_TRUE(getState(*t, ConsensusFork::altair, root, *state, [] { FAIL() << "rollback"; }));
  ASSERT_EQ(out.validators.data.size(), 1002u);
  EXPECT_EQ(out.validators.data[999].pubkeyData, marker);
  EXPECT_EQ(out.validators.data[999].withdrawal_credentials, rootTag(0xCC));
  // The old length was 1,000, so indices 1000 and 1001 are the ones the read had to fill from the
  // table.
  for (size_t i : {1000u, 1001u}) {
    EXPECT_EQ(out.validators.data[i].pubkeyData.pubkey(), blstKeys()[i]);
    EXPECT_EQ(out.validators.data[i].withdrawal_credentials, credsOf(i, 1));
  }
  // Status fields come from the stored value.
  EXPECT_EQ(out.validators.data[999].effective_balance, 32'000'000'000u + 999);
}

TEST(BeaconStateDb, CapellaCredentialsComeFromTheStoredStatus) {
  TempDb t;
  putState(*t, rootTag(1), *stateWith<altair::BeaconState>(4, 1));  // table credentials: tag 1
  // The table already has four entries, so this write adds only validators 4 and 5. Entries 0 to 3
  // keep the credentials of tag 1.
  putState(*t, rootTag(2), *stateWith<capella::BeaconState>(6, 2));
  t.reopen();
  ASSERT_EQ(t->immutableValidators.size(), 6u);
  auto state = std::make_unique<ForkedHashedBeaconState>();
  ASSERT_TRUE(getState(*t, ConsensusFork::capella, rootTag(2), *state, [] {}));
  const auto& v = stateOf<capella::BeaconState>(*state).data.validators.data;
  // For validators 0 to 3 the table says tag 1 and the stored state tag 2, so these four tell the
  // two sources apart. For 4 and 5 both agree.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(v[i].withdrawal_credentials, credsOf(i, 2)) << i;
}

TEST(BeaconStateDb, Phase0PlacesAndRollbacks) {
  TempDb t;
  auto& db = *t;
  auto p0 = stateWith<phase0::BeaconState>(3);
  const auto root = rootTag(5);
  // Fills the immutable table without storing a state, so that each place a phase0 state can be
  // read from is added by hand, one at a time.
  for (size_t i = 0; i < 3; ++i)
    appendImmutableValidator(db, p0->validators.data[i].pubkeyData.pubkey(),
                             p0->validators.data[i].withdrawal_credentials);
  const auto stored = snappy::encode(encodeStoredState(*p0));
  int rollbacks = 0;
  auto count = [&] { ++rollbacks; };
  auto read = [&] {
    auto s = std::make_unique<ForkedHashedBeaconState>();
    return getState(db, ConsensusFork::phase0, root, *s, count);
  };
  // A state that is nowhere is an ordinary miss: false, and the rollback callback stays unused.
  EXPECT_FALSE(read());
  EXPECT_EQ(rollbacks, 0);
  // Only in the legacy stateStore under kind 12.
  db.v0.stateStore->put(subkey(DbKeyKind::kHashToStateOnlyMutableValidators, root), stored).expect("put");
  EXPECT_TRUE(read());
  // A corrupt value in statesNoVal[phase0]: one rollback, and the legacy
  // place still serves the state.
  db.statesNoVal[0]->put(root.data, Bytes{9, 9, 9}).expect("put");
  std::string log = logOf([&] { EXPECT_TRUE(read()); });
  EXPECT_EQ(rollbacks, 1);
  EXPECT_NE(log.find("typ=Phase0BeaconStateNoImmutableValidators"), std::string::npos) << log;
  // Only a full legacy state (kind 0): read with all its validators.
  TempDb t2;
  auto& db2 = *t2;
  // This database's immutable table is empty. The read can still succeed because a full state
  // carries its own keys and credentials.
  db2.v0.backend->put(subkey(DbKeyKind::kHashToState, root), snappy::encode(ssz::encode(*p0))).expect("put");
  auto s = std::make_unique<ForkedHashedBeaconState>();
  ASSERT_TRUE(getState(db2, ConsensusFork::phase0, root, *s, count));
  EXPECT_TRUE(stateOf<phase0::BeaconState>(*s).data == *p0);
  // Corrupt stored-form and corrupt full state: two more rollbacks, false.
  rollbacks = 0;
  db2.statesNoVal[0]->put(root.data, Bytes{1}).expect("put");
  db2.v0.backend->put(subkey(DbKeyKind::kHashToState, root), Bytes{2}).expect("put");
  log = logOf([&] { EXPECT_FALSE(getState(db2, ConsensusFork::phase0, root, *s, count)); });
  EXPECT_EQ(rollbacks, 2);
  EXPECT_NE(log.find("typ=BeaconState"), std::string::npos) << log;
  // A fork whose table is absent: false, no rollback.
  rollbacks = 0;
  // Index 3 is capella's place in the fork order.
  db2.statesNoVal[3].reset();
  EXPECT_FALSE(getState(db2, ConsensusFork::capella, root, *s, count));
  EXPECT_EQ(rollbacks, 0);
  // The fork switched all the same: the caller holds a default capella state.
  EXPECT_EQ(s->kind(), ConsensusFork::capella);
}

TEST(BeaconStateDb, MoreValidatorsThanTheImmutableTableIsRefused) {
  TempDb t;
  putState(*t, rootTag(1), *stateWith<deneb::BeaconState>(5));
  // A stored value of 7 validators, written without extending the table.
  const auto seven = snappy::encodeFramed(encodeStoredState(*stateWith<deneb::BeaconState>(7)));
  t->statesNoVal[size_t(ConsensusFork::deneb)]->put(rootTag(2).data, seven).expect("put");
  t.reopen();
  int rollbacks = 0;
  auto s = std::make_unique<ForkedHashedBeaconState>();
  const auto log =
      logOf([&] { EXPECT_FALSE(getState(*t, ConsensusFork::deneb, rootTag(2), *s, [&] { ++rollbacks; })); });
  EXPECT_EQ(rollbacks, 1);
  EXPECT_EQ(countOf(log, "stored state has more validators than the immutable table"), 1u) << log;
  EXPECT_NE(log.find("ERR"), std::string::npos) << log;
}

// Re-reading a state that differs in one balance keeps the cached digests
// of everything else: its root costs a small part of a cold root.
TEST(BeaconStateDb, RereadKeepsCaches) {
  TempDb t;
  auto a = stateWith<electra::BeaconState>(1000);
  auto b = stateWith<electra::BeaconState>(1000);
  b->balances.data[500] += 1;
  b->balances.invalidate(500);
  putState(*t, rootTag(1), *a);
  putState(*t, rootTag(2), *b);
  auto s = std::make_unique<ForkedHashedBeaconState>();
  ASSERT_TRUE(getState(*t, ConsensusFork::electra, rootTag(1), *s, [] {}));
  // Both reads are of electra states, so the second one updates this same object and the reference
  // stays valid.
  auto& h = stateOf<electra::BeaconState>(*s);
  uint64_t cold = 0, warm = 0;
  {
    // Counts the pair hashes of both roots in this block, that of the state read and that of a.
    ssz::ScopedPairCounter c;
    EXPECT_EQ(ssz::hashTreeRoot(h.data), ssz::hashTreeRoot(*a));
    cold = c.count();
  }
  ASSERT_TRUE(getState(*t, ConsensusFork::electra, rootTag(2), *s, [] {}));
  {
    ssz::ScopedPairCounter c;
    const auto root = ssz::hashTreeRoot(h.data);
    // Taken before b is hashed, so warm covers the reread state alone.
    warm = c.count();
    EXPECT_EQ(root, ssz::hashTreeRoot(*b));
  }
  // Warm must stay under a twentieth of cold: with 40,000 pairs cold, at most 1,999 warm.
  EXPECT_LT(warm * 20, cold) << "warm " << warm << " cold " << cold;
}

// The offset of the validators part in a stored value (the first variable
// field after historical_roots and eth1_data_votes in every layout).
template <class S>
size_t validatorsOffset(const Bytes& b) {
  using L = stored_state::Layout<S>;
  uint32_t o = 0;
  // SSZ offsets are four bytes, low byte first, so copying them straight into an integer relies on
  // a little-endian host. The copy also avoids an unaligned read.
  std::memcpy(&o, b.data() + L::varPositions[2], 4);
  return o;
}
template <class S>
std::string storedError(const Bytes& b, S& out) {
  // Turns the outcome into text so that one comparison checks both the kind of error and its
  // message. Other exceptions pass through and fail the test.
  try {
    readStoredState(b, out);
  } catch (const ssz::MalformedSszError& e) {
    return e.what();
  } catch (const ssz::SszSizeMismatchError& e) {
    return std::string("size mismatch ") + e.deserializedType + " " + std::to_string(e.elementSize);
  }
  return "ok";
}

TEST(StoredStateLayouts, DecodeFaults) {
  auto fulu = std::make_unique<fulu::BeaconState>();
  {
    auto b = encodeStoredState(*stateWith<fulu::BeaconState>(2));
    // One byte short of the fixed part, so the length check must fail before any field is written;
    // the slot of 77 proves that it did.
    b.resize(stored_state::Layout<fulu::BeaconState>::fixedPart - 1);
    fulu->slot = 77;
    EXPECT_EQ(storedError(b, *fulu), "SSZ FuluBeaconStateNoImmutableValidators: input of insufficient size");
    EXPECT_EQ(fulu->slot, 77u);  // untouched
  }
  {
    auto b = encodeStoredState(*stateWith<fulu::BeaconState>(2));
    // Raises the low byte of the first offset, which must equal the length of the fixed part.
    b[b.size() > 0 ? stored_state::Layout<fulu::BeaconState>::varPositions[0] : 0] += 1;
    EXPECT_EQ(storedError(b, *fulu),
              "SSZ FuluBeaconStateNoImmutableValidators: object dynamic portion starts at invalid offset");
  }
  // One extra byte in the validators part: the size mismatch of the status
  // list (the balances part starts one byte later).
  auto grown = [](Bytes b, size_t at, size_t varIndexAfter, const auto* tag) {
    using S = std::remove_cvref_t<decltype(*tag)>;
    using L = stored_state::Layout<S>;
    b.insert(b.begin() + at, 0);
    // Each part after the grown one now starts a byte later. Raising those offsets keeps them
    // consistent, so the extra byte belongs to the validators part and only its length is wrong.
    // The tag pointer is never read; it only carries the state type.
    for (size_t k = varIndexAfter; k < L::numVar; ++k) {
      uint32_t o = 0;
      std::memcpy(&o, b.data() + L::varPositions[k], 4);
      ++o;
      std::memcpy(b.data() + L::varPositions[k], &o, 4);
    }
    return b;
  };
  {
    // A capella status record is 73 bytes, the 41 of the older form plus 32 of credentials. With
    // one validator the part grows to 74 bytes, which is no multiple of 73.
    const auto b = encodeStoredState(*stateWith<capella::BeaconState>(1));
    const auto g =
        grown(b, validatorsOffset<capella::BeaconState>(b) + 73, 3, static_cast<capella::BeaconState*>(nullptr));
    auto out = std::make_unique<capella::BeaconState>();
    EXPECT_EQ(storedError(g, *out), "size mismatch HashList[base.ValidatorStatusCapella, 1099511627776'i64] 73");
    // The same fault in gloas, whose validators list is reported as a HashSeq, without a limit in
    // its name.
    const auto bg = encodeStoredState(*stateWith<gloas::BeaconState>(1));
    const auto gg =
        grown(bg, validatorsOffset<gloas::BeaconState>(bg) + 73, 3, static_cast<gloas::BeaconState*>(nullptr));
    auto gout = std::make_unique<gloas::BeaconState>();
    EXPECT_EQ(storedError(gg, *gout), "size mismatch HashSeq[base.ValidatorStatusCapella] 73");
  }
  {
    auto b = encodeStoredState(*stateWith<bellatrix::BeaconState>(2));
    EXPECT_EQ(validatorsOffset<bellatrix::BeaconState>(b) + 82, [&] {
      uint32_t o = 0;
      std::memcpy(&o, b.data() + stored_state::Layout<bellatrix::BeaconState>::varPositions[3], 4);
      return size_t(o);
    }());                                                         // 82 bytes: two 41-byte records
    // The second record starts at byte 41 and its effective balance takes 8 bytes, so slashed is
    // byte 49 of the part. SSZ allows only 0 and 1 there.
    b[validatorsOffset<bellatrix::BeaconState>(b) + 41 + 8] = 2;  // second record's slashed byte
    auto out = std::make_unique<bellatrix::BeaconState>();
    EXPECT_EQ(storedError(b, *out), "SSZ bool: invalid boolean value");
  }
}

}  // namespace
}  // namespace beacon_chain

#pragma once
// The beacon chain database: signed blocks per fork, block summaries, state
// roots, the finalized-block index and the states without their immutable
// validator fields, in key-value tables of one SQLite file, with the legacy
// stores read as fallbacks for phase0 data and state roots.
//
// Reads give an optional value: missing and undecodable values give the same
// answer, the latter after one warning. A storage failure is the node's own
// disk failing and ends the process with "working database (disk
// broken/full?)" and the store's text.

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "beacon_chain/db_utils.hpp"
#include "beacon_chain/spec/datatypes/blocks.hpp"
#include "beacon_chain/stored_state.hpp"
#include "curves/bls12_381.hpp"
#include "eth/db/kvstore_sqlite3.hpp"
#include "results/results.hpp"
#include "snappy/snappy.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace beacon_chain {

inline constexpr std::string_view workingDatabase = "working database (disk broken/full?)";

// A key-value table.
struct KvStore {
  virtual ~KvStore() = default;
  // Calls onData once with the stored bytes when a value is stored: true.
  virtual eth::SqResult<bool> get(std::span<const uint8_t> key,
                                  const std::function<void(std::span<const uint8_t>)>& onData) = 0;
  virtual eth::SqResult<void> put(std::span<const uint8_t> key, std::span<const uint8_t> value) = 0;
};
using KvStoreRef = std::shared_ptr<KvStore>;

// A table `name` (key BLOB PRIMARY KEY, value BLOB) of the store.
eth::SqResult<KvStoreRef> openKvStore(const eth::SqStoreRef& db, const std::string& name);

enum class GetResult : uint8_t { found, notFound, corrupted };
std::string_view toString(GetResult r);

// The immutable half of one validator: its key as a curve point, and the
// withdrawal credentials it was added with.
struct ImmutableValidatorData2 {
  curves::bls12_381::G1Affine pubkey;
  Eth2Digest withdrawal_credentials;
};

struct BeaconChainDBV0 {
  KvStoreRef backend;
  KvStoreRef stateStore;
};

// Kind bytes of the legacy keys.
enum class DbKeyKind : uint8_t {
  kHashToState = 0,
  kHashToBlock = 1,
  kStateRoot = 4,
  kHashToStateOnlyMutableValidators = 12
};
// kind byte, then the 32-byte root.
std::array<uint8_t, 33> subkey(DbKeyKind kind, const Eth2Digest& root);
// The slot as 8 bytes big-endian, then the root.
std::array<uint8_t, 40> stateRootKey(const Eth2Digest& root, Slot slot);
// The same with its first byte replaced by the kind 4.
std::array<uint8_t, 40> legacyStateRootKey(const Eth2Digest& root, Slot slot);

struct FinalizedBlocks {
  eth::SqliteStmt insertStmt, selectStmt, selectAllStmt;
  results::Opt<Slot> low, high;
};

struct BeaconBlockSummary {
  static constexpr std::string_view typeName = "BeaconBlockSummary";
  Slot slot = 0;
  Eth2Digest parent_root;
  bool operator==(const BeaconBlockSummary&) const = default;
};
SVP_RECORD(BeaconBlockSummary, field("slot", &BeaconBlockSummary::slot),
           field("parent_root", &BeaconBlockSummary::parent_root));

inline constexpr size_t forkCount = size_t(lastConsensusFork) + 1;

struct BeaconChainDB {
  eth::SqStoreRef db;
  BeaconChainDBV0 v0;
  std::vector<ImmutableValidatorData2> immutableValidators;
  std::array<KvStoreRef, forkCount> blocks;
  KvStoreRef stateRoots;
  std::array<KvStoreRef, forkCount> statesNoVal;
  KvStoreRef summaries;
  FinalizedBlocks finalizedBlocks;
  eth::SqliteStmt immutableInsertStmt;

  BeaconChainDB() = default;
  BeaconChainDB(const BeaconChainDB&) = delete;
  BeaconChainDB& operator=(const BeaconChainDB&) = delete;
  ~BeaconChainDB();
};

// Opens or creates `<dir>/<name>.sqlite3` with every table and loads the
// immutable validator table.
eth::SqResult<std::unique_ptr<BeaconChainDB>> openBeaconChainDB(const std::string& dir, const std::string& name);
void close(BeaconChainDB& db);

// ---- keyed reads ----

// One keyed read: `decode(bytes)` runs when a value is stored and says
// whether it decoded.
template <class Decode>
GetResult getWith(KvStore& store, std::span<const uint8_t> key, Decode&& decode) {
  GetResult status = GetResult::notFound;
  store
      .get(key, [&](std::span<const uint8_t> data) { status = decode(data) ? GetResult::found : GetResult::corrupted; })
      .expect(workingDatabase);
  return status;
}
template <class T>
GetResult getSnappySSZ(KvStore& store, std::span<const uint8_t> key, T& output) {
  return getWith(store, key, [&](std::span<const uint8_t> d) { return db_utils::decodeSnappySSZ(d, output); });
}
template <class T>
GetResult getSZSSZ(KvStore& store, std::span<const uint8_t> key, T& output) {
  return getWith(store, key, [&](std::span<const uint8_t> d) { return db_utils::decodeSZSSZ(d, output); });
}
results::Opt<Eth2Digest> getRaw(KvStore& store, std::span<const uint8_t> key);

// Whether a fork's blocks (and states) are stored in the snappy block
// format rather than the framing format.
constexpr bool snappyBlockFormat(ConsensusFork f) { return f <= ConsensusFork::altair; }

template <ConsensusFork F>
results::Opt<BlockOf<F>> getBlock(BeaconChainDB& db, const Eth2Digest& key) {
  using T = BlockOf<F>;
  auto& table = db.blocks[size_t(F)];
  if (!table) return results::none();
  T out{};
  GetResult r;
  if constexpr (snappyBlockFormat(F)) r = getSnappySSZ(*table, key.data, out);
  else r = getSZSSZ(*table, key.data, out);
  if (r == GetResult::found) {
    out.root = key;
    return results::ok(std::move(out));
  }
  if constexpr (F == ConsensusFork::phase0) {
    T legacy{};
    if (getSnappySSZ(*db.v0.backend, subkey(DbKeyKind::kHashToBlock, key), legacy) == GetResult::found) {
      legacy.root = key;
      return results::ok(std::move(legacy));
    }
  }
  return results::none();
}

std::vector<uint8_t> encodeSSZ(const BeaconBlockSummary& summary);
results::Opt<BeaconBlockSummary> getBeaconBlockSummary(BeaconChainDB& db, const Eth2Digest& root);
void putBeaconBlockSummary(BeaconChainDB& db, const Eth2Digest& root, const BeaconBlockSummary& summary);
results::Opt<Eth2Digest> getStateRoot(BeaconChainDB& db, const Eth2Digest& root, Slot slot);
results::Opt<Eth2Digest> get(FinalizedBlocks& index, Slot slot);

template <class Block>
BeaconBlockSummary toBeaconBlockSummary(const Block& message) {
  return {message.slot, message.parent_root};
}

// ---- writers (the node's own, used to build databases) ----

template <ConsensusFork F>
void putBlock(BeaconChainDB& db, const BlockOf<F>& block) {
  const auto bytes = ssz_serialization::encode(block);
  const auto value = snappyBlockFormat(F) ? snappy::encode(bytes) : snappy::encodeFramed(bytes);
  db.blocks[size_t(F)]->put(block.root.data, value).expect(workingDatabase);
}
void putStateRoot(BeaconChainDB& db, const Eth2Digest& root, Slot slot, const Eth2Digest& stateRoot);
void putFinalizedBlock(BeaconChainDB& db, Slot slot, const Eth2Digest& root);

// ---- states ----

// Restores the caller's state after a read that failed half way.
using Rollback = std::function<void()>;

// The ERROR of a stored state whose validators the immutable table does not
// cover: a database that contradicts itself, read as absent.
void errorUncoveredValidators(size_t stored, size_t immutable);
// The compressed key of an immutable entry, interned.
HashedValidatorPubKey pubkeyOf(const ImmutableValidatorData2& v);

template <class State>
bool decodeStoredState(std::span<const uint8_t> data, State& out) {
  std::vector<uint8_t> raw;
  const bool ok = snappyBlockFormat(stateFork<State>) ? db_utils::unsnap(data, UINT64_MAX, raw)
                                                      : db_utils::unframe(data, UINT64_MAX, raw);
  return db_utils::readDecoded<State>(ok, raw, data.size(), StoredStateForm<State>::name,
                                      [&](std::span<const uint8_t> b) { readStoredState(b, out); });
}

// One keyed read of a stored state into `output`, then the immutable
// fields of the validators `output` did not hold before.
template <class State>
bool getStateOnlyMutableValidators(const std::vector<ImmutableValidatorData2>& immutableValidators, KvStore& store,
                                   std::span<const uint8_t> key, State& output, const Rollback& rollback) {
  const size_t prior = output.validators.data.size();
  const auto r = getWith(store, key, [&](std::span<const uint8_t> d) { return decodeStoredState(d, output); });
  if (r == GetResult::notFound) return false;
  if (r == GetResult::corrupted) {
    rollback();
    return false;
  }
  const size_t numValidators = output.validators.data.size();
  if (numValidators > immutableValidators.size()) {
    errorUncoveredValidators(numValidators, immutableValidators.size());
    rollback();
    return false;
  }
  for (size_t i = prior; i < numValidators; ++i) {
    auto& v = output.validators.data[i];
    v.pubkeyData = pubkeyOf(immutableValidators[i]);
    if constexpr (stateFork<State> <= ConsensusFork::bellatrix)
      v.withdrawal_credentials = immutableValidators[i].withdrawal_credentials;
    output.validators.invalidate(i);
  }
  return true;
}

template <class State>
bool getState(BeaconChainDB& db, const Eth2Digest& stateRoot, State& output, const Rollback& rollback) {
  constexpr ConsensusFork F = stateFork<State>;
  auto& imm = db.immutableValidators;
  if constexpr (F == ConsensusFork::phase0) {
    if (db.statesNoVal[0] && getStateOnlyMutableValidators(imm, *db.statesNoVal[0], stateRoot.data, output, rollback))
      return true;
    const auto key = subkey(DbKeyKind::kHashToStateOnlyMutableValidators, stateRoot);
    if (getStateOnlyMutableValidators(imm, *db.v0.stateStore, key, output, rollback)) return true;
    if (getStateOnlyMutableValidators(imm, *db.v0.backend, key, output, rollback)) return true;
    switch (getSnappySSZ(*db.v0.backend, subkey(DbKeyKind::kHashToState, stateRoot), output)) {
      case GetResult::found: return true;
      case GetResult::notFound: return false;
      case GetResult::corrupted: rollback(); return false;
    }
    return false;
  } else {
    auto& table = db.statesNoVal[size_t(F)];
    if (!table) return false;
    return getStateOnlyMutableValidators(imm, *table, stateRoot.data, output, rollback);
  }
}

// Reads the state of `fork` stored under `stateRoot` into `state`, which
// takes that fork first; its root is then the asked one (nothing hashed).
bool getState(BeaconChainDB& db, ConsensusFork fork, const Eth2Digest& stateRoot, ForkedHashedBeaconState& state,
              const Rollback& rollback);

// The node's writer: appends the immutable fields of validators the table
// does not hold yet, then stores the state's stored form under its root.
void appendImmutableValidator(BeaconChainDB& db, const ValidatorPubKey& pubkey, const Eth2Digest& credentials);
template <class State>
void putState(BeaconChainDB& db, const Eth2Digest& stateRoot, const State& s) {
  for (size_t i = db.immutableValidators.size(); i < s.validators.data.size(); ++i)
    appendImmutableValidator(db, s.validators.data[i].pubkeyData.pubkey(), s.validators.data[i].withdrawal_credentials);
  const auto bytes = encodeStoredState(s);
  const auto value = snappyBlockFormat(stateFork<State>) ? snappy::encode(bytes) : snappy::encodeFramed(bytes);
  db.statesNoVal[size_t(stateFork<State>)]->put(stateRoot.data, value).expect(workingDatabase);
}

}  // namespace beacon_chain

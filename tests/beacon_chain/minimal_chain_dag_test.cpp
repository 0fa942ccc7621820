// A whole minimal-preset chain from genesis, made by
// tests/interop/state_transition/minimal_chain_gen.mjs (@lodestar/state-transition
// as the oracle, every signature real): five and a half sync-committee
// periods of 64 slots, empty slots, sync aggregates of 32, 24, 12 and 0
// participants, the bellatrix (epoch 3) and capella (epoch 12) crossings,
// and four epochs from the start of period 3 without enough attestations to
// justify anything. Stored in a beacon database (the oldest finalized eras
// only in era files) with a chain DAG over it: block ids at slots, state
// replay and the epoch caches against the oracle's state roots, and the
// light-client data the DAG produces, checked by our light-client core and
// by the independent checker of tests/interop/p2p/lc_client.mjs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "beacon_chain/beacon_chain_db.hpp"
#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"
#include "beacon_chain/spec/beaconstate.hpp"
#include "beacon_chain/spec/light_client_sync.hpp"
#include "beacon_chain/spec/presets.hpp"
#include "beacon_chain/spec/state_transition_block.hpp"
#include "beacon_db_support.hpp"
#include "dag_support.hpp"
#include "metrics/runtime.hpp"
#include "snappy/snappy.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "strelko/level_filter.hpp"
#include "support/support.hpp"

namespace beacon_chain {
namespace {

namespace fs = std::filesystem;
namespace ssz = ssz_serialization;
using Bytes = std::vector<uint8_t>;
using dbtest::digestFromHex;
using dbtest::logOf;

static_assert(ssz::minimalPreset, "this test is built against the minimal preset");

// One line of the generator's slots.txt: the chain as the oracle saw it
// after each slot.
struct Row {
  Slot slot = 0;
  bool proposed = false;
  Eth2Digest blockRoot, stateRoot;  // the latest block at the slot; the state after it
  uint64_t participants = 0;        // of the block's sync aggregate
  Epoch finalizedEpoch = 0;
  Eth2Digest finalizedRoot;
  Epoch justifiedEpoch = 0;
};

// The root of what the state holds: a stored block's state root is taken
// as the state's without hashing, so replays are compared by content.
Eth2Digest contentRoot(const ForkedHashedBeaconState& s) {
  return withState(s, [](const auto& h) { return ssz::hashTreeRoot(h.data); });
}

// Calls f(std::integral_constant<ConsensusFork, F>) for the forks the chain holds.
template <class Fn>
void withChainFork(ConsensusFork f, Fn&& fn) {
  using C = ConsensusFork;
  switch (f) {
    case C::altair: return fn(std::integral_constant<C, C::altair>{});
    case C::bellatrix: return fn(std::integral_constant<C, C::bellatrix>{});
    case C::capella: return fn(std::integral_constant<C, C::capella>{});
    default: ADD_FAILURE() << "the generated chain has no " << toString(f) << " slot";
  }
}

// The generated chain, made once per build tree in a temporary folder
// (into a scratch folder first and moved into place, so test processes
// running side by side never read half a set) and read once per process.
struct Generated {
  fs::path dir;
  RuntimeConfig cfg;
  Eth2Digest genesisValidatorsRoot;
  std::vector<Row> rows;  // by slot
  std::map<Slot, ForkedTrustedSignedBeaconBlock> blocks;
  Epoch stretchFrom = 0, stretchTo = 0;

  ConsensusFork forkAt(Slot slot) const { return consensusForkAtEpoch(cfg, slot / SLOTS_PER_EPOCH); }
  Slot blockSlotOf(Slot slot) const {
    while (!rows[slot].proposed) --slot;
    return slot;
  }
  BlockId blockAt(Slot slot) const {
    const Slot s = blockSlotOf(slot);
    return BlockId{s, rows[s].blockRoot};
  }
  Bytes read(const std::string& name) const {
    auto d = snappy::decode(svptest::readBinaryFile(dir / name), size_t(1) << 28);
    EXPECT_TRUE(d.isOk()) << name;
    return d.isOk() ? std::move(*d) : Bytes{};
  }
  // Applies the block at `slot` with our transition (stored blocks are
  // trusted: no signature is checked) on a state at that slot.
  bool apply(ForkedHashedBeaconState& state, Slot slot, StateCache& cache) const {
    bool ok = false;
    withBlck(blocks.at(slot), [&](const auto& b) {
      withChainFork(forkAt(slot), [&](auto f) {
        constexpr ConsensusFork F = decltype(f)::value;
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(b)>, BlockOf<F>>) {
          const auto r = state_transition_block<F>(cfg, state, b, cache, {}, [](ForkedHashedBeaconState&) {});
          EXPECT_TRUE(r.isOk()) << slot << ": " << r.error();
          ok = r.isOk();
        }
      });
    });
    return ok;
  }
  // The oracle's state at a slot that is a multiple of 32.
  std::unique_ptr<ForkedHashedBeaconState> state(Slot slot) const {
    auto out = std::make_unique<ForkedHashedBeaconState>();
    withChainFork(forkAt(slot), [&](auto f) {
      auto& h = out->states.template emplace<size_t(decltype(f)::value)>();
      ssz::readSszValue(read("state_" + std::to_string(slot) + ".ssz_snappy"), h.data);
      h.root = ssz::hashTreeRoot(h.data);
    });
    return out;
  }
};

fs::path generatedDir() {
  const fs::path script = fs::path(SVP_INTEROP_DIR) / "state_transition" / "minimal_chain_gen.mjs";
  const std::string key = std::to_string(std::hash<std::string>{}(std::string(SVP_BINARY_DIR)));
  const fs::path dir = fs::temp_directory_path() / ("svp_minimal_chain_" + key);
  const fs::path lockFile = fs::path(SVP_INTEROP_DIR) / "state_transition" / "package-lock.json";
  const fs::path stamp = dir / "complete";
  // Made after the generator and the oracle packages it runs on.
  const auto current = [&] {
    return fs::exists(stamp) && fs::last_write_time(stamp) >= fs::last_write_time(script) &&
           fs::last_write_time(stamp) >= fs::last_write_time(lockFile);
  };
  if (current()) return dir;
  // One test process generates; the others wait on the lock and then find
  // the set complete.
  const int lock = ::open((dir.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    ADD_FAILURE() << "cannot lock " << dir;
    return fs::path();
  }
  std::error_code ec;
  if (!current()) {
    // What a killed generator left behind goes first: under the lock no
    // other process is writing one.
    const std::string tmpPrefix = dir.filename().string() + ".tmp";
    for (const auto& e : fs::directory_iterator(dir.parent_path(), ec))
      if (e.path().filename().string().starts_with(tmpPrefix)) fs::remove_all(e.path(), ec);
    const fs::path tmp = dir.string() + ".tmp" + std::to_string(::getpid());
    const auto r = svptest::runNode("state_transition/minimal_chain_gen.mjs", {tmp.string()}, "", 300);
    if (r.exitCode != 0) {
      ADD_FAILURE() << "generator failed: " << r.err;
      fs::remove_all(tmp, ec);
    } else {
      std::ofstream(tmp / "complete") << r.out;
      fs::remove_all(dir, ec);
      fs::rename(tmp, dir, ec);
      if (ec) ADD_FAILURE() << "cannot move the generated chain into " << dir << ": " << ec.message();
    }
  }
  ::close(lock);  // releases the lock
  return dir;
}

const Generated& chain() {
  static const Generated g = [] {
    Generated g;
    g.dir = generatedDir();
    g.cfg = readRuntimeConfig(svptest::readTextFile(g.dir / "config.yaml"), "config.yaml").first;
    const std::string meta = svptest::readTextFile(g.dir / "meta.json");
    const auto gvr = meta.find("\"genesisValidatorsRoot\":\"0x");
    if (gvr != std::string::npos) g.genesisValidatorsRoot = digestFromHex(meta.substr(gvr + 27, 64));
    const auto stretch = meta.find("\"stretch\":[");
    if (stretch != std::string::npos) {
      std::istringstream s(meta.substr(stretch + 11));
      char comma;
      s >> g.stretchFrom >> comma >> g.stretchTo;
    }
    std::istringstream in(svptest::readTextFile(g.dir / "slots.txt"));
    Row r;
    int proposed;
    std::string block, state, finalized;
    while (in >> r.slot >> proposed >> block >> state >> r.participants >> r.finalizedEpoch >> finalized >>
           r.justifiedEpoch) {
      r.proposed = proposed == 1;
      r.blockRoot = digestFromHex(block.substr(2));
      r.stateRoot = digestFromHex(state.substr(2));
      r.finalizedRoot = digestFromHex(finalized.substr(2));
      EXPECT_EQ(r.slot, g.rows.size());
      g.rows.push_back(r);
      if (!r.proposed) continue;
      withChainFork(g.forkAt(r.slot), [&](auto f) {
        constexpr ConsensusFork F = decltype(f)::value;
        BlockOf<F> b;
        ssz::readSszValue(g.read("block_" + std::to_string(r.slot) + ".ssz_snappy"), b);
        b.root = ssz::hashTreeRoot(b.message);
        EXPECT_EQ(b.root, r.blockRoot) << r.slot;
        g.blocks.emplace(r.slot, ForkedTrustedSignedBeaconBlock::init<F>(std::move(b)));
      });
    }
    return g;
  }();
  return g;
}

const Generated& loaded() {
  const Generated& g = chain();
  if (g.rows.size() < 5 * 64 + 1) ADD_FAILURE() << "the generated chain is shorter than five periods";
  return g;
}

// Where the chain's oldest blocks are: in the database like the others, or
// (the finalized ones among the first two eras, slots 0 to 127) only in era
// files written by tests/interop/era_writer.mjs, their roots in the DAG's
// front-fill list.
enum class Layout { database, eraFiles };
constexpr Slot kEraPart = 2 * SLOTS_PER_HISTORICAL_ROOT;

// The chain in a beacon database, up to `headSlot`, with a DAG over it as
// a node that stopped there would load it: the blocks up to the finalized
// checkpoint of the head state in the finalized-blocks index, the later
// ones in memory, the stored states of genesis and of the period starts up
// to the finalized slot, the head state in memory.
struct ChainDb {
  const Generated& g = loaded();
  dbtest::TempDb db;
  std::unique_ptr<ChainDAGRef> dag = std::make_unique<ChainDAGRef>();
  Slot headSlot, finalizedSlot;
  BlockId head, finalized, genesis;

  explicit ChainDb(Slot headAt = 0, Layout layout = Layout::eraFiles, bool periodStates = true) {
    metrics::initMetrics();
    headSlot = headAt ? headAt : g.rows.size() - 1;
    head = g.blockAt(headSlot);
    finalizedSlot = g.rows[headSlot].finalizedEpoch * SLOTS_PER_EPOCH;
    const Slot eraEnd = layout == Layout::eraFiles
                            ? std::min(kEraPart, finalizedSlot / SLOTS_PER_HISTORICAL_ROOT * SLOTS_PER_HISTORICAL_ROOT)
                            : 0;
    finalized = g.blockAt(finalizedSlot);
    genesis = BlockId{0, g.rows[0].blockRoot};
    EXPECT_EQ(finalized.root, g.rows[headSlot].finalizedRoot);
    for (const auto& [slot, blk] : g.blocks) {
      if (slot > head.slot) break;
      withBlck(blk, [&](const auto& b) {
        if (slot >= eraEnd) putBlockOf(b);
        putBeaconBlockSummary(*db, b.root, toBeaconBlockSummary(b.message));
      });
      if (slot <= finalized.slot && slot >= eraEnd) putFinalizedBlock(*db, slot, g.rows[slot].blockRoot);
    }
    for (Slot s = 0; s <= finalizedSlot; s += 64)
      if (s == 0 || periodStates) storeState(*g.state(s), g.blockAt(s).root);

    dag->db = db.db.get();
    dag->cfg = g.cfg;
    dag->genesis = results::ok(genesis);
    dag->tail = genesis;
    dag->forkDigests = ForkDigests::init(g.cfg, g.genesisValidatorsRoot);
    dag->updateFlags = UpdateFlag::skipBlsValidation;
    BlockRefPtr ref = dagtest::addBlockRef(*dag, finalized, nullptr);
    const BlockRefPtr finalizedRef = ref;
    for (const auto& [slot, blk] : g.blocks)
      if (slot > finalized.slot && slot <= head.slot)
        ref = dagtest::addBlockRef(*dag, BlockId{slot, g.rows[slot].blockRoot}, ref);
    dag->head = ref;
    dag->finalizedHead = BlockSlot{finalizedRef, finalizedSlot};
    // The head state and its sync committees, as a loaded DAG holds them:
    // replays in the head's period take the committees from here.
    auto state = g.state(finalizedSlot / 64 * 64);
    StateCache cache;
    ForkedEpochInfo info;
    for (Slot s = getStateSlot(*state) + 1; s <= headSlot; ++s) {
      EXPECT_TRUE(process_slots(g.cfg, *state, s, cache, info, {}).isOk());
      if (g.rows[s].proposed) {
        EXPECT_TRUE(g.apply(*state, s, cache));
      }
    }
    EXPECT_EQ(contentRoot(*state), g.rows[headSlot].stateRoot);
    assignState(dag->headState, *state);
    withState(dag->headState, [&](auto& h) {
      if constexpr (stateFork<std::remove_cvref_t<decltype(h.data)>> >= ConsensusFork::altair)
        dag->headSyncCommittees = get_sync_committee_cache(h.data, cache);
    });
    if (eraEnd > 0) writeEraFiles(eraEnd);

    dag->lcDataStore.db = std::shared_ptr<LightClientDataDB>(initLightClientDataDB(db->db).expect("lc db"));
    dag->lcDataStore.serve = true;
    dag->lcDataStore.importMode = LightClientDataImportMode::OnDemand;
    dag->lcDataStore.maxPeriods = 100;
  }
  // The eras before `end` in era files named by the head state's history,
  // their block roots in the front-fill list.
  void writeEraFiles(Slot end) {
    dag->era = EraDB{g.cfg.CONFIG_NAME, db.dir.string(), g.genesisValidatorsRoot, {}};
    // Up to the first block of the finalized index.
    Slot firstIndexed = end;
    while (!g.rows[firstIndexed].proposed) ++firstIndexed;
    dag->frontfillBlocks.assign(firstIndexed, Eth2Digest{});
    std::ostringstream json;
    json << R"({"dir":")" << db.dir.string() << R"(","config":")" << g.cfg.CONFIG_NAME << R"(","eras":[)";
    for (uint64_t era = 1; era * SLOTS_PER_HISTORICAL_ROOT <= end; ++era) {
      const auto root = eraRoot(dag->era, headHistoricalRoots(*dag), headHistoricalSummaries(*dag), era);
      ASSERT_TRUE(root) << era;
      json << (era > 1 ? "," : "") << R"({"era":)" << era << R"(,"root":")"
           << svptest::toHex(Bytes(root->data.begin(), root->data.end())) << R"(","blocks":[)";
      const char* sep = "";
      for (Slot s = (era - 1) * SLOTS_PER_HISTORICAL_ROOT; s < era * SLOTS_PER_HISTORICAL_ROOT; ++s) {
        if (!g.rows[s].proposed) continue;
        dag->frontfillBlocks[s] = g.rows[s].blockRoot;
        withBlck(g.blocks.at(s), [&](const auto& b) {
          json << sep << "[" << s << R"(,")" << toString(g.forkAt(s)) << R"(",")" << svptest::toHex(ssz::encode(b))
               << R"("])";
        });
        sep = ",";
      }
      json << "]}";
    }
    json << "]}";
    const auto r = svptest::runNode("era_writer.mjs", {}, json.str());
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  template <class B>
  void putBlockOf(const B& b) {
    withChainFork(g.forkAt(b.message.slot), [&](auto f) {
      constexpr ConsensusFork F = decltype(f)::value;
      if constexpr (std::is_same_v<B, BlockOf<F>>) putBlock<F>(*db, b);
      else ADD_FAILURE() << "block of another fork at " << b.message.slot;
    });
  }
  void storeState(const ForkedHashedBeaconState& s, const Eth2Digest& blockRoot) {
    withState(s, [&](const auto& h) {
      putState(*db, h.root, h.data);
      putStateRoot(*db, blockRoot, h.data.slot, h.root);
    });
  }
  BlockSlotId at(Slot slot) const { return BlockSlotId{g.blockAt(slot), slot}; }
};

TEST(MinimalChain, GeneratedAsAsked) {
  const Generated& g = loaded();
  // The forks in force, and the slots the DAG rows below lean on.
  EXPECT_EQ(g.forkAt(23), ConsensusFork::altair);
  EXPECT_EQ(g.forkAt(24), ConsensusFork::bellatrix);
  EXPECT_EQ(g.forkAt(96), ConsensusFork::capella);
  EXPECT_TRUE(g.rows[24].proposed);   // the first bellatrix block at the fork slot
  EXPECT_FALSE(g.rows[96].proposed);  // the capella upgrade through an empty slot
  EXPECT_FALSE(g.rows[64].proposed);  // a period starts on an empty slot
  std::map<uint64_t, int> counts;
  for (const Row& r : g.rows)
    if (r.proposed && r.slot > 0) ++counts[r.participants];
  for (uint64_t n : {0u, 12u, 24u, 32u}) EXPECT_GT(counts[n], 5) << n << " participants";
  // Finality follows the chain except in the stretch.
  EXPECT_EQ(g.rows[g.stretchFrom * SLOTS_PER_EPOCH].finalizedEpoch,
            g.rows[(g.stretchTo + 1) * SLOTS_PER_EPOCH].finalizedEpoch);
  EXPECT_GT(g.rows.back().finalizedEpoch, g.stretchTo + 8);
}

// Our own state transition from genesis gives the oracle's state root
// after every slot: the forks, the empty slots, the stretch.
TEST(MinimalChain, OurTransitionFromGenesis) {
  const Generated& g = loaded();
  auto state = g.state(0);
  StateCache cache;
  ForkedEpochInfo info;
  for (Slot slot = 1; slot < g.rows.size(); ++slot) {
    auto slots = process_slots(g.cfg, *state, slot, cache, info, {});
    ASSERT_TRUE(slots.isOk()) << slot << ": " << slots.error();
    if (g.rows[slot].proposed) {
      ASSERT_TRUE(g.apply(*state, slot, cache));
    }
    ASSERT_EQ(contentRoot(*state), g.rows[slot].stateRoot) << slot;
  }
}

TEST(MinimalChain, BlockIdsAtEverySlot) {
  // Head at the end, with the oldest eras in era files or in the database,
  // and head inside the stretch (finalized block far back, 48 slots of
  // blocks in memory).
  for (const auto& [headAt, layout] : {std::pair{Slot{0}, Layout::eraFiles}, std::pair{Slot{0}, Layout::database},
                                       std::pair{Slot{232}, Layout::database}}) {
    ChainDb c(headAt, layout);
    const Generated& g = c.g;
    SCOPED_TRACE("head at " + std::to_string(c.headSlot) + (layout == Layout::eraFiles ? ", era files" : ""));
    if (layout == Layout::eraFiles) {
      // The era part's blocks come from the era files, checked against the
      // root asked for.
      for (const Slot s : {Slot{0}, Slot{1}, Slot{63}, Slot{65}, Slot{127}}) {
        if (!g.rows[s].proposed) continue;
        const BlockId bid{s, g.rows[s].blockRoot};
        const auto b = getForkedBlock(*c.dag, bid);
        ASSERT_TRUE(b) << s;
        EXPECT_EQ(b.value().kind(), g.forkAt(s)) << s;
        withBlck(b.value(), [&](const auto& blk) { EXPECT_EQ(blk.root, bid.root) << s; });
        BlockId other = bid;
        other.root.data[0] ^= 1;
        EXPECT_FALSE(getForkedBlock(*c.dag, other)) << s;
      }
    }
    // Every slot: through the head state's 64-slot window, the in-memory
    // blocks and the finalized index; then the index alone.
    for (int pass = 0; pass < 2; ++pass) {
      for (Slot s = 0; s <= c.headSlot; ++s) {
        ASSERT_EQ(getBlockIdAtSlot(*c.dag, s), results::ok(c.at(s))) << s << (pass ? " (index)" : " (head state)");
      }
      c.dag->headState.states.emplace<0>();
    }

    // atSlot: every block at its own slot and a few later ones, and one slot
    // before it (the canonical block there); a root of no block gives
    // nothing, and so does a finalized block named at another slot (an
    // in-memory block is found by its root alone).
    for (const auto& [slot, blk] : g.blocks) {
      if (slot > c.headSlot) break;
      const BlockId bid{slot, g.rows[slot].blockRoot};
      for (const Slot later : {slot, slot + 1, slot + 9, c.headSlot}) {
        if (later <= c.headSlot) {
          EXPECT_EQ(atSlot(*c.dag, bid, later), results::ok(BlockSlotId{bid, later})) << slot;
        }
      }
      BlockId other = bid;
      other.root.data[5] ^= 1;
      EXPECT_FALSE(atSlot(*c.dag, other, c.headSlot)) << slot;
      if (slot == 0) continue;
      EXPECT_EQ(atSlot(*c.dag, bid, slot - 1), results::ok(c.at(slot - 1))) << slot;
      EXPECT_EQ(atSlot(*c.dag, BlockId{slot - 1, bid.root}, c.headSlot).isSome(), slot - 1 > c.finalizedSlot) << slot;
    }

    // Walking back from the head passes every slot and every block down to
    // genesis; the step before a block is its parent at the same slot.
    std::vector<Slot> proposals;
    results::Opt<BlockSlotId> at = results::ok(atSlot(c.head));
    BlockSlotId last{};
    while (at) {
      last = at.value();
      if (last.slot == last.bid.slot) {
        proposals.push_back(last.slot);
        if (last.slot > 0) {
          const auto before = parentOrSlot(*c.dag, last);
          ASSERT_TRUE(before);
          EXPECT_EQ(before.value(), (BlockSlotId{g.blockAt(last.slot - 1), last.slot})) << last.slot;
        }
      }
      at = parentOrSlot(*c.dag, last);
    }
    EXPECT_EQ(last, c.at(0));
    std::vector<Slot> want;
    for (const auto& [slot, blk] : g.blocks)
      if (slot <= c.head.slot) want.insert(want.begin(), slot);
    EXPECT_EQ(proposals, want);
  }
}

TEST(MinimalChain, ReplayToRandomSlotsGivesTheOracleRoots) {
  ChainDb c;
  const Generated& g = c.g;
  // The fork slots, a period start on an empty slot, the stretch, the head's
  // neighbours, and a seeded spread of the rest.
  std::vector<Slot> slots = {1, 23, 24, 25, 64, 65, 95, 96, 97, 200, 250, 253, c.headSlot - 3};
  uint64_t x = 65;
  for (int k = 0; k < 24; ++k) slots.push_back((x = x * 6364136223846793005u + 1442695040888963407u) % c.headSlot);
  auto state = std::make_unique<ForkedHashedBeaconState>();
  for (const Slot s : slots) {
    StateCache cache;
    ASSERT_TRUE(updateState(*c.dag, *state, c.at(s), cache, c.dag->updateFlags)) << s;
    EXPECT_EQ(contentRoot(*state), g.rows[s].stateRoot) << s;
    EXPECT_EQ(getStateSlot(*state), s);
  }

  // Far from every in-memory state: the in-memory search gives up after 64
  // blocks and the database search starts from the stored period start.
  strelko::updateLogLevel("DEBUG");
  StateCache cache;
  state = std::make_unique<ForkedHashedBeaconState>();
  std::string log = logOf([&] { ASSERT_TRUE(updateState(*c.dag, *state, c.at(190), cache, c.dag->updateFlags)); });
  EXPECT_NE(log.find("UpdateStateData cache miss"), std::string::npos) << log;
  EXPECT_NE(log.find("found=false"), std::string::npos) << log;
  EXPECT_EQ(contentRoot(*state), g.rows[190].stateRoot);
  // Within 64 blocks of the caller's own state: found in memory.
  log = logOf([&] { ASSERT_TRUE(updateState(*c.dag, *state, c.at(240), cache, c.dag->updateFlags)); });
  EXPECT_EQ(log.find("UpdateStateData cache miss"), std::string::npos) << log;
  EXPECT_NE(log.find("found=true"), std::string::npos) << log;
  EXPECT_EQ(contentRoot(*state), g.rows[240].stateRoot);
}

TEST(MinimalChain, ReplayFromGenesisThroughEraBlocks) {
  // Without the period-start states a target far from genesis still
  // replays, from the genesis state through every block, the oldest ones
  // out of era files.
  const Generated& g = loaded();
  ChainDb bare(100, Layout::eraFiles, false);
  strelko::updateLogLevel("DEBUG");
  auto s2 = std::make_unique<ForkedHashedBeaconState>();
  StateCache c2;
  const std::string log =
      logOf([&] { ASSERT_TRUE(updateState(*bare.dag, *s2, bare.at(99), c2, bare.dag->updateFlags)); });
  EXPECT_NE(log.find("ancestorStateRoot=" + shortLog(g.rows[0].stateRoot)), std::string::npos) << log;
  EXPECT_EQ(contentRoot(*s2), g.rows[99].stateRoot);

  // The in-memory search collects at most 64 blocks: a caller's state 70
  // blocks back is reached by the database search after the cache-miss
  // line, one 60 blocks back by the in-memory search.
  std::vector<Slot> blockSlots;
  for (const auto& [slot, blk] : g.blocks)
    if (slot > 0 && slot <= 100) blockSlots.push_back(slot);
  for (const size_t n : {size_t{60}, size_t{70}}) {
    ASSERT_LT(n, blockSlots.size());
    const Slot from = blockSlots[0], to = blockSlots[n];
    auto s = std::make_unique<ForkedHashedBeaconState>();
    StateCache cache;
    ASSERT_TRUE(updateState(*bare.dag, *s, bare.at(from), cache, bare.dag->updateFlags));
    const std::string line =
        logOf([&] { ASSERT_TRUE(updateState(*bare.dag, *s, bare.at(to), cache, bare.dag->updateFlags)); });
    EXPECT_EQ(line.find("UpdateStateData cache miss") != std::string::npos, n > 64) << n << line;
    EXPECT_NE(line.find(n > 64 ? "found=false" : "found=true"), std::string::npos) << n << line;
    EXPECT_NE(line.find("blocks=" + std::to_string(n)), std::string::npos) << n << line;
    EXPECT_EQ(contentRoot(*s), g.rows[to].stateRoot) << n;
  }
}

// A block stored but unknown to the DAG (after its head): the replay finds
// no parent in memory or in the index and searches the stored states of
// its parent by the block's summary.
TEST(MinimalChain, ParentStateSearchForABlockPastTheHead) {
  const Generated& g = loaded();
  ChainDb c(224, Layout::database);
  const Slot s = 225;
  ASSERT_TRUE(g.rows[s].proposed && g.rows[s - 1].proposed);
  withBlck(g.blocks.at(s), [&](const auto& b) {
    c.putBlockOf(b);
    putBeaconBlockSummary(*c.db, b.root, toBeaconBlockSummary(b.message));
  });
  const BlockSlotId target{BlockId{s, g.rows[s].blockRoot}, s};
  strelko::updateLogLevel("DEBUG");
  auto state = std::make_unique<ForkedHashedBeaconState>();
  StateCache cache;
  // No state of the parent stored: pruned, without a finalized slot named.
  std::string log = logOf([&] { EXPECT_FALSE(updateState(*c.dag, *state, target, cache, c.dag->updateFlags)); });
  EXPECT_NE(log.find("Request for pruned historical state"), std::string::npos) << log;
  EXPECT_EQ(log.find("finalized="), std::string::npos) << log;
  // The parent's state stored at the parent's slot: found, the block
  // applied on it.
  c.storeState(*g.state(224), g.rows[224].blockRoot);
  state = std::make_unique<ForkedHashedBeaconState>();
  log = logOf([&] { EXPECT_TRUE(updateState(*c.dag, *state, target, cache, c.dag->updateFlags)); });
  EXPECT_NE(log.find("blocks=1"), std::string::npos) << log;
  EXPECT_EQ(contentRoot(*state), g.rows[s].stateRoot);
}

// The DAG's epoch caches seed the state caches of replays exactly where
// their keys, placed with atSlot on the replayed block's chain, say: a
// shuffling or head committee planted wrong under the canonical key
// changes the replayed state; under another root, or for a block of
// another period, it changes nothing.
TEST(MinimalChain, EpochCachesSeedReplaysWhereTheirKeysSay) {
  ChainDb c;
  const Generated& g = c.g;
  // Whether a replay to the slot gives the oracle's state (a wrong cache
  // may also make a later block fail).
  const auto asOracle = [&](Slot slot, StateCache& cache) {
    auto state = std::make_unique<ForkedHashedBeaconState>();
    return updateState(*c.dag, *state, c.at(slot), cache, c.dag->updateFlags) &&
           contentRoot(*state) == g.rows[slot].stateRoot;
  };
  const auto replaysAsOracle = [&](Slot slot) {
    StateCache cache;
    return asOracle(slot, cache);
  };
  // The first epoch of the stretch, where half of each committee attests
  // (the shuffling decides who), from the stored state at its start: a
  // replay takes from the DAG only what its state cache lacks, and an
  // epoch transition computes the next epoch's shuffling itself.
  const Epoch e = g.stretchFrom;
  ASSERT_EQ(e * SLOTS_PER_EPOCH % 64, 0u);
  const Slot target = g.blockSlotOf(e * SLOTS_PER_EPOCH + SLOTS_PER_EPOCH - 1);
  StateCache fresh;
  ASSERT_TRUE(asOracle(target, fresh));
  ASSERT_TRUE(fresh.shuffled_active_validator_indices.contains(e));
  const std::vector<ValidatorIndex> order = fresh.shuffled_active_validator_indices.at(e);
  const std::vector<ValidatorIndex> reversed(order.rbegin(), order.rend());
  const BlockId dependentBlock = g.blockAt((e - 1) * SLOTS_PER_EPOCH - 1);
  const Eth2Digest dependent = dependentBlock.root;
  const auto shuffling = [&](const std::vector<ValidatorIndex>& indices, const Eth2Digest& root) {
    auto r = std::make_shared<ShufflingRefObj>();
    r->epoch = e;
    r->attester_dependent_root = root;
    r->shuffled_active_validator_indices = indices;
    return r;
  };
  const Eth2Digest elsewhere = g.blockAt(dependentBlock.slot - 1).root;
  struct Row {
    const char* what;
    std::vector<ValidatorIndex> indices;
    Eth2Digest root;
    bool changes;
  };
  for (const Row& r : {Row{"the true shuffling", order, dependent, false},
                       Row{"another shuffling under another root", reversed, elsewhere, false},
                       Row{"another shuffling under the canonical root", reversed, dependent, true}}) {
    c.dag->shufflingRefs = {};
    c.dag->shufflingRefs.put(shuffling(r.indices, r.root));
    EXPECT_EQ(replaysAsOracle(target), !r.changes) << r.what;
  }

  // The same through an epoch record keyed on the block before the epoch:
  // used, and not copied into the shufflings, the epoch being finalized.
  c.dag->shufflingRefs = {};
  auto ref = std::make_shared<EpochRefObj>();
  ref->key = EpochKey{e, g.blockAt(e * SLOTS_PER_EPOCH - 1)};
  for (Slot i = 0; i < SLOTS_PER_EPOCH; ++i)
    ref->beacon_proposers[i] = fresh.beacon_proposer_indices.at(e * SLOTS_PER_EPOCH + i);
  ref->total_active_balance = fresh.total_active_balance.at(e);
  ref->shufflingRef = shuffling(reversed, dependent);
  c.dag->epochRefs.put(ref);
  EXPECT_FALSE(replaysAsOracle(target));
  EXPECT_EQ(c.dag->shufflingRefs.find([](const ShufflingRef& s) { return s != nullptr; }), nullptr);
  ref->shufflingRef = shuffling(order, dependent);
  EXPECT_TRUE(replaysAsOracle(target));

  // The head's sync committees, rotated by one seat: blocks of the head's
  // period reward other validators; an earlier period's do not use them.
  const Slot inHeadPeriod = g.blockSlotOf(c.headSlot - 2), earlier = g.blockSlotOf(5 * 64 - 3);
  ASSERT_EQ(inHeadPeriod / 64, c.headSlot / 64);
  std::rotate(c.dag->headSyncCommittees.current_sync_committee.begin(),
              c.dag->headSyncCommittees.current_sync_committee.begin() + 1,
              c.dag->headSyncCommittees.current_sync_committee.end());
  strelko::updateLogLevel("ERROR");  // the warning of the block that no longer applies
  EXPECT_FALSE(replaysAsOracle(inHeadPeriod));
  EXPECT_TRUE(replaysAsOracle(earlier));
}

}  // namespace
}  // namespace beacon_chain

namespace beacon_chain {
namespace {

// The ranking of the best update of a period, computed from the oracle's
// own view of the chain (participants per block, finalized checkpoint per
// state).
struct Best {
  Slot signature = 0, attested = 0, finalized = 0;  // block slots
  bool finalizedInWindow = false;
  Slot firstFullBlock = 0;  // the earliest block of the window with the most participants
};

// Among the blocks up to `high` whose parent lies at or after `from`, the
// earliest one with the most (at least one) participants.
std::optional<Slot> mostParticipants(const Generated& g, Slot from, Slot high) {
  std::optional<Slot> best;
  uint64_t most = 0;
  for (const auto& [slot, blk] : g.blocks) {
    if (slot == 0 || slot > high || g.blockSlotOf(slot - 1) < from) continue;
    if (g.rows[slot].participants > most) most = g.rows[slot].participants, best = slot;
  }
  return best;
}

Best expectedBest(const ChainDb& c, SyncCommitteePeriod period) {
  const Generated& g = c.g;
  const Slot low = period * 64, high = g.blockSlotOf(std::min<Slot>(c.finalized.slot, low + 63));
  const auto first = mostParticipants(g, low, high);
  EXPECT_TRUE(first) << period;
  Best b;
  b.firstFullBlock = first.value_or(0);
  std::optional<Slot> fallback;
  for (std::optional<Slot> cand = first; cand; cand = mostParticipants(g, *cand, high)) {
    const Slot attested = g.blockSlotOf(*cand - 1);
    const Slot fin = g.blockSlotOf(g.rows[attested].finalizedEpoch * SLOTS_PER_EPOCH);
    if (fin >= low) return {*cand, attested, fin, true, b.firstFullBlock};
    if (cand == first) fallback = fin;
  }
  return {b.firstFullBlock, g.blockSlotOf(b.firstFullBlock - 1), fallback.value_or(0), false, b.firstFullBlock};
}

TEST(MinimalChain, BestUpdatesAndBootstrapsSyncOurLightClient) {
  ChainDb c;
  const Generated& g = c.g;
  const SyncCommitteePeriod lastFinalized = c.finalized.slot / 64;
  ASSERT_EQ(lastFinalized, 5u);
  std::vector<ForkedLightClientUpdate> best;
  for (SyncCommitteePeriod p = 0; p < lastFinalized; ++p) {
    SCOPED_TRACE("period " + std::to_string(p));
    best.push_back(getLightClientUpdateForPeriod(*c.dag, p));
    const Best want = expectedBest(c, p);
    // Data before Capella comes as Altair data, later as Capella data.
    EXPECT_EQ(best.back().kind(), g.forkAt(want.attested) >= ConsensusFork::capella ? LCF::Capella : LCF::Altair);
    best.back().visit(
        [&](auto, const auto& u) {
          EXPECT_EQ(u.signature_slot, want.signature);
          EXPECT_EQ(ssz::bitseqs::countOnes(u.sync_aggregate.sync_committee_bits), g.rows[want.signature].participants);
          EXPECT_EQ(ssz::hashTreeRoot(u.attested_header.beacon), g.rows[want.attested].blockRoot);
          EXPECT_EQ(u.attested_header.beacon.state_root, g.rows[want.attested].stateRoot);
          if (want.finalized == 0) {
            // Finalized at the genesis epoch: no header, the zero root proven.
            EXPECT_EQ(u.finalized_header, decltype(u.finalized_header){});
            EXPECT_FALSE(isZeroBranch(u.finality_branch));
          } else {
            EXPECT_EQ(ssz::hashTreeRoot(u.finalized_header.beacon), g.rows[want.attested].finalizedRoot);
            EXPECT_EQ(u.finalized_header.beacon.slot, want.finalized);
          }
        },
        [] { ADD_FAILURE() << "no update"; });
    EXPECT_TRUE(want.finalizedInWindow);
  }
  // The rows the chain shows. Period 0 is signed by the first block
  // with every participant, its attested state finalized at genesis.
  // In the others the earliest such block still has its finalized block
  // before the period: a later one is preferred. In period 3 that is
  // only after the stretch, whose blocks all finalize nothing new.
  EXPECT_EQ(expectedBest(c, 0).signature, expectedBest(c, 0).firstFullBlock);
  EXPECT_EQ(expectedBest(c, 0).finalized, 0u);
  for (SyncCommitteePeriod p = 1; p < lastFinalized; ++p)
    EXPECT_GT(expectedBest(c, p).signature, expectedBest(c, p).firstFullBlock) << p;
  EXPECT_GT(expectedBest(c, 3).signature, (g.stretchTo + 1) * SLOTS_PER_EPOCH);
  // Two blocks with the same count: the earlier signs.
  for (SyncCommitteePeriod p = 0; p < lastFinalized; ++p) {
    const Best want = expectedBest(c, p);
    const auto later = mostParticipants(g, want.signature, c.finalized.slot);
    ASSERT_TRUE(later);
    EXPECT_EQ(g.rows[*later].participants, g.rows[want.signature].participants) << p;
  }
  // The finalized head's own period is not served yet.
  EXPECT_EQ(getLightClientUpdateForPeriod(*c.dag, lastFinalized).kind(), LCF::None);

  // A bootstrap at the first block of every period; ours starts at period 0
  // and follows the best updates to the end, and so does the checker of
  // tests/interop/p2p/lc_client.mjs (lines for tests/interop/p2p/lc_verify.mjs).
  ForkedLightClientStore store;
  std::string checks;
  const auto checkLine = [&](const char* request, LCF kind, const Bytes& bytes) {
    checks += std::string("{\"request\":\"") + request + "\",\"fork\":\"" +
              (kind == LCF::Altair ? "altair" : "capella") + "\",\"ssz\":\"" + svptest::toHex(bytes) + "\"}\n";
  };
  for (SyncCommitteePeriod p = 0; p <= lastFinalized; ++p) {
    const BlockId bid = g.blockAt(p * 64 + (g.rows[p * 64].proposed ? 0 : 1));
    const ForkedLightClientBootstrap bs = getLightClientBootstrap(*c.dag, bid.root);
    ASSERT_NE(bs.kind(), LCF::None) << p;
    bs.visit(
        [&](auto k, const auto& b) {
          constexpr LCF K = decltype(k)::value;
          EXPECT_EQ(b.header.beacon.state_root, g.rows[bid.slot].stateRoot) << p;
          auto started = initialize_light_client_store<K>(bid.root, b, g.cfg);
          ASSERT_TRUE(started.isOk()) << p;
          checkLine("bootstrap", K, ssz::encode(b));
          if (p == 0) store = ForkedLightClientStore::of<K>(std::move(started.value()));
        },
        [] {});
  }
  for (const ForkedLightClientUpdate& f : best) {
    migrateToDataFork(store, f.kind(), g.cfg);
    f.visit(
        [&](auto k, const auto& u) {
          constexpr LCF K = decltype(k)::value;
          checkLine("range", K, ssz::encode(u));
          auto& s = store.data<K>();
          const auto r = process_light_client_update<K>(s, u, u.signature_slot, g.cfg, g.genesisValidatorsRoot);
          ASSERT_TRUE(r.isOk()) << u.signature_slot << ": " << toString(r.error());
          EXPECT_EQ(s.optimistic_header, u.attested_header);
          if (u.finalized_header.beacon.slot > 0) {
            EXPECT_EQ(s.finalized_header, u.finalized_header);
          }
          // One participant less: the signature no longer holds.
          auto forged = u;
          for (auto& byte : forged.sync_aggregate.sync_committee_bits.bytes)
            if (byte) {
              byte &= uint8_t(byte - 1);
              break;
            }
          EXPECT_FALSE((
              validate_light_client_update<K>(s, forged, u.signature_slot + 1, g.cfg, g.genesisValidatorsRoot).isOk()));
        },
        [] {});
  }
  store.visit([&](auto, const auto& s) { EXPECT_EQ(s.finalized_header.beacon.slot / 64, lastFinalized - 1); }, [] {});
  // The last update once more with its finalized header one proposer off.
  best.back().visit(
      [&](auto k, const auto& u) {
        auto forged = u;
        forged.finalized_header.beacon.proposer_index += 1;
        checkLine("range", decltype(k)::value, ssz::encode(forged));
      },
      [] {});
  const auto r = svptest::runNode(
      "p2p/lc_verify.mjs",
      {"--gvr", svptest::toHex(Bytes(g.genesisValidatorsRoot.data.begin(), g.genesisValidatorsRoot.data.end())),
       "--fork-epochs", R"({"altair":0,"bellatrix":3,"capella":12})"},
      checks);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<nlohmann::json> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(nlohmann::json::parse(line));
  const size_t bootstraps = lastFinalized + 1;
  ASSERT_EQ(answers.size(), bootstraps + best.size() + 1) << r.out;
  for (size_t i = 0; i < bootstraps; ++i) {
    const nlohmann::json& v = answers[i]["verified"];
    EXPECT_EQ(v["committeeBranch"], true) << v;
    if (answers[i]["fork"] == "capella") {
      EXPECT_EQ(v["executionBranch"], true) << v;
    }
  }
  for (size_t i = 0; i < best.size(); ++i) {
    const nlohmann::json& v = answers[bootstraps + i]["verified"];
    EXPECT_EQ(
        answers[bootstraps + i]["slot"],
        g.blockSlotOf(best[i].visit([](auto, const auto& u) { return u.signature_slot; }, [] { return Slot{1}; }) - 1));
    for (const char* field : {"nextCommitteeBranch", "finalityBranch", "signature"})
      EXPECT_EQ(v[field], true) << field << " " << v;
    if (best[i].kind() == LCF::Capella) {
      EXPECT_EQ(v["attestedExecutionBranch"], true) << v;
      EXPECT_EQ(v["finalizedExecutionBranch"], true) << v;
    }
  }
  EXPECT_EQ(answers.back()["verified"]["finalityBranch"], false) << answers.back();
  EXPECT_EQ(answers.back()["verified"]["signature"], true) << answers.back();

  // Refusals.
  strelko::updateLogLevel("DEBUG");
  const auto refused = [&](const Eth2Digest& root, const std::string& text) {
    const std::string log = logOf([&] { EXPECT_EQ(getLightClientBootstrap(*c.dag, root).kind(), LCF::None); });
    EXPECT_NE(log.find(text), std::string::npos) << log;
  };
  refused(Eth2Digest{{7}}, "LC bootstrap unavailable: Block not found");
  refused(c.head.root, "LC bootstrap unavailable: Not finalized");
  // In a mode that computes nothing, a block whose branch was never stored.
  c.dag->lcDataStore.importMode = LightClientDataImportMode::Full;
  refused(g.blockAt(200).root, "LC bootstrap unavailable: Committee branch not cached");
}

// A network that never reaches Altair: its finalized genesis block has no
// light-client form.
TEST(MinimalChain, BootstrapOfAPhase0Block) {
  dbtest::TempDb db;
  auto dag = std::make_unique<ChainDAGRef>();
  dag->db = db.db.get();
  dag->cfg = loaded().cfg;
  dag->cfg.ALTAIR_FORK_EPOCH = dag->cfg.BELLATRIX_FORK_EPOCH = dag->cfg.CAPELLA_FORK_EPOCH = FAR_FUTURE_EPOCH;
  dag->lcDataStore.db = std::shared_ptr<LightClientDataDB>(initLightClientDataDB(db->db).expect("lc db"));
  dag->lcDataStore.serve = true;
  BlockOf<ConsensusFork::phase0> b;
  b.message.state_root.data[0] = 1;
  b.root = ssz::hashTreeRoot(b.message);
  putBlock<ConsensusFork::phase0>(*db, b);
  putBeaconBlockSummary(*db, b.root, toBeaconBlockSummary(b.message));
  putFinalizedBlock(*db, 0, b.root);
  const BlockId genesis{0, b.root};
  dag->genesis = results::ok(genesis);
  dag->tail = genesis;
  dag->head = dagtest::addBlockRef(*dag, genesis, nullptr);
  dag->finalizedHead = BlockSlot{dag->head, 0};
  strelko::updateLogLevel("DEBUG");
  const std::string log = logOf([&] { EXPECT_EQ(getLightClientBootstrap(*dag, b.root).kind(), LCF::None); });
  EXPECT_NE(log.find("LC bootstrap unavailable: Block before Altair"), std::string::npos) << log;
}

}  // namespace
}  // namespace beacon_chain

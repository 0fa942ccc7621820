// The light-client processor against chains built by an independent stack
// (@lodestar/types, @chainsafe/persistent-merkle-tree, @chainsafe/blst):
// a valid chain from altair to electra across four periods, and tampered
// copies of single steps; a signature slot at a fork's first slot (signed
// under the previous fork's version) and a fulu-era update. After every step the verdict and the store's
// headers, committee state and data fork must be the generator's, and an
// accepted step must report as changed exactly the headers whose block moved.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "beacon_chain/light_client/light_client_processor.hpp"
#include "beacon_chain/networking/network_metadata.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace beacon_chain {
namespace {

// The copy runs for the length of the input, so the hex must decode to no more bytes than a digest
// holds.
Eth2Digest digestOf(const std::string& hex) {
  Eth2Digest d;
  auto b = svptest::fromHex(hex);
  std::copy(b.begin(), b.end(), d.data.begin());
  return d;
}

// Names are matched exactly and in lower case; anything else, "fulu" included, gives None.
LCF dataForkNamed(const std::string& name) {
  if (name == "altair") return LCF::Altair;
  if (name == "capella") return LCF::Capella;
  if (name == "deneb") return LCF::Deneb;
  if (name == "electra") return LCF::Electra;
  return LCF::None;
}

template <class Forked>
Forked decodeForked(const std::string& fork, const std::string& hex) {
  const auto bytes = svptest::fromHex(hex);
  Forked out;
  // The fork name is known at run time but the payload type must be known at compile time. The
  // callback receives the fork as a constant type, so "deneb" decodes the bytes as
  // Payload<LCF::Deneb> and stores them under that kind.
  withLcDataFork(dataForkNamed(fork), [&](auto k) {
    constexpr LCF K = decltype(k)::value;
    out.template emplace<K>(ssz_serialization::decode<typename Forked::template Payload<K>>(bytes));
  });
  return out;
}

std::string verdictText(const LcVerdict& r) { return r ? "ok" : std::string(toString(r.error())); }

// Holds copies rather than references, so a summary taken before a step still shows the old state
// after it. Headers are identified by beacon block root, which leaves their execution part out of
// the comparison.
struct StoreSummary {
  std::string kind;
  Slot finalizedSlot = 0, optimisticSlot = 0;
  std::string finalizedRoot, optimisticRoot;
  bool nextKnown = false;
  bool operator==(const StoreSummary&) const = default;
};
// GoogleTest prints both summaries through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& o, const StoreSummary& s) {
  return o << s.kind << " finalized " << s.finalizedSlot << " " << s.finalizedRoot << " optimistic " << s.optimisticSlot
           << " " << s.optimisticRoot << " next " << s.nextKnown;
}

std::string rootHex(const ssz_serialization::BeaconBlockHeader& h) {
  const Eth2Digest r = ssz_serialization::hashTreeRoot(h);
  return svptest::toHex(std::vector<uint8_t>(r.data.begin(), r.data.end()));
}

StoreSummary summaryOf(const ForkedLightClientStore& store) {
  StoreSummary out;
  // The second callback does nothing, so a store without data yields the default summary: empty
  // kind, zero slots, empty roots.
  store.visit(
      [&](auto k, const auto& s) {
        std::string name(toString(decltype(k)::value));
        // Lower case matches the generator's fork names. The cast to unsigned char is needed
        // because std::tolower is undefined for negative values other than EOF.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.kind = name;
        out.finalizedSlot = s.finalized_header.beacon.slot;
        out.optimisticSlot = s.optimistic_header.beacon.slot;
        out.finalizedRoot = rootHex(s.finalized_header.beacon);
        out.optimisticRoot = rootHex(s.optimistic_header.beacon);
        // An all-zero next committee is how the store says that it does not know one yet.
        out.nextKnown = !isZero(s.next_sync_committee);
      },
      [] {});
  return out;
}

// Roots are compared as text, so the generator must write them exactly as toHex does.
StoreSummary expectedSummary(const nlohmann::json& j) {
  StoreSummary s;
  s.kind = j["kind"];
  s.finalizedSlot = j["finalizedSlot"];
  s.optimisticSlot = j["optimisticSlot"];
  s.finalizedRoot = j["finalizedRoot"];
  s.optimisticRoot = j["optimisticRoot"];
  s.nextKnown = j["nextKnown"];
  return s;
}

TEST(LightClientInterop, GeneratedChainsAndTamperedStepsGiveTheGeneratorsVerdicts) {
  const auto res = svptest::runNode("lc_chain_gen.mjs", {"3"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  const auto doc = nlohmann::json::parse(res.out);
  ASSERT_GE(doc["cases"].size(), 15u);

  RuntimeConfig cfg = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  // The processor must follow the generator's fork schedule, because the fork at a slot decides
  // the signing domain. Bellatrix shares altair's epoch, and the forks after fulu are put out of
  // reach.
  cfg.ALTAIR_FORK_EPOCH = doc["config"]["epochs"]["altair"];
  cfg.BELLATRIX_FORK_EPOCH = cfg.ALTAIR_FORK_EPOCH;
  cfg.CAPELLA_FORK_EPOCH = doc["config"]["epochs"]["capella"];
  cfg.DENEB_FORK_EPOCH = doc["config"]["epochs"]["deneb"];
  cfg.ELECTRA_FORK_EPOCH = doc["config"]["epochs"]["electra"];
  cfg.FULU_FORK_EPOCH = doc["config"]["epochs"]["fulu"];
  cfg.GLOAS_FORK_EPOCH = cfg.HEZE_FORK_EPOCH = FAR_FUTURE_EPOCH;

  std::set<std::string> verdicts;
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // Each case gets its own settings and processor, so no store state passes from one chain to
    // the next.
    LightClientProcessorSettings s;
    s.cfg = cfg;
    s.genesis_validators_root = digestOf(doc["config"]["gvr"]);
    const Eth2Digest trusted = digestOf(c["trustedRoot"]);
    auto p = LightClientProcessor::init(std::move(s));
    const LcVerdict booted =
        p->addObject(decodeForked<ForkedLightClientBootstrap>(c["bootstrap"]["fork"], c["bootstrap"]["ssz"]),
                     BeaconTime{}, results::some(trusted));
    ASSERT_TRUE(booted);
    EXPECT_EQ(booted.value(), (LcStoreChanges{.initialized = true, .optimisticHeader = true, .finalizedHeader = true}));

    size_t i = 0;
    for (const auto& st : c["steps"]) {
      SCOPED_TRACE(i++);
      const Slot wallSlot = st["currentSlot"];
      // Slots last 12 s and the clock counts nanoseconds: slot 10 becomes 120'000'000'000.
      const BeaconTime wall{static_cast<int64_t>(wallSlot) * 12'000'000'000};
      const std::string kind = st["kind"], fork = st["fork"], hex = st["ssz"];
      const StoreSummary before = summaryOf(*p->store());
      const LcVerdict v = kind == "update" ? p->addObject(decodeForked<ForkedLightClientUpdate>(fork, hex), wall)
                          : kind == "finality"
                              ? p->addObject(decodeForked<ForkedLightClientFinalityUpdate>(fork, hex), wall)
                              : p->addObject(decodeForked<ForkedLightClientOptimisticUpdate>(fork, hex), wall);
      EXPECT_EQ(verdictText(v), st["verdict"].get<std::string>());
      verdicts.insert(verdictText(v));
      const StoreSummary after = summaryOf(*p->store());
      // Checked after refused steps too, since a refusal may still migrate the store to a newer
      // data fork.
      EXPECT_EQ(after, expectedSummary(st["store"]));
      // An accepted object reports the headers whose block changed.
      if (v) {
        EXPECT_EQ(v.value(), (LcStoreChanges{.initialized = false,
                                             .optimisticHeader = after.optimisticRoot != before.optimisticRoot,
                                             .finalizedHeader = after.finalizedRoot != before.finalizedRoot}));
      }
    }
  }
  // Each of the five verdicts must have occurred at least once, so the test fails if the generator
  // stops producing one of the refusals.
  EXPECT_EQ(verdicts, (std::set<std::string>{"ok", "Invalid", "MissingParent", "UnviableFork", "Duplicate"}));
}

}  // namespace
}  // namespace beacon_chain

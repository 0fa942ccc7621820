// Fork digests, domains and signing roots of the built-in networks against
// an independent implementation (@lodestar/config and @lodestar/types), at
// every fork and blob-schedule boundary and the epoch before each.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/helpers.hpp"
#include "support/support.hpp"
#include "utils/byteutils.hpp"

using namespace beacon_chain;
using nlohmann::json;

namespace {

// Compares this program's fork digests, sync committee domains and signing roots with those of a
// Node script. One pass over the networks gathers epochs and pseudo-random headers into epochsOf,
// headersOf and a JSON request; a second recomputes each value and checks it against the reply.
// Results are matched by index alone, so the stored lists and the request must keep the same
// order.
std::string hex(std::span<const uint8_t> b) { return utils::toHex(b); }

// The digest in force at `e`: the fork's own before fulu, then the blob-parameter table's.
ForkDigest digestAtEpoch(const ForkDigests& d, const RuntimeConfig& cfg, Epoch e) {
  auto fork = consensusForkAtEpoch(cfg, e);
  if (fork < ConsensusFork::fulu) return atConsensusFork(d, fork);
  // The first entry at or below e wins, which is the latest one only while bpos runs from newest
  // to oldest: with entries at 300 and 200, epoch 250 takes the one at 200.
  for (const auto& b : d.bpos)
    if (b.epoch <= e) return b.digest;
  // Records a failure without stopping; the all-zero digest returned next then goes into the
  // caller's comparison.
  ADD_FAILURE() << "no digest at " << e;
  return {};
}

json configJson(const RuntimeConfig& c) {
  json j;
  serialization::forEachField(c, [&](const auto& desc, const auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    std::string name(desc.name);
    if constexpr (std::is_same_v<M, Version>) {
      j[name] = hex(member.data);
    } else if constexpr (std::is_same_v<M, uint64_t>) {
      // Decimal strings stay exact, while a JavaScript number above 2^53, such as
      // FAR_FUTURE_EPOCH, would be rounded. Other integer fields are left out.
      if (name.ends_with("_EPOCH") || name == "MAX_BLOBS_PER_BLOCK_ELECTRA") j[name] = std::to_string(member);
    }
  });
  // Set before the loop so that an empty schedule is sent as [] and not left out.
  j["BLOB_SCHEDULE"] = json::array();
  for (const auto& e : c.BLOB_SCHEDULE)
    j["BLOB_SCHEDULE"].push_back({{"EPOCH", e.EPOCH}, {"MAX_BLOBS_PER_BLOCK", e.MAX_BLOBS_PER_BLOCK}});
  return j;
}

TEST(ConsensusInterop, DigestsDomainsAndSigningRootsOfBuiltinNetworks) {
  const std::pair<const char*, Eth1Network> nets[] = {
      {"mainnet", Eth1Network::mainnet}, {"sepolia", Eth1Network::sepolia}, {"hoodi", Eth1Network::hoodi}};
  // The fixed seed gives the same headers on each run, so a failure can be repeated.
  std::mt19937_64 rng(20261218);
  json in{{"networks", json::array()}};
  std::map<std::string, std::vector<Epoch>> epochsOf;
  std::map<std::string, std::vector<std::pair<BeaconBlockHeader, Slot>>> headersOf;
  for (const auto& [name, id] : nets) {
    auto cfg = builtinNetworkMetadata(id).cfg;
    // The set sorts the epochs and merges duplicates, as when several forks start at epoch 0.
    std::set<Epoch> epochs{0, 1'000'000};
    for (Epoch e : {cfg.ALTAIR_FORK_EPOCH, cfg.BELLATRIX_FORK_EPOCH, cfg.CAPELLA_FORK_EPOCH, cfg.DENEB_FORK_EPOCH,
                    cfg.ELECTRA_FORK_EPOCH, cfg.FULU_FORK_EPOCH, cfg.GLOAS_FORK_EPOCH, cfg.HEZE_FORK_EPOCH})
      if (e != FAR_FUTURE_EPOCH) epochs.insert({e, e == 0 ? 0 : e - 1});
    for (const auto& b : cfg.BLOB_SCHEDULE) epochs.insert({b.EPOCH, b.EPOCH - 1});
    json headers = json::array();
    for (Epoch e : epochs) {
      // A sync signature takes the fork version of the slot before it, so these two slots straddle
      // a fork at e: for e = 10, slot 320 looks to epoch 9 and slot 321 to epoch 10.
      for (Slot sig : {e * 32, e * 32 + 1}) {
        BeaconBlockHeader h;
        // Slots are unsigned, so slot 0 is kept at 0 instead of wrapping.
        h.slot = sig == 0 ? 0 : sig - 1;
        h.proposer_index = rng() % 1'000'000;
        for (auto* r : {&h.parent_root, &h.state_root, &h.body_root})
          for (auto& byte : r->data) byte = uint8_t(rng());
        headersOf[name].push_back({h, sig});
        headers.push_back({{"slot", h.slot},
                           {"proposer_index", h.proposer_index},
                           {"parent_root", hex(h.parent_root.data)},
                           {"state_root", hex(h.state_root.data)},
                           {"body_root", hex(h.body_root.data)},
                           {"signature_slot", sig}});
      }
    }
    epochsOf[name] = {epochs.begin(), epochs.end()};
    in["networks"].push_back({{"name", name},
                              {"gvr", hex(builtinGenesis(id).genesisValidatorsRoot.data)},
                              {"config", configJson(cfg)},
                              {"epochs", epochsOf[name]},
                              {"headers", headers}});
  }
  auto r = svptest::runNode("consensus_digests.mjs", {}, in.dump());
  // Must come before the parse, which throws on output that is not JSON.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = json::parse(r.out);
  for (const auto& [name, id] : nets) {
    SCOPED_TRACE(name);
    auto cfg = builtinNetworkMetadata(id).cfg;
    auto gvr = builtinGenesis(id).genesisValidatorsRoot;
    auto digests = ForkDigests::init(cfg, gvr);
    const auto& res = out[name];
    // Indexing a const json array past its end is unchecked, so a length mismatch has to end the
    // test before the loops.
    ASSERT_EQ(res["digests"].size(), epochsOf[name].size());
    ASSERT_EQ(res["signingRoots"].size(), headersOf[name].size());
    for (size_t i = 0; i < epochsOf[name].size(); ++i) {
      Epoch e = epochsOf[name][i];
      EXPECT_EQ(res["digests"][i]["fork"], std::string(toString(consensusForkAtEpoch(cfg, e)))) << e;
      EXPECT_EQ(res["digests"][i]["digest"], hex(digestAtEpoch(*digests, cfg, e).data)) << e;
      // Uses the version at e itself, with no step back by one slot.
      auto domain = compute_domain(DOMAIN_SYNC_COMMITTEE, forkVersionAtEpoch(cfg, e), gvr);
      EXPECT_EQ(res["domains"][i]["domain"], hex(domain.data)) << e;
    }
    for (size_t i = 0; i < headersOf[name].size(); ++i) {
      const auto& [h, sig] = headersOf[name][i];
      EXPECT_EQ(res["signingRoots"][i], hex(syncCommitteeSigningRoot(cfg, gvr, h, sig).data)) << sig;
    }
  }
}

}  // namespace

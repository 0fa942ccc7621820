#pragma once
// Gloas light-client headers upgraded from electra-form headers, checked
// against @chainsafe/persistent-merkle-tree proofs of the execution block
// hash in the execution payload header, and against the body root through
// the whole branch.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "beacon_chain/spec/forks_light_client.hpp"
#include "beacon_chain/spec/light_client_sync.hpp"
#include "ssz_serialization/proofs.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace beacon_chain::lc_upgrade_check {

// The electra form of a header of any earlier data fork (the deneb and
// electra headers are one type).
inline LcHeader<LCF::Electra> toElectra(const LcHeader<LCF::Deneb>& h) { return upgrade_lc_header_to_electra(h); }
inline LcHeader<LCF::Electra> toElectra(const LcHeader<LCF::Capella>& h) {
  return toElectra(upgrade_lc_header_to_deneb(h));
}
inline LcHeader<LCF::Electra> toElectra(const LcHeader<LCF::Altair>& h) {
  return toElectra(upgrade_lc_header_to_capella(h));
}

struct Counts {
  int deneb = 0, capella = 0, early = 0;
};

inline std::vector<Eth2Digest> digestsOf(const std::string& joined) {
  std::vector<Eth2Digest> out;
  std::istringstream in(joined);
  for (std::string h; std::getline(in, h, ',');) {
    const auto b = svptest::fromHex(h);
    Eth2Digest d;
    std::copy(b.begin(), b.end(), d.data.begin());
    out.push_back(d);
  }
  return out;
}

// Upgrades every header and checks its branch: zero digests first, then the
// block hash's branch in the payload header (equal to the independent
// proof), then the electra branch; the whole verifies against the body root.
inline Counts expectGloasUpgrades(const std::vector<std::pair<LcHeader<LCF::Electra>, std::string>>& headers,
                                  const RuntimeConfig& cfg) {
  namespace ssz = ssz_serialization;
  enum class Era { Deneb, Capella, Early };
  auto eraOf = [&](const LcHeader<LCF::Electra>& h) {
    const Epoch e = epochOf(h.beacon.slot);
    return e >= cfg.DENEB_FORK_EPOCH ? Era::Deneb : e >= cfg.CAPELLA_FORK_EPOCH ? Era::Capella : Era::Early;
  };
  std::string requests;
  for (const auto& [h, what] : headers) {
    if (eraOf(h) == Era::Deneb)
      requests += "proof deneb.ExecutionPayloadHeader " + svptest::toHex(ssz::encode(h.execution)) + " 44\n";
    else if (eraOf(h) == Era::Capella)
      requests +=
          "proof capella.ExecutionPayloadHeader " + svptest::toHex(ssz::encode(capellaLayoutOf(h.execution))) + " 28\n";
  }
  std::istringstream proofs;
  if (!requests.empty()) {
    const auto res = svptest::runNode("ssz_lightclient_gen.mjs", {"0", "0", "nodes"}, requests);
    EXPECT_EQ(res.exitCode, 0) << res.err;
    proofs.str(res.out);
  }
  Counts n;
  for (const auto& [pre, what] : headers) {
    SCOPED_TRACE(what);
    const LcHeader<LCF::Gloas> out = upgrade_lc_header_to_gloas(pre, cfg);
    EXPECT_EQ(out.beacon, pre.beacon);
    EXPECT_EQ(out.execution_block_hash, pre.execution.block_hash);
    EXPECT_TRUE(std::equal(pre.execution_branch.begin(), pre.execution_branch.end(), out.execution_branch.begin() + 7));
    EXPECT_TRUE(is_valid_light_client_header(out, cfg));
    const std::span<const Eth2Digest> branch(out.execution_branch);
    size_t zeros = 7;
    if (eraOf(pre) != Era::Early) {
      std::string line;
      std::getline(proofs, line);
      const auto proof = digestsOf(line);
      const bool deneb = eraOf(pre) == Era::Deneb;
      zeros = deneb ? 2 : 3;
      EXPECT_EQ(proof.size(), 7 - zeros);
      EXPECT_TRUE(std::equal(proof.begin(), proof.end(), branch.begin() + ptrdiff_t(zeros)));
      EXPECT_TRUE(ssz::proofs::isValidBranchAt(out.execution_block_hash, branch.subspan(zeros), deneb ? 812 : 412,
                                               out.beacon.body_root));
      (deneb ? n.deneb : n.capella)++;
    } else {
      n.early++;
    }
    for (size_t i = 0; i < zeros; ++i) EXPECT_EQ(branch[i], Eth2Digest{}) << "leading digest " << i;
  }
  return n;
}

}  // namespace beacon_chain::lc_upgrade_check

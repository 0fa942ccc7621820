#pragma once
// The generated chains of tests/interop/state_transition/chain_gen.mjs,
// written once per build tree (into a scratch folder first and moved into
// place, so tests running side by side never read half a set).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "beacon_chain/spec/datatypes/blocks.hpp"
#include "beacon_chain/spec/state_transition.hpp"
#include "snappy/snappy.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace chain_cases {

namespace bc = beacon_chain;
namespace fs = std::filesystem;

inline const fs::path& root() {
  static const fs::path dir = [] {
    const fs::path cases = fs::path(SVP_BINARY_DIR) / "st_chain_cases";
    const fs::path script = fs::path(SVP_INTEROP_DIR) / "state_transition" / "chain_gen.mjs";
    const fs::path stamp = cases / "complete";
    if (fs::exists(stamp) && fs::last_write_time(stamp) >= fs::last_write_time(script)) return cases;
    const fs::path tmp = cases.string() + ".tmp" + std::to_string(getpid());
    fs::remove_all(tmp);
    // The seed of the generated fields goes on stdin.
    const auto r = svptest::runNode("state_transition/chain_gen.mjs", {tmp.string()}, "svp-chain\n", 600);
    if (r.exitCode != 0) {
      ADD_FAILURE() << "generator failed: " << r.err;
      return fs::path();
    }
    std::ofstream(tmp / "complete") << r.out;
    std::error_code ec;
    if (fs::exists(cases) && !fs::exists(stamp)) fs::remove_all(cases, ec);
    if (fs::exists(stamp) && fs::last_write_time(stamp) < fs::last_write_time(script)) fs::remove_all(cases, ec);
    fs::rename(tmp, cases, ec);
    if (ec) fs::remove_all(tmp, ec);  // another process moved its set in first
    return cases;
  }();
  return dir;
}

inline std::vector<uint8_t> readSnappy(const fs::path& p) {
  auto d = snappy::decode(svptest::readBinaryFile(p), size_t(1) << 30);
  EXPECT_TRUE(d.isOk()) << p;
  return d.isOk() ? std::move(*d) : std::vector<uint8_t>{};
}

// Every fork up to `fork` at epoch 0, the later ones never.
inline bc::RuntimeConfig configUpTo(bc::ConsensusFork fork) {
  bc::RuntimeConfig cfg = bc::defaultRuntimeConfig;
  bc::Epoch* epochs[] = {&cfg.ALTAIR_FORK_EPOCH, &cfg.BELLATRIX_FORK_EPOCH, &cfg.CAPELLA_FORK_EPOCH,
                         &cfg.DENEB_FORK_EPOCH,  &cfg.ELECTRA_FORK_EPOCH,   &cfg.FULU_FORK_EPOCH,
                         &cfg.GLOAS_FORK_EPOCH,  &cfg.HEZE_FORK_EPOCH};
  for (size_t k = 0; k < std::size(epochs); ++k) *epochs[k] = k + 1 <= size_t(fork) ? 0 : bc::FAR_FUTURE_EPOCH;
  return cfg;
}

// The fork's pre-state, with its root.
template <bc::ConsensusFork F>
std::unique_ptr<bc::ForkedHashedBeaconState> preState() {
  auto state = std::make_unique<bc::ForkedHashedBeaconState>();
  auto& h = state->states.template emplace<size_t(F)>();
  ssz_serialization::readSszValue(readSnappy(root() / bc::toString(F) / "pre.ssz_snappy"), h.data);
  h.root = ssz_serialization::hashTreeRoot(h.data);
  return state;
}

template <bc::ConsensusFork F>
bc::BlockOf<F> block(size_t k) {
  bc::BlockOf<F> blk;
  ssz_serialization::readSszValue(readSnappy(root() / bc::toString(F) / ("block_" + std::to_string(k) + ".ssz_snappy")),
                                  blk);
  blk.root = ssz_serialization::hashTreeRoot(blk.message);
  return blk;
}

}  // namespace chain_cases

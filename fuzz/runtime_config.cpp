// Fuzzes the network configuration reader over the whole input, then the
// configuration rules on what it accepted; a read record must hold the
// limits the reader promises. The same bytes also go to the key and
// signature hex readers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/crypto.hpp"
#include "beacon_chain/spec/presets.hpp"

using namespace beacon_chain;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto [cfg, unknowns] = readRuntimeConfig(text, "fuzz.yaml");
    const auto& tp = cfg.timeParams;
    if (tp.SLOT_DURATION.value < 1'000'000'000 || tp.SYNC_MESSAGE_DUE_BPS != tp.ATTESTATION_DUE_BPS ||
        cfg.MAX_BLOBS_PER_BLOCK_ELECTRA > 4096 || cfg.MAX_REQUEST_INCLUSION_LIST != 16 || cfg.PRESET_BASE != "mainnet")
      std::abort();
    for (size_t i = 0; i + 1 < cfg.BLOB_SCHEDULE.size(); ++i)
      if (cfg.BLOB_SCHEDULE[i].EPOCH < cfg.BLOB_SCHEDULE[i + 1].EPOCH) std::abort();
    (void)checkForkConsistency(cfg);
  } catch (const PresetFileError&) {
  } catch (const PresetIncompatibleError&) {
  }
  auto k = pubKeyFromHex(text);
  if (k) (void)load(*k);
  (void)sigFromHex(text);
  return 0;
}

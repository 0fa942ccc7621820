// An era file from outside: its indices are read, and every block its
// block index names is decompressed and decoded, without a crash or an
// allocation beyond what the file can hold.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "beacon_chain/era_db.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bc = beacon_chain;
  static const std::string dir = "/tmp/svp_fuzz_era_" + std::to_string(::getpid());
  static const bool made = [] { return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST; }();
  if (!made) return 0;
  bc::Eth2Digest root;
  root.data.fill(0x42);
  const std::vector<bc::Eth2Digest> roots = {root};
  const std::string path = dir + "/" + bc::eraFileName("mainnet", 1, root);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size != 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  bc::EraDB db{"mainnet", dir, root, {}};
  auto file = bc::getEraFile(db, roots, {}, 1);
  if (!file) return 0;
  const auto& idx = file.value()->blockIdx;
  for (size_t i = 0; i < idx.offsets.size(); ++i) {
    if (idx.offsets[i] == 0) continue;
    (void)bc::getBlock<bc::ConsensusFork::electra>(db, roots, {}, idx.startSlot + i, std::nullopt);
    (void)bc::getBlock<bc::ConsensusFork::phase0>(db, roots, {}, idx.startSlot + i, root);
  }
  return 0;
}

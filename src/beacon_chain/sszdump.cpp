/*
 * Writes a buffer to a file, replacing earlier content, and collects the reason for a failure in
 * one message that is logged at the end.
 */
#include "beacon_chain/sszdump.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "strelko/log.hpp"

namespace beacon_chain::sszdump_detail {

void writeDumpFile(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes,
                   bool engineTopic) noexcept {
  std::string msg;
  try {
    const std::string path = (std::filesystem::path(dir) / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      msg = "cannot open: " + path;
    } else {
      const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
      // The file is closed even after a short write, so the handle is released. Buffered bytes may
      // fail to reach the file only at the close, so its result counts too.
      const bool closed = std::fclose(f) == 0;
      if (!written || !closed) msg = "cannot write: " + path;
    }
  } catch (const std::exception& e) {
    msg = e.what();
  }
  if (msg.empty()) return;
  if (engineTopic) SVP_NOTICE("Failed to write SSZ", topics = "vp_engine", ("dir", dir), ("msg", msg));
  else SVP_NOTICE("Failed to write SSZ", topics = "gossip_lc", ("dir", dir), ("msg", msg));
}

}  // namespace beacon_chain::sszdump_detail

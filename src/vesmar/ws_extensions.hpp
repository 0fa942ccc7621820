#pragma once
// Extension negotiation (the Sec-WebSocket-Extensions header) and the
// permessage-deflate extension.

#include <string>
#include <string_view>
#include <vector>

#include "vesmar/ws_extparse.hpp"
#include "vesmar/ws_types.hpp"

namespace vesmar {

// Parses the values, matches them against the factories, appends the
// created extensions and returns the answer text. Raises WSExtError.
std::string selectExt(bool isServer, std::vector<ExtRef>& extensions, const std::vector<ExtFactory>& factories,
                      const std::vector<std::string>& exts);

// --- permessage-deflate

struct DeflateSettings {
  int windowBits = 15;  // the client's offer
  int memLevel = 8;
  int compressionLevel = -1;
  int strategy = 0;
  int64_t decompressLimit = 10485760;
  int64_t threshold = 1024;
};
ExtFactory deflateFactory(DeflateSettings settings = {});

}  // namespace vesmar

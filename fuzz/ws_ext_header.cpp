// Sec-WebSocket-Extensions values from the peer: the lexer, the parser and
// the negotiation with the permessage-deflate factory on both sides. Only
// WSExtError may come out, and every accepted item must print back.

#include <cstdint>
#include <string>

#include "vesmar/ws_extensions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  std::vector<vesmar::AppExt> items;
  (void)vesmar::extutils::parseExt(value, items);
  static const std::vector<vesmar::ExtFactory> factories{vesmar::deflateFactory()};
  for (bool isServer : {true, false}) {
    std::vector<vesmar::ExtRef> exts;
    try {
      std::string answer = vesmar::selectExt(isServer, exts, factories, {value});
      for (auto& e : exts) (void)e->toHttpOptions();
      (void)answer;
    } catch (const vesmar::WSExtError&) {
    }
  }
  return 0;
}

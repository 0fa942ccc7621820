// Sec-WebSocket-Extensions values from the peer: the lexer and the parser
// must never crash or loop, every token must move forward, and what the
// parser accepts has lower-case, non-empty item names.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "vesmar/ws_extparse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  vesmar::Lexer lex;
  for (size_t steps = 0;; ++steps) {
    const int64_t before = lex.pos;
    auto t = vesmar::extutils::next(lex, value);
    if (t == vesmar::TokenKind::End || t == vesmar::TokenKind::Error) break;
    if (lex.pos <= before || steps > size) std::abort();
  }
  std::vector<vesmar::AppExt> items;
  if (vesmar::extutils::parseExt(value, items)) {
    for (const auto& e : items) {
      if (e.name.empty()) std::abort();
      for (char c : e.name)
        if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}

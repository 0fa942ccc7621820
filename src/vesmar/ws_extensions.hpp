#pragma once
// Extension negotiation (the Sec-WebSocket-Extensions header) and the
// permessage-deflate extension.

#include <string>
#include <string_view>
#include <vector>

#include "vesmar/ws_types.hpp"

namespace vesmar {

// --- the header's tokenizer and parser

enum class TokenKind : uint8_t { Error = 0, Semicolon = 1, Comma = 2, Equals = 3, Name = 4, Quoted = 5, End = 6 };

struct Lexer {
  int64_t pos = 0;
  std::string token;
  TokenKind tok = TokenKind::Error;
};

struct AppExt {
  std::string name;  // lower case
  std::vector<ExtParam> params;
};

namespace extutils {
TokenKind next(Lexer& lexer, std::string_view data);
// Appends the items of one header value; false on a syntax error.
bool parseExt(std::string_view data, std::vector<AppExt>& output);
}  // namespace extutils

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

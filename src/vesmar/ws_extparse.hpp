#pragma once
// The tokenizer and parser of Sec-WebSocket-Extensions header values. No
// dependencies, so the fuzz build can take it alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesmar {

// A negotiated parameter; written without "=" its value is empty.
struct ExtParam {
  std::string name;
  std::string value;
  bool operator==(const ExtParam&) const = default;
};

enum class TokenKind : uint8_t { Error = 0, Semicolon = 1, Comma = 2, Equals = 3, Name = 4, Quoted = 5, End = 6 };

struct Lexer {
  int64_t pos = 0;
  std::string token;
  TokenKind tok = TokenKind::Error;
};

// One item of a header value.
struct AppExt {
  std::string name;  // lower case
  std::vector<ExtParam> params;
};

namespace extutils {
// The next token from `lexer.pos` on; every token but End moves `pos`.
TokenKind next(Lexer& lexer, std::string_view data);
// Appends the items of one header value; false on a syntax error.
bool parseExt(std::string_view data, std::vector<AppExt>& output);
}  // namespace extutils

}  // namespace vesmar

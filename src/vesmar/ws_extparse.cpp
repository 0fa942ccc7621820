// The tokenizer and parser of Sec-WebSocket-Extensions values.

#include "vesmar/ws_extparse.hpp"

#include "utils/asciitext.hpp"

namespace vesmar {

namespace extutils {

namespace {
// The ranges are written out, so the locale plays no part and bytes outside ASCII match none of
// them.
bool isLChar(char c) {
  return c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// The gaps at 0x22 and 0x5C are the quote and the backslash, which next() handles before asking
// here.
bool isQuotedChar(unsigned char c) {
  return c == '\t' || c == ' ' || c == '!' || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}
}  // namespace

TokenKind next(Lexer& lexer, std::string_view data) {
  const auto n = static_cast<int64_t>(data.size());
  while (lexer.pos < n && (data[lexer.pos] == ' ' || data[lexer.pos] == '\t')) ++lexer.pos;
  // Cleared on every call, so a caller must copy the text before asking for the next token, as
  // parseExt() does.
  lexer.token.clear();
  auto set = [&](TokenKind k) { return lexer.tok = k; };
  if (lexer.pos >= n) return set(TokenKind::End);
  const char c = data[lexer.pos];
  switch (c) {
    case ';': ++lexer.pos; return set(TokenKind::Semicolon);
    case ',': ++lexer.pos; return set(TokenKind::Comma);
    case '=': ++lexer.pos; return set(TokenKind::Equals);
    case '"': {
      ++lexer.pos;
      for (;;) {
        if (lexer.pos >= n) return set(TokenKind::Error);
        const auto q = static_cast<unsigned char>(data[lexer.pos]);
        if (q == '"') {
          ++lexer.pos;
          return set(TokenKind::Quoted);
        }
        // The backslash is dropped and the character after it is kept, so an escaped quote does
        // not end the string.
        if (q == '\\') {
          ++lexer.pos;
          if (lexer.pos >= n) return set(TokenKind::Error);
          lexer.token += data[lexer.pos++];
          continue;
        }
        if (!isQuotedChar(q)) return set(TokenKind::Error);
        lexer.token += static_cast<char>(q);
        ++lexer.pos;
      }
    }
    default:
      if (!isLChar(c)) return set(TokenKind::Error);
      while (lexer.pos < n && isLChar(data[lexer.pos])) lexer.token += data[lexer.pos++];
      return set(TokenKind::Name);
  }
}

// Items finished before an error stay in `output`, so its contents mean nothing to a caller that
// gets false.
bool parseExt(std::string_view data, std::vector<AppExt>& output) {
  Lexer lex;
  TokenKind t = next(lex, data);
  // An empty or blank value is valid and adds nothing.
  if (t == TokenKind::End) return true;
  for (;;) {
    if (t != TokenKind::Name) return false;
    // Lowered because selectExt() compares it exactly with the factory's name.
    AppExt item{utils::toLowerAscii(lex.token), {}};
    t = next(lex, data);
    while (t == TokenKind::Semicolon) {
      if (next(lex, data) != TokenKind::Name) return false;
      ExtParam p{lex.token, {}};
      t = next(lex, data);
      if (t == TokenKind::Equals) {
        t = next(lex, data);
        // `a=` with nothing after it fails, while `a=""` passes and gives the same empty value as
        // a bare `a`.
        if (t != TokenKind::Name && t != TokenKind::Quoted) return false;
        p.value = lex.token;
        t = next(lex, data);
      }
      item.params.push_back(std::move(p));
      if (t != TokenKind::Semicolon && t != TokenKind::Comma && t != TokenKind::End) return false;
    }
    output.push_back(std::move(item));
    if (t == TokenKind::End) return true;
    if (t == TokenKind::Comma) {
      t = next(lex, data);
      // A comma must be followed by another item: `foo, bar` goes on, `foo,` fails here.
      if (t != TokenKind::Name) return false;
      continue;
    }
    if (t == TokenKind::Error) return false;
    // A Name straight after an item without parameters starts another item.
  }
}

}  // namespace extutils

}  // namespace vesmar

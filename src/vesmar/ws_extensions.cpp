#include "vesmar/ws_extensions.hpp"

#include "orvane/http/httptable.hpp"
#include "strelko/log.hpp"

namespace vesmar {

namespace extutils {

namespace {
bool isLChar(char c) {
  return c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}
bool isQuotedChar(unsigned char c) {
  return c == '\t' || c == ' ' || c == '!' || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}
}  // namespace

TokenKind next(Lexer& lexer, std::string_view data) {
  const auto n = static_cast<int64_t>(data.size());
  while (lexer.pos < n && (data[lexer.pos] == ' ' || data[lexer.pos] == '\t')) ++lexer.pos;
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

bool parseExt(std::string_view data, std::vector<AppExt>& output) {
  Lexer lex;
  TokenKind t = next(lex, data);
  if (t == TokenKind::End) return true;
  for (;;) {
    if (t != TokenKind::Name) return false;
    AppExt item{orvane::toLowerAscii(lex.token), {}};
    t = next(lex, data);
    while (t == TokenKind::Semicolon) {
      if (next(lex, data) != TokenKind::Name) return false;
      ExtParam p{lex.token, {}};
      t = next(lex, data);
      if (t == TokenKind::Equals) {
        t = next(lex, data);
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
      if (t != TokenKind::Name) return false;
      continue;
    }
    if (t == TokenKind::Error) return false;
    // A Name straight after an item without parameters starts another item.
  }
}

}  // namespace extutils

std::string selectExt(bool isServer, std::vector<ExtRef>& extensions, const std::vector<ExtFactory>& factories,
                      const std::vector<std::string>& exts) {
  std::vector<AppExt> offers;
  for (const auto& s : exts)
    if (!extutils::parseExt(s, offers)) throw WSExtError("extension syntax error: " + s);
  std::string answer;
  bool accepted = false;
  for (const auto& o : offers) {
    bool have = false;
    for (const auto& e : extensions) have = have || e->name == o.name;
    if (have) {
      SVP_TRACE("extension fallback not accepted", topics = "tavrin ws-server", ("ext", o.name));
      continue;
    }
    const ExtFactory* factory = nullptr;
    for (const auto& f : factories)
      if (f.name == o.name) {
        factory = &f;
        break;
      }
    if (factory == nullptr || !factory->factory) {
      SVP_TRACE("no extension factory", topics = "tavrin ws-server", ("ext", o.name));
      continue;
    }
    auto made = factory->factory(isServer, o.params);
    if (made.isErr()) {
      SVP_TRACE("skip extension", topics = "tavrin ws-server", ("msg", made.error()));
      continue;
    }
    ExtRef x = made.value();
    SVP_ASSERT(x, "an extension factory reported success without an object");
    if (accepted) answer += ", ";
    answer += x->toHttpOptions();
    accepted = true;
    SVP_TRACE("extension accepted", topics = "tavrin ws-server", ("ext", x->name));
    extensions.push_back(std::move(x));
  }
  return answer;
}

}  // namespace vesmar

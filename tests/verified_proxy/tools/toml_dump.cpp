// toml_dump: reads a TOML document of top-level `key = value` lines with the
// proxy's TOML lexer and prints it as JSON in tagged form, e.g.
//   {"a": {"type": "integer", "value": "FF", "base": 16}}
// so an independent TOML implementation can check what the lexer read.
// A malformed document prints "(line, col) message" on stderr, status 1.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "verified_proxy/toml/lexer.hpp"

namespace {

using namespace verified_proxy;

// Loads the file named on the command line, walks its top-level keys with TomlLexer and lets
// parseValue build a Node tree through the TreeSink callbacks; dump then recurses over that tree
// and appends JSON to one string. Each key gets a fresh TreeSink, so no value state carries over
// to the next. The JSON is printed only once the whole document was read, so a TomlError leaves
// stdout empty. A Node keeps a scalar in text, array elements in items and table pairs, in source
// order, in entries.
struct Node {
  TomlValueKind kind = TomlValueKind::String;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> entries;
};

// Builds the value tree while the lexer reads.
struct TreeSink {
  static constexpr bool keepsText = true;
  Node root;
  // Open containers, innermost last. The pointers aim into root and into the vectors below it.
  // They stay valid because place appends only to the innermost container, so a parent's vector
  // cannot grow while a child is open.
  std::vector<Node*> stack;
  std::string scalar;
  // Key for the next value placed in a table. A nested table may overwrite it, since the outer
  // entry took its copy when that table began.
  std::string pendingKey;
  bool hasRoot = false;

  void add(char c) { scalar += c; }
  void add(std::string_view s) { scalar += s; }
  void beginScalar() { scalar.clear(); }
  void endScalar(TomlValueKind kind) { place(Node{kind, scalar, {}, {}}); }
  void beginArray() { stack.push_back(place(Node{TomlValueKind::Array, {}, {}, {}})); }
  void endArray() { stack.pop_back(); }
  void beginTable() { stack.push_back(place(Node{TomlValueKind::Table, {}, {}, {}})); }
  void endTable() { stack.pop_back(); }
  void tableKey(std::string_view k) { pendingKey = k; }
  void arraySep() {}
  void tableSep() {}

  // Stores n in the innermost open container, or as the root, and returns its final address for
  // beginArray and beginTable to push. For `[1, [2]]` the outer array becomes root, 1 and the
  // inner array go into its items, 2 goes into the inner one, and two endArray calls empty the
  // stack.
  Node* place(Node n) {
    if (stack.empty()) {
      root = std::move(n);
      hasRoot = true;
      return &root;
    }
    Node* top = stack.back();
    if (top->kind == TomlValueKind::Array) {
      top->items.push_back(std::move(n));
      return &top->items.back();
    }
    top->entries.emplace_back(pendingKey, std::move(n));
    return &top->entries.back().second;
  }
};

void jsonString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // The unsigned type matters: as a signed char, a UTF-8 byte from 0x80 up would be negative and
  // land in the escape branch with a bad index. Such bytes are copied unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

const char* typeName(TomlValueKind k) {
  switch (k) {
    case TomlValueKind::String: return "string";
    case TomlValueKind::Bool: return "bool";
    case TomlValueKind::IntDec:
    case TomlValueKind::IntHex:
    case TomlValueKind::IntOct:
    case TomlValueKind::IntBin: return "integer";
    case TomlValueKind::Float: return "float";
    case TomlValueKind::OffsetDateTime: return "datetime";
    case TomlValueKind::LocalDateTime: return "datetime-local";
    case TomlValueKind::LocalDate: return "date-local";
    case TomlValueKind::LocalTime: return "time-local";
    // Array and Table fall here too, but dump handles both before it asks for a name.
    default: return "?";
  }
}

void dump(std::string& out, const Node& n) {
  if (n.kind == TomlValueKind::Array) {
    out += '[';
    for (size_t i = 0; i < n.items.size(); ++i) {
      if (i) out += ", ";
      dump(out, n.items[i]);
    }
    out += ']';
    return;
  }
  if (n.kind == TomlValueKind::Table) {
    out += '{';
    for (size_t i = 0; i < n.entries.size(); ++i) {
      if (i) out += ", ";
      jsonString(out, n.entries[i].first);
      out += ": ";
      dump(out, n.entries[i].second);
    }
    out += '}';
    return;
  }
  out += "{\"type\": \"";
  out += typeName(n.kind);
  out += "\", \"value\": ";
  jsonString(out, n.text);
  // The digits come without their prefix, so the base has to be written separately; base 10 is
  // implied by leaving it out.
  int base = n.kind == TomlValueKind::IntHex   ? 16
             : n.kind == TomlValueKind::IntOct ? 8
             : n.kind == TomlValueKind::IntBin ? 2
                                               : 10;
  if (base != 10) out += ", \"base\": " + std::to_string(base);
  out += '}';
}

std::string dumpDocument(std::span<const uint8_t> data) {
  TomlLexer lx(data, configFileTomlFlags);
  std::string out = "{";
  bool first = true;
  for (;;) {
    uint8_t c = lx.nonws<true>();
    // Zero stands both for the end of input and for a real NUL byte; atEnd tells them apart.
    if (c == 0) {
      if (lx.atEnd()) break;
      lx.next();  // a NUL byte: raises
    }
    if (c == '[') lx.fail("table headers are not supported by toml_dump");
    std::string key;
    TomlText keySink{key};
    lx.scanKey(keySink);
    if (lx.nonws<true>() != '=') lx.failExpected('=');
    lx.next();
    TreeSink tree;
    lx.parseValue(tree);
    // Taken before nonws<true> moves on across line ends. In `a = 1 b = 2` the line is still the
    // same at b, so the document fails there; after a value spanning several lines, it is the line
    // where the value ended.
    const int64_t line = lx.line;
    uint8_t after = lx.nonws<true>();
    if (after != 0 && lx.line == line) lx.failIllegal(after);
    if (!first) out += ", ";
    first = false;
    jsonString(out, key);
    out += ": ";
    dump(out, tree.root);
  }
  out += "}\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: toml_dump <file.toml>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    std::cout << dumpDocument(bytes);
  } catch (const TomlError& e) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  return 0;
}

// Reads arbitrary bytes as a JSON record and as raw JSON: every input either
// reads or raises a reader error with a position; a capture reads back to
// itself.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "json_serialization/json.hpp"

namespace {

using namespace json_serialization;

struct Item {
  std::string name;
  int64_t delta = 0;
  std::optional<uint16_t> port;
  std::vector<int32_t> ratios;
};
SVP_RECORD(Item, field("name", &Item::name), field("delta", &Item::delta), field("port", &Item::port),
           field("ratios", &Item::ratios));

// Between them, Doc and the nested Item take one readValue through strings, integers of several
// widths, lists, optionals, a bool and a raw JSON capture.
struct Doc {
  std::string jsonrpc;
  uint64_t id = 0;
  std::vector<Item> items;
  std::optional<JsonString> params;
  bool flag = false;
};
SVP_RECORD(Doc, field("jsonrpc", &Doc::jsonrpc), field("id", &Doc::id), field("items", &Doc::items),
           field("params", &Doc::params), field("flag", &Doc::flag));

// Aborts instead of throwing, so the JsonReaderError handlers below cannot swallow a failed check.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no mode, and size - 1 would wrap around.
  if (size == 0) return 0;
  uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    auto s = streams::unsafeMemoryInput(text);
    JsonReader<Json> r(s, (mode & 1) != 0, (mode & 2) != 0);
    try {
      Doc d = r.readValue<Doc>();
      // What was read writes and reads back.
      std::string out = encode(d);
      Doc again = decode<Doc>(out, false, false);
      // Doc has no equality operator, so the two encodings are compared as text.
      check(encode(again) == out);
    } catch (const JsonReaderError& e) {
      check(e.line >= 1 && e.col >= 1);
    }
  }
  {
    auto s = streams::unsafeMemoryInput(text);
    JsonReader<Json> r(s, true, false);
    // Mode bits 2 to 4 are added in place to the flags the constructor set: mode 0x15 adds 0x14.
    r.lex.flags = static_cast<uint16_t>(r.lex.flags | ((mode & 0x1C) >> 0));
    try {
      std::string captured = r.parseAsString().text;
      auto s2 = streams::unsafeMemoryInput(captured);
      JsonReader<Json> r2(s2, true, false);
      // The capture is read again under the flags that accepted it, since other flags could change
      // what the lexer accepts.
      r2.lex.flags = r.lex.flags;
      check(r2.parseAsString().text == captured);
    } catch (const JsonReaderError& e) {
      check(e.line >= 1 && e.col >= 1);
    }
  }
  return 0;
}

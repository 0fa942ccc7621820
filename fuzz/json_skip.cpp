// Skipping a value and capturing it follow one grammar: both accept or both
// reject an input, and stop at the same byte. Reading it in place (where a
// compact value is measured by a scan of its own) gives the capture's text
// too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "json_serialization/json.hpp"

using namespace json_serialization;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto flags = static_cast<uint16_t>((data[0] | (data[1] << 8)) & 0x1FF);
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  JsonReaderConf conf = defaultJsonReaderConf;
  if (flags & 0x100) {
    conf.arrayElementsLimit = 3;
    conf.objectMembersLimit = 3;
    conf.stringLengthLimit = 5;
    conf.nestedDepthLimit = 8;
  }

  auto s1 = streams::unsafeMemoryInput(text);
  JsonLexer lex(s1, flags, conf);
  lex.scanValue();
  bool skipped = !lex.isErr();
  if (lex.isErr() && (lex.line < 1 || lex.tokenStartCol() < 1)) std::abort();

  auto s2 = streams::unsafeMemoryInput(text);
  JsonReader<Json> r(s2, false, false, conf);
  r.lex.flags = flags;
  bool captured = true;
  std::string text2;
  try {
    text2 = r.parseAsString().text;
  } catch (const JsonReaderError&) {
    captured = false;
  }
  if (skipped != captured) std::abort();
  if (skipped && s1.pos() != s2.pos()) std::abort();

  // The in-place read over an exact copy: a read past it is the sanitizer's.
  std::unique_ptr<char[]> exact(new char[text.size()]);
  std::memcpy(exact.get(), text.data(), text.size());
  auto s3 = streams::unsafeMemoryInput(std::string_view(exact.get(), text.size()));
  JsonReader<Json> r3(s3, false, false, conf);
  r3.lex.flags = flags;
  std::string dst;
  bool inPlace = true;
  std::string text3;
  try {
    text3 = std::string(r3.parseAsStringInPlace(dst));
  } catch (const JsonReaderError&) {
    inPlace = false;
  }
  if (inPlace != captured) std::abort();
  if (inPlace && (text3 != text2 || s3.pos() != s2.pos())) std::abort();
  return 0;
}

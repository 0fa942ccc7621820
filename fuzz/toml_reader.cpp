// Fuzzes the TOML reader: the configuration-file reader over the whole
// input, and the value scanner under the option flags given by the first
// byte, whose text and checking-only forms must fail alike.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "verified_proxy/cli/conf_reader.hpp"
#include "verified_proxy/toml/lexer.hpp"

using namespace verified_proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  try {
    readConfDocument(input);
  } catch (const TomlError&) {
  }
  if (size == 0) return 0;
  const TomlFlags flags = data[0];
  std::span<const uint8_t> value = input.subspan(1);
  std::string textResult, voidResult, text;
  try {
    TomlLexer lx(value, flags);
    TomlText sink{text};
    lx.parseValue(sink);
    textResult = "ok " + std::to_string(lx.line) + ":" + std::to_string(lx.col);
  } catch (const TomlError& e) {
    textResult = e.message();
  }
  try {
    TomlLexer lx(value, flags);
    TomlVoid sink;
    lx.parseValue(sink);
    voidResult = "ok " + std::to_string(lx.line) + ":" + std::to_string(lx.col);
  } catch (const TomlError& e) {
    voidResult = e.message();
  }
  if (textResult != voidResult) std::abort();
  return 0;
}

#pragma once
// Multibase: a prefix character naming the base encoding, then the data in
// that encoding. The 22 known encodings are constant data; base1, base2,
// base8, base10 and base32z are known by prefix only and have no coders.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zeze2r {

enum class MultiBaseStatus : uint8_t { Failed, Succeeded, OutputTooSmall, InvalidInput };
const char* enumName(MultiBaseStatus s) noexcept;

using MBEncoder = MultiBaseStatus (*)(std::span<const uint8_t> in, std::span<char> out, size_t& outlen);
using MBDecoder = MultiBaseStatus (*)(std::string_view in, std::span<uint8_t> out, size_t& outlen);
// The output area a coder needs for n input units (an upper bound).
using MBCodeSize = size_t (*)(size_t n);

struct MBCodec {
  char code = '\0';
  std::string_view name;  // empty in the record returned for an unknown prefix
  MBEncoder encr = nullptr;
  MBDecoder decr = nullptr;
  MBCodeSize encl = nullptr;
  MBCodeSize decl = nullptr;
};

struct MultiBase {
  // The codec of a prefix; the empty record when none has it.
  static const MBCodec& codec(char prefix) noexcept;
  // The codec of a name; the empty record when none has it.
  static const MBCodec& codecByName(std::string_view name) noexcept;
  // `decl` of the text's length without the prefix; -1 for an unknown
  // prefix or a codec without decoder.
  static int64_t decodedLength(char prefix, size_t textLength) noexcept;
  // Decodes a whole multibase text (prefix included, at least one
  // character) into `out`; a status other than Succeeded on any failure.
  static MultiBaseStatus decode(std::string_view text, std::span<uint8_t> out, size_t& outlen);
};

// Every record of the table, in prefix order of the published list.
std::span<const MBCodec> multiBaseCodecs() noexcept;

}  // namespace zeze2r

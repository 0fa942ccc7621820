#pragma once
// Content identifiers as far as peer ids need them: a CIDv1 text in any
// multibase, decoded to its version, content codec and multihash.

#include <cstdint>
#include <string_view>

#include "results/results.hpp"
#include "zeze2r/multicodec.hpp"
#include "zeze2r/vbuffer.hpp"

namespace zeze2r {

enum class CidVersion : uint8_t { CIDvIncorrect, CIDv0, CIDv1, CIDv2, CIDv3 };
enum class CidError : uint8_t { Incorrect, Unsupported, Overrun, Version };

struct Cid {
  CidVersion cidver = CidVersion::CIDvIncorrect;
  MultiCodec mcodec;  // the content codec
  int64_t hpos = 0;   // where the multihash begins in data
  VBuffer data;       // the decoded bytes

  // A CIDv1 multibase text whose content is a valid multihash. Version-0
  // CIDs (a bare sha2-256 multihash) are not taken.
  static results::Result<Cid, CidError> init(std::string_view text);

  std::span<const uint8_t> multihashBytes() const noexcept {
    return std::span<const uint8_t>(data.buffer).subspan(static_cast<size_t>(hpos));
  }
};

}  // namespace zeze2r

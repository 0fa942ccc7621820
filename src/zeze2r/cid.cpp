/*
 * Decodes a multibase text into a version-1 CID, reading version, codec and multihash from the
 * front of one buffer and failing at the first part that does not fit.
 */
#include "zeze2r/cid.hpp"

#include <vector>

#include "zeze2r/multibase.hpp"
#include "zeze2r/multihash.hpp"

namespace zeze2r {

results::Result<Cid, CidError> Cid::init(std::string_view text) {
  if (text.size() < 2) return results::err(CidError::Incorrect);
  const int64_t need = MultiBase::decodedLength(text[0], text.size());
  if (need < 0) return results::err(CidError::Incorrect);
  std::vector<uint8_t> bytes(static_cast<size_t>(need));
  size_t outlen = 0;
  if (MultiBase::decode(text, bytes, outlen) != MultiBaseStatus::Succeeded) return results::err(CidError::Incorrect);
  bytes.resize(outlen);
  if (bytes.empty()) return results::err(CidError::Incorrect);
  // Tested before the varint read, which would take 0x12 as version 18 and report Version instead
  // of Unsupported.
  if (bytes[0] == 0x12) return results::err(CidError::Unsupported);  // a version-0 CID

  Cid cid;
  cid.data = initVBuffer(std::move(bytes));
  uint64_t version = 0, codec = 0;
  if (cid.data.readVarint(version) == -1 || version != 1) return results::err(CidError::Version);
  if (cid.data.readVarint(codec) == -1) return results::err(CidError::Incorrect);
  cid.mcodec = MultiCodec::fromCode(static_cast<int64_t>(codec));
  if (!cid.mcodec.isValid()) return results::err(CidError::Incorrect);
  // The multihash runs from here to the end. With a one-byte version and a one-byte codec, hpos is
  // 2.
  cid.hpos = cid.data.offset;
  if (!MultiHash::validate(cid.multihashBytes())) return results::err(CidError::Incorrect);
  cid.cidver = CidVersion::CIDv1;
  cid.data.finish();
  return results::ok(std::move(cid));
}

}  // namespace zeze2r

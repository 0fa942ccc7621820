/*
 * Looks up base encodings by prefix character or by name and decodes prefixed text through the
 * record found. The records sit in one constant table of function pointers, and a second table
 * built from it turns a prefix byte into a position. Adapters give the utils codecs, hex and plain
 * copying one signature, with outlen zeroed first and empty input succeeding. Decoding picks the
 * record by the first character and hands the rest of the text to its decoder.
 */
#include "zeze2r/multibase.hpp"

#include <array>
#include <cstring>

#include "utils/base32.hpp"
#include "utils/base58.hpp"
#include "utils/base64.hpp"
#include "utils/hexdigits.hpp"

namespace zeze2r {

const char* enumName(MultiBaseStatus s) noexcept {
  switch (s) {
    case MultiBaseStatus::Failed: return "Failed";
    case MultiBaseStatus::Succeeded: return "Succeeded";
    case MultiBaseStatus::OutputTooSmall: return "OutputTooSmall";
    case MultiBaseStatus::InvalidInput: return "InvalidInput";
  }
  return "Failed";
}

namespace {

// Goes by the codec's numeric status, where 2 is invalid input and 3 a short output.
// MultiBaseStatus numbers those two the other way round, so a plain cast would swap them.
template <class S>
MultiBaseStatus mapStatus(S s) noexcept {
  switch (static_cast<int>(s)) {
    case 1: return MultiBaseStatus::Succeeded;
    case 2: return MultiBaseStatus::InvalidInput;
    case 3: return MultiBaseStatus::OutputTooSmall;
    default: return MultiBaseStatus::Failed;
  }
}

// The utils codecs behind the base-32, base-58 and base-64 records.
template <class Kind>
MultiBaseStatus encodeWith(std::span<const uint8_t> in, std::span<char> out, size_t& outlen) {
  outlen = 0;
  if (in.empty()) return MultiBaseStatus::Succeeded;
  return mapStatus(Kind::encode(in, out, outlen));
}
template <class Kind>
MultiBaseStatus decodeWith(std::string_view in, std::span<uint8_t> out, size_t& outlen) {
  outlen = 0;
  if (in.empty()) return MultiBaseStatus::Succeeded;
  MultiBaseStatus s = mapStatus(Kind::decode(in, out, outlen));
  // Whatever count the codec left is dropped for bad input; for OutputTooSmall it is passed on.
  if (s == MultiBaseStatus::InvalidInput) outlen = 0;
  return s;
}
template <class Kind>
size_t encLen(size_t n) {
  return Kind::encodedLength(n);
}
template <class Kind>
size_t decLen(size_t n) {
  return Kind::decodedLength(n);
}

size_t sameLen(size_t n) { return n; }
size_t hexEncLen(size_t n) { return 2 * n; }
size_t hexDecLen(size_t n) { return (n + 1) / 2; }

// Bytes copied as characters and back.
template <class In, class Out>
MultiBaseStatus identityCopy(In in, std::span<Out> out, size_t& outlen) {
  outlen = 0;
  if (in.empty()) return MultiBaseStatus::Succeeded;
  if (out.size() < in.size()) {
    outlen = in.size();
    return MultiBaseStatus::OutputTooSmall;
  }
  std::memcpy(out.data(), in.data(), in.size());
  outlen = in.size();
  return MultiBaseStatus::Succeeded;
}
constexpr MBEncoder identityEncode = identityCopy<std::span<const uint8_t>, char>;
constexpr MBDecoder identityDecode = identityCopy<std::string_view, uint8_t>;

// RFC 4648 base16: encoders write their own case, decoders take either
// (the RFC's base16 is case-insensitive).
template <bool Upper>
MultiBaseStatus hexEncode(std::span<const uint8_t> in, std::span<char> out, size_t& outlen) {
  static constexpr const char* kDigits = Upper ? utils::kHexUpper : utils::kHexLower;
  outlen = 0;
  if (in.empty()) return MultiBaseStatus::Succeeded;
  if (out.size() < hexEncLen(in.size())) {
    outlen = hexEncLen(in.size());
    return MultiBaseStatus::OutputTooSmall;
  }
  for (size_t i = 0; i < in.size(); ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0x0F];
  }
  outlen = 2 * in.size();
  return MultiBaseStatus::Succeeded;
}
MultiBaseStatus hexDecode(std::string_view in, std::span<uint8_t> out, size_t& outlen) {
  outlen = 0;
  if (in.empty()) return MultiBaseStatus::Succeeded;
  // The room check comes before the parity check: 3 digits into 1 byte give OutputTooSmall with
  // outlen 2, into 2 bytes InvalidInput with outlen 0.
  if (out.size() < hexDecLen(in.size())) {
    outlen = hexDecLen(in.size());
    return MultiBaseStatus::OutputTooSmall;
  }
  if (in.size() % 2 != 0) return MultiBaseStatus::InvalidInput;
  // All digits are checked before the first write, so out is unchanged on InvalidInput and the
  // loop below needs no test for 0xFF.
  for (char c : in)
    if (utils::hexDigitOrFF(c) == 0xFF) return MultiBaseStatus::InvalidInput;
  for (size_t i = 0; i < in.size() / 2; ++i)
    out[i] = static_cast<uint8_t>(utils::hexDigitOrFF(in[2 * i]) << 4 | utils::hexDigitOrFF(in[2 * i + 1]));
  outlen = in.size() / 2;
  return MultiBaseStatus::Succeeded;
}

template <class Kind>
constexpr MBCodec coded(char code, std::string_view name) {
  return MBCodec{code, name, encodeWith<Kind>, decodeWith<Kind>, encLen<Kind>, decLen<Kind>};
}
// Leaves the four function pointers null, so a caller must test a pointer before using it.
constexpr MBCodec bare(char code, std::string_view name) { return MBCodec{code, name}; }

constexpr std::array<MBCodec, 22> kCodecs = {{
    MBCodec{'\0', "identity", identityEncode, identityDecode, sameLen, sameLen},
    bare('1', "base1"),
    bare('0', "base2"),
    bare('7', "base8"),
    bare('9', "base10"),
    MBCodec{'f', "base16", hexEncode<false>, hexDecode, hexEncLen, hexDecLen},
    MBCodec{'F', "base16upper", hexEncode<true>, hexDecode, hexEncLen, hexDecLen},
    coded<utils::Base32Lower>('b', "base32"),
    coded<utils::Base32Upper>('B', "base32upper"),
    coded<utils::Base32LowerPad>('c', "base32pad"),
    coded<utils::Base32UpperPad>('C', "base32padupper"),
    coded<utils::HexBase32Lower>('v', "base32hex"),
    coded<utils::HexBase32Upper>('V', "base32hexupper"),
    coded<utils::HexBase32LowerPad>('t', "base32hexpad"),
    coded<utils::HexBase32UpperPad>('T', "base32hexpadupper"),
    bare('h', "base32z"),
    coded<utils::BTCBase58>('z', "base58btc"),
    coded<utils::FLCBase58>('Z', "base58flickr"),
    coded<utils::Base64>('m', "base64"),
    coded<utils::Base64Pad>('M', "base64pad"),
    coded<utils::Base64Url>('u', "base64url"),
    coded<utils::Base64UrlPad>('U', "base64urlpad"),
}};

// Prefix byte to index into kCodecs + 1; 0 for no codec.
constexpr std::array<uint8_t, 256> kByPrefix = [] {
  std::array<uint8_t, 256> t{};
  // Storing i + 1 keeps 0 free for no codec: identity, at index 0 with prefix '\0', stores 1, and
  // 'f' at index 5 stores 6. Prefixes must be unique, as a later record would overwrite an earlier
  // one. The cast keeps the index in 0 to 255 where char is signed.
  for (size_t i = 0; i < kCodecs.size(); ++i) t[static_cast<uint8_t>(kCodecs[i].code)] = static_cast<uint8_t>(i + 1);
  return t;
}();

// Its code is '\0', the same as identity's, so the empty name is the mark of a failed lookup, not
// the code.
constexpr MBCodec kNoCodec{};

}  // namespace

std::span<const MBCodec> multiBaseCodecs() noexcept { return kCodecs; }

const MBCodec& MultiBase::codec(char prefix) noexcept {
  const uint8_t i = kByPrefix[static_cast<uint8_t>(prefix)];
  return i == 0 ? kNoCodec : kCodecs[i - 1];
}

const MBCodec& MultiBase::codecByName(std::string_view name) noexcept {
  for (const auto& c : kCodecs)
    if (c.name == name) return c;
  return kNoCodec;
}

int64_t MultiBase::decodedLength(char prefix, size_t textLength) noexcept {
  const MBCodec& c = codec(prefix);
  // A length of 0 holds no prefix, and textLength - 1 would wrap around. With 'f' and 7
  // characters, 6 digits remain and the result is 3.
  if (c.name.empty() || c.decl == nullptr || textLength == 0) return -1;
  return static_cast<int64_t>(c.decl(textLength - 1));
}

MultiBaseStatus MultiBase::decode(std::string_view text, std::span<uint8_t> out, size_t& outlen) {
  outlen = 0;
  if (text.empty()) return MultiBaseStatus::Failed;
  const MBCodec& c = codec(text[0]);
  if (c.name.empty() || c.decr == nullptr || c.decl == nullptr) return MultiBaseStatus::Failed;
  // A text of the prefix alone leaves an empty view, which the decoders in the table accept with
  // Succeeded and outlen 0.
  return c.decr(text.substr(1), out, outlen);
}

}  // namespace zeze2r

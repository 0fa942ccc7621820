/*
 * Builds, wraps and parses multihashes over constant tables of hash functions. Hashing input and
 * wrapping a ready digest both end in build, which writes code, length and digest into one buffer
 * and notes where the digest starts. Parsing goes through parseHeader, which checks code, length
 * and available bytes; decode then rebuilds the value from the parts, while validate and
 * validLength stop at the header. Both directions use findHash, so they accept the same codes.
 */
#include "zeze2r/multihash.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "hashes/blake2.hpp"
#include "hashes/keccak.hpp"
#include "hashes/sha.hpp"
#include "hashes/sha2.hpp"
#include "results/try.hpp"
#include "zeze2r/varint.hpp"

namespace zeze2r {

namespace {

// Copies what fits, so a short out gets the start of the digest. The test skips memcpy for n = 0,
// when either pointer may be null.
void copyOut(std::span<const uint8_t> digest, std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), digest.size());
  if (n != 0) std::memcpy(out.data(), digest.data(), n);
}

template <class Ctx>
void fixedCoder(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.empty()) return;
  auto d = Ctx::digest(in);
  copyOut(d.data, out);
}

template <class Ctx, size_t N>
void shakeCoder(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.empty()) return;
  std::array<uint8_t, N> d{};
  Ctx::digest(in, d);
  copyOut(d, out);
}

void dblSha256Coder(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.empty()) return;
  auto first = hashes::sha256::digest(in);
  auto d = hashes::sha256::digest(std::span<const uint8_t>(first.data));
  copyOut(d.data, out);
}

// BLAKE2 with the digest length in its parameter block, as every other
// multihash implementation computes blake2b-N and blake2s-N.
template <class Ctx, size_t Bytes>
void blake2Coder(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.empty()) return;
  Ctx ctx;
  // The length set here changes the result itself: a 20-byte BLAKE2 digest is not the first 20
  // bytes of a 32-byte one. A short out is cut from the full digest afterwards.
  ctx.init(Bytes);
  ctx.update(in);
  std::array<uint8_t, Bytes> d{};
  ctx.finish(d);
  ctx.clear();
  copyOut(d, out);
}

void identityCoder(std::span<const uint8_t> in, std::span<uint8_t> out) { copyOut(in, out); }

template <class Ctx, int64_t Base, size_t... I>
constexpr std::array<MHash, sizeof...(I)> blake2Family(std::index_sequence<I...>) {
  return {MHash{MultiCodec{Base + int64_t(I) + 1}, int(I + 1), blake2Coder<Ctx, I + 1>}...};
}

// findHash reaches the 0x56 entry by its index 14, so adding or moving an entry here must change
// that too.
constexpr std::array<MHash, 15> kFixed = {{
    {MultiCodec{0x00}, 0, identityCoder},
    {MultiCodec{0x11}, 20, fixedCoder<hashes::sha1>},
    {MultiCodec{0x12}, 32, fixedCoder<hashes::sha256>},
    {MultiCodec{0x13}, 64, fixedCoder<hashes::sha512>},
    {MultiCodec{0x14}, 64, fixedCoder<hashes::sha3_512>},
    {MultiCodec{0x15}, 48, fixedCoder<hashes::sha3_384>},
    {MultiCodec{0x16}, 32, fixedCoder<hashes::sha3_256>},
    {MultiCodec{0x17}, 28, fixedCoder<hashes::sha3_224>},
    {MultiCodec{0x18}, 32, shakeCoder<hashes::shake128, 32>},
    {MultiCodec{0x19}, 64, shakeCoder<hashes::shake256, 64>},
    {MultiCodec{0x1a}, 28, fixedCoder<hashes::keccak224>},
    {MultiCodec{0x1b}, 32, fixedCoder<hashes::keccak256>},
    {MultiCodec{0x1c}, 48, fixedCoder<hashes::keccak384>},
    {MultiCodec{0x1d}, 64, fixedCoder<hashes::keccak512>},
    {MultiCodec{0x56}, 32, dblSha256Coder},
}};
constexpr auto kBlake2b = blake2Family<hashes::blake2_512, 0xb200>(std::make_index_sequence<64>());
constexpr auto kBlake2s = blake2Family<hashes::blake2_256, 0xb240>(std::make_index_sequence<32>());

// Joined in this order, the codes ascend. These are copies: findHash returns pointers into the
// three source arrays, so its addresses do not match those in this list.
constexpr auto kAll = [] {
  std::array<MHash, kFixed.size() + kBlake2b.size() + kBlake2s.size()> all{};
  size_t i = 0;
  for (const auto& h : kFixed) all[i++] = h;
  for (const auto& h : kBlake2b) all[i++] = h;
  for (const auto& h : kBlake2s) all[i++] = h;
  return all;
}();
static_assert(kAll.size() == 111);

}  // namespace

std::span<const MHash> multiHashFunctions() noexcept { return kAll; }

const MHash* findHash(MultiCodec code) noexcept {
  const int64_t c = code.code;
  // Codes such as 0x01 fall in this range without an entry and get null. The invalid code -1 fails
  // every range test and ends at the last return.
  if (c >= 0 && c <= 0x1d) {
    for (const auto& h : kFixed)
      if (h.mcodec.code == c) return &h;
    return nullptr;
  }
  if (c == 0x56) return &kFixed[14];
  // blake2b-N is only defined for N a multiple of 8: codes 0xb201 .. 0xb240
  // (and its byte lengths are what the code's low bits count); N/8 digest bytes.
  if (c > 0xb200 && c <= 0xb240) return &kBlake2b[static_cast<size_t>(c - 0xb201)];
  if (c > 0xb240 && c <= 0xb260) return &kBlake2s[static_cast<size_t>(c - 0xb241)];
  return nullptr;
}

namespace {
// h must be the entry of code. With isDigest set and a fixed-length function, input must hold
// exactly h.size bytes, which init checks, because the length written is h.size and not
// input.size().
MultiHash build(MultiCodec code, const MHash& h, std::span<const uint8_t> input, bool isDigest) {
  MultiHash mh;
  mh.data = initVBuffer(128);
  mh.data.writeVarint(static_cast<uint64_t>(code.code));
  // Identity has no fixed length: the input is its own digest, so isDigest makes no difference.
  if (h.size == 0) {
    mh.data.writeVarint(input.size());
    mh.dpos = static_cast<int64_t>(mh.data.length());
    mh.data.writeArray(input);
    mh.size = static_cast<int64_t>(input.size());
  } else if (isDigest) {
    mh.data.writeVarint(static_cast<uint64_t>(h.size));
    mh.dpos = static_cast<int64_t>(mh.data.length());
    mh.data.writeArray(input);
    mh.size = h.size;
  } else {
    mh.data.writeVarint(static_cast<uint64_t>(h.size));
    // The largest size in the tables is 64, so 128 bytes hold the digest of each function.
    std::array<uint8_t, 128> scratch{};
    h.coder(input, std::span<uint8_t>(scratch).first(static_cast<size_t>(h.size)));
    // Taken after both varints: for code 0x12 with length 32 it is 2, and the whole multihash
    // takes 34 bytes.
    mh.dpos = static_cast<int64_t>(mh.data.length());
    mh.data.writeArray(std::span<const uint8_t>(scratch).first(static_cast<size_t>(h.size)));
    mh.size = h.size;
  }
  mh.mcodec = code;
  mh.data.finish();
  return mh;
}

// The code, declared length and digest position of a multihash at the
// start of `bytes`, or false.
struct Header {
  MultiCodec code;
  const MHash* hash = nullptr;
  uint64_t length = 0;
  size_t dpos = 0;
};
bool parseHeader(std::span<const uint8_t> bytes, Header& h) noexcept {
  // Code and length take at least one byte each; the bytes 00 00 are a whole multihash, identity
  // of nothing.
  if (bytes.size() < 2) return false;
  int n1 = 0, n2 = 0;
  uint64_t code = 0;
  if (!LP::getUVarint(bytes, n1, code)) return false;
  auto rest = bytes.subspan(static_cast<size_t>(n1));
  if (rest.empty() || !LP::getUVarint(rest, n2, h.length)) return false;
  if (h.length > 0x7FFFFFFF) return false;
  h.code = MultiCodec{static_cast<int64_t>(code)};
  h.hash = findHash(h.code);
  if (h.hash == nullptr) return false;
  // Identity takes the declared length as it is; a fixed function must match, so code 0x12 with
  // length 20 fails.
  if (h.hash->size != 0 && static_cast<uint64_t>(h.hash->size) != h.length) return false;
  h.dpos = static_cast<size_t>(n1 + n2);
  // Both varints were read from bytes, so the subtraction cannot wrap. Extra bytes at the end are
  // accepted, missing ones are not.
  return bytes.size() - h.dpos >= h.length;
}
}  // namespace

MhResult<MultiHash> MultiHash::digest(std::string_view hashName, std::span<const uint8_t> input) {
  const MultiCodec code = MultiCodec::codec(hashName);
  if (!code.isValid()) return results::err(kErrIncorrectHashName);
  const MHash* h = findHash(code);
  if (h == nullptr) return results::err(kErrHashNotSupported);
  return results::ok(build(code, *h, input, false));
}

MhResult<MultiHash> MultiHash::init(MultiCodec code, std::span<const uint8_t> digestBytes) {
  const MHash* h = findHash(code);
  if (h == nullptr) return results::err(kErrHashNotSupported);
  if (h->size != 0 && digestBytes.size() != static_cast<size_t>(h->size)) return results::err(kErrIncorrectDigestSize);
  return results::ok(build(code, *h, digestBytes, true));
}

MhResult<int64_t> MultiHash::decode(std::span<const uint8_t> bytes, MultiHash& mh) {
  Header h;
  if (!parseHeader(bytes, h)) return results::err(kErrMultiHashDecoding);
  auto r = init(h.code, bytes.subspan(h.dpos, static_cast<size_t>(h.length)));
  if (!r) return results::err(kErrMultiHashDecoding);
  // mh is assigned after the last check, so a failure leaves it as it was.
  mh = std::move(r.value());
  return results::ok(static_cast<int64_t>(h.dpos + h.length));
}

MhResult<MultiHash> MultiHash::init(std::span<const uint8_t> bytes) {
  MultiHash mh;
  auto r = decode(bytes, mh);
  SVP_TRY(r);
  return results::ok(std::move(mh));
}

bool MultiHash::validate(std::span<const uint8_t> bytes) noexcept {
  Header h;
  return parseHeader(bytes, h);
}

int64_t MultiHash::validLength(std::span<const uint8_t> bytes) noexcept {
  Header h;
  return parseHeader(bytes, h) ? static_cast<int64_t>(h.dpos + h.length) : -1;
}

void write(VBuffer& vb, const MultiHash& mh) { vb.writeArray(mh.bytes()); }

}  // namespace zeze2r

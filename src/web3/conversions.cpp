/*
 * Converts Ethereum RPC values between JSON text and their binary types, from hex quantities and
 * byte strings up to whole transactions, blocks and state overrides. On the way in, readHexString
 * gives a string's text to a decoder that answers with a HexErr, which raiseHex turns into a
 * raised message. A decoder may run twice on one string, so it must not build on what an earlier
 * run left in its output. On the way out, the scalar writers produce the digits, and the record
 * writers decide whether an absent member is left out or written as null.
 */
#include "web3/conversions.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <optional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utils/asciitext.hpp"
#include "utils/byteutils.hpp"
#include "utils/hexdigits.hpp"

namespace web3 {

using json_serialization::JsonValueKind;

namespace {

// 0..15 for a hex digit of either case, 255 otherwise.
inline uint8_t hexVal(char c) { return utils::hexDigitOrFF(c); }

// Takes "0X" as well as "0x". The quantity readers test for the lower-case form themselves, so
// "0X1f" is good as a byte string but refused as a quantity.
inline bool hasHexPrefix(std::string_view s) { return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// Eight hex characters (little-endian load) to four bytes; false when one
// of them is not a hex digit. Every lane stays below 0x100, so no carry
// crosses a byte.
inline bool decode8(const char* src, uint8_t* dst) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  uint64_t x;
  std::memcpy(&x, src, 8);
  // Has to come before the additions below: a byte of 0x80 or more could carry into its neighbour
  // and spoil that lane's test.
  if ((x & highs) != 0) return false;
  // The top bit of a lane marks a match. Adding 0x50 sets it from '0' up (0x30 + 0x50 = 0x80), and
  // adding 0x46 sets it from ':' up (0x3A + 0x46 = 0x80), so only 0x30..0x39 have the first
  // without the second.
  const uint64_t isDigit = (x + ones * 0x50) & ~(x + ones * 0x46) & highs;   // '0'..'9'
  const uint64_t y = x | (ones * 0x20);                                      // folds A-F onto a-f
  // The same range test with other bounds: 'a' is 0x61 + 0x1F = 0x80, and 'g', the first character
  // past the range, is 0x67 + 0x19 = 0x80.
  const uint64_t isLetter = (y + ones * 0x1F) & ~(y + ones * 0x19) & highs;  // 'a'..'f'
  if ((isDigit | isLetter) != highs) return false;
  // The low four bits of a letter run from 1 to 6, so adding 9 gives 10 to 15. The shift turns
  // each letter's mark into a 1 in its own lane, and the product with 9 stays inside the lane.
  uint64_t nib = (x & (ones * 0x0F)) + (isLetter >> 7) * 9;
  // The first character of a pair is the low byte of its 16-bit lane but the high digit of the
  // result. "1f" gives the nibbles 0x01 and 0x0F, and the lane becomes 0x01 << 4 | 0x0F = 0x1F.
  uint64_t v = ((nib & 0x00FF00FF00FF00FFULL) << 4) | ((nib >> 8) & 0x00FF00FF00FF00FFULL);
  // Four results now sit one to a 16-bit lane. Two folds close the gaps, first to pairs and then
  // to four adjacent bytes, keeping the order so that the lowest byte lands first in dst.
  v = (v | (v >> 8)) & 0x0000FFFF0000FFFFULL;
  v = (v | (v >> 16)) & 0x00000000FFFFFFFFULL;
  const uint32_t out = static_cast<uint32_t>(v);
  std::memcpy(dst, &out, 4);
  return true;
}

#if defined(__SSE2__)
// Sixteen hex characters to eight bytes; false when one of them is not a
// hex digit. A byte of 0x80 or more is negative to the signed compares, so
// it is in neither range.
inline bool decode16(const char* src, uint8_t* dst) {
  // An unaligned load, because the digits may start at any address within the input.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i isDigit =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));  // A-F onto a-f; digits stay
  const __m128i isLetter =
      _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
  // The mask has one bit for each character, so anything but sixteen set bits means that at least
  // one was in neither range. Nothing has been stored in dst at this point.
  if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xFFFF) return false;
  // Each mask byte is 0xFF or 0, so the AND keeps the difference of the matching range and clears
  // the other. Subtracting 'a' - 10 maps 'c' to 12.
  const __m128i nib = _mm_or_si128(_mm_and_si128(isDigit, _mm_sub_epi8(v, _mm_set1_epi8('0'))),
                                   _mm_and_si128(isLetter, _mm_sub_epi8(folded, _mm_set1_epi8('a' - 10))));
  // Each 16-bit lane holds a pair: its low byte the high digit.
  const __m128i pairs =
      _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nib, _mm_set1_epi16(0x00FF)), 4), _mm_srli_epi16(nib, 8));
  // Every lane holds at most 0xFF, so the saturating pack changes no value. It yields the eight
  // bytes twice, and only the lower copy is stored.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(pairs, pairs));
  return true;
}
#endif

// Decodes pairs of digits into dst (2 * n characters of src).
// False when a character is not a hex digit. Sixteen characters a step
// where SSE2 is there (a quarter of the instructions of the word-wide step
// on the hashes and blooms of a batch of blocks), then eight, then one.
bool decodePairs(std::string_view src, uint8_t* dst, size_t n) {
  // Counts bytes of output and is carried from one loop to the next, each taking what the wider
  // one left. With SSE2 on a little-endian machine, 21 bytes go as 8 + 8, then 4, then 1. When a
  // step fails, dst keeps the bytes of the steps before it, so callers must not use it after a
  // false.
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    if (!decode16(src.data() + 2 * i, dst + i)) return false;
  }
#endif
  // decode8 relies on the first character being the low byte of the loaded word. On a big-endian
  // machine the byte loop does this work instead.
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 4 <= n; i += 4) {
      if (!decode8(src.data() + 2 * i, dst + i)) return false;
    }
  }
  // Collects the digit values of the tail so that one test after the loop is enough. A digit
  // contributes at most 15, while the 255 of a bad character sets the upper four bits for good.
  uint8_t bad = 0;
  for (; i < n; ++i) {
    uint8_t hi = hexVal(src[2 * i]);
    uint8_t lo = hexVal(src[2 * i + 1]);
    bad |= static_cast<uint8_t>(hi | lo);
    dst[i] = static_cast<uint8_t>((hi << 4) | (lo & 15));
  }
  return (bad & 0xF0) == 0;
}

// True for an empty text, so a caller that needs at least one digit has to check the length
// itself.
bool allHex(std::string_view s) {
  for (char c : s) {
    if (hexVal(c) > 15) return false;
  }
  return true;
}

// Why a hex text was refused; each has its fixed message.
enum class HexErr : uint8_t {
  none,
  // The text does not start with "0x" and something after it. The wording comes from the caller,
  // so each quantity type can name itself.
  leading,
  invalidInt,
  range,
  evenLen,
  invalidChars,
  tooShort,
  tooLong,
  noPrefix,
  // Over a caller's own byte limit, as opposed to tooLong, which is measured against a fixed
  // width.
  tooLarge
};

// A hex quantity of at most `bits` bits: "0x" then digits, "_" skipped.
HexErr quantityFrom(std::string_view s, unsigned bits, uint64_t& v) {
  // Refuses a bare "0x" here too. Text such as "0x_" passes this test and fails later, for having
  // no digit.
  if (s.size() <= 2 || s[0] != '0' || s[1] != 'x') return HexErr::leading;
  v = 0;
  bool any = false;
  bool overflow = false;
  size_t i = 2;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') continue;
    uint8_t d = hexVal(c);
    if (d > 15) break;
    // Tests the top nibble before the shift pushes it out, and the flag stays set from then on.
    // With 8 bits, "0x1ff" reaches v = 0x1f, the next digit finds v >> 4 = 1, and the value is out
    // of range. Leading zeros never trip it, so "0x0001" still fits.
    if ((v >> (bits - 4)) != 0) overflow = true;
    v = (v << 4) | d;
    any = true;
  }
  // Comes before the overflow result, so a text that is both too big and malformed is reported as
  // malformed.
  if (!any || i != s.size()) return HexErr::invalidInt;
  // The width is tested first because shifting a 64-bit value by 64 is undefined.
  if (bits < 64 && (v >> bits) != 0) overflow = true;
  // Refused rather than truncated: a block number that silently lost its
  // high bits would name another block.
  return overflow ? HexErr::range : HexErr::none;
}

// The prefix is optional, and both "" and "0x" give an empty result. Testing the length before the
// prefix is removed is sound because the prefix is two characters and leaves odd or even as it
// was. After invalidChars, out has its full size but not a full decode.
HexErr bytesFrom(std::string_view s, Bytes& out) {
  out.clear();
  if (s == "0x") return HexErr::none;
  if (s.size() % 2 != 0) return HexErr::evenLen;
  if (hasHexPrefix(s)) s.remove_prefix(2);
  out.resize(s.size() / 2);
  return decodePairs(s, out.data(), s.size() / 2) ? HexErr::none : HexErr::invalidChars;
}

// Needs exactly two digits for each byte of out, with or without the prefix. The digits that fit
// are decoded before the surplus is looked at, so a long text with a bad character among them is
// reported as invalidChars and not as tooLong.
HexErr fixedFrom(std::string_view s, std::span<uint8_t> out) {
  std::memset(out.data(), 0, out.size());
  if (hasHexPrefix(s)) s.remove_prefix(2);
  if (s.size() < 2 * out.size()) return HexErr::tooShort;
  if (!decodePairs(s, out.data(), out.size())) return HexErr::invalidChars;
  if (s.size() > 2 * out.size()) return HexErr::tooLong;
  return HexErr::none;
}

// Up to 32 bytes of hex, right-aligned in `out`: the short keys execution
// servers take for storage slots.
HexErr storageKeyFrom(std::string_view s, StorageKey& out) {
  out.word = Bytes32{};
  if (hasHexPrefix(s)) s.remove_prefix(2);
  if (s.size() > 64) return HexErr::tooLong;
  if (!allHex(s)) return HexErr::invalidChars;
  // Remembers that all 64 digits were given, which writeStorageKey needs to choose the same form
  // again.
  out.fullWord = s.size() == 64;
  // The first byte to fill, with an odd digit count rounded up. "0xabc" has three digits, so at is
  // 30: byte 30 takes 0x0a alone and byte 31 takes 0xbc. An empty text gives 32, writes nothing
  // and leaves the key zero.
  size_t at = 32 - (s.size() + 1) / 2;
  if (s.size() % 2 != 0) {
    out.word.data[at++] = hexVal(s.front());
    s.remove_prefix(1);
  }
  // The result can be ignored because allHex has already passed every character.
  decodePairs(s, out.word.data.data() + at, s.size() / 2);
  return HexErr::none;
}

HexErr hash32From(std::string_view s, Hash32& out) {
  // The usual form first: a decoded "0x" and 64 digits passed every check.
  if (s.size() == 66 && hasHexPrefix(s) && decodePairs(s.substr(2), out.data.data(), 32)) return HexErr::none;
  // Reached only to find the right message. A missing prefix and a character that is no digit
  // share noPrefix, which leaves just the two length errors for fixedFrom.
  if (!hasHexPrefix(s) || !allHex(s.substr(2))) return HexErr::noPrefix;
  return fixedFrom(s, out.data);
}

// The cases have no break because raiseUnexpectedValue does not come back. The raise after the
// switch covers none, so that the function cannot return whatever it is given.
[[noreturn]] void raiseHex(EthReader& r, HexErr e, std::string_view s, std::string_view leadingMsg) {
  switch (e) {
    case HexErr::leading: r.raiseUnexpectedValue(leadingMsg);
    case HexErr::invalidInt: r.raiseUnexpectedValue("invalid hex integer: " + std::string(s));
    case HexErr::range: r.raiseUnexpectedValue("hex integer out of range: " + std::string(s));
    case HexErr::evenLen: r.raiseUnexpectedValue("hex string must have even length");
    case HexErr::invalidChars: r.raiseUnexpectedValue("hex string contains invalid characters");
    case HexErr::tooShort: r.raiseUnexpectedValue("hex string too short");
    case HexErr::tooLong: r.raiseUnexpectedValue("hex string too long");
    case HexErr::noPrefix: r.raiseUnexpectedValue("hex string without 0x prefix");
    case HexErr::tooLarge: r.raiseUnexpectedValue("hex input too large");
    case HexErr::none: break;
  }
  r.raiseUnexpectedValue("invalid hex string");
}

// Reads a JSON string with `decode(text) -> HexErr`. The usual string, with
// no escapes and wholly in the input's current span, is decoded where it
// lies; anything else (escapes, a string split across spans, or text that
// does not decode) goes through the lexer's string reader and is decoded
// from there, raising the lexer's or the decoder's error.
template <class F>
bool tryRawString(EthReader& r, F&& decode) {
  // Nothing is consumed unless decoding succeeds, so after a false the caller can still read the
  // same string through the lexer.
  if (r.tokKind() == JsonValueKind::String) {
    streams::InputStream* st = r.lex.stream;
    const uint8_t* p = st->spanStart();
    const uint8_t* e = st->spanEnd();
    if (p != e && *p == '"') {
      // Finds the first quote, even one that is escaped. In that case the text ends in a
      // backslash, which the decoder refuses. No quote before the end of the span means the string
      // may go on in the next one.
      const void* q = std::memchr(p + 1, '"', static_cast<size_t>(e - p - 1));
      if (q != nullptr) {
        const auto* end = static_cast<const uint8_t*>(q);
        std::string_view text(reinterpret_cast<const char*>(p + 1), static_cast<size_t>(end - p - 1));
        // A backslash or control byte never decodes as hex, so escapes always
        // take the slow road.
        if (decode(text) == HexErr::none) {
          // Steps over the text and both its quotes, since p stands on the opening one.
          st->skipInSpan(static_cast<size_t>(end + 1 - p));
          return true;
        }
      }
    }
  }
  return false;
}

// leadingMsg is used for HexErr::leading alone, so callers whose decoder never returns it pass an
// empty one. The error reported is that of the second decoding, made on the text with its escapes
// resolved.
template <class F>
void readHexString(EthReader& r, std::string_view leadingMsg, F&& decode) {
  if (tryRawString(r, decode)) return;
  std::string_view s = r.parseStringView();
  HexErr err = decode(s);
  if (err != HexErr::none) raiseHex(r, err, s, leadingMsg);
}

// bits is the width of the target type. A value that needs more is refused by quantityFrom, so
// callers can narrow the result without losing anything.
uint64_t parseHexQuantity(EthReader& r, std::string_view leadingMsg, unsigned bits) {
  uint64_t v = 0;
  readHexString(r, leadingMsg, [&](std::string_view s) { return quantityFrom(s, bits, v); });
  return v;
}

// Ignores letter case in the text only; the entries of the table must be lower case to match.
bool isBlockTag(std::string_view s) {
  static constexpr std::string_view tags[] = {"earliest", "latest", "pending", "safe", "finalized"};
  for (std::string_view t : tags) {
    if (t.size() != s.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < s.size() && eq; ++i) {
      eq = utils::toLowerAscii(s[i]) == t[i];
    }
    if (eq) return true;
  }
  return false;
}

// The length decides between the two hex forms: 66 characters are a block hash, even when the
// digits are nearly all zeros, and anything else is a number. Text that starts with "0x" but has
// other characters falls through to the tags and is refused there.
void readBlockIdString(EthReader& r, RtBlockIdentifier& out) {
  std::string_view s = r.parseStringView();
  if (hasHexPrefix(s) && allHex(s.substr(2))) {
    if (s.size() == 66) {
      out.kind = BlockIdentifierKind::bidHash;
      decodePairs(s.substr(2), out.hash.data.data(), 32);
      out.requireCanonical = false;
      return;
    }
    // "0x" alone gets this far because allHex accepts an empty text. An upper-case "0X" is refused
    // for a number, though the hash form above takes it.
    if (s.size() <= 2 || s[1] != 'x') r.raiseUnexpectedValue("Quantity value has invalid leading 0");
    // Leading zeros are skipped before digits are counted, so a padded number is accepted as long
    // as 16 significant digits, or 64 bits, hold it. The skip stops at the last digit, which keeps
    // "0x0" as the number 0.
    size_t first = 2;
    while (first + 1 < s.size() && s[first] == '0') ++first;
    if (s.size() - first > 16) r.raiseUnexpectedValue("hex integer out of range: " + std::string(s));
    uint64_t v = 0;
    for (size_t i = first; i < s.size(); ++i) v = (v << 4) | hexVal(s[i]);
    out.kind = BlockIdentifierKind::bidNumber;
    out.number = v;
    return;
  }
  if (isBlockTag(s)) {
    out.kind = BlockIdentifierKind::bidAlias;
    // The tag is kept as it was spelled, so "Latest" stays "Latest".
    out.alias.assign(s);
    return;
  }
  r.raiseUnexpectedValue("RtBlockIdentifier: expected hex quantity, block hash, or block tag");
}

// Digits of a positive value's hex text, most significant first, no
// leading zeros; returns the count (at least 1).
size_t hexDigitsOf(uint64_t v, char (&buf)[16]) {
  size_t n = 0;
  char tmp[16];
  // Runs at least once, which is how 0 comes out as the single digit "0". Digits are produced from
  // the low end and turned round afterwards: 0x1a3 fills tmp with 3, a, 1.
  do {
    tmp[n++] = utils::kHexLower[v & 15];
    v >>= 4;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

// The text goes out unquoted and unescaped, so it must already be a complete JSON value. The two
// element calls let the writer account for it like any other value.
void writeRawChars(EthWriter& w, std::string_view text) {
  w.beginElement();
  w.stream.write(text);
  w.endElement();
}

}  // namespace

// ---- scalar readers -------------------------------------------------------------------

Quantity readQuantity(EthReader& r) {
  return static_cast<Quantity>(parseHexQuantity(r, "Quantity value has invalid leading 0", 64));
}
uint64_t readUint64(EthReader& r) { return parseHexQuantity(r, "Uint64 value has invalid leading 0", 64); }
// The width of 8 makes "0x100" a range error, so the cast drops no bits.
uint8_t readUint8(EthReader& r) {
  return static_cast<uint8_t>(parseHexQuantity(r, "Uint64 value has invalid leading 0", 8));
}

UInt256 readUInt256(EthReader& r) {
  JsonValueKind k = r.tokKind();
  if (k != JsonValueKind::String) {
    r.raiseUnexpectedValue("Expected string for UInt256, got=" + std::string(json_serialization::enumName(k)));
  }
  UInt256 v;
  // Digits only (the usual form), decoded as the right-aligned big-endian word.
  auto plainDigits = [&](std::string_view s) {
    // The error returned here and below is never shown. It only says that the plain form does not
    // apply, and the code after the two attempts finds out why.
    if (s.size() > 66 || s.size() <= 2 || s[0] != '0' || s[1] != 'x') return HexErr::invalidChars;
    std::string_view digits = s.substr(2);
    uint8_t word[32] = {};
    // With an odd count the first digit gets a byte to itself. "0xabc" starts at word + 30, stores
    // 0x0a there, and decodes "bc" into the last byte.
    uint8_t* dst = word + 32 - (digits.size() + 1) / 2;
    if (digits.size() % 2 != 0) {
      const uint8_t d = hexVal(digits[0]);
      if (d > 15) return HexErr::invalidChars;
      *dst++ = d;
      digits.remove_prefix(1);
    }
    if (!decodePairs(digits, dst, digits.size() / 2)) return HexErr::invalidChars;
    v = uint256::fromBytesBE(std::span<const uint8_t>(word, 32));
    return HexErr::none;
  };
  if (tryRawString(r, plainDigits)) return v;
  std::string_view s = r.parseStringView();
  // A plain number comes here when it was split across spans or written with escapes, so it is
  // tried once more before the slower scan that allows separators.
  if (plainDigits(s) == HexErr::none) return v;
  // The limit counts separators too, since it is taken from the length of the whole text. It also
  // guarantees that nibbles, with its 64 places, cannot be overrun.
  if (s.size() > 66) r.raiseUnexpectedValue("String value too long for UInt256: " + std::to_string(s.size()));
  if (s.size() <= 2 || s[0] != '0' || s[1] != 'x') r.raiseUnexpectedValue("UInt256 value has invalid leading 0");
  // At most 64 digits fit in the 66 characters, so nothing can overflow.
  const std::string_view digits = s.substr(2);
  const size_t n = digits.size();
  // Separators: blanks and "_" may follow any digit.
  v = UInt256();
  uint8_t nibbles[64];
  size_t count = 0;
  size_t i = 0;
  while (i < n) {
    uint8_t d = hexVal(digits[i]);
    // Also catches a separator ahead of the first digit: "0x_1" is refused, while "0x1_0" is read
    // as 16.
    if (d > 15) r.raiseUnexpectedValue("[" + std::string(1, digits[i]) + "] is not a hexadecimal character");
    nibbles[count++] = d;
    ++i;
    while (i < n && (digits[i] == ' ' || digits[i] == '_')) ++i;
  }
  for (size_t k = 0; k < count; ++k) {
    // Counts from the last digit, as limbs[0] is the least significant and each limb holds 16
    // digits. The 18th digit from the end has k = 17 and goes to limb 1, shifted left by 4.
    v.limbs[k / 16] |= uint64_t{nibbles[count - 1 - k]} << (4 * (k % 16));
  }
  return v;
}

void readBytes(EthReader& r, Bytes& out) {
  readHexString(r, {}, [&](std::string_view s) { return bytesFrom(s, out); });
}

void readDynamicBytes(EthReader& r, Bytes& out, size_t maxLen) {
  readHexString(r, {}, [&](std::string_view s) {
    std::string_view digits = hasHexPrefix(s) ? s.substr(2) : s;
    // Compares digits, two to a byte, before bytesFrom sizes the buffer, so an oversized text
    // allocates nothing in out.
    if (digits.size() > 2 * maxLen) return HexErr::tooLarge;
    return bytesFrom(s, out);
  });
}

// Replaces what out held. Both the number of nodes and the size of each are bounded, and each
// bound is tested before the storage it guards is taken.
void readProofNodes(EthReader& r, MptProof& out) {
  static const std::string tooLong = "proof of more than " + std::to_string(kMaxProofNodes) + " nodes";
  static const std::string nodeTooLarge = "proof node of more than " + std::to_string(kMaxProofNodeBytes) + " bytes";
  out.clear();
  r.parseArray([&] {
    if (out.size() == kMaxProofNodes) r.raiseUnexpectedValue(tooLong);
    r.chargeDecoded(sizeof(Bytes));
    out.emplace_back();
    readHexString(r, {}, [&](std::string_view s) {
      std::string_view digits = hasHexPrefix(s) ? s.substr(2) : s;
      // Raised from inside the decoder, not returned as tooLarge, so the message can speak of a
      // proof node. It may therefore come from the first attempt, while the string is still
      // unread.
      if (digits.size() > 2 * kMaxProofNodeBytes) r.raiseUnexpectedValue(nodeTooLarge);
      return bytesFrom(s, out.back());
    });
  });
}

void readFixedBytes(EthReader& r, std::span<uint8_t> out) {
  readHexString(r, {}, [&](std::string_view s) { return fixedFrom(s, out); });
}

void readStorageKey(EthReader& r, StorageKey& out) {
  readHexString(r, {}, [&](std::string_view s) { return storageKeyFrom(s, out); });
}

void writeStorageKey(EthWriter& w, const StorageKey& v) {
  // A key given as a full word keeps all 64 digits, and a shorter one is written as a number
  // without leading zeros. "0x01" thus comes back as "0x1", while a 64-digit key for slot 1 keeps
  // its zeros.
  if (v.fullWord) {
    writeHexBytes(w, v.word.data);
  } else {
    writeUInt256(w, uint256::fromBytesBE(std::span<const uint8_t>(v.word.data)));
  }
}

namespace {

// A JSON object's member name read as an "0x"-prefixed hex value of
// `out`'s size, as execution servers read the keys of an override set.
void fixedFromName(EthReader& r, std::string_view name, std::span<uint8_t> out, const char* what) {
  // Unlike fixedFrom alone, this insists on the prefix. The name is cut to 80 characters so that a
  // huge one cannot make a huge message.
  if (!hasHexPrefix(name) || fixedFrom(name, out) != HexErr::none)
    r.raiseUnexpectedValue(std::string("state override: ") + what + " expected, got \"" +
                           std::string(name.substr(0, 80)) + "\"");
}

// Running totals for one whole override set. readStateOverrides creates one and passes it down by
// reference, so the limits hold across accounts and not for each one separately.
struct OverrideBudget {
  size_t slots = 0;
  size_t codeBytes = 0;
};

void readOverrideSlots(EthReader& r, std::map<Bytes32, Bytes32>& out, OverrideBudget& budget) {
  out.clear();
  if (r.tokKind() != JsonValueKind::Object) r.raiseUnexpectedValue("state override: slot object expected");
  r.parseObject([&](std::string_view name) {
    Bytes32 slot;
    fixedFromName(r, name, slot.data, "a 32-byte slot");
    // Counts names as they are read, including repeated ones, and adds up "state" and "stateDiff"
    // alike. A repeated slot costs budget again although it only replaces the earlier value.
    if (++budget.slots > kMaxOverrideSlots)
      r.raiseUnexpectedValue("state override sets more than " + std::to_string(kMaxOverrideSlots) + " slots");
    r.chargeDecoded(2 * sizeof(Bytes32));
    readHash32(r, out[slot]);
  });
}

void readAccountOverride(EthReader& r, const Address& address, AccountOverride& out, OverrideBudget& budget) {
  // Starts from an empty override, so an address named twice ends up with its last object alone
  // and not a mix of both.
  out = AccountOverride{};
  if (r.tokKind() != JsonValueKind::Object) r.raiseUnexpectedValue("state override: account object expected");
  r.parseObject([&](std::string_view name) {
    // Any member that is null counts as absent, whatever its name, because this comes before the
    // names are compared.
    if (r.tokKind() == JsonValueKind::Null) {
      r.parseNull();
      return;
    }
    if (name == "balance") {
      out.balance = results::some(readUInt256(r));
    } else if (name == "nonce") {
      out.nonce = results::some(readQuantity(r));
    } else if (name == "code") {
      Bytes code;
      readDynamicBytes(r, code, kMaxOverrideCodeBytes);
      // Has to be added before the move on the next line empties code. One code is already bounded
      // by readDynamicBytes, so the total passes its limit by less than one full code before it is
      // refused.
      budget.codeBytes += code.size();
      out.code = results::some(std::move(code));
      if (budget.codeBytes > kMaxOverrideTotalCodeBytes)
        r.raiseUnexpectedValue("state override sets more than " + std::to_string(kMaxOverrideTotalCodeBytes) +
                               " bytes of code");
    } else if (name == "state") {
      std::map<Bytes32, Bytes32> slots;
      readOverrideSlots(r, slots, budget);
      out.state = results::some(std::move(slots));
    } else if (name == "stateDiff") {
      std::map<Bytes32, Bytes32> slots;
      readOverrideSlots(r, slots, budget);
      out.stateDiff = results::some(std::move(slots));
    } else if (name == "movePrecompileToAddress" || name == "MovePrecompileToAddress") {
      r.raiseUnexpectedValue("state override: movePrecompileToAddress is not supported");
    } else {
      r.raiseUnexpectedValue("state override: unknown field " + std::string(name.substr(0, 80)) +
                             ", expected balance, nonce, code, state or stateDiff");
    }
  });
  // As execution servers refuse it: which of the two would hold is unclear.
  if (out.state && out.stateDiff)
    r.raiseUnexpectedValue("state override: account " + utils::to0xHex(address.data) +
                           " has both 'state' and 'stateDiff'");
}

// An empty map still writes an empty object. That keeps a given but empty "state" apart from one
// that was never set.
void writeOverrideSlots(EthWriter& w, std::string_view name, const std::map<Bytes32, Bytes32>& slots) {
  w.writeName(name);
  w.beginObject();
  for (const auto& [slot, value] : slots) {
    w.writeName(utils::to0xHex(slot.data));
    writeHexBytes(w, value.data);
  }
  w.endObject();
}

}  // namespace

void readStateOverrides(EthReader& r, StateOverrideSet& out) {
  out.accounts.clear();
  if (r.tokKind() != JsonValueKind::Object) r.raiseUnexpectedValue("state override set: object expected");
  OverrideBudget budget;
  r.parseObject([&](std::string_view name) {
    Address address;
    fixedFromName(r, name, address.data, "an address");
    // A repeated address is let through even when the set is full, since it replaces an entry and
    // adds none.
    if (!out.accounts.contains(address) && out.accounts.size() >= kMaxOverrideAccounts)
      r.raiseUnexpectedValue("state override names more than " + std::to_string(kMaxOverrideAccounts) + " accounts");
    r.chargeDecoded(sizeof(Address) + sizeof(AccountOverride));
    readAccountOverride(r, address, out.accounts[address], budget);
  });
}

// Writes only the members that are set, under the same names readAccountOverride accepts, so what
// is written here can be read back.
void writeStateOverrides(EthWriter& w, const StateOverrideSet& v) {
  w.beginObject();
  for (const auto& [address, o] : v.accounts) {
    w.writeName(utils::to0xHex(address.data));
    w.beginObject();
    if (o.balance) {
      w.writeName("balance");
      writeUInt256(w, *o.balance);
    }
    if (o.nonce) {
      w.writeName("nonce");
      writeQuantity(w, toU64(*o.nonce));
    }
    if (o.code) {
      w.writeName("code");
      writeHexBytes(w, *o.code);
    }
    if (o.state) writeOverrideSlots(w, "state", *o.state);
    if (o.stateDiff) writeOverrideSlots(w, "stateDiff", *o.stateDiff);
    w.endObject();
  }
  w.endObject();
}

void readHash32(EthReader& r, Hash32& out) {
  readHexString(r, {}, [&](std::string_view s) { return hash32From(s, out); });
}

void readBlockId(EthReader& r, RtBlockIdentifier& out) {
  JsonValueKind k = r.tokKind();
  if (k == JsonValueKind::String) {
    readBlockIdString(r, out);
    return;
  }
  if (k != JsonValueKind::Object) r.raiseUnexpectedValue("RtBlockIdentifier: string or object expected");
  // Members in any order: the flag belongs to the hash wherever it stands.
  // An object must name exactly one block, as a hash or as a number.
  std::optional<uint64_t> number;
  // Optional, so that presence is known apart from the value: block number 0 and an all-zero hash
  // both count as given.
  std::optional<Hash32> hash;
  bool requireCanonical = false;
  r.parseObject([&](std::string_view name) {
    // A null member is passed over, so {"blockHash": null, "blockNumber": "0x5"} names block 5 and
    // does not clash.
    if (r.tokKind() == JsonValueKind::Null) {
      r.parseNull();
      return;
    }
    if (name == "blockNumber") {
      number = toU64(readQuantity(r));
    } else if (name == "blockHash") {
      readHash32(r, hash.emplace());
    } else if (name == "requireCanonical") {
      requireCanonical = r.parseBool();
    } else {
      r.raiseUnexpectedValue("Unexpected field in block identifier: " + std::string(name));
    }
  });
  // Can only be decided once the whole object is read, as the members come in any order. The check
  // for naming neither is the last branch below.
  if (number && hash) r.raiseUnexpectedValue("Block identifier names both blockHash and blockNumber");
  if (hash) {
    out.kind = BlockIdentifierKind::bidHash;
    out.hash = *hash;
    out.requireCanonical = requireCanonical;
  } else if (number) {
    out.kind = BlockIdentifierKind::bidNumber;
    out.number = *number;
  } else {
    r.raiseUnexpectedValue("Block identifier names no block: blockHash or blockNumber expected");
  }
}

double readFloat64(EthReader& r) {
  const json_serialization::JsonNumber& n = r.scanNumberValue();
  // Rebuilt as text for a correctly rounded conversion.
  std::string text;
  text.reserve(48 + n.fraction.size());
  // Written apart from the integer, which has no sign of its own, so that "-0" keeps its sign and
  // becomes -0.0.
  if (n.sign == json_serialization::JsonSign::signMinus) text += '-';
  text += std::to_string(n.integer);
  if (!n.fraction.empty()) {
    text += '.';
    text += n.fraction;
  }
  if (n.hasExponent) {
    text += 'e';
    if (n.expSign == json_serialization::JsonSign::signMinus) text += '-';
    text += std::to_string(n.exponent);
  }
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reports too large and too small with the same code and leaves v alone, so the
  // exponent's sign has to tell them apart. 1e-400 becomes 0.0, -1e-400 becomes -0.0, and 1e400 is
  // refused.
  if (res.ec == std::errc::result_out_of_range) {
    // Too small: the nearest value is a zero; too large: no finite value.
    if (n.expSign != json_serialization::JsonSign::signMinus) r.raiseUnexpectedValue("exponent too large");
    v = n.sign == json_serialization::JsonSign::signMinus ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    r.raiseUnexpectedValue("number expected");
  }
  return v;
}

// ---- scalar writers ---------------------------------------------------------------------

void writeQuantity(EthWriter& w, uint64_t v) {
  char digits[16];
  size_t n = hexDigitsOf(v, digits);
  w.beginElement();
  // Room for the digits, two quotes and "0x". It must be asked for before runway() is called, and
  // nothing may be written to the stream until advance() has claimed the bytes. The value 26 gives
  // "1a", n = 2 and six bytes.
  w.stream.ensureRunway(n + 4);
  uint8_t* p = w.stream.runway();
  p[0] = '"';
  p[1] = '0';
  p[2] = 'x';
  std::memcpy(p + 3, digits, n);
  p[3 + n] = '"';
  w.stream.advance(n + 4);
  w.endElement();
}

std::string encodeQuantity(uint64_t x) {
  char digits[16];
  size_t n = hexDigitsOf(x, digits);
  return "0x" + std::string(digits, n);
}

void writeUInt256(EthWriter& w, const UInt256& v) {
  // Exactly the longest case: 64 digits, two quotes and "0x".
  char buf[68];
  size_t n = 0;
  buf[n++] = '"';
  buf[n++] = '0';
  buf[n++] = 'x';
  // Turns true at the first digit that is not zero, and from then on zeros are kept. The limbs are
  // walked from the most significant down, so 0x100 gives "100". If it never turns true the value
  // is zero and gets its single digit after the loop.
  bool started = false;
  for (size_t limb = 4; limb-- > 0;) {
    for (int sh = 60; sh >= 0; sh -= 4) {
      unsigned d = static_cast<unsigned>((v.limbs[limb] >> sh) & 15);
      if (d != 0) started = true;
      if (started) buf[n++] = utils::kHexLower[d];
    }
  }
  if (!started) buf[n++] = '0';
  buf[n++] = '"';
  writeRawChars(w, std::string_view(buf, n));
}

// Writes two digits for each byte and keeps leading zeros, unlike the quantity writers. An empty
// range gives "0x". The whole text is placed in one contiguous piece of the stream's buffer.
void writeHexBytes(EthWriter& w, std::span<const uint8_t> bytes) {
  w.beginElement();
  size_t total = bytes.size() * 2 + 4;
  w.stream.ensureRunway(total);
  uint8_t* p = w.stream.runway();
  *p++ = '"';
  *p++ = '0';
  *p++ = 'x';
  utils::toHex(std::span<char>(reinterpret_cast<char*>(p), bytes.size() * 2), bytes);
  p[bytes.size() * 2] = '"';
  w.stream.advance(total);
  w.endElement();
}

// A hash is written as a plain string, the form readBlockIdString recognises by its length;
// requireCanonical has no place in that form.
void writeBlockId(EthWriter& w, const RtBlockIdentifier& v) {
  switch (v.kind) {
    case BlockIdentifierKind::bidNumber: writeQuantity(w, v.number); return;
    case BlockIdentifierKind::bidAlias: w.writeStringValue(v.alias); return;
    case BlockIdentifierKind::bidHash: writeHexBytes(w, v.hash.data); return;
  }
  writeQuantity(w, v.number);
}

std::string formatFloat64(double v) {
  if (!std::isfinite(v)) return "null";  // JSON has no such number
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[40];
  // Without a precision, to_chars gives the shortest digits that read back as the same double, so
  // no rounding happens here. At most 17 digits with sign, point and exponent fit easily in the
  // buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars takes a minus sign but no plus, so "+" is stepped over and "-" is kept: "e+02" is
  // read from the 0, "e-03" from the minus.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int n = static_cast<int>(digits.size());
  const int p = exp10 + 1;  // position of the decimal point
  // Small values in plain form. 0.00123 has the digits 123 and p = -2, so two zeros follow the
  // point. The smallest power of ten written this way is 1e-7; 1e-8 gets an exponent.
  if (p >= -6 && p <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-p), '0');
    out += digits;
  } else if (p > 0 && p < n) {
    // The point falls among the digits: 123.45 has the digits 12345 and p = 3.
    out.append(digits, 0, static_cast<size_t>(p));
    out += '.';
    out.append(digits, static_cast<size_t>(p));
  } else if (p >= n && p <= 17) {
    // Whole numbers, filled up with zeros and marked with ".0". 1500 has the digits 15 and p = 4,
    // so it becomes "1500.0". The form ends at 17 places, so 1e16 is written out in full and 1e17
    // is not.
    out += digits;
    out.append(static_cast<size_t>(p - n), '0');
    out += ".0";
  } else {
    // Everything else gets one digit before the point and an exponent that always has a sign, such
    // as "1e+20" or "2.5e-9". The exponent is p - 1, because p counts the place after the first
    // digit.
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += p - 1 < 0 ? '-' : '+';
    out += std::to_string(p - 1 < 0 ? 1 - p : p - 1);
  }
  return out;
}

// Takes either a JSON boolean or a quantity, and of the quantities only 0 and 1, so a wrong value
// is not quietly read as true.
void readDepositFlag(EthReader& r, DepositFlag& out) {
  if (r.tokKind() == json_serialization::JsonValueKind::Bool) {
    out.set = r.parseBool();
    return;
  }
  const Quantity q = readQuantity(r);
  if (toU64(q) > 1) r.raiseUnexpectedValue("a deposit's isSystemTx is neither true, false, 0x0 nor 0x1");
  out.set = toU64(q) == 1;
}

void writeFloat64(EthWriter& w, double v) { writeRawChars(w, formatFloat64(v)); }

// ---- record writers ---------------------------------------------------------------------

namespace {

// Leaves out the name along with the value. Calling writeMember directly on an absent optional
// keeps the member and writes null, and the record writers choose between the two for each member.
template <class T>
void memberIfPresent(EthWriter& w, std::string_view name, const Opt<T>& v) {
  if (v) w.writeMember(name, v.value());
}

// A record's members in the order its description lists them; an absent
// optional member is left out unless `nullWhenAbsent` names it, which
// writes it as null.
template <class T>
void writeFieldMembers(EthWriter& w, const T& rec, std::initializer_list<std::string_view> nullWhenAbsent) {
  serialization::forEachField(rec, [&](const auto& desc, const auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    // Decided at compile time, since only optional members can be tested for absence. A name in
    // nullWhenAbsent therefore has no effect on a member that is not optional.
    if constexpr (serialization::IsOptionalType<M>::value) {
      if (!member && std::find(nullWhenAbsent.begin(), nullWhenAbsent.end(), desc.name) == nullWhenAbsent.end()) return;
    }
    w.writeMember(desc.name, member);
  });
}

// The braces are kept apart from writeFieldMembers so that encodeHeadObject can add a member of
// its own inside the same object.
template <class T>
void writeRecordMembers(EthWriter& w, const T& rec, std::initializer_list<std::string_view> nullWhenAbsent) {
  w.beginObject();
  writeFieldMembers(w, rec, nullWhenAbsent);
  w.endObject();
}

}  // namespace

// The type decides which members appear and in what order. The block members are written even when
// absent, so a transaction that is not in a block yet shows them as null.
void writeTransaction(EthWriter& w, const TransactionObject& tx) {
  w.beginObject();
  w.writeMember("blockHash", tx.blockHash);
  w.writeMember("blockNumber", tx.blockNumber);
  w.writeMember("blockTimestamp", tx.blockTimestamp);
  memberIfPresent(w, "chainId", tx.chainId);
  w.writeMember("from", tx.from);
  w.writeMember("transactionIndex", tx.transactionIndex);
  w.writeMember("type", tx.type);
  w.writeMember("hash", tx.hash);
  // A transaction without a type is handled as type 0, so it gets no access list and no fee caps
  // even if those are set.
  const uint64_t t = tx.type ? toU64(tx.type.value()) : 0;
  const bool deposit = t == static_cast<uint64_t>(eth::TxType::TxDeposit);
  // Type 6 has none of these members except the nonce, which it writes further down next to its
  // own.
  if (t != 6) {
    w.writeMember("nonce", tx.nonce);
    w.writeMember("gasPrice", tx.gasPrice);
    w.writeMember("gas", tx.gas);
    // A creation says so with null; OP-stack servers leave a deposit's out.
    if (deposit) memberIfPresent(w, "to", tx.to);
    else w.writeMember("to", tx.to);
    w.writeMember("value", tx.value);
    w.writeMember("input", tx.input);
  }
  // The tests by range also let later types through, deposits included where their number is high
  // enough. There memberIfPresent keeps out whatever is not set.
  if (t >= 1) memberIfPresent(w, "accessList", tx.accessList);
  if (t >= 2) {
    memberIfPresent(w, "maxPriorityFeePerGas", tx.maxPriorityFeePerGas);
    memberIfPresent(w, "maxFeePerGas", tx.maxFeePerGas);
  }
  if (t == 3 || t == 6) {
    memberIfPresent(w, "maxFeePerBlobGas", tx.maxFeePerBlobGas);
    memberIfPresent(w, "blobVersionedHashes", tx.blobVersionedHashes);
  }
  if (t == 4) memberIfPresent(w, "authorizationList", tx.authorizationList);
  if (t == 6) {
    w.writeMember("nonce", tx.nonce);
    memberIfPresent(w, "frames", tx.frames);
    memberIfPresent(w, "signatures", tx.signatures);
    memberIfPresent(w, "nonceKeys", tx.nonceKeys);
  }
  if (deposit) {
    memberIfPresent(w, "sourceHash", tx.sourceHash);
    memberIfPresent(w, "mint", tx.mint);
    // OP-stack servers write the flag only when it is set.
    if (tx.isSystemTx && tx.isSystemTx->set) w.writeMember("isSystemTx", true);
    memberIfPresent(w, "depositReceiptVersion", tx.depositReceiptVersion);
  }
  memberIfPresent(w, "yParity", tx.yParity);
  w.writeMember("v", tx.v);
  w.writeMember("r", tx.r);
  w.writeMember("s", tx.s);
  w.endObject();
}

void writeBlock(EthWriter& w, const BlockObject& b) {
  // A block without a nonce (one still being built) says so with null.
  writeRecordMembers(w, b, {"nonce"});
}

// The hash is taken from the caller and not computed here, so it must be the one that belongs to
// this header. It follows the header's own members in the same object.
std::string encodeHeadObject(const eth::Header& header, const Hash32& hash) {
  auto s = streams::memoryOutput();
  EthWriter w(s);
  w.beginObject();
  writeFieldMembers(w, header, {});
  w.writeMember("hash", hash);
  w.endObject();
  return s.getOutputString();
}

void writeReceipt(EthWriter& w, const ReceiptObject& rc) {
  // A contract creation has no "to", any other call no "contractAddress":
  // both say so with null.
  writeRecordMembers(w, rc, {"to", "contractAddress"});
}

void writeFeeHistory(EthWriter& w, const FeeHistoryResult& fh) {
  w.beginObject();
  w.writeMember("oldestBlock", fh.oldestBlock);
  w.writeMember("baseFeePerGas", fh.baseFeePerGas);
  w.writeMember("baseFeePerBlobGas", fh.baseFeePerBlobGas);
  w.writeMember("gasUsedRatio", fh.gasUsedRatio);
  w.writeMember("blobGasUsedRatio", fh.blobGasUsedRatio);
  // The other lists are always written; this one appears only when the result holds it.
  memberIfPresent(w, "reward", fh.reward);
  w.endObject();
}

void writeAccessListResult(EthWriter& w, const AccessListResult& al) {
  w.beginObject();
  w.writeMember("accessList", al.accessList);
  memberIfPresent(w, "error", al.error);
  w.writeMember("gasUsed", al.gasUsed);
  w.endObject();
}

// A request names only what it sets: an absent member is left out, never
// written as null, which a strict server reads as given.
void writeTransactionArgs(EthWriter& w, const TransactionArgs& a) {
  w.beginObject();
  memberIfPresent(w, "from", a.from);
  memberIfPresent(w, "to", a.to);
  memberIfPresent(w, "gas", a.gas);
  memberIfPresent(w, "gasPrice", a.gasPrice);
  memberIfPresent(w, "maxFeePerGas", a.maxFeePerGas);
  memberIfPresent(w, "maxPriorityFeePerGas", a.maxPriorityFeePerGas);
  memberIfPresent(w, "value", a.value);
  memberIfPresent(w, "nonce", a.nonce);
  // At most one call-data member; "data" wins.
  if (a.data) {
    w.writeMember("data", a.data.value());
  } else if (a.input) {
    w.writeMember("input", a.input.value());
  }
  memberIfPresent(w, "accessList", a.accessList);
  memberIfPresent(w, "chainId", a.chainId);
  memberIfPresent(w, "maxFeePerBlobGas", a.maxFeePerBlobGas);
  memberIfPresent(w, "blobVersionedHashes", a.blobVersionedHashes);
  memberIfPresent(w, "blobs", a.blobs);
  memberIfPresent(w, "commitments", a.commitments);
  memberIfPresent(w, "proofs", a.proofs);
  memberIfPresent(w, "authorizationList", a.authorizationList);
  memberIfPresent(w, "frames", a.frames);
  memberIfPresent(w, "signatures", a.signatures);
  memberIfPresent(w, "nonceKeys", a.nonceKeys);
  w.endObject();
}

void writeFilterOptions(EthWriter& w, const FilterOptions& f) {
  w.beginObject();
  memberIfPresent(w, "fromBlock", f.fromBlock);
  memberIfPresent(w, "toBlock", f.toBlock);
  // An address that was never set is dropped whole, as a null here would have no position to stand
  // for.
  if (f.address.kind != SingleOrListKind::slkNull) w.writeMember("address", f.address);
  // Inside the list a null stays: it is the wildcard of its position.
  if (!f.topics.empty()) w.writeMember("topics", f.topics);
  memberIfPresent(w, "blockHash", f.blockHash);
  w.endObject();
}

RtBlockIdentifier blockId(uint64_t n) {
  RtBlockIdentifier id;
  id.kind = BlockIdentifierKind::bidNumber;
  id.number = n;
  return id;
}

// The tag is stored unchecked and in the spelling given, unlike one read from JSON, which has to
// pass isBlockTag.
RtBlockIdentifier blockId(std::string_view tag) {
  RtBlockIdentifier id;
  id.kind = BlockIdentifierKind::bidAlias;
  id.alias.assign(tag);
  return id;
}

}  // namespace web3

namespace json_serialization {

using web3::EthReader;
using web3::EthWriter;

void JsonCodec<web3::EthJson, web3::TxOrHash>::read(EthReader& r, web3::TxOrHash& v) {
  // The token alone tells the two forms apart: a string is a hash, anything else is read as a full
  // transaction. The writer goes by kind, so a list keeps the form it was read in.
  if (r.tokKind() == JsonValueKind::String) {
    v.kind = web3::TxOrHashKind::tohHash;
    web3::readHash32(r, v.hash);
    return;
  }
  // A null entry is refused: a block never holds a missing transaction.
  v.kind = web3::TxOrHashKind::tohTx;
  web3::detail::readRecordRef(r, v.tx);
}

void JsonCodec<web3::EthJson, web3::TxOrHash>::write(EthWriter& w, const web3::TxOrHash& v) {
  if (v.kind == web3::TxOrHashKind::tohHash) {
    w.writeValue(v.hash);
  } else {
    w.writeValue(v.tx);
  }
}

namespace {

// A list longer than `maxList` is refused at its first entry too many,
// before the rest of it is read.
template <class T, class ReadOne>
void readSingleOrList(EthReader& r, web3::SingleOrList<T>& v, size_t maxList, std::string_view tooMany,
                      ReadOne&& readOne) {
  // Clears what an earlier read left, so that the null case has nothing more to do than consume
  // the token.
  v = {};
  JsonValueKind k = r.tokKind();
  switch (k) {
    case JsonValueKind::Array:
      v.kind = web3::SingleOrListKind::slkList;
      r.parseArray([&] {
        // Tested before the entry is added, so exactly maxList entries are accepted. A single
        // value outside a list is not counted.
        if (v.list.size() >= maxList) r.raiseUnexpectedValue(tooMany);
        r.chargeDecoded(sizeof(v.list.front()));
        v.list.emplace_back();
        readOne(v.list.back());
      });
      return;
    case JsonValueKind::Null: r.parseNull(); return;
    case JsonValueKind::String:
      v.kind = web3::SingleOrListKind::slkSingle;
      readOne(v.single);
      return;
    default: r.raiseUnexpectedValue("TopicOrList unexpected token kind =" + std::string(enumName(k)));
  }
}

template <class T>
void writeSingleOrList(EthWriter& w, const web3::SingleOrList<T>& v) {
  switch (v.kind) {
    // Needed inside a topics list, where leaving an entry out would move the later ones to another
    // position.
    case web3::SingleOrListKind::slkNull: w.writeRawValue("null"); return;
    case web3::SingleOrListKind::slkSingle: web3::writeHexBytes(w, v.single.data); return;
    case web3::SingleOrListKind::slkList:
      w.beginArray();
      for (const auto& e : v.list) web3::writeHexBytes(w, e.data);
      w.endArray();
      return;
  }
}

}  // namespace

void JsonCodec<web3::EthJson, web3::AddressOrList>::read(EthReader& r, web3::AddressOrList& v) {
  // Goes through readFixedBytes, so an entry must have exactly the digits of one address, though
  // its prefix may be missing.
  readSingleOrList(r, v, web3::kMaxFilterAddresses, "exceed max addresses",
                   [&](web3::Address& a) { web3::readFixedBytes(r, a.data); });
}
void JsonCodec<web3::EthJson, web3::AddressOrList>::write(EthWriter& w, const web3::AddressOrList& v) {
  writeSingleOrList(w, v);
}
void JsonCodec<web3::EthJson, web3::TopicOrList>::read(EthReader& r, web3::TopicOrList& v) {
  readSingleOrList(r, v, web3::kMaxFilterTopicList, "exceed max topics",
                   [&](web3::Bytes32& t) { web3::readFixedBytes(r, t.data); });
}
void JsonCodec<web3::EthJson, web3::TopicOrList>::write(EthWriter& w, const web3::TopicOrList& v) {
  writeSingleOrList(w, v);
}
void JsonCodec<web3::EthJson, std::vector<web3::TopicOrList>>::read(EthReader& r, std::vector<web3::TopicOrList>& v) {
  v.clear();
  r.parseArray([&] {
    // Limits the number of positions. The alternatives within one position have their own limit,
    // kMaxFilterTopicList, which is applied when readValue reaches the codec of TopicOrList.
    if (v.size() >= web3::kMaxFilterTopics) r.raiseUnexpectedValue("exceed max topics");
    r.chargeDecoded(sizeof(v.front()));
    v.emplace_back();
    r.readValue(v.back());
  });
}
void JsonCodec<web3::EthJson, std::vector<web3::TopicOrList>>::write(EthWriter& w,
                                                                     const std::vector<web3::TopicOrList>& v) {
  w.writeArray(v);
}

}  // namespace json_serialization

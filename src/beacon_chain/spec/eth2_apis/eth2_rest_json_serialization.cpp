/*
 * Turns the text fields of beacon REST JSON into typed values and decodes light-client objects
 * wrapped in a version and data envelope. Text parsers return results, and reader functions turn
 * their failures into reader errors at the current position. For an envelope, the version is read
 * first, then chooses the payload type with which the saved data text is decoded. The decode
 * functions at the end catch serialization errors and return them with a kind, while the read
 * functions let them propagate to the caller's reader.
 */
#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"

#include "beacon_chain/spec/crypto.hpp"
#include "beacon_chain/spec/eth2_apis/rest_light_client_bodies.hpp"
#include "serialization/errors.hpp"
#include "uint256/uintops.hpp"
#include "utils/asciitext.hpp"
#include "utils/base10.hpp"
#include "utils/byteutils.hpp"
#include "utils/hexdigits.hpp"

namespace beacon_chain {

namespace rest_detail {

// The "0x" prefix is optional. At least two digits per destination byte are required, and only
// those are read: for a 4-byte destination, the first 8 digits count. Bytes are stored as they are
// parsed, so a bad digit raises with `dst` partly written.
void readHexFixed(RestReader& r, std::span<uint8_t> dst, std::string_view errorText) {
  std::string s = r.parseString();
  std::string_view t = s;
  if (utils::has0xPrefix(t)) t.remove_prefix(2);
  if (t.size() < 2 * dst.size()) r.raiseUnexpectedValue(errorText);
  for (size_t i = 0; i < dst.size(); ++i) {
    const int hi = utils::hexDigitValue(t[2 * i]);
    const int lo = utils::hexDigitValue(t[2 * i + 1]);
    if (hi < 0 || lo < 0) r.raiseUnexpectedValue(errorText);
    dst[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
}

std::string toString(const RestTextError& e) {
  switch (e.kind) {
    case RestTextErrorKind::Decimal: return std::string(utils::errorText(e.decimal)) + ": " + e.text;
    case RestTextErrorKind::UInt256: return "UInt256 value should be a valid decimal string";
    case RestTextErrorKind::UnknownFork: return "Invalid or unknown consensus fork: " + e.text;
  }
  return "invalid value";
}

results::Result<uint64_t, RestTextError> decimalU64FromText(std::string_view text) {
  const auto v = utils::Base10::decode<uint64_t>(text);
  // The rejected text is copied into the error, because toString appends it to the message and the
  // view may be gone by then.
  if (v.isErr()) return results::err(RestTextError{RestTextErrorKind::Decimal, v.error(), std::string(text)});
  return results::ok(v.get());
}

uint64_t readDecimalU64(RestReader& r) {
  auto v = decimalU64FromText(r.parseString());
  if (!v) r.raiseUnexpectedValue(toString(v.error()));
  return v.value();
}

// Each character is checked as a decimal digit, so signs and spaces are refused. Empty text gives
// zero.
results::Result<ssz_serialization::UInt256, RestTextError> decimalU256FromText(std::string_view text) {
  const auto kError = RestTextError{RestTextErrorKind::UInt256, {}, {}};
  if (text.size() >= 2 && text[0] == '0' && std::string_view("xXoObB").find(text[1]) != std::string_view::npos)
    return results::err(kError);
  // Little-endian 64-bit limbs; times ten and plus a digit with the carry
  // out of the top limb meaning the value left 256 bits.
  std::array<uint64_t, 4> limbs{};
  for (char c : text) {
    if (!utils::isDecimalDigit(c)) return results::err(kError);
    unsigned __int128 carry = static_cast<unsigned>(c - '0');
    // Each step multiplies the whole number by ten, lowest limb first. With a limb of 2^63 and no
    // incoming carry, the product is 5 * 2^64, so the limb becomes 0 and 5 moves to the next one.
    // The carry never exceeds 9.
    for (auto& l : limbs) {
      const unsigned __int128 x = static_cast<unsigned __int128>(l) * 10 + carry;
      l = static_cast<uint64_t>(x);
      carry = x >> 64;
    }
    if (carry != 0) return results::err(kError);
  }
  ssz_serialization::UInt256 v;
  v.limbs = limbs;
  return results::ok(v);
}

void readDecimalU256(RestReader& r, ssz_serialization::UInt256& v) {
  // Cleared first, so a refused text leaves zero and not the earlier value.
  v = {};
  auto res = decimalU256FromText(r.parseString());
  if (!res) r.raiseUnexpectedValue(toString(res.error()));
  v = res.value();
}

// Decodes up to the first non-hex character and never fails: "12zz34" gives the single byte 12.
// `room` counts the prefix characters too, which decides what happens to an odd last digit.
// "0xabc" has room for 2 bytes and gives ab c0, while "abc" has room for 1 and gives just ab.
std::vector<uint8_t> lenientHexBytes(std::string_view text) {
  const size_t room = text.size() / 2;
  size_t pos = 0;
  if (utils::has0xPrefix(text)) pos = 2;
  else if (text.size() >= 2 && (text[0] == 'x' || text[0] == 'X')) pos = 1;
  std::vector<uint8_t> out;
  out.reserve(room);
  int pending = -1;
  for (; pos < text.size(); ++pos) {
    const int n = utils::hexDigitValue(text[pos]);
    if (n < 0) break;
    if (pending < 0) {
      if (out.size() >= room) break;
      pending = n;
    } else {
      out.push_back(static_cast<uint8_t>(pending << 4 | n));
      pending = -1;
    }
  }
  // A digit becomes pending only while a byte of room is left, so this push stays within the
  // reserved size.
  if (pending >= 0) out.push_back(static_cast<uint8_t>(pending << 4));
  return out;
}

void readExtraData(RestReader& r, ssz_serialization::ExtraData& v) {
  v.data = lenientHexBytes(r.parseString());
  // A longer value could not be hashed or stored as the type it claims.
  if (v.data.size() > ssz_serialization::ExtraData::limit) r.raiseUnexpectedValue("extra_data longer than 32 bytes");
}

void readBlsKey(RestReader& r, ValidatorPubKey& v) {
  v = {};
  auto k = pubKeyFromHex(r.parseString());
  if (!k) r.raiseUnexpectedValue(errorText(k.error()));
  v = k.value();
}

void readBlsSig(RestReader& r, ValidatorSig& v) {
  v = {};
  auto s = sigFromHex(r.parseString());
  if (!s) r.raiseUnexpectedValue(errorText(s.error()));
  v = s.value();
}

// Case does not matter, but the error keeps the caller's spelling. The loop casts each number up
// to lastConsensusFork to a fork, so the enum values must run from 0 without gaps.
results::Result<ConsensusFork, RestTextError> consensusForkFromText(std::string_view text) {
  const std::string lower = utils::toLowerAscii(text);
  for (uint8_t i = 0; i <= static_cast<uint8_t>(lastConsensusFork); ++i) {
    const auto f = static_cast<ConsensusFork>(i);
    if (lower == toString(f)) return results::ok(f);
  }
  return results::err(RestTextError{RestTextErrorKind::UnknownFork, {}, std::string(text)});
}

ConsensusFork readConsensusFork(RestReader& r) {
  auto f = consensusForkFromText(r.parseString());
  if (!f) r.raiseUnexpectedValue(toString(f.error()));
  return f.value();
}

}  // namespace rest_detail

namespace {

struct VersionedData {
  ConsensusFork version = ConsensusFork::phase0;
  // Kept as JSON text, because its type is known only once the version has been read. This also
  // lets "data" come before "version" in the object.
  json_serialization::JsonString data;
};
SVP_RECORD(VersionedData, field("version", &VersionedData::version), field("data", &VersionedData::data));

}  // namespace

}  // namespace beacon_chain

// Lets the envelope's version member be read from its text name. The specialization has to be
// declared before the code that reads a VersionedData, or the general codec would be instantiated
// first.
template <>
struct json_serialization::JsonCodec<beacon_chain::RestJson, beacon_chain::ConsensusFork> {
  template <class R>
  static void read(R& r, beacon_chain::ConsensusFork& v) {
    v = beacon_chain::rest_detail::readConsensusFork(r);
  }
};

namespace beacon_chain {

namespace {
// The reader's message; errors that keep their text for formatMsg (a
// missing member) give that, with the position.
std::string errorText(const serialization::SerializationError& e) {
  std::string text = e.what();
  return text.empty() ? e.formatMsg("<data>") : text;
}
}  // namespace

std::string_view enumName(LcJsonErrorKind k) noexcept {
  switch (k) {
    case LcJsonErrorKind::malformed: return "malformed";
    case LcJsonErrorKind::unsupportedFork: return "unsupportedFork";
    case LcJsonErrorKind::incorrectFormat: return "incorrectFormat";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, const LcJsonError& e) { return os << enumName(e.kind) << ": " << e.message; }

namespace {

// The envelope reader; before raising one of its own two errors it names
// the kind in `kind`, which otherwise stays `malformed`.
template <class Forked>
void readVersionedLcObjectAs(rest_detail::RestReader& r, Forked& out, LcJsonErrorKind& kind) {
  VersionedData env;
  r.readValue(env);
  if (env.version == ConsensusFork::phase0) {
    kind = LcJsonErrorKind::unsupportedFork;
    r.raiseUnexpectedValue("Unsupported fork phase0");
  }
  const LCF dataFork = lcDataForkAtConsensusFork(env.version);
  try {
    // Turns the runtime fork into a compile-time constant, which selects the payload type. The
    // payload is decoded before emplace runs, so a failed decode leaves `out` as it was.
    withLcDataFork(dataFork, [&](auto k) {
      constexpr LCF K = decltype(k)::value;
      out.template emplace<K>(
          json_serialization::decode<typename Forked::template Payload<K>, RestJson>(env.data.text));
    });
  } catch (const serialization::SerializationError&) {
    // The payload's own error is replaced by a text naming the data fork, raised through the outer
    // reader.
    kind = LcJsonErrorKind::incorrectFormat;
    r.raiseUnexpectedValue("Incorrect format (" + std::string(toString(dataFork)) + ")");
  }
}

void readVersionedLcUpdatesAs(rest_detail::RestReader& r, std::vector<ForkedLightClientUpdate>& out,
                              LcJsonErrorKind& kind, uint64_t maxCount = std::numeric_limits<uint64_t>::max()) {
  out.clear();
  r.parseArray([&] {
    // Checked before the next element is read: with maxCount 2, the third element raises with the
    // counts 3 and 2, and its content is never parsed.
    if (out.size() >= maxCount) throw TooManyValuesError(rest_bodies::tooManyValuesText(maxCount + 1, maxCount));
    out.emplace_back();
    readVersionedLcObjectAs(r, out.back(), kind);
  });
}

// Runs `read` over the text; a raised reader error becomes the kind that
// `read` named and the reader's text.
template <class T, class Read>
results::Result<T, LcJsonError> decodeWith(std::string_view json, Read read) {
  // The result and the kind live outside the try block so that the handler can still see the kind.
  // Exceptions outside the SerializationError family pass through to the caller.
  T out;
  LcJsonErrorKind kind = LcJsonErrorKind::malformed;
  try {
    auto s = streams::unsafeMemoryInput(json);
    rest_detail::RestReader r(s);
    read(r, out, kind);
  } catch (const serialization::SerializationError& e) {
    return results::err(LcJsonError{kind, errorText(e)});
  }
  return results::ok(std::move(out));
}

}  // namespace

template <class Forked>
void readVersionedLcObject(rest_detail::RestReader& r, Forked& out) {
  // Needed only to satisfy the shared reader; here the caller learns of a failure from the raised
  // error alone.
  LcJsonErrorKind kind = LcJsonErrorKind::malformed;
  readVersionedLcObjectAs(r, out, kind);
}

template <class Forked>
results::Result<Forked, LcJsonError> decodeVersionedLcObject(std::string_view json) {
  return decodeWith<Forked>(json, [](rest_detail::RestReader& r, Forked& out, LcJsonErrorKind& kind) {
    readVersionedLcObjectAs(r, out, kind);
  });
}

// The template bodies live in this source file, so each forked type used elsewhere needs an
// instantiation here, or linking fails.
template void readVersionedLcObject(rest_detail::RestReader&, ForkedLightClientBootstrap&);
template void readVersionedLcObject(rest_detail::RestReader&, ForkedLightClientUpdate&);
template void readVersionedLcObject(rest_detail::RestReader&, ForkedLightClientFinalityUpdate&);
template void readVersionedLcObject(rest_detail::RestReader&, ForkedLightClientOptimisticUpdate&);

void readVersionedLcUpdates(rest_detail::RestReader& r, std::vector<ForkedLightClientUpdate>& out, uint64_t maxCount) {
  LcJsonErrorKind kind = LcJsonErrorKind::malformed;
  readVersionedLcUpdatesAs(r, out, kind, maxCount);
}

// Passes no limit, so the default maximum applies. One bad element fails the whole list, and the
// updates read before it are dropped.
results::Result<std::vector<ForkedLightClientUpdate>, LcJsonError> decodeVersionedLcUpdates(std::string_view json) {
  return decodeWith<std::vector<ForkedLightClientUpdate>>(
      json, [](rest_detail::RestReader& r, std::vector<ForkedLightClientUpdate>& out, LcJsonErrorKind& kind) {
        readVersionedLcUpdatesAs(r, out, kind);
      });
}

template results::Result<ForkedLightClientBootstrap, LcJsonError> decodeVersionedLcObject(std::string_view);
template results::Result<ForkedLightClientUpdate, LcJsonError> decodeVersionedLcObject(std::string_view);
template results::Result<ForkedLightClientFinalityUpdate, LcJsonError> decodeVersionedLcObject(std::string_view);
template results::Result<ForkedLightClientOptimisticUpdate, LcJsonError> decodeVersionedLcObject(std::string_view);

}  // namespace beacon_chain

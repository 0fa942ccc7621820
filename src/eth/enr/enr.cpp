/*
 * Reads, verifies, builds and prints signed node records. Text passes from fromURI through
 * fromBase64 to fromBytesAux, which checks layout, key order and signature before it returns a
 * Record. In the other direction init and update collect pairs, and makeEnrRaw encodes and signs
 * them. Both ways rely on pairs sorted by cmp: the parser refuses any other order, and insert
 * keeps it. A Record holds its decoded pairs and its signed bytes side by side; append and toURI
 * send the bytes, so a change to the pairs takes effect only once they are signed again.
 */
#include "eth/enr/enr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "eth/keccak/keccak.hpp"
#include "results/errors.hpp"
#include "results/try.hpp"
#include "utils/base64.hpp"
#include "utils/byteutils.hpp"

namespace eth::enr {

namespace {

using results::err;
using results::ok;

EnrResult<Record> fail(EnrError e) { return err(e); }

struct EnrErrorForm {
  const char* name;
  const char* text;
};
// In the order of EnrError.
constexpr EnrErrorForm kEnrErrorForms[] = {
    {"TooBig", "Record exceeds maximum size"},
    {"NotAList", "Record does not contain valid RLP list"},
    {"DataAfterList", "Record contains data after the RLP list"},
    {"WrongListLength", "Wrong RLP list length"},
    {"UnsortedKeys", "Key:value pairs are not sorted or contain duplicate keys"},
    {"InvalidRlp", "Invalid RLP list"},
    {"NoId", "No id k:v pair in the ENR"},
    {"UnknownScheme", "Unknown Identity Scheme"},
    {"NoKey", "No secp256k1 k:v pair in the ENR"},
    {"KeyLength", "Invalid secp256k1 public key length"},
    {"KeyFormat", "secp: public key format not recognised"},
    {"KeyInvalid", "secp: cannot parse public key"},
    {"SignatureTooShort", "secp: signature must be 64 bytes"},
    {"SignatureInvalid", "secp: cannot parse signaure"},
    {"SignatureMismatch", "Signature verification failed"},
    {"Base64", "Base64 decoding error"},
    {"KeyMismatch", "Public key does not correspond with given private key"},
    {"MaxSeqNum", "Maximum sequence number reached"},
    {"FieldNotFound", "Key not found in ENR"},
    {"WrongFieldKind", "Wrong field kind"},
    {"BlobLength", "Invalid byte blob length"},
    {"NotBytes", "Invalid rlp type for seq[byte]"},
};
// Catches a row that is missing or left over, but not two rows that are swapped: a new error needs
// its row at the same position as in the enum.
static_assert(std::size(kEnrErrorForms) == static_cast<size_t>(EnrError::NotBytes) + 1);

bool isPortKey(std::string_view k) noexcept {
  return k == "tcp" || k == "udp" || k == "tcp6" || k == "udp6" || k == "quic" || k == "quic6";
}

// A port as a big-endian integer of at most two bytes. Records written by
// common libraries keep a port below 256 in two bytes (0x00c8 for 200), so
// the leading zero that strict RLP integers refuse is taken here, and only
// here; the record's signature covers the bytes as they are.
uint16_t readPort(Rlp& l) {
  const std::span<const uint8_t> v = l.readBlobView();
  if (v.size() > 2) throw UnsupportedRlpError("integer out of bounds");
  uint16_t port = 0;
  // Takes the bytes from the high end: 0x76 0x5f gives 0x76 = 118, then 118 * 256 + 95 = 30303. An
  // empty value gives port 0.
  for (uint8_t b : v) port = static_cast<uint16_t>((port << 8) | b);
  return port;
}

void writeValue(RlpDefaultWriter& w, const Field& f) {
  switch (f.kind) {
    case FieldKind::kString:
      w.writeBlob(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.str.data()), f.str.size()));
      break;
    case FieldKind::kNum: w.writeInt(f.num); break;
    case FieldKind::kBytes: w.writeBlob(f.bytes); break;
    // A list is stored with its own RLP header, so it is copied as it is; writeBlob would wrap it
    // into a byte string and change its meaning.
    case FieldKind::kList: w.appendRawBytes(f.bytes); break;
  }
}

// Writes the part of a record that is signed. makeEnrRaw calls it for the signed content and again
// for the final record, so both hold the same bytes.
void writeItems(RlpDefaultWriter& w, uint64_t seqNum, const std::vector<FieldPair>& pairs) {
  w.writeInt(seqNum);
  for (const auto& [k, v] : pairs) {
    w.writeBlob(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(k.data()), k.size()));
    writeValue(w, v);
  }
}

std::string upperHex(std::span<const uint8_t> b) { return utils::toUpperHex(b); }

}  // namespace

const char* enumName(EnrError e) noexcept {
  const auto i = static_cast<size_t>(e);
  // A value outside the table gives an empty string rather than a read past its end.
  return i < std::size(kEnrErrorForms) ? kEnrErrorForms[i].name : "";
}

const char* errorText(EnrError e) noexcept {
  const auto i = static_cast<size_t>(e);
  return i < std::size(kEnrErrorForms) ? kEnrErrorForms[i].text : "";
}

std::ostream& operator<<(std::ostream& os, EnrError e) { return os << errorText(e); }

// Orders keys by their bytes, and a key that is a prefix of another comes first: "ip" and "ip6"
// agree in two bytes, so the shorter "ip" is smaller. The zero-length case skips memcmp, because
// an empty view may hold a null pointer.
int cmp(std::string_view a, std::string_view b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Rebuilds the bytes that were signed: the record's list without its first element, the signature,
// under a new list header. The items are copied and not encoded again, so unusual encodings, such
// as a port with a leading zero, still match the signature.
EnrResult<std::vector<uint8_t>> buildRlpContent(std::span<const uint8_t> bytes) {
  try {
    Rlp r(bytes);
    const RlpPayload list = rlpPayload(bytes, 0);
    size_t n = 0;
    for (Rlp item : r.items()) {
      (void)item;
      ++n;
    }
    // An empty list has no signature to step over.
    if (n == 0) return err(EnrError::InvalidRlp);
    Rlp inner(bytes);
    inner.enterList();
    inner.skipElem();
    // With a payload of 120 bytes the outer header takes 2 bytes and a 64-byte signature 66, so
    // start is 68 and end is 122. The remaining 54 bytes get the one-byte header 0xc0 + 54 = 0xf6.
    const size_t start = static_cast<size_t>(inner.position);
    const size_t end = static_cast<size_t>(list.last + 1);
    RlpDefaultWriter w;
    w.writeCount(end - start, 0xc0);
    w.appendRawBytes(bytes.subspan(start, end - start));
    return ok(w.finish());
  } catch (const RlpError&) {
    return err(EnrError::InvalidRlp);
  }
}

// Layout is checked first and cryptography last, so malformed input is refused before the costly
// signature check. The order also decides which error a record with several faults reports.
EnrResult<Record> fromBytesAux(std::span<const uint8_t> bytes) {
  if (bytes.size() > maxEnrSize) return fail(EnrError::TooBig);
  // An RLP list starts with a byte of 0xc0 or above; anything lower is a string or a single byte.
  if (bytes.empty() || bytes[0] < 0xc0) return fail(EnrError::NotAList);
  Record record;
  std::string id;
  bool haveId = false;
  std::span<const uint8_t> sigBytes, keyBytes;
  bool haveKey = false;
  try {
    Rlp r(bytes);
    // The list must fill the input exactly, otherwise bytes not covered by the signature could
    // travel with the record.
    if (r.currentElemEnd() != bytes.size()) return fail(EnrError::DataAfterList);
    const size_t items = r.listLen();
    // The list holds a signature, a sequence number and then pairs of key and value, so the count
    // is even: 10 items make (10 - 2) / 2 = 4 pairs. Fewer than 4 would leave no pair at all.
    if (items < 4 || items % 2 != 0) return fail(EnrError::WrongListLength);
    Rlp l = r.readListPayload();
    sigBytes = l.readBlobView();
    record.seqNum = l.readUint64();
    record.pairs.reserve((items - 2) / 2);
    for (size_t i = 0; i < (items - 2) / 2; ++i) {
      std::string key = l.readString();
      // Comparing with the previous key alone is enough, since the earlier ones are already in
      // order; "<=" also refuses a repeated key.
      if (i > 0 && cmp(key, record.pairs.back().first) <= 0) return fail(EnrError::UnsortedKeys);
      Field f;
      if (key == "id") {
        f = Field::string(l.readString());
        id = f.str;
        haveId = true;
      } else if (key == "secp256k1") {
        // A view into `bytes`, not a copy; it is used again after the loop and is valid as long as
        // the input is.
        keyBytes = l.readBlobView();
        f = Field::blob(keyBytes);
        haveKey = true;
      } else if (isPortKey(key)) {
        // A port key is read as a number even where the value is a list, which then fails as RLP;
        // the list branch below is for keys without a fixed meaning.
        f = Field::number(readPort(l));
      } else if (l.isList()) {
        f = Field::listRaw(std::vector<uint8_t>(l.rawItem().begin(), l.rawItem().end()));
        l.skipElem();
      } else {
        f = Field::blob(l.readBlobView());
      }
      record.pairs.emplace_back(std::move(key), std::move(f));
    }
  } catch (const RlpError&) {
    return fail(EnrError::InvalidRlp);
  }
  if (!haveId || id.empty()) return fail(EnrError::NoId);
  // Tested before the key, so a record of another scheme that has no secp256k1 pair is reported as
  // UnknownScheme and not as NoKey.
  if (id != "v4") return fail(EnrError::UnknownScheme);
  EnrResult<std::vector<uint8_t>> content = buildRlpContent(bytes);
  SVP_TRY(content);
  if (!haveKey) return fail(EnrError::NoKey);
  // Only the compressed form is accepted: one prefix byte and 32 bytes of the x coordinate.
  if (keyBytes.size() != 33) return fail(EnrError::KeyLength);
  auto pub = secp256k1::SkPublicKey::fromRaw(keyBytes);
  if (!pub)
    return fail(pub.error().kind == secp256k1::SkErrorKind::badFormat ? EnrError::KeyFormat : EnrError::KeyInvalid);
  auto sig = secp256k1::SkSignature::fromRaw(sigBytes);
  if (!sig) {
    return fail(sig.error().kind == secp256k1::SkErrorKind::wrongLength ? EnrError::SignatureTooShort
                                                                        : EnrError::SignatureInvalid);
  }
  const Hash32 digest = keccak256(*content);
  // The key comes from the record itself, so this proves that the holder of that key signed the
  // content, not who the holder is.
  if (!secp256k1::verify(*sig, digest.data, *pub)) return fail(EnrError::SignatureMismatch);
  record.publicKey = *pub;
  // The input is kept byte for byte, so passing the record on does not disturb its signature.
  record.raw.assign(bytes.begin(), bytes.end());
  return ok(std::move(record));
}

EnrResult<Record> fromBase64(std::string_view text) {
  std::vector<uint8_t> buf(utils::Base64Url::decodedLength(text.size()) + 1);
  size_t n = 0;
  if (utils::Base64Url::decode(text, buf, n) != utils::Base64Status::Done) return fail(EnrError::Base64);
  // The buffer was sized from the text length; n is what decoding really produced, and extra zero
  // bytes would count as data after the list.
  buf.resize(n);
  return fromBytesAux(buf);
}

EnrResult<Record> fromURI(std::string_view text) {
  // The prefix is optional, so bare base64 text is accepted as well.
  if (text.starts_with("enr:")) text.remove_prefix(4);
  return fromBase64(text);
}

// Reads a record nested in a larger RLP message. Errors are thrown here, not returned, to match
// the other reads of Rlp. The cursor moves on only after the record has passed its checks.
Record read(Rlp& rlp) {
  if (!rlp.hasData()) throw RlpError("Empty RLP data");
  const std::span<const uint8_t> item = rlp.rawItem();
  EnrResult<Record> r = fromBytesAux(item);
  if (!r) throw RlpError(errorText(r.error()));
  rlp.skipElem();
  return std::move(r).value();
}

void append(RlpDefaultWriter& w, const Record& r) { w.appendRawBytes(r.raw); }

std::string toURI(const Record& r) { return "enr:" + utils::Base64Url::encode(r.raw); }

// Encodes the items twice: first as the list that is hashed and signed, then behind the signature
// as the final record. With 4 pairs the first list has 2 * 4 + 1 = 9 elements and the second 10.
// The pairs must already be sorted, as nothing here sorts them.
EnrResult<std::vector<uint8_t>> makeEnrRaw(uint64_t seqNum, const PrivateKey& key,
                                           const std::vector<FieldPair>& pairs) {
  RlpDefaultWriter content;
  content.startList(2 * pairs.size() + 1);
  writeItems(content, seqNum, pairs);
  const Hash32 digest = keccak256(content.finish());
  const std::array<uint8_t, 64> sig = secp256k1::sign(key, digest.data).toRaw();
  RlpDefaultWriter w;
  w.startList(2 * pairs.size() + 2);
  w.writeBlob(sig);
  writeItems(w, seqNum, pairs);
  std::vector<uint8_t> out = w.finish();
  // The limit covers the finished record with signature and headers, so it can only be tested at
  // the end.
  if (out.size() > maxEnrSize) return err(EnrError::TooBig);
  return ok(std::move(out));
}

EnrResult<Record> makeEnrAux(uint64_t seqNum, std::string_view id, const PrivateKey& key,
                             std::vector<FieldPair> pairs) {
  const secp256k1::SkPublicKey pub = secp256k1::toPublicKey(key);
  const std::array<uint8_t, 33> compressed = pub.toRawCompressed();
  // Scheme and key go in through insert, which finds their sorted place and overwrites earlier
  // values, so the key pair matches the key that signs.
  insert(pairs, {"id", Field::string(std::string(id))});
  insert(pairs, {"secp256k1", Field::blob(compressed)});
  EnrResult<std::vector<uint8_t>> raw = makeEnrRaw(seqNum, key, pairs);
  SVP_TRY(raw);
  return ok(Record{seqNum, std::move(pairs), std::move(raw).value(), pub});
}

EnrResult<Record> init(uint64_t seqNum, const PrivateKey& key, const OptIp& ip, OptPort tcpPort, OptPort udpPort,
                       OptPort quicPort, const std::vector<FieldPair>& extra) {
  // The fixed keys have their own arguments; taking them from `extra` as well could override those
  // or store a value of the wrong kind.
  SVP_ASSERT(!hasPredefinedKey(extra), "Predefined key in custom pairs");
  std::vector<FieldPair> pairs;
  insertAddress(pairs, ip, tcpPort, udpPort, quicPort);
  for (const auto& p : extra) insert(pairs, p);
  return makeEnrAux(seqNum, "v4", key, std::move(pairs));
}

EnrResult<void> update(Record& r, const PrivateKey& key, const OptIp& ip, OptPort tcpPort, OptPort udpPort,
                       OptPort quicPort, const std::vector<FieldPair>& extra) {
  SVP_ASSERT(!hasPredefinedKey(extra), "Predefined key in custom pairs");
  // All changes are made on a copy, so `r` stays as it was when any later step fails.
  Record copy = r;
  const std::optional<secp256k1::SkPublicKey> pub = getPublicKey(copy);
  // The signing key must match the key stored in the record; another one would give a signature
  // that fails verification.
  if (!pub || !(*pub == secp256k1::toPublicKey(key))) return err(EnrError::KeyMismatch);
  insertAddress(copy.pairs, ip, tcpPort, udpPort, quicPort);
  for (const auto& p : extra) insert(copy.pairs, p);
  // Adding 1 to the largest value would wrap to 0, and peers would take the new record for an old
  // one.
  if (copy.seqNum == UINT64_MAX) return err(EnrError::MaxSeqNum);
  copy.seqNum += 1;
  EnrResult<std::vector<uint8_t>> raw = makeEnrRaw(copy.seqNum, key, copy.pairs);
  SVP_TRY(raw);
  // `publicKey` needs no update, because the key was shown above to be the same. The number rises
  // even when no value changed.
  r.seqNum = copy.seqNum;
  r.pairs = std::move(copy.pairs);
  r.raw = std::move(raw).value();
  return ok();
}

// Keeps the list sorted with one entry for each key: an existing key gets the new value in place,
// a new one goes in at its position. Inserting "tcp" into "id", "udp" puts it between them.
void insert(std::vector<FieldPair>& pairs, FieldPair pair) {
  auto at = std::lower_bound(pairs.begin(), pairs.end(), pair,
                             [](const FieldPair& a, const FieldPair& b) { return cmp(a, b) < 0; });
  if (at != pairs.end() && at->first == pair.first) at->second = std::move(pair.second);
  else pairs.insert(at, std::move(pair));
}

// Sets only what is given. A missing argument leaves an existing entry alone, so update cannot
// remove an address or port this way, and setting an IPv6 address keeps a stored "ip".
void insertAddress(std::vector<FieldPair>& pairs, const OptIp& ip, OptPort tcpPort, OptPort udpPort, OptPort quicPort) {
  if (ip) {
    if (ip->family == orvane::AddressFamily::IPv4)
      insert(pairs, {"ip", Field::blob(std::span<const uint8_t>(ip->bytes.data(), 4))});
    else insert(pairs, {"ip6", Field::blob(std::span<const uint8_t>(ip->bytes.data(), 16))});
  }
  if (tcpPort) insert(pairs, {"tcp", Field::number(*tcpPort)});
  if (udpPort) insert(pairs, {"udp", Field::number(*udpPort)});
  if (quicPort) insert(pairs, {"quic", Field::number(*quicPort)});
}

bool hasPredefinedKey(const std::vector<FieldPair>& pairs) noexcept {
  for (const auto& p : pairs)
    if (std::find(PreDefinedKeys.begin(), PreDefinedKeys.end(), p.first) != PreDefinedKeys.end()) return true;
  return false;
}

const Field* getField(const Record& r, std::string_view key) noexcept {
  for (const auto& p : r.pairs)
    if (p.first == key) return &p.second;
  return nullptr;
}

EnrResult<std::vector<uint8_t>> getBytes(const Record& r, std::string_view key) {
  const Field* f = getField(r, key);
  if (f == nullptr) return err(EnrError::FieldNotFound);
  // Lists are handed out too, as their raw RLP including the list header, so a caller that expects
  // plain bytes may need to look at the kind.
  if (f->kind != FieldKind::kBytes && f->kind != FieldKind::kList) return err(EnrError::NotBytes);
  return ok(f->bytes);
}

EnrResult<std::string> getString(const Record& r, std::string_view key) {
  const Field* f = getField(r, key);
  if (f == nullptr) return err(EnrError::FieldNotFound);
  if (f->kind != FieldKind::kString) return err(EnrError::WrongFieldKind);
  return ok(f->str);
}

EnrResult<uint64_t> getUint(const Record& r, std::string_view key) {
  const Field* f = getField(r, key);
  if (f == nullptr) return err(EnrError::FieldNotFound);
  if (f->kind != FieldKind::kNum) return err(EnrError::WrongFieldKind);
  return ok(f->num);
}

EnrResult<int64_t> getInt(const Record& r, std::string_view key) {
  EnrResult<uint64_t> u = getUint(r, key);
  SVP_TRY(u);
  // Parsed port values have at most 2 bytes; a larger custom number that was
  // set in code and does not fit is refused rather than wrapped.
  if (*u >= (uint64_t{1} << 63)) return err(EnrError::WrongFieldKind);
  return ok(static_cast<int64_t>(*u));
}

// Looks at the stored pair, not at the `publicKey` member. The length picks the form: 33 bytes is
// a compressed key, 64 or more goes to the uncompressed parser, and anything else gives no key.
std::optional<secp256k1::SkPublicKey> getPublicKey(const Record& r) {
  const Field* f = getField(r, "secp256k1");
  if (f == nullptr || f->kind != FieldKind::kBytes) return std::nullopt;
  if (f->bytes.size() == 33) {
    auto k = secp256k1::SkPublicKey::fromRaw(f->bytes);
    if (k) return *k;
    return std::nullopt;
  }
  if (f->bytes.size() >= 64) {
    auto k = secp256k1::keys::PublicKey::fromRaw(f->bytes);
    if (k) return k->key;
  }
  return std::nullopt;
}

std::string toString(const Field& f) {
  switch (f.kind) {
    case FieldKind::kString: return "\"" + f.str + "\"";
    case FieldKind::kNum: return std::to_string(f.num);
    case FieldKind::kBytes: return "0x" + upperHex(f.bytes);
    case FieldKind::kList: return "(Raw RLP list) 0x" + upperHex(f.bytes);
  }
  return {};
}

std::string toString(const Record& r) {
  std::string s = "(" + std::to_string(r.seqNum);
  for (const auto& [k, v] : r.pairs) {
    s += ", ";
    s += k;
    s += ": ";
    if (k == "ip" || k == "ip6") {
      const size_t want = k == "ip" ? 4 : 16;
      // A field of the wrong kind or length is printed raw and marked invalid; the check also
      // keeps the copy below within the address bytes.
      if (v.kind == FieldKind::kBytes && v.bytes.size() == want) {
        orvane::IpAddress a;
        a.family = want == 4 ? orvane::AddressFamily::IPv4 : orvane::AddressFamily::IPv6;
        std::copy(v.bytes.begin(), v.bytes.end(), a.bytes.begin());
        s += ipText(a);
      } else {
        s += "(Invalid) " + toString(v);
      }
    } else {
      s += toString(v);
    }
  }
  return s + ")";
}

// Gathers the well-known keys into fixed members. Only "id" is required; other keys that are
// missing or do not have the expected form leave their member empty, without an error.
TypedRecord toTypedRecord(const Record& r) {
  TypedRecord t;
  EnrResult<std::string> id = getString(r, "id");
  SVP_ASSERT(id.isOk(), "Record must always have id field");
  t.id = *id;
  if (auto v = getArray<33>(r, "secp256k1")) t.secp256k1 = *v;
  if (auto v = getArray<4>(r, "ip")) t.ip = *v;
  if (auto v = getArray<16>(r, "ip6")) t.ip6 = *v;
  auto num = [&](std::string_view k, std::optional<int64_t>& out) {
    // "Not found" and "not a number" are treated alike here: the member stays unset.
    if (auto v = getInt(r, k)) out = *v;
  };
  num("tcp", t.tcp);
  num("udp", t.udp);
  num("tcp6", t.tcp6);
  num("udp6", t.udp6);
  num("quic", t.quic);
  num("quic6", t.quic6);
  return t;
}

std::string ipText(const orvane::IpAddress& ip) {
  // INET6_ADDRSTRLEN covers the longest IPv6 text with its closing zero, and so any IPv4 text too.
  // The zeroed buffer yields an empty string if the conversion fails.
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.family == orvane::AddressFamily::IPv4) ::inet_ntop(AF_INET, ip.bytes.data(), buf, sizeof(buf));
  else ::inet_ntop(AF_INET6, ip.bytes.data(), buf, sizeof(buf));
  return buf;
}

orvane::IpAddress ipv4(std::array<uint8_t, 4> b) {
  orvane::IpAddress a;
  a.family = orvane::AddressFamily::IPv4;
  // Only the first four bytes are set; the family tells readers such as ipText to use no more than
  // these.
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

orvane::IpAddress ipv6(std::array<uint8_t, 16> b) {
  orvane::IpAddress a;
  a.family = orvane::AddressFamily::IPv6;
  a.bytes = b;
  return a;
}

}  // namespace eth::enr

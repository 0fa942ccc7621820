#pragma once
// Node records: the signed, versioned description of a node (identity
// scheme "v4", its secp256k1 key, endpoints and free key/value pairs), its
// RLP wire form of at most 300 bytes and its "enr:" text form.
//
// Parsing checks everything a record from the network can get wrong and
// returns one of the fixed error texts below; it never raises. Only `read`
// (a record inside an RLP message) raises, as an RlpError carrying the text.
// Keys other than "id", "secp256k1" and the six port keys are not checked
// when parsing: an "ip" of 3 bytes is kept as it is, and the typed view
// (TypedRecord) simply has no address for it.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eth/rlp/rlp.hpp"
#include "eth/rlp/writer.hpp"
#include "orvane/transports/ipaddress.hpp"
#include "results/results.hpp"
#include "secp256k1/secp256k1.hpp"

namespace eth::enr {

inline constexpr size_t maxEnrSize = 300;

enum class FieldKind : uint8_t { kString = 0, kNum = 1, kBytes = 2, kList = 3 };

// One value. `bytes` holds the byte string of kBytes and the complete
// encoding (header included) of kList.
struct Field {
  FieldKind kind = FieldKind::kBytes;
  std::string str;
  uint64_t num = 0;
  std::vector<uint8_t> bytes;

  static Field string(std::string s) { return Field{FieldKind::kString, std::move(s), 0, {}}; }
  static Field number(uint64_t n) { return Field{FieldKind::kNum, {}, n, {}}; }
  static Field blob(std::vector<uint8_t> b) { return Field{FieldKind::kBytes, {}, 0, std::move(b)}; }
  static Field blob(std::span<const uint8_t> b) { return blob(std::vector<uint8_t>(b.begin(), b.end())); }
  static Field listRaw(std::vector<uint8_t> raw) { return Field{FieldKind::kList, {}, 0, std::move(raw)}; }
  bool operator==(const Field&) const = default;
};

using FieldPair = std::pair<std::string, Field>;

// The ten keys reserved to this module; extra pairs never use them.
inline constexpr std::array<std::string_view, 10> PreDefinedKeys = {"id",   "secp256k1", "ip",   "ip6",  "tcp",
                                                                    "tcp6", "udp",       "udp6", "quic", "quic6"};

struct Record {
  uint64_t seqNum = 0;
  std::vector<FieldPair> pairs;  // strictly ascending keys (cmp)
  std::vector<uint8_t> raw;      // the exact signed encoding, at most 300 bytes
  secp256k1::SkPublicKey publicKey;
  bool operator==(const Record& o) const { return raw == o.raw; }
};

// Why bytes are not a valid record, a record was not built, or a field is
// not there in the form asked for.
enum class EnrError : uint8_t {
  // Decoding (a record from a peer, a file or a command line).
  TooBig,    // over 300 bytes; also a record that would be built so
  NotAList,  // empty, or not starting with an RLP list
  DataAfterList,
  WrongListLength,  // fewer than 4 items, or an odd count
  UnsortedKeys,     // keys not strictly ascending
  InvalidRlp,       // the RLP does not read
  NoId,
  UnknownScheme,  // an identity scheme other than "v4"
  NoKey,          // no secp256k1 field
  KeyLength,      // a secp256k1 field other than 33 bytes
  KeyFormat,      // the key, as secp256k1 reads it
  KeyInvalid,
  SignatureTooShort,  // the signature, as secp256k1 reads it
  SignatureInvalid,
  SignatureMismatch,  // the signature does not verify under the key
  Base64,             // the text is not unpadded URL-safe base64
  // Building and updating.
  KeyMismatch,  // the private key is not the record's
  MaxSeqNum,    // the sequence number cannot grow
  // Fields.
  FieldNotFound,
  WrongFieldKind,
  BlobLength,  // bytes of another length than asked
  NotBytes,    // a field that holds no bytes
};
const char* enumName(EnrError e) noexcept;
// The text of logs and messages ("Signature verification failed", ...).
const char* errorText(EnrError e) noexcept;
std::ostream& operator<<(std::ostream& os, EnrError e);

template <class T>
using EnrResult = results::Result<T, EnrError>;

using PrivateKey = secp256k1::SkSecretKey;
using OptIp = std::optional<orvane::IpAddress>;
using OptPort = std::optional<uint16_t>;

// Key order: bytewise unsigned over the common length, then shorter first.
int cmp(std::string_view a, std::string_view b) noexcept;
inline int cmp(const FieldPair& a, const FieldPair& b) noexcept { return cmp(a.first, b.first); }

// Parses and verifies a record (see the error texts in enr.cpp).
EnrResult<Record> fromBytesAux(std::span<const uint8_t> bytes);
// The text after "enr:".
EnrResult<Record> fromBase64(std::string_view text);
// "enr:..." or the bare base64 text.
EnrResult<Record> fromURI(std::string_view text);
// The record at the reader's cursor; moves past it. Raises RlpError with
// "Empty RLP data" or the parse message.
Record read(Rlp& rlp);
// Writes `raw` unchanged as one item.
void append(RlpDefaultWriter& w, const Record& r);

std::string toURI(const Record& r);

EnrResult<Record> init(uint64_t seqNum, const PrivateKey& key, const OptIp& ip = {}, OptPort tcpPort = {},
                       OptPort udpPort = {}, OptPort quicPort = {}, const std::vector<FieldPair>& extra = {});
EnrResult<Record> makeEnrAux(uint64_t seqNum, std::string_view id, const PrivateKey& key, std::vector<FieldPair> pairs);
EnrResult<std::vector<uint8_t>> makeEnrRaw(uint64_t seqNum, const PrivateKey& key, const std::vector<FieldPair>& pairs);
// Re-signs `r` with one more sequence number; `r` is unchanged on error.
EnrResult<void> update(Record& r, const PrivateKey& key, const OptIp& ip = {}, OptPort tcpPort = {},
                       OptPort udpPort = {}, OptPort quicPort = {}, const std::vector<FieldPair>& extra = {});

void insert(std::vector<FieldPair>& pairs, FieldPair pair);
void insertAddress(std::vector<FieldPair>& pairs, const OptIp& ip, OptPort tcpPort, OptPort udpPort, OptPort quicPort);
bool hasPredefinedKey(const std::vector<FieldPair>& pairs) noexcept;

const Field* getField(const Record& r, std::string_view key) noexcept;
EnrResult<std::vector<uint8_t>> getBytes(const Record& r, std::string_view key);
EnrResult<std::string> getString(const Record& r, std::string_view key);
EnrResult<uint64_t> getUint(const Record& r, std::string_view key);
EnrResult<int64_t> getInt(const Record& r, std::string_view key);
template <size_t N>
EnrResult<std::array<uint8_t, N>> getArray(const Record& r, std::string_view key);
// The "secp256k1" value as a key: 33 bytes compressed, 64 or more as x || y.
std::optional<secp256k1::SkPublicKey> getPublicKey(const Record& r);

// The signed content of an encoded record: its items but the signature.
EnrResult<std::vector<uint8_t>> buildRlpContent(std::span<const uint8_t> bytes);

std::string toString(const Field& f);
std::string toString(const Record& r);
inline void appendText(std::string& out, const Record& r) { out += toString(r); }

// Typed view of the predefined keys.
struct TypedRecord {
  std::string id;
  std::optional<std::array<uint8_t, 33>> secp256k1;
  std::optional<std::array<uint8_t, 4>> ip;
  std::optional<std::array<uint8_t, 16>> ip6;
  std::optional<int64_t> tcp, udp, tcp6, udp6, quic, quic6;
};
TypedRecord toTypedRecord(const Record& r);

// Standard text of an IP address (dotted decimal or colon-hexadecimal).
std::string ipText(const orvane::IpAddress& ip);
orvane::IpAddress ipv4(std::array<uint8_t, 4> b);
orvane::IpAddress ipv6(std::array<uint8_t, 16> b);

template <size_t N>
EnrResult<std::array<uint8_t, N>> getArray(const Record& r, std::string_view key) {
  const Field* f = getField(r, key);
  if (f == nullptr) return results::err(EnrError::FieldNotFound);
  if (f->kind != FieldKind::kBytes) return results::err(EnrError::WrongFieldKind);
  if (f->bytes.size() != N) return results::err(EnrError::BlobLength);
  std::array<uint8_t, N> a{};
  std::copy(f->bytes.begin(), f->bytes.end(), a.begin());
  return results::ok(a);
}

}  // namespace eth::enr

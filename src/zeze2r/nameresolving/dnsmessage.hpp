#pragma once
// DNS messages of the name resolver: the standard query (one question of
// type A, AAAA or TXT, recursion desired, no compression) and the decoding
// of a UDP reply of at most 512 bytes. Owner names are skipped, never
// followed; only A, AAAA and TXT answers are kept, in record order.
// Runtime-free; the exchange over a socket is in `dnsresolver.hpp`.
//
// Every failure is a kind of its own, whose text is what the caller raises
// as ValueError.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "results/results.hpp"

namespace zeze2r {

enum class DnsRecordKind : uint8_t { A = 1, TXT = 16, AAAA = 28 };
const char* enumName(DnsRecordKind k) noexcept;

struct DnsAnswer {
  DnsRecordKind kind = DnsRecordKind::A;
  // A: dotted decimal; AAAA: the socket layer's IPv6 text; TXT: the text.
  std::string value;
  bool operator==(const DnsAnswer&) const = default;
};

inline constexpr size_t kDnsMaxMessage = 512;  // replies over UDP, no EDNS

// A read cursor over a received message.
struct DnsReader {
  std::span<const uint8_t> data;
  size_t pos = 0;
};

// Why a reply is no usable answer; each kind is the replying server's fault
// (or of what lies between it and us).
enum class DnsReplyError : uint8_t {
  ShorterThanHeader,  // under the 12 bytes of a header
  TooLong,            // over 512 bytes, the most a UDP reply without EDNS holds
  Truncated,          // a field or record that runs past the end
  IdMismatch,         // the id of another query
  NotAResponse,       // the response bit is clear
  NoQuestion,         // no question echoed
  NameTooLong,        // an owner name over 255 bytes
  ReservedLabelType,  // a label whose top bits are 01 or 10
  InvalidA,           // an A record whose data is not 4 bytes
  InvalidAAAA,        // an AAAA record whose data is not 16 bytes
  InvalidTxt,         // a TXT character-string that runs past its record
};
const char* enumName(DnsReplyError e) noexcept;
// The text the resolver raises ("Truncated DNS message", ...).
const char* errorText(DnsReplyError e) noexcept;

// Why a name cannot be asked for; the fault of whoever named it.
enum class DnsNameError : uint8_t {
  EmptyLabel,          // two dots in a row, or a dot at either end
  LabelTooLong,        // a label over 63 bytes
  EncodedNameTooLong,  // over 255 bytes once encoded
};
const char* enumName(DnsNameError e) noexcept;
// "<name> is not a legal name (empty label | label too long | encoded
// name too long)".
std::string illegalNameText(std::string_view name, DnsNameError e);

using DnsResult = results::Result<std::vector<DnsAnswer>, DnsReplyError>;

// The query message, allocated once at its final size (name + 18 bytes).
results::Result<std::vector<uint8_t>, DnsNameError> encodeQuery(uint16_t id, std::string_view name, DnsRecordKind kind);
// The usable answers of a reply to the query `id`; a fault anywhere
// discards the whole reply.
DnsResult parseAnswers(std::span<const uint8_t> data, uint16_t id);
// The character-strings of one TXT record, joined.
results::Result<std::string, DnsReplyError> parseTxt(std::span<const uint8_t> rdata);

results::Result<uint8_t, DnsReplyError> readByte(DnsReader& r);
results::Result<uint16_t, DnsReplyError> readShort(DnsReader& r);
results::Result<std::span<const uint8_t>, DnsReplyError> readBytes(DnsReader& r, size_t n);
results::Result<void, DnsReplyError> skipName(DnsReader& r);

// Whether `reply` answers `query`: the same id and, as its first question,
// the query's question (the name compared without regard to ASCII case).
// A datagram that fails this is not a reply to the query at all.
bool answersQuery(std::span<const uint8_t> reply, std::span<const uint8_t> query) noexcept;

}  // namespace zeze2r

#pragma once
// DNS messages of the name resolver: the standard query (one question of
// type A, AAAA or TXT, recursion desired, no compression) and the decoding
// of a UDP reply of at most 512 bytes. Owner names are skipped, never
// followed; only A, AAAA and TXT answers are kept, in record order.
// Runtime-free; the exchange over a socket is in `dnsresolver.hpp`.
//
// Every failure is the fault's text (the caller raises it as ValueError).

#include <cstddef>
#include <cstdint>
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

using DnsResult = results::Result<std::vector<DnsAnswer>, std::string>;

// The query message, allocated once at its final size (name + 18 bytes);
// "<name> is not a legal name (empty label | label too long | encoded name
// too long)".
results::Result<std::vector<uint8_t>, std::string> encodeQuery(uint16_t id, std::string_view name,
                                                               DnsRecordKind kind);
// The usable answers of a reply to the query `id`; a fault anywhere
// discards the whole reply.
DnsResult parseAnswers(std::span<const uint8_t> data, uint16_t id);
// The character-strings of one TXT record, joined.
results::Result<std::string, std::string> parseTxt(std::span<const uint8_t> rdata);

results::Result<uint8_t, std::string> readByte(DnsReader& r);
results::Result<uint16_t, std::string> readShort(DnsReader& r);
results::Result<std::span<const uint8_t>, std::string> readBytes(DnsReader& r, size_t n);
results::Result<void, std::string> skipName(DnsReader& r);

// Whether `reply` answers `query`: the same id and, as its first question,
// the query's question (the name compared without regard to ASCII case).
// A datagram that fails this is not a reply to the query at all.
bool answersQuery(std::span<const uint8_t> reply, std::span<const uint8_t> query) noexcept;

}  // namespace zeze2r

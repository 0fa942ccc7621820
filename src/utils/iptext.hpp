#pragma once
// IP address text: dotted-decimal IPv4 and the RFC 4291 forms of IPv6, both
// ways. The one parser and printer of IP texts (socket addresses, peer
// addresses); no zone suffixes, no octal or hexadecimal IPv4 octets.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "results/results.hpp"

namespace utils {

// Why a text is no IP address; ipTextErrorText gives the message users see
// ("Invalid IP Address. Too many octets", ...).
enum class IpTextError : uint8_t {
  Empty,             // no text at all
  TooManyOctets,     // IPv4: a fifth octet
  OctetOutOfRange,   // IPv4: an octet above 255
  OctetMissing,      // IPv4: an empty or non-decimal octet
  OctetLeadingZero,  // IPv4: "01"
  BadIpv4Character,  // IPv4: something other than '.' after an octet
  TooFewOctets,      // IPv4: fewer than four octets
  LeadingColon,      // IPv6: one ':' at the start
  GroupTooLong,      // IPv6: a group of more than four hex digits
  BadIpv6Character,  // IPv6: no hex digit where a group belongs, or no ':' after it
  TooManyGroups,     // IPv6: a ninth group
  DoubleGap,         // IPv6: a second "::"
  TrailingColon,     // IPv6: one ':' at the end
  WrongGroupCount,   // IPv6: too few groups without "::", too many with it
};
std::string_view ipTextErrorText(IpTextError e) noexcept;

using IpTextResult = results::Result<void, IpTextError>;

// Exactly four decimal octets 0 to 255; a multi-digit octet must not begin
// with '0'. `out` is written only in part on failure.
IpTextResult parseIpv4Text(std::string_view text, std::span<uint8_t, 4> out);

// Up to eight groups of one to four hex digits (either case) separated by
// ':', at most one "::", optionally ending in a dotted-decimal IPv4 tail.
IpTextResult parseIpv6Text(std::string_view text, std::span<uint8_t, 16> out);

// "a.b.c.d", octets without leading zeros.
void appendIpv4Text(std::string& out, std::span<const uint8_t, 4> bytes);

// Eight lower-case groups without leading zeros; the longest run of zero
// groups (the first on a tie, a single group too) is written "::". Mapped
// and compatible IPv4 addresses keep the hexadecimal form.
void appendIpv6Text(std::string& out, std::span<const uint8_t, 16> bytes);

}  // namespace utils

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

// Why a text is no IP address; the text's author is at fault.
enum class IpTextError : uint8_t {
  Ipv4TooManyOctets,    // a fifth octet
  Ipv4OutOfRange,       // an octet above 255
  Ipv4MissingOctet,     // an empty octet or one that is not a number
  Ipv4LeadingZero,      // "01": octal in some readers, refused here
  Ipv4InvalidChar,      // something other than '.' after an octet
  Ipv4TooFewOctets,     // fewer than four octets
  Ipv6LeadingColon,     // a single ':' at the start
  Ipv6GroupTooLong,     // more than four hex digits in a group
  Ipv6InvalidChar,      // an empty group or something other than hex digits and ':'
  Ipv6TooManyGroups,    // more than eight groups on one side of "::"
  Ipv6MoreThanOneGap,   // a second "::"
  Ipv6TrailingColon,    // a single ':' at the end
  Ipv6WrongGroupCount,  // not eight groups, or eight with "::"
};
// "Invalid IP Address. Too many octets", "Invalid IPv6 Address. Group is
// too long", ...: the texts users of the parser have always shown.
const char* errorText(IpTextError e) noexcept;
inline void appendText(std::string& out, IpTextError e) { out += errorText(e); }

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

#include "utils/iptext.hpp"

#include <cstring>

#include "utils/hexdigits.hpp"

namespace utils {

namespace {
IpTextResult fail(IpTextError e) { return results::err(e); }
}  // namespace

const char* errorText(IpTextError e) noexcept {
  switch (e) {
    case IpTextError::Ipv4TooManyOctets: return "Invalid IP Address. Too many octets";
    case IpTextError::Ipv4OutOfRange: return "Invalid IP Address. Value is out of range";
    case IpTextError::Ipv4MissingOctet: return "Invalid IP Address. Octet is missing or not a number";
    case IpTextError::Ipv4LeadingZero: return "Invalid IP Address. Octet has leading zero";
    case IpTextError::Ipv4InvalidChar: return "Invalid IP Address. Invalid character";
    case IpTextError::Ipv4TooFewOctets: return "Invalid IP Address. Too few octets";
    case IpTextError::Ipv6LeadingColon: return "Invalid IPv6 Address. Leading single colon";
    case IpTextError::Ipv6GroupTooLong: return "Invalid IPv6 Address. Group is too long";
    case IpTextError::Ipv6InvalidChar: return "Invalid IPv6 Address. Invalid character";
    case IpTextError::Ipv6TooManyGroups: return "Invalid IPv6 Address. Too many groups";
    case IpTextError::Ipv6MoreThanOneGap: return "Invalid IPv6 Address. More than one '::'";
    case IpTextError::Ipv6TrailingColon: return "Invalid IPv6 Address. Trailing single colon";
    case IpTextError::Ipv6WrongGroupCount: return "Invalid IPv6 Address. Wrong number of groups";
  }
  // Serves a value outside the listed enumerators.
  return "Invalid IP Address";
}

IpTextResult parseIpv4Text(std::string_view s, std::span<uint8_t, 4> out) {
  int part = 0;
  size_t i = 0;
  while (true) {
    // Reached with part 4 only after another '.', so "1.2.3.4." fails here and not as a missing
    // octet.
    if (part == 4) return fail(IpTextError::Ipv4TooManyOctets);
    size_t start = i;
    uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + uint32_t(s[i] - '0');
      // Testing at each digit keeps `v` small, so a long run of digits cannot overflow it.
      if (v > 255) return fail(IpTextError::Ipv4OutOfRange);
      ++i;
    }
    if (i == start) return fail(IpTextError::Ipv4MissingOctet);
    // A lone "0" passes; "01" does not.
    if (i - start > 1 && s[start] == '0') return fail(IpTextError::Ipv4LeadingZero);
    // Octets are stored as they are read, so a later failure leaves `out` partly written.
    out[static_cast<size_t>(part++)] = uint8_t(v);
    if (i == s.size()) break;
    if (s[i] != '.') return fail(IpTextError::Ipv4InvalidChar);
    ++i;
  }
  if (part != 4) return fail(IpTextError::Ipv4TooFewOctets);
  return results::ok();
}

IpTextResult parseIpv6Text(std::string_view s, std::span<uint8_t, 16> out) {
  // `head` holds the groups before "::" and `tail` those after it; without a gap `tail` stays
  // empty.
  uint16_t head[8], tail[8];
  int nh = 0, nt = 0;
  bool gap = false;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = true;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return fail(IpTextError::Ipv6LeadingColon);
  }
  bool v4tail = false;
  // Kept apart from `out`, which stays untouched until the whole text has been accepted.
  uint8_t v4[4];
  while (i < s.size()) {
    size_t start = i;
    uint32_t v = 0;
    while (i < s.size() && hexDigitValue(s[i]) >= 0) {
      v = v * 16 + uint32_t(hexDigitValue(s[i]));
      ++i;
      if (i - start > 4) return fail(IpTextError::Ipv6GroupTooLong);
    }
    if (i < s.size() && s[i] == '.') {
      // An embedded IPv4 tail takes the last two groups.
      auto r4 = parseIpv4Text(s.substr(start), std::span<uint8_t, 4>(v4));
      if (!r4) return r4;
      v4tail = true;
      i = s.size();
      break;
    }
    // No digit was read, as at the third colon of ":::".
    if (i == start) return fail(IpTextError::Ipv6InvalidChar);
    if (gap) {
      if (nt == 8) return fail(IpTextError::Ipv6TooManyGroups);
      tail[nt++] = uint16_t(v);
    } else {
      if (nh == 8) return fail(IpTextError::Ipv6TooManyGroups);
      head[nh++] = uint16_t(v);
    }
    if (i == s.size()) break;
    if (s[i] != ':') return fail(IpTextError::Ipv6InvalidChar);
    ++i;
    // A second colon opens the gap. It may end the text, as in "1::", while a single colon may
    // not.
    if (i < s.size() && s[i] == ':') {
      if (gap) return fail(IpTextError::Ipv6MoreThanOneGap);
      gap = true;
      ++i;
    } else if (i == s.size()) {
      return fail(IpTextError::Ipv6TrailingColon);
    }
  }
  int groups = nh + nt + (v4tail ? 2 : 0);
  // The gap stands for at least one zero group, so at most 7 others may be written; without it
  // exactly 8 are needed. Empty text has 0 groups and fails here.
  if (gap ? groups > 7 : groups != 8) return fail(IpTextError::Ipv6WrongGroupCount);
  std::memset(out.data(), 0, 16);
  size_t pos = 0;
  for (int k = 0; k < nh; ++k) {
    out[pos++] = uint8_t(head[k] >> 8);
    out[pos++] = uint8_t(head[k]);
  }
  pos = 16 - static_cast<size_t>(nt * 2 + (v4tail ? 4 : 0));
  for (int k = 0; k < nt; ++k) {
    out[pos++] = uint8_t(tail[k] >> 8);
    out[pos++] = uint8_t(tail[k]);
  }
  if (v4tail) std::memcpy(out.data() + 12, v4, 4);
  return results::ok();
}

void appendIpv4Text(std::string& out, std::span<const uint8_t, 4> b) {
  for (size_t i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(b[i]);
  }
}

void appendIpv6Text(std::string& out, std::span<const uint8_t, 16> b) {
  uint16_t g[8];
  for (size_t i = 0; i < 8; ++i) g[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i adds the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // No colon follows the run, since "::" already ends with one.
    if (i > 0 && i != bestStart + bestLen) out += ':';
    bool lead = true;
    for (int s = 12; s >= 0; s -= 4) {
      int d = (g[i] >> s) & 0xF;
      // Drops leading zeros but keeps the last digit, so 0x0db8 gives "db8" and 0 gives "0".
      if (d == 0 && lead && s != 0) continue;
      lead = false;
      out += utils::kHexLower[d];
    }
  }
}

}  // namespace utils

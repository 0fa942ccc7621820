#pragma once
// A URI split into its parts (no normalisation), RFC 3986 reference
// resolution, and the query-component decoding of form and query strings.

#include <string>
#include <string_view>

namespace orvane {

struct Uri {
  std::string scheme;
  std::string username;
  std::string password;
  std::string hostname;  // IPv6 literals without their brackets
  std::string port;      // as written
  std::string path;
  std::string query;
  std::string anchor;
  bool opaque = false;
  bool isIpv6 = false;
  bool operator==(const Uri&) const = default;
};

Uri parseUri(std::string_view text);
// The URI as text; an IPv6 host gets its brackets back.
std::string toString(const Uri& u);
// RFC 3986 section 5.2.2, non-strict (a reference with the base's scheme
// counts as relative), dot segments removed.
Uri combine(const Uri& base, const Uri& reference);
std::string removeDotSegments(std::string_view path);
// "+" to space and "%XX" (either case) to its byte; any other "%" stays.
std::string decodeQueryComponent(std::string_view s);

}  // namespace orvane

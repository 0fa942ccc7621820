/*
 * Encodes request paths, words Retry-After waits and raises the REST client's errors with their
 * texts. segpath splits a pattern and passes each literal or value through encodeSegment, so a
 * value cannot add a slash of its own. raiseRestResponseError joins the status, the server's words
 * and the Retry-After text into one message and also keeps the parts on the error for callers to
 * read.
 */
#include "ravelo/common.hpp"

#include <algorithm>

#include "orvane/time.hpp"
#include "strelko/server_text.hpp"
#include "utils/hexdigits.hpp"

namespace ravelo {

std::string encodeSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // Read as unsigned so that bytes from 0x80 up index the digit table correctly: 0xC3 gives 12 and
  // 3, written "%C3". With a signed char the shift could give a negative index.
  for (unsigned char ch : segment) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += utils::kHexUpper[ch >> 4];
      out += utils::kHexUpper[ch & 15];
    }
  }
  return out;
}

std::string segpath(std::string_view pattern, const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<std::string_view> segments;
  // "/a/{b}" splits into "", "a" and "{b}"; the empty first segment is what brings the leading
  // slash back on joining.
  for (size_t start = 0;;) {
    size_t slash = pattern.find('/', start);
    segments.push_back(pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  SVP_ASSERT(segments.size() <= 64, "path pattern with more than 64 segments");
  std::vector<std::string_view> seen;
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view s = segments[i];
    if (i > 0) out += '/';
    // Only a whole segment in braces is a parameter: "x{id}" is literal text and comes out as
    // "x%7Bid%7D". The size check lets "{}" in, to fail on its empty name.
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string_view name = s.substr(1, s.size() - 2);
      SVP_ASSERT(!name.empty(), "path pattern with an empty parameter name");
      SVP_ASSERT(std::find(seen.begin(), seen.end(), name) == seen.end(),
                 "path pattern with a repeated parameter name");
      seen.push_back(name);
      // The first entry of a name wins, and entries the pattern does not name are ignored.
      auto it = std::find_if(values.begin(), values.end(), [&](const auto& kv) { return kv.first == name; });
      SVP_ASSERT(it != values.end(), "path parameter without a value");
      out += encodeSegment(it->second);
    } else {
      out += encodeSegment(s);
    }
  }
  return out;
}

void raiseRestDnsResolveError(std::string msg, std::string hostname) {
  throw RestDnsResolveError(std::move(msg), std::move(hostname));
}

void raiseRestEncodingStringError(std::string field) {
  // The message is built first because `field` is moved into the error afterwards.
  std::string msg = "Unable to encode object to string, field [" + field + "]";
  throw RestEncodingError(std::move(msg), std::move(field));
}

void raiseRestCommunicationError(const orvane::HttpError& exc, std::exception_ptr ptr) {
  throw RestCommunicationError("Communication failed while sending/receiving request, http error [" +
                                   std::string(exc.name()) + "]: " + exc.message(),
                               std::move(ptr));
}

void raiseRestDecodingBytesError(std::string_view message) {
  throw RestDecodingError("Unable to decode REST response, error [" + std::string(message) + "]");
}

std::string retryAfterText(const std::optional<std::chrono::seconds>& retryAfter) {
  if (!retryAfter) return {};
  // Zero (a date already passed) stays visible: the server did say it.
  const int64_t s = retryAfter->count();
  return " (Retry-After: " + (s == 0 ? std::string("0s") : orvane::toString(orvane::seconds(s))) + ")";
}

std::string retryAfterText(std::chrono::seconds asked, std::chrono::seconds kept) {
  // With 300s kept, 5s asked reads " (Retry-After: 5s)" and 1000s asked reads " (Retry-After:
  // 1000s asked, 5m kept)".
  if (asked <= kept) return retryAfterText(std::optional<std::chrono::seconds>(asked));
  return " (Retry-After: " + std::to_string(asked.count()) + "s asked, " +
         orvane::toString(orvane::seconds(kept.count())) + " kept)";
}

void raiseRestResponseError(const RestPlainResponse& response, std::optional<std::string_view> words) {
  std::string body(response.data.begin(), response.data.end());
  // Taken while `body` is still whole, as it is moved into the error below. Words that come out
  // empty drop the ": " part of the message.
  const std::string said = words ? std::string(*words) : strelko::shownServerText(body, "");
  const auto retryAfter = orvane::retryAfterOf(response.headers, std::chrono::system_clock::now());
  RestResponseError e("Unsuccessful response received, http code [" + std::to_string(response.status) + "]" +
                          (said.empty() ? std::string() : ": " + said) + retryAfterText(retryAfter),
                      response.status,
                      response.contentType ? vesmar::toString(*response.contentType) : std::string("<missing>"),
                      std::move(body));
  e.retryAfter = retryAfter;
  throw e;
}

void raiseRestRedirectionError(std::string_view reason) {
  throw RestRedirectionError("Unable to follow redirect location, " + std::string(reason));
}

}  // namespace ravelo

/*
 * Turns raw HTTP header values into typed results, and gives the client and other HTTP code one
 * place for its errors and their messages. Header parsers take the values of a field as a list,
 * one entry per occurrence, and report a bad value as a HeaderValueError instead of throwing. The
 * two coding parsers share one tokenizer, which feeds them lower-cased, stripped tokens and stops
 * at the first one they refuse. The functions keep no state between calls, so they can be called
 * in any order.
 */
#include "orvane/http/httpcommon.hpp"

#include <cstring>

#include "orvane/http/httpdate.hpp"
#include "utils/asciitext.hpp"
#include "utils/base64.hpp"

namespace orvane {

// The new... functions return the error without throwing it, for callers that store it or pass it
// on; the raise... functions below throw and never return.
HttpInterruptError newHttpInterruptError() { return HttpInterruptError("Connection was interrupted"); }
HttpUseClosedError newHttpUseClosedError() { return HttpUseClosedError("Connection was already closed"); }
HttpReadError newHttpReadError(std::string msg) { return HttpReadError(std::move(msg)); }
HttpWriteError newHttpWriteError(std::string msg) { return HttpWriteError(std::move(msg)); }
void raiseHttpReadError(std::string msg) { throw HttpReadError(std::move(msg)); }
void raiseHttpDisconnectError() { throw HttpDisconnectError("Remote peer disconnected"); }
void raiseHttpWriteError(std::string msg) { throw HttpWriteError(std::move(msg)); }
void raiseHttpConnectionError(std::string msg) { throw HttpConnectionError(std::move(msg)); }
void raiseHttpProtocolError(HttpCode code, std::string msg) { throw HttpProtocolError(code, std::move(msg)); }
void raiseHttpProtocolError(const HttpMessage& msg) { throw HttpProtocolError(msg.code, msg.message); }
void raiseHttpRequestBodyTooLargeError() { throw HttpRequestBodyTooLargeError(); }

std::string_view enumText(HeaderValueError e) noexcept {
  switch (e) {
    case HeaderValueError::UnsupportedContentEncoding: return "Unsupported Content-Encoding value";
    case HeaderValueError::UnsupportedTransferEncoding: return "Unsupported Transfer-Encoding value";
    case HeaderValueError::DuplicateChunked: return "Transfer-Encoding contains duplicate chunked encoding";
    case HeaderValueError::ChunkedNotFinal: return "chunked transfer coding must be the final encoding";
    case HeaderValueError::NoContentType: return "No Content-Type values found";
    case HeaderValueError::MultipleContentTypes: return "Multiple Content-Type values found";
    case HeaderValueError::InvalidContentType: return "Invalid Content-Type header format";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new enumerator lacks its text.
  return "Invalid header value";
}

// These texts differ from those of toString below for the same errors: a bad port is "Invalid port
// number" here and "Invalid URL port number" there. The redirect messages use this set for
// BadAddress, so changing one set does not change the other.
std::string_view enumText(HttpAddressErrorType e) noexcept {
  switch (e) {
    case HttpAddressErrorType::UnsupportedScheme: return "Unsupported URL scheme";
    case HttpAddressErrorType::BadPortNumber: return "Invalid port number";
    case HttpAddressErrorType::NoHostname: return "Hostname missing from URL";
    case HttpAddressErrorType::BadIpAddress: return "Invalid IP";
    case HttpAddressErrorType::LookupFailed: return "DNS lookup failed";
    case HttpAddressErrorType::NoAddresses: return "Hostname has no addresses";
  }
  return "";
}

std::string toString(HttpAddressErrorType e) {
  switch (e) {
    case HttpAddressErrorType::UnsupportedScheme: return "URL scheme not supported";
    case HttpAddressErrorType::BadPortNumber: return "Invalid URL port number";
    case HttpAddressErrorType::NoHostname: return "Missing URL hostname";
    case HttpAddressErrorType::BadIpAddress: return "Invalid IPv4/IPv6 address in hostname";
    case HttpAddressErrorType::LookupFailed: return "Could not resolve remote address";
    case HttpAddressErrorType::NoAddresses: return "No address has been resolved";
  }
  return "";
}

namespace {

// The result is a view into the argument and must not outlive it.
std::string_view strip(std::string_view s) { return utils::stripBlanks(s); }

// Calls f(token) for every comma-separated token, lower-cased and stripped;
// stops when f returns false.
template <class F>
bool forEachToken(const std::vector<std::string>& values, F&& f) {
  for (const auto& value : values) {
    size_t start = 0;
    for (;;) {
      // For "gzip, chunked" the comma is at 4, so the first part is "gzip" and the next starts at
      // 5 as " chunked", whose blank is stripped below. Empty parts are passed on too: "gzip,"
      // yields "gzip" and then an empty token.
      size_t comma = value.find(',', start);
      std::string_view part =
          std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // This copy lives for one round of the loop, so f must not keep the view it is given.
      std::string lower = toLowerAscii(part);
      if (!f(strip(lower))) return false;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return true;
}

}  // namespace

// Codings come out in the order listed, across repeated headers as well. "identity" adds nothing,
// so it gives the same empty list as no header at all. An empty token matches no name and fails
// the whole header.
HeaderResult<std::vector<ContentEncodingFlags>> getContentEncodings(const std::vector<std::string>& values) {
  std::vector<ContentEncodingFlags> out;
  bool ok = forEachToken(values, [&](std::string_view t) {
    if (t == "identity") return true;
    if (t == "br") out.push_back(ContentEncodingFlags::Br);
    else if (t == "compress" || t == "x-compress") out.push_back(ContentEncodingFlags::Compress);
    else if (t == "deflate") out.push_back(ContentEncodingFlags::Deflate);
    else if (t == "gzip" || t == "x-gzip") out.push_back(ContentEncodingFlags::Gzip);
    else return false;
    return true;
  });
  if (!ok) return results::err(HeaderValueError::UnsupportedContentEncoding);
  return results::ok(std::move(out));
}

HeaderResult<std::vector<TransferEncodingFlags>> getTransferEncodings(const std::vector<std::string>& values) {
  std::vector<TransferEncodingFlags> out;
  int chunked = 0;
  bool ok = forEachToken(values, [&](std::string_view t) {
    if (t == "identity") return true;
    if (t == "chunked") {
      out.push_back(TransferEncodingFlags::Chunked);
      // Counted over all the values together, so "chunked" in two separate headers is a duplicate
      // just as it is twice in one.
      ++chunked;
    } else if (t == "compress" || t == "x-compress") out.push_back(TransferEncodingFlags::Compress);
    else if (t == "deflate") out.push_back(TransferEncodingFlags::Deflate);
    else if (t == "gzip" || t == "x-gzip") out.push_back(TransferEncodingFlags::Gzip);
    else return false;
    return true;
  });
  if (!ok) return results::err(HeaderValueError::UnsupportedTransferEncoding);
  if (chunked > 1) return results::err(HeaderValueError::DuplicateChunked);
  // A count of 1 means the list is not empty, so back() is valid. "chunked, gzip" fails here,
  // while "chunked, identity" passes because identity was never stored.
  if (chunked == 1 && out.back() != TransferEncodingFlags::Chunked)
    return results::err(HeaderValueError::ChunkedNotFinal);
  return results::ok(std::move(out));
}

HeaderResult<ContentTypeData> getContentType(const std::vector<std::string>& values) {
  // Both counts are checked before parsing: front() needs an element, and a repeated header is
  // refused rather than letting the first value win.
  if (values.empty()) return results::err(HeaderValueError::NoContentType);
  if (values.size() > 1) return results::err(HeaderValueError::MultipleContentTypes);
  auto r = vesmar::getContentType(values.front());
  if (r.isErr()) return results::err(HeaderValueError::InvalidContentType);
  return results::ok(std::move(r).value());
}

bool isPersistent(HttpVersion version, const HttpTable& headers) {
  // From HTTP/2 on, the Connection header is not consulted.
  if (version.major > 2 || (version.major == 2 && version.minor >= 0)) return true;
  // A search within the lower-cased text, so "Keep-Alive, Close" ends the connection too. Version
  // 1.0 falls through to false, even when it asks for keep-alive.
  if (version == vesmar::HttpVersion11)
    return toLowerAscii(headers.getString("connection")).find("close") == std::string::npos;
  return false;
}

// The pair is joined by a colon before encoding: "a" and "b" become "a:b" and then "Basic YTpi". A
// server splits at the first colon, so a user name containing one would be read differently.
std::string encodeBasicAuth(std::string_view username, std::string_view password) {
  std::string joined;
  joined.reserve(username.size() + password.size() + 1);
  joined += username;
  joined += ':';
  joined += password;
  return "Basic " + utils::Base64Pad::encode(
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()));
}

std::optional<std::chrono::seconds> retryAfterOf(const HttpTable& headers, std::chrono::system_clock::time_point now) {
  if (!headers.contains("retry-after")) return std::nullopt;
  int64_t from = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A Retry-After given as a date is measured from the server's own Date when that can be read, so
  // a difference between the two clocks does not distort the wait. With Date at 12:00:00 and
  // Retry-After at 12:00:30 the wait is 30 seconds, whatever `now` says.
  if (auto date = vesmar::parseHttpDate(utils::stripBlanks(headers.getString("date")), from)) from = date.get();
  auto wait = vesmar::parseRetryAfter(headers.getString("retry-after"), from);
  if (!wait) return std::nullopt;
  return std::chrono::seconds(wait.get());
}

// Bytes are copied unchanged, zeros included, with no check of their encoding.
std::string bytesToString(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The destination must be exactly as long as the source, or a defect is raised before anything is
// written. No terminating zero is added.
void bytesToString(std::span<const uint8_t> src, std::span<char> dst) {
  if (src.size() != dst.size()) results::raiseAssertionDefect("bytesToString: lengths differ");
  // An empty span may hold a null pointer, which memcpy does not allow even for a length of 0.
  if (!src.empty()) std::memcpy(dst.data(), src.data(), src.size());
}

}  // namespace orvane

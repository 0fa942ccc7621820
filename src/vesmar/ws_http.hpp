#pragma once
// The HTTP pieces the WebSocket library shares between its own small
// server and client and its handshakes: request and response records, the
// library's HTTP error, reading a head, writing responses and bare error
// responses, and closing a connection's stream pair.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/http/httptable.hpp"
#include "orvane/http/uri.hpp"
#include "orvane/http/vesmar.hpp"
#include "orvane/limits.hpp"
#include "orvane/streams/asyncstream.hpp"
#include "orvane/time.hpp"

namespace vesmar {

using orvane::Future;

SVP_DECLARE_ERROR(HttpError, results::CatchableError);

struct HttpCommon {
  orvane::HttpTable headers;
  int64_t code = 0;
  HttpVersion version{};
  orvane::AsyncStream stream;
};

struct HttpRequest : HttpCommon {
  orvane::Uri uri;
  HttpMethod meth = HttpMethod::MethodGet;
  // The connection's mark for its listener's cap (none outside a server).
  orvane::ConnectionActivityRef activity;
};

struct HttpResponse : HttpCommon {
  std::string reason;
};

// Time allowed to receive a message head, and to write an error answer.
inline orvane::Duration HttpHeadersTimeout() { return orvane::seconds(120); }
inline orvane::Duration HttpErrorTimeout() { return orvane::seconds(2); }
inline constexpr int kHttpHeadSizeLimit = 8192;

// The head up to and including CR LF CR LF; bytes after it stay unread.
// Raises AsyncStreamError kinds, CancelledError.
Future<std::vector<uint8_t>> readHttpHeader(orvane::AsyncStreamReaderRef reader);
orvane::HttpTable toHttpTable(const HttpRequestHeader& header);
// One write of a complete response. Raises the write's errors.
Future<void> sendResponse(const HttpRequest& request, HttpCode code, const orvane::HttpTable& headers,
                          const std::vector<uint8_t>& data, HttpVersion version, const std::string& content);
// Status line, empty line, the status text as body; bounded to 2 seconds and
// silent on write errors. `extraHeaders` (whole lines, each ending in
// CR LF) go between the status line and the empty line.
// Raises CancelledError only.
Future<void> sendError(orvane::AsyncStreamWriterRef writer, HttpCode code, HttpVersion version,
                       std::string extraHeaders = "");
// Closes reader and writer together, then the transport. Never fails.
Future<void> closeWait(orvane::AsyncStream stream);

void add(std::vector<uint8_t>& out, std::string_view text);

}  // namespace vesmar

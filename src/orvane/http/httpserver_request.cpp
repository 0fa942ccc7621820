// Reading and validating request heads, and request bodies.
#include "orvane/combinators.hpp"
#include "orvane/http/httpserver.hpp"
#include "orvane/loop.hpp"
#include "orvane/streams/boundstream.hpp"
#include "orvane/streams/chunkstream.hpp"
#include "orvane/timer.hpp"
#include "results/memory.hpp"
#include "results/try.hpp"
#include "utils/asciitext.hpp"
#include "utils/base10.hpp"

#include <algorithm>
#include <array>

namespace orvane {

namespace {

constexpr int kBodyBufferSize = 16384;
constexpr std::string_view kHeadersMark = "\r\n\r\n";

results::Result<void, HttpMessage> bad(HttpCode code, std::string text) {
  return results::err(HttpMessage::init(code, std::move(text)));
}

void parseQuery(HttpRequest& r, bool commaArrays) {
  std::string_view q(r.uri.query);
  while (true) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!key.empty()) {
      std::string k = decodeQueryComponent(key);
      std::string v = decodeQueryComponent(value);
      if (!commaArrays) {
        r.query.add(k, v);
      } else {
        size_t start = 0;
        for (;;) {
          size_t comma = v.find(',', start);
          r.query.add(
              k, std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
}

results::Result<void, HttpMessage> updateRequest(const HttpServerRef& server, HttpRequest& r,
                                                 const vesmar::HttpRequestHeader& header, std::span<const uint8_t> data,
                                                 std::string scheme) {
  r.scheme = std::move(scheme);
  r.version = header.version;
  r.meth = header.meth;
  r.rawPath = vesmar::toString(data, header.url);

  if (r.rawPath == "*") {
    r.uri = Uri{};
    r.uri.path.assign(1, '*');
  } else if (r.meth == HttpMethod::MethodConnect) {
    Uri full = parseUri("scheme://" + r.rawPath);
    r.uri = Uri{};
    r.uri.hostname = full.hostname;
    r.uri.port = full.port;
  } else {
    r.uri = parseUri(r.rawPath);
    if (!r.uri.scheme.empty() && r.uri.scheme != "http" && r.uri.scheme != "https")
      return bad(HttpCode::Http400, "Unsupported URI scheme");
  }

  parseQuery(r, server->flags.has(HttpServerFlags::QueryCommaSeparatedArray));

  auto ce = getContentEncodings(r.headers.getList("content-encoding"));
  if (ce.isErr()) return bad(HttpCode::Http400, std::string(enumText(ce.error())));
  r.contentEncodings = std::move(ce).value();
  r.contentEncoding = r.contentEncodings.empty() ? ContentEncodingFlags::Identity : r.contentEncodings.back();

  auto te = getTransferEncodings(r.headers.getList("transfer-encoding"));
  if (te.isErr()) return bad(HttpCode::Http400, std::string(enumText(te.error())));
  r.transferEncodings = std::move(te).value();
  r.transferEncoding = r.transferEncodings.empty() ? TransferEncodingFlags::Identity : r.transferEncodings.back();

  if (!r.transferEncodings.empty()) {
    if (r.transferEncodings.back() != TransferEncodingFlags::Chunked)
      return bad(HttpCode::Http400, "\"chunked\" must be the final Transfer-Encoding");
    if (r.headers.contains("content-length"))
      return bad(HttpCode::Http400, "Transfer-Encoding and Content-Length must not both be present");
    r.requestFlags.incl(HttpRequestFlags::UnboundBody);
    r.contentLength = 0;
  } else if (r.headers.contains("content-length")) {
    // A length that is not a plain decimal leaves the end of the body, and
    // so the start of the next request, unknown: the connection cannot go on.
    auto parsed = vesmar::parseContentLength(r.headers.getString("content-length"));
    if (!parsed) return bad(HttpCode::Http400, "Invalid Content-Length header value");
    const uint64_t length = parsed.value();
    if (length != 0) {
      if (r.meth == HttpMethod::MethodTrace)
        return bad(HttpCode::Http400, "TRACE requests could not have request body");
      if (length >= (uint64_t(1) << 63)) return bad(HttpCode::Http413, "Unsupported content length");
      if (length > static_cast<uint64_t>(server->maxRequestBodySize))
        return bad(HttpCode::Http413, "Content length exceeds limits");
      r.requestFlags.incl(HttpRequestFlags::BoundBody);
      r.contentLength = static_cast<int64_t>(length);
    }
  }

  if (hasBody(r)) {
    if (r.meth == HttpMethod::MethodTrace) return bad(HttpCode::Http400, "TRACE requests could not have request body");
    if (r.headers.contains("content-type")) {
      auto ct = getContentType(r.headers.getList("content-type"));
      if (ct.isErr()) return bad(HttpCode::Http415, "Incorrect or missing Content-Type header");
      const auto& data = ct.value();
      if (data == UrlEncodedMediaType) r.requestFlags.incl(HttpRequestFlags::UrlencodedForm);
      else if (data == MultipartMediaType) r.requestFlags.incl(HttpRequestFlags::MultipartForm);
      r.contentTypeData = std::move(ct).value();
    }
    if (r.headers.contains("expect")) {
      std::string v = r.headers.getString("expect");
      const std::string_view s = utils::stripBlanks(v);
      if (toLowerAscii(s) == "100-continue") r.requestFlags.incl(HttpRequestFlags::ClientExpect);
    }
  }
  return results::ok();
}

results::Result<HttpRequestRef, HttpMessage> prepareRequest(const HttpConnectionRef& conn,
                                                            const vesmar::HttpRequestHeader& header,
                                                            std::span<const uint8_t> data) {
  const auto& server = conn->server;
  auto request = makeRef<HttpRequest>();
  request->connection = conn;
  std::string scheme = server->flags.has(HttpServerFlags::Secure) ? "https" : "http";
  for (const auto& h : header.hdrs)
    request->headers.add(vesmar::toString(data, h.name), vesmar::toString(data, h.value));
  if (request->headers.count("content-type") > 1)
    return results::err(HttpMessage::init(HttpCode::Http400, "Multiple Content-Type headers"));
  if (request->headers.count("content-length") > 1)
    return results::err(HttpMessage::init(HttpCode::Http400, "Multiple Content-Length headers"));
  auto r = updateRequest(server, *request, header, data, std::move(scheme));
  SVP_TRY(r);
  trackCounter(kServerRequestTracker);
  return results::ok(request);
}

}  // namespace

bool hasBody(const HttpRequest& request) noexcept {
  return request.requestFlags.has(HttpRequestFlags::BoundBody) ||
         request.requestFlags.has(HttpRequestFlags::UnboundBody);
}

Future<HttpRequestRef> getRequest(HttpConnectionRef conn) {
  const auto max = static_cast<size_t>(conn->server->maxHeadersSize);
  if (conn->buffer.size() < max) conn->buffer.resize(max);
  int res = 0;
  std::vector<uint8_t> mark(kHeadersMark.begin(), kHeadersMark.end());
  try {
    auto reading = readUntil(conn->reader, conn->buffer.data(), static_cast<int>(conn->buffer.size()), std::move(mark));
    res = co_await reading;
  } catch (const AsyncStreamLimitError&) {
    raiseHttpProtocolError(HttpCode::Http431, "Maximum size of request headers reached");
  } catch (const AsyncStreamError&) {
    raiseHttpDisconnectError();
  }
  // The head is parsed where it was read: the request copies what it keeps.
  const std::span<const uint8_t> head(conn->buffer.data(), static_cast<size_t>(res));
  auto header = vesmar::parseRequest(head);
  if (header.failed()) raiseHttpProtocolError(HttpCode::Http400, "Malformed request recieved");
  auto request = prepareRequest(conn, header, head);
  if (request.isErr()) raiseHttpProtocolError(request.error());
  co_return request.value();
}

Future<RequestFence> getRequestFence(HttpServerRef server, HttpConnectionRef conn) {
  try {
    HttpRequestRef request;
    conn->activity->waitOnClient();
    conn->requestDeadline = deadlineIn(server->requestTimeout);
    const Duration headLimit = shorter(server->headersTimeout, server->requestTimeout);
    auto reading = headLimit == InfiniteDuration ? getRequest(conn) : wait(getRequest(conn), headLimit);
    request = co_await reading;
    conn->activity->serve();
    conn->currentRawQuery = request->rawPath;
    co_return RequestFence(results::ok(request));
  } catch (const CancelledError&) {
    co_return RequestFence(results::err(HttpProcessError::init(HttpServerError::InterruptError)));
  } catch (const AsyncTimeoutError&) {
    co_return RequestFence(results::err(HttpProcessError::init(HttpServerError::TimeoutError, nullptr,
                                                               getRemoteAddress(conn->transp), HttpCode::Http408)));
  } catch (const HttpProtocolError& e) {
    co_return RequestFence(results::err(HttpProcessError::init(HttpServerError::ProtocolError, std::current_exception(),
                                                               getRemoteAddress(conn->transp), e.code)));
  } catch (const HttpDisconnectError&) {
    co_return RequestFence(results::err(HttpProcessError::init(HttpServerError::DisconnectError, nullptr,
                                                               getRemoteAddress(conn->transp), HttpCode::Http400)));
  }
}

results::Opt<HttpBodyReaderRef> getBodyReader(const HttpRequestRef& request) {
  const auto& conn = request->connection;
  if (request->requestFlags.has(HttpRequestFlags::BoundBody)) {
    auto bounded = newBoundedStreamReader(conn->reader, static_cast<uint64_t>(request->contentLength), BoundCmp::Equal,
                                          kBodyBufferSize);
    return results::ok(newHttpBodyReader({bounded}));
  }
  if (request->requestFlags.has(HttpRequestFlags::UnboundBody)) {
    auto chunked = newChunkedStreamReader(conn->reader, kBodyBufferSize);
    auto bounded = newBoundedStreamReader(chunked, static_cast<uint64_t>(conn->server->maxRequestBodySize),
                                          BoundCmp::LessOrEqual, kBodyBufferSize);
    return results::ok(newHttpBodyReader({bounded, chunked}));
  }
  return results::none();
}

Future<void> handleExpect(HttpRequestRef request) {
  const auto& conn = request->connection;
  if (conn->server->flags.has(HttpServerFlags::NoExpectHandler)) co_return;
  if (!request->requestFlags.has(HttpRequestFlags::ClientExpect)) co_return;
  if (request->version != vesmar::HttpVersion11) co_return;
  std::string msg = vesmar::toString(request->version) + " 100 Continue\r\n\r\n";
  try {
    co_await write(conn->writer, std::move(msg));
  } catch (const AsyncStreamError& e) {
    raiseHttpWriteError(std::string("Unable to send `100-continue` response, reason: ") + e.message());
  }
}

namespace {

// Bytes asked of the stream at a time: what a read may leave allocated but
// unfilled.
constexpr size_t kBodyPiece = 256 * 1024;
// What a large body's reading takes of the loop before it lets the others
// in (one such turn per turn of the loop among all long work).
constexpr size_t kBodyTurnBytes = size_t{1} << 20;
// What one read of a body of unknown length may add.
constexpr size_t kUnknownLengthPiece = 16384;
// What a body of unknown length takes from the request budget at a time.
constexpr int64_t kBudgetStep = 1 << 20;

[[noreturn]] void raiseBusy() {
  throw HttpRequestBodyError(HttpCode::Http503, "Server busy: too many large requests at once");
}

// Grows a body buffer as `grow` does; memory the host refuses (an
// address-space limit) is the request's 503, as a spent budget is.
template <class Grow>
void growBody(Grow&& grow) {
  results::allocateOr(std::forward<Grow>(grow), [] {
    return HttpRequestBodyError(HttpCode::Http503, "Server busy: no memory for the request body");
  });
}

// What `request` still needs of its budget for `total` body bytes.
int64_t bodyShortfall(const HttpRequest& request, int64_t total) {
  if (request.remoteBudget) return std::max<int64_t>(0, total - kUncountedRequestBytes - request.remoteHeld);
  return request.bodyLease.shortfall(total);
}

Future<CoverOutcome> coverRemote(HttpRequest* request, int64_t total, Moment deadline) {
  if (request->remoteLease == 0) request->remoteLease = ++request->remoteBudget->nextLease;
  RemoteBudgetRef budget = request->remoteBudget;
  auto covering = budget->cover(request->remoteLease, total, deadline);
  const CoverOutcome outcome = co_await covering;
  if (outcome == CoverOutcome::covered)
    request->remoteHeld = std::max(request->remoteHeld, total - kUncountedRequestBytes);
  co_return outcome;
}

// Makes the request's share cover `total` body bytes (see cover): 503 for
// a body that cannot get its share, 413 for one larger than the whole
// budget.
Future<void> coverBodySlowly(HttpRequest* request, int64_t total, Moment deadline) {
  auto covering =
      request->remoteBudget ? coverRemote(request, total, deadline) : cover(&request->bodyLease, total, deadline);
  const CoverOutcome outcome = co_await covering;
  if (outcome == CoverOutcome::busy) raiseBusy();
  if (outcome == CoverOutcome::tooLarge)
    throw HttpRequestBodyError(HttpCode::Http413, "Request body exceeds the server's memory for requests");
}

// Without a frame of its own when nothing is needed (every read asks).
Future<void> coverBody(HttpRequest* request, int64_t total, Moment deadline) {
  if (bodyShortfall(*request, total) > 0) return coverBodySlowly(request, total, deadline);
  auto f = newFuture<void>();
  complete(f);
  return f;
}

struct BodyLimits {
  Duration idle;     // longest wait for the next bytes
  Moment deadline;   // when the whole request must be in
  int64_t expected;  // the announced length, or -1
};

// One read of at most `n` bytes within the limits (AsyncTimeoutError
// beyond them; `byDeadline` tells which one applies); 0 at the end.
Future<int> readWithin(const AsyncStreamReaderRef& body, uint8_t* p, int n, const BodyLimits& limits,
                       bool& byDeadline) {
  const Duration left = timeLeft(limits.deadline);
  if (left.isZero()) throw HttpRequestBodyError(HttpCode::Http408, "Request not received in time");
  const Duration limit = shorter(limits.idle, left);
  byDeadline = limit == left;
  if (limit == InfiniteDuration) return readOnce(body, p, n);
  return wait(readOnce(body, p, n), limit);
}

[[noreturn]] void raiseLate(bool byDeadline) {
  if (byDeadline) throw HttpRequestBodyError(HttpCode::Http408, "Request not received in time");
  throw HttpRequestBodyError(HttpCode::Http408, "Timed out waiting for request body");
}

// Reads a body of unknown length (chunked) to its end, in pieces taken
// from the budget as they are needed (a body of announced length is read
// by readBoundBody). Every read must bring bytes within `idle`, and the
// whole by the deadline: a client that stalls or trickles holds the
// handler no longer than the server allows a request.
Future<std::vector<uint8_t>> readBodyWithProgress(AsyncStreamReaderRef body, BodyLimits limits, HttpRequest* request) {
  std::vector<uint8_t> out;
  // Where a read lands once the buffer is full, taken from the heap when
  // first needed rather than carried in the frame of every request.
  std::vector<uint8_t> piece;
  // A read whose bytes are already there completes without a turn of the
  // loop: a client sending fast would have the whole body read in one, and
  // every other client wait for it.
  size_t sinceTurn = 0;
  for (;;) {
    const size_t got = out.size();
    const bool intoBuffer = got < out.capacity();
    int k = 0;
    bool byDeadline = false, late = false;
    if (intoBuffer) {
      const size_t room = std::min(out.capacity() - got, kBodyPiece);
      co_await coverBody(request, static_cast<int64_t>(got + room), limits.deadline);
      growBody([&] { out.resize(got + room); });
      try {
        auto reading = readWithin(body, out.data() + got, static_cast<int>(room), limits, byDeadline);
        k = co_await reading;
      } catch (const AsyncTimeoutError&) {
        late = true;
      }
      out.resize(got + static_cast<size_t>(k));
    } else {
      // Full (or nothing yet): a piece read aside, then kept.
      if (piece.empty()) growBody([&] { piece.resize(kUnknownLengthPiece); });
      const int64_t want = static_cast<int64_t>(got + piece.size());
      co_await coverBody(request, (want + kBudgetStep - 1) / kBudgetStep * kBudgetStep, limits.deadline);
      try {
        auto reading = readWithin(body, piece.data(), static_cast<int>(piece.size()), limits, byDeadline);
        k = co_await reading;
      } catch (const AsyncTimeoutError&) {
        late = true;
      }
      growBody([&] { out.insert(out.end(), piece.data(), piece.data() + k); });
    }
    if (late) raiseLate(byDeadline);
    if (k == 0) break;
    sinceTurn += static_cast<size_t>(k);
    if (sinceTurn >= kBodyTurnBytes) {
      sinceTurn = 0;
      co_await nextTurn();
    }
  }
  co_return std::move(out);
}

// A body of announced length, read straight from the connection's reader:
// each read asks for no more than is left of the body, so the bytes after
// it (a pipelined request) stay in the connection. Read as
// readBodyWithProgress reads one, without a bounded layer between; a
// connection that ends before the body is whole fails as that layer fails.
Future<std::vector<uint8_t>> readBoundBody(AsyncStreamReaderRef source, BodyLimits limits, HttpRequest* request) {
  const auto total = static_cast<size_t>(limits.expected);
  if (bodyShortfall(*request, limits.expected) > 0) co_await coverBody(request, limits.expected, limits.deadline);
  std::vector<uint8_t> out;
  growBody([&] { out.reserve(total); });
  size_t sinceTurn = 0;  // as for a body of unknown length (readBodyWithProgress)
  while (out.size() < total) {
    const size_t got = out.size();
    const size_t room = std::min(total - got, kBodyPiece);
    out.resize(got + room);
    int k = 0;
    bool byDeadline = false, late = false;
    try {
      auto reading = readWithin(source, out.data() + got, static_cast<int>(room), limits, byDeadline);
      k = co_await reading;
    } catch (const AsyncTimeoutError&) {
      late = true;
    }
    out.resize(got + static_cast<size_t>(k));
    if (late) raiseLate(byDeadline);
    if (k == 0) throw BoundedStreamIncompleteError();
    sinceTurn += static_cast<size_t>(k);
    if (sinceTurn >= kBodyTurnBytes && out.size() < total) {
      sinceTurn = 0;
      co_await nextTurn();
    }
  }
  co_return std::move(out);
}

}  // namespace

Future<void> holdForRequest(HttpRequestRef request, int64_t total) {
  const Moment deadline = request->connection ? request->connection->requestDeadline : kNever;
  auto covering = coverBody(request.get(), total, deadline);
  co_await covering;
}

Future<std::vector<uint8_t>> getBody(HttpRequestRef request) {
  const bool bound = request->requestFlags.has(HttpRequestFlags::BoundBody);
  // A body of unknown length is read through its chunked and bounded layers.
  HttpBodyReaderRef body;
  if (!bound) {
    auto reader = getBodyReader(request);
    if (reader.isErr()) co_return std::vector<uint8_t>{};
    body = reader.value();
  }
  const HttpConnectionRef conn = request->connection;
  std::exception_ptr failure;
  std::vector<uint8_t> data;
  conn->activity->waitOnClient();
  if (conn->server->remoteBudget) request->remoteBudget = conn->server->remoteBudget;
  else if (!request->bodyLease.budget()) request->bodyLease = BudgetLease(conn->server->requestBudget);
  try {
    if (request->requestFlags.has(HttpRequestFlags::ClientExpect)) co_await handleExpect(request);
    BodyLimits limits{conn->server->headersTimeout, conn->requestDeadline, bound ? request->contentLength : -1};
    if (bound) {
      auto reading = readBoundBody(conn->reader, limits, request.get());
      data = co_await take(reading);
    } else {
      auto reading = readBodyWithProgress(AsyncStreamReaderRef(body), limits, request.get());
      data = co_await take(reading);
      if (hasOverflow(body)) raiseHttpRequestBodyTooLargeError();
    }
    request->bodyRead = true;
  } catch (const AsyncStreamError& e) {
    failure = std::make_exception_ptr(HttpReadError(std::string("Unable to read request body: ") + e.message()));
  } catch (...) {
    failure = std::current_exception();
  }
  conn->activity->serve();
  if (body) co_await noCancel(closeWait(body));
  if (failure) std::rethrow_exception(failure);
  co_return std::move(data);
}

}  // namespace orvane

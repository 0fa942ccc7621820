// Responses, the Date cache, and the default and error answers.
#include <algorithm>
#include <charconv>
#include <ctime>

#include "orvane/combinators.hpp"
#include "orvane/http/httpserver.hpp"
#include "orvane/streams/boundstream.hpp"
#include "orvane/streams/chunkstream.hpp"
#include "utils/base10.hpp"

namespace orvane {

const char* enumName(HttpResponseState s) noexcept {
  switch (s) {
    case HttpResponseState::Empty: return "Empty";
    case HttpResponseState::Prepared: return "Prepared";
    case HttpResponseState::Sending: return "Sending";
    case HttpResponseState::Finished: return "Finished";
    case HttpResponseState::Failed: return "Failed";
    case HttpResponseState::Cancelled: return "Cancelled";
    case HttpResponseState::ErrorCode: return "ErrorCode";
    case HttpResponseState::Default: return "Default";
  }
  return "";
}

namespace {

void check(bool cond, std::string_view message) {
  if (!cond) [[unlikely]]
    results::raiseAssertionDefect(message);
}

void checkModifiable(const HttpResponseRef& resp) {
  check(resp->state == HttpResponseState::Empty || resp->state == HttpResponseState::ErrorCode,
        "Response could not be modified at this stage");
}

void checkEmpty(const HttpResponseRef& resp) {
  if (resp->state != HttpResponseState::Empty)
    results::raiseAssertionDefect(std::string("Response body was already sent [") + enumName(resp->state) + "]");
}

// Bodies up to this size are copied behind their head and written with it.
constexpr size_t kSingleWriteLimit = 1 << 20;

void checkPointer(const uint8_t* pbytes, size_t nbytes) {
  if (pbytes == nullptr) check(nbytes == 0, "pbytes must not be nil");
}

void checkStreaming(const HttpResponseRef& resp) {
  check(resp->flags.has(HttpResponseFlags::Stream), "Response was not prepared");
  check(resp->state == HttpResponseState::Prepared || resp->state == HttpResponseState::Sending,
        "Response is in the wrong state");
}

void putIfAbsent(const HttpResponseRef& resp, std::string_view key, std::string_view value) {
  if (!resp->headersTable.contains(key)) resp->headersTable.set(key, value);
}

bool closeLine(const HttpResponseRef& resp) {
  return !resp->flags.has(HttpResponseFlags::KeepAlive) && resp->version == vesmar::HttpVersion11;
}

void prepareStreamHeaders(const HttpResponseRef& resp, HttpResponseStreamType type) {
  const std::string ident = resp->connection ? resp->connection->server->serverIdent : std::string();
  putIfAbsent(resp, "date", cachedHttpDate());
  switch (type) {
    case HttpResponseStreamType::Plain:
    case HttpResponseStreamType::SSE:
      if (type == HttpResponseStreamType::SSE) putIfAbsent(resp, "content-type", "text/event-stream");
      putIfAbsent(resp, "server", ident);
      if (!resp->headersTable.contains("connection")) {
        resp->headersTable.set("connection", "close");
        resp->flags.excl(HttpResponseFlags::KeepAlive);
      }
      break;
    case HttpResponseStreamType::Chunked:
      putIfAbsent(resp, "content-type", "text/html; charset=utf-8");
      putIfAbsent(resp, "transfer-encoding", "chunked");
      putIfAbsent(resp, "server", ident);
      if (closeLine(resp)) putIfAbsent(resp, "connection", "close");
      break;
  }
}

EnumSet<HttpResponseFlags> getResponseFlags(const HttpRequestRef& request) {
  if (request->connection && request->connection->server &&
      request->connection->server->flags.has(HttpServerFlags::Http11Pipeline) &&
      isPersistent(request->version, request->headers))
    return {HttpResponseFlags::KeepAlive};
  return {};
}

template <class F>
Future<void> guardedWrite(HttpResponseRef resp, std::string prefix, F op) {
  try {
    co_await op();
  } catch (const CancelledError&) {
    resp->state = HttpResponseState::Cancelled;
    throw;
  } catch (const AsyncStreamError& e) {
    resp->state = HttpResponseState::Failed;
    raiseHttpWriteError(prefix + e.message());
  }
}

}  // namespace

HttpResponseRef getResponse(const HttpRequestRef& request) {
  if (request->response) return *request->response;
  auto resp = makeRef<HttpResponse>();
  resp->status = HttpCode::Http200;
  resp->state = HttpResponseState::Empty;
  resp->version = request->version;
  resp->connection = request->connection;
  resp->flags = getResponseFlags(request);
  if (request->meth == HttpMethod::MethodHead) resp->flags.incl(HttpResponseFlags::HeadOnly);
  request->response = resp;
  return resp;
}

void addHeader(const HttpResponseRef& resp, std::string_view key, std::string_view value) {
  checkModifiable(resp);
  resp->headersTable.add(key, value);
}

void setHeader(const HttpResponseRef& resp, std::string_view key, std::string_view value) {
  checkModifiable(resp);
  resp->headersTable.set(key, value);
}

bool hasHeader(const HttpResponseRef& resp, std::string_view key) { return resp->headersTable.contains(key); }

namespace {

// The status line and the header lines of the table, without the blank
// line that ends the head.
void appendHeadLines(std::string& out, const HttpResponseRef& resp) {
  out += vesmar::toString(resp->version);
  out += ' ';
  out += vesmar::toString(resp->status);
  out += "\r\n";
  resp->headersTable.forEach([&](const std::string& k, const std::string& v) {
    if (v.empty()) return;
    out += normalizeHeaderName(k);
    out += ": ";
    out += v;
    out += "\r\n";
  });
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// The head of an answer whose body is `length` bytes: the table's lines,
// then those of the headers it leaves out (the date, the type, the length,
// the server, the close), each only where the table has none; with room
// for `extra` bytes after it.
std::string lengthHead(const HttpResponseRef& resp, uint64_t length, size_t extra) {
  const HttpTable& table = resp->headersTable;
  std::string out;
  out.reserve(256 + extra);
  appendHeadLines(out, resp);
  if (!table.contains("date")) appendLine(out, "Date", cachedHttpDate());
  if (length > 0 && !table.contains("content-type")) appendLine(out, "Content-Type", "text/html; charset=utf-8");
  if (!table.contains("content-length")) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    appendLine(out, "Content-Length", std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  if (!table.contains("server") && resp->connection) appendLine(out, "Server", resp->connection->server->serverIdent);
  if (closeLine(resp) && !table.contains("connection")) appendLine(out, "Connection", "close");
  out += "\r\n";
  return out;
}

}  // namespace

std::string createHeaders(const HttpResponseRef& resp) {
  std::string out;
  out.reserve(256);
  appendHeadLines(out, resp);
  out += "\r\n";
  return out;
}

const std::string& cachedHttpDate() {
  thread_local std::string cached;
  thread_local int64_t stamp = 0;
  const int64_t nowNs = nanoseconds(Moment::now() - Moment());
  if (!cached.empty() && (nowNs < stamp || nowNs - stamp < 1000000000LL)) return cached;
  stamp = nowNs;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  cached.assign(buf, n);
  return cached;
}

Future<void> sendBody(HttpResponseRef resp, const uint8_t* pbytes, size_t nbytes) {
  checkPointer(pbytes, nbytes);
  checkEmpty(resp);
  const uint64_t length = nbytes;
  // A HEAD answer says the length its body would have and sends none: the
  // client reads no body, so any byte sent would open the next answer.
  if (resp->flags.has(HttpResponseFlags::HeadOnly)) nbytes = 0;
  // A body of ordinary size leaves with its head in one write: one segment
  // on a TCP_NODELAY socket where two writes would send two.
  const bool together = nbytes > 0 && nbytes <= kSingleWriteLimit;
  std::string head = lengthHead(resp, length, together ? nbytes : 0);
  resp->state = HttpResponseState::Prepared;
  resp->state = HttpResponseState::Sending;
  auto writer = resp->connection->writer;
  // A client that does not take its answer leaves the connection waiting
  // on it, which the connection cap sees (writeAll).
  auto activity = resp->connection->activity;
  if (together) head.append(reinterpret_cast<const char*>(pbytes), nbytes);
  co_await guardedWrite(resp, "Unable to send response body, reason: ", [&]() -> Future<void> {
    return writeAll(writer, reinterpret_cast<const uint8_t*>(head.data()), head.size(), activity);
  });
  if (nbytes > 0 && !together) {
    co_await guardedWrite(resp, "Unable to send response body, reason: ", [&]() -> Future<void> {
      return writeAll(writer, pbytes, nbytes, activity);
    });
  }
  resp->state = HttpResponseState::Finished;
}

Future<HttpResponseRef> respond(HttpRequestRef request, HttpCode code, std::string content, HttpTable headers) {
  auto resp = getResponse(request);
  resp->status = code;
  headers.forEach([&](const std::string& k, const std::string& v) { addHeader(resp, k, v); });
  const auto* p = content.empty() ? nullptr : reinterpret_cast<const uint8_t*>(content.data());
  co_await sendBody(resp, p, content.size());
  co_return resp;
}

Future<void> prepare(HttpResponseRef resp, HttpResponseStreamType streamType) {
  checkEmpty(resp);
  prepareStreamHeaders(resp, streamType);
  std::string head = createHeaders(resp);
  resp->streamType = streamType;
  resp->state = HttpResponseState::Prepared;
  resp->state = HttpResponseState::Sending;
  auto writer = resp->connection->writer;
  co_await guardedWrite(resp, "Unable to send response headers, reason: ", [&]() -> Future<void> {
    return write(writer, std::move(head));
  });
  if (streamType == HttpResponseStreamType::Chunked) {
    resp->writer = newChunkedStreamWriter(writer);
  } else {
    auto child = makeRef<AsyncStreamWriter>();
    init(child, writer);
    resp->writer = child;
  }
  resp->flags.incl(HttpResponseFlags::Stream);
}

Future<void> send(HttpResponseRef resp, const uint8_t* pbytes, size_t nbytes) {
  checkStreaming(resp);
  checkPointer(pbytes, nbytes);
  resp->state = HttpResponseState::Sending;
  auto writer = resp->writer;
  co_await guardedWrite(resp, "Unable to send response data, reason: ", [&]() -> Future<void> {
    return writeAll(writer, pbytes, nbytes);
  });
}

Future<void> send(HttpResponseRef resp, std::string data) {
  checkStreaming(resp);
  resp->state = HttpResponseState::Sending;
  auto writer = resp->writer;
  co_await guardedWrite(
      resp, "Unable to send response data, reason: ", [&]() -> Future<void> { return write(writer, std::move(data)); });
}

Future<void> finish(HttpResponseRef resp) {
  checkStreaming(resp);
  resp->state = HttpResponseState::Sending;
  auto writer = resp->writer;
  co_await guardedWrite(
      resp, "Unable to finish response data, reason: ", [&]() -> Future<void> { return orvane::finish(writer); });
  resp->state = HttpResponseState::Finished;
}

// ---------------------------------------------------------------------------
// Default and error answers

HttpResponseRef defaultResponse() {
  auto resp = makeRef<HttpResponse>();
  resp->state = HttpResponseState::Default;
  resp->version = vesmar::HttpVersion11;
  return resp;
}

HttpResponseRef defaultResponse(std::exception_ptr exc) {
  auto resp = makeRef<HttpResponse>();
  resp->version = vesmar::HttpVersion11;
  resp->state = HttpResponseState::ErrorCode;
  resp->status = HttpCode::Http503;
  if (!exc) return resp;
  try {
    std::rethrow_exception(exc);
  } catch (const AsyncTimeoutError&) {
    resp->status = HttpCode::Http408;
  } catch (const HttpTransportError&) {
    resp->state = HttpResponseState::Failed;
  } catch (const HttpProtocolError& e) {
    resp->status = e.code;
  } catch (...) {
  }
  return resp;
}

Future<void> sendErrorResponse(HttpConnectionRef conn, HttpVersion version, HttpCode code, bool keepAlive,
                               std::string datatype, std::string databody) {
  std::string answer;
  answer.reserve(160 + databody.size());
  answer += vesmar::toString(version);
  answer += ' ';
  answer += vesmar::toString(code);
  answer += "\r\ndate: ";
  answer += cachedHttpDate();
  answer += "\r\n";
  if (!datatype.empty()) {
    answer += "content-type: ";
    answer += datatype;
    answer += "\r\n";
  }
  answer += "content-length: ";
  answer += utils::Base10::toString(static_cast<uint64_t>(databody.size()));
  answer += "\r\n";
  if (!keepAlive && version == vesmar::HttpVersion11) answer += "connection: close\r\n";
  answer += "\r\n";
  answer += databody;
  try {
    co_await write(conn->writer, std::move(answer));
  } catch (const AsyncStreamError&) {
    // The client may already be gone.
  }
}

Future<HttpProcessExitType> sendDefaultResponse(HttpConnectionRef conn, RequestFence reqFence,
                                                HttpResponseRef response) {
  using Exit = HttpProcessExitType;
  const HttpVersion version = reqFence.isOk() ? reqFence.value()->version : vesmar::HttpVersion11;
  const Exit keepConnection =
      (response && response->flags.has(HttpResponseFlags::KeepAlive)) ? Exit::KeepAlive : Exit::Graceful;
  const bool keepAlive = keepConnection == Exit::KeepAlive;
  try {
    if (reqFence.isOk()) {
      if (!response) {
        co_await sendErrorResponse(conn, version, HttpCode::Http404, false, "text/plain", "");
        co_return Exit::Graceful;
      }
      switch (response->state) {
        case HttpResponseState::Empty:
        case HttpResponseState::Default:
          co_await sendErrorResponse(conn, version, HttpCode::Http404, keepAlive, "text/plain", "");
          co_return keepConnection;
        case HttpResponseState::Prepared:
          co_await sendErrorResponse(conn, version, HttpCode::Http409, keepAlive, "text/plain", "");
          co_return keepConnection;
        case HttpResponseState::Sending:
        case HttpResponseState::Failed:
        case HttpResponseState::Cancelled: co_return Exit::Immediate;
        case HttpResponseState::Finished: co_return keepConnection;
        case HttpResponseState::ErrorCode:
          co_await sendErrorResponse(conn, version, response->status, false, "text/plain", "");
          co_return Exit::Immediate;
      }
      co_return Exit::Immediate;
    }
    const auto& error = reqFence.error();
    switch (error.kind) {
      case HttpServerError::TimeoutError:
      case HttpServerError::ProtocolError:
        co_await sendErrorResponse(conn, vesmar::HttpVersion11, error.code, false, "text/plain", "");
        co_return Exit::Graceful;
      case HttpServerError::DisconnectError: co_return Exit::Immediate;
      case HttpServerError::InterruptError: break;
    }
  } catch (const CancelledError&) {
    co_return Exit::Immediate;
  }
  results::raiseAssertionDefect(std::string("Unexpected request error: ") + enumName(reqFence.error().kind));
}

}  // namespace orvane

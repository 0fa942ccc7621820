/*
 * Moves HTTP heads between streams and memory for both ends of the opening handshake. A head is
 * read as raw bytes, parsed by the caller, and turned into a header table; responses go the other
 * way, gathered in one buffer and handed over in a single write. The stream pair is shared by
 * reference with the request, so whoever ends the exchange closes it here, layer by layer.
 */
#include "vesmar/ws_http.hpp"

#include "orvane/combinators.hpp"
#include "orvane/http/httpserver.hpp"
#include "strelko/log.hpp"
#include "utils/base10.hpp"

namespace vesmar {

using namespace orvane;

void add(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

Future<std::vector<uint8_t>> readHttpHeader(AsyncStreamReaderRef reader) {
  std::vector<uint8_t> buffer(kHttpHeadSizeLimit);
  std::vector<uint8_t> sep = {0x0D, 0x0A, 0x0D, 0x0A};
  auto pending = readUntil(reader, buffer.data(), kHttpHeadSizeLimit, std::move(sep));
  int n = co_await pending;
  // The buffer starts at the full size limit; cutting it to the bytes read keeps the zero filling
  // away from the parser.
  buffer.resize(static_cast<size_t>(n));
  co_return buffer;
}

HttpTable toHttpTable(const HttpRequestHeader& header) {
  HttpTable table;
  // A head that failed to parse gives an empty table rather than an error, so callers check the
  // parse result themselves.
  if (!header.success()) return table;
  std::span<const uint8_t> data(header.data);
  for (const auto& h : header.hdrs) table.add(toString(data, h.name), toString(data, h.value));
  return table;
}

Future<void> sendResponse(const HttpRequest& request, HttpCode code, const HttpTable& headers,
                          const std::vector<uint8_t>& data, HttpVersion version, const std::string& content) {
  HttpTable table = headers;
  std::vector<uint8_t> out;
  out.reserve(data.size() + 1024);
  add(out, toString(version));
  add(out, " ");
  add(out, toString(code));
  add(out, "\r\nDate: ");
  add(out, cachedHttpDate());
  add(out, "\r\n");
  if (!data.empty()) {
    auto announced = utils::Base10::decode<uint64_t>(table.getString("Content-Length"));
    uint64_t length = announced.isOk() ? announced.value() : 0;
    // The real body size wins: 5 bytes announced as "7" go out as "5". Text that does not decode
    // counts as 0 and is replaced too. An empty body skips this block, so a 101 gains no length or
    // type.
    if (length != data.size()) {
      SVP_WARN("Wrong content length header, overriding", topics = "tavrin ws-server");
      table.set("content-length", std::to_string(data.size()));
    }
    std::string given = table.getString("Content-Type");
    if (given != content) table.set("content-type", content.empty() ? std::string("text/html") : content);
  }
  table.forEach([&](const std::string& key, const std::string& value) {
    add(out, normalizeHeaderName(key));
    add(out, ": ");
    add(out, value);
    add(out, "\r\n");
  });
  add(out, "\r\n");
  out.insert(out.end(), data.begin(), data.end());
  return write(request.stream.writer, std::move(out));
}

Future<void> sendError(AsyncStreamWriterRef writer, HttpCode code, HttpVersion version, std::string extraHeaders) {
  std::vector<uint8_t> out;
  out.reserve(1024);
  add(out, toString(version));
  add(out, " ");
  add(out, toString(code));
  add(out, "\r\n");
  add(out, extraHeaders);
  add(out, "\r\n");
  add(out, toString(code));
  try {
    co_await withTimeout(write(writer, std::move(out)), HttpErrorTimeout());
  } catch (const AsyncStreamError&) {
  }
}

Future<void> closeWait(AsyncStream stream) {
  // A layered pair (TLS) closes its own layer first, then the plain pair
  // under it, then the transport.
  AsyncStreamReaderRef reader = stream.reader;
  AsyncStreamWriterRef writer = stream.writer;
  // Taken before the loop, which walks both references down to null and would leave no way to
  // reach the transport.
  StreamTransportRef transport = reader ? reader->tsource : StreamTransportRef();
  if (!transport && writer) transport = writer->tsource;
  while (reader || writer) {
    std::vector<AnyFuture> parts;
    if (reader) parts.push_back(closeWait(reader));
    if (writer) parts.push_back(closeWait(writer));
    co_await noCancel(allFutures(parts));
    reader = reader ? reader->rsource : AsyncStreamReaderRef();
    writer = writer ? writer->wsource : AsyncStreamWriterRef();
  }
  if (transport) co_await noCancel(orvane::closeWait(transport));
}

}  // namespace vesmar

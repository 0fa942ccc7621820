// The small HTTP/1.1 client that opens WebSocket connections: one
// connection, one request head, one response head.

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "utils/base10.hpp"
#include "vesmar/ws_handshake.hpp"

namespace vesmar {

using namespace orvane;

Future<HttpClientRef> connect(TransportAddress address, HttpClientSettings settings) {
  StreamTransportRef transport = co_await orvane::connect(address, 4096, TransportAddress{}, {}, DualStackType::Auto);
  auto client = makeRef<HttpClient>();
  if (address.family == AddressFamily::IPv4 || address.family == AddressFamily::IPv6) {
    // The address text without its port: "1.2.3.4" or "[::1]".
    TransportAddress bare = address;
    bare.port = 0;
    client->hostname = toString(bare);
    // With port 0, "[::1]:0" has its last colon at index 5, so the resize leaves "[::1]".
    // Searching from the front would stop inside an IPv6 address.
    client->hostname.resize(client->hostname.rfind(':'));
  }
  client->port = address.port;
  client->version = settings.version;
  client->secure = settings.secure;
  AsyncStream plain{newAsyncStreamReader(transport), newAsyncStreamWriter(transport)};
  // A handler cannot contain co_await, so the exception is kept here and raised again once the
  // streams are closed.
  std::exception_ptr failure;
  try {
    client->address = remoteAddress(transport);
    if (settings.secure) {
      client->tlsFlags = settings.flags;
      client->minVersion = settings.minVersion;
      client->maxVersion = settings.maxVersion;
      auto tls = newTLSClientAsyncStream(plain.reader, plain.writer, settings.serverName, 33178, settings.minVersion,
                                         settings.maxVersion, settings.flags, settings.trustAnchors);
      client->stream = AsyncStream{AsyncStreamReaderRef(tls->reader), AsyncStreamWriterRef(tls->writer)};
    } else {
      client->stream = plain;
    }
  } catch (const results::CatchableError&) {
    failure = std::current_exception();
  }
  // The plain pair is closed, not client->stream, which is still unset when the failure comes
  // before the assignment above.
  if (failure) {
    // Nothing may stay open when the set-up fails.
    co_await vesmar::closeWait(plain);
    std::rethrow_exception(failure);
  }
  // Set last, because request() takes this flag as proof that the stream is ready.
  client->connected = true;
  co_return client;
}

Future<HttpClientRef> connect(std::string host, HttpClientSettings settings) {
  if (settings.serverName.empty()) settings.serverName = host.substr(0, host.find(':'));
  // The last colon separates the port: "[::1]:8080" gives the name "[::1]", which loses its
  // brackets below, and port 8080. Text without a colon is refused, as there is no default port.
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) throw TransportAddressError("Format is <address>:<port>!");
  std::string name = host.substr(0, colon);
  auto port = utils::Base10::decode<uint16_t>(std::string_view(host).substr(colon + 1));
  if (port.isErr()) throw TransportAddressError("Invalid port number!");
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // An empty name would resolve to the local host: refuse it instead.
  if (name.empty()) throw TransportAddressError("Hostname missing from address");
  std::vector<TransportAddress> addresses = resolveTAddress(name, port.value(), Domain::Unspec);
  // Only a TransportError moves on to the next address; an error of another type ends the whole
  // attempt at once.
  std::exception_ptr last;
  for (const auto& a : addresses) {
    try {
      HttpClientRef client = co_await connect(a, settings);
      co_return client;
    } catch (const TransportError& e) {
      SVP_TRACE("Error connecting to address", ("address", toString(a)), ("exc", std::string(e.what())));
      last = std::current_exception();
    }
  }
  // When every address failed, the caller sees the error of the last one tried. The HttpError
  // below is left for an empty address list.
  if (last) std::rethrow_exception(last);
  throw HttpError("Unable to connect to host on any address!");
}

Future<HttpResponse> request(HttpClientRef client, std::string url, HttpMethod method, HttpTable headers) {
  if (!client->connected) throw HttpError("No connection to host!");
  Uri uri = parseUri(url);
  std::string head = toString(method);
  // The cast matters: toupper is undefined for negative char values.
  for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  head += ' ';
  // The request target must start with a slash: an empty path becomes "/", and "chat" becomes
  // "/chat".
  if (uri.path.empty() || uri.path[0] != '/') head += '/';
  head += uri.path;
  if (!uri.query.empty()) head += "?" + uri.query;
  head += ' ';
  head += toString(client->version);
  head += "\r\n";
  headers.forEach([&](const std::string& key, const std::string& value) {
    head += normalizeHeaderName(key);
    head += ": ";
    head += value;
    head += "\r\n";
  });
  // This empty line ends the head; without it the server would go on waiting for more headers.
  head += "\r\n";
  co_await write(client->stream.writer, std::move(head));
  std::vector<uint8_t> bytes;
  bool timedOut = false;
  try {
    bytes = co_await wait(readHttpHeader(client->stream.reader), HttpHeadersTimeout());
  } catch (const AsyncTimeoutError&) {
    timedOut = true;
  }
  // Callers get a timeout as HttpError, while the read's other errors pass through unchanged.
  if (timedOut) throw HttpError("Timeout expired while receiving headers");
  HttpResponseHeader parsed = parseResponse(std::span<const uint8_t>(bytes));
  HttpResponse response;
  // The response shares the client's streams, so the caller can go on reading right after the
  // head.
  response.stream = client->stream;
  response.code = parsed.code;
  // A malformed head does not throw: the response then has no headers and no reason, and callers
  // must treat it as a refusal.
  if (parsed.success()) {
    std::span<const uint8_t> data(bytes);
    for (const auto& h : parsed.hdrs) response.headers.add(toString(data, h.name), toString(data, h.value));
    response.reason = toString(data, parsed.rsn);
  }
  co_return response;
}

}  // namespace vesmar

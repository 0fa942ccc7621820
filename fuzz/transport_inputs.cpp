// Outside input of the transport layer: chunked transfer coding, numeric
// address text, and PEM keys and certificates. The first byte picks the
// decoder; the rest is its input.

#include <cstdint>
#include <cstring>
#include <string>

#include "memory_reader.hpp"
#include "orvane/loop.hpp"
#include "orvane/streams/chunkstream.hpp"
#include "orvane/streams/tlsstream.hpp"
#include "orvane/transports/common.hpp"

using namespace orvane;

namespace {

void chunked(const uint8_t* p, size_t n) {
  if (n == 0) return;
  auto base =
      fuzzsupport::memoryReader(std::string(reinterpret_cast<const char*>(p + 1), n - 1), size_t(p[0] % 16) + 1, 64);
  auto cr = newChunkedStreamReader(base, 128);
  auto all = read(AsyncStreamReaderRef(cr));
  pollFor(all);
  close(AsyncStreamReaderRef(cr));
  close(base);
  // Run the close continuations; outside poll the queue holds one sentinel.
  for (int i = 0; i < 16 && getThreadDispatcher().callbacks.size() > 1; ++i) poll();
}

void pem(const uint8_t* p, size_t n) {
  std::string_view text(reinterpret_cast<const char*>(p), n);
  try {
    (void)pemDecode(text);
  } catch (const TLSStreamProtocolError&) {
  }
  try {
    (void)initTLSCertificate(text);
  } catch (const TLSStreamProtocolError&) {
  }
  try {
    (void)initTLSPrivateKey(text);
  } catch (const TLSStreamProtocolError&) {
  }
  try {
    (void)initTLSPrivateKeyDer(std::span<const uint8_t>(p, n));
  } catch (const TLSStreamProtocolError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: chunked(data + 1, size - 1); break;
    case 1: {
      auto r = parseIpAddress(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
      if (r)
        (void)toString(r.value().family == AddressFamily::IPv4
                           ? TransportAddress::ipv4(
                                 {r.value().bytes[0], r.value().bytes[1], r.value().bytes[2], r.value().bytes[3]}, 1)
                           : TransportAddress::ipv6(r.value().bytes, 1));
      break;
    }
    default: pem(data + 1, size - 1); break;
  }
  return 0;
}

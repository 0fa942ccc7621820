// WebSocket frames from the network: the input is the byte stream a session
// reads. The first byte picks the side (server or client), whether
// permessage-deflate is on, the piece size the stream hands out and the
// message limit; the session then reads messages until it fails or ends.
// Nothing may crash, and no message may exceed the limit.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "memory_reader.hpp"
#include "orvane/loop.hpp"
#include "vesmar/ws_extensions.hpp"
#include "vesmar/ws_http.hpp"
#include "vesmar/ws_session.hpp"

using namespace orvane;
using namespace vesmar;

namespace {

void drain() {
  for (int i = 0; i < 64 && getThreadDispatcher().callbacks.size() > 1; ++i) poll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool client = mode & 1;
  const bool deflate = mode & 2;
  const size_t step = size_t((mode >> 2) & 7) * 97 + 1;
  const int limit = (mode & 0x20) ? 64 : 1 << 20;

  auto reader = fuzzsupport::memoryReader(std::string(reinterpret_cast<const char*>(data + 1), size - 1), step, 4096);
  auto writer = makeRef<AsyncStreamWriter>();
  init(writer, initSimpleVtbl([](AsyncStreamWriterRef, const uint8_t*, int) {
         auto f = newFuture<void>();
         complete(f);
         return f;
       }));

  SessionSettings settings;
  settings.masked = client;
  settings.rng = [](std::span<uint8_t> d) {
    std::memset(d.data(), 0x5a, d.size());
    return true;
  };
  if (deflate) {
    DeflateSettings ds;
    ds.decompressLimit = 1 << 20;
    settings.extensions = {deflateFactory(ds).factory(!client, {}).value()};
  }
  WSSessionRef ws = newSession(AsyncStream{reader, writer}, std::move(settings));
  for (int i = 0; i < 1000 && ws->readyState != ReadyState::Closed; ++i) {
    auto f = recvMsg(ws, limit);
    pollFor(f);
    if (!f.completed()) break;
    if (f.value().size() > size_t(limit)) std::abort();
  }
  auto closing = vesmar::closeWait(ws->stream);
  pollFor(closing);
  drain();
  return 0;
}

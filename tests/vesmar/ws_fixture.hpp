#pragma once
// Loopback fixtures of the WebSocket tests: a connected pair of stream
// pairs, sessions over it, and the leak check every test ends with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane/http/http_fixture.hpp"
#include "orvane/orvane.hpp"
#include "vesmar/ws_handshake.hpp"
#include "vesmar/ws_session.hpp"

namespace wstest {

using httptest::await;
using httptest::loopUntil;

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

inline vesmar::WSRng testRng() { return vesmar::bearSslRng(orvane::newHmacDrbg()); }

// Two connected loopback stream pairs: `client` and `server`.
struct StreamPair {
  orvane::AsyncStream client, server;
  StreamPair() {
    auto srv = orvane::createStreamServer(orvane::initTAddress("127.0.0.1", 0));
    auto a = orvane::accept(srv);
    auto c = await(orvane::connect(orvane::localAddress(srv)));
    auto s = await(a);
    await(orvane::closeWait(srv));
    client = {orvane::newAsyncStreamReader(c), orvane::newAsyncStreamWriter(c)};
    server = {orvane::newAsyncStreamReader(s), orvane::newAsyncStreamWriter(s)};
  }
  ~StreamPair() {
    await(vesmar::closeWait(client));
    await(vesmar::closeWait(server));
  }
};

// A client session (masking) and a server session over one pair.
struct SessionPair : StreamPair {
  vesmar::WSSessionRef client, server;
  explicit SessionPair(int64_t frameSize = 1048576, std::vector<vesmar::ExtRef> clientExt = {},
                       std::vector<vesmar::ExtRef> serverExt = {}) {
    vesmar::SessionSettings c;
    c.masked = true;
    c.rng = testRng();
    c.frameSize = frameSize;
    c.extensions = std::move(clientExt);
    client = vesmar::newSession(StreamPair::client, std::move(c));
    vesmar::SessionSettings s;
    s.frameSize = frameSize;
    s.extensions = std::move(serverExt);
    server = vesmar::newSession(StreamPair::server, std::move(s));
  }
};

// Raw bytes written on one side of a pair.
inline void writeRaw(const orvane::AsyncStream& s, const std::vector<uint8_t>& b) { await(orvane::write(s.writer, b)); }
// Exactly n raw bytes read from one side.
inline std::vector<uint8_t> readRaw(const orvane::AsyncStream& s, int n) {
  std::vector<uint8_t> out(static_cast<size_t>(n));
  if (n > 0) await(orvane::readExactly(s.reader, out.data(), n));
  return out;
}

// The message of the error a finished future failed with.
template <class T>
std::string errorText(const orvane::Future<T>& f) {
  if (!f.failed() && !f.cancelled()) return "";
  return f.errorObject() ? std::string(f.errorObject()->what()) : std::string("?");
}
template <class T>
std::string errorName(const orvane::Future<T>& f) {
  return f.errorObject() ? std::string(f.errorObject()->name()) : std::string("");
}

// Waits for a future that may fail; no value read.
template <class T>
void settle(const orvane::Future<T>& f, int maxMs = 30000) {
  loopUntil([&] { return f.finished(); }, maxMs);
  ASSERT_TRUE(f.finished());
}

class WsTest : public httptest::LeakCheck {};

}  // namespace wstest

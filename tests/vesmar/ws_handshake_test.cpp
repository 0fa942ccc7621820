// Opening handshakes, the library's HTTP server and client, and the HTTP
// glue they share, driven with raw bytes from the other side.

#include "support/support.hpp"
#include "vesmar/ws_extensions.hpp"
#include "ws_fixture.hpp"

namespace {

using namespace vesmar;
using namespace wstest;

// Returns once a read yields zero or less, which means the other side has ended its stream.
// Callers therefore close the sending end first or expect the library to do so; on a stream that
// stays open the await would not finish.
std::string readAll(const orvane::AsyncStream& s) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    int n = await(orvane::readOnce(s.reader, buf, sizeof(buf)));
    if (n <= 0) break;
    out.append(buf, buf + n);
  }
  return out;
}

// Takes one head off the stream and leaves the connection open, so it suits a successful upgrade,
// where readAll would wait for an end that does not come.
std::string headText(const orvane::AsyncStream& s) { return text(await(readHttpHeader(s.reader))); }

// The lines of a head without the status line and the Date line, sorted.
std::vector<std::string> headerLines(const std::string& head) {
  std::vector<std::string> lines;
  // Starts behind the status line. The head must have CRLF after its lines, because the loop moves
  // from one CRLF to the next.
  size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    std::string line = head.substr(at, end - at);
    // Date changes from run to run and cannot be compared; the empty line is the one that ends the
    // head.
    if (!line.empty() && line.rfind("Date: ", 0) != 0) lines.push_back(line);
    at = end + 2;
  }
  // Sorting makes the comparison independent of the order in which the header table is written, so
  // expected lists have to be sorted as well.
  std::sort(lines.begin(), lines.end());
  return lines;
}

class WsHandshake : public WsTest {};

// The same pair returns twice below: as the expected answer of the server cases and as the
// mismatching value that the client has to reject.
TEST(WsAcceptKey, Rfc6455Example) { EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="); }

// One row of ServerAnswers. An empty error selects the success branch, which looks at answer;
// otherwise rawAnswer is compared byte for byte, and an empty rawAnswer means that nothing may
// have been written.
struct ServerCase {
  const char* name;
  std::string headers;  // extra request lines
  std::vector<std::string> protocols;
  std::string error;                // empty: the handshake succeeds
  std::vector<std::string> answer;  // sorted header lines of the 101
  std::string rawAnswer;            // the whole answer of a failure
};

TEST_F(WsHandshake, ServerAnswers) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
  // The comparison is case-sensitive, so the names are spelled as the server writes them, with a
  // lower-case s in "Websocket". The three lines are already in sorted order.
  const std::vector<std::string> base = {"Connection: Upgrade",
                                         "Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "Upgrade: websocket"};
  // Adds one line to a copy of base and sorts again, since headerLines delivers sorted lines.
  auto with = [&](std::string extra) {
    auto v = base;
    v.push_back(extra);
    std::sort(v.begin(), v.end());
    return v;
  };
  // The rows also pin the order of the checks: version 8 without a key gets the version error, so
  // the version is judged before the key. A missing or unreadable version closes without an
  // answer, while an unsupported one gets 426 and a missing or blank key gets 400. For protocols,
  // two header lines offer two choices and "chat" is found, but "superchat, chat" on one line does
  // not match "chat", and the handshake then succeeds without a protocol header.
  ServerCase cases[] = {
      {"RFC sample", v13 + key, {""}, "", base, ""},
      {"key with blanks", v13 + "Sec-WebSocket-Key:   dGhlIHNhbXBsZSBub25jZQ==  \r\n", {""}, "", base, ""},
      {"no key", v13, {""}, "Missing Sec-WebSocket-Key header", {}, "HTTP/1.1 400 Bad Request\r\n\r\n400 Bad Request"},
      {"blank key",
       v13 + "Sec-WebSocket-Key:  \t\r\n",
       {""},
       "Missing Sec-WebSocket-Key header",
       {},
       "HTTP/1.1 400 Bad Request\r\n\r\n400 Bad Request"},
      {"version 8 without key",
       "Sec-WebSocket-Version: 8\r\n",
       {""},
       "Websocket version not supported, Version: 13",
       {},
       "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n\r\n426 Upgrade Required"},
      {"no version", key, {""}, "Missing version header", {}, ""},
      {"version 8",
       "Sec-WebSocket-Version: 8\r\n" + key,
       {""},
       "Websocket version not supported, Version: 13",
       {},
       "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n\r\n426 Upgrade Required"},
      {"version abc", "Sec-WebSocket-Version: abc\r\n" + key, {""}, "Non-decimal character encountered", {}, ""},
      {"version empty", "Sec-WebSocket-Version:\r\n" + key, {""}, "Missing decimal value", {}, ""},
      {"two versions", v13 + v13 + key, {""}, "Non-decimal character encountered", {}, ""},
      {"protocol chat",
       v13 + key + "Sec-WebSocket-Protocol: chat\r\n",
       {"chat"},
       "",
       with("Sec-Websocket-Protocol: chat"),
       ""},
      {"one line superchat, chat", v13 + key + "Sec-WebSocket-Protocol: superchat, chat\r\n", {"chat"}, "", base, ""},
      {"two lines",
       v13 + key + "Sec-WebSocket-Protocol: superchat\r\nSec-WebSocket-Protocol: chat\r\n",
       {"chat"},
       "",
       with("Sec-Websocket-Protocol: chat"),
       ""},
      {"default list", v13 + key + "Sec-WebSocket-Protocol: chat\r\n", {""}, "", base, ""},
      {"extension without factory", v13 + key + "Sec-WebSocket-Extensions: permessage-deflate\r\n", {""}, "", base, ""},
      {"malformed extension",
       v13 + key + "Sec-WebSocket-Extensions: permessage-deflate;\r\n",
       {""},
       "extension syntax error: permessage-deflate;",
       {},
       ""},
  };
  for (const auto& c : cases) {
    StreamPair p;
    // Sent before anything reads; the last CRLF is the blank line that ends the head, so the rows
    // supply whole header lines.
    writeRaw(p.client, bytes("GET /ws HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n"));
    auto request = await(readHttpRequest(p.server, orvane::seconds(10)));
    auto server = orvane::makeRef<WSServer>();
    server->protocols = c.protocols;
    // An unusual value, so that finding it in the session shows it came from the server object.
    server->frameSize = 4321;
    auto f = handleRequest(server, request);
    // The future is settled and then inspected, because in the failing rows the error it holds is
    // the result under test.
    settle(f);
    if (c.error.empty()) {
      ASSERT_TRUE(f.completed()) << c.name << ": " << errorText(f);
      std::string head = headText(p.client);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // It also pins Date as the first header, which headerLines drops afterwards.
      EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\nDate: ", 0), 0u) << c.name;
      EXPECT_EQ(headerLines(head), c.answer) << c.name;
      WSSessionRef ws = f.value();
      EXPECT_EQ(ws->readyState, ReadyState::Open);
      EXPECT_FALSE(ws->masked);
      EXPECT_EQ(ws->frameSize, 4321);
      // A plain answer has three lines, so a fourth one is the chosen protocol: "protocol chat"
      // has four and expects "chat", "default list" has three and expects an empty proto.
      EXPECT_EQ(ws->proto, c.answer.size() > 3 ? "chat" : "") << c.name;
    } else {
      EXPECT_EQ(errorText(f), c.error) << c.name;
      // Ends the stream so that readAll can return; what it collects is all that was written
      // before the failure.
      await(vesmar::closeWait(p.server));
      EXPECT_EQ(readAll(p.client), c.rawAnswer) << c.name;
    }
  }
}

// Both refusals expect an empty raw answer, which shows that the two hooks have run before the
// first byte of the 101 is written.
TEST_F(WsHandshake, ServerHooksAndExtensions) {
  struct Case {
    const char* name;
    bool verifyFails, appendFails;
    std::string error;
  } cases[] = {
      {"verify refuses", true, false, "Header verification failed: bad"},
      {"append refuses", false, true, "Header plugin execution failed: bad"},
      {"both pass", false, false, ""},
  };
  for (const auto& c : cases) {
    StreamPair p;
    // The offer carries a parameter, while the answer expected below is the bare extension name.
    writeRaw(p.client, bytes("GET / HTTP/1.1\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\n"
                             "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n"));
    auto request = await(readHttpRequest(p.server, orvane::seconds(10)));
    auto server = orvane::makeRef<WSServer>();
    server->factories = {deflateFactory()};
    auto hook = orvane::makeRef<Hook>();
    const bool vf = c.verifyFails, af = c.appendFails;
    // Verification is asynchronous, so the hook returns a future, here one that is already
    // complete. A refusal travels as an error value inside it, not as an exception, and its text
    // ends up behind "Header verification failed: ".
    hook->verify = [vf](Hook&, const orvane::HttpTable&) -> Future<HookResult> {
      auto r = orvane::newFuture<HookResult>();
      if (vf) orvane::complete(r, HookResult(results::err(std::string("bad"))));
      else orvane::complete(r, HookResult(results::ok()));
      return r;
    };
    hook->append = [af](Hook&, orvane::HttpTable& t) -> HookResult {
      if (af) return results::err(std::string("bad"));
      // The table passed to append is the one for the answer, so this line has to show up in the
      // 101.
      t.add("X-Hooked", "yes");
      return results::ok();
    };
    // The version must be spelled out to reach the hooks argument behind it; it equals the version
    // in the request.
    auto f = handleRequest(server, request, 13, {hook});
    settle(f);
    if (c.error.empty()) {
      ASSERT_TRUE(f.completed()) << errorText(f);
      auto lines = headerLines(headText(p.client));
      EXPECT_NE(std::find(lines.begin(), lines.end(), "X-Hooked: yes"), lines.end());
      EXPECT_NE(std::find(lines.begin(), lines.end(), "Sec-Websocket-Extensions: permessage-deflate"), lines.end());
      ASSERT_EQ(f.value()->extensions.size(), 1u);
      // The extension has to point at the very session that was returned, not at another object.
      EXPECT_EQ(f.value()->extensions[0]->session, f.value().get());
    } else {
      EXPECT_EQ(errorText(f), c.error) << c.name;
      await(vesmar::closeWait(p.server));
      EXPECT_EQ(readAll(p.client), "") << c.name;
    }
  }
}

// --- client handshake against a scripted server

struct ScriptedServer {
  // Port 0 lets the system pick a free port, which port() reads back for the client's address.
  orvane::StreamServerRef server = orvane::createStreamServer(orvane::initTAddress("127.0.0.1", 0));
  // Initialised after server because members are set up in declaration order. The accept is
  // pending before a client connects, and it serves one connection.
  orvane::Future<orvane::StreamTransportRef> accepted = orvane::accept(server);
  int port() const { return server->local.port; }
  ~ScriptedServer() { await(orvane::closeWait(server)); }
};

struct ClientCase {
  const char* name;
  std::string uri;
  std::vector<std::string> protocols;
  // Builds the answer from the request head ("" sends nothing).
  std::function<std::string(const HttpRequestHeader&, const orvane::HttpTable&)> answer;
  std::string error;  // prefix of the failure message; empty: success
};

// The accept value is computed from the key in the received request, so the head has to be read
// before an answer can be built. The extra text goes in front of the final blank line and must
// bring its own CRLF.
std::string goodAnswer(const orvane::HttpTable& h, const std::string& extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         acceptKey(h.getString("Sec-WebSocket-Key")) + "\r\n" + extra + "\r\n";
}

TEST_F(WsHandshake, ClientChecksTheAnswer) {
  using Req = const HttpRequestHeader&;
  using Tab = const orvane::HttpTable&;
  // A protocol in the answer is checked against the offer only if there was one: "c" fails against
  // {"a", "b"} but passes when nothing was offered.
  ClientCase cases[] = {
      {"good", "/chat?x=1#f", {}, [](Req, Tab h) { return goodAnswer(h); }, ""},
      {"status 200",
       "/",
       {},
       [](Req, Tab) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
       "Server did not reply with a websocket upgrade: Header code: 200 Header reason: OK Address: 127.0.0.1:"},
      {"wrong accept",
       "/",
       {},
       [](Req, Tab) {
         // A well-formed value that belongs to the RFC sample key and not to the key this client
         // sent.
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
       },
       "Server sent a wrong Sec-WebSocket-Accept value"},
      {"no upgrade header",
       "/",
       {},
       [](Req, Tab h) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                acceptKey(h.getString("Sec-WebSocket-Key")) + "\r\n\r\n";
       },
       "Server did not agree to the websocket upgrade"},
      {"protocol outside the offer",
       "/",
       {"a", "b"},
       [](Req, Tab h) { return goodAnswer(h, "Sec-WebSocket-Protocol: c\r\n"); },
       "Invalid protocol returned c!"},
      {"offered protocol",
       "/",
       {"a", "b"},
       [](Req, Tab h) { return goodAnswer(h, "Sec-WebSocket-Protocol: b\r\n"); },
       ""},
      {"protocol without offer",
       "/",
       {},
       [](Req, Tab h) { return goodAnswer(h, "Sec-WebSocket-Protocol: c\r\n"); },
       ""},
  };
  for (const auto& c : cases) {
    ScriptedServer srv;
    ConnectSettings s;
    s.rng = testRng();
    s.protocols = c.protocols;
    s.frameSize = 777;
    const std::string port = std::to_string(srv.port());
    // Not awaited here, because the test itself plays the server: it has to accept, read the head
    // and write the answer before this future can finish.
    auto f = connect(orvane::parseUri("ws://127.0.0.1:" + port + c.uri), s);
    auto transport = await(srv.accepted);
    orvane::AsyncStream peer{orvane::newAsyncStreamReader(transport), orvane::newAsyncStreamWriter(transport)};
    auto head = await(readHttpHeader(peer.reader));
    auto req = parseRequest(head);
    auto table = toHttpTable(req);
    // For a path without '?' find returns npos and substr keeps the whole string, so "/" expects
    // "GET / HTTP/1.1".
    EXPECT_EQ(text(head).substr(0, text(head).find("\r\n")), "GET " + c.uri.substr(0, c.uri.find('?')) + " HTTP/1.1")
        << c.name;
    EXPECT_EQ(table.getString("Host"), "127.0.0.1:" + port) << c.name;
    EXPECT_EQ(table.getString("Sec-WebSocket-Version"), "13");
    // A key is 16 random bytes, and base64 turns 16 bytes into six groups of four characters, 24
    // in all.
    EXPECT_EQ(table.getString("Sec-WebSocket-Key").size(), 24u);
    EXPECT_EQ(table.getString("Upgrade"), "websocket");
    writeRaw(peer, bytes(c.answer(req, table)));
    settle(f);
    if (c.error.empty()) {
      ASSERT_TRUE(f.completed()) << c.name << ": " << errorText(f);
      EXPECT_TRUE(f.value()->masked);
      EXPECT_EQ(f.value()->readyState, ReadyState::Open);
      EXPECT_EQ(f.value()->frameSize, 777);
      EXPECT_EQ(f.value()->proto, "");
      // Drops the connection without a closing handshake, as the scripted peer speaks no frames.
      await(vesmar::closeWait(f.value()->stream));
    } else {
      // Compares a prefix, since the message for status 200 goes on with a port that differs
      // between runs.
      EXPECT_EQ(errorText(f).substr(0, c.error.size()), c.error) << c.name;
      // The client closed its connection.
      EXPECT_EQ(readAll(peer), "") << c.name;
    }
    await(vesmar::closeWait(peer));
  }
}

// Nothing needs to listen on these ports: the expected messages are about the scheme, the random
// source, the port range and the host, not about a refused connection. The upper-case "WS" row
// pins that the scheme is compared case-sensitively.
TEST_F(WsHandshake, ClientFailsBeforeConnecting) {
  struct Case {
    std::string uri;
    bool rng;
    std::string error;
  } cases[] = {
      {"WS://127.0.0.1:1/", true, "uri scheme has to be 'ws' or 'wss'"},
      {"http://127.0.0.1:1/", true, "uri scheme has to be 'ws' or 'wss'"},
      {"ws://127.0.0.1:1/", false, "Failed to generate WebSocket random bytes"},
      {"ws://127.0.0.1:99999/", true, "Invalid port number!"},
      {"ws:///nohost", true, "Hostname missing from address"},
  };
  for (const auto& c : cases) {
    ConnectSettings s;
    // Without this the settings carry no random source, which is what the third row tests.
    if (c.rng) s.rng = testRng();
    auto f = connect(orvane::parseUri(c.uri), s);
    settle(f);
    EXPECT_EQ(errorText(f), c.error) << c.uri;
  }
}

TEST_F(WsHandshake, ClientAppendHookRefusesBeforeAnyByte) {
  ScriptedServer srv;
  ConnectSettings s;
  s.rng = testRng();
  auto hook = orvane::makeRef<Hook>();
  hook->append = [](Hook&, orvane::HttpTable&) -> HookResult { return results::err(std::string("bad")); };
  s.hooks = {hook};
  auto f = connect(orvane::parseUri("ws://127.0.0.1:" + std::to_string(srv.port()) + "/"), s);
  // The TCP connection is accepted although the handshake fails, so the append hook runs after
  // connecting but before the request is sent.
  auto transport = await(srv.accepted);
  orvane::AsyncStream peer{orvane::newAsyncStreamReader(transport), orvane::newAsyncStreamWriter(transport)};
  settle(f);
  EXPECT_EQ(errorText(f), "Header plugin execution failed: bad");
  // An empty result shows two things: no byte was sent, and the client closed its side, since
  // readAll would not return otherwise.
  EXPECT_EQ(readAll(peer), "");
  await(vesmar::closeWait(peer));
}

// --- the library's HTTP server

TEST_F(WsHandshake, HttpServerRulings) {
  // The length limit is 131072 bytes: that value passes and 131073 gets 413, as does a length that
  // is not a number. No body is sent in the row at the limit, yet the callback runs, so the server
  // does not wait for the body. Refusals repeat the request's HTTP version, and a malformed or
  // partial request gets 1.1. A head over 8 KiB is closed without an answer.
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // "" with `handled`: the callback ran
    bool handled;
  } cases[] = {
      {"GET", "GET / HTTP/1.1\r\n\r\n", "", true},
      {"length 0", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "", true},
      {"length at the limit", "GET / HTTP/1.1\r\nContent-Length: 131072\r\n\r\n", "", true},
      {"length over", "GET / HTTP/1.0\r\nContent-Length: 131073\r\n\r\n",
       "HTTP/1.0 413 Request Entity Too Large\r\n\r\n413 Request Entity Too Large", false},
      {"length not a number", "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n\r\n413 Request Entity Too Large", false},
      {"POST", "POST / HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed\r\n\r\n405 Method Not Allowed", false},
      {"malformed", "GET / HTTX/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n400 Bad Request", false},
      {"partial head", "GET / HTTP/1.1\r\n", "HTTP/1.1 408 Request Timeout\r\n\r\n408 Request Timeout", false},
      {"head over 8 KiB", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "", false},
  };
  for (const auto& c : cases) {
    // Captured by reference below, so the server must be fully closed before this iteration ends.
    int handled = 0;
    auto server = HttpServer::create(
        orvane::initTAddress("127.0.0.1", 0),
        [&handled](HttpRequest r) -> Future<void> {
          ++handled;
          return write(r.stream.writer, std::string("handled"));
        },
        {}, orvane::milliseconds(300));
    server->start();
    auto t = await(orvane::connect(server->localAddress()));
    orvane::AsyncStream s{orvane::newAsyncStreamReader(t), orvane::newAsyncStreamWriter(t)};
    writeRaw(s, bytes(c.request));
    // Returns when the server closes the connection. For the partial head that happens after the
    // 300 ms header timeout given above.
    std::string got = readAll(s);
    EXPECT_EQ(got, c.handled ? "handled" : c.answer) << c.name;
    EXPECT_EQ(handled, c.handled ? 1 : 0) << c.name;
    await(vesmar::closeWait(s));
    server->stop();
    await(server->closeWait());
  }
}

TEST_F(WsHandshake, AcceptStyleRefusesACallbackServer) {
  // The server is never started: registering a callback is enough to make acceptStream fail.
  auto server = HttpServer::create(
      orvane::initTAddress("127.0.0.1", 0), [](HttpRequest) -> Future<void> { co_return; }, {}, HttpHeadersTimeout());
  auto f = acceptStream(server);
  settle(f);
  EXPECT_EQ(errorText(f), "Callback already registered - cannot mix callback and accepts styles!");
  await(server->closeWait());
}

// --- glue

TEST_F(WsHandshake, ResponseWriters) {
  StreamPair p;
  HttpRequest req;
  req.stream = p.server;
  // A wrong length under a lower-case name. The answer must carry one Content-Length of 5, the
  // size of "hello", so the writer replaces the caller's entry regardless of case.
  orvane::HttpTable h{{"content-length", "7"}};
  await(sendResponse(req, HttpCode::Http200, h, bytes("hello"), HttpVersion11, "application/json"));
  // Goes out on the same stream right behind the first answer, so the text after the first head is
  // the body "hello" followed directly by this error answer.
  await(sendError(p.server.writer, HttpCode::Http405, HttpVersion10));
  await(vesmar::closeWait(p.server));
  std::string all = readAll(p.client);
  // The 4 keeps the blank line in the head, which leaves the rest of the string starting at the
  // body.
  std::string first = all.substr(0, all.find("\r\n\r\n") + 4);
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\nDate: ", 0), 0u);
  EXPECT_EQ(headerLines(first), (std::vector<std::string>{"Content-Length: 5", "Content-Type: application/json"}));
  EXPECT_EQ(all.substr(first.size()), "helloHTTP/1.0 405 Method Not Allowed\r\n\r\n405 Method Not Allowed");
  EXPECT_NE(first.find(" GMT\r\n"), std::string::npos);
}

TEST_F(WsHandshake, HeadSizeLimit) {
  for (size_t total : {size_t(8192), size_t(8193)}) {
    StreamPair p;
    std::string head = "GET / HTTP/1.1\r\nX: ";
    // The start of the head is 19 bytes and the closing CRLF pair 4, so a total of 8192 takes 8169
    // letters. "FRAME" comes after the head and does not count towards it.
    head += std::string(total - head.size() - 4, 'a') + "\r\n\r\nFRAME";
    writeRaw(p.client, bytes(head));
    auto f = readHttpHeader(p.server.reader);
    settle(f);
    if (total == 8192) {
      ASSERT_TRUE(f.completed()) << errorText(f);
      EXPECT_EQ(f.value().size(), 8192u);
      // Bytes behind the blank line must stay in the reader, because a peer may send its first
      // frame together with the head.
      EXPECT_EQ(text(readRaw(p.server, 5)), "FRAME");
    } else {
      // One byte more than 8192 is already too much.
      EXPECT_EQ(errorText(f), "Buffer limit reached");
    }
  }
}

}  // namespace

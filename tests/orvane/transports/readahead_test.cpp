// Bytes a reader has read ahead (left in its buffer by readLine/readUntil)
// must come first from every later read, whatever the operation: on a plain
// layer, on the chunked and bounded layers, and over TLS where a head and the
// body that follows it arrive in one record.

#include <filesystem>

#include "fixture.hpp"
#include "orvane/streams/asyncstream.hpp"
#include "orvane/streams/boundstream.hpp"
#include "orvane/streams/chunkstream.hpp"
#include "orvane/streams/tlsstream.hpp"
#include "support/support.hpp"

using namespace orvane;
using nettest::await;

namespace {

// Checks that bytes left in a reader's buffer by a line read are delivered before newer ones,
// whichever read operation follows. The table from follows() holds the ways of reading and
// kExpected the result of each at the same index, so the two must be kept in step. The tests run
// the whole table over a plain reader and its pass-through child, over chunked and bounded layers,
// and over TLS. Each arranges that "ABC" is read ahead and "DEFG" comes later, which lets them
// share one set of results.
class ReadAheadTest : public nettest::NetTest {};

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A layer handing out fixed pieces, one per readOnceImpl call.
struct Pieces final : RcObject {
  // The piece at next is shortened from the front as it is handed out, so it holds only what is
  // still to be delivered.
  std::vector<std::string> items;
  // When this equals items.size() the source has ended.
  size_t next = 0;
};

// The callback captures src, which keeps the pieces alive for as long as the reader can call it.
// Pieces must not be empty: an empty one would deliver 0 bytes without the Finished state.
AsyncStreamReaderRef piecesReader(std::vector<std::string> items, int bufferSize) {
  auto src = makeRef<Pieces>();
  src->items = std::move(items);
  auto r = makeRef<AsyncStreamReader>();
  init(r, initSimpleVtbl(
              [src](AsyncStreamReaderRef s, uint8_t* p, int n) {
                auto f = newFuture<int>();
                if (src->next == src->items.size()) {
                  // The end needs both signs, the Finished state and a result of 0 bytes.
                  s->state = AsyncStreamState::Finished;
                  complete(f, 0);
                  return f;
                }
                auto& item = src->items[src->next];
                // One call never joins two pieces, and a small n splits one: "DEFG" with n = 3
                // gives "DEF" now and "G" on the next call.
                int k = std::min<int>(n, int(item.size()));
                std::memcpy(p, item.data(), size_t(k));
                item.erase(0, size_t(k));
                if (item.empty()) ++src->next;
                complete(f, k);
                return f;
              },
              bufferSize));
  return r;
}

// One way of reading what follows a line: returns the bytes it delivered,
// then everything left, separated by '|'.
using Follow = std::function<std::string(const AsyncStreamReaderRef&)>;

// A read without a count runs to the end of the stream, so the source has to end or this waits
// until await gives up.
std::string rest(const AsyncStreamReaderRef& r) { return str(await(read(r))); }

// `first` runs before the rest is read.
std::string then(std::string first, const AsyncStreamReaderRef& r) { return first + "|" + rest(r); }

const std::vector<std::pair<const char*, Follow>>& follows() {
  static const std::vector<std::pair<const char*, Follow>> v = {
      {"read all", [](const AsyncStreamReaderRef& r) { return rest(r); }},
      {"read 2", [](const AsyncStreamReaderRef& r) { return then(str(await(read(r, 2))), r); }},
      {"read 5", [](const AsyncStreamReaderRef& r) { return then(str(await(read(r, 5))), r); }},
      {"consume all", [](const AsyncStreamReaderRef& r) { return then(std::to_string(await(consume(r))), r); }},
      {"consume 2", [](const AsyncStreamReaderRef& r) { return then(std::to_string(await(consume(r, 2))), r); }},
      {"consume 5", [](const AsyncStreamReaderRef& r) { return then(std::to_string(await(consume(r, 5))), r); }},
      {"readExactly 5",
       [](const AsyncStreamReaderRef& r) {
         uint8_t b[5];
         await(readExactly(r, b, 5));
         return then(std::string((char*)b, 5), r);
       }},
      {"readOnce",
       [](const AsyncStreamReaderRef& r) {
         uint8_t b[64];
         // A single read may return less than the 64 bytes asked for. The expected "ABC|DEFG" says
         // that it hands out the buffered bytes alone, without waiting for more.
         int k = await(readOnce(r, b, 64));
         return then(std::string((char*)b, size_t(k)), r);
       }},
  };
  return v;
}

// What each way yields when "ABC" was read ahead and "DEFG" follows.
const std::vector<std::string> kExpected = {"ABCDEFG", "AB|CDEFG", "ABCDE|FG", "7|",
                                            "2|CDEFG", "5|FG",     "ABCDE|FG", "ABC|DEFG"};

TEST_F(ReadAheadTest, EveryReadServesReadAheadBytesFirst) {
  // The loops index kExpected by the position in follows(), so a way added without its result must
  // stop the test here.
  ASSERT_EQ(follows().size(), kExpected.size());
  for (size_t i = 0; i < follows().size(); ++i) {
    SCOPED_TRACE(follows()[i].first);
    // The line and the first following bytes come in one piece.
    auto r = piecesReader({"line\r\nABC", "DEFG"}, 64);
    // The first piece fits the 64-byte buffer whole. The line and its CRLF take 6 of its 9 bytes,
    // and "ABC" stays behind as the read-ahead part.
    EXPECT_EQ(await(readLine(r)), "line");
    // For "read 5", three bytes come from the buffer and "DE" from the second piece, then the rest
    // is "FG", giving "ABCDE|FG".
    EXPECT_EQ(follows()[i].second(r), kExpected[i]);
    // A pass-through child reads through the same buffer.
    auto r2 = piecesReader({"xy\nABC", "DE", "FG"}, 64);
    auto child = makeRef<AsyncStreamReader>();
    init(child, r2);
    uint8_t b[8];
    // The count includes the separator: 'x', 'y' and the newline.
    EXPECT_EQ(await(readUntil(child, b, 8, {'\n'})), 3);
    EXPECT_EQ(follows()[i].second(child), kExpected[i]);
    for (auto& x : {r, r2, child}) await(closeWait(x));
  }
}

TEST_F(ReadAheadTest, ChunkedAndBoundedLayersKeepBytesAfterALine) {
  for (size_t i = 0; i < follows().size(); ++i) {
    SCOPED_TRACE(follows()[i].first);
    nettest::TransportPair p;
    auto base = newAsyncStreamReader(p.server);
    // The chunk size 8 covers "head", its newline and "ABC". The second chunk is written only
    // after the line is read, so just "ABC" can be read ahead.
    await(write(p.client, std::string_view("8\r\nhead\nABC\r\n")));
    AsyncStreamReaderRef cr = newChunkedStreamReader(base, 4096);
    EXPECT_EQ(await(readLine(cr, 0, "\n")), "head");
    // The zero-size chunk ends the body. Without it the reads to the end would wait, since the
    // connection stays open.
    await(write(p.client, std::string_view("4\r\nDEFG\r\n0\r\n\r\n")));
    EXPECT_EQ(follows()[i].second(cr), kExpected[i]);
    await(closeWait(cr));

    // The same base reader goes on to serve the bounded layer. This works only if the chunked
    // layer consumed its terminator and nothing after it.
    await(write(p.client, std::string_view("head\nABC")));
    // The bound of 12 is 5 bytes for the line with its newline, 3 for "ABC" and 4 for "DEFG", so
    // the data ends there while the connection stays open.
    AsyncStreamReaderRef br = newBoundedStreamReader(base, 12, BoundCmp::Equal, 4096);
    EXPECT_EQ(await(readLine(br, 0, "\n")), "head");
    await(write(p.client, std::string_view("DEFG")));
    EXPECT_EQ(follows()[i].second(br), kExpected[i]);
    await(closeWait(br));
    await(closeWait(base));
  }
}

namespace fs = std::filesystem;

// Generates an RSA key and a self-signed certificate with openssl, keeps both as text and removes
// the directory. The process id in its name keeps test processes running at once apart, and the
// DNS name localhost matches the one the TLS client asks for.
struct KeyAndCert {
  std::string keyPem, certPem;
  KeyAndCert() {
    auto dir = fs::temp_directory_path() / ("svp-h-fix-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    auto r1 = svptest::runCommand(
        {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key}, "", 60);
    auto r2 = svptest::runCommand({"openssl", "req", "-x509", "-key", key, "-out", cert, "-days", "2", "-subj",
                                   "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
                                  "", 60);
    EXPECT_EQ(r1.exitCode + r2.exitCode, 0) << r1.err << r2.err;
    keyPem = svptest::readTextFile(key);
    certPem = svptest::readTextFile(cert);
    fs::remove_all(dir);
  }
};

class ReadAheadTlsTest : public nettest::NetTest {
 protected:
  // The static local makes the key pair on the first call and reuses it afterwards, as generating
  // it is slow.
  static KeyAndCert& material() {
    static KeyAndCert m;
    return m;
  }
  void SetUp() override {
    material();  // made before the descriptor count
    nettest::NetTest::SetUp();
  }
};

TEST_F(ReadAheadTlsTest, BodyInTheHeadsRecordIsNotLost) {
  for (size_t i = 0; i < follows().size(); ++i) {
    SCOPED_TRACE(follows()[i].first);
    nettest::TransportPair p;
    auto sr = newAsyncStreamReader(p.server);
    auto sw = newAsyncStreamWriter(p.server);
    auto cr = newAsyncStreamReader(p.client);
    auto cw = newAsyncStreamWriter(p.client);
    auto server = newTLSServerAsyncStream(sr, sw, initTLSPrivateKey(material().keyPem),
                                          initTLSCertificate(material().certPem), {.bufferSize = 16384});
    // The certificate is self-signed, so it serves as its own trust anchor.
    auto client = newTLSClientAsyncStream(cr, cw, "localhost", 16384, TLSVersion::TLS12, TLSVersion::TLS12, {},
                                          newTrustAnchorStore(material().certPem));
    // Both ends run on this one loop, so the server's handshake is started first and awaited last.
    // Awaiting it here would wait for a client that has not spoken yet.
    auto hs = handshake(server);
    await(handshake(client), seconds(20));
    await(hs, seconds(20));
    // One write, one record: the head and the start of the body together.
    await(write(server->writer, std::string("HTTP/1.1 200 OK\r\n\r\nABC")));
    std::vector<uint8_t> head(256);
    // The head is 15 characters plus two CRLF pairs, 19 bytes. The "ABC" decrypted from the same
    // record must stay available to the next read.
    EXPECT_EQ(await(readUntil(client->reader, head.data(), 256, {'\r', '\n', '\r', '\n'}), seconds(20)), 19);
    await(write(server->writer, std::string("DEFG")));
    await(closeWait(server->writer));  // close notification ends the client's data
    EXPECT_EQ(follows()[i].second(AsyncStreamReaderRef(client->reader)), kExpected[i]);
    // The TLS readers are closed before the plain readers beneath them; the transports themselves
    // are closed last, when p is destroyed.
    for (auto x : {AsyncStreamReaderRef(client->reader), AsyncStreamReaderRef(server->reader), sr, cr})
      await(closeWait(x));
    for (auto x : {AsyncStreamWriterRef(client->writer), sw, cw}) await(closeWait(x));
  }
}

}  // namespace

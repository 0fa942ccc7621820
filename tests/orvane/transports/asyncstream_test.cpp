// The stream framework, the chunked and the bounded layers over real
// loopback transports; curl as an independent chunked encoder.

#include <fstream>
#include <random>

#include "fixture.hpp"
#include "orvane/streams/asyncstream.hpp"
#include "orvane/streams/boundstream.hpp"
#include "orvane/streams/chunkstream.hpp"

using namespace orvane;
using nettest::await;

namespace {

// Adds nothing to the fixture. It only gives these tests a suite name of their own.
class AsyncStreamTest : public nettest::NetTest {};

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

template <class T>
std::string errorOf(const Future<T>& f) {
  // Waits for at most ten seconds and then reads the outcome from f itself. A future that
  // completed and one that is still pending both give "<no error>", so a hang shows up as a text
  // mismatch.
  orvane::pollFor(wait(f, seconds(10)));
  if (!f.failed()) return "<no error>";
  return std::string(f.errorObject()->name()) + ": " + f.errorObject()->message();
}

// Reads everything the transport `raw` side receives until `n` bytes.
std::string rawRead(const StreamTransportRef& t, int n) {
  std::vector<uint8_t> b(static_cast<size_t>(n));
  // The bytes come straight from the transport, with no stream layer between, so the text is
  // exactly what was on the wire.
  await(readExactly(t, b.data(), n));
  return str(b);
}

TEST_F(AsyncStreamTest, TransportStreamsTranslateErrorsAndLeaveTransportOpen) {
  nettest::TransportPair p;
  auto r = newAsyncStreamReader(p.server);
  auto w = newAsyncStreamWriter(p.client);
  await(write(w, std::string("hello\nworld")));
  // An empty write must complete and add nothing. The eight bytes read below would show a stray
  // one.
  await(write(w, std::vector<uint8_t>{}));
  // The third argument limits the write to the first 3 bytes, so only "abc" is sent.
  await(write(w, std::string("abcdef"), 3));
  // The returned line lacks its separator, but the separator is consumed: the next read starts at
  // "world".
  EXPECT_EQ(await(readLine(r, 0, "\n")), "hello");
  uint8_t b[8];
  await(readExactly(r, b, 8));
  EXPECT_EQ(std::string((char*)b, 8), "worldabc");
  await(finish(w));  // a transport writer keeps working after finish
  await(write(w, std::string("x")));
  await(readExactly(r, b, 1));
  // Ends the client's sending side, so the read of 4 bytes below meets the end of the data instead
  // of waiting for more.
  await(shutdownWait(p.client));
  auto inc = readExactly(r, b, 4);
  EXPECT_EQ(errorOf(inc), "AsyncStreamIncompleteError: Incomplete data sent or received");
  EXPECT_TRUE(atEof(r));
  // The server's writer sees the end of the peer's sending side.
  auto sw = newAsyncStreamWriter(p.server);
  EXPECT_EQ(errorOf(write(sw, std::string("late"))),
            "AsyncStreamWriteEOFError: Stream finished or remote side dropped connection");
  // Closing twice is allowed. The state stays Closing until the event loop has run, and becomes
  // Closed only after the drain below. Reads are already refused in between.
  close(r);
  close(r);
  EXPECT_EQ(r->state, AsyncStreamState::Closing);
  await(closeWait(r));  // already closing: completes at once
  EXPECT_EQ(errorOf(readOnce(r, b, 1)), "AsyncStreamUseClosedError: Stream is already closed");
  orvanetest::drain();
  EXPECT_EQ(r->state, AsyncStreamState::Closed);
  // The reader does not own the transport: closing the reader leaves the connection open, and the
  // test goes on using it.
  EXPECT_FALSE(p.server->closed());
  // Transport errors surface as stream errors naming the transport error.
  auto r2 = newAsyncStreamReader(p.client);
  // Closing the transport under an open reader makes the next operation fail. The stream error
  // then carries both the name and the text of the transport error.
  close(p.client);
  EXPECT_EQ(errorOf(readOnce(r2, b, 1)),
            "AsyncStreamReadError: Read stream failed, originated from [TransportUseClosedError] Transport is "
            "already closed!");
  auto w2 = newAsyncStreamWriter(p.client);
  EXPECT_EQ(errorOf(write(w2, std::string("z"))),
            "AsyncStreamWriteError: Write stream failed, originated from [TransportUseClosedError] Transport is "
            "already closed!");
  for (auto* s : {&w, &sw, &w2}) await(closeWait(*s));
  await(closeWait(r2));
}

// A simple layer over a list of pieces, for the simple table's rules.
struct Pieces final : RcObject {
  // One call of the layer hands out bytes from one item at most, so the item borders decide where
  // refills split the data. Items must not be empty, as an empty one would give a count of 0
  // without the Finished state.
  std::vector<std::string> items;
  size_t next = 0;
  // Counts the calls into the layer, so that a test can prove a read was served from the buffer
  // alone.
  int calls = 0;
};

// The reader's callback and the test share src, which lets the test look at the call counter while
// the reader is in use.
AsyncStreamReaderRef piecesReader(Ref<Pieces> src, int bufferSize) {
  auto r = makeRef<AsyncStreamReader>();
  init(r, initSimpleVtbl(
              [src](AsyncStreamReaderRef s, uint8_t* p, int n) {
                ++src->calls;
                auto f = newFuture<int>();
                if (src->next == src->items.size()) {
                  // The layer reports its end by setting the state itself and completing with 0
                  // bytes.
                  s->state = AsyncStreamState::Finished;
                  complete(f, 0);
                  return f;
                }
                auto& item = src->items[src->next];
                // Hands out no more than asked for and keeps the rest at the front of the item.
                // With n = 8, "abcdefgh\r\n" gives eight bytes now and "\r\n" on the next call.
                int k = std::min<int>(n, int(item.size()));
                std::memcpy(p, item.data(), size_t(k));
                item.erase(0, size_t(k));
                // Moves on only when the item is used up, otherwise its remaining bytes would be
                // lost.
                if (item.empty()) ++src->next;
                complete(f, k);
                return f;
              },
              bufferSize));
  return r;
}

TEST_F(AsyncStreamTest, SimpleReaderBufferRules) {
  auto src = makeRef<Pieces>();
  // The "\r" ends the first item and the "\n" starts the second, so the separator is complete only
  // after a refill. The first read then returns 4, as its count includes the separator. The
  // following line is joined from "cd" and "ef".
  src->items = {"ab\r", "\ncd", "ef\r\nrest"};
  auto r = piecesReader(src, 8);
  std::vector<uint8_t> b(16);
  // A separator split across refills is found.
  EXPECT_EQ(await(readUntil(r, b.data(), 16, {'\r', '\n'})), 4);
  EXPECT_EQ(await(readLine(r)), "cdef");
  // Bytes left in the read-ahead buffer: readOnce returns them without the
  // layer.
  int calls = src->calls;
  int k = await(readOnce(r, b.data(), 16));
  EXPECT_EQ(src->calls, calls);
  EXPECT_EQ(std::string((char*)b.data(), size_t(k)), "rest");
  // At the end of the data readLine returns an empty line and does not fail, so a caller has to
  // look at the state to tell this from a blank line.
  EXPECT_EQ(await(readLine(r)), "");
  EXPECT_EQ(r->state, AsyncStreamState::Finished);
  EXPECT_EQ(await(readOnce(r, b.data(), 4)), 0);
  EXPECT_TRUE(atEof(r));
  // A destination that fills before the separator: limit error.
  auto src2 = makeRef<Pieces>();
  src2->items = {"abcdefgh\r\n"};
  auto r2 = piecesReader(src2, 64);
  // The separator starts after 8 bytes but the destination takes 4. A destination of size 0 below
  // gives the same error.
  EXPECT_EQ(errorOf(readUntil(r2, b.data(), 4, {'\r', '\n'})), "AsyncStreamLimitError: Buffer limit reached");
  EXPECT_EQ(errorOf(readUntil(r2, b.data(), 0, {'\n'})), "AsyncStreamLimitError: Buffer limit reached");
  auto src3 = makeRef<Pieces>();
  src3->items = {"abc"};
  auto r3 = piecesReader(src3, 64);
  // Only 3 of the 5 bytes exist before the end, which is an error for readExactly although a plain
  // read would return them.
  EXPECT_EQ(errorOf(readExactly(r3, b.data(), 5)), "AsyncStreamIncompleteError: Incomplete data sent or received");
  auto err = std::make_exception_ptr(AsyncStreamError("stored"));
  // Puts the reader into the failed state by hand. From then on each read fails with the stored
  // error.
  r3->state = AsyncStreamState::Error;
  r3->error = err;
  auto f1 = readOnce(r3, b.data(), 1);
  auto f2 = readOnce(r3, b.data(), 1);
  EXPECT_EQ(f1.errorObject(), f2.errorObject());  // the same stored object
  for (auto& x : {r, r2, r3}) await(closeWait(x));
}

struct ChunkCase {
  // The bytes exactly as the peer sends them, size lines and separators included.
  std::string wire;
  std::string result;  // data, or "!" + error text
};

// Sends the whole wire text first and then reads until the end or an error. The inputs are short
// enough to be sent before anybody reads.
std::string decodeChunked(nettest::TransportPair& p, const std::string& wire, int readSize = 4096) {
  auto base = newAsyncStreamReader(p.server);
  auto cr = newChunkedStreamReader(base, 4096);
  await(write(p.client, std::string_view(wire)));
  std::string out;
  std::vector<uint8_t> buf(static_cast<size_t>(readSize));
  while (true) {
    auto f = readOnce(cr, buf.data(), readSize);
    orvane::pollFor(wait(f, seconds(10)));
    if (f.failed()) {
      // Replaces what was decoded so far, so a case that fails midway expects only the "!" text
      // and no leading data.
      out = "!" + f.errorObject()->message();
      break;
    }
    if (f.read() == 0) break;
    out.append((char*)buf.data(), size_t(f.read()));
  }
  // The chunked reader takes its bytes through base, so it is closed first.
  await(closeWait(cr));
  await(closeWait(base));
  return out;
}

TEST_F(AsyncStreamTest, ChunkedDecoding) {
  // These two stand on either side of the header limit: 62 characters plus CRLF make 64 bytes and
  // are accepted, 63 plus CRLF make 65 and are refused.
  std::string s62 = "1;" + std::string(60, 'x');
  std::string s63(63, '0');
  // The size limit counts digits as well as value: "0000000F" has eight digits and means 15, while
  // "00000000F" has nine and is refused although its value is the same. Extensions after ";" are
  // skipped, and hex digits may have either case.
  std::vector<ChunkCase> cases = {
      {"4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n", "abcdefghi"},
      {"1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", "abcdefghijklmnopqrstuvwxyz"},
      {"1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", "abcdefghijklmnopqrstuvwxyz"},
      {s62 + "\r\nx\r\n0\r\n\r\n", "x"},
      {s63 + "\r\n", "!Chunk header exceeds maximum size"},
      {"0000000F\r\n0123456789abcde\r\n0\r\n\r\n", "0123456789abcde"},
      {"100000000\r\n", "!The chunk size exceeds the limit"},
      {"00000000F\r\n", "!The chunk size exceeds the limit"},
      // A size line without a digit is malformed, never an end of the body
      // (what follows would be read as the next message).
      {"\r\n\r\nGET /x HTTP/1.1\r\n\r\n", "!Incorrect chunk size encoding"},
      {";ext\r\n\r\nGET /x HTTP/1.1\r\n\r\n", "!Incorrect chunk size encoding"},
      {"3\r\nabc\r\n;\r\n\r\n", "!Incorrect chunk size encoding"},
      {"4 \r\nabcd\r\n", "!Incorrect chunk size encoding"},
      {"g\r\n", "!Incorrect chunk size encoding"},
      {"4\r\nabcd\n0\r\n\r\n", "!Expected end-of-chunk marker"},
      {"0\r\nTrailer: x\r\n\r\n", "!Expected end-of-chunk marker"},
  };
  for (const auto& c : cases) {
    // Each case gets its own connection, because a refused input leaves unread bytes behind.
    nettest::TransportPair p;
    EXPECT_EQ(decodeChunked(p, c.wire), c.result) << c.wire;
  }
  // The size line alone: FFFFFFFF is a valid size; each refusal has its kind.
  {
    using E = ChunkSizeError;
    // "a;x=1" gives 10: the digits end at the semicolon and the rest is ignored. An empty line is
    // an encoding error and not size 0, which would mean the end of the body.
    const std::pair<std::string, results::Result<uint64_t, E>> lines[] = {
        {"FFFFFFFF", results::ok(uint64_t{0xFFFFFFFF})},
        {"a;x=1", results::ok(uint64_t{10})},
        {"", results::err(E::Encoding)},
        {";x", results::err(E::Encoding)},
        {"4 ", results::err(E::Encoding)},
        {"00000000F", results::err(E::TooLarge)},
    };
    for (const auto& [line, want] : lines) {
      EXPECT_EQ(getChunkSize(std::vector<uint8_t>(line.begin(), line.end())), want) << line;
    }
  }
  // The peer closes right after a chunk's data, or inside it.
  for (auto [wire, err] : std::vector<std::pair<std::string, std::string>>{
           {"3\r\nabc", "!Missing end-of-chunk marker"}, {"5\r\nabc", "!Incomplete chunk received"}}) {
    nettest::TransportPair p;
    auto base = newAsyncStreamReader(p.server);
    auto cr = newChunkedStreamReader(base, 4096);
    await(write(p.client, std::string_view(wire)));
    // Lets the reader see the end of the data. Without it the read would keep waiting for the
    // missing bytes.
    await(shutdownWait(p.client));
    auto all = read(cr);
    // errorOf returns "Name: message". Cutting after the first ": " leaves the message, and the
    // "!" matches the form used in the table.
    EXPECT_EQ("!" + errorOf(all).substr(errorOf(all).find(": ") + 2), err);
    EXPECT_EQ(cr->state, AsyncStreamState::Error);
    await(closeWait(cr));
    await(closeWait(base));
  }
  {
    // A parent that has already ended where a chunk-size line is due.
    nettest::TransportPair p;
    auto base = newAsyncStreamReader(p.server);
    // A bound of 0 makes a reader that is finished from the start, so the chunked layer meets the
    // end before it has any byte of a size line.
    auto ended = newBoundedStreamReader(base, 0, BoundCmp::LessOrEqual, 4096);
    auto cr = newChunkedStreamReader(ended, 4096);
    auto all = read(cr);
    EXPECT_EQ(errorOf(all).substr(errorOf(all).find(": ") + 2), "Incomplete chunk received");
    EXPECT_EQ(cr->state, AsyncStreamState::Error);
    await(closeWait(cr));
    await(closeWait(ended));
    await(closeWait(base));
  }
}

TEST_F(AsyncStreamTest, ChunkedReadsStayWithinOneChunk) {
  nettest::TransportPair p;
  auto base = newAsyncStreamReader(p.server);
  auto cr = newChunkedStreamReader(base, 4096);
  // One chunk of ten bytes, as "A" is hex for 10, followed by the end chunk.
  await(write(p.client, std::string_view("A\r\n0123456789\r\n0\r\n\r\n")));
  uint8_t b[3];
  std::vector<int> got;
  while (true) {
    int k = await(readOnce(cr, b, 3));
    got.push_back(k);
    if (k == 0) break;
  }
  // The fourth read returns the single byte left in the chunk although 3 were asked for. The fifth
  // one reaches the end chunk and returns 0.
  EXPECT_EQ(got, (std::vector<int>{3, 3, 3, 1, 0}));
  EXPECT_EQ(cr->state, AsyncStreamState::Finished);
  await(closeWait(cr));
  await(closeWait(base));
}

TEST_F(AsyncStreamTest, ChunkedEncoding) {
  nettest::TransportPair p;
  auto base = newAsyncStreamWriter(p.client);
  auto cw = newChunkedStreamWriter(base);
  std::string abc = "abcdefghijklmnopqrstuvwxyz";
  await(write(cw, abc));
  // Must put nothing on the wire: a chunk of size 0 is the end marker and would finish the body
  // early.
  await(write(cw, std::string()));
  // Concurrent writers produce whole chunks in lock order.
  auto w1 = write(cw, std::string("first"));
  auto w2 = write(cw, std::string("second"));
  await(w1);
  await(w2);
  await(finish(cw));
  // The 26 letters give the size line "1A". The final "0\r\n\r\n" comes from finish, and there is
  // no chunk for the empty write.
  std::string expect = "1A\r\n" + abc + "\r\n5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n";
  EXPECT_EQ(rawRead(p.server, int(expect.size())), expect);
  // Round trip through our own reader.
  auto cw2 = newChunkedStreamWriter(newAsyncStreamWriter(p.server));
  auto cr = newChunkedStreamReader(newAsyncStreamReader(p.client), 4096);
  std::vector<uint8_t> big(100000);
  std::mt19937 rng(1);
  for (auto& x : big) x = uint8_t(rng());
  // Write and finish are started but awaited only after the read. The body may not fit into the
  // socket buffers, and waiting for the write first could then block, as nobody would be reading.
  auto wf = write(cw2, big);
  auto ff = finish(cw2);
  EXPECT_EQ(await(read(cr)), big);
  await(wf);
  await(ff);
  // The parents of cw2 and cr were created inline, so they can be reached for closing only through
  // wsource and rsource.
  for (auto w : {AsyncStreamWriterRef(cw), base, AsyncStreamWriterRef(cw2), cw2->wsource}) await(closeWait(w));
  for (auto r : {AsyncStreamReaderRef(cr), cr->rsource}) await(closeWait(r));
}

TEST_F(AsyncStreamTest, CurlChunkedBodyDecodesByteForByte) {
  std::vector<uint8_t> body(200000);
  std::mt19937 rng(42);
  for (auto& x : body) x = uint8_t(rng());
  // The process id keeps test runs at the same time from sharing one file.
  std::string path = "/tmp/svp-h-net-body-" + std::to_string(::getpid());
  {
    // The inner block ends the stream's life and so flushes the file before curl opens it.
    std::ofstream f(path, std::ios::binary);
    f.write((const char*)body.data(), std::streamsize(body.size()));
  }
  auto srv = createStreamServer(initTAddress("127.0.0.1", 0));
  auto a = accept(srv);
  // curl prints only the status code, as -o drops the response body and -w writes the code. The
  // empty "Expect:" header stops it from asking for a 100 Continue, which this server never sends.
  // The port is read from the server because binding to 0 lets the system choose one.
  nettest::Peer curl({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Transfer-Encoding: chunked", "-H",
                      "Expect:", "--data-binary", "@" + path,
                      "http://127.0.0.1:" + std::to_string(localAddress(srv).port) + "/"});
  auto t = await(a);
  auto r = newAsyncStreamReader(t);
  bool chunked = false;
  while (true) {
    auto line = await(readLine(r));
    // An empty line ends the headers. The body starts right behind it, on the same reader.
    if (line.empty()) break;
    // Header names do not depend on case, so the line is lowered before it is compared.
    for (auto& c : line) c = char(std::tolower(c));
    if (line == "transfer-encoding: chunked") chunked = true;
  }
  EXPECT_TRUE(chunked);
  auto cr = newChunkedStreamReader(r, 4096);
  EXPECT_EQ(await(read(cr)), body);
  // The answer goes out only after the whole body was decoded, so the 200 that curl prints also
  // shows that it finished its upload.
  await(write(t, std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")));
  EXPECT_EQ(curl.readAll(), "200");
  await(closeWait(cr));
  await(closeWait(r));
  await(closeWait(t));
  await(closeWait(srv));
  ::unlink(path.c_str());
}

TEST_F(AsyncStreamTest, BoundedReader) {
  {
    nettest::TransportPair p;
    auto base = newAsyncStreamReader(p.server);
    await(write(p.client, std::string_view("0123456789abcde")));
    // The bound ends the reader after 10 of the 15 bytes. The other five must still be readable
    // from base, which shows that the layer took nothing beyond its bound.
    auto br = newBoundedStreamReader(base, 10);
    EXPECT_EQ(str(await(read(br))), "0123456789");
    uint8_t b[8];
    EXPECT_EQ(await(readOnce(br, b, 8)), 0);
    EXPECT_TRUE(atEof(br));
    uint8_t rest[5];
    await(readExactly(base, rest, 5));
    EXPECT_EQ(std::string((char*)rest, 5), "abcde");
    // Bound 0: ended at once, parent untouched.
    auto zero = newBoundedStreamReader(base, 0);
    EXPECT_EQ(zero->state, AsyncStreamState::Finished);
    EXPECT_EQ(await(read(zero)).size(), 0u);
    for (auto r : {AsyncStreamReaderRef(br), AsyncStreamReaderRef(zero), base}) await(closeWait(r));
  }
  // The peer stops after 6 of 10 bytes. Equal demands the full count and fails, while LessOrEqual
  // accepts an early end.
  for (auto cmp : {BoundCmp::Equal, BoundCmp::LessOrEqual}) {
    nettest::TransportPair p;
    auto base = newAsyncStreamReader(p.server);
    await(write(p.client, std::string_view("012345")));
    await(shutdownWait(p.client));
    auto br = newBoundedStreamReader(base, 10, cmp);
    std::vector<uint8_t> b(10);
    // One read may return fewer bytes than were sent, so the loop collects until all six are
    // there. Only then does the next read meet the end.
    int k = await(readOnce(br, b.data(), 10));
    while (k < 6) k += await(readOnce(br, b.data() + k, 10 - k));
    EXPECT_EQ(k, 6);
    auto end = readOnce(br, b.data(), 4);
    if (cmp == BoundCmp::Equal) {
      EXPECT_EQ(errorOf(end), "BoundedStreamIncompleteError: Stream boundary is not reached yet");
      EXPECT_EQ(br->state, AsyncStreamState::Error);
    } else {
      EXPECT_EQ(await(end), 0);
      EXPECT_EQ(br->state, AsyncStreamState::Finished);
    }
    await(closeWait(br));
    await(closeWait(base));
  }
  {
    // read(0) with Equal takes the whole body in one result.
    nettest::TransportPair p;
    auto base = newAsyncStreamReader(p.server);
    std::string body(1000, 'q');
    await(write(p.client, std::string_view(body)));
    auto br = newBoundedStreamReader(base, 1000);
    EXPECT_EQ(str(await(read(br, 0))), body);
    await(shutdownWait(p.client));
    // Starts a new bound on the same parent after its data has ended: 0 of 5 bytes arrive, so the
    // whole read fails.
    auto short_ = newBoundedStreamReader(base, 5);
    EXPECT_EQ(errorOf(read(short_)), "BoundedStreamIncompleteError: Stream boundary is not reached yet");
    for (auto r : {AsyncStreamReaderRef(br), AsyncStreamReaderRef(short_), base}) await(closeWait(r));
  }
}

// The smallest whole-body read: the result leaves the reading procedure by
// value while the procedure ends, and must arrive intact whichever way the
// compiler lays that out.
TEST_F(AsyncStreamTest, WholeBoundedReadOfAFewBytes) {
  for (auto cmp : {BoundCmp::Equal, BoundCmp::LessOrEqual}) {
    nettest::TransportPair p;
    auto base = newAsyncStreamReader(p.server);
    // The peer's sending side stays open, so the read has to end through the bound alone and not
    // through the end of the connection.
    await(write(p.client, std::string_view("abc")));
    auto br = newBoundedStreamReader(base, 3, cmp);
    auto all = read(br);
    EXPECT_EQ(str(await(all)), "abc");
    // A second read on the finished layer gives an empty result and no error.
    EXPECT_EQ(str(await(read(br))), "");
    for (auto r : {AsyncStreamReaderRef(br), base}) await(closeWait(r));
  }
}

// The bound is a peer's Content-Length: a huge one must not be allocated up
// front, and a body longer than one piece still arrives whole.
TEST_F(AsyncStreamTest, BoundedReadGrowsWithTheBytesThatArrive) {
  std::string body(200000, 'z');
  // Marks the body at uneven distances, for example 'j' at index 997, since a lost or swapped
  // piece in a uniform body might go unnoticed.
  for (int i = 0; i < 200000; i += 997) body[size_t(i)] = char('a' + i % 26);
  {
    nettest::TransportPair p;
    auto base = newAsyncStreamReader(p.server);
    // Not awaited until the read is done: 200000 bytes may need a reader before the write can
    // complete.
    auto sent = write(p.client, std::string_view(body));
    auto br = newBoundedStreamReader(base, body.size());
    EXPECT_EQ(str(await(read(br))), body);
    await(sent);
    for (auto r : {AsyncStreamReaderRef(br), base}) await(closeWait(r));
  }
  {
    nettest::TransportPair p;
    auto base = newAsyncStreamReader(p.server);
    auto sent = write(p.client, std::string_view(body));
    // No buffer of 2^62 bytes can be allocated, so a read that reserved the bound up front would
    // fail in another way than the one expected here.
    auto br = newBoundedStreamReader(base, uint64_t(1) << 62);
    auto all = read(br);
    // The read started above takes the bytes away, which lets this write complete. The shutdown
    // then ends the data far below the bound.
    await(sent);
    await(shutdownWait(p.client));
    EXPECT_EQ(errorOf(all), "BoundedStreamIncompleteError: Stream boundary is not reached yet");
    for (auto r : {AsyncStreamReaderRef(br), base}) await(closeWait(r));
  }
}

TEST_F(AsyncStreamTest, BoundedWriter) {
  for (auto cmp : {BoundCmp::Equal, BoundCmp::LessOrEqual}) {
    nettest::TransportPair p;
    auto base = newAsyncStreamWriter(p.client);
    auto bw = newBoundedStreamWriter(base, 5, cmp);
    await(write(bw, std::string("abc")));
    // 3 + 3 bytes exceed the bound of 5, and the write is refused as a whole. No "d" or "de"
    // reaches the wire, or the comparison of the next nine bytes below would fail.
    EXPECT_EQ(errorOf(write(bw, std::string("def"))), "BoundedStreamOverflowError: Stream boundary exceeded");
    EXPECT_EQ(rawRead(p.server, 3), "abc");
    // Each bounded writer counts only its own bytes, so several can follow one another on the same
    // parent.
    auto bw2 = newBoundedStreamWriter(base, 5, cmp);
    await(write(bw2, std::string("abcd")));
    // Only 4 of 5 bytes were written. With Equal the shortfall is reported by finish, as no single
    // write could know that it was the last.
    auto fin = finish(bw2);
    if (cmp == BoundCmp::Equal) {
      EXPECT_EQ(errorOf(fin), "BoundedStreamIncompleteError: Stream boundary is not reached yet");
    } else {
      await(fin);
      EXPECT_EQ(bw2->state, AsyncStreamState::Finished);
    }
    auto bw3 = newBoundedStreamWriter(base, 5, cmp);
    // Reaches the bound exactly, in two writes, so both comparison modes let finish succeed. A
    // later write then fails because the stream is finished, not because of the bound.
    await(write(bw3, std::string("abc")));
    await(write(bw3, std::string("de")));
    await(finish(bw3));
    EXPECT_EQ(errorOf(write(bw3, std::string("x"))),
              "AsyncStreamWriteEOFError: Stream finished or remote side dropped connection");
    // Four bytes from bw2 and five from bw3. This layer adds no framing, so the wire carries the
    // data alone.
    EXPECT_EQ(rawRead(p.server, 9), "abcdabcde");
    // The bounded writers are closed before the parent they write to.
    for (auto w : {AsyncStreamWriterRef(bw), AsyncStreamWriterRef(bw2), AsyncStreamWriterRef(bw3), base})
      await(closeWait(w));
  }
}

}  // namespace

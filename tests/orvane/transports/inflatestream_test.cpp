// The inflating layer over a parent that hands out its bytes a few at a
// time: Python's gzip and zlib modules write the streams, so every split
// point of the header, the blocks and the trailer is met.

#include <algorithm>

#include "fixture.hpp"
#include "orvane/streams/asyncstream.hpp"
#include "orvane/streams/inflatestream.hpp"
#include "support/support.hpp"

using namespace orvane;
using nettest::await;

namespace {

class InflateStreamTest : public nettest::NetTest {};

// What the parent holds, and how much of it it handed out.
struct Wire : RcObject {
  std::string bytes;
  size_t piece = 1;
  size_t handed = 0;
};

// A parent that delivers at most `piece` bytes a read, then ends.
AsyncStreamReaderRef piecewise(std::string bytes, size_t piece) {
  auto wire = makeRef<Wire>();
  wire->bytes = std::move(bytes);
  wire->piece = piece;
  auto r = makeRef<AsyncStreamReader>();
  r->udata = wire;
  init(r, initSimpleVtbl(
              [](AsyncStreamReaderRef s, uint8_t* p, int n) -> Future<int> {
                auto* w = static_cast<Wire*>(s->udata.get());
                const size_t k = std::min({w->piece, static_cast<size_t>(n), w->bytes.size() - w->handed});
                std::copy_n(w->bytes.data() + w->handed, k, p);
                w->handed += k;
                if (k == 0) s->state = AsyncStreamState::Finished;
                co_return static_cast<int>(k);
              },
              4096));
  return r;
}

size_t handedOut(const AsyncStreamReaderRef& parent) { return static_cast<Wire*>(parent->udata.get())->handed; }

// The whole body through the layer, or "!" and the error's message.
std::string inflateAll(const std::string& wire, size_t piece, int readSize = 4096) {
  auto parent = piecewise(wire, piece);
  auto layer = newInflateStreamReader(parent, "gzip", 4096);
  std::string out;
  std::vector<uint8_t> buf(static_cast<size_t>(readSize));
  for (;;) {
    auto f = readOnce(layer, buf.data(), readSize);
    orvane::pollFor(wait(f, seconds(10)));
    if (f.failed()) {
      out = "!" + f.errorObject()->message();
      break;
    }
    if (f.read() == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(f.read()));
  }
  await(closeWait(layer));
  await(closeWait(parent));
  return out;
}

// Python's output for `code`, which writes bytes to stdout.
std::string python(const std::string& code) {
  auto r = svptest::runCommand(nettest::py("import sys, gzip, zlib\nw = sys.stdout.buffer.write\n" + code));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

const std::string kText =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[{\"address\":\"0x7dcd17433742f4c0ca53122ab541d0ba67fc27df\","
    "\"topics\":[\"0x00000000000000000000000000000000000000000000000000000000656d6974\"],\"data\":\"0x00\"}]}";

const std::string kNoInflate = "!a gzip body that does not inflate: ";

TEST_F(InflateStreamTest, StreamsSplitAnywhere) {
  auto gz = python("w(gzip.compress(b'hello, ' * 40, mtime=0))");
  std::string hello;
  for (int i = 0; i < 40; ++i) hello += "hello, ";
  ASSERT_FALSE(gz.empty());
  ASSERT_EQ(static_cast<uint8_t>(gz[0]), 0x1f);
  struct Case {
    std::string name, wire, result;
  };
  const std::string json = kText;
  const std::string rawDeflate =
      python("c = zlib.compressobj(9, zlib.DEFLATED, -15)\nw(c.compress(b'" + json + "') + c.flush())");
  ASSERT_FALSE(rawDeflate.empty());
  const Case cases[] = {
      {"gzip", gz, hello},
      {"two gzip members", gz + python("w(gzip.compress(b'and more', mtime=0))"), hello + "and more"},
      {"zlib (the deflate coding)", python("w(zlib.compress(b'" + json + "'))"), json},
      {"raw deflate (the deflate coding as some servers send it)", rawDeflate, json},
      {"raw deflate, then bytes after it", rawDeflate + "junk", kNoInflate + "incorrect header check"},
      {"an empty body", "", ""},
      {"text, no stream", "hello",
       kNoInflate + "incorrect header check, nor raw deflate: invalid stored block lengths"},
      {"bytes after the stream", gz + "junk", kNoInflate + "incorrect header check"},
      {"a bad check value", gz.substr(0, gz.size() - 8) + char(gz[gz.size() - 8] ^ 1) + gz.substr(gz.size() - 7),
       kNoInflate + "incorrect data check"},
      {"a bad length", gz.substr(0, gz.size() - 4) + char(gz[gz.size() - 4] ^ 1) + gz.substr(gz.size() - 3),
       kNoInflate + "incorrect length check"},
  };
  for (const auto& c : cases)
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)})
      EXPECT_EQ(inflateAll(c.wire, piece), c.result) << c.name << ", " << piece << " bytes a read";
  // Reads of one byte each see the same body.
  EXPECT_EQ(inflateAll(gz, 3, 1), hello);
}

// Cut anywhere, header, blocks or trailer, the body fails: none of its
// prefixes is a whole stream.
TEST_F(InflateStreamTest, EveryCutFails) {
  auto gz = python("w(gzip.compress(b'" + kText + "', mtime=0))");
  ASSERT_GT(gz.size(), 20u);
  for (size_t n = 1; n < gz.size(); ++n)
    EXPECT_EQ(inflateAll(gz.substr(0, n), 5), kNoInflate + "the body ends inside its compressed stream") << n;
}

// A stream of 64 MiB of zeros is read no further than its reader asks:
// a megabyte out takes about a kilobyte in, and the rest stays unread.
TEST_F(InflateStreamTest, ReadsNoFurtherThanAsked) {
  auto bomb = python("w(gzip.compress(bytes(64 << 20), 9, mtime=0))");
  ASSERT_GT(bomb.size(), 40000u);
  auto parent = piecewise(bomb, 4096);
  auto layer = newInflateStreamReader(parent, "gzip", 4096);
  std::vector<uint8_t> buf(65536);
  size_t out = 0;
  while (out < (size_t(1) << 20)) {
    const int k = await(readOnce(layer, buf.data(), static_cast<int>(buf.size())));
    ASSERT_GT(k, 0);
    out += static_cast<size_t>(k);
  }
  EXPECT_LT(handedOut(parent), size_t(16384));
  await(closeWait(layer));
  await(closeWait(parent));
}

}  // namespace

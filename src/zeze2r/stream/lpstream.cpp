/*
 * Gives streams their identity, their life cycle and their message framing. Initialising a stream
 * assigns its id and close event and counts it as open; close and resetStream mark it closed first
 * and then run an overridable closing step, whose base version takes it off the count and wakes
 * join. The free functions build exact reads, varints and length-prefixed messages on the virtual
 * readOnce and write. They allow for readOnce returning fewer bytes than asked, and read once more
 * at the end of a stream so that it can throw its own reason.
 */
#include "zeze2r/stream/lpstream.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>
#include <typeinfo>

#include "hashes/sysrand.hpp"
#include "orvane/loop.hpp"
#include "strelko/log.hpp"
#include "utils/hexdigits.hpp"
#include "zeze2r/varint.hpp"

namespace zeze2r {

using orvane::newFuture;

const char* enumName(Direction d) noexcept { return d == Direction::In ? "In" : "Out"; }
// Lowercase, unlike enumName: these are metric label values, and changing one would start a new
// series.
const char* metricLabel(Direction d) noexcept { return d == Direction::In ? "in" : "out"; }

namespace {

uint32_t randomU32() {
  uint32_t v = 0;
  (void)hashes::randomBytes(&v, sizeof v);
  return v;
}

// Chosen once per process; the counter is the only state shared between
// the threads' streams.
uint32_t oidFuzz() {
  // Initialisation of a function-local static is thread-safe, so threads making their first
  // streams at once agree on one value.
  static const uint32_t fuzz = randomU32();
  return fuzz;
}
std::atomic<uint32_t>& oidCounter() {
  static std::atomic<uint32_t> counter{randomU32()};
  return counter;
}

Future<void> done() {
  static constexpr orvane::SrcLoc kLoc{"LPStream", "lpstream", 1};
  auto f = newFuture<void>(&kLoc);
  orvane::complete(f);
  return f;
}

}  // namespace

Oid genOid() {
  Oid oid;
  oid.time = static_cast<int64_t>(std::time(nullptr));
  oid.fuzz = oidFuzz();
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough, because the ids need
  // distinct counts and no other data is published through the counter. It wraps after 2^32 ids.
  oid.count = oidCounter().fetch_add(1, std::memory_order_relaxed) + 1;
  return oid;
}

std::string toString(const Oid& oid) {
  std::array<uint8_t, 12> b{};
  // Only the low 32 bits of the time are kept, which gives 12 bytes and 24 hex digits in all.
  const uint32_t t = static_cast<uint32_t>(oid.time);
  for (int i = 0; i < 4; ++i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(t >> (24 - 8 * i));
    // The fuzz goes out lowest byte first, the time and count highest byte first: fuzz 0x0A0B0C0D
    // prints as 0d0c0b0a, while count 5 prints as 00000005.
    b[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(oid.fuzz >> (8 * i));
    b[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(oid.count >> (24 - 8 * i));
  }
  std::string s;
  s.reserve(24);
  for (uint8_t c : b) {
    s += utils::kHexLower[c >> 4];
    s += utils::kHexLower[c & 0xF];
  }
  return s;
}

LPStreamIncompleteError newLPStreamIncompleteError() { return LPStreamIncompleteError("Incomplete data received"); }
LPStreamLimitError newLPStreamLimitError() { return LPStreamLimitError("Buffer limit reached"); }
LPStreamEOFError newLPStreamEOFError() { return LPStreamEOFError("Stream EOF!"); }
LPStreamClosedError newLPStreamClosedError() { return LPStreamClosedError("Stream Closed!"); }
LPStreamResetError newLPStreamResetError() { return LPStreamResetError("Stream Reset!"); }
LPStreamConnDownError newLPStreamConnDownError(std::exception_ptr parent) {
  return LPStreamConnDownError("Stream Underlying Connection Closed!", std::move(parent));
}
LPStreamRemoteClosedError newLPStreamRemoteClosedError() {
  return LPStreamRemoteClosedError("Stream Remotely Closed!");
}

const StreamMetrics& streamMetrics() {
  // The initialisers are positional, so their order has to follow the fields of StreamMetrics.
  static const StreamMetrics m{
      metrics::newGauge("zeze2r_open_streams", "open stream instances", {"type", "dir"}),
      metrics::newCounter("zeze2r_stream_resets", "streams reset locally", {"type", "direction"}),
      metrics::newCounter("zeze2r_stream_timeouts", "stream inactivity timeouts", {"type", "direction"}),
      metrics::newCounter("zeze2r_network_bytes", "total traffic", {"direction"}),
  };
  return m;
}

// ---------------------------------------------------------------------------
// The base operations

void LPStream::initStream() { lpStreamInitStream(); }

void LPStream::lpStreamInitStream() {
  // Derived classes that set their name before calling down keep it, since only an empty one is
  // filled in.
  if (objName.empty()) objName = kClassName;
  closeEvent = orvane::newAsyncEvent();
  oid = genOid();
  streamMetrics().openStreams->inc(1, {objName, metricLabel(dir)});
  orvane::trackCounter(objName);
  SVP_TRACE("Stream created", topics = "zeze2r lpstream", ("s", shortLog()), ("objName", objName), ("dir", dir));
}

Future<int> LPStream::readOnce(uint8_t*, int) {
  results::raiseAssertionDefect("[LPStream.readOnce] abstract method not implemented!");
}

Future<void> LPStream::write(std::vector<uint8_t>) {
  results::raiseAssertionDefect("[LPStream.write] abstract method not implemented!");
}

Future<void> LPStream::writeShared(const SharedBuffer& msg) {
  // write takes ownership of its bytes, so the shared buffer is copied here and stays untouched
  // for its other holders.
  return write(std::vector<uint8_t>(msg->begin(), msg->end()));
}

Future<void> LPStream::closeImpl() { return lpStreamCloseImpl(); }

Future<void> LPStream::lpStreamCloseImpl() {
  SVP_TRACE("Closing stream", topics = "zeze2r lpstream", ("s", shortLog()), ("objName", objName), ("dir", dir));
  // Uses the same labels as the inc in lpStreamInitStream. Changing objName or dir on an open
  // stream would leave one series too high and another too low.
  streamMetrics().openStreams->dec(1, {objName, metricLabel(dir)});
  orvane::untrackCounter(objName);
  if (closeEvent) closeEvent->fire();
  SVP_TRACE("Closed stream", topics = "zeze2r lpstream", ("s", shortLog()), ("objName", objName), ("dir", dir));
  return done();
}

Future<void> LPStream::resetImpl() { return closeImpl(); }

Future<void> LPStream::close() {
  if (isClosed) {
    SVP_TRACE("Already closed", topics = "zeze2r lpstream", ("s", shortLog()));
    return done();
  }
  // Set before closeImpl runs, so that a close reached again from inside it, as between the two
  // ends of a BridgeStream, returns at once. A second caller gets a completed future even if the
  // first close is still under way; join waits for the closeEvent instead.
  isClosed = true;
  return closeImpl();
}

std::string LPStream::shortLog() const { return toString(oid); }

// Needs an initialised stream, as closeEvent is created in lpStreamInitStream.
Future<void> LPStream::join() { return closeEvent->wait(); }

Future<void> LPStream::resetStream() {
  if (isClosed) {
    SVP_TRACE("Already closed", topics = "zeze2r lpstream", ("s", shortLog()));
    return done();
  }
  isClosed = true;
  // Both flags are set before resetImpl, so an override can tell a reset from a close. The base
  // resetImpl goes on to closeImpl and not to close(), which would return early on isClosed.
  isResetLocally = true;
  streamMetrics().streamResets->inc(1, {objName, metricLabel(dir)});
  return resetImpl();
}

namespace {

Future<void> closeWithEOFBody(LPStreamRef s) {
  co_await orvane::raises<>();
  SVP_TRACE("Closing with EOF", topics = "zeze2r lpstream", ("s", s->shortLog()));
  if (s->closedWithEOF) {
    SVP_TRACE("Already closed", topics = "zeze2r lpstream");
    co_return;
  }
  s->closedWithEOF = true;
  co_await s->close();
  // After a local reset, or with the end already seen, there is nothing to wait for. Otherwise one
  // short read waits for the other side to finish; bytes arriving instead are logged and dropped,
  // and the wait is not repeated.
  if (s->isResetLocally || s->atEof()) co_return;
  std::array<uint8_t, 8> buffer{};
  try {
    int n = co_await s->readOnce(buffer.data(), static_cast<int>(buffer.size()));
    if (n != 0) SVP_DEBUG("Unexpected bytes while waiting for EOF", topics = "zeze2r lpstream", ("s", s->shortLog()));
  } catch (const LPStreamEOFError& e) {
    SVP_TRACE("Expected EOF came", topics = "zeze2r lpstream", ("s", s->shortLog()), ("description", e.message()));
  } catch (const LPStreamError& e) {
    SVP_DEBUG("Unexpected error while waiting for EOF", topics = "zeze2r lpstream", ("s", s->shortLog()),
              ("description", e.message()));
  } catch (const orvane::CancelledError&) {
  }
}

}  // namespace

// The coroutine takes its own reference, so the stream lives until the wait for the end is over.
Future<void> LPStream::closeWithEOF() { return closeWithEOFBody(LPStreamRef(this)); }

// ---------------------------------------------------------------------------
// Exact, varint and length-prefixed reads and writes

namespace {

// A null stream becomes a defect with a message here, before a virtual call is made through it.
void checkDispatch(const LPStream* s) {
  if (s == nullptr) [[unlikely]]
    results::raiseDefect("NilAccessDefect", "cannot dispatch; dispatcher is nil");
}

// readExactly once the stream is known not to be at its end, after a first
// read (`pending`, when not yet counted in `read`) that did not fill the
// request; one coroutine for the whole rest.
Future<void> readExactlyRest(LPStreamRef s, uint8_t* pbytes, int64_t nbytes, int64_t read,
                             Future<int> pending = Future<int>()) {
  // A failed first read throws here, so its error reaches the caller of readExactly.
  if (pending) read += co_await pending;
  while (read < nbytes && !s->atEof()) {
    const int64_t want = nbytes - read;
    // readOnce counts in int, so a larger request is split: 3 GiB takes at least two reads.
    read += co_await s->readOnce(pbytes + read, static_cast<int>(std::min<int64_t>(want, INT32_MAX)));
  }
  // Nothing arrived at all. The extra read lets the stream throw a more specific error; if it
  // returns instead, the plain end-of-stream error follows.
  if (read == 0) {
    SVP_TRACE("couldn't read all bytes, stream EOF", topics = "zeze2r lpstream", ("s", s->shortLog()),
              ("nbytes", nbytes), ("read", read), ("objName", s->objName));
    (void)co_await s->readOnce(pbytes, static_cast<int>(std::min<int64_t>(nbytes, INT32_MAX)));
    SVP_WARN("Read twice while at EOF", topics = "zeze2r lpstream", ("s", s->shortLog()), ("nbytes", nbytes),
             ("objName", s->objName));
    throw newLPStreamEOFError();
  }
  // The stream ended inside the request, for example after 5 of 8 bytes. The bytes that came are
  // already in the caller's buffer.
  if (read < nbytes) {
    SVP_TRACE("couldn't read all bytes, incomplete data", topics = "zeze2r lpstream", ("s", s->shortLog()),
              ("nbytes", nbytes), ("read", read), ("objName", s->objName));
    throw newLPStreamIncompleteError();
  }
}

Future<void> readAtEof(LPStreamRef s) {
  // The byte only gives readOnce somewhere to write. A stream that has not yet reported its end
  // returns 0 here, and the throw below then reports it.
  uint8_t scratch = 0;
  (void)co_await s->readOnce(&scratch, 1);
  throw newLPStreamEOFError();
}

}  // namespace

Future<void> readExactly(LPStreamRef s, uint8_t* pbytes, int64_t nbytes) {
  checkDispatch(s.get());
  SVP_ASSERT(nbytes >= 0, "nbytes must not be negative");
  // A stream that knows a more specific reason for its end (closed, reset,
  // connection down) reports it on one more read.
  if (s->atEof()) return readAtEof(std::move(s));
  // Comes after the test for the end, so a read of zero bytes still fails on a finished stream.
  if (nbytes == 0) return done();
  // The common case, a first read that is already complete, costs no
  // coroutine of its own.
  Future<int> first = s->readOnce(pbytes, static_cast<int>(std::min<int64_t>(nbytes, INT32_MAX)));
  // value() is looked at only on a completed future. A pending, failed or short first read goes to
  // the coroutine, and `pbytes` has to stay valid until that ends.
  if (first.completed() && first.value() == nbytes) return done();
  return readExactlyRest(std::move(s), pbytes, nbytes, 0, std::move(first));
}

namespace {

enum class VarintStep : uint8_t { Decoded, Incomplete, Invalid };

// Decodes bytes 0..i of `buf`, the last one just read.
VarintStep varintStep(const std::array<uint8_t, 10>& buf, int i, uint64_t& value) {
  // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone; anything above 1 would
  // overflow 64 bits.
  if (i == 9 && buf[9] > 0x01) return VarintStep::Invalid;
  if (buf[static_cast<size_t>(i)] & 0x80) return i == 9 ? VarintStep::Invalid : VarintStep::Incomplete;
  uint64_t v = 0;
  // Lowest group first: the bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300.
  for (int k = 0; k <= i; ++k) v |= static_cast<uint64_t>(buf[static_cast<size_t>(k)] & 0x7F) << (7 * k);
  // Accepts the shortest encoding only: 80 00 also decodes to 0, but 0 needs one byte and two were
  // read.
  if (vsizeof(v) != i + 1) return VarintStep::Invalid;
  value = v;
  return VarintStep::Decoded;
}

InvalidVarintError invalidVarint() { return InvalidVarintError("Cannot parse varint"); }

// Messages up to this length are read into a buffer of their final size.
constexpr uint64_t kWholeAtOnce = 64 * 1024;

}  // namespace

// readExactly of one byte, written out where a varint is read so that a
// waiting read resumes its reader directly.
#define SVP_READ_ONE_BYTE(s, p)                                        \
  do {                                                                 \
    if ((s)->atEof()) co_await readAtEof(s);                           \
    Future<int> one = (s)->readOnce((p), 1);                           \
    if ((co_await one) == 0) co_await readExactlyRest((s), (p), 1, 0); \
  } while (0)

Future<uint64_t> readVarint(LPStreamRef s) {
  checkDispatch(s.get());
  std::array<uint8_t, 10> buf{};
  for (int i = 0; i < 10; ++i) {
    // Reading byte by byte leaves whatever follows the varint in the stream for the next reader.
    SVP_READ_ONE_BYTE(s, buf.data() + i);
    uint64_t value = 0;
    switch (varintStep(buf, i, value)) {
      case VarintStep::Decoded: co_return value;
      case VarintStep::Incomplete: continue;
      case VarintStep::Invalid: throw invalidVarint();
    }
  }
  throw invalidVarint();
}

Future<std::vector<uint8_t>> readLp(LPStreamRef s, int64_t maxSize) {
  checkDispatch(s.get());
  // The varint of readVarint, read here.
  std::array<uint8_t, 10> buf{};
  uint64_t length = 0;
  bool decoded = false;
  for (int i = 0; i < 10 && !decoded; ++i) {
    SVP_READ_ONE_BYTE(s, buf.data() + i);
    switch (varintStep(buf, i, length)) {
      case VarintStep::Decoded: decoded = true; break;
      case VarintStep::Incomplete: break;
      case VarintStep::Invalid: throw invalidVarint();
    }
  }
  if (!decoded) throw invalidVarint();
  // A negative maxSize means no limit of the caller's; INT64_MAX still applies, so the later casts
  // to int64_t cannot overflow.
  const uint64_t limit = maxSize >= 0 ? static_cast<uint64_t>(maxSize) : uint64_t(INT64_MAX);
  // Tested before any memory is taken for the message.
  if (length > limit) throw MaxSizeError("Message exceeds maximum length");
  // Returns without another read, which would throw if the stream ended right after the prefix.
  if (length == 0) co_return std::vector<uint8_t>{};
  if (length <= kWholeAtOnce) {
    // readExactly written out: a first read that fills the message costs
    // no further future.
    std::vector<uint8_t> res(length);
    const int64_t n = static_cast<int64_t>(length);
    if (s->atEof()) co_await readAtEof(s);
    Future<int> first = s->readOnce(res.data(), static_cast<int>(n));
    // A read that is still pending is passed on, not issued again, since a stream allows one read
    // at a time.
    if (!first.completed() || first.value() != n) co_await readExactlyRest(s, res.data(), n, 0, std::move(first));
    co_return res;
  }
  // A long message grows with what arrives: a peer that announces a length
  // and sends nothing gets no memory for it.
  std::vector<uint8_t> res;
  uint64_t have = 0;
  while (have < length) {
    // Doubles from 64 KiB up to the length: a message of 200000 bytes is read up to 65536, then
    // 131072, then 200000.
    const uint64_t next = std::min(length, std::max(have * 2, kWholeAtOnce));
    res.resize(next);
    bool ended = false;
    try {
      // The address is taken after the resize, which may have moved the buffer.
      co_await readExactly(s, res.data() + have, static_cast<int64_t>(next - have));
    } catch (const LPStreamEOFError& e) {
      // A class derived from LPStreamEOFError carries a more specific reason and passes through
      // unchanged; only the plain error is turned into an incomplete message.
      if (typeid(e) != typeid(LPStreamEOFError)) throw;
      ended = true;  // part of the message came: as one read, incomplete
    }
    if (ended) throw newLPStreamIncompleteError();
    have = next;
  }
  co_return res;
}
#undef SVP_READ_ONE_BYTE

void lpFrameInto(std::vector<uint8_t>& buf, std::span<const uint8_t> msg, std::span<const uint8_t> tail) {
  std::array<uint8_t, 10> prefix{};
  int len = 0;
  (void)PB::putUVarint(prefix, len, msg.size() + tail.size());
  // The old content goes before msg and tail are copied, so neither may point into `buf`. Its
  // capacity is kept, and a reused buffer need not allocate again.
  buf.clear();
  buf.reserve(static_cast<size_t>(len) + msg.size() + tail.size());
  // The prefix counts both parts as one message: 200 bytes of msg and 100 of tail give the prefix
  // AC 02 (300) and 302 bytes in all.
  buf.insert(buf.end(), prefix.begin(), prefix.begin() + len);
  buf.insert(buf.end(), msg.begin(), msg.end());
  buf.insert(buf.end(), tail.begin(), tail.end());
}

std::vector<uint8_t> lpFrame(std::span<const uint8_t> msg, std::span<const uint8_t> tail) {
  std::vector<uint8_t> buf;
  lpFrameInto(buf, msg, tail);
  return buf;
}

std::vector<uint8_t> lpFrame(std::span<const uint8_t> msg) { return lpFrame(msg, {}); }

Future<void> writeLp(const LPStreamRef& s, std::span<const uint8_t> msg) {
  checkDispatch(s.get());
  // Prefix and message go out in a single write, so another writer cannot get between them. The
  // frame is a copy made before this returns, so `msg` need not outlive the call.
  return s->write(lpFrame(msg));
}

Future<void> writeLp(const LPStreamRef& s, std::string_view msg) {
  // Sends the characters as they are, with no terminator.
  return writeLp(s, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
}

}  // namespace zeze2r

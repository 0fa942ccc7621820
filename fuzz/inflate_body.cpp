// Compressed HTTP bodies from the network, through the inflating layer.
// The first byte picks the piece size the parent hands out and the size
// of each read; the rest is the body. Nothing may crash, no read may yield
// more than it asked, and how the body is split must not change what it
// inflates to or why it fails (it is read again, whole, to compare: the
// bytes before a failure may differ in length, one being the start of the
// other). A reader stops at 1 MiB, as one held to its cap does.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "memory_reader.hpp"
#include "orvane/loop.hpp"
#include "orvane/streams/inflatestream.hpp"

using namespace orvane;

namespace {

constexpr size_t kCap = size_t(1) << 20;

struct Inflated {
  std::string out;    // up to kCap bytes
  std::string error;  // empty when the body ended (or the cap was reached)
};

Inflated inflateBody(const std::string& body, size_t step, int readSize) {
  auto parent = fuzzsupport::memoryReader(body, step, 4096);
  auto layer = newInflateStreamReader(parent, "gzip", 4096);
  Inflated r;
  std::string& out = r.out;
  std::string buf(static_cast<size_t>(readSize), '\0');
  while (out.size() < kCap) {
    auto f = readOnce(layer, reinterpret_cast<uint8_t*>(buf.data()), readSize);
    pollFor(f);
    if (!f.finished()) std::abort();  // every read of an in-memory parent ends
    if (f.failed()) {
      r.error = f.errorObject()->message();
      if (r.error.empty()) std::abort();
      break;
    }
    const int k = f.read();
    if (k < 0 || k > readSize) std::abort();
    if (k == 0) break;
    out.append(buf.data(), static_cast<size_t>(k));
  }
  pollFor(closeWait(layer));
  pollFor(closeWait(parent));
  return r;
}

// The shorter is the start of the longer.
bool agree(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  return a.compare(0, n, b, 0, n) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t step = size_t(mode & 15) * 61 + 1;
  const int readSize = (mode & 0x10) ? 1 : (mode & 0x20) ? 333 : 65536;
  const Inflated split = inflateBody(body, step, readSize);
  const Inflated whole = inflateBody(body, body.size() + 1, 65536);
  // Past the cap, or before a failure, one may have read a piece further.
  const bool capped = split.out.size() >= kCap || whole.out.size() >= kCap;
  if (!capped && split.error != whole.error) std::abort();
  if (!capped && split.error.empty() ? split.out != whole.out : !agree(split.out, whole.out)) std::abort();
  return 0;
}

// Reads arbitrary bytes as the body of an execution server's answer that
// did not decode, and as the body of an HTTP error: what the proxy says of
// them never raises, holds no control byte, stays within its bound and
// shows nothing of the key in the server's URL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_rpc/answer_text.hpp"

namespace {

constexpr std::string_view kUrl = "https://rpc.example:8545/v2/KEYKEY0123";

void check(bool ok) {
  if (!ok) std::abort();
}

// Escaped text of at most kServerTextBytes bytes of input: each byte at most
// four ("\x1b"), then the three of the cut's mark.
void checkShown(std::string_view shown, size_t around) {
  for (const char c : shown) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  check(shown.find("KEYKEY0123") == std::string_view::npos);
  check(shown.size() <= around + 4 * json_rpc::kServerTextBytes + 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto what = json_rpc::malformedAnswer(body, kUrl)) {
    // The longest fixed words: JSON that does not parse, with the reader's
    // position and complaint.
    checkShown(what->what, 160);
  }
  checkShown(json_rpc::serverWords(body, kUrl), 0);
  return 0;
}

// HTTP/1.x heads from the network: both parsers and the Content-Type parser
// must never crash, and the scanning parser must agree with the one-step
// table machine on every field.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "orvane/http/vesmar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto fast = vesmar::parseRequest(in);
  auto ref = vesmar::parseRequestReference(in);
  if (fast.status != ref.status || fast.state != ref.state || fast.error != ref.error || fast.length != ref.length ||
      fast.hdrs != ref.hdrs || fast.url != ref.url || fast.meth != ref.meth || fast.version != ref.version)
    std::abort();
  auto rf = vesmar::parseResponse(in);
  auto rr = vesmar::parseResponseReference(in);
  if (rf.status != rr.status || rf.state != rr.state || rf.error != rr.error || rf.length != rr.length ||
      rf.hdrs != rr.hdrs || rf.rsn != rr.rsn || rf.code != rr.code || rf.version != rr.version)
    std::abort();
  auto owned = vesmar::parseRequest(std::vector<uint8_t>(data, data + size));
  if (owned.success()) {
    (void)vesmar::uri(owned);
    (void)vesmar::contentLength(owned);
    for (const auto& h : owned.hdrs) {
      (void)vesmar::toString(std::span<const uint8_t>(owned.data), h.name);
      (void)vesmar::toString(std::span<const uint8_t>(owned.data), h.value);
    }
  }
  auto ct = vesmar::getContentType(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ct.isOk()) (void)vesmar::toString(ct.value());
  // A Content-Length is accepted only as digits whose value prints back as
  // the same digits (leading zeros aside).
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto length = vesmar::parseContentLength(text);
  if (length) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    std::string_view digits = text;
    while (!digits.empty() && blank(digits.front())) digits.remove_prefix(1);
    while (!digits.empty() && blank(digits.back())) digits.remove_suffix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (std::to_string(length.value()) != digits) std::abort();
  }
  return 0;
}

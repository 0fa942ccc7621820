// A server's certificate (DER) and a bundle of them (PEM), as the TLS
// client and the start read them: what a certificate says of itself is
// kept within its bounds (texts of printable ASCII, at most so many
// names, addresses of 4 or 16 bytes), and a bundle's entries are numbered
// in order, each decoded or not; never a crash, never a read past the
// input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orvane/streams/tlsanchor.hpp"
#include "orvane/streams/x509facts.hpp"

using namespace orvane;

namespace {

void checkText(const std::string& text) {
  if (text.size() > kCertificateTextBytes) std::abort();
  for (char c : text)
    if (c < 0x20 || c >= 0x7F) std::abort();
}

void checkFacts(std::span<const uint8_t> der) {
  const auto facts = readCertificateFacts(der);
  if (!facts) return;
  checkText(facts->commonName);
  for (const auto& name : facts->dnsNames) checkText(name);
  if (facts->dnsNames.size() > kCertificateNamesKept) std::abort();
  if (facts->namesLeftOut > 0 && facts->dnsNames.size() != kCertificateNamesKept) std::abort();
  for (const auto& ip : facts->ipAddresses)
    if (ip.size() != 4 && ip.size() != 16) std::abort();
  if (facts->ipAddresses.size() * 4 > der.size()) std::abort();
  (void)certificateHostNames(*facts);
  for (const auto& ip : facts->ipAddresses) (void)certificateNamesIp(*facts, ip, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  checkFacts(bytes);
  size_t entry = 0;
  for (const auto& cert : tlsanchor::pemCertificates(bytes)) {
    if (cert.entry != ++entry) std::abort();
    if (!cert.der) continue;
    if (cert.der->size() > size) std::abort();
    checkFacts(*cert.der);
    (void)tlsanchor::anchorFromDer(*cert.der);
  }
  return 0;
}

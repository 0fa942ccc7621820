// A certificate a peer presents, DER: the toolkit and the certificate module
// agree on whether it reads, a refusal is a negative code, and whatever
// reads is checked for the identity it proves; never a crash, never a leak.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zeze2r/transports/tls/certificate.hpp"
#include "zeze2r/transports/tls/certificate_ffi.hpp"

using namespace zeze2r;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto raw = cert_parse(bytes, cert_format_t::DER);
  if (raw.isErr() && raw.error() >= 0) std::abort();
  P2pCertificate cert;
  try {
    cert = parse(bytes);
  } catch (const CertificateParsingError&) {
    return 0;
  }
  if (raw.isErr()) std::abort();
  // A fixed instant inside the usual validity, so runs repeat.
  const auto key = verifiedIdentityKey(cert, Time{1800000000, 0});
  if (key && !(publicKey(cert) == *key)) std::abort();
  if (key) (void)peerId(cert);
  return 0;
}

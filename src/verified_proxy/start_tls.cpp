#include "verified_proxy/start_tls.hpp"

#include <string>

#include "orvane/streams/tlshostanchors.hpp"
#include "strelko/log.hpp"

namespace verified_proxy {

namespace {

// Entries skipped are named one by one up to this many; the rest counted.
constexpr size_t kSkippedNamed = 10;

// "/etc/ssl/certs/ca-certificates.crt: 146; /etc/ssl/certs: 0 more", a
// place from a variable shown as "SSL_CERT_FILE=<path>".
std::string placesText(const orvane::HostTrustAnchors& host) {
  std::string out;
  for (size_t i = 0; i < host.read.size(); ++i) {
    const auto& r = host.read[i];
    std::string place = r.path;
    if (r.fromVariable) place = std::string(r.dir ? orvane::kCertDirVariable : orvane::kCertFileVariable) + "=" + place;
    out += (out.empty() ? "" : "; ") + place + ": " + std::to_string(r.added) + (i > 0 ? " more" : "");
  }
  return out;
}

std::string looked(const orvane::TrustAnchorPlaces& places) {
  std::string out;
  for (const auto* list : {&places.files, &places.dirs})
    for (const auto& p : *list) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

void useHostTrustAnchors(const std::function<const char*(const char*)>& env) {
  // The start's own reads, before the loop serves: a few hundred small
  // files at most, read once, and no server is asked before they are in.
  const orvane::TrustAnchorPlaces places = orvane::trustAnchorPlaces(env);
  const orvane::HostTrustAnchors host = orvane::readHostTrustAnchors(places);
  size_t skipped = 0;
  for (const auto& p : host.problems) {
    if (p.entry == 0) {
      SVP_WARN("Certificate authorities not read", topics = "vp_main", ("file", p.place), ("err", p.why));
    } else if (++skipped <= kSkippedNamed) {
      SVP_WARN("Certificate authority skipped", topics = "vp_main", ("file", p.place), ("entry", p.entry),
               ("err", p.why));
    }
  }
  if (skipped > kSkippedNamed)
    SVP_WARN("More certificate authorities skipped", topics = "vp_main", ("skipped", skipped - kSkippedNamed));
  if (host.set->anchors.empty()) {
    SVP_WARN("No certificate authorities found on this host, using the built-in ones", topics = "vp_main",
             ("anchors", orvane::builtinTrustAnchors()->anchors.size()), ("looked", looked(places)),
             ("fix", "set SSL_CERT_FILE to a PEM file of CA certificates, or SSL_CERT_DIR to a directory of them"));
    orvane::useTrustAnchors(orvane::builtinTrustAnchors());
    return;
  }
  SVP_INFO("Trust anchors in use", topics = "vp_main", ("anchors", host.set->anchors.size()),
           ("from", placesText(host)));
  orvane::useTrustAnchors(host.set);
}

}  // namespace verified_proxy

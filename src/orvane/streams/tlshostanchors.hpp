#pragma once
// The certificate authorities the host provides, found as OpenSSL-based
// tools find them: the bundle file SSL_CERT_FILE names, or the first of
// the common distributions' bundles that exists, and every directory
// SSL_CERT_DIR lists (':'-separated), or the common ones. A directory's
// files are read whatever their names (hashed names and plain ones alike),
// a link to a file of the same directory once, through that file.
//
// Reading is plain blocking file I/O, meant for the start, before a loop
// serves anything; the set it makes is handed to useTrustAnchors.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane/streams/tlsstream.hpp"

namespace orvane {

inline constexpr const char* kCertFileVariable = "SSL_CERT_FILE";
inline constexpr const char* kCertDirVariable = "SSL_CERT_DIR";

// The bundles of the common distributions, the first found used: Debian,
// Ubuntu, Gentoo and Arch; Fedora and RHEL 6; openSUSE; OpenELEC; CentOS
// and RHEL 7 on; Alpine.
inline const std::vector<std::string> kDefaultBundleFiles{"/etc/ssl/certs/ca-certificates.crt",
                                                          "/etc/pki/tls/certs/ca-bundle.crt",
                                                          "/etc/ssl/ca-bundle.pem",
                                                          "/etc/pki/tls/cacert.pem",
                                                          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                                          "/etc/ssl/cert.pem"};
inline const std::vector<std::string> kDefaultCertDirs{"/etc/ssl/certs", "/etc/pki/tls/certs"};

// A file over this size is no bundle of certificates (Debian's is about
// 220 KB): it is not read.
inline constexpr size_t kMaxBundleBytes = 32u << 20;

// Where to look.
struct TrustAnchorPlaces {
  std::vector<std::string> files;  // tried in order; the first that exists is read
  bool fileFromVariable = false;   // `files` is SSL_CERT_FILE's one
  std::vector<std::string> dirs;   // each read
  bool dirsFromVariable = false;
};

// SSL_CERT_FILE and SSL_CERT_DIR, each in place of the defaults when set
// and not empty; `env` gives a variable's value, or null.
TrustAnchorPlaces trustAnchorPlaces(const std::function<const char*(const char*)>& env);

// One place read and the anchors it added (those another place gave
// before are not counted again).
struct TrustAnchorPlaceRead {
  std::string path;
  bool dir = false;
  bool fromVariable = false;
  size_t added = 0;
};

// A place, or an entry of a file, that gave nothing, said as a warning.
struct TrustAnchorProblem {
  std::string place;  // a file or a directory
  size_t entry = 0;   // the certificate of the file, from 1; 0: the place itself
  std::string why;
};

struct HostTrustAnchors {
  std::shared_ptr<TrustAnchorSet> set;  // never null; no anchors when none was found
  std::vector<TrustAnchorPlaceRead> read;
  std::vector<TrustAnchorProblem> problems;
};

// Reads the places. An entry that does not decode, or holds a key TLS
// cannot use, is skipped and named in `problems`; so is a place that
// cannot be read, except a default one that does not exist.
HostTrustAnchors readHostTrustAnchors(const TrustAnchorPlaces& places);

}  // namespace orvane

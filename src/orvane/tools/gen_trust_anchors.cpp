// Build-time generator: reads a PEM bundle of root certificates and writes
// a C++ source holding them as BearSSL trust anchors (the table `TAs`).
//   gen_trust_anchors <bundle.pem> <out.cpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "orvane/streams/tlsanchor.hpp"

namespace {

void bytes(std::ostringstream& o, const char* name, size_t i, const std::vector<uint8_t>& v) {
  o << "const unsigned char " << name << i << "[] = {";
  for (size_t k = 0; k < v.size(); ++k) o << (k % 16 == 0 ? "\n  " : " ") << unsigned(v[k]) << ",";
  o << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <bundle.pem> <out.cpp>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<orvane::tlsanchor::OwnedAnchor> anchors;
  for (const auto& cert : orvane::tlsanchor::pemCertificates(text)) {
    int whyNot = 0;
    if (!cert.der) std::fprintf(stderr, "%s: certificate %zu does not decode, skipped\n", argv[1], cert.entry);
    else if (auto a = orvane::tlsanchor::anchorFromDer(*cert.der, &whyNot)) anchors.push_back(std::move(*a));
    else std::fprintf(stderr, "%s: certificate %zu gives no anchor (%d), skipped\n", argv[1], cert.entry, whyNot);
  }
  std::ostringstream o;
  o << "// Generated at build time from " << argv[1] << "; do not edit.\n"
    << "#include <bearssl.h>\n#include <cstddef>\n\nnamespace orvane {\nnamespace {\n";
  for (size_t i = 0; i < anchors.size(); ++i) {
    auto& a = anchors[i];
    bytes(o, "DN", i, a.dn);
    if (a.keyType == BR_KEYTYPE_RSA) {
      bytes(o, "RSA_N", i, a.n);
      bytes(o, "RSA_E", i, a.e);
    } else {
      bytes(o, "EC_Q", i, a.q);
    }
  }
  o << "}  // namespace\n\nextern const br_x509_trust_anchor TAs[];\nextern const size_t TAs_NUM;\n"
    << "const br_x509_trust_anchor TAs[" << (anchors.empty() ? 1 : anchors.size()) << "] = {\n";
  for (size_t i = 0; i < anchors.size(); ++i) {
    auto& a = anchors[i];
    o << "  {{(unsigned char*)DN" << i << ", sizeof DN" << i << "}, BR_X509_TA_CA, ";
    if (a.keyType == BR_KEYTYPE_RSA)
      o << "{BR_KEYTYPE_RSA, {.rsa = {(unsigned char*)RSA_N" << i << ", sizeof RSA_N" << i << ", (unsigned char*)RSA_E"
        << i << ", sizeof RSA_E" << i << "}}}},\n";
    else
      o << "{BR_KEYTYPE_EC, {.ec = {" << a.curve << ", (unsigned char*)EC_Q" << i << ", sizeof EC_Q" << i << "}}}},\n";
  }
  if (anchors.empty()) o << "  {},\n";
  o << "};\nconst size_t TAs_NUM = " << anchors.size() << ";\n\n}  // namespace orvane\n";
  std::ofstream out(argv[2], std::ios::binary);
  out << o.str();
  return out ? 0 : 1;
}

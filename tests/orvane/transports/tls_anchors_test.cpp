// The host's certificate authorities as the start reads them (bundle files
// and directories, as OpenSSL-based tools find them), and what a
// certificate says of itself, against openssl's own reading of it.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "orvane/streams/tlshostanchors.hpp"
#include "orvane/streams/x509facts.hpp"
#include "support/support.hpp"
#include "tls_material.hpp"

using namespace orvane;
using tlstest::material;

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> derOf(const std::string& pem) {
  auto certs = pemDecode(pem);
  EXPECT_FALSE(certs.empty());
  return certs.empty() ? std::vector<uint8_t>{} : certs[0].data;
}

// openssl's reading of a certificate file: its subject and issuer (RFC 2253
// order reversed to the certificate's, ", " between), its dates and its
// alternative names, in the forms CertificateFacts holds them.
std::map<std::string, std::string> opensslReading(const std::string& file) {
  auto r =
      svptest::runCommand({"openssl", "x509", "-in", file, "-noout", "-subject", "-issuer", "-startdate", "-enddate",
                           "-dateopt", "iso_8601", "-nameopt", "sep_comma_plus_space", "-ext", "subjectAltName"},
                          "", 30);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (line.rfind("    ", 0) == 0) out["names"] = line.substr(4);
    else if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // "2027-01-02 14:20:40Z" as "2027-01-02 14:20:40 UTC".
  for (const char* k : {"notBefore", "notAfter"})
    if (out[k].ends_with('Z')) out[k] = out[k].substr(0, out[k].size() - 1) + " UTC";
  return out;
}

// openssl's alternative names line, its addresses in the C library's
// text (openssl writes IPv6 in full).
std::string normalisedNames(const std::string& line) {
  std::string out;
  std::istringstream items(line);
  for (std::string item; std::getline(items, item, ',');) {
    while (item.starts_with(' ')) item.erase(0, 1);
    if (item.rfind("IP Address:", 0) == 0) {
      const std::string ip = item.substr(11);
      unsigned char bytes[16];
      char text[INET6_ADDRSTRLEN];
      const int family = ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
      if (inet_pton(family, ip.c_str(), bytes) == 1 && inet_ntop(family, bytes, text, sizeof text))
        item = "IP Address:" + std::string(text);
    }
    out += (out.empty() ? "" : ", ") + item;
  }
  return out;
}

std::string namesAsOpenssl(const CertificateFacts& f) {
  std::string out;
  for (const auto& n : f.dnsNames) out += (out.empty() ? "" : ", ") + ("DNS:" + n);
  if (!f.hasAltNames) return out;
  std::vector<std::string> all = certificateHostNames(f);
  for (size_t i = f.dnsNames.size(); i < all.size(); ++i) out += (out.empty() ? "" : ", ") + ("IP Address:" + all[i]);
  return out;
}

TEST(CertificateFacts, ReadAsOpensslReadsThem) {
  for (const char* file : {"node.pem", "ca.pem", "cert.pem"}) {
    SCOPED_TRACE(file);
    const auto oracle = opensslReading(material().path(file));
    ASSERT_FALSE(oracle.empty());
    const auto facts = readCertificateFacts(derOf(svptest::readTextFile(material().path(file))));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->subject, oracle.at("subject"));
    EXPECT_EQ(facts->issuer, oracle.at("issuer"));
    EXPECT_EQ(facts->notBefore, oracle.at("notBefore"));
    EXPECT_EQ(facts->notAfter, oracle.at("notAfter"));
    EXPECT_EQ(facts->selfIssued, oracle.at("subject") == oracle.at("issuer"));
    EXPECT_EQ(namesAsOpenssl(*facts), oracle.count("names") ? normalisedNames(oracle.at("names")) : "");
  }
  // The ones the test material holds, so that the loop above compared
  // something: node.pem names a host and two addresses.
  const auto node = readCertificateFacts(derOf(svptest::readTextFile(material().path("node.pem"))));
  ASSERT_TRUE(node);
  EXPECT_EQ(certificateHostNames(*node), (std::vector<std::string>{"node.example", "127.0.0.1", "::1"}));
  const auto ca = readCertificateFacts(derOf(material().caPem));
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->commonName, "Test Root CA");
  EXPECT_FALSE(ca->hasAltNames);
  EXPECT_EQ(certificateHostNames(*ca), std::vector<std::string>{"Test Root CA"});
}

// The certificate is the server's: every cut of it reads as none, and a
// changed byte anywhere reads as a certificate or none, never past its
// bytes (the sanitizers watch).
TEST(CertificateFacts, ACutOrChangedCertificateIsReadSafely) {
  const std::vector<uint8_t> der = derOf(svptest::readTextFile(material().path("node.pem")));
  ASSERT_GT(der.size(), 200u);
  for (size_t n = 0; n < der.size(); ++n)
    EXPECT_FALSE(readCertificateFacts(std::span(der.data(), n))) << "a cut at " << n << " read as a certificate";
  size_t read = 0;
  for (size_t i = 0; i < der.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::vector<uint8_t> changed = der;
      changed[i] ^= flip;
      if (readCertificateFacts(changed)) ++read;
    }
  }
  // Most changes fall in a value (a key, the signature, a name's text).
  EXPECT_GT(read, der.size());
}

TEST(CertificateFacts, AnAddressIsMatchedByItsBytesOrItsText) {
  const auto node = readCertificateFacts(derOf(svptest::readTextFile(material().path("node.pem"))));
  ASSERT_TRUE(node);
  const std::vector<uint8_t> loopback{127, 0, 0, 1}, other{10, 1, 2, 3};
  std::vector<uint8_t> v6(16, 0);
  v6[15] = 1;
  EXPECT_TRUE(certificateNamesIp(*node, loopback, "127.0.0.1"));
  EXPECT_TRUE(certificateNamesIp(*node, v6, "::1"));
  EXPECT_FALSE(certificateNamesIp(*node, other, "10.1.2.3"));
  // Without alternative names, a common name written as the address.
  CertificateFacts byName;
  byName.commonName = "10.1.2.3";
  EXPECT_TRUE(certificateNamesIp(byName, other, "10.1.2.3"));
  byName.hasAltNames = true;
  EXPECT_FALSE(certificateNamesIp(byName, other, "10.1.2.3"));
}

// Each certificate of a bundle is read on its own, as BearSSL's PEM decoder
// reads it alone: a damaged one, or one cut short, costs only itself.
TEST(PemCertificates, EachObjectIsReadOnItsOwn) {
  const std::string cert = material().certPem, ca = material().caPem;
  const std::vector<uint8_t> certDer = derOf(cert), caDer = derOf(ca);
  const auto crlf = [](std::string t) {
    for (size_t at = t.find('\n'); at != std::string::npos; at = t.find('\n', at + 2)) t.insert(at, "\r");
    return t;
  };
  const std::string noEnd = cert.substr(0, cert.find("-----END"));
  std::string badBase64 = cert;
  badBase64[40] = '*';
  const struct {
    const char* what;
    std::string text;
    std::vector<std::optional<std::vector<uint8_t>>> got;
  } cases[] = {
      {"text around, a key between", "# roots\n" + cert + material().keyPem + ca + "trailing words", {certDer, caDer}},
      {"CRLF lines", crlf(cert) + crlf(ca), {certDer, caDer}},
      {"no line feed after the last END line", cert + ca.substr(0, ca.size() - 1), {certDer, caDer}},
      {"one without its END line, then another", noEnd + ca, {std::nullopt, caDer}},
      {"one cut short at the end", ca + noEnd, {caDer, std::nullopt}},
      {"a character no base64 has", badBase64 + ca, {std::nullopt, caDer}},
      {"an empty body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n" + ca, {std::nullopt, caDer}},
      {"another label's END line only", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END X509 CRL-----\n", {std::nullopt}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto certs =
        tlsanchor::pemCertificates(std::span(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()));
    ASSERT_EQ(certs.size(), c.got.size());
    for (size_t i = 0; i < certs.size(); ++i) {
      EXPECT_EQ(certs[i].entry, i + 1);
      EXPECT_EQ(certs[i].der, c.got[i]) << "certificate " << i + 1;
    }
  }
}

// A folder of bundles and certificate directories, as a host holds them.
class HostAnchors : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("svp-host-anchors-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "certs" / "sub");
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directories(dir_ / "more");
    const auto& m = material();
    const std::string ed = m.path("ed.pem");
    auto r = svptest::runCommand({"openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout",
                                  m.path("ed.key"), "-out", ed, "-days", "2", "-subj", "/CN=Ed Root"},
                                 "", 60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A bundle: the CA, a damaged entry, a key, an Ed25519 root (no key
    // BearSSL takes), the self-signed one, the CA again.
    std::string damaged = m.certPem;
    damaged.replace(damaged.find('\n', 30) + 5, 4, "!!!!");
    write("bundle.pem",
          "# a bundle\n" + m.caPem + damaged + m.ecKeyPem + svptest::readTextFile(ed) + m.certPem + m.caPem);
    // A directory: the CA again under another name, a hashed name linking
    // to a file beside it, that file, a link to a file elsewhere, a
    // sub-folder, a file with no certificate.
    write("certs/root.pem", m.caPem);
    write("certs/node.pem", svptest::readTextFile(m.path("node.pem")));
    fs::create_symlink("node.pem", dir_ / "certs" / "a1b2c3d4.0");
    write("elsewhere/self.pem", m.certPem);
    fs::create_symlink(dir_ / "elsewhere" / "self.pem", dir_ / "certs" / "self.pem");
    write("certs/sub/ignored.pem", svptest::readTextFile(m.path("node.pem")));
    write("certs/a1b2c3d4.r0", "-----BEGIN X509 CRL-----\nMIIB\n-----END X509 CRL-----\n");
    write("more/self.pem", m.certPem);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

std::vector<std::string> problemsOf(const HostTrustAnchors& h) {
  std::vector<std::string> out;
  for (const auto& p : h.problems) out.push_back(p.place + " #" + std::to_string(p.entry) + ": " + p.why);
  return out;
}

std::vector<std::string> readOf(const HostTrustAnchors& h) {
  std::vector<std::string> out;
  for (const auto& r : h.read)
    out.push_back(r.path + (r.dir ? " (dir" : " (file") + (r.fromVariable ? ", variable) " : ") ") +
                  std::to_string(r.added));
  return out;
}

TEST_F(HostAnchors, VariablesAsOpensslToolsReadThem) {
  const auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> const char* {
      auto at = vars.find(name);
      return at == vars.end() ? nullptr : at->second.c_str();
    };
  };
  const std::string bundle = path("bundle.pem"), certs = path("certs");
  const std::string skippedEd = bundle + " #3: it does not decode: " + sslErrorMsg(BR_ERR_X509_UNSUPPORTED);
  const std::string damaged = bundle + " #2: its PEM text does not decode (bad base64, or cut short)";
  const struct {
    const char* what;
    std::map<std::string, std::string> vars;
    std::vector<std::string> read;
    std::vector<std::string> problems;
    size_t anchors;
  } cases[] = {
      // The CA, the self-signed one; then the directory adds the one the
      // bundle lacks (the node's, read once, through its own name).
      {"both",
       {{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", certs}},
       {bundle + " (file, variable) 2", certs + " (dir, variable) 1"},
       {damaged, skippedEd},
       3},
      {"a file that is not there, and two directories",
       {{"SSL_CERT_FILE", path("none.pem")}, {"SSL_CERT_DIR", certs + "::" + path("more")}},
       {certs + " (dir, variable) 3", path("more") + " (dir, variable) 0"},
       {path("none.pem") + " #0: cannot be read: No such file or directory"},
       3},
      {"a directory as the file, a file as the directory",
       {{"SSL_CERT_FILE", certs}, {"SSL_CERT_DIR", bundle}},
       {},
       {certs + " #0: cannot be read: Is a directory", bundle + " #0: cannot be listed: Not a directory"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TrustAnchorPlaces places = trustAnchorPlaces(env(c.vars));
    EXPECT_TRUE(places.fileFromVariable && places.dirsFromVariable);
    const HostTrustAnchors host = readHostTrustAnchors(places);
    EXPECT_EQ(readOf(host), c.read);
    EXPECT_EQ(problemsOf(host), c.problems);
    EXPECT_EQ(host.set->anchors.size(), c.anchors);
    EXPECT_EQ(host.set->owned.size(), c.anchors);
  }
  // Unset or empty: the distributions' places.
  for (const auto& vars : {std::map<std::string, std::string>{},
                           std::map<std::string, std::string>{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}}) {
    const TrustAnchorPlaces places = trustAnchorPlaces(env(vars));
    EXPECT_EQ(places.files, kDefaultBundleFiles);
    EXPECT_EQ(places.dirs, kDefaultCertDirs);
    EXPECT_FALSE(places.fileFromVariable || places.dirsFromVariable);
  }
}

// This machine's own: its bundle is found where its distribution keeps it,
// and a default place that does not exist is no problem.
TEST_F(HostAnchors, ThisHostsOwnAreFound) {
  const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
  if (!fs::exists(debian)) GTEST_SKIP() << "this host has no " << debian;
  TrustAnchorPlaces places = trustAnchorPlaces([](const char*) -> const char* { return nullptr; });
  places.files.insert(places.files.begin(), path("not-there.pem"));
  const HostTrustAnchors host = readHostTrustAnchors(places);
  ASSERT_FALSE(host.read.empty());
  EXPECT_EQ(host.read[0].path, debian);
  EXPECT_GT(host.read[0].added, 100u);
  EXPECT_EQ(host.set->anchors.size(), host.set->owned.size());
  EXPECT_EQ(host.set->origin.rfind(debian, 0), 0u) << host.set->origin;
  for (const auto& p : host.problems) EXPECT_NE(p.place, path("not-there.pem"));
}

}  // namespace

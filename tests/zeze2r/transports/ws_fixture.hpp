#pragma once
// Fixtures of the WebSocket transport tests: the leak check with the
// WebSocket stream's tracker, transports over the system generator, and a
// self-signed certificate for "localhost" made once with openssl.

#include <unistd.h>

#include <filesystem>

#include "../stream_fixture.hpp"
#include "zeze2r/transports/wstransport.hpp"

namespace p2ptest {

inline std::vector<std::string> wsTrackerNames() {
  auto names = trackerNames();
  names.push_back("WsStream");
  return names;
}

struct TlsMaterial {
  std::filesystem::path dir;
  std::string certPem, keyPem;
  TlsMaterial() {
    dir = std::filesystem::temp_directory_path() / ("svp-wstransport-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    auto r1 = svptest::runCommand(
        {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key}, "", 60);
    auto r2 = svptest::runCommand({"openssl", "req", "-x509", "-key", key, "-out", cert, "-days", "2", "-subj",
                                   "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
                                  "", 60);
    EXPECT_EQ(r1.exitCode + r2.exitCode, 0) << r1.err << r2.err;
    certPem = svptest::readTextFile(cert);
    keyPem = svptest::readTextFile(key);
  }
  ~TlsMaterial() { std::filesystem::remove_all(dir); }
};

inline TlsMaterial& tlsMaterial() {
  static TlsMaterial m;
  return m;
}

inline MultiAddress ma(const std::string& s) {
  auto r = MultiAddress::init(std::string_view(s));
  EXPECT_TRUE(r) << s;
  return r ? r.value() : MultiAddress{};
}

class WsTransportFixture : public httptest::LeakCheck {
 protected:
  WsTransportFixture(std::vector<std::string> extra = {})
      : LeakCheck([&] {
          auto all = wsTrackerNames();
          all.insert(all.end(), extra.begin(), extra.end());
          return all;
        }()) {}
  static void SetUpTestSuite() { metrics::initMetrics(); }
  void SetUp() override {
    tlsMaterial();  // made before the descriptor count
    LeakCheck::SetUp();
  }
  void TearDown() override {
    for (auto& t : made) await(t->stop());
    made.clear();
    LeakCheck::TearDown();
  }
  WsTransportRef make(WsTransportSettings s = {}, UpgradeRef upgrader = nullptr) {
    if (!s.rng) s.rng = newRng();
    auto t = WsTransport::create(std::move(upgrader), std::move(s));
    made.push_back(t);
    return t;
  }
  static WsTransportSettings withTls() {
    WsTransportSettings s;
    s.tlsPrivateKey = orvane::initTLSPrivateKey(tlsMaterial().keyPem);
    s.tlsCertificate = orvane::initTLSCertificate(tlsMaterial().certPem);
    // Our dialer trusts the self-signed certificate of these tests.
    s.tlsFlags = {orvane::TLSFlags::NoVerifyHost, orvane::TLSFlags::NoVerifyServerName};
    return s;
  }
  std::vector<WsTransportRef> made;
};

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One readOnce of at most `n` bytes, as text.
inline std::string readSome(const ConnectionRef& c, int n) {
  Bytes buf(static_cast<size_t>(n));
  const int got = await(c->readOnce(buf.data(), n));
  return std::string(buf.begin(), buf.begin() + got);
}

// Closes both ends at once: each close waits for the other's answer, which
// only a reading peer gives.
inline void closeBoth(const ConnectionRef& a, const ConnectionRef& b) {
  auto fa = a->close();
  auto fb = b->close();
  await(fa);
  await(fb);
}

inline bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace p2ptest

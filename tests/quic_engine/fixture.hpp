#pragma once
// Shared by the engine suites: a throw-away certificate made by openssl,
// and reading a stream to its end while the loop runs.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "quic_engine/context.hpp"
#include "quic_engine/io.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"

namespace quic_engine {

namespace fs = std::filesystem;

inline bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

// Every engine datagram of a test binary goes through this: one for an
// address other than loopback fails the test and is not sent.
inline int loopbackOnlySend(int fd, mmsghdr* msgs, unsigned count, int flags) {
  for (unsigned i = 0; i < count; ++i) {
    if (!isLoopback(static_cast<const sockaddr*>(msgs[i].msg_hdr.msg_name))) {
      ADD_FAILURE() << "QUIC datagram to a non-loopback address";
      errno = EPERM;
      return -1;
    }
  }
  return ::sendmmsg(fd, msgs, count, flags);
}
inline const bool loopbackGuardInstalled = [] {
  setDefaultSendMmsg(loopbackOnlySend);
  return true;
}();

inline std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// A certificate and key made by openssl for this test only.
struct ThrowAwayCert {
  fs::path dir;
  ThrowAwayCert() {
    static int seq = 0;
    dir = fs::temp_directory_path() / ("quic_cert_" + std::to_string(::getpid()) + "_" + std::to_string(++seq));
    fs::create_directories(dir / "htdocs");
    auto r = svptest::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (dir / "key.pem").string(),
                                  "-out", (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=localhost"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::ofstream(dir / "htdocs" / "hello.txt") << "hello over quic\n";
  }
  ~ThrowAwayCert() { fs::remove_all(dir); }
  std::vector<uint8_t> cert() const { return readBytes(dir / "cert.pem"); }
  std::vector<uint8_t> key() const { return readBytes(dir / "key.pem"); }
  static std::vector<uint8_t> readBytes(const fs::path& p) {
    auto b = svptest::readBinaryFile(p);
    return {b.begin(), b.end()};
  }
};

// Every byte of `s` to its end; `wait(f)` drives the loop until the read
// `f` has finished (or gives up).
template <class Wait>
std::vector<uint8_t> readAll(const StreamRef& s, Wait wait) {
  std::vector<uint8_t> all;
  for (;;) {
    auto f = s->read(65536);
    wait(f);
    if (!f.finished() || f.failed()) break;
    auto chunk = f.value();
    if (chunk.empty()) break;
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  return all;
}
inline std::vector<uint8_t> readAll(const StreamRef& s) {
  return readAll(s, [](const auto& f) { httptest::loopUntil([&] { return f.finished(); }, 20000); });
}

}  // namespace quic_engine

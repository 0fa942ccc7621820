// The output path: batches of 64, partial sends and failures with the
// counts and errno the engine reads, IPv4-mapped destinations, and real
// sends over loopback.

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "quic_engine/fixture.hpp"
#include "quic_engine/io.hpp"

using namespace quic_engine;

namespace {

// What the scripted system call saw, and what it answers per call.
struct Script {
  std::vector<int> answers;  // sent count per call; negative: fail with `failErrno`
  int failErrno = EPERM;
  std::vector<unsigned> batches;
  std::vector<std::vector<socklen_t>> nameLens;
  // Copies rather than pointers, because the address a message points to need not outlive the
  // call.
  std::vector<sockaddr_in6> firstDest;
};
// The send function has the signature of sendmmsg, with no room for a context argument, so the
// script is reached through this global. A test sets it before sending and clears it before its
// Script goes out of scope.
Script* script = nullptr;

int scripted(int, mmsghdr* msgs, unsigned count, int) {
  script->batches.push_back(count);
  std::vector<socklen_t> lens;
  for (unsigned i = 0; i < count; ++i) lens.push_back(msgs[i].msg_hdr.msg_namelen);
  script->nameLens.push_back(lens);
  sockaddr_in6 d{};
  // An IPv4 name has 16 bytes and fills only the front of the zeroed 28-byte struct; the family
  // can be read either way.
  std::memcpy(&d, msgs[0].msg_hdr.msg_name, std::min<size_t>(sizeof(d), msgs[0].msg_hdr.msg_namelen));
  script->firstDest.push_back(d);
  size_t call = script->batches.size() - 1;
  // Calls past the end of the answers accept the whole batch, so an empty list means that every
  // send succeeds.
  int a = call < script->answers.size() ? script->answers[call] : int(count);
  if (a < 0) {
    errno = script->failErrno;
    return -1;
  }
  return a;
}

// The specs point into this object, at its iov and both addresses, so it must stay where it was
// built: a copy would still refer to the original. The payload is declared before iov because
// iov's initializer takes its address.
struct Packets {
  std::vector<uint8_t> payload = std::vector<uint8_t>(32, 0x5a);
  iovec iov{payload.data(), payload.size()};
  sockaddr_storage local{}, dest{};
  std::vector<OutSpec> specs;

  // The local family is chosen apart from the destination, which makes it possible to pair an IPv6
  // socket with an IPv4 destination.
  Packets(size_t n, int localFamily, const char* destText, uint16_t port) {
    local.ss_family = sa_family_t(localFamily);
    if (std::strchr(destText, ':') != nullptr) {
      auto* d = reinterpret_cast<sockaddr_in6*>(&dest);
      d->sin6_family = AF_INET6;
      d->sin6_port = htons(port);
      inet_pton(AF_INET6, destText, &d->sin6_addr);
    } else {
      auto* d = reinterpret_cast<sockaddr_in*>(&dest);
      d->sin_family = AF_INET;
      d->sin_port = htons(port);
      inet_pton(AF_INET, destText, &d->sin_addr);
    }
    for (size_t i = 0; i < n; ++i) {
      specs.push_back({&iov, 1, reinterpret_cast<sockaddr*>(&local), reinterpret_cast<sockaddr*>(&dest)});
    }
  }
};

// The result is the number of packets sent before the first short or failed batch, and -1 only if
// the first batch fails. With 100 packets and answers 64 and 20 it is 84, and no third call
// follows.
TEST(QuicPacketsOut, BatchesAndShortCounts) {
  struct Case {
    const char* what;
    unsigned count;
    std::vector<int> answers;
    int failErrno;
    int want;
    int wantErrno;  // 0: not checked
    std::vector<unsigned> wantBatches;
  } cases[] = {
      {"nothing", 0, {}, 0, 0, 0, {}},
      {"150 in three batches", 150, {}, 0, 150, 0, {64, 64, 22}},
      {"second batch fails", 100, {64, -1}, EPERM, 64, EPERM, {64, 36}},
      {"first batch fails", 10, {-1}, EACCES, -1, EACCES, {10}},
      {"partial batch", 10, {7}, 0, 7, EAGAIN, {10}},
      {"partial second batch", 100, {64, 20}, 0, 84, EAGAIN, {64, 36}},
  };
  for (const auto& c : cases) {
    Script s;
    s.answers = c.answers;
    s.failErrno = c.failErrno;
    script = &s;
    Packets p(c.count, AF_INET, "192.0.2.9", 4242);
    errno = 0;
    int got = sendPacketsOut(3, p.specs.data(), c.count, scripted);
    // Saved at once, since the assertions below may overwrite errno.
    int err = errno;
    EXPECT_EQ(got, c.want) << c.what;
    if (c.wantErrno != 0) {
      EXPECT_EQ(err, c.wantErrno) << c.what;
    }
    EXPECT_EQ(s.batches, c.wantBatches) << c.what;
    script = nullptr;
  }
}

TEST(QuicPacketsOut, DestinationsOfIPv6Sockets) {
  Script s;
  script = &s;
  Packets mapped(1, AF_INET6, "192.0.2.9", 4242);
  ASSERT_EQ(sendPacketsOut(3, mapped.specs.data(), 1, scripted), 1);
  Packets v6(1, AF_INET6, "2001:db8::5", 4243);
  ASSERT_EQ(sendPacketsOut(3, v6.specs.data(), 1, scripted), 1);
  Packets v4(1, AF_INET, "192.0.2.9", 4242);
  ASSERT_EQ(sendPacketsOut(3, v4.specs.data(), 1, scripted), 1);
  script = nullptr;
  ASSERT_EQ(s.firstDest.size(), 3u);
  char text[INET6_ADDRSTRLEN];
  // 28 is the size of sockaddr_in6 and 16 that of sockaddr_in. The local family decides: the same
  // IPv4 destination is mapped for the IPv6 socket and left alone for the IPv4 one.
  EXPECT_EQ(s.nameLens[0][0], 28u);
  EXPECT_EQ(s.firstDest[0].sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(s.firstDest[0].sin6_port), 4242);
  EXPECT_STREQ(inet_ntop(AF_INET6, &s.firstDest[0].sin6_addr, text, sizeof(text)), "::ffff:192.0.2.9");
  EXPECT_EQ(s.firstDest[0].sin6_flowinfo, 0u);
  EXPECT_EQ(s.nameLens[1][0], 28u);
  EXPECT_STREQ(inet_ntop(AF_INET6, &s.firstDest[1].sin6_addr, text, sizeof(text)), "2001:db8::5");
  EXPECT_EQ(s.nameLens[2][0], 16u);
}

TEST(QuicPacketsOut, TheTestGuardRefusesOtherAddresses) {
  // Static because EXPECT_NONFATAL_FAILURE cannot use local variables of the enclosing function.
  static int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  static Packets p(1, AF_INET, "192.0.2.9", 4242);
  // Without a fourth argument the send goes through the default that the fixture installed. The
  // macro wants exactly one failure, the guard's own, so the inner comparison with -1 has to hold.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(sendPacketsOut(fd, p.specs.data(), 1), -1), "non-loopback");
  ::close(fd);
}

TEST(QuicPacketsOutDeathTest, OtherDestinationFamiliesAreDefects) {
  Packets p(1, AF_INET, "192.0.2.9", 1);
  p.dest.ss_family = AF_UNIX;
  // No script is set, so the family must be rejected before the send function is called.
  EXPECT_DEATH(sendPacketsOut(3, p.specs.data(), 1, scripted), "invalid socket address family");
}

TEST(QuicPacketsOut, LoopbackDelivery) {
  // A receiver on 127.0.0.1, and a sender bound to the IPv6 wildcard that
  // reaches it through the IPv4-mapped form.
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ra{};
  ra.sin_family = AF_INET;
  ra.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&ra), sizeof(ra)), 0);
  socklen_t rl = sizeof(ra);
  // Binding to port 0 lets the kernel choose a free port, which is read back here for the sender.
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&ra), &rl), 0);
  // The datagrams are all sent before the first one is read, so the receive buffer has to hold the
  // lot.
  int buf = 1 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  int tx = ::socket(AF_INET6, SOCK_DGRAM, 0);
  int off = 0;
  ::setsockopt(tx, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  sockaddr_in6 ta{};
  ta.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(tx, reinterpret_cast<sockaddr*>(&ta), sizeof(ta)), 0);
  // 70 packets make a batch of 64 and one of 6, so real sends cross the batch boundary too.
  Packets p(70, AF_INET6, "127.0.0.1", ntohs(ra.sin_port));
  EXPECT_EQ(sendPacketsOut(tx, p.specs.data(), 70, loopbackOnlySend), 70);
  // Each payload has 32 bytes; once the queue is empty, the non-blocking recv returns -1 and ends
  // the count.
  int got = 0;
  uint8_t in[64];
  while (::recv(rx, in, sizeof(in), MSG_DONTWAIT) == 32) ++got;
  EXPECT_EQ(got, 70);
  ::close(tx);
  ::close(rx);
}

}  // namespace

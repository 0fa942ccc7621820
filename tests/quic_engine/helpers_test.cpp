// Log-property and socket-address helpers, and the error kinds' family.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "quic_engine/errors.hpp"
#include "quic_engine/helpers.hpp"

using namespace quic_engine;

namespace {

// The limit is 64 bytes. A longer text keeps its first 32 and last 32 bytes around "...", which
// gives 67 bytes; with 65 bytes only the one at index 32 is lost, and the result is longer than
// the input.
TEST(QuicHelpers, ShortLogCutsByBytes) {
  std::string t65;
  for (int i = 0; i < 65; ++i) t65 += char('A' + i % 26);
  EXPECT_EQ(shortLog(t65), t65.substr(0, 32) + "..." + t65.substr(33));
  EXPECT_EQ(shortLog(t65).size(), 67u);
  EXPECT_EQ(shortLog(t65.substr(0, 64)), t65.substr(0, 64));
  // 22 three-byte characters are 66 bytes: cut, even inside a character.
  std::string wide;
  // The head ends at byte 32, two bytes into the eleventh character, so the shortened text need
  // not be valid UTF-8.
  for (int i = 0; i < 22; ++i) wide += "\xe2\x82\xac";
  EXPECT_EQ(shortLog(wide).size(), 67u);
  EXPECT_EQ(shortLog(orvane::TransportAddress::ipv4({127, 0, 0, 1}, 4242)), "127.0.0.1:4242");
}

TEST(QuicHelpers, OsErrorLabels) {
  // Zero means no error and gives an empty label, not the text strerror has for it.
  EXPECT_EQ(osErrorLabel(0), "");
  EXPECT_EQ(osErrorLabel(EAGAIN), std::string(std::strerror(EAGAIN)));
  EXPECT_EQ(osErrorLabel(EPERM), "Operation not permitted");
}

TEST(QuicHelpers, SocketAddressesKeepTheirFamily) {
  sockaddr_in6 s6{};
  s6.sin6_family = AF_INET6;
  s6.sin6_port = htons(9000);
  // Flow info and scope id are set to nonzero values on purpose: the result must still equal an
  // address built from the bytes and port alone.
  s6.sin6_flowinfo = 7;
  s6.sin6_scope_id = 3;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.7", &s6.sin6_addr), 1);
  auto a6 = toTransportAddress(reinterpret_cast<sockaddr*>(&s6));
  EXPECT_EQ(a6.family, orvane::AddressFamily::IPv6);  // mapped stays IPv6 here
  EXPECT_EQ(a6, orvane::TransportAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, 9000));
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = htons(4242);
  ASSERT_EQ(inet_pton(AF_INET, "192.0.2.9", &s4.sin_addr), 1);
  EXPECT_EQ(toTransportAddress(reinterpret_cast<sockaddr*>(&s4)), orvane::TransportAddress::ipv4({192, 0, 2, 9}, 4242));
}

TEST(QuicHelpersDeathTest, OtherSocketFamiliesAreDefects) {
  sockaddr_storage ss{};
  ss.ss_family = AF_UNIX;
  // The statement runs in a child process, which has to die with this text on stderr. A thrown
  // exception or a returned error would not satisfy the test.
  EXPECT_DEATH(toTransportAddress(reinterpret_cast<sockaddr*>(&ss)), "invalid socket address family");
}

TEST(QuicHelpers, ErrorKinds) {
  StreamResetError e("stream was reset", StreamResetHow::ResetWrite);
  // Asking through the base reference shows that a handler catching StreamError still sees the
  // name of the concrete kind.
  const StreamError& base = e;
  EXPECT_STREQ(base.name(), "StreamResetError");
  EXPECT_EQ(e.how, StreamResetHow::ResetWrite);
  EXPECT_STREQ(enumName(StreamResetHow::ResetReadWrite), "ResetReadWrite");
  EXPECT_EQ(int(StreamResetHow::ResetRead), 0);
  EXPECT_TRUE((std::is_base_of_v<streams::IOError, DialError>));
  // A failed dial is an IOError but not a ConnectionError, so a handler for ConnectionError does
  // not catch it.
  EXPECT_FALSE((std::is_base_of_v<ConnectionError, DialError>));
  EXPECT_TRUE((std::is_base_of_v<QuicError, QuicConfigError>));
  EXPECT_TRUE((std::is_base_of_v<ConnectionError, ConnectionClosedError>));
}

}  // namespace

// IP address texts: each refusal has its kind, and what is accepted or
// refused agrees with the C library's inet_pton, an independent reader of
// the same forms (it too refuses IPv4 octets with a leading zero).

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "utils/iptext.hpp"

namespace {

using utils::IpTextError;

struct Case {
  std::string text;
  std::optional<IpTextError> error;  // none: accepted
};

// Each case parsed by `parse` and by inet_pton: both accept it or both
// refuse it; a refusal has the case's kind, an accepted text the same bytes.
template <size_t N, size_t M>
void agreeWithInetPton(const Case (&cases)[M], int family,
                       utils::IpTextResult (*parse)(std::string_view, std::span<uint8_t, N>)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::array<uint8_t, N> ours{}, theirs{};
    const auto r = parse(c.text, std::span<uint8_t, N>(ours));
    const bool accepted = ::inet_pton(family, c.text.c_str(), theirs.data()) == 1;
    EXPECT_EQ(r.isOk(), accepted);
    if (c.error) {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.isOk()) << utils::ipTextErrorText(r.error());
      EXPECT_EQ(ours, theirs);
    }
  }
}

TEST(IpText, Ipv4KindsAgreeWithInetPton) {
  const Case cases[] = {
      {"0.0.0.0", {}},
      {"255.255.255.255", {}},
      {"10.0.0.1", {}},
      {"1.2.3.4.5", IpTextError::TooManyOctets},
      {"256.0.0.1", IpTextError::OctetOutOfRange},
      {"1.2.3.1000", IpTextError::OctetOutOfRange},
      {"", IpTextError::OctetMissing},
      {"1..2.3", IpTextError::OctetMissing},
      {"1.2.3.", IpTextError::OctetMissing},
      {".1.2.3", IpTextError::OctetMissing},
      {"a.b.c.d", IpTextError::OctetMissing},
      {"01.2.3.4", IpTextError::OctetLeadingZero},
      {"1.2.3.00", IpTextError::OctetLeadingZero},
      {"1.2.3.4 ", IpTextError::BadIpv4Character},
      {"1,2.3.4", IpTextError::BadIpv4Character},
      {"1.2.3", IpTextError::TooFewOctets},
      {"1", IpTextError::TooFewOctets},
  };
  agreeWithInetPton<4>(cases, AF_INET, utils::parseIpv4Text);
}

TEST(IpText, Ipv6KindsAgreeWithInetPton) {
  const Case cases[] = {
      {"::", {}},
      {"::1", {}},
      {"1::", {}},
      {"2001:db8::ff00:42:8329", {}},
      {"2001:0DB8:0000:0000:0000:ff00:0042:8329", {}},
      {"::ffff:192.0.2.1", {}},
      {"1:2:3:4:5:6:1.2.3.4", {}},
      {":1::2", IpTextError::LeadingColon},
      {"12345::", IpTextError::GroupTooLong},
      {"1:g::", IpTextError::BadIpv6Character},
      {"1: 2::", IpTextError::BadIpv6Character},
      {"1::2::3", IpTextError::DoubleGap},
      {"1:2:", IpTextError::TrailingColon},
      {"1:2:3:4:5:6:7:8:9", IpTextError::TooManyGroups},
      {"::1:2:3:4:5:6:7:8:9", IpTextError::TooManyGroups},
      {"1:2:3:4:5:6:7", IpTextError::WrongGroupCount},
      {"1:2:3:4::5:6:7:8", IpTextError::WrongGroupCount},
      {"1:2:3:4:5:6:7:1.2.3.4", IpTextError::WrongGroupCount},
      {"::1.2.3.256", IpTextError::OctetOutOfRange},
      {"::01.2.3.4", IpTextError::OctetLeadingZero},
  };
  agreeWithInetPton<16>(cases, AF_INET6, utils::parseIpv6Text);
}

// The texts are what the transports and the command line have shown.
TEST(IpText, Texts) {
  EXPECT_EQ(utils::ipTextErrorText(IpTextError::OctetOutOfRange), "Invalid IP Address. Value is out of range");
  EXPECT_EQ(utils::ipTextErrorText(IpTextError::DoubleGap), "Invalid IPv6 Address. More than one '::'");
}

}  // namespace

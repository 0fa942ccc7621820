/*
 * Turns reset directions, texts, operating system error numbers and socket addresses into the
 * forms this layer logs and passes on. Address and error texts both go through the text overload
 * of shortLog, so neither exceeds 67 bytes: 32, three dots, 32. Nothing here keeps state.
 */
#include "quic_engine/helpers.hpp"

#include <netinet/in.h>

#include <cstring>

#include "quic_engine/errors.hpp"
#include "utils/asciitext.hpp"

namespace quic_engine {

const char* enumName(StreamResetHow how) noexcept {
  switch (how) {
    case StreamResetHow::ResetRead: return "ResetRead";
    case StreamResetHow::ResetWrite: return "ResetWrite";
    case StreamResetHow::ResetReadWrite: return "ResetReadWrite";
  }
  // Reached only by a value cast from outside the three enumerators.
  return "";
}

std::string shortLog(std::string_view text) { return utils::elideMiddle(text, 32); }

std::string shortLog(const orvane::TransportAddress& address) { return shortLog(orvane::toString(address)); }

std::string osErrorLabel(int32_t code) {
  if (code == 0) return "";
  char buf[256];
  // GNU strerror_r: the returned pointer may or may not be buf.
  const char* text = ::strerror_r(code, buf, sizeof(buf));
  return text == nullptr ? std::string() : shortLog(text);
}

orvane::TransportAddress toTransportAddress(const sockaddr* address) {
  SVP_ASSERT(address != nullptr, "invalid socket address family");
  if (address->sa_family == AF_INET) {
    // Copying into a local avoids reading the caller's bytes through a cast pointer with stricter
    // alignment.
    sockaddr_in sin;
    std::memcpy(&sin, address, sizeof(sin));
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), &sin.sin_addr, 4);
    // Only the port needs ntohs; the address bytes stay in network order.
    return orvane::TransportAddress::ipv4(a, orvane::Port(ntohs(sin.sin_port)));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, address, sizeof(sin6));
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), &sin6.sin6_addr, 16);
    return orvane::TransportAddress::ipv6(a, orvane::Port(ntohs(sin6.sin6_port)));
  }
  results::raiseAssertionDefect("invalid socket address family");
}

}  // namespace quic_engine

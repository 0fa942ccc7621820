#pragma once
// Transport addresses, their text and socket forms, name resolution, the
// dual-stack switch, and the error kinds every transport raises.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/fds.hpp"
#include "orvane/futures.hpp"
#include "orvane/oserrors.hpp"
#include "orvane/transports/ipaddress.hpp"
#include "results/results.hpp"
#include "utils/iptext.hpp"

namespace orvane {

const char* enumName(AddressFamily f) noexcept;

class TransportAddress {
 public:
  AddressFamily family = AddressFamily::None;
  Port port = 0;

  // Payload access; another family's member is a defect.
  std::array<uint8_t, 4>& addressV4();
  const std::array<uint8_t, 4>& addressV4() const;
  std::array<uint8_t, 16>& addressV6();
  const std::array<uint8_t, 16>& addressV6() const;
  std::array<uint8_t, 108>& addressUn();
  const std::array<uint8_t, 108>& addressUn() const;

  static TransportAddress ipv4(std::array<uint8_t, 4> a, Port p);
  static TransportAddress ipv6(std::array<uint8_t, 16> a, Port p);
  static TransportAddress unixPath(std::string_view path);

  friend bool operator==(const TransportAddress& a, const TransportAddress& b) noexcept;

 private:
  std::array<uint8_t, 108> raw_{};
};

// The text form ("127.0.0.1:80", "[::1]:80", a path, "None").
std::string toString(const TransportAddress& a);
inline void appendText(std::string& out, const TransportAddress& a) { out += toString(a); }

enum class DualStackType : uint8_t { Auto = 0, Enabled = 1, Disabled = 2, Default = 3 };
enum class Domain : uint8_t { Unspec = 0, Unix = 1, IPv4 = 2, IPv6 = 3 };

enum class TransportState : uint8_t {
  ReadPending = 0,
  ReadPaused = 1,
  ReadEof = 2,
  ReadError = 3,
  WritePending = 4,
  WritePaused = 5,
  WriteEof = 6,
  WriteError = 7,
  Closed = 8
};
enum class ServerFlags : uint8_t {
  ReuseAddr = 0,
  ReusePort = 1,
  TcpNoDelay = 2,
  NoAutoRead = 3,
  GCUserData = 4,
  FirstPipe = 5,
  NoPipeFlash = 6,
  Broadcast = 7,
  V4Mapped = 8
};

// A small bit set over an enumeration.
template <class E>
class EnumSet {
 public:
  constexpr EnumSet() noexcept = default;
  constexpr EnumSet(std::initializer_list<E> l) noexcept {
    for (E e : l) incl(e);
  }
  constexpr bool has(E e) const noexcept { return (bits_ >> static_cast<unsigned>(e)) & 1u; }
  constexpr void incl(E e) noexcept { bits_ |= uint32_t(1) << static_cast<unsigned>(e); }
  constexpr void excl(E e) noexcept { bits_ &= ~(uint32_t(1) << static_cast<unsigned>(e)); }
  constexpr bool empty() const noexcept { return bits_ == 0; }
  friend constexpr bool operator==(EnumSet a, EnumSet b) noexcept { return a.bits_ == b.bits_; }

 private:
  uint32_t bits_ = 0;
};

// Error kinds.
SVP_DECLARE_ERROR(TransportError, AsyncError);
class TransportOsError : public TransportError {
 public:
  TransportOsError(OSErrorCode c, std::string message) : TransportError(std::move(message)), code(c) {}
  explicit TransportOsError(OSErrorCode c);
  const char* name() const noexcept override { return "TransportOsError"; }
  OSErrorCode code;
};
class TransportAddressError : public TransportError {
 public:
  explicit TransportAddressError(std::string message) : TransportError(std::move(message)) {}
  const char* name() const noexcept override { return "TransportAddressError"; }
  OSErrorCode code = OSErrorCode(0);
};
SVP_DECLARE_ERROR(TransportUseClosedError, TransportError);
SVP_DECLARE_ERROR(TransportUseEofError, TransportError);
SVP_DECLARE_ERROR(TransportIncompleteError, TransportError);
SVP_DECLARE_ERROR(TransportLimitError, TransportError);
SVP_DECLARE_ERROR(TransportTooManyError, TransportError);
SVP_DECLARE_ERROR(TransportAbortedError, TransportError);

// "(<code>) <strerror>".
std::string transportOsErrorMessage(OSErrorCode c);
[[noreturn]] void raiseTransportOsError(OSErrorCode c);
// The exception tryValue raises for a Result with an OSErrorCode error.
TransportOsError toException(OSErrorCode c);

// Numeric text only; raises TransportAddressError with the parser's text.
TransportAddress initTAddress(std::string_view address, Port port);
// The socket address of the IP's family with that port; never fails.
TransportAddress initTAddress(const IpAddress& ip, Port port);
// The parser behind initTAddress: the address or why the text is none
// (utils::ipTextErrorText gives its message).
results::Result<IpAddress, utils::IpTextError> parseIpAddress(std::string_view text);
// Raises TransportAddressError with the resolver's text.
std::vector<TransportAddress> resolveTAddress(const std::string& address, Port port, Domain domain);

void toSAddr(const TransportAddress& a, sockaddr_storage& sa, socklen_t& len);
void fromSAddr(const sockaddr_storage* sa, socklen_t len, TransportAddress& a);
IpAddress toIpAddress(const TransportAddress& a);

OSResult setDualstack(int fd, AddressFamily family, DualStackType mode);
OSResult setSockOpt2(int fd, int level, int optname, int64_t value);

// Whether the host supports the address family: IPv6 is available unless
// making an IPv6 socket fails with EAFNOSUPPORT.
bool isAvailable(Domain domain);

// True for the IPv6 wildcard [::].
bool isIPv6Any(const TransportAddress& a) noexcept;

}  // namespace orvane

#pragma once
// The output path from the engines to the UDP socket: packets go out in
// batches of up to 64 with one sendmmsg call each; message headers and
// address slots live on the stack and payloads are never copied.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace quic_engine {

// One packet ready to leave: its buffers and the addresses of its path.
struct OutSpec {
  const iovec* iov = nullptr;
  size_t iovlen = 0;
  const sockaddr* localSa = nullptr;
  const sockaddr* destSa = nullptr;
};

inline constexpr unsigned MaxOutBatch = 64;

// The system call; tests put a recorder or a loopback guard in its place.
using SendMmsg = int (*)(int fd, mmsghdr* msgs, unsigned count, int flags);

// Fills one message header for `spec`, its destination in `slot`: an IPv4
// destination of an IPv6 socket becomes its IPv4-mapped form. A destination
// that is neither IPv4 nor IPv6 is a defect.
void makeMsgHdr(const OutSpec& spec, mmsghdr& hdr, sockaddr_storage& slot);

// The system call every sendPacketsOut without its own uses; tests put a
// guard here that fails any datagram to a non-loopback address. Null
// restores the system's.
void setDefaultSendMmsg(SendMmsg sys) noexcept;

// Sends `count` packets on `fd`: the number sent from the start of `specs`,
// or -1 when the very first call fails; whenever fewer than `count` left,
// errno says why (EAGAIN after a partial batch). Never raises.
int sendPacketsOut(int fd, const OutSpec* specs, unsigned count, SendMmsg sys = nullptr) noexcept;

}  // namespace quic_engine

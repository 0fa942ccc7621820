/*
 * Builds sendmmsg headers for outgoing packets and sends them in order, batch by batch, until all
 * have left or the socket stops taking them. sendPacketsOut fills its stack arrays through
 * makeMsgHdr, then calls the sender it was given or, for null, the shared default that
 * setDefaultSendMmsg replaces. A positive return value tells the caller where in the specs to
 * resume.
 */
#include "quic_engine/io.hpp"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "quic_engine/helpers.hpp"
#include "results/errors.hpp"
#include "strelko/log.hpp"

namespace quic_engine {

namespace {

int systemSendMmsg(int fd, mmsghdr* msgs, unsigned count, int flags) { return ::sendmmsg(fd, msgs, count, flags); }

SendMmsg defaultSend = systemSendMmsg;

}  // namespace

void setDefaultSendMmsg(SendMmsg sys) noexcept { defaultSend = sys != nullptr ? sys : systemSendMmsg; }

void makeMsgHdr(const OutSpec& spec, mmsghdr& hdr, sockaddr_storage& slot) {
  std::memset(&hdr, 0, sizeof(hdr));
  std::memset(&slot, 0, sizeof(slot));
  const sockaddr* dest = spec.destSa;
  SVP_ASSERT(dest != nullptr, "invalid socket address family");
  socklen_t len = 0;
  // An IPv6 socket needs an IPv6 destination: bytes 10 and 11 become 0xff, 12 to 15 take the IPv4
  // address and the rest stay zero. The port is copied as is, both forms being in network order.
  if (dest->sa_family == AF_INET && spec.localSa != nullptr && spec.localSa->sa_family == AF_INET6) {
    sockaddr_in in4;
    std::memcpy(&in4, dest, sizeof(in4));
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = in4.sin_port;
    in6.sin6_addr.s6_addr[10] = 0xff;
    in6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&in6.sin6_addr.s6_addr[12], &in4.sin_addr, 4);
    std::memcpy(&slot, &in6, sizeof(in6));
    len = sizeof(sockaddr_in6);
  } else if (dest->sa_family == AF_INET) {
    std::memcpy(&slot, dest, sizeof(sockaddr_in));
    len = sizeof(sockaddr_in);
  } else if (dest->sa_family == AF_INET6) {
    std::memcpy(&slot, dest, sizeof(sockaddr_in6));
    len = sizeof(sockaddr_in6);
  } else {
    results::raiseAssertionDefect("invalid socket address family");
  }
  // The header points into slot, so slot must stay alive until the send call returns.
  hdr.msg_hdr.msg_name = &slot;
  hdr.msg_hdr.msg_namelen = len;
  hdr.msg_hdr.msg_iov = const_cast<iovec*>(spec.iov);
  hdr.msg_hdr.msg_iovlen = spec.iovlen;
}

int sendPacketsOut(int fd, const OutSpec* specs, unsigned count, SendMmsg sys) noexcept {
  if (count == 0) return 0;
  if (sys == nullptr) sys = defaultSend;
  mmsghdr headers[MaxOutBatch];
  sockaddr_storage slots[MaxOutBatch];
  unsigned sent = 0;
  while (sent < count) {
    // 150 packets make batches of 64, 64 and 22.
    unsigned batch = count - sent < MaxOutBatch ? count - sent : MaxOutBatch;
    for (unsigned i = 0; i < batch; ++i) makeMsgHdr(specs[sent + i], headers[i], slots[i]);
    int n = sys(fd, headers, batch, 0);
    if (n < 0) {
      // Saved first because logging may change errno, which the caller reads.
      int err = errno;
      SVP_TRACE("Failed to send UDP datagram batch", topics = "lsquic", ("sent", sent), ("nspecs", count),
                ("error", osErrorLabel(err)));
      errno = err;
      return sent == 0 ? -1 : int(sent);
    }
    sent += unsigned(n);
    // A short count comes without an errno of its own, so EAGAIN is supplied.
    if (unsigned(n) < batch) {
      SVP_TRACE("Sent only part of UDP datagram batch", topics = "lsquic", ("sent", sent), ("nspecs", count),
                ("error", osErrorLabel(EAGAIN)));
      errno = EAGAIN;
      return int(sent);
    }
  }
  return int(sent);
}

}  // namespace quic_engine

/*
 * Asks the Linux kernel over rtnetlink which interfaces exist, with their addresses, and which
 * route leads to a destination. Both queries open a short-lived socket, send a hand-built request
 * and walk the reply in two layers: netlink messages within a datagram, then attributes within a
 * message. Headers are copied with memcpy, so the byte buffers need no alignment. Failures are not
 * reported: callers get an empty or partial list, or a default Route.
 */
#include "orvane/transports/osnet.hpp"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace orvane {

namespace {

// Returns a blocking socket that the caller must close, or -1. A netlink port id belongs to one
// socket at a time, so bind fails while another routing socket in the process is bound to the same
// pid.
int createNetlinkSocket(uint32_t pid) {
  int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_pid = pid;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool sendLinkMessage(int s, uint32_t pid, uint32_t seq, uint16_t type, uint8_t family) {
  // The request is the 16-byte header plus one family byte, 17 in all. NLM_F_DUMP asks for every
  // entry rather than one.
  uint8_t msg[17] = {};
  nlmsghdr h{};
  h.nlmsg_len = 17;
  h.nlmsg_type = type;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  h.nlmsg_seq = seq;
  h.nlmsg_pid = pid;
  std::memcpy(msg, &h, sizeof h);
  msg[16] = family;
  // nl_pid stays 0, which addresses the kernel.
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  iovec iov{msg, sizeof msg};
  msghdr mh{};
  mh.msg_name = &sa;
  mh.msg_namelen = sizeof sa;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  return ::sendmsg(s, &mh, 0) == 17;
}

// Reads one datagram, which may carry several messages. False means recvmsg failed; true with
// empty data means nothing arrived, and callers stop on either.
bool readNetlinkMessage(int s, std::vector<uint8_t>& data) {
  data.resize(8192);
  sockaddr_nl sa{};
  iovec iov{data.data(), data.size()};
  msghdr mh{};
  mh.msg_name = &sa;
  mh.msg_namelen = sizeof sa;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  ssize_t n = ::recvmsg(s, &mh, 0);
  data.resize(n > 0 ? size_t(n) : 0);
  return n >= 0;
}

// Calls f with the type, payload and payload size of each attribute, stopping at the first
// malformed one.
template <class F>
void walkAttributes(const uint8_t* p, size_t len, F f) {
  size_t off = 0;
  while (off + 4 <= len) {
    uint16_t alen, atype;
    std::memcpy(&alen, p + off, 2);
    std::memcpy(&atype, p + off + 2, 2);
    // The length counts the 4-byte header, so anything smaller would underflow the payload size,
    // and zero would keep the loop in place.
    if (alen < 4 || off + alen > len) break;
    f(atype, p + off + 4, size_t(alen - 4));
    // Attributes start on 4-byte boundaries: length 9 carries 5 payload bytes and moves the offset
    // by 12.
    off += (size_t(alen) + 3) & ~size_t(3);
  }
}

NetworkInterface processLink(const uint8_t* m, size_t len) {
  NetworkInterface ni;
  // 16 bytes of nlmsghdr and 16 of ifinfomsg come before the attributes. A shorter message gives a
  // default record.
  if (len < 32) return ni;
  ifinfomsg info;
  std::memcpy(&info, m + 16, sizeof info);
  ni.ifType = toInterfaceType(info.ifi_type);
  ni.ifIndex = info.ifi_index;
  ni.flags = info.ifi_flags;
  walkAttributes(m + 32, len - 32, [&](uint16_t type, const uint8_t* p, size_t n) {
    switch (type) {
      case IFLA_IFNAME:
        // strnlen stops at the terminator, or at the attribute's end if there is none.
        ni.name.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
        break;
      case IFLA_ADDRESS:
        // Longer hardware addresses are cut to 8 bytes.
        ni.maclen = int(std::min<size_t>(n, 8));
        std::memcpy(ni.mac.data(), p, size_t(ni.maclen));
        break;
      case IFLA_MTU:
        if (n >= 4) {
          uint32_t mtu;
          std::memcpy(&mtu, p, 4);
          ni.mtu = mtu;
        }
        break;
      case IFLA_OPERSTATE:
        if (n >= 1) ni.state = toInterfaceState(p[0]);
        break;
      default: break;
    }
  });
  return ni;
}

// The interface index and the address record.
std::pair<int, InterfaceAddress> processAddress(const uint8_t* m, size_t len) {
  // Index -1 marks a message too short to hold its 24 bytes of headers; the kernel numbers
  // interfaces from 1.
  std::pair<int, InterfaceAddress> out{-1, {}};
  if (len < 24) return out;
  ifaddrmsg am;
  std::memcpy(&am, m + 16, sizeof am);
  TransportAddress address, local;
  bool haveLocal = false;
  walkAttributes(m + 24, len - 24, [&](uint16_t type, const uint8_t* p, size_t n) {
    size_t need = am.ifa_family == AF_INET ? 4 : 16;
    if (n < need) return;
    if (type == IFA_ADDRESS) address = getAddress(am.ifa_family, p);
    if (type == IFA_LOCAL) {
      local = getAddress(am.ifa_family, p);
      haveLocal = true;
    }
  });
  // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL this host, so the local one
  // wins whatever order they come in.
  TransportAddress host = haveLocal ? local : address;
  out.first = int(am.ifa_index);
  out.second.host = host;
  out.second.net.host = host;
  out.second.net.mask = initIpMask(host.family, am.ifa_prefixlen);
  return out;
}

// Hands over messages until the kernel marks the end or an error, reading as many datagrams as
// that takes. The pointer given to onMessage is good for that call alone, since the next read
// reuses the buffer.
template <class F>
void dump(int s, F onMessage) {
  std::vector<uint8_t> data;
  while (readNetlinkMessage(s, data) && !data.empty()) {
    size_t off = 0;
    while (data.size() - off >= 16) {
      nlmsghdr h;
      std::memcpy(&h, data.data() + off, sizeof h);
      if (h.nlmsg_len < 16 || h.nlmsg_len > data.size() - off) break;
      if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) return;
      onMessage(data.data() + off, size_t(h.nlmsg_len));
      off += (size_t(h.nlmsg_len) + 3) & ~size_t(3);
    }
  }
}

}  // namespace

// data must hold 4 bytes for AF_INET or 16 for AF_INET6; callers check the length first. The port
// is 0, and other families give None.
TransportAddress getAddress(int family, const void* data) {
  if (family == AF_INET) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), data, 4);
    return TransportAddress::ipv4(b, 0);
  }
  if (family == AF_INET6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), data, 16);
    return TransportAddress::ipv6(b, 0);
  }
  return TransportAddress();
}

// Maps the kernel's ifi_type to an interface type; 772, for one, gives IfSoftwareLoopback. Values
// not listed become IfOther.
InterfaceType toInterfaceType(uint16_t t) {
  if (t == 1 || t == 2) return InterfaceType::IfEthernetCsmacd;
  if (t == 7) return InterfaceType::IfArcNet;
  if (t == 19) return InterfaceType::IfAtm;
  if (t == 24) return InterfaceType::IfIeee1394;
  if (t >= 256 && t <= 259) return InterfaceType::IfSlip;
  if (t == 512) return InterfaceType::IfPpp;
  if (t == 513) return InterfaceType::IfHdlc;
  if (t == 516) return InterfaceType::IfLapB;
  if (t == 770) return InterfaceType::IfFrameRelay;
  if (t == 772) return InterfaceType::IfSoftwareLoopback;
  if (t == 780) return InterfaceType::IfHippiInterface;
  if (t >= 787 && t <= 799) return InterfaceType::IfFibreChannel;
  if (t >= 801 && t <= 803) return InterfaceType::IfIeee80211;
  return InterfaceType::IfOther;
}

InterfaceState toInterfaceState(uint8_t s) {
  switch (s) {
    case 1: return InterfaceState::StatusNotPresent;
    case 2: return InterfaceState::StatusDown;
    case 3: return InterfaceState::StatusLowerLayerDown;
    case 4: return InterfaceState::StatusTesting;
    case 5: return InterfaceState::StatusDormant;
    case 6: return InterfaceState::StatusUp;
    default: return InterfaceState::StatusUnknown;
  }
}

int cmp(const NetworkInterface& a, const NetworkInterface& b) {
  return a.ifIndex < b.ifIndex ? -1 : a.ifIndex > b.ifIndex ? 1 : 0;
}

std::vector<NetworkInterface> getInterfaces() {
  std::vector<NetworkInterface> out;
  uint32_t pid = uint32_t(::getpid());
  int s = createNetlinkSocket(pid);
  if (s < 0) return out;
  // Links come first because addresses are attached by index to entries already in the list. The
  // first dump is read to its end before the second request, as both replies arrive on the same
  // socket.
  if (sendLinkMessage(s, pid, 1, RTM_GETLINK, AF_PACKET)) {
    dump(s, [&](const uint8_t* m, size_t len) { out.push_back(processLink(m, len)); });
    // If this request fails, the interfaces are still returned, without addresses.
    if (sendLinkMessage(s, pid, 2, RTM_GETADDR, AF_PACKET)) {
      dump(s, [&](const uint8_t* m, size_t len) {
        auto [index, addr] = processAddress(m, len);
        for (auto& ni : out)
          if (ni.ifIndex == index) ni.addresses.push_back(addr);
      });
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return cmp(a, b) < 0; });
  ::close(s);
  return out;
}

// dest must be IPv4 or IPv6, since any other family is read through addressV6(). The route is
// filled in only when the reply names a preferred source address.
Route getBestRoute(const TransportAddress& dest) {
  Route route;
  uint32_t pid = uint32_t(::getpid());
  int s = createNetlinkSocket(pid);
  if (s < 0) return route;
  const bool v4 = dest.family == AddressFamily::IPv4;
  const size_t alen = v4 ? 4 : 16;
  // nlmsghdr, rtmsg, then one RTA_DST attribute.
  uint8_t msg[NLMSG_SPACE(sizeof(rtmsg)) + RTA_SPACE(16)] = {};
  // The buffer fits an IPv6 request, but only this much is sent: 28 bytes of headers plus 8 for an
  // IPv4 attribute makes 36, and 28 plus 20 makes 48 for IPv6.
  const size_t total = NLMSG_SPACE(sizeof(rtmsg)) + RTA_SPACE(alen);
  nlmsghdr h{};
  h.nlmsg_len = uint32_t(total);
  h.nlmsg_type = RTM_GETROUTE;
  // Without NLM_F_DUMP the kernel looks up this one destination instead of listing the table.
  h.nlmsg_flags = NLM_F_REQUEST;
  h.nlmsg_seq = 1;
  h.nlmsg_pid = pid;
  std::memcpy(msg, &h, sizeof h);
  rtmsg rt{};
  rt.rtm_family = v4 ? AF_INET : AF_INET6;
  // A full-length prefix asks about the single address, not a network.
  rt.rtm_dst_len = v4 ? 32 : 128;
  rt.rtm_flags = RTM_F_LOOKUP_TABLE;
  std::memcpy(msg + NLMSG_HDRLEN, &rt, sizeof rt);
  rtattr attr{};
  attr.rta_len = uint16_t(RTA_LENGTH(alen));
  attr.rta_type = RTA_DST;
  uint8_t* ap = msg + NLMSG_SPACE(sizeof(rtmsg));
  std::memcpy(ap, &attr, sizeof attr);
  std::memcpy(ap + RTA_LENGTH(0), v4 ? dest.addressV4().data() : dest.addressV6().data(), alen);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  iovec iov{msg, total};
  msghdr mh{};
  mh.msg_name = &sa;
  mh.msg_namelen = sizeof sa;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (::sendmsg(s, &mh, 0) != ssize_t(total)) {
    ::close(s);
    return route;
  }
  std::vector<uint8_t> data;
  bool done = false;
  while (!done && readNetlinkMessage(s, data) && !data.empty()) {
    size_t off = 0;
    while (off + sizeof(nlmsghdr) <= data.size()) {
      nlmsghdr mhdr;
      std::memcpy(&mhdr, data.data() + off, sizeof mhdr);
      // A length below the header size would stall the walk, and one past the data would read
      // beyond it, so either ends the query.
      if (mhdr.nlmsg_len < sizeof(nlmsghdr) || off + mhdr.nlmsg_len > data.size()) {
        done = true;
        break;
      }
      if (mhdr.nlmsg_type == NLMSG_ERROR || mhdr.nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (mhdr.nlmsg_type == RTM_NEWROUTE && mhdr.nlmsg_len >= NLMSG_SPACE(sizeof(rtmsg))) {
        rtmsg got;
        std::memcpy(&got, data.data() + off + NLMSG_HDRLEN, sizeof got);
        Route r;
        bool haveSource = false;
        walkAttributes(data.data() + off + NLMSG_SPACE(sizeof(rtmsg)), mhdr.nlmsg_len - NLMSG_SPACE(sizeof(rtmsg)),
                       [&](uint16_t type, const uint8_t* p, size_t len) {
                         TransportAddress a;
                         // Decoded only when the size fits the family; otherwise the address stays
                         // None. A 4-byte interface index in an IPv4 reply is decoded too, but the
                         // RTA_OIF branch ignores the result.
                         if ((got.rtm_family == AF_INET && len == 4) || (got.rtm_family == AF_INET6 && len == 16))
                           a = getAddress(got.rtm_family, p);
                         if (type == RTA_DST) r.dest = a;
                         else if (type == RTA_GATEWAY) r.gateway = a;
                         else if (type == RTA_PREFSRC) {
                           r.source = a;
                           haveSource = a.family != AddressFamily::None;
                         } else if (type == RTA_OIF && len == 4) {
                           uint32_t idx;
                           std::memcpy(&idx, p, 4);
                           r.ifIndex = int(idx);
                         }
                       });
        if (haveSource) route = r;
        // The first route message settles the answer, with or without a source.
        done = true;
        break;
      }
      off += NLMSG_ALIGN(mhdr.nlmsg_len);
    }
  }
  ::close(s);
  return route;
}

}  // namespace orvane

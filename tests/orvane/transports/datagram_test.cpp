// Datagram transports against a Python UDP peer, and the interface list
// against `ip -j addr show`.

#include "orvane/transports/datagram.hpp"
#include "fixture.hpp"
#include "orvane/transports/ipnet.hpp"
#include "orvane/transports/osnet.hpp"
#include "support/support.hpp"

#include <sstream>

using namespace orvane;
using nettest::await;
using nettest::Peer;

namespace {

// Sends UDP datagrams between datagram transports and a Python echo peer on loopback, and compares
// getInterfaces with what the ip command prints. The peer prints the port it bound, the test sends
// to that port, and the replies reach the callback from recorder, which appends them to a Received
// that the test polls. The callback holds that Received by reference, so it has to outlive the
// transport. The datagram tests close their transports before they end, because the fixture then
// checks trackers and descriptors.
class DatagramTest : public nettest::NetTest {};

// Echoes datagrams back to their sender, prefixed with the sender's address.
const char* kUdpEcho = R"(
import socket, sys
fam = socket.AF_INET6 if sys.argv[1] == '6' else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM); s.bind((sys.argv[2], 0))
print(s.getsockname()[1])
while True:
    d, a = s.recvfrom(65536)
    if d == b'quit': break
    s.sendto(a[0].encode() + b'|' + d, a)
)";

// Each callback call appends one entry to both vectors, an error included, so from[i] is the
// address that came with messages[i].
struct Received {
  bool peek = false;  // read with peekMessage instead of getMessage
  std::vector<std::string> messages;
  std::vector<TransportAddress> from;
};

// The switch in rec.peek is looked up on each call, not when the callback is built.
DatagramCallback recorder(Received& rec) {
  return [&rec](DatagramTransportRef t, TransportAddress from) -> Future<void> {
    // A receive error is raised by getMessage or peekMessage inside the callback. Catching it here
    // turns it into text that a test can compare, and the address is still recorded.
    try {
      if (rec.peek) {
        auto m = peekMessage(t);
        rec.messages.emplace_back(m.begin(), m.end());
      } else {
        auto m = getMessage(t);
        rec.messages.emplace_back(m.begin(), m.end());
      }
    } catch (const TransportError& e) {
      rec.messages.push_back("error: " + e.message());
    }
    rec.from.push_back(from);
    co_return;
  };
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST_F(DatagramTest, SendAndReceiveThroughPythonPeer) {
  Peer p(nettest::py(kUdpEcho, {"4", "127.0.0.1"}));
  // The peer prints its port only after bind, so once this line is read a datagram sent there has
  // a socket to land in.
  Port port = Port(std::stoi(p.readLine()));
  auto peer = initTAddress("127.0.0.1", port);
  Received rec;
  auto t = newDatagramTransport(recorder(rec), initTAddress("127.0.0.1", 0));
  std::string msg = "one";
  auto s1 = sendTo(t, peer, bytes(msg));
  msg = "XXX";  // the datagram keeps its own copy
  auto s2 = sendTo(t, peer, bytes("two"));
  auto s3 = sendTo(t, peer, bytes("three"));
  // The cancel must come before the awaits below, since it can only succeed while s2 is
  // unfinished.
  ASSERT_TRUE(tryCancel(s2));  // dropped before it is sent
  await(s1);
  await(s3);
  ASSERT_TRUE(orvanetest::pollUntil([&] { return rec.messages.size() == 2; }, 1000000));
  // The prefix is the sender address as Python saw it. The list also proves that "two" never left
  // and that the order of the other two was kept.
  EXPECT_EQ(rec.messages, (std::vector<std::string>{"127.0.0.1|one", "127.0.0.1|three"}));
  EXPECT_EQ(rec.from[0], peer);
  EXPECT_EQ(localAddress(t).family, AddressFamily::IPv4);
  // The peer leaves its loop on "quit" without echoing it, so no third reply arrives.
  await(sendTo(t, peer, bytes("quit")));
  await(closeWait(t));
  // Closing a transport that is already closed must complete as well.
  await(closeWait(t));
  // The future has already failed when sendTo returns; the loop is not run in between.
  auto late = sendTo(t, peer, bytes("x"));
  ASSERT_TRUE(late.failed());
  EXPECT_EQ(late.errorObject()->message(), "Transport is already closed!");
}

TEST_F(DatagramTest, DualStackTransportSpeaksIPv4) {
  Peer p(nettest::py(kUdpEcho, {"4", "127.0.0.1"}));
  Port port = Port(std::stoi(p.readLine()));
  Received rec;
  auto t = newDatagramTransport(recorder(rec), initTAddress("::", 0));
  EXPECT_TRUE(t->flags.has(ServerFlags::V4Mapped));
  await(sendTo(t, initTAddress("127.0.0.1", port), bytes("hi")));
  ASSERT_TRUE(orvanetest::pollUntil([&] { return rec.messages.size() == 1; }, 1000000));
  EXPECT_EQ(rec.messages[0], "127.0.0.1|hi");
  // The socket is an IPv6 one, yet the sender must be reported in plain IPv4 form and not as a
  // mapped ::ffff: address.
  EXPECT_EQ(toString(rec.from[0]), "127.0.0.1:" + std::to_string(port));
  await(sendTo(t, initTAddress("127.0.0.1", port), bytes("quit")));
  await(closeWait(t));
}

TEST_F(DatagramTest, PeekGivesTheBufferedDatagramAndRaisesARecordedErrorOnce) {
  Peer p(nettest::py(kUdpEcho, {"4", "127.0.0.1"}));
  Port port = Port(std::stoi(p.readLine()));
  Received rec;
  rec.peek = true;
  auto t = newDatagramTransport(recorder(rec), initTAddress("127.0.0.1", 0));
  await(sendTo(t, initTAddress("127.0.0.1", port), bytes("peeked")));
  ASSERT_TRUE(orvanetest::pollUntil([&] { return rec.messages.size() == 1; }, 1000000));
  EXPECT_EQ(rec.messages[0], "127.0.0.1|peeked");
  auto again = peekMessage(t);  // the same bytes, still in the transport's buffer
  EXPECT_EQ(std::string(again.begin(), again.end()), "127.0.0.1|peeked");
  // Equal pointers show that peekMessage gives a view of the transport's buffer and not a copy.
  EXPECT_EQ(again.data(), t->buffer.data());
  await(sendTo(t, initTAddress("127.0.0.1", port), bytes("quit")));
  await(closeWait(t));

  Received refused;
  refused.peek = true;
  auto probe = newDatagramTransport(recorder(refused), initTAddress("127.0.0.1", 0));
  // The probe is opened only to learn a free port number. Once it is closed nobody listens there,
  // which makes the port a target that refuses.
  Port dead = localAddress(probe).port;
  await(closeWait(probe));
  // The remote address matters: Linux reports a refused UDP datagram as ECONNREFUSED on a
  // connected socket, while an unconnected one normally hears nothing.
  auto c = newDatagramTransport(recorder(refused), initTAddress("127.0.0.1", 0), initTAddress("127.0.0.1", dead));
  await(sendTo(c, initTAddress("127.0.0.1", dead), bytes("ping")));
  ASSERT_TRUE(orvanetest::pollUntil([&] { return !refused.messages.empty(); }, 1000000));
  EXPECT_EQ(refused.messages[0], "error: " + transportOsErrorMessage(OSErrorCode(ECONNREFUSED)));
  EXPECT_EQ(peekMessage(c).size(), 0u);  // raised once, then cleared
  await(closeWait(c));
}

TEST_F(DatagramTest, ClosingFailsQueuedSendsAndConnectedErrorsReachCallback) {
  Received rec;
  // Connected to a port nobody listens on: the refusal comes back as a receive error.
  auto probe = newDatagramTransport(recorder(rec), initTAddress("127.0.0.1", 0));
  Port dead = localAddress(probe).port;
  await(closeWait(probe));
  auto t = newDatagramTransport(recorder(rec), initTAddress("127.0.0.1", 0), initTAddress("127.0.0.1", dead));
  EXPECT_EQ(t->remote, initTAddress("127.0.0.1", dead));
  await(sendTo(t, initTAddress("127.0.0.1", dead), bytes("ping")));
  ASSERT_TRUE(orvanetest::pollUntil([&] { return !rec.messages.empty(); }, 1000000));
  EXPECT_EQ(rec.messages[0], "error: " + transportOsErrorMessage(OSErrorCode(ECONNREFUSED)));
  // The callback's getMessage already took the error, so this call returns an empty message
  // instead of raising it again.
  EXPECT_EQ(getMessage(t).size(), 0u);  // the error is raised once
  std::vector<Future<void>> sends;
  // Nothing runs the loop between these sends and close, so they are still queued when the
  // transport closes, and close itself must fail them.
  for (int i = 0; i < 3; ++i) sends.push_back(sendTo(t, initTAddress("127.0.0.1", dead), bytes("x")));
  close(t);
  for (auto& s : sends) {
    ASSERT_TRUE(s.failed());
    EXPECT_EQ(s.errorObject()->message(), "Transport is already closed!");
  }
  // close only starts the closing; join waits for its end, before the fixture counts descriptors.
  await(join(t));
}

TEST(NetworkInterfaces, AgreeWithIpCommand) {
  auto r = svptest::runCommand(
      {"/usr/bin/python3", "-c",
       "import json,subprocess\n"
       "for i in json.loads(subprocess.check_output(['ip','-j','addr','show'])):\n"
       " print(i['ifindex'], i['ifname'], i.get('mtu',0), ' '.join(a['local']+'/'+str(a['prefixlen']) for a in "
       "i.get('addr_info',[])))\n"},
      "", 30);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto list = getInterfaces();
  std::istringstream in(r.out);
  std::string line;
  std::vector<std::string> expect, got;
  while (std::getline(in, line)) expect.push_back(line);
  for (const auto& ni : list) {
    std::string s = std::to_string(ni.ifIndex) + " " + ni.name + " " + std::to_string(ni.mtu) + " ";
    bool first = true;
    for (const auto& a : ni.addresses) {
      auto text = toString(a.host);
      text =
          a.host.family == AddressFamily::IPv6 ? text.substr(1, text.rfind(']') - 1) : text.substr(0, text.rfind(':'));
      int prefix = 0;
      if (a.net.mask.family == AddressFamily::IPv4) prefix = __builtin_popcount(a.net.mask.mask4);
      else prefix = __builtin_popcountll(a.net.mask.mask6[0]) + __builtin_popcountll(a.net.mask.mask6[1]);
      s += (first ? "" : " ") + text + "/" + std::to_string(prefix);
      first = false;
    }
    // Without addresses the line would end in the space after the MTU. The expected lines lose
    // theirs in the loop below, so both sides match.
    if (ni.addresses.empty()) s.pop_back();
    got.push_back(s);
  }
  for (auto& e : expect)
    if (!e.empty() && e.back() == ' ') e.pop_back();
  EXPECT_EQ(got, expect);
  ASSERT_FALSE(list.empty());
  // The strict comparison rules out duplicate indexes as well as a wrong order.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].ifIndex, list[i].ifIndex);
  auto lo = std::find_if(list.begin(), list.end(), [](const auto& n) { return n.name == "lo"; });
  ASSERT_NE(lo, list.end());
  EXPECT_EQ(lo->ifType, InterfaceType::IfSoftwareLoopback);
  // Linux reports the loopback's operational state as unknown even while it is up.
  EXPECT_EQ(lo->state, InterfaceState::StatusUnknown);
}

}  // namespace

/*
 * Makes a call to a Dial operation that the concrete class has not overridden end in an assertion
 * defect, and prepares address lists for dialling by removing their peer ids.
 */
#include "zeze2r/switch/dial.hpp"

#include "zeze2r/switch/peerinfo.hpp"

namespace zeze2r {

Future<void> Dial::connect(PeerId, std::vector<MultiAddress>, bool, bool, Direction) {
  results::raiseAssertionDefect("[Dial.connect] abstract method not implemented!");
}

Future<ConnectionRef> Dial::dial(PeerId, std::vector<std::string>) {
  results::raiseAssertionDefect("[Dial.dial] abstract method not implemented!");
}

Future<ConnectionRef> Dial::dial(PeerId, std::vector<MultiAddress>, std::vector<std::string>, bool) {
  results::raiseAssertionDefect("[Dial.dial] abstract method not implemented!");
}

void Dial::addTransport(TransportRef) {
  results::raiseAssertionDefect("[Dial.addTransport] abstract method not implemented!");
}

std::vector<MultiAddress> normalizedDialAddrs(const std::optional<PeerId>& peerId,
                                              const std::vector<MultiAddress>& addrs) {
  // With no peer id the p2p parts stay in place; an empty list comes back empty either way.
  if (!peerId) return addrs;
  std::vector<MultiAddress> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(stripPeerId(a));
  return out;
}

}  // namespace zeze2r

#pragma once
// The addresses under which other peers see this host, as their identify
// answers report them: the last `maxSize` observations, and the answers
// drawn from them (the most reported public address per IP family, and a
// listen address with the most reported IP put in). An answer needs at
// least `minCount` equal observations. Event-loop thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zeze2r/multiaddress.hpp"
#include "zeze2r/multicodec.hpp"

namespace zeze2r {

class ObservedAddrManager;
using ObservedAddrManagerRef = std::shared_ptr<ObservedAddrManager>;

class ObservedAddrManager {
 public:
  std::vector<MultiAddress> observedIPsAndPorts;
  int64_t maxSize = 10;  // at least 1
  int64_t minCount = 3;

  static ObservedAddrManagerRef create(int64_t maxSize = 10, int64_t minCount = 3);

  // When the list is full, its last entry moves into position 0 (the
  // oldest goes); then `observed` is appended.
  void addObservation(const MultiAddress& observed);
  // The most frequent address of `observations` whose first part has
  // `codec` and which occurs at least `minCount` times; addresses of equal
  // count in the order they first occur.
  std::optional<MultiAddress> getProtocol(const std::vector<MultiAddress>& observations, MultiCodec codec) const;
  // The most observed first part (an IP part) of that protocol.
  std::optional<MultiAddress> getMostObservedProtocol(MultiCodec codec) const;
  // The most observed whole observation whose first part has that protocol.
  std::optional<MultiAddress> getMostObservedProtoAndPort(MultiCodec codec) const;
  // The IPv4 answer, then the IPv6 one, each when there is one.
  std::vector<MultiAddress> getMostObservedProtosAndPorts() const;
  // `address` with its first part replaced by the most observed one of the
  // same protocol; unchanged when there is none or it cannot be read.
  MultiAddress guessDialableAddr(const MultiAddress& address) const;
};

}  // namespace zeze2r

/*
 * Keeps a bounded list of reported addresses and answers questions from it by counting equal
 * entries. The answers are worked out afresh from the list on every call, so a new observation
 * needs no other bookkeeping. The counting is done in getProtocol, which is given either whole
 * observations or just their first parts.
 */
#include "zeze2r/switch/observedaddrmanager.hpp"

#include <algorithm>
#include <unordered_map>

namespace zeze2r {

ObservedAddrManagerRef ObservedAddrManager::create(int64_t maxSize, int64_t minCount) {
  auto m = std::make_shared<ObservedAddrManager>();
  m->maxSize = maxSize;
  m->minCount = minCount;
  return m;
}

void ObservedAddrManager::addObservation(const MultiAddress& observed) {
  // The empty test keeps front() and back() off an empty list when maxSize is zero or less.
  if (static_cast<int64_t>(observedIPsAndPorts.size()) >= maxSize && !observedIPsAndPorts.empty()) {
    observedIPsAndPorts.front() = std::move(observedIPsAndPorts.back());
    observedIPsAndPorts.pop_back();
  }
  observedIPsAndPorts.push_back(observed);
}

// With minCount 3, the list A, B, A, B, A counts A three times and B twice: A is returned if its
// first part has the codec, otherwise nothing, since B falls short.
std::optional<MultiAddress> ObservedAddrManager::getProtocol(const std::vector<MultiAddress>& observations,
                                                             MultiCodec codec) const {
  struct Counted {
    const MultiAddress* address;
    int64_t count;
  };
  std::vector<Counted> counted;
  std::unordered_map<MultiAddress, size_t> slot;
  for (const auto& a : observations) {
    auto [it, fresh] = slot.emplace(a, counted.size());
    if (fresh) counted.push_back({&a, 0});
    ++counted[it->second].count;
  }
  std::stable_sort(counted.begin(), counted.end(),
                   [](const Counted& x, const Counted& y) { return x.count > y.count; });
  for (const auto& c : counted) {
    auto first = getPart(*c.address, int64_t{0});
    if (!first) continue;
    auto code = protoCode(first.value());
    if (!code) continue;
    if (code.value() == codec && c.count >= minCount) return *c.address;
  }
  return std::nullopt;
}

// Three observations of one IP on three different ports count 3 here, but only 1 each in
// getMostObservedProtoAndPort.
std::optional<MultiAddress> ObservedAddrManager::getMostObservedProtocol(MultiCodec codec) const {
  std::vector<MultiAddress> firstParts;
  firstParts.reserve(observedIPsAndPorts.size());
  for (const auto& a : observedIPsAndPorts) {
    auto first = getPart(a, int64_t{0});
    if (first) firstParts.push_back(std::move(first.value()));
  }
  return getProtocol(firstParts, codec);
}

std::optional<MultiAddress> ObservedAddrManager::getMostObservedProtoAndPort(MultiCodec codec) const {
  return getProtocol(observedIPsAndPorts, codec);
}

std::vector<MultiAddress> ObservedAddrManager::getMostObservedProtosAndPorts() const {
  std::vector<MultiAddress> out;
  if (auto a = getMostObservedProtoAndPort(mc::ip4)) out.push_back(std::move(*a));
  if (auto a = getMostObservedProtoAndPort(mc::ip6)) out.push_back(std::move(*a));
  return out;
}

MultiAddress ObservedAddrManager::guessDialableAddr(const MultiAddress& address) const {
  auto first = getPart(address, int64_t{0});
  if (!first) return address;
  // Everything after the first part, to be joined behind an IP of the same protocol.
  auto rest = slice(address, 1, 1);
  if (!rest) return address;
  auto code = protoCode(first.value());
  if (!code) return address;
  auto ip = getMostObservedProtocol(code.value());
  if (!ip) return address;
  auto joined = concat(*ip, rest.value());
  return joined ? joined.value() : address;
}

}  // namespace zeze2r

#include "beacon_chain/spec/eth2_apis/rest_light_client_bodies.hpp"

#include <algorithm>

#include "ssz_serialization/ssz_serialization.hpp"

namespace beacon_chain::rest_bodies {

using results::err;
using results::ok;

namespace {

template <class T>
Slot slotOf(const T& payload) {
  if constexpr (requires { payload.header.beacon.slot; }) return payload.header.beacon.slot;
  else return payload.attested_header.beacon.slot;
}

std::string text(ConsensusFork f) { return std::string(toString(f)); }
std::string text(LCF f) { return std::string(toString(f)); }

// The payload of data fork `kind` decoded from `data`.
template <class T>
Decoded<T> sszAs(std::span<const uint8_t> data, LCF kind) {
  T out;
  try {
    withLcDataFork(kind, [&](auto k) {
      constexpr LCF K = decltype(k)::value;
      ssz_serialization::decodeInto(data, out.template emplace<K>());
    });
  } catch (const serialization::SerializationError& e) {
    // The size-mismatch error keeps its text in formatMsg.
    return err("Malformed data: " + (e.message().empty() ? e.formatMsg("") : e.message()));
  }
  return ok(std::move(out));
}

}  // namespace

template <class T>
Decoded<void> forkConsistency(const T& obj, const RuntimeConfig& cfg, std::optional<ConsensusFork> announced) {
  if (obj.kind() == LCF::None) return err(std::string("Invalid data"));
  const Slot slot = obj.visit([](auto, const auto& p) { return slotOf(p); }, [] { return Slot{0}; });
  const ConsensusFork dataFork = consensusForkAtEpoch(cfg, epochOf(slot));
  if (lcDataForkAtConsensusFork(dataFork) != obj.kind())
    return err("Inconsistent forks (kind: " + text(obj.kind()) + ", data: " + text(dataFork) + ")");
  if (announced && *announced != dataFork)
    return err("Inconsistent forks (header: " + text(*announced) + ", data: " + text(dataFork) + ")");
  return ok();
}

template Decoded<void> forkConsistency(const ForkedLightClientBootstrap&, const RuntimeConfig&,
                                       std::optional<ConsensusFork>);
template Decoded<void> forkConsistency(const ForkedLightClientUpdate&, const RuntimeConfig&,
                                       std::optional<ConsensusFork>);
template Decoded<void> forkConsistency(const ForkedLightClientFinalityUpdate&, const RuntimeConfig&,
                                       std::optional<ConsensusFork>);
template Decoded<void> forkConsistency(const ForkedLightClientOptimisticUpdate&, const RuntimeConfig&,
                                       std::optional<ConsensusFork>);

template <class T>
Decoded<T> sszObject(std::span<const uint8_t> data, ConsensusFork fork, const RuntimeConfig& cfg) {
  const LCF kind = lcDataForkAtConsensusFork(fork);
  if (kind == LCF::None) return err("Unsupported fork: " + text(fork));
  auto out = sszAs<T>(data, kind);
  if (!out) return out;
  if (auto c = forkConsistency(out.value(), cfg, fork); !c) return err(c.error());
  return out;
}

template Decoded<ForkedLightClientBootstrap> sszObject(std::span<const uint8_t>, ConsensusFork, const RuntimeConfig&);
template Decoded<ForkedLightClientFinalityUpdate> sszObject(std::span<const uint8_t>, ConsensusFork,
                                                            const RuntimeConfig&);
template Decoded<ForkedLightClientOptimisticUpdate> sszObject(std::span<const uint8_t>, ConsensusFork,
                                                              const RuntimeConfig&);

Decoded<std::vector<ForkedLightClientUpdate>> sszUpdates(std::span<const uint8_t> data, const RuntimeConfig& cfg,
                                                         const ForkDigests& forkDigests) {
  std::vector<ForkedLightClientUpdate> out;
  size_t pos = 0;
  while (pos != data.size()) {
    const size_t remaining = data.size() - pos;
    if (remaining < 8) return err(std::string("Malformed data: Incomplete length"));
    uint64_t len = 0;
    for (int i = 7; i >= 0; --i) len = (len << 8) | data[pos + static_cast<size_t>(i)];
    if (len >= (uint64_t{1} << 63)) return err(std::string("Malformed data: Unsupported length"));
    if (len > remaining - 8) return err(std::string("Malformed data: Incomplete chunk"));
    if (len < 4) return err(std::string("Malformed data: Incomplete context"));
    ForkDigest context;
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(pos + 8), 4, context.data.begin());
    const auto fork = consensusForkForDigest(forkDigests, context);
    if (!fork) return err(std::string("Malformed data: Invalid context"));
    const LCF kind = lcDataForkAtConsensusFork(*fork);
    if (kind == LCF::None) return err("Unsupported fork: " + text(*fork));
    auto update = sszAs<ForkedLightClientUpdate>(data.subspan(pos + 12, static_cast<size_t>(len) - 4), kind);
    if (!update) return err(update.error());
    if (auto c = forkConsistency(update.value(), cfg, *fork); !c) return err(c.error());
    out.push_back(std::move(update.value()));
    pos += 8 + static_cast<size_t>(len);
  }
  return ok(std::move(out));
}

}  // namespace beacon_chain::rest_bodies

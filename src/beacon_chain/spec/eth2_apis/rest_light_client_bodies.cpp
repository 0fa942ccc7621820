#include "beacon_chain/spec/eth2_apis/rest_light_client_bodies.hpp"

#include <algorithm>

#include "ssz_serialization/ssz_serialization.hpp"

namespace beacon_chain::rest_bodies {

using results::ok;

namespace {
results::ErrValue<BodyError> fail(BodyErrorKind kind, std::string message) {
  return results::err(BodyError{kind, std::move(message)});
}
}  // namespace

namespace {

template <class T>
Slot slotOf(const T& payload) {
  if constexpr (requires { payload.header.beacon.slot; }) return payload.header.beacon.slot;
  else return payload.attested_header.beacon.slot;
}

std::string text(ConsensusFork f) { return std::string(toString(f)); }
std::string text(LCF f) { return std::string(toString(f)); }

// Decodes the payload of data fork `kind` from `data` into `out`, in place
// (an update is some 25 KB: it is written once, where it stays).
template <class T>
Decoded<void> sszInto(std::span<const uint8_t> data, LCF kind, T& out) {
  try {
    withLcDataFork(kind, [&](auto k) {
      constexpr LCF K = decltype(k)::value;
      ssz_serialization::decodeIntoFresh(data, out.template emplace<K>());
    });
  } catch (const serialization::SerializationError& e) {
    // The size-mismatch error keeps its text in formatMsg.
    return fail(BodyErrorKind::MalformedPayload,
                "Malformed data: " + (e.message().empty() ? e.formatMsg("") : e.message()));
  }
  return ok();
}

// The length prefix of the chunk at `pos`, little-endian.
uint64_t chunkLength(std::span<const uint8_t> data, size_t pos) {
  uint64_t len = 0;
  for (int i = 7; i >= 0; --i) len = (len << 8) | data[pos + static_cast<size_t>(i)];
  return len;
}

// The fewest bytes an update of any data fork takes: its fixed part (all of
// it for a fixed-size type); a payload shorter than that is refused.
constexpr size_t minUpdateSize = [] {
  using ssz_serialization::SszCodec;
  return std::min({SszCodec<LcUpdate<LCF::Altair>>::fixedSize, SszCodec<LcUpdate<LCF::Capella>>::fixedSize,
                   SszCodec<LcUpdate<LCF::Deneb>>::fixedSize, SszCodec<LcUpdate<LCF::Electra>>::fixedSize,
                   SszCodec<LcUpdate<LCF::Gloas>>::fixedSize});
}();

// How many chunks could each hold an update, counted from the length
// prefixes alone up to the first one that does not fit or is too short for
// an update (the decoding fails there), so the result is sized once. Every
// update counted is paid for by the body's own bytes: a body of empty or
// tiny chunks reserves nothing.
size_t countChunks(std::span<const uint8_t> data) {
  size_t n = 0;
  for (size_t pos = 0; data.size() - pos >= 8; ++n) {
    const uint64_t len = chunkLength(data, pos);
    if (len > data.size() - pos - 8 || len < 4 + minUpdateSize) break;
    pos += 8 + static_cast<size_t>(len);
  }
  return n;
}

}  // namespace

std::string tooManyValuesText(uint64_t got, uint64_t count) {
  return "Too many values in response (" + std::to_string(got) + " > " + std::to_string(count) + ")";
}

template <class T>
Decoded<void> forkConsistency(const T& obj, const RuntimeConfig& cfg, std::optional<ConsensusFork> announced) {
  if (obj.kind() == LCF::None) return fail(BodyErrorKind::InvalidData, "Invalid data");
  const Slot slot = obj.visit([](auto, const auto& p) { return slotOf(p); }, [] { return Slot{0}; });
  const ConsensusFork dataFork = consensusForkAtEpoch(cfg, epochOf(slot));
  if (lcDataForkAtConsensusFork(dataFork) != obj.kind())
    return fail(BodyErrorKind::InconsistentKind,
                "Inconsistent forks (kind: " + text(obj.kind()) + ", data: " + text(dataFork) + ")");
  if (announced && *announced != dataFork)
    return fail(BodyErrorKind::InconsistentHeader,
                "Inconsistent forks (header: " + text(*announced) + ", data: " + text(dataFork) + ")");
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
Decoded<void> sszObject(std::span<const uint8_t> data, ConsensusFork fork, const RuntimeConfig& cfg, T& out) {
  const LCF kind = lcDataForkAtConsensusFork(fork);
  if (kind == LCF::None) return fail(BodyErrorKind::UnsupportedFork, "Unsupported fork: " + text(fork));
  if (auto d = sszInto(data, kind, out); !d) return d;
  return forkConsistency(out, cfg, fork);
}

template <class T>
Decoded<T> sszObject(std::span<const uint8_t> data, ConsensusFork fork, const RuntimeConfig& cfg) {
  // Decoded in the result itself, which is returned as it stands.
  Decoded<T> res = ok(T{});
  if (auto d = sszObject(data, fork, cfg, res.value()); !d) res = results::err(std::move(d).error());
  return res;
}

#define SVP_SSZ_OBJECT(T)                                                                       \
  template Decoded<T> sszObject(std::span<const uint8_t>, ConsensusFork, const RuntimeConfig&); \
  template Decoded<void> sszObject(std::span<const uint8_t>, ConsensusFork, const RuntimeConfig&, T&);
SVP_SSZ_OBJECT(ForkedLightClientBootstrap)
SVP_SSZ_OBJECT(ForkedLightClientUpdate)
SVP_SSZ_OBJECT(ForkedLightClientFinalityUpdate)
SVP_SSZ_OBJECT(ForkedLightClientOptimisticUpdate)
#undef SVP_SSZ_OBJECT

Decoded<std::vector<ForkedLightClientUpdate>> sszUpdates(std::span<const uint8_t> data, const RuntimeConfig& cfg,
                                                         const ForkDigests& forkDigests) {
  std::vector<ForkedLightClientUpdate> out;
  out.reserve(countChunks(data));
  size_t pos = 0;
  while (pos != data.size()) {
    const size_t remaining = data.size() - pos;
    if (remaining < 8) return fail(BodyErrorKind::IncompleteLength, "Malformed data: Incomplete length");
    const uint64_t len = chunkLength(data, pos);
    if (len >= (uint64_t{1} << 63)) return fail(BodyErrorKind::UnsupportedLength, "Malformed data: Unsupported length");
    if (len > remaining - 8) return fail(BodyErrorKind::IncompleteChunk, "Malformed data: Incomplete chunk");
    if (len < 4) return fail(BodyErrorKind::IncompleteContext, "Malformed data: Incomplete context");
    ForkDigest context;
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(pos + 8), 4, context.data.begin());
    const auto fork = consensusForkForDigest(forkDigests, context);
    if (!fork) return fail(BodyErrorKind::InvalidContext, "Malformed data: Invalid context");
    const LCF kind = lcDataForkAtConsensusFork(*fork);
    if (kind == LCF::None) return fail(BodyErrorKind::UnsupportedFork, "Unsupported fork: " + text(*fork));
    ForkedLightClientUpdate& update = out.emplace_back();
    if (auto d = sszInto(data.subspan(pos + 12, static_cast<size_t>(len) - 4), kind, update); !d)
      return results::err(d.error());
    if (auto c = forkConsistency(update, cfg, *fork); !c) return results::err(c.error());
    pos += 8 + static_cast<size_t>(len);
  }
  return ok(std::move(out));
}

}  // namespace beacon_chain::rest_bodies

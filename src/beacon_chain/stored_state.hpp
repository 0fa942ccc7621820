#pragma once
// States as the database stores them: every field of the fork's state in
// its own SSZ form, except that each validator is its status alone (41
// bytes up to bellatrix: balance, slashed flag and four epochs; 72 + 1 bytes
// from capella on, with the withdrawal credentials first). The public key,
// and before capella the credentials, live once in the database's immutable
// validator table.
//
// The reader decodes a stored state in place into a full state of the same
// fork: it never writes the omitted fields of validators the state already
// holds, and only the paths of list elements whose value changed lose their
// cached digests.

#include <cstring>
#include <string_view>

#include "beacon_chain/spec/state_cache.hpp"
#include "ssz_serialization/codec.hpp"

namespace beacon_chain {

template <class State>
struct StoredStateForm;
#define SVP_STORED_FORM(ns, Name, Creds, ListName)    \
  template <>                                         \
  struct StoredStateForm<ns::BeaconState> {           \
    static constexpr std::string_view name = Name;    \
    static constexpr bool withCredentials = Creds;    \
    static constexpr const char* listName = ListName; \
  };
#define SVP_HL(E) "HashList[base." E ", 1099511627776'i64]"
SVP_STORED_FORM(phase0, "Phase0BeaconStateNoImmutableValidators", false, SVP_HL("ValidatorStatus"))
SVP_STORED_FORM(altair, "AltairBeaconStateNoImmutableValidators", false, SVP_HL("ValidatorStatus"))
SVP_STORED_FORM(bellatrix, "BellatrixBeaconStateNoImmutableValidators", false, SVP_HL("ValidatorStatus"))
SVP_STORED_FORM(capella, "CapellaBeaconStateNoImmutableValidators", true, SVP_HL("ValidatorStatusCapella"))
SVP_STORED_FORM(deneb, "DenebBeaconStateNoImmutableValidators", true, SVP_HL("ValidatorStatusCapella"))
SVP_STORED_FORM(electra, "ElectraBeaconStateNoImmutableValidators", true, SVP_HL("ValidatorStatusCapella"))
SVP_STORED_FORM(fulu, "FuluBeaconStateNoImmutableValidators", true, SVP_HL("ValidatorStatusCapella"))
SVP_STORED_FORM(gloas, "GloasBeaconStateNoImmutableValidators", true, "HashSeq[base.ValidatorStatusCapella]")
SVP_STORED_FORM(heze, "HezeBeaconStateNoImmutableValidators", true, "HashSeq[base.ValidatorStatusCapella]")
#undef SVP_HL
#undef SVP_STORED_FORM

namespace stored_state {

template <class M>
inline constexpr bool isValidatorList = requires(M m) {
  { m.data[0] } -> std::same_as<Validator&>;
};

template <bool Creds>
inline constexpr size_t statusSize = Creds ? 73 : 41;

template <bool Creds>
void readStatus(const uint8_t* p, Validator& v) {
  if constexpr (Creds) {
    std::memcpy(v.withdrawal_credentials.data.data(), p, 32);
    p += 32;
  }
  std::memcpy(&v.effective_balance, p, 8);
  ssz_serialization::SszCodec<bool>::read(std::span<const uint8_t>(p + 8, 1), v.slashed);
  std::memcpy(&v.activation_eligibility_epoch, p + 9, 8);
  std::memcpy(&v.activation_epoch, p + 17, 8);
  std::memcpy(&v.exit_epoch, p + 25, 8);
  std::memcpy(&v.withdrawable_epoch, p + 33, 8);
}

template <bool Creds>
uint8_t* writeStatus(uint8_t* p, const Validator& v) {
  if constexpr (Creds) {
    std::memcpy(p, v.withdrawal_credentials.data.data(), 32);
    p += 32;
  }
  std::memcpy(p, &v.effective_balance, 8);
  p[8] = v.slashed ? 1 : 0;
  std::memcpy(p + 9, &v.activation_eligibility_epoch, 8);
  std::memcpy(p + 17, &v.activation_epoch, 8);
  std::memcpy(p + 25, &v.exit_epoch, 8);
  std::memcpy(p + 33, &v.withdrawable_epoch, 8);
  return p + 41;
}

// The in-place list update over status records: each element is decoded
// over a copy of itself, so the omitted fields come through, and only
// changed elements (and the end of the common prefix) lose their paths.
template <bool Creds, class L>
void readStatuses(std::span<const uint8_t> in, L& v, const char* listName) {
  constexpr size_t s = statusSize<Creds>;
  const uint64_t count = ssz_serialization::codec::fixedElementCount(in.size(), s, 0, listName, listName);
  const uint64_t old = v.data.size();
  v.data.resize(count);
  v.resizeCache();
  for (uint64_t i = 0; i < count; ++i) {
    Validator e = v.data[i];
    readStatus<Creds>(in.data() + i * s, e);
    if (!(e == v.data[i])) {
      v.data[i] = std::move(e);
      v.invalidate(i);
    }
  }
  const uint64_t edge = std::min(count, old);
  v.invalidate(edge == 0 ? 0 : edge - 1);
}

template <class State>
using Layout = ssz_serialization::codec::ContainerLayout<decltype(serialization::fieldsOf<State>())>;

}  // namespace stored_state

// Decodes a stored state into `s` in place; raises the SSZ errors under the
// stored layout's name. On failure every cache of `s` is marked not computed.
template <class State>
void readStoredState(std::span<const uint8_t> in, State& s) {
  namespace sc = stored_state;
  namespace cd = ssz_serialization::codec;
  using Form = StoredStateForm<State>;
  using L = sc::Layout<State>;
  using ssz_serialization::reallyRaiseMalformedSszError;
  namespace reasons = ssz_serialization::reasons;
  try {
    const uint64_t len = in.size();
    if (len < L::fixedPart) [[unlikely]]
      reallyRaiseMalformedSszError(Form::name, reasons::insufficientSize);
    size_t pos = 0, k = 0;
    serialization::forEachField(s, [&](const auto&, auto& f) {
      using M = std::remove_cvref_t<decltype(f)>;
      using C = ssz_serialization::SszCodec<M>;
      if constexpr (C::isFixed) {
        C::read(in.subspan(pos, C::fixedSize), f);
        pos += C::fixedSize;
      } else {
        const uint64_t start = cd::loadOffset(in.data() + pos);
        const uint64_t end = k + 1 < L::numVar ? cd::loadOffset(in.data() + L::varPositions[k + 1]) : len;
        if (k == 0 && start != L::fixedPart) [[unlikely]]
          reallyRaiseMalformedSszError(Form::name, reasons::invalidFirstOffset);
        if (start > end) [[unlikely]]
          reallyRaiseMalformedSszError(Form::name, reasons::offsetsNotMonotonic);
        if (end > len) [[unlikely]]
          reallyRaiseMalformedSszError(Form::name, reasons::offsetPastEnd);
        const auto bytes = in.subspan(start, end - start);
        if constexpr (sc::isValidatorList<M>) sc::readStatuses<Form::withCredentials>(bytes, f, Form::listName);
        else C::read(bytes, f);
        pos += 4;
        ++k;
      }
    });
  } catch (const ssz_serialization::SszError&) {
    ssz_serialization::clearCachesDeep(s);
    throw;
  }
}

// The stored form of `s`.
template <class State>
std::vector<uint8_t> encodeStoredState(const State& s) {
  namespace sc = stored_state;
  using Form = StoredStateForm<State>;
  using L = sc::Layout<State>;
  auto varSize = [](const auto& f) -> size_t {
    using M = std::remove_cvref_t<decltype(f)>;
    if constexpr (sc::isValidatorList<M>) return f.data.size() * sc::statusSize<Form::withCredentials>;
    else return ssz_serialization::SszCodec<M>::size(f);
  };
  size_t total = L::fixedPart;
  serialization::forEachField(s, [&](const auto&, const auto& f) {
    if constexpr (!ssz_serialization::SszCodec<std::remove_cvref_t<decltype(f)>>::isFixed) total += varSize(f);
  });
  std::vector<uint8_t> out(total);
  uint8_t* base = out.data();
  uint8_t* fixedCursor = base;
  uint64_t offset = L::fixedPart;
  serialization::forEachField(s, [&](const auto&, const auto& f) {
    using M = std::remove_cvref_t<decltype(f)>;
    using C = ssz_serialization::SszCodec<M>;
    if constexpr (C::isFixed) {
      fixedCursor = C::write(fixedCursor, f);
    } else {
      ssz_serialization::codec::storeOffset(fixedCursor, offset);
      fixedCursor += 4;
      uint8_t* p = base + offset;
      if constexpr (sc::isValidatorList<M>) {
        for (const auto& v : f.data) p = sc::writeStatus<Form::withCredentials>(p, v);
      } else {
        p = C::write(p, f);
      }
      offset = uint64_t(p - base);
    }
  });
  return out;
}

}  // namespace beacon_chain

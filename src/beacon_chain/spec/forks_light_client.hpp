/*
 * Keeps light-client objects of several data forks behind one runtime tag while their payload
 * types stay static. LcTypes maps a data fork to its containers, Forked holds one of them in a
 * variant whose index is the tag, and withLcDataFork turns a runtime tag back into a compile-time
 * constant. Migration builds on these: migrateToDataFork dispatches on the target, climbTo
 * recurses down to the held data fork, and the upgrade templates rebuild the object on the way
 * back up. A Forked must hold data fork K before data<K>() may be read.
 */
#pragma once
// Light-client objects tagged with their data fork: the per-fork containers,
// the store, the fork-tagged wrappers, and how an object climbs to a later
// data fork (header, update and store upgrades, branch normalisation, the
// migration ladder).

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "beacon_chain/spec/digest.hpp"
#include "beacon_chain/spec/forks.hpp"
#include "results/errors.hpp"
#include "ssz_serialization/light_client.hpp"

namespace beacon_chain {

using ssz_serialization::SyncAggregate;
using ssz_serialization::SyncCommittee;

using LCF = LightClientDataFork;
// Adding a data fork means more than moving this constant: the SVP_LC_TYPES list, the switch in
// withLcDataFork, the variant in Forked and the upgradeHeader chain name the data forks one by one
// too.
inline constexpr LCF lastLightClientDataFork = LCF::Gloas;

// H and U must come from the same data fork. LcTypes<K>::Store pairs them, so a store of one data
// fork cannot hold an update of another.
template <class H, class U>
struct LightClientStore {
  H finalized_header;
  SyncCommittee current_sync_committee;
  SyncCommittee next_sync_committee;
  // Empty while no update is held; upgradeStore then leaves it empty rather than making a default
  // update.
  std::optional<U> best_valid_update;
  H optimistic_header;
  // These two counts do not depend on the data fork and pass through upgradeStore unchanged.
  uint64_t previous_max_active_participants = 0;
  uint64_t current_max_active_participants = 0;
  bool operator==(const LightClientStore&) const = default;
};

// The containers of one data fork.
template <LCF K>
struct LcTypes;

// The primary template has no definition, so naming LcTypes<LCF::None> fails to compile instead of
// yielding an empty type. Store is composed here from the Header and Update just declared, so
// those two aliases have to come first.
#define SVP_LC_TYPES(K, ns)                                                      \
  template <>                                                                    \
  struct LcTypes<LCF::K> {                                                       \
    using Header = ssz_serialization::ns::LightClientHeader;                     \
    using Bootstrap = ssz_serialization::ns::LightClientBootstrap;               \
    using Update = ssz_serialization::ns::LightClientUpdate;                     \
    using FinalityUpdate = ssz_serialization::ns::LightClientFinalityUpdate;     \
    using OptimisticUpdate = ssz_serialization::ns::LightClientOptimisticUpdate; \
    using Store = LightClientStore<Header, Update>;                              \
  };
SVP_LC_TYPES(Altair, altair)
SVP_LC_TYPES(Capella, capella)
SVP_LC_TYPES(Deneb, deneb)
SVP_LC_TYPES(Electra, electra)
SVP_LC_TYPES(Gloas, gloas)
#undef SVP_LC_TYPES

template <LCF K>
using LcHeader = typename LcTypes<K>::Header;
template <LCF K>
using LcBootstrap = typename LcTypes<K>::Bootstrap;
template <LCF K>
using LcUpdate = typename LcTypes<K>::Update;
template <LCF K>
using LcFinalityUpdate = typename LcTypes<K>::FinalityUpdate;
template <LCF K>
using LcOptimisticUpdate = typename LcTypes<K>::OptimisticUpdate;
template <LCF K>
using LcStore = typename LcTypes<K>::Store;

// Carries the data fork in a type, so a generic lambda that receives it as `k` can use
// decltype(k)::value as a template argument.
template <LCF K>
using LcForkConstant = std::integral_constant<LCF, K>;

// Calls f(LcForkConstant<K>{}) for the data fork `k` (not None).
template <class F>
decltype(auto) withLcDataFork(LCF k, F&& f) {
  // f is instantiated for all five data forks whatever `k` is at run time, so its body must
  // compile for each of them. The deduced return type must also be the same in all five calls.
  switch (k) {
    case LCF::Altair: return f(LcForkConstant<LCF::Altair>{});
    case LCF::Capella: return f(LcForkConstant<LCF::Capella>{});
    case LCF::Deneb: return f(LcForkConstant<LCF::Deneb>{});
    case LCF::Electra: return f(LcForkConstant<LCF::Electra>{});
    case LCF::Gloas: return f(LcForkConstant<LCF::Gloas>{});
    case LCF::None: break;
  }
  results::raiseAssertionDefect("withLcDataFork: no data fork");
}

namespace lc_detail {
// Must not return: data() goes straight on to std::get after the check.
[[noreturn]] void raiseWrongKind(std::string_view wrapper, LCF wanted, LCF current);
}

// A fork-tagged value: kind None (no payload) or exactly the payload of its
// data fork. Family::template T<K> names the container of data fork K.
template <class Family>
class Forked {
 public:
  // Looks the container up through the family, so one wrapper template serves headers, updates and
  // stores alike.
  template <LCF K>
  using Payload = typename Family::template T<K>;
  static constexpr std::string_view typeName = Family::name;

  // Written out: a defaulted constructor would make `Forked{}` and a
  // container's new element zero the whole storage, as large as the
  // largest payload, before setting kind None.
  constexpr Forked() noexcept {}
  // Takes the payload by value, so a caller that passes an rvalue moves it in and one that passes
  // an lvalue keeps its own.
  template <LCF K>
  static Forked of(Payload<K> v) {
    Forked f;
    f.v_.template emplace<static_cast<size_t>(K)>(std::move(v));
    return f;
  }

  // The tag is not stored separately; it is the variant's index. This holds only while the
  // alternatives of v_ stand in the numeric order of LCF, with None as 0.
  LCF kind() const noexcept { return static_cast<LCF>(v_.index()); }

  // The kind is checked first so that a mismatch is reported with the wrapper's name and both data
  // forks, not as a bare std::bad_variant_access. The reference lives until the next emplace,
  // reset or assignment.
  template <LCF K>
  Payload<K>& data() {
    if (kind() != K) lc_detail::raiseWrongKind(Family::name, K, kind());
    return std::get<static_cast<size_t>(K)>(v_);
  }
  template <LCF K>
  const Payload<K>& data() const {
    if (kind() != K) lc_detail::raiseWrongKind(Family::name, K, kind());
    return std::get<static_cast<size_t>(K)>(v_);
  }

  // Destroys the payload held before, even one of the same data fork, so references taken earlier
  // through data() or visit() dangle afterwards.
  template <LCF K>
  Payload<K>& emplace(Payload<K> v) {
    return v_.template emplace<static_cast<size_t>(K)>(std::move(v));
  }
  // A value-initialised payload built in place: a payload holds a sync
  // committee's keys inline (tens of kilobytes), so no temporary is made.
  template <LCF K>
  Payload<K>& emplace() {
    return v_.template emplace<static_cast<size_t>(K)>();
  }
  // Index 0 is the monostate, so the object is back at kind None and its payload is destroyed.
  void reset() noexcept { v_.template emplace<0>(); }

  // f(LcForkConstant<K>{}, payload) for the held data fork; `none()` for None.
  template <class F, class G>
  decltype(auto) visit(F&& f, G&& none) {
    // None is handled before the dispatch because withLcDataFork treats it as a defect. Both
    // callables must return the same type, as the return type is deduced from the two return
    // statements together.
    if (kind() == LCF::None) return none();
    return withLcDataFork(kind(), [&](auto k) -> decltype(auto) { return f(k, data<decltype(k)::value>()); });
  }
  template <class F, class G>
  decltype(auto) visit(F&& f, G&& none) const {
    if (kind() == LCF::None) return none();
    return withLcDataFork(kind(), [&](auto k) -> decltype(auto) { return f(k, data<decltype(k)::value>()); });
  }

  // Compares the kinds first: objects of different data forks are unequal even if one could be
  // upgraded into the other, and two None objects are equal.
  bool operator==(const Forked&) const = default;

 private:
  // std::monostate stands for None. The order of the alternatives is part of the contract, since
  // of(), data() and emplace() use the data fork's number as the index.
  std::variant<std::monostate, Payload<LCF::Altair>, Payload<LCF::Capella>, Payload<LCF::Deneb>, Payload<LCF::Electra>,
               Payload<LCF::Gloas>>
      v_;
};

// The family is a tag type that bundles the name used in error messages with the alias that picks
// the payload. Upgrade code compares these tags to choose the function for an object kind.
#define SVP_LC_FAMILY(Name, alias)                  \
  struct Name##Family {                             \
    static constexpr std::string_view name = #Name; \
    template <LCF K>                                \
    using T = alias<K>;                             \
  };                                                \
  using Name = Forked<Name##Family>;
SVP_LC_FAMILY(ForkedLightClientHeader, LcHeader)
SVP_LC_FAMILY(ForkedLightClientBootstrap, LcBootstrap)
SVP_LC_FAMILY(ForkedLightClientUpdate, LcUpdate)
SVP_LC_FAMILY(ForkedLightClientFinalityUpdate, LcFinalityUpdate)
SVP_LC_FAMILY(ForkedLightClientOptimisticUpdate, LcOptimisticUpdate)
SVP_LC_FAMILY(ForkedLightClientStore, LcStore)
#undef SVP_LC_FAMILY

// ---- helpers ----

// All 512 keys and the aggregate key zero; the root cache is not looked at.
bool isZero(const SyncCommittee& c) noexcept;

// An empty branch counts as zero, as std::all_of is true for an empty range.
template <size_t N>
bool isZeroBranch(const std::array<Eth2Digest, N>& b) noexcept {
  return std::all_of(b.begin(), b.end(), [](const Eth2Digest& d) { return isZero(d); });
}

// The epoch whose fork digest tags the object on the wire.
template <class T>
Epoch contextEpoch(const T& obj) {
  // A bootstrap has `header`, while the update kinds have `attested_header`, so the choice is made
  // at compile time. For updates the attested slot counts, not the signature slot, which may lie
  // in a later epoch.
  if constexpr (requires { obj.header.beacon.slot; }) {
    return epochOf(obj.header.beacon.slot);
  } else {
    return epochOf(obj.attested_header.beacon.slot);
  }
}

// The branch widened to N digests: leading zero digests, then `b` unchanged.
template <size_t N, size_t M>
std::array<Eth2Digest, N> normalize_merkle_branch(const std::array<Eth2Digest, M>& b) {
  // Widening only: shortening a branch would drop digests of the proof.
  static_assert(N >= M);
  std::array<Eth2Digest, N> out{};
  // With M = 5 and N = 6 the copy starts at out[1], and out[0] keeps the zero from the
  // initialisation. With N == M the result equals the input.
  std::copy(b.begin(), b.end(), out.begin() + (N - M));
  return out;
}

// ---- upgrades ----

// The first 15 fields of a deneb execution header, as a capella one.
ssz_serialization::capella::ExecutionPayloadHeader capellaLayoutOf(
    const ssz_serialization::deneb::ExecutionPayloadHeader& e);

LcHeader<LCF::Capella> upgrade_lc_header_to_capella(const LcHeader<LCF::Altair>& pre);
LcHeader<LCF::Deneb> upgrade_lc_header_to_deneb(const LcHeader<LCF::Capella>& pre);
LcHeader<LCF::Electra> upgrade_lc_header_to_electra(const LcHeader<LCF::Deneb>& pre);
// The one header step that takes the runtime config; upgradeHeader accepts cfg for all steps so
// that its callers need not tell them apart.
LcHeader<LCF::Gloas> upgrade_lc_header_to_gloas(const LcHeader<LCF::Electra>& pre, const RuntimeConfig& cfg);

// The header of data fork K from the one of the data fork before it.
template <LCF K>
LcHeader<K> upgradeHeader(const LcHeader<static_cast<LCF>(static_cast<uint8_t>(K) - 1)>& pre,
                          const RuntimeConfig& cfg) {
  // Resolved at compile time, so just the matching call is instantiated; the others would not
  // accept the type of `pre`.
  if constexpr (K == LCF::Capella) return upgrade_lc_header_to_capella(pre);
  else if constexpr (K == LCF::Deneb) return upgrade_lc_header_to_deneb(pre);
  else if constexpr (K == LCF::Electra) return upgrade_lc_header_to_electra(pre);
  else return upgrade_lc_header_to_gloas(pre, cfg);
}

// Relies on data forks being numbered without gaps. For Altair it gives None, which has no
// containers, so the upgrade templates start at Capella.
template <LCF K>
inline constexpr LCF prevLcDataFork = static_cast<LCF>(static_cast<uint8_t>(K) - 1);

template <LCF K>
LcUpdate<K> upgradeUpdate(const LcUpdate<prevLcDataFork<K>>& pre, const RuntimeConfig& cfg) {
  // Filled by assignment below, so a field added to the update container has to be added here as
  // well; nothing reports one left out.
  LcUpdate<K> out;
  out.attested_header = upgradeHeader<K>(pre.attested_header, cfg);
  out.next_sync_committee = pre.next_sync_committee;
  // The length is read from the destination field, so the same line serves steps where the branch
  // grows and steps where it keeps its length. The zero padding goes in front, where
  // is_valid_normalized_merkle_branch expects it.
  out.next_sync_committee_branch = normalize_merkle_branch<std::tuple_size_v<decltype(out.next_sync_committee_branch)>>(
      pre.next_sync_committee_branch);
  out.finalized_header = upgradeHeader<K>(pre.finalized_header, cfg);
  out.finality_branch = normalize_merkle_branch<std::tuple_size_v<decltype(out.finality_branch)>>(pre.finality_branch);
  out.sync_aggregate = pre.sync_aggregate;
  out.signature_slot = pre.signature_slot;
  return out;
}

// Same scheme as upgradeUpdate, without the sync committee and its branch.
template <LCF K>
LcFinalityUpdate<K> upgradeFinalityUpdate(const LcFinalityUpdate<prevLcDataFork<K>>& pre, const RuntimeConfig& cfg) {
  LcFinalityUpdate<K> out;
  out.attested_header = upgradeHeader<K>(pre.attested_header, cfg);
  out.finalized_header = upgradeHeader<K>(pre.finalized_header, cfg);
  out.finality_branch = normalize_merkle_branch<std::tuple_size_v<decltype(out.finality_branch)>>(pre.finality_branch);
  out.sync_aggregate = pre.sync_aggregate;
  out.signature_slot = pre.signature_slot;
  return out;
}

// With no finalized header and no Merkle branch beside the attested header, the header is the one
// part that changes its type.
template <LCF K>
LcOptimisticUpdate<K> upgradeOptimisticUpdate(const LcOptimisticUpdate<prevLcDataFork<K>>& pre,
                                              const RuntimeConfig& cfg) {
  LcOptimisticUpdate<K> out;
  out.attested_header = upgradeHeader<K>(pre.attested_header, cfg);
  out.sync_aggregate = pre.sync_aggregate;
  out.signature_slot = pre.signature_slot;
  return out;
}

template <LCF K>
LcStore<K> upgradeStore(const LcStore<prevLcDataFork<K>>& pre, const RuntimeConfig& cfg) {
  LcStore<K> out;
  out.finalized_header = upgradeHeader<K>(pre.finalized_header, cfg);
  out.current_sync_committee = pre.current_sync_committee;
  out.next_sync_committee = pre.next_sync_committee;
  // The held update must climb together with the store, because a store of data fork K holds an
  // update of data fork K.
  if (pre.best_valid_update) out.best_valid_update = upgradeUpdate<K>(*pre.best_valid_update, cfg);
  out.optimistic_header = upgradeHeader<K>(pre.optimistic_header, cfg);
  out.previous_max_active_participants = pre.previous_max_active_participants;
  out.current_max_active_participants = pre.current_max_active_participants;
  return out;
}

// The spec-named upgrade functions of the other object kinds.
#define SVP_LC_UPGRADE_ALIASES(fork, K)                                                          \
  inline LcUpdate<LCF::K> upgrade_lc_update_to_##fork(const LcUpdate<prevLcDataFork<LCF::K>>& p, \
                                                      const RuntimeConfig& cfg) {                \
    return upgradeUpdate<LCF::K>(p, cfg);                                                        \
  }                                                                                              \
  inline LcFinalityUpdate<LCF::K> upgrade_lc_finality_update_to_##fork(                          \
      const LcFinalityUpdate<prevLcDataFork<LCF::K>>& p, const RuntimeConfig& cfg) {             \
    return upgradeFinalityUpdate<LCF::K>(p, cfg);                                                \
  }                                                                                              \
  inline LcOptimisticUpdate<LCF::K> upgrade_lc_optimistic_update_to_##fork(                      \
      const LcOptimisticUpdate<prevLcDataFork<LCF::K>>& p, const RuntimeConfig& cfg) {           \
    return upgradeOptimisticUpdate<LCF::K>(p, cfg);                                              \
  }                                                                                              \
  inline LcStore<LCF::K> upgrade_lc_store_to_##fork(const LcStore<prevLcDataFork<LCF::K>>& p,    \
                                                    const RuntimeConfig& cfg) {                  \
    return upgradeStore<LCF::K>(p, cfg);                                                         \
  }
SVP_LC_UPGRADE_ALIASES(capella, Capella)
SVP_LC_UPGRADE_ALIASES(deneb, Deneb)
SVP_LC_UPGRADE_ALIASES(electra, Electra)
SVP_LC_UPGRADE_ALIASES(gloas, Gloas)
#undef SVP_LC_UPGRADE_ALIASES

namespace lc_detail {
// Maps a family tag to its upgrade template. The last branch is for stores; bootstraps have no
// upgrade here and are kept out by the constraint on migrateToDataFork.
template <class Family, LCF K>
auto upgradeOne(const typename Family::template T<prevLcDataFork<K>>& pre, const RuntimeConfig& cfg) {
  if constexpr (std::is_same_v<Family, ForkedLightClientHeaderFamily>) return upgradeHeader<K>(pre, cfg);
  else if constexpr (std::is_same_v<Family, ForkedLightClientUpdateFamily>) return upgradeUpdate<K>(pre, cfg);
  else if constexpr (std::is_same_v<Family, ForkedLightClientFinalityUpdateFamily>)
    return upgradeFinalityUpdate<K>(pre, cfg);
  else if constexpr (std::is_same_v<Family, ForkedLightClientOptimisticUpdateFamily>)
    return upgradeOptimisticUpdate<K>(pre, cfg);
  else return upgradeStore<K>(pre, cfg);
}

// Recurses down first and upgrades on the way back. For an Altair object and K = Deneb, the call
// for Capella runs first and upgrades Altair to Capella, then this level upgrades Capella to
// Deneb.
template <class Family, LCF K>
void climbTo(Forked<Family>& x, const RuntimeConfig& cfg) {
  if constexpr (K != LCF::Altair) {
    // Skipped when the object is already at the previous data fork, so an upgrade step is not run
    // twice.
    if (x.kind() < prevLcDataFork<K>) climbTo<Family, prevLcDataFork<K>>(x, cfg);
    if (x.kind() == prevLcDataFork<K>) {
      // The result must be complete before emplace, which destroys the very payload that data()
      // refers to here.
      auto next = upgradeOne<Family, K>(x.template data<prevLcDataFork<K>>(), cfg);
      x.template emplace<K>(std::move(next));
    }
  } else {
    // The bottom of the ladder: a None object becomes an empty Altair one, which the levels above
    // then upgrade like a real one.
    if (x.kind() == LCF::None) x.template emplace<LCF::Altair>();
  }
}
}  // namespace lc_detail

// Brings x to data fork `newKind` in place: an older object climbs one data
// fork at a time; a newer one becomes the empty object of `newKind`.
template <class Family>
requires(!std::is_same_v<Family, ForkedLightClientBootstrapFamily>) void migrateToDataFork(Forked<Family>& x,
                                                                                           LCF newKind,
                                                                                           const RuntimeConfig& cfg) {
  // None is no migration target; reset() is the way to drop the payload.
  SVP_ASSERT(newKind != LCF::None, "migrateToDataFork: target data fork None");
  if (x.kind() == newKind) return;
  // There is no downgrade, so the content is lost: a Gloas object migrated to Deneb ends as a
  // value-initialised Deneb payload. Callers that still need the data must keep a copy.
  if (x.kind() > newKind) {
    withLcDataFork(newKind, [&](auto k) { x.template emplace<decltype(k)::value>(); });
  } else {
    // The target is a runtime value but climbTo needs it as a template argument, hence the
    // dispatch.
    withLcDataFork(newKind, [&](auto k) { lc_detail::climbTo<Family, decltype(k)::value>(x, cfg); });
  }
  SVP_ASSERT(x.kind() == newKind, "migrateToDataFork: data fork not reached");
}

// The copying form: x stays as it was, at the cost of one full payload copy even if the kinds
// already match.
template <class Family>
Forked<Family> migratingToDataFork(const Forked<Family>& x, LCF newKind, const RuntimeConfig& cfg) {
  Forked<Family> copy = x;
  migrateToDataFork(copy, newKind, cfg);
  return copy;
}

}  // namespace beacon_chain

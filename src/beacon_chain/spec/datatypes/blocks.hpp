/*
 * Builds the signed block type of each fork from its body type and maps a ConsensusFork value to
 * that type. The phase0 to deneb, gloas and heze blocks are instances of two templates, while
 * electra brings its own structs and fulu reuses them. BlockOf gives the type for a fork known at
 * compile time. withConsensusFork turns a runtime fork into such a constant, so that a generic
 * callable can name BlockOf inside its body.
 */
#pragma once
// The stored (trusted) signed block of every fork, and the fork of each.
// phase0 and altair bodies are defined here; the later bodies live with
// their forks. Electra and fulu share one block type.

#include "beacon_chain/spec/datatypes/consensus_fork.hpp"
#include "beacon_chain/spec/datatypes/heze.hpp"

namespace beacon_chain {

// In SSZ form the body is of variable size and is reached by an offset, so it starts at byte 84: 8
// + 8 + 32 + 32 for the fields before it and 4 for the offset itself.
template <class Body>
struct TrustedBeaconBlockOf {
  static constexpr std::string_view typeName = "TrustedBeaconBlock";
  Slot slot = 0;
  uint64_t proposer_index = 0;
  Eth2Digest parent_root;
  Eth2Digest state_root;
  Body body;
  bool operator==(const TrustedBeaconBlockOf&) const = default;
};
// Written as an overload because the type is a template. The pointer parameter has no name and is
// never read; it just selects the overload by type.
template <class B>
constexpr auto recordFields(const TrustedBeaconBlockOf<B>*) {
  using T = TrustedBeaconBlockOf<B>;
  using serialization::field;
  return std::make_tuple(field("slot", &T::slot), field("proposer_index", &T::proposer_index),
                         field("parent_root", &T::parent_root), field("state_root", &T::state_root),
                         field("body", &T::body));
}

// `root` is kept beside the block and is not part of its SSZ form.
template <class Body>
struct TrustedSignedBeaconBlockOf {
  static constexpr std::string_view typeName = "TrustedSignedBeaconBlock";
  TrustedBeaconBlockOf<Body> message;
  TrustedSig signature;
  // Default equality does compare this member, so two blocks with the same message and signature
  // differ if one of them has not had its root filled in.
  Eth2Digest root;
  bool operator==(const TrustedSignedBeaconBlockOf&) const = default;
};
template <class B>
constexpr auto recordFields(const TrustedSignedBeaconBlockOf<B>*) {
  using T = TrustedSignedBeaconBlockOf<B>;
  using serialization::field;
  // The message is of variable size and the signature is 96 bytes, so the message starts at byte 4
  // + 96 = 100, and its slot takes bytes 100 to 107.
  return std::make_tuple(field("message", &T::message), field("signature", &T::signature));
}

namespace phase0 {
#define SVP_PHASE0_BODY_MEMBERS                                                                       \
  TrustedSig randao_reveal;                                                                           \
  Eth1Data eth1_data;                                                                                 \
  Eth2Digest graffiti;                                                                                \
  List<TrustedProposerSlashing, 16, "List[base.TrustedProposerSlashing, 16'i64]"> proposer_slashings; \
  bellatrix::AttesterSlashings attester_slashings;                                                    \
  bellatrix::Attestations attestations;                                                               \
  List<Deposit, 16, "List[base.Deposit, 16'i64]"> deposits;                                           \
  List<TrustedSignedVoluntaryExit, 16, "List[base.TrustedSignedVoluntaryExit, 16'i64]"> voluntary_exits;
// Same names and order as the bellatrix body head, but ending before sync_aggregate, which phase0
// lacks and altair adds by hand.
#define SVP_PHASE0_BODY_FIELDS(T)                                                                                \
  field("randao_reveal", &T::randao_reveal), field("eth1_data", &T::eth1_data), field("graffiti", &T::graffiti), \
      field("proposer_slashings", &T::proposer_slashings), field("attester_slashings", &T::attester_slashings),  \
      field("attestations", &T::attestations), field("deposits", &T::deposits),                                  \
      field("voluntary_exits", &T::voluntary_exits)
// Eight fields fill a hash tree of exactly 8 leaves, depth 3.
struct TrustedBeaconBlockBody {
  static constexpr std::string_view typeName = "TrustedBeaconBlockBody";
  SVP_PHASE0_BODY_MEMBERS
  bool operator==(const TrustedBeaconBlockBody&) const = default;
};
SVP_RECORD(TrustedBeaconBlockBody, SVP_PHASE0_BODY_FIELDS(TrustedBeaconBlockBody));
using TrustedSignedBeaconBlock = TrustedSignedBeaconBlockOf<TrustedBeaconBlockBody>;
}  // namespace phase0

namespace altair {
// The ninth field, sync_aggregate, takes the tree to 16 leaves, so proofs into an altair body are
// one step longer than into a phase0 body.
struct TrustedBeaconBlockBody {
  static constexpr std::string_view typeName = "TrustedBeaconBlockBody";
  SVP_PHASE0_BODY_MEMBERS
  TrustedSyncAggregate sync_aggregate;
  bool operator==(const TrustedBeaconBlockBody&) const = default;
};
SVP_RECORD(TrustedBeaconBlockBody, SVP_PHASE0_BODY_FIELDS(TrustedBeaconBlockBody),
           field("sync_aggregate", &TrustedBeaconBlockBody::sync_aggregate));
using TrustedSignedBeaconBlock = TrustedSignedBeaconBlockOf<TrustedBeaconBlockBody>;
}  // namespace altair
#undef SVP_PHASE0_BODY_MEMBERS
#undef SVP_PHASE0_BODY_FIELDS

namespace bellatrix {
using TrustedSignedBeaconBlock = TrustedSignedBeaconBlockOf<TrustedBeaconBlockBody>;
}
namespace capella {
using TrustedSignedBeaconBlock = TrustedSignedBeaconBlockOf<TrustedBeaconBlockBody>;
}
namespace deneb {
using TrustedSignedBeaconBlock = TrustedSignedBeaconBlockOf<TrustedBeaconBlockBody>;
}
namespace gloas {
using TrustedSignedBeaconBlock = TrustedSignedBeaconBlockOf<TrustedBeaconBlockBody>;
}
namespace heze {
using TrustedSignedBeaconBlock = TrustedSignedBeaconBlockOf<TrustedBeaconBlockBody>;
}

// The block type of a fork.
template <ConsensusFork F>
struct BlockOfFork;
// The primary template is declared without a body, so BlockOf of a fork that has no line below
// fails to compile instead of picking a wrong type.
#define SVP_BLOCK_FORK(ns)                     \
  template <>                                  \
  struct BlockOfFork<ConsensusFork::ns> {      \
    using type = ns::TrustedSignedBeaconBlock; \
  };
// The fulu line resolves to electra's struct. Overloads on the block type therefore can't tell the
// two forks apart; code that must do so needs the fork constant.
SVP_BLOCK_FORK(phase0)
SVP_BLOCK_FORK(altair)
SVP_BLOCK_FORK(bellatrix)
SVP_BLOCK_FORK(capella)
SVP_BLOCK_FORK(deneb)
SVP_BLOCK_FORK(electra)
SVP_BLOCK_FORK(fulu)
SVP_BLOCK_FORK(gloas)
SVP_BLOCK_FORK(heze)
#undef SVP_BLOCK_FORK
template <ConsensusFork F>
using BlockOf = typename BlockOfFork<F>::type;

// Calls f(std::integral_constant<ConsensusFork, F>{}) for the fork `f`.
template <class Fn>
decltype(auto) withConsensusFork(ConsensusFork f, Fn&& fn) {
  using enum ConsensusFork;
  // Each branch instantiates `fn`, so its body must compile for all nine forks and give the same
  // return type for each, as decltype(auto) deduces a single one. `fn` is called once.
  switch (f) {
    case phase0: return fn(std::integral_constant<ConsensusFork, phase0>{});
    case altair: return fn(std::integral_constant<ConsensusFork, altair>{});
    case bellatrix: return fn(std::integral_constant<ConsensusFork, bellatrix>{});
    case capella: return fn(std::integral_constant<ConsensusFork, capella>{});
    case deneb: return fn(std::integral_constant<ConsensusFork, deneb>{});
    case electra: return fn(std::integral_constant<ConsensusFork, electra>{});
    case fulu: return fn(std::integral_constant<ConsensusFork, fulu>{});
    case gloas: return fn(std::integral_constant<ConsensusFork, gloas>{});
    // Leaves the switch for the return below, which gives the function a return on every path. A
    // value outside the enumerators lands there too and is handled as heze.
    case heze: break;
  }
  return fn(std::integral_constant<ConsensusFork, heze>{});
}

}  // namespace beacon_chain

// Decoded, encoded and hashed through one copy each (datatypes/ssz_entries_*.cpp).
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::phase0::TrustedBeaconBlockBody);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::altair::TrustedBeaconBlockBody);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::phase0::TrustedSignedBeaconBlock);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::altair::TrustedSignedBeaconBlock);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::bellatrix::TrustedSignedBeaconBlock);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::capella::TrustedSignedBeaconBlock);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::deneb::TrustedSignedBeaconBlock);
// Covers fulu as well, since its block is this same type.
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::electra::TrustedSignedBeaconBlock);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::gloas::TrustedSignedBeaconBlock);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::heze::TrustedSignedBeaconBlock);

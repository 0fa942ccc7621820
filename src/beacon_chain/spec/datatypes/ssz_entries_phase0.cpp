// The SSZ entries of the phase0, altair and bellatrix states, bodies and blocks (see
// ssz_serialization/entries.hpp), compiled once for the whole program.

#include "beacon_chain/spec/datatypes/blocks.hpp"
#include "ssz_serialization/batch_roots.hpp"
#include "ssz_serialization/entries.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::phase0::BeaconState);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::phase0::TrustedBeaconBlockBody);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::phase0::TrustedSignedBeaconBlock);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::altair::BeaconState);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::altair::TrustedBeaconBlockBody);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::altair::TrustedSignedBeaconBlock);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::bellatrix::BeaconState);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::bellatrix::TrustedBeaconBlockBody);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::bellatrix::TrustedSignedBeaconBlock);

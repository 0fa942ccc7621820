// The SSZ entries of the capella and deneb states, bodies and blocks (see
// ssz_serialization/entries.hpp), compiled once for the whole program.

#include "beacon_chain/spec/datatypes/blocks.hpp"
#include "ssz_serialization/batch_roots.hpp"
#include "ssz_serialization/entries.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::capella::BeaconState);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::capella::TrustedBeaconBlockBody);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::capella::TrustedSignedBeaconBlock);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::deneb::BeaconState);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::deneb::TrustedBeaconBlockBody);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::deneb::TrustedSignedBeaconBlock);

// The SSZ entries of the gloas states, bodies and blocks (see
// ssz_serialization/entries.hpp), compiled once for the whole program.

#include "beacon_chain/spec/datatypes/blocks.hpp"
#include "ssz_serialization/batch_roots.hpp"
#include "ssz_serialization/entries.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::gloas::BeaconState);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::gloas::GloasBeaconStateNoImmutableValidators);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::gloas::TrustedBeaconBlockBody);
SVP_SSZ_INSTANTIATE_ENTRIES(beacon_chain::gloas::TrustedSignedBeaconBlock);

// Fuzzes the LightClientOptimisticUpdate decoders of every light-client fork.
#include "ssz_lc_common.hpp"

SVP_SSZ_FUZZ_KIND(LightClientOptimisticUpdate)

// Light-client branches of the altair and bellatrix states.
#include "beacon_chain/consensus_object_pools/blockchain_dag_light_client_branches_body.hpp"

namespace beacon_chain::lc_state_branches {

SVP_LC_STATE_BRANCHES(altair, Altair)
SVP_LC_STATE_BRANCHES(bellatrix, Altair)

}  // namespace beacon_chain::lc_state_branches

// Light-client branches of the gloas and heze states.
#include "beacon_chain/consensus_object_pools/blockchain_dag_light_client_branches_body.hpp"

namespace beacon_chain::lc_state_branches {

SVP_LC_STATE_BRANCHES(gloas, Gloas)
SVP_LC_STATE_BRANCHES(heze, Gloas)

}  // namespace beacon_chain::lc_state_branches

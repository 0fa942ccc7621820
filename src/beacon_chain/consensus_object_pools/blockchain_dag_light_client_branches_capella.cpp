// Light-client branches of the capella and deneb states.
#include "beacon_chain/consensus_object_pools/blockchain_dag_light_client_branches_body.hpp"

namespace beacon_chain::lc_state_branches {

SVP_LC_STATE_BRANCHES(capella, Capella)
SVP_LC_STATE_BRANCHES(deneb, Deneb)

}  // namespace beacon_chain::lc_state_branches

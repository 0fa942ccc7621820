// Light-client branches of the electra and fulu states.
#include "beacon_chain/consensus_object_pools/blockchain_dag_light_client_branches_body.hpp"

namespace beacon_chain::lc_state_branches {

SVP_LC_STATE_BRANCHES(electra, Electra)
SVP_LC_STATE_BRANCHES(fulu, Electra)

}  // namespace beacon_chain::lc_state_branches

#pragma once
// Memory, storage and transient-storage handlers, and the jump-target check.
// SSTORE has one variant per metering regime; the net-metering ones share
// one core.

#include "execution_chain/evm/types/types.hpp"

namespace execution_chain::oph_memory {

EvmResultVoid mloadOp(Computation& c);
EvmResultVoid mstoreOp(Computation& c);
EvmResultVoid mstore8Op(Computation& c);
EvmResultVoid msizeOp(Computation& c);
EvmResultVoid mCopyOp(Computation& c);
EvmResultVoid sloadOp(Computation& c);
EvmResultVoid sloadEIP2929Op(Computation& c);
EvmResultVoid sstoreOp(Computation& c);
EvmResultVoid sstoreEIP1283Op(Computation& c);
EvmResultVoid sstoreEIP2200Op(Computation& c);
EvmResultVoid sstoreEIP2929Op(Computation& c);
EvmResultVoid sstoreEIP8038Op(Computation& c);
EvmResultVoid tloadOp(Computation& c);
EvmResultVoid tstoreOp(Computation& c);

EvmResultVoid sstoreNetGasMeteringImpl(Computation& c, const UInt256& slot, const UInt256& newValue, GasInt coldAccess);
EvmResultVoid sstore8038Impl(Computation& c, const UInt256& slot, const UInt256& newValue, GasInt coldAccess);
// Sets pc to `target` when it is a JUMPDEST of the running code.
EvmResultVoid jumpImpl(Computation& c, const UInt256& target);

}  // namespace execution_chain::oph_memory

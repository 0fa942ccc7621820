#pragma once
// Environment and block-data handlers: facts about the frame, the
// transaction, the block and other accounts, and the copies of input data,
// code and return data into memory. The account reads come without access
// costs (before Berlin), with EIP-2929 warm/cold costs, and with the
// Amsterdam EXTCODESIZE/EXTCODECOPY costs.

#include "execution_chain/evm/types/types.hpp"

namespace execution_chain::oph_envinfo {

EvmResultVoid addressOp(Computation& c);
EvmResultVoid balanceOp(Computation& c);
EvmResultVoid balanceEIP2929Op(Computation& c);
EvmResultVoid originOp(Computation& c);
EvmResultVoid callDataLoadOp(Computation& c);
EvmResultVoid callDataCopyOp(Computation& c);
EvmResultVoid codeSizeOp(Computation& c);
EvmResultVoid codeCopyOp(Computation& c);
EvmResultVoid gasPriceOp(Computation& c);
EvmResultVoid extCodeSizeOp(Computation& c);
EvmResultVoid extCodeSizeEIP2929Op(Computation& c);
EvmResultVoid extCodeSizeEIP8038Op(Computation& c);
EvmResultVoid extCodeCopyOp(Computation& c);
EvmResultVoid extCodeCopyEIP2929Op(Computation& c);
EvmResultVoid extCodeCopyEIP8038Op(Computation& c);
EvmResultVoid returnDataSizeOp(Computation& c);
EvmResultVoid returnDataCopyOp(Computation& c);
EvmResultVoid extCodeHashOp(Computation& c);
EvmResultVoid extCodeHashEIP2929Op(Computation& c);

}  // namespace execution_chain::oph_envinfo

namespace execution_chain::oph_blockdata {

EvmResultVoid blockhashOp(Computation& c);
EvmResultVoid coinBaseOp(Computation& c);
EvmResultVoid timestampOp(Computation& c);
EvmResultVoid blocknumberOp(Computation& c);
EvmResultVoid difficultyOp(Computation& c);
EvmResultVoid gasLimitOp(Computation& c);
EvmResultVoid chainIdOp(Computation& c);
EvmResultVoid selfBalanceOp(Computation& c);
EvmResultVoid baseFeeOp(Computation& c);
EvmResultVoid blobHashOp(Computation& c);
EvmResultVoid blobBaseFeeOp(Computation& c);
EvmResultVoid slotNumOp(Computation& c);

}  // namespace execution_chain::oph_blockdata

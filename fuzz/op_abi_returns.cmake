svp_fuzz(op_abi_returns SOURCES op_abi_returns.cpp DEPS verified_proxy_op)

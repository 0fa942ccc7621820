svp_fuzz(jrpc_messages SOURCES jrpc_messages.cpp DEPS json_rpc_sys)

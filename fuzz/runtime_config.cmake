svp_fuzz(runtime_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_config.cpp DEPS beacon_chain)

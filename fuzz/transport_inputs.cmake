svp_fuzz(transport_inputs SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_inputs.cpp DEPS orvane)

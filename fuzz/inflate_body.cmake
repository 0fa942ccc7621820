svp_fuzz(inflate_body SOURCES ${CMAKE_CURRENT_LIST_DIR}/inflate_body.cpp DEPS orvane)

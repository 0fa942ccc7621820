svp_fuzz(http_head SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_head.cpp DEPS vesmar)

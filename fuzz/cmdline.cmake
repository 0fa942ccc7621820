svp_fuzz(cmdline SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdline.cpp DEPS verified_proxy)

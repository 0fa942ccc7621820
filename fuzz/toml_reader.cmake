svp_fuzz(toml_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/toml_reader.cpp DEPS verified_proxy)

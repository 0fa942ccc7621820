svp_fuzz(rest_lc_json SOURCES rest_lc_json.cpp DEPS beacon_chain)

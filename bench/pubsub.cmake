svp_bench(pubsub_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pubsub_bench.cpp DEPS zeze2r beacon_chain_networking snappy hashes metrics)

svp_fuzz(snappy_block SOURCES snappy_block.cpp DEPS snappy)

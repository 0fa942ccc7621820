svp_fuzz(snappy_framed SOURCES snappy_framed.cpp DEPS snappy)

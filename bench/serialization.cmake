# Reference libraries are oracles of the benchmark only.
find_library(SVP_BENCH_LIBSNAPPY NAMES libsnappy.so snappy)
find_library(SVP_BENCH_LIBSIMDJSON NAMES simdjson)
if(SVP_BENCH_LIBSNAPPY AND SVP_BENCH_LIBSIMDJSON)
  svp_bench(serialization_bench SOURCES serialization_bench.cpp
            DEPS json_serialization snappy ${SVP_BENCH_LIBSNAPPY} ${SVP_BENCH_LIBSIMDJSON})
endif()

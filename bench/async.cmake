svp_bench(async_bench SOURCES async_bench.cpp DEPS orvane)

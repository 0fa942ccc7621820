svp_bench(log_bench SOURCES log_bench.cpp DEPS strelko metrics)

svp_fuzz(engine_proofs SOURCES engine_proofs.cpp DEPS verified_proxy_proofs)

svp_fuzz(vertex_blob SOURCES vertex_blob.cpp DEPS execution_chain)

svp_fuzz(answer_text SOURCES answer_text.cpp DEPS json_rpc)

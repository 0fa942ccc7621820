svp_fuzz(json_skip SOURCES json_skip.cpp DEPS json_serialization)

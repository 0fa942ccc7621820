svp_fuzz(json_reader SOURCES json_reader.cpp DEPS json_serialization)

# The decoders and the consensus base they use, without the asynchronous
# runtime (which clang 14 cannot build).
svp_fuzz(rest_lc_ssz_object SOURCES ${CMAKE_CURRENT_LIST_DIR}/rest_lc_ssz_object.cpp
  ${PROJECT_SOURCE_DIR}/src/beacon_chain/spec/eth2_apis/rest_light_client_bodies.cpp
  ${PROJECT_SOURCE_DIR}/src/beacon_chain/spec/forks.cpp ${PROJECT_SOURCE_DIR}/src/beacon_chain/spec/presets.cpp ${PROJECT_SOURCE_DIR}/src/beacon_chain/spec/forks_light_client.cpp ${PROJECT_SOURCE_DIR}/src/beacon_chain/spec/crypto.cpp ${PROJECT_SOURCE_DIR}/src/beacon_chain/spec/datatypes/base.cpp ${PROJECT_SOURCE_DIR}/src/beacon_chain/spec/helpers.cpp ${PROJECT_SOURCE_DIR}/src/beacon_chain/networking/network_metadata.cpp
  DEPS strelko ssz_serialization serialization json_serialization streams curves hashes uint256 utils results)

# Key availability and lookup: key references, finding keys on the HSMs, the availability rule,
# masked keys and synchronising keys to the cluster.
target_sources(provider_orvo PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_management/key_reference.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_management/key_lookup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_management/masked_object.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_management/masked_key.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_management/key_utility.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_info.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_management/synchronize_cluster.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_management/ec_point_multiplication.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/rsa/rsa_sign.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/rsa/rsa_verify.cpp)

kestrion_test(provider_orvo_key_reference_tests PCH
  LABELS unit
  SOURCES tests/key_management/key_reference_test.cpp tests/key_management/find_merge_test.cpp
    tests/key_management/masked_key_test.cpp
  DEPS provider_orvo)

kestrion_test(provider_orvo_key_availability_sim_tests PCH
  LABELS sim
  SOURCES tests/key_management/key_availability_sim_test.cpp
  DEPS provider_orvo
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_KEY_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/key-sim")
if(TARGET provider_orvo_key_availability_sim_tests)
  add_dependencies(provider_orvo_key_availability_sim_tests kestrion-hsm-sim)
endif()
# ECDSA, EdDSA, ML-DSA, AES (CTR, GCM, ECB), CMAC and HMAC on the session.
target_sources(provider_orvo PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/ec/ecdsa.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/ec/eddsa.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/mldsa/mldsa.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/aes_ctr/aes_ctr.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/aes_ecb/aes_ecb.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/aes_gcm/aes_gcm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/cmac/cmac.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/hmac/hmac.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/attribute/get_attributes.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/attribute/get_attribute.cpp)

# Key generation, import and the rules of key templates.
target_sources(provider_orvo PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_management/operation_mode.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_management/key_material.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_management/key_creation.cpp)

kestrion_test(provider_orvo_key_creation_tests PCH
  LABELS unit
  SOURCES tests/key_management/key_creation_test.cpp
  DEPS provider_orvo)

kestrion_test(provider_orvo_key_creation_sim_tests PCH
  LABELS sim
  SOURCES tests/key_management/key_creation_sim_test.cpp
  DEPS provider_orvo
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_KEY_CREATION_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/key-creation-sim")
if(TARGET provider_orvo_key_creation_sim_tests)
  add_dependencies(provider_orvo_key_creation_sim_tests kestrion-hsm-sim)
endif()

# A key pair made through the session, then used by the openssl command line through the module.
add_executable(kestrion-session-keygen tests/key_management/session_keygen.cpp)
target_link_libraries(kestrion-session-keygen PRIVATE provider_orvo)
if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  add_test(NAME provider_orvo_session_keygen_e2e
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/key_management/session_keygen_e2e_test.sh
                   $<TARGET_FILE:kestrion_openssl_provider> $<TARGET_FILE:kestrion-session-keygen>)
  set_tests_properties(provider_orvo_session_keygen_e2e PROPERTIES LABELS "e2e;sim;system_hosts"
    FIXTURES_REQUIRED hsm_sim_cluster
    ENVIRONMENT "KESTRION_SIM_DIR=${CMAKE_BINARY_DIR}/hsm-sim-cluster;KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>")
endif()

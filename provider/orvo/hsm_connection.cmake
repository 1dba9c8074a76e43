# Tests of the HSM connection, included from CMakeLists.txt.
kestrion_test(provider_orvo_unit_tests PCH
  LABELS unit
  SOURCES tests/errors_metrics_test.cpp
    tests/key_mitigation_test.cpp
  DEPS provider_orvo_hsm_connection)

# Against a private simulated cluster of its own (it injects faults).
kestrion_test(provider_orvo_hsm_connection_sim_tests PCH
  LABELS sim
  SOURCES tests/hsm_connection_sim_test.cpp
  DEPS provider_orvo_hsm_connection
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_CONN_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/hsm-connection-sim")
if(TARGET provider_orvo_hsm_connection_sim_tests)
  add_dependencies(provider_orvo_hsm_connection_sim_tests kestrion-hsm-sim)
endif()

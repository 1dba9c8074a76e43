# The session's view of the cluster pool, included from CMakeLists.txt.
target_sources(provider_orvo PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/wire/pool_session_cluster.cpp)

kestrion_test(provider_orvo_wire_sim_tests PCH
  LABELS sim
  SOURCES tests/wire/pool_login_sim_test.cpp
  DEPS provider_orvo
  FIXTURES hsm_sim_cluster
  ENVIRONMENT
    "KESTRION_SIM_DIR=${CMAKE_BINARY_DIR}/hsm-sim-cluster"
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>")

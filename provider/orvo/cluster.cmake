# The cluster connection pool of the orvo provider, included from CMakeLists.txt.
target_sources(provider_orvo PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cluster/cluster_info.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cluster/load_balancer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cluster/connection_pool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cluster/config_utils.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cluster/rirazu_connection.cpp)
target_link_libraries(provider_orvo PUBLIC qelvo_ext_marshaling)

kestrion_test(provider_orvo_cluster_tests PCH
  LABELS sim
  SOURCES tests/cluster/cluster_unit_test.cpp tests/cluster/cluster_sim_test.cpp
  DEPS provider_orvo
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_CLUSTER_TEST_DIR=${CMAKE_CURRENT_BINARY_DIR}/cluster-test-sim")
if(TARGET provider_orvo_cluster_tests)
  add_dependencies(provider_orvo_cluster_tests kestrion-hsm-sim)
endif()

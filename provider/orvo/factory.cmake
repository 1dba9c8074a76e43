# The cluster factory, included from CMakeLists.txt.
target_sources(provider_orvo PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/factory/factory.cpp)

kestrion_test(provider_orvo_factory_tests PCH
  LABELS unit
  SOURCES tests/factory/factory_unit_test.cpp
  DEPS provider_orvo OpenSSL::Crypto)

kestrion_test(provider_orvo_factory_sim_tests PCH
  LABELS sim
  SOURCES tests/factory/factory_sim_test.cpp
  DEPS provider_orvo
  FIXTURES hsm_sim_cluster
  ENVIRONMENT
    "KESTRION_SIM_DIR=${CMAKE_BINARY_DIR}/hsm-sim-cluster"
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>")
if(TARGET provider_orvo_factory_sim_tests)
  add_dependencies(provider_orvo_factory_sim_tests kestrion-hsm-sim)
endif()

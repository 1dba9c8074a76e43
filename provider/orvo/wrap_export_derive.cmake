# Key wrapping and unwrapping, key export and key derivation on the session.
target_sources(provider_orvo PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/wrap/wrap_key.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/unwrap/unwrap_key.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_export/key_export.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/derive/derive_key.cpp)

kestrion_test(provider_orvo_wrap_export_derive_sim_tests PCH
  LABELS sim
  SOURCES tests/key_management/wrap_export_derive_sim_test.cpp
  DEPS provider_orvo
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_WRAP_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/wrap-sim")
if(TARGET provider_orvo_wrap_export_derive_sim_tests)
  add_dependencies(provider_orvo_wrap_export_derive_sim_tests kestrion-hsm-sim)
endif()

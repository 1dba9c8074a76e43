# The session core, login and user management.
target_sources(provider_orvo PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/utils.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/user_management.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/core_session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/digest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/hsm_connection_adapter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/quorum/steps.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/quorum/operations.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/policy/policy.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/mtls/mtls.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/server_key_cache.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/masked_user.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_mitigation.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_type_checks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/validate_key_for_sign_verify.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/validate_key_for_encrypt_decrypt.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_services.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/attribute/attribute_services.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/certificate_operations.cpp)
target_link_libraries(provider_orvo PUBLIC cert_store_marshaling)

kestrion_test(provider_orvo_session_tests PCH
  LABELS unit
  SOURCES tests/session/session_test.cpp tests/session/core_session_test.cpp
          tests/session/attribute_forms_test.cpp
          tests/session/validate_key_test.cpp tests/session/request_bytes_test.cpp
  DEPS provider_orvo)

kestrion_test(provider_orvo_session_sim_tests PCH
  LABELS sim
  SOURCES tests/session/session_sim_test.cpp
  DEPS provider_orvo
  FIXTURES hsm_sim_cluster
  ENVIRONMENT
    "KESTRION_SIM_DIR=${CMAKE_BINARY_DIR}/hsm-sim-cluster"
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_SESSION_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/session-sim")
if(TARGET provider_orvo_session_sim_tests)
  add_dependencies(provider_orvo_session_sim_tests kestrion-hsm-sim)
endif()

kestrion_test(provider_orvo_key_upkeep_sim_tests PCH
  LABELS sim
  SOURCES tests/session/key_upkeep_sim_test.cpp
  DEPS provider_orvo
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_KEY_UPKEEP_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/key-upkeep-sim")
if(TARGET provider_orvo_key_upkeep_sim_tests)
  add_dependencies(provider_orvo_key_upkeep_sim_tests kestrion-hsm-sim)
endif()

kestrion_test(provider_orvo_quorum_tests PCH
  LABELS unit
  SOURCES tests/session/quorum_test.cpp tests/session/mtls_policy_test.cpp
  DEPS provider_orvo)

kestrion_test(provider_orvo_quorum_sim_tests PCH
  LABELS sim
  SOURCES tests/session/quorum_sim_test.cpp
  DEPS provider_orvo
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_QUORUM_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/quorum-sim")
if(TARGET provider_orvo_quorum_sim_tests)
  add_dependencies(provider_orvo_quorum_sim_tests kestrion-hsm-sim)
endif()

kestrion_test(provider_orvo_mtls_policy_sim_tests PCH
  LABELS sim
  SOURCES tests/session/mtls_policy_sim_test.cpp
  DEPS provider_orvo
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_MTLS_POLICY_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/mtls-policy-sim")
if(TARGET provider_orvo_mtls_policy_sim_tests)
  add_dependencies(provider_orvo_mtls_policy_sim_tests kestrion-hsm-sim)
endif()

# libsodium is the independent Ed25519ph oracle of the EC tests.
if(NOT TARGET PkgConfig::SODIUM)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
endif()
kestrion_test(provider_orvo_ec_sim_tests PCH
  LABELS sim
  SOURCES tests/session/ec_sim_test.cpp
  DEPS provider_orvo PkgConfig::SODIUM
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_EC_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/ec-sim")
if(TARGET provider_orvo_ec_sim_tests)
  add_dependencies(provider_orvo_ec_sim_tests kestrion-hsm-sim)
endif()

kestrion_test(provider_orvo_rsa_sim_tests PCH
  LABELS sim
  SOURCES tests/session/rsa_sim_test.cpp
  DEPS provider_orvo
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_RSA_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/rsa-sim")
if(TARGET provider_orvo_rsa_sim_tests)
  add_dependencies(provider_orvo_rsa_sim_tests kestrion-hsm-sim)
endif()

kestrion_test(provider_orvo_key_check_sim_tests PCH
  LABELS sim
  SOURCES tests/session/key_check_sim_test.cpp
  DEPS provider_orvo
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_KEY_CHECK_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/key-check-sim")
if(TARGET provider_orvo_key_check_sim_tests)
  add_dependencies(provider_orvo_key_check_sim_tests kestrion-hsm-sim)
endif()

kestrion_test(provider_orvo_key_request_sim_tests PCH
  LABELS sim
  SOURCES tests/session/key_request_sim_test.cpp
  DEPS provider_orvo
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_KEY_REQUEST_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/key-request-sim")
if(TARGET provider_orvo_key_request_sim_tests)
  add_dependencies(provider_orvo_key_request_sim_tests kestrion-hsm-sim)
endif()

kestrion_test(provider_orvo_object_services_sim_tests PCH
  LABELS sim
  SOURCES tests/session/object_services_sim_test.cpp
  DEPS provider_orvo
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_OBJECT_SERVICES_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/object-services-sim")
if(TARGET provider_orvo_object_services_sim_tests)
  add_dependencies(provider_orvo_object_services_sim_tests kestrion-hsm-sim)
endif()

kestrion_test(provider_orvo_symmetric_stream_sim_tests PCH
  LABELS sim
  SOURCES tests/session/symmetric_stream_sim_test.cpp
  DEPS provider_orvo
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_SYMMETRIC_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/symmetric-sim")
if(TARGET provider_orvo_symmetric_stream_sim_tests)
  add_dependencies(provider_orvo_symmetric_stream_sim_tests kestrion-hsm-sim)
endif()

kestrion_test(provider_orvo_block_cipher_sim_tests PCH
  LABELS sim
  SOURCES tests/session/block_cipher_sim_test.cpp
  DEPS provider_orvo
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_BLOCK_CIPHER_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/block-cipher-sim")
if(TARGET provider_orvo_block_cipher_sim_tests)
  add_dependencies(provider_orvo_block_cipher_sim_tests kestrion-hsm-sim)
endif()

kestrion_test(provider_orvo_rsa_encrypt_sim_tests PCH
  LABELS sim
  SOURCES tests/session/rsa_encrypt_sim_test.cpp
  DEPS provider_orvo
  ENVIRONMENT
    "KESTRION_HSM_SIM=$<TARGET_FILE:kestrion-hsm-sim>"
    "KESTRION_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "KESTRION_RSA_ENCRYPT_SIM_DIR=${CMAKE_CURRENT_BINARY_DIR}/rsa-encrypt-sim")
if(TARGET provider_orvo_rsa_encrypt_sim_tests)
  add_dependencies(provider_orvo_rsa_encrypt_sim_tests kestrion-hsm-sim)
endif()

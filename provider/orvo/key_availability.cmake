# Key availability and lookup: key references, finding keys on the HSMs, the availability rule.
target_sources(provider_orvo PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_management/key_reference.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/key_management/key_lookup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/rsa/rsa_sign.cpp)

kestrion_test(provider_orvo_key_reference_tests PCH
  LABELS unit
  SOURCES tests/key_management/key_reference_test.cpp
  DEPS provider_orvo)

# ECDSA and EdDSA on the session.
target_sources(provider_orvo PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/ec/ecdsa.cpp)

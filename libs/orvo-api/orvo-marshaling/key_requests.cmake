# Key request families: attributes, templates, search, key objects, generation, import, export,
# wrap and unwrap, derivation, server key cache and persistent-key messages, masked objects,
# random bytes and key hashes.
target_sources(orvo_marshaling PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/key_mgmt/server_key_cache.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/key_mgmt/persistent_key_mitigation.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/object_extraction/object_extraction.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/insert_masked_object/insert_masked_object.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/generate_random/generate_random.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/get_single_key_hash/get_single_key_hash.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/attribute/attribute_values.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/attribute/get_attribute.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/attribute/set_attribute.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/attribute/get_all_attributes.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/find/find_objects.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/find/find_all_keys.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/key_mgmt/key_object.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/export_public_key/export_public_key.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/key_mgmt/request_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/key_mgmt/key_generation.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/key_mgmt/pkcs5_padding.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/wrap_key/wrap_key.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/key_mgmt/import/import.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/key_mgmt/export/private_key_export.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/aes_gcm_wrap_unwrap/aes_gcm_wrap_unwrap.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/key_mgmt/derive/derive.cpp)

kestrion_test(orvo_marshaling_key_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/key_mgmt/server_messages_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/key_mgmt/masked_object_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/key_mgmt/key_requests_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/key_mgmt/key_creation_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/key_mgmt/derive_test.cpp
  DEPS orvo_marshaling)

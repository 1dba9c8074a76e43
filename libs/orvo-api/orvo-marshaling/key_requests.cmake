# Key request families: server key cache and persistent-key mitigation messages, masked objects,
# random bytes and key hashes.
target_sources(orvo_marshaling PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/key_mgmt/server_key_cache.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/key_mgmt/persistent_key_mitigation.cpp)

kestrion_test(orvo_marshaling_key_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/key_mgmt/server_messages_test.cpp
  DEPS orvo_marshaling)

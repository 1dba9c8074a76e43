# Administrative request families: connect sequence, information queries, users, policies,
# trust anchors, quorum, and the extension message wrapper.
target_sources(orvo_marshaling PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/admin/server_handshake.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/admin/app_initialize.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/admin/hsm_info.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/admin/cluster_info.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/admin/authentication.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/admin/user.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/admin/policy.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/admin/mtls.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/admin/quorum.cpp)

kestrion_test(orvo_marshaling_admin_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/admin/handshake_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/admin/requests_test.cpp
  DEPS orvo_marshaling)

# The extension message wrapper puts the extension model's documents behind the API version word.
target_sources(orvo_marshaling PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/admin/qelvo_ext.cpp)
target_link_libraries(orvo_marshaling PUBLIC server_ext_model)

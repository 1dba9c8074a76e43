# The session core, login and user management.
target_sources(provider_orvo PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/utils.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/user_management.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/core_session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/digest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/session/hsm_connection_adapter.cpp)

kestrion_test(provider_orvo_session_tests PCH
  LABELS unit
  SOURCES tests/session/session_test.cpp tests/session/core_session_test.cpp
  DEPS provider_orvo)

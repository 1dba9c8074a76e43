# Shared build settings and the helpers every folder uses.

add_library(kestrion_warnings INTERFACE)
target_compile_options(kestrion_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(DEFINED ENV{CI})
  # GCC 12's flow-based buffer and new/delete warnings give false positives on inlined
  # standard containers and coroutine frames;
  # they stay visible but do not fail the build.
  target_compile_options(kestrion_warnings INTERFACE -Werror -Wno-error=stringop-overflow
    -Wno-error=array-bounds -Wno-error=stringop-overread -Wno-error=restrict
    -Wno-error=mismatched-new-delete)
endif()

# KESTRION_SANITIZE=thread builds with ThreadSanitizer; any other true value with Address and
# UndefinedBehavior sanitizers.
if(KESTRION_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(KESTRION_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Some dependencies (RE2, GoogleTest) bring -pthread; every translation unit gets it so the
# precompiled headers match all their users.
add_compile_options(-pthread)
add_link_options(-pthread)

# One precompiled header for the heavy third-party headers, reused by every target that asks.
add_library(kestrion_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_dummy.cpp)
target_link_libraries(kestrion_pch PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto
                                          nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
set(KESTRION_PCH_HEADERS
  <boost/asio.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/ssl.hpp>
  <nlohmann/json.hpp>
  <openssl/evp.h>
  <openssl/ssl.h>
  <fmt/format.h>
  <expected>
  <memory>
  <string>
  <vector>)
target_precompile_headers(kestrion_pch PRIVATE ${KESTRION_PCH_HEADERS})

# Executables compile as position-independent executables, not as PIC, so they need a
# precompiled header of their own flavour.
add_executable(kestrion_pch_exe ${CMAKE_CURRENT_LIST_DIR}/pch_main.cpp)
target_link_libraries(kestrion_pch_exe PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto
                                               nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
target_precompile_headers(kestrion_pch_exe PRIVATE ${KESTRION_PCH_HEADERS})
set_target_properties(kestrion_pch_exe PROPERTIES EXCLUDE_FROM_ALL ON)

# kestrion_library(<target> [PCH] SOURCES ... DEPS ...)
# A static library with include/ as its public include directory.
function(kestrion_library name)
  cmake_parse_arguments(ARG "PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE kestrion_warnings)
  if(ARG_PCH)
    target_precompile_headers(${name} REUSE_FROM kestrion_pch)
    target_link_libraries(${name} PRIVATE kestrion_pch)
  endif()
endfunction()

# kestrion_test_timeout(<test> <seconds>)
# The time limit of a test. Sanitized builds run several times slower, and so may their tests.
function(kestrion_test_timeout name seconds)
  if(KESTRION_SANITIZE)
    math(EXPR seconds "${seconds} * 5")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${seconds})
endfunction()

# kestrion_test(<target> [PCH] LABELS unit|sim|e2e SOURCES ... DEPS ... [FIXTURES fixture...])
# One GoogleTest executable, registered with CTest under the given labels.
function(kestrion_test name)
  if(NOT KESTRION_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "PCH" "" "SOURCES;DEPS;LABELS;FIXTURES;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                        kestrion_warnings)
  if(ARG_PCH)
    target_precompile_headers(${name} REUSE_FROM kestrion_pch_exe)
    target_link_libraries(${name} PRIVATE kestrion_pch)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  kestrion_test_timeout(${name} 300)
  if(ARG_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

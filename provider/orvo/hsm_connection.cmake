# Tests of the HSM connection, included from CMakeLists.txt.
kestrion_test(provider_orvo_unit_tests PCH
  LABELS unit
  SOURCES tests/errors_metrics_test.cpp
  DEPS provider_orvo_hsm_connection)

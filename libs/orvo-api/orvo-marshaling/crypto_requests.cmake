# Cryptographic operation requests: builders and parsers of the RSA, AES, Triple-DES, ECDSA,
# EdDSA, ML-DSA and MAC commands.
target_sources(orvo_marshaling PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/crypto/crypto_common.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/rsa/rsa_pkcs.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/rsa/rsa_pkcs_pss.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/ecdsa/sign_verify.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/eddsa/sign_verify.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/aes_encrypt_decrypt/aes_cbc_ecb.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/rsa/rsa_no_padding_oaep.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/aes_encrypt_decrypt/aes_ctr_gcm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/des3_encrypt_decrypt/des3.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/mldsa/sign_verify.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cmac/sign_verify.cpp)

kestrion_test(orvo_marshaling_crypto_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/crypto/rsa_requests_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/crypto/ec_requests_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/crypto/aes_requests_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/crypto/more_requests_test.cpp
  DEPS orvo_marshaling)

// The mapping of the encryption and decryption probes' answers into the key-check error: the
// AES family's table (also used for Triple-DES) and the RSA PKCS#1 v1.5 probes' table.
#pragma once

#include <orvo_marshaling/aes_encrypt_decrypt/aes_cbc_ecb.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs.hpp>
#include <provider_orvo/session/validate_key_error.hpp>

namespace provider_orvo::session::validate_key_for_encrypt_decrypt {

using kestrion_marshaling_common::errors::FirmwareError;

// Table A: the AES-family probes (InvalidKey is a missing right, LoginPending a missing login,
// KeySize and FunctionFailed stay internal).
ValidateKeyError from_process_encrypt_init_response_error_for_validate_key_error(
    orvo_marshaling::aes_encrypt_decrypt::common::ProcessEncryptInitResponseError error);
ValidateKeyError from_process_decrypt_init_response_error_for_validate_key_error(
    orvo_marshaling::aes_encrypt_decrypt::common::ProcessDecryptInitResponseError error);
ValidateKeyError map_firmware_error_table_a(FirmwareError error);

// Table B: the RSA PKCS#1 v1.5 encryption probes.
ValidateKeyError from_rsa_pkcs_firmware_error_to_validate_key_error(FirmwareError error);
ValidateKeyError from_process_rsa_pkcs_encrypt_init_response_error_to_validate_key_error(
    orvo_marshaling::rsa::rsa_pkcs::encrypt_decrypt::ProcessRsaPkcsEncryptInitResponseError error);
ValidateKeyError from_process_rsa_pkcs_decrypt_init_response_error_to_validate_key_error(
    orvo_marshaling::rsa::rsa_pkcs::encrypt_decrypt::ProcessRsaPkcsDecryptInitResponseError error);

}  // namespace provider_orvo::session::validate_key_for_encrypt_decrypt

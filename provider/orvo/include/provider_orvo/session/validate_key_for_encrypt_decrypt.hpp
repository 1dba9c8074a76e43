// Key checks before encryption and decryption (AES in every mode, Triple-DES, RSA PKCS#1 v1.5):
// the direction's init probe sent to an HSM holding the key, with the session's retries, and
// the mapping of the probes' answers into the key-check error: the AES family's table (also
// used for Triple-DES) and the RSA PKCS#1 v1.5 probes' table.
#pragma once

#include <kestrion_core/objects/key.hpp>
#include <orvo_marshaling/aes_encrypt_decrypt/aes_cbc_ecb.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/session/validate_key_error.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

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

// AES (every mode checks with the one CBC-shaped probe): nothing when the key may be used.
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_aes_encrypt_validation_request_for_connection(ConnectionPtr connection,
                                                     std::uint64_t key_handle);
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_aes_decrypt_validation_request_for_connection(ConnectionPtr connection,
                                                     std::uint64_t key_handle);
boost::asio::awaitable<std::expected<void, ValidateKeyError>>
validate_key_for_aes_encrypt_with_retry(const RirazuSessionInternal& session,
                                        const kestrion_core::objects::Key& key);
boost::asio::awaitable<std::expected<void, ValidateKeyError>>
validate_key_for_aes_decrypt_with_retry(const RirazuSessionInternal& session,
                                        const kestrion_core::objects::Key& key);

// RSA PKCS#1 v1.5 encryption: the key's modulus size in bytes.
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_rsa_encrypt_validation_request_for_connection(ConnectionPtr connection,
                                                     std::uint64_t key_handle);
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_rsa_decrypt_validation_request_for_connection(ConnectionPtr connection,
                                                     std::uint64_t key_handle);
boost::asio::awaitable<std::expected<std::uint64_t, ValidateKeyError>>
validate_key_for_rsa_encrypt_with_retry(const RirazuSessionInternal& session,
                                        const kestrion_core::objects::Key& key);
boost::asio::awaitable<std::expected<std::uint64_t, ValidateKeyError>>
validate_key_for_rsa_decrypt_with_retry(const RirazuSessionInternal& session,
                                        const kestrion_core::objects::Key& key);

// Triple-DES; `key_handle_header` adds the key-handle extended header to every probe.
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_encrypt_init_request_for_des3_key_for_connection(ConnectionPtr connection,
                                                        std::uint64_t key_handle,
                                                        bool key_handle_header);
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_decrypt_init_request_for_des3_key_for_connection(ConnectionPtr connection,
                                                        std::uint64_t key_handle,
                                                        bool key_handle_header);
boost::asio::awaitable<std::expected<void, ValidateKeyError>> validate_key_for_des3_encrypt(
    std::uint64_t key_handle, const RirazuSessionInternal& session, HsmKey key,
    bool key_handle_header);
boost::asio::awaitable<std::expected<void, ValidateKeyError>> validate_key_for_des3_decrypt(
    std::uint64_t key_handle, const RirazuSessionInternal& session, HsmKey key,
    bool key_handle_header);

}  // namespace provider_orvo::session::validate_key_for_encrypt_decrypt

// Key checks before signing and verification: the ECDSA and EdDSA sign-init probes (which also
// learn the prime length, the length of each signature half), the per-connection builders of the
// verify-init probes, and the mapping of probe answers into the key-check errors.
#pragma once

#include <kestrion_core/objects/key.hpp>
#include <orvo_marshaling/cmac/sign_verify.hpp>
#include <orvo_marshaling/ecdsa/sign_verify.hpp>
#include <orvo_marshaling/eddsa/sign_verify.hpp>
#include <orvo_marshaling/mldsa/sign_verify.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/session/validate_key_error.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

namespace provider_orvo::session::validate_key_for_sign_verify {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using kestrion_marshaling_common::errors::FirmwareError;

// clang-format off
KESTRION_TABLE_ERROR(ValidateEcKeyForSignAndGetPrimeLengthError, Authentication, Device, KeyUsage, UnexpectedFailure) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Authentication", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"KeyUsage", "", Answer::Inner, Answer::Inner},
        {"UnexpectedFailure", "Unexpected failure validating EC key for sign and get prime length. Reason {}", Answer::Yes, Answer::No},
    };
    static ValidateEcKeyForSignAndGetPrimeLengthError unexpected_failure(std::string reason);
    // No log: connecting, disconnected and login failures are a lost device, the rest unexpected.
    static ValidateEcKeyForSignAndGetPrimeLengthError from_hsm_connection_error(HsmConnectionError error);
    static ValidateEcKeyForSignAndGetPrimeLengthError from_get_hsm_connection_error(errors::GetHsmConnectionError error);
};
// clang-format on
using EcSignCheckError = ValidateEcKeyForSignAndGetPrimeLengthError;

// clang-format off
KESTRION_TABLE_ERROR(ValidateMlDsaKeyForSignAndGetSignatureLengthError, Authentication, Device, KeyUsage, QuorumRequired, UnexpectedFailure) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Authentication", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"KeyUsage", "", Answer::Inner, Answer::Inner},
        {"QuorumRequired", "Quorum approval is required for this operation", Answer::No, Answer::No},
        {"UnexpectedFailure", "Unexpected failure validating ML-DSA key for sign and get signature length. Reason {}", Answer::Yes, Answer::No},
    };
    static ValidateMlDsaKeyForSignAndGetSignatureLengthError unexpected_failure(std::string reason);
    static ValidateMlDsaKeyForSignAndGetSignatureLengthError from_hsm_connection_error(HsmConnectionError error);
    static ValidateMlDsaKeyForSignAndGetSignatureLengthError from_get_hsm_connection_error(errors::GetHsmConnectionError error);
};
// clang-format on
using MlDsaSignCheckError = ValidateMlDsaKeyForSignAndGetSignatureLengthError;

// Probe-answer errors of the signing probes (one ERROR line, the firmware text, per mapped
// refusal; unmapped refusals and nonsense answers become UnexpectedFailure unlogged).
EcSignCheckError from_process_ecdsa_sign_init_response_error(
    orvo_marshaling::ecdsa::sign_verify::ProcessEcdsaSignInitResponseError error);
EcSignCheckError from_process_eddsa_sign_init_response_error(
    orvo_marshaling::eddsa::sign_verify::ProcessEddsaSignInitResponseError error);

// Table B with the policy row ("Ecdsa verify on HSM." / "EdDSA Verify on HSM.").
ValidateKeyError from_process_ecdsa_verify_init_response_error(
    orvo_marshaling::ecdsa::sign_verify::ProcessEcdsaVerifyInitResponseError error);
ValidateKeyError from_process_eddsa_verify_init_response_error(
    orvo_marshaling::eddsa::sign_verify::ProcessEddsaVerifyInitResponseError error);

// The ML-DSA signing probe's answers (one ERROR line with the firmware text per mapped
// refusal; a quorum refusal asks for approval) and its builder's errors.
MlDsaSignCheckError from_process_mldsa_sign_init_response_error(
    orvo_marshaling::mldsa::sign_verify::ProcessMlDsaSignInitResponseError error);
MlDsaSignCheckError from_create_mldsa_sign_init_request_error(
    orvo_marshaling::mldsa::sign_verify::CreateMlDsaSignInitRequestError error);
// The verify-init builder's failures: an internal error holding what it carried, a failed
// conversion as a failed function, a key-type conversion as an internal error holding itself.
ValidateKeyError from_create_mldsa_verify_init_request_error(
    orvo_marshaling::mldsa::sign_verify::CreateMlDsaVerifyInitRequestError error);
// Table B; the ML-DSA one logs every firmware error.
ValidateKeyError from_process_mldsa_verify_init_response_error(
    orvo_marshaling::mldsa::sign_verify::ProcessMlDsaVerifyInitResponseError error);
ValidateKeyError from_process_cmac_sign_init_response_error(
    orvo_marshaling::cmac::sign_verify::ProcessCmacSignInitResponseError error);
ValidateKeyError from_process_cmac_verify_init_response_error(
    orvo_marshaling::cmac::sign_verify::ProcessCmacVerifyInitResponseError error);

// Table B of the firmware errors (the MAC, ML-DSA and verify-init probes); `policy_operation`
// set: a policy refusal is OperationNotImplemented of that operation. `log_all`: the ML-DSA rule,
// one ERROR line for every firmware error.
ValidateKeyError map_firmware_error_table_b(FirmwareError error,
                                            std::optional<std::string> policy_operation = {},
                                            bool log_all = false);

// The probes built for one connection (its cryptographic session handle, the captured key).
boost::asio::awaitable<std::expected<HsmRequest, EcSignCheckError>>
create_ecdsa_sign_validation_request_for_connection(ConnectionPtr connection,
                                                    std::uint64_t key_handle);
boost::asio::awaitable<std::expected<HsmRequest, EcSignCheckError>>
create_eddsa_sign_validation_request_for_connection(ConnectionPtr connection,
                                                    std::uint64_t key_handle);
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_ecdsa_verify_validation_request_for_connection(ConnectionPtr connection,
                                                      std::uint64_t key_handle);
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_eddsa_verify_validation_request_for_connection(ConnectionPtr connection,
                                                      std::uint64_t key_handle);

// Sends the sign-init probe to an HSM holding `key` (with the session's retries on throttling
// and lost links) and returns the prime length; any answer but the result-size refusal ends the
// check, counted against the answering connection when the HSM is to blame.
boost::asio::awaitable<std::expected<std::uint16_t, EcSignCheckError>>
validate_ec_key_for_sign_and_get_prime_length_with_retry(HsmKey key,
                                                         const RirazuSessionInternal& session,
                                                         std::uint64_t key_handle);
boost::asio::awaitable<std::expected<std::uint16_t, EcSignCheckError>>
validate_eddsa_key_for_sign_and_get_prime_length_with_retry(HsmKey key,
                                                            const RirazuSessionInternal& session,
                                                            std::uint64_t key_handle);

// The ECDSA and EdDSA verify-init probes; a policy refusal is OperationNotImplemented ("Ecdsa
// verify on HSM." / "EdDSA Verify on HSM.").
boost::asio::awaitable<std::expected<void, ValidateKeyError>>
validate_ecdsa_key_for_verify_with_retry(const RirazuSessionInternal& session, HsmKey key,
                                         std::uint64_t key_handle);
boost::asio::awaitable<std::expected<void, ValidateKeyError>>
validate_eddsa_key_for_verify_with_retry(const RirazuSessionInternal& session, HsmKey key,
                                         std::uint64_t key_handle);

// ML-DSA: the signing check learns the signature length; the verification check takes the
// handle its caller resolved.
boost::asio::awaitable<std::expected<std::uint32_t, MlDsaSignCheckError>>
validate_mldsa_key_for_sign_and_get_signature_length_with_retry(
    const RirazuSessionInternal& session, HsmKey key);
boost::asio::awaitable<std::expected<void, ValidateKeyError>>
validate_mldsa_key_for_verify_with_retry(const RirazuSessionInternal& session, HsmKey key,
                                         std::uint64_t key_handle);

// CMAC with an AES key.
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_cmac_sign_validation_request_for_connection(ConnectionPtr connection,
                                                   std::uint64_t key_handle);
boost::asio::awaitable<std::expected<HsmRequest, ValidateKeyError>>
create_cmac_verify_validation_request_for_connection(ConnectionPtr connection,
                                                     std::uint64_t key_handle);
boost::asio::awaitable<std::expected<void, ValidateKeyError>>
validate_aes_key_for_cmac_sign_with_retry(const RirazuSessionInternal& session,
                                          const kestrion_core::objects::Key& key);
boost::asio::awaitable<std::expected<void, ValidateKeyError>>
validate_aes_key_for_cmac_verify_with_retry(const RirazuSessionInternal& session,
                                            const kestrion_core::objects::Key& key);

}  // namespace provider_orvo::session::validate_key_for_sign_verify

// RSA verification and recovery on the HSMs: PKCS#1 v1.5 verification (the HSM recovers the
// signed block, the client compares it), sign-recover and verify-recover, and RSA-PSS
// verification with its key check shared between the opening and the final step.
#pragma once

#include <provider_orvo/session/rsa/rsa_sign.hpp>

namespace provider_orvo::session::rsa {

namespace recover = kestrion_core::session::rsa_pkcs::sign_recover_verify_recover;
using kestrion_core::ChannelStreams;
using kestrion_core::session::VerifyStreams;

// The verify-init probe on an HSM holding the key: the key may verify, and its modulus size in
// bytes.
boost::asio::awaitable<std::expected<std::uint64_t, ValidateKeyError>>
validate_key_for_rsa_verify_with_retry(std::shared_ptr<RirazuSessionInternal> session, HsmKey key);

// clang-format off
KESTRION_TABLE_ERROR(ValidateRsaKeyForVerifyAndGetModulusSizeError, ArgumentsBad, Authentication, Device, KeyUsage, UnexpectedFailure) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"ArgumentsBad", "The argument(s) supplied to the function were in some way not appropriate.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"Authentication", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"Device", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"KeyUsage", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"UnexpectedFailure", "Unexpected failure validating rsa key for verify and get modulus length. Reason {}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
    };
    static ValidateRsaKeyForVerifyAndGetModulusSizeError unexpected_failure(std::string reason);
    // A lost provider or HSM, logged, is a lost device.
    static ValidateRsaKeyForVerifyAndGetModulusSizeError from_get_hsm_connection_error(errors::GetHsmConnectionError error);
    // A connection that is not up (logged) is a lost device; anything else unexpected.
    static ValidateRsaKeyForVerifyAndGetModulusSizeError from_hsm_connection_error(HsmConnectionError error);
};
// clang-format on

// The RSA-PSS verification check: the verify-init probe on an HSM holding the key (after the
// availability step); the key may verify, and its modulus size in bytes.
boost::asio::awaitable<std::expected<std::uint64_t, ValidateRsaKeyForVerifyAndGetModulusSizeError>>
validate_key_for_verify_and_get_modulus_size_with_retry(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key);

// With a digest the message chunks are hashed here and the digest wrapped as a DigestInfo;
// without, the chunks are the exact bytes the signature block must carry.
Pending<VerifyStreams<pkcs::RsaPkcsVerifyStreamError>, pkcs::OperationError> rsa_pkcs_verify(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
    std::optional<DigestMechanism> digest);

Pending<ChannelStreams<Bytes, recover::status::SignRecoverStatus, recover::StreamError>,
        recover::OperationError>
rsa_pkcs_sign_recover(std::shared_ptr<RirazuSessionInternal> session, KeyRef key);

Pending<ChannelStreams<Bytes, recover::status::VerifyRecoverStatus, recover::StreamError>,
        recover::OperationError>
rsa_pkcs_verify_recover(std::shared_ptr<RirazuSessionInternal> session, KeyRef key);

// `with_digest`: the message chunks are hashed here with `hash`; otherwise they are the digest.
Pending<VerifyStreams<pss::RsaPkcsPssVerifyStreamError>, pss::OperationError> rsa_pkcs_pss_verify(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, std::size_t salt_length,
    HashAlgorithm hash, bool with_digest);

}  // namespace provider_orvo::session::rsa

/*
 * Builds the requests for RSA PSS signing and verification of a ready-made digest and turns the
 * replies into results. Each builder checks that its sizes fit the narrower integers of the vendor
 * call, then runs that call inside HsmRequest::from_vdr2_fn, which hands it a capture object and
 * yields the request. The matching process_response takes the reply later: signing gives back
 * bytes, verification only success or an error. No state is kept between the two steps, so the
 * caller has to pair each reply with the right class.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs_pss.hpp>

#include <limits>

#include "probe_answer.hpp"

namespace orvo_marshaling::rsa::rsa_pkcs_pss::sign_verify {
namespace {
using orvo_api_sys::CapturedRequest;
constexpr std::uint32_t kPssPadding = 3;
// Both builders pass this next to salt_length, so a length of 0 is sent as an explicit value too.
constexpr std::uint8_t kSaltGiven = 1;
constexpr std::uint32_t kPrivateKeyOperation = 1;

// The cast goes by number and checks nothing, so DigestMechanism and HashAlgorithm have to keep
// equal values for equal hashes.
crypto::VendorHash vendor_hash_of(DigestMechanism hash) {
    return crypto::vendor_hash(static_cast<kestrion_core::HashAlgorithm>(hash));
}
// Guards the later casts to 32 bits: 4294967295 passes, while 4294967296 would become 0.
bool fits_u32(std::size_t value) {
    return value <= std::numeric_limits<std::uint32_t>::max();
}
}  // namespace

inline namespace sign {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::rsa::rsa_pkcs_pss::sign_verify::sign";
}
CreatePrivateKeyRsaPkcsPssSignRequestError create_private_key_rsa_pkcs_pss_sign_request_error_from(
    HsmRequestFfiError error) {
    using V = CreatePrivateKeyRsaPkcsPssSignRequestError::Variant;
    // Logged first, because the error is moved away in the return below.
    KLOG_ERROR("HsmRequestFfiError: {}", error.debug());
    return crypto::from_ffi_error<CreatePrivateKeyRsaPkcsPssSignRequestError>(
        std::move(error), V::FfiUnhandledRc, V::Internal);
}

std::expected<HsmRequest, CreatePrivateKeyRsaPkcsPssSignRequestError>
PrivateKeyRsaPkcsPssSign::create_request(std::uint32_t session_handle, std::uint64_t key_handle,
                                         std::span<const std::uint8_t> digest, DigestMechanism hash,
                                         std::size_t salt_length, std::size_t signature_length) {
    using E = CreatePrivateKeyRsaPkcsPssSignRequestError;
    // The digest length is cast to 16 bits for the vendor call, so anything above 65535 bytes has
    // to stop here.
    if (digest.size() > crypto::kMaxU16) {
        return std::unexpected(E(E::Variant::DataBufferTooLarge));
    }
    if (!fits_u32(salt_length)) {
        return std::unexpected(
            E(E::Variant::SaltLengthTooLarge, {kestrion_core::number_field(salt_length)}));
    }
    // The answer's length field is 16 bits: a larger room would be truncated.
    if (signature_length > crypto::kMaxU16) {
        return std::unexpected(
            E(E::Variant::ModulusSizeTooLarge, {kestrion_core::number_field(signature_length)}));
    }
    // The lambda captures output and output_length by reference and passes them on as raw
    // pointers, so both must outlive the from_vdr2_fn call. The length starts as the room
    // available, for example 256 for a 256-byte signature.
    Bytes output(signature_length, 0);
    auto output_length = static_cast<std::uint16_t>(signature_length);
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2Pkcs1v22SignWithSalt(
            session_handle, 0, key_handle, kPssPadding, vendor_hash_of(hash).code,
            kPrivateKeyOperation, static_cast<std::uint16_t>(digest.size()), digest.data(),
            kSaltGiven, static_cast<std::uint32_t>(salt_length), output.data(), &output_length,
            nullptr, captured);
    });
    if (!request) {
        return std::unexpected(
            create_private_key_rsa_pkcs_pss_sign_request_error_from(std::move(request.error())));
    }
    // The error types differ, so the value is moved out into a new expected instead of returning
    // request itself.
    return std::move(*request);
}

std::expected<Bytes, ProcessPrivateKeyRsaPkcsPssSignResponseError>
PrivateKeyRsaPkcsPssSign::process_response(HsmResponse response) {
    using V = ProcessPrivateKeyRsaPkcsPssSignResponseError::Variant;
    return detail::read_length_value_answer<ProcessPrivateKeyRsaPkcsPssSignResponseError>(
        std::move(response), V::PayloadProcessing, V::FirmwareError);
}
}  // namespace sign

inline namespace verify {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::rsa::rsa_pkcs_pss::sign_verify::verify";
}
CreatePublicKeyRsaPkcsPssVerifyRequestError
create_public_key_rsa_pkcs_pss_verify_request_error_from(HsmRequestFfiError error) {
    using V = CreatePublicKeyRsaPkcsPssVerifyRequestError::Variant;
    KLOG_ERROR("HsmRequestFfiError: {}", error.debug());
    return crypto::from_ffi_error<CreatePublicKeyRsaPkcsPssVerifyRequestError>(
        std::move(error), V::FfiUnhandledRc, V::Internal);
}

std::expected<HsmRequest, CreatePublicKeyRsaPkcsPssVerifyRequestError>
PublicKeyRsaPkcsPssVerify::create_request(std::uint32_t session_handle, std::uint64_t key_handle,
                                          std::span<const std::uint8_t> digest,
                                          std::span<const std::uint8_t> signature,
                                          DigestMechanism hash, std::size_t salt_length) {
    using E = CreatePublicKeyRsaPkcsPssVerifyRequestError;
    using kestrion_core::number_field;
    if (digest.size() > crypto::kMaxU16) {
        return std::unexpected(E(E::Variant::DataBufferTooLarge, {number_field(digest.size())}));
    }
    // Looked up once, since it supplies both the expected digest length and the hash code for the
    // request.
    const crypto::VendorHash vendor = vendor_hash_of(hash);
    // The digest must be exactly as long as the vendor entry says: with a digest_length of 32, a
    // 20-byte digest is refused and the error carries 20 and 32.
    if (digest.size() != vendor.digest_length) {
        return std::unexpected(
            E(E::Variant::InvalidDigestLength,
              {number_field(digest.size()), number_field(vendor.digest_length)}));
    }
    if (!fits_u32(salt_length)) {
        return std::unexpected(E(E::Variant::SaltLengthTooLarge, {number_field(salt_length)}));
    }
    // Refused rather than cast, as a 65536-byte signature would be announced with length 0.
    if (signature.size() > crypto::kMaxU16) {
        return std::unexpected(
            E(E::Variant::SignatureBufferTooLarge, {number_field(signature.size())}));
    }
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2Pkcs1v22VerifyWithSalt2(
            session_handle, 0, key_handle, kPssPadding, vendor.code,
            static_cast<std::uint16_t>(digest.size()), digest.data(), kSaltGiven,
            static_cast<std::uint32_t>(salt_length), signature.data(),
            static_cast<std::uint16_t>(signature.size()), nullptr, captured);
    });
    if (!request) {
        return std::unexpected(
            create_public_key_rsa_pkcs_pss_verify_request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<void, ProcessPublicKeyRsaPkcsPssVerifyResponseError>
PublicKeyRsaPkcsPssVerify::process_response(HsmResponse response) {
    using V = ProcessPublicKeyRsaPkcsPssVerifyResponseError::Variant;
    // Success or failure is decided by this helper alone; the payload it returns is only measured
    // for the trace log and not decoded.
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (!payload) {
        return std::unexpected(
            ProcessPublicKeyRsaPkcsPssVerifyResponseError(V::FirmwareError, payload.error()));
    }
    KLOG_TRACE("Verify Payload length: {}", payload->size());
    return {};
}
}  // namespace verify

}  // namespace orvo_marshaling::rsa::rsa_pkcs_pss::sign_verify

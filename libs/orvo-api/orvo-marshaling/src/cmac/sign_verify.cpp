/*
 * Builds the request frames for CMAC sign, CMAC verify and HMAC, and reads the HSM's answers to
 * them. Each builder hands a lambda to HsmRequest::from_vdr2_fn, which supplies the
 * CapturedRequest that the Vdr2 call receives as its last argument, so the result is a request to
 * be sent later and not a MAC. The response functions work separately on an HsmResponse and keep
 * no state between the two halves. The init variants carry no data and only ask whether a key is
 * usable, which is why their responses go through read_sanity_probe instead of a payload check.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/cmac/sign_verify.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/hmac/hmac.hpp>

#include <fmt/format.h>

#include <limits>

namespace orvo_marshaling {
namespace {
using crypto::HsmRequestFfiError;
using orvo_api_sys::CapturedRequest;
constexpr std::uint32_t kCmacKind = 1;
constexpr std::uint32_t kCmacHash = 7;

// Splits an FFI failure into the two variants named here, so an error type E can use this helper
// only if its Variant has both FfiUnhandledRc and Internal. The init builders don't use it: they
// wrap the whole FFI error as Internal.
template <class E>
E unpacked(HsmRequestFfiError error) {
    return crypto::from_ffi_error<E>(std::move(error), E::Variant::FfiUnhandledRc,
                                     E::Variant::Internal);
}

// Only RET_KEY_OPERATION_SANITY_OK passes a CMAC probe; success is an error.
template <class E>
std::expected<void, E> read_sanity_probe(std::string_view log_target, std::uint32_t status,
                                         typename E::Variant unexpected, std::string_view usable) {
    // The sanity status is compared first, so it never reaches the firmware mapping below, which
    // knows only two outcomes: a value or a firmware error.
    if (status == crypto::kKeyOperationSanityOk) {
        KLOG_TRACE("{}", usable);
        return {};
    }
    // The mapping holds a value when the status is not a firmware error. For a probe that means
    // the operation was reported as done although no data was supplied, so it becomes the caller's
    // `unexpected` variant. Otherwise the mapped error is passed on as FirmwareError.
    auto mapped = errors::from_u32_to_firmware_error(status);
    if (mapped) {
        return std::unexpected(E(unexpected));
    }
    return std::unexpected(E(E::Variant::FirmwareError, std::move(mapped.error())));
}
}  // namespace

namespace cmac::sign_verify {
namespace sign {
// The message and the output buffer are locals of this function, and the lambda takes them by
// reference, so both must stay alive until from_vdr2_fn has returned.
std::expected<HsmRequest, CreateCmacSignRequestError> create_cmac_sign_request(
    std::uint32_t session_handle, std::uint64_t key_handle, Bytes message) {
    // The call needs somewhere to write a MAC, but these zeros are not the result and are dropped
    // on return. The real MAC arrives in the response and is read by process_cmac_sign_response.
    Bytes output(kCmacLength, 0);
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2Mac(session_handle, 0, kCmacKind, kCmacHash, key_handle,
                                     message.size(), message.data(), output.data(), nullptr,
                                     captured);
    });
    if (!request) {
        return std::unexpected(unpacked<CreateCmacSignRequestError>(std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<Bytes, ProcessCmacSignResponseError> process_cmac_sign_response(
    HsmResponse response) {
    using E = ProcessCmacSignResponseError;
    // The status is settled before the length checks, so a firmware failure is reported as such
    // and not as a MAC of the wrong size.
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (!payload) {
        return std::unexpected(E(E::Variant::FirmwareError, std::move(payload.error())));
    }
    // A short answer is not a shorter MAC: the HSM always produces 16 bytes.
    if (payload->size() > kCmacLength) {
        return std::unexpected(E(E::Variant::UnexpectedFailure,
                                 {kestrion_core::text_field(fmt::format(
                                     "Expected signature to be at most {} bytes but got {} bytes",
                                     kCmacLength, payload->size()))}));
    }
    // Together with the check above this leaves exactly kCmacLength bytes as the one accepted
    // size. With 16, a payload of 15 fails here, one of 17 fails above, and an empty payload also
    // fails here.
    if (payload->size() < kCmacLength) {
        return std::unexpected(E(E::Variant::UnexpectedFailure,
                                 {kestrion_core::text_field(fmt::format(
                                     "Expected signature to be at least {} bytes but got {} bytes",
                                     kCmacLength, payload->size()))}));
    }
    return std::move(*payload);
}
}  // namespace sign

namespace sign_init {
// Makes the same Vdr2Mac call as a real signature but with length 0 and null message and output
// pointers. That turns it into a probe of the key, to be paired with process_response below.
std::expected<HsmRequest, CreateCmacSignInitRequestError> CmacSignInit::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2Mac(session_handle, 0, kCmacKind, kCmacHash, key_handle, 0,
                                     nullptr, nullptr, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(CreateCmacSignInitRequestError(
            CreateCmacSignInitRequestError::Variant::Internal, std::move(request.error())));
    }
    return std::move(*request);
}
std::expected<void, ProcessCmacSignInitResponseError> CmacSignInit::process_response(
    HsmResponse response) {
    // Only the header status is looked at; a payload, if there is one, is ignored.
    return read_sanity_probe<ProcessCmacSignInitResponseError>(
        "orvo_marshaling::cmac::sign_verify::sign_init", response.header.status,
        ProcessCmacSignInitResponseError::Variant::UnexpectedSignSuccess,
        "Received RET_KEY_OPERATION_SANITY_OK. Key can be used for Cmac sign");
}
}  // namespace sign_init

namespace verify_init {
std::expected<HsmRequest, CreateCmacVerifyInitRequestError> CmacVerifyInit::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        // The message is empty and the MAC pointer is null, yet the MAC length is still given as
        // kCmacLength. Keep this in step with the real verify call, which passes the actual size
        // and pointer in the same positions.
        return orvo_api_sys::Vdr2MacVerify(session_handle, 0, kCmacKind, kCmacHash, key_handle, 0,
                                           nullptr, kCmacLength, nullptr, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(CreateCmacVerifyInitRequestError(
            CreateCmacVerifyInitRequestError::Variant::Internal, std::move(request.error())));
    }
    return std::move(*request);
}
std::expected<void, ProcessCmacVerifyInitResponseError> CmacVerifyInit::process_response(
    HsmResponse response) {
    return read_sanity_probe<ProcessCmacVerifyInitResponseError>(
        "orvo_marshaling::cmac::sign_verify::verify_init", response.header.status,
        ProcessCmacVerifyInitResponseError::Variant::UnexpectedVerifySuccess,
        "Received RET_KEY_OPERATION_SANITY_OK. Key can be used for Cmac verify");
}
}  // namespace verify_init

namespace verify {
std::expected<HsmRequest, CreateCmacVerifyRequestError> CmacVerify::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle, Bytes message, Bytes mac) {
    using E = CreateCmacVerifyRequestError;
    // The binding takes the MAC length as 32 bits. Without this check the cast below would wrap,
    // so a size of 4294967296 would be sent as 0.
    if (mac.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(
            E(E::Variant::SignatureBufferTooLarge, {kestrion_core::number_field(mac.size())}));
    }
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2MacVerify(
            session_handle, 0, kCmacKind, kCmacHash, key_handle, message.size(), message.data(),
            static_cast<std::uint32_t>(mac.size()), mac.data(), nullptr, captured);
    });
    if (!request) {
        return std::unexpected(unpacked<E>(std::move(request.error())));
    }
    return std::move(*request);
}
std::expected<void, ProcessCmacVerifyResponseError> CmacVerify::process_response(
    HsmResponse response) {
    using E = ProcessCmacVerifyResponseError;
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (!payload) {
        return std::unexpected(E(E::Variant::FirmwareError, std::move(payload.error())));
    }
    // Verification returns its verdict through the status alone, so success means an accepted
    // status and no payload bytes. Even one byte is treated as an unexpected answer.
    if (!payload->empty()) {
        return std::unexpected(
            E(E::Variant::UnexpectedFailure,
              {kestrion_core::text_field(
                  fmt::format("Expected verification payload to be 0 length, but found length: {}",
                              payload->size()))}));
    }
    return {};
}
}  // namespace verify
}  // namespace cmac::sign_verify

namespace hmac {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::hmac";
// The count is kept in eight bits to match the `hash` argument, so the table must stay at 255
// entries or fewer; 256 would turn the count into 0 and every hash would be refused.
constexpr std::uint8_t kHashCount = std::size(crypto::vendor_hashes);
}  // namespace

// Logs the full FFI error first, because unpacked() consumes it.
CreateHmacRequestError CreateHmacRequestError::from_ffi_error(HsmRequestFfiError error) {
    KLOG_ERROR("HsmRequestFfiError: {}", error.debug());
    return unpacked<CreateHmacRequestError>(std::move(error));
}

std::expected<HsmRequest, CreateHmacRequestError> create_hmac_request(std::uint32_t session_handle,
                                                                      std::uint64_t key_handle,
                                                                      Bytes message,
                                                                      std::uint8_t hash) {
    using E = CreateHmacRequestError;
    // `hash` is an index into vendor_hashes, so this bound has to be checked before the lookup
    // below. An unknown hash is therefore reported ahead of an oversized message.
    if (hash >= kHashCount) {
        return std::unexpected(
            E(E::Variant::UnsupportedAlgorithm, {kestrion_core::number_field(hash)}));
    }
    const crypto::VendorHash vendor = crypto::vendor_hashes[hash];
    Bytes output(vendor.digest_length, 0);
    // Guards the narrowing cast in the lambda: the HMAC call takes a 16-bit message length, unlike
    // the CMAC calls above, which are given message.size() directly.
    if (message.size() > crypto::kMaxU16) {
        return std::unexpected(E(E::Variant::DataBufferTooLarge));
    }
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2Hmac(session_handle, 0, vendor.code, key_handle,
                                      static_cast<std::uint16_t>(message.size()), message.data(),
                                      output.data(), nullptr, captured);
    });
    if (!request) {
        return std::unexpected(E::from_ffi_error(std::move(request.error())));
    }
    return std::move(*request);
}

// The response does not say here which hash was asked for, so the payload is returned at the
// length it arrived with, and an empty one is returned as empty.
std::expected<Bytes, FirmwareError> get_hmac_result(HsmResponse response) {
    return crypto::payload_or_firmware_error(std::move(response));
}
}  // namespace hmac

}  // namespace orvo_marshaling

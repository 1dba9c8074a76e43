/*
 * Builds the HSM requests for ML-DSA signing and verifying, and turns the answers into a
 * signature, a length, a plain verdict or a typed error. The create methods fill a builder
 * argument struct and run the builder inside HsmRequest::from_vdr2_fn, so they yield a captured
 * request and no result. The two init operations are probes with one-byte dummy input: a
 * particular non-success status says that the key is usable, and ordinary success is an error. The
 * sign probe also gives the signature length, which the caller hands to the sign request as the
 * room for the result.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/mldsa/sign_verify.hpp>

#include <limits>

namespace orvo_marshaling::mldsa::sign_verify {
namespace {
using crypto::HsmRequestFfiError;
using orvo_api_sys::CapturedRequest;
using FV = FirmwareError::Variant;
constexpr std::uint32_t kMlDsaMechanism = 49;
// Gives empty buffers an address to point at, since data() of an empty vector may be null. The
// length sent with it stays 0, so the byte itself never counts as input.
constexpr std::uint8_t kZeroByte = 0;

// A null signature makes this the probe form: the pointer and length then keep the zeros of the
// value-initialised struct, so no room for a result is offered. The size of data must already fit
// 32 bits.
std::expected<HsmRequest, HsmRequestFfiError> generate_request(std::uint32_t session,
                                                               std::uint64_t key, const Bytes& data,
                                                               Bytes* signature,
                                                               MlDsaSignInterface interface) {
    orvo_api_sys::_PQCSigGenerateArgs args{};
    args.key_handle = key;
    args.variant = kMlDsaMechanism;
    args.session = session;
    args.data = data.data();
    // The cast drops high bits silently, so 4294967296 bytes would be sent as 0.
    // MlDsaSign::create_request refuses such input first, and the probe sends one byte.
    args.data_length = static_cast<std::uint32_t>(data.size());
    if (signature != nullptr) {
        args.signature = signature->data();
        args.signature_length = static_cast<std::uint32_t>(signature->size());
    }
    args.prehash_mode = static_cast<std::uint8_t>(interface);
    // The lambda borrows args, which in turn points into data and signature, so the builder has to
    // run before this function returns. The capture target is known only inside the call, hence
    // its late assignment.
    return HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        args.captured = captured;
        return orvo_api_sys::Vdr2PQCSigGenerate(&args);
    });
}

// Serves both the probe and the real command; verify_init decides the external_message field, 1
// for the probe and 0 for a real verify. Both sizes must fit 32 bits before the call.
std::expected<HsmRequest, HsmRequestFfiError> verify_request(std::uint32_t session,
                                                             std::uint64_t key, const Bytes& data,
                                                             const Bytes& signature,
                                                             bool verify_init,
                                                             MlDsaSignInterface interface) {
    orvo_api_sys::_PQCSigVerifyArgs args{};
    args.key_handle = key;
    args.variant = kMlDsaMechanism;
    args.session = session;
    args.data = data.empty() ? &kZeroByte : data.data();
    args.data_length = static_cast<std::uint32_t>(data.size());
    args.signature = signature.empty() ? &kZeroByte : signature.data();
    args.signature_length = static_cast<std::uint32_t>(signature.size());
    args.external_message = verify_init ? 1 : 0;
    args.prehash_mode = static_cast<std::uint8_t>(interface);
    return HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        args.captured = captured;
        return orvo_api_sys::Vdr2PQCSigVerify(&args);
    });
}

// The sign and verify commands single out the vendor's length refusal.
template <class E>
E command_error(HsmRequestFfiError error) {
    // The code is compared only when the kind says that it is an unhandled vendor code. In the
    // matching case the variant alone tells the story and the original error is dropped; otherwise
    // the error travels inside Internal.
    if (error.kind() == HsmRequestFfiError::Kind::FfiUnhandledRc &&
        error.code() == crypto::kUnsupportedInputLength) {
        return E(E::Variant::DataBufferLengthInvalid);
    }
    return E(E::Variant::Internal, std::move(error));
}

// The signature length in the fixed part of a sign answer.
std::uint32_t signature_length_of(std::span<const std::uint8_t> payload) {
    // Reads bytes 40 to 43, least significant first: ED 0C 00 00 gives 0x0CED, which is 3309.
    // Callers must have checked the payload against kFixedPartLength before.
    return orvo_api_sys::byte_order::get_le<std::uint32_t>(payload, 40);
}

// The limit is inclusive: 4294967295 passes and 4294967296 does not.
bool fits_u32(std::size_t size) {
    return size <= std::numeric_limits<std::uint32_t>::max();
}
}  // namespace

namespace sign_init {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::mldsa::sign_verify::sign_init";
}
std::expected<HsmRequest, CreateMlDsaSignInitRequestError> MlDsaSignInit::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    // The parentheses matter: Bytes(1, 0) is one zero byte, while braces would make two bytes. The
    // temporary lives until the call has returned, which covers the builder's use of its pointer.
    auto request = generate_request(session_handle, key_handle, Bytes(1, 0), nullptr,
                                    MlDsaSignInterface::ExternalPure);
    if (!request) {
        return std::unexpected(CreateMlDsaSignInitRequestError(
            CreateMlDsaSignInitRequestError::Variant::Internal, std::move(request.error())));
    }
    return std::move(*request);
}

// Success is an error here because the probe offered no room for a signature. The answer hoped for
// is the result-size refusal, whose payload states the length to pass to
// MlDsaSign::create_request.
std::expected<std::uint32_t, ProcessMlDsaSignInitResponseError>
MlDsaSignInit::process_response_and_get_signature_length(HsmResponse response) {
    using E = ProcessMlDsaSignInitResponseError;
    const std::uint32_t status = response.header.status;
    auto outcome = crypto::classify_probe_answer(status);
    switch (outcome.answer) {
        case crypto::ProbeAnswer::Success:
            return std::unexpected(E(E::Variant::UnexpectedSignSuccess));
        case crypto::ProbeAnswer::Refused:
            // The probe's input is fixed, so a complaint about the input is read as a complaint
            // about the key and reported as KeySize. Other refusals pass through unchanged.
            if (outcome.refusal->variant() == FV::InvalidInputData) {
                KLOG_ERROR("Key provided is not able to do Sign/Verify operation. Inner error: {}",
                           status);
                return std::unexpected(E(E::Variant::FirmwareError, FirmwareError(FV::KeySize)));
            }
            return std::unexpected(E(E::Variant::FirmwareError, std::move(*outcome.refusal)));
        case crypto::ProbeAnswer::ResultSize:
            break;
    }
    KLOG_TRACE(
        "Received invalid length error from firmware. Key can be used for sign. Inner "
        "error: {}",
        status);
    // Must come before the length is read at offset 40; a shorter payload is reported with both
    // its actual and its required size.
    if (response.payload.size() < kFixedPartLength) {
        return std::unexpected(E(E::Variant::PayloadProcessing,
                                 crypto::ReadValueFromArrayError::payload_length_invalid(
                                     response.payload.size(), kFixedPartLength)));
    }
    return signature_length_of(response.payload);
}
}  // namespace sign_init

namespace sign {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::mldsa::sign_verify::sign";
}
std::expected<HsmRequest, CreateMlDsaSignRequestError> MlDsaSign::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle, Bytes data,
    std::uint32_t signature_length, MlDsaSignInterface interface) {
    using E = CreateMlDsaSignRequestError;
    if (!fits_u32(data.size())) {
        KLOG_ERROR("Data buffer length {} exceeds maximum size for ML-DSA sign", data.size());
        return std::unexpected(E(E::Variant::DataBufferTooLarge));
    }
    // The size of this zeroed buffer becomes the signature length in the request. The buffer is
    // discarded on return; the real signature arrives in the response.
    Bytes signature(signature_length, 0);
    auto request = generate_request(session_handle, key_handle, data, &signature, interface);
    if (!request) {
        return std::unexpected(command_error<E>(std::move(request.error())));
    }
    return std::move(*request);
}

// The answer is a fixed part followed by the signature. The payload is checked twice, first for
// the fixed part that holds the length, then for the length it declares.
std::expected<Bytes, ProcessMlDsaSignResponseError> MlDsaSign::process_response(
    HsmResponse response) {
    using E = ProcessMlDsaSignResponseError;
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (!payload) {
        return std::unexpected(E(E::Variant::FirmwareError, std::move(payload.error())));
    }
    KLOG_TRACE("Processing ML-DSA signature response payload");
    if (payload->size() < kFixedPartLength) {
        return std::unexpected(E(E::Variant::PayloadProcessing,
                                 crypto::ReadValueFromArrayError::payload_length_invalid(
                                     payload->size(), kFixedPartLength)));
    }
    const std::uint32_t length = signature_length_of(*payload);
    KLOG_TRACE("Parsed signature length value is {}", length);
    // Widening first makes the sum a size_t. In 32-bit arithmetic a declared length near
    // 4294967295 would wrap to a small number and pass the check below.
    const std::size_t needed = kFixedPartLength + std::size_t{length};
    if (payload->size() < needed) {
        return std::unexpected(
            E(E::Variant::PayloadProcessing,
              crypto::ReadValueFromArrayError::payload_length_invalid(payload->size(), needed)));
    }
    KLOG_TRACE("Parsed signature payload length is {}", length);
    // Copies exactly the declared length: bytes after it are ignored, and a length of 0 gives an
    // empty signature.
    return Bytes(payload->begin() + kFixedPartLength,
                 payload->begin() + static_cast<std::ptrdiff_t>(needed));
}
}  // namespace sign

namespace verify_init {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::mldsa::sign_verify::verify_init";
}
std::expected<HsmRequest, CreateMlDsaVerifyInitRequestError> MlDsaVerifyInit::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    auto request = verify_request(session_handle, key_handle, Bytes(1, 0), Bytes(1, 0), true,
                                  MlDsaSignInterface::ExternalPure);
    if (!request) {
        return std::unexpected(CreateMlDsaVerifyInitRequestError(
            CreateMlDsaVerifyInitRequestError::Variant::Internal, std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<void, ProcessMlDsaVerifyInitResponseError> MlDsaVerifyInit::process_response(
    HsmResponse response) {
    using E = ProcessMlDsaVerifyInitResponseError;
    // This test must stay ahead of the mapping, because every path after it returns an error, even
    // for a status that maps to success.
    if (response.header.status == crypto::kKeyOperationSanityOk) {
        KLOG_TRACE("Received RET_KEY_OPERATION_SANITY_OK. Key can be used for ML-DSA verify");
        return {};
    }
    auto mapped = errors::from_u32_to_firmware_error(response.header.status);
    if (mapped) {
        return std::unexpected(E(E::Variant::UnexpectedVerifySuccess));
    }
    // Same rule as in the sign probe: the dummy input is constant, so its refusal is reported as a
    // key problem.
    if (mapped.error().variant() == FV::InvalidInputData) {
        return std::unexpected(E(E::Variant::FirmwareError, FirmwareError(FV::KeySize)));
    }
    return std::unexpected(E(E::Variant::FirmwareError, std::move(mapped.error())));
}
}  // namespace verify_init

namespace verify {
// Both sizes are checked before verify_request narrows them, and the error carries the refused
// size. There is no lower limit: an empty signature is sent with length 0 and a valid pointer.
std::expected<HsmRequest, CreateMlDsaVerifyRequestError> MlDsaVerify::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle, Bytes data, Bytes signature,
    MlDsaSignInterface interface) {
    using E = CreateMlDsaVerifyRequestError;
    if (!fits_u32(data.size())) {
        return std::unexpected(
            E(E::Variant::DataBufferTooLarge, {kestrion_core::number_field(data.size())}));
    }
    if (!fits_u32(signature.size())) {
        return std::unexpected(
            E(E::Variant::SignatureTooLarge, {kestrion_core::number_field(signature.size())}));
    }
    auto request = verify_request(session_handle, key_handle, data, signature, false, interface);
    if (!request) {
        return std::unexpected(command_error<E>(std::move(request.error())));
    }
    return std::move(*request);
}

// The status alone is the verdict; the payload is not looked at, and a refusal comes back as the
// mapped firmware error.
std::expected<void, FirmwareError> MlDsaVerify::process_response(HsmResponse response) {
    return errors::from_u32_to_firmware_error(response.header.status);
}
}  // namespace verify

}  // namespace orvo_marshaling::mldsa::sign_verify

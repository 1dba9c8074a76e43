/*
 * Builds HSM requests for ECDSA signing and verification and interprets the replies. Each
 * operation has one method that captures a request from an orvo_api_sys builder and another that
 * takes the matching HsmResponse. The sign probe comes first: its reply yields the prime length,
 * which the caller must carry into EcdsaSign::create_request, because nothing is kept between
 * calls. The signing reply becomes an OrvoEcdsaSignature, which holds r and s back to back in one
 * buffer, each exactly prime_length bytes. Its into_r_and_s result has the shape that
 * EcdsaVerify::create_request takes.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <openssl_sys_binding/ec/ecdsa_signature_decoding.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/ecdsa/sign_verify.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

#include <array>

#include "../crypto/ec_answer.hpp"

namespace orvo_marshaling::ecdsa::sign_verify {
namespace {
using kestrion_core::number_field;
using kestrion_core::text_field;
using orvo_api_sys::CapturedRequest;
// The builder's largest prime length: the zero field and the halves are this long at most.
constexpr std::size_t kMaxPrimeLength = 80;

// Invalid input data to an ECDSA probe is a key-size problem.
FirmwareError ecdsa_probe_refusal(FirmwareError error) {
    // Only the two probes pass their refusals through this mapping. Real sign and verify replies
    // report InvalidInputData unchanged, since there the input may truly be at fault.
    if (error.variant() == FirmwareError::Variant::InvalidInputData) {
        return FirmwareError(FirmwareError::Variant::KeySize);
    }
    return error;
}

template <class E>
E from_ffi_length_aware(HsmRequestFfiError error) {
    // Both the kind and the code must match before the error is put down to the caller's data
    // length. Any other failure keeps the whole FFI error inside Internal, so its cause is not
    // lost.
    if (error.kind() == HsmRequestFfiError::Kind::FfiUnhandledRc &&
        error.code() == crypto::kUnsupportedInputLength) {
        return E(E::Variant::DataBufferLengthInvalid);
    }
    return E(E::Variant::Internal, std::move(error));
}
}  // namespace

inline namespace signature {
std::expected<OrvoEcdsaSignature, OrvoEcdsaSignatureCreationError> OrvoEcdsaSignature::new_(
    Bytes r, Bytes s, std::uint16_t prime_length) {
    using V = OrvoEcdsaSignatureCreationError::Variant;
    // The sizes have to be compared before joining, because afterwards the border between r and s
    // is known only from half. With r of 32 bytes and s of 31, the error carries 32 and 31.
    if (r.size() != s.size()) {
        return std::unexpected(OrvoEcdsaSignatureCreationError(
            V::HalvesDiffer, {number_field(r.size()), number_field(s.size())}));
    }
    const std::size_t half = r.size();
    r.insert(r.end(), s.begin(), s.end());
    return from_halves(std::move(r), half, prime_length);
}

// Takes r and s already joined, each half bytes long, and compacts them in place to prime_length
// bytes each. With half 34 and prime_length 32, bytes 34 to 65 move to 32 to 63 and the buffer
// shrinks to 64. The last two bytes of each half are dropped without being looked at.
std::expected<OrvoEcdsaSignature, OrvoEcdsaSignatureCreationError> OrvoEcdsaSignature::from_halves(
    Bytes halves, std::size_t half, std::uint16_t prime_length) {
    using V = OrvoEcdsaSignatureCreationError::Variant;
    if (halves.size() != 2 * half) {
        return std::unexpected(OrvoEcdsaSignatureCreationError(
            V::HalvesDiffer, {number_field(half), number_field(halves.size() - half)}));
    }
    // This bound keeps the copy below inside the buffer: it reads prime_length bytes starting at
    // half, which needs half to be at least prime_length.
    if (half < prime_length) {
        return std::unexpected(OrvoEcdsaSignatureCreationError(
            V::FirstHalfTooShort, {number_field(half), number_field(prime_length)}));
    }
    // s moves up to follow r's first `prime_length` bytes, in the same buffer.
    const auto s_at = halves.begin() + static_cast<std::ptrdiff_t>(half);
    std::copy(s_at, s_at + prime_length, halves.begin() + prime_length);
    halves.resize(2 * std::size_t{prime_length});
    return OrvoEcdsaSignature(std::move(halves), prime_length);
}

std::string OrvoEcdsaSignature::debug() const {
    // Prints the length only, so signature bytes do not reach debug output.
    return fmt::format("OrvoEcdsaSignature {{ prime_length: {} }}", prime_length_);
}

std::expected<Bytes, OrvoEcdsaSignature::ConversionError>
OrvoEcdsaSignature::into_concatenated_non_der_encoded_byte_array() {
    // Hands over the stored buffer without copying, which works because it already is r followed
    // by s. The signature has given up its bytes afterwards and must not be converted again.
    return std::move(rs_);
}

std::expected<Bytes, OrvoEcdsaSignature::ConversionError>
OrvoEcdsaSignature::into_concatenated_der_encoded_byte_array() {
    // The encoded size is computed first from the same r and s that der_into then writes, so the
    // buffer fits the encoding. Unlike the other two conversions, this one leaves rs_ intact.
    Bytes der(
        openssl_sys_binding::ec::ecdsa_signature_decoding::der_ecdsa_signature_size(r(), s()));
    (void)der_into(der);
    return der;
}

std::optional<std::size_t> OrvoEcdsaSignature::der_into(
    std::span<std::uint8_t> out) const noexcept {
    return openssl_sys_binding::ec::ecdsa_signature_decoding::der_ecdsa_signature_into(r(), s(),
                                                                                       out);
}

std::expected<std::pair<Bytes, Bytes>, OrvoEcdsaSignature::ConversionError>
OrvoEcdsaSignature::into_r_and_s() {
    // s has to be copied out before the resize, which cuts its bytes off the shared buffer. r then
    // keeps the original allocation, so only one half is copied.
    Bytes s_half(s().begin(), s().end());
    rs_.resize(prime_length_);
    return std::pair<Bytes, Bytes>(std::move(rs_), std::move(s_half));
}
}  // namespace signature

inline namespace sign_init {
namespace {
// Each inline namespace that logs defines its own log_target. An unqualified use from a sibling
// that has none, such as verify, would be ambiguous.
constexpr std::string_view log_target = "orvo_marshaling::ecdsa::sign_verify::sign_init";
}
std::expected<HsmRequest, CreateEcdsaSignInitRequestError> EcdsaSignInit::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    std::uint16_t prime_length = 0;
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        // The probe passes null for the digest and for both outputs, with a digest length of 0. It
        // asks whether the key can sign and how long its prime is, not for a signature.
        return orvo_api_sys::Vdr2ECDSASign2(session_handle, 0, key_handle, nullptr, &prime_length,
                                            nullptr, 0, nullptr, nullptr, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(CreateEcdsaSignInitRequestError(
            CreateEcdsaSignInitRequestError::Variant::Internal, std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<std::uint16_t, ProcessEcdsaSignInitResponseError>
EcdsaSignInit::process_response_and_get_prime_length(HsmResponse response) {
    using E = ProcessEcdsaSignInitResponseError;
    auto outcome = crypto::classify_probe_answer(response.header.status);
    switch (outcome.answer) {
        // Success counts as an error here, because the probe supplied nothing to sign. The wanted
        // outcome is ResultSize, the only case that leaves the switch and goes on to the payload.
        case crypto::ProbeAnswer::Success:
            return std::unexpected(E(E::Variant::UnexpectedSignSuccess));
        case crypto::ProbeAnswer::Refused:
            return std::unexpected(
                E(E::Variant::FirmwareError, ecdsa_probe_refusal(std::move(*outcome.refusal))));
        case crypto::ProbeAnswer::ResultSize:
            break;
    }
    KLOG_TRACE("Received invalid length error from firmware. Key can be used for sign.");
    auto answer = crypto::ec::read_prime_length(response.payload);
    // Both failure fields must be ruled out before prime_length is used. An odd value is refused
    // and reported as it was received.
    if (answer.unreadable) {
        return std::unexpected(E(E::Variant::PayloadProcessing, std::move(*answer.unreadable)));
    }
    if (answer.odd) {
        return std::unexpected(E(E::Variant::OddDoublePrimeLength, {number_field(*answer.odd)}));
    }
    return answer.prime_length;
}
}  // namespace sign_init

inline namespace sign {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::ecdsa::sign_verify::sign";
}
CreateEcdsaSignRequestError create_ecdsa_sign_request_error_from(HsmRequestFfiError error) {
    return from_ffi_length_aware<CreateEcdsaSignRequestError>(std::move(error));
}

std::expected<HsmRequest, CreateEcdsaSignRequestError> EcdsaSign::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle, std::span<const std::uint8_t> digest,
    std::uint16_t prime_length) {
    // The size is cast to 16 bits further down. Without this check a digest of 65,600 bytes would
    // be announced as 64.
    if (digest.size() > crypto::kMaxU16) {
        return std::unexpected(
            CreateEcdsaSignRequestError(CreateEcdsaSignRequestError::Variant::DataBufferTooLarge));
    }
    // Fixed-size fields: the request is built without a heap buffer for them.
    const std::array<std::uint8_t, kMaxPrimeLength> zero_field{};
    // These arrays only satisfy the builder's output parameters and are not read back. The
    // signature arrives later, through process_response.
    std::array<std::uint8_t, kMaxPrimeLength> r{};
    std::array<std::uint8_t, kMaxPrimeLength> s{};
    // The builder takes the length through a pointer, so it gets a local copy. Whatever is left in
    // it after the call is ignored.
    std::uint16_t length = prime_length;
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2ECDSASign2(
            session_handle, 0, key_handle, zero_field.data(), &length, digest.data(),
            static_cast<std::uint16_t>(digest.size()), r.data(), s.data(), nullptr, captured);
    });
    if (!request) {
        return std::unexpected(create_ecdsa_sign_request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<OrvoEcdsaSignature, ProcessEcdsaSignResponseError> EcdsaSign::process_response(
    HsmResponse response) {
    using E = ProcessEcdsaSignResponseError;
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (!payload) {
        return std::unexpected(E(E::Variant::FirmwareError, std::move(payload.error())));
    }
    auto answer = crypto::ec::read_sign_answer(std::move(*payload), "which is not divided by 2");
    if (!answer) {
        // The payload flag decides whether the failure is reported as an unreadable payload or as
        // unexpected content. The text is passed on in both cases.
        return std::unexpected(E(
            answer.error().payload ? E::Variant::PayloadProcessing : E::Variant::UnexpectedFailure,
            {text_field(std::move(answer.error().text))}));
    }
    KLOG_TRACE("Prime length is {}", answer->prime_length);
    // Taken before the signature buffer is moved into from_halves, because the exact length check
    // at the end still needs it.
    const std::size_t count = answer->signature.size();
    KLOG_TRACE("Signature length is {}", count);
    // Halving an odd count would round down: 65 gives 32, and from_halves would then complain
    // about halves of 32 and 33 instead of naming the real total.
    if (count % 2 != 0) {
        return std::unexpected(
            E(E::Variant::UnexpectedFailure,
              {text_field(fmt::format(
                  "Expected length of HSM response signatures without prime length {} to be even",
                  count))}));
    }
    // Both halves keep the answer's buffer.
    auto signature = OrvoEcdsaSignature::from_halves(std::move(answer->signature), count / 2,
                                                     answer->prime_length);
    if (!signature) {
        return std::unexpected(
            E(E::Variant::UnexpectedFailure, {text_field(signature.error().message())}));
    }
    // from_halves accepts halves longer than the prime length and trims them, so the untrimmed
    // count is checked against the prime length separately before the signature is released.
    if (auto refusal = crypto::ec::exact_length_refusal(answer->prime_length, count)) {
        return std::unexpected(E(E::Variant::UnexpectedFailure, {text_field(std::move(*refusal))}));
    }
    return std::move(*signature);
}
}  // namespace sign

inline namespace verify_init {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::ecdsa::sign_verify::verify_init";
}
std::expected<HsmRequest, CreateEcdsaVerifyInitRequestError> EcdsaVerifyInit::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        // No digest, r or s is supplied, and the prime length is 0. The argument after s is 1 here
        // but 0 in the real verify request.
        return orvo_api_sys::Vdr2ECDSAVerify2(session_handle, 0, 0, key_handle, nullptr, 0, nullptr,
                                              nullptr, 1, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(CreateEcdsaVerifyInitRequestError(
            CreateEcdsaVerifyInitRequestError::Variant::Internal, std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<void, ProcessEcdsaVerifyInitResponseError> EcdsaVerifyInit::process_response(
    HsmResponse response) {
    using E = ProcessEcdsaVerifyInitResponseError;
    // Two replies mean that the key is usable: this status, tested before classification, and the
    // ResultSize answer below. A plain success is refused, as nothing was given to verify.
    if (response.header.status == crypto::kKeyOperationSanityOk) {
        KLOG_TRACE("Received RET_KEY_OPERATION_SANITY_OK. Key can be used for EC verify");
        return {};
    }
    auto outcome = crypto::classify_probe_answer(response.header.status);
    switch (outcome.answer) {
        case crypto::ProbeAnswer::Success:
            return std::unexpected(E(E::Variant::UnexpectedVerifySuccess));
        case crypto::ProbeAnswer::Refused:
            return std::unexpected(
                E(E::Variant::FirmwareError, ecdsa_probe_refusal(std::move(*outcome.refusal))));
        case crypto::ProbeAnswer::ResultSize:
            break;
    }
    KLOG_TRACE("Received invalid length error from firmware. Key can be used for EC verify");
    return {};
}
}  // namespace verify_init

inline namespace verify {
CreateEcdsaVerifyRequestError create_ecdsa_verify_request_error_from(HsmRequestFfiError error) {
    return from_ffi_length_aware<CreateEcdsaVerifyRequestError>(std::move(error));
}

std::expected<HsmRequest, CreateEcdsaVerifyRequestError> EcdsaVerify::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle, Bytes digest, Bytes r, Bytes s,
    std::uint16_t prime_length) {
    using E = CreateEcdsaVerifyRequestError;
    if (digest.size() > crypto::kMaxU16) {
        return std::unexpected(E(E::Variant::DataBufferTooLarge, {number_field(digest.size())}));
    }
    // The builder reads `prime_length` bytes from each half: a shorter one is refused here.
    for (const Bytes* half : {&r, &s}) {
        // Longer halves pass and are not trimmed, so the value must start at the first byte. With
        // prime_length 66, a half of 65 bytes is refused with 65 and 66 in the error.
        if (half->size() < prime_length) {
            return std::unexpected(E(E::Variant::SignatureHalfTooShort,
                                     {number_field(half->size()), number_field(prime_length)}));
        }
    }
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2ECDSAVerify2(
            session_handle, 0, prime_length, key_handle, digest.data(),
            static_cast<std::uint16_t>(digest.size()), r.data(), s.data(), 0, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(create_ecdsa_verify_request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<void, FirmwareError> EcdsaVerify::process_response(HsmResponse response) {
    // The verdict comes from the header status alone; the payload is not read.
    return errors::from_u32_to_firmware_error(response.header.status);
}
}  // namespace verify

}  // namespace orvo_marshaling::ecdsa::sign_verify

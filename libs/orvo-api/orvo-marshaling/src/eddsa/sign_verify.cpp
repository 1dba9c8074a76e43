/*
 * Builds HSM requests for EdDSA signing and verification and interprets the replies, in pairs of a
 * create method and a process method. The sign probe's reply gives the prime length, which the
 * caller passes to EddsaSign::create_request, since no state is kept between calls. The signing
 * reply becomes an OrvoEddsaSignature, which stores r and s as separate buffers that may be longer
 * than the prime length and are trimmed only when concatenated. Verification takes the two halves
 * as separate buffers and reports its result through the status of the reply.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/eddsa/sign_verify.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

#include <limits>

#include "../crypto/ec_answer.hpp"

namespace orvo_marshaling::eddsa::sign_verify {
namespace {
using kestrion_core::number_field;
using kestrion_core::text_field;
using orvo_api_sys::CapturedRequest;
// The probes and verification carry the pre-hash flag (Ed25519ph over the 64-byte SHA-512
// digest); a signing request carries it unless it signs the message itself.
constexpr std::uint32_t kPreHashed = 1;
// Used only when the caller of EddsaSign::create_request picks EddsaVariant::Pure. Any other
// variant value falls back to kPreHashed.
constexpr std::uint32_t kPure = 0;
// Size of each output buffer, r and s, that the signing request hands to the builder.
constexpr std::size_t kOutputHalf = 32;

// Invalid input data to an EdDSA probe is a missing right.
FirmwareError eddsa_probe_refusal(FirmwareError error) {
    // Applied to the sign and verify probes only. They send no data of their own, so this error is
    // reinterpreted as a statement about the key, while real sign and verify replies keep it as it
    // is.
    if (error.variant() == FirmwareError::Variant::InvalidInputData) {
        return FirmwareError(FirmwareError::Variant::KeyNotPermitted);
    }
    return error;
}

template <class E>
E from_ffi_length_aware(HsmRequestFfiError error) {
    // The code is matched only for the unhandled return code kind. That one case tells the caller
    // to correct the data length, and everything else is wrapped whole as Internal.
    if (error.kind() == HsmRequestFfiError::Kind::FfiUnhandledRc &&
        error.code() == crypto::kUnsupportedInputLength) {
        return E(E::Variant::DataBufferLengthInvalid);
    }
    return E(E::Variant::Internal, std::move(error));
}
}  // namespace

inline namespace signature {
std::expected<OrvoEddsaSignature, OrvoEddsaSignatureCreationError> OrvoEddsaSignature::new_(
    std::uint16_t prime_length, Bytes signature) {
    using V = OrvoEddsaSignatureCreationError::Variant;
    // An odd total cannot be split into equal halves. EddsaSign::process_response relies on this
    // check and has none of its own for it.
    if (signature.size() % 2 != 0) {
        return std::unexpected(OrvoEddsaSignatureCreationError(V::OddSignatureLength));
    }
    const std::size_t half = signature.size() / 2;
    // This establishes the invariant that both stored halves hold at least prime_length bytes,
    // which the concatenation below depends on. A 62-byte signature with prime_length 32 fails
    // with 31 and 32.
    if (half < prime_length) {
        return std::unexpected(OrvoEddsaSignatureCreationError(
            V::SignatureTooShort, {number_field(half), number_field(prime_length)}));
    }
    const auto middle = signature.begin() + static_cast<std::ptrdiff_t>(half);
    // The halves are stored in full, without trimming. With 68 bytes and prime_length 32, r and s
    // keep 34 bytes each.
    Bytes r(signature.begin(), middle);
    Bytes s(middle, signature.end());
    return OrvoEddsaSignature(std::move(r), std::move(s), prime_length);
}

std::string OrvoEddsaSignature::debug() const {
    // The signature bytes are left out on purpose of the text; only the length is shown.
    return fmt::format("OrvoEddsaSignature {{ prime_length: {} }}", prime_length_);
}

std::expected<Bytes, OrvoEddsaSignature::ConversionError>
OrvoEddsaSignature::into_concatenated_non_der_encoded_byte_array() {
    // Takes the first prime_length bytes of each half, so stored halves of 34 bytes with
    // prime_length 32 give 64 bytes. The iterator arithmetic stays in range because new_ refused
    // shorter halves. The stored halves are copied, not moved, and remain usable.
    const auto length = static_cast<std::ptrdiff_t>(prime_length_);
    Bytes out;
    out.reserve(2 * prime_length_);
    out.insert(out.end(), r_.begin(), r_.begin() + length);
    out.insert(out.end(), s_.begin(), s_.begin() + length);
    return out;
}
}  // namespace signature

inline namespace sign_init {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::eddsa::sign_verify::sign_init";
}
std::expected<HsmRequest, CreateEddsaSignInitRequestError> EddsaSignInit::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    std::uint16_t prime_length = 0;
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        // All data and output pointers are null and the lengths are 0, so the reply can only
        // describe the key. The pre-hash flag is set even if the caller later signs with the Pure
        // variant.
        return orvo_api_sys::Vdr2EdDSASign(session_handle, 0, &prime_length, key_handle, kPreHashed,
                                           nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                           captured);
    });
    if (!request) {
        return std::unexpected(CreateEddsaSignInitRequestError(
            CreateEddsaSignInitRequestError::Variant::Internal, std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<std::uint16_t, ProcessEddsaSignInitResponseError>
EddsaSignInit::process_response_and_get_prime_length(HsmResponse response) {
    using E = ProcessEddsaSignInitResponseError;
    auto outcome = crypto::classify_probe_answer(response.header.status);
    switch (outcome.answer) {
        // A probe with nothing to sign is not expected to succeed, so success is an error. Only
        // ResultSize leaves the switch, and its payload carries the prime length.
        case crypto::ProbeAnswer::Success:
            return std::unexpected(E(E::Variant::UnexpectedSignSuccess));
        case crypto::ProbeAnswer::Refused:
            return std::unexpected(
                E(E::Variant::FirmwareError, eddsa_probe_refusal(std::move(*outcome.refusal))));
        case crypto::ProbeAnswer::ResultSize:
            break;
    }
    KLOG_TRACE("Received invalid length error from firmware. Key can be used for sign.");
    auto answer = crypto::ec::read_prime_length(response.payload);
    // prime_length is returned only once the payload has proved readable and the received value
    // even.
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
// Gives the length-aware mapping a plain name with external linkage, as the template itself is
// local to this source file.
CreateEddsaSignRequestError create_eddsa_sign_request_error_from(HsmRequestFfiError error) {
    return from_ffi_length_aware<CreateEddsaSignRequestError>(std::move(error));
}

std::expected<HsmRequest, CreateEddsaSignRequestError> EddsaSign::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle, Bytes data,
    std::uint16_t prime_length, EddsaVariant variant) {
    // Guards the 16-bit cast below, which would otherwise wrap: 65,537 bytes would be announced as
    // 1.
    if (data.size() > crypto::kMaxU16) {
        return std::unexpected(
            CreateEddsaSignRequestError(CreateEddsaSignRequestError::Variant::DataBufferTooLarge));
    }
    // Placeholders for the builder's outputs. They are discarded when the method returns, and the
    // real r and s come from the HSM's reply.
    Bytes r(kOutputHalf, 0);
    Bytes s(kOutputHalf, 0);
    std::uint16_t length = prime_length;
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2EdDSASign(
            session_handle, 0, &length, key_handle,
            variant == EddsaVariant::Pure ? kPure : kPreHashed, nullptr, 0, data.data(),
            static_cast<std::uint16_t>(data.size()), r.data(), s.data(), nullptr, captured);
    });
    if (!request) {
        return std::unexpected(create_eddsa_sign_request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<OrvoEddsaSignature, ProcessEddsaSignResponseError> EddsaSign::process_response(
    HsmResponse response) {
    using E = ProcessEddsaSignResponseError;
    // A firmware error is passed on as reported here, without the key permission mapping that the
    // probes use.
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (!payload) {
        return std::unexpected(E(E::Variant::FirmwareError, std::move(payload.error())));
    }
    auto answer = crypto::ec::read_sign_answer(std::move(*payload), "which is not divisible by 2");
    if (!answer) {
        return std::unexpected(E(
            answer.error().payload ? E::Variant::PayloadProcessing : E::Variant::UnexpectedFailure,
            {text_field(std::move(answer.error().text))}));
    }
    // Must be read before the move in the next statement; the length check after it compares this
    // original size.
    const std::size_t count = answer->signature.size();
    auto signature = OrvoEddsaSignature::new_(answer->prime_length, std::move(answer->signature));
    if (!signature) {
        return std::unexpected(
            E(E::Variant::UnexpectedFailure, {text_field(signature.error().message())}));
    }
    // new_ refuses only odd or short signatures and would keep surplus bytes, so the full count is
    // also checked against the prime length.
    if (auto refusal = crypto::ec::exact_length_refusal(answer->prime_length, count)) {
        return std::unexpected(E(E::Variant::UnexpectedFailure, {text_field(std::move(*refusal))}));
    }
    return std::move(*signature);
}
}  // namespace sign

inline namespace verify_init {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::eddsa::sign_verify::verify_init";
}
std::expected<HsmRequest, CreateEddsaVerifyInitRequestError> EddsaVerifyInit::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        // The prime length, the data and both signature halves are left empty, because only the
        // key's fitness for verification is in question.
        return orvo_api_sys::Vdr2EdDSAVerifyWithKeyOnHSM2(
            session_handle, 0, 0, key_handle, kPreHashed, nullptr, 0, nullptr, 0, nullptr, 0,
            nullptr, 0, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(CreateEddsaVerifyInitRequestError(
            CreateEddsaVerifyInitRequestError::Variant::Internal, std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<void, ProcessEddsaVerifyInitResponseError> EddsaVerifyInit::process_response(
    HsmResponse response) {
    using E = ProcessEddsaVerifyInitResponseError;
    // This status is accepted before classification. ResultSize, handled after the switch, also
    // means that the key can verify, so callers see no difference between the two.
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
                E(E::Variant::FirmwareError, eddsa_probe_refusal(std::move(*outcome.refusal))));
        case crypto::ProbeAnswer::ResultSize:
            break;
    }
    KLOG_TRACE("Received invalid length error from firmware. Key can be used for EC verify");
    return {};
}
}  // namespace verify_init

inline namespace verify {
CreateEddsaVerifyRequestError create_eddsa_verify_request_error_from(HsmRequestFfiError error) {
    return from_ffi_length_aware<CreateEddsaVerifyRequestError>(std::move(error));
}

std::expected<HsmRequest, CreateEddsaVerifyRequestError> EddsaVerify::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle, Bytes data, Bytes r, Bytes s,
    std::uint16_t prime_length) {
    using E = CreateEddsaVerifyRequestError;
    if (data.size() > crypto::kMaxU16) {
        return std::unexpected(E(E::Variant::DataBufferTooLarge, {number_field(data.size())}));
    }
    // Each half goes to the builder with its own 32-bit length, so both are checked before the
    // casts. A size of 4,294,967,328 would otherwise shrink to 32.
    for (const Bytes* half : {&r, &s}) {
        if (half->size() > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(
                E(E::Variant::SignatureLengthTooLarge, {number_field(half->size())}));
        }
    }
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        // The data is always flagged as pre-hashed, as this method has no variant parameter.
        // Callers therefore have to pass the digest, not the message.
        return orvo_api_sys::Vdr2EdDSAVerifyWithKeyOnHSM2(
            session_handle, 0, prime_length, key_handle, kPreHashed, nullptr, 0, data.data(),
            static_cast<std::uint16_t>(data.size()), r.data(), static_cast<std::uint32_t>(r.size()),
            s.data(), static_cast<std::uint32_t>(s.size()), nullptr, captured);
    });
    if (!request) {
        return std::unexpected(create_eddsa_verify_request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<void, FirmwareError> EddsaVerify::process_response(HsmResponse response) {
    // Only the header status decides the result, and any payload is ignored.
    return errors::from_u32_to_firmware_error(response.header.status);
}
}  // namespace verify

}  // namespace orvo_marshaling::eddsa::sign_verify

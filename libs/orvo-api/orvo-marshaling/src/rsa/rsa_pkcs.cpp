/*
 * Builds and reads the PKCS#1 v1.5 requests for signing, verifying, encrypting and decrypting with
 * RSA keys in the HSM. Each operation has an init probe that offers no room for a result, so a
 * usable key is answered with a result-size refusal, and the modulus size is read from it. Callers
 * can pass that size on as the output length of the sign, encrypt or decrypt request. Signing and
 * the encrypt probe share private_operation, while encrypt and decrypt share build_cipher_request.
 * Sizes are checked against 16 bits before they are narrowed.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/thread_kept.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs.hpp>

#include "probe_answer.hpp"

namespace orvo_marshaling::rsa::rsa_pkcs {
namespace {

using orvo_api_sys::CapturedRequest;

// Sign, verify and their probes pass this selector; encrypt, decrypt and their probes pass the
// other one. A probe must use the same selector as the operation it stands for.
constexpr std::uint32_t kSignaturePadding = 0;
constexpr std::uint32_t kEncryptionPadding = 1;
// The verify-init and decrypt-init probes send a block of this many zero bytes (the 17- to
// 128-byte form of the command).
constexpr std::uint16_t kProbeBlockLength = 50;
// Both bounds are inclusive. The 128-byte signature of a 1024-bit key falls just below the range,
// and the 512 bytes of a 4096-bit key just fit.
constexpr std::size_t kMinVerifySignature = 129;
constexpr std::size_t kMaxVerifySignature = 512;

// Logs every builder failure, then unpacks the vendor code or boxes the rest.
template <class E>
E logged_ffi_error(std::string_view log_target, HsmRequestFfiError error) {
    // Logging has to come first, because the next statement moves the error away.
    KLOG_ERROR("HsmRequestFfiError: {}", error.debug());
    return crypto::from_ffi_error<E>(std::move(error), E::Variant::FfiUnhandledRc,
                                     E::Variant::Internal);
}

// Logs only the unhandled vendor code (the probes' rule).
template <class E>
E probe_ffi_error(std::string_view log_target, HsmRequestFfiError error) {
    // Other kinds of failure are not lost: they skip the log but are still returned to the caller
    // through the conversion below.
    if (error.kind() == HsmRequestFfiError::Kind::FfiUnhandledRc) {
        KLOG_ERROR("HsmRequestFfiError: {}", error.debug());
    }
    return crypto::from_ffi_error<E>(std::move(error), E::Variant::FfiUnhandledRc,
                                     E::Variant::Internal);
}

// Private-key PKCS#1 v1.5 operation (sign or encrypt-init) of `data` with room for `length`.
std::expected<HsmRequest, HsmRequestFfiError> private_operation(std::uint32_t session,
                                                                std::uint64_t key,
                                                                std::uint32_t padding,
                                                                std::span<const std::uint8_t> data,
                                                                std::uint16_t length) {
    // The builder's room for the result, which capture mode never fills: the thread's own
    // buffer, kept for its capacity (one is needed for every signature).
    struct OutputTag;
    // The tag type is local to this function, so this is a different ThreadScratch type from the
    // one in PublicKeyRsaPkcsVerify::create_request, whose tag has the same name.
    kestrion_sdk_common::ThreadScratch<Bytes, OutputTag> kept;
    Bytes& output = kept.get();
    // Sets the size and zeroes the contents in one go, so nothing from an earlier request remains
    // visible. Memory is allocated only when the length exceeds the capacity already held.
    output.assign(length, 0);
    std::uint16_t output_length = length;
    return HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        // Null pointers are chosen by size, not left to data(): a kept buffer of size 0 may still
        // have capacity and a non-null address. The probes pass no data and length 0, so both
        // pointers are null for them. Callers must have limited data to 16 bits before the cast.
        return orvo_api_sys::Vdr2Pkcs1v15CrtEnc2(
            session, 0, key, padding, static_cast<std::uint16_t>(data.size()),
            data.empty() ? nullptr : data.data(), length == 0 ? nullptr : output.data(),
            &output_length, nullptr, captured);
    });
}

}  // namespace

namespace sign_verify {

// Inline, so that the types can be named directly through sign_verify, while inside each block its
// own log_target hides the others. Code placed directly in sign_verify could not use the bare name
// once several blocks define it, because the lookup would be ambiguous.
inline namespace sign_init {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::rsa::rsa_pkcs::sign_verify::sign_init";
}
std::expected<HsmRequest, CreatePrivateKeyRsaPkcsSignInitRequestError>
PrivateKeyRsaPkcsSignInit::create_request(std::uint32_t session_handle, std::uint64_t key_handle) {
    // Empty data and length 0 make both buffer pointers null in private_operation, so the device
    // has nowhere to put a signature and should answer with the size it needs.
    auto request = private_operation(session_handle, key_handle, kSignaturePadding, {}, 0);
    if (!request) {
        return std::unexpected(probe_ffi_error<CreatePrivateKeyRsaPkcsSignInitRequestError>(
            log_target, std::move(request.error())));
    }
    return std::move(*request);
}

// Ordinary success is reported as an error, because a probe without room for a result should not
// succeed. The value returned on the good path is the modulus size, which fits
// create_sign_request's expected_output_length.
std::expected<std::uint64_t, ProcessPrivateKeyRsaPkcsSignInitResponseError>
PrivateKeyRsaPkcsSignInit::process_response(HsmResponse response) {
    using V = ProcessPrivateKeyRsaPkcsSignInitResponseError::Variant;
    return detail::read_rsa_probe_answer<ProcessPrivateKeyRsaPkcsSignInitResponseError>(
        std::move(response), V::UnexpectedSignSuccess, V::PayloadProcessing, V::FirmwareError,
        log_target, "Received invalid length error from firmware. Key can be used for sign.");
}
}  // namespace sign_init

inline namespace sign {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::rsa::rsa_pkcs::sign_verify::sign";
}
// The data goes to the builder as it is: nothing is hashed or wrapped here, so the caller must
// supply the exact bytes that are to be padded and signed. Empty data is accepted and sent as a
// null pointer with size 0.
std::expected<HsmRequest, CreatePrivateKeyRsaPkcsSignRequestError>
PrivateKeyRsaPkcsSign::create_sign_request(std::uint32_t session_handle, std::uint64_t key_handle,
                                           std::span<const std::uint8_t> data,
                                           std::size_t expected_output_length) {
    using V = CreatePrivateKeyRsaPkcsSignRequestError::Variant;
    // Protects the cast inside private_operation, where 65537 bytes would otherwise be announced
    // as 1.
    if (data.size() > crypto::kMaxU16) {
        return std::unexpected(CreatePrivateKeyRsaPkcsSignRequestError(V::DataBufferTooLarge));
    }
    // The command's result length is 16 bits: a larger one would ask for a truncated answer.
    if (expected_output_length > crypto::kMaxU16) {
        return std::unexpected(CreatePrivateKeyRsaPkcsSignRequestError(
            V::ModulusSizeTooLarge, {kestrion_core::number_field(expected_output_length)}));
    }
    auto request = private_operation(session_handle, key_handle, kSignaturePadding, data,
                                     static_cast<std::uint16_t>(expected_output_length));
    if (!request) {
        return std::unexpected(logged_ffi_error<CreatePrivateKeyRsaPkcsSignRequestError>(
            log_target, std::move(request.error())));
    }
    return std::move(*request);
}

// Checks the firmware status first, then strips the length prefix, so the caller receives just the
// signature bytes.
std::expected<Bytes, ProcessPrivateKeyRsaPkcsSignResponseError>
PrivateKeyRsaPkcsSign::process_response(HsmResponse response) {
    using V = ProcessPrivateKeyRsaPkcsSignResponseError::Variant;
    return detail::read_length_value_answer<ProcessPrivateKeyRsaPkcsSignResponseError>(
        std::move(response), V::PayloadProcessing, V::FirmwareError);
}
}  // namespace sign

inline namespace verify_init {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::rsa::rsa_pkcs::sign_verify::verify_init";
}
std::expected<HsmRequest, CreatePublicKeyRsaPkcsVerifyInitRequestError>
PublicKeyRsaPkcsVerifyInit::create_request(std::uint32_t session_handle, std::uint64_t key_handle) {
    // Lives until the end of the method, which covers the builder's use of its pointer. The
    // content does not matter, as the probe is after the size refusal and not a result.
    const Bytes block(kProbeBlockLength, 0);
    // Together with the null output pointer this says that there is no room for a result, which is
    // what provokes the size refusal.
    std::uint16_t output_length = 0;
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2Pkcs1v15Dec2(session_handle, 0, key_handle, kSignaturePadding,
                                              kProbeBlockLength, block.data(), nullptr, 0,
                                              &output_length, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(probe_ffi_error<CreatePublicKeyRsaPkcsVerifyInitRequestError>(
            log_target, std::move(request.error())));
    }
    return std::move(*request);
}

// The good path is again the result-size refusal. The modulus size it returns is also the length
// that a signature made with this key has.
std::expected<std::uint64_t, ProcessPublicKeyRsaPkcsVerifyInitResponseError>
PublicKeyRsaPkcsVerifyInit::process_response(HsmResponse response) {
    using V = ProcessPublicKeyRsaPkcsVerifyInitResponseError::Variant;
    return detail::read_rsa_probe_answer<ProcessPublicKeyRsaPkcsVerifyInitResponseError>(
        std::move(response), V::UnexpectedVerifySuccess, V::PayloadProcessing, V::FirmwareError,
        log_target, "Received invalid length error from firmware. Key can be used for verify.");
}
}  // namespace verify_init

inline namespace verify {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::rsa::rsa_pkcs::sign_verify::verify";
}
// Only the signature is sent, not the message or its digest. The comparison with the expected
// value therefore cannot happen in this request and has to follow on the recovered data.
std::expected<HsmRequest, CreatePublicKeyRsaPkcsVerifyRequestError>
PublicKeyRsaPkcsVerify::create_request(std::uint32_t session_handle, std::uint64_t key_handle,
                                       Bytes signature) {
    using V = CreatePublicKeyRsaPkcsVerifyRequestError::Variant;
    // Also makes the cast to 16 bits below lossless, since 512 is far under its limit.
    if (signature.size() < kMinVerifySignature || signature.size() > kMaxVerifySignature) {
        return std::unexpected(CreatePublicKeyRsaPkcsVerifyRequestError(
            V::InvalidDataLength, {kestrion_core::number_field(signature.size())}));
    }
    const auto length = static_cast<std::uint16_t>(signature.size());
    // The builder's room for the result, which capture mode never fills: the thread's own
    // buffer, kept for its capacity (one is needed for every signature).
    struct OutputTag;
    kestrion_sdk_common::ThreadScratch<Bytes, OutputTag> kept;
    Bytes& output = kept.get();
    // Room for as many bytes as the signature has is enough, because the recovered data is shorter
    // than the padded block it came from.
    output.assign(length, 0);
    std::uint16_t output_length = length;
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2Pkcs1v15Dec2(session_handle, 0, key_handle, kSignaturePadding,
                                              length, signature.data(), output.data(), 0,
                                              &output_length, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(logged_ffi_error<CreatePublicKeyRsaPkcsVerifyRequestError>(
            log_target, std::move(request.error())));
    }
    return std::move(*request);
}
}  // namespace verify

}  // namespace sign_verify

namespace encrypt_decrypt {

inline namespace encrypt_init {
namespace {
constexpr std::string_view log_target =
    "orvo_marshaling::rsa::rsa_pkcs::encrypt_decrypt::encrypt_init";
}
// The probe goes through private_operation and so through Vdr2Pkcs1v15CrtEnc2, whereas
// RsaPkcsEncrypt uses Vdr2Pkcs1v15Enc2. A change to private_operation made for signing therefore
// affects this probe as well.
std::expected<HsmRequest, CreateRsaPkcsEncryptInitRequestError>
RsaPkcsEncryptInit::create_encrypt_init_request(std::uint32_t session_handle,
                                                std::uint64_t key_handle) {
    auto request = private_operation(session_handle, key_handle, kEncryptionPadding, {}, 0);
    if (!request) {
        return std::unexpected(probe_ffi_error<CreateRsaPkcsEncryptInitRequestError>(
            log_target, std::move(request.error())));
    }
    return std::move(*request);
}

// Returns the modulus size, which is the output_length that RsaPkcsEncrypt::create_request
// expects, since a ciphertext is as long as the modulus.
std::expected<std::uint64_t, ProcessRsaPkcsEncryptInitResponseError>
RsaPkcsEncryptInit::process_encrypt_init_response(HsmResponse response) {
    using V = ProcessRsaPkcsEncryptInitResponseError::Variant;
    return detail::read_rsa_probe_answer<ProcessRsaPkcsEncryptInitResponseError>(
        std::move(response), V::UnexpectedEncryptionSuccess, V::PayloadProcessing, V::Firmware,
        log_target, "Received invalid length error from firmware. Key can be used for encryption.");
}
}  // namespace encrypt_init

inline namespace decrypt_init {
namespace {
constexpr std::string_view log_target =
    "orvo_marshaling::rsa::rsa_pkcs::encrypt_decrypt::decrypt_init";
}
// Uses the same builder and padding selector as RsaPkcsDecrypt, but with a dummy block, a null
// output and an output length of 0, so that a usable key is answered with a size refusal.
std::expected<HsmRequest, CreateRsaPkcsDecryptInitRequestError>
RsaPkcsDecryptInit::create_decrypt_init_request(std::uint32_t session_handle,
                                                std::uint64_t key_handle) {
    const Bytes block(kProbeBlockLength, 0);
    std::uint16_t output_length = 0;
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2Pkcs1v15CrtDec2(session_handle, 0, key_handle, kEncryptionPadding,
                                                 kProbeBlockLength, block.data(), nullptr, 0,
                                                 &output_length, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(probe_ffi_error<CreateRsaPkcsDecryptInitRequestError>(
            log_target, std::move(request.error())));
    }
    return std::move(*request);
}

// The firmware variant is called Firmware in the encryption and decryption probes and
// FirmwareError in the signing ones; the shared reader takes it as an argument for that reason.
std::expected<std::uint64_t, ProcessRsaPkcsDecryptInitResponseError>
RsaPkcsDecryptInit::process_response(HsmResponse response) {
    using V = ProcessRsaPkcsDecryptInitResponseError::Variant;
    return detail::read_rsa_probe_answer<ProcessRsaPkcsDecryptInitResponseError>(
        std::move(response), V::UnexpectedDecryptSuccess, V::PayloadProcessing, V::Firmware,
        log_target, "Received invalid length error from firmware. Key can be used for decryption.");
}
}  // namespace decrypt_init

namespace {
// Encrypt and decrypt share their checks; only the builder differs.
template <class E, class Builder>
std::expected<HsmRequest, E> build_cipher_request(std::string_view log_target, Bytes data,
                                                  std::size_t output_length, Builder builder) {
    using V = typename E::Variant;
    // Only the 16-bit limit is enforced, so empty data gets through. Input too long for the
    // padding, such as more than 245 bytes for a 256-byte modulus when encrypting, is not caught
    // here either.
    if (data.size() > crypto::kMaxU16) {
        return std::unexpected(E(V::DataBufferTooLarge));
    }
    // A modulus size the 16-bit length cannot carry would ask for a truncated answer.
    if (output_length > crypto::kMaxU16) {
        return std::unexpected(
            E(V::ModulusSizeTooLarge, {kestrion_core::number_field(output_length)}));
    }
    Bytes output(output_length, 0);
    // Passed by address, so it is a variable of its own; before the call it tells the builder how
    // much room output has.
    auto length = static_cast<std::uint16_t>(output_length);
    // The sizes are narrowed here, after the checks, so the builders passed in receive 16-bit
    // values and need no checks of their own. Data and output are locals of this function and
    // outlive the call.
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return builder(static_cast<std::uint16_t>(data.size()), data.data(), output.data(), &length,
                       captured);
    });
    if (!request) {
        // The log target comes in as a parameter because this helper serves two blocks, and each
        // failure should be logged under the operation that caused it.
        return std::unexpected(logged_ffi_error<E>(log_target, std::move(request.error())));
    }
    return std::move(*request);
}
}  // namespace

inline namespace encrypt {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::rsa::rsa_pkcs::encrypt_decrypt::encrypt";
}
std::expected<HsmRequest, CreateRsaPkcsEncryptRequestError> RsaPkcsEncrypt::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle, Bytes data, std::size_t output_length) {
    // The lambda holds only what differs from decryption: the builder and its argument order. It
    // captures the handles by reference, which is sound because build_cipher_request finishes
    // before this method returns.
    return build_cipher_request<CreateRsaPkcsEncryptRequestError>(
        log_target, std::move(data), output_length,
        [&](std::uint16_t size, const std::uint8_t* bytes, std::uint8_t* output,
            std::uint16_t* length, CapturedRequest* captured) {
            return orvo_api_sys::Vdr2Pkcs1v15Enc2(session_handle, 0, key_handle, kEncryptionPadding,
                                                  size, bytes, output, length, nullptr, captured);
        });
}

// A good answer is a length-prefixed ciphertext. A firmware refusal and a malformed prefix are
// kept apart by their variants.
std::expected<Bytes, ProcessRsaPkcsEncryptResponseError> RsaPkcsEncrypt::process_response(
    HsmResponse response) {
    using V = ProcessRsaPkcsEncryptResponseError::Variant;
    return detail::read_length_value_answer<ProcessRsaPkcsEncryptResponseError>(
        std::move(response), V::PayloadProcessing, V::FirmwareError);
}
}  // namespace encrypt

inline namespace decrypt {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::rsa::rsa_pkcs::encrypt_decrypt::decrypt";
}
// The output_length is just room for the result. With a 256-byte modulus the plaintext has at most
// 245 bytes, and its real length is known only from the answer.
std::expected<HsmRequest, CreateRsaPkcsDecryptRequestError> RsaPkcsDecrypt::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle, Bytes data, std::size_t output_length) {
    return build_cipher_request<CreateRsaPkcsDecryptRequestError>(
        log_target, std::move(data), output_length,
        [&](std::uint16_t size, const std::uint8_t* bytes, std::uint8_t* output,
            std::uint16_t* length, CapturedRequest* captured) {
            // This builder takes an additional 0 between the output pointer and the length
            // pointer, which the encrypt builder does not have, so the two calls cannot be swapped
            // by name alone.
            return orvo_api_sys::Vdr2Pkcs1v15CrtDec2(session_handle, 0, key_handle,
                                                     kEncryptionPadding, size, bytes, output, 0,
                                                     length, nullptr, captured);
        });
}

// The length prefix decides how many bytes are returned, so the plaintext is not padded out to the
// room that was requested.
std::expected<Bytes, ProcessRsaPkcsDecryptResponseError> RsaPkcsDecrypt::process_response(
    HsmResponse response) {
    using V = ProcessRsaPkcsDecryptResponseError::Variant;
    return detail::read_length_value_answer<ProcessRsaPkcsDecryptResponseError>(
        std::move(response), V::PayloadProcessing, V::FirmwareError);
}
}  // namespace decrypt

}  // namespace encrypt_decrypt

}  // namespace orvo_marshaling::rsa::rsa_pkcs

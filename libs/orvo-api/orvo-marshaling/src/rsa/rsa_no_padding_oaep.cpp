/*
 * Builds the requests for raw RSA and for RSA-OAEP, and unwraps their answers. The raw operations
 * share one modular exponentiation helper and differ in the key half used, the room for the result
 * and the way builder errors are converted. Their answers are returned as the whole payload,
 * whereas OAEP answers hold a length-prefixed value that has to be unpacked. Builder lengths are
 * 16 bits wide, so sizes are checked before they are narrowed.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/rsa/rsa_no_padding.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs_oaep.hpp>

namespace orvo_marshaling::rsa {
namespace {

using crypto::HsmRequest;
using crypto::HsmRequestFfiError;
using orvo_api_sys::CapturedRequest;

// One modular exponentiation: the private key (1) or the public key (0), room for
// `output_length` bytes of result.
template <class E>
std::expected<HsmRequest, E> mod_exp(std::uint32_t session, std::uint64_t key,
                                     std::uint8_t is_private, const crypto::Bytes& input,
                                     std::size_t output_length, E (*convert)(HsmRequestFfiError)) {
    // Gives the builder somewhere to point for the result. It is thrown away on return; the real
    // output comes later through the matching process_response.
    crypto::Bytes output(output_length, 0);
    // Both casts rely on the callers' limits: a size of 65536 would be sent as 0. The lambda
    // borrows input and output, so it has to run before this function returns.
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2ModExpWithKeyOnHSM(
            session, 0, key, is_private, static_cast<std::uint16_t>(input.size()), input.data(),
            static_cast<std::uint16_t>(output_length), output.data(), captured);
    });
    if (!request) {
        // The caller supplies the conversion, which is how one helper serves operations that
        // report builder failures differently.
        return std::unexpected(convert(std::move(request.error())));
    }
    return std::move(*request);
}

// The raw sign and verify conversions keep the vendor code apart.
template <class E>
E code_or_internal(HsmRequestFfiError error) {
    // Declared locally because this template sits outside the namespaces that have a log target of
    // their own; both sign_verify operations use it.
    constexpr std::string_view log_target = "orvo_marshaling::rsa::rsa_no_padding::sign_verify";
    KLOG_ERROR("HsmRequestFfiError: {}", error.debug());
    // The error is logged before this line because it is moved from here. A vendor code gets its
    // own variant, and anything else ends up in Internal.
    return crypto::from_ffi_error<E>(std::move(error), E::Variant::FfiUnhandledRc,
                                     E::Variant::Internal);
}

}  // namespace

namespace rsa_no_padding {

namespace sign_verify {
// Applies the private key to the block exactly as given: no padding is added, so the caller must
// have formatted it. The room for the result equals the input length, so a 256-byte block asks for
// 256 bytes back.
std::expected<HsmRequest, CreatePrivateKeyRsaNoPaddingEncryptRequestError>
PrivateKeyRsaNoPaddingEncrypt::create_request(std::uint32_t session_handle,
                                              std::uint64_t key_handle, Bytes input) {
    using E = CreatePrivateKeyRsaNoPaddingEncryptRequestError;
    if (input.size() > crypto::kMaxU16) {
        return std::unexpected(E(E::Variant::DataBufferTooLarge));
    }
    return mod_exp<E>(session_handle, key_handle, 1, input, input.size(), &code_or_internal<E>);
}
// The payload is the result itself, with no length prefix to strip, unlike the OAEP answers below.
std::expected<Bytes, FirmwareError> PrivateKeyRsaNoPaddingEncrypt::process_response(
    HsmResponse response) {
    return crypto::payload_or_firmware_error(std::move(response));
}

// Applies the public key, so the answer is the recovered block and not a verdict. Comparing it
// with the expected block is up to the caller.
std::expected<HsmRequest, CreatePublicKeyRsaNoPaddingDecryptRequestError>
PublicKeyRsaNoPaddingDecrypt::create_request(std::uint32_t session_handle, std::uint64_t key_handle,
                                             Bytes input) {
    using E = CreatePublicKeyRsaNoPaddingDecryptRequestError;
    if (input.size() > crypto::kMaxU16) {
        return std::unexpected(E(E::Variant::DataBufferTooLarge));
    }
    return mod_exp<E>(session_handle, key_handle, 0, input, input.size(), &code_or_internal<E>);
}
std::expected<Bytes, FirmwareError> PublicKeyRsaNoPaddingDecrypt::process_response(
    HsmResponse response) {
    return crypto::payload_or_firmware_error(std::move(response));
}
}  // namespace sign_verify

namespace encrypt_decrypt {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::rsa::rsa_no_padding::encrypt_decrypt";
}
// The only raw operation with a separate output_length: the input may be shorter than the modulus,
// for example 100 bytes in and 256 bytes out.
std::expected<HsmRequest, CreatePublicKeyRsaNoPaddingEncryptRequestError>
PublicKeyRsaNoPaddingEncrypt::create_request(std::uint32_t session_handle, std::uint64_t key_handle,
                                             Bytes input, std::size_t output_length) {
    using E = CreatePublicKeyRsaNoPaddingEncryptRequestError;
    if (input.size() > crypto::kMaxU16) {
        return std::unexpected(E(E::Variant::DataBufferTooLarge));
    }
    // mod_exp would cut this to 16 bits, so 65792 would silently become 256. The error reports the
    // refused value.
    if (output_length > crypto::kMaxU16) {
        return std::unexpected(
            E(E::Variant::ModulusSizeTooLarge, {kestrion_core::number_field(output_length)}));
    }
    // The unary plus turns the lambda into the plain function pointer that mod_exp takes, so it
    // must not capture anything. Here a vendor code gets no variant of its own; it stays inside
    // the error boxed in Internal.
    return mod_exp<E>(
        session_handle, key_handle, 0, input, output_length, +[](HsmRequestFfiError error) {
            KLOG_ERROR("HsmRequestFfiError for Public Key Rsa No Padding Encrypt: {}",
                       error.debug());
            return E(E::Variant::Internal, std::move(error));
        });
}
std::expected<Bytes, FirmwareError> PublicKeyRsaNoPaddingEncrypt::process_response(
    HsmResponse response) {
    return crypto::payload_or_firmware_error(std::move(response));
}

// Sends the same exponentiation as PrivateKeyRsaNoPaddingEncrypt; only the error type and its
// conversion differ.
std::expected<HsmRequest, CreatePrivateKeyRsaNoPaddingDecryptRequestError>
PrivateKeyRsaNoPaddingDecrypt::create_request(std::uint32_t session_handle,
                                              std::uint64_t key_handle, Bytes input) {
    using E = CreatePrivateKeyRsaNoPaddingDecryptRequestError;
    if (input.size() > crypto::kMaxU16) {
        return std::unexpected(E(E::Variant::DataBufferTooLarge));
    }
    return mod_exp<E>(
        session_handle, key_handle, 1, input, input.size(), +[](HsmRequestFfiError error) {
            KLOG_ERROR("HsmRequestFfiError for Private Rsa No Padding Decrypt: {}", error.debug());
            return E(E::Variant::Internal, std::move(error));
        });
}
// Padding inside the decrypted block is still there on return, since nothing here removes it.
std::expected<Bytes, FirmwareError> PrivateKeyRsaNoPaddingDecrypt::process_response(
    HsmResponse response) {
    return crypto::payload_or_firmware_error(std::move(response));
}
}  // namespace encrypt_decrypt
}  // namespace rsa_no_padding

namespace rsa_pkcs_oaep {
namespace {
// The OAEP selector of the vendor builders, the only one they take.
constexpr std::uint32_t kOaep = 2;
}  // namespace

namespace encrypt {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::rsa::rsa_pkcs_oaep::encrypt";
}
// The key handle comes before the session here, the reverse of the raw operations and of the
// vendor builder. Both are integers, so swapped arguments would still compile.
std::expected<HsmRequest, RsaPkcsOaepEncryptionRequestError>
create_rsa_pkcs_oaep_encryption_request(std::uint64_t key_handle, std::uint32_t session_handle,
                                        std::span<const std::uint8_t> plaintext, HashAlgorithm hash,
                                        std::size_t output_length) {
    using E = RsaPkcsOaepEncryptionRequestError;
    const std::uint32_t vendor = crypto::vendor_hash(hash).code;
    // This guards only the 16-bit cast. The tighter OAEP limit, 190 bytes for a 2048-bit key with
    // SHA-256, is not tested here.
    if (plaintext.size() > crypto::kMaxU16) {
        KLOG_ERROR("Failed to convert plaintext length {} into u16", plaintext.size());
        return std::unexpected(
            E(E::Variant::InvalidPlainTextLength, {kestrion_core::number_field(plaintext.size())}));
    }
    // The command's result length is 16 bits: a larger modulus would ask for a truncated answer.
    if (output_length > crypto::kMaxU16) {
        return std::unexpected(
            E(E::Variant::InvalidModulusLength, {kestrion_core::number_field(output_length)}));
    }
    Bytes output(output_length, 0);
    // Not const because the builder takes its address; on entry it states the room in output. Its
    // value is not read after the call.
    auto length = static_cast<std::uint16_t>(output_length);
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2Pkcs1v22Enc2(session_handle, 0, key_handle, kOaep, vendor, 0,
                                              static_cast<std::uint16_t>(plaintext.size()),
                                              plaintext.data(), output.data(), &length, nullptr,
                                              captured);
    });
    if (!request) {
        return std::unexpected(E(E::Variant::FfiError, std::move(request.error())));
    }
    return std::move(*request);
}
// Unwraps in two steps: first the firmware status, then the length-prefixed value in the payload.
// The two failures get different variants.
std::expected<Bytes, RsaPkcsOaepEncryptionResultError> process_rsa_pkcs_oaep_encryption_response(
    HsmResponse response) {
    using E = RsaPkcsOaepEncryptionResultError;
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (!payload) {
        return std::unexpected(E(E::Variant::Firmware, std::move(payload.error())));
    }
    KLOG_TRACE("Successfully verified encrypt response packet. Payload length: {}",
               payload->size());
    auto value = common::get_value_from_length_value_array(std::move(*payload));
    if (!value) {
        return std::unexpected(E(E::Variant::InternalError, std::move(value.error())));
    }
    return std::move(*value);
}
}  // namespace encrypt

namespace decrypt {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::rsa::rsa_pkcs_oaep::decrypt";
}
// Takes no output length: an OAEP plaintext is always shorter than its ciphertext, so room for the
// ciphertext's size is enough.
std::expected<HsmRequest, RsaPkcsOaepDecryptionRequestError>
create_rsa_pkcs_oaep_decryption_request(std::uint64_t key_handle, std::uint32_t session_handle,
                                        std::span<const std::uint8_t> ciphertext,
                                        HashAlgorithm hash) {
    using E = RsaPkcsOaepDecryptionRequestError;
    const std::uint32_t vendor = crypto::vendor_hash(hash).code;
    // Must precede the narrowing below. The returned error does not carry the size, so the log
    // line is the only place that shows it.
    if (ciphertext.size() > crypto::kMaxU16) {
        KLOG_ERROR("Failed to convert ciphertext length {} into u16", ciphertext.size());
        return std::unexpected(E(E::Variant::TypeConversion));
    }
    const auto length = static_cast<std::uint16_t>(ciphertext.size());
    Bytes output(length, 0);
    // A second variable is needed because length is const and also serves as the input size, while
    // the builder wants a writable address for the output size.
    std::uint16_t output_length = length;
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        // The argument list is not that of the encrypt builder: the one after the hash is 1
        // instead of 0, and there is an additional 0 after the output length.
        return orvo_api_sys::Vdr2Pkcs1v22Dec2(session_handle, 0, key_handle, kOaep, vendor, 1,
                                              length, ciphertext.data(), output.data(),
                                              &output_length, 0, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(E(E::Variant::FfiError, std::move(request.error())));
    }
    return std::move(*request);
}
std::expected<Bytes, ProcessRsaPkcsOaepDecryptResponseError>
process_rsa_pkcs_oaep_decryption_response(HsmResponse response) {
    using E = ProcessRsaPkcsOaepDecryptResponseError;
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (!payload) {
        return std::unexpected(E(E::Variant::FirmwareError, std::move(payload.error())));
    }
    KLOG_TRACE("Successfully verified decrypt response packet. Payload length: {}",
               payload->size());
    // The plaintext's true length comes from this prefix, not from the room requested, which was
    // the full ciphertext size.
    auto value = common::get_value_from_length_value_array(std::move(*payload));
    if (!value) {
        return std::unexpected(E(E::Variant::PayloadProcessing, std::move(value.error())));
    }
    return std::move(*value);
}
}  // namespace decrypt
}  // namespace rsa_pkcs_oaep

}  // namespace orvo_marshaling::rsa

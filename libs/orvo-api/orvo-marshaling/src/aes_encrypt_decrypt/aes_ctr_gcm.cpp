/*
 * Builds HSM requests for AES-CTR and AES-GCM and unpacks the answers. Both CTR directions share
 * one template, while the GCM directions are written out because their builders take different
 * arguments. Input lengths are checked against 16 bits before they are narrowed, and a vendor
 * builder then runs inside HsmRequest::from_vdr2_fn. A GCM encrypt answer carries an IV block, the
 * ciphertext and the tag in one payload, which process_encrypt_response takes apart; the other
 * answers are returned whole. The GCM tag is shortened when the answer is read, not when the
 * request is built.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/aes_encrypt_decrypt/aes_ctr_gcm.hpp>
#include <orvo_marshaling/common/capture.hpp>

#include <fmt/format.h>

namespace orvo_marshaling::aes_encrypt_decrypt {
namespace {
using orvo_api_sys::CapturedRequest;
// Gives empty CTR input a non-null address. The GCM requests pass a null pointer for empty input
// instead.
constexpr std::uint8_t kEmpty = 0;
}  // namespace

namespace aes_ctr {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::aes_encrypt_decrypt::aes_ctr";

// Both directions: `builder` is Vdr2EncryptAesCtr or Vdr2DecryptAesCtr.
template <class E, class Builder>
std::expected<HsmRequest, E> ctr_request(std::uint64_t key_handle, std::uint32_t session_handle,
                                         const CounterBlock& counter_block, const Bytes& data,
                                         std::string_view noun, std::string_view trace_noun,
                                         Builder builder, bool log_failure) {
    // Without this check a 70,000-byte input would be cast to 4,464. The message travels inside
    // the error and is not logged here.
    if (data.size() > crypto::kMaxU16) {
        return std::unexpected(
            E(E::Variant::TypeConversion,
              {kestrion_core::text_field(
                  fmt::format("Failed to convert {} length {} into u16", noun, data.size()))}));
    }
    const auto length = static_cast<std::uint16_t>(data.size());
    KLOG_TRACE("{} length {}", trace_noun, length);
    // At least one byte, since data() of an empty vector may be null. The length given to the
    // builder is still the true one.
    Bytes output(std::max<std::size_t>(length, 1), 0);
    // Everything is captured by reference, including the caller's data and counter block, so the
    // lambda must not outlive this call.
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return builder(session_handle, 0, length, data.empty() ? &kEmpty : data.data(),
                       output.data(), counter_block.data(), key_handle, nullptr, captured);
    });
    if (!request) {
        // The text names encryption, so only the encrypt caller switches it on. It has to run
        // before the error is moved into the conversion below.
        if (log_failure) {
            KLOG_ERROR("Encrypt Aes Ctr received HsmRequestFfiError. Error: {}",
                       request.error().debug());
        }
        return std::unexpected(crypto::from_ffi_error<E>(
            std::move(request.error()), E::Variant::FfiUnhandledRc, E::Variant::Internal));
    }
    return std::move(*request);
}
}  // namespace

std::expected<HsmRequest, CreateEncryptAesCtrRequestError> create_aes_ctr_encrypt_request(
    std::uint64_t key_handle, std::uint32_t session_handle, const CounterBlock& counter_block,
    Bytes plaintext) {
    // E appears in no argument, so it has to be spelled out; the CBC helper can deduce it from its
    // converter.
    return ctr_request<CreateEncryptAesCtrRequestError>(key_handle, session_handle, counter_block,
                                                        plaintext, "plaintext", "Plaintext",
                                                        &orvo_api_sys::Vdr2EncryptAesCtr, true);
}
std::expected<Bytes, FirmwareError> process_ctr_encrypt_response(HsmResponse response) {
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (payload) {
        KLOG_TRACE("Successfully verified encrypt response packet. Payload length: {}",
                   payload->size());
    }
    return payload;
}
std::expected<HsmRequest, DecryptAesCtrCommandError> create_aes_ctr_decrypt_request(
    std::uint64_t key_handle, std::uint32_t session_handle, const CounterBlock& counter_block,
    Bytes ciphertext) {
    // The final false means that a builder failure is returned without an error line in the log.
    return ctr_request<DecryptAesCtrCommandError>(key_handle, session_handle, counter_block,
                                                  ciphertext, "ciphertext", "Ciphertext",
                                                  &orvo_api_sys::Vdr2DecryptAesCtr, false);
}
std::expected<Bytes, FirmwareError> process_ctr_decrypt_response(HsmResponse response) {
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (payload) {
        KLOG_TRACE("Successfully verified decrypt response packet. Payload length: {}",
                   payload->size());
    }
    return payload;
}
}  // namespace aes_ctr

namespace aes_gcm {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::aes_encrypt_decrypt::aes_gcm";

// The IV block the vendor builder reads: the 12-byte IV and 4 zero bytes.
template <class E>
std::expected<Bytes, E> iv_block(Bytes iv) {
    // Must come before the resize, which would otherwise pad an 8-byte IV or cut a 20-byte one to
    // 16 bytes without complaint. The error carries the given length and the required one.
    if (iv.size() != kIvLength) {
        return std::unexpected(
            E(E::Variant::InvalidIvLength,
              {kestrion_core::number_field(iv.size()), kestrion_core::number_field(kIvLength)}));
    }
    iv.resize(16, 0);
    return iv;
}

// A length that must fit the command's 16-bit field; logs the one that does not.
bool fits_u16(std::size_t length, std::string_view what) {
    // Checks but does not convert: callers do their own cast, and it keeps the value only after a
    // true result.
    if (length > crypto::kMaxU16) {
        KLOG_ERROR("Failed to convert {} length {} into u16", what, length);
        return false;
    }
    return true;
}

// Logs before the error is moved away; `direction` supplies the first word of the message.
template <class E>
E converted(HsmRequestFfiError error, std::string_view direction) {
    KLOG_ERROR("{} Aes Gcm received HsmRequestFfiError. Error: {}", direction, error.debug());
    return crypto::from_ffi_error<E>(std::move(error), E::Variant::FfiUnhandledRc,
                                     E::Variant::Internal);
}
}  // namespace

// The requested tag length is ignored here: the builder gets a buffer for the full tag, and
// process_encrypt_response does the shortening. The IV is checked first, so a bad IV is reported
// ahead of an oversized AAD or plaintext.
std::expected<HsmRequest, CreateEncryptAesGcmRequestError> create_encrypt_aes_gcm_request(
    std::uint64_t key_handle, std::uint32_t session_handle, Bytes iv, std::optional<Bytes> aad,
    Bytes plaintext, std::size_t /*tag_length*/) {
    using E = CreateEncryptAesGcmRequestError;
    auto block = iv_block<E>(std::move(iv));
    if (!block) {
        return std::unexpected(std::move(block.error()));
    }
    // Missing and empty AAD become the same thing from here on: length 0 and a null pointer.
    const Bytes aad_bytes = aad.value_or(Bytes{});
    if (!fits_u16(aad_bytes.size(), "AAD")) {
        return std::unexpected(E(E::Variant::TypeConversion));
    }
    const auto aad_length = static_cast<std::uint16_t>(aad_bytes.size());
    KLOG_TRACE("AAD length {}", aad_length);
    if (!fits_u16(plaintext.size(), "plaintext")) {
        return std::unexpected(E(E::Variant::TypeConversion));
    }
    const auto length = static_cast<std::uint16_t>(plaintext.size());
    KLOG_TRACE("Plaintext length {}", length);
    Bytes tag(kTagLength, 0);
    Bytes output(std::max<std::size_t>(length, 1), 0);
    // A separate variable because the builder wants a mutable address. What it leaves there is not
    // read afterwards.
    std::uint16_t output_length = length;
    KLOG_TRACE("Ciphertext length {}", length);
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2EncryptAesGcm2(
            session_handle, 0, block->data(), key_handle, aad_length,
            aad_bytes.empty() ? nullptr : aad_bytes.data(), length,
            plaintext.empty() ? nullptr : plaintext.data(), output.data(), &output_length,
            tag.data(), nullptr, captured);
    });
    if (!request) {
        return std::unexpected(converted<E>(std::move(request.error()), "Encrypt"));
    }
    return std::move(*request);
}

// Expects a 16-byte IV block, the ciphertext and a tag of kTagLength bytes. Returns the IV, and
// the ciphertext with the first tag_length bytes of the tag appended.
std::expected<std::pair<Bytes, Bytes>, FirmwareError> process_encrypt_response(
    HsmResponse response, std::size_t tag_length) {
    using FV = FirmwareError::Variant;
    // A longer tag_length would push the end of the copy below past the end of the payload.
    if (tag_length > kTagLength) {
        KLOG_ERROR("Max tag length {}, get {}", kTagLength, tag_length);
        return std::unexpected(FirmwareError(FV::HsmResponseProcessing));
    }
    KLOG_TRACE("Verified requested tag length.");
    // The status is dealt with before the layout, so a refusal surfaces as its own firmware error
    // and not as a malformed reply.
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (!payload) {
        return std::unexpected(std::move(payload.error()));
    }
    const std::size_t size = payload->size();
    KLOG_TRACE("Successfully verified encrypt response packet. Payload length: {}", size);
    // Keeps the unsigned subtraction below from wrapping around.
    if (size < kTagLength) {
        return std::unexpected(FirmwareError(FV::HsmResponseProcessing));
    }
    const std::size_t tag_start = size - kTagLength;
    // A smaller index would place the tag inside the IV block. Exactly 16 is accepted and means an
    // empty ciphertext.
    if (tag_start < 16) {
        KLOG_ERROR("Tag index should be at least {}, got {}", 16, tag_start);
        return std::unexpected(FirmwareError(FV::HsmResponseProcessing));
    }
    Bytes used_iv(payload->begin(), payload->begin() + kIvLength);
    // Starts after the whole IV block, not after the IV. With 32 bytes of ciphertext tag_start is
    // 48, so a tag_length of 12 copies bytes 16 to 59: 32 of ciphertext and 12 of tag.
    Bytes data(payload->begin() + 16,
               payload->begin() + static_cast<std::ptrdiff_t>(tag_start + tag_length));
    return std::pair{std::move(used_iv), std::move(data)};
}

// The tag is a separate argument, whereas process_encrypt_response returns it joined to the
// ciphertext. A caller must split that result before passing it here.
std::expected<HsmRequest, DecryptAesGcmCommandError> create_decrypt_aes_gcm_request(
    std::uint64_t key_handle, std::uint32_t session_handle, Bytes iv, std::optional<Bytes> aad,
    Bytes ciphertext, Bytes tag) {
    using E = DecryptAesGcmCommandError;
    auto block = iv_block<E>(std::move(iv));
    if (!block) {
        return std::unexpected(std::move(block.error()));
    }
    const Bytes aad_bytes = aad.value_or(Bytes{});
    if (!fits_u16(aad_bytes.size(), "AAD")) {
        return std::unexpected(E(E::Variant::TypeConversion));
    }
    const auto aad_length = static_cast<std::uint16_t>(aad_bytes.size());
    KLOG_TRACE("AAD length {}", aad_length);
    if (!fits_u16(ciphertext.size(), "ciphertext")) {
        return std::unexpected(E(E::Variant::TypeConversion));
    }
    const auto length = static_cast<std::uint16_t>(ciphertext.size());
    KLOG_TRACE("ciphertext length {}", length);
    // Makes the cast of the tag length inside the builder call lossless.
    if (!fits_u16(tag.size(), "tag")) {
        return std::unexpected(E(E::Variant::TypeConversion));
    }
    Bytes output(std::max<std::size_t>(length, 1), 0);
    std::uint16_t output_length = length;
    KLOG_TRACE("Plaintext length {}", length);
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2DecryptAesGcm2(
            session_handle, 0, block->data(), key_handle, aad_length,
            aad_bytes.empty() ? nullptr : aad_bytes.data(), length,
            ciphertext.empty() ? nullptr : ciphertext.data(),
            static_cast<std::uint16_t>(tag.size()), tag.data(), output.data(), &output_length,
            nullptr, captured);
    });
    if (!request) {
        return std::unexpected(converted<E>(std::move(request.error()), "Decrypt"));
    }
    return std::move(*request);
}

// The payload is the plaintext as it stands; unlike the encrypt answer, it has no IV or tag to cut
// away.
std::expected<Bytes, FirmwareError> process_decrypt_response(HsmResponse response) {
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (payload) {
        KLOG_TRACE("Verified hsm response for decrypt request.");
    }
    return payload;
}
}  // namespace aes_gcm

}  // namespace orvo_marshaling::aes_encrypt_decrypt

/*
 * Wraps one HSM key under another with AES-GCM, and unwraps such a blob into a new key described
 * by a template. Both request functions gather IV, AAD and tag in an extendedArgs of raw pointers
 * and run a vendor builder inside HsmRequest::from_vdr2_fn. The wrap reply is parsed into an IV
 * and a blob of ciphertext followed by tag, which is the layout the unwrap request expects. Wrap
 * parsing and unwrapping must use the same tag length, because the blob does not record it.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/aes_gcm_wrap_unwrap/aes_gcm_wrap_unwrap.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/common/ffi_error.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

#include <algorithm>

namespace orvo_marshaling::aes_gcm_wrap_unwrap {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::aes_gcm_wrap_unwrap";
namespace bo = orvo_api_sys::byte_order;
// The fixed part of a wrap reply: the 36 bytes before the tag plus 16 more. A shorter reply cannot
// be read at the offsets below.
constexpr std::size_t kWrapReplyMinimum = 52;
// Follows the 4-byte length field that starts at byte 16.
constexpr std::size_t kIvOffset = 20;
constexpr std::size_t kTagOffset = 36;

// The optional is always filled, which is why callers dereference it without a test.
template <class E>
std::optional<E> type_conversion(std::string text) {
    return E(E::Variant::TypeConversion, {kestrion_core::plain_field(std::move(text))});
}

// The AAD pointer and length of the extended arguments: none for no or an empty AAD.
template <class E>
std::expected<std::uint32_t, E> aad_length(const std::optional<std::vector<std::uint8_t>>& aad) {
    // Missing and empty AAD both give 0, so a nonzero result also proves that the optional holds a
    // value.
    const std::size_t length = aad ? aad->size() : 0;
    const auto converted = key_mgmt::to_u32(length);
    if (!converted) {
        return std::unexpected(
            *type_conversion<E>(fmt::format("Failed to convert AAD length {} into u32", length)));
    }
    KLOG_TRACE("AAD length {}", *converted);
    return *converted;
}

std::expected<AesGcmWrapped, FirmwareError> processing_failed() {
    return std::unexpected(FirmwareError(FirmwareError::Variant::HsmResponseProcessing));
}
}  // namespace

std::expected<HsmRequest, AesGcmWrapRequestError> create_aes_gcm_wrap_key_request(
    std::uint32_t session_handle, std::uint64_t wrapping_key_handle, std::uint64_t key_handle,
    std::uint32_t max_wrapped_length, std::array<std::uint8_t, kIvBlockSize> iv_block,
    std::optional<std::vector<std::uint8_t>> aad) {
    using E = AesGcmWrapRequestError;
    auto aad_size = aad_length<E>(aad);
    if (!aad_size) {
        return std::unexpected(std::move(aad_size.error()));
    }
    // Tag and output are scratch space for the builder call. The real values are read from the
    // reply by process_aes_gcm_wrap_response_blob.
    std::array<std::uint8_t, kMaxTagLength> tag{};
    std::vector<std::uint8_t> output(max_wrapped_length);
    std::uint32_t output_length = max_wrapped_length;
    // Holds bare pointers into this function's locals and parameters, so they all have to stay
    // alive until the builder has run.
    orvo_api_sys::extendedArgs args;
    args.aad = *aad_size != 0 ? aad->data() : nullptr;
    args.aad_length = *aad_size;
    args.iv = iv_block.data();
    args.tag = tag.data();
    args.iv_length = kIvBlockSize;
    args.tag_length = kMaxTagLength;
    args.count = -1;
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2WrapWithTemplateExtended(
            session_handle, 1, kMechanismAesGcm, wrapping_key_handle, key_handle, output.data(),
            &output_length, &args, captured);
    });
    if (!request) {
        return std::unexpected(common::ffi_error_into<E>(log_target, std::move(request.error()),
                                                         E::Variant::Internal, false));
    }
    return std::move(*request);
}

// Failure can be reported in two places, the response header and a code at the start of the
// payload, and both must be good before the blob is read.
std::expected<AesGcmWrapped, FirmwareError> process_aes_gcm_wrap_response_blob(
    const HsmResponse& response, std::size_t tag_length) {
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(std::move(status.error()));
    }
    const std::span<const std::uint8_t> payload(response.payload);
    // Guards the fixed-offset reads that follow.
    if (payload.size() < kWrapReplyMinimum) {
        KLOG_ERROR("Expect response from wrap key to be at least {} bytes", kWrapReplyMinimum);
        return processing_failed();
    }
    const auto code = bo::get_be<std::uint32_t>(payload, 0);
    const auto length = bo::get_be<std::uint32_t>(payload, 16);
    // Checked ahead of the length, so a failed wrap is reported with its own code and not as a
    // reply of the wrong size.
    if (auto mapped = errors::from_u32_to_firmware_error(code); !mapped) {
        KLOG_ERROR("HSM failed to wrap key: {}.", code);
        return std::unexpected(std::move(mapped.error()));
    }
    const auto rest = payload.subspan(kTagOffset);
    // Added as size_t, so where that is 64 bits wide even the largest 32-bit length cannot wrap
    // the sum.
    const std::size_t needed = static_cast<std::size_t>(length) + kMaxTagLength;
    // With a 16-byte tag field, a length of 40 needs 56 bytes here, or 92 in the whole payload.
    // Extra bytes at the end are accepted and ignored.
    if (rest.size() < needed) {
        KLOG_ERROR(
            "Expect variable-sized section of response from wrap key to be {} bytes; it's "
            "actually {} bytes",
            needed, rest.size());
        return processing_failed();
    }
    AesGcmWrapped wrapped;
    std::copy_n(payload.begin() + kIvOffset, kIvSize, wrapped.iv.begin());
    // The reply puts the tag before the ciphertext; the blob built here reverses that order.
    const auto ciphertext = rest.subspan(kMaxTagLength, length);
    wrapped.wrapped_key.assign(ciphertext.begin(), ciphertext.end());
    // A tag_length above the maximum is cut to the full tag, not refused. The unwrap request does
    // refuse such a value.
    wrapped.wrapped_key.insert(wrapped.wrapped_key.end(), rest.begin(),
                               rest.begin() + std::min(tag_length, kMaxTagLength));
    KLOG_TRACE("Successfully processed wrap key response.");
    return wrapped;
}

std::expected<HsmRequest, AesGcmUnwrapRequestError> create_aes_gcm_unwrap_key_request(
    std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
    std::uint64_t unwrapping_key_handle, std::array<std::uint8_t, kIvBlockSize> iv_block,
    std::optional<std::vector<std::uint8_t>> aad, std::size_t tag_length,
    std::vector<attribute::Attribute> attributes, key_mgmt::template_::SubTemplates sub_templates,
    key_mgmt::template_::ShareUsers share_users) {
    using E = AesGcmUnwrapRequestError;
    // Read before share_users is moved into the template call; its state should not be relied on
    // after that.
    const bool shared = share_users.has_value();
    auto template_ = key_mgmt::template_::from_attributes_to_template(
        std::move(attributes), std::move(sub_templates), std::move(share_users));
    if (!template_) {
        return std::unexpected(
            key_mgmt::split_template_error<E>(std::move(template_.error()), E::Variant::Internal));
    }
    // The share-users record counts as one more attribute.
    const std::size_t count = template_->count + (shared ? 1 : 0);
    const auto template_length = key_mgmt::to_u32(template_->buffer.size());
    if (!template_length) {
        return std::unexpected(*type_conversion<E>(
            fmt::format("Failed to convert template length {} to u32", template_->buffer.size())));
    }
    const auto count32 = key_mgmt::to_u32(count);
    if (!count32) {
        return std::unexpected(
            *type_conversion<E>(fmt::format("Failed to convert attribute_count {} to u32", count)));
    }
    auto aad_size = aad_length<E>(aad);
    if (!aad_size) {
        return std::unexpected(std::move(aad_size.error()));
    }
    // Prevents the subtraction below from wrapping. It also runs before the upper limit on
    // tag_length is tested, so a blob shorter than an oversized tag is reported as a bad wrapped
    // key length.
    if (wrapped_key.size() < tag_length) {
        return std::unexpected(
            E(E::Variant::InvalidWrappedKeyLength,
              {kestrion_core::plain_field(
                  fmt::format("Expect wrapped key data to be at least {} bytes", tag_length))}));
    }
    // The tag is the end of the blob: 56 bytes with a tag_length of 16 give 40 bytes of
    // ciphertext, and the tag occupies bytes 40 to 55.
    const std::size_t ciphertext_size = wrapped_key.size() - tag_length;
    const auto ciphertext_length = key_mgmt::to_u32(ciphertext_size);
    if (!ciphertext_length) {
        return std::unexpected(*type_conversion<E>(
            fmt::format("Failed to convert wrapped key length {} to u32", ciphertext_size)));
    }
    // Has to precede the copy below, which writes tag_length bytes into an array of kMaxTagLength.
    if (tag_length > kMaxTagLength) {
        return std::unexpected(E(E::Variant::InvalidTagLength,
                                 {kestrion_core::plain_field(fmt::format(
                                     "Expect tag length to be at maximum of {} bytes, but got {} "
                                     "bytes",
                                     kMaxTagLength, tag_length))}));
    }
    // A shorter tag fills the front and leaves zeros behind it; args.tag_length tells the builder
    // how many bytes count.
    std::array<std::uint8_t, kMaxTagLength> tag{};
    std::copy(wrapped_key.begin() + static_cast<std::ptrdiff_t>(ciphertext_size), wrapped_key.end(),
              tag.begin());
    orvo_api_sys::extendedArgs args;
    args.aad = *aad_size != 0 ? aad->data() : nullptr;
    args.aad_length = *aad_size;
    args.iv = iv_block.data();
    args.tag = tag.data();
    args.iv_length = kIvBlockSize;
    args.tag_length = static_cast<std::uint8_t>(tag_length);
    args.count = -1;
    // Gives the builder an address to write to. The value is dropped on return, so the new key's
    // handle does not come from this function.
    std::uint64_t handle = 0;
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        // The pointer covers the whole blob, but the length passed is that of the ciphertext, so
        // the trailing tag is not taken for key data.
        return orvo_api_sys::Vdr2UnwrapWithTemplateExtended(
            session_handle, 1, kMechanismAesGcm, wrapped_key.data(), *ciphertext_length,
            template_->buffer.data(), *template_length, *count32, unwrapping_key_handle, &handle,
            nullptr, nullptr, &args, captured);
    });
    if (!request) {
        return std::unexpected(common::ffi_error_into<E>(log_target, std::move(request.error()),
                                                         E::Variant::Internal, false));
    }
    return std::move(*request);
}

}  // namespace orvo_marshaling::aes_gcm_wrap_unwrap

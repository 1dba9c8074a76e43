/*
 * Builds requests that search the HSM for objects, by attribute template or by a single handle,
 * and decodes the list of handles in the answer. The template path serialises the attributes,
 * checks that the sizes fit 32 bits and returns the request together with the count it asked for.
 * That count corresponds to the max_count of the response function, which caps how many handles
 * are read. Template and capture failures are both folded into CreateFindObjectsRequestError.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/element.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/common/ffi_error.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/find/find_objects.hpp>

#include <limits>

namespace orvo_marshaling::find::find_objects {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::find::find_objects";
namespace bo = orvo_api_sys::byte_order;
using V = CreateFindObjectsRequestError::Variant;
using key_mgmt::template_::AttributesToBufferError;
using key_mgmt::template_::TemplateCreationError;

// The alignment rounds the type's size up to a multiple of 8, so kFindResponseMinimum must be such
// a multiple for the type to be exactly as large as the slice it is made from.
struct alignas(8) FindObjectsResponseHead {
    std::uint8_t bytes[kFindResponseMinimum];
};

// Returns the whole expected type so that each failed check below can simply return it after
// logging its own reason.
std::expected<std::vector<std::uint64_t>, FirmwareError> processing_failed() {
    return std::unexpected(FirmwareError(FirmwareError::Variant::HsmResponseProcessing));
}

}  // namespace

CreateFindObjectsRequestError find_objects_request_error_from(common::HsmRequestFfiError error) {
    return common::ffi_error_into<CreateFindObjectsRequestError>(log_target, std::move(error),
                                                                 V::InternalError);
}

CreateFindObjectsRequestError find_objects_request_error_from(TemplateCreationError error) {
    using TV = TemplateCreationError::Variant;
    if (error.variant() == TV::AttributesToBuffer) {
        // Used without a null check: this relies on the AttributesToBuffer variant carrying an
        // AttributesToBufferError.
        const auto* inner = error.embedded<AttributesToBufferError>();
        switch (inner->kind()) {
            case AttributesToBufferError::Kind::UnsupportedAttribute:
                // Only the attribute's debug text is kept here, while the other branches share the
                // inner error as the cause.
                return CreateFindObjectsRequestError(
                    V::UnsupportedAttribute,
                    {kestrion_core::plain_field(inner->attribute_debug())});
            case AttributesToBufferError::Kind::InvalidAttribute:
                return CreateFindObjectsRequestError(V::InvalidAttribute, error.shared_inner());
            default:
                return CreateFindObjectsRequestError(V::InternalError, error.shared_inner());
        }
    }
    if (error.variant() == TV::SubTemplateToBuffer) {
        return CreateFindObjectsRequestError(V::InvalidSubTemplate, error.shared_inner());
    }
    return CreateFindObjectsRequestError(V::InternalError, error.shared_inner());
}

std::expected<std::pair<HsmRequest, std::size_t>, CreateFindObjectsRequestError>
create_find_objects_from_index_request(std::uint32_t session_handle, std::uint32_t search_index,
                                       std::vector<attribute::Attribute> attributes,
                                       std::optional<std::size_t> max_count) {
    // The empty sub-templates argument selects the five-parameter overload, which does the work.
    return create_find_objects_from_index_request(session_handle, search_index,
                                                  std::move(attributes), {}, max_count);
}

std::expected<std::pair<HsmRequest, std::size_t>, CreateFindObjectsRequestError>
create_find_objects_from_index_request(std::uint32_t session_handle, std::uint32_t search_index,
                                       std::vector<attribute::Attribute> attributes,
                                       key_mgmt::template_::SubTemplates sub_templates,
                                       std::optional<std::size_t> max_count) {
    auto template_ = key_mgmt::template_::from_attributes_to_template(
        std::move(attributes), std::move(sub_templates), std::nullopt);
    if (!template_) {
        return std::unexpected(find_objects_request_error_from(std::move(template_.error())));
    }
    const attribute::Bytes& buffer = template_->buffer;
    // The builder takes the template size as 32 bits, so a larger buffer is refused here instead
    // of being cut by the cast below.
    if (buffer.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(CreateFindObjectsRequestError(
            V::TypeConversionTou32, {kestrion_core::number_field(buffer.size())}));
    }
    const std::size_t count = max_count.value_or(kDefaultMaxFindObjects);
    // Bounds the byte size, not just the count, at 8 bytes a handle: 536870911 handles need
    // 4294967288 bytes and pass, while 536870912 would need 4294967296, one more than 32 bits can
    // hold.
    if (count > std::numeric_limits<std::uint32_t>::max() / 8) {
        return std::unexpected(CreateFindObjectsRequestError(V::TypeConversionTou32,
                                                             {kestrion_core::number_field(count)}));
    }
    std::vector<std::uint8_t> handles(count * 8);
    // A separate copy, because the builder gets its address; the count returned below stays as
    // requested whatever happens to this one.
    auto count32 = static_cast<std::uint32_t>(count);
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2FindKeyFromIndexAsCountPkcs(
            session_handle, 0, search_index, static_cast<std::uint32_t>(buffer.size()),
            buffer.data(), handles.data(), &count32, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(find_objects_request_error_from(std::move(request.error())));
    }
    return std::pair{std::move(*request), count};
}

std::expected<HsmRequest, CreateFindObjectsRequestError> create_find_key_by_handle_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    // Room for exactly one 8-byte handle, matching the count of 1 passed with it.
    std::uint8_t handle[8] = {};
    std::uint32_t count = 1;
    const orvo_api_sys::FindKeyCriteria criteria{};  // any token, no label, id, modulus or users
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2FindKeyFromIndex3(session_handle, 0, key_handle, 0xFFFFFFFF,
                                                   0xFFFFFFFF, &criteria, handle, &count, captured,
                                                   nullptr);
    });
    if (!request) {
        return std::unexpected(find_objects_request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<std::vector<std::uint64_t>, FirmwareError> process_find_objects_response(
    HsmResponse response, std::size_t max_count) {
    // InvalidLength does not stop the decoding; the size checks below then decide whether the
    // payload is usable.
    if (auto status = errors::from_u32_to_firmware_error(response.header.status);
        !status && status.error().variant() != FirmwareError::Variant::InvalidLength) {
        return std::unexpected(std::move(status.error()));
    }
    const std::span<const std::uint8_t> payload(response.payload);
    if (payload.size() < kFindResponseMinimum) {
        KLOG_ERROR("Expect response of find objects to be at least {} bytes", kFindResponseMinimum);
        return processing_failed();
    }
    // Only the success of this conversion matters. The fields are read from the payload itself, so
    // the element's contents are not used.
    auto head = kestrion_utils::element::get_element_from_byte_slice<FindObjectsResponseHead>(
        payload.first(kFindResponseMinimum));
    if (!head) {
        KLOG_ERROR("Failed to process response of find objects. Response: {}. Error: {}",
                   fmt::format("{}", payload.first(kFindResponseMinimum)), head.error().message());
        return processing_failed();
    }
    // Big-endian count at offset 16, which the minimum-size check above must cover; the handles
    // start at kFindResponseMinimum.
    const std::uint32_t found = bo::get_be<std::uint32_t>(payload, 16);
    KLOG_TRACE("Found HSM {} handles", found);
    // The smaller number wins: with 100 found and a maximum of 32, n is 32 and 256 bytes are
    // needed; with 5 found, n is 5 and 40 bytes are enough.
    const std::size_t n = std::min<std::size_t>(found, max_count);
    KLOG_TRACE("Found Payload {} handles", n);
    // Must precede the multiplication by 8 below, which could otherwise wrap where size_t is 32
    // bits and let a short payload pass.
    if (n > std::numeric_limits<std::size_t>::max() / 8) {
        KLOG_ERROR("Failed to compute expected handles payload_len. Found Handles : {}", n);
        return processing_failed();
    }
    const auto rest = payload.subspan(kFindResponseMinimum);
    // Only a shortage is an error; bytes after the n-th handle are ignored.
    if (rest.size() < n * 8) {
        KLOG_ERROR("Expected {} bytes of data. Found {}", n * 8, rest.size());
        return processing_failed();
    }
    std::vector<std::uint64_t> handles(n);
    for (std::size_t i = 0; i < n; ++i) {
        handles[i] = bo::get_be<std::uint64_t>(rest, 8 * i);
    }
    return handles;
}

}  // namespace orvo_marshaling::find::find_objects

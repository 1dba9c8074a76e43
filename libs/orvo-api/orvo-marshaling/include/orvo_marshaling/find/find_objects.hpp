// Searching an HSM for objects: by attribute template from a search index (opcode 0xCD), and one
// key by its handle (opcode 0xBF, starting at the handle, at most one answer).
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>
#include <orvo_marshaling/key_mgmt/template.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

namespace orvo_marshaling::find::find_objects {

using common::HsmRequest;
using common::HsmResponse;
using kestrion_marshaling_common::errors::FirmwareError;

inline constexpr std::size_t kDefaultMaxFindObjects = 1100;
// Reply header, found count and a reserved word in front of the handles.
inline constexpr std::size_t kFindResponseMinimum = 24;

// clang-format off
KESTRION_TABLE_ERROR(CreateFindObjectsRequestError, FfiUnhandledRc, UnsupportedAttribute, InvalidAttribute,
                     InvalidSubTemplate, InternalError, TypeConversionTou32, TypeConversionTousize) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"UnsupportedAttribute", "Unsupported attribute provided to FindObjects. Attribute: {}.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidAttribute", "{inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"InvalidSubTemplate", "{inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"InternalError", "Failed to create FindObjects request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"TypeConversionTou32", "UX000: Failed to convert {} to u32", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"TypeConversionTousize", "UX000: Failed to convert {} to usize", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};
// clang-format on

// Logs "HsmRequestFfiError: {}"; a builder's code stays FfiUnhandledRc, anything else is boxed.
CreateFindObjectsRequestError find_objects_request_error_from(common::HsmRequestFfiError error);
CreateFindObjectsRequestError find_objects_request_error_from(
    key_mgmt::template_::TemplateCreationError error);

// The request and the maximum count (1100 unless given) to hand to process_find_objects_response.
std::expected<std::pair<HsmRequest, std::size_t>, CreateFindObjectsRequestError>
create_find_objects_from_index_request(std::uint32_t session_handle, std::uint32_t search_index,
                                       std::vector<attribute::Attribute> attributes,
                                       std::optional<std::size_t> max_count);
// The same with nested templates, each matched as the key's wrap or unwrap template.
std::expected<std::pair<HsmRequest, std::size_t>, CreateFindObjectsRequestError>
create_find_objects_from_index_request(std::uint32_t session_handle, std::uint32_t search_index,
                                       std::vector<attribute::Attribute> attributes,
                                       key_mgmt::template_::SubTemplates sub_templates,
                                       std::optional<std::size_t> max_count);

// The key is on that HSM when exactly one handle comes back and it is the one asked for.
std::expected<HsmRequest, CreateFindObjectsRequestError> create_find_key_by_handle_request(
    std::uint32_t session_handle, std::uint64_t key_handle);

// At most `max_count` handles in reply order; code 183 (more matched than the reply holds) is
// not an error.
std::expected<std::vector<std::uint64_t>, FirmwareError> process_find_objects_response(
    HsmResponse response, std::size_t max_count);

}  // namespace orvo_marshaling::find::find_objects

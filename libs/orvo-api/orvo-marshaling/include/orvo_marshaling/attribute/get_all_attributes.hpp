// Reading every attribute of a key in one reply (opcode 0x22; 0x21 only asks for the size).
// Values come in a binary form, and EC and ML-DSA keys report their curve, point and level in
// the RSA attributes; the parser turns them back into the kinds the rest of the system uses.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/objects/attributes.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

namespace orvo_marshaling::attribute::get_all_attributes {

using common::HsmRequest;
using common::HsmResponse;
using kestrion_core::objects::ReadAttribute;
using kestrion_marshaling_common::errors::FirmwareError;

inline constexpr std::uint16_t kGetAllAttributesReplyOpcode = 33;
inline constexpr std::uint16_t kGetAllAttributesSizeReplyOpcode = 34;

// clang-format off
KESTRION_TABLE_ERROR(RequestError, Message) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"Message", "Request for attributes failed: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};
// clang-format on

struct KeyAttributeData {
    std::vector<ReadAttribute> attributes;
    // Records read but not turned into attributes.
    std::uint32_t unsupported_attribute_count = 0;
    friend bool operator==(const KeyAttributeData&, const KeyAttributeData&) = default;
};
// The size the HSM needs when the request's buffer was too small.
struct RequiredBufferSize {
    std::uint32_t size = 0;
    friend bool operator==(const RequiredBufferSize&, const RequiredBufferSize&) = default;
};
using GetAllAttributesResponse = std::variant<KeyAttributeData, RequiredBufferSize>;

// With a buffer the builder is given `buffer_size` + 12 bytes of room; without one it only asks
// how large the reply would be.
std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::uint64_t key_handle, bool with_buffer,
                                                       std::uint32_t buffer_size);
std::expected<GetAllAttributesResponse, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::attribute::get_all_attributes

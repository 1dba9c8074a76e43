// Requests on one existing key: its information (owner, shared users, quorum M value), deletion
// and sharing. Their handle field holds only the low 27 bits of a key handle: a handle that does
// not fit is refused rather than sent truncated, which would act on another key.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstdint>
#include <expected>
#include <vector>

namespace orvo_marshaling::key_mgmt {

using common::HsmRequest;
using common::HsmResponse;
using kestrion_marshaling_common::errors::FirmwareError;

// The largest handle the 27-bit handle field of these requests (and of tombstones) can hold.
inline constexpr std::uint64_t kMaxShortKeyHandle = 0x07FFFFFF;

}  // namespace orvo_marshaling::key_mgmt

namespace orvo_marshaling::key_mgmt::key_info {

// clang-format off
KESTRION_TABLE_ERROR(RequestError, Internal, HandleTooLarge) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"Internal", "Failed to create key ObjectInfo request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"HandleTooLarge", "Key handle {} does not fit the request's 27-bit key handle field.", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};

KESTRION_TABLE_ERROR(KeyInfoConversionError, InvalidUserCount) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"InvalidUserCount", "Invalid user count: {}. Minimum user count is: {}.", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};
// clang-format on

struct GetKeyInfoResponse {
    std::vector<std::uint32_t> words;         // at most 8, as many as the reply counts
    std::vector<std::uint16_t> shared_users;  // besides the owner, at most 7
    std::uint16_t owner = 0;
    std::uint8_t low_nibble = 0;
    std::uint8_t m_value = 0;
    friend bool operator==(const GetKeyInfoResponse&, const GetKeyInfoResponse&) = default;
};

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::uint64_t key_handle);
std::expected<GetKeyInfoResponse, FirmwareError> process_response(const HsmResponse& response);

}  // namespace orvo_marshaling::key_mgmt::key_info

namespace orvo_marshaling::key_mgmt::delete_object {

// clang-format off
KESTRION_TABLE_ERROR(CreateDeleteObjectRequestError, FfiUnhandledRc, InternalError, HandleTooLarge) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"InternalError", "Failed to create DeleteObject request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"HandleTooLarge", "Key handle {} does not fit the request's 27-bit key handle field.", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};
// clang-format on

std::expected<HsmRequest, CreateDeleteObjectRequestError> create_delete_object_request(
    std::uint32_t session_handle, std::uint64_t key_handle);
// The status word alone decides.
std::expected<void, FirmwareError> get_delete_object_response(const HsmResponse& response);

}  // namespace orvo_marshaling::key_mgmt::delete_object

namespace orvo_marshaling::key_mgmt::share_key {

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError, InvalidUserCount, TypeConversionTou8, HandleTooLarge) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"InternalError", "Failed to create key share/unshare request. Error: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"InvalidUserCount", "No user(s) to share or unshare the key were specified. At least one user must be specified.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"TypeConversionTou8", "UX000: Failed to convert {} to u8", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"HandleTooLarge", "Key handle {} does not fit the request's 27-bit key handle field.", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};
// clang-format on

// `unshare` false shares the key with the users, true withdraws it; at most 8 users (the builder
// refuses more).
std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::uint64_t key_handle,
                                                       std::vector<std::uint16_t> users,
                                                       bool unshare);
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::key_mgmt::share_key

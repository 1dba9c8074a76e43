// Cluster policy requests: switch one on/off policy, and read all of an HSM's policies.
#pragma once

#include <kestrion_core/objects/object_types.hpp>
#include <orvo_marshaling/admin/admin_common.hpp>

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

namespace orvo_marshaling::policy {

using admin::Answer;
using admin::ErrorRow;
using admin::FirmwareError;
using common::HsmRequest;
using common::HsmResponse;
using kestrion_core::objects::Policy;

// One policy record of a list reply: an HSM policy identifier (0x201-0x207, 0x20A, or 0 for any
// other number) and its state.
struct PolicyInfo {
    std::uint32_t policy_id = 0;
    bool enabled = false;
    static kestrion_utils::conversion::ConversionResult<PolicyInfo> read(admin::ReadCursor& cursor);
};

// The policy an identifier read back stands for; identifiers this system does not manage are
// Undefined.
Policy policy_from_identifier(std::uint32_t identifier) noexcept;

}  // namespace orvo_marshaling::policy

namespace orvo_marshaling::policy::set_policy {

// clang-format off
KESTRION_TABLE_ERROR(CreateSetPolicyRequestError, InvalidPolicyError, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InvalidPolicyError", "Provided policy is not defined", Answer::No, Answer::No},
        {"Internal", "SetPolicy request creation failed with internal error: {inner}", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

std::expected<HsmRequest, CreateSetPolicyRequestError> create_request(std::uint32_t session_handle,
                                                                      Policy policy, bool enabled);
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::policy::set_policy

namespace orvo_marshaling::policy::list_policy {

// clang-format off
KESTRION_TABLE_ERROR(CreateListPolicyRequestError, ConversionError, InternalError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"ConversionError", "Invalid conversion happened during list policy request", Answer::No, Answer::No},
        {"InternalError", "Failed to create list policy request. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

std::expected<HsmRequest, CreateListPolicyRequestError> create_request(
    std::uint32_t session_handle);
std::expected<std::vector<std::pair<Policy, bool>>, FirmwareError> process_response(
    HsmResponse response);

}  // namespace orvo_marshaling::policy::list_policy

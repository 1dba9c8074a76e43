// Login and logout on one HSM session. The password arrives already encrypted for the HSM.
#pragma once

#include <orvo_api_sys/binding.hpp>
#include <orvo_marshaling/admin/admin_common.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace orvo_marshaling::authentication::login {

using admin::Answer;
using admin::ErrorRow;
using admin::FirmwareError;
using common::HsmRequest;
using common::HsmResponse;

// clang-format off
KESTRION_TABLE_ERROR(RequestError, NullInUsername, InvalidPasswordLength, InvalidUsernameLength, InternalError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"NullInUsername", "Invalid Username: username contains null bytes", Answer::No, Answer::No},
        {"InvalidPasswordLength", "Invalid password length: {}", Answer::No, Answer::No},
        {"InvalidUsernameLength", "Invalid username length: {}. Maximum allowed length is: {}", Answer::No, Answer::No},
        {"InternalError", "Failed to create Login request. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

using SignedToken = std::array<std::uint8_t, 256>;

// `user_type` is the UserType number, passed on unchanged (the builder turns type 4 and a signed
// token into request flags).
std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::uint32_t user_type,
                                                       const orvo_api_sys::Username& username,
                                                       std::vector<std::uint8_t> encrypted_password,
                                                       std::optional<SignedToken> signed_token);
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::authentication::login

namespace orvo_marshaling::authentication::logout {

using admin::Answer;
using admin::ErrorRow;
using admin::FirmwareError;
using common::HsmRequest;
using common::HsmResponse;

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create Logout request. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle);
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::authentication::logout

// User requests on one HSM: create, delete, list (one page), change password, register a quorum
// public key; and the reader of one user record.
#pragma once

#include <orvo_api_sys/binding.hpp>
#include <orvo_marshaling/admin/admin_common.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvo_marshaling::user {

using admin::Answer;
using admin::ErrorRow;
using admin::FirmwareError;
using common::HsmRequest;
using common::HsmResponse;
using orvo_api_sys::Username;
using orvo_api_sys::UserType;

inline constexpr std::size_t kModulusLength = 256;
inline constexpr std::size_t kMaxExponentLength = 256;
inline constexpr std::size_t kKeyBlockSize = 512;
using SignatureBlock = std::array<std::uint8_t, 256>;

// An RSA public key as the key block carries it: a 256-byte modulus and a right-aligned exponent.
struct PublicKey {
    std::vector<std::uint8_t> modulus;
    std::vector<std::uint8_t> exponent;
};

// modulus, zero bytes, exponent (right-aligned in the second 256 bytes); no length checks.
std::array<std::uint8_t, kKeyBlockSize> key_block(const PublicKey& key);

struct UserInfo {
    UserType user_type = UserType::CN_CRYPTO_USER;
    std::uint32_t user_id = 0;
    std::uint32_t status_value = 0;  // bits 0-29 of the status word
    bool status_bit30 = false;
    bool status_high = false;  // status word 0x40000000 or more
    Username username;

    // One 44-byte big-endian user record.
    static kestrion_utils::conversion::ConversionResult<UserInfo> read(admin::ReadCursor& cursor);
};

struct ListUsersResponse {
    std::vector<UserInfo> users;
    std::uint32_t user_count = 0;
};

}  // namespace orvo_marshaling::user

namespace orvo_marshaling::user::create {

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError, InvalidPasswordLength, InvalidUsername) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create new user request. Error: {inner}", Answer::Inner, Answer::Inner},
        {"InvalidPasswordLength", "Invalid password length: {}", Answer::No, Answer::No},
        {"InvalidUsername", "Invalid username. Allowed characters are: a-z, A-Z, 0-9, _", Answer::No, Answer::No},
    };
};
// clang-format on

// One or more ASCII letters, digits or underscores, nothing else.
std::expected<void, RequestError> validate_username(std::string_view name);
std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       UserType user_type, const Username& username,
                                                       std::vector<std::uint8_t> password);
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::user::create

namespace orvo_marshaling::user::delete_ {

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create delete user request. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       UserType user_type,
                                                       const Username& username);
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::user::delete_

namespace orvo_marshaling::user::list_users {

inline constexpr std::uint32_t kMaxLastUserId = 1024;
inline constexpr std::uint32_t kPageRecords = 200;
inline constexpr std::uint16_t kListUsersOpcode = 0xFD;

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError, InvalidLastUserId) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create list user request. Error: {inner}", Answer::Inner, Answer::Inner},
        {"InvalidLastUserId", "Invalid last user id for paginated request: {}. Maximum user id for paginated request is: {}.", Answer::No, Answer::No},
    };
};
// clang-format on

// One page of at most 200 records after `last_user_id`. The HSM takes positions up to 1024; a
// larger user id (a listing that reached past 1024) asks from 1024 on, so the next page always
// builds; such a page may repeat users above 1024 that an earlier page already held.
std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::uint32_t last_user_id);
std::expected<ListUsersResponse, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::user::list_users

namespace orvo_marshaling::user::change_password {

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError, InvalidPasswordLength, InvalidModulusLength, InvalidExponentLength) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create change user password request. Error: {inner}", Answer::Inner, Answer::Inner},
        {"InvalidPasswordLength", "Invalid password length: {}", Answer::No, Answer::No},
        {"InvalidModulusLength", "Invalid public key modulus length: {}. Required length: {}.", Answer::No, Answer::No},
        {"InvalidExponentLength", "Invalid public key exponent length: {}. Maximum allowed length is: {}.", Answer::No, Answer::No},
    };
};
// clang-format on

struct KeyWithSignature {
    PublicKey public_key;
    SignatureBlock signature{};
};

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       UserType user_type, const Username& username,
                                                       std::vector<std::uint8_t> password,
                                                       const std::optional<KeyWithSignature>& key);
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::user::change_password

namespace orvo_marshaling::user::register_m_of_n_key {

inline constexpr std::size_t kMaxTokenLength = 245;

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError, InvalidTokenLength, InvalidModulusLength, InvalidExponentLength) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create register M of N key request. Error: {inner}", Answer::Inner, Answer::Inner},
        {"InvalidTokenLength", "Invalid token length: {}. Maximum allowed length is: {}.", Answer::No, Answer::No},
        {"InvalidModulusLength", "Invalid public key modulus length: {} bytes. Required length: {} bytes.", Answer::No, Answer::No},
        {"InvalidExponentLength", "Invalid public key exponent length: {}. Maximum allowed length is: {}.", Answer::No, Answer::No},
    };
};
// clang-format on

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       UserType user_type, const Username& username,
                                                       std::span<const std::uint8_t> token,
                                                       const PublicKey& public_key,
                                                       SignatureBlock signature);
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::user::register_m_of_n_key

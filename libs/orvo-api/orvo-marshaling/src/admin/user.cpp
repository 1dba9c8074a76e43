/*
 * Builds the user management requests (create, delete, list, change password, register an M of N
 * key) and checks or decodes their replies. Input with limits is validated first, then raw
 * pointers go to a Vdr2 builder inside HsmRequest::from_vdr2_fn, and internal turns a builder
 * failure into the operation's RequestError. Only list_users reads data out of the reply; the
 * others hand it to util::verify_response_headers. Passwords are taken by value and cleansed when
 * the function ends, and key_block produces the key layout shared by password change and key
 * registration.
 */
#include <openssl/crypto.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/admin/user.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/common/length_value.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/util/verify.hpp>

#include <algorithm>
#include <limits>

namespace orvo_marshaling::user {
namespace {
using kestrion_core::number_field;
using kestrion_utils::conversion::ConversionError;
using kestrion_utils::conversion::ConversionResult;

// The pointer is only valid while username lives. Callers pass username.length() beside it, so the
// length does not have to come from a terminating zero.
const char* name_ptr(const Username& username) {
    return reinterpret_cast<const char*>(username.bytes().data());
}

std::uint32_t number(UserType type) {
    return static_cast<std::uint32_t>(type);
}

// The builders get the password length as 32 bits, so anything above 4294967295 would be cut; zero
// length is refused as well.
bool bad_password_length(std::size_t length) {
    return length == 0 || length > std::numeric_limits<std::uint32_t>::max();
}

// OPENSSL_cleanse is used because a plain memset on a buffer about to be freed may be optimized
// away. The empty case is skipped since data() may then be null.
void wipe(std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

template <class Error>
std::expected<HsmRequest, Error> internal(std::expected<HsmRequest, common::HsmRequestFfiError> r) {
    if (!r) {
        return std::unexpected(
            Error(Error::Variant::InternalError, admin::boxed(std::move(r.error()))));
    }
    return std::move(*r);
}

}  // namespace

// Places the modulus at the start and the exponent flush with the end, leaving zeros elsewhere.
// The exponent 01 00 01 therefore fills the last three bytes. Both copies are clamped, so an
// overlong value would be cut without an error; callers have to check the lengths first.
std::array<std::uint8_t, kKeyBlockSize> key_block(const PublicKey& key) {
    std::array<std::uint8_t, kKeyBlockSize> block{};
    std::copy_n(key.modulus.begin(), std::min(key.modulus.size(), kModulusLength), block.begin());
    const std::size_t e = std::min(key.exponent.size(), kMaxExponentLength);
    std::copy_n(key.exponent.begin(), e, block.end() - static_cast<std::ptrdiff_t>(e));
    return block;
}

// Consumes one record: id, type, username and status word. An unknown type number fails as soon as
// it is read, with the rest of the record still unread, so the caller has to give up on the page
// rather than go on to the next record.
ConversionResult<UserInfo> UserInfo::read(admin::ReadCursor& cursor) {
    auto id = cursor.read_u32_be();
    if (!id) return std::unexpected(std::move(id.error()));
    auto type_number = cursor.read_u32_be();
    if (!type_number) return std::unexpected(std::move(type_number.error()));
    const auto type = orvo_api_sys::user_type_from(*type_number);
    if (!type) {
        return std::unexpected(ConversionError::invalid_enum_value(*type_number, "UserType"));
    }
    auto name = Username::read(cursor);
    if (!name) return std::unexpected(std::move(name.error()));
    auto status = cursor.read_u32_be();
    if (!status) return std::unexpected(std::move(status.error()));
    UserInfo info;
    info.user_type = *type;
    info.user_id = *id;
    // The low 30 bits are the value and the top two are split off. status_bit30 looks at bit 30
    // alone, while status_high is set by bit 30 or bit 31: 0x40000003 gives 3, true, true, and
    // 0x80000005 gives 5, false, true.
    info.status_value = *status & 0x3FFFFFFF;
    info.status_bit30 = (*status & 0x40000000) != 0;
    info.status_high = *status >= 0x40000000;
    info.username = std::move(*name);
    return info;
}

namespace create {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::user::create";
}

// The pattern asks for one or more ASCII letters, digits or underscores, so an empty name does not
// match. Only create applies it; the other operations take the username as given.
std::expected<void, RequestError> validate_username(std::string_view name) {
    if (!common::regex_validator("^[a-zA-Z0-9_]+$", name, "Invalid username")) {
        return std::unexpected(RequestError(RequestError::Variant::InvalidUsername));
    }
    return {};
}

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       UserType user_type, const Username& username,
                                                       std::vector<std::uint8_t> password) {
    // Cleanses the password on every return path, early errors included. The destructor runs after
    // the returned request has been built and before the parameter is destroyed, so the builder
    // still sees the password intact. It reaches only this copy; a vector kept by the caller is
    // not touched.
    struct Wipe {
        std::vector<std::uint8_t>& p;
        ~Wipe() { wipe(p); }
    } wiped{password};
    if (auto valid = validate_username(username.view()); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    if (bad_password_length(password.size())) {
        return std::unexpected(RequestError(RequestError::Variant::InvalidPasswordLength,
                                            {number_field(password.size())}));
    }
    KLOG_TRACE("Creating create user request packet");
    return internal<RequestError>(
        HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
            return orvo_api_sys::Vdr2CreateUser2(
                session_handle, number(user_type), name_ptr(username),
                static_cast<std::uint32_t>(username.length()), password.data(),
                static_cast<std::uint32_t>(password.size()), nullptr, nullptr, captured);
        }));
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
    return util::verify_response_headers(response, "create user");
}
}  // namespace create

namespace delete_ {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::user::delete";
}

// Here the name length is narrowed to 8 bits, unlike the 32 bits used by the other requests that
// carry a username, so a name must not exceed 255 bytes.
std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       UserType user_type,
                                                       const Username& username) {
    KLOG_TRACE("Creating delete user request packet");
    return internal<RequestError>(
        HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
            return orvo_api_sys::Vdr2DeleteUserCommon(
                session_handle, number(user_type), name_ptr(username),
                static_cast<std::uint8_t>(username.length()), nullptr, 0, captured);
        }));
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
    return util::verify_response_headers(response, "delete user");
}
}  // namespace delete_

namespace list_users {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::user::list_users";
// Sizes the request area and bounds the record count in the reply, so it must equal what
// UserInfo::read consumes: three 4-byte words plus the username.
constexpr std::size_t kRecordSize = 44;

ConversionResult<std::pair<ListUsersResponse, orvo_api_sys::ResponseHeader>> read_page(
    std::span<const std::uint8_t> body) {
    // Header parsing works on its own span, so cursor starts at 0 and has to be moved past the 16
    // header bytes by hand.
    std::span<const std::uint8_t> header_cursor = body;
    const auto header = orvo_api_sys::ResponseHeader::read(header_cursor);
    if (!header) {
        return std::unexpected(ConversionError::undersized_slice());
    }
    admin::ReadCursor cursor(body);
    cursor.set_position(16);
    auto count = cursor.read_u32_be();
    if (!count) return std::unexpected(std::move(count.error()));
    auto n = cursor.read_u32_be();
    if (!n) return std::unexpected(std::move(n.error()));
    // The test comes before reserve so that a huge n cannot cause a huge allocation, and dividing
    // avoids an overflowing product. With 88 bytes left, 88 / 44 is 2, so n = 3 is refused.
    if (cursor.remaining() / kRecordSize < *n) {
        return std::unexpected(ConversionError::undersized_slice());
    }
    ListUsersResponse page;
    page.user_count = *count;
    page.users.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto info = UserInfo::read(cursor);
        if (!info) return std::unexpected(std::move(info.error()));
        page.users.push_back(std::move(*info));
    }
    return std::pair{std::move(page), *header};
}
}  // namespace

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::uint32_t last_user_id) {
    if (last_user_id > kMaxLastUserId) {
        return std::unexpected(RequestError(RequestError::Variant::InvalidLastUserId,
                                            {kestrion_core::number_field(last_user_id),
                                             kestrion_core::number_field(kMaxLastUserId)}));
    }
    const std::uint32_t position = last_user_id;
    KLOG_TRACE("Creating list users request packet");
    // Area and capacity only serve the builder call; the users returned to the caller are parsed
    // from the reply by read_page.
    std::vector<std::uint8_t> area(kPageRecords * kRecordSize, 0);
    std::uint32_t count = kPageRecords;
    return internal<RequestError>(
        HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
            return orvo_api_sys::Vdr2ListUsersCommon(session_handle, position, area.data(), &count,
                                                     captured);
        }));
}

// Checks run from the outside in: header status, opcode, body layout, then the code in the body
// header. A failing status thus wins over a wrong opcode, and a malformed body is reported before
// a failing body code.
std::expected<ListUsersResponse, FirmwareError> process_response(HsmResponse response) {
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(status.error());
    }
    if (response.header.opcode != kListUsersOpcode) {
        KLOG_ERROR("Unexpected opcode in response. Expected: {},  Received: {}", kListUsersOpcode,
                   response.header.opcode);
        return std::unexpected(admin::hsm_response_processing());
    }
    auto page = read_page(response.payload);
    if (!page) {
        return std::unexpected(admin::processing_error(page.error()));
    }
    if (auto code = util::verify_l3_header(page->second, "list users"); !code) {
        return std::unexpected(code.error());
    }
    return std::move(page->first);
}
}  // namespace list_users

namespace change_password {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::user::change_password";
}

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       UserType user_type, const Username& username,
                                                       std::vector<std::uint8_t> password,
                                                       const std::optional<KeyWithSignature>& key) {
    using V = RequestError::Variant;
    struct Wipe {
        std::vector<std::uint8_t>& p;
        ~Wipe() { wipe(p); }
    } wiped{password};
    if (bad_password_length(password.size())) {
        return std::unexpected(
            RequestError(V::InvalidPasswordLength, {number_field(password.size())}));
    }
    // Lives outside the lambda because the builder gets a pointer into it. Without a key both the
    // block and the signature pointer are null; with one both are set.
    std::optional<std::array<std::uint8_t, kKeyBlockSize>> block;
    if (key) {
        const PublicKey& public_key = key->public_key;
        // The modulus must match exactly, since key_block would zero-fill a short one and cut a
        // long one. The exponent only has an upper limit, as right alignment copes with shorter
        // ones.
        if (public_key.modulus.size() != kModulusLength) {
            return std::unexpected(RequestError(
                V::InvalidModulusLength,
                {number_field(public_key.modulus.size()), number_field(kModulusLength)}));
        }
        if (public_key.exponent.size() > kMaxExponentLength) {
            return std::unexpected(RequestError(
                V::InvalidExponentLength,
                {number_field(public_key.exponent.size()), number_field(kMaxExponentLength)}));
        }
        block = key_block(public_key);
    }
    KLOG_TRACE("Creating change user password request packet");
    return internal<RequestError>(
        HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
            return orvo_api_sys::Vdr2ChangeUserPswd2(
                session_handle, number(user_type), name_ptr(username),
                static_cast<std::uint32_t>(username.length()), password.data(),
                static_cast<std::uint32_t>(password.size()), block ? block->data() : nullptr,
                key ? key->signature.data() : nullptr, captured, 0);
        }));
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
    return util::verify_response_headers(response, "change password");
}
}  // namespace change_password

namespace register_m_of_n_key {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::user::register_m_of_n_key";
}

// Unlike in change_password, the key and its signature are mandatory here. The token is checked
// before the key and must hold between 1 and kMaxTokenLength bytes.
std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       UserType user_type, const Username& username,
                                                       std::span<const std::uint8_t> token,
                                                       const PublicKey& public_key,
                                                       SignatureBlock signature) {
    using V = RequestError::Variant;
    if (token.empty() || token.size() > kMaxTokenLength) {
        return std::unexpected(RequestError(
            V::InvalidTokenLength, {number_field(token.size()), number_field(kMaxTokenLength)}));
    }
    if (public_key.modulus.size() != kModulusLength) {
        return std::unexpected(
            RequestError(V::InvalidModulusLength,
                         {number_field(public_key.modulus.size()), number_field(kModulusLength)}));
    }
    if (public_key.exponent.size() > kMaxExponentLength) {
        return std::unexpected(RequestError(
            V::InvalidExponentLength,
            {number_field(public_key.exponent.size()), number_field(kMaxExponentLength)}));
    }
    // The copy and the block must outlive the builder call, which receives plain pointers to both.
    const std::vector<std::uint8_t> token_copy(token.begin(), token.end());
    const auto block = key_block(public_key);
    KLOG_TRACE("Creating register M of N public key request packet");
    return internal<RequestError>(
        HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
            return orvo_api_sys::Vdr2RegisterMofNKey2(
                session_handle, number(user_type), name_ptr(username),
                static_cast<std::uint32_t>(username.length()), token_copy.data(),
                static_cast<std::uint32_t>(token_copy.size()), block.data(), signature.data(),
                captured);
        }));
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
    return util::verify_response_headers(response, "register m of n public key");
}
}  // namespace register_m_of_n_key

}  // namespace orvo_marshaling::user

/*
 * Builds the HSM login and logout requests and checks the replies. Each create_request passes a
 * lambda to HsmRequest::from_vdr2_fn, which hands it the capture object that the Vdr2 builder call
 * receives, and a failed capture becomes an InternalError with the cause boxed inside. Login takes
 * its password ciphertext and token by value, so the wipe at function exit acts on the function's
 * own buffers. The replies yield no data, just success or the FirmwareError found by the shared
 * header check.
 */
#include <openssl/crypto.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/admin/authentication.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/util/verify.hpp>

#include <limits>

namespace orvo_marshaling::authentication::login {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::authentication::login";

// The password ciphertext and the token are released wiped on every path.
struct WipeOnExit {
    // Held by reference, so the destructor overwrites the real buffers of create_request and not
    // copies of them.
    std::vector<std::uint8_t>& password;
    std::optional<SignedToken>& token;
    ~WipeOnExit() {
        // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is
        // about to be freed. The size must still be the full length here, so the vector must not
        // be cleared earlier.
        if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
        if (token) OPENSSL_cleanse(token->data(), token->size());
    }
};
}  // namespace

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::uint32_t user_type,
                                                       const orvo_api_sys::Username& username,
                                                       std::vector<std::uint8_t> encrypted_password,
                                                       std::optional<SignedToken> signed_token) {
    // Declared ahead of the length check so that the early error return is covered too.
    WipeOnExit wipe{encrypted_password, signed_token};
    const std::size_t length = encrypted_password.size();
    // The builder takes a 32-bit length. Without the upper bound, a size of 4294967297 would be
    // cast to 1 below.
    if (length == 0 || length > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(RequestError(RequestError::Variant::InvalidPasswordLength,
                                            {kestrion_core::number_field(length)}));
    }
    KLOG_TRACE("Validated all login parameters. Creating login hsm request.");
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2LoginHSMCommon(
            session_handle, user_type, reinterpret_cast<const char*>(username.bytes().data()),
            static_cast<std::uint32_t>(username.length()), encrypted_password.data(),
            static_cast<std::uint32_t>(length), signed_token ? signed_token->data() : nullptr, 0,
            nullptr, captured);
    });
    if (!request) {
        return std::unexpected(RequestError(RequestError::Variant::InternalError,
                                            admin::boxed(std::move(request.error()))));
    }
    return std::move(*request);
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
    return util::verify_response_headers(response, "login");
}

}  // namespace orvo_marshaling::authentication::login

namespace orvo_marshaling::authentication::logout {

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle) {
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2LogoutHSMCommon(session_handle, captured);
    });
    if (!request) {
        return std::unexpected(RequestError(RequestError::Variant::InternalError,
                                            admin::boxed(std::move(request.error()))));
    }
    return std::move(*request);
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
    return util::verify_response_headers(response, "logout");
}

}  // namespace orvo_marshaling::authentication::logout

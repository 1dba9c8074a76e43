/*
 * Builds and reads the messages that act on an existing key object: querying its info, deleting
 * it, sharing or unsharing it, and tombstoning it. Every create function first refuses a handle
 * too long for the request's field, then has an orvo_api_sys builder fill the request inside
 * HsmRequest::from_vdr2_fn. The response side mostly checks status alone; only the key info reply
 * has a body that is parsed, field by field through a cursor. The groups keep apart in namespaces
 * because each has its own log target and error types.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/conversion.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/header.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/common/ffi_error.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/key_mgmt/key_object.hpp>
#include <orvo_marshaling/tombstone_object/tombstone_object.hpp>
#include <orvo_marshaling/util/verify.hpp>

#include <algorithm>

namespace orvo_marshaling::key_mgmt {
namespace {
// An error of family E for a handle the 27-bit field cannot hold, or nothing.
template <class E>
std::optional<E> refuse_long_handle(std::uint64_t key_handle) {
    // The limit itself is still accepted. The template lets each request family report the refusal
    // in its own error type, provided that type has a HandleTooLarge variant. The tombstone code
    // at the end also calls this helper, which works only while both are in one source file, since
    // the helper has internal linkage.
    if (key_handle <= kMaxShortKeyHandle) {
        return std::nullopt;
    }
    return E(E::Variant::HandleTooLarge, {kestrion_core::number_field(key_handle)});
}
}  // namespace

namespace key_info {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::key_mgmt::key_info";
constexpr std::uint32_t kInfoWithMValue = 2;
}  // namespace

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::uint64_t key_handle) {
    KLOG_TRACE("Creating get key object info request packet");
    if (auto refused = refuse_long_handle<RequestError>(key_handle)) {
        return std::unexpected(std::move(*refused));
    }
    // Both counts start at 8, the number of slots that process_response reads: eight words, and
    // one owner plus seven shared users. These variables exist for the builder call and are not
    // read afterwards; the real values come from the response.
    std::uint32_t list_count = 8;
    std::uint32_t user_count = 8;
    std::uint32_t nibble = 0;
    std::uint32_t m_value = 0;
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2GetKeyInfoCommon(session_handle, key_handle, &list_count,
                                                  &user_count, &nibble, &m_value, kInfoWithMValue,
                                                  captured);
    });
    if (!request) {
        return std::unexpected(
            RequestError(RequestError::Variant::Internal, std::move(request.error())));
    }
    return std::move(*request);
}

// The body after the response header is read in a fixed order: word count, user byte, two skipped
// bytes, eight 32-bit words, the owner, seven shared user slots and the m_value byte. That makes
// 53 bytes, read in full whatever the counts say, so a shorter payload is an error.
std::expected<GetKeyInfoResponse, FirmwareError> process_response(const HsmResponse& response) {
    if (auto verified = util::verify_response_headers(response, "get key info"); !verified) {
        return std::unexpected(std::move(verified.error()));
    }
    using kestrion_utils::conversion::ConversionError;
    kestrion_utils::conversion::ReadCursor cursor(response.payload);
    // The lambda gives every read the same early exit with a conversion error, which is turned
    // into a FirmwareError in one place below.
    auto parsed = [&]() -> kestrion_utils::conversion::ConversionResult<GetKeyInfoResponse> {
        if (auto header = orvo_api_sys::ResponseHeader::read(cursor); !header) {
            return std::unexpected(std::move(header.error()));
        }
        auto count = cursor.read_u8();
        // If the first read failed, its error is passed on as the result of the second, so the one
        // check below covers both. Past that check, count is known to hold a value too.
        auto users = count ? cursor.read_u8() : std::move(count);
        if (!users) {
            return std::unexpected(std::move(users.error()));
        }
        // The high four bits count the users, owner included, so a value below 16 means no owner.
        // This check must come before the subtraction further down: with zero users it would give
        // -1, which becomes a huge unsigned number and would let all seven slots through.
        if (*users < 16) {
            return std::unexpected(ConversionError::unexpected_value(
                std::make_unique<KeyInfoConversionError>(KeyInfoConversionError(
                    KeyInfoConversionError::Variant::InvalidUserCount,
                    {kestrion_core::number_field(0), kestrion_core::number_field(1)}))));
        }
        GetKeyInfoResponse info;
        info.low_nibble = static_cast<std::uint8_t>(*users & 0x0F);
        auto skipped = cursor.take(2);
        if (!skipped) {
            return std::unexpected(std::move(skipped.error()));
        }
        auto words = cursor.read_u32_array<8>();
        if (!words) {
            return std::unexpected(std::move(words.error()));
        }
        // All eight words were read to keep the cursor in place, but only the announced ones are
        // kept: a count of 3 keeps the first three, and a count of 200 is cut to 8.
        info.words.assign(words->begin(), words->begin() + std::min<std::size_t>(*count, 8));
        auto owner = cursor.read_u16_be();
        if (!owner) {
            return std::unexpected(std::move(owner.error()));
        }
        info.owner = *owner;
        // One is taken off for the owner. A byte of 0x35 means three users, so two shared ones,
        // with 5 as the low nibble; 0xF0 would give 14 and is capped at the seven slots that
        // exist.
        const std::size_t shared = std::min<std::size_t>(*users / 16 - 1, 7);
        // Unused slots are read and dropped. Stopping at the last valid user would make the next
        // read take m_value from a user slot.
        for (std::size_t i = 0; i < 7; ++i) {
            auto user = cursor.read_u16_be();
            if (!user) {
                return std::unexpected(std::move(user.error()));
            }
            if (i < shared) {
                info.shared_users.push_back(*user);
            }
        }
        auto m_value = cursor.read_u8();
        if (!m_value) {
            return std::unexpected(std::move(m_value.error()));
        }
        info.m_value = *m_value;
        return info;
    }();
    if (!parsed) {
        return std::unexpected(FirmwareError::from_conversion_error(std::move(parsed.error())));
    }
    return std::move(*parsed);
}

}  // namespace key_info

namespace delete_object {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::key_mgmt::delete_object";
}

std::expected<HsmRequest, CreateDeleteObjectRequestError> create_delete_object_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    KLOG_TRACE("Creating delete object request packet");
    if (auto refused = refuse_long_handle<CreateDeleteObjectRequestError>(key_handle)) {
        return std::unexpected(std::move(*refused));
    }
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2DeleteKeyCommon(session_handle, key_handle, captured);
    });
    if (!request) {
        return std::unexpected(common::ffi_error_into<CreateDeleteObjectRequestError>(
            log_target, std::move(request.error()),
            CreateDeleteObjectRequestError::Variant::InternalError));
    }
    return std::move(*request);
}

// Returns the header status as it was mapped; the payload is not looked at.
std::expected<void, FirmwareError> get_delete_object_response(const HsmResponse& response) {
    auto status = errors::from_u32_to_firmware_error(response.header.status);
    if (status) {
        KLOG_TRACE("Delete object successful");
    }
    return status;
}

}  // namespace delete_object

namespace share_key {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::key_mgmt::share_key";
}

// One builder serves both directions, with a flag of 0 to unshare and 1 to share. The user list is
// checked before the handle, so an empty list is reported first when both are wrong.
std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::uint64_t key_handle,
                                                       std::vector<std::uint16_t> users,
                                                       bool unshare) {
    KLOG_TRACE("Creating {} key request packet", unshare ? "unshare" : "share");
    if (users.empty()) {
        return std::unexpected(RequestError(RequestError::Variant::InvalidUserCount));
    }
    // The builder takes the number of users as one byte. 255 users pass; 256 would be cut to 0 by
    // the cast below.
    if (users.size() > 0xFF) {
        return std::unexpected(RequestError(RequestError::Variant::TypeConversionTou8,
                                            {kestrion_core::number_field(users.size())}));
    }
    if (auto refused = refuse_long_handle<RequestError>(key_handle)) {
        return std::unexpected(std::move(*refused));
    }
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2ShareKeyCommon(
            session_handle, key_handle, unshare ? 0 : 1, nullptr, 0, users.data(),
            static_cast<std::uint8_t>(users.size()), captured, nullptr);
    });
    if (!request) {
        return std::unexpected(
            RequestError(RequestError::Variant::InternalError, std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
    return util::verify_response_headers(response, "share key");
}

}  // namespace share_key
}  // namespace orvo_marshaling::key_mgmt

namespace orvo_marshaling::tombstone_object {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::tombstone_object";
}

// Follows the same steps as create_delete_object_request, but calls a different builder and
// reports in its own error type.
std::expected<HsmRequest, CreateTombstoneObjectRequestError> create_tombstone_object_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    KLOG_TRACE("Creating tombstone object request packet");
    if (auto refused =
            key_mgmt::refuse_long_handle<CreateTombstoneObjectRequestError>(key_handle)) {
        return std::unexpected(std::move(*refused));
    }
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2TombstoneKeyCommon(session_handle, key_handle, captured);
    });
    if (!request) {
        return std::unexpected(common::ffi_error_into<CreateTombstoneObjectRequestError>(
            log_target, std::move(request.error()),
            CreateTombstoneObjectRequestError::Variant::InternalError));
    }
    return std::move(*request);
}

// The outcome is the header status alone, so a payload, if there is one, is ignored.
std::expected<void, FirmwareError> process_tombstone_object_response(const HsmResponse& response) {
    KLOG_TRACE("Processing delete object response");
    return errors::from_u32_to_firmware_error(response.header.status);
}

}  // namespace orvo_marshaling::tombstone_object

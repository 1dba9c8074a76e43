/*
 * Builds the requests for quorum token operations and decodes their replies, with one nested
 * namespace per operation pairing create_request with process_response. Requests come from running
 * a Vdr2 builder inside HsmRequest::from_vdr2_fn, after any argument checks. Reply payloads that
 * are decoded here open with a 16-byte header of four words, followed by the operation's own
 * fields. Simple operations leave the checking to util::verify_response_headers, while approve and
 * list judge status, opcode and body header themselves, because a failing status can still come
 * with a usable body. No state is kept between calls.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/admin/quorum.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/util/verify.hpp>

#include <algorithm>
#include <limits>

namespace orvo_marshaling::quorum {
namespace {
using kestrion_core::number_field;
using kestrion_utils::conversion::ConversionError;
using kestrion_utils::conversion::ConversionResult;
using FV = FirmwareError::Variant;

// An out-word the builders take; capture mode leaves it untouched.
constexpr std::uint32_t kOutWordInitial = 0xFFFFFFFF;

// Error cannot be deduced from the argument, so callers name the RequestError visible in their own
// namespace. That type needs an InternalError variant and a constructor taking the boxed builder
// error.
template <class Error>
std::expected<HsmRequest, Error> or_internal(
    std::expected<HsmRequest, common::HsmRequestFfiError> request) {
    if (!request) {
        return std::unexpected(
            Error(Error::Variant::InternalError, admin::boxed(std::move(request.error()))));
    }
    return std::move(*request);
}

std::uint32_t service_number(Service service) {
    return static_cast<std::uint32_t>(service);
}

ConversionResult<orvo_api_sys::ResponseHeader> read_response_header(admin::ReadCursor& cursor) {
    auto words = cursor.read_u32_array<4>();
    if (!words) {
        return std::unexpected(std::move(words.error()));
    }
    return orvo_api_sys::ResponseHeader{(*words)[0], (*words)[1], (*words)[2], (*words)[3]};
}

// The caller passes its log_target in, since those declared in the nested namespaces are not
// visible here.
void log_unexpected_opcode(std::string_view log_target, std::uint16_t expected,
                           std::uint16_t received) {
    KLOG_ERROR("Unexpected opcode in response. Expected: {},  Received: {}", expected, received);
}

}  // namespace

// ---------------------------------------------------------------- get token

namespace get_token {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::quorum::get_token";
}

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       Service service, const Username& username,
                                                       std::uint64_t key_handle) {
    KLOG_TRACE("Creating get quorum token request packet");
    // The builder receives these locals as its output area and length. The lambda holds them by
    // reference, so it has to run before create_request returns; the token itself is later taken
    // from the reply by process_response.
    TokenRecord output{};
    std::uint32_t output_length = kTokenRecordSize;
    return or_internal<RequestError>(
        HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
            return orvo_api_sys::Vdr2GetToken2(
                session_handle, static_cast<std::uint16_t>(service_number(service)), key_handle,
                reinterpret_cast<const char*>(username.bytes().data()), output.data(),
                &output_length, 0, captured);
        }));
}

std::expected<TokenRecord, FirmwareError> process_response(HsmResponse response) {
    if (auto verified = util::verify_response_headers(response, "get quorum token"); !verified) {
        return std::unexpected(verified.error());
    }
    const auto& payload = response.payload;
    // The length must match exactly: 16 header bytes plus one token record. With that settled, the
    // copy below moves kTokenRecordSize bytes into token.
    if (payload.size() != 16 + kTokenRecordSize) {
        KLOG_ERROR(
            "Bad payload length when attempting to deserialize token data, expected: {}, found {}",
            kTokenRecordSize, payload.size() - 16);
        return std::unexpected(admin::hsm_response_processing());
    }
    TokenRecord token{};
    std::copy(payload.begin() + 16, payload.end(), token.begin());
    return token;
}
}  // namespace get_token

// ---------------------------------------------------------------- approve token

namespace approve_token {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::quorum::approve_token";
constexpr std::uint16_t kOpcode = 0xDB;
constexpr std::size_t kApprovalSize = 289;
}  // namespace

RequestError request_error_from(common::HsmRequestFfiError error) {
    return RequestError(RequestError::Variant::InternalError, admin::boxed(std::move(error)));
}

std::expected<HsmRequest, RequestError> create_request(
    std::uint32_t session_handle, std::span<const std::uint8_t> tokens,
    std::span<const orvo_api_sys::mofn_approval> approvals) {
    using V = RequestError::Variant;
    KLOG_TRACE("Creating approve token request packet");
    const auto bad_size = [](std::uint64_t length) {
        return RequestError(
            V::BadTokenDataSize,
            {number_field(length), number_field(kTokenRecordSize), number_field(kMaxTokens)});
    };
    // Token data is a run of whole records laid end to end. Zero bytes pass this test because 0 %
    // kTokenRecordSize is 0, so emptiness is tested separately, after the approval limit. The
    // order decides which error wins: empty tokens together with too many approvals give
    // TooManyApprovals, not BadTokenDataSize.
    if (tokens.size() % kTokenRecordSize != 0 || tokens.size() > kMaxTokens * kTokenRecordSize) {
        return std::unexpected(bad_size(tokens.size()));
    }
    if (approvals.size() > kMaxApprovals) {
        return std::unexpected(RequestError(V::TooManyApprovals));
    }
    if (tokens.empty()) {
        return std::unexpected(bad_size(0));
    }
    if (approvals.empty()) {
        return std::unexpected(RequestError(V::NoApprovals));
    }
    // The builder takes the approvals as one contiguous block, serialized in the given order.
    // kApprovalSize only sizes the reservation; the layout comes from to_bytes.
    std::vector<std::uint8_t> approval_bytes;
    approval_bytes.reserve(approvals.size() * kApprovalSize);
    for (const auto& approval : approvals) {
        const auto bytes = approval.to_bytes();
        approval_bytes.insert(approval_bytes.end(), bytes.begin(), bytes.end());
    }
    std::vector<std::uint8_t> results(4 * approvals.size(), 0);
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        // Both counts narrow to 16 bits, so kMaxTokens and kMaxApprovals must not exceed 65535;
        // the checks above then keep the values intact.
        return orvo_api_sys::Vdr2ApproveToken3(
            session_handle, nullptr, static_cast<std::uint16_t>(tokens.size() / kTokenRecordSize),
            tokens.data(), static_cast<std::uint16_t>(approvals.size()), approval_bytes.data(),
            results.data(), captured);
    });
    if (!request) {
        return std::unexpected(request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

// Works through the reply in stages: opcode, outer status, two counts, one code per approval, and
// last the body header. approval_count must be the number of approvals sent, because no count for
// the codes is read from the payload. Too large a value runs off the end and gives a processing
// error; too small a value leaves later codes unread. Two approvals need at least 16 + 8 + 2 * 4 =
// 32 bytes.
std::expected<ApprovalResult, FirmwareError> process_response(HsmResponse response,
                                                              std::uint64_t approval_count) {
    // The status is only converted here and judged after the opcode, so a reply to another command
    // is reported as a processing error whatever its status says.
    const auto status = errors::from_u32_to_firmware_error(response.header.status);
    if (response.header.opcode != kOpcode) {
        log_unexpected_opcode(log_target, kOpcode, response.header.opcode);
        return std::unexpected(admin::hsm_response_processing());
    }
    admin::ReadCursor cursor(response.payload);
    // A failed read leaves the cursor at the end, so the counts below fail too.
    const auto header = read_response_header(cursor);
    // QuorumFailed is the one failure that does not stop here. Its body is still parsed, so the
    // caller can learn the counts and the outcome of each approval, provided the body header
    // passes the check at the end.
    if (!status && status.error().variant() != FV::QuorumFailed) {
        return std::unexpected(status.error());
    }
    auto required = cursor.read_u32_be();
    auto current = cursor.read_u32_be();
    if (!required || !current) {
        return std::unexpected(admin::hsm_response_processing());
    }
    ApprovalResult result;
    result.required_approvals = *required;
    result.current_approvals = *current;
    for (std::uint64_t i = 0; i < approval_count; ++i) {
        auto code = cursor.read_u32_be();
        if (!code) {
            return std::unexpected(admin::hsm_response_processing());
        }
        // A failed code is stored as an element rather than ending the call, so results[i] belongs
        // to the i-th code in the reply.
        result.results.push_back(errors::from_u32_to_firmware_error(*code));
    }
    if (auto verified = util::verify_l3_header(*header, "approve tokens"); !verified) {
        return std::unexpected(verified.error());
    }
    return result;
}
}  // namespace approve_token

// ---------------------------------------------------------------- list tokens

namespace list_tokens {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::quorum::list_tokens";
constexpr std::uint16_t kOpcode = 0xDC;
constexpr std::uint32_t kBufferTooSmall = 183;

// Compares with InvalidLength built with code 183 rather than testing the variant alone. The test
// decides both whether a partial read starts and whether the body header agrees with it.
bool is_buffer_too_small(const FirmwareError& error) {
    return error == FirmwareError(FV::InvalidLength, kBufferTooSmall);
}
}  // namespace

// Decodes a 32-byte fixed part, a username and two 64-bit timeout slots. A token is returned only
// if the whole record is present and consistent. After a failure the cursor must not be used for
// another record, because part of this one may have been consumed.
ConversionResult<Token> Token::read(admin::ReadCursor& cursor) {
    auto fixed = cursor.take(32);
    if (!fixed) {
        return std::unexpected(std::move(fixed.error()));
    }
    // The fields read from head add up to 2 + 2 + 4 + 8 + 16 = 32 bytes, exactly the slice taken,
    // so the value() calls cannot fail. Adding a field here means enlarging the slice as well.
    admin::ReadCursor head(*fixed);
    Token token;
    token.token_id = head.read_u16_be().value();
    const std::uint16_t service = head.read_u16_be().value();
    token.node_id = head.read_u32_be().value();
    token.key_handle = head.read_u64_be().value();
    token.token_bytes = head.read_bytes<16>().value();
    auto name = Username::read(cursor);
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    token.username = std::move(*name);
    auto first = cursor.read_u64_be();
    if (!first) return std::unexpected(std::move(first.error()));
    auto second = cursor.read_u64_be();
    if (!second) return std::unexpected(std::move(second.error()));
    // At most one of the two slots may hold a time. Both zero is accepted and gives a timeout of
    // zero seconds.
    if (*first != 0 && *second != 0) {
        return std::unexpected(
            ConversionError::unexpected_value(std::make_unique<TokenConversionError>()));
    }
    const auto known = orvo_api_sys::service_from(service);
    if (!known) {
        return std::unexpected(ConversionError::invalid_enum_value(service, "Service"));
    }
    token.service = *known;
    // With one operand zero, the OR simply picks the other: 0 and 600 give 600. The clamp keeps
    // values above the signed 64-bit maximum from turning negative in the duration, so 2^63
    // becomes 2^63 - 1.
    const std::uint64_t seconds = *first | *second;
    token.timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(seconds, std::numeric_limits<std::int64_t>::max())));
    return token;
}

// An entry is a token, an approver count, a further 16-bit field and then that many usernames. A
// count larger than the data fails at the first missing name.
ConversionResult<TokenInfo> TokenInfo::read(admin::ReadCursor& cursor) {
    auto token = Token::read(cursor);
    if (!token) return std::unexpected(std::move(token.error()));
    auto count = cursor.read_u16_be();
    if (!count) return std::unexpected(std::move(count.error()));
    auto field = cursor.read_u16_be();
    if (!field) return std::unexpected(std::move(field.error()));
    TokenInfo info{std::move(*token), {}, *field};
    for (std::uint16_t i = 0; i < *count; ++i) {
        auto approver = Username::read(cursor);
        if (!approver) return std::unexpected(std::move(approver.error()));
        info.approvers.push_back(std::move(*approver));
    }
    return info;
}

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::uint32_t begin_index) {
    KLOG_TRACE("Creating list tokens request: session_handle={}, begin_index={}, buffer_size={}",
               session_handle, begin_index, kReplyBufferSize);
    std::uint32_t buffer_size = kReplyBufferSize;
    // Big-endian word with only its lowest byte filled, so kTokensPerPage must stay at or below
    // 255; a page of 20 would be 00 00 00 14.
    std::array<std::uint8_t, 4> token_count{0, 0, 0, static_cast<std::uint8_t>(kTokensPerPage)};
    return or_internal<RequestError>(
        HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
            return orvo_api_sys::Vdr2ListTokens4(session_handle, begin_index, nullptr, &buffer_size,
                                                 token_count.data(), captured);
        }));
}

// Returns all entries of a full reply, or the leading complete ones of a reply cut short by a
// small buffer. In the second case two signals have to agree: the outer status and the body header
// must both say buffer too small. An empty list is a valid result either way.
std::expected<std::vector<TokenInfo>, FirmwareError> process_response(HsmResponse response) {
    const auto status = errors::from_u32_to_firmware_error(response.header.status);
    if (response.header.opcode != kOpcode) {
        log_unexpected_opcode(log_target, kOpcode, response.header.opcode);
        return std::unexpected(admin::hsm_response_processing());
    }
    const bool partial = !status && is_buffer_too_small(status.error());
    if (!status && !partial) {
        return std::unexpected(status.error());
    }
    if (partial) {
        KLOG_TRACE("Buffer size error detected, using partial token read");
    }
    admin::ReadCursor cursor(response.payload);
    auto header = read_response_header(cursor);
    if (!header) return std::unexpected(admin::processing_error(header.error()));
    auto count = cursor.read_u32_be();
    if (!count) return std::unexpected(admin::processing_error(count.error()));

    std::vector<TokenInfo> entries;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto entry = TokenInfo::read(cursor);
        if (!entry) {
            // A failed read ends a partial list and keeps the entries before it, whereas in a full
            // reply it discards everything. If five entries are announced and the fourth is cut, a
            // partial reply gives three.
            if (!partial) {
                return std::unexpected(admin::processing_error(entry.error()));
            }
            KLOG_TRACE(
                "Hit truncated token after reading {} tokens with the following conversion "
                "error: {}",
                entries.size(), entry.error().debug());
            break;
        }
        entries.push_back(std::move(*entry));
    }
    auto verified = util::verify_l3_header(*header, "list tokens");
    if (partial) {
        if (verified) {
            // A partial list is only taken when the body confirms the short buffer.
            return std::unexpected(status.error());
        }
        if (!is_buffer_too_small(verified.error())) {
            return std::unexpected(verified.error());
        }
    } else if (!verified) {
        return std::unexpected(verified.error());
    }
    KLOG_TRACE("Successfully parsed {} tokens from response", entries.size());
    return entries;
}
}  // namespace list_tokens

// ---------------------------------------------------------------- delete tokens

namespace delete_tokens {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::quorum::delete_tokens";
}

RequestError request_error_from(common::HsmRequestFfiError error) {
    return RequestError(RequestError::Variant::InternalError, admin::boxed(std::move(error)));
}

// Keeps three states apart: no choice gives 0, true gives 2 and false gives 4. An explicit false
// is therefore not the same as leaving the option out.
std::uint32_t deletion_flag(std::optional<bool> delete_all) noexcept {
    if (!delete_all) {
        return 0;
    }
    return *delete_all ? 2 : 4;
}

// Absent tokens and an empty vector are both accepted and both send length 0; delete_all travels
// separately as a flag.
std::expected<HsmRequest, RequestError> create_request(
    std::uint32_t session_handle, std::optional<bool> delete_all,
    std::optional<std::vector<std::uint8_t>> tokens) {
    KLOG_TRACE("Creating delete tokens request packet");
    if (tokens && tokens->size() % kTokenRecordSize != 0) {
        return std::unexpected(
            RequestError(RequestError::Variant::BadTokenDataSize,
                         {number_field(tokens->size()), number_field(kTokenRecordSize)}));
    }
    // The length is narrowed to 32 bits below, where 4294967296 would turn into 0, so larger sizes
    // are turned away first.
    if (tokens && tokens->size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(
            RequestError(RequestError::Variant::BadTokenDataSize,
                         {number_field(tokens->size()), number_field(kTokenRecordSize)}));
    }
    const std::uint8_t* data = tokens ? tokens->data() : nullptr;
    const auto length = static_cast<std::uint32_t>(tokens ? tokens->size() : 0);
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2DeleteToken2(session_handle, data, length,
                                              deletion_flag(delete_all), captured);
    });
    if (!request) {
        return std::unexpected(request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
    return util::verify_response_headers(response, "delete tokens");
}
}  // namespace delete_tokens

// ---------------------------------------------------------------- token timeouts

namespace get_token_timeout {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::quorum::get_token_timeout";
}

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle) {
    KLOG_TRACE("Creating get quorum token timeout request packet");
    // Output words for the builder only; the values of interest arrive in the reply and are read
    // there by process_response.
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    return or_internal<RequestError>(
        HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
            return orvo_api_sys::Vdr2GetTokenTimeout2(session_handle, &first, &second, captured);
        }));
}

std::expected<GetTokenTimeoutResponse, FirmwareError> process_response(HsmResponse response) {
    if (auto verified = util::verify_response_headers(response, "get quorum token timeout");
        !verified) {
        return std::unexpected(verified.error());
    }
    admin::ReadCursor cursor(response.payload);
    auto header = read_response_header(cursor);
    if (!header) return std::unexpected(admin::processing_error(header.error()));
    auto first = cursor.read_u32_be();
    if (!first) return std::unexpected(admin::processing_error(first.error()));
    auto second = cursor.read_u32_be();
    if (!second) return std::unexpected(admin::processing_error(second.error()));
    return GetTokenTimeoutResponse{*first, *second};
}
}  // namespace get_token_timeout

namespace set_token_timeout {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::quorum::set_token_timeout";
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int32_t>::max();
}  // namespace

// Places the timeout in one of two slots and sends zero in the other. For 90 seconds with
// first_slot false the builder gets 0, 90 and flags 8; with first_slot true it gets 90, 0 and
// flags 4.
std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::chrono::nanoseconds timeout,
                                                       bool first_slot) {
    using V = RequestError::Variant;
    KLOG_TRACE("Creating set token timeout request packet");
    // Only whole seconds count; a negative duration counts as none.
    const std::int64_t seconds = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    if (seconds > kMaxSeconds) {
        return std::unexpected(
            RequestError(V::TimeoutTooLarge, {number_field(static_cast<std::uint64_t>(seconds))}));
    }
    // Also catches anything under a second, such as 999 ms, and negative durations, since both
    // have become 0 by now. The error carries 0 even when the caller passed a negative time.
    if (seconds == 0) {
        return std::unexpected(RequestError(
            V::InvalidTimeout, {kestrion_core::signed_field(0), kestrion_core::signed_field(1)}));
    }
    const auto value = static_cast<std::int32_t>(seconds);
    const std::int32_t first_value = first_slot ? value : 0;
    const std::int32_t second_value = first_slot ? 0 : value;
    const std::uint32_t flags = first_slot ? 4 : 8;
    return or_internal<RequestError>(
        HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
            return orvo_api_sys::Vdr2SetTokenTimeout2(session_handle, first_value, second_value,
                                                      flags, captured);
        }));
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
    return util::verify_response_headers(response, "set quorum token timeout");
}
}  // namespace set_token_timeout

// ---------------------------------------------------------------- M values

namespace get_m_value {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::quorum::get_m_value";
}

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       Service service) {
    KLOG_TRACE("Creating get M value request packet");
    return or_internal<RequestError>(
        HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
            return orvo_api_sys::Vdr2GetMValue(session_handle, service_number(service), nullptr,
                                               captured);
        }));
}

// The answer sits in the header itself: ulTotalSize holds the M value, despite its name, and
// nothing after the 16 header bytes is read.
std::expected<std::uint8_t, FirmwareError> process_response(HsmResponse response) {
    if (auto verified = util::verify_response_headers(response, "get m value"); !verified) {
        return std::unexpected(verified.error());
    }
    admin::ReadCursor cursor(response.payload);
    auto header = read_response_header(cursor);
    if (!header) return std::unexpected(admin::processing_error(header.error()));
    // A result above 255 would be cut by the cast, 256 becoming 0, so it is rejected as a
    // conversion error.
    if (header->ulTotalSize > 255) {
        return std::unexpected(admin::processing_error(ConversionError::int_conversion_error()));
    }
    return static_cast<std::uint8_t>(header->ulTotalSize);
}
}  // namespace get_m_value

namespace set_m_value {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::quorum::set_m_value";
}

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       Service service, std::uint8_t m_value) {
    KLOG_TRACE("Creating set quorum value request packet");
    return or_internal<RequestError>(
        HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
            return orvo_api_sys::Vdr2SetMValue(session_handle, service_number(service), m_value,
                                               captured);
        }));
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
    return util::verify_response_headers(response, "set quorum value");
}
}  // namespace set_m_value

}  // namespace orvo_marshaling::quorum

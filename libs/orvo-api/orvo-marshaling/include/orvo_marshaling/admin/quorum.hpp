// Quorum (M of N) requests: issue, approve, list and delete tokens; read and set the token
// timeouts and the M value of a service.
#pragma once

#include <orvo_api_sys/binding.hpp>
#include <orvo_marshaling/admin/admin_common.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace orvo_marshaling::quorum {

using admin::Answer;
using admin::ErrorRow;
using admin::FirmwareError;
using common::HsmRequest;
using common::HsmResponse;
using orvo_api_sys::Service;
using orvo_api_sys::Username;

// Issuing, approving and deleting all work in units of this size. Tokens passed back to back must
// therefore total a multiple of it: three tokens make 240 bytes, while 200 bytes would be two and
// a half records.
inline constexpr std::size_t kTokenRecordSize = 80;
using TokenRecord = std::array<std::uint8_t, kTokenRecordSize>;

}  // namespace orvo_marshaling::quorum

namespace orvo_marshaling::quorum::get_token {

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError) {
  public:
    using TableError::TableError;
    // With this single wrapping case, a failed build has no answers of its own: cause and retry
    // advice both come from the error held inside.
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create get quorum token request. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       Service service, const Username& username,
                                                       std::uint64_t key_handle);
// The issued 80-byte token record, unchanged.
std::expected<TokenRecord, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::quorum::get_token

namespace orvo_marshaling::quorum::approve_token {

// At 80 bytes a record, this limit allows 65535 * 80 = 5242800 bytes of token data in one approve
// request. It is also the largest value an unsigned 16-bit count can hold.
inline constexpr std::uint64_t kMaxTokens = 65535;
// Counted apart from the tokens, because approvals arrive in their own span and have their own
// error, TooManyApprovals.
inline constexpr std::size_t kMaxApprovals = 65535;

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError, BadTokenDataSize, TooManyApprovals, NoApprovals) {
  public:
    using TableError::TableError;
    // BadTokenDataSize has three placeholders, filled in the order actual size, record size, token
    // limit. For 100 bytes of tokens the text reads "100 bytes. Expected a multiple of 80 bytes up
    // to a max of 65535 tokens". The last three rows concern the caller's input, so unlike the
    // wrapping row they have fixed answers, No for both.
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create approve quorum token request. Error: {inner}", Answer::Inner, Answer::Inner},
        {"BadTokenDataSize", "Approval data size invalid: {} bytes. Expected a multiple of {} bytes up to a max of {} tokens", Answer::No, Answer::No},
        {"TooManyApprovals", "Too many token approvals provided in single approve request.", Answer::No, Answer::No},
        {"NoApprovals", "No approvals present", Answer::No, Answer::No},
    };
};
// clang-format on

RequestError request_error_from(common::HsmRequestFfiError error);

// Holds two levels of outcome. An approve request can succeed as a whole while single approvals in
// it fail, so a caller has to look through `results` even when process_response returned a value.
struct ApprovalResult {
    // One entry per approval record sent, in order.
    std::vector<std::expected<void, FirmwareError>> results;
    // Compare with current_approvals to see how far the quorum has come: 3 required and 2 current
    // leaves one approval to collect.
    std::uint32_t required_approvals = 0;
    std::uint32_t current_approvals = 0;
};

// `tokens`: 80-byte token records back to back.
std::expected<HsmRequest, RequestError> create_request(
    std::uint32_t session_handle, std::span<const std::uint8_t> tokens,
    std::span<const orvo_api_sys::mofn_approval> approvals);
// The count must be the number of approvals given to create_request for this same request, since
// `results` has one entry for each record sent. The outer error means that no per-approval results
// are available.
std::expected<ApprovalResult, FirmwareError> process_response(HsmResponse response,
                                                              std::uint64_t approval_count);

}  // namespace orvo_marshaling::quorum::approve_token

namespace orvo_marshaling::quorum::list_tokens {

// Shared out over a full page of 30 tokens, this gives 10200 / 30 = 340 bytes each. Check the two
// constants together when changing either of them.
inline constexpr std::uint32_t kReplyBufferSize = 10200;
// A longer list has to be fetched in several requests, each with its own begin_index.
inline constexpr std::uint32_t kTokensPerPage = 30;

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError, BufferSizeOverflow) {
  public:
    using TableError::TableError;
    // BufferSizeOverflow answers Yes and No by itself, unlike the wrapping row above it, which
    // defers to the inner error.
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create list tokens request. Error: {inner}", Answer::Inner, Answer::Inner},
        {"BufferSizeOverflow", "Failed to create list tokens request due to buffer size overflow", Answer::Yes, Answer::No},
    };
};
// clang-format on

class TokenConversionError final : public kestrion_core::KestrionInnerError {
  public:
    // The one value, MultipleNonZeroTimeouts.
    std::string message() const override {
        // Token has room for one timeout only, so a record with both set can't be represented and
        // is reported instead of dropping one of the values.
        return "Both approval and operation timeouts are non-zero";
    }
    std::string debug() const override { return "MultipleNonZeroTimeouts"; }
    // These fixed answers do the job of a table row with Answer::Yes and Answer::No; a class with
    // a single value needs no table.
    bool error_cause() const override { return true; }
    bool retryable() const override { return false; }
};

struct Token {
    std::uint16_t token_id = 0;
    // The initial value only keeps a default-built Token defined; it says nothing about the
    // service until a record has been read.
    Service service = Service::SERVICE_AUDIT_MGMT;
    std::uint32_t node_id = 0;
    std::uint64_t key_handle = 0;
    std::array<std::uint8_t, 16> token_bytes{};
    Username username;
    // The non-zero one of the two wire timeouts, or zero.
    std::chrono::seconds timeout{0};

    // Wire timeouts of 0 and 600 give a timeout of 600 seconds, and 0 and 0 give zero; 300 and 600
    // together are the MultipleNonZeroTimeouts case. The result doesn't tell which of the two
    // fields the value came from.
    static kestrion_utils::conversion::ConversionResult<Token> read(admin::ReadCursor& cursor);
};

// Joins a token with the users who approved it. The token part has its own read, so a change to
// the token's wire layout belongs there.
struct TokenInfo {
    Token token;
    std::vector<Username> approvers;
    std::uint16_t approval_field = 0;

    static kestrion_utils::conversion::ConversionResult<TokenInfo> read(admin::ReadCursor& cursor);
};

// Asks for one page starting at begin_index. Nothing is remembered between calls, so the caller
// has to advance the index itself.
std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::uint32_t begin_index);
// Covers the tokens of one reply only; joining pages into a full list is left to the caller.
std::expected<std::vector<TokenInfo>, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::quorum::list_tokens

namespace orvo_marshaling::quorum::delete_tokens {

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError, BadTokenDataSize) {
  public:
    using TableError::TableError;
    // The size message has two placeholders, the actual size and the record size. Unlike the
    // approve error of the same name, it states no upper limit on tokens.
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create delete tokens request. Error: {inner}", Answer::Inner, Answer::Inner},
        {"BadTokenDataSize", "Token size invalid: {} bytes. Expected a multiple of {} bytes", Answer::No, Answer::No},
    };
};
// clang-format on

RequestError request_error_from(common::HsmRequestFfiError error);

// The deletion flag the request carries: none 0, true 2, false 4.
std::uint32_t deletion_flag(std::optional<bool> delete_all) noexcept;

// `tokens`: 80-byte records to delete (a length that is not a multiple of 80 is refused).
std::expected<HsmRequest, RequestError> create_request(
    std::uint32_t session_handle, std::optional<bool> delete_all,
    std::optional<std::vector<std::uint8_t>> tokens);
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::quorum::delete_tokens

namespace orvo_marshaling::quorum::get_token_timeout {

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create get token timeout request. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

struct GetTokenTimeoutResponse {
    // Both slots come back from a single query, whereas set_token_timeout takes one timeout and
    // one slot choice per request, so changing both needs two requests.
    std::uint32_t first_timeout = 0;   // seconds; the slot of flag 4
    std::uint32_t second_timeout = 0;  // seconds; the slot of flag 8
    friend bool operator==(const GetTokenTimeoutResponse&,
                           const GetTokenTimeoutResponse&) = default;
};

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle);
std::expected<GetTokenTimeoutResponse, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::quorum::get_token_timeout

namespace orvo_marshaling::quorum::set_token_timeout {

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError, TimeoutTooLarge, InvalidTimeout) {
  public:
    using TableError::TableError;
    // The limits apply after cutting to whole seconds: 999 milliseconds counts as 0 and falls
    // under InvalidTimeout, 1500 milliseconds counts as 1 and is accepted, and 2147483648 seconds
    // is one past the maximum, which is TimeoutTooLarge.
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create set token timeout request. Error: {inner}", Answer::Inner, Answer::Inner},
        {"TimeoutTooLarge", "Provided token timeout of {} seconds is too large", Answer::No, Answer::No},
        {"InvalidTimeout", "Provided token timeout of {} seconds is invalid. Minimum timeout is {} second.", Answer::No, Answer::No},
    };
};
// clang-format on

// Only the whole seconds of `timeout` count (1 to 2147483647).
std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::chrono::nanoseconds timeout,
                                                       bool first_slot);
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::quorum::set_token_timeout

namespace orvo_marshaling::quorum::get_m_value {

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create get M value request. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       Service service);
// The value has the same 8-bit type that set_m_value takes, so what is read here can be passed
// back without narrowing.
std::expected<std::uint8_t, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::quorum::get_m_value

namespace orvo_marshaling::quorum::set_m_value {

// clang-format off
KESTRION_TABLE_ERROR(RequestError, InternalError) {
  public:
    using TableError::TableError;
    // There is no case for an unsuitable M value, so a caller can't learn of one from a separate
    // request error.
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create set quorum value request. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       Service service, std::uint8_t m_value);
// Success carries no data; to see the value in force, send a get_m_value request for the same
// service.
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::quorum::set_m_value

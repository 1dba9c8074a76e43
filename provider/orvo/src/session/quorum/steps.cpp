// The per-HSM quorum steps (tokens, M values, token timeouts), their error mappings, and the
// token-record helpers. Every step talks to one HSM over its management link, end to end.
#include <provider_orvo/session/errors.hpp>
#include <provider_orvo/session/quorum/quorum.hpp>
#include <provider_orvo/session/session.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/conversion.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "../../cluster/join_all.hpp"
#include "../common_error_forms.hpp"

namespace provider_orvo::session::quorum {

namespace {
// The KLOG calls below pass no target; a function that wants a narrower one declares a local of
// the same name, which shadows this constant. Helpers without such a local, like
// search_token_for_server and the list-tokens mapping, log under this one even when a step calls
// them.
constexpr std::string_view log_target = "kestrion_provider::orvo::session::quorum";

using kestrion_core::CommonDeviceError;
using kestrion_core::CommonProviderError;
using FV = FirmwareError::Variant;
namespace mq = orvo_marshaling::quorum;
using common_error_forms::device_error;
using common_error_forms::function_failed;

// Byte stride of one token record. The record search walks a buffer by it, and
// approve_quorum_token_on_hsm reports it as a field of BadTokenDataSize.
constexpr std::size_t kRecord = mq::kTokenRecordSize;
// Upper bound on the page requests one listing sends. When it is reached, the loop ends like a
// normal last page and the tokens gathered so far are returned as a success.
constexpr std::uint32_t kListRequestLimit = 35;
// Compared in judge_approval with the raw code of a single approval's status, not with an error
// for the whole answer.
constexpr std::uint8_t kApprovalInvalid = 45;
constexpr std::uint8_t kApprovalDuplicate = 46;

// Fallback of the mappings below: a firmware error with no meaning specific to the operation keeps
// its details inside the operation's own error type E.
template <class E>
E internal(const FirmwareError& error) {
    return E(CommonProviderError::internal_error(error));
}

// The lines one step writes; an empty line is not written.
struct StepLines {
    std::string target;      // owned: the steps build it from a temporary
    std::string opening;     // DEBUG
    std::string generating;  // TRACE
    std::string sending;     // TRACE
    std::string processing;  // TRACE
    std::string closing;     // DEBUG
};

// The shape every step shares: handle, build, send, parse. Only a firmware error in the answer
// is logged here and counted against the connection; connection failures are logged by their
// conversion, build failures by nobody.
template <class E, class T, class Build, class Parse, class Map>
boost::asio::awaitable<std::expected<T, E>> run_step(ConnectionPtr connection, StepLines lines,
                                                     Build build, Parse parse, Map map) {
    // The view points into lines.target, and lines is a by-value parameter, so it lives in this
    // coroutine's frame and stays valid across every co_await below. Taking lines by reference
    // would tie the view to the caller's object.
    const std::string_view log_target = lines.target;
    if (!lines.opening.empty()) KLOG_DEBUG("{}", lines.opening);
    // The handle has to come first because build needs it for the request. If it fails, nothing
    // has been built or sent.
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle) co_return std::unexpected(errors::map_common_errors<E>(std::move(handle.error())));
    if (!lines.generating.empty()) KLOG_TRACE("{}", lines.generating);
    // build runs here without suspending. Its lambda may capture the calling step's parameters by
    // reference, because that step stays suspended in its own co_await until run_step finishes.
    // Starting run_step detached would leave those references dangling.
    std::expected<orvo_marshaling::common::HsmRequest, E> request = build(*handle);
    // A request that cannot be built ends the step before anything is sent, so it says nothing
    // about the connection's health and the metrics are left alone.
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (!lines.sending.empty()) KLOG_TRACE("{}", lines.sending);
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    if (!response)
        co_return std::unexpected(errors::map_common_errors<E>(std::move(response.error())));
    if (!lines.processing.empty()) KLOG_TRACE("{}", lines.processing);
    // parse has to report failures as FirmwareError, since map accepts nothing else. This is the
    // one stage whose error goes through the operation's own mapping; handle and send errors go
    // through map_common_errors instead.
    std::expected<T, FirmwareError> parsed = parse(std::move(*response));
    if (!parsed) {
        // Mapped once, so that the log line, the metrics and the caller all see the same error.
        E error = map(parsed.error());
        KLOG_ERROR("Received error on connection {}:{}", connection->debug(), error.message());
        // The metrics update reads error, so it must come before the move in the return below.
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    // Written once the answer has parsed. A step that still has to judge the parsed value leaves
    // closing empty and logs its own success later.
    if (!lines.closing.empty()) KLOG_DEBUG("{}", lines.closing);
    // T must be a real value type, because dereferencing an expected<void> gives nothing to move.
    // Steps without a result therefore use std::monostate and turn it into expected<void>
    // themselves.
    co_return std::move(*parsed);
}

// Returns a new string, so a caller has to store it before taking a string_view of it. For
// example, "list_tokens" gives "kestrion_provider::orvo::session::quorum::list_tokens".
std::string target_of(std::string_view step) {
    return fmt::format("kestrion_provider::orvo::session::quorum::{}", step);
}

}  // namespace

// ---------------------------------------------------------------- services

std::optional<Service> service_for_code(std::uint8_t code) noexcept {
    // This switch is the single table of service codes; code_for_service inverts it by calling
    // this function. A code from 5 upwards gives nullopt rather than a default service.
    switch (code) {
        case 0:
            return Service::SERVICE_USER_MGMT;
        case 1:
            return Service::SERVICE_MISC_CO;
        case 2:
            return Service::SERVICE_SET_PARTITION_DATA;
        case 3:
            return Service::SERVICE_USE_KEY;
        case 4:
            return Service::SERVICE_MANAGE_KEY;
        default:
            return std::nullopt;
    }
}

// Reverse lookup by trial: for SERVICE_USE_KEY, codes 0, 1 and 2 give other services and code 3
// matches. A service outside the table gives nullopt.
std::optional<std::uint8_t> code_for_service(Service service) noexcept {
    // The bound must stay one above the highest code in service_for_code. If a case 5 were added
    // there without raising it, that service would have no code here.
    for (std::uint8_t code = 0; code < 5; ++code) {
        if (service_for_code(code) == service) return code;
    }
    return std::nullopt;
}

// True for the services with codes 3 and 4 in the table above.
bool is_key_service(Service service) noexcept {
    return service == Service::SERVICE_USE_KEY || service == Service::SERVICE_MANAGE_KEY;
}

// The name is found by the enum's numeric value and copied into an owned string, which the steps
// then format into their log lines.
std::string service_name(Service service) {
    return std::string(
        orvo_api_sys::enum_name(orvo_api_sys::service_rows(), static_cast<std::int64_t>(service)));
}

// ---------------------------------------------------------------- token records

std::optional<TokenRecord> search_token_for_server(std::uint32_t node_id,
                                                   std::span<const std::uint8_t> tokens) {
    // The bound admits whole records only: a buffer of two and a half records gives two passes and
    // the tail is ignored. An empty buffer gives nullopt. The first record that matches the node
    // wins, so later ones for the same node are not looked at.
    for (std::size_t at = 0; at + kRecord <= tokens.size(); at += kRecord) {
        const auto record = tokens.subspan(at, kRecord);
        // Both numbers are big-endian: the token id sits in bytes 0-1 and the node id in bytes
        // 4-7, so node bytes 00 00 01 02 read as 258. The id is used for logging only. A record
        // must be at least 8 bytes long for these fixed-size reads.
        const auto id = kestrion_utils::conversion::load_be<std::uint16_t>(record.first<2>());
        const auto node =
            kestrion_utils::conversion::load_be<std::uint32_t>(record.subspan(4).first<4>());
        KLOG_TRACE("Found token {} for node {}; looking for node {}.", id, node, node_id);
        if (node == node_id) {
            KLOG_DEBUG("Found token {} for node {}.", id, node_id);
            // The record is copied out so that the result does not depend on the caller's buffer.
            // std::copy checks no bounds, so TokenRecord must have room for kRecord bytes.
            TokenRecord found{};
            std::copy(record.begin(), record.end(), found.begin());
            return found;
        }
    }
    return std::nullopt;
}

// Answers from the first token in the buffer; further records are not read. A buffer that does not
// parse as a token gives nullopt and the parse error is dropped.
std::optional<Service> token_service(std::span<const std::uint8_t> tokens) {
    kestrion_utils::conversion::ReadCursor cursor(tokens);
    auto token = mq::list_tokens::Token::read(cursor);
    if (!token) return std::nullopt;
    return token->service;
}

// ---------------------------------------------------------------- firmware error mappings

ListTokensError map_firmware_error_to_list_tokens_error(const FirmwareError& error) {
    // Unlike the other mappings, this one logs an error it does not recognise by itself, with the
    // firmware's debug text. list_tokens_on_hsm then logs the mapped error as well, with the page
    // index and the connection.
    if (error.variant() == FV::FunctionFailed) return function_failed<ListTokensError>();
    if (error.variant() == FV::DeviceFailure) return device_error<ListTokensError>();
    KLOG_ERROR("Received unexpected FirmwareError {}", error.debug());
    return internal<ListTokensError>(error);
}

// Used on the answer to a generate request. Besides the two common failures it recognises a
// user/service mismatch, an existing token and a bad M value; anything else becomes an internal
// error that wraps the firmware error.
GenerateTokenError map_firmware_error_to_generate_token_error(const FirmwareError& error) {
    using V = GenerateTokenError::Variant;
    switch (error.variant()) {
        case FV::FunctionFailed:
            return function_failed<GenerateTokenError>();
        case FV::DeviceFailure:
            return device_error<GenerateTokenError>();
        case FV::UserNotLoggedIn:
            return GenerateTokenError(V::InvalidUserServiceCombination);
        case FV::InProgress:
            // InProgress alone is not enough to conclude that a token exists; the raw code must be
            // 228. InProgress with another code breaks out of the switch and ends as an internal
            // error.
            if (error.code() == 228) return GenerateTokenError(V::TokenExists);
            break;
        case FV::InvalidQuorumMValue:
            return GenerateTokenError(V::InvalidQuorumValue);
        default:
            break;
    }
    return internal<GenerateTokenError>(error);
}

// Covers an error for the approval answer as a whole. When the answer parses, the individual
// approvals carry their own statuses, and judge_approval reads those.
ApproveQuorumTokenError map_firmware_error_to_approve_quorum_token_error(
    const FirmwareError& error) {
    using V = ApproveQuorumTokenError::Variant;
    switch (error.variant()) {
        // For this operation an invalid session is reported as a mismatch between user and token,
        // not as a session problem.
        case FV::InvalidSession:
            return ApproveQuorumTokenError(V::UserTokenMismatch);
        case FV::QuorumFailed:
            return ApproveQuorumTokenError(V::InvalidQuorumAuthorization);
        case FV::DuplicateQuorumUser:
            return ApproveQuorumTokenError(V::DuplicateQuorumAuthorization);
        default:
            return internal<ApproveQuorumTokenError>(error);
    }
}

// The firmware's "officer" is reported to callers as the admin, here and in the timeout mapping.
DeleteTokensError map_firmware_error_to_delete_tokens_error(const FirmwareError& error) {
    switch (error.variant()) {
        case FV::OfficerNotLoggedIn:
            return DeleteTokensError(DeleteTokensError::Variant::AdminNotLoggedIn);
        case FV::FunctionFailed:
            return function_failed<DeleteTokensError>();
        case FV::DeviceFailure:
            return device_error<DeleteTokensError>();
        default:
            return internal<DeleteTokensError>(error);
    }
}

// A refused M value and a failed quorum stay separate errors, so the caller can tell a wrong
// number from a missing approval.
SetQuorumValueError map_firmware_error_to_set_quorum_value_error(const FirmwareError& error) {
    switch (error.variant()) {
        case FV::InvalidQuorumMValue:
            return SetQuorumValueError(SetQuorumValueError::Variant::InvalidValue);
        case FV::QuorumFailed:
            return SetQuorumValueError(SetQuorumValueError::Variant::InvalidQuorumApproval);
        case FV::FunctionFailed:
            return function_failed<SetQuorumValueError>();
        case FV::DeviceFailure:
            return device_error<SetQuorumValueError>();
        default:
            return internal<SetQuorumValueError>(error);
    }
}

// TokenExists can arrive under two firmware variants, so both are checked together with their raw
// code. Other codes under those variants fall through to the internal error at the end.
SetTokenTimeoutError map_firmware_error_to_set_timeout_error(const FirmwareError& error) {
    using V = SetTokenTimeoutError::Variant;
    switch (error.variant()) {
        case FV::UnMappedErrorCode:
            // Code 128 means TokenExists only under UnMappedErrorCode, and 296 only under
            // InternalError. An InternalError with code 128, for instance, ends as an internal
            // error.
            if (error.code() == 128) return SetTokenTimeoutError(V::TokenExists);
            break;
        case FV::InternalError:
            if (error.code() == 296) return SetTokenTimeoutError(V::TokenExists);
            break;
        case FV::OfficerNotLoggedIn:
            return SetTokenTimeoutError(V::AdminNotLoggedIn);
        case FV::FunctionFailed:
            return function_failed<SetTokenTimeoutError>();
        case FV::DeviceFailure:
            return device_error<SetTokenTimeoutError>();
        default:
            break;
    }
    return internal<SetTokenTimeoutError>(error);
}

// Reading the timeouts has no failures of its own to tell apart: the two common forms are
// recognised and the rest is internal.
ListTokenTimeoutsError map_firmware_error_to_list_timeouts_error(const FirmwareError& error) {
    if (error.variant() == FV::FunctionFailed) return function_failed<ListTokenTimeoutsError>();
    if (error.variant() == FV::DeviceFailure) return device_error<ListTokenTimeoutsError>();
    return internal<ListTokenTimeoutsError>(error);
}

ListQuorumValuesError map_firmware_error_to_list_quorum_values_error(const FirmwareError& error) {
    if (error.variant() == FV::FunctionFailed) return function_failed<ListQuorumValuesError>();
    if (error.variant() == FV::DeviceFailure) return device_error<ListQuorumValuesError>();
    return internal<ListQuorumValuesError>(error);
}

// Decides whether a well-formed approval answer really approved the token. The HSM can answer
// without a firmware error and still report too few approvals, so approve_quorum_token_on_hsm must
// call this before it claims success.
std::expected<void, ApproveQuorumTokenError> judge_approval(
    const mq::approve_token::ApprovalResult& result) {
    using V = ApproveQuorumTokenError::Variant;
    // The count decides before the individual statuses are looked at. With 2 approvals present and
    // 2 required, the result is success even if one submitted approval was refused or was a
    // duplicate.
    if (result.current_approvals >= result.required_approvals) return {};
    // A record's status is the HSM's approval code (45 refused, 46 already given); its firmware
    // reading (QuorumFailed, DuplicateQuorumUser) is taken as the same answer.
    const auto any = [&](FV variant, std::uint32_t code) {
        // Successful records are skipped first, because error() may only be read on a failed one.
        // Variant and raw code are alternatives; either one is enough for a match.
        return std::any_of(result.results.begin(), result.results.end(), [&](const auto& status) {
            return !status &&
                   (status.error().variant() == variant || status.error().code() == code);
        });
    };
    // Refusals are searched before duplicates, and the order sets the answer. With 1 of 3
    // approvals and statuses 45 and 46 both present, the caller gets InvalidQuorumAuthorization.
    if (any(FV::QuorumFailed, kApprovalInvalid))
        return std::unexpected(ApproveQuorumTokenError(V::InvalidQuorumAuthorization));
    if (any(FV::DuplicateQuorumUser, kApprovalDuplicate))
        return std::unexpected(ApproveQuorumTokenError(V::DuplicateQuorumAuthorization));
    // Reached when no failed record matched either kind, for example when every submitted approval
    // was accepted but the token has 1 of the 3 it needs. Both counts go into the error.
    return std::unexpected(ApproveQuorumTokenError::too_few_approvals(result.current_approvals,
                                                                      result.required_approvals));
}

// ---------------------------------------------------------------- per-HSM steps

Pending<std::vector<TokenInfo>, ListTokensError> list_tokens_on_hsm(ConnectionPtr connection) {
    // Listing does not use run_step, because it sends several requests with one handle. It follows
    // the same order and the same rules for logging and metrics. The string is a named local so
    // that the view below stays valid across the awaits.
    const std::string target = target_of("list_tokens");
    const std::string_view log_target = target;
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle)
        co_return std::unexpected(
            errors::map_common_errors<ListTokensError>(std::move(handle.error())));
    std::vector<TokenInfo> tokens;
    std::uint32_t begin_index = 0;
    // Pages through the token list, moving begin_index on by what each page returned. An error on
    // a later page fails the whole listing and discards the tokens already collected, so a caller
    // does not mistake a list cut short by an error for a full one.
    for (std::uint32_t requests = 0; requests < kListRequestLimit; ++requests) {
        auto request = mq::list_tokens::create_request(*handle, begin_index);
        if (!request)
            co_return std::unexpected(
                ListTokensError(CommonProviderError::internal_error(std::move(request.error()))));
        KLOG_TRACE("Sending a list tokens request over e2e on connection {}", connection->debug());
        auto response = co_await connection->send_to_management_e2e(std::move(*request));
        if (!response)
            co_return std::unexpected(
                errors::map_common_errors<ListTokensError>(std::move(response.error())));
        KLOG_TRACE("Processing a list tokens response on connection {}", connection->debug());
        auto page = mq::list_tokens::process_response(std::move(*response));
        if (!page) {
            auto error = map_firmware_error_to_list_tokens_error(page.error());
            KLOG_ERROR("Failed to retrieve tokens at index {} on connection {}: {}", begin_index,
                       connection->debug(), error.message());
            // Counted before error is moved into the return value, as in run_step.
            co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
            co_return std::unexpected(std::move(error));
        }
        const std::size_t count = page->size();
        for (auto& entry : *page) tokens.push_back(std::move(entry));
        // A page that is not full is taken as the last. If the tokens fill their pages exactly,
        // one further request is needed, and its empty page has a count of 0 and ends the loop.
        if (count < mq::list_tokens::kTokensPerPage) break;
        // Moves on by the number of tokens received, so the next request starts right after the
        // last one stored.
        begin_index += static_cast<std::uint32_t>(count);
    }
    co_return tokens;
}

Pending<TokenRecord, GenerateTokenError> generate_token(ConnectionPtr connection, Service service,
                                                        orvo_api_sys::Username username,
                                                        std::uint64_t key_handle) {
    // The lines are formatted up front, because run_step takes them as finished strings and writes
    // them at its own points. Formatting therefore happens whatever the log level is.
    StepLines lines{
        target_of("generate_quorum_token"),
        fmt::format("Generating a quorum token on connection: {}, for service {}",
                    connection->debug(), service_name(service)),
        "Generating a generate quorum token request packet to send over e2e",
        "Sending generate quorum token request over e2e",
        "Processing generate quorum token response",
        fmt::format("Successfully  generated quorum token on connection {}", connection->debug())};
    // service, username and key_handle are passed on unchecked. They are captured by reference,
    // which holds because this coroutine's frame outlives the run_step it awaits.
    co_return co_await run_step<GenerateTokenError, TokenRecord>(
        connection, std::move(lines),
        [&](std::uint32_t handle)
            -> std::expected<orvo_marshaling::common::HsmRequest, GenerateTokenError> {
            auto request = mq::get_token::create_request(handle, service, username, key_handle);
            if (!request)
                return std::unexpected(GenerateTokenError(
                    CommonProviderError::internal_error(std::move(request.error()))));
            return std::move(*request);
        },
        [](orvo_marshaling::common::HsmResponse response) {
            return mq::get_token::process_response(std::move(response));
        },
        [](const FirmwareError& error) {
            return map_firmware_error_to_generate_token_error(error);
        });
}

// token and approvals are taken by value, so they live in this frame while the build lambda refers
// to them. Success needs two things: an answer without a firmware error, and a positive verdict
// from judge_approval.
Pending<void, ApproveQuorumTokenError> approve_quorum_token_on_hsm(
    ConnectionPtr connection, Bytes token, std::vector<orvo_api_sys::mofn_approval> approvals) {
    using V = ApproveQuorumTokenError::Variant;
    StepLines lines{
        target_of("approve_quorum_token"),
        fmt::format("Approving token on connection: {}", connection->debug()),
        fmt::format("Generating an approve token request packet to send over e2e on connection {}",
                    connection->debug()),
        fmt::format("Sending approve token request over e2e on connection {}", connection->debug()),
        fmt::format("Processing approve token response on connection {}", connection->debug()),
        {}};
    // The parser is told how many approvals were submitted. The number is captured by value, so
    // the parse lambda does not depend on the vector.
    const std::uint64_t approval_count = approvals.size();
    auto answer = co_await run_step<ApproveQuorumTokenError, mq::approve_token::ApprovalResult>(
        connection, std::move(lines),
        [&](std::uint32_t handle)
            -> std::expected<orvo_marshaling::common::HsmRequest, ApproveQuorumTokenError> {
            auto request = mq::approve_token::create_request(handle, token, approvals);
            if (request) return std::move(*request);
            using RV = mq::approve_token::RequestError::Variant;
            // Two build failures are the caller's input errors and get their own variants; the
            // others become internal errors. No request has been sent at this point.
            switch (request.error().variant()) {
                case RV::BadTokenDataSize:
                    // The fields are positional: the size received, the size of one record, then
                    // the maximum number of tokens. Changing their order changes what the error
                    // tells the user.
                    return std::unexpected(ApproveQuorumTokenError(
                        V::BadTokenDataSize,
                        {kestrion_core::number_field(token.size()),
                         kestrion_core::number_field(kRecord),
                         kestrion_core::number_field(mq::approve_token::kMaxTokens)}));
                case RV::NoApprovals:
                    return std::unexpected(ApproveQuorumTokenError(V::NoSignatures));
                default:
                    return std::unexpected(ApproveQuorumTokenError(
                        CommonProviderError::internal_error(std::move(request.error()))));
            }
        },
        [approval_count](orvo_marshaling::common::HsmResponse response) {
            return mq::approve_token::process_response(std::move(response), approval_count);
        },
        [](const FirmwareError& error) {
            return map_firmware_error_to_approve_quorum_token_error(error);
        });
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // A negative verdict is returned as it is. It is neither logged nor counted against the
    // connection here, since the HSM did answer properly.
    if (auto judged = judge_approval(*answer); !judged)
        co_return std::unexpected(std::move(judged.error()));
    {
        // The StepLines, with their target, were moved into run_step, so the target is spelled out
        // again for this one line. It must stay equal to target_of("approve_quorum_token").
        const std::string_view log_target =
            "kestrion_provider::orvo::session::quorum::approve_quorum_token";
        KLOG_DEBUG("Successfully approved token on connection {}", connection->debug());
    }
    co_return std::expected<void, ApproveQuorumTokenError>{};
}

Pending<void, DeleteTokensError> delete_tokens_on_hsm(ConnectionPtr connection,
                                                      std::optional<Bytes> token,
                                                      std::optional<bool> delete_all) {
    // Kept as a named string because it serves twice: for the opening line just below and, copied,
    // for the StepLines.
    const std::string target = target_of("delete_quorum_token");
    {
        const std::string_view log_target = target;
        // Written here and not through StepLines, so that it also appears when the connection has
        // no node id and run_step is never reached. That is why the opening entry below is empty.
        KLOG_DEBUG("Deleting quorum token(s) on connection: {}", connection->debug());
    }
    const auto node_id = connection->get_node_id();
    std::optional<Bytes> own_record;
    // The caller may pass records for several HSMs in one buffer; only the one for this node is
    // picked out. Without a token, or without a record for this node, own_record stays empty and
    // the request is built with an empty optional.
    if (node_id && token) {
        if (auto found = search_token_for_server(*node_id, *token))
            own_record.emplace(found->begin(), found->end());
    }
    StepLines lines{
        target,
        {},
        {},
        "Sending delete qurourm tokens request error over e2e",
        "Processing delete quorum tokens response",
        fmt::format("Successfully deleted quorum tokens on connection {}", connection->debug())};
    // The handle comes first; a connection without a node id is not asked anything.
    if (!node_id) {
        // Fetched only for its error: a failure here is returned in preference to Disconnected. A
        // handle that is obtained goes unused.
        auto handle = co_await connection->get_hsm_management_session_handle();
        if (!handle)
            co_return std::unexpected(
                errors::map_common_errors<DeleteTokensError>(std::move(handle.error())));
        co_return std::unexpected(
            DeleteTokensError(CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
    }
    auto deleted = co_await run_step<DeleteTokensError, std::monostate>(
        connection, std::move(lines),
        [&](std::uint32_t handle)
            -> std::expected<orvo_marshaling::common::HsmRequest, DeleteTokensError> {
            // delete_all and own_record are both handed over as optionals; this step does not
            // decide between them or check that one is set.
            auto request = mq::delete_tokens::create_request(handle, delete_all, own_record);
            if (!request)
                return std::unexpected(DeleteTokensError(
                    CommonProviderError::internal_error(std::move(request.error()))));
            return std::move(*request);
        },
        [](orvo_marshaling::common::HsmResponse response)
            -> std::expected<std::monostate, FirmwareError> {
            // The parsed answer holds nothing the caller needs, so success is reduced to
            // std::monostate and becomes expected<void> after run_step.
            auto done = mq::delete_tokens::process_response(std::move(response));
            if (!done) return std::unexpected(std::move(done.error()));
            return std::monostate{};
        },
        [](const FirmwareError& error) {
            return map_firmware_error_to_delete_tokens_error(error);
        });
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return std::expected<void, DeleteTokensError>{};
}

// timeout and first go to the request builder unchanged; the range check on the timeout is the
// builder's, and its verdict is translated below.
Pending<void, SetTokenTimeoutError> set_timeout_on_hsm(ConnectionPtr connection,
                                                       std::chrono::nanoseconds timeout,
                                                       bool first) {
    using V = SetTokenTimeoutError::Variant;
    StepLines lines{
        target_of("set_timeout_quorum_token"),
        fmt::format("Setting quorum token timeout duration on connection: {}", connection->debug()),
        "Generating a set quorum token timeout request packet to send over e2e",
        "Sending set quorum token timeout request over e2e",
        "Processing set quorum token timeout response",
        fmt::format("Successfully set quorum token timeout on connection {}", connection->debug())};
    auto done = co_await run_step<SetTokenTimeoutError, std::monostate>(
        connection, std::move(lines),
        [&](std::uint32_t handle)
            -> std::expected<orvo_marshaling::common::HsmRequest, SetTokenTimeoutError> {
            auto request = mq::set_token_timeout::create_request(handle, timeout, first);
            if (request) return std::move(*request);
            using RV = mq::set_token_timeout::RequestError::Variant;
            // Used for the error fields only; the request gets the full nanosecond value. The cast
            // drops the fraction, so a timeout of 1.5 s is reported as 1 and one of 500 ms as 0.
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
            switch (request.error().variant()) {
                case RV::InvalidTimeout:
                    // The first field is the timeout given in whole seconds and the second is the
                    // constant 1; the order matters to whoever formats the message.
                    return std::unexpected(SetTokenTimeoutError(
                        V::InvalidTimeout,
                        {kestrion_core::number_field(static_cast<std::uint64_t>(seconds)),
                         kestrion_core::number_field(1)}));
                case RV::TimeoutTooLarge:
                    return std::unexpected(SetTokenTimeoutError(
                        V::TimeoutTooLarge,
                        {kestrion_core::number_field(static_cast<std::uint64_t>(seconds))}));
                default:
                    return std::unexpected(SetTokenTimeoutError(
                        CommonProviderError::internal_error(std::move(request.error()))));
            }
        },
        [](orvo_marshaling::common::HsmResponse response)
            -> std::expected<std::monostate, FirmwareError> {
            auto set = mq::set_token_timeout::process_response(std::move(response));
            if (!set) return std::unexpected(std::move(set.error()));
            return std::monostate{};
        },
        [](const FirmwareError& error) { return map_firmware_error_to_set_timeout_error(error); });
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::expected<void, SetTokenTimeoutError>{};
}

// Needs nothing but the handle to build its request, so the lambda captures nothing. The parsed
// response is returned to the caller as it is.
Pending<GetTokenTimeoutResponse, ListTokenTimeoutsError> list_timeout_on_hsm(
    ConnectionPtr connection) {
    StepLines lines{
        target_of("list_timeouts_quorum_token"),
        fmt::format("Listing quorum token timeouts on connection: {}", connection->debug()),
        "Generating a list token timeouts request packet to send over e2e",
        "Sending list token timeouts request over e2e",
        "Processing list token timeout response",
        fmt::format("Successfully got list token timeouts response on connection {}",
                    connection->debug())};
    co_return co_await run_step<ListTokenTimeoutsError, GetTokenTimeoutResponse>(
        connection, std::move(lines),
        [](std::uint32_t handle)
            -> std::expected<orvo_marshaling::common::HsmRequest, ListTokenTimeoutsError> {
            auto request = mq::get_token_timeout::create_request(handle);
            if (!request)
                return std::unexpected(ListTokenTimeoutsError(
                    CommonProviderError::internal_error(std::move(request.error()))));
            return std::move(*request);
        },
        [](orvo_marshaling::common::HsmResponse response) {
            return mq::get_token_timeout::process_response(std::move(response));
        },
        [](const FirmwareError& error) {
            return map_firmware_error_to_list_timeouts_error(error);
        });
}

// m_value is not checked in this step. If the HSM rejects it with InvalidQuorumMValue, the mapping
// turns that into InvalidValue.
Pending<void, SetQuorumValueError> set_quorum_value_on_hsm(ConnectionPtr connection,
                                                           Service service, std::uint8_t m_value) {
    StepLines lines{
        target_of("set_quorum_value"),
        fmt::format("Setting the quorum value on connection: {} for service {}",
                    connection->debug(), service_name(service)),
        fmt::format(
            "Generating a set quorum value request packet to send over e2e on connection {}",
            connection->debug()),
        fmt::format("Sending set quorum value request over e2e on connection {}",
                    connection->debug()),
        fmt::format("Processing set quorum value response on connection {}", connection->debug()),
        fmt::format("Successfully set quorum value on connection {}", connection->debug())};
    auto done = co_await run_step<SetQuorumValueError, std::monostate>(
        connection, std::move(lines),
        [&](std::uint32_t handle)
            -> std::expected<orvo_marshaling::common::HsmRequest, SetQuorumValueError> {
            auto request = mq::set_m_value::create_request(handle, service, m_value);
            if (!request)
                return std::unexpected(SetQuorumValueError(
                    CommonProviderError::internal_error(std::move(request.error()))));
            return std::move(*request);
        },
        [](orvo_marshaling::common::HsmResponse response)
            -> std::expected<std::monostate, FirmwareError> {
            auto set = mq::set_m_value::process_response(std::move(response));
            if (!set) return std::unexpected(std::move(set.error()));
            return std::monostate{};
        },
        [](const FirmwareError& error) {
            return map_firmware_error_to_set_quorum_value_error(error);
        });
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::expected<void, SetQuorumValueError>{};
}

// Reads the M value of one service from one HSM. It makes no comparison with other HSMs;
// get_m_value_all_connections does that.
Pending<std::uint8_t, ListQuorumValuesError> list_quorum_value_on_hsm(ConnectionPtr connection,
                                                                      Service service) {
    StepLines lines{target_of("list_quorum_values"),
                    fmt::format("Listing quorum values on connection: {}", connection->debug()),
                    "Generating a list quorum values request packet to send over e2e",
                    "Sending list quorum values request over e2e",
                    "Processing list quorum values response",
                    fmt::format("Successfully got list quorum values response on connection {}",
                                connection->debug())};
    co_return co_await run_step<ListQuorumValuesError, std::uint8_t>(
        connection, std::move(lines),
        [&](std::uint32_t handle)
            -> std::expected<orvo_marshaling::common::HsmRequest, ListQuorumValuesError> {
            auto request = mq::get_m_value::create_request(handle, service);
            if (!request)
                return std::unexpected(ListQuorumValuesError(
                    CommonProviderError::internal_error(std::move(request.error()))));
            return std::move(*request);
        },
        [](orvo_marshaling::common::HsmResponse response) {
            return mq::get_m_value::process_response(std::move(response));
        },
        [](const FirmwareError& error) {
            return map_firmware_error_to_list_quorum_values_error(error);
        });
}

// Asks every given connection and returns an M value only if all of them agree. An error from one
// connection is enough to fail the call.
Pending<std::uint8_t, ListQuorumValuesError> get_m_value_all_connections(
    std::vector<ConnectionPtr> connections, Service service) {
    std::vector<boost::asio::awaitable<std::expected<std::uint8_t, ListQuorumValuesError>>> steps;
    // These calls only create the coroutines; an asio awaitable does not start until it is
    // awaited, here through join_all. Each one receives its own copy of the connection pointer.
    for (const auto& connection : connections)
        steps.push_back(list_quorum_value_on_hsm(connection, service));
    auto values = co_await cluster_detail::join_all(std::move(steps));
    // Errors are looked for before values are compared, because dereferencing a failed expected is
    // undefined. If several connections failed, the first in result order is reported, and a
    // failure takes precedence over Inconsistent.
    for (auto& value : values) {
        if (!value) co_return std::unexpected(std::move(value.error()));
    }
    // Must stay ahead of the comparison and the return, which both call front(). Having no
    // connections at all is reported as Disconnected.
    if (values.empty())
        co_return std::unexpected(
            ListQuorumValuesError(CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
    // Comparing with the first value is enough to prove that all are equal: 2, 2, 2 returns 2,
    // while 2, 2, 3 gives Inconsistent. There is no majority vote.
    for (const auto& value : values) {
        if (*value != *values.front())
            co_return std::unexpected(
                ListQuorumValuesError(ListQuorumValuesError::Variant::Inconsistent));
    }
    co_return *values.front();
}

}  // namespace provider_orvo::session::quorum

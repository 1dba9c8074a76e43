// Cluster policies: one HSM's policy list and policy change, the cluster-wide read and change
// over every HSM at once, and the partition-data quorum gate.
#include <provider_orvo/session/errors.hpp>
#include <provider_orvo/session/policy/policy.hpp>
#include <provider_orvo/session/session.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/admin/policy.hpp>

#include "../../cluster/join_all.hpp"

namespace provider_orvo::session::policy {

namespace {

// Each function here that logs binds one of these two names to a local called log_target, because
// the KLOG calls themselves take no target argument. Keep that local when adding a logging
// function, and pick the target by whether the step serves the read or the change.
constexpr std::string_view get_target = "kestrion_provider::orvo::session::policy::get_policy";
constexpr std::string_view set_target = "kestrion_provider::orvo::session::policy::set_policy";

using kestrion_core::CommonAuthenticationError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonProviderError;
using kestrion_core::CommonSessionError;
using orvo_api_sys::Service;
using FV = FirmwareError::Variant;
namespace mp = orvo_marshaling::policy;

// The slot number under which the session remembers an approval for partition data. The session's
// setter and clearer take a std::uint8_t, so the enum value is narrowed once here.
constexpr auto kPartitionData = static_cast<std::uint8_t>(Service::SERVICE_SET_PARTITION_DATA);

// Wraps any inner error as an internal provider error and then as the operation's own error type,
// so E must be constructible from CommonProviderError. Forwarding keeps an rvalue an rvalue, which
// lets callers move their error in, while an lvalue is passed on unchanged.
template <class E>
E provider_internal(auto&& inner) {
    return E(CommonProviderError::internal_error(std::forward<decltype(inner)>(inner)));
}

}  // namespace

// ---------------------------------------------------------------- firmware error mappings

GetPolicyError map_firmware_error_to_get_policy_error(const FirmwareError& error) {
    // Both login variants end in one authentication error, so a caller of the read cannot tell
    // which role was missing. A variant without its own case, SessionNotAllowed included, becomes
    // an internal error that still carries the firmware error.
    constexpr std::string_view log_target = get_target;
    KLOG_ERROR("Received FirmwareError {}", error.message());
    switch (error.variant()) {
        case FV::OfficerNotLoggedIn:
        case FV::UserNotLoggedIn:
            return GetPolicyError(
                CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn));
        case FV::FunctionFailed:
            return GetPolicyError(
                CommonProviderError(CommonProviderError::Variant::FunctionFailed));
        case FV::DeviceFailure:
            return GetPolicyError(CommonDeviceError(CommonDeviceError::Variant::DeviceError));
        default:
            return provider_internal<GetPolicyError>(error);
    }
}

SetPolicyError map_firmware_error_to_set_policy_error(const FirmwareError& error) {
    // Differs from the read mapping in two places: a missing login of either kind is reported as
    // AdminNotLoggedIn, and SessionNotAllowed becomes NoMtlsConnection instead of falling to the
    // internal error. Keep the two switches separate for that reason.
    constexpr std::string_view log_target = set_target;
    KLOG_ERROR("Received FirmwareError {}", error.message());
    switch (error.variant()) {
        case FV::OfficerNotLoggedIn:
        case FV::UserNotLoggedIn:
            return SetPolicyError(SetPolicyError::Variant::AdminNotLoggedIn);
        case FV::FunctionFailed:
            return SetPolicyError(
                CommonProviderError(CommonProviderError::Variant::FunctionFailed));
        case FV::DeviceFailure:
            return SetPolicyError(CommonDeviceError(CommonDeviceError::Variant::DeviceError));
        case FV::SessionNotAllowed:
            return SetPolicyError(SetPolicyError::Variant::NoMtlsConnection);
        default:
            return provider_internal<SetPolicyError>(error);
    }
}

// ---------------------------------------------------------------- per-HSM steps

Pending<PolicyList, GetPolicyError> list_policy_on_single_hsm(ConnectionPtr connection) {
    // One HSM's step of get_policy. It runs in four stages, each ending the step on failure:
    // obtain the management session handle, build the request, send it, decode the reply.
    // Transport errors go through map_common_errors, while a refusal from the firmware is found
    // only when the reply is decoded.
    constexpr std::string_view log_target = get_target;
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle)
        co_return std::unexpected(
            errors::map_common_errors<GetPolicyError>(std::move(handle.error())));
    KLOG_TRACE("Generating a list policy request packet to send over e2e");
    auto request = mp::list_policy::create_request(*handle);
    if (!request) co_return std::unexpected(provider_internal<GetPolicyError>(request.error()));
    KLOG_TRACE("Sending a list policy request over e2e");
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    if (!response)
        co_return std::unexpected(
            errors::map_common_errors<GetPolicyError>(std::move(response.error())));
    auto policies = mp::list_policy::process_response(std::move(*response));
    if (!policies) {
        auto error = map_firmware_error_to_get_policy_error(policies.error());
        KLOG_ERROR("Received error on connection {}:{}", connection->display(), error.message());
        // The metrics update takes the mapped error by name and is awaited before that error is
        // moved into the result; swapping the two would hand it a moved-from object.
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    KLOG_INFO("Successfully listed policies on connection {}", connection->display());
    co_return std::move(*policies);
}

// One HSM's step of set_policy. The connection is taken by value, so the coroutine frame holds its
// own copy: the awaitable does not start when it is created, but later, when join_all runs it.
Pending<void, SetPolicyError> set_policy_on_hsm(ConnectionPtr connection, Policy policy,
                                                bool enabled) {
    constexpr std::string_view log_target = set_target;
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle)
        co_return std::unexpected(
            errors::map_common_errors<SetPolicyError>(std::move(handle.error())));
    auto request = mp::set_policy::create_request(*handle, policy, enabled);
    if (!request) {
        // A policy that cannot be encoded is the caller's mistake and gets PolicyNotDefined; other
        // build failures are internal. Either way the step ends before anything is sent to the
        // HSM.
        if (request.error().variant() ==
            mp::set_policy::CreateSetPolicyRequestError::Variant::InvalidPolicyError)
            co_return std::unexpected(SetPolicyError(SetPolicyError::Variant::PolicyNotDefined));
        co_return std::unexpected(provider_internal<SetPolicyError>(std::move(request.error())));
    }
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    if (!response)
        co_return std::unexpected(
            errors::map_common_errors<SetPolicyError>(std::move(response.error())));
    auto set = mp::set_policy::process_response(std::move(*response));
    if (!set) {
        auto error = map_firmware_error_to_set_policy_error(set.error());
        KLOG_ERROR("Received error on connection {}:{}", connection->display(), error.message());
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    KLOG_INFO("Successfully set {} policy to {} on connection {}",
              kestrion_core::objects::policy::display_text(policy), enabled ? "true" : "false",
              connection->display());
    // The explicit expected is the success value of a void result; it is reached only after the
    // reply was decoded without a firmware error.
    co_return std::expected<void, SetPolicyError>{};
}

// ---------------------------------------------------------------- coverage and fold

std::expected<std::vector<bool>, GetPolicyError> get_policy_on_hsm_connection(
    Policy requested, const std::vector<PolicyList>& lists) {
    // Picks the requested policy out of each HSM's list and returns its values in list order.
    // Undefined is refused up front, so it is never matched against the lists. No lists at all
    // gives the same NoCoverage error as lists that lack the policy.
    constexpr std::string_view log_target = get_target;
    if (requested == Policy::Undefined) {
        KLOG_ERROR("Can not parse undefined policy to get");
        return std::unexpected(GetPolicyError(GetPolicyError::Variant::PolicyNotDefined));
    }
    std::vector<bool> entries;
    for (const auto& list : lists) {
        for (const auto& [kind, enabled] : list) {
            if (kind == requested) entries.push_back(enabled);
        }
    }
    if (entries.empty()) {
        KLOG_ERROR("Policy doesn't exists in cluster");
        return std::unexpected(provider_internal<GetPolicyError>(
            PolicyCoverageError(PolicyCoverageError::Variant::NoCoverage)));
    }
    // Coverage is judged by count, one entry expected per list. With three HSMs, three entries
    // pass, two give PartiallyCoverage, and zero was already reported above as NoCoverage.
    if (entries.size() != lists.size()) {
        KLOG_ERROR("policy is partialy existing in cluster");
        return std::unexpected(provider_internal<GetPolicyError>(
            PolicyCoverageError(PolicyCoverageError::Variant::PartiallyCoverage)));
    }
    return entries;
}

ClusterPolicy fold_cluster_policy(Policy requested, bool requested_value,
                                  const std::vector<bool>& entries) {
    // The state is 0 when the policy is off on every HSM, 1 when it is on everywhere and 2 when
    // the HSMs disagree. For entries on, on, off it starts at 1, stays 1 at the second and turns 2
    // at the third.
    constexpr std::uint8_t mixed = 2;
    // The requested value decides only when entries is empty. get_policy never gets here in that
    // case, because the coverage check has already failed, so for that caller the HSMs' own values
    // always win.
    std::uint8_t state = requested_value ? 1 : 0;
    if (!entries.empty()) state = entries.front() ? 1 : 0;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        // Mixed is final: once two entries have disagreed, no later entry can bring the state back
        // to 0 or 1.
        if (state == mixed || (entries[i] ? 1 : 0) != state) state = mixed;
    }
    return ClusterPolicy{requested, state};
}

// ---------------------------------------------------------------- quorum gate

Pending<void, QuorumGateError> partition_data_quorum_gate(std::shared_ptr<RirazuSession> session,
                                                          OptionalApproval approval) {
    // A supplied approval is presented to the HSMs whatever the M value is, and the M value is
    // then not read at all. If the approval is refused, the gate fails even where no quorum would
    // have been needed.
    if (approval) {
        auto approved = co_await session->approve_quorum_token(std::move(approval->token),
                                                               std::move(approval->signatures));
        if (!approved) co_return std::unexpected(QuorumGateError(std::move(approved.error())));
        co_return std::expected<void, QuorumGateError>{};
    }
    auto minimum = co_await session->get_quorum_m_value(Service::SERVICE_SET_PARTITION_DATA);
    if (!minimum) co_return std::unexpected(QuorumGateError(std::move(minimum.error())));
    // Without an approval, an M value of 0 or 1 passes, since one person's login is enough; from 2
    // upwards the caller is told that an approval is required.
    if (*minimum >= 2)
        co_return std::unexpected(
            QuorumGateError(ApproveQuorumTokenError(ApproveQuorumTokenError::Variant::Required)));
    co_return std::expected<void, QuorumGateError>{};
}

// Drops the remembered partition-data approval. Call it once the approved operation has succeeded
// on all HSMs, so that the session no longer vouches for an approval that has served its purpose.
void forget_partition_data_approval(RirazuSession& session) {
    session.internal()->clear_last_approved_token(kPartitionData);
}

// ---------------------------------------------------------------- capability operations

Pending<void, SetPolicyError> set_policy(std::shared_ptr<RirazuSession> session, Policy policy,
                                         bool enabled, OptionalApproval approval) {
    constexpr std::string_view log_target = set_target;
    if (co_await session->last_logged_in_user_type() == 0)
        co_return std::unexpected(SetPolicyError(
            CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn)));
    // The gate comes before the read-only check, so a session that fails both reports the quorum
    // error. The session is passed as a copy because it is still needed below, while the approval
    // is moved, as nothing reads it again.
    if (auto admitted = co_await partition_data_quorum_gate(session, std::move(approval));
        !admitted)
        co_return std::unexpected(
            from_quorum_gate_error<SetPolicyError>(std::move(admitted.error())));
    if (session->internal()->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(
            SetPolicyError(CommonSessionError(CommonSessionError::Variant::SessionReadOnly)));
    KLOG_TRACE("Getting a connection to the HSM");
    auto connections = co_await session->internal()->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(
            provider_internal<SetPolicyError>(std::move(connections.error())));
    std::vector<boost::asio::awaitable<std::expected<void, SetPolicyError>>> steps;
    for (const auto& connection : *connections)
        steps.push_back(set_policy_on_hsm(connection, policy, enabled));
    auto set = cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
    // A failure on one HSM leaves the change in place on those that accepted it. The remembered
    // approval is kept too, so a retry with the same approval can still get past
    // approve_quorum_token when the HSMs refuse to take it twice.
    if (!set) co_return set;
    forget_partition_data_approval(*session);
    co_return std::expected<void, SetPolicyError>{};
}

Pending<ClusterPolicy, GetPolicyError> get_policy(std::shared_ptr<RirazuSession> session,
                                                  Policy policy, bool requested_value) {
    constexpr std::string_view log_target = get_target;
    // User type 0 means nobody is logged in; the check spares the cluster a round of requests that
    // need a login.
    if (co_await session->last_logged_in_user_type() == 0)
        co_return std::unexpected(GetPolicyError(
            CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn)));
    KLOG_TRACE("Getting connections to the HSM");
    auto connections = co_await session->internal()->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(
            provider_internal<GetPolicyError>(std::move(connections.error())));
    // Each HSM returns its whole policy list and the requested one is picked out afterwards, so
    // one HSM that fails to answer fails the read, even if the others agree.
    std::vector<boost::asio::awaitable<std::expected<PolicyList, GetPolicyError>>> steps;
    for (const auto& connection : *connections)
        steps.push_back(list_policy_on_single_hsm(connection));
    auto lists = cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
    if (!lists) co_return std::unexpected(std::move(lists.error()));
    auto entries = get_policy_on_hsm_connection(policy, *lists);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    co_return fold_cluster_policy(policy, requested_value, *entries);
}

}  // namespace provider_orvo::session::policy

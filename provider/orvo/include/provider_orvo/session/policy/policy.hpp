// Cluster policies (management logging, cryptography logging, mutual-TLS enforcement): the
// per-HSM read and write, the coverage check and fold of the per-HSM lists, and the capability
// operations that run them on every HSM. Also the partition-data quorum gate that the policy
// change and the trust-anchor changes share.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/session/quorum.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <provider_orvo/session/cluster_view.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace provider_orvo::session {
class RirazuSession;
}

namespace provider_orvo::session::policy {

using cluster_view::ConnectionPtr;
using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using kestrion_core::Pending;
using kestrion_core::objects::Policy;
using kestrion_core::session::policy::ClusterPolicy;
using kestrion_core::session::policy::GetPolicyError;
using kestrion_core::session::policy::SetPolicyError;
using kestrion_core::session::quorum::ApproveQuorumTokenError;
using kestrion_core::session::quorum::ListQuorumValuesError;
using kestrion_core::session::quorum::OptionalApproval;
using kestrion_marshaling_common::errors::FirmwareError;

// Why a policy read found no usable answer; carried inside the provider's InternalError.
// clang-format off
KESTRION_TABLE_ERROR(PolicyCoverageError, PartiallyCoverage, NoCoverage) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PartiallyCoverage", "policy is only partially existing in cluster", Answer::Yes, Answer::No},
        {"NoCoverage", "Policy doesn't exist in cluster", Answer::Yes, Answer::No},
    };
};
// clang-format on

// One HSM's policies as it lists them.
using PolicyList = std::vector<std::pair<Policy, bool>>;

GetPolicyError map_firmware_error_to_get_policy_error(const FirmwareError& error);
SetPolicyError map_firmware_error_to_set_policy_error(const FirmwareError& error);

Pending<PolicyList, GetPolicyError> list_policy_on_single_hsm(ConnectionPtr connection);
Pending<void, SetPolicyError> set_policy_on_hsm(ConnectionPtr connection, Policy policy,
                                                bool enabled);

// The values of every entry of the requested kind over all lists, in connection order; fails
// unless there is exactly one per list (an HSM listing a kind twice counts twice).
std::expected<std::vector<bool>, GetPolicyError> get_policy_on_hsm_connection(
    Policy requested, const std::vector<PolicyList>& lists);
// On or off when every entry agrees, 2 (mixed) otherwise; no entry leaves the requested value.
ClusterPolicy fold_cluster_policy(Policy requested, bool requested_value,
                                  const std::vector<bool>& entries);

// ---------------------------------------------------------------- partition-data quorum gate

// Why the gate refused: the approval's own failure (or Required), or the failed read of the
// partition-data M value.
using QuorumGateError = std::variant<ApproveQuorumTokenError, ListQuorumValuesError>;

// A supplied approval is approved on every HSM; without one, an M value of 2 or more for
// partition data refuses the operation.
Pending<void, QuorumGateError> partition_data_quorum_gate(std::shared_ptr<RirazuSession> session,
                                                          OptionalApproval approval);
// After the gated operation succeeded everywhere: forgets the partition-data approval.
void forget_partition_data_approval(RirazuSession& session);

// The gate's refusal as the operation's error `E` (which has Approval, Device, Provider and
// Session variants).
template <class E>
E from_quorum_gate_error(QuorumGateError error) {
    using AV = ApproveQuorumTokenError::Variant;
    if (auto* approval = std::get_if<ApproveQuorumTokenError>(&error))
        return E(E::Variant::Approval, std::move(*approval));
    auto& read = std::get<ListQuorumValuesError>(error);
    switch (read.variant()) {
        case ListQuorumValuesError::Variant::Inconsistent:
            return E(E::Variant::Approval, ApproveQuorumTokenError(AV::Inconsistent));
        case ListQuorumValuesError::Variant::Device:
            return E(E::Variant::Device, read.shared_inner());
        case ListQuorumValuesError::Variant::Provider:
            return E(E::Variant::Provider, read.shared_inner());
        case ListQuorumValuesError::Variant::Session:
            return E(E::Variant::Session, read.shared_inner());
        default:
            return E(E::Variant::Approval, ApproveQuorumTokenError(AV::NotImplemented));
    }
}

// ---------------------------------------------------------------- capability operations

Pending<void, SetPolicyError> set_policy(std::shared_ptr<RirazuSession> session, Policy policy,
                                         bool enabled, OptionalApproval approval);
Pending<ClusterPolicy, GetPolicyError> get_policy(std::shared_ptr<RirazuSession> session,
                                                  Policy policy, bool requested_value);

}  // namespace provider_orvo::session::policy

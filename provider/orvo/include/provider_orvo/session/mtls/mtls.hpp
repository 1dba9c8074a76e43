// Mutual-TLS trust anchors (two slots on every HSM) and the enforcement of mutual TLS: the per-HSM
// steps, the fold of the per-HSM lists into cluster anchors with their coverage, the slot choice
// for a new anchor, the error mappings, and the capability operations over every HSM.
#pragma once

#include <kestrion_core/session/quorum.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <openssl_sys_binding/x509_checks.hpp>
#include <provider_orvo/session/cluster_view.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace provider_orvo::session {
class RirazuSession;
}

namespace provider_orvo::session::mtls {

using cluster_view::ConnectionPtr;
using kestrion_core::Pending;
using kestrion_core::objects::Policy;
using kestrion_core::session::mtls::DeregisterMtlsTrustAnchorError;
using kestrion_core::session::mtls::ListMtlsTrustAnchorsError;
using kestrion_core::session::mtls::MtlsTrustAnchor;
using kestrion_core::session::mtls::RegisterMtlsTrustAnchorError;
using kestrion_core::session::mtls::TrustAnchorInputData;
using kestrion_core::session::policy::ClusterPolicy;
using kestrion_core::session::policy::GetPolicyError;
using kestrion_core::session::policy::SetPolicyError;
using kestrion_core::session::quorum::OptionalApproval;
using kestrion_marshaling_common::errors::FirmwareError;

inline constexpr std::uint32_t kTrustAnchorSlots = 2;
inline constexpr std::size_t kMaxCertificateSize = 6980;
inline constexpr std::uint32_t kTrustAnchorVersion = 1;

// One occupied slot of one HSM.
struct TrustAnchorInfo {
    std::string certificate;
    std::uint32_t slot_id = 0;
    std::uint32_t version = 0;
};

// One slot merged over the HSMs that reported it.
struct TrustAnchorsData {
    std::optional<std::string> certificate;  // absent once two HSMs disagreed
    std::optional<std::uint32_t> version;    // likewise
    std::uint64_t count = 0;
};
using TrustAnchorFold = std::map<std::uint32_t, TrustAnchorsData>;

TrustAnchorFold fold_trust_anchors(TrustAnchorFold fold, const TrustAnchorInfo& info);
// One anchor per slot; partial when not reported by all `hsm_count` HSMs or when they disagreed.
std::vector<MtlsTrustAnchor> trust_anchors_of(const TrustAnchorFold& fold, std::size_t hsm_count);

// The slot of an anchor holding exactly `certificate` when it is only partly registered (its
// registration is then completed); DuplicateCertificate when it is fully registered.
std::expected<std::optional<std::uint32_t>, RegisterMtlsTrustAnchorError> find_matching_reference(
    const std::vector<MtlsTrustAnchor>& anchors, std::string_view certificate);
std::optional<std::uint32_t> find_lowest_available_slot_id(
    const std::vector<MtlsTrustAnchor>& anchors, std::uint32_t max_slots);

RegisterMtlsTrustAnchorError from_x509_chain_error_to_register_client_certificate_error(
    openssl_sys_binding::x509_checks::X509ChainError error);
RegisterMtlsTrustAnchorError map_firmware_error_to_register_client_certificate_error(
    const FirmwareError& error);
DeregisterMtlsTrustAnchorError map_firmware_error_to_deregister_mtls_trust_anchor_error(
    const FirmwareError& error);

Pending<void, RegisterMtlsTrustAnchorError> register_mtls_trust_anchor_on_hsm(
    ConnectionPtr connection, std::string certificate, std::uint32_t slot_id,
    std::uint32_t version);
// Slot 1 then slot 2; an empty slot is left out.
Pending<std::vector<TrustAnchorInfo>, ListMtlsTrustAnchorsError> list_mtls_trust_anchors_on_hsm(
    ConnectionPtr connection);
Pending<void, DeregisterMtlsTrustAnchorError> deregister_mtls_trust_anchor_on_hsm(
    ConnectionPtr connection, TrustAnchorInputData anchor);

// ---------------------------------------------------------------- capability operations

Pending<MtlsTrustAnchor, RegisterMtlsTrustAnchorError> register_mtls_trust_anchor(
    std::shared_ptr<RirazuSession> session, std::string certificate, OptionalApproval approval);
Pending<void, DeregisterMtlsTrustAnchorError> deregister_mtls_trust_anchor(
    std::shared_ptr<RirazuSession> session, TrustAnchorInputData anchor, OptionalApproval approval);
Pending<std::vector<MtlsTrustAnchor>, ListMtlsTrustAnchorsError> list_mtls_trust_anchors(
    std::shared_ptr<RirazuSession> session);
Pending<ClusterPolicy, GetPolicyError> get_mtls_enforcement(std::shared_ptr<RirazuSession> session,
                                                            Policy policy, bool requested_value);
Pending<void, SetPolicyError> set_mtls_enforcement(std::shared_ptr<RirazuSession> session,
                                                   Policy policy, bool enabled,
                                                   OptionalApproval approval);

}  // namespace provider_orvo::session::mtls

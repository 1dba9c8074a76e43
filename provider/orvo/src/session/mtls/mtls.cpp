// Mutual-TLS trust anchors and enforcement over every HSM of the cluster. Registration and
// removal pass the partition-data quorum gate; enforcement is the cluster policy "mTLS Enforce",
// switched only while every anchor is the same on every HSM.
#include <provider_orvo/session/errors.hpp>
#include <provider_orvo/session/mtls/mtls.hpp>
#include <provider_orvo/session/policy/policy.hpp>
#include <provider_orvo/session/session.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/admin/mtls.hpp>

#include <algorithm>

#include "../../cluster/join_all.hpp"
#include "../common_error_forms.hpp"

namespace provider_orvo::session::mtls {

namespace {

constexpr std::string_view register_target =
    "kestrion_provider::orvo::session::mtls::register_mtls_trust_anchor";
constexpr std::string_view list_target =
    "kestrion_provider::orvo::session::mtls::list_mtls_trust_anchors";
constexpr std::string_view deregister_target =
    "kestrion_provider::orvo::session::mtls::deregister_mtls_trust_anchor";

using kestrion_core::CommonAuthenticationError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonProviderError;
using kestrion_core::CommonSessionError;
using kestrion_marshaling_common::errors::CertificateError;
using openssl_sys_binding::x509_checks::X509Chain;
using openssl_sys_binding::x509_checks::X509ChainError;
using FV = FirmwareError::Variant;
using RV = RegisterMtlsTrustAnchorError::Variant;
using DV = DeregisterMtlsTrustAnchorError::Variant;
namespace mm = orvo_marshaling::mtls;

// Zero is a real feature number here, not a sign for none. All five cluster-wide operations below
// test it before they contact an HSM for their own work.
constexpr std::uint8_t kMtlsConfigurationFeature = 0;

using common_error_forms::device_error;
using common_error_forms::disconnected;
using common_error_forms::function_failed;
using common_error_forms::not_logged_in;
using common_error_forms::read_only;

// A listing failure (Device or Provider) as the error of the operation that listed.
template <class E>
E from_list_error(const ListMtlsTrustAnchorsError& error) {
    // Any kind other than Device counts as Provider, so E needs both variants. Registration and
    // the enforcement switch use this, as both list the anchors first.
    const auto variant = error.variant() == ListMtlsTrustAnchorsError::Variant::Device
                             ? E::Variant::Device
                             : E::Variant::Provider;
    return E(variant, error.shared_inner());
}

}  // namespace

// ---------------------------------------------------------------- fold and slot choice

TrustAnchorFold fold_trust_anchors(TrustAnchorFold fold, const TrustAnchorInfo& info) {
    // Adds one HSM's entry for a slot to the running result. The map is taken by value and
    // returned, so callers move it in and out. try_emplace leaves an existing slot untouched, and
    // fresh tells whether this is the first HSM to report it.
    auto [it, fresh] = fold.try_emplace(info.slot_id);
    TrustAnchorsData& data = it->second;
    if (fresh) {
        data = TrustAnchorsData{info.certificate, info.version, 1};
        return fold;
    }
    // Counts HSMs, which holds because each HSM's list names a slot at most once.
    ++data.count;
    // A differing value empties the field for good, since an empty field is not compared again. If
    // three HSMs report certificates A, B and A for one slot, B clears it and the second A does
    // not bring it back; the count still reaches 3.
    if (data.certificate && *data.certificate != info.certificate) data.certificate.reset();
    // Judged apart from the certificate, so a slot can keep its certificate and lose only its
    // version.
    if (data.version && *data.version != info.version) data.version.reset();
    return fold;
}

// Turns the folded map into the cluster-wide view. With three HSMs, a slot reported by two has
// partial coverage; a slot reported by all three has it too when the certificates or versions
// differ. So partial_coverage covers both absence and disagreement, and an empty certificate or
// version tells which field was in dispute.
std::vector<MtlsTrustAnchor> trust_anchors_of(const TrustAnchorFold& fold, std::size_t hsm_count) {
    std::vector<MtlsTrustAnchor> anchors;
    anchors.reserve(fold.size());
    for (const auto& [slot, data] : fold) {
        anchors.push_back(
            MtlsTrustAnchor{data.certificate, data.version, slot,
                            data.count != hsm_count || !data.certificate || !data.version});
    }
    return anchors;
}

// Three outcomes: a slot id when the certificate is registered only in part, no value when it is
// new, and DuplicateCertificate when every HSM already holds it. The first matching anchor
// decides.
std::expected<std::optional<std::uint32_t>, RegisterMtlsTrustAnchorError> find_matching_reference(
    const std::vector<MtlsTrustAnchor>& anchors, std::string_view certificate) {
    for (const auto& anchor : anchors) {
        // The texts are compared exactly, so the same certificate with other line breaks counts as
        // a different one. A slot whose HSMs disagree has no certificate left and cannot match.
        if (!anchor.certificate || *anchor.certificate != certificate) continue;
        // A partly registered anchor is completed in its own slot.
        if (anchor.partial_coverage) return anchor.slot_id;
        return std::unexpected(RegisterMtlsTrustAnchorError(RV::DuplicateCertificate));
    }
    return std::nullopt;
}

// Slots start at 1 and gaps are filled first: with slots 1 and 3 taken out of 4, the result is 2.
// A slot held by only some HSMs counts as used. The early size test works because the anchors come
// from a map with one entry per slot, so their number equals the number of used slots.
std::optional<std::uint32_t> find_lowest_available_slot_id(
    const std::vector<MtlsTrustAnchor>& anchors, std::uint32_t max_slots) {
    if (anchors.size() >= max_slots) return std::nullopt;
    for (std::uint32_t slot = 1; slot <= max_slots; ++slot) {
        const bool used = std::any_of(anchors.begin(), anchors.end(), [slot](const auto& anchor) {
            return anchor.slot_id == slot;
        });
        if (!used) return slot;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- error mappings

RegisterMtlsTrustAnchorError from_x509_chain_error_to_register_client_certificate_error(
    X509ChainError error) {
    // Problems with the caller's certificate get a variant of their own and keep the cause. An
    // internal OpenSSL failure says nothing about the certificate and is reported as an internal
    // provider error.
    switch (error.variant()) {
        case X509ChainError::Variant::CertificateParsing:
        case X509ChainError::Variant::NoCertificatesFound:
            return RegisterMtlsTrustAnchorError(RV::InvalidCertificate, std::move(error));
        case X509ChainError::Variant::CertificateExpired:
            return RegisterMtlsTrustAnchorError(RV::ExpiredCertificate, std::move(error));
        case X509ChainError::Variant::UnsupportedSignatureAlgorithm:
            return RegisterMtlsTrustAnchorError(RV::UnsupportedSignatureAlgorithm,
                                                std::move(error));
        case X509ChainError::Variant::OpensslInternal:
            break;
    }
    return RegisterMtlsTrustAnchorError(CommonProviderError::internal_error(std::move(error)));
}

// Sorts a refusal by who can act on it: login problems, device problems, or the certificate
// itself. Anything not named becomes an internal error that keeps the firmware error.
RegisterMtlsTrustAnchorError map_firmware_error_to_register_client_certificate_error(
    const FirmwareError& error) {
    switch (error.variant()) {
        case FV::OfficerNotLoggedIn:
            return RegisterMtlsTrustAnchorError(RV::AdminNotLoggedIn);
        case FV::FunctionFailed:
            return function_failed<RegisterMtlsTrustAnchorError>();
        case FV::DeviceFailure:
            return device_error<RegisterMtlsTrustAnchorError>();
        case FV::UserNotLoggedIn:
            return not_logged_in<RegisterMtlsTrustAnchorError>();
        case FV::InvalidInputData:
            return RegisterMtlsTrustAnchorError(RV::InvalidCertificate, error);
        case FV::Certificate:
            // Only a failed verification puts the blame on the certificate; other certificate
            // errors are reported as internal. error.certificate() is read only under this
            // variant.
            if (error.certificate()->variant() == CertificateError::Variant::VerificationFailed)
                return RegisterMtlsTrustAnchorError(RV::InvalidCertificate, error);
            break;
        default:
            break;
    }
    return RegisterMtlsTrustAnchorError(CommonProviderError::internal_error(error));
}

DeregisterMtlsTrustAnchorError map_firmware_error_to_deregister_mtls_trust_anchor_error(
    const FirmwareError& error) {
    switch (error.variant()) {
        case FV::OfficerNotLoggedIn:
            return DeregisterMtlsTrustAnchorError(DV::AdminNotLoggedIn);
        case FV::UserNotLoggedIn:
            return not_logged_in<DeregisterMtlsTrustAnchorError>();
        case FV::FunctionFailed:
            return function_failed<DeregisterMtlsTrustAnchorError>();
        case FV::DeviceFailure:
            return device_error<DeregisterMtlsTrustAnchorError>();
        // Apart from the session handle, the request carries nothing but the anchor reference, so
        // invalid input means a bad reference. For registration the same firmware error is
        // reported as an invalid certificate.
        case FV::InvalidInputData:
            return DeregisterMtlsTrustAnchorError(DV::CertificateReferenceInvalid);
        // In the answer to a removal, this firmware error is reported as the anchor still being in
        // use.
        case FV::SessionNotAllowed:
            return DeregisterMtlsTrustAnchorError(DV::CertificateInUse);
        default:
            return DeregisterMtlsTrustAnchorError(CommonProviderError::internal_error(error));
    }
}

// ---------------------------------------------------------------- per-HSM steps

Pending<void, RegisterMtlsTrustAnchorError> register_mtls_trust_anchor_on_hsm(
    ConnectionPtr connection, std::string certificate, std::uint32_t slot_id,
    std::uint32_t version) {
    using E = RegisterMtlsTrustAnchorError;
    constexpr std::string_view log_target = register_target;
    KLOG_DEBUG("Register mtls trust anchor certificate on connection: {}", connection->display());
    // Each connection supplies its own handle, because a session handle belongs to one HSM. The
    // slot and version, by contrast, are chosen once by the caller and are the same for all.
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle) co_return std::unexpected(errors::map_common_errors<E>(std::move(handle.error())));
    KLOG_TRACE(
        "Generating a register mtls certificate request packet to send over e2e on "
        "connection {}",
        connection->display());
    // The certificate goes out as the bytes the caller gave, without conversion, so the listing
    // can later be compared with the same text.
    auto request = mm::register_trust_anchor_certificate::create_request(
        *handle, std::vector<std::uint8_t>(certificate.begin(), certificate.end()), slot_id,
        version);
    if (!request) co_return std::unexpected(mm::into_session_error(std::move(request.error())));
    KLOG_TRACE("Sending register mtls certificate request over e2e on connection {}",
               connection->display());
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    if (!response)
        co_return std::unexpected(errors::map_common_errors<E>(std::move(response.error())));
    KLOG_TRACE("Processing register mtls certificate response");
    auto stored = mm::register_trust_anchor_certificate::process_response(std::move(*response));
    // Only a refusal by the HSM itself gets here. Failures to obtain the handle, build the request
    // or exchange it have returned earlier, without the metrics update below.
    if (!stored) {
        auto error = map_firmware_error_to_register_client_certificate_error(stored.error());
        KLOG_ERROR("Received error on connection {}:{}", connection->display(), error.message());
        // Must come before the return, which moves the error away.
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    KLOG_INFO("Successfully registered mtls certificate on connection {}", connection->display());
    co_return std::expected<void, E>{};
}

// Asks for one slot at a time over a single session handle. An error on any slot ends the listing
// and drops the anchors gathered so far, so a returned list is complete for this HSM.
Pending<std::vector<TrustAnchorInfo>, ListMtlsTrustAnchorsError> list_mtls_trust_anchors_on_hsm(
    ConnectionPtr connection) {
    using E = ListMtlsTrustAnchorsError;
    constexpr std::string_view log_target = list_target;
    KLOG_DEBUG("List mtls trust anchors on connection: {}", connection->display());
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle) co_return std::unexpected(errors::map_common_errors<E>(std::move(handle.error())));
    std::vector<TrustAnchorInfo> anchors;
    // The range, 1 up to and including kTrustAnchorSlots, has to match the one that
    // find_lowest_available_slot_id chooses from; a slot outside it would be registered but never
    // listed.
    for (std::uint32_t slot = 1; slot <= kTrustAnchorSlots; ++slot) {
        KLOG_TRACE(
            "Generating a list mtls trust anchors request packet to send over e2e on "
            "connection {}",
            connection->display());
        auto request = mm::list_trust_anchor_certificates::create_request(*handle, slot);
        if (!request) co_return std::unexpected(mm::into_session_error(std::move(request.error())));
        KLOG_TRACE("Sending list mtls trust anchors request over e2e on connection {}",
                   connection->display());
        auto response = co_await connection->send_to_management_e2e(std::move(*request));
        if (!response)
            co_return std::unexpected(errors::map_common_errors<E>(std::move(response.error())));
        KLOG_TRACE("Processing list mtls trust anchors response");
        auto anchor = mm::list_trust_anchor_certificates::process_response(std::move(*response));
        if (!anchor) {
            // Refers into anchor, which stays alive for the whole block. Only a failed function
            // and a device failure are told apart here; every other firmware error, a login error
            // included, becomes internal.
            const FirmwareError& firmware = anchor.error();
            E error = firmware.variant() == FV::FunctionFailed ? function_failed<E>()
                      : firmware.variant() == FV::DeviceFailure
                          ? device_error<E>()
                          : E(CommonProviderError::internal_error(firmware));
            KLOG_ERROR("Received error on connection {}:{}", connection->display(),
                       error.message());
            co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
            co_return std::unexpected(std::move(error));
        }
        // The reply has two layers: the outer one holds a firmware error, the inner one is empty
        // for an unused slot. An unused slot is left out of the list, and that absence is what
        // later shows up as partial coverage.
        if (!*anchor) {
            KLOG_DEBUG("Requested Slot is empty on connection {}", connection->display());
            continue;
        }
        KLOG_INFO("Successfully list mtls trust anchor on connection {}", connection->display());
        // The slot number is the one that was asked for; the reply only supplies certificate and
        // version.
        anchors.push_back(
            TrustAnchorInfo{std::move((*anchor)->certificate), slot, (*anchor)->version});
    }
    co_return anchors;
}

Pending<void, DeregisterMtlsTrustAnchorError> deregister_mtls_trust_anchor_on_hsm(
    ConnectionPtr connection, TrustAnchorInputData anchor) {
    using E = DeregisterMtlsTrustAnchorError;
    constexpr std::string_view log_target = deregister_target;
    KLOG_DEBUG("Deregister mtls trust anchor certificate on connection: {}", connection->display());
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle) co_return std::unexpected(errors::map_common_errors<E>(std::move(handle.error())));
    KLOG_TRACE(
        "Generating a deregister mtls certificate request packet to send over e2e on "
        "connection {}",
        connection->display());
    const auto* reference =
        std::get_if<kestrion_core::session::mtls::TrustAnchorReference>(&anchor);
    if (reference == nullptr)
        co_return std::unexpected(E(CommonProviderError::operation_not_implemented(
            "TrustAnchorInputData::Certificate is not implemented")));
    KLOG_DEBUG("Attempting to deregister mtls certificate with reference {}", *reference);
    auto request = mm::deregister_trust_anchor_certificate::create_request(*handle, *reference);
    if (!request) co_return std::unexpected(mm::into_session_error(std::move(request.error())));
    KLOG_TRACE("Sending deregister mtls certificate request over e2e on connection {}",
               connection->display());
    // As in registration, a failed exchange returns without touching the metrics, and only a
    // refusal found in the reply updates them.
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    if (!response)
        co_return std::unexpected(errors::map_common_errors<E>(std::move(response.error())));
    KLOG_TRACE("Processing deregister mtls certificate response");
    auto removed = mm::deregister_trust_anchor_certificate::process_response(std::move(*response));
    if (!removed) {
        auto error = map_firmware_error_to_deregister_mtls_trust_anchor_error(removed.error());
        KLOG_ERROR("Received error on connection {}:{}", connection->display(), error.message());
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    KLOG_INFO("Successfully deregistered mtls certificate on connection {}", connection->display());
    co_return std::expected<void, E>{};
}

// ---------------------------------------------------------------- capability operations

Pending<std::vector<MtlsTrustAnchor>, ListMtlsTrustAnchorsError> list_mtls_trust_anchors(
    std::shared_ptr<RirazuSession> session) {
    using E = ListMtlsTrustAnchorsError;
    // Also guards callers that list as part of their own work, such as registration and the
    // enforcement switch.
    if (auto allowed = session->internal()->validate_feature<E>(kMtlsConfigurationFeature,
                                                                "list trust anchors");
        !allowed)
        co_return std::unexpected(std::move(allowed.error()));
    // The reason for the failure is not passed on; the caller just sees a disconnected device.
    auto connections = co_await session->internal()->get_hsm_connections();
    if (!connections) co_return std::unexpected(disconnected<E>());
    // One listing per HSM is prepared first, and all are awaited together below.
    std::vector<boost::asio::awaitable<std::expected<std::vector<TrustAnchorInfo>, E>>> steps;
    for (const auto& connection : *connections)
        steps.push_back(list_mtls_trust_anchors_on_hsm(connection));
    // A single failed HSM fails the whole listing. Coverage could not be judged from the remaining
    // lists, because an anchor absent from them and an anchor not asked for would look the same.
    auto lists = cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
    if (!lists) co_return std::unexpected(std::move(lists.error()));
    TrustAnchorFold fold;
    // Example with two HSMs: slot 1 on both ends with a count of 2 and full coverage, slot 2 on
    // one ends with a count of 1 and partial coverage.
    for (const auto& list : *lists) {
        for (const auto& info : list) fold = fold_trust_anchors(std::move(fold), info);
    }
    // There is one list per HSM, and an HSM without anchors still adds its empty list. It is
    // therefore counted, and every anchor the others hold shows partial coverage.
    co_return trust_anchors_of(fold, lists->size());
}

Pending<MtlsTrustAnchor, RegisterMtlsTrustAnchorError> register_mtls_trust_anchor(
    std::shared_ptr<RirazuSession> session, std::string certificate, OptionalApproval approval) {
    using E = RegisterMtlsTrustAnchorError;
    // The checks that need only the session and the argument come first, then the quorum gate,
    // then the certificate's content. A certificate that cannot be parsed is therefore reported
    // only after the gate has let the request through.
    if (session->internal()->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(read_only<E>());
    if (auto allowed = session->internal()->validate_feature<E>(kMtlsConfigurationFeature,
                                                                "register trust anchor");
        !allowed)
        co_return std::unexpected(std::move(allowed.error()));
    if (certificate.size() > kMaxCertificateSize)
        co_return std::unexpected(E(RV::OversizedCertificate));
    if (!co_await session->last_logged_in_username()) co_return std::unexpected(not_logged_in<E>());
    if (auto admitted = co_await policy::partition_data_quorum_gate(session, std::move(approval));
        !admitted)
        co_return std::unexpected(policy::from_quorum_gate_error<E>(std::move(admitted.error())));
    auto connections = co_await session->internal()->get_hsm_connections();
    if (!connections) co_return std::unexpected(disconnected<E>());

    // A view of the same characters as bytes, without a copy; certificate must stay unchanged
    // while it is in use.
    const auto* text = reinterpret_cast<const std::uint8_t*>(certificate.data());
    // Parses the text and checks the expiry dates. The resulting chain is needed for the signature
    // algorithm check that follows.
    auto chain = X509Chain::check_chain_expiration(std::span(text, certificate.size()));
    if (!chain)
        co_return std::unexpected(
            from_x509_chain_error_to_register_client_certificate_error(std::move(chain.error())));
    if (auto signed_ok = chain->check_signing_algorithm(); !signed_ok)
        co_return std::unexpected(from_x509_chain_error_to_register_client_certificate_error(
            std::move(signed_ok.error())));

    // The slot has to be the same on every HSM, so it is chosen from a fresh listing of the whole
    // cluster and not from one HSM's view.
    auto anchors = co_await list_mtls_trust_anchors(session);
    if (!anchors) co_return std::unexpected(from_list_error<E>(anchors.error()));
    // *slot is the optional answer and **slot the number itself. The outer error means the
    // certificate is already fully registered.
    auto slot = find_matching_reference(*anchors, certificate);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    // A new slot is looked for only when no slot already holds this certificate in part.
    if (!*slot) *slot = find_lowest_available_slot_id(*anchors, kTrustAnchorSlots);
    if (!*slot) co_return std::unexpected(E(RV::MaximumCertificateRegistered));

    std::vector<boost::asio::awaitable<std::expected<void, E>>> steps;
    // Every HSM gets the same certificate, slot and version, including those that already hold the
    // anchor when a partial registration is being completed.
    for (const auto& connection : *connections)
        steps.push_back(register_mtls_trust_anchor_on_hsm(connection, certificate, **slot,
                                                          kTrustAnchorVersion));
    // Nothing is rolled back: after a failure on one HSM the others may have stored the anchor.
    // The next listing then shows partial coverage, and registering the same certificate again
    // finds that slot through find_matching_reference and goes on there.
    auto stored =
        cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // Reached only when every HSM has stored the anchor; after a failure this call is skipped.
    policy::forget_partition_data_approval(*session);
    // Coverage is reported as full without another listing, since every per-HSM step has succeeded
    // by now.
    co_return MtlsTrustAnchor{std::move(certificate), kTrustAnchorVersion, **slot, false};
}

// Passes the same checks and quorum gate as registration but does no listing: the reference is
// handed to each HSM as given, and each one judges whether it is valid or in use.
Pending<void, DeregisterMtlsTrustAnchorError> deregister_mtls_trust_anchor(
    std::shared_ptr<RirazuSession> session, TrustAnchorInputData anchor,
    OptionalApproval approval) {
    using E = DeregisterMtlsTrustAnchorError;
    if (session->internal()->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(read_only<E>());
    if (auto allowed = session->internal()->validate_feature<E>(kMtlsConfigurationFeature,
                                                                "deregister trust anchor");
        !allowed)
        co_return std::unexpected(std::move(allowed.error()));
    if (!co_await session->last_logged_in_username()) co_return std::unexpected(not_logged_in<E>());
    if (auto admitted = co_await policy::partition_data_quorum_gate(session, std::move(approval));
        !admitted)
        co_return std::unexpected(policy::from_quorum_gate_error<E>(std::move(admitted.error())));
    auto connections = co_await session->internal()->get_hsm_connections();
    if (!connections) co_return std::unexpected(disconnected<E>());
    std::vector<boost::asio::awaitable<std::expected<void, E>>> steps;
    // The anchor is taken by value, so each step owns a copy for as long as its coroutine runs.
    for (const auto& connection : *connections)
        steps.push_back(deregister_mtls_trust_anchor_on_hsm(connection, anchor));
    auto removed =
        cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
    // As with registration, HSMs that succeeded are not restored, so an anchor can be left on only
    // some of them. Enforcement cannot be switched while that lasts.
    if (!removed) co_return removed;
    policy::forget_partition_data_approval(*session);
    co_return std::expected<void, E>{};
}

Pending<ClusterPolicy, GetPolicyError> get_mtls_enforcement(std::shared_ptr<RirazuSession> session,
                                                            Policy policy, bool requested_value) {
    constexpr std::string_view log_target = "kestrion_provider::orvo::session::mtls";
    if (auto allowed = session->internal()->validate_feature<GetPolicyError>(
            kMtlsConfigurationFeature, "get mTLS enforcement");
        !allowed)
        co_return std::unexpected(std::move(allowed.error()));
    // Keeps this entry point to a single policy; without the test it would read any policy under
    // the mTLS feature check.
    if (policy != Policy::MtlsEnforce) {
        KLOG_ERROR("Get mtls enforcement called with unexpected policy argument.");
        co_return std::unexpected(GetPolicyError(GetPolicyError::Variant::PolicyNotDefined));
    }
    co_return co_await policy::get_policy(std::move(session), policy, requested_value);
}

// Adds the read-only, feature, policy and anchor checks in front of policy::set_policy, which
// makes the change and receives the approval. The approval is moved only there, so a refusal by
// these checks leaves it unused.
Pending<void, SetPolicyError> set_mtls_enforcement(std::shared_ptr<RirazuSession> session,
                                                   Policy policy, bool enabled,
                                                   OptionalApproval approval) {
    constexpr std::string_view log_target = "kestrion_provider::orvo::session::mtls";
    if (session->internal()->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(read_only<SetPolicyError>());
    if (auto allowed = session->internal()->validate_feature<SetPolicyError>(
            kMtlsConfigurationFeature, "set mTLS enforcement");
        !allowed)
        co_return std::unexpected(std::move(allowed.error()));
    if (policy != Policy::MtlsEnforce) {
        KLOG_ERROR("Set mtls enforcement called with unexpected policy argument.");
        co_return std::unexpected(SetPolicyError(SetPolicyError::Variant::PolicyNotDefined));
    }
    // The listing does not depend on enabled, so switching enforcement off is refused in the same
    // way while an anchor is inconsistent or an HSM cannot be listed.
    auto anchors = co_await list_mtls_trust_anchors(session);
    if (!anchors) co_return std::unexpected(from_list_error<SetPolicyError>(anchors.error()));
    // Enforcement with an anchor missing on some HSM would lock clients out of those HSMs.
    for (const auto& anchor : *anchors) {
        // partial_coverage also covers HSMs that hold different certificates or versions in one
        // slot. With no anchors registered the loop has nothing to refuse, and the decision passes
        // to policy::set_policy.
        if (!anchor.partial_coverage) continue;
        // The first such anchor ends the call. Its slot is named only in this log line, as the
        // returned error does not carry it.
        KLOG_ERROR("Set mTLS enforcement Failed. Trust Anchor {} has partial coverage.",
                   anchor.slot_id);
        co_return std::unexpected(
            SetPolicyError(SetPolicyError::Variant::TrustAnchorsInconsistent));
    }
    co_return co_await policy::set_policy(std::move(session), policy, enabled, std::move(approval));
}

}  // namespace provider_orvo::session::mtls

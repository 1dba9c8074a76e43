// Trust-anchor and policy helpers without an HSM: the fold of per-HSM anchors into cluster
// anchors, the slot choice, the coverage check and fold of per-HSM policies, and the error
// mappings that differ between the two policy operations.
#include <provider_orvo/session/mtls/mtls.hpp>
#include <provider_orvo/session/policy/policy.hpp>

#include <gtest/gtest.h>

namespace provider_orvo::session {
namespace {

using FV = kestrion_marshaling_common::errors::FirmwareError::Variant;
using kestrion_marshaling_common::errors::FirmwareError;
using mtls::MtlsTrustAnchor;
using mtls::TrustAnchorInfo;
using policy::Policy;

// Runs the two-step fold the way a cluster listing needs it: every anchor of every HSM goes into
// one accumulator, then the HSM count turns it into cluster anchors. An HSM with an empty list
// adds nothing to the fold but still counts in `hsms.size()`, which is how {{a1}, {a1}, {}}
// becomes partial: two holders out of three.
std::vector<MtlsTrustAnchor> fold_of(const std::vector<std::vector<TrustAnchorInfo>>& hsms) {
    mtls::TrustAnchorFold fold;
    for (const auto& hsm : hsms)
        for (const auto& info : hsm) fold = mtls::fold_trust_anchors(std::move(fold), info);
    return mtls::trust_anchors_of(fold, hsms.size());
}

TEST(TrustAnchors, PerHsmAnchorsFoldIntoOneAnchorPerSlotWithItsCoverage) {
    // The per-HSM fields are certificate, slot, version, while the cluster anchor has certificate,
    // version, slot. So `b2` {"B", 2, 1} is expected as {"B", 1, 2, false}.
    const TrustAnchorInfo a1{"A", 1, 1}, a1v2{"A", 1, 2}, b1{"B", 1, 1}, b2{"B", 2, 1};
    struct Case {
        const char* name;
        std::vector<std::vector<TrustAnchorInfo>> hsms;
        std::vector<MtlsTrustAnchor> expected;
    };
    // A field on which the HSMs disagree becomes nullopt and the others keep their value.
    // Disagreement also sets the partial flag, even though all three HSMs have the slot filled.
    const Case cases[] = {
        {"the same everywhere",
         {{a1, b2}, {a1, b2}, {a1, b2}},
         {{"A", 1, 1, false}, {"B", 1, 2, false}}},
        {"two of three HSMs", {{a1}, {a1}, {}}, {{"A", 1, 1, true}}},
        {"versions differ", {{a1}, {a1v2}, {a1}}, {{"A", std::nullopt, 1, true}}},
        {"certificates differ", {{a1}, {b1}, {a1}}, {{std::nullopt, 1, 1, true}}},
        {"nothing anywhere", {{}, {}, {}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fold_of(c.hsms), c.expected);
    }
}

TEST(TrustAnchors, ANewCertificateTakesTheLowestFreeSlotAndAPartialOneItsOwn) {
    const MtlsTrustAnchor slot1{"A", 1, 1, false}, slot2{"B", 1, 2, false};
    // The second argument is the highest slot id, and ids start at 1. With only slot 2 taken the
    // gap at 1 is found, and with both taken the result is nullopt.
    EXPECT_EQ(mtls::find_lowest_available_slot_id({}, 2), 1u);
    EXPECT_EQ(mtls::find_lowest_available_slot_id({slot1}, 2), 2u);
    EXPECT_EQ(mtls::find_lowest_available_slot_id({slot2}, 2), 1u);
    EXPECT_EQ(mtls::find_lowest_available_slot_id({slot1, slot2}, 2), std::nullopt);
    // Disagreeing HSMs still occupy the slot.
    EXPECT_EQ(mtls::find_lowest_available_slot_id({{std::nullopt, 1, 1, true}}, 2), 2u);

    // There are three outcomes: nullopt for a new certificate that needs a free slot, an error for
    // one already held everywhere, and a slot id for a partial anchor to be completed there.
    EXPECT_EQ(mtls::find_matching_reference({slot1, slot2}, "C").value(), std::nullopt);
    EXPECT_EQ(mtls::find_matching_reference({slot1, slot2}, "B").error().message(),
              "Invalid Certificate: Trust anchor already exists.");
    // Byte for byte: one more line break is another certificate.
    EXPECT_EQ(mtls::find_matching_reference({slot1}, "A\n").value(), std::nullopt);
    EXPECT_EQ(mtls::find_matching_reference({{"B", 1, 2, true}}, "B").value(), 2u);
    // When the HSMs disagree the certificate is unknown, so the anchor matches no text, and "A"
    // counts as new even if some HSM holds it.
    EXPECT_EQ(mtls::find_matching_reference({{std::nullopt, 1, 1, true}}, "A").value(),
              std::nullopt);
}

TEST(TrustAnchors, HsmRefusalsOfARegistrationNameTheirCause) {
    using kestrion_marshaling_common::errors::CertificateError;
    EXPECT_EQ(mtls::map_firmware_error_to_register_client_certificate_error(
                  FirmwareError(FV::OfficerNotLoggedIn))
                  .message(),
              "An Admin must be logged in to register mTLS certificate on an HSM");
    // A failed verification is put down to the caller's certificate, while the trust-anchor status
    // below becomes a provider error.
    EXPECT_EQ(
        mtls::map_firmware_error_to_register_client_certificate_error(
            FirmwareError(CertificateError::verification_failed()))
            .variant(),
        kestrion_core::session::mtls::RegisterMtlsTrustAnchorError::Variant::InvalidCertificate);
    EXPECT_EQ(mtls::map_firmware_error_to_register_client_certificate_error(
                  FirmwareError(CertificateError::hsm_trust_anchor(
                      kestrion_marshaling_common::errors::TrustAnchorStatus::PartitionTaInstalled)))
                  .variant(),
              kestrion_core::session::mtls::RegisterMtlsTrustAnchorError::Variant::Provider);
    // The same firmware refusal has another meaning for each operation: here the anchor is in use
    // by the current connection, and when setting a policy the connection is not mutual TLS.
    EXPECT_EQ(mtls::map_firmware_error_to_deregister_mtls_trust_anchor_error(
                  FirmwareError(FV::SessionNotAllowed))
                  .message(),
              "The specified trust anchor cannot be deregistered as it is in-use by the current "
              "connection");
}

TEST(Policies, APolicyReadNeedsOneEntryPerHsm) {
    const policy::PolicyList on{{Policy::ManagementLogging, true}, {Policy::MtlsEnforce, false}};
    const policy::PolicyList off{{Policy::ManagementLogging, false}};
    const policy::PolicyList unknown{{Policy::Undefined, true}};

    // The values come back in the order of the lists, one per HSM, so the single false belongs to
    // the second HSM.
    auto covered = policy::get_policy_on_hsm_connection(Policy::ManagementLogging, {on, off, on});
    ASSERT_TRUE(covered);
    EXPECT_EQ(*covered, (std::vector<bool>{true, false, true}));
    // Two of the three lists hold this policy, which is an error: a missing entry is not read as
    // off.
    EXPECT_EQ(
        policy::get_policy_on_hsm_connection(Policy::MtlsEnforce, {on, off, on}).error().message(),
        "policy is only partially existing in cluster");
    // No list holds this policy, which is reported differently from partial presence. The
    // undefined entry in `unknown` does not count as a match.
    EXPECT_EQ(policy::get_policy_on_hsm_connection(Policy::CryptographyLogging, {on, unknown})
                  .error()
                  .message(),
              "Policy doesn't exist in cluster");
    // Asking for the undefined kind is refused even though the list has an entry of that kind.
    EXPECT_EQ(policy::get_policy_on_hsm_connection(Policy::Undefined, {unknown}).error().message(),
              "Policy not defined");
}

TEST(Policies, TheClusterStateIsOnOffOrMixedWhateverValueWasAsked) {
    using policy::fold_cluster_policy;
    // Each set of values is folded with both asked values, so a state that followed the question
    // and not the HSMs would fail in one of the two rounds.
    for (const bool asked : {false, true}) {
        EXPECT_EQ(fold_cluster_policy(Policy::MtlsEnforce, asked, {true, true, true}).state, 1);
        EXPECT_EQ(fold_cluster_policy(Policy::MtlsEnforce, asked, {false, false}).state, 0);
        EXPECT_EQ(fold_cluster_policy(Policy::MtlsEnforce, asked, {true, false, true}).state, 2);
        // The differing value comes last here and in the middle above, so the fold has to look at
        // every entry and cannot stop after the first ones agree.
        EXPECT_EQ(fold_cluster_policy(Policy::MtlsEnforce, asked, {true, true, false}).state, 2);
    }
    // With no values only the policy kind is checked, and no state is promised for an empty list.
    EXPECT_EQ(fold_cluster_policy(Policy::CryptographyLogging, true, {}).policy,
              Policy::CryptographyLogging);
}

TEST(Policies, SessionNotAllowedMeansNoMutualTlsOnlyWhenSetting) {
    const FirmwareError refusal(FV::SessionNotAllowed);
    EXPECT_EQ(policy::map_firmware_error_to_set_policy_error(refusal).message(),
              "Failed to set the mtls enforcement. Current connection must be mtls to set this "
              "enforcement.");
    // A read has no special meaning for this refusal, so it stays a general provider error.
    EXPECT_EQ(policy::map_firmware_error_to_get_policy_error(refusal).variant(),
              kestrion_core::session::policy::GetPolicyError::Variant::Provider);
    const FirmwareError officer(FV::OfficerNotLoggedIn);
    // A missing login is recognised by both operations, but each has its own wording: the write
    // names the Admin, the read any appropriate user.
    EXPECT_EQ(policy::map_firmware_error_to_set_policy_error(officer).message(),
              "An Admin must be logged in to set policy on an HSM");
    EXPECT_EQ(policy::map_firmware_error_to_get_policy_error(officer).message(),
              "The desired action cannot be performed because an appropriate user is not logged "
              "in.");
}

}  // namespace
}  // namespace provider_orvo::session

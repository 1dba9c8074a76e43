// Trust anchors, mutual-TLS enforcement and cluster policies against a private simulated
// cluster: they change per-HSM state, so they never run on the shared cluster. The cluster is
// seen with the mutual-TLS configuration feature unless a test says otherwise.
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/mtls/mtls.hpp>
#include <provider_orvo/session/policy/policy.hpp>
#include <provider_orvo/session/quorum/quorum.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_core/session.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include "../certificate_support.hpp"
#include "session_sim_support.hpp"

namespace {

using provider_orvo::test_support::FixedStrategy;
using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::read_pin;
using provider_orvo::test_support::run;

namespace fs = std::filesystem;
namespace ks = kestrion_core::session;
namespace kq = kestrion_core::session::quorum;
namespace mtls = provider_orvo::session::mtls;
namespace policy = provider_orvo::session::policy;
using kestrion_core::Role;
using kestrion_core::objects::Policy;
using ks::mtls::MtlsTrustAnchor;
using ks::mtls::TrustAnchorCertificate;
using provider_orvo::session::RirazuSession;
using provider_orvo::session::SessionType;
using provider_orvo::wire::PoolSessionCluster;

// The feature code handed to the pool through `client`. Passing an empty set instead gives a
// client that sees the same cluster without mutual-TLS configuration.
constexpr std::uint8_t kMtlsConfiguration = 0;

// A self-signed certificate valid from `from_days` to `to_days` around now, signed with `md`.
std::string certificate(const std::string& name, long from_days = -1, long to_days = 30,
                        const EVP_MD* md = EVP_sha256()) {
    // The offsets are whole days turned into seconds, so the default -1 starts validity 86400
    // seconds ago, and -30 with -1 gives a certificate that expired a day ago.
    return provider_orvo::test_support::self_signed_pem(name, from_days * 86400, to_days * 86400,
                                                        md);
}

// Three layers over one connection: `rirazu` is opened on `pool`, and `session` is built on
// `rirazu`. Tests make cluster-wide calls through `session`, reach single HSMs through the
// connections of `pool`, and look at kept quorum tokens through `rirazu`.
struct Client {
    std::shared_ptr<PoolSessionCluster> pool;
    std::shared_ptr<RirazuSession> rirazu;
    std::shared_ptr<ks::Session> session;
};

class MtlsPolicyCluster : public PrivateSimCluster {
  protected:
    // The cluster starts once for the whole suite, so HSM state outlives a single test. Whatever a
    // test leaves behind and TearDown does not undo is seen by the next one.
    static void SetUpTestSuite() { start_cluster("KESTRION_MTLS_POLICY_SIM_DIR"); }

    // Opens the layers bottom up and does not log in. Tests rely on that to get an anonymous
    // session, and call `log_in_officer` when they need an admin.
    static Client client(std::set<std::uint8_t> features = {kMtlsConfiguration},
                         SessionType type = SessionType::ReadWrite) {
        Client c;
        c.pool = pool_of(dir_, nullptr, nullptr, std::move(features));
        c.rirazu = RirazuSession::open(c.pool, type);
        c.session = provider_orvo::session::make_core_session(c.rirazu);
        return c;
    }
    // Must return void because of the ASSERT inside. A failed login leaves only this helper, so
    // the calling test still runs on and its later calls fail as not logged in.
    static void log_in_officer(Client& c) {
        const auto [name, password] = read_pin(dir_ / "officer_pin");
        auto login =
            run(c.session->login(std::make_shared<FixedStrategy>(Role::admin(), name, password)));
        ASSERT_TRUE(login) << login.error().message();
    }

    void SetUp() override {
        officer_ = client();
        log_in_officer(officer_);
        // The file is read again because `log_in_officer` does not hand back the name, which the
        // quorum test needs for the officer's own signature.
        const auto [name, password] = read_pin(dir_ / "officer_pin");
        officer_name_ = name;
    }
    void TearDown() override {
        // The order matters: injected faults go first so that they cannot disturb the cleanup,
        // then the quorum minimum drops to 0, because removing an anchor without an approval is
        // refused while the minimum is two. Policies are not reset here, so a test has to set a
        // policy before it relies on its value.
        ctl(R"({"cmd":"clear_faults"})");
        (void)run(officer_.session->set_quorum_value(2, 0, std::nullopt));
        // These are the only two slots a cluster offers. The results are dropped because
        // deregistering an empty slot fails, which is the normal case for tests that left no
        // anchor.
        for (std::uint32_t slot : {1u, 2u})
            (void)run(officer_.session->deregister_mtls_trust_anchor(slot, std::nullopt));
        (void)run(officer_.session->logout());
    }

    // Every HSM's own answer, through the per-HSM steps.
    std::vector<std::vector<mtls::TrustAnchorInfo>> anchors_per_hsm() {
        std::vector<std::vector<mtls::TrustAnchorInfo>> lists;
        for (const auto& connection : run(officer_.pool->get_hsm_connections())) {
            auto listed = run(mtls::list_mtls_trust_anchors_on_hsm(connection));
            EXPECT_TRUE(listed) << listed.error().message();
            // A failed listing still adds an empty list, so the result keeps one entry per HSM and
            // position i belongs to connection i.
            lists.push_back(listed ? *listed : std::vector<mtls::TrustAnchorInfo>{});
        }
        return lists;
    }
    // An HSM that does not list the policy adds no value, so the length of the result matters too:
    // comparing with {true, true, true} also proves that all three HSMs hold the policy.
    std::vector<bool> policy_per_hsm(Policy wanted) {
        std::vector<bool> values;
        for (const auto& connection : run(officer_.pool->get_hsm_connections())) {
            auto listed = run(policy::list_policy_on_single_hsm(connection));
            EXPECT_TRUE(listed) << listed.error().message();
            for (const auto& [kind, on] : listed.value_or(policy::PolicyList{}))
                if (kind == wanted) values.push_back(on);
        }
        return values;
    }

    Client officer_;
    std::string officer_name_;
};

TEST_F(MtlsPolicyCluster, TrustAnchorsAreStoredReadAndRemovedOnEveryHsm) {
    auto& session = *officer_.session;
    auto empty = run(session.list_mtls_trust_anchors());
    // A cluster without anchors answers with an empty list, not with an error.
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());

    const std::string first = certificate("first"), second = certificate("second"),
                      third = certificate("third");
    auto registered = run(session.register_mtls_trust_anchor(first, std::nullopt));
    ASSERT_TRUE(registered) << registered.error().message();
    // The fields of the cluster anchor are certificate, version, slot and the partial flag. Here
    // version and slot are both 1, so the `second` entry below, {second, 1, 2, false}, is the one
    // that tells them apart.
    EXPECT_EQ(*registered, (MtlsTrustAnchor{first, 1, 1, false}));
    for (const auto& hsm : anchors_per_hsm()) {
        ASSERT_EQ(hsm.size(), 1u);
        EXPECT_EQ(hsm[0].certificate, first);
        EXPECT_EQ(hsm[0].slot_id, 1u);
        EXPECT_EQ(hsm[0].version, 1u);
    }

    // The duplicate is refused although slot 2 is still free, and it takes no slot: the next new
    // certificate gets slot 2.
    EXPECT_EQ(run(session.register_mtls_trust_anchor(first, std::nullopt)).error().message(),
              "Invalid Certificate: Trust anchor already exists.");
    ASSERT_EQ(run(session.register_mtls_trust_anchor(second, std::nullopt))->slot_id, 2u);
    // Both slots are taken now, so a new certificate finds none. It is refused and not put in
    // place of an older one.
    EXPECT_EQ(run(session.register_mtls_trust_anchor(third, std::nullopt)).error().message(),
              "Maximum number of certificates registered.");
    auto both = run(session.list_mtls_trust_anchors());
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, (std::vector<MtlsTrustAnchor>{{first, 1, 1, false}, {second, 1, 2, false}}));

    // Removal by slot reaches every HSM; the freed slot is the next one taken.
    ASSERT_TRUE(run(session.deregister_mtls_trust_anchor(1u, std::nullopt)));
    for (const auto& hsm : anchors_per_hsm()) {
        ASSERT_EQ(hsm.size(), 1u);
        // The remaining anchor keeps its slot number. Slots do not move down when a lower one is
        // freed, so a slot id stays valid until its own anchor is removed.
        EXPECT_EQ(hsm[0].slot_id, 2u);
    }
    EXPECT_EQ(run(session.register_mtls_trust_anchor(third, std::nullopt))->slot_id, 1u);

    // Only removal by slot works. This refusal leaves `third` in slot 1, which is why the first
    // removal by slot below still succeeds and the second one finds the slot empty.
    EXPECT_EQ(run(session.deregister_mtls_trust_anchor(TrustAnchorCertificate{third}, std::nullopt))
                  .error()
                  .message(),
              "The following operation is not implemented: TrustAnchorInputData::Certificate is "
              "not implemented.");
    // An empty slot: the HSMs' refusal is the caller's internal error, not a success.
    ASSERT_TRUE(run(session.deregister_mtls_trust_anchor(1u, std::nullopt)));
    EXPECT_FALSE(run(session.deregister_mtls_trust_anchor(1u, std::nullopt)));
}

TEST_F(MtlsPolicyCluster, CertificatesAreCheckedBeforeAnySlotIsChosen) {
    auto& session = *officer_.session;
    // The two sizes sit on either side of the limit: 6980 bytes pass the length check and fail
    // only at PEM decoding, while 6981 are refused for their length before any decoding.
    std::string oversized(6981, 'A');
    std::string largest(6980, 'A');
    struct Case {
        const char* name;
        std::string certificate;
        // Only the start of the message is compared, so the error detail that follows the fixed
        // text may vary.
        std::string message_start;
    };
    // The first certificate is valid and the second ended a day ago. The expected index 1 shows
    // that the whole chain is checked, not just its first entry, and that counting starts at 0.
    std::string chain = certificate("valid") + certificate("expired", -30, -1);
    const Case cases[] = {
        {"one byte too long", oversized, "Oversized Certificate: Certificate is too long"},
        {"longest allowed, not PEM", largest,
         "Invalid Certificate: Failed to decode the certificate. Error: "},
        {"second of the chain expired", chain,
         "The provided certificate has expired. Error: Expected valid certificate. Found expired "
         "certificate at index: 1"},
        {"SHA-1 signature", certificate("sha1", -1, 30, EVP_sha1()),
         "The provided certificate uses an unsupported signature algorithm. Error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = run(session.register_mtls_trust_anchor(c.certificate, std::nullopt));
        ASSERT_FALSE(refused);
        // If the message is shorter than the expected start, `substr` returns all of it, so the
        // comparison fails cleanly and the full text is printed.
        EXPECT_EQ(refused.error().message().substr(0, c.message_start.size()), c.message_start)
            << refused.error().message();
    }
    // No refused certificate may leave an anchor behind, not even a partial one on a single HSM.
    EXPECT_TRUE(run(session.list_mtls_trust_anchors())->empty());
}

TEST_F(MtlsPolicyCluster, APartlyRegisteredAnchorBlocksEnforcementUntilItIsCompleted) {
    auto& session = *officer_.session;
    const std::string anchor = certificate("partial");
    auto connections = run(officer_.pool->get_hsm_connections());
    // The test indexes connections and compares with vectors of three values, so it depends on a
    // cluster of exactly three HSMs.
    ASSERT_EQ(connections.size(), 3u);
    // Writes version 1 into slot 2 of one HSM only. Slot 2 is chosen over the free slot 1 so that
    // completing the anchor in its own slot can be told from taking the lowest free one.
    ASSERT_TRUE(run(mtls::register_mtls_trust_anchor_on_hsm(connections[0], anchor, 2, 1)));

    auto listed = run(session.list_mtls_trust_anchors());
    ASSERT_TRUE(listed);
    // One holder out of three sets the partial flag. Certificate and version are still known,
    // because the HSMs that have the slot do not disagree.
    EXPECT_EQ(*listed, (std::vector<MtlsTrustAnchor>{{anchor, 1, 2, true}}));
    // The coverage check applies in both directions: with a partial anchor, switching enforcement
    // off is refused just as switching it on is.
    for (const bool on : {true, false}) {
        EXPECT_EQ(run(session.set_mtls_enforcement(Policy::MtlsEnforce, on, std::nullopt))
                      .error()
                      .message(),
                  "Failed to set the mtls enforcement. Trust anchors must have full coverage.");
    }

    // Registering the same text again completes it in its own slot on every HSM.
    auto completed = run(session.register_mtls_trust_anchor(anchor, std::nullopt));
    ASSERT_TRUE(completed) << completed.error().message();
    // Slot 1 is free on every HSM, yet the answer is 2: a matching partial anchor goes before the
    // search for a free slot.
    EXPECT_EQ(completed->slot_id, 2u);
    EXPECT_EQ(*run(session.list_mtls_trust_anchors()),
              (std::vector<MtlsTrustAnchor>{{anchor, 1, 2, false}}));

    ASSERT_TRUE(run(session.set_mtls_enforcement(Policy::MtlsEnforce, true, std::nullopt)));
    EXPECT_EQ(policy_per_hsm(Policy::MtlsEnforce), (std::vector<bool>{true, true, true}));
    // The second argument does not decide the answer: asked with false the state is 1, and below,
    // asked with true, it is 0. The states are 1 for on everywhere, 0 for off everywhere and 2 for
    // mixed.
    auto enforced = run(session.get_mtls_enforcement(Policy::MtlsEnforce, false));
    ASSERT_TRUE(enforced) << enforced.error().message();
    EXPECT_EQ(enforced->state, 1);
    // Enforcement has to be off again before the test ends, since TearDown leaves policies as they
    // are.
    ASSERT_TRUE(run(session.set_mtls_enforcement(Policy::MtlsEnforce, false, std::nullopt)));
    EXPECT_EQ(run(session.get_mtls_enforcement(Policy::MtlsEnforce, true))->state, 0);

    // Only the enforcement policy goes through these two.
    EXPECT_EQ(run(session.get_mtls_enforcement(Policy::ManagementLogging, true)).error().message(),
              "Policy not defined");
    EXPECT_EQ(run(session.set_mtls_enforcement(Policy::ManagementLogging, true, std::nullopt))
                  .error()
                  .message(),
              "Policy not defined");
}

TEST_F(MtlsPolicyCluster, PoliciesAreSetOnEveryHsmAndReadAsOneState) {
    auto& session = *officer_.session;
    ASSERT_TRUE(run(session.set_policy(Policy::CryptographyLogging, true, std::nullopt)));
    EXPECT_EQ(policy_per_hsm(Policy::CryptographyLogging), (std::vector<bool>{true, true, true}));
    auto on = run(session.get_policy(Policy::CryptographyLogging, false));
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_EQ(*on, (ks::policy::ClusterPolicy{Policy::CryptographyLogging, 1}));

    // One HSM switched back alone: the cluster reads mixed.
    auto connections = run(officer_.pool->get_hsm_connections());
    // The per-HSM step bypasses the cluster write and leaves the values at true, false, true,
    // which fold to state 2.
    ASSERT_TRUE(run(policy::set_policy_on_hsm(connections[1], Policy::CryptographyLogging, false)));
    EXPECT_EQ(run(session.get_policy(Policy::CryptographyLogging, true))->state, 2);
    // A cluster-wide write also works from a mixed state and brings all HSMs back to one value.
    ASSERT_TRUE(run(session.set_policy(Policy::CryptographyLogging, false, std::nullopt)));
    EXPECT_EQ(run(session.get_policy(Policy::CryptographyLogging, true))->state, 0);

    // Taken directly before the two calls, because the check below expects an exact count: any
    // other request in between would break the +2.
    const auto before = e2e_requests_per_hsm();
    EXPECT_EQ(run(session.set_policy(Policy::Undefined, true, std::nullopt)).error().message(),
              "Policy not defined");
    EXPECT_EQ(run(session.get_policy(Policy::Undefined, true)).error().message(),
              "Policy not defined");
    const auto after = e2e_requests_per_hsm();
    ASSERT_EQ(after.size(), before.size());
    // Per HSM: the write reads the partition-data M value and sends nothing more; the read asks
    // for the policy list before it finds the kind undefined.
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i] + 2) << i;

    // Reading needs a login, setting a read-write session.
    auto anonymous = client();
    EXPECT_EQ(run(anonymous.session->get_policy(Policy::ManagementLogging, true)).error().message(),
              "The desired action cannot be performed because an appropriate user is not logged "
              "in.");
    // A read-only session can log in and read policies. Only the write is refused, and the message
    // names the session type, not the user.
    auto reader = client({kMtlsConfiguration}, SessionType::ReadOnly);
    log_in_officer(reader);
    EXPECT_EQ(run(reader.session->set_policy(Policy::ManagementLogging, false, std::nullopt))
                  .error()
                  .message(),
              "A write operation was attempted on a read-only session");
    EXPECT_TRUE(run(reader.session->get_policy(Policy::ManagementLogging, false)));
    (void)run(reader.session->logout());
}

TEST_F(MtlsPolicyCluster, PartitionDataChangesNeedAnApprovalOnceTheMinimumIsTwo) {
    auto& session = *officer_.session;
    // The user is created through the simulator's control channel. A minimum of two needs a second
    // approver besides the officer, and its name must match the signer used below.
    ASSERT_TRUE(ctl_json(R"({"cmd":"add_user","name":"second_co","type":2,"password":"co-2"})")
                    .value("ok", false));
    auto set = run(session.set_quorum_value(2, 2, std::nullopt));
    ASSERT_TRUE(set) << set.error().message();

    const auto before = e2e_requests_per_hsm();
    const std::string anchor = certificate("gated");
    EXPECT_EQ(
        run(session.set_policy(Policy::ManagementLogging, true, std::nullopt)).error().message(),
        "Quorum approval is required for this operation");
    EXPECT_EQ(run(session.register_mtls_trust_anchor(anchor, std::nullopt)).error().message(),
              "Quorum approval is required for this operation");
    // Slot 1 is empty at this point, yet the quorum refusal is what comes back: the minimum is
    // checked before the slot.
    EXPECT_EQ(run(session.deregister_mtls_trust_anchor(1u, std::nullopt)).error().message(),
              "Quorum approval is required for this operation");
    // Only the M value was read: one request per HSM per refusal.
    const auto refused = e2e_requests_per_hsm();
    // Three refused calls with one read of the M value each make +3. A higher count would mean
    // that a call went on to list or change something before it was refused.
    for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(refused[i], before[i] + 3) << i;

    auto token = run(session.generate_quorum_token(2, std::nullopt));
    ASSERT_TRUE(token) << token.error().message();
    const auto signer = [](std::string name) {
        // The signature is 256 fixed bytes, not computed from the token, so the test covers how an
        // approval travels with a change and not the signature mathematics.
        return kq::QuorumSignature{Role::admin(), std::move(name), kestrion_core::Bytes(256, 0x5A)};
    };
    // Two signers, exactly the minimum set above: the logged-in officer and the added user.
    kq::QuorumApproval approval{*token, {signer(officer_name_), signer("second_co")}};
    auto registered = run(session.register_mtls_trust_anchor(anchor, approval));
    ASSERT_TRUE(registered) << registered.error().message();
    constexpr auto partition_data =
        static_cast<std::uint8_t>(orvo_api_sys::Service::SERVICE_SET_PARTITION_DATA);
    // After a successful change the session keeps no approved token for this service, so each
    // further change has to bring its approval along, as the next two do.
    EXPECT_FALSE(officer_.rirazu->internal()->get_last_approved_token(partition_data));

    // The HSMs still hold the approved token: the same approval admits the next change too.
    ASSERT_TRUE(run(session.deregister_mtls_trust_anchor(registered->slot_id, approval)));
    ASSERT_TRUE(run(session.set_policy(Policy::ManagementLogging, true, approval)));

    // M values that differ between HSMs refuse the change without asking for approvals.
    auto connections = run(officer_.pool->get_hsm_connections());
    // Lowers the minimum on the third HSM alone, so the cluster now answers 2, 2 and 1. The
    // disagreement is reported in place of the request for approval.
    ASSERT_TRUE(run(provider_orvo::session::quorum::set_quorum_value_on_hsm(
        connections[2], orvo_api_sys::Service::SERVICE_SET_PARTITION_DATA, 1)));
    EXPECT_EQ(
        run(session.set_policy(Policy::ManagementLogging, true, std::nullopt)).error().message(),
        "Required number of approvers for this operation is inconsistent across the cluster");
    (void)run(session.delete_tokens(1, std::nullopt));
}

TEST_F(MtlsPolicyCluster, WithoutTheClusterFeatureTrustAnchorsAreNotOffered) {
    auto plain = client({});
    log_in_officer(plain);
    // Taken after the login, so that its requests do not count. The equality below then proves
    // that the three refusals are decided in the client, without asking an HSM.
    const auto before = e2e_requests_per_hsm();
    EXPECT_EQ(run(plain.session->list_mtls_trust_anchors()).error().message(),
              "The following operation is not implemented: list trust anchors.");
    EXPECT_EQ(run(plain.session->register_mtls_trust_anchor(certificate("x"), std::nullopt))
                  .error()
                  .message(),
              "The following operation is not implemented: register trust anchor.");
    EXPECT_EQ(run(plain.session->set_mtls_enforcement(Policy::MtlsEnforce, true, std::nullopt))
                  .error()
                  .message(),
              "The following operation is not implemented: set mTLS enforcement.");
    EXPECT_EQ(e2e_requests_per_hsm(), before);
    // Policies themselves need no feature.
    EXPECT_TRUE(run(plain.session->get_policy(Policy::ManagementLogging, true)));
    (void)run(plain.session->logout());
}

}  // namespace

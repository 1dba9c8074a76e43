// Quorum approvals and the quorum operations against a private simulated cluster: they change M
// values, tokens, timeouts and users, so they never run on the shared cluster. The simulator
// checks approvers by name and user type only, so the approvals here carry filler signatures.
#include <provider_orvo/cluster/connection_pool.hpp>
#include <provider_orvo/cluster/load_balancer.hpp>
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/quorum/quorum.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_core/session.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "session_sim_support.hpp"

namespace {

using provider_orvo::test_support::run;
using provider_orvo::test_support::FixedStrategy;
using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::read_pin;

namespace fs = std::filesystem;
namespace ks = kestrion_core::session;
namespace kq = kestrion_core::session::quorum;
using kestrion_core::Role;
using kestrion_secret_alloc::SecretString;
using provider_orvo::session::RirazuSession;
using provider_orvo::session::SessionType;
using provider_orvo::wire::PoolSessionCluster;
using MV = ks::user_management::ModifyUserError::Variant;

// One client of the cluster: its pool (sessions hold it weakly), the session and its interface.
struct Client {
    // Members are destroyed in reverse order, so the session and its interface go before the pool
    // they refer to weakly.
    std::shared_ptr<PoolSessionCluster> pool;
    // Kept beside the interface because the tests read the approval the session remembers, and the
    // HSM connections, through its internal().
    std::shared_ptr<RirazuSession> rirazu;
    std::shared_ptr<ks::Session> session;
};

// Each call opens its own pool and read-write session and leaves it logged out, so two clients can
// be logged in as different users at once.
Client client_of(const fs::path& dir) {
    Client c;
    c.pool = pool_of(dir);
    c.rirazu = RirazuSession::open(c.pool, SessionType::ReadWrite);
    c.session = provider_orvo::session::make_core_session(c.rirazu);
    return c;
}

// Tries the password in a session of its own, leaving the officer's login untouched. Any login
// error yields false, not just a wrong password; the logout result is dropped because the answer
// is already known.
bool logs_in(const fs::path& dir, Role role, const std::string& name, const std::string& password) {
    auto c = client_of(dir);
    auto login = run(c.session->login(std::make_shared<FixedStrategy>(role, name, password)));
    if (login) (void)run(c.session->logout());
    return login.has_value();
}

// The filler has the 256 bytes the client insists on: 255 would be refused before anything is
// sent.
kq::QuorumSignature approver(std::string name) {
    return kq::QuorumSignature{Role::admin(), std::move(name), kestrion_core::Bytes(256, 0x5A)};
}

// Makes a fresh 2048-bit key and returns its public half as PEM text.
std::string rsa_public_key_pem() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating null. The string is
    // therefore built with the explicit length, and before BIO_free releases that buffer.
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// Gives each test an officer logged in as admin. The cluster is started once for the suite, and
// TearDown resets the quorum value and tokens but neither users nor timeouts, so what a test does
// to those carries over to the tests after it.
class QuorumCluster : public PrivateSimCluster {
  protected:
    static void SetUpTestSuite() { start_cluster("KESTRION_QUORUM_SIM_DIR"); }

    // A failed login ends in a fatal assertion, so googletest skips the test body but still runs
    // TearDown.
    void SetUp() override {
        officer_ = client_of(dir_);
        const auto [name, password] = read_pin(dir_ / "officer_pin");
        officer_name_ = name;
        auto login = run(officer_.session->login(
            std::make_shared<FixedStrategy>(Role::admin(), name, password)));
        ASSERT_TRUE(login) << login.error().message();
    }
    // The logout comes last so that the two resets still run as the logged-in officer. Results are
    // dropped, since a test may have left nothing to reset.
    void TearDown() override {
        // Leave no quorum behind for the next test.
        (void)run(officer_.session->set_quorum_value(0, 0, std::nullopt));
        (void)run(officer_.session->delete_tokens(1, std::nullopt));
        (void)run(officer_.session->logout());
    }

    Client officer_;
    // Read from the pin file at login; approvals must name the officer exactly as the cluster
    // knows it.
    std::string officer_name_;
};

// The steps build on one another: alice's password moves from alice-1 to alice-2 by her own hand,
// then to alice-3 by an approved change, and then she is deleted.
TEST_F(QuorumCluster, ChangesToOtherUsersNeedAnApprovalOnceTheMinimumIsTwo) {
    ASSERT_TRUE(run(officer_.session->create_user("alice", SecretString("alice-1"),
                                                  Role::crypto_user(), std::nullopt)));
    // Has to exist before the minimum is raised: from then on creating a user needs two approvals
    // itself, as the refusal for bob shows.
    ASSERT_TRUE(run(officer_.session->create_user("second_co", SecretString("co-1"), Role::admin(),
                                                  std::nullopt)));
    // Service 0 gets a minimum of 2, which comes back as the first entry of the list below.
    auto set = run(officer_.session->set_quorum_value(0, 2, std::nullopt));
    ASSERT_TRUE(set) << set.error().message();
    auto values = run(officer_.session->list_quorum_values());
    ASSERT_TRUE(values) << values.error().message();
    // The cluster lacks the mutual-TLS feature: its value is absent, not an error.
    EXPECT_EQ(*values, (std::vector<std::optional<std::uint8_t>>{2, 0, std::nullopt}));

    // No approval: refused before anything is changed, for every kind of user change.
    auto changed = run(officer_.session->modify_user(
        "alice", SecretString("alice-2"), Role::crypto_user(), std::nullopt, std::nullopt, false));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "Quorum approval is required for this operation");
    EXPECT_EQ(run(officer_.session->delete_user("alice", Role::crypto_user(), std::nullopt))
                  .error()
                  .message(),
              "Quorum approval is required for this operation");
    EXPECT_EQ(run(officer_.session->create_user("bob", SecretString("bob-1"), Role::crypto_user(),
                                                std::nullopt))
                  .error()
                  .message(),
              "Quorum approval is required for this operation");
    // The old password still being accepted shows that the refused change left no trace.
    EXPECT_TRUE(logs_in(dir_, Role::crypto_user(), "alice", "alice-1"));

    // A user's own password needs no approval.
    {
        auto alice = client_of(dir_);
        ASSERT_TRUE(run(alice.session->login(
            std::make_shared<FixedStrategy>(Role::crypto_user(), "alice", "alice-1"))));
        // The arguments are those the officer was refused with. The minimum is still 2, so the
        // caller being alice is what makes the difference.
        auto own =
            run(alice.session->modify_user("alice", SecretString("alice-2"), Role::crypto_user(),
                                           std::nullopt, std::nullopt, false));
        EXPECT_TRUE(own) << own.error().message();
        (void)run(alice.session->logout());
    }
    EXPECT_TRUE(logs_in(dir_, Role::crypto_user(), "alice", "alice-2"));

    // A token of every HSM, approved by two officers: the change goes through, and the session
    // forgets the approval afterwards.
    auto token = run(officer_.session->generate_quorum_token(0, std::nullopt));
    ASSERT_TRUE(token) << token.error().message();
    // The token is one 80-byte record per HSM joined together: 3 x 80 = 240 bytes.
    ASSERT_EQ(token->size(), 3u * 80u);
    // Two signatures meet the minimum of 2. The same approval serves the password change, the
    // separate approval and the deletion below.
    kq::QuorumApproval approval{*token, {approver(officer_name_), approver("second_co")}};
    auto approved = run(officer_.session->modify_user(
        "alice", SecretString("alice-3"), Role::crypto_user(), approval, std::nullopt, false));
    ASSERT_TRUE(approved) << approved.error().message();
    // The session files this approval under 3, although the token was generated for service 0: the
    // two numberings differ for the same service.
    EXPECT_FALSE(officer_.rirazu->internal()->get_last_approved_token(3));
    EXPECT_TRUE(logs_in(dir_, Role::crypto_user(), "alice", "alice-3"));

    // Approved alone, the approval is remembered for its service until a change consumes it.
    ASSERT_TRUE(run(officer_.session->approve_quorum_token(approval)));
    // Compares the whole approval, token and signatures together, not just whether something is
    // stored.
    EXPECT_EQ(officer_.rirazu->internal()->get_last_approved_token(3), approval);
    // The approval is handed over again although the session already holds it, and the deletion
    // still goes through.
    ASSERT_TRUE(run(officer_.session->delete_user("alice", Role::crypto_user(), approval)));
    EXPECT_FALSE(officer_.rirazu->internal()->get_last_approved_token(3));

    // One approver too few: every HSM counts one of two.
    auto listed = run(officer_.session->list_tokens());
    ASSERT_TRUE(listed) << listed.error().message();
    // The records of the three HSMs are merged into a single entry.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().service, (std::variant<std::uint8_t, std::string>(std::uint8_t{0})));
    // std::get throws if the details are of another kind, so this checks the kind as well as the
    // flag.
    EXPECT_FALSE(
        std::get<kq::ManagementTokenDetails>(listed->front().details).missing_on_some_hsms);
    ASSERT_TRUE(run(officer_.session->delete_tokens(2, *token)));
    EXPECT_TRUE(run(officer_.session->list_tokens())->empty());
    // A new token carries none of the earlier approvals, so the single signature below is all that
    // counts.
    auto fresh = run(officer_.session->generate_quorum_token(0, std::nullopt));
    ASSERT_TRUE(fresh);
    auto too_few =
        run(officer_.session->create_user("bob", SecretString("bob-1"), Role::crypto_user(),
                                          kq::QuorumApproval{*fresh, {approver(officer_name_)}}));
    ASSERT_FALSE(too_few);
    // The count is per HSM: three HSMs with one approval each are reported as 1, not 3.
    EXPECT_EQ(too_few.error().message(),
              "Too few quorum approvals: currently 1 approvals, but 2 approvals required");
}

// No minimum is set here, so users can be created freely. The refusals made on the client come
// first, followed by approvals that do reach the cluster.
TEST_F(QuorumCluster, ApprovalsAreCheckedBeforeSendingAndARepeatedApprovalIsForgiven) {
    auto token = run(officer_.session->generate_quorum_token(0, std::nullopt));
    ASSERT_TRUE(token) << token.error().message();

    // Signatures that cannot become approval records: nothing is sent.
    struct Case {
        kq::QuorumSignature signature;
        std::string refusal;
    };
    // The lengths miss their limits by one: 255 bytes against 256, and 32 characters against 31.
    // The name with a null byte is built with an explicit length of 4, as otherwise the string
    // would stop at "co".
    const Case cases[] = {
        {{Role::admin(), officer_name_, kestrion_core::Bytes(255, 1)},
         "Invalid signature length in token approval file: 255 bytes. Expected length: 256 bytes"},
        {approver(std::string(32, 'a')),
         "Invalid username length: 32. Maximum allowed length is: 31."},
        {approver(std::string("co\0x", 4)), "Invalid Username: username contains null bytes"},
        {{Role::internal("APPLIANCE_USER"), officer_name_, kestrion_core::Bytes(256, 1)},
         "Invalid Role: provided role " + Role::internal("APPLIANCE_USER").display() +
             " is invalid"},
    };
    // Taken after the token was generated, so that those requests are not counted.
    const auto before = e2e_requests_per_hsm();
    for (const auto& c : cases) {
        // The valid signature stands first, so a client that sent signatures while still checking
        // them would show up in the request counts.
        auto refused = run(officer_.session->approve_quorum_token(
            kq::QuorumApproval{*token, {approver(officer_name_), c.signature}}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), c.refusal);
    }
    // Shares the officer's pool but never logs in; the refusal still names the session type, so
    // that is what gets reported.
    auto read_only = provider_orvo::session::make_core_session(
        RirazuSession::open(officer_.pool, SessionType::ReadOnly));
    EXPECT_EQ(
        run(read_only->approve_quorum_token(kq::QuorumApproval{*token, {approver(officer_name_)}}))
            .error()
            .message(),
        "A write operation was attempted on a read-only session");
    // Covers the four table cases and the read-only session together.
    EXPECT_EQ(e2e_requests_per_hsm(), before);

    // Accepted everywhere but naming no service: nothing is remembered.
    auto unknown_service = *token;
    // The fourth byte of a record names the service, so offsets 3, 83 and 163 are changed. All
    // three must agree, as each HSM has its own record.
    for (std::size_t at = 0; at < unknown_service.size(); at += 80) unknown_service[at + 3] = 13;
    auto unnamed = run(officer_.session->approve_quorum_token(
        kq::QuorumApproval{unknown_service, {approver(officer_name_)}}));
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().variant(),
              kq::ApproveQuorumTokenError::Variant::InvalidQuorumAuthorization);
    EXPECT_FALSE(officer_.rirazu->internal()->get_last_approved_token(3));

    // An HSM that refuses an approval this session already holds is forgiven; the same
    // signatures in another order are a different approval.
    ASSERT_TRUE(run(officer_.session->create_user("third_co", SecretString("co-1"), Role::admin(),
                                                  std::nullopt)));
    // The simulator looks approvers up by name, which is why third_co was created first.
    kq::QuorumApproval approval{*token, {approver(officer_name_), approver("third_co")}};
    // This accepted approval is what the session remembers and what both repeats below are
    // measured against.
    ASSERT_TRUE(run(officer_.session->approve_quorum_token(approval)));
    // The fault names one HSM, so the refusal has to be forgiven for that one alone. It is armed
    // again before the second attempt.
    const std::string refuse_once =
        R"({"cmd":"fail","hsm":1,"code":212,"opcode":219,"layer":"inner"})";
    ctl(refuse_once);
    EXPECT_TRUE(run(officer_.session->approve_quorum_token(approval)));
    ctl(refuse_once);
    // The same two signatures in reverse order: the comparison with the remembered approval
    // depends on order, so the refusal stands.
    auto swapped = run(officer_.session->approve_quorum_token(
        kq::QuorumApproval{*token, {approval.signatures[1], approval.signatures[0]}}));
    // Cleared before the assertion, because a fatal failure leaves the test at once and the fault
    // would stay armed in the shared cluster.
    ctl(R"({"cmd":"clear_faults"})");
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message(),
              "Duplicate username-signature pair provided for quorum authorization");
    // The failed attempt neither replaces nor drops the approval accepted earlier.
    EXPECT_EQ(officer_.rirazu->internal()->get_last_approved_token(3), approval);
}

TEST_F(QuorumCluster, MinimumsThatDifferBetweenHsmsRefuseTheChange) {
    ASSERT_TRUE(run(officer_.session->create_user("carol", SecretString("carol-1"),
                                                  Role::crypto_user(), std::nullopt)));
    // Going through the connections lets the test change a single HSM.
    auto connections = run(officer_.rirazu->internal()->get_hsm_connections());
    ASSERT_TRUE(connections);
    // Guards back() and the positions 1 and 2 used further down.
    ASSERT_EQ(connections->size(), 3u);
    // Only the last HSM requires approvals.
    ASSERT_TRUE(run(provider_orvo::session::quorum::set_quorum_value_on_hsm(
        connections->back(), orvo_api_sys::Service::SERVICE_USER_MGMT, 2)));
    // The minimums are now 0, 0 and 2. Trusting the first HSM alone would let this change start
    // without approval.
    auto refused = run(officer_.session->modify_user(
        "carol", SecretString("carol-2"), Role::crypto_user(), std::nullopt, std::nullopt, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Required number of approvers for this operation is inconsistent across the cluster");
    // Listing the values meets the same disagreement but reports it in its own words.
    EXPECT_EQ(run(officer_.session->list_quorum_values()).error().message(),
              "The quorum values are inconsistent");
    EXPECT_TRUE(run(officer_.session->delete_user("carol", Role::crypto_user(), std::nullopt))
                    .error()
                    .message()
                    .starts_with("Required number of approvers"));

    // The second and third connections fail the lookup differently: the second's failure is
    // the answer.
    const auto fail = [&](std::size_t connection, int code) {
        // A connection's position need not match the simulator's numbering, so the HSM is found by
        // its port. Doubled braces come out of fmt::format as single ones in the JSON.
        ctl(fmt::format(R"({{"cmd":"fail","hsm":{},"code":{},"opcode":163,"layer":"inner"}})",
                        hsm_index((*connections)[connection]->port()), code));
    };
    fail(1, 0xD2);  // no such service: the provider's internal error
    fail(2, 0x98);  // device failure
    auto failed = run(officer_.session->modify_user(
        "carol", SecretString("carol-2"), Role::crypto_user(), std::nullopt, std::nullopt, false));
    ctl(R"({"cmd":"clear_faults"})");
    ASSERT_FALSE(failed);
    // Were the last failure kept instead of the first in connection order, the device failure
    // would decide the result.
    EXPECT_EQ(failed.error().variant(), MV::Provider) << failed.error().debug();
}

// Registration is first refused on the client, then accepted by the whole cluster, then refused by
// one HSM.
TEST_F(QuorumCluster, QuorumKeyRegistrationReachesEveryHsm) {
    // The client decodes the PEM before sending, so a real key is needed, while the token and
    // signature can be filler.
    const std::string pem = rsa_public_key_pem();
    kq::SignedQuorumToken signed_token{
        kestrion_core::Bytes(32, 0x11), kestrion_core::Bytes(256, 0x22), {}};

    // Refused on the client before any request: the signature's length, then the key's form.
    auto short_signature = signed_token;
    short_signature.signature.resize(255);
    const auto before = e2e_requests_per_hsm();
    // Each refused call has exactly one bad argument, so the message shows which check stopped it.
    EXPECT_EQ(run(officer_.session->register_public_key(pem, short_signature)).error().message(),
              "Invalid Quorum Signature");
    EXPECT_EQ(
        run(officer_.session->register_public_key("not a key", signed_token)).error().message(),
        "Invalid Quorum Public Key: Failed to decode the PEM formatted RSA public key");
    EXPECT_EQ(e2e_requests_per_hsm(), before);

    ASSERT_TRUE(run(officer_.session->register_public_key(pem, signed_token)));
    const auto after = e2e_requests_per_hsm();
    ASSERT_EQ(after.size(), 3u);
    // Asks for growth rather than an exact number, so the test does not depend on how many
    // requests a registration takes.
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_GT(after[i], before[i]) << "HSM " << i;

    // The last HSM refuses: its answer is the result.
    ctl(R"({"cmd":"fail","hsm":2,"code":206,"opcode":9,"layer":"inner"})");
    // The other two HSMs accept the key, yet the caller still gets an error.
    auto refused = run(officer_.session->register_public_key(pem, signed_token));
    ctl(R"({"cmd":"clear_faults"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), MV::UserDoesNotExist);
}

TEST_F(QuorumCluster, TokenTimeoutsAreSetByPositionAndReadBackTogether) {
    auto initial = run(officer_.session->list_timeouts());
    ASSERT_TRUE(initial) << initial.error().message();
    // The second argument picks the timeout: position 1 changes the token timeout to 120 and
    // leaves the approved-token timeout alone, as the two checks below confirm.
    ASSERT_TRUE(run(officer_.session->set_timeout(kq::TokenTimeout{120, 0}, 1)));
    auto changed = run(officer_.session->list_timeouts());
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->token_timeout, std::optional<std::uint32_t>(120));
    EXPECT_EQ(changed->approved_token_timeout, initial->approved_token_timeout);
    EXPECT_EQ(run(officer_.session->set_timeout(kq::TokenTimeout{0, 0}, 1)).error().message(),
              "Invalid timeout. Provided: 0, Minimum value: 1");
    // 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
    EXPECT_EQ(
        run(officer_.session->set_timeout(kq::TokenTimeout{2147483648ull, 0}, 0)).error().message(),
        "Provided token timeout of 2147483648 seconds is too large");
    // TearDown does not reset timeouts, so the test puts the first value back itself. The checks
    // above are non-fatal so that a mismatch still reaches this line.
    ASSERT_TRUE(
        run(officer_.session->set_timeout(kq::TokenTimeout{*initial->token_timeout, 0}, 1)));
}

}  // namespace

// The administrative commands end to end: each request is made by the client's own builder, sent
// through a logged-in session's HSM connections to a private simulated cluster, and read back by
// the client's own parser. State changes (policies, trust anchors, quorum settings and tokens,
// stored certificates) stay in this binary's cluster.
#include <cert_store_marshaling/cert_store.hpp>
#include <kestrion_sdk_common/event_loop.hpp>
#include <orvo_marshaling/admin/mtls.hpp>
#include <orvo_marshaling/admin/policy.hpp>
#include <orvo_marshaling/admin/qelvo_ext.hpp>
#include <orvo_marshaling/admin/quorum.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/key_mgmt/server_key_cache.hpp>
#include <provider_orvo/session/hsm_connection_adapter.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "sim_support.hpp"

namespace {

using provider_orvo::test_support::read_file;
using provider_orvo::test_support::run;
using provider_orvo::test_support::shell;

namespace fs = std::filesystem;
namespace event_loop = kestrion_sdk_common::event_loop;
namespace quorum = orvo_marshaling::quorum;
namespace mtls = orvo_marshaling::mtls;
namespace policy = orvo_marshaling::policy;
namespace cert = cert_store_marshaling;
using namespace std::chrono_literals;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::AttributeValue;
using kestrion_core::objects::Policy;
using kestrion_marshaling_common::errors::FirmwareError;
using FirmwareErrorVariant = FirmwareError::Variant;
using orvo_api_sys::Service;
using orvo_api_sys::Username;
using orvo_marshaling::common::HsmRequest;
using orvo_marshaling::common::HsmResponse;
using provider_orvo::session::RirazuSession;
using provider_orvo::session::SessionType;
using provider_orvo::session::cluster_view::ConnectionPtr;
using provider_orvo::session::cluster_view::UserCredential;
using provider_orvo::session::hsm_connection_adapter::HsmConnectionAdapter;
using provider_orvo::wire::PoolSessionCluster;
using Kind = kestrion_core::objects::attributes::Kind;

// A two-HSM cluster of this binary's own, and the runtime.
class PrivateCluster : public ::testing::Environment {
  public:
    // Static, so that the fixture and the free ctl() helper can use them without the environment
    // object. Both are empty until SetUp has run, so nothing may read them during static
    // initialization.
    static inline fs::path dir;
    static inline std::string script;

    void SetUp() override {
        const char* source = std::getenv("KESTRION_SOURCE_DIR");
        const char* where = std::getenv("KESTRION_ADMIN_SIM_DIR");
        // The two paths are used below; for KESTRION_HSM_SIM only its presence is checked. A fatal
        // failure here makes GoogleTest skip the tests but still call TearDown.
        ASSERT_TRUE(source && where && std::getenv("KESTRION_HSM_SIM"));
        script = std::string(source) + "/scripts/sim-cluster.sh";
        dir = where;
        // Stops a cluster that an interrupted run may have left in the same directory. When none
        // is running, the script's complaint is thrown away.
        shell(script + " stop " + dir.string() + " 2>/dev/null");
        shell(script + " start 2 " + dir.string());
        // The start script's result is judged by this file, so a failed start ends here and not in
        // the first connection attempt.
        ASSERT_TRUE(fs::exists(dir / "ready")) << "cluster did not start";
        // Needed before the first run() call in SetUpTestSuite, which waits for asynchronous work.
        ASSERT_TRUE(event_loop::initialize_runtime());
    }
    void TearDown() override {
        // By now TearDownTestSuite has released the session and the pool, so nothing of the suite
        // still needs the runtime.
        event_loop::finalize_runtime();
        // An empty script means that SetUp gave up before naming a cluster, so there is nothing to
        // stop.
        if (!script.empty()) shell(script + " stop " + dir.string());
    }
};
// Registered during static initialization, before the tests are run. GoogleTest takes ownership of
// the object, so it must not be deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateCluster);

// A session of the crypto officer on every HSM of the private cluster; `hsm[i]` is HSM i. One
// pool and session serve the whole suite: the tests leave the officer logged in.
class AdminCommands : public ::testing::Test {
  public:
    // Runs once, after PrivateCluster::SetUp has filled in the directory. A failure to log in
    // throws, as no test could do its work without the officer.
    static void SetUpTestSuite() {
        cluster_ = provider_orvo::test_support::pool_of(PrivateCluster::dir);
        for (auto& c : run(cluster_->get_hsm_connections())) hsm.push_back(c);
        // The pool's list follows the configured order; name them by node id (21 + index).
        std::sort(hsm.begin(), hsm.end(), [](const ConnectionPtr& a, const ConnectionPtr& b) {
            // After sorting, hsm[0] is node 21 and hsm[1] is node 22, which the token and
            // key-cache tests rely on.
            return a->get_node_id() < b->get_node_id();
        });
        session_ = RirazuSession::open(cluster_, SessionType::ReadWrite);
        if (!log_in("officer_pin", kestrion_core::Role::admin()))
            throw std::runtime_error("the crypto officer cannot log in");
    }
    static void TearDownTestSuite() {
        // The order matters: log_out() does nothing once session_ is null, and the session and
        // connections are let go before the pool they came from.
        log_out();
        session_.reset();
        hsm.clear();
        cluster_.reset();
    }
    // The tests index hsm[0] and hsm[1] without checks. A fatal failure in SetUp keeps the test
    // body from running.
    void SetUp() override { ASSERT_EQ(hsm.size(), 2u); }

    static void log_out() {
        // The result is dropped on purpose, so this may be called without caring whether a user is
        // logged in at the time.
        if (session_) (void)run(session_->logout());
    }

    // Reads a "name:password" file from the cluster directory and splits it at the first colon, so
    // the password may contain colons itself. Returns whether the login worked instead of
    // throwing, which lets tests assert on it.
    static bool log_in(const char* pin_file, const kestrion_core::Role& role) {
        const std::string pin = read_file(PrivateCluster::dir / pin_file);
        const auto colon = pin.find(':');
        UserCredential credential;
        credential.username = *Username::try_from(pin.substr(0, colon));
        credential.password = kestrion_secret_alloc::SecretString(pin.substr(colon + 1));
        credential.user_type = *provider_orvo::session::user_type_for_role(role);
        return run(session_->login_get_any_error(std::move(credential))).has_value();
    }

    static std::uint32_t handle(const ConnectionPtr& c) {
        return run(c->get_hsm_management_session_handle()).value();
    }
    // Sends over the HSM's management end-to-end channel.
    static HsmResponse send(const ConnectionPtr& c, HsmRequest request) {
        // A failed transport throws, but a return code from the HSM stays in the response for the
        // command's own parser. That is how the tests tell a refused command from a broken
        // connection.
        auto response = run(c->send_to_management_e2e(std::move(request)));
        if (!response) throw std::runtime_error(response.error().message());
        return std::move(*response);
    }
    // An extension document, plain on the HSM's cryptographic server link; the JSON reply.
    static std::vector<std::uint8_t> extension(const ConnectionPtr& c,
                                               std::vector<std::uint8_t> json) {
        auto request = orvo_marshaling::qelvo_ext::create_ext_request(std::move(json));
        if (!request) throw std::runtime_error(request.error().message());
        // The plain server link is reached through the adapter's connection(), which the
        // ConnectionPtr interface is cast down for. Unlike send(), this path does not use the
        // end-to-end channel.
        auto adapter = std::dynamic_pointer_cast<HsmConnectionAdapter>(c);
        auto response = run(adapter->connection()->send_to_cryptographic_server(*request));
        if (!response) throw std::runtime_error(response.error().message());
        auto payload =
            orvo_marshaling::qelvo_ext::process_orvo_ext_response(std::move(*response), "test");
        if (!payload) throw std::runtime_error(payload.error().message());
        return std::move(*payload);
    }

    static inline std::vector<ConnectionPtr> hsm;

  private:
    // Shared by all tests of the suite, like the HSMs behind it: what one test changes, the next
    // one finds. The quorum tests therefore work on different services, and a test that logs out
    // has to log the officer in again.
    static inline std::shared_ptr<PoolSessionCluster> cluster_;
    static inline std::shared_ptr<RirazuSession> session_;
};

// The firmware error of a failed request, or none when it succeeded.
template <class T>
std::optional<FirmwareErrorVariant> failure(const std::expected<T, FirmwareError>& result) {
    // Lets a test compare the outcome with an expected error in one line. Success gives nullopt,
    // which equals no variant, so an unexpected success fails the comparison and error() is not
    // called on a value.
    if (result) return std::nullopt;
    return result.error().variant();
}

// ------------------------------------------------------------------ cluster policies

std::vector<std::pair<Policy, bool>> policies(const ConnectionPtr& c) {
    auto request = policy::list_policy::create_request(AdminCommands::handle(c)).value();
    auto listed = policy::list_policy::process_response(AdminCommands::send(c, std::move(request)));
    if (!listed) throw std::runtime_error(listed.error().message());
    return *listed;
}

// A missing policy throws, since returning false would make it look like one that is switched off.
bool policy_on(const std::vector<std::pair<Policy, bool>>& list, Policy p) {
    for (auto& [which, on] : list)
        if (which == p) return on;
    throw std::runtime_error("policy not listed");
}

// Changes HSM 0 alone and leaves it with MtlsEnforce on and ManagementLogging off. It expects the
// cluster's initial policies, so no earlier test may change these two.
TEST_F(AdminCommands, PolicySetOnOneHsmIsReadBackFromItAlone) {
    auto initial = policies(hsm[0]);
    // The HSM lists every policy it has: the three this system manages and five others.
    ASSERT_EQ(initial.size(), 8u);
    // Policies this system has no name for are read as Undefined, so the eight entries are three
    // named ones and five of these.
    EXPECT_EQ(std::count_if(initial.begin(), initial.end(),
                            [](auto& e) { return e.first == Policy::Undefined; }),
              5);
    EXPECT_TRUE(policy_on(initial, Policy::ManagementLogging));
    EXPECT_FALSE(policy_on(initial, Policy::MtlsEnforce));

    // MtlsEnforce starts off, so every pass is a real change. Ending with on makes the later look
    // at HSM 1 meaningful, as the two HSMs then differ.
    for (bool on : {true, false, true}) {
        auto set = policy::set_policy::create_request(handle(hsm[0]), Policy::MtlsEnforce, on);
        ASSERT_TRUE(policy::set_policy::process_response(send(hsm[0], std::move(*set))));
        EXPECT_EQ(policy_on(policies(hsm[0]), Policy::MtlsEnforce), on);
    }
    // The opposite direction: this policy starts on, so switching it off shows that a default can
    // be cleared as well.
    auto off = policy::set_policy::create_request(handle(hsm[0]), Policy::ManagementLogging, false);
    ASSERT_TRUE(policy::set_policy::process_response(send(hsm[0], std::move(*off))));
    EXPECT_FALSE(policy_on(policies(hsm[0]), Policy::ManagementLogging));
    // The other HSM keeps its own policies.
    EXPECT_FALSE(policy_on(policies(hsm[1]), Policy::MtlsEnforce));
    EXPECT_TRUE(policy_on(policies(hsm[1]), Policy::ManagementLogging));
}

// ------------------------------------------------------------------ trust anchors

std::optional<mtls::TrustAnchorInfo> anchor(const ConnectionPtr& c, std::uint32_t slot) {
    // An empty slot gives nullopt and a firmware error throws, so a comparison with nullopt cannot
    // hide a failed read.
    auto request =
        mtls::list_trust_anchor_certificates::create_request(AdminCommands::handle(c), slot);
    auto read = mtls::list_trust_anchor_certificates::process_response(
        AdminCommands::send(c, std::move(*request)));
    if (!read) throw std::runtime_error(read.error().message());
    return *read;
}

std::expected<void, FirmwareError> register_anchor(const ConnectionPtr& c, std::string text,
                                                   std::uint32_t slot, std::uint32_t version) {
    // The text is sent as its plain bytes without a terminating zero, so the test can expect the
    // very same string back. The firmware's answer is returned, not thrown, because refusals are
    // part of what is tested.
    auto request = mtls::register_trust_anchor_certificate::create_request(
        AdminCommands::handle(c), std::vector<std::uint8_t>(text.begin(), text.end()), slot,
        version);
    return mtls::register_trust_anchor_certificate::process_response(
        AdminCommands::send(c, std::move(*request)));
}

std::expected<void, FirmwareError> deregister_anchor(const ConnectionPtr& c, std::uint32_t slot) {
    auto request =
        mtls::deregister_trust_anchor_certificate::create_request(AdminCommands::handle(c), slot);
    return mtls::deregister_trust_anchor_certificate::process_response(
        AdminCommands::send(c, std::move(*request)));
}

// Uses slots 1 and 2 of HSM 0 and leaves both empty again, so that the later refusal without a
// login cannot be put down to an occupied slot 2.
TEST_F(AdminCommands, TrustAnchorSlotsStoreReadAndRemove) {
    const std::string certificate = read_file(PrivateCluster::dir / "ca.pem");
    EXPECT_EQ(anchor(hsm[0], 1), std::nullopt);

    ASSERT_TRUE(register_anchor(hsm[0], certificate, 1, 7));
    // Version 7 is the caller's own number; it must come back with the unchanged text.
    EXPECT_EQ(anchor(hsm[0], 1), (mtls::TrustAnchorInfo{certificate, 7}));
    EXPECT_EQ(anchor(hsm[0], 2), std::nullopt);
    EXPECT_EQ(anchor(hsm[1], 1), std::nullopt);  // slots belong to one HSM

    // An occupied slot (249) and a text that is no certificate are refused.
    auto again = register_anchor(hsm[0], certificate, 1, 8);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().variant(), FirmwareErrorVariant::Certificate);
    // The refused attempt carried version 8, so still reading 7 proves that the stored anchor was
    // not replaced.
    EXPECT_EQ(anchor(hsm[0], 1)->version, 7u);
    // Slot 2 is empty, so the refusal can come only from the text and not from an occupied slot.
    auto not_a_certificate = register_anchor(hsm[0], "hello", 2, 1);
    ASSERT_FALSE(not_a_certificate);
    EXPECT_EQ(anchor(hsm[0], 2), std::nullopt);

    ASSERT_TRUE(deregister_anchor(hsm[0], 1));
    EXPECT_EQ(anchor(hsm[0], 1), std::nullopt);
    // Removing from an empty slot is the empty-slot certificate error (248).
    auto empty = deregister_anchor(hsm[0], 1);
    ASSERT_FALSE(empty);
    // An occupied slot and an empty one give the same variant, so this check does not tell 249
    // from 248.
    EXPECT_EQ(empty.error().variant(), FirmwareErrorVariant::Certificate);
}

// ------------------------------------------------------------------ quorum settings

std::uint8_t m_value(const ConnectionPtr& c, Service service) {
    // A firmware error throws through value(), so a returned 0 is the HSM's own answer: no
    // approvals are required for the service.
    auto request = quorum::get_m_value::create_request(AdminCommands::handle(c), service);
    return quorum::get_m_value::process_response(AdminCommands::send(c, std::move(*request)))
        .value();
}

std::expected<void, FirmwareError> set_m_value(const ConnectionPtr& c, Service service,
                                               std::uint8_t m) {
    auto request = quorum::set_m_value::create_request(AdminCommands::handle(c), service, m);
    return quorum::set_m_value::process_response(AdminCommands::send(c, std::move(*request)));
}

quorum::get_token_timeout::GetTokenTimeoutResponse timeouts(const ConnectionPtr& c) {
    auto request = quorum::get_token_timeout::create_request(AdminCommands::handle(c));
    return quorum::get_token_timeout::process_response(AdminCommands::send(c, std::move(*request)))
        .value();
}

// The flag selects which of the two timeouts is set: true the first, which runs while a token
// waits for approval, false the second, which runs once it is approved.
std::expected<void, FirmwareError> set_timeout(const ConnectionPtr& c, std::chrono::seconds s,
                                               bool first) {
    auto request = quorum::set_token_timeout::create_request(AdminCommands::handle(c), s, first);
    return quorum::set_token_timeout::process_response(AdminCommands::send(c, std::move(*request)));
}

// Quorum values are changed on HSM 0 and timeouts on HSM 1. The split matters: the token test
// later expects the second timeout of HSM 0 to be still 600.
TEST_F(AdminCommands, QuorumSettingsAreKeptPerHsmAndService) {
    EXPECT_EQ(m_value(hsm[0], Service::SERVICE_BACKUP_BY_CO), 0);
    ASSERT_TRUE(set_m_value(hsm[0], Service::SERVICE_BACKUP_BY_CO, 2));
    EXPECT_EQ(m_value(hsm[0], Service::SERVICE_BACKUP_BY_CO), 2);
    // The value belongs to one service on one HSM: neither another service here nor the same
    // service on HSM 1 has moved from 0.
    EXPECT_EQ(m_value(hsm[0], Service::SERVICE_CLONING), 0);
    EXPECT_EQ(m_value(hsm[1], Service::SERVICE_BACKUP_BY_CO), 0);
    // More approvals than the HSM has users can never be given (RET_INVALID_M_VALUE).
    auto impossible = set_m_value(hsm[0], Service::SERVICE_BACKUP_BY_CO, 255);
    ASSERT_FALSE(impossible);
    EXPECT_EQ(impossible.error().variant(), FirmwareErrorVariant::InvalidQuorumMValue);
    // The refused 255 must leave the earlier 2 in place.
    EXPECT_EQ(m_value(hsm[0], Service::SERVICE_BACKUP_BY_CO), 2);

    using Timeouts = quorum::get_token_timeout::GetTokenTimeoutResponse;
    const Timeouts initial = timeouts(hsm[1]);
    EXPECT_EQ(initial, (Timeouts{3600, 600}));
    ASSERT_TRUE(set_timeout(hsm[1], 120s, true));
    // Setting the first timeout leaves the second at 600, and the next step shows the reverse, so
    // the flag is not mixed up on either side.
    EXPECT_EQ(timeouts(hsm[1]), (Timeouts{120, 600}));
    // The largest signed 32-bit number has to come back uncut.
    ASSERT_TRUE(set_timeout(hsm[1], std::chrono::seconds(0x7FFFFFFF), false));
    EXPECT_EQ(timeouts(hsm[1]), (Timeouts{120, 0x7FFFFFFF}));
    // Asks only that the value has not spread, so it holds whatever timeout HSM 0 has at this
    // point.
    EXPECT_NE(timeouts(hsm[0]).second_timeout, 0x7FFFFFFFu);
}

// ------------------------------------------------------------------ quorum tokens

std::expected<quorum::TokenRecord, FirmwareError> get_token(const ConnectionPtr& c, Service service,
                                                            std::string user, std::uint64_t key) {
    // The key is part of what makes a token distinct: the same user and service may hold one token
    // per key, which the paging test uses to create many.
    auto request = quorum::get_token::create_request(AdminCommands::handle(c), service,
                                                     *Username::try_from(user), key);
    return quorum::get_token::process_response(AdminCommands::send(c, std::move(*request)));
}

// begin is the index of the first token wanted. One reply may hold only part of the list, so a
// caller goes on with the number of tokens it already has.
std::vector<quorum::list_tokens::TokenInfo> list_tokens(const ConnectionPtr& c,
                                                        std::uint32_t begin = 0) {
    auto request = quorum::list_tokens::create_request(AdminCommands::handle(c), begin);
    auto listed =
        quorum::list_tokens::process_response(AdminCommands::send(c, std::move(*request)));
    if (!listed) throw std::runtime_error(listed.error().message());
    return *listed;
}

orvo_api_sys::mofn_approval approval(std::uint8_t type, std::string_view name) {
    orvo_api_sys::mofn_approval a;
    a.user_type = type;
    // std::copy does not look at the size of the target, so a name must fit into user_name.
    std::copy(name.begin(), name.end(), a.user_name.begin());
    // The token test gets its first approval accepted with this signature, so these tests cover
    // who may approve and how approvals are counted, not the signature itself.
    a.signature.fill(0x5A);
    return a;
}

quorum::approve_token::ApprovalResult approve(const ConnectionPtr& c,
                                              const std::vector<std::uint8_t>& tokens,
                                              const std::vector<orvo_api_sys::mofn_approval>& a) {
    auto request = quorum::approve_token::create_request(AdminCommands::handle(c), tokens, a);
    // The parser is told how many approvals were sent; its results stand in the same order, one
    // for each. A refused approval is an entry in that list, while a failure of the whole request
    // throws through value().
    return quorum::approve_token::process_response(AdminCommands::send(c, std::move(*request)),
                                                   a.size())
        .value();
}

// Offers two ways to choose: delete_all, where true means every token of the HSM and false the
// logged-in user's own, or the records of particular tokens. The tests set one and leave the other
// empty.
std::expected<void, FirmwareError> delete_tokens(const ConnectionPtr& c,
                                                 std::optional<bool> delete_all,
                                                 std::optional<std::vector<std::uint8_t>> tokens) {
    auto request = quorum::delete_tokens::create_request(AdminCommands::handle(c), delete_all,
                                                         std::move(tokens));
    return quorum::delete_tokens::process_response(AdminCommands::send(c, std::move(*request)));
}

// Follows one token on HSM 0 through its life, with a second one on HSM 1 to show that the HSMs
// keep theirs apart. The tokens are deleted at the end, since the later tests expect empty lists.
TEST_F(AdminCommands, QuorumTokenIsIssuedApprovedListedAndDeleted) {
    constexpr auto service = Service::SERVICE_USER_MGMT;
    // One approval is enough, so a single accepted entry below moves the token from waiting to
    // approved.
    ASSERT_TRUE(set_m_value(hsm[0], service, 1));
    // 900 differs from the initial 3600 and from the operation timeout of 600, so the listed
    // timeout shows which setting applies.
    ASSERT_TRUE(set_timeout(hsm[0], 900s, true));

    auto issued = get_token(hsm[0], service, "kestrion_co", 0);
    ASSERT_TRUE(issued) << issued.error().message();
    auto again = get_token(hsm[0], service, "kestrion_co", 0);
    ASSERT_FALSE(again);  // one token per user, service and key (RET_QUORUM_TOKEN_EXISTS)
    EXPECT_EQ(again.error().variant(), FirmwareErrorVariant::UnMappedErrorCode);
    // This code has no variant of its own, so the number in the message is what identifies it.
    EXPECT_NE(again.error().message().find("0x0000022A"), std::string::npos)
        << again.error().message();

    auto listed = list_tokens(hsm[0]);
    ASSERT_EQ(listed.size(), 1u);
    const auto& token = listed[0].token;
    EXPECT_EQ(token.service, service);
    EXPECT_EQ(token.node_id, 21u);
    EXPECT_EQ(token.username.view(), "kestrion_co");
    EXPECT_EQ(token.timeout, 900s);  // waiting for approval: the approval timeout
    EXPECT_TRUE(listed[0].approvers.empty());
    EXPECT_EQ(listed[0].approval_field, 1);  // approvals required
    EXPECT_TRUE(list_tokens(hsm[1]).empty());

    // The cluster's records travel together: each HSM takes its own.
    auto other = get_token(hsm[1], Service::SERVICE_MISC_CO, "kestrion_co", 0);
    ASSERT_TRUE(other);
    std::vector<std::uint8_t> records(issued->begin(), issued->end());
    // HSM 1's record goes in front, so HSM 0 must look past a foreign record to find its own.
    records.insert(records.begin(), other->begin(), other->end());

    // Four approvals in one request: a good one, an unknown name, the right name with type 1
    // instead of 2, and the first one repeated. The refused ones must not stop the others from
    // being judged.
    auto result = approve(hsm[0], records,
                          {approval(2, "kestrion_co"), approval(2, "nobody"),
                           approval(1, "kestrion_co"), approval(2, "kestrion_co")});
    EXPECT_EQ(result.required_approvals, 1u);
    // Four were sent but one counts: neither the refused entries nor the repeated one raise the
    // number.
    EXPECT_EQ(result.current_approvals, 1u);
    ASSERT_EQ(result.results.size(), 4u);
    EXPECT_TRUE(result.results[0]);
    EXPECT_FALSE(result.results[1]);  // unknown approver
    EXPECT_FALSE(result.results[2]);  // wrong user type
    EXPECT_FALSE(result.results[3]);  // approved already
    // The repeated approval needs a reason of its own and must not be reported like an unknown
    // approver.
    EXPECT_NE(result.results[3].error().message(), result.results[1].error().message());

    listed = list_tokens(hsm[0]);
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed[0].approvers.size(), 1u);
    EXPECT_EQ(listed[0].approvers[0].view(), "kestrion_co");
    // Approval switches the token from the 900 seconds set above to the second timeout, still at
    // its initial 600.
    EXPECT_EQ(listed[0].token.timeout, 600s);  // approved: the operation timeout

    // Deleting by record removes that HSM's token only.
    ASSERT_TRUE(delete_tokens(hsm[0], std::nullopt, records));
    EXPECT_TRUE(list_tokens(hsm[0]).empty());
    // The request named both records but went to HSM 0, so the token on HSM 1 must survive it.
    EXPECT_EQ(list_tokens(hsm[1]).size(), 1u);
    ASSERT_TRUE(delete_tokens(hsm[1], true, std::nullopt));
    EXPECT_TRUE(list_tokens(hsm[1]).empty());
}

// Two approvals are needed and one is given. The shortfall is not an error: the request succeeds,
// its one approval is accepted, and the counts 2 and 1 tell the caller that more are needed.
TEST_F(AdminCommands, ApprovalShortOfTheQuorumIsReportedWithItsCounts) {
    constexpr auto service = Service::SERVICE_SET_ATTR_TRUSTED;
    ASSERT_TRUE(set_m_value(hsm[1], service, 2));
    auto issued = get_token(hsm[1], service, "kestrion_co", 0);
    ASSERT_TRUE(issued);
    auto result = approve(hsm[1], std::vector<std::uint8_t>(issued->begin(), issued->end()),
                          {approval(2, "kestrion_co")});
    EXPECT_EQ(result.required_approvals, 2u);
    EXPECT_EQ(result.current_approvals, 1u);
    ASSERT_EQ(result.results.size(), 1u);
    EXPECT_TRUE(result.results[0]);
    ASSERT_TRUE(delete_tokens(hsm[1], false, std::nullopt));  // the user's own tokens
    EXPECT_TRUE(list_tokens(hsm[1]).empty());
}

TEST_F(AdminCommands, TokenListLargerThanTheReplyBufferComesInParts) {
    constexpr auto service = Service::SERVICE_USE_KEY;
    // 130 * 84 = 10920 bytes, so the list needs a second request.
    constexpr std::uint64_t count = 130;  // 84 bytes each: more than 10200 bytes together
    // The HSM issues one token per user, service and key, so every round needs a new key. Counting
    // from 1 makes the last two digits of a handle show its place in the list.
    for (std::uint64_t key = 1; key <= count; ++key)
        ASSERT_TRUE(get_token(hsm[0], service, "kestrion_cu", 0x0102030405060000 + key));
    auto first = list_tokens(hsm[0]);
    // Whole tokens only: 10200 / 84 is 121, which takes 10164 bytes, and a 122nd would need 10248.
    ASSERT_EQ(first.size(), 10200u / 84u);
    EXPECT_EQ(first[0].token.key_handle, 0x0102030405060001u);
    // Goes on at index 121 and must bring the remaining 9, without a gap or an overlap.
    auto rest = list_tokens(hsm[0], static_cast<std::uint32_t>(first.size()));
    ASSERT_EQ(first.size() + rest.size(), count);
    // The last handle ends in 130, which is 0x82, so the order of creation holds across both
    // parts.
    EXPECT_EQ(rest.back().token.key_handle, 0x0102030405060000u + count);
    ASSERT_TRUE(delete_tokens(hsm[0], true, std::nullopt));
    EXPECT_TRUE(list_tokens(hsm[0]).empty());
}

// Logs the shared session out and in again. It has to end with the officer logged in, because the
// tests after it count on that; an assertion that fails halfway leaves the session without its
// officer.
TEST_F(AdminCommands, ChangesNeedTheCryptoOfficer) {
    // Logged out: every state change is refused, and reading still works.
    log_out();
    // The management session handle is still to be had after the logout, so the request reaches
    // the HSM and the refusal is the HSM's own.
    auto set =
        policy::set_policy::create_request(handle(hsm[0]), Policy::CryptographyLogging, true);
    auto refused = policy::set_policy::process_response(send(hsm[0], std::move(*set)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), FirmwareErrorVariant::OfficerNotLoggedIn);
    // Serves two ends: listing works without a login, and the refused change has left no trace.
    EXPECT_FALSE(policy_on(policies(hsm[0]), Policy::CryptographyLogging));
    auto m = set_m_value(hsm[0], Service::SERVICE_AUDIT_MGMT, 1);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().variant(), FirmwareErrorVariant::OfficerNotLoggedIn);
    EXPECT_EQ(failure(set_timeout(hsm[0], 5s, true)), FirmwareErrorVariant::OfficerNotLoggedIn);
    // The certificate is valid and slot 2 is empty, so the missing login is the one reason left
    // for a refusal.
    EXPECT_EQ(failure(register_anchor(hsm[0], read_file(PrivateCluster::dir / "ca.pem"), 2, 1)),
              FirmwareErrorVariant::OfficerNotLoggedIn);
    auto token = get_token(hsm[0], Service::SERVICE_AUDIT_MGMT, "kestrion_co", 0);
    ASSERT_FALSE(token);
    // Asking for a token takes a user of some kind, not the officer, hence a different error from
    // the ones above.
    EXPECT_EQ(token.error().variant(), FirmwareErrorVariant::UserNotLoggedIn);

    // A crypto user may ask for a token but not delete every token of the HSM.
    ASSERT_TRUE(log_in("pin", kestrion_core::Role::crypto_user()));
    ASSERT_TRUE(get_token(hsm[0], Service::SERVICE_MANAGE_KEY, "kestrion_cu", 9));
    // The crypto user owns the one token on this HSM, yet the request for all tokens is refused
    // because of its scope.
    auto all = delete_tokens(hsm[0], true, std::nullopt);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().variant(), FirmwareErrorVariant::OfficerNotLoggedIn);
    // With false the same user may delete their own token, which empties the list here.
    ASSERT_TRUE(delete_tokens(hsm[0], false, std::nullopt));
    EXPECT_TRUE(list_tokens(hsm[0]).empty());
    log_out();
    ASSERT_TRUE(log_in("officer_pin", kestrion_core::Role::admin()));
}

// ------------------------------------------------------------------ certificate store

Attribute label(std::string text) {
    return Attribute(Kind::Label, std::move(text));
}

std::vector<Attribute> certificate_template(std::string name) {
    // The order counts: the certificate test expects the label at index 1 and four attributes in
    // all when it reads everything back.
    return {Attribute(Kind::ObjectClass, kestrion_core::objects::ObjectClass::Certificate),
            label(std::move(name)),
            Attribute(Kind::Value, std::vector<std::uint8_t>{0x30, 0x82, 0x01, 0xFF}),
            Attribute(Kind::Token, true)};
}

// Takes the same three steps as the other store helpers: build the JSON document, send it over the
// plain link, parse the answer. Refusals throw, so a test that expects one builds its request
// itself.
kestrion_core::objects::BoxedCertificate create(const ConnectionPtr& c,
                                                std::vector<Attribute> attributes) {
    auto request = cert::create_object::create_request(std::move(attributes)).value();
    auto reply = AdminCommands::extension(c, request.json);
    auto created = cert::create_object::process_response(reply);
    if (!created) throw std::runtime_error(created.error().message());
    return std::move(*created);
}

// Pass the token of the previous page to get the next one; without it the search starts from the
// beginning.
cert::find::FindPage find(const ConnectionPtr& c, std::vector<Attribute> template_,
                          std::optional<std::string> token = std::nullopt) {
    auto request =
        cert::find::create_request(std::move(template_), std::move(token), std::nullopt).value();
    auto reply = AdminCommands::extension(c, request->json);
    auto page = cert::find::process_response(reply);
    if (!page) throw std::runtime_error(page.error().message());
    return std::move(*page);
}

std::expected<std::vector<AttributeValue>, cert::get_attribute_values::Error> read_values(
    const ConnectionPtr& c, const kestrion_core::objects::Certificate& certificate,
    std::vector<kestrion_core::objects::AttributeKind> kinds) {
    // The builder returns a pair, of which the first part holds the JSON to send. The result is
    // handed back unopened, as one test reads a certificate that is gone.
    auto request = cert::get_attribute_values::create_request(certificate, std::move(kinds));
    auto reply = AdminCommands::extension(c, request->first.json);
    return cert::get_attribute_values::process_response(reply);
}

// Switches between the two servers at nearly every step, so a change made through one must be
// visible through the other: created on 0, read on 1, renamed on 0, read on 1, destroyed on 1,
// missed on 0.
TEST_F(AdminCommands, CertificateStoreIsSharedByTheClustersServers) {
    auto created = create(hsm[0], certificate_template("sim-certificate"));
    // Found and read through the other HSM's server: one store for the cluster.
    auto page = find(hsm[1], {label("sim-certificate")});
    ASSERT_EQ(page.certificates.size(), 1u);
    EXPECT_FALSE(page.next_token);
    // The same reference, not just the same label, shows that both servers mean one object.
    EXPECT_TRUE(
        std::ranges::equal(page.certificates[0]->object_reference(), created->object_reference()));

    auto label_kind = kestrion_core::objects::attributes::to_attribute_kind(Kind::Label);
    auto id_kind = kestrion_core::objects::attributes::to_attribute_kind(Kind::Id);
    // The template sets no Id. The read must still succeed, answer in the order asked and mark the
    // Id as missing.
    auto values = read_values(hsm[1], *created, {label_kind, id_kind});
    ASSERT_TRUE(values) << values.error().message();
    ASSERT_EQ(values->size(), 2u);
    EXPECT_EQ(
        (*values)[0],
        AttributeValue(kestrion_core::objects::attributes::Present{label("sim-certificate")}));
    EXPECT_EQ((*values)[1], AttributeValue(kestrion_core::objects::attributes::Missing{id_kind}));

    auto set = cert::set_attributes::create_request(*created, {label("renamed")}).value();
    ASSERT_TRUE(
        cert::set_attributes::process_response(extension(hsm[0], set.json)));
    auto all_request = cert::get_all_attribute_values::create_request(*created).value();
    auto all = cert::get_all_attribute_values::process_response(extension(hsm[1], all_request.json));
    ASSERT_TRUE(all);
    // The template's four attributes and no more: renaming replaced the label at its old index and
    // did not add a second one.
    ASSERT_EQ(all->size(), 4u);
    EXPECT_EQ((*all)[1],
              AttributeValue(kestrion_core::objects::attributes::Present{label("renamed")}));
    // The search must go by the current label, so the old name finds nothing.
    EXPECT_TRUE(find(hsm[0], {label("sim-certificate")}).certificates.empty());

    // The builder takes a certificate object of its own, so it gets a copy; created is still
    // needed for the second attempt and the last read.
    auto destroy = cert::destroy_object::create_request(created->clone_box()).value();
    ASSERT_TRUE(cert::destroy_object::process_response(extension(hsm[1], destroy.json)));
    auto twice = cert::destroy_object::create_request(created->clone_box()).value();
    auto gone =
        cert::destroy_object::process_response(extension(hsm[0], twice.json));
    ASSERT_FALSE(gone);
    auto read_gone = read_values(hsm[0], *created, {label_kind});
    ASSERT_FALSE(read_gone);
    // The two errors have different types, so their debug texts are compared.
    EXPECT_NE(gone.error().debug(), read_gone.error().debug());  // reasons 3 and 1
}

// Creates 25 certificates through both servers in turn and expects them in exactly two pages. They
// stay in the store, so another test must not search for the label "paged".
TEST_F(AdminCommands, CertificateSearchPagesAndAttributeErrors) {
    constexpr std::size_t count = 25;
    for (std::size_t i = 0; i < count; ++i) create(hsm[i % 2], certificate_template("paged"));
    auto first = find(hsm[0], {label("paged")});
    ASSERT_TRUE(first.next_token);
    // The token came from HSM 0's server and is used at HSM 1's, so a search may go on at another
    // server.
    auto second = find(hsm[1], {label("paged")}, first.next_token);
    EXPECT_FALSE(second.next_token);
    // The size of a page is left open; what counts is that the two pages add up to 25.
    EXPECT_EQ(first.certificates.size() + second.certificates.size(), count);

    // The same attribute twice is the server's duplicate-attribute error.
    auto duplicated = certificate_template("twice");
    // The second label has a different text, so what is refused is the repeated kind of attribute
    // and not an equal value.
    duplicated.push_back(label("again"));
    auto request = cert::create_object::create_request(std::move(duplicated)).value();
    auto refused =
        cert::create_object::process_response(extension(hsm[0], request.json));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), cert::create_object::Error::Variant::Attribute);
    EXPECT_NE(refused.error().message().find("Duplicate attribute"), std::string::npos)
        << refused.error().message();
    // A refused creation must not leave a half-made certificate behind.
    EXPECT_TRUE(find(hsm[1], {label("twice")}).certificates.empty());
}

// ------------------------------------------------------------------ masked users, random bytes

nlohmann::json ctl(const nlohmann::json& command) {
    // The command is put in single quotes for the shell, so it must not contain one itself. With
    // exceptions switched off, output that is not JSON gives a discarded value instead of a parse
    // error being thrown.
    return nlohmann::json::parse(shell(PrivateCluster::script + " ctl " +
                                       PrivateCluster::dir.string() + " '" + command.dump() + "'"),
                                 nullptr, false);
}

HsmRequest built(std::expected<HsmRequest, orvo_marshaling::common::HsmRequestFfiError> r) {
    if (!r) throw std::runtime_error("the builder refused the request");
    return std::move(*r);
}

// The vendor builders' requests, as the client sends them: a user extracted from one HSM is
// inserted into the other with its id forced, and random bytes come in the count asked for.
TEST_F(AdminCommands, MaskedUserAndRandomRequestsOfTheBuildersAreServed) {
    // The user is added to HSM 0 alone, so the first insertion on HSM 1 meets no user of that id.
    auto added = ctl({{"cmd", "add_user"},
                      {"hsm", 0},
                      {"name", "built_mask"},
                      {"type", 1},
                      {"password", "masked"}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
    // Held in 64 bits because the insert builder below takes the address of a 64-bit id.
    const std::uint64_t id = added["users"][0]["id"].get<std::uint32_t>();

    // from_vdr2_fn hands the lambda a capture object, and the vendor builder fills it with the
    // request. The request is then sent through the client's own channel like the others.
    HsmResponse extracted =
        send(hsm[0], built(HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* c) {
                 return orvo_api_sys::Vdr2ExtractMaskedObjectCommon(
                     handle(hsm[0]), 0x81, id, 1, nullptr, nullptr, c, 0, nullptr, nullptr, 1, 0);
             })));
    ASSERT_EQ(extracted.header.status, 0u);
    const auto& p = extracted.payload;
    // The answer opens with the 16-byte response header and a 4-byte length, so the bytes up to 19
    // must exist before the length is read.
    ASSERT_GE(p.size(), 20u);
    // The length is big-endian: 00 00 01 00 means 256 bytes, and the payload must then be 276
    // bytes long.
    const std::uint32_t length = (std::uint32_t{p[16]} << 24) | (std::uint32_t{p[17]} << 16) |
                                 (std::uint32_t{p[18]} << 8) | p[19];
    ASSERT_EQ(p.size(), 20u + length);
    const std::vector<std::uint8_t> blob(p.begin() + 20, p.end());

    // Insertion goes over the cryptographic channel, so it needs that channel's session handle and
    // not the management one that handle() returns.
    const std::uint32_t crypto = run(hsm[1]->get_hsm_cryptographic_session_handle()).value();
    // Sends the same insertion on every call and returns its status. It uses the variant without
    // retries: if a lost answer led to a second try, that try would find the user already there
    // and report the wrong status.
    auto insert = [&] {
        auto sent = run(hsm[1]->send_to_cryptographic_e2e_no_retry(
            built(HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* c) {
                return orvo_api_sys::Vdr2InsertMaskedObjectCommon(
                    crypto, 0x82, &id, blob.data(), static_cast<std::uint32_t>(blob.size()), 1, c);
            }))));
        if (!sent) throw std::runtime_error(sent.error().message());
        return sent->header.status;
    };
    EXPECT_EQ(insert(), 0u);
    // 0xA6 is wire::rc::user_exists: the id is forced, so the second insertion clashes with the
    // first and cannot create another user.
    EXPECT_EQ(insert(), 0xA6u) << "the user exists now";

    HsmResponse random =
        send(hsm[0], built(HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* c) {
                 return orvo_api_sys::GenerateFipsRandom(handle(hsm[0]), nullptr, 48, c);
             })));
    EXPECT_EQ(random.header.status, 0u);
    // The payload is the random bytes alone, without a response header in front, so its size
    // equals the count asked for.
    EXPECT_EQ(random.payload.size(), 48u);
}

// Key-cache messages of the client's builders arrive as built: the addition and tombstone are
// answered, the key-operation-done notice is not and is still recorded.
TEST_F(AdminCommands, KeyCacheMessagesOfTheBuildersArriveAsBuilt) {
    namespace cache = orvo_marshaling::key_mgmt::server_key_cache;
    // The test expects exactly two records at the end, so it relies on HSM 1 having recorded no
    // key-cache message before.
    auto adapter = std::dynamic_pointer_cast<HsmConnectionAdapter>(hsm[1]);
    ASSERT_TRUE(adapter);
    // All eight bytes differ, so a handle read in the wrong byte order cannot match by chance.
    const std::uint64_t key = 0x0A0B0C0D01020304;
    const std::uint32_t nodes[] = {21, 22};
    auto addition = cache::create_request_for_addition_with_mgmt_opcode(key, nodes, 2);
    ASSERT_TRUE(addition);
    auto answered = run(adapter->connection()->send_to_cryptographic_server(std::move(*addition)));
    ASSERT_TRUE(answered) << answered.error().message();
    // The addition is awaited before the notice is sent, which fixes the order of the two records
    // checked below.
    EXPECT_EQ(answered->header.status, 0u);
    ASSERT_TRUE(run(adapter->connection()->send_to_cryptographic_server_no_response(
        cache::create_request_for_key_op_done())));

    // The notice is sent without waiting: wait for the simulator to have it.
    nlohmann::json records;
    // Polls for up to 200 rounds with 10 ms between them, at least two seconds. An unset JSON
    // value has size 0, so the first round takes place; if the notice does not come, the size
    // check after the loop fails and prints what was there.
    for (int i = 0; i < 200 && records.size() < 2; ++i) {
        records = ctl({{"cmd", "key_cache"}, {"hsm", 1}})["records"];
        if (records.size() < 2) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(records.size(), 2u) << records.dump();
    // Type 4 is wire::msg::key_cache_addition. The fields that follow are the simulator's reading
    // of the client's bytes, so they check the layout from the other side.
    EXPECT_EQ(records[0]["msg_type"], 4);
    EXPECT_EQ(records[0]["opcode"], 0x45);
    EXPECT_EQ(records[0]["link"], "cryptographic");
    EXPECT_EQ(records[0]["key_handle"].get<std::uint64_t>(), key);
    // The node ids passed in, in the same order; they are those of the two HSMs.
    EXPECT_EQ(records[0]["nodes"], nlohmann::json::array({21, 22}));
    EXPECT_EQ(records[0]["cache_operation"], 1);
    // Type 19 is wire::msg::key_op_done. It went unanswered and consists of the header alone,
    // hence the empty payload.
    EXPECT_EQ(records[1]["msg_type"], 19);
    EXPECT_EQ(records[1]["payload"], "");
}

}  // namespace

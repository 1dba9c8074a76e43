// The composite session over in-process HSM doubles: login through a credential source, the
// session's own capabilities, and the answer of the families that are not built yet.
#include <provider_orvo/session/core_session.hpp>

#include <kestrion_core/session.hpp>

#include <gtest/gtest.h>

#include "session_fakes.hpp"

namespace provider_orvo::session {
namespace {

using namespace provider_orvo::session::fakes;
namespace ks = kestrion_core::session;
using kestrion_core::authentication_strategy::AuthenticationMechanismConversionError;
using kestrion_core::authentication_strategy::AuthenticationStrategy;

class FixedStrategy final : public AuthenticationStrategy {
  public:
    FixedStrategy(Role role, std::optional<std::string> name, std::optional<std::string> password,
                  bool fail = false)
        : role_(role), name_(std::move(name)), password_(std::move(password)), fail_(fail) {}
    kestrion_core::Pending<kestrion_core::user_pin::UserPin, AuthenticationMechanismConversionError>
    to_user_pin() override {
        co_return kestrion_core::user_pin::UserPin{};
    }
    kestrion_core::Pending<kestrion_core::user_credential::UserCredential,
                           AuthenticationMechanismConversionError>
    to_user_credential() override {
        if (fail_) {
            co_return std::unexpected(AuthenticationMechanismConversionError(
                AuthenticationMechanismConversionError::Variant::InternalError,
                kestrion_core::CommonProviderError(
                    kestrion_core::CommonProviderError::Variant::FunctionFailed)));
        }
        kestrion_core::user_credential::UserCredential credential;
        credential.role = role_;
        credential.username = name_;
        if (password_) credential.password = SecretString(*password_);
        co_return credential;
    }

  private:
    Role role_;
    std::optional<std::string> name_;
    std::optional<std::string> password_;
    bool fail_;
};

std::shared_ptr<AuthenticationStrategy> strategy(Role role, std::string name,
                                                 std::string password) {
    return std::make_shared<FixedStrategy>(role, std::move(name), std::move(password));
}

struct Fixture {
    std::shared_ptr<FakeCluster> cluster = cluster_of(3);
    std::shared_ptr<ks::Session> session =
        make_core_session(RirazuSession::open(cluster, SessionType::ReadWrite));
    int requests() const {
        int total = 0;
        for (const auto& hsm : cluster->hsms)
            for (const auto& [opcode, count] : hsm->seen) total += count;
        return total;
    }
};

TEST(CoreSession, LoginFromTheCredentialSource) {
    Fixture f;
    f.cluster->hsms[1]->login_failures_left = 2;
    // One refusal out of three: the plain login succeeds, the any-error form reports it.
    EXPECT_TRUE(run(f.session->login(strategy(Role::crypto_user(), "Alice", "pw"))));
    EXPECT_EQ(f.cluster->hsms[1]->state, "FailedAuthentication");
    auto any = run(f.session->login_get_any_error(strategy(Role::crypto_user(), "alice", "pw")));
    ASSERT_FALSE(any);
    EXPECT_EQ(any.error().variant(), LoginError::Variant::IncorrectAuthenticationCredentials);
    EXPECT_EQ(run(f.session->last_logged_in_username()), std::optional<std::string>("alice"));
    EXPECT_EQ(run(f.session->last_logged_in_role()), std::optional<Role>(Role::crypto_user()));

    struct Case {
        std::shared_ptr<AuthenticationStrategy> source;
        LoginError::Variant expected;
    };
    const Case refused[] = {
        {std::make_shared<FixedStrategy>(Role::crypto_user(), "alice", "pw", true),
         LoginError::Variant::AuthenticationCredentialRetrievalFailure},
        {strategy(Role::internal("APPLIANCE_USER"), "alice", "pw"),
         LoginError::Variant::InvalidRole},
        {strategy(Role::crypto_user(), std::string(32, 'a'), "pw"),
         LoginError::Variant::IncorrectAuthenticationCredentials},
    };
    const int before = f.requests();
    for (const auto& c : refused) {
        auto result = run(f.session->login(c.source));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().variant(), c.expected) << result.error().debug();
    }
    EXPECT_EQ(f.requests(), before);  // refused before any HSM is asked

    EXPECT_TRUE(run(f.session->logout()));
    EXPECT_EQ(run(f.session->last_logged_in_username()), std::nullopt);
}

TEST(CoreSession, InformationTypeAndClose) {
    Fixture f;
    EXPECT_EQ(f.session->session_type(), ks::SessionType::ReadWrite);
    EXPECT_TRUE(f.session->debug().starts_with("ReadWrite"));
    ASSERT_TRUE(run(f.session->login(strategy(Role::crypto_user(), "alice", "pw"))));
    auto info = run(f.session->get_session_info());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->session_handle, 258u);
    EXPECT_EQ(info->username, std::optional<std::string>("alice"));
    EXPECT_EQ(info->role, std::optional<Role>(Role::crypto_user()));
    EXPECT_TRUE(run(f.session->close_session()));

    // A read-only session with an administrator logged in has no session state.
    auto read_only = make_core_session(RirazuSession::open(f.cluster, SessionType::ReadOnly));
    EXPECT_EQ(read_only->session_type(), ks::SessionType::ReadOnly);
    ASSERT_TRUE(run(read_only->login(strategy(Role::admin(), "admin", "pw"))));
    auto refused = run(read_only->get_session_info());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "A crypto officer is logged in on a read-only session");

    // Gone cluster: the device is reported lost.
    f.cluster.reset();
    read_only.reset();
    auto lost = run(f.session->get_session_info());
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(),
              "Communication with the device was lost during the execution of the function.");
}

TEST(CoreSession, CallerMayDropTheSessionOnceTheCallHasStarted) {
    Fixture f;
    auto pending = f.session->login(strategy(Role::crypto_user(), "alice", "pw"));
    std::weak_ptr<ks::Session> weak = f.session;
    f.session.reset();
    EXPECT_FALSE(weak.expired());  // the pending login holds it
    EXPECT_TRUE(run(std::move(pending)));
    EXPECT_TRUE(weak.expired());
}

TEST(CoreSession, UnbuiltFamiliesAnswerNotImplementedAndSendNothing) {
    Fixture f;
    ASSERT_TRUE(run(f.session->login(strategy(Role::crypto_user(), "alice", "pw"))));
    const int before = f.requests();
    EXPECT_EQ(run(f.session->aes_cbc_encrypt(nullptr, {})).error().message(),
              "The following operation is not implemented: aes_cbc_encrypt.");
    EXPECT_EQ(run(f.session->get_keys_info({})).error().message(),
              "Get Key Info is not implemented");
    EXPECT_EQ(run(f.session->approve_quorum_token({})).error().message(),
              "Approve token is not implemented");
    EXPECT_EQ(f.session->create_find_keys_builder().error().message(),
              "The following operation is not implemented: create_find_keys_builder.");
    EXPECT_FALSE(run(f.session->get_reference_file(nullptr, {})));
    auto builder = f.session->create_aes_key_builder(std::nullopt);
    ASSERT_NE(builder, nullptr);
    EXPECT_EQ(run(builder->generate()).error().message(),
              "The following operation is not implemented: create_aes_key_builder.");
    EXPECT_EQ(f.requests(), before);
}

TEST(CoreSession, UserManagementChecksBeforeAnyHsmIsAsked) {
    Fixture f;
    ASSERT_TRUE(run(f.session->login(strategy(Role::admin(), "admin", "pw"))));
    const int before = f.requests();
    using MV = ModifyUserError::Variant;
    struct Case {
        std::string password;
        ks::quorum::OptionalApproval approval;
        std::optional<kestrion_core::authentication_strategy::mfa::MfaUserUpdate> mfa;
        bool confirm;
        MV expected;
    };
    const Case cases[] = {
        {"", std::nullopt, std::nullopt, false, MV::Credentials},
        {"new", std::nullopt, kestrion_core::authentication_strategy::mfa::MfaUnchanged{}, false,
         MV::QuorumChange},
        {"new", ks::quorum::QuorumApproval{}, std::nullopt, false, MV::Approval},
    };
    for (const auto& c : cases) {
        auto result = run(f.session->modify_user(
            "bob", SecretString(c.password), Role::crypto_user(), c.approval, c.mfa, c.confirm));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().variant(), c.expected) << result.error().debug();
    }
    auto internal = run(f.session->create_user("bob", SecretString("pw"),
                                               Role::internal("APPLIANCE_USER"), std::nullopt));
    ASSERT_FALSE(internal);
    EXPECT_EQ(internal.error().variant(), CreateUserError::Variant::Credentials);
    // No initial administrator password configured: activation refuses before listing.
    auto activation = run(f.session->activate_cluster(SecretString("new-password")));
    ASSERT_FALSE(activation);
    EXPECT_EQ(f.requests(), before);
}

TEST(CoreSession, ListedUsersKeepTheHsmsAgreement) {
    Fixture f;
    f.cluster->hsms[0]->set_users({{1, 2, "admin"}, {2, 1, "alice", 1u << 30}});
    f.cluster->hsms[1]->set_users({{1, 2, "admin"}, {2, 1, "alice"}});
    f.cluster->hsms[2]->set_users({{1, 2, "admin"}});
    auto users = run(f.session->list_users());
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 2u);
    for (const auto& user : *users) {
        if (user.username == "admin") {
            EXPECT_EQ(user.role, std::optional<Role>(Role::admin()));
            EXPECT_FALSE(user.missing_on_some_hsms);
            EXPECT_EQ(user.mfa_enabled, ks::user_management::Agreement::False);
        } else {
            EXPECT_EQ(user.username, "alice");
            EXPECT_TRUE(user.missing_on_some_hsms);
            EXPECT_EQ(user.mfa_enabled, ks::user_management::Agreement::Differs);
        }
    }
}

}  // namespace
}  // namespace provider_orvo::session

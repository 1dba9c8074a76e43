// The composite session over in-process HSM doubles: login through a credential source, the
// session's own capabilities, and the answer of the families that are not built yet.
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/digest.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_sdk_common/event_loop.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "session_fakes.hpp"

namespace provider_orvo::session {
namespace {

using namespace provider_orvo::session::fakes;
namespace ks = kestrion_core::session;
using kestrion_core::authentication_strategy::AuthenticationMechanismConversionError;
using kestrion_core::authentication_strategy::AuthenticationStrategy;

// Credential source that answers from its constructor arguments. With fail_ set,
// to_user_credential returns an InternalError conversion error instead, which lets a test drive
// login into its retrieval-failure branch without a real source.
class FixedStrategy final : public AuthenticationStrategy {
  public:
    FixedStrategy(Role role, std::optional<std::string> name, std::optional<std::string> password,
                  bool fail = false)
        : role_(role), name_(std::move(name)), password_(std::move(password)), fail_(fail) {}
    kestrion_core::Pending<kestrion_core::user_pin::UserPin, AuthenticationMechanismConversionError>
    to_user_pin() override {
        // Succeeds even when fail_ is set. The failing case in LoginFromTheCredentialSource
        // therefore also shows that login reads the user credential, not the PIN.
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
        // An absent password leaves the field as default-constructed, which is not the same as
        // passing an empty secret.
        if (password_) credential.password = SecretString(*password_);
        co_return credential;
    }

  private:
    Role role_;
    std::optional<std::string> name_;
    std::optional<std::string> password_;
    bool fail_;
};

// Shorthand for a source that works. It leaves fail at false, so a test that needs the failing
// source has to build FixedStrategy itself.
std::shared_ptr<AuthenticationStrategy> strategy(Role role, std::string name,
                                                 std::string password) {
    return std::make_shared<FixedStrategy>(role, std::move(name), std::move(password));
}

// A three-HSM cluster with a read-write session over it. Members are initialised in declaration
// order, so cluster has to stay above session, whose initialiser uses it.
struct Fixture {
    std::shared_ptr<FakeCluster> cluster = cluster_of(3);
    std::shared_ptr<ks::Session> session =
        make_core_session(RirazuSession::open(cluster, SessionType::ReadWrite));
    // Sums the per-opcode counters of every HSM. Tests take the total before and after a group of
    // calls; an unchanged total proves that the group was refused locally.
    int requests() const {
        int total = 0;
        for (const auto& hsm : cluster->hsms)
            for (const auto& [opcode, count] : hsm->seen) total += count;
        return total;
    }
};

TEST(CoreSession, LoginFromTheCredentialSource) {
    Fixture f;
    // Two refusals, one for each of the two logins that follow, so HSM 1 turns down both while the
    // other two HSMs accept.
    f.cluster->hsms[1]->login_failures_left = 2;
    // One refusal out of three: the plain login succeeds, the any-error form reports it.
    EXPECT_TRUE(run(f.session->login(strategy(Role::crypto_user(), "Alice", "pw"))));
    EXPECT_EQ(f.cluster->hsms[1]->state, "FailedAuthentication");
    auto any = run(f.session->login_get_any_error(strategy(Role::crypto_user(), "alice", "pw")));
    ASSERT_FALSE(any);
    EXPECT_EQ(any.error().variant(), LoginError::Variant::IncorrectAuthenticationCredentials);
    // The user is still recorded although the call above returned an error: reporting one HSM's
    // refusal does not undo the login. The name is expected in lower case, while the first login
    // spelled it "Alice".
    EXPECT_EQ(run(f.session->last_logged_in_username()), std::optional<std::string>("alice"));
    EXPECT_EQ(run(f.session->last_logged_in_role()), std::optional<Role>(Role::crypto_user()));

    struct Case {
        std::shared_ptr<AuthenticationStrategy> source;
        LoginError::Variant expected;
    };
    // Each row spoils one input: a source that fails, a role that cannot log in here, and a
    // 32-character name. The long name yields the same variant as a refusal by an HSM, so the
    // variant alone does not tell the two apart; the unchanged request count does.
    const Case refused[] = {
        {std::make_shared<FixedStrategy>(Role::crypto_user(), "alice", "pw", true),
         LoginError::Variant::AuthenticationCredentialRetrievalFailure},
        {strategy(Role::internal("APPLIANCE_USER"), "alice", "pw"),
         LoginError::Variant::InvalidRole},
        {strategy(Role::crypto_user(), std::string(32, 'a'), "pw"),
         LoginError::Variant::IncorrectAuthenticationCredentials},
    };
    // The earlier logins have already sent requests, so the check below compares against this
    // count and not against zero.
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
    // Closing does not end the use of the object: f.session is called once more below, after the
    // cluster has gone.
    EXPECT_TRUE(run(f.session->close_session()));

    // A read-only session with an administrator logged in has no session state.
    auto read_only = make_core_session(RirazuSession::open(f.cluster, SessionType::ReadOnly));
    EXPECT_EQ(read_only->session_type(), ks::SessionType::ReadOnly);
    // The login itself is accepted. The combination of role and session type is refused later,
    // when the session information is asked for.
    ASSERT_TRUE(run(read_only->login(strategy(Role::admin(), "admin", "pw"))));
    auto refused = run(read_only->get_session_info());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "A crypto officer is logged in on a read-only session");

    // Gone cluster: the device is reported lost.
    f.cluster.reset();
    // f.session is still held here, so the lost-device answer below depends on that session not
    // keeping the cluster alive.
    read_only.reset();
    auto lost = run(f.session->get_session_info());
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(),
              "Communication with the device was lost during the execution of the function.");
}

TEST(CoreSession, CallerMayDropTheSessionOnceTheCallHasStarted) {
    Fixture f;
    // A Boost awaitable does not run its body until it is awaited. At this point login has only
    // been called, so whatever keeps the session alive must already be stored in the returned
    // object.
    auto pending = f.session->login(strategy(Role::crypto_user(), "alice", "pw"));
    // Watches the session without owning it, so the two expired() checks see just the references
    // held elsewhere.
    std::weak_ptr<ks::Session> weak = f.session;
    f.session.reset();
    EXPECT_FALSE(weak.expired());  // the pending login holds it
    EXPECT_TRUE(run(std::move(pending)));
    // The awaitable was moved into run and is finished and destroyed by now. A session still alive
    // here would mean that the login left a reference behind.
    EXPECT_TRUE(weak.expired());
}

TEST(CoreSession, CallerFaultsAreRefusedBeforeAnythingIsSent) {
    Fixture f;
    // Logging in first rules out a "not logged in" refusal, so each error below comes from the bad
    // argument itself.
    ASSERT_TRUE(run(f.session->login(strategy(Role::crypto_user(), "alice", "pw"))));
    const int before = f.requests();
    // Built, but a key object that is not an HSM key is refused before anything is sent.
    const std::string raw_sign = run([&]() -> boost::asio::awaitable<std::string> {
        // The coroutine reaches f through the closure, which is a temporary. That holds because
        // run finishes within the same full expression; storing the awaitable and running it later
        // would leave it with a dangling closure.
        auto opened = co_await f.session->rsa_no_padding_sign(nullptr);
        // An unexpected success becomes an empty string, which then fails the comparison below.
        co_return opened ? std::string() : opened.error().message();
    }());
    EXPECT_EQ(raw_sign, "Key type is not supported by this provider");
    // Built, but an IV of the wrong size is refused before anything is sent.
    EXPECT_EQ(run(f.session->aes_cbc_encrypt(nullptr, {})).error().variant(),
              ks::aes_cbc::OperationError::Variant::InvalidIv);
    // Built, but a key object that is not an HSM key is refused before anything is sent.
    EXPECT_EQ(run(f.session->persist_key(nullptr)).error().message(),
              "Key type is not supported by this provider");
    // An approval without token records is refused before anything is sent.
    EXPECT_EQ(run(f.session->approve_quorum_token({})).error().variant(),
              ks::quorum::ApproveQuorumTokenError::Variant::BadTokenDataSize);
    EXPECT_FALSE(run(f.session->get_reference_file(nullptr, {})));
    EXPECT_EQ(f.requests(), before);
}

TEST(CoreSession, UserManagementChecksBeforeAnyHsmIsAsked) {
    Fixture f;
    ASSERT_TRUE(run(f.session->login(strategy(Role::admin(), "admin", "pw"))));
    const int before = f.requests();
    using MV = ModifyUserError::Variant;
    // One modify_user call: the fields follow the order of the arguments that vary, and expected
    // is the variant it must be refused with.
    struct Case {
        std::string password;
        ks::quorum::OptionalApproval approval;
        std::optional<kestrion_core::authentication_strategy::mfa::MfaUserUpdate> mfa;
        bool confirm;
        MV expected;
    };
    // Each row is stopped by a different check: an empty password, an MFA update that is present
    // but says "unchanged", and an approval that is present but default-constructed. For the last
    // two, a present but empty value is not treated like std::nullopt.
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
    // An internal role is refused with the same Credentials variant that modify_user gives for an
    // empty password.
    auto internal = run(f.session->create_user("bob", SecretString("pw"),
                                               Role::internal("APPLIANCE_USER"), std::nullopt));
    ASSERT_FALSE(internal);
    EXPECT_EQ(internal.error().variant(), CreateUserError::Variant::Credentials);
    // No initial administrator password configured: activation refuses before listing.
    auto activation = run(f.session->activate_cluster(SecretString("new-password")));
    ASSERT_FALSE(activation);
    // One check covers all five calls above: three modify_user, one create_user and one
    // activate_cluster.
    EXPECT_EQ(f.requests(), before);
}

TEST(CoreSession, ListedUsersKeepTheHsmsAgreement) {
    Fixture f;
    // The three HSMs disagree about alice: HSM 0 has her with the MFA flag (1u << 30), HSM 1 has
    // her without it, and HSM 2 does not have her. That gives Differs for MFA and sets
    // missing_on_some_hsms. The admin entry is identical everywhere.
    f.cluster->hsms[0]->set_users({{1, 2, "admin"}, {2, 1, "alice", 1u << 30}});
    f.cluster->hsms[1]->set_users({{1, 2, "admin"}, {2, 1, "alice"}});
    f.cluster->hsms[2]->set_users({{1, 2, "admin"}});
    auto users = run(f.session->list_users());
    ASSERT_TRUE(users);
    // Five entries (2 + 2 + 1) merge into two users, one per name.
    ASSERT_EQ(users->size(), 2u);
    // Users are told apart by name, so the test does not depend on the order of the list.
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

// ---------------------------------------------------------------- multi-factor signing

namespace mfa = kestrion_core::authentication_strategy::mfa;

// Signs every digest with 256 bytes, except the one at `short_index`, whose signature is a byte
// short; counts its calls.
mfa::MfaStrategy signer(int& calls, std::optional<std::size_t> short_index = std::nullopt,
                        std::string public_key_pem = {}) {
    // calls is captured by reference, so the counter must outlive the strategy. The coroutine
    // reads its captures through the lambda object, which must also stay alive until the returned
    // awaitable has finished.
    return [&calls, short_index, public_key_pem](mfa::UnsignedTokenData data)
               -> kestrion_core::Pending<mfa::UserUpdateData, mfa::TokenSignError> {
        ++calls;
        mfa::UserUpdateData out;
        out.public_key_pem = public_key_pem;
        for (std::size_t i = 0; i < data.tokens.size(); ++i) {
            // EXPECT and not ASSERT: a fatal assertion expands to a plain return, which a
            // coroutine may not contain.
            EXPECT_EQ(data.tokens[i].token.size(), 32u);
            // An empty short_index compares unequal to every i, so all signatures get 256 bytes.
            // With short_index 1, the second token's signature gets 255. The parentheses in
            // Bytes(count, value) matter, since braces would build a two-element list.
            out.signed_tokens.push_back(
                {data.tokens[i].token, Bytes(short_index == i ? 255 : 256, 0x5A)});
        }
        co_return out;
    };
}

// A strategy that gives up without signing, used to show that the error reaches the caller as
// LoginError::Variant::Mfa.
mfa::MfaStrategy failing_signer() {
    return [](mfa::UnsignedTokenData)
               -> kestrion_core::Pending<mfa::UserUpdateData, mfa::TokenSignError> {
        co_return std::unexpected(
            mfa::TokenSignError(mfa::TokenSignError::Variant::PemRetrieval,
                                kestrion_core::CommonProviderError(
                                    kestrion_core::CommonProviderError::Variant::FunctionFailed)));
    };
}

TEST(CoreSession, MfaLoginSignsEveryHsmsCiphertextDigest) {
    Fixture f;
    int calls = 0;
    // HSM 1's signature is unusable: it alone fails, with the missing-token error.
    ASSERT_TRUE(run(
        f.session->login_with_mfa(strategy(Role::crypto_user(), "alice", "pw"), signer(calls, 1))));
    // The strategy is asked once for the whole cluster and receives the digests as one batch, not
    // once per HSM.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(f.cluster->hsms[0]->seen[kLogin], 1);
    // The short signature is caught locally: HSM 1 gets no login request, yet its state is still
    // marked as failed. The other HSMs carry the login, which is why the plain form succeeds.
    EXPECT_EQ(f.cluster->hsms[1]->seen[kLogin], 0);
    EXPECT_EQ(f.cluster->hsms[1]->state, "FailedAuthentication");
    auto any = run(f.session->login_with_mfa_get_any_error(
        strategy(Role::crypto_user(), "alice", "pw"), signer(calls, 2)));
    ASSERT_FALSE(any);
    EXPECT_EQ(any.error().variant(), LoginError::Variant::Mfa);
    EXPECT_EQ(any.error().message(), "One or more required tokens missing from signed token file");

    // A failing signer ends the login before any HSM is asked.
    Fixture g;
    auto refused = run(
        g.session->login_with_mfa(strategy(Role::crypto_user(), "alice", "pw"), failing_signer()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), LoginError::Variant::Mfa);
    // g is a fresh fixture with no earlier login, so the count can be compared with zero directly.
    EXPECT_EQ(g.requests(), 0);
    EXPECT_EQ(run(g.session->last_logged_in_username()), std::nullopt);
}

// Makes a real RSA key because registration decodes the PEM text. Any OpenSSL failure gives an
// empty string, which the caller must check for.
std::string rsa_public_key_pem() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return {};
    // Will point into the BIO's own buffer, which is not NUL-terminated. The text is therefore
    // copied by length, before bio is freed on return.
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

TEST(CoreSession, MfaRegistrationSendsTheKeyAndSignatureToEveryHsm) {
    Fixture f;
    for (auto& hsm : f.cluster->hsms) hsm->set_users({{1, 2, "admin"}, {2, 1, "bob", 1u << 30}});
    ASSERT_TRUE(run(f.session->login(strategy(Role::admin(), "admin", "pw"))));
    const std::string pem = rsa_public_key_pem();
    ASSERT_FALSE(pem.empty());
    int calls = 0;
    // bob has MFA enabled: a plain change is refused, the registration is the way out.
    auto plain = run(f.session->modify_user("bob", SecretString("new-pw"), Role::crypto_user(),
                                            std::nullopt, std::nullopt, true));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().variant(), ModifyUserError::Variant::MfaEnabled);
    for (auto& hsm : f.cluster->hsms) hsm->rewind();

    struct Case {
        std::optional<std::size_t> short_index;
        std::string pem;
        // Null marks the row that must succeed; otherwise this is the exact error message.
        const char* refusal;
    };
    // One short signature rejects the whole registration, whereas in an MFA login it costs just
    // the HSM concerned. The second row has good signatures but an undecodable key, and the third
    // has both right.
    const Case cases[] = {
        {1, pem, "Invalid signature length: 255. Expected: 256"},
        {std::nullopt, "not a key", "Failed to decode the PEM formatted RSA public key"},
        {std::nullopt, pem, nullptr},
    };
    for (const auto& c : cases) {
        for (auto& hsm : f.cluster->hsms) hsm->rewind();
        auto result = run(f.session->modify_user(
            "bob", SecretString("new-pw"), Role::crypto_user(), std::nullopt,
            mfa::MfaUserUpdate(mfa::MfaRegister{signer(calls, c.short_index, c.pem)}), true));
        if (c.refusal) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.refusal);
        } else {
            EXPECT_TRUE(result) << result.error().message();
        }
    }
    // One call per row, including the refused ones: signature length and key can be checked only
    // after the strategy has answered. The plain change above involved no signer.
    EXPECT_EQ(calls, 3);
    // Only the last case reached the HSMs, once each.
    for (auto& hsm : f.cluster->hsms) EXPECT_EQ(hsm->seen[kChange], 1);
}

// ---------------------------------------------------------------- digest streams

// The digest task is a child task on the runtime, so these tests run through the blocking bridge.
class CoreSessionDigest : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test blocks on a runtime
    // that did not start.
    void SetUp() override { ASSERT_TRUE(kestrion_sdk_common::event_loop::initialize_runtime()); }
    void TearDown() override { kestrion_sdk_common::event_loop::finalize_runtime(); }
    template <class T>
    static T on_runtime(boost::asio::awaitable<T> op) {
        // Needs the runtime started by SetUp, so it can be called from test bodies but not from
        // the constructor or from member initialisers.
        return *kestrion_sdk_common::event_loop::block_on(std::move(op));
    }
    // Constructed before SetUp and destroyed after TearDown, so the cluster and session exist
    // without a runtime at both ends.
    Fixture f;
};

// One operation on a holder: `chunks` fed, then the final; the outcome of every step in order.
boost::asio::awaitable<std::vector<std::string>> digest_steps(
    std::shared_ptr<ks::Session> session, std::vector<std::string> chunks, bool start,
    ks::digest::DigestMechanism mechanism = ks::digest::DigestMechanism::DigestSha384,
    std::size_t length = 48) {
    using namespace provider_orvo::session::digest;
    auto holder = std::make_shared<DigestStreamHolder>();
    std::vector<std::string> out;
    // With start false the holder stays empty, and the steps below exercise the answer for streams
    // that were not set up.
    if (start) {
        auto streams = co_await session->create_digest(mechanism);
        // A refused create_digest ends the run with its message as the sole entry. Otherwise the
        // result has one entry per chunk plus two for the finals.
        if (!streams) co_return std::vector<std::string>{streams.error().message()};
        holder->streams.emplace(std::move(*streams));
        // Asked before the first chunk; the digest checked afterwards shows that the question does
        // not disturb the stream.
        EXPECT_EQ(*co_await holder->streams->get_expected_output_length(10, true), length);
    }
    for (const auto& chunk : chunks) {
        auto done = co_await do_digest_update_operation(holder, Bytes(chunk.begin(), chunk.end()));
        out.push_back(done ? "ok" : done.error().message());
    }
    auto digest = co_await do_digest_final_operation(holder);
    out.push_back(digest ? hex(*digest) : digest.error().message());
    // The second final shows that the first one used the streams up, so a holder serves one
    // digest.
    auto after = co_await do_digest_final_operation(holder);
    out.push_back(after ? "digest" : after.error().message());
    co_return out;
}

// Computes the reference digest in one OpenSSL call, independently of the session's chunked path.
// The buffer starts at the largest digest size and is cut to the length OpenSSL reports, for
// example 48 bytes for SHA-384.
std::string evp_hex(const EVP_MD* md, std::string_view message) {
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &length, md, nullptr);
    digest.resize(length);
    return hex(digest);
}

// Expected both for a holder that was not started and for one whose digest has already been taken.
const std::string spent = "Digest streams are not initialized for use";

TEST_F(CoreSessionDigest, StreamsAcknowledgeChunksAndEndWithTheDigest) {
    const std::string not_logged_in =
        "The desired action cannot be performed because the appropriate user (or an appropriate "
        "user) is not logged in.";
    // Runs before the login on purpose: create_digest itself is refused, so the list holds one
    // message and no steps.
    EXPECT_EQ(on_runtime(digest_steps(f.session, {}, true)),
              std::vector<std::string>{not_logged_in});
    ASSERT_TRUE(on_runtime(f.session->login(strategy(Role::crypto_user(), "alice", "pw"))));

    // The empty middle chunk is acknowledged like the others and adds nothing to the hash: three
    // "ok", the digest of "abcdefgh", then the spent message.
    EXPECT_EQ(
        on_runtime(digest_steps(f.session, {"abc", "", "defgh"}, true)),
        (std::vector<std::string>{"ok", "ok", "ok", evp_hex(EVP_sha384(), "abcdefgh"), spent}));
    // Without updates the final still succeeds and returns the digest of the empty message.
    EXPECT_EQ(on_runtime(digest_steps(f.session, {}, true)),
              (std::vector<std::string>{evp_hex(EVP_sha384(), ""), spent}));
    // One update and two finals on an empty holder give the same message three times.
    EXPECT_EQ(on_runtime(digest_steps(f.session, {"abc"}, false)),
              (std::vector<std::string>{spent, spent, spent}));
    // A mechanism value from outside the enumeration is not refused: it hashes with SHA-1.
    EXPECT_EQ(on_runtime(digest_steps(f.session, {"abc"}, true,
                                      static_cast<ks::digest::DigestMechanism>(9), 20)),
              (std::vector<std::string>{"ok", evp_hex(EVP_sha1(), "abc"), spent}));
}

// The caller stops taking replies: the task cannot deliver, ends, and the caller's next steps see
// the closed streams.
boost::asio::awaitable<std::vector<std::string>> steps_after_closing_output(
    std::shared_ptr<ks::Session> session, bool update_first) {
    using namespace provider_orvo::session::digest;
    auto holder = std::make_shared<DigestStreamHolder>();
    // The result is dereferenced directly, so the session must already be logged in; the test
    // asserts that first.
    holder->streams.emplace(
        *co_await session->create_digest(ks::digest::DigestMechanism::DigestSha256));
    // Closed before anything is sent, so the task's first attempt to reply already fails.
    holder->streams->output.close();
    std::vector<std::string> out;
    if (update_first) {
        auto first = co_await do_digest_update_operation(holder, Bytes(2, 1));
        out.push_back(first ? "ok" : first.error().message());
        // Without this wait the second update could run while the task still held its input, and
        // its outcome would depend on timing.
        co_await holder->streams->input.closed();  // the task has let go of its input
        auto second = co_await do_digest_update_operation(holder, Bytes(1, 3));
        out.push_back(second ? "ok" : second.error().message());
    }
    auto digest = co_await do_digest_final_operation(holder);
    out.push_back(digest ? hex(*digest) : digest.error().message());
    co_return out;
}

TEST_F(CoreSessionDigest, ClosedOutputEndsTheTaskAndFailsTheCallersSteps) {
    ASSERT_TRUE(on_runtime(f.session->login(strategy(Role::crypto_user(), "alice", "pw"))));
    // The "input" message answers a reply or digest that does not arrive, the "output" message a
    // chunk that can no longer be handed over. The wording is thus the reverse of the holder's own
    // input and output members.
    const std::string input_dropped = "Digest input stream is unexpectedly dropped";
    const std::string output_dropped = "Digest output stream is unexpectedly dropped";
    // No reply arrives for the update; the task is gone before the second update and the final.
    EXPECT_EQ(on_runtime(steps_after_closing_output(f.session, true)),
              (std::vector<std::string>{input_dropped, output_dropped, input_dropped}));
    // The final digest cannot be delivered either.
    EXPECT_EQ(on_runtime(steps_after_closing_output(f.session, false)),
              std::vector<std::string>{input_dropped});
}

// Calls register_public_key on a single HSM with no session, so the length checks and the HSM's
// own refusal can be seen separately.
TEST(CoreSession, QuorumKeyRegistrationOnOneHsm) {
    Fixture f;
    auto hsm = f.cluster->hsms[0];
    const auto bob = *orvo_api_sys::Username::try_from("bob");
    const orvo_marshaling::user::PublicKey key{Bytes(256, 0xC1), {1, 0, 1}};
    struct Case {
        std::size_t token_length;
        Bytes modulus;
        // Status the HSM double is told to answer with. Zero means success; 206 makes it refuse a
        // request that was really sent.
        std::uint32_t status;
        const char* refusal;
    };
    // The rows pin the token limits: 0 and 246 bytes are refused, 245 is accepted. The modulus
    // must be exactly 256 bytes, so 255 fails.
    const Case cases[] = {
        {0, key.modulus, 0, "Invalid password length"},
        {246, key.modulus, 0, "Invalid password length"},
        {32, Bytes(255, 0xC1), 0,
         "Invalid public key modulus length: 255 bytes. Required length: 256 bytes."},
        {32, key.modulus, 206, "Specified user does not exist"},
        {245, key.modulus, 0, nullptr},
    };
    int sent = 0;
    for (const auto& c : cases) {
        // Set on every pass, zero included, so the 206 of the fourth row does not carry over into
        // the fifth.
        hsm->status[kChange] = c.status;
        auto result = run(register_public_key(hsm, bob, 1, Bytes(c.token_length, 7),
                                              {c.modulus, key.exponent}, {}));
        if (c.refusal) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.refusal);
        } else {
            EXPECT_TRUE(result) << result.error().message();
        }
        // Counts the rows that reach the HSM: the one it refuses with 206 and the one that
        // succeeds, so sent ends at 2.
        if (c.status != 0 || !c.refusal) ++sent;
    }
    EXPECT_EQ(hsm->seen[kChange], sent);  // build failures send nothing
}

}  // namespace
}  // namespace provider_orvo::session

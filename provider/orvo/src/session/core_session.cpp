// The composite session interface over RirazuSession. Every override that does real work hands
// a strong reference to itself into a static coroutine, so a caller may drop the session as soon
// as the call has started. Capabilities of families not built yet answer with their own "not
// implemented" error, from one macro, here only (this is the one translation unit that sees the
// whole interface).
#include <provider_orvo/session/aes/aes_contexts.hpp>
#include <provider_orvo/session/aes/aes_streams.hpp>
#include <provider_orvo/session/attributes.hpp>
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/derive/derive_key.hpp>
#include <provider_orvo/session/des3/des3_contexts.hpp>
#include <provider_orvo/session/digest.hpp>
#include <provider_orvo/session/ec/ec_signatures.hpp>
#include <provider_orvo/session/key_export/key_export.hpp>
#include <provider_orvo/session/key_management/ec_point_multiplication.hpp>
#include <provider_orvo/session/key_management/key_creation.hpp>
#include <provider_orvo/session/key_management/key_lookup.hpp>
#include <provider_orvo/session/key_management/key_reference.hpp>
#include <provider_orvo/session/key_management/key_utility.hpp>
#include <provider_orvo/session/key_management/masked_key.hpp>
#include <provider_orvo/session/mac/mac_streams.hpp>
#include <provider_orvo/session/masked_user.hpp>
#include <provider_orvo/session/mldsa/mldsa_signatures.hpp>
#include <provider_orvo/session/mtls/mtls.hpp>
#include <provider_orvo/session/object_services.hpp>
#include <provider_orvo/session/policy/policy.hpp>
#include <provider_orvo/session/quorum/quorum.hpp>
#include <provider_orvo/session/rsa/rsa_encrypt.hpp>
#include <provider_orvo/session/rsa/rsa_sign.hpp>
#include <provider_orvo/session/rsa/rsa_verify.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/session/sign_into.hpp>
#include <provider_orvo/session/unwrap/unwrap_key.hpp>
#include <provider_orvo/session/utils.hpp>
#include <provider_orvo/session/wrap/wrap_key.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_sdk_common/logging.hpp>

#include <tuple>
#include <type_traits>

namespace provider_orvo::session {

namespace {
// CoreSession adapts one shared RirazuSession to the wide ks::Session interface. Calls that need
// checks or conversions run through static do_ coroutines, which hold their session by shared
// pointer. Other calls go straight to the function of their family with session_, or with
// session_->internal() when the internal part is enough. Many overrides differ from a neighbour in
// a single flag or enum value, so the order of arguments carries much of the meaning. Small
// helpers turn provider results into the interface's own types, and make_core_session is the way
// to obtain an instance.
constexpr std::string_view log_target = "kestrion_provider::orvo::session";

namespace ks = kestrion_core::session;
namespace key_creation = key_management::key_creation;
using KeyPairBuilderResult = std::expected<std::unique_ptr<ks::key_pair_management::KeyPairBuilder>,
                                           ks::key_pair_management::GenerateKeyPairBuilderError>;
using kestrion_core::Bytes;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonProviderError;
using kestrion_core::Pending;
using kestrion_core::Role;
using kestrion_core::objects::KeyRef;
using OptionalBytes = std::optional<kestrion_core::Bytes>;
using kestrion_secret_alloc::SecretString;
using ks::attribute::GetObjectAttributesError;
using ks::authentication::AuthenticationStrategy;
using ks::authentication::MfaStrategy;
using ks::quorum::OptionalApproval;

// ---------------------------------------------------------------- conversions

std::optional<std::string> username_text(const std::optional<orvo_api_sys::Username>& name) {
    // A missing name stays nullopt and is not turned into an empty string. A present name is
    // copied out of its view, so the result does not depend on the lifetime of the Username.
    if (!name) return std::nullopt;
    return std::string(name->view());
}

// The provider and the interface each have their own Agreement type, and this maps one to the
// other. No leaves the switch and reaches the final return, which would also catch a value outside
// the three names. Differs stays a state of its own, so a caller can still see that the HSMs
// disagree.
ks::user_management::Agreement agreement(Agreement value) {
    switch (value) {
        case Agreement::Yes:
            return ks::user_management::Agreement::True;
        case Agreement::Differs:
            return ks::user_management::Agreement::Differs;
        case Agreement::No:
            break;
    }
    return ks::user_management::Agreement::False;
}

// The user is taken by value so that its role and name can be moved out. Two fields change their
// name on the way: partial_coverage becomes missing_on_some_hsms, and count_at_limit becomes
// not_synchronized. The first is a plain flag, while the last three fields are three-state and
// pass through agreement.
ks::user_management::User core_user(ClusterUser user) {
    ks::user_management::User out;
    out.role = std::move(user.role);
    out.username = std::move(user.username);
    out.missing_on_some_hsms = user.partial_coverage;
    out.mfa_enabled = agreement(user.mfa);
    out.quorum_key_registered = agreement(user.quorum_key);
    out.not_synchronized = agreement(user.count_at_limit);
    return out;
}

// A found HSM key as the owned key object the capability interface hands out.
Pending<std::optional<kestrion_core::objects::BoxedKey>, ks::find::FindKeysError> boxed_key(
    Pending<std::optional<HsmKey>, ks::find::FindKeysError> lookup) {
    // Three outcomes have to stay apart. A failed lookup returns its error, a lookup that found
    // nothing returns an empty optional as a success, and a hit returns a key object on the heap.
    // In the last line the first star opens the expected and the second opens the optional, so
    // both checks above must come first.
    auto found = co_await std::move(lookup);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::optional<kestrion_core::objects::BoxedKey>();
    co_return std::optional<kestrion_core::objects::BoxedKey>(
        std::make_unique<HsmKey>(std::move(**found)));
}

// ---------------------------------------------------------------- one-shot signatures

// A one-shot signature in its wire encoding (`encode` of the signature object).
template <class Signature, class Encode>
Pending<Bytes, ks::sign_once::SignOnceError> encoded(
    Pending<std::unique_ptr<Signature>, ks::sign_once::SignOnceError> signing, Encode encode) {
    // Signing and encoding can both fail, and either error ends the call as a SignOnceError. The
    // signature is an expected that holds a unique_ptr, so the double star below reaches the
    // object itself. The pending operation and the encoder are by-value parameters and live in
    // this coroutine's frame until the encoding is done.
    auto signature = co_await std::move(signing);
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    auto bytes = encode(**signature);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return std::move(*bytes);
}

// The same for a signature made on the calling thread, or the rest that remains on the runtime.
template <class Signature, class Encode>
ks::sign_once::SignNow encoded_now(ec::SignNowOf<std::unique_ptr<Signature>> now, Encode encode) {
    // The input holds either a finished result in done or remaining work in rest, and the output
    // keeps the same rule: exactly one of its two fields is set. When rest is empty, done is
    // dereferenced without a further check, so a caller must not pass a value with both empty. The
    // triple star opens the optional, the expected and the unique_ptr in turn.
    ks::sign_once::SignNow result;
    if (now.rest) {
        // The signature does not exist yet on this path, so the encoding cannot be done here.
        // Wrapping the rest in encoded makes it happen after the signing completes.
        result.rest.emplace(encoded(std::move(*now.rest), encode));
    } else if (!*now.done) {
        result.done.emplace(std::unexpected(std::move(now.done->error())));
    } else if (auto bytes = encode(***now.done); !bytes) {
        result.done.emplace(std::unexpected(std::move(bytes.error())));
    } else {
        // The name bytes was declared in the condition above and is still in scope in this branch,
        // where it is known to hold a value.
        result.done.emplace(std::move(*bytes));
    }
    return result;
}

// ---------------------------------------------------------------- the session

class CoreSession final : public ks::Session,
                          public ks::sign_once::SignOnce,
                          public ks::sign_once::SignInto,
                          public std::enable_shared_from_this<CoreSession> {
  public:
    // The constructor only stores its arguments. It must not call shared_from_this, because no
    // shared_ptr owns the object yet and the call would throw std::bad_weak_ptr. The overrides
    // that use it rely on make_core_session having created the object with make_shared.
    CoreSession(std::shared_ptr<RirazuSession> session, CoreSessionOptions options)
        : session_(std::move(session)), options_(std::move(options)) {}

    std::string debug() const override { return session_->internal()->debug(); }
    // The answer comes at once, without awaiting anything. When there is no provider connection
    // the result is false instead of an error, and the test before the double dereference keeps an
    // absent connection from being followed.
    bool has_hsm_access_now() const override {
        auto cluster = session_->internal()->provider_connection_arc();
        return cluster && (*cluster)->has_hsm_access_now();
    }

    // ---- Authentication
    Pending<void, LoginError> login(std::shared_ptr<AuthenticationStrategy> strategy) override {
        // The four login overrides share do_login and differ in its last two arguments. The third
        // argument is the MFA strategy, or nullopt without one, and the fourth selects the
        // any-error form. Plain login passes nullopt and false, for example, while
        // login_with_mfa_get_any_error passes the strategy and true.
        return do_login(shared_from_this(), std::move(strategy), std::nullopt, false);
    }
    Pending<void, LoginError> login_with_mfa(std::shared_ptr<AuthenticationStrategy> strategy,
                                             MfaStrategy mfa) override {
        return do_login(shared_from_this(), std::move(strategy), std::move(mfa), false);
    }
    Pending<void, LoginError> login_get_any_error(
        std::shared_ptr<AuthenticationStrategy> strategy) override {
        return do_login(shared_from_this(), std::move(strategy), std::nullopt, true);
    }
    Pending<void, LoginError> login_with_mfa_get_any_error(
        std::shared_ptr<AuthenticationStrategy> strategy, MfaStrategy mfa) override {
        return do_login(shared_from_this(), std::move(strategy), std::move(mfa), true);
    }
    Pending<void, LogoutError> logout() override { return do_logout(shared_from_this()); }
    boost::asio::awaitable<std::optional<std::string>> last_logged_in_username() override {
        return do_last_username(shared_from_this());
    }
    boost::asio::awaitable<std::optional<Role>> last_logged_in_role() override {
        return do_last_role(shared_from_this());
    }

    // ---- GetSessionInfo, SessionDestruction
    ks::session_info::SessionType session_type() const override {
        // The provider reports the type as a number. The value 1 is read-only, and any other value
        // is reported as read-write.
        return session_->session_type() == 1 ? ks::session_info::SessionType::ReadOnly
                                             : ks::session_info::SessionType::ReadWrite;
    }
    Pending<ks::session_info::SessionInfo, ks::session_info::GetSessionInfoError> get_session_info()
        override {
        return do_session_info(shared_from_this());
    }
    Pending<void, ks::CloseSessionError> close_session() override {
        return do_close(shared_from_this());
    }

    // ---- UserManagement
    Pending<void, CreateUserError> create_user(std::string username, SecretString password,
                                               Role role, OptionalApproval approval) override {
        return do_create_user(shared_from_this(), std::move(username), std::move(password),
                              std::move(role), std::move(approval));
    }
    Pending<void, ModifyUserError> modify_user(
        std::string username, SecretString password, Role role, OptionalApproval approval,
        std::optional<kestrion_core::authentication_strategy::mfa::MfaUserUpdate> mfa_update,
        bool confirm) override {
        return do_modify_user(shared_from_this(), std::move(username), std::move(password),
                              std::move(role), std::move(approval), std::move(mfa_update), confirm);
    }
    Pending<void, DeleteUserError> delete_user(std::string username, Role role,
                                               OptionalApproval approval) override {
        return do_delete_user(shared_from_this(), std::move(username), std::move(role),
                              std::move(approval));
    }
    Pending<std::vector<ks::user_management::User>, ListUsersError> list_users() override {
        return do_list_users(shared_from_this());
    }
    Pending<void, ActivateClusterError> activate_cluster(SecretString password) override {
        return do_activate(shared_from_this(), std::move(password));
    }

    // ---- QuorumTokenSign
    Pending<void, ModifyUserError> register_public_key(
        std::string public_key, ks::quorum::SignedQuorumToken signed_token) override {
        // The quorum overrides hand over session_ itself and not this object, so the work does not
        // depend on CoreSession. The exception is approve_quorum_token, which goes through
        // do_approve.
        return quorum::register_public_key(session_, std::move(public_key),
                                           std::move(signed_token));
    }
    Pending<std::vector<ks::quorum::Token>, ks::quorum::ListTokensError> list_tokens() override {
        return quorum::list_tokens(session_);
    }
    Pending<std::vector<std::optional<std::uint8_t>>, ks::quorum::ListQuorumValuesError>
    list_quorum_values() override {
        return quorum::list_quorum_values(session_);
    }
    Pending<void, ks::quorum::SetQuorumValueError> set_quorum_value(
        ks::quorum::QuorumService service, std::uint8_t value, OptionalApproval approval) override {
        return quorum::set_quorum_value(session_, service, value, std::move(approval));
    }
    Pending<void, ks::quorum::ApproveQuorumTokenError> approve_quorum_token(
        ks::quorum::QuorumApproval approval) override {
        // The approval arrives as one struct, while the provider session takes the token and the
        // signatures separately. do_approve takes it apart.
        return do_approve(shared_from_this(), std::move(approval));
    }
    Pending<Bytes, ks::quorum::GenerateTokenError> generate_quorum_token(
        ks::quorum::QuorumService service,
        std::optional<kestrion_core::objects::KeyRef> key) override {
        return quorum::generate_quorum_token(session_, service, std::move(key));
    }
    Pending<void, ks::quorum::DeleteTokensError> delete_tokens(
        std::uint8_t selector, std::optional<Bytes> token) override {
        return quorum::delete_tokens(session_, selector, std::move(token));
    }
    Pending<void, ks::quorum::SetTokenTimeoutError> set_timeout(ks::quorum::TokenTimeout timeout,
                                                                std::uint8_t kind) override {
        return quorum::set_timeout(session_, timeout, kind);
    }
    Pending<ks::quorum::TokenTimeouts, ks::quorum::ListTokenTimeoutsError> list_timeouts()
        override {
        return quorum::list_timeouts(session_);
    }

    // ---- Digest
    Pending<ks::digest::DigestStreams, ks::digest::DigestError> create_digest(
        ks::digest::DigestMechanism mechanism) override {
        // The name is spelled from the global namespace on, so it is plain that the provider's
        // digest functions are meant and not the ks::digest namespace used in the signature.
        return ::provider_orvo::session::digest::create_digest(session_->internal(), mechanism);
    }

    // ---- AES-CTR, AES-GCM, CMAC and HMAC streams
    Pending<ks::CipherStreams<ks::aes_ctr::StreamError>, ks::aes_ctr::OperationError>
    aes_ctr_encrypt(KeyRef key, Bytes initial_counter_block) override {
        return aes::aes_ctr_encrypt(session_->internal(), std::move(key),
                                    std::move(initial_counter_block));
    }
    Pending<ks::CipherStreams<ks::aes_ctr::StreamError>, ks::aes_ctr::OperationError>
    aes_ctr_decrypt(KeyRef key, Bytes initial_counter_block) override {
        return aes::aes_ctr_decrypt(session_->internal(), std::move(key),
                                    std::move(initial_counter_block));
    }
    Pending<ks::aes_gcm::GcmEncryptStreams, ks::aes_gcm::OperationError> encrypt_aes_gcm(
        KeyRef key, ks::OptionalBytes iv, ks::OptionalBytes aad,
        std::optional<std::size_t> tag_len_bits) override {
        return aes::encrypt_aes_gcm(session_->internal(), std::move(key), std::move(iv),
                                    std::move(aad), tag_len_bits);
    }
    Pending<void, ks::aes_gcm::OperationError> validate_encrypt_aes_gcm(
        KeyRef key, ks::OptionalBytes iv, std::optional<std::size_t> tag_len_bits) override {
        return aes::validate_encrypt_aes_gcm(session_->internal(), std::move(key), std::move(iv),
                                             tag_len_bits, false);
    }
    Pending<void, ks::aes_gcm::OperationError> validate_encrypt_kestrion_aes_gcm(
        KeyRef key, std::optional<std::size_t> tag_len_bits) override {
        // This form has no IV parameter, so it passes nullopt and sets the last flag, while
        // validate_encrypt_aes_gcm passes the caller's IV and false. A caller of the plain form
        // may also leave the IV out, and then both calls carry nullopt. The flag alone tells the
        // two forms apart, so it must not be derived from the IV.
        return aes::validate_encrypt_aes_gcm(session_->internal(), std::move(key), std::nullopt,
                                             tag_len_bits, true);
    }
    Pending<void, ks::aes_gcm::OperationError> validate_decrypt_aes_gcm(
        KeyRef key, ks::OptionalBytes iv, std::optional<std::size_t> tag_len_bits) override {
        return aes::validate_decrypt_aes_gcm(session_->internal(), std::move(key), std::move(iv),
                                             tag_len_bits, false);
    }
    Pending<void, ks::aes_gcm::OperationError> validate_decrypt_kestrion_aes_gcm(
        KeyRef key, std::optional<std::size_t> tag_len_bits) override {
        return aes::validate_decrypt_aes_gcm(session_->internal(), std::move(key), std::nullopt,
                                             tag_len_bits, true);
    }
    Pending<ks::aes_gcm::GcmStreams, ks::aes_gcm::OperationError> encrypt_kestrion_aes_gcm(
        KeyRef key, ks::OptionalBytes aad, std::optional<std::size_t> tag_len_bits) override {
        return aes::encrypt_kestrion_aes_gcm(session_->internal(), std::move(key), std::move(aad),
                                             tag_len_bits);
    }
    Pending<ks::aes_gcm::GcmStreams, ks::aes_gcm::OperationError> decrypt_aes_gcm(
        KeyRef key, ks::OptionalBytes iv, ks::OptionalBytes aad,
        std::optional<std::size_t> tag_len_bits) override {
        return aes::decrypt_aes_gcm_unified(session_->internal(), std::move(key), std::move(iv),
                                            std::move(aad), tag_len_bits, false);
    }
    Pending<ks::aes_gcm::GcmStreams, ks::aes_gcm::OperationError> decrypt_kestrion_aes_gcm(
        KeyRef key, ks::OptionalBytes aad, std::optional<std::size_t> tag_len_bits) override {
        // Both decrypt forms meet in decrypt_aes_gcm_unified and are told apart by the last flag,
        // as in the validate calls. Encryption uses two functions instead, because the plain form
        // returns GcmEncryptStreams and the kestrion form returns GcmStreams.
        return aes::decrypt_aes_gcm_unified(session_->internal(), std::move(key), std::nullopt,
                                            std::move(aad), tag_len_bits, true);
    }
    Pending<ks::SignStreams<ks::cmac::CmacSignStreamError>, ks::cmac::CmacSignOperationError>
    cmac_sign(KeyRef key) override {
        // The key is checked before the streams are handed out. An unsuitable key therefore fails
        // this call with a CmacSignOperationError, while trouble with the message or the final
        // request shows up later as a CmacSignStreamError.
        return mac::cmac_sign(session_->internal(), std::move(key));
    }
    Pending<ks::VerifyStreams<ks::cmac::CmacVerifyStreamError>, ks::cmac::CmacVerifyOperationError>
    cmac_verify(KeyRef key) override {
        return mac::cmac_verify(session_->internal(), std::move(key));
    }
    Pending<ks::SignStreams<ks::hmac::HmacSignStreamError>, ks::hmac::HmacSignStreamError>
    hmac_sign(KeyRef key, kestrion_core::HashAlgorithm hash) override {
        // HMAC uses a single error type both for opening the stream and for running it, unlike
        // CMAC, which has one for each. The hash is a separate argument here, whereas cmac_sign
        // needs nothing besides the key.
        return mac::hmac_sign(session_->internal(), std::move(key), hash);
    }
    Pending<ks::hmac::HmacVerifyStreams, ks::hmac::HmacVerifyStreamError> hmac_verify(
        KeyRef key, kestrion_core::HashAlgorithm hash) override {
        return mac::hmac_verify(session_->internal(), std::move(key), hash);
    }

    // ---- families not built yet
    // ---- AES-ECB
    Pending<ks::BoxedContext<ks::aes_ecb::StreamError>, ks::aes_ecb::OperationError>
    aes_ecb_encrypt(KeyRef key) override {
        // The four ECB overrides share one opener. Its first flag is true for encryption and false
        // for decryption, and its second flag turns PKCS#7 padding on. PKCS#7 decryption is
        // therefore false, true. Both flags are plain bools, so a swapped pair still compiles and
        // opens a different operation.
        return aes::aes_ecb_open(session_->internal(), std::move(key), true, false);
    }
    Pending<ks::BoxedContext<ks::aes_ecb::StreamError>, ks::aes_ecb::OperationError>
    aes_ecb_pkcs7_encrypt(KeyRef key) override {
        return aes::aes_ecb_open(session_->internal(), std::move(key), true, true);
    }
    Pending<ks::BoxedContext<ks::aes_ecb::StreamError>, ks::aes_ecb::OperationError>
    aes_ecb_decrypt(KeyRef key) override {
        return aes::aes_ecb_open(session_->internal(), std::move(key), false, false);
    }
    Pending<ks::BoxedContext<ks::aes_ecb::StreamError>, ks::aes_ecb::OperationError>
    aes_ecb_pkcs7_decrypt(KeyRef key) override {
        return aes::aes_ecb_open(session_->internal(), std::move(key), false, true);
    }
    // ---- key generation and import
    std::unique_ptr<ks::symmetric_key_management::SymmetricKeyBuilder> create_des3_key_builder(
        kestrion_core::ShareUsers) override {
        // A Triple-DES key is never shared at creation.
        return key_creation::create_symmetric_key_builder(
            session_, key_creation::OperationMode::GenerateTripleDesKey, std::nullopt);
    }
    std::unique_ptr<ks::symmetric_key_management::SymmetricKeyBuilder> create_aes_key_builder(
        kestrion_core::ShareUsers share_users) override {
        // The builder is returned directly, with no awaiting and no error channel, whereas the key
        // pair builders further down come back in an expected. The operation mode selects the kind
        // of key. The share users given by the caller are passed on here, unlike for Triple-DES.
        return key_creation::create_symmetric_key_builder(
            session_, key_creation::OperationMode::GenerateAesKey, std::move(share_users));
    }
    std::unique_ptr<ks::symmetric_key_management::SymmetricKeyBuilder>
    create_generic_secret_key_builder(kestrion_core::ShareUsers share_users) override {
        return key_creation::create_symmetric_key_builder(
            session_, key_creation::OperationMode::GenerateGenericSecretKey,
            std::move(share_users));
    }
    Pending<void, ks::delete_object::DeleteObjectError> delete_key(
        kestrion_core::objects::KeyRef key) override {
        // The key object is moved in but need not be the last reference to the key. The call needs
        // no approval, so the internal session is enough for it.
        return object_services::delete_key(session_->internal(), std::move(key));
    }
    // ---- Triple-DES
    Pending<ks::BoxedContext<ks::des3_ecb::StreamError>, ks::des3_ecb::OperationError>
    des3_ecb_encrypt(KeyRef key) override {
        // Triple-DES uses the same flag order as AES-ECB: encryption first, then PKCS#7 padding.
        return des3::des3_ecb_open(session_->internal(), std::move(key), true, false);
    }
    Pending<ks::BoxedContext<ks::des3_ecb::StreamError>, ks::des3_ecb::OperationError>
    des3_ecb_pkcs7_encrypt(KeyRef key) override {
        return des3::des3_ecb_open(session_->internal(), std::move(key), true, true);
    }
    Pending<ks::BoxedContext<ks::des3_ecb::StreamError>, ks::des3_ecb::OperationError>
    des3_ecb_decrypt(KeyRef key) override {
        return des3::des3_ecb_open(session_->internal(), std::move(key), false, false);
    }
    Pending<ks::BoxedContext<ks::des3_ecb::StreamError>, ks::des3_ecb::OperationError>
    des3_ecb_pkcs7_decrypt(KeyRef key) override {
        return des3::des3_ecb_open(session_->internal(), std::move(key), false, true);
    }
    Pending<ks::BoxedContext<ks::des3_cbc::StreamError>, ks::des3_cbc::OperationError>
    des3_cbc_encrypt(KeyRef key, Bytes iv) override {
        // The CBC opener takes the IV before the two flags, which otherwise mean the same as in
        // the ECB calls. The IV is required here, as a plain Bytes and not an optional.
        return des3::des3_cbc_open(session_->internal(), std::move(key), std::move(iv), true,
                                   false);
    }
    Pending<ks::BoxedContext<ks::des3_cbc::StreamError>, ks::des3_cbc::OperationError>
    des3_cbc_pkcs7_encrypt(KeyRef key, Bytes iv) override {
        return des3::des3_cbc_open(session_->internal(), std::move(key), std::move(iv), true, true);
    }
    Pending<ks::BoxedContext<ks::des3_cbc::StreamError>, ks::des3_cbc::OperationError>
    des3_cbc_decrypt(KeyRef key, Bytes iv) override {
        return des3::des3_cbc_open(session_->internal(), std::move(key), std::move(iv), false,
                                   false);
    }
    Pending<ks::BoxedContext<ks::des3_cbc::StreamError>, ks::des3_cbc::OperationError>
    des3_cbc_pkcs7_decrypt(KeyRef key, Bytes iv) override {
        return des3::des3_cbc_open(session_->internal(), std::move(key), std::move(iv), false,
                                   true);
    }
    Pending<Bytes, ks::EcPointMultiplicationError> ec_point_multiply(
        kestrion_core::objects::KeyRef private_key,
        kestrion_core::objects::ec::EcPublicKeyEncoded peer_public_key) override {
        // The operation receives this object as a shared pointer in addition to the internal
        // session. It can thus work through the session interface, and the caller's own pointer
        // does not have to outlive the call.
        return key_management::derive::ec_point_multiply(shared_from_this(), session_->internal(),
                                                         std::move(private_key),
                                                         std::move(peer_public_key));
    }
    // ---- SignOnce
    Pending<Bytes, ks::sign_once::SignOnceError> rsa_pkcs_sign_once(
        kestrion_core::objects::KeyRef key, Bytes data) override {
        return rsa::rsa_pkcs_sign_once(session_, std::move(key), std::move(data));
    }
    Pending<Bytes, ks::sign_once::SignOnceError> rsa_pkcs_pss_sign_once(
        kestrion_core::objects::KeyRef key, std::size_t salt_length,
        kestrion_core::HashAlgorithm hash, Bytes digest) override {
        return rsa::rsa_pkcs_pss_sign_once(session_, std::move(key), salt_length, hash,
                                           std::move(digest));
    }
    Pending<Bytes, ks::sign_once::SignOnceError> ecdsa_sign_once(kestrion_core::objects::KeyRef key,
                                                                 Bytes digest) override {
        // The elliptic curve calls produce a signature object, while the RSA one-shot calls above
        // already produce Bytes, so only the former pass through encoded. The encoder is a method
        // of the concrete signature type, and ECDSA and Ed25519 each use a different one.
        return encoded(ec::ecdsa_sign_once(session_, std::move(key), std::move(digest)),
                       [](ks::ecdsa::sign_verify::EcdsaSignature& signature) {
                           return signature.into_concatenated_der_encoded_byte_array();
                       });
    }
    ks::sign_once::SignNow ecdsa_sign_now(kestrion_core::objects::KeyRef key,
                                          Bytes digest) override {
        // This must use the same encoder as ecdsa_sign_once, so that a caller gets the same byte
        // form whichever route it takes. The result is a SignNow and not a Pending: it holds a
        // finished signature or the work that remains.
        return encoded_now(ec::ecdsa_sign_now(session_, std::move(key), std::move(digest)),
                           [](ks::ecdsa::sign_verify::EcdsaSignature& signature) {
                               return signature.into_concatenated_der_encoded_byte_array();
                           });
    }
    ks::sign_once::SignNow rsa_pkcs_sign_now(kestrion_core::objects::KeyRef key,
                                             Bytes data) override {
        return rsa::rsa_pkcs_sign_now(session_, std::move(key), std::move(data));
    }
    ks::sign_once::SignNow rsa_pkcs_pss_sign_now(kestrion_core::objects::KeyRef key,
                                                 std::size_t salt_length,
                                                 kestrion_core::HashAlgorithm hash,
                                                 Bytes digest) override {
        return rsa::rsa_pkcs_pss_sign_now(session_, std::move(key), salt_length, hash,
                                          std::move(digest));
    }
    // ---- SignInto
    ks::sign_once::SignedInto ecdsa_sign_into(kestrion_core::objects::KeyRef key,
                                              std::span<const std::uint8_t> digest,
                                              std::span<std::uint8_t> out) override {
        // The key reference is passed by value, but the digest and the output are spans, which own
        // nothing. The caller's two buffers must stay alive for as long as the signing uses them.
        // The result type is SignedInto, not a Pending.
        return sign_into::ecdsa_sign_into(session_, std::move(key), digest, out);
    }
    ks::sign_once::SignedInto rsa_pkcs_sign_into(kestrion_core::objects::KeyRef key,
                                                 std::span<const std::uint8_t> data,
                                                 std::span<std::uint8_t> out) override {
        return sign_into::rsa_pkcs_sign_into(session_, std::move(key), data, out);
    }
    ks::sign_once::SignedInto rsa_pkcs_pss_sign_into(kestrion_core::objects::KeyRef key,
                                                     std::size_t salt_length,
                                                     kestrion_core::HashAlgorithm hash,
                                                     std::span<const std::uint8_t> digest,
                                                     std::span<std::uint8_t> out) override {
        // The salt length and the hash describe the PSS padding, and the digest is expected to be
        // made already. The two spans differ in constness, so input and output cannot be swapped
        // by accident here.
        return sign_into::rsa_pkcs_pss_sign_into(session_, std::move(key), salt_length, hash,
                                                 digest, out);
    }
    Pending<Bytes, ks::sign_once::SignOnceError> ed25519_sign_once(
        kestrion_core::objects::KeyRef key, Bytes message) override {
        // The route is the same as for ECDSA, with two differences: the input is the message
        // itself and not a digest, and the encoder is the one of the EdDSA signature type.
        return encoded(ec::ed25519_sign_once(session_, std::move(key), std::move(message)),
                       [](ks::eddsa::sign_verify::EddsaSignature& signature) {
                           return signature.into_concatenated_non_der_encoded_byte_array();
                       });
    }
    ks::sign_once::SignNow ed25519_sign_now(kestrion_core::objects::KeyRef key,
                                            Bytes message) override {
        return encoded_now(ec::ed25519_sign_now(session_, std::move(key), std::move(message)),
                           [](ks::eddsa::sign_verify::EddsaSignature& signature) {
                               return signature.into_concatenated_non_der_encoded_byte_array();
                           });
    }

    Pending<ks::ecdsa::sign_verify::EcdsaSignStreams, ks::ecdsa::sign_verify::OperationError>
    ecdsa_sign_with_no_digest(kestrion_core::objects::KeyRef key,
                              OptionalApproval approval) override {
        // The digest and no-digest overrides share one function, with nullopt standing for no
        // digest mechanism. Signing carries an optional approval and is given the whole session_.
        // The verify calls below take no approval and are given just the internal session. The
        // EdDSA overrides follow the same split.
        return ec::ecdsa_sign(session_, std::move(key), std::nullopt, std::move(approval));
    }
    Pending<ks::ecdsa::sign_verify::EcdsaSignStreams, ks::ecdsa::sign_verify::OperationError>
    ecdsa_sign_with_digest(kestrion_core::objects::KeyRef key, ks::digest::DigestMechanism digest,
                           OptionalApproval approval) override {
        return ec::ecdsa_sign(session_, std::move(key), digest, std::move(approval));
    }
    Pending<ks::ecdsa::sign_verify::EcdsaVerifyStreams, ks::ecdsa::sign_verify::OperationError>
    ecdsa_verify_with_no_digest(kestrion_core::objects::KeyRef key) override {
        return ec::ecdsa_verify(session_->internal(), std::move(key), std::nullopt);
    }
    Pending<ks::ecdsa::sign_verify::EcdsaVerifyStreams, ks::ecdsa::sign_verify::OperationError>
    ecdsa_verify_with_digest(kestrion_core::objects::KeyRef key,
                             ks::digest::DigestMechanism digest) override {
        return ec::ecdsa_verify(session_->internal(), std::move(key), digest);
    }
    Pending<ks::eddsa::sign_verify::EddsaSignStreams, ks::eddsa::sign_verify::OperationError>
    eddsa_sign_with_no_digest(kestrion_core::objects::KeyRef key,
                              OptionalApproval approval) override {
        return ec::eddsa_sign(session_, std::move(key), std::nullopt, std::move(approval));
    }
    Pending<ks::eddsa::sign_verify::EddsaSignStreams, ks::eddsa::sign_verify::OperationError>
    eddsa_sign_with_digest(kestrion_core::objects::KeyRef key, ks::digest::DigestMechanism digest,
                           OptionalApproval approval) override {
        return ec::eddsa_sign(session_, std::move(key), digest, std::move(approval));
    }
    Pending<ks::eddsa::sign_verify::EddsaSignStreams, ks::eddsa::sign_verify::OperationError>
    eddsa_sign_pure(kestrion_core::objects::KeyRef key, OptionalApproval approval) override {
        // The pure form goes to ed25519_sign, which has no digest parameter. It is not the same as
        // eddsa_sign_with_no_digest, which calls eddsa_sign with nullopt.
        return ec::ed25519_sign(session_, std::move(key), std::move(approval));
    }
    Pending<ks::eddsa::sign_verify::EddsaVerifyStreams, ks::eddsa::sign_verify::OperationError>
    eddsa_verify_with_no_digest(kestrion_core::objects::KeyRef key) override {
        return ec::eddsa_verify(session_->internal(), std::move(key), std::nullopt);
    }
    Pending<ks::eddsa::sign_verify::EddsaVerifyStreams, ks::eddsa::sign_verify::OperationError>
    eddsa_verify_with_digest(kestrion_core::objects::KeyRef key,
                             ks::digest::DigestMechanism digest) override {
        return ec::eddsa_verify(session_->internal(), std::move(key), digest);
    }
    Pending<Bytes, ks::masked_object::ExtractMaskedKeyError> extract_masked_key(
        kestrion_core::objects::KeyRef key, bool skip_coverage_check) override {
        return key_management::masked_key::extract_masked_key(session_, std::move(key),
                                                              skip_coverage_check);
    }
    Pending<kestrion_core::objects::object::UserObject, ks::user_management::ExtractMaskedUserError>
    extract_masked_user(std::string username, Role role) override {
        return masked_user::extract_masked_user_object(session_, std::move(username),
                                                       std::move(role));
    }
    std::expected<std::unique_ptr<ks::find::FindKeysBuilder>, ks::find::FindKeysBuilderError>
    create_find_keys_builder() override {
        return key_management::create_find_keys_builder(session_);
    }
    Pending<std::optional<kestrion_core::objects::BoxedKey>, ks::find::FindKeysError>
    find_key_by_reference(Bytes reference) override {
        // The search yields an HsmKey, and boxed_key turns it into the interface's owned key
        // object. A reference that matches nothing is a success with an empty optional, so callers
        // have to test the optional as well as the expected.
        return boxed_key(key_management::find_key_by_reference(session_, std::move(reference)));
    }
    Pending<std::optional<kestrion_core::objects::BoxedKey>, ks::find::FindKeysError>
    find_key_by_private_number(Bytes private_number,
                               kestrion_core::objects::KeyType key_type) override {
        return boxed_key(key_management::find_key_by_private_number(
            session_->internal(), std::move(private_number), key_type));
    }
    Pending<std::vector<ks::get_all_attributes::ClusterAttribute>, GetObjectAttributesError>
    get_all_attributes(kestrion_core::objects::KeyRef key) override {
        // Both attribute helpers are static and take the internal session as a shared pointer, so
        // they do not touch this object once started. They differ in what they return:
        // ClusterAttribute entries here, plain attribute values in the weak form.
        return do_get_all_attributes(session_->internal(), std::move(key));
    }
    Pending<std::vector<kestrion_core::objects::AttributeValue>, GetObjectAttributesError>
    get_all_attributes_weak(kestrion_core::objects::KeyRef key) override {
        return do_get_all_attributes_weak(session_->internal(), std::move(key));
    }
    KeyPairBuilderResult generate_rsa_key_pair_builder(
        kestrion_core::ShareUsers share_users) override {
        // The three key pair overrides differ only in the key type they pass. Creating the builder
        // can already fail, and the expected in KeyPairBuilderResult carries that error before any
        // key is generated.
        return key_creation::create_key_pair_builder(session_, kestrion_core::objects::KeyType::Rsa,
                                                     std::move(share_users));
    }
    KeyPairBuilderResult generate_ec_key_pair_builder(
        kestrion_core::ShareUsers share_users) override {
        return key_creation::create_key_pair_builder(session_, kestrion_core::objects::KeyType::Ec,
                                                     std::move(share_users));
    }
    KeyPairBuilderResult generate_mldsa_key_pair_builder(
        kestrion_core::ShareUsers share_users) override {
        return key_creation::create_key_pair_builder(
            session_, kestrion_core::objects::KeyType::MlDsa, std::move(share_users));
    }
    Pending<void, ks::masked_object::InsertMaskedKeyError> insert_masked_key(
        Bytes key_handle_bytes, Bytes masked_object) override {
        // Both arguments have the type Bytes: the key handle comes first and the masked object
        // second. The compiler would not notice if they were swapped.
        return key_management::masked_key::insert_masked_key(session_, std::move(key_handle_bytes),
                                                             std::move(masked_object));
    }
    Pending<void, ks::user_management::InsertMaskedUserError> insert_masked_user(
        kestrion_core::objects::object::UserObject user) override {
        return masked_user::insert_masked_user_object(session_, std::move(user));
    }
    ks::key_import::ImportBuilderResult create_import_aes_key_builder() override {
        // All import builders come from one function and are selected by the operation mode, for
        // secret keys as well as for RSA and elliptic curve keys. They take no share users, unlike
        // the builders that generate keys.
        return key_creation::create_import_key_builder(session_,
                                                       key_creation::OperationMode::ImportAesKey);
    }
    ks::key_import::ImportBuilderResult create_import_triple_des_key_builder() override {
        return key_creation::create_import_key_builder(
            session_, key_creation::OperationMode::ImportTripleDesKey);
    }
    ks::key_import::ImportBuilderResult create_import_generic_secret_key_builder() override {
        return key_creation::create_import_key_builder(
            session_, key_creation::OperationMode::ImportGenericSecretKey);
    }
    ks::key_import::ImportBuilderResult create_import_rsa_private_key_builder() override {
        return key_creation::create_import_key_builder(
            session_, key_creation::OperationMode::ImportRsaPrivateKey);
    }
    ks::key_import::ImportBuilderResult create_import_rsa_public_key_builder() override {
        return key_creation::create_import_key_builder(
            session_, key_creation::OperationMode::ImportRsaPublicKey);
    }
    ks::key_import::ImportBuilderResult create_import_ec_private_key_builder() override {
        return key_creation::create_import_key_builder(
            session_, key_creation::OperationMode::ImportEcPrivateKey);
    }
    ks::key_import::ImportBuilderResult create_import_ec_public_key_builder() override {
        return key_creation::create_import_key_builder(
            session_, key_creation::OperationMode::ImportEcPublicKey);
    }
    Pending<kestrion_core::objects::BoxedCertificate, ks::certificate::CreateCertificateError>
    create_certificate(std::vector<kestrion_core::objects::Attribute> attributes) override {
        return object_services::create_certificate(session_->internal(), std::move(attributes));
    }
    Pending<ks::find::CertificateIterator, ks::certificate::FindCertificatesError>
    find_certificates(std::vector<kestrion_core::objects::Attribute> attributes) override {
        return object_services::find_certificates(session_->internal(), std::move(attributes));
    }
    Pending<void, ks::certificate::DestroyCertificateError> destroy_certificate(
        kestrion_core::objects::BoxedCertificate certificate) override {
        // The certificate object itself is taken by value and moved into the service. The
        // attribute calls below take a CertificateRef instead and leave the caller's object in
        // place.
        return object_services::destroy_certificate(session_->internal(), std::move(certificate));
    }
    Pending<std::vector<kestrion_core::objects::AttributeValue>,
            ks::certificate::GetCertificateAttributesError>
    get_certificate_attribute_values(
        kestrion_core::objects::CertificateRef certificate,
        std::vector<kestrion_core::objects::AttributeKind> kinds) override {
        return object_services::get_certificate_attribute_values(
            session_->internal(), std::move(certificate), std::move(kinds));
    }
    Pending<std::vector<kestrion_core::objects::AttributeValue>,
            ks::certificate::GetAllCertificateAttributesError>
    get_all_certificate_attribute_values(
        kestrion_core::objects::CertificateRef certificate) override {
        return object_services::get_all_certificate_attribute_values(session_->internal(),
                                                                     std::move(certificate));
    }
    Pending<void, ks::certificate::SetCertificateAttributesError> set_certificate_attribute(
        kestrion_core::objects::CertificateRef certificate,
        std::vector<kestrion_core::objects::Attribute> attributes) override {
        return object_services::set_certificate_attribute(
            session_->internal(), std::move(certificate), std::move(attributes));
    }
    Pending<void, ks::key_utility::PersistKeyError> persist_key(
        kestrion_core::objects::KeyRef key) override {
        // The same function is also the persist step that set_key_attribute passes on as a
        // callback, so a change in how keys are persisted affects both.
        return key_management::key_utility::persist_key(session_->internal(), std::move(key));
    }
    Pending<ks::SignStreams<ks::mldsa::sign_verify::MlDsaSignStreamError>,
            ks::mldsa::sign_verify::MlDsaSignOperationError>
    mldsa_sign_pure(kestrion_core::objects::KeyRef key, OptionalApproval approval) override {
        // The ML-DSA overrides differ in the interface value alone: ExternalPure takes the
        // message, and ExternalMu takes the mu value computed beforehand. As with the other
        // signatures, signing passes session_ with an approval, and verification passes the
        // internal session.
        return mldsa::mldsa_sign(session_, std::move(key), mldsa::MlDsaSignInterface::ExternalPure,
                                 std::move(approval));
    }
    Pending<ks::VerifyStreams<ks::mldsa::sign_verify::MlDsaVerifyStreamError>,
            ks::mldsa::sign_verify::MlDsaVerifyOperationError>
    mldsa_verify_pure(kestrion_core::objects::KeyRef key) override {
        return mldsa::mldsa_verify(session_->internal(), std::move(key),
                                   mldsa::MlDsaSignInterface::ExternalPure);
    }
    Pending<ks::SignStreams<ks::mldsa::sign_verify::MlDsaSignStreamError>,
            ks::mldsa::sign_verify::MlDsaSignOperationError>
    mldsa_sign_external_mu(kestrion_core::objects::KeyRef key, OptionalApproval approval) override {
        return mldsa::mldsa_sign(session_, std::move(key), mldsa::MlDsaSignInterface::ExternalMu,
                                 std::move(approval));
    }
    Pending<ks::VerifyStreams<ks::mldsa::sign_verify::MlDsaVerifyStreamError>,
            ks::mldsa::sign_verify::MlDsaVerifyOperationError>
    mldsa_verify_external_mu(kestrion_core::objects::KeyRef key) override {
        return mldsa::mldsa_verify(session_->internal(), std::move(key),
                                   mldsa::MlDsaSignInterface::ExternalMu);
    }

    // ---- MtlsConfiguration
    Pending<ks::mtls::MtlsTrustAnchor, ks::mtls::RegisterMtlsTrustAnchorError>
    register_mtls_trust_anchor(std::string certificate, OptionalApproval approval) override {
        return mtls::register_mtls_trust_anchor(session_, std::move(certificate),
                                                std::move(approval));
    }
    Pending<void, ks::mtls::DeregisterMtlsTrustAnchorError> deregister_mtls_trust_anchor(
        ks::mtls::TrustAnchorInputData anchor, OptionalApproval approval) override {
        return mtls::deregister_mtls_trust_anchor(session_, std::move(anchor), std::move(approval));
    }
    Pending<std::vector<ks::mtls::MtlsTrustAnchor>, ks::mtls::ListMtlsTrustAnchorsError>
    list_mtls_trust_anchors() override {
        return mtls::list_mtls_trust_anchors(session_);
    }
    Pending<ks::policy::ClusterPolicy, ks::policy::GetPolicyError> get_mtls_enforcement(
        kestrion_core::objects::Policy policy, bool default_state) override {
        // The parameters and the result type are those of get_policy, but the request is handled
        // by the mTLS functions and not by the policy ones. set_mtls_enforcement stands to
        // set_policy in the same way.
        return mtls::get_mtls_enforcement(session_, policy, default_state);
    }
    Pending<void, ks::policy::SetPolicyError> set_mtls_enforcement(
        kestrion_core::objects::Policy policy, bool enabled, OptionalApproval approval) override {
        return mtls::set_mtls_enforcement(session_, policy, enabled, std::move(approval));
    }

    Pending<std::vector<ks::key_info::ClusterKeyInfo>, ks::key_info::GetKeyInfoError> get_keys_info(
        std::vector<kestrion_core::objects::KeyRef> keys) override {
        return object_services::get_keys_info(session_, std::move(keys));
    }
    Pending<void, ks::key_share::ShareKeyError> share_key(kestrion_core::objects::KeyRef key,
                                                          std::string user_name, Role role,
                                                          ks::key_share::ShareOperation operation,
                                                          OptionalApproval approval) override {
        return object_services::share_key(session_, std::move(key), std::move(user_name),
                                          std::move(role), operation, std::move(approval));
    }
    Pending<Bytes, ks::random::RandomGenerationError> generate_random(std::size_t length) override {
        return object_services::generate_random(session_->internal(), length);
    }
    // ---- raw RSA signing and verification
    Pending<ks::SignStreams<ks::rsa_no_padding::sign_verify::RsaNoPaddingSignStreamError>,
            ks::rsa_no_padding::sign_verify::OperationError>
    rsa_no_padding_sign(KeyRef key) override {
        // The plain and the checked form share rsa_raw_sign. Only the checked form supplies a
        // modulus, and nullopt means that the caller gave none. The public key encryption below is
        // split in the same way, while verification and decryption have no checked form.
        return rsa::rsa_raw_sign(session_->internal(), std::move(key), std::nullopt);
    }
    Pending<ks::SignStreams<ks::rsa_no_padding::sign_verify::RsaNoPaddingSignStreamError>,
            ks::rsa_no_padding::sign_verify::OperationError>
    rsa_no_padding_sign_checked(KeyRef key, Bytes modulus) override {
        return rsa::rsa_raw_sign(session_->internal(), std::move(key), std::move(modulus));
    }
    Pending<ks::VerifyStreams<ks::rsa_no_padding::sign_verify::RsaNoPaddingVerifyStreamError>,
            ks::rsa_no_padding::sign_verify::OperationError>
    rsa_no_padding_verify(KeyRef key) override {
        return rsa::rsa_raw_verify(session_->internal(), std::move(key));
    }
    // ---- raw RSA encryption
    Pending<ks::CipherStreams<ks::rsa_no_padding::encrypt_decrypt::RsaNoPaddingEncryptStreamError>,
            ks::rsa_no_padding::encrypt_decrypt::OperationError>
    rsa_no_padding_public_key_encrypt(KeyRef key) override {
        return rsa::rsa_raw_public_encrypt(session_->internal(), std::move(key), std::nullopt);
    }
    Pending<ks::CipherStreams<ks::rsa_no_padding::encrypt_decrypt::RsaNoPaddingEncryptStreamError>,
            ks::rsa_no_padding::encrypt_decrypt::OperationError>
    rsa_no_padding_public_key_encrypt_checked(KeyRef key, Bytes modulus) override {
        return rsa::rsa_raw_public_encrypt(session_->internal(), std::move(key),
                                           std::move(modulus));
    }
    Pending<ks::CipherStreams<ks::rsa_no_padding::encrypt_decrypt::RsaNoPaddingDecryptStreamError>,
            ks::rsa_no_padding::encrypt_decrypt::OperationError>
    rsa_no_padding_private_key_decrypt(KeyRef key) override {
        return rsa::rsa_raw_private_decrypt(session_->internal(), std::move(key));
    }
    Pending<kestrion_core::ChannelStreams<Bytes, rsa::recover::status::SignRecoverStatus,
                                          rsa::recover::StreamError>,
            rsa::recover::OperationError>
    rsa_pkcs_sign_recover(kestrion_core::objects::KeyRef key) override {
        // Sign-recover and verify-recover return channel streams that each have their own status
        // type. Their operation and stream error types are the same, so error handling can be
        // shared between them, but status handling cannot.
        return rsa::rsa_pkcs_sign_recover(session_->internal(), std::move(key));
    }
    Pending<kestrion_core::ChannelStreams<Bytes, rsa::recover::status::VerifyRecoverStatus,
                                          rsa::recover::StreamError>,
            rsa::recover::OperationError>
    rsa_pkcs_verify_recover(kestrion_core::objects::KeyRef key) override {
        return rsa::rsa_pkcs_verify_recover(session_->internal(), std::move(key));
    }
    std::expected<
        std::unique_ptr<ks::attribute::get_attribute::get_attributes::GetAttributesBuilder>,
        ks::attribute::get_attribute::get_attributes::CreateGetAttributesBuilderError>
    build_get_attribute_collection_builder(kestrion_core::objects::KeyRef key) override {
        // The builder is tied to one key and can fail to be created, hence the expected.
        // do_get_reference_file uses the same builder internally to read the type of a key.
        return make_get_attributes_builder(session_->internal(), std::move(key));
    }
    Pending<Bytes, ks::reference_file::GetReferenceFileError> get_reference_file(
        kestrion_core::objects::KeyRef key, std::size_t length) override {
        return do_get_reference_file(session_->internal(), std::move(key), length);
    }
    Pending<ks::SignStreams<ks::rsa_pkcs::sign_verify::RsaPkcsSignStreamError>,
            ks::rsa_pkcs::sign_verify::OperationError>
    rsa_pkcs_sign(kestrion_core::objects::KeyRef key, ks::OptionalDigest digest,
                  OptionalApproval approval) override {
        // Here one override covers both cases through an optional digest, whereas ECDSA, EdDSA and
        // PSS have separate overrides for them. An empty digest is passed on as it is.
        return rsa::rsa_pkcs_sign(session_, std::move(key), digest, std::move(approval));
    }
    Pending<ks::VerifyStreams<ks::rsa_pkcs::sign_verify::RsaPkcsVerifyStreamError>,
            ks::rsa_pkcs::sign_verify::OperationError>
    rsa_pkcs_verify(kestrion_core::objects::KeyRef key, ks::OptionalDigest digest) override {
        return rsa::rsa_pkcs_verify(session_->internal(), std::move(key), digest);
    }
    // ---- RSA PKCS#1 v1.5 and OAEP encryption
    Pending<ks::CipherStreams<ks::rsa_pkcs::encrypt_decrypt::RsaPkcsEncryptDecryptStreamError>,
            ks::rsa_pkcs::encrypt_decrypt::OperationError>
    rsa_pkcs_encrypt(KeyRef key) override {
        // The flag is true for encryption and false for decryption. Both directions share their
        // stream and operation error types, so the flag is all that separates the two overrides.
        return rsa::rsa_pkcs_encrypt_decrypt(session_->internal(), std::move(key), true);
    }
    Pending<ks::CipherStreams<ks::rsa_pkcs::encrypt_decrypt::RsaPkcsEncryptDecryptStreamError>,
            ks::rsa_pkcs::encrypt_decrypt::OperationError>
    rsa_pkcs_decrypt(KeyRef key) override {
        return rsa::rsa_pkcs_encrypt_decrypt(session_->internal(), std::move(key), false);
    }
    Pending<
        ks::CipherStreams<ks::rsa_pkcs_oaep::encrypt_decrypt::RsaPkcsOaepEncryptDecryptStreamError>,
        ks::rsa_pkcs_oaep::encrypt_decrypt::RsaPkcsOaepOperationError>
    rsa_pkcs_oaep_encrypt(KeyRef key, kestrion_core::HashAlgorithm hash,
                          kestrion_core::HashAlgorithm mgf) override {
        // The hash and the mask generation hash have the same type and stand next to each other,
        // so their order matters and a swap would compile. With SHA-256 as hash and SHA-1 as mgf,
        // for example, a swap would select a different OAEP parameter set.
        return rsa::rsa_oaep_encrypt_decrypt(session_->internal(), std::move(key), hash, mgf, true);
    }
    Pending<
        ks::CipherStreams<ks::rsa_pkcs_oaep::encrypt_decrypt::RsaPkcsOaepEncryptDecryptStreamError>,
        ks::rsa_pkcs_oaep::encrypt_decrypt::RsaPkcsOaepOperationError>
    rsa_pkcs_oaep_decrypt(KeyRef key, kestrion_core::HashAlgorithm hash,
                          kestrion_core::HashAlgorithm mgf) override {
        return rsa::rsa_oaep_encrypt_decrypt(session_->internal(), std::move(key), hash, mgf,
                                             false);
    }
    // The persist step is passed in as a callback that owns its own shared pointer to the internal
    // session. The service may call it after this override has returned, and a captured raw this
    // could be dangling by then. Setting attributes by reference, below, has no such callback.
    Pending<void, ks::attribute::SetKeyAttributesError> set_key_attribute(
        kestrion_core::objects::KeyRef key, kestrion_core::objects::Attribute attribute) override {
        // Token true makes the key persistent.
        return object_services::set_key_attribute(
            session_, std::move(key), std::move(attribute),
            [internal = session_->internal()](kestrion_core::objects::KeyRef target) {
                return key_management::key_utility::persist_key(internal, std::move(target));
            });
    }
    Pending<void, ks::attribute::SetKeyAttributesError> set_key_attribute_by_reference(
        kestrion_core::objects::KeyRef key, kestrion_core::objects::Attribute attribute,
        OptionalApproval approval) override {
        // This passes the whole session_ and an approval, unlike the call above, which has no
        // approval. The helper reduces the key object to its reference bytes before the request is
        // made.
        return do_set_by_reference(session_, std::move(key), std::move(attribute),
                                   std::move(approval));
    }

    // ---- PolicyManagement
    Pending<void, ks::policy::SetPolicyError> set_policy(kestrion_core::objects::Policy policy,
                                                         bool enabled,
                                                         OptionalApproval approval) override {
        return policy::set_policy(session_, policy, enabled, std::move(approval));
    }
    Pending<ks::policy::ClusterPolicy, ks::policy::GetPolicyError> get_policy(
        kestrion_core::objects::Policy policy, bool default_state) override {
        return policy::get_policy(session_, policy, default_state);
    }

    Pending<ks::SignStreams<ks::rsa_pkcs_pss::RsaPkcsPssSignStreamError>,
            ks::rsa_pkcs_pss::OperationError>
    rsa_pkcs_pss_sign_with_no_digest(kestrion_core::objects::KeyRef key, std::size_t salt_length,
                                     kestrion_core::HashAlgorithm hash,
                                     OptionalApproval approval) override {
        // The last flag is the one thing that separates this from rsa_pkcs_pss_sign_with_digest,
        // which passes true. The hash and the salt length are still needed without a digest step,
        // because PSS padding depends on both.
        return rsa::rsa_pkcs_pss_sign(session_, std::move(key), salt_length, hash,
                                      std::move(approval), false);
    }
    Pending<ks::VerifyStreams<ks::rsa_pkcs_pss::RsaPkcsPssVerifyStreamError>,
            ks::rsa_pkcs_pss::OperationError>
    rsa_pkcs_pss_verify_with_no_digest(kestrion_core::objects::KeyRef key, std::size_t salt_length,
                                       kestrion_core::HashAlgorithm hash) override {
        return rsa::rsa_pkcs_pss_verify(session_->internal(), std::move(key), salt_length, hash,
                                        false);
    }
    Pending<ks::SignStreams<ks::rsa_pkcs_pss::RsaPkcsPssSignStreamError>,
            ks::rsa_pkcs_pss::OperationError>
    rsa_pkcs_pss_sign_with_digest(kestrion_core::objects::KeyRef key, std::size_t salt_length,
                                  kestrion_core::HashAlgorithm hash,
                                  OptionalApproval approval) override {
        return rsa::rsa_pkcs_pss_sign(session_, std::move(key), salt_length, hash,
                                      std::move(approval), true);
    }
    Pending<ks::VerifyStreams<ks::rsa_pkcs_pss::RsaPkcsPssVerifyStreamError>,
            ks::rsa_pkcs_pss::OperationError>
    rsa_pkcs_pss_verify_with_digest(kestrion_core::objects::KeyRef key, std::size_t salt_length,
                                    kestrion_core::HashAlgorithm hash) override {
        return rsa::rsa_pkcs_pss_verify(session_->internal(), std::move(key), salt_length, hash,
                                        true);
    }
    // ---- AES-CBC
    Pending<ks::BoxedContext<ks::aes_cbc::StreamError>, ks::aes_cbc::OperationError>
    aes_cbc_encrypt(KeyRef key, Bytes iv) override {
        // The CBC opener takes the IV and then the same two flags as the ECB one: encryption
        // first, PKCS#7 padding second. PKCS#7 decryption is therefore false, true.
        return aes::aes_cbc_open(session_->internal(), std::move(key), std::move(iv), true, false);
    }
    Pending<ks::BoxedContext<ks::aes_cbc::StreamError>, ks::aes_cbc::OperationError>
    aes_cbc_pkcs7_encrypt(KeyRef key, Bytes iv) override {
        return aes::aes_cbc_open(session_->internal(), std::move(key), std::move(iv), true, true);
    }
    Pending<ks::BoxedContext<ks::aes_cbc::StreamError>, ks::aes_cbc::OperationError>
    aes_cbc_decrypt(KeyRef key, Bytes iv) override {
        return aes::aes_cbc_open(session_->internal(), std::move(key), std::move(iv), false, false);
    }
    Pending<ks::BoxedContext<ks::aes_cbc::StreamError>, ks::aes_cbc::OperationError>
    aes_cbc_pkcs7_decrypt(KeyRef key, Bytes iv) override {
        return aes::aes_cbc_open(session_->internal(), std::move(key), std::move(iv), false, true);
    }

    // ---- key derivation
    ks::ecdh_key_derivation::EcdhBuilderResult ecdh_derive_aes_key_builder() override {
        // The builder gets session_ as a shared pointer but this object as a weak one, so a
        // builder that is kept around does not keep the CoreSession alive through it. Whoever uses
        // the weak pointer has to lock it first and deal with a session that is already gone. The
        // SP 800-108 builders below need session_ alone.
        return derive::ecdh_derive_key_builder(session_, weak_from_this(),
                                               derive::DerivedKeyType::Aes);
    }
    ks::ecdh_key_derivation::EcdhBuilderResult ecdh_derive_generic_secret_key_builder() override {
        return derive::ecdh_derive_key_builder(session_, weak_from_this(),
                                               derive::DerivedKeyType::GenericSecret);
    }
    ks::ecdh_key_derivation::EcdhBuilderResult ecdh_derive_des3_key_builder() override {
        return derive::ecdh_derive_key_builder(session_, weak_from_this(),
                                               derive::DerivedKeyType::Des3);
    }
    ks::sp800_108_key_derivation::Sp800BuilderResult sp800_108_derive_aes_key_builder() override {
        return derive::sp800_108_derive_key_builder(session_, derive::DerivedKeyType::Aes);
    }
    ks::sp800_108_key_derivation::Sp800BuilderResult sp800_108_derive_generic_secret_key_builder()
        override {
        return derive::sp800_108_derive_key_builder(session_,
                                                    derive::DerivedKeyType::GenericSecret);
    }
    ks::sp800_108_key_derivation::Sp800BuilderResult sp800_108_derive_des3_key_builder() override {
        return derive::sp800_108_derive_key_builder(session_, derive::DerivedKeyType::Des3);
    }
    // ---- key wrapping and unwrapping
    ks::WrapContextResult create_aes_no_padding_wrap_key_context(OptionalBytes iv) override {
        // The three AES contexts share one function and differ in the wrap mechanism. They get the
        // pair built by wrap_session, not session_ alone. An IV the caller leaves out is passed on
        // as nullopt, and no default is filled in here.
        return wrap::create_aes_wrap_key_context(wrap_session(), wrap::WrapMechanism::AesNoPadding,
                                                 std::move(iv));
    }
    ks::WrapContextResult create_aes_pkcs5_padding_wrap_key_context(OptionalBytes iv) override {
        return wrap::create_aes_wrap_key_context(
            wrap_session(), wrap::WrapMechanism::AesPkcs5Padding, std::move(iv));
    }
    ks::WrapContextResult create_aes_zero_padding_wrap_key_context(OptionalBytes iv) override {
        return wrap::create_aes_wrap_key_context(
            wrap_session(), wrap::WrapMechanism::AesZeroPadding, std::move(iv));
    }
    ks::WrapContextResult create_rsa_aes_wrap_key_context(kestrion_core::HashAlgorithm hash,
                                                          kestrion_core::HashAlgorithm mgf,
                                                          std::size_t aes_key_bits) override {
        return wrap::create_rsa_aes_wrap_key_context(wrap_session(), hash, mgf, aes_key_bits);
    }
    ks::WrapContextResult create_rsa_pkcs_wrap_key_context() override {
        return wrap::create_rsa_pkcs_wrap_key_context(wrap_session());
    }
    ks::WrapContextResult create_rsa_pcks_oaep_wrap_context(
        kestrion_core::HashAlgorithm hash, kestrion_core::HashAlgorithm mgf) override {
        return wrap::create_rsa_pcks_oaep_wrap_context(wrap_session(), hash, mgf);
    }
    std::expected<std::unique_ptr<ks::aes_gcm::wrap_unwrap::AesGcmWrapKeyContext>,
                  ks::wrap_key::WrapKeyError>
    create_aes_gcm_wrap_key_context(OptionalBytes aad,
                                    std::optional<std::size_t> tag_len_bits) override {
        // The GCM context differs from the other wrap contexts in three ways: it has its own
        // result type, it takes additional data and a tag length, and it is given session_ without
        // the pair from wrap_session.
        return wrap::create_aes_gcm_wrap_key_context(session_, std::move(aad), tag_len_bits);
    }
    Pending<std::pair<Bytes, Bytes>, ks::wrap_key::WrapKeyError> wrap_key_aes_gcm(
        KeyRef wrapping_key, KeyRef key, OptionalBytes iv, OptionalBytes aad,
        std::optional<std::size_t> tag_len_bits, OptionalApproval first,
        OptionalApproval second) override {
        // Three pairs of neighbours have matching types here: the wrapping key and the key to be
        // wrapped, the IV and the additional data, and the two approvals. A swap within a pair
        // compiles, so the order has to be checked by eye. The result is also a pair of byte
        // strings, unlike the single one from the other wrap calls.
        return wrap::wrap_key_aes_gcm(session_, std::move(wrapping_key), std::move(key),
                                      std::move(iv), std::move(aad), tag_len_bits, std::move(first),
                                      std::move(second));
    }
    Pending<Bytes, ks::wrap_key::WrapKeyError> wrap_key_aes_no_pad(
        KeyRef wrapping_key, KeyRef key, OptionalBytes iv, OptionalApproval first,
        OptionalApproval second) override {
        // The one-call wraps without further parameters share wrap::wrap_key and are told apart by
        // the mechanism. The fourth argument is nullopt in each of these direct calls. The
        // wrapping key comes before the key to be wrapped, and both have the same type.
        return wrap::wrap_key(session_, std::move(wrapping_key), std::move(key), std::nullopt,
                              wrap::WrapMechanism::AesNoPadding, std::move(iv), std::move(first),
                              std::move(second));
    }
    Pending<Bytes, ks::wrap_key::WrapKeyError> wrap_key_aes_zero_pad(
        KeyRef wrapping_key, KeyRef key, OptionalBytes iv, OptionalApproval first,
        OptionalApproval second) override {
        return wrap::wrap_key(session_, std::move(wrapping_key), std::move(key), std::nullopt,
                              wrap::WrapMechanism::AesZeroPadding, std::move(iv), std::move(first),
                              std::move(second));
    }
    Pending<Bytes, ks::wrap_key::WrapKeyError> wrap_key_aes_pkcs5_pad(
        KeyRef wrapping_key, KeyRef key, OptionalBytes iv, OptionalApproval first,
        OptionalApproval second) override {
        return wrap::wrap_key(session_, std::move(wrapping_key), std::move(key), std::nullopt,
                              wrap::WrapMechanism::AesPkcs5Padding, std::move(iv), std::move(first),
                              std::move(second));
    }
    Pending<Bytes, ks::wrap_key::WrapKeyError> wrap_key_rsa_aes(KeyRef wrapping_key, KeyRef key,
                                                                ks::RsaAesParams params,
                                                                OptionalApproval first,
                                                                OptionalApproval second) override {
        // The combined RSA and AES wrap has its own function because it needs a parameter struct,
        // which wrap::wrap_key has no place for in this call pattern.
        return wrap::wrap_key_rsa_aes(session_, std::move(wrapping_key), std::move(key), params,
                                      std::move(first), std::move(second));
    }
    Pending<Bytes, ks::wrap_key::WrapKeyError> wrap_key_rsa_oaep(KeyRef wrapping_key, KeyRef key,
                                                                 kestrion_core::HashAlgorithm hash,
                                                                 kestrion_core::HashAlgorithm mgf,
                                                                 OptionalApproval first,
                                                                 OptionalApproval second) override {
        return wrap::wrap_key_rsa_oaep(session_, std::move(wrapping_key), std::move(key), hash, mgf,
                                       std::move(first), std::move(second));
    }
    Pending<Bytes, ks::wrap_key::WrapKeyError> wrap_key_rsa_pkcs_pad(
        KeyRef wrapping_key, KeyRef key, OptionalApproval first, OptionalApproval second) override {
        // This mechanism takes no IV from the caller, so the argument that holds the IV in the AES
        // calls is nullopt here as well.
        return wrap::wrap_key(session_, std::move(wrapping_key), std::move(key), std::nullopt,
                              wrap::WrapMechanism::RsaPkcs, std::nullopt, std::move(first),
                              std::move(second));
    }
    ks::BuilderResult<ks::aes_wrap_unwrap::no_padding::builder::AesNoPaddingUnwrapKeyBuilder>
    create_aes_no_padding_unwrap_key_builder(kestrion_core::objects::KeyType key_type,
                                             kestrion_core::objects::ObjectClass object_class,
                                             kestrion_core::ShareUsers share_users) override {
        // Each unwrap override names the kind of unwrap twice: as the builder type the caller gets
        // back and as the mechanism value for the provider. The two must agree, and the compiler
        // does not check that they do. Here AesNoPaddingUnwrapKeyBuilder goes with AesNoPad, and a
        // new override needs a matching pair of its own.
        return unwrap_builder<
            ks::aes_wrap_unwrap::no_padding::builder::AesNoPaddingUnwrapKeyBuilder>(
            key_type, object_class, ks::ErrorWrapUnwrapMechanism::AesNoPad, std::move(share_users));
    }
    ks::BuilderResult<ks::aes_wrap_unwrap::pkcs5_padding::builder::AesPkcs5PaddingUnwrapKeyBuilder>
    create_aes_pkcs5_padding_unwrap_key_builder(kestrion_core::objects::KeyType key_type,
                                                kestrion_core::objects::ObjectClass object_class,
                                                kestrion_core::ShareUsers share_users) override {
        return unwrap_builder<
            ks::aes_wrap_unwrap::pkcs5_padding::builder::AesPkcs5PaddingUnwrapKeyBuilder>(
            key_type, object_class, ks::ErrorWrapUnwrapMechanism::AesPkcsPad,
            std::move(share_users));
    }
    ks::BuilderResult<ks::aes_wrap_unwrap::zero_padding::builder::AesZeroPaddingUnwrapKeyBuilder>
    create_aes_zero_padding_unwrap_key_builder(kestrion_core::objects::KeyType key_type,
                                               kestrion_core::objects::ObjectClass object_class,
                                               kestrion_core::ShareUsers share_users) override {
        return unwrap_builder<
            ks::aes_wrap_unwrap::zero_padding::builder::AesZeroPaddingUnwrapKeyBuilder>(
            key_type, object_class, ks::ErrorWrapUnwrapMechanism::AesZeroPad,
            std::move(share_users));
    }
    ks::BuilderResult<ks::aes_cbc::wrap_unwrap::builder::AesCbcUnwrapKeyBuilder>
    create_aes_cbc_no_padding_unwrap_key_builder(kestrion_core::objects::KeyType key_type,
                                                 kestrion_core::objects::ObjectClass object_class,
                                                 kestrion_core::ShareUsers share_users) override {
        // The method name says no padding, but the mechanism value is AesCbc, separate from the
        // AesNoPad value used for the AES key wrap builder above.
        return unwrap_builder<ks::aes_cbc::wrap_unwrap::builder::AesCbcUnwrapKeyBuilder>(
            key_type, object_class, ks::ErrorWrapUnwrapMechanism::AesCbc, std::move(share_users));
    }
    ks::BuilderResult<ks::aes_gcm::wrap_unwrap::builder::AesGcmUnwrapKeyBuilder>
    create_aes_gcm_unwrap_key_builder(kestrion_core::objects::KeyType key_type,
                                      kestrion_core::objects::ObjectClass object_class,
                                      kestrion_core::ShareUsers share_users) override {
        return unwrap_builder<ks::aes_gcm::wrap_unwrap::builder::AesGcmUnwrapKeyBuilder>(
            key_type, object_class, ks::ErrorWrapUnwrapMechanism::AesGcm, std::move(share_users));
    }
    ks::BuilderResult<ks::rsa_aes::wrap_unwrap::builder::RsaAesUnwrapKeyBuilder>
    create_rsa_aes_unwrap_key_builder(kestrion_core::objects::KeyType key_type,
                                      kestrion_core::objects::ObjectClass object_class,
                                      kestrion_core::ShareUsers share_users) override {
        return unwrap_builder<ks::rsa_aes::wrap_unwrap::builder::RsaAesUnwrapKeyBuilder>(
            key_type, object_class, ks::ErrorWrapUnwrapMechanism::RsaAes, std::move(share_users));
    }
    ks::BuilderResult<ks::rsa_pkcs::wrap_unwrap::builder::RsaPkcsUnwrapKeyBuilder>
    create_rsa_pkcs_unwrap_key_builder(kestrion_core::objects::KeyType key_type,
                                       kestrion_core::objects::ObjectClass object_class,
                                       kestrion_core::ShareUsers share_users) override {
        return unwrap_builder<ks::rsa_pkcs::wrap_unwrap::builder::RsaPkcsUnwrapKeyBuilder>(
            key_type, object_class, ks::ErrorWrapUnwrapMechanism::RsaPkcs, std::move(share_users));
    }
    ks::BuilderResult<ks::rsa_pkcs_oaep::wrap_unwrap::builder::RsaPkcsOaepUnwrapKeyBuilder>
    create_rsa_pkcs_oaep_unwrap_key_builder(kestrion_core::objects::KeyType key_type,
                                            kestrion_core::objects::ObjectClass object_class,
                                            kestrion_core::ShareUsers share_users) override {
        return unwrap_builder<ks::rsa_pkcs_oaep::wrap_unwrap::builder::RsaPkcsOaepUnwrapKeyBuilder>(
            key_type, object_class, ks::ErrorWrapUnwrapMechanism::RsaOaep, std::move(share_users));
    }
    // ---- key export
    Pending<std::optional<kestrion_secret_alloc::SecretVec>, ks::key_export::RawKeyExportError>
    extract_private_key_bytes(KeyRef key) override {
        // Private key bytes come back in a SecretVec, while extract_public_key_bytes returns plain
        // Bytes. The optional inside adds a third outcome: the call can succeed without yielding
        // any bytes, and callers must handle that apart from an error.
        return key_export::extract_private_key_bytes(session_->internal(), std::move(key));
    }
    Pending<std::optional<ks::key_export::RawKeyExportFormat>,
            ks::key_export::RawKeyExportFormatError>
    extract_private_key_bytes_format(KeyRef key) override {
        // Unlike the two byte exports, this call also gets this object as a shared pointer, so it
        // can use the session interface besides the internal session.
        return key_export::extract_private_key_bytes_format(shared_from_this(),
                                                            session_->internal(), std::move(key));
    }
    Pending<Bytes, ks::key_export::RawKeyExportError> extract_public_key_bytes(
        KeyRef key) override {
        return key_export::extract_public_key_bytes(session_->internal(), std::move(key));
    }

  private:
    // This pairs the provider session with this object for the wrap contexts. It relies on
    // shared_from_this, so it works only while a shared_ptr owns the session, which
    // make_core_session ensures.
    wrap::WrapSession wrap_session() { return {session_, shared_from_this()}; }
    // The provider creates one general builder from the mechanism, and as_builder turns that
    // result into the type the interface asks for. The template argument is not deducible from the
    // parameters, so each caller names it. Errors from the creation are passed through the same
    // conversion.
    template <class Builder>
    ks::BuilderResult<Builder> unwrap_builder(kestrion_core::objects::KeyType key_type,
                                              kestrion_core::objects::ObjectClass object_class,
                                              ks::ErrorWrapUnwrapMechanism mechanism,
                                              kestrion_core::ShareUsers share_users) {
        return unwrap::as_builder<Builder>(unwrap::create_unwrap_key_builder(
            session_, key_type, object_class, mechanism, std::move(share_users)));
    }

    // The do_ coroutines are static on purpose of lifetime: a member coroutine would keep just a
    // raw this, which dangles if the caller drops the session while the work is suspended.
    // By-value parameters are stored in the coroutine frame instead. Some take the CoreSession as
    // self, and others take just the part of the session they need. A new helper should not take
    // these by reference.
    static Pending<std::vector<ks::get_all_attributes::ClusterAttribute>, GetObjectAttributesError>
    do_get_all_attributes(std::shared_ptr<RirazuSessionInternal> session,
                          kestrion_core::objects::KeyRef key);
    static Pending<std::vector<kestrion_core::objects::AttributeValue>, GetObjectAttributesError>
    do_get_all_attributes_weak(std::shared_ptr<RirazuSessionInternal> session,
                               kestrion_core::objects::KeyRef key);
    static Pending<Bytes, ks::reference_file::GetReferenceFileError> do_get_reference_file(
        std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key,
        std::size_t length);
    static Pending<void, ks::attribute::SetKeyAttributesError> do_set_by_reference(
        std::shared_ptr<RirazuSession> session, kestrion_core::objects::KeyRef key,
        kestrion_core::objects::Attribute attribute, OptionalApproval approval);
    static Pending<void, LoginError> do_login(std::shared_ptr<CoreSession> self,
                                              std::shared_ptr<AuthenticationStrategy> strategy,
                                              std::optional<MfaStrategy> mfa, bool any_error);
    static Pending<void, LogoutError> do_logout(std::shared_ptr<CoreSession> self);
    static boost::asio::awaitable<std::optional<std::string>> do_last_username(
        std::shared_ptr<CoreSession> self);
    static boost::asio::awaitable<std::optional<Role>> do_last_role(
        std::shared_ptr<CoreSession> self);
    static Pending<ks::session_info::SessionInfo, ks::session_info::GetSessionInfoError>
    do_session_info(std::shared_ptr<CoreSession> self);
    static Pending<void, ks::CloseSessionError> do_close(std::shared_ptr<CoreSession> self);
    static Pending<void, CreateUserError> do_create_user(std::shared_ptr<CoreSession> self,
                                                         std::string username,
                                                         SecretString password, Role role,
                                                         OptionalApproval approval);
    static Pending<void, ModifyUserError> do_modify_user(
        std::shared_ptr<CoreSession> self, std::string username, SecretString password, Role role,
        OptionalApproval approval,
        std::optional<kestrion_core::authentication_strategy::mfa::MfaUserUpdate> mfa_update,
        bool confirm);
    static Pending<void, DeleteUserError> do_delete_user(std::shared_ptr<CoreSession> self,
                                                         std::string username, Role role,
                                                         OptionalApproval approval);
    static Pending<std::vector<ks::user_management::User>, ListUsersError> do_list_users(
        std::shared_ptr<CoreSession> self);
    static Pending<void, ActivateClusterError> do_activate(std::shared_ptr<CoreSession> self,
                                                           SecretString password);
    static Pending<void, ks::quorum::ApproveQuorumTokenError> do_approve(
        std::shared_ptr<CoreSession> self, ks::quorum::QuorumApproval approval);

    // The provider session does the actual work and is shared with the operations that are
    // started, so it can outlive this object. It is set in the constructor and not replaced
    // afterwards, and the overrides use it without a null check.
    std::shared_ptr<RirazuSession> session_;
    // The options are read in one place, do_activate, which needs the initial administrator
    // password from them.
    CoreSessionOptions options_;
};

// ---------------------------------------------------------------- attributes

Pending<std::vector<ks::get_all_attributes::ClusterAttribute>,
        ks::attribute::GetObjectAttributesError>
CoreSession::do_get_all_attributes(std::shared_ptr<RirazuSessionInternal> session,
                                   kestrion_core::objects::KeyRef key) {
    using E = ks::attribute::GetObjectAttributesError;
    // A null reference and a key object of another class both end up as a null pointer here and
    // give the same InvalidObject error. The pointer refers to the object that key holds. Because
    // key is a parameter of this coroutine, it stays alive until the awaited call has finished, so
    // the pointer remains valid across the suspension.
    const auto* hsm = key ? key->as<HsmKey>() : nullptr;
    if (hsm == nullptr) co_return std::unexpected(E(E::Variant::InvalidObject));
    co_return co_await object_services::get_all_key_attributes(std::move(session), *hsm);
}

// The key reference bytes of an HSM key: its type read from the HSMs decides the layout.
Pending<Bytes, ks::reference_file::GetReferenceFileError> CoreSession::do_get_reference_file(
    std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key,
    std::size_t length) {
    // This hides the file-wide log_target, so that the error logged below is filed under the key
    // reference component.
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::key_reference";
    using E = ks::reference_file::GetReferenceFileError;
    using kestrion_core::CommonAttributeError;
    using kestrion_core::objects::Attribute;
    using kestrion_core::objects::KeyType;
    using Kind = kestrion_core::objects::attributes::Kind;
    namespace reference = key_management::key_reference;
    // A key that cannot stand behind a private number: not on the HSMs, or of a type no private
    // number carries.
    const auto no_reference = [] {
        return E(E::Variant::InvalidReference,
                 {kestrion_core::text_field("the key cannot have a key reference")});
    };
    // This error covers two cases: the reply holds no attribute at all, or it holds something
    // other than a key type.
    const auto unexpected_attribute = [] {
        return E(CommonAttributeError(CommonAttributeError::Variant::InvalidAttribute,
                                      {kestrion_core::text_field("KeyType")}));
    };
    // The session and the key are copied here and not moved, because the key is needed again
    // further down, where its handle goes into the reference.
    auto builder = make_get_attributes_builder(session, key);
    if (!builder)
        co_return std::unexpected(
            E(E::Variant::CreateGetAttributesBuilder, std::move(builder.error())));
    // The value only names the kind to read.
    auto added = (*builder)->add_attribute(Attribute(Kind::KeyType, KeyType::Rsa));
    // The error type of add_attribute is specific to the builder, so it is first reduced to a
    // common attribute error, which the reference file error can hold.
    if (!added)
        co_return std::unexpected(
            E(ks::attribute::add_attribute::to_common_attribute_error(added.error())));
    // A failure can appear at three levels, and each is checked before the next is opened. The
    // fetch as a whole can fail, the list can be empty, or the entry for this attribute can hold
    // its own error. The list must be tested for emptiness before front is called, because front
    // on an empty container is undefined.
    auto fetched = co_await (*builder)->fetch();
    if (!fetched)
        co_return std::unexpected(E(E::Variant::GetAttributes, std::move(fetched.error())));
    if (fetched->empty()) co_return std::unexpected(unexpected_attribute());
    auto& first = fetched->front();
    if (!first)
        co_return std::unexpected(E(E::Variant::GetAttribute, std::move(first.error().error)));
    // get returns null when the value is not a KeyType. The kind and the value type are both
    // checked, so the dereference further down cannot meet a null pointer.
    const auto* key_type = first->attribute.get<KeyType>();
    if (first->attribute.kind() != Kind::KeyType || key_type == nullptr)
        co_return std::unexpected(unexpected_attribute());
    const auto* hsm = key ? key->as<HsmKey>() : nullptr;
    if (hsm == nullptr) co_return std::unexpected(no_reference());
    // The reference is built locally from the requested length, the HSM handle and the key type
    // just read, with no further request. The length is not checked here, and a refusal by the
    // construction comes back as an error.
    auto built = reference::construct_key_reference(length, hsm->handle(), *key_type);
    if (!built) {
        KLOG_ERROR("{}", built.error().message());
        // Both outcomes use the InvalidReference variant but differ in their text. An unsupported
        // key type gets the same message as a key that is not an HSM key, while other failures
        // keep the message of the construction error.
        if (built.error().variant() == reference::KeyReferenceError::Variant::UnsupportedKeyType)
            co_return std::unexpected(no_reference());
        co_return std::unexpected(
            E(E::Variant::InvalidReference, {kestrion_core::text_field(built.error().message())}));
    }
    co_return Bytes(built->begin(), built->end());
}

Pending<std::vector<kestrion_core::objects::AttributeValue>,
        ks::attribute::GetObjectAttributesError>
CoreSession::do_get_all_attributes_weak(std::shared_ptr<RirazuSessionInternal> session,
                                        kestrion_core::objects::KeyRef key) {
    using E = ks::attribute::GetObjectAttributesError;
    const auto* hsm = key ? key->as<HsmKey>() : nullptr;
    // As in do_get_all_attributes, a missing key and a foreign key object are not told apart.
    if (hsm == nullptr) co_return std::unexpected(E(E::Variant::InvalidObject));
    auto read = co_await object_services::get_all_key_attributes_weak(std::move(session), *hsm);
    if (!read) co_return std::unexpected(std::move(read.error()));
    std::vector<kestrion_core::objects::AttributeValue> values;
    values.reserve(read->size());
    for (const auto& attribute : *read) {
        auto value = kestrion_core::objects::attributes::to_attribute_value(attribute);
        // One attribute that cannot be converted fails the whole call, and the values already
        // collected are dropped. If the fourth of ten attributes fails, the caller gets the error
        // and not the first three values. A partial list is never returned, so a success means
        // that each attribute read is present.
        if (!value) co_return std::unexpected(E(std::move(value.error())));
        values.push_back(std::move(*value));
    }
    co_return values;
}

// The key object's reference names the key; the object itself need not be an HSM key.
Pending<void, ks::attribute::SetKeyAttributesError> CoreSession::do_set_by_reference(
    std::shared_ptr<RirazuSession> session, kestrion_core::objects::KeyRef key,
    kestrion_core::objects::Attribute attribute, OptionalApproval approval) {
    // The reference bytes are copied out of the key object, so the request does not depend on how
    // long the key lives. A null key is not refused at this point: the reference stays empty and
    // is passed on to the service in that form.
    Bytes reference;
    if (key) {
        const auto bytes = key->key_reference();
        reference.assign(bytes.begin(), bytes.end());
    }
    co_return co_await object_services::set_key_attribute_by_reference(
        std::move(session), std::move(reference), std::move(attribute), std::move(approval));
}

// ---------------------------------------------------------------- authentication

Pending<void, LoginError> CoreSession::do_login(std::shared_ptr<CoreSession> self,
                                                std::shared_ptr<AuthenticationStrategy> strategy,
                                                std::optional<MfaStrategy> mfa, bool any_error) {
    // The strategy is dereferenced next, so a null pointer is turned into a login error first.
    if (!strategy) {
        co_return std::unexpected(
            LoginError(CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
    }
    // The credentials are fetched from the strategy when the login runs, not when the override is
    // called. If the strategy fails, its own error is kept as the cause inside the login error,
    // and no login request is made.
    auto source = co_await strategy->to_user_credential();
    if (!source) {
        co_return std::unexpected(
            LoginError(LoginError::Variant::AuthenticationCredentialRetrievalFailure,
                       std::move(source.error())));
    }
    // The conversion checks what the strategy delivered and gives the provider's own credential
    // type. Its errors are not login errors, so they pass through a mapping function. No request
    // has gone to the HSMs through this coroutine so far.
    auto credential = RirazuSession::user_credential(*source);
    if (!credential) {
        co_return std::unexpected(
            kestrion_core::session::authentication::login_error_from_credential_error(
                credential.error()));
    }
    // The strategy's credential says nothing about MFA, so the choice from the override is added
    // here, and nullopt leaves MFA out. This must happen before either login call below, because
    // both take the credential by move.
    credential->mfa = std::move(mfa);
    if (!any_error) co_return co_await self->session_->login(std::move(*credential));
    // The any-error form reports a variant: either a LoginError or a ClusterLoginFailure that
    // contains one. Both are flattened to a LoginError, since the interface can return nothing
    // else, so further details in a ClusterLoginFailure do not reach the caller. std::get in the
    // last line throws if the variant holds a different alternative, so adding a third one to the
    // provider's error type means adding a branch here.
    auto result = co_await self->session_->login_get_any_error(std::move(*credential));
    if (result) co_return std::expected<void, LoginError>{};
    if (auto* error = std::get_if<LoginError>(&result.error()))
        co_return std::unexpected(std::move(*error));
    co_return std::unexpected(std::move(std::get<ClusterLoginFailure>(result.error()).error));
}

Pending<void, LogoutError> CoreSession::do_logout(std::shared_ptr<CoreSession> self) {
    co_return co_await self->session_->logout();
}

boost::asio::awaitable<std::optional<std::string>> CoreSession::do_last_username(
    std::shared_ptr<CoreSession> self) {
    co_return username_text(co_await self->session_->last_logged_in_username());
}

boost::asio::awaitable<std::optional<Role>> CoreSession::do_last_role(
    std::shared_ptr<CoreSession> self) {
    co_return co_await self->session_->last_logged_in_role();
}

// ---------------------------------------------------------------- session information

Pending<ks::session_info::SessionInfo, ks::session_info::GetSessionInfoError>
CoreSession::do_session_info(std::shared_ptr<CoreSession> self) {
    using ks::session_info::GetSessionInfoError;
    // The value of this first call is not used below. It serves as a check: if the provider cannot
    // report the session state, the coroutine ends here before a connection is requested.
    auto state = co_await self->session_->get_session_info();
    if (!state) {
        using V = errors::SessionInfoError::Variant;
        // Losing the connection in either of two ways means the same to the caller, a disconnected
        // device. Other variants are wrapped whole in an internal error, so their details are
        // kept.
        switch (state.error().variant()) {
            case V::ConnectionUnavailable:
            case V::ProviderConnectionLost:
                co_return std::unexpected(GetSessionInfoError(
                    CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
            default:
                co_return std::unexpected(GetSessionInfoError(
                    GetSessionInfoError::Variant::InternalError, std::move(state.error())));
        }
    }
    ks::session_info::SessionInfo info;
    info.session_type = self->session_type();
    // Three steps depend on each other: the session state, then a connection, then the session
    // handle on that connection. Each has its own error type and its own mapping to
    // GetSessionInfoError, so the mappings cannot be interchanged.
    auto connection = co_await self->session_->internal()->get_hsm_connection();
    if (!connection) {
        co_return std::unexpected(errors::from_get_hsm_connection_error<GetSessionInfoError>(
            std::move(connection.error())));
    }
    // The reported handle is that of the management session on the connection obtained just above.
    auto handle = co_await (*connection)->get_hsm_management_session_handle();
    if (!handle) {
        co_return std::unexpected(
            errors::map_common_errors<GetSessionInfoError>(std::move(handle.error())));
    }
    info.session_handle = *handle;
    // The user name and role are optional, and their absence is not an error. They are read after
    // the steps that can fail, and info is returned only once it is complete.
    info.username = username_text(co_await self->session_->last_logged_in_username());
    info.role = co_await self->session_->last_logged_in_role();
    co_return info;
}

Pending<void, ks::CloseSessionError> CoreSession::do_close(std::shared_ptr<CoreSession> self) {
    co_return co_await self->session_->close_session();
}

// ---------------------------------------------------------------- users

Pending<void, CreateUserError> CoreSession::do_create_user(std::shared_ptr<CoreSession> self,
                                                           std::string username,
                                                           SecretString password, Role role,
                                                           OptionalApproval approval) {
    // No argument is checked here, so bad names, passwords or roles are left to the provider
    // session. do_modify_user differs in this and checks them itself first.
    co_return co_await self->session_->create_user(std::move(username), std::move(password),
                                                   std::move(role), std::move(approval));
}

Pending<void, ModifyUserError> CoreSession::do_modify_user(
    std::shared_ptr<CoreSession> self, std::string username, SecretString password, Role role,
    OptionalApproval approval,
    std::optional<kestrion_core::authentication_strategy::mfa::MfaUserUpdate> mfa_update,
    bool confirm) {
    using MV = ModifyUserError::Variant;
    // The checks run in a fixed order, and the first failure decides the error: password, MFA
    // confirmation, user name, role. A call with both an invalid password and an unconfirmed MFA
    // update therefore reports Credentials and not QuorumChange. All of them come before the first
    // request, so a refused call changes nothing on the HSMs.
    if (auto valid = utils::validate_password(password); !valid)
        co_return std::unexpected(ModifyUserError(MV::Credentials, std::move(valid.error())));
    // Registering an MFA key also replaces the quorum key: only with the caller's confirmation.
    if (mfa_update && !confirm) co_return std::unexpected(ModifyUserError(MV::QuorumChange));
    // The parsed name is used for checking alone, and the original string is what goes to the
    // session. Two causes are told apart: a zero character inside the name, and a bad length, for
    // which the error states the given and the permitted size.
    if (auto name = orvo_api_sys::Username::try_from(username); !name) {
        if (name.error().kind() == orvo_api_sys::UsernameError::Kind::NullInUsername) {
            co_return std::unexpected(ModifyUserError(
                MV::Credentials, CredentialError(CredentialError::Variant::NullInUsername)));
        }
        co_return std::unexpected(
            ModifyUserError(MV::Credentials, CredentialError::invalid_username_length(
                                                 name.error().given(), name.error().maximum())));
    }
    // Both calls below need the provider's user type and not the role. A role that has no such
    // type is rejected as a credential error, so the dereferences further down always have a
    // value.
    const auto user_type = user_type_for_role(role);
    if (!user_type)
        co_return std::unexpected(
            ModifyUserError(MV::Credentials, CredentialError::invalid_role(role)));
    // Without an MFA update, the caller's confirm flag picks the mode: true gives Confirmed and
    // false gives Unconfirmed. With an update, the check above has already required confirm, so
    // the mode starts as Confirmed here and is then either replaced by Unchecked or not used at
    // all.
    PasswordChangeMode mode =
        confirm ? PasswordChangeMode::Confirmed : PasswordChangeMode::Unconfirmed;
    if (mfa_update) {
        // get_if gives null when the update is something other than a registration, and a
        // registration may also come without a strategy. Both cases fall through to the plain
        // password change.
        auto* registration =
            std::get_if<kestrion_core::authentication_strategy::mfa::MfaRegister>(&*mfa_update);
        if (registration != nullptr && registration->strategy) {
            // A registration with a strategy takes its own route and returns here, so the password
            // change below does not run as well. The strategy is passed from inside mfa_update,
            // which lives in this coroutine's frame and so stays valid until the awaited call is
            // finished.
            co_return co_await self->session_->token_sign_user_update(
                std::move(username), std::move(password), *user_type, *registration->strategy,
                std::move(approval));
        }
        // This is reached for an update that does not register a new strategy. The password is
        // then changed in the Unchecked mode, regardless of the mode chosen above.
        mode = PasswordChangeMode::Unchecked;
    }
    co_return co_await self->session_->change_user_password(
        std::move(username), std::move(password), *user_type, mode, std::move(approval));
}

Pending<void, DeleteUserError> CoreSession::do_delete_user(std::shared_ptr<CoreSession> self,
                                                           std::string username, Role role,
                                                           OptionalApproval approval) {
    // The role is passed on unconverted, and the name is not checked here, in contrast to
    // do_modify_user.
    co_return co_await self->session_->delete_user(std::move(username), std::move(role),
                                                   std::move(approval));
}

Pending<std::vector<ks::user_management::User>, ListUsersError> CoreSession::do_list_users(
    std::shared_ptr<CoreSession> self) {
    auto users = co_await self->session_->list_users();
    if (!users) co_return std::unexpected(std::move(users.error()));
    std::vector<ks::user_management::User> out;
    out.reserve(users->size());
    // The provider's list is used up here, since each user is moved into its converted form. Order
    // and number of entries stay the same, because core_user cannot fail and no entry is left out.
    for (auto& user : *users) out.push_back(core_user(std::move(user)));
    co_return out;
}

Pending<void, ActivateClusterError> CoreSession::do_activate(std::shared_ptr<CoreSession> self,
                                                             SecretString password) {
    // Activation needs two passwords: the initial one from the session options and the new one
    // from the caller. Without the first, the call ends before any request and reports an
    // operation that is not implemented, after logging the reason.
    if (!self->options_.initial_admin_password) {
        KLOG_ERROR("Cluster activation needs the initial administrator password; none is set");
        co_return std::unexpected(
            ActivateClusterError(CommonProviderError::operation_not_implemented(
                "cluster activation without an initial administrator password")));
    }
    // The stored password is cloned and not moved, so the options still hold it afterwards and
    // activation can be tried again on the same session. The caller's password is moved, because
    // it is used just once. The order matters: the initial password comes first and the new one
    // second.
    co_return co_await self->session_->activate_cluster(
        self->options_.initial_admin_password->clone(), std::move(password));
}

Pending<void, ks::quorum::ApproveQuorumTokenError> CoreSession::do_approve(
    std::shared_ptr<CoreSession> self, ks::quorum::QuorumApproval approval) {
    // The approval is a parameter of this coroutine, so its two members can be moved out
    // separately, and nothing reads it afterwards.
    co_return co_await self->session_->approve_quorum_token(std::move(approval.token),
                                                            std::move(approval.signatures));
}

}  // namespace

std::shared_ptr<kestrion_core::session::Session> make_core_session(
    std::shared_ptr<RirazuSession> session) {
    // This overload leaves the options at their defaults. A caller that wants to set the initial
    // administrator password has to use the other one.
    return make_core_session(std::move(session), CoreSessionOptions{});
}

std::shared_ptr<kestrion_core::session::Session> make_core_session(
    std::shared_ptr<RirazuSession> session, CoreSessionOptions options) {
    // Creating the object with make_shared is what makes shared_from_this and weak_from_this
    // usable in the overrides. CoreSession sits in an unnamed namespace, so code elsewhere cannot
    // construct it directly and gets it as a ks::Session pointer. The provider session is not
    // checked here and must not be null, because the methods dereference it.
    return std::make_shared<CoreSession>(std::move(session), std::move(options));
}

}  // namespace provider_orvo::session

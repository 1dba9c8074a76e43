// Credentials, multi-factor signing and the user capabilities of a session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <kestrion_secret_alloc/secret_string.hpp>

#include "kestrion_core/common_errors.hpp"
#include "kestrion_core/io_error.hpp"
#include "kestrion_core/pending.hpp"
#include "kestrion_core/role.hpp"
#include "kestrion_core/session/quorum.hpp"

namespace kestrion_core::user_credential {

using kestrion_secret_alloc::SecretString;

// What a login needs.
struct UserCredential {
    // Defaults to the crypto user, so a source that reads no role logs in as that role; a source
    // for another user has to set it.
    Role role = Role::crypto_user();
    // Stays empty until a source fills it in, which is a different state from a user name of zero
    // length.
    std::optional<std::string> username;
    // Kept in SecretString rather than std::string; copying it into an ordinary string would put
    // the password in memory that type does not manage.
    std::optional<SecretString> password;
};

// clang-format off
KESTRION_TABLE_ERROR(CredentialError, InvalidRole, InvalidUsernameLength, NullInUsername,
                     InvalidPasswordLength, InvalidPassword, ProviderSpecific) {
public:
    using TableError::TableError;
    // The {} marks take the error's fields in the order they are passed. The six rows stand in the
    // order of the variant list above, and a new variant belongs at the same place in both. No row
    // defers to a wrapped error: both answers are a fixed No.
    static constexpr ErrorRow table[] = {
        {"InvalidRole", "Invalid user role: Cannot convert role {} to Hsm-specific user role", Answer::No, Answer::No},
        {"InvalidUsernameLength", "Invalid username length: {}. Maximum allowed length is: {}.", Answer::No, Answer::No},
        {"NullInUsername", "Invalid username: username contains null bytes", Answer::No, Answer::No},
        {"InvalidPasswordLength", "Invalid password length", Answer::No, Answer::No},
        {"InvalidPassword", "Invalid password. Invalid character ':'", Answer::No, Answer::No},
        {"ProviderSpecific", "{}", Answer::No, Answer::No},
    };
    // Use this to build an InvalidRole error: role_ is private and the inherited constructors
    // leave it empty, so an error built through them would have no role for role() to return, and
    // the conversion to a LoginError relies on that role.
    static CredentialError invalid_role(Role role);
    // Length given first, limit second. Both are plain integers, so swapped arguments still
    // compile: (40, 31) reads "Invalid username length: 40. Maximum allowed length is: 31."
    static CredentialError invalid_username_length(std::uint64_t given, std::uint64_t maximum) {
        return CredentialError(Variant::InvalidUsernameLength, {number_field(given), number_field(maximum)});
    }
    // The role an InvalidRole error carries.
    std::optional<Role> role() const noexcept { return role_; }

private:
    // Holds the role as a value beside the message fields, so a caller need not parse it back out
    // of the text. Errors made by invalid_username_length leave it empty.
    std::optional<Role> role_;
};
// clang-format on

}  // namespace kestrion_core::user_credential

namespace kestrion_core::user_pin {
// The undivided form of a credential: user name and password together as the source keeps them.
struct UserPin {
    // The role travels apart from the pin, since the pin holds just the name and password. The
    // default is the same as in UserCredential.
    Role role = Role::crypto_user();
    // The whole string is secret because the password is part of it, even though the user name
    // alone would not be. Empty when the source has supplied nothing.
    std::optional<kestrion_secret_alloc::SecretString> pin;
};
}  // namespace kestrion_core::user_pin

namespace kestrion_core::authentication_strategy {

// clang-format off
namespace authentication_mechanism_conversion_error {
// The failure type of both conversions of AuthenticationStrategy. It has a single variant that
// wraps the real cause, so a credential source reports whatever went wrong by putting its own
// error inside.
KESTRION_TABLE_ERROR(AuthenticationMechanismConversionError, InternalError) {
public:
    using TableError::TableError;
    // Both answers are Inner, so the wrapped error decides them and this layer does not change how
    // a failure is classified.
    static constexpr ErrorRow table[] = {
        {"InternalError", "", Answer::Inner, Answer::Inner},
    };
};
}  // namespace authentication_mechanism_conversion_error
using authentication_mechanism_conversion_error::AuthenticationMechanismConversionError;

namespace mfa::token_sign {

// What can go wrong while signatures made outside the process are fetched back: reading the input,
// reading a file, parsing the content and counting the result.
KESTRION_TABLE_ERROR(GetSignedDataError, CommandLine, FileRead, Deserialization,
                     WrongNumberOfSignatures) {
public:
    using TableError::TableError;
    // {inner} stands for the wrapped error's text and {} for the error's own fields, so FileRead
    // needs both a field and a wrapped error. WrongNumberOfSignatures takes the expected count
    // first: 3 and 2 read "expected 3, found 2".
    static constexpr ErrorRow table[] = {
        {"CommandLine", "Error reading command line: {inner}", Answer::Yes, Answer::No},
        {"FileRead", "Error reading file {}: {inner}", Answer::No, Answer::No},
        {"Deserialization", "Error in deserializing data: {}", Answer::Yes, Answer::No},
        {"WrongNumberOfSignatures", "Wrong number of signatures: expected {}, found {}", Answer::Yes, Answer::No},
    };
};

// The error an MfaStrategy callback returns. It covers the whole exchange: writing the unsigned
// tokens, fetching the signed ones, loading the PEM key and checking lengths.
KESTRION_TABLE_ERROR(TokenSignError, UnsignedTokenCreation, SignedTokenRetrieval, PemRetrieval,
                     InvalidPublicKey, InvalidPublicKeyModulusLength,
                     InvalidPublicKeyExponentLength, UnsignedTokenLength, InvalidSignatureLength,
                     MissingSignedToken) {
public:
    using TableError::TableError;
    // Every row answers No twice, even the three that wrap another error, so the cause's own
    // answers do not show through here. The length rows take the found value before the required
    // one, the reverse of WrongNumberOfSignatures; UnsignedTokenLength takes just the expected
    // length.
    static constexpr ErrorRow table[] = {
        {"UnsignedTokenCreation", "Error creating unsigned tokens: {inner}", Answer::No, Answer::No},
        {"SignedTokenRetrieval", "Error retrieving signed tokens: {inner}", Answer::No, Answer::No},
        {"PemRetrieval", "Error retrieving PEM file: {inner}", Answer::No, Answer::No},
        {"InvalidPublicKey", "Failed to decode the PEM formatted RSA public key", Answer::No, Answer::No},
        {"InvalidPublicKeyModulusLength", "Invalid public key modulus length: {} bytes. Required length: {} bytes.", Answer::No, Answer::No},
        {"InvalidPublicKeyExponentLength", "Invalid public key exponent length: {} bytes. Required length: {} bytes.", Answer::No, Answer::No},
        {"UnsignedTokenLength", "Invalid unsigned token length. Expected: {}", Answer::No, Answer::No},
        {"InvalidSignatureLength", "Invalid signature length: {}. Expected: {}", Answer::No, Answer::No},
        {"MissingSignedToken", "One or more required tokens missing from signed token file", Answer::No, Answer::No},
    };
};

// One token the user's key must sign, and its signed form (two byte vectors).
struct UnsignedToken {
    // The exact bytes to be signed; the callback hands the same bytes back in SignedToken.
    Bytes token;
};
// Repeats the token beside its signature, so a signature can be matched to its token by content
// instead of by position in the list.
struct SignedToken {
    Bytes token;
    // Raw bytes, not text; a wrong size is what InvalidSignatureLength describes.
    Bytes signature;
};
// The tokens to sign, prepared by the session core.
struct UnsignedTokenData {
    // May hold several tokens, and each needs its own signature: MissingSignedToken reports a
    // token left without one.
    std::vector<UnsignedToken> tokens;
};
// The signed tokens and the user's public key (PEM).
struct UserUpdateData {
    // One entry for each token that was signed, in the form the callback returns to the session
    // core.
    std::vector<SignedToken> signed_tokens;
    // An RSA public key, as the InvalidPublicKey message says. It goes with the signatures so that
    // they can be checked against the key being registered or used.
    std::string public_key_pem;
};

}  // namespace mfa::token_sign
// clang-format on

namespace mfa {
using token_sign::TokenSignError;
using token_sign::UnsignedTokenData;
using token_sign::UserUpdateData;

// The caller's token-signing callback: shareable between threads, callable from any worker.
using MfaStrategy =
    std::function<Pending<UserUpdateData, TokenSignError>(UnsignedTokenData tokens)>;

// A requested change of a user's multi-factor setting: the first case carries nothing, the second
// registers a new public key through the strategy's token signing.
struct MfaUnchanged {};
// Holding this case asks for a registration even while its strategy is empty; MfaUnchanged is the
// case that asks for nothing.
struct MfaRegister {
    // The callback that signs the tokens and supplies the new public key in its UserUpdateData.
    // Test the optional before calling it.
    std::optional<MfaStrategy> strategy;
};
using MfaUserUpdate = std::variant<MfaUnchanged, MfaRegister>;
}  // namespace mfa

// A source of login credentials; its operations may be called from any thread at once.
class AuthenticationStrategy {
  public:
    virtual ~AuthenticationStrategy() = default;
    // The two conversions offer the same login in different shapes. This one suits a consumer that
    // wants name and password as one string; the result is a Pending, so a source may wait on a
    // file or prompt.
    virtual Pending<user_pin::UserPin, AuthenticationMechanismConversionError> to_user_pin() = 0;
    // The divided form, for a consumer that needs the user name and password as separate values.
    virtual Pending<user_credential::UserCredential, AuthenticationMechanismConversionError>
    to_user_credential() = 0;
};

}  // namespace kestrion_core::authentication_strategy

namespace kestrion_core::session::authentication {

using authentication_strategy::mfa::TokenSignError;
using user_credential::CredentialError;

// clang-format off
KESTRION_TABLE_ERROR(MfaError, MfaStrategyNotSupported, TokenSign) {
public:
    using TableError::TableError;
    // The last answer of TokenSign is fixed at No, whatever the wrapped error says. Its other
    // answer is subject to the error_cause override declared below, so a change to this row has to
    // be checked against that override.
    static constexpr ErrorRow table[] = {
        {"MfaStrategyNotSupported", "The MFA strategy {} is not supported on this provider", Answer::No, Answer::No},
        {"TokenSign", "", Answer::Inner, Answer::No},
    };
    // Device side only when the signing side failed reading its command line or parsing what it
    // got back.
    bool error_cause() const override;
};

// The shared error of the four login operations. It separates a credential that could not be
// obtained (AuthenticationCredentialRetrievalFailure) from one that was obtained and refused
// (IncorrectAuthenticationCredentials), and both from a session already in use by this or another
// user.
KESTRION_TABLE_ERROR(LoginError, NotImplemented, AlreadyLoggedIn, AnotherUserAlreadyLoggedIn,
                     AuthenticationCredentialRetrievalFailure,
                     CryptoOfficerLoginDuringReadOnlySession, Device, Provider,
                     IncorrectAuthenticationCredentials, InternalError, InvalidSession,
                     InvalidRole, UserLocked, Mfa) {
public:
    using TableError::TableError;
    // Among the rows with fixed answers, NotImplemented alone has a Yes. The Mfa row passes on the
    // wrapped error's first answer but fixes the second at No, while Device, Provider and
    // InternalError pass on both.
    static constexpr ErrorRow table[] = {
        {"NotImplemented", "Login is not implemented", Answer::Yes, Answer::No},
        {"AlreadyLoggedIn", "User is already logged in", Answer::No, Answer::No},
        {"AnotherUserAlreadyLoggedIn", "Another user is already logged in", Answer::No, Answer::No},
        {"AuthenticationCredentialRetrievalFailure", "Failed to retrieve authentication credentials. {inner?}", Answer::Inner, Answer::Inner},
        {"CryptoOfficerLoginDuringReadOnlySession", "Cannot login as CryptoOfficer as ReadOnly session exists", Answer::No, Answer::No},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"IncorrectAuthenticationCredentials", "Incorrect authentication credentials", Answer::No, Answer::No},
        {"InternalError", "", Answer::Inner, Answer::Inner},
        {"InvalidSession", "Invalid session", Answer::No, Answer::No},
        {"InvalidRole", "Invalid Role {}", Answer::No, Answer::No},
        {"UserLocked", "Too many invalid authentication attempts, user locked", Answer::No, Answer::No},
        {"Mfa", "", Answer::Inner, Answer::No},
    };
    // Stores the role's debug text, not the Role itself. Unlike CredentialError, a LoginError
    // cannot give the role back as a value.
    static LoginError invalid_role(Role role) {
        return LoginError(Variant::InvalidRole, {plain_field(role.debug())});
    }
    // The underlying error: the credential source's failure, else none.
    const KestrionInnerError* source() const noexcept {
        // Returns null for the other variants even when they wrap an error, as Device or Mfa can,
        // so callers must test the result. The pointer does not own what it points to.
        return variant() == Variant::AuthenticationCredentialRetrievalFailure ? inner() : nullptr;
    }
};

// Logging out with nobody logged in is an error, UserNotLoggedIn, not a silent success; a caller
// that only wants to end up logged out has to accept that variant.
KESTRION_TABLE_ERROR(LogoutError, Device, Provider, InternalError, InvalidSession, UserNotLoggedIn) {
public:
    using TableError::TableError;
    // The two states the session itself can be in, InvalidSession and UserNotLoggedIn, have fixed
    // answers; the three wrapping rows defer to what they hold.
    static constexpr ErrorRow table[] = {
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"InternalError", "", Answer::Inner, Answer::Inner},
        {"InvalidSession", "Invalid session", Answer::No, Answer::No},
        {"UserNotLoggedIn", "No valid login found to logout", Answer::No, Answer::No},
    };
};
// clang-format on

// InvalidRole keeps its role; every other credential failure becomes
// IncorrectAuthenticationCredentials.
LoginError login_error_from_credential_error(const CredentialError& error);

using authentication_strategy::AuthenticationStrategy;
using authentication_strategy::mfa::MfaStrategy;

// The login operations vary in two ways: with or without a token-signing callback, and in how
// refusals count. With three HSMs of which one refuses, login still succeeds while
// login_get_any_error fails, so the choice decides whether a partly logged-in cluster is
// acceptable.
class Authentication {
  public:
    virtual ~Authentication() = default;
    // Succeeds when at least one HSM accepts the credential.
    virtual Pending<void, LoginError> login(std::shared_ptr<AuthenticationStrategy> strategy) = 0;
    // The strategy supplies the credential and the callback signs the tokens of the second factor.
    // The shared pointer and the callback are passed by value, so the pending operation can hold
    // them after the caller's own copies are gone.
    virtual Pending<void, LoginError> login_with_mfa(
        std::shared_ptr<AuthenticationStrategy> strategy, MfaStrategy mfa) = 0;
    // Fails when any HSM refuses.
    virtual Pending<void, LoginError> login_get_any_error(
        std::shared_ptr<AuthenticationStrategy> strategy) = 0;
    // Combines the token signing of login_with_mfa with the strict counting of
    // login_get_any_error.
    virtual Pending<void, LoginError> login_with_mfa_get_any_error(
        std::shared_ptr<AuthenticationStrategy> strategy, MfaStrategy mfa) = 0;
    // Takes no user: it ends whatever login the session has, and reports UserNotLoggedIn when
    // there is none.
    virtual Pending<void, LogoutError> logout() = 0;
    // A plain awaitable with no error type, unlike the operations above; an absent name is
    // expressed by the empty optional.
    virtual boost::asio::awaitable<std::optional<std::string>> last_logged_in_username() = 0;
    // Awaited separately from the name, so the two answers are not one atomic snapshot if a login
    // runs in between.
    virtual boost::asio::awaitable<std::optional<Role>> last_logged_in_role() = 0;
};

}  // namespace kestrion_core::session::authentication

namespace kestrion_core::session::user_management {

using authentication::MfaError;
using quorum::ApproveQuorumTokenError;
using quorum::QuorumError;
using user_credential::CredentialError;

namespace error {
// clang-format off
KESTRION_TABLE_ERROR(CreateUserError, Credentials, AdminNotLoggedIn, DuplicateUser, RoleMismatch,
                     Device, Provider, Session, Approval) {
public:
    using TableError::TableError;
    // A name already taken gives one of two errors: DuplicateUser, or RoleMismatch when the
    // existing user has another role. Rows for wrapped errors defer both answers to the cause, the
    // others are fixed at No.
    static constexpr ErrorRow table[] = {
        {"Credentials", "", Answer::Inner, Answer::Inner},
        {"AdminNotLoggedIn", "An Admin must be logged in to create a user", Answer::No, Answer::No},
        {"DuplicateUser", "This user already exists", Answer::No, Answer::No},
        {"RoleMismatch", "This user already exists with a different role", Answer::No, Answer::No},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
        {"Approval", "", Answer::Inner, Answer::Inner},
    };
};

// Besides wrapped failures, this lists the states that block a change: no suitable login, an
// unknown user or wrong role, a user who is logged in, multi-factor sign-in still enabled, or a
// quorum key change not yet confirmed.
KESTRION_TABLE_ERROR(ModifyUserError, Credentials, NotLoggedIn, AdminNotLoggedIn, UserDoesNotExist,
                     RoleMismatch, UserLoggedIn, MfaEnabled, QuorumChange, Device, Provider,
                     Session, Mfa, Quorum, Approval) {
public:
    using TableError::TableError;
    // Not the same pattern as creating or deleting a user: Credentials, Session and Mfa fix the
    // last answer at No, and Quorum fixes both, although all four wrap errors. Copying rows
    // between these tables would change how such failures are classified.
    static constexpr ErrorRow table[] = {
        {"Credentials", "", Answer::Inner, Answer::No},
        {"NotLoggedIn", "User is not logged in", Answer::No, Answer::No},
        {"AdminNotLoggedIn", "An Admin must be logged in to modify a user", Answer::No, Answer::No},
        {"UserDoesNotExist", "Specified user does not exist", Answer::No, Answer::No},
        {"RoleMismatch", "Existing user role does not the match the role provided to this command", Answer::No, Answer::No},
        {"UserLoggedIn", "Specified user is currently logged in", Answer::No, Answer::No},
        {"MfaEnabled", "Cannot change password or quorum directly when Mfa enabled; change Mfa status first", Answer::No, Answer::No},
        {"QuorumChange", "Operation will modify registered quorum public key; rerun operation with confirmation of change", Answer::No, Answer::No},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::No},
        {"Mfa", "", Answer::Inner, Answer::No},
        {"Quorum", "", Answer::No, Answer::No},
        {"Approval", "", Answer::Inner, Answer::Inner},
    };
};

// UserHasMappedKeys is a condition the caller can clear by removing the mappings first, whereas
// UserCannotBeDeleted refuses the user as such.
KESTRION_TABLE_ERROR(DeleteUserError, Credentials, AdminNotLoggedIn, UserDoesNotExist,
                     RoleMismatch, UserHasMappedKeys, UserCannotBeDeleted, UserLoggedIn, Device,
                     Provider, Session, Approval) {
public:
    using TableError::TableError;
    // The fixed rows answer No twice, since repeating the same request does not change the user's
    // state; the wrapping rows, Session and Credentials included, defer fully.
    static constexpr ErrorRow table[] = {
        {"Credentials", "", Answer::Inner, Answer::Inner},
        {"AdminNotLoggedIn", "An Admin must be logged in to delete a user", Answer::No, Answer::No},
        {"UserDoesNotExist", "Specified user does not exist", Answer::No, Answer::No},
        {"RoleMismatch", "Existing user role does not the match the role provided to this command", Answer::No, Answer::No},
        {"UserHasMappedKeys", "Cannot delete a user with mapped keys", Answer::No, Answer::No},
        {"UserCannotBeDeleted", "Specified user cannot be deleted", Answer::No, Answer::No},
        {"UserLoggedIn", "Specified user is currently logged in", Answer::No, Answer::No},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
        {"Approval", "", Answer::Inner, Answer::Inner},
    };
};

// Has no variant for a missing login or an empty cluster; a listing fails only through an error
// from the device or provider layer.
KESTRION_TABLE_ERROR(ListUsersError, Device, Provider) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
    };
};

// Has variants for Credentials and Authentication because activation takes a password, and
// InternalError also receives a failed user listing through the constructor below.
KESTRION_TABLE_ERROR(ActivateClusterError, Credentials, AlreadyActivated, Authentication, Device,
                     Provider, Session, InternalError) {
public:
    using TableError::TableError;
    // InternalError defers both answers, and so do both rows of ListUsersError. A listing that
    // failed with a Device error therefore keeps that device error's answers through two levels of
    // wrapping.
    static constexpr ErrorRow table[] = {
        {"Credentials", "", Answer::Inner, Answer::Inner},
        {"AlreadyActivated", "Cluster has already been activated", Answer::No, Answer::No},
        {"Authentication", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
        {"InternalError", "", Answer::Inner, Answer::Inner},
    };
    // A failed user listing becomes InternalError holding it.
    explicit ActivateClusterError(ListUsersError error)
        : TableError(Variant::InternalError, std::move(error)) {}
};
// clang-format on
}  // namespace error
using error::ActivateClusterError;
using error::CreateUserError;
using error::DeleteUserError;
using error::ListUsersError;
using error::ModifyUserError;

// One of true, false, or "the HSMs do not agree".
enum class Agreement : std::uint8_t { False = 0, True = 1, Differs = 2 };

// One user of the cluster, merged over the HSMs that answered.
struct User {
    std::optional<Role> role;  // absent when the HSMs report different roles
    std::string username;
    // Counts just the HSMs that answered. When it is true, the fields below describe the user on
    // the HSMs that do hold it.
    bool missing_on_some_hsms = false;
    // Compare with Agreement::True explicitly. If two HSMs report true and one false the value is
    // Differs, which is 2, so a cast to bool would read the disagreement as enabled.
    Agreement mfa_enabled = Agreement::False;
    Agreement quorum_key_registered = Agreement::False;
    Agreement not_synchronized = Agreement::False;
};

// User administration across the cluster. Each changing operation on a single user takes an
// optional quorum approval, passed by value with the other arguments so the pending work owns
// them; listing and activation take none.
class UserManagement {
  public:
    virtual ~UserManagement() = default;
    // Needs an Admin login, or fails with AdminNotLoggedIn. The role is fixed here: the later
    // operations take it again and compare it with the stored one.
    virtual Pending<void, CreateUserError> create_user(std::string username,
                                                       kestrion_secret_alloc::SecretString password,
                                                       Role role,
                                                       quorum::OptionalApproval approval) = 0;
    // Checks the new password first, then refuses an unconfirmed change of the quorum key.
    virtual Pending<void, ModifyUserError> modify_user(
        std::string username, kestrion_secret_alloc::SecretString password, Role role,
        quorum::OptionalApproval approval,
        std::optional<authentication_strategy::mfa::MfaUserUpdate> mfa_update, bool confirm) = 0;
    // The role is not redundant: it must match the existing user's role, otherwise the deletion is
    // refused with RoleMismatch.
    virtual Pending<void, DeleteUserError> delete_user(std::string username, Role role,
                                                       quorum::OptionalApproval approval) = 0;
    // One entry per user, not per HSM; differences between HSMs show up in the fields of User
    // rather than as an error.
    virtual Pending<std::vector<User>, ListUsersError> list_users() = 0;
    // Takes a password alone, with no user name or role to choose. A second call on an activated
    // cluster fails with AlreadyActivated.
    virtual Pending<void, ActivateClusterError> activate_cluster(
        kestrion_secret_alloc::SecretString password) = 0;
};

namespace extract_masked_user {
// Why a user could not be extracted in masked form.
// clang-format off
KESTRION_TABLE_ERROR(ExtractMaskedUserError, Authentication, UserDoesNotExist, RoleMismatch,
                     UserInconsistent, Credentials, Provider, Device, Extraction) {
public:
    using TableError::TableError;
    // UserInconsistent guards the copy: the masked user is read from a single HSM, so differing
    // users would make the result depend on which one was read. Extraction adds its own prefix to
    // the wrapped text but leaves both answers to the cause.
    static constexpr ErrorRow table[] = {
        {"Authentication", "", Answer::Inner, Answer::Inner},
        {"UserDoesNotExist", "Specified user does not exist", Answer::No, Answer::No},
        {"RoleMismatch", "Existing user role does not match the role provided to this command", Answer::No, Answer::No},
        {"UserInconsistent", "Specified user is not the same on every HSM of the cluster", Answer::No, Answer::No},
        {"Credentials", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Extraction", "Failed to extract the masked user: {inner}", Answer::Inner, Answer::Inner},
    };
};
// clang-format on
}  // namespace extract_masked_user
using extract_masked_user::ExtractMaskedUserError;

namespace insert_masked_user {
// clang-format off
KESTRION_TABLE_ERROR(InsertMaskedUserError, PartialFailure, Provider, Device, Session, Authentication) {
public:
    using TableError::TableError;
    // PartialFailure counts connections, not users. Its answers are Yes and No, while the other
    // rows defer to the error they wrap.
    static constexpr ErrorRow table[] = {
        {"PartialFailure", "Insert masked user failed on {} of {} connections", Answer::Yes, Answer::No},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
        {"Authentication", "", Answer::Inner, Answer::Inner},
    };
    static InsertMaskedUserError partial_failure(std::uint64_t failed, std::uint64_t total) {
        // Fields fill the message in this order, so (1, 3) reads "Insert masked user failed on 1
        // of 3 connections". The user may then be present on the other two.
        return InsertMaskedUserError(Variant::PartialFailure, {number_field(failed), number_field(total)});
    }
};
// clang-format on
}  // namespace insert_masked_user
using insert_masked_user::InsertMaskedUserError;

}  // namespace kestrion_core::session::user_management

namespace kestrion_core::objects::object {
// One user in masked form, read from one HSM and written to others unchanged.
struct UserObject {
    // Opaque to this layer; pass it on byte for byte together with the signature.
    Bytes masked_user;
    // Belongs to this masked_user, so the two must come from the same extraction.
    Bytes signature;
    // A number as the HSM reports it, not a Role; it travels with the masked bytes like the flags.
    std::uint32_t user_type = 0;
    std::uint32_t flags = 0;
    // The user's id on the HSM it came from (insertion keeps it) and the cluster's record of the
    // user at extraction, which an HSM that already holds the user must match.
    std::uint32_t user_id = 0;
    // std::optional needs User to be a complete type, which is why this struct stands after User
    // and before the two interfaces that use it.
    std::optional<::kestrion_core::session::user_management::User> user;
};
}  // namespace kestrion_core::objects::object

namespace kestrion_core::session::user_management {

// First half of copying a user between HSMs; its result is the input of InsertMaskedUser.
class ExtractMaskedUser {
  public:
    virtual ~ExtractMaskedUser() = default;
    // Name and role must both fit an existing user, and the user must be the same across the
    // cluster, before a masked form is returned.
    virtual Pending<objects::object::UserObject, ExtractMaskedUserError> extract_masked_user(
        std::string username, Role role) = 0;
};

// Second half of the copy. Success means no connection failed; a mixed result is reported as
// PartialFailure with its counts.
class InsertMaskedUser {
  public:
    virtual ~InsertMaskedUser() = default;
    // Takes the object by value, so a caller who may need to insert it again should keep a copy
    // rather than move it in.
    virtual Pending<void, InsertMaskedUserError> insert_masked_user(
        objects::object::UserObject user) = 0;
};

}  // namespace kestrion_core::session::user_management

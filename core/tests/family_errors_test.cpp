// The family error tables, row by row: every variant without a payload shows its text and
// answers its classification; payload variants and embedded errors are checked by hand below.
#include <gtest/gtest.h>

#include "kestrion_core/connection.hpp"
#include "kestrion_core/session.hpp"

namespace {

using namespace kestrion_core;
using namespace kestrion_core::session;

// One expectation for one error object. The error is held through its base class so that unrelated
// families can sit in one table, and the two classification answers are ints because a bool has no
// way to say that the answer is left open.
struct Row {
    // Shared ownership keeps Row copyable. The table is passed as a braced list, whose elements
    // are copied into the vector, so a unique_ptr here would not compile.
    std::shared_ptr<const KestrionInnerError> error;
    std::string message;
    // 1 expects error_cause() to be true and 0 expects false. Only 1 counts as true in the
    // comparison, so a value such as 2 would be checked as false.
    int cause;  // -1: not fixed
    // Encoded like cause, but compared with retryable(). The two are independent: a row may expect
    // a cause and still expect no retry.
    int retry;  // -1: not fixed
};

// Puts a concrete error on the heap and returns it as a base pointer. E is deduced from the
// argument and must derive from KestrionInnerError, or the conversion in the return does not
// compile.
template <class E>
std::shared_ptr<const KestrionInnerError> share(E error) {
    // The object is created as E, not as the base, so nothing of the concrete error is sliced off
    // and the shared_ptr destroys it as the type it was built with.
    return std::make_shared<E>(std::move(error));
}

// Compares the rows with what their errors report, going only through the base interface. The
// checks are EXPECT, not ASSERT, so a failing row does not hide the ones after it. The error
// pointer is dereferenced without a test and must not be null; an empty vector passes with nothing
// checked.
void check_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        // All rows fail on the same source lines, so the trace adds the debug text of the current
        // error to a failure. It is scoped to the loop body and therefore names just the row in
        // progress.
        SCOPED_TRACE(row.error->debug());
        EXPECT_EQ(row.error->message(), row.message);
        // A negative value skips the check. For CloseSessionError::InvalidSession, listed with -1,
        // -1, the text is the only thing compared.
        if (row.cause >= 0) {
            EXPECT_EQ(row.error->error_cause(), row.cause == 1);
        }
        // Tested apart from cause, so a row can fix one answer and leave the other open.
        if (row.retry >= 0) {
            EXPECT_EQ(row.error->retryable(), row.retry == 1);
        }
    }
}

// clang-format off
TEST(FamilyErrorTables, UnitVariants) {
    // The columns are error, exact text, cause, retry. LoginError::NotImplemented with 1, 0 must
    // report an error cause but not be retryable. Equal variant names do not imply equal answers:
    // TokenExists has cause 1 in SetTokenTimeoutError and 0 in GenerateTokenError, and
    // NotImplemented has 1 in LoginError but 0 in QuorumError. Texts must match to the last
    // character, including a final full stop where there is one. Nothing here enumerates the
    // variants, so a new one is covered only after a row is added by hand.
    check_rows({
        {share(session::attribute::GetObjectAttributesError(session::attribute::GetObjectAttributesError::Variant::InvalidObject)), "The provided object is not valid for this HSM", 0, 0},
        {share(session::attribute::GetObjectAttributesError(session::attribute::GetObjectAttributesError::Variant::UserNotLoggedIn)), "A user must be logged in to get object attributes.", 0, 0},
        {share(session::attribute::GetObjectAttributesError(session::attribute::GetObjectAttributesError::Variant::Disconnected)), "Underlying connection to provider was lost", 1, 0},
        {share(session::attribute::GetAttributeError(session::attribute::GetAttributeError::Variant::AttributeSensitive)), "The specified attribute can not be retrieved from the HSM.", 0, 0},
        {share(session::attribute::GetAttributeError(session::attribute::GetAttributeError::Variant::AttributeInvalid)), "Requested attribute type is invalid.", 0, 0},
        {share(connection::session_creation::OpenSessionError(connection::session_creation::OpenSessionError::Variant::MaximumSessionReached)), "Too many sessions already opened", -1, -1},
        {share(connection::session_creation::OpenSessionError(connection::session_creation::OpenSessionError::Variant::ReadOnlySessionOpenDuringCryptoOfficerLogin)), "Cannot open Read-Only session when Crypto Officer is logged in", -1, -1},
        {share(connection::session_creation::OpenSessionError(connection::session_creation::OpenSessionError::Variant::Disconnected)), "Underlying connection to provider was lost", -1, -1},
        {share(connection::session_creation::OpenSessionError(connection::session_creation::OpenSessionError::Variant::ReadOnlyConnection)), "The requested action could not be performed because connection is in ReadOnly mode", -1, -1},
        {share(session::CloseSessionError(session::CloseSessionError::Variant::InvalidSession)), "Invalid session", -1, -1},
        {share(user_credential::CredentialError(user_credential::CredentialError::Variant::NullInUsername)), "Invalid username: username contains null bytes", 0, 0},
        {share(user_credential::CredentialError(user_credential::CredentialError::Variant::InvalidPasswordLength)), "Invalid password length", 0, 0},
        {share(user_credential::CredentialError(user_credential::CredentialError::Variant::InvalidPassword)), "Invalid password. Invalid character ':'", 0, 0},
        {share(session::authentication::LoginError(session::authentication::LoginError::Variant::NotImplemented)), "Login is not implemented", 1, 0},
        {share(session::authentication::LoginError(session::authentication::LoginError::Variant::AlreadyLoggedIn)), "User is already logged in", 0, 0},
        {share(session::authentication::LoginError(session::authentication::LoginError::Variant::AnotherUserAlreadyLoggedIn)), "Another user is already logged in", 0, 0},
        {share(session::authentication::LoginError(session::authentication::LoginError::Variant::CryptoOfficerLoginDuringReadOnlySession)), "Cannot login as CryptoOfficer as ReadOnly session exists", 0, 0},
        {share(session::authentication::LoginError(session::authentication::LoginError::Variant::IncorrectAuthenticationCredentials)), "Incorrect authentication credentials", 0, 0},
        {share(session::authentication::LoginError(session::authentication::LoginError::Variant::InvalidSession)), "Invalid session", 0, 0},
        {share(session::authentication::LoginError(session::authentication::LoginError::Variant::UserLocked)), "Too many invalid authentication attempts, user locked", 0, 0},
        {share(authentication_strategy::mfa::TokenSignError(authentication_strategy::mfa::TokenSignError::Variant::InvalidPublicKey)), "Failed to decode the PEM formatted RSA public key", -1, -1},
        {share(authentication_strategy::mfa::TokenSignError(authentication_strategy::mfa::TokenSignError::Variant::MissingSignedToken)), "One or more required tokens missing from signed token file", -1, -1},
        {share(session::user_management::CreateUserError(session::user_management::CreateUserError::Variant::AdminNotLoggedIn)), "An Admin must be logged in to create a user", 0, 0},
        {share(session::user_management::CreateUserError(session::user_management::CreateUserError::Variant::DuplicateUser)), "This user already exists", 0, 0},
        {share(session::user_management::CreateUserError(session::user_management::CreateUserError::Variant::RoleMismatch)), "This user already exists with a different role", 0, 0},
        {share(session::user_management::ModifyUserError(session::user_management::ModifyUserError::Variant::NotLoggedIn)), "User is not logged in", 0, 0},
        {share(session::user_management::ModifyUserError(session::user_management::ModifyUserError::Variant::AdminNotLoggedIn)), "An Admin must be logged in to modify a user", 0, 0},
        {share(session::user_management::ModifyUserError(session::user_management::ModifyUserError::Variant::UserDoesNotExist)), "Specified user does not exist", 0, 0},
        {share(session::user_management::ModifyUserError(session::user_management::ModifyUserError::Variant::RoleMismatch)), "Existing user role does not the match the role provided to this command", 0, 0},
        {share(session::user_management::ModifyUserError(session::user_management::ModifyUserError::Variant::UserLoggedIn)), "Specified user is currently logged in", 0, 0},
        {share(session::user_management::ModifyUserError(session::user_management::ModifyUserError::Variant::MfaEnabled)), "Cannot change password or quorum directly when Mfa enabled; change Mfa status first", 0, 0},
        {share(session::user_management::ModifyUserError(session::user_management::ModifyUserError::Variant::QuorumChange)), "Operation will modify registered quorum public key; rerun operation with confirmation of change", 0, 0},
        {share(session::user_management::DeleteUserError(session::user_management::DeleteUserError::Variant::AdminNotLoggedIn)), "An Admin must be logged in to delete a user", 0, 0},
        {share(session::user_management::DeleteUserError(session::user_management::DeleteUserError::Variant::UserDoesNotExist)), "Specified user does not exist", 0, 0},
        {share(session::user_management::DeleteUserError(session::user_management::DeleteUserError::Variant::RoleMismatch)), "Existing user role does not the match the role provided to this command", 0, 0},
        {share(session::user_management::DeleteUserError(session::user_management::DeleteUserError::Variant::UserHasMappedKeys)), "Cannot delete a user with mapped keys", 0, 0},
        {share(session::user_management::DeleteUserError(session::user_management::DeleteUserError::Variant::UserCannotBeDeleted)), "Specified user cannot be deleted", 0, 0},
        {share(session::user_management::DeleteUserError(session::user_management::DeleteUserError::Variant::UserLoggedIn)), "Specified user is currently logged in", 0, 0},
        {share(session::user_management::ActivateClusterError(session::user_management::ActivateClusterError::Variant::AlreadyActivated)), "Cluster has already been activated", -1, -1},
        {share(session::quorum::ListTokensError(session::quorum::ListTokensError::Variant::NotLoggedIn)), "User is not logged in", 0, 0},
        {share(session::quorum::ListTokensError(session::quorum::ListTokensError::Variant::NotImplemented)), "List tokens is not implemented", 1, 0},
        {share(session::quorum::DeleteTokensError(session::quorum::DeleteTokensError::Variant::NotImplemented)), "Delete token is not implemented", 1, 0},
        {share(session::quorum::DeleteTokensError(session::quorum::DeleteTokensError::Variant::AdminNotLoggedIn)), "An Admin must be logged in to delete all tokens on an HSM", 0, 0},
        {share(session::quorum::DeleteTokensError(session::quorum::DeleteTokensError::Variant::NotLoggedIn)), "User is not logged in", 0, 0},
        {share(session::quorum::DeleteTokensError(session::quorum::DeleteTokensError::Variant::InvalidToken)), "Invalid token", 0, 0},
        {share(session::quorum::SetTokenTimeoutError(session::quorum::SetTokenTimeoutError::Variant::NotImplemented)), "Set timeout is not implemented", 1, 0},
        {share(session::quorum::SetTokenTimeoutError(session::quorum::SetTokenTimeoutError::Variant::AdminNotLoggedIn)), "An Admin must be logged in to set token timeout", 0, 0},
        {share(session::quorum::SetTokenTimeoutError(session::quorum::SetTokenTimeoutError::Variant::TokenExists)), "Unable to set token timeouts. Ensure existing tokens are deleted before retrying.", 1, 0},
        {share(session::quorum::GenerateTokenError(session::quorum::GenerateTokenError::Variant::NotImplemented)), "Generate token is not implemented", 1, 0},
        {share(session::quorum::GenerateTokenError(session::quorum::GenerateTokenError::Variant::InvalidUserServiceCombination)), "The logged in user cannot generate a token for the specified service", 1, 0},
        {share(session::quorum::GenerateTokenError(session::quorum::GenerateTokenError::Variant::InvalidQuorumValue)), "Quorum value for a service must be greater than 1 to generate token", 0, 0},
        {share(session::quorum::GenerateTokenError(session::quorum::GenerateTokenError::Variant::TokenExists)), "A token already exists for an operation of this service type", 0, 0},
        {share(session::quorum::GenerateTokenError(session::quorum::GenerateTokenError::Variant::KeyProvidedForInvalidService)), "A token cannot be generated with a key for the specified service", 0, 0},
        {share(session::quorum::GenerateTokenError(session::quorum::GenerateTokenError::Variant::KeyNotProvidedForKeyQuorumService)), "A key must be provided to generate a token for the specified service", 0, 0},
        {share(session::quorum::ListQuorumValuesError(session::quorum::ListQuorumValuesError::Variant::Inconsistent)), "The quorum values are inconsistent", 1, 0},
        {share(session::quorum::ListQuorumValuesError(session::quorum::ListQuorumValuesError::Variant::NotImplemented)), "List quorum values is not implemented", 1, 0},
        {share(session::quorum::ListQuorumValuesError(session::quorum::ListQuorumValuesError::Variant::KeyQuorumNotSuported)), "Key quorum services are not supported for list quorum values", 0, 0},
        {share(session::quorum::SetQuorumValueError(session::quorum::SetQuorumValueError::Variant::AdminNotLoggedIn)), "An Admin must be logged in to set quorum value", 0, 0},
        {share(session::quorum::SetQuorumValueError(session::quorum::SetQuorumValueError::Variant::InvalidValue)), "Invalid quorum value provided", 0, 0},
        {share(session::quorum::SetQuorumValueError(session::quorum::SetQuorumValueError::Variant::InvalidQuorumApproval)), "This operation requires quorum approval", 0, 0},
        {share(session::quorum::SetQuorumValueError(session::quorum::SetQuorumValueError::Variant::NotImplemented)), "Set quorum value is not implemented", 1, 0},
        {share(session::quorum::ListTokenTimeoutsError(session::quorum::ListTokenTimeoutsError::Variant::Inconsistent)), "The timeout values are inconsistent", 1, 0},
        {share(session::quorum::ListTokenTimeoutsError(session::quorum::ListTokenTimeoutsError::Variant::NotImplemented)), "List timeouts is not implemented", 1, 0},
        {share(session::mtls::RegisterMtlsTrustAnchorError(session::mtls::RegisterMtlsTrustAnchorError::Variant::OversizedCertificate)), "Oversized Certificate: Certificate is too long", 0, 0},
        {share(session::mtls::RegisterMtlsTrustAnchorError(session::mtls::RegisterMtlsTrustAnchorError::Variant::DuplicateCertificate)), "Invalid Certificate: Trust anchor already exists.", 0, 0},
        {share(session::mtls::RegisterMtlsTrustAnchorError(session::mtls::RegisterMtlsTrustAnchorError::Variant::MaximumCertificateRegistered)), "Maximum number of certificates registered.", 0, 0},
        {share(session::mtls::RegisterMtlsTrustAnchorError(session::mtls::RegisterMtlsTrustAnchorError::Variant::AdminNotLoggedIn)), "An Admin must be logged in to register mTLS certificate on an HSM", 0, 0},
        {share(session::policy::GetPolicyError(session::policy::GetPolicyError::Variant::PolicyNotDefined)), "Policy not defined", 0, 0},
        {share(session::key_import::KeyImportError(session::key_import::KeyImportError::Variant::ReadOnlyConnection)), "The requested action could not be performed because connection is in ReadOnly mode", 0, 0},
        {share(session::key_info::GetKeyInfoError(session::key_info::GetKeyInfoError::Variant::NotImplemented)), "Get Key Info is not implemented", 1, 0},
        {share(session::key_info::GetKeyInfoError(session::key_info::GetKeyInfoError::Variant::NotLoggedIn)), "User is not logged in", 0, 0},
        {share(session::key_info::GetKeyInfoError(session::key_info::GetKeyInfoError::Variant::CryptoUserNotLoggedIn)), "A Crypto User must be logged in to get key information.", 0, 0},
        {share(session::key_info::GetKeyInfoError(session::key_info::GetKeyInfoError::Variant::NoKeyFound)), "No matching key found.", 1, 0},
        {share(session::key_info::GetKeyInfoError(session::key_info::GetKeyInfoError::Variant::NoKeyOwnerFound)), "No key owner found.", 1, 0},
        {share(session::key_info::GetKeyInfoError(session::key_info::GetKeyInfoError::Variant::SharedUserUnknown)), "Key shared with unknown user.", 1, 0},
        {share(session::key_share::ShareKeyError(session::key_share::ShareKeyError::Variant::NotImplemented)), "Share Key is not implemented", 1, 0},
        {share(session::key_share::ShareKeyError(session::key_share::ShareKeyError::Variant::NotLoggedIn)), "User is not logged in", 0, 0},
        {share(session::key_share::ShareKeyError(session::key_share::ShareKeyError::Variant::UserDoesNotExist)), "Specified user does not exist", 0, 0},
        {share(session::key_share::ShareKeyError(session::key_share::ShareKeyError::Variant::CannotShareSessionKey)), "Sharing a session key is not allowed", 0, 0},
        {share(session::key_share::ShareKeyError(session::key_share::ShareKeyError::Variant::KeySharedWithMaxUsers)), "Key shared with the maximum number of Crypto Users", 0, 0},
        {share(session::key_share::ShareKeyError(session::key_share::ShareKeyError::Variant::InvalidInput)), "Invalid Input provided for the operation", 0, 0},
        {share(session::quorum::QuorumError(session::quorum::QuorumError::Variant::InvalidPublicKey)), "Invalid Quorum Public Key: Failed to decode the PEM formatted RSA public key", 0, 0},
        {share(session::quorum::QuorumError(session::quorum::QuorumError::Variant::InvalidSignature)), "Invalid Quorum Signature", 0, 0},
        {share(session::quorum::QuorumError(session::quorum::QuorumError::Variant::NotImplemented)), "Quorum not implemented", 0, 0},
    });
}
// clang-format on

const CommonDeviceError throttled{CommonDeviceError::Variant::Throttled};
// The counterpart of throttled: wrapped in the same stream error further down, both report a
// cause, but only throttled is retryable. Both are const because several tests build their errors
// from them.
const CommonDeviceError disconnected{CommonDeviceError::Variant::Disconnected};

// A wrapper that carries another error must pass on the answers of that inner error. Retryable
// results appear here and in later tests, since no row of the table expects one.
TEST(FamilyErrors, EmbeddedErrorsAnswerForThemselves) {
    using authentication::LoginError;
    using authentication::MfaError;
    // Constructing from a CommonDeviceError alone, with no variant named, has to select
    // Variant::Device. The message is then the device text with no prefix from the login family.
    const LoginError device(throttled);
    EXPECT_EQ(device.variant(), LoginError::Variant::Device);
    EXPECT_EQ(device.message(), "The device has throttled the request.");
    EXPECT_TRUE(device.retryable());
    // Unlike message(), debug() shows the nesting: the outer variant first, the inner one in
    // brackets.
    EXPECT_EQ(device.debug(), "Device(Throttled)");

    // Two levels deep: the throttled device error sits in a provider error, which sits in the
    // token error. The retry answer has to come up through both, although the payload-free
    // DeleteTokensError variants in the table are all non-retryable.
    const quorum::DeleteTokensError deleted(
        CommonProviderError::internal_error(CommonDeviceError(throttled)));
    EXPECT_TRUE(deleted.retryable());

    using quorum::ApproveQuorumTokenError;
    // The outer variant is Approval here and in the next case, and only the payload changes.
    // NotImplemented must give a cause and NoSignatures must not, so the answer cannot be derived
    // from the outer variant alone.
    const quorum::SetQuorumValueError not_implemented(
        quorum::SetQuorumValueError::Variant::Approval,
        ApproveQuorumTokenError(ApproveQuorumTokenError::Variant::NotImplemented));
    EXPECT_TRUE(not_implemented.error_cause());
    const quorum::SetQuorumValueError no_signatures(
        quorum::SetQuorumValueError::Variant::Approval,
        ApproveQuorumTokenError(ApproveQuorumTokenError::Variant::NoSignatures));
    EXPECT_FALSE(no_signatures.error_cause());

    // Both key usage errors enter GenerateTokenError through the same kind of constructor call,
    // yet a failed availability check counts as a cause and a missing key does not. The decision
    // has to be read from the embedded error.
    const quorum::GenerateTokenError availability(
        CommonKeyUsageError::key_availability_check_failed("k", 2));
    EXPECT_TRUE(availability.error_cause());
    const quorum::GenerateTokenError not_found(
        CommonKeyUsageError(CommonKeyUsageError::Variant::KeyNotFound));
    EXPECT_FALSE(not_found.error_cause());

    // NoKeyFound has its own row in the table with this text and cause 1. Wrapped in ShareKeyError
    // it must give the same text and cause, so changing that row's expectation means changing this
    // one too.
    const key_share::ShareKeyError info(
        key_share::ShareKeyError::Variant::GetKeyInfo,
        key_info::GetKeyInfoError(key_info::GetKeyInfoError::Variant::NoKeyFound));
    EXPECT_EQ(info.message(), "No matching key found.");
    EXPECT_TRUE(info.error_cause());

    // One class gives both retry answers: true when it carries the throttled device error, false
    // for its own Required variant.
    EXPECT_TRUE(ApproveQuorumTokenError(throttled).retryable());
    EXPECT_FALSE(ApproveQuorumTokenError(ApproveQuorumTokenError::Variant::Required).retryable());
}

// Covers the errors a login can end in: the factories that format a role or a length, the
// conversion from credential errors, and a failed credential retrieval whose real reason lies two
// levels down.
TEST(FamilyErrors, LoginErrors) {
    using authentication::LoginError;
    using authentication::MfaError;
    using user_credential::CredentialError;
    // The role is printed by its identifier-like name, UnactivatedAdmin, without a space.
    EXPECT_EQ(LoginError::invalid_role(Role::unactivated_admin()).message(),
              "Invalid Role UnactivatedAdmin");
    // The same kind of fault reads differently in the credential family, which words it as a
    // failed role conversion. The two texts are not interchangeable.
    EXPECT_EQ(CredentialError::invalid_role(Role::admin()).message(),
              "Invalid user role: Cannot convert role Admin to Hsm-specific user role");
    // The actual length comes first and the allowed maximum second: (5, 4) reads as length 5 with
    // at most 4 allowed. Swapped arguments would still compile and only change the text.
    const auto length = CredentialError::invalid_username_length(5, 4);
    EXPECT_EQ(length.message(), "Invalid username length: 5. Maximum allowed length is: 4.");
    // The conversion folds a length fault into the general credentials variant. The numbers 5 and
    // 4 do not survive, as the text the table expects for that variant has no place for them.
    EXPECT_EQ(authentication::login_error_from_credential_error(length).variant(),
              LoginError::Variant::IncorrectAuthenticationCredentials);
    // An invalid role is not folded in this way. It stays an invalid role error and keeps the role
    // name, reworded in the login family's form.
    const auto role = authentication::login_error_from_credential_error(
        CredentialError::invalid_role(Role::crypto_user()));
    EXPECT_EQ(role.message(), "Invalid Role CryptoUser");

    const LoginError not_implemented(LoginError::Variant::NotImplemented);
    EXPECT_TRUE(not_implemented.error_cause());
    EXPECT_FALSE(not_implemented.retryable());

    // Three layers: throttled inside the mechanism conversion error inside the login error. The
    // checks below look at how much of the inner layers can still be seen from outside.
    const LoginError retrieval(
        LoginError::Variant::AuthenticationCredentialRetrievalFailure,
        authentication_strategy::AuthenticationMechanismConversionError(
            authentication_strategy::AuthenticationMechanismConversionError::Variant::InternalError,
            CommonDeviceError(throttled)));
    // The prefix is followed by the debug form of the inner error, InternalError(Throttled), and
    // not by its readable text about the device throttling the request.
    EXPECT_EQ(retrieval.message(),
              "Failed to retrieve authentication credentials. InternalError(Throttled)");
    EXPECT_TRUE(retrieval.retryable());
    // Callers can reach the embedded error through source(), so a wrapped failure must not report
    // null here.
    EXPECT_NE(retrieval.source(), nullptr);
}

// Whether an MFA failure has an error cause depends on the signing step and on what went wrong
// inside it. The cases pair outer and inner variants to show that neither decides alone.
TEST(FamilyErrors, MfaCauseFollowsTheSigningFailure) {
    using authentication::LoginError;
    using authentication::MfaError;
    using authentication_strategy::mfa::TokenSignError;
    using authentication_strategy::mfa::token_sign::GetSignedDataError;
    // Builds the full chain of MfaError, TokenSignError and GetSignedDataError. inner is taken by
    // value, so the std::move empties only the lambda's own copy and the const samples below can
    // be used again.
    const auto mfa = [](TokenSignError::Variant outer, GetSignedDataError inner) {
        return MfaError(MfaError::Variant::TokenSign, TokenSignError(outer, std::move(inner)));
    };
    // An I/O failure as payload. Only its text, "pipe", turns up in the expected message; the
    // BrokenPipe kind does not.
    const GetSignedDataError command_line(
        GetSignedDataError::Variant::CommandLine,
        io_error::IoError(io_error::IoErrorKind::BrokenPipe, "pipe"));
    const GetSignedDataError deserialization(GetSignedDataError::Variant::Deserialization,
                                             {text_field("x")});
    // The fields are positional, expected count first and found count second, so 2 and 1 become
    // "expected 2, found 1".
    const GetSignedDataError wrong(GetSignedDataError::Variant::WrongNumberOfSignatures,
                                   {number_field(2), number_field(1)});
    // For UnsignedTokenCreation the inner error decides: a command line failure is a cause, a
    // deserialization failure is not.
    EXPECT_TRUE(mfa(TokenSignError::Variant::UnsignedTokenCreation, command_line).error_cause());
    EXPECT_FALSE(
        mfa(TokenSignError::Variant::UnsignedTokenCreation, deserialization).error_cause());
    // PemRetrieval with a wrong signature count is a cause.
    EXPECT_TRUE(mfa(TokenSignError::Variant::PemRetrieval, wrong).error_cause());
    // This is the same deserialization error that gave false under UnsignedTokenCreation. Under
    // SignedTokenRetrieval it must give true, which shows that the outer step matters as well.
    EXPECT_TRUE(mfa(TokenSignError::Variant::SignedTokenRetrieval, deserialization).error_cause());
    // A signing error without a payload has no inner error to ask and must give false. The table
    // leaves the cause of InvalidPublicKey open with -1, so its answer inside an MfaError is fixed
    // here.
    EXPECT_FALSE(MfaError(MfaError::Variant::TokenSign,
                          TokenSignError(TokenSignError::Variant::InvalidPublicKey))
                     .error_cause());
    // The signing step supplies the prefix and the inner error the rest. MfaError adds no words of
    // its own.
    EXPECT_EQ(mfa(TokenSignError::Variant::PemRetrieval, wrong).message(),
              "Error retrieving PEM file: Wrong number of signatures: expected 2, found 1");
    // Three parts are joined from the outside in: the signing step, the kind of data failure, then
    // the text of the I/O error.
    EXPECT_EQ(mfa(TokenSignError::Variant::UnsignedTokenCreation, command_line).message(),
              "Error creating unsigned tokens: Error reading command line: pipe");

    // One more layer on top. The cause must still come through LoginError, while the broken pipe
    // makes the login no more retryable than before.
    const LoginError login(LoginError::Variant::Mfa,
                           mfa(TokenSignError::Variant::UnsignedTokenCreation, command_line));
    EXPECT_TRUE(login.error_cause());
    EXPECT_FALSE(login.retryable());
}

// Checks the texts built from payloads. Most of the factories take plain numbers, which the
// compiler cannot tell apart, so their order is fixed by these strings alone.
TEST(FamilyErrors, PayloadTexts) {
    using user_management::ActivateClusterError;
    using user_management::InsertMaskedUserError;
    using user_management::ListUsersError;
    // Neither the list error nor the activation error adds a prefix, so the device text comes out
    // of two wrappers unchanged.
    EXPECT_EQ(ActivateClusterError(ListUsersError(throttled)).message(),
              "The device has throttled the request.");
    // Failures come first and the total second: (1, 3) means one connection out of three failed.
    EXPECT_EQ(InsertMaskedUserError::partial_failure(1, 3).message(),
              "Insert masked user failed on 1 of 3 connections");
    // The approvals collected so far come first, the number required second.
    EXPECT_EQ(quorum::ApproveQuorumTokenError::too_few_approvals(1, 2).message(),
              "Too few quorum approvals: currently 1 approvals, but 2 approvals required");
    // The argument fills only the found count. The limit in the text is not passed in by the
    // caller.
    EXPECT_EQ(find::FindKeysError::too_many_keys_found(2).message(),
              "Expected to find utmost 18446744073709551615 keys. Found 2 keys");
    // debug() prints the kind as a named field in double quotes, while message() inserts the same
    // value without quotes.
    EXPECT_EQ(certificate::FindCertificatesError::server("x").debug(), "Server { kind: \"x\" }");
    EXPECT_EQ(certificate::FindCertificatesError::server("x").message(),
              "Server side certificate error, type: x");
    // The I/O error contributes its text, "bad DER", behind the certificate prefix. Its
    // InvalidData kind is not shown.
    const mtls::RegisterMtlsTrustAnchorError invalid(
        mtls::RegisterMtlsTrustAnchorError::Variant::InvalidCertificate,
        io_error::IoError(io_error::IoErrorKind::InvalidData, "bad DER"));
    EXPECT_EQ(invalid.message(),
              "Invalid Certificate: Failed to decode the certificate. Error: bad DER");

    // Takes the key name and the number of HSMs it must be available on. The debug form quotes the
    // name but not the number.
    const key_import::KeyCreationError creation("k1", 2);
    EXPECT_EQ(creation.debug(), "KeyAvailabilityNotMet(\"k1\", 2)");
    // Wrapping the creation error must keep its readable text, with both k1 and 2 in place and no
    // import prefix in front.
    const key_import::KeyImportError import(key_import::KeyImportError::Variant::KeyCreation,
                                            creation);
    EXPECT_EQ(import.message(),
              "Key k1 does not meet the availability requirements - The key must be available on "
              "at least 2 HSMs during creation.");
    // A key that misses its availability requirement is both a cause and worth retrying. This
    // comes from the payload: the ReadOnlyConnection variant of the same class has 0, 0 in the
    // table.
    EXPECT_TRUE(import.error_cause());
    EXPECT_TRUE(import.retryable());

    // The key type goes before the object class, and both appear under their enumerator names.
    EXPECT_EQ(key_pair_management::AddAttributeTemplateError::unsupported_template(
                  objects::KeyType::Rsa, objects::ObjectClass::SecretKey)
                  .message(),
              "Template for Rsa SecretKey not supported");
    // The role is handed over as finished display text and printed without quotes. This family
    // puts a colon after "Invalid Role", which LoginError does not.
    const key_share::ShareKeyError role(key_share::ShareKeyError::Variant::InvalidRole,
                                        {plain_field(Role::admin().display())});
    EXPECT_EQ(role.message(), "Invalid Role: Admin");
}

// Stream errors mix variants of their own with embedded device and provider errors. The cases
// compare how the two sorts are classified, then check the texts of variants whose payload selects
// the wording.
TEST(CryptoErrors, CategoriesAndOwnVariants) {
    // A bad salt length is the stream error's own variant, not a device failure, so it must be
    // neither a cause nor retryable. The 20 only appears in the text.
    const rsa_pkcs_pss::RsaPkcsPssSignStreamError salt(
        rsa_pkcs_pss::RsaPkcsPssSignStreamError::Variant::InvalidSaltLength, {number_field(20)});
    EXPECT_EQ(salt.message(), "Salt length 20 provided for RSA PKCS PSS operation is invalid.");
    EXPECT_FALSE(salt.error_cause());
    EXPECT_FALSE(salt.retryable());

    // With the lost connection below, this separates the two answers: throttled gives cause and
    // retry, disconnected gives cause without retry. Treating all device errors alike would break
    // one of them.
    const rsa_pkcs::sign_verify::RsaPkcsSignStreamError device(throttled);
    EXPECT_TRUE(device.error_cause());
    EXPECT_TRUE(device.retryable());
    const rsa_pkcs::sign_verify::RsaPkcsSignStreamError lost(disconnected);
    EXPECT_TRUE(lost.error_cause());
    EXPECT_FALSE(lost.retryable());
    // A provider error with no device error inside is a cause, but nothing in it permits a retry.
    const ecdsa::sign_verify::EcdsaSignStreamError failed(
        CommonProviderError(CommonProviderError::Variant::FunctionFailed));
    EXPECT_TRUE(failed.error_cause());
    EXPECT_FALSE(failed.retryable());
    // The same provider error class becomes retryable once it carries the throttled device error,
    // so the retry answer has to be looked up inside it.
    const ecdsa::sign_verify::EcdsaSignStreamError inner(
        CommonProviderError::internal_error(CommonDeviceError(throttled)));
    EXPECT_TRUE(inner.retryable());

    // The payload is appended after the fixed sentence, so the given reason stays readable in the
    // message.
    const aes_ctr::StreamError overflow(aes_ctr::StreamError::Variant::CounterOverflow,
                                        {text_field("wrapped")});
    EXPECT_EQ(overflow.message(), "Counter for AES CTR operation overflowed. Error: wrapped");
    // The Signature variant says only what the trouble is about; the fault passed as payload says
    // which one, here NotProvided.
    const ecdsa::sign_verify::EcdsaVerifyStreamError missing(
        ecdsa::sign_verify::EcdsaVerifyStreamError::Variant::Signature,
        {signature_fault(SignatureFault::NotProvided)});
    EXPECT_EQ(missing.message(), "The signature was not provided for verification.");
    // Built in the same way as the signature case, with a mechanism fault as the payload.
    const rsa_pkcs_pss::OperationError mechanism(
        rsa_pkcs_pss::OperationError::Variant::Mechanism,
        {mechanism_fault(MechanismFault::InvalidMechanism)});
    EXPECT_EQ(mechanism.message(),
              "An invalid mechanism was specified to the cryptographic operation.");
    // No payload at all: the variant by itself yields the complete sentence.
    const rsa_pkcs::sign_verify::OperationError bad(
        rsa_pkcs::sign_verify::OperationError::Variant::ArgumentsBad);
    EXPECT_EQ(bad.message(),
              "The argument(s) supplied to the function were in some way not appropriate.");
}

// The expected strings hold two layers of quotes. The single quotes belong to the message, the
// escaped double quotes to the quoted form of the text inside it.
TEST(CryptoErrors, DigestErrorTexts) {
    using digest::DigestError;
    EXPECT_EQ(DigestError::generic_error("x").message(), "Generic Digest Failure: '\"x\"'");
    EXPECT_EQ(DigestError::provider_error("y").message(),
              "Provider-Specific Digest Failure: '\"y\"'");
    // The mechanism is an enum value rather than a string, so its name stands between the single
    // quotes without double ones.
    EXPECT_EQ(DigestError::unsupported_mechanism(digest::DigestMechanism::DigestSha256).message(),
              "Unsupported Digest Mechanism: 'DigestSha256'");
    // SHA-384 produces 384 bits, and 384 / 8 = 48, so the length is in bytes. The u suffix makes
    // the expected value unsigned for the comparison.
    EXPECT_EQ(digest::digest_length(digest::DigestMechanism::DigestSha384), 48u);
}

// Follows one builder error from its construction through its conversion to the general unwrap
// error, checking that no detail is lost on the way.
TEST(CryptoErrors, UnwrapBuilderErrors) {
    using unwrap_key::UnwrapKeyBuilderError;
    // The mechanism shows up in two forms: message() uses its readable name, "AES no padding", and
    // debug() its enumerator, AesNoPad. Changing one must not alter the other.
    const auto unsupported = UnwrapKeyBuilderError::key_type_object_class_not_supported(
        objects::KeyType::Rsa, objects::ObjectClass::SecretKey, ErrorWrapUnwrapMechanism::AesNoPad);
    EXPECT_EQ(unsupported.message(),
              "The combination of KeyType Rsa and ObjectClass SecretKey is not supported for AES "
              "no padding Unwrap");
    EXPECT_EQ(unsupported.debug(), "KeyTypeObjectClassNotSupported(Rsa, SecretKey, AesNoPad)");
    // The conversion files the builder error under Provider but keeps its text. Comparing with
    // unsupported.message() ties the two together without repeating the sentence.
    const auto converted = unwrap_key::to_unwrap_key_error(unsupported);
    EXPECT_EQ(converted.variant(), UnwrapKeyError::Variant::Provider);
    EXPECT_EQ(converted.message(), unsupported.message());
    EXPECT_EQ(wrap_key_context::display_text(ErrorWrapUnwrapMechanism::KestrionAesGcm),
              "KESTRION AES GCM");
}

// Session errors that wrap another error show the inner text alone; the wrapper is visible only in
// the debug form.
TEST(ConnectionErrors, DisplayDelegatesToTheInnerError) {
    using connection::session_creation::OpenSessionError;
    const OpenSessionError internal(OpenSessionError::Variant::InternalError,
                                    io_error::IoError(io_error::IoErrorKind::Other, "X"));
    EXPECT_EQ(internal.message(), "X");
    // rfind with position 0 can match only at the very start, so this is a prefix test. The rest
    // of the debug text, which describes the I/O error, is left open.
    EXPECT_EQ(internal.debug().rfind("InternalError(", 0), 0u);
    // This is the device error's own sentence. It differs from "Underlying connection to provider
    // was lost", which the table expects from the Disconnected variant of OpenSessionError.
    EXPECT_EQ(CloseSessionError(disconnected).message(),
              "Communication with the device was lost during the execution of the function.");
}

}  // namespace

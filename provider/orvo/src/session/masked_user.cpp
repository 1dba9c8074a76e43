// Masked user export and import. Kept in one translation unit: both operations are coroutines.
#include <provider_orvo/session/masked_user.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/insert_masked_object/insert_masked_object.hpp>

#include <algorithm>
#include <cctype>

namespace provider_orvo::session::masked_user {

namespace {

namespace core_um = kestrion_core::session::user_management;
using kestrion_core::CommonAuthenticationError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonProviderError;
using kestrion_core::CommonSessionError;
using kestrion_marshaling_common::errors::FirmwareError;
using FwVariant = FirmwareError::Variant;
using orvo_marshaling::object_extraction::ProcessExtractMaskedObjectResponseError;

// The feature a cluster must allow before users are inserted.
constexpr std::uint8_t kInsertMaskedUserObject = 5;

CommonAuthenticationError not_logged_in() {
    return CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn);
}

// A cluster or HSM listing failure keeps its kind.
template <class E>
E from_list_users_error(const ListUsersError& error) {
    // Only Device is carried over as Device; any other kind turns into Provider. E must therefore
    // offer both variants and a constructor that takes the inner error as shared_inner() hands it
    // out.
    const auto variant = error.variant() == ListUsersError::Variant::Device ? E::Variant::Device
                                                                            : E::Variant::Provider;
    return E(variant, error.shared_inner());
}

// The null case carries no numbers. Any other kind is reported as a length problem, with the given
// and the maximum length taken from the converter's error.
CredentialError credential_error(const orvo_api_sys::UsernameError& error) {
    if (error.kind() == orvo_api_sys::UsernameError::Kind::NullInUsername) {
        return CredentialError(CredentialError::Variant::NullInUsername);
    }
    return CredentialError::invalid_username_length(error.given(), error.maximum());
}

// Agreement::Differs equals neither Yes nor No, so agrees(Differs, true) and agrees(Differs,
// false) are both false. An attribute on which the HSMs disagree can therefore never match a
// single HSM's record.
bool agrees(Agreement agreement, bool value) {
    return agreement == (value ? Agreement::Yes : Agreement::No);
}

// Inverse of session_agreement. No leaves the switch and reaches the final return, so a value
// outside the enum would also come out as False.
core_um::Agreement core_agreement(Agreement value) {
    switch (value) {
        case Agreement::Yes:
            return core_um::Agreement::True;
        case Agreement::Differs:
            return core_um::Agreement::Differs;
        case Agreement::No:
            break;
    }
    return core_um::Agreement::False;
}

// Must stay the mirror of core_agreement: to_user_object and from_user_object use the pair, and an
// exported user has to come back with the same three values for the comparison in
// is_user_and_user_info_consistent to work.
Agreement session_agreement(core_um::Agreement value) {
    switch (value) {
        case core_um::Agreement::True:
            return Agreement::Yes;
        case core_um::Agreement::Differs:
            return Agreement::Differs;
        case core_um::Agreement::False:
            break;
    }
    return Agreement::No;
}

// ---------------------------------------------------------------- extraction

namespace extraction {
constexpr std::string_view log_target =
    "kestrion_provider::orvo::session::user_management::extract_masked_user";

// Looks the user up twice. The cluster-wide listing settles existence, consistency and role; the
// listing of one chosen HSM then supplies the user id that goes into the request. Session and name
// are taken by value so that the coroutine frame owns them across every suspension.
Pending<MaskedUser, ExtractMaskedUserError> run(std::shared_ptr<RirazuSession> session,
                                                std::string username, Role role) {
    using V = ExtractMaskedUserError::Variant;
    // Comes before the listing, so a session without a login gets UserNotLoggedIn rather than a
    // listing error or UserDoesNotExist.
    if (!co_await session->last_logged_in_role()) {
        co_return std::unexpected(ExtractMaskedUserError(not_logged_in()));
    }
    auto users = co_await session->list_users();
    if (!users) {
        co_return std::unexpected(from_list_users_error<ExtractMaskedUserError>(users.error()));
    }
    // The name as given, byte for byte: no case folding.
    const std::string& name = username;
    const auto found = std::find_if(users->begin(), users->end(),
                                    [&](const ClusterUser& user) { return user.username == name; });
    if (found == users->end())
        co_return std::unexpected(ExtractMaskedUserError(V::UserDoesNotExist));
    // Without full coverage and one agreed role there is nothing definite to export. This test
    // must stay ahead of the role comparison, which dereferences found->role.
    if (found->partial_coverage || !found->role) {
        co_return std::unexpected(ExtractMaskedUserError(V::UserInconsistent));
    }
    if (!(*found->role == role)) co_return std::unexpected(ExtractMaskedUserError(V::RoleMismatch));

    // The handle, the second listing and the request all use this one connection, so the handle,
    // the user id and the masked object belong to the same HSM.
    auto connection = co_await session->internal()->get_hsm_connection();
    if (!connection) {
        co_return std::unexpected(errors::from_get_hsm_connection_error<ExtractMaskedUserError>(
            std::move(connection.error())));
    }
    auto handle = co_await (*connection)->get_hsm_management_session_handle();
    if (!handle) {
        co_return std::unexpected(
            errors::map_common_errors<ExtractMaskedUserError>(std::move(handle.error())));
    }
    // Converts the name to the form used in the HSM's records, which the search below compares
    // with. A name that cannot be converted ends as a Credentials error with the exact reason
    // inside.
    auto hsm_name = orvo_api_sys::Username::try_from(username);
    if (!hsm_name) {
        co_return std::unexpected(
            ExtractMaskedUserError(V::Credentials, credential_error(hsm_name.error())));
    }
    // This is the per-HSM free function, not session->list_users(): it returns raw UserInfo
    // records, which carry the numeric user_id and user_type.
    auto records = co_await list_users(*connection, *handle);
    if (!records) {
        co_return std::unexpected(from_list_users_error<ExtractMaskedUserError>(records.error()));
    }
    // A record of type 0 is passed over even when its name matches. The user can still be absent
    // here although the cluster listing had it, because the two listings are taken at different
    // times; that also ends as UserDoesNotExist.
    const auto record = std::find_if(records->begin(), records->end(), [&](const UserInfo& info) {
        return info.username.view() == hsm_name->view() &&
               static_cast<std::uint32_t>(info.user_type) != 0;
    });
    if (record == records->end()) {
        co_return std::unexpected(ExtractMaskedUserError(V::UserDoesNotExist));
    }
    // The id is read from this HSM's own record. It is used for the request and also returned in
    // the MaskedUser, because insertion sends it along with the masked object.
    const std::uint32_t user_id = record->user_id;
    KLOG_TRACE("Extracting masked object for user id {} on {} with session handle {}", user_id,
               (*connection)->debug(), *handle);
    auto request = orvo_marshaling::object_extraction::create_extract_masked_object_request(
        *handle, user_id, true);
    if (!request) {
        co_return std::unexpected(
            ExtractMaskedUserError(V::Extraction, std::move(request.error())));
    }
    KLOG_TRACE("Generated extract masked user object request for user id {}", user_id);
    KLOG_TRACE("Extracting masked user");
    // The handle in the request is a management session handle, so the request has to travel over
    // the management channel. Insertion uses the cryptographic handle and channel instead.
    auto response = co_await (*connection)->send_to_management_e2e(std::move(*request));
    if (!response) {
        co_return std::unexpected(
            errors::map_common_errors<ExtractMaskedUserError>(std::move(response.error())));
    }
    KLOG_TRACE("Processing extract masked user response");
    auto blob = orvo_marshaling::object_extraction::process_hsm_response_to_extract_masked_object(
        std::move(*response));
    if (!blob) {
        co_return std::unexpected(
            process_extract_masked_object_response_error_to_extract_masked_user_error(
                std::move(blob.error())));
    }
    KLOG_TRACE("Mask object extraction successful for user id {}", user_id);
    // found points into users, which is not read again, so the entry can be moved out instead of
    // copied.
    co_return MaskedUser{std::move(*found), std::move(*blob), user_id};
}
}  // namespace extraction

// ---------------------------------------------------------------- insertion

namespace insertion {
constexpr std::string_view log_target =
    "kestrion_provider::orvo::session::user_management::insert_masked_user";

// One HSM. A refusal from an HSM that already holds this very user counts as success.
boost::asio::awaitable<std::expected<void, InsertMaskedUserError>> insert_masked_user_internal(
    ConnectionPtr connection, std::shared_ptr<const MaskedUser> masked_user) {
    // Insertion runs in the cryptographic session. The management handle is fetched further down,
    // and only after a refusal, when the user records have to be read.
    auto handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!handle) {
        co_return std::unexpected(
            errors::map_common_errors<InsertMaskedUserError>(std::move(handle.error())));
    }
    // A reference into the shared MaskedUser. It stays valid across the suspensions below because
    // the coroutine holds masked_user by value as a shared_ptr.
    const auto& blob = masked_user->masked_object;
    auto request = orvo_marshaling::insert_masked_object::create_insert_masked_object_request(
        *handle, masked_user->user_id, blob, blob.size(), true);
    if (!request) {
        co_return std::unexpected(
            InsertMaskedUserError(CommonProviderError::internal_error(std::move(request.error()))));
    }
    auto response = co_await connection->send_to_cryptographic_e2e(std::move(*request));
    // A request that got no usable reply ends here. Only a status taken from the HSM's own reply
    // reaches the check for an already present user.
    if (!response) {
        co_return std::unexpected(
            errors::map_common_errors<InsertMaskedUserError>(std::move(response.error())));
    }
    KLOG_TRACE("Processing Insert Masked Object Response");
    auto status =
        orvo_marshaling::insert_masked_object::process_hsm_response_to_insert_masked_object(
            *response);
    if (status) co_return std::expected<void, InsertMaskedUserError>{};

    // From here on the HSM has refused. The records are read for every kind of refusal, so when
    // this handle or the listing fails, the caller gets that error in place of the firmware
    // status.
    auto management = co_await connection->get_hsm_management_session_handle();
    if (!management) {
        co_return std::unexpected(
            errors::map_common_errors<InsertMaskedUserError>(std::move(management.error())));
    }
    auto records = co_await list_users(connection, *management);
    if (!records) {
        co_return std::unexpected(from_list_users_error<InsertMaskedUserError>(records.error()));
    }
    // Matches by name alone; whether it is really the same user is decided by
    // is_user_and_user_info_consistent.
    const auto record = std::find_if(records->begin(), records->end(), [&](const UserInfo& info) {
        return info.username.view() == masked_user->user.username;
    });
    // All three conditions are needed: the refusal is BadArguments, the name is present, and the
    // attributes agree. The end() test must come before *record. Example: an insertion is repeated
    // after it failed on one HSM of three; the two that hold the user and answer BadArguments now
    // count as done, and the result depends on the third.
    if (status.error().variant() == FwVariant::BadArguments && record != records->end() &&
        is_user_and_user_info_consistent(masked_user->user, *record)) {
        co_return std::expected<void, InsertMaskedUserError>{};
    }
    co_return std::unexpected(map_firmware_error_to_insert_masked_user_error(status.error()));
}

// Read-only session, lost cluster, disallowed feature and absent login are ruled out in that order
// before the HSM connections are requested, so none of these cases changes anything on an HSM.
Pending<void, InsertMaskedUserError> run(std::shared_ptr<RirazuSession> session,
                                         MaskedUser masked_user) {
    KLOG_TRACE("Preparing insert masked object request");
    if (session->internal()->session_type() == SessionType::ReadOnly) {
        co_return std::unexpected(InsertMaskedUserError(
            CommonSessionError(CommonSessionError::Variant::SessionReadOnly)));
    }
    auto cluster = session->internal()->provider_connection_arc();
    if (!cluster) {
        co_return std::unexpected(
            InsertMaskedUserError(CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
    }
    if (!(*cluster)->allowed_features().contains(kInsertMaskedUserObject)) {
        co_return std::unexpected(InsertMaskedUserError(
            CommonProviderError::operation_not_implemented("insert masked user")));
    }
    // Lets go of the cluster pointer before the first co_await, so that a suspended insertion does
    // not hold on to it. *cluster must not be used below this line.
    cluster->reset();
    // A user type of 0 stands for no login here; extraction asks for the role instead.
    if (co_await session->last_logged_in_user_type() == 0) {
        co_return std::unexpected(InsertMaskedUserError(not_logged_in()));
    }
    auto connections = co_await session->internal()->get_hsm_connections();
    if (!connections) {
        co_return std::unexpected(errors::from_get_hsm_connection_error<InsertMaskedUserError>(
            std::move(connections.error())));
    }
    // Needed because the loop below would do nothing for an empty list, failures would stay empty,
    // and the call would report success although no HSM took the user.
    if (connections->empty()) {
        co_return std::unexpected(
            InsertMaskedUserError(CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
    }
    // One HSM after the other; a failure on one does not stop the others, nothing is undone.
    const auto shared = std::make_shared<const MaskedUser>(std::move(masked_user));
    std::vector<InsertMaskedUserError> failures;
    for (const auto& connection : *connections) {
        auto inserted = co_await insert_masked_user_internal(connection, shared);
        if (!inserted) failures.push_back(std::move(inserted.error()));
    }
    // The single errors end in the log; the caller only receives their number.
    for (const auto& failure : failures) {
        KLOG_INFO("Insert Masked Object failure: {}", failure.message());
    }
    if (failures.empty()) co_return std::expected<void, InsertMaskedUserError>{};
    // Counts failures against all connections: one refusal among three gives partial_failure(1,
    // 3). When all three refuse the form is the same, partial_failure(3, 3), so callers must
    // compare the two numbers to see whether any HSM took the user.
    co_return std::unexpected(
        InsertMaskedUserError::partial_failure(failures.size(), connections->size()));
}
}  // namespace insertion

}  // namespace

Pending<MaskedUser, ExtractMaskedUserError> extract_masked_user(
    std::shared_ptr<RirazuSession> session, std::string username, Role role) {
    return extraction::run(std::move(session), std::move(username), std::move(role));
}

Pending<void, InsertMaskedUserError> insert_masked_user(std::shared_ptr<RirazuSession> session,
                                                        MaskedUser masked_user) {
    return insertion::run(std::move(session), std::move(masked_user));
}

// A coroutine of its own rather than a plain forwarder, because the result has to be awaited
// before it can be converted.
Pending<kestrion_core::objects::object::UserObject, ExtractMaskedUserError>
extract_masked_user_object(std::shared_ptr<RirazuSession> session, std::string username,
                           Role role) {
    auto extracted =
        co_await extraction::run(std::move(session), std::move(username), std::move(role));
    if (!extracted) co_return std::unexpected(std::move(extracted.error()));
    co_return to_user_object(std::move(*extracted));
}

Pending<void, InsertMaskedUserError> insert_masked_user_object(
    std::shared_ptr<RirazuSession> session, kestrion_core::objects::object::UserObject object) {
    co_return co_await insertion::run(std::move(session), from_user_object(std::move(object)));
}

// Tells whether an HSM's record describes the same user as the exported one. Both roles are tested
// for presence before they are dereferenced, so the order of the && terms matters. The count is
// compared as a yes/no: a status_value of 4 agrees with No and 5 agrees with Yes. User ids are not
// part of the comparison.
bool is_user_and_user_info_consistent(const ClusterUser& user, const UserInfo& record) {
    const auto role = role_for_user_type(static_cast<std::uint32_t>(record.user_type));
    return record.username.view() == user.username && user.role && role && *role == *user.role &&
           !user.partial_coverage && agrees(user.count_at_limit, record.status_value >= 5) &&
           agrees(user.mfa, record.status_bit30) && agrees(user.quorum_key, record.status_high);
}

// Firmware errors are unpacked so that three common causes get their usual session errors;
// everything else keeps the whole error under Extraction. firmware points into error, so error
// must not be moved before the switch is done.
ExtractMaskedUserError process_extract_masked_object_response_error_to_extract_masked_user_error(
    ProcessExtractMaskedObjectResponseError error) {
    using PV = ProcessExtractMaskedObjectResponseError::Variant;
    if (error.variant() == PV::FirmwareError) {
        if (const auto* firmware = error.embedded<FirmwareError>()) {
            switch (firmware->variant()) {
                case FwVariant::FunctionFailed:
                    return ExtractMaskedUserError(
                        CommonProviderError(CommonProviderError::Variant::FunctionFailed));
                case FwVariant::DeviceFailure:
                    return ExtractMaskedUserError(
                        CommonDeviceError(CommonDeviceError::Variant::DeviceError));
                case FwVariant::UserNotLoggedIn:
                    return ExtractMaskedUserError(not_logged_in());
                default:
                    return ExtractMaskedUserError(CommonProviderError::internal_error(*firmware));
            }
        }
    }
    return ExtractMaskedUserError(ExtractMaskedUserError::Variant::Extraction, std::move(error));
}

// Same mapping as for extraction. BadArguments has no case of its own: it arrives here when the
// HSM's record did not match the inserted user, and becomes an internal error.
InsertMaskedUserError map_firmware_error_to_insert_masked_user_error(const FirmwareError& error) {
    switch (error.variant()) {
        case FwVariant::FunctionFailed:
            return InsertMaskedUserError(
                CommonProviderError(CommonProviderError::Variant::FunctionFailed));
        case FwVariant::DeviceFailure:
            return InsertMaskedUserError(
                CommonDeviceError(CommonDeviceError::Variant::DeviceError));
        case FwVariant::UserNotLoggedIn:
            return InsertMaskedUserError(not_logged_in());
        default:
            return InsertMaskedUserError(CommonProviderError::internal_error(error));
    }
}

kestrion_core::objects::object::UserObject to_user_object(MaskedUser masked_user) {
    kestrion_core::objects::object::UserObject object;
    object.masked_user = std::move(masked_user.masked_object);
    object.user_id = masked_user.user_id;
    // Has to run before the role is moved into user below. A role without a matching user type
    // gives 0.
    if (masked_user.user.role) {
        object.user_type = user_type_for_role(*masked_user.user.role).value_or(0);
    }
    core_um::User user;
    user.role = std::move(masked_user.user.role);
    user.username = std::move(masked_user.user.username);
    user.missing_on_some_hsms = masked_user.user.partial_coverage;
    user.mfa_enabled = core_agreement(masked_user.user.mfa);
    user.quorum_key_registered = core_agreement(masked_user.user.quorum_key);
    // count_at_limit travels in the field not_synchronized. from_user_object reads it back from
    // there, so the two functions must change together.
    user.not_synchronized = core_agreement(masked_user.user.count_at_limit);
    object.user = std::move(user);
    return object;
}

// Rebuilds what to_user_object stored. The role comes from object.user, and object.user_type is
// not consulted. Without object.user only the masked object and the id are filled in, and the user
// part keeps its defaults.
MaskedUser from_user_object(kestrion_core::objects::object::UserObject object) {
    MaskedUser masked_user;
    masked_user.masked_object = std::move(object.masked_user);
    masked_user.user_id = object.user_id;
    if (object.user) {
        masked_user.user.role = std::move(object.user->role);
        masked_user.user.username = std::move(object.user->username);
        masked_user.user.partial_coverage = object.user->missing_on_some_hsms;
        masked_user.user.mfa = session_agreement(object.user->mfa_enabled);
        masked_user.user.quorum_key = session_agreement(object.user->quorum_key_registered);
        masked_user.user.count_at_limit = session_agreement(object.user->not_synchronized);
    }
    return masked_user;
}

}  // namespace provider_orvo::session::masked_user

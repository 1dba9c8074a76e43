// User management on every HSM of the cluster: listing, creation, deletion, password change and
// cluster activation. One translation unit: every function here is a coroutine.
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/session/utils.hpp>

#include "../cluster/join_all.hpp"

#include <kestrion_sdk_common/logging.hpp>
#include <openssl_sys_binding/fixed_size_values.hpp>
#include <openssl_sys_binding/rsa_public_key.hpp>
#include <orvo_marshaling/admin/user.hpp>

#include <fmt/format.h>

#include <map>

namespace provider_orvo::session {

namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::session::user_management";

using kestrion_core::CommonDeviceError;
using kestrion_core::CommonProviderError;
using kestrion_core::CommonSessionError;
using kestrion_marshaling_common::errors::FirmwareError;
using FwVariant = kestrion_marshaling_common::errors::FirmwareError::Variant;
using orvo_api_sys::Username;
using orvo_api_sys::UserType;

// Service number handed to clear_last_approved_token once a user change has gone through on the
// cluster.
constexpr std::uint8_t kServiceUserMgmt = 3;
// Upper bound on the requests of one listing. Without it, an HSM whose record counts never match
// its reported total would keep list_users looping forever; at the bound the listing fails with
// FunctionFailed and the records gathered so far are dropped.
constexpr std::uint32_t kMaxPages = 1025;

// Error for a cluster without a single HSM connection. The callers test for this before fanning
// out, because an empty result list would mislead them: create_user would see 0 failures out of 0
// results and answer DuplicateUser, and a password change would report success without having
// reached any HSM.
CommonDeviceError disconnected() {
    return CommonDeviceError(CommonDeviceError::Variant::Disconnected);
}

// ListUsersError carries Device or Provider; the callers' errors have variants of those names.
template <class E>
E from_list_users_error(ListUsersError error) {
    // Two-way choice: whatever is not Device ends up as Provider. The inner error is shared with
    // the new one, so its detail survives the change of type.
    return E(error.variant() == ListUsersError::Variant::Device ? E::Variant::Device
                                                                : E::Variant::Provider,
             error.shared_inner());
}

// Turns a rejected user name into the Credentials variant of the caller's error type E, so that
// creation, deletion and password change report a bad name alike. E must have a Credentials
// variant that accepts a CredentialError.
template <class E>
E from_username_error(const orvo_api_sys::UsernameError& error) {
    if (error.kind() == orvo_api_sys::UsernameError::Kind::NullInUsername) {
        return E(E::Variant::Credentials,
                 CredentialError(CredentialError::Variant::NullInUsername));
    }
    // Any kind other than an embedded null is reported as a length problem, with the given and the
    // maximum length in the error.
    return E(E::Variant::Credentials,
             CredentialError::invalid_username_length(error.given(), error.maximum()));
}

// The bytes are compared as they are, without case folding. The per-HSM lookups depend on this,
// and so does the test for whether a user is changing their own password.
bool same_name(const Username& a, const Username& b) {
    return a.length() == b.length() && a.bytes() == b.bytes();
}

// Translates the HSM's refusal of a listing. The result is always a Provider or a Device error,
// which is what lets from_list_users_error get by with two cases.
ListUsersError map_firmware_error_to_list_users_error(const FirmwareError& error) {
    if (error.variant() == FwVariant::FunctionFailed) {
        return ListUsersError(CommonProviderError(CommonProviderError::Variant::FunctionFailed));
    }
    if (error.variant() == FwVariant::DeviceFailure) {
        return ListUsersError(CommonDeviceError(CommonDeviceError::Variant::DeviceError));
    }
    KLOG_ERROR("Received unexpected FirmwareError {}", error.debug());
    return ListUsersError(CommonProviderError::internal_error(error));
}

// Translates the HSM's refusal to create a user. The variant alone is not enough for BadArguments
// and InvalidInputData: the numeric code decides, and a code not listed here falls out of the
// switch and becomes a logged internal error.
CreateUserError map_firmware_error_to_create_user_error(const FirmwareError& error) {
    switch (error.variant()) {
        case FwVariant::OfficerNotLoggedIn:
        case FwVariant::UserNotLoggedIn:
            return CreateUserError(CreateUserError::Variant::AdminNotLoggedIn);
        case FwVariant::FunctionFailed:
            return CreateUserError(
                CommonProviderError(CommonProviderError::Variant::FunctionFailed));
        case FwVariant::DeviceFailure:
            return CreateUserError(CommonDeviceError(CommonDeviceError::Variant::DeviceError));
        case FwVariant::BadArguments:
            // DuplicateUser matters beyond its message: create_user tolerates it from part of the
            // cluster. It can arrive here even though the user list was checked first, for
            // instance when another client creates the same user between the listing and the
            // request.
            if (error.code() == 166)
                return CreateUserError(CreateUserError::Variant::DuplicateUser);
            if (error.code() == 255) {
                return CreateUserError(
                    CreateUserError::Variant::Credentials,
                    CredentialError(CredentialError::Variant::InvalidPasswordLength));
            }
            break;
        case FwVariant::InvalidInputData:
            // The password length error has two sources, BadArguments with code 255 and
            // InvalidInputData with code 129. Both give the caller the same credential error.
            if (error.code() == 129) {
                return CreateUserError(
                    CreateUserError::Variant::Credentials,
                    CredentialError(CredentialError::Variant::InvalidPasswordLength));
            }
            break;
        default:
            break;
    }
    KLOG_ERROR("Received unexpected FirmwareError {}", error.debug());
    return CreateUserError(CommonProviderError::internal_error(error));
}

// Translates the HSM's refusal to delete a user. It needs the requested user type as well, because
// one of the codes is given its specific meaning for a single type.
DeleteUserError map_firmware_error_to_delete_user_error(const FirmwareError& error,
                                                        std::uint32_t user_type) {
    switch (error.variant()) {
        case FwVariant::OfficerNotLoggedIn:
        case FwVariant::UserNotLoggedIn:
            return DeleteUserError(DeleteUserError::Variant::AdminNotLoggedIn);
        case FwVariant::FunctionFailed:
            return DeleteUserError(
                CommonProviderError(CommonProviderError::Variant::FunctionFailed));
        case FwVariant::DeviceFailure:
            return DeleteUserError(CommonDeviceError(CommonDeviceError::Variant::DeviceError));
        case FwVariant::BadArguments:
            // Code 199 means mapped keys for type 1 alone. The same code for a type 2 user matches
            // neither test, leaves the switch and is returned as an internal error.
            if (error.code() == 199 && user_type == 1)
                return DeleteUserError(DeleteUserError::Variant::UserHasMappedKeys);
            if (error.code() == 200) return DeleteUserError(DeleteUserError::Variant::UserLoggedIn);
            break;
        case FwVariant::LoginFailure:
            // delete_user tolerates UserDoesNotExist from part of the cluster, so this mapping
            // covers a user that vanished between the listing and the request.
            if (error.code() == 206)
                return DeleteUserError(DeleteUserError::Variant::UserDoesNotExist);
            break;
        default:
            break;
    }
    return DeleteUserError(CommonProviderError::internal_error(error));
}

// Translates the HSM's refusal to change a user. It serves both the password change and
// register_public_key, which is why the shared invalid-input text names the public key and the
// signature too.
ModifyUserError map_firmware_error_to_modify_user_error(const FirmwareError& error) {
    // The HSM's answer does not tell which input it rejected, so one message lists the candidates.
    // It is a lambda because two branches below return it.
    const auto invalid_input = [] {
        return ModifyUserError(
            ModifyUserError::Variant::Credentials,
            CredentialError(
                CredentialError::Variant::ProviderSpecific,
                {kestrion_core::plain_field(
                    "Either Username, Password, Public Key, or Signature was invalid")}));
    };
    switch (error.variant()) {
        case FwVariant::OfficerNotLoggedIn:
        case FwVariant::UserNotLoggedIn:
            return ModifyUserError(ModifyUserError::Variant::AdminNotLoggedIn);
        case FwVariant::FunctionFailed:
            return ModifyUserError(
                CommonProviderError(CommonProviderError::Variant::FunctionFailed));
        case FwVariant::DeviceFailure:
            return ModifyUserError(CommonDeviceError(CommonDeviceError::Variant::DeviceError));
        case FwVariant::BadArguments:
            if (error.code() == 200) return ModifyUserError(ModifyUserError::Variant::UserLoggedIn);
            if (error.code() == 255) {
                return ModifyUserError(
                    ModifyUserError::Variant::Credentials,
                    CredentialError(CredentialError::Variant::InvalidPasswordLength));
            }
            // Other BadArguments codes return at once and so skip the error log after the switch,
            // unlike the codes of LoginFailure that are not listed.
            return ModifyUserError(CommonProviderError::internal_error(error));
        case FwVariant::LoginFailure:
            if (error.code() == 163) return invalid_input();
            if (error.code() == 206)
                return ModifyUserError(ModifyUserError::Variant::UserDoesNotExist);
            break;
        case FwVariant::InvalidInputData:
            // The code is not looked at here: every InvalidInputData is a credential problem for a
            // modification, whereas creation accepts code 129 alone as one.
            return invalid_input();
        default:
            break;
    }
    KLOG_ERROR("Received unexpected FirmwareError {}", error.debug());
    return ModifyUserError(CommonProviderError::internal_error(error));
}

// Encrypts the password for one HSM session and converts a failure to the caller's error type E.
// The ciphertext goes into out, which is written on success only. Connection and password are
// references, so the caller has to await this directly and keep both alive until it finishes.
template <class E>
boost::asio::awaitable<std::expected<void, E>> encrypt_for(const ConnectionPtr& connection,
                                                           const SecretString& password,
                                                           std::uint32_t handle,
                                                           std::vector<std::uint8_t>& out) {
    auto encrypted = co_await encrypt_password(connection, password, handle);
    if (!encrypted) {
        auto& error = encrypted.error();
        switch (error.variant()) {
            case EncryptPasswordError::Variant::Device:
                co_return std::unexpected(E(E::Variant::Device, error.shared_inner()));
            case EncryptPasswordError::Variant::Provider:
                co_return std::unexpected(E(E::Variant::Provider, error.shared_inner()));
            // Failures that are neither Device nor Provider have no counterpart in E, so the whole
            // error is wrapped as an internal provider error.
            default:
                co_return std::unexpected(E(CommonProviderError::internal_error(std::move(error))));
        }
    }
    out = std::move(*encrypted);
    co_return std::expected<void, E>{};
}

// A failed lookup of the quorum minimum, as the user-management error E.
template <class E>
E from_list_quorum_values_error(const ListQuorumValuesError& error) {
    using AV = ApproveQuorumTokenError::Variant;
    // The first three cases describe the quorum lookup itself and become Approval errors. Device,
    // Session and Provider errors keep their kind and share the inner error.
    switch (error.variant()) {
        case ListQuorumValuesError::Variant::Inconsistent:
            return E(E::Variant::Approval, ApproveQuorumTokenError(AV::Inconsistent));
        case ListQuorumValuesError::Variant::NotImplemented:
        case ListQuorumValuesError::Variant::KeyQuorumNotSuported:
            return E(E::Variant::Approval, ApproveQuorumTokenError(AV::NotImplemented));
        case ListQuorumValuesError::Variant::Device:
            return E(E::Variant::Device, error.shared_inner());
        case ListQuorumValuesError::Variant::Session:
            return E(E::Variant::Session, error.shared_inner());
        case ListQuorumValuesError::Variant::Provider:
            // Provider leaves the switch for the return below it, so the function returns a value
            // on every path.
            break;
    }
    return E(E::Variant::Provider, error.shared_inner());
}

}  // namespace

// ---------------------------------------------------------------- listing

boost::asio::awaitable<std::expected<std::vector<UserInfo>, ListUsersError>> list_users(
    ConnectionPtr connection, std::uint32_t handle) {
    // Records pile up here over several requests, since one reply may carry just part of the
    // table.
    std::vector<UserInfo> users;
    // Cursor of the listing: the highest user id received so far, starting at 0 for the first
    // request.
    std::uint32_t last_user_id = 0;
    for (std::uint32_t page = 0; page < kMaxPages; ++page) {
        KLOG_TRACE("Generating a list users request packet to send over e2e");
        auto request = orvo_marshaling::user::list_users::create_request(handle, last_user_id);
        if (!request)
            co_return std::unexpected(
                ListUsersError(CommonProviderError::internal_error(std::move(request.error()))));
        KLOG_TRACE("Sending a list users request over e2e");
        auto response = co_await connection->send_to_management_e2e(std::move(*request));
        if (!response)
            co_return std::unexpected(
                errors::map_common_errors<ListUsersError>(std::move(response.error())));
        KLOG_TRACE("Processing a list users response");
        auto parsed = orvo_marshaling::user::list_users::process_response(std::move(*response));
        if (!parsed) {
            // Only an error reported by the HSM in its reply updates the connection metrics here;
            // a request that could not be built or sent returns earlier. The metrics call comes
            // before the error is moved into the result.
            auto error = map_firmware_error_to_list_users_error(parsed.error());
            KLOG_ERROR("Received error on connection {}:{}", connection->debug(), error.message());
            co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
            co_return std::unexpected(std::move(error));
        }
        KLOG_DEBUG("Successfully listed users on connection {}", connection->debug());
        // The page is the last one when it holds as many records as the count the reply states.
        // With 3 records and a count of 3 the loop ends; with 10 records and a count of 25 another
        // request follows, starting from the highest id seen.
        const bool complete = parsed->users.size() == parsed->user_count;
        for (auto& user : parsed->users) {
            // Taking the maximum keeps the cursor right even if the records of a page are not
            // sorted by id. The id has to be read before the record is moved into the result on
            // the next line.
            last_user_id = std::max(last_user_id, user.user_id);
            users.push_back(std::move(user));
        }
        if (complete) co_return users;
    }
    // Reached after kMaxPages replies, none of them complete. A partial list is not returned,
    // because callers would take a user missing from it for one that does not exist.
    KLOG_ERROR("Unable to list all users, reached user retrieval limit");
    co_return std::unexpected(
        ListUsersError(CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
}

// Merges the user tables of the HSMs, one table per HSM, into one record per user name. The first
// record of a name sets the values; later ones are compared with it, and disagreement is kept in
// the result as an empty role or as Agreement::Differs instead of one HSM winning.
std::vector<ClusterUser> fold_users(const std::vector<std::vector<UserInfo>>& tables) {
    // Working state of one name. The count and the role flag are needed during the merge only and
    // do not appear in the result.
    struct Entry {
        ClusterUser user;
        std::size_t count = 0;
        bool role_differs = false;
    };
    // Differs is final: value maps to Yes or No, so it can never equal Differs again. For example
    // Yes merged with false becomes Differs, and a later true leaves it at Differs.
    const auto merge = [](Agreement& kept, bool value) {
        const Agreement now = value ? Agreement::Yes : Agreement::No;
        if (kept != now) kept = Agreement::Differs;
    };
    // The map is ordered, so the result is sorted by user name whatever order the HSMs list their
    // users in.
    std::map<std::string, Entry> map;
    for (const auto& table : tables) {
        for (const auto& record : table) {
            const std::string name(record.username.view());
            // The role may be empty for a user type that has no role. The comparison below treats
            // an empty role on either side as a disagreement.
            const auto role = role_for_user_type(static_cast<std::uint32_t>(record.user_type));
            // fresh is true for the first record of this name over all tables, which takes the
            // initialising branch instead of the merging one.
            auto [it, fresh] = map.try_emplace(name);
            Entry& entry = it->second;
            ++entry.count;
            if (fresh) {
                entry.user.username = name;
                entry.user.role = role;
                // A status value of 4 gives No and 5 or more gives Yes. If one HSM reports 5 and
                // another 2, the merged answer is Differs.
                entry.user.count_at_limit =
                    record.status_value >= 5 ? Agreement::Yes : Agreement::No;
                entry.user.mfa = record.status_bit30 ? Agreement::Yes : Agreement::No;
                entry.user.quorum_key = record.status_high ? Agreement::Yes : Agreement::No;
                continue;
            }
            // Once set, the flag stays set. The role itself is left alone until the end, so that
            // every later record is still compared with the first one.
            if (entry.role_differs || !entry.user.role || !role || !(*entry.user.role == *role)) {
                entry.role_differs = true;
            }
            merge(entry.user.count_at_limit, record.status_value >= 5);
            merge(entry.user.mfa, record.status_bit30);
            merge(entry.user.quorum_key, record.status_high);
        }
    }
    std::vector<ClusterUser> users;
    for (auto& [name, entry] : map) {
        // Clearing the role tells callers that there is no cluster-wide answer. activate_cluster
        // relies on this when it looks for the unactivated administrator.
        if (entry.role_differs) entry.user.role.reset();
        // With three tables, a user found in two of them has a count of 2 and is marked as
        // partially covered.
        entry.user.partial_coverage = entry.count != tables.size();
        users.push_back(std::move(entry.user));
    }
    return users;
}

namespace {

// Step for one HSM in the cluster-wide listing: it fetches the session handle first, then runs the
// paged listing. The connection is taken by value because the coroutine is stored and run later.
boost::asio::awaitable<std::expected<std::vector<UserInfo>, ListUsersError>> list_users_with_handle(
    ConnectionPtr connection) {
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle)
        co_return std::unexpected(
            errors::map_common_errors<ListUsersError>(std::move(handle.error())));
    // The namespace qualifier picks the free function for one connection, not the session's own
    // list_users.
    co_return co_await session::list_users(connection, *handle);
}

}  // namespace

// Lists the users of all HSMs and folds the tables into one view. The listing fails as a whole if
// one HSM fails, since folding the remaining tables would make that HSM's users look as if they
// were not missing anywhere.
Pending<std::vector<ClusterUser>, ListUsersError> RirazuSession::list_users() {
    // The copy sits in the coroutine frame, so the steps after each suspension work on the same
    // session internals as the first one.
    auto keep = internal_;
    auto connections = co_await keep->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(
            errors::from_get_hsm_connection_error<ListUsersError>(std::move(connections.error())));
    // Folding zero tables would give an empty user list, which a caller could not tell from a
    // cluster without users.
    if (connections->empty()) co_return std::unexpected(ListUsersError(disconnected()));
    // Calling the coroutine only creates it; an awaitable does not run until it is awaited. The
    // steps are therefore collected first and then driven together by join_all.
    std::vector<boost::asio::awaitable<std::expected<std::vector<UserInfo>, ListUsersError>>> steps;
    for (const auto& connection : *connections) steps.push_back(list_users_with_handle(connection));
    auto tables =
        cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
    if (!tables) co_return std::unexpected(std::move(tables.error()));
    co_return fold_users(*tables);
}

// Quorum gate shared by creation, deletion and password change. A supplied approval is submitted
// and decides the outcome by itself; without one, a change to one's own user passes, and any other
// change passes only while the quorum minimum is below 2. The callers run it before they contact
// the HSMs with the change.
template <class E>
boost::asio::awaitable<std::expected<void, E>> RirazuSession::authorise_user_change(
    OptionalApproval approval, bool own_change) {
    // The approval is tested before own_change, so a supplied token is submitted even when the
    // change would not have needed one.
    if (approval) {
        auto approved =
            co_await approve_quorum_token(approval->token, std::move(approval->signatures));
        if (!approved)
            co_return std::unexpected(E(E::Variant::Approval, std::move(approved.error())));
        co_return std::expected<void, E>{};
    }
    // Returning here also spares the lookup of the minimum, so changing one's own password does
    // not depend on that lookup working.
    if (own_change) co_return std::expected<void, E>{};
    std::uint8_t minimum = 0;
    // When quorum_minimum_ is set, it replaces the query to the cluster. It yields a plain number,
    // so only the query branch has an error to convert.
    if (quorum_minimum_) {
        minimum = co_await quorum_minimum_();
    } else {
        auto found = co_await get_quorum_m_value(orvo_api_sys::Service::SERVICE_USER_MGMT);
        if (!found) co_return std::unexpected(from_list_quorum_values_error<E>(found.error()));
        minimum = *found;
    }
    // A minimum of 0 or 1 lets the change through without an approval. From 2 on, the caller gets
    // Required and has to call again with a token and its signatures.
    if (minimum >= 2) {
        co_return std::unexpected(
            E(E::Variant::Approval,
              ApproveQuorumTokenError(ApproveQuorumTokenError::Variant::Required)));
    }
    co_return std::expected<void, E>{};
}

// ---------------------------------------------------------------- creation

namespace {

// One HSM: the user is looked up first, so that an HSM that already holds it is not asked again.
boost::asio::awaitable<std::expected<void, CreateUserError>> create_user_with_list_users(
    ConnectionPtr connection, Username name, std::uint32_t user_type, SecretString password) {
    // One handle serves the listing, the encryption and the request, so the password is encrypted
    // for the very session that sends it.
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle)
        co_return std::unexpected(
            errors::map_common_errors<CreateUserError>(std::move(handle.error())));
    auto table = co_await session::list_users(connection, *handle);
    if (!table)
        co_return std::unexpected(from_list_users_error<CreateUserError>(std::move(table.error())));
    // The type separates the two answers, and create_user treats them differently: DuplicateUser
    // on some HSMs is acceptable, because the wanted user is already there, while RoleMismatch
    // means the name is taken by a user of another type and fails the whole call.
    for (const auto& record : *table) {
        if (same_name(record.username, name)) {
            co_return std::unexpected(
                CreateUserError(static_cast<std::uint32_t>(record.user_type) == user_type
                                    ? CreateUserError::Variant::DuplicateUser
                                    : CreateUserError::Variant::RoleMismatch));
        }
    }
    KLOG_DEBUG("Creating user on connection: {}", connection->debug());
    // The ciphertext is made per connection and handle, so it cannot be prepared once and shared
    // between the HSMs.
    std::vector<std::uint8_t> ciphertext;
    if (auto done =
            co_await encrypt_for<CreateUserError>(connection, password, *handle, ciphertext);
        !done) {
        co_return std::unexpected(std::move(done.error()));
    }
    KLOG_TRACE("Generating a create user request packet to send over e2e");
    auto request = orvo_marshaling::user::create::create_request(
        *handle, static_cast<UserType>(user_type), name, std::move(ciphertext));
    // These failures arise while the request is built, before anything is sent. Length and user
    // name problems are the caller's to correct and become credential errors; the rest is
    // internal.
    if (!request) {
        using RV = orvo_marshaling::user::create::RequestError::Variant;
        if (request.error().variant() == RV::InvalidPasswordLength) {
            co_return std::unexpected(
                CreateUserError(CreateUserError::Variant::Credentials,
                                CredentialError(CredentialError::Variant::InvalidPasswordLength)));
        }
        if (request.error().variant() == RV::InvalidUsername) {
            co_return std::unexpected(CreateUserError(
                CreateUserError::Variant::Credentials,
                CredentialError(
                    CredentialError::Variant::ProviderSpecific,
                    {kestrion_core::plain_field(
                        "Invalid username. Allowed characters are: a-z, A-Z, 0-9, _")})));
        }
        co_return std::unexpected(
            CreateUserError(CommonProviderError::internal_error(std::move(request.error()))));
    }
    KLOG_TRACE("Sending create user request over e2e");
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    if (!response)
        co_return std::unexpected(
            errors::map_common_errors<CreateUserError>(std::move(response.error())));
    KLOG_TRACE("Processing create user response");
    auto parsed = orvo_marshaling::user::create::process_response(std::move(*response));
    // The HSM answered but refused. Its error is translated first, because the log line, the
    // metrics and the caller all use the translated form.
    if (!parsed) {
        auto error = map_firmware_error_to_create_user_error(parsed.error());
        KLOG_ERROR("Received error on connection {}:{}", connection->debug(), error.message());
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    KLOG_DEBUG("Successfully created user on connection {}", connection->debug());
    co_return std::expected<void, CreateUserError>{};
}

}  // namespace

// Creates the user on every HSM that lacks it. Name, role, login and password are checked locally
// before the quorum gate, so a malformed request fails without an approval token being submitted.
// There is no rollback: when one HSM fails, the others keep the user they created, and a repeated
// call fills in the gap.
Pending<void, CreateUserError> RirazuSession::create_user(std::string username,
                                                          SecretString password, Role role,
                                                          OptionalApproval approval) {
    auto keep = internal_;
    auto name = Username::try_from(username);
    if (!name) co_return std::unexpected(from_username_error<CreateUserError>(name.error()));
    const auto user_type = user_type_for_role(role);
    // Not every role has a user type that can be created; such a role is refused here, before any
    // HSM is involved.
    if (!user_type)
        co_return std::unexpected(CreateUserError(CreateUserError::Variant::Credentials,
                                                  CredentialError::invalid_role(role)));
    // This asks merely whether somebody is logged in. Whether that user may manage others is
    // decided by the HSM, whose refusal is mapped to AdminNotLoggedIn as well.
    if (!co_await last_logged_in_username())
        co_return std::unexpected(CreateUserError(CreateUserError::Variant::AdminNotLoggedIn));
    if (auto valid = utils::validate_password(password); !valid) {
        co_return std::unexpected(
            CreateUserError(CreateUserError::Variant::Credentials, std::move(valid.error())));
    }
    // A user being created cannot be the one who is logged in, hence false: the exemption for
    // one's own user never applies.
    if (auto quorum = co_await authorise_user_change<CreateUserError>(std::move(approval), false);
        !quorum) {
        co_return std::unexpected(std::move(quorum.error()));
    }
    if (keep->session_type() == SessionType::ReadOnly) {
        co_return std::unexpected(
            CreateUserError(CommonSessionError(CommonSessionError::Variant::SessionReadOnly)));
    }
    auto connections = co_await keep->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(
            errors::from_get_hsm_connection_error<CreateUserError>(std::move(connections.error())));
    if (connections->empty()) co_return std::unexpected(CreateUserError(disconnected()));

    // Each step gets its own clone of the password and its own copies of name and type. The clone
    // is a temporary that ends with the statement, so a step taking it by reference would read a
    // dead object when it finally runs.
    std::vector<boost::asio::awaitable<std::expected<void, CreateUserError>>> steps;
    for (const auto& connection : *connections) {
        steps.push_back(
            create_user_with_list_users(connection, *name, *user_type, password.clone()));
    }
    auto results = co_await cluster_detail::join_all(std::move(steps));
    // Counts the HSMs that did not create the user. Any error other than DuplicateUser ends the
    // loop at once, so after the loop the count stands for duplicates alone.
    std::size_t failures = 0;
    for (auto& result : results) {
        if (result) continue;
        ++failures;
        if (result.error().variant() != CreateUserError::Variant::DuplicateUser) {
            co_return std::unexpected(std::move(result.error()));
        }
    }
    // With three HSMs, two duplicates and one creation count as success, as the user now exists
    // everywhere. Three duplicates mean that nothing was created, and the caller is told so.
    if (failures == results.size())
        co_return std::unexpected(CreateUserError(CreateUserError::Variant::DuplicateUser));
    // The approval has served its purpose once the user is created. All error paths return
    // earlier, so after a failure the recorded token is still there.
    keep->clear_last_approved_token(kServiceUserMgmt);
    co_return std::expected<void, CreateUserError>{};
}

// ---------------------------------------------------------------- deletion

namespace {

// One HSM: only a user it holds with the stated role, and of type 1 or 2, is sent for deletion.
boost::asio::awaitable<std::expected<void, DeleteUserError>> delete_user_with_list_users(
    ConnectionPtr connection, Username name, std::uint32_t user_type) {
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle)
        co_return std::unexpected(
            errors::map_common_errors<DeleteUserError>(std::move(handle.error())));
    auto table = co_await session::list_users(connection, *handle);
    if (!table)
        co_return std::unexpected(from_list_users_error<DeleteUserError>(std::move(table.error())));
    // Points into the table, which lives in this coroutine's frame. The table must not be changed
    // or moved while the pointer is in use.
    const UserInfo* found = nullptr;
    for (const auto& record : *table) {
        if (same_name(record.username, name)) {
            found = &record;
            break;
        }
    }
    if (found == nullptr)
        co_return std::unexpected(DeleteUserError(DeleteUserError::Variant::UserDoesNotExist));
    // Tested before the role comparison, so a user of type 3 or higher is reported as
    // UserCannotBeDeleted whatever role the caller named.
    if (static_cast<std::uint32_t>(found->user_type) > 2) {
        co_return std::unexpected(DeleteUserError(DeleteUserError::Variant::UserCannotBeDeleted));
    }
    // The caller has to state the right role, which guards against deleting a user of the other
    // type that happens to have this name.
    if (static_cast<std::uint32_t>(found->user_type) != user_type) {
        co_return std::unexpected(DeleteUserError(DeleteUserError::Variant::RoleMismatch));
    }
    KLOG_DEBUG("Deleting user on connection: {}", connection->debug());
    KLOG_TRACE("Generating a delete user request packet to send over e2e");
    auto request = orvo_marshaling::user::delete_::create_request(
        *handle, static_cast<UserType>(user_type), name);
    if (!request)
        co_return std::unexpected(
            DeleteUserError(CommonProviderError::internal_error(std::move(request.error()))));
    KLOG_TRACE("Sending delete user request over e2e");
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    if (!response)
        co_return std::unexpected(
            errors::map_common_errors<DeleteUserError>(std::move(response.error())));
    KLOG_TRACE("Processing delete user response");
    auto parsed = orvo_marshaling::user::delete_::process_response(std::move(*response));
    // The user type goes into the translation because code 199 is read as mapped keys for type 1
    // alone.
    if (!parsed) {
        auto error = map_firmware_error_to_delete_user_error(parsed.error(), user_type);
        KLOG_ERROR("Received error on connection {}:{}", connection->debug(), error.message());
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    KLOG_DEBUG("Successfully deleted user on connection {}", connection->debug());
    co_return std::expected<void, DeleteUserError>{};
}

}  // namespace

// Deletes the user on every HSM that holds it, with the same sequence of checks as create_user
// apart from the password. Deletions already done stay done when another HSM fails; the call can
// then be repeated, since HSMs without the user are tolerated.
Pending<void, DeleteUserError> RirazuSession::delete_user(std::string username, Role role,
                                                          OptionalApproval approval) {
    auto keep = internal_;
    auto name = Username::try_from(username);
    if (!name) co_return std::unexpected(from_username_error<DeleteUserError>(name.error()));
    const auto user_type = user_type_for_role(role);
    if (!user_type)
        co_return std::unexpected(DeleteUserError(DeleteUserError::Variant::Credentials,
                                                  CredentialError::invalid_role(role)));
    if (!co_await last_logged_in_username())
        co_return std::unexpected(DeleteUserError(DeleteUserError::Variant::AdminNotLoggedIn));
    // The exemption for one's own user is switched off, so a logged-in user deleting themselves is
    // subject to the quorum too.
    if (auto quorum = co_await authorise_user_change<DeleteUserError>(std::move(approval), false);
        !quorum) {
        co_return std::unexpected(std::move(quorum.error()));
    }
    if (keep->session_type() == SessionType::ReadOnly) {
        co_return std::unexpected(
            DeleteUserError(CommonSessionError(CommonSessionError::Variant::SessionReadOnly)));
    }
    auto connections = co_await keep->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(
            errors::from_get_hsm_connection_error<DeleteUserError>(std::move(connections.error())));
    if (connections->empty()) co_return std::unexpected(DeleteUserError(disconnected()));

    std::vector<boost::asio::awaitable<std::expected<void, DeleteUserError>>> steps;
    for (const auto& connection : *connections)
        steps.push_back(delete_user_with_list_users(connection, *name, *user_type));
    auto results = co_await cluster_detail::join_all(std::move(steps));
    // The mirror image of creation: here the harmless per-HSM error is UserDoesNotExist, and any
    // other error is returned straight away.
    std::size_t failures = 0;
    for (auto& result : results) {
        if (result) continue;
        ++failures;
        if (result.error().variant() != DeleteUserError::Variant::UserDoesNotExist) {
            co_return std::unexpected(std::move(result.error()));
        }
    }
    // The user was found nowhere, so nothing was deleted. If at least one of the HSMs deleted it,
    // the call succeeds, since the user is then gone from all of them.
    if (failures == results.size())
        co_return std::unexpected(DeleteUserError(DeleteUserError::Variant::UserDoesNotExist));
    keep->clear_last_approved_token(kServiceUserMgmt);
    co_return std::expected<void, DeleteUserError>{};
}

// ---------------------------------------------------------------- password change

namespace {

using orvo_marshaling::user::change_password::KeyWithSignature;

// Wraps a signing problem in the two outer layers, MfaError and ModifyUserError, so that the
// checks on the signer's answer need to name the specific cause only.
ModifyUserError token_sign_error(
    kestrion_core::authentication_strategy::mfa::TokenSignError error) {
    return ModifyUserError(ModifyUserError::Variant::Mfa,
                           kestrion_core::session::authentication::MfaError(
                               kestrion_core::session::authentication::MfaError::Variant::TokenSign,
                               std::move(error)));
}

// One HSM: the user must exist with the expected type (an officer may be a PCO); with a mode,
// its MFA and quorum-key flags are checked; then the change (with the MFA key when given).
boost::asio::awaitable<std::expected<void, ModifyUserError>> change_on_hsm(
    EncryptedData data, Username name, std::uint32_t user_type,
    std::optional<PasswordChangeMode> mode, std::optional<KeyWithSignature> key) {
    // Uses the handle stored with the ciphertext instead of asking for a new one, because the
    // password was encrypted for that handle.
    auto table = co_await session::list_users(data.connection, data.handle);
    if (!table)
        co_return std::unexpected(from_list_users_error<ModifyUserError>(std::move(table.error())));
    const UserInfo* found = nullptr;
    for (const auto& record : *table) {
        // Records of type 0 are passed over even if the name matches, so the search goes on to a
        // record of another type or ends in UserDoesNotExist.
        if (same_name(record.username, name) && static_cast<std::uint32_t>(record.user_type) != 0) {
            found = &record;
            break;
        }
    }
    if (found == nullptr)
        co_return std::unexpected(ModifyUserError(ModifyUserError::Variant::UserDoesNotExist));
    const auto type = static_cast<std::uint32_t>(found->user_type);
    // Type 3 is accepted when the caller asked for 2, but not the other way round: asking for 3
    // when the HSM lists 2 is a RoleMismatch.
    if (type != user_type && !(type == 3 && user_type == 2)) {
        co_return std::unexpected(ModifyUserError(ModifyUserError::Variant::RoleMismatch));
    }
    // For a user with the MFA flag only Unchecked passes. Without that flag, a user with the
    // quorum-key flag is refused in mode Unconfirmed, and all other combinations pass. An empty
    // mode skips the whole block.
    if (mode) {
        if (found->status_bit30) {
            if (*mode != PasswordChangeMode::Unchecked)
                co_return std::unexpected(ModifyUserError(ModifyUserError::Variant::MfaEnabled));
        } else if (found->status_high && *mode == PasswordChangeMode::Unconfirmed) {
            co_return std::unexpected(ModifyUserError(ModifyUserError::Variant::QuorumChange));
        }
    }
    if (key) {
        KLOG_DEBUG("Registering token on connection: {}", data.connection->debug());
        KLOG_TRACE("Generating a change password request packet to send over e2e");
    } else {
        KLOG_DEBUG("Modifying user on connection: {}", data.connection->debug());
        KLOG_TRACE("Generating a modify user request packet to send over e2e");
    }
    // The key is passed without a move because the error branches below still read the sizes of
    // its modulus and exponent.
    auto request = orvo_marshaling::user::change_password::create_request(
        data.handle, static_cast<UserType>(user_type), name, std::move(data.encrypted_password),
        key);
    if (!request) {
        using RV = orvo_marshaling::user::change_password::RequestError::Variant;
        using kestrion_core::authentication_strategy::mfa::TokenSignError;
        if (request.error().variant() == RV::InvalidPasswordLength) {
            co_return std::unexpected(
                ModifyUserError(ModifyUserError::Variant::Credentials,
                                CredentialError(CredentialError::Variant::InvalidPasswordLength)));
        }
        // The key is tested first because the error reports its actual size next to the expected
        // 256. A length error without a key falls through to the internal error below.
        if (key && request.error().variant() == RV::InvalidModulusLength) {
            co_return std::unexpected(token_sign_error(
                TokenSignError(TokenSignError::Variant::InvalidPublicKeyModulusLength,
                               {kestrion_core::number_field(key->public_key.modulus.size()),
                                kestrion_core::number_field(256)})));
        }
        if (key && request.error().variant() == RV::InvalidExponentLength) {
            co_return std::unexpected(token_sign_error(
                TokenSignError(TokenSignError::Variant::InvalidPublicKeyExponentLength,
                               {kestrion_core::number_field(key->public_key.exponent.size()),
                                kestrion_core::number_field(256)})));
        }
        co_return std::unexpected(
            ModifyUserError(CommonProviderError::internal_error(std::move(request.error()))));
    }
    if (key) {
        KLOG_TRACE("Sending modify user request to register token over e2e");
    } else {
        KLOG_TRACE("Sending modify user request over e2e");
    }
    auto response = co_await data.connection->send_to_management_e2e(std::move(*request));
    // A transport failure leaves open whether the HSM carried out the change, as the request may
    // have been sent before the connection broke.
    if (!response)
        co_return std::unexpected(
            errors::map_common_errors<ModifyUserError>(std::move(response.error())));
    KLOG_TRACE("Processing modify user response");
    auto parsed = orvo_marshaling::user::change_password::process_response(std::move(*response));
    if (!parsed) {
        auto error = map_firmware_error_to_modify_user_error(parsed.error());
        KLOG_ERROR("Received error on connection {}:{}", data.connection->debug(), error.message());
        co_await update_connection_metrics_from_kestrion_inner_error(error, data.connection);
        co_return std::unexpected(std::move(error));
    }
    KLOG_DEBUG("Successfully modified user on connection {}", data.connection->debug());
    co_return std::expected<void, ModifyUserError>{};
}

// The signer's answer: one 256-byte signature per HSM (its ciphertext digest), and the key.
boost::asio::awaitable<std::expected<std::vector<KeyWithSignature>, ModifyUserError>> sign_for_hsms(
    kestrion_core::authentication_strategy::mfa::MfaStrategy signer,
    const std::vector<EncryptedData>& encrypted) {
    namespace fsv = openssl_sys_binding::fixed_size_values;
    using kestrion_core::authentication_strategy::mfa::TokenSignError;
    using TV = TokenSignError::Variant;
    // Keeps the digests in the order of the HSMs. The signer's answer is matched against this
    // list, so the result lines up with the input by index.
    std::vector<std::array<std::uint8_t, 32>> digests;
    kestrion_core::authentication_strategy::mfa::UnsignedTokenData tokens;
    for (const auto& data : encrypted) {
        // What gets signed is the SHA-256 of the ciphertext, so a signature belongs to one HSM's
        // encrypted password and cannot be used for another ciphertext.
        auto digest = fsv::sha256(data.encrypted_password, utils::library_context());
        if (!digest)
            co_return std::unexpected(
                ModifyUserError(CommonProviderError::internal_error(std::move(digest.error()))));
        digests.push_back(digest->bytes());
        tokens.tokens.push_back(
            {std::vector<std::uint8_t>(digest->bytes().begin(), digest->bytes().end())});
    }
    // The signer is called once with the tokens of all HSMs, so a user with an MFA device is asked
    // for everything in a single round.
    auto answer = co_await signer(std::move(tokens));
    if (!answer) co_return std::unexpected(token_sign_error(std::move(answer.error())));
    // One public key covers the whole answer; it is parsed before the signatures are looked at,
    // since without it none of them is of use.
    auto key = openssl_sys_binding::rsa_public_key::RsaPublicKey::from_pem_key(
        std::vector<std::uint8_t>(answer->public_key_pem.begin(), answer->public_key_pem.end()));
    if (!key) co_return std::unexpected(token_sign_error(TokenSignError(TV::InvalidPublicKey)));
    // Indexed by digest because the signer may return the tokens in any order.
    std::map<std::array<std::uint8_t, 32>, orvo_marshaling::user::SignatureBlock> by_digest;
    for (auto& token : answer->signed_tokens) {
        // The two length checks protect the copies into fixed-size arrays further down; a longer
        // token would otherwise be written past the end of its 32-byte array.
        if (token.token.size() != 32) {
            co_return std::unexpected(token_sign_error(
                TokenSignError(TV::UnsignedTokenLength, {kestrion_core::number_field(32)})));
        }
        if (token.signature.size() != 256) {
            co_return std::unexpected(token_sign_error(TokenSignError(
                TV::InvalidSignatureLength, {kestrion_core::number_field(token.signature.size()),
                                             kestrion_core::number_field(256)})));
        }
        std::array<std::uint8_t, 32> digest{};
        std::copy(token.token.begin(), token.token.end(), digest.begin());
        // If the signer returns the same token twice, the later signature replaces the earlier
        // one.
        auto& signature = by_digest[digest];
        std::copy(token.signature.begin(), token.signature.end(), signature.begin());
    }
    std::vector<KeyWithSignature> out;
    // For digests A and B an answer in the order B, A still gives the signatures for A, then B. A
    // digest without a signature fails the whole operation, so no HSM is changed with an
    // incomplete set.
    for (const auto& digest : digests) {
        auto found = by_digest.find(digest);
        if (found == by_digest.end())
            co_return std::unexpected(token_sign_error(TokenSignError(TV::MissingSignedToken)));
        out.push_back(KeyWithSignature{{key->modulus, key->public_exponent}, found->second});
        // Removing each match leaves just the tokens nobody asked for, which the check after the
        // loop detects.
        by_digest.erase(found);
    }
    // An answer for A, B and C to a request for A and B leaves C behind and is refused, even
    // though every HSM has its signature.
    if (!by_digest.empty())
        co_return std::unexpected(token_sign_error(TokenSignError(TV::MissingSignedToken)));
    co_return out;
}

// First of the two phases of a password change for one HSM. It sends no change; it returns the
// ciphertext together with the connection and handle it belongs to, and change_on_hsm later uses
// exactly these.
boost::asio::awaitable<std::expected<EncryptedData, ModifyUserError>> encrypt_user_password(
    ConnectionPtr connection, SecretString password) {
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle)
        co_return std::unexpected(
            errors::map_common_errors<ModifyUserError>(std::move(handle.error())));
    // Starts with an empty ciphertext that encrypt_for fills in directly.
    EncryptedData data{{}, connection, *handle};
    if (auto done = co_await encrypt_for<ModifyUserError>(connection, password, *handle,
                                                          data.encrypted_password);
        !done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return data;
}

}  // namespace

// Registers a quorum key for a user on one HSM. Token, key and signature come ready-made from the
// caller and are passed on as they are. Neither the user list nor the quorum is consulted here, so
// an unknown user shows up only as an error from the HSM.
boost::asio::awaitable<std::expected<void, ModifyUserError>> register_public_key(
    ConnectionPtr connection, Username username, std::uint32_t user_type,
    std::vector<std::uint8_t> token, orvo_marshaling::user::PublicKey public_key,
    orvo_marshaling::user::SignatureBlock signature) {
    KLOG_DEBUG("Modifying user on connection: {}", connection->debug());
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle)
        co_return std::unexpected(
            errors::map_common_errors<ModifyUserError>(std::move(handle.error())));
    KLOG_TRACE(
        "Generating a modify user request packet [register_public_key] to send over e2e on "
        "connection {}",
        connection->debug());
    namespace reg = orvo_marshaling::user::register_m_of_n_key;
    auto request = reg::create_request(*handle, static_cast<UserType>(user_type), username, token,
                                       public_key, signature);
    if (!request) {
        using RV = reg::RequestError::Variant;
        switch (request.error().variant()) {
            case RV::InvalidTokenLength:
                co_return std::unexpected(ModifyUserError(
                    ModifyUserError::Variant::Credentials,
                    CredentialError(CredentialError::Variant::InvalidPasswordLength)));
            // The key comes from the caller, so a wrong modulus or exponent length is a credential
            // error that carries the request's own message.
            case RV::InvalidModulusLength:
            case RV::InvalidExponentLength:
                co_return std::unexpected(ModifyUserError(
                    ModifyUserError::Variant::Credentials,
                    CredentialError(CredentialError::Variant::ProviderSpecific,
                                    {kestrion_core::plain_field(request.error().message())})));
            default:
                co_return std::unexpected(ModifyUserError(
                    CommonProviderError::internal_error(std::move(request.error()))));
        }
    }
    KLOG_TRACE("Sending modify user request over e2e on connection {}", connection->debug());
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    if (!response)
        co_return std::unexpected(
            errors::map_common_errors<ModifyUserError>(std::move(response.error())));
    KLOG_TRACE("Processing modify user response");
    auto parsed = reg::process_response(std::move(*response));
    // The same translation as for a password change applies, since both requests modify a user.
    if (!parsed) {
        auto error = map_firmware_error_to_modify_user_error(parsed.error());
        KLOG_ERROR("Received error on connection {}:{}", connection->debug(), error.message());
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    KLOG_DEBUG("Successfully registered public quorum key for user on connection {}",
               connection->debug());
    co_return std::expected<void, ModifyUserError>{};
}

// Password change without a signer. It only hands its arguments on, and the returned coroutine is
// the one made by modify_on_all_hsms.
Pending<void, ModifyUserError> RirazuSession::change_user_password(std::string username,
                                                                   SecretString password,
                                                                   std::uint32_t user_type,
                                                                   PasswordChangeMode mode,
                                                                   OptionalApproval approval) {
    return modify_on_all_hsms(std::move(username), std::move(password), user_type, mode,
                              std::nullopt, std::move(approval));
}

// Password change with an MFA key registered along with it. The signer makes modify_on_all_hsms
// sign the ciphertexts and send the key with each change.
Pending<void, ModifyUserError> RirazuSession::token_sign_user_update(
    std::string username, SecretString password, std::uint32_t user_type,
    kestrion_core::authentication_strategy::mfa::MfaStrategy strategy, OptionalApproval approval) {
    return modify_on_all_hsms(std::move(username), std::move(password), user_type,
                              PasswordChangeMode::Unchecked, std::move(strategy),
                              std::move(approval));
}

// Common path of both kinds of password change. It works in phases over the whole cluster: encrypt
// for every HSM, let the signer sign all ciphertexts if there is one, then send the changes. A
// failure in the first two phases leaves every HSM as it was; one in the last phase may leave some
// HSMs with the new password and others with the old one.
Pending<void, ModifyUserError> RirazuSession::modify_on_all_hsms(
    std::string username, SecretString password, std::uint32_t user_type, PasswordChangeMode mode,
    std::optional<kestrion_core::authentication_strategy::mfa::MfaStrategy> signer,
    OptionalApproval approval) {
    auto keep = internal_;
    auto name = Username::try_from(username);
    if (!name) co_return std::unexpected(from_username_error<ModifyUserError>(name.error()));
    // The name is kept, not just tested, because the quorum gate needs to know whether the user is
    // changing their own password.
    const auto logged_in = co_await last_logged_in_username();
    if (!logged_in)
        co_return std::unexpected(ModifyUserError(ModifyUserError::Variant::NotLoggedIn));
    if (auto valid = utils::validate_password(password); !valid) {
        co_return std::unexpected(
            ModifyUserError(ModifyUserError::Variant::Credentials, std::move(valid.error())));
    }
    // For the logged-in user's own name the minimum is not looked up, so users can change their
    // password without an approval even where a quorum is in force.
    if (auto quorum = co_await authorise_user_change<ModifyUserError>(std::move(approval),
                                                                      same_name(*logged_in, *name));
        !quorum) {
        co_return std::unexpected(std::move(quorum.error()));
    }
    if (keep->session_type() == SessionType::ReadOnly) {
        co_return std::unexpected(
            ModifyUserError(CommonSessionError(CommonSessionError::Variant::SessionReadOnly)));
    }
    auto connections = co_await keep->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(
            errors::from_get_hsm_connection_error<ModifyUserError>(std::move(connections.error())));
    if (connections->empty()) co_return std::unexpected(ModifyUserError(disconnected()));

    // Every HSM's ciphertext first: nothing is sent when one cannot be encrypted for.
    std::vector<boost::asio::awaitable<std::expected<EncryptedData, ModifyUserError>>> encryptions;
    // Every encryption gets its own clone, as the coroutine outlives the temporary it was given.
    for (const auto& connection : *connections)
        encryptions.push_back(encrypt_user_password(connection, password.clone()));
    auto all_encrypted =
        cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(encryptions)));
    if (!all_encrypted) co_return std::unexpected(std::move(all_encrypted.error()));
    std::vector<EncryptedData> encrypted = std::move(*all_encrypted);
    // One slot per HSM. Without a signer all of them stay empty, and an empty slot is what tells
    // change_on_hsm that no key is to be registered.
    std::vector<std::optional<KeyWithSignature>> keys(encrypted.size());
    if (signer) {
        auto signed_keys = co_await sign_for_hsms(std::move(*signer), encrypted);
        if (!signed_keys) co_return std::unexpected(std::move(signed_keys.error()));
        // Indexing is sound because sign_for_hsms returns either an error or exactly one entry per
        // ciphertext, in the same order.
        for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = std::move((*signed_keys)[i]);
    }
    std::vector<boost::asio::awaitable<std::expected<void, ModifyUserError>>> changes;
    // The key is both tested and moved from in one call. That works in either order of evaluation,
    // since an optional that has been moved from still counts as holding a value.
    for (std::size_t i = 0; i < encrypted.size(); ++i) {
        // An MFA registration checks no flags: it is the way out of MfaEnabled.
        changes.push_back(change_on_hsm(
            std::move(encrypted[i]), *name, user_type,
            keys[i] ? std::nullopt : std::optional<PasswordChangeMode>(mode), std::move(keys[i])));
    }
    // Unlike creation and deletion, no error is tolerated here: a user missing on one HSM fails
    // the call, although the change may have succeeded on the others. join_all has finished by
    // now, so returning early does not cancel any of the steps.
    for (auto& result : co_await cluster_detail::join_all(std::move(changes))) {
        if (!result) co_return std::unexpected(std::move(result.error()));
    }
    // The test still works although the strategy was moved out above: moving the content leaves
    // the optional itself engaged.
    if (!signer) keep->clear_last_approved_token(kServiceUserMgmt);
    co_return std::expected<void, ModifyUserError>{};
}

// ---------------------------------------------------------------- activation

Pending<void, ActivateClusterError> RirazuSession::activate_cluster(SecretString initial_password,
                                                                    SecretString new_password) {
    using AV = ActivateClusterError::Variant;
    // This is the session's own list_users, which asks all HSMs and returns the folded view.
    auto users = co_await list_users();
    if (!users) co_return std::unexpected(ActivateClusterError(std::move(users.error())));
    // fold_users clears the role when the HSMs disagree, so the test holds only if every HSM that
    // lists admin still has it as the unactivated administrator. If one of three has moved on, the
    // role is empty and the answer is AlreadyActivated.
    const bool unactivated = std::any_of(users->begin(), users->end(), [](const ClusterUser& user) {
        return user.username == "admin" && user.role && *user.role == Role::unactivated_admin();
    });
    if (!unactivated) co_return std::unexpected(ActivateClusterError(AV::AlreadyActivated));

    // The administrator's login below needs a session without a login. Having had none in the
    // first place is fine; any other logout failure stops the activation before anything has been
    // changed.
    auto first_logout = co_await logout();
    if (!first_logout && first_logout.error().variant() != LogoutError::Variant::UserNotLoggedIn) {
        co_return std::unexpected(
            ActivateClusterError(AV::InternalError, std::move(first_logout.error())));
    }
    UserCredential admin;
    admin.username = *Username::try_from("admin");
    admin.password = std::move(initial_password);
    // The same type number is used for the login here and for the password change below, where
    // change_on_hsm compares it with the type each HSM lists for admin.
    admin.user_type = 6;
    auto logged_in = co_await login(std::move(admin));
    if (!logged_in) {
        // The session stays logged out: the first logout already ended the previous login.
        using LV = LoginError::Variant;
        auto& error = logged_in.error();
        switch (error.variant()) {
            case LV::Device:
                co_return std::unexpected(ActivateClusterError(AV::Device, error.shared_inner()));
            case LV::Provider:
                co_return std::unexpected(ActivateClusterError(AV::Provider, error.shared_inner()));
            // These two variants pass on their inner error under a fresh internal provider error,
            // while the group below keeps the complete LoginError, so the caller can still see for
            // instance that the credentials were wrong.
            case LV::AuthenticationCredentialRetrievalFailure:
            case LV::InternalError:
                co_return std::unexpected(ActivateClusterError(CommonProviderError(
                    CommonProviderError::Variant::InternalError, error.shared_inner())));
            case LV::NotImplemented:
            case LV::AlreadyLoggedIn:
            case LV::AnotherUserAlreadyLoggedIn:
            case LV::IncorrectAuthenticationCredentials:
                co_return std::unexpected(
                    ActivateClusterError(AV::InternalError, std::move(error)));
            default:
                co_return std::unexpected(
                    ActivateClusterError(CommonProviderError::internal_error(std::move(error))));
        }
    }
    // The session is logged in as admin by now, so this counts as a change to one's own user and
    // needs no quorum approval. Unconfirmed makes it fail if the user carries the MFA or the
    // quorum-key flag.
    auto changed = co_await change_user_password("admin", std::move(new_password), 6,
                                                 PasswordChangeMode::Unconfirmed);
    // A failed change is stored, not returned, because the logout has to run first in either case.
    std::optional<ActivateClusterError> change_error;
    if (!changed) {
        using MV = ModifyUserError::Variant;
        auto& error = changed.error();
        // Variants that wrap another error hand on the inner one; the default case has nothing
        // suitable to unwrap and keeps the ModifyUserError itself.
        switch (error.variant()) {
            case MV::Credentials:
                change_error.emplace(AV::Credentials, error.shared_inner());
                break;
            case MV::Device:
            case MV::Provider:
            case MV::Session:
                change_error.emplace(CommonProviderError(
                    CommonProviderError::Variant::InternalError, error.shared_inner()));
                break;
            case MV::Mfa:
            case MV::Quorum:
            case MV::Approval:
                change_error.emplace(AV::InternalError, error.shared_inner());
                break;
            default:
                change_error.emplace(AV::InternalError, std::move(error));
                break;
        }
    }
    // Never leave the cluster logged in as the unactivated administrator.
    auto second_logout = co_await logout();
    // Kept apart from the change error, so that the end of the function can decide which of the
    // two the caller sees.
    std::optional<ActivateClusterError> logout_error;
    if (!second_logout) {
        auto& error = second_logout.error();
        switch (error.variant()) {
            case LogoutError::Variant::Device:
                logout_error.emplace(AV::Device, error.shared_inner());
                break;
            case LogoutError::Variant::Provider:
                logout_error.emplace(AV::Provider, error.shared_inner());
                break;
            case LogoutError::Variant::InternalError:
                logout_error.emplace(CommonProviderError(
                    CommonProviderError::Variant::InternalError, error.shared_inner()));
                break;
            default:
                logout_error.emplace(CommonProviderError::internal_error(std::move(error)));
                break;
        }
    }
    // The failed password change takes precedence, since it is the reason the cluster is not
    // activated. The logout failure is then merely logged, as one error can be returned.
    if (change_error) {
        if (logout_error) KLOG_WARN("Failed to logout of session: {}", logout_error->message());
        co_return std::unexpected(std::move(*change_error));
    }
    // At this point the password change has already succeeded. The error tells the caller about
    // the session alone, and the new password is in force.
    if (logout_error) co_return std::unexpected(std::move(*logout_error));
    co_return std::expected<void, ActivateClusterError>{};
}

}  // namespace provider_orvo::session

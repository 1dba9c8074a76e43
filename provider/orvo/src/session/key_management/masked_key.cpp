// The session's masked-key export and import.
#include <provider_orvo/session/key_management/masked_key.hpp>
#include <provider_orvo/session/key_management/masked_object.hpp>
#include <provider_orvo/session/object_services.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/get_single_key_hash/get_single_key_hash.hpp>
#include <orvo_marshaling/insert_masked_object/insert_masked_object.hpp>

#include <string>
#include <utility>

#include "../../cluster/join_all.hpp"

namespace provider_orvo::session::key_management::masked_key {

namespace {

using kestrion_core::CommonAuthenticationError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::CommonSessionError;
using kestrion_core::session::key_info::ClusterKeyInfo;
using masked_object::ExtractMaskedObjectError;
namespace key_hash = orvo_marshaling::get_single_key_hash;
namespace insertion = orvo_marshaling::insert_masked_object;

// Each function that logs binds one of these names to a local log_target, which the logging macros
// pick up by that name. A new function that logs here needs such a local too.
constexpr std::string_view extract_target =
    "kestrion_provider::orvo::session::key_management::extract_masked_object::extract_masked_"
    "object_impl";
constexpr std::string_view insert_target =
    "kestrion_provider::orvo::session::key_management::insert_masked_object::insert_masked_"
    "object_impl";
constexpr std::string_view insert_error_target =
    "kestrion_provider::orvo::session::key_management::insert_masked_object::error";

// Only the lack of a matching HSM is blamed on the key handle. Every other connection failure is
// reported as a disconnected device, and its details are dropped.
template <class E>
E from_connection_choice_error(const GetHsmConnectionError& error) {
    if (error.variant() == GetHsmConnectionError::Variant::NoMatchingHsmFound) {
        return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyHandleInvalid));
    }
    return E(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
}

// Used when the check itself could not be carried out, as opposed to not_synchronized, which
// reports a check that ran and found a difference.
ExtractMaskedKeyError coverage_unverified() {
    return ExtractMaskedKeyError(ExtractMaskedKeyError::Variant::KeyCoverageUnverified);
}

ExtractMaskedKeyError not_synchronized() {
    return ExtractMaskedKeyError(
        CommonKeyUsageError(CommonKeyUsageError::Variant::KeyNotSynchronized));
}

// The extractor's error as the capability reports it; what it carries moves over unchanged.
ExtractMaskedKeyError from_extract_masked_object_error(const ExtractMaskedObjectError& error) {
    using From = ExtractMaskedObjectError::Variant;
    using To = ExtractMaskedKeyError::Variant;
    switch (error.variant()) {
        case From::Device:
            return ExtractMaskedKeyError(To::Device, error.shared_inner());
        case From::Provider:
            return ExtractMaskedKeyError(To::Provider, error.shared_inner());
        // This variant has no inner error to hand on, so only the kind of failure survives.
        case From::InvalidMaskedObjectLength:
            return ExtractMaskedKeyError(To::InvalidMaskedObjectLength);
        case From::Inner:
            // Leaves the switch to share the return below, which also gives a result on the path
            // where no case matches.
            break;
    }
    return ExtractMaskedKeyError(To::Inner, error.shared_inner());
}

// The arguments are taken by value, so the coroutine frame keeps the session and the key alive
// while it is suspended.
boost::asio::awaitable<std::expected<void, ExtractMaskedKeyError>> check_key_coverage_for_user(
    std::shared_ptr<RirazuSession> session, KeyRef key, HsmKey hsm_key) {
    constexpr std::string_view log_target = extract_target;
    std::vector<KeyRef> keys{std::move(key)};
    auto infos = co_await object_services::get_keys_info(session, std::move(keys));
    // The error is tested first, because empty() may only be asked of a result that holds a list.
    // An empty list is treated like a failed query: the coverage is unknown, so the export is
    // refused.
    if (!infos || infos->empty()) {
        KLOG_ERROR("Failed to get key info: {}",
                   infos ? std::string("No matching key found.") : infos.error().message());
        co_return std::unexpected(coverage_unverified());
    }
    // The key info alone doesn't show whether the attribute values agree between HSMs, so the
    // attributes are read as a second source for the same verdict.
    auto attributes = co_await key_info::get_all_key_attributes(session->internal(), hsm_key);
    if (!attributes) {
        KLOG_ERROR("Failed to get key attributes: {}", attributes.error().message());
        co_return std::unexpected(coverage_unverified());
    }
    // One key was asked for, so the first entry is the one to judge. Both values are moved because
    // neither is used again.
    co_return check_key_coverage_as_crypto_user(std::move(infos->front()), std::move(*attributes));
}

// One HSM's hash of the key, or why it could not be read.
boost::asio::awaitable<std::expected<key_hash::KeyHash, ExtractMaskedKeyError>> hash_on(
    ConnectionPtr connection, HsmKey key) {
    constexpr std::string_view log_target = extract_target;
    // Each connection has its own session handle, so it is fetched here for every HSM and not
    // shared between calls.
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle) {
        co_return std::unexpected(
            errors::map_common_errors<ExtractMaskedKeyError>(std::move(session_handle.error())));
    }
    auto hash =
        co_await object_services::get_single_key_hash(key, std::move(connection), *session_handle);
    if (hash) co_return key_hash::KeyHash(*hash);
    // The cause goes to the log only. The caller sees KeyCoverageUnverified, which keeps a hash
    // that can't be read apart from hashes that differ.
    KLOG_ERROR("Failed to get key hash: {}", hash.error().message());
    co_return std::unexpected(coverage_unverified());
}

// Every HSM, one after the other, must give the first HSM's hash.
boost::asio::awaitable<std::expected<void, ExtractMaskedKeyError>> check_key_coverage_as_admin(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    auto connections = co_await session->get_hsm_connections();
    if (!connections) {
        co_return std::unexpected(
            from_connection_choice_error<ExtractMaskedKeyError>(connections.error()));
    }
    // Without this test front() below would be called on an empty list, which is undefined.
    if (connections->empty()) {
        co_return std::unexpected(
            ExtractMaskedKeyError(CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
    }
    // The first HSM's hash serves as the reference. With a single HSM the loop below doesn't run,
    // and a readable hash is enough to pass.
    auto reference = co_await hash_on(connections->front(), key);
    if (!reference) co_return std::unexpected(std::move(reference.error()));
    // Stops at the first HSM that fails or differs. With three HSMs answering A, B and A, the
    // second one ends the check with KeyNotSynchronized and the third is not asked.
    for (std::size_t i = 1; i < connections->size(); ++i) {
        auto hash = co_await hash_on((*connections)[i], key);
        if (!hash) co_return std::unexpected(std::move(hash.error()));
        if (*hash != *reference) co_return std::unexpected(not_synchronized());
    }
    co_return std::expected<void, ExtractMaskedKeyError>{};
}

}  // namespace

// Judges only the data passed in and contacts no HSM. Each test refuses on its first mismatch, and
// the key passes only if the quorum flags, the entries, the users and the attributes all agree.
std::expected<void, ExtractMaskedKeyError> check_key_coverage_as_crypto_user(
    ClusterKeyInfo cluster_key_info, std::vector<key_info::ClusterAttribute> cluster_attributes) {
    constexpr std::string_view log_target = extract_target;
    const auto& info = cluster_key_info;
    // The consistency flag is optional. Comparing it with a set true refuses both a false flag and
    // an absent one, so an unknown state does not count as synchronized.
    if (!info.manage_key_quorum_value_set || info.consistent != std::optional<bool>(true) ||
        !info.use_key_quorum_value_set) {
        return std::unexpected(not_synchronized());
    }
    // A single entry with a nonzero second value is enough to refuse the key. An empty list of
    // entries passes this step.
    for (const auto& entry : info.entries) {
        if (entry.second != 0) return std::unexpected(not_synchronized());
    }
    // Owners and shared users follow the same rule, so one loop walks both lists through pointers
    // and avoids copying them.
    for (const auto* users : {&info.owners, &info.shared_users}) {
        for (const auto& user : *users) {
            if (user.mark != 0) return std::unexpected(not_synchronized());
        }
    }
    for (const auto& attribute : cluster_attributes) {
        if (!attribute.consistent) {
            // Only the first inconsistent attribute is named in the log, because the function
            // returns right after it.
            KLOG_INFO("The following attribute is inconsistent: {}", attribute.attribute.display());
            return std::unexpected(not_synchronized());
        }
    }
    return {};
}

// The checks run from the login state over the connection to the key itself, so the first that
// fails decides the error. A caller who is not logged in learns nothing about the key.
Pending<Bytes, ExtractMaskedKeyError> extract_masked_key(std::shared_ptr<RirazuSession> session,
                                                         KeyRef key, bool skip_coverage_check) {
    const auto role = co_await session->last_logged_in_role();
    if (!role) {
        co_return std::unexpected(
            ExtractMaskedKeyError(ExtractMaskedKeyError::Variant::UserNotLoggedIn));
    }
    auto internal = session->internal();
    // This connection and its session handle are kept for the extraction at the end. The two
    // belong together, so replacing one means fetching the other again.
    auto connection = co_await internal->get_hsm_connection();
    if (!connection) {
        co_return std::unexpected(
            from_connection_choice_error<ExtractMaskedKeyError>(connection.error()));
    }
    auto session_handle = co_await (*connection)->get_hsm_cryptographic_session_handle();
    if (!session_handle) {
        co_return std::unexpected(
            errors::map_common_errors<ExtractMaskedKeyError>(std::move(session_handle.error())));
    }
    // A null key and a key of another class take the same path: the pointer ends up null and the
    // call fails with UnsupportedKeyType.
    const auto* hsm_key = key ? dynamic_cast<const HsmKey*>(key.get()) : nullptr;
    if (!hsm_key) {
        co_return std::unexpected(ExtractMaskedKeyError(
            CommonKeyUsageError(CommonKeyUsageError::Variant::UnsupportedKeyType)));
    }
    // Session keys are refused before the coverage check, which asks the cluster about a key and
    // would be wasted work for them.
    if (!hsm_key->persistent()) {
        co_return std::unexpected(
            ExtractMaskedKeyError(ExtractMaskedKeyError::Variant::EphemeralKey));
    }
    // A copy is taken so that the checks and the extraction below work on the same key state
    // across the suspensions.
    const HsmKey held = *hsm_key;
    if (!skip_coverage_check) {
        // A default-constructed expected<void> holds success. Each role case therefore has to
        // assign the variable, and a new role without a case would pass the check unexamined.
        std::expected<void, ExtractMaskedKeyError> covered;
        switch (role->variant()) {
            case kestrion_core::Role::Variant::CryptoUser:
                covered = co_await check_key_coverage_for_user(session, key, held);
                break;
            // Both admin roles compare hashes read from each HSM, since this path does not use the
            // key info and attributes that the crypto user check relies on.
            case kestrion_core::Role::Variant::Admin:
            case kestrion_core::Role::Variant::UnactivatedAdmin:
                covered = co_await check_key_coverage_as_admin(internal, held);
                break;
            // The internal role counts as not logged in for an export, unless the caller skips the
            // coverage check.
            case kestrion_core::Role::Variant::Internal:
                covered = std::unexpected(ExtractMaskedKeyError(
                    ExtractMaskedKeyError::Variant::Inner,
                    CommonAuthenticationError(
                        CommonAuthenticationError::Variant::UserNotLoggedIn)));
                break;
        }
        // No extraction request is sent until the coverage is confirmed, so a refused key never
        // leaves the HSM through this function.
        if (!covered) co_return std::unexpected(std::move(covered.error()));
    }
    const masked_object::MaskedObjectExtractor extractor;
    auto masked =
        co_await extractor.extract_masked_key_object(*connection, *session_handle, held.handle());
    if (!masked) co_return std::unexpected(from_extract_masked_object_error(masked.error()));
    co_return Bytes(masked->begin(), masked->end());
}

namespace {

// One HSM's answer to the unforced insertion; the error it gave, if any.
boost::asio::awaitable<std::optional<kestrion_core::SharedInnerError>> insert_without_force(
    ConnectionPtr connection, std::uint64_t handle, std::shared_ptr<const Bytes> masked_object) {
    constexpr std::string_view log_target = insert_target;
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle) {
        // Errors of three different types can occur here. Each is moved into a shared object so
        // that one return type can carry them all to the caller's log.
        co_return std::make_shared<errors::HsmConnectionError>(std::move(session_handle.error()));
    }
    auto request = insertion::create_insert_masked_object_request_without_force_insert(
        *session_handle, handle, *masked_object, masked_object->size());
    if (!request) {
        co_return std::make_shared<insertion::InsertMaskedObjectRequestError>(
            std::move(request.error()));
    }
    KLOG_DEBUG("Dispatching insert masked object request to {}", connection->hsm_info_debug());
    auto reply = co_await connection->send_to_cryptographic_e2e(std::move(*request));
    if (!reply) co_return std::make_shared<errors::HsmConnectionError>(std::move(reply.error()));
    KLOG_TRACE("Processing Insert Masked Object Response");
    auto status = insertion::process_hsm_response_to_insert_masked_object(*reply);
    if (!status) {
        co_return std::make_shared<kestrion_marshaling_common::errors::FirmwareError>(
            std::move(status.error()));
    }
    // An empty optional means success, so callers count the results that hold a value as failures.
    co_return std::nullopt;
}

}  // namespace

Pending<void, InsertMaskedKeyError> insert_masked_key(std::shared_ptr<RirazuSession> session,
                                                      Bytes key_handle_bytes, Bytes masked_object) {
    constexpr std::string_view log_target = insert_target;
    KLOG_TRACE("Preparing insert masked object request");
    auto internal = session->internal();
    // The session type, the login and the handle length are all tested before a connection is
    // requested, so bad input never reaches an HSM.
    if (internal->session_type() == SessionType::ReadOnly) {
        co_return std::unexpected(
            InsertMaskedKeyError(CommonSessionError(CommonSessionError::Variant::SessionReadOnly)));
    }
    if (co_await session->last_logged_in_user_type() == 0) {
        co_return std::unexpected(
            InsertMaskedKeyError(InsertMaskedKeyError::Variant::UserNotLoggedIn));
    }
    // The loop below would silently drop high bytes of a longer input and accept a shorter one, so
    // exactly eight bytes are required.
    if (key_handle_bytes.size() != 8) {
        co_return std::unexpected(InsertMaskedKeyError(
            CommonKeyUsageError(CommonKeyUsageError::Variant::KeyHandleInvalid)));
    }
    std::uint64_t handle = 0;
    // The bytes are read high byte first: six zero bytes followed by 01 02 give 0x102, which is
    // 258. The key references of this namespace use the opposite order.
    for (auto byte : key_handle_bytes) handle = (handle << 8) | byte;
    auto connections = co_await internal->get_hsm_connections();
    if (!connections) {
        {
            // The inner scope hides the outer log_target, so this one message is logged under the
            // error target.
            constexpr std::string_view log_target = insert_error_target;
            KLOG_INFO("InsertMaskedKeyError: {}", connections.error().message());
        }
        co_return std::unexpected(
            from_connection_choice_error<InsertMaskedKeyError>(connections.error()));
    }
    // The insertions share one read-only buffer through a shared pointer. That saves a copy per
    // HSM and keeps the bytes alive until the last insertion has finished.
    auto shared_object = std::make_shared<const Bytes>(std::move(masked_object));
    std::vector<boost::asio::awaitable<std::optional<kestrion_core::SharedInnerError>>> insertions;
    for (const auto& connection : *connections) {
        // Calling the coroutine only creates it. The work starts when join_all awaits the
        // collected list.
        insertions.push_back(insert_without_force(connection, handle, shared_object));
    }
    auto results = co_await cluster_detail::join_all(std::move(insertions));
    std::size_t failed = 0;
    // All results are gone through, so each failing HSM gets its own log line and the count is
    // complete.
    for (const auto& error : results) {
        if (!error) continue;
        ++failed;
        KLOG_INFO("Insert Masked Object failure: {}", (*error)->message());
    }
    // One failure is enough to fail the call, and the HSMs that accepted the object are not rolled
    // back here. With three HSMs and one refusal the error reports 1 of 3, and the other two have
    // taken the object.
    if (failed != 0) {
        co_return std::unexpected(InsertMaskedKeyError::partial_failure(failed, results.size()));
    }
    co_return std::expected<void, InsertMaskedKeyError>{};
}

}  // namespace provider_orvo::session::key_management::masked_key

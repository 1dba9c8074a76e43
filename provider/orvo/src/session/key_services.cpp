// Key services of the session: key information merged over the HSMs, sharing, deletion, random
// bytes and the hash of one key, and the partial-failure error of cluster-wide changes.
#include <orvo_marshaling/generate_random/generate_random.hpp>
#include <orvo_marshaling/get_single_key_hash/get_single_key_hash.hpp>
#include <orvo_marshaling/key_mgmt/key_object.hpp>
#include <orvo_marshaling/tombstone_object/tombstone_object.hpp>
#include <provider_orvo/cluster/cluster_info.hpp>
#include <provider_orvo/session/server_key_cache.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "../cluster/join_all.hpp"
#include "object_services_common.hpp"

namespace provider_orvo::session::object_services {

using namespace detail;
using kestrion_core::Bytes;
using kestrion_core::Role;

// ---------------------------------------------------------------- partial failure

std::string PartialClusterFailure::message() const {
    // With operation_ "X", 1 success out of 3 and failures on A and B, the text reads: X succeeded
    // on 1 of 3 HSMs and failed on A: first reason; B: second reason.
    std::string text =
        fmt::format("{} succeeded on {} of {} HSMs and failed on ", operation_, succeeded_, total_);
    for (std::size_t i = 0; i < failures_.size(); ++i) {
        if (i != 0) text += "; ";
        text += fmt::format("{}: {}", failures_[i].hsm, failures_[i].error->message());
    }
    return text;
}

// Doubled braces in the format string print as single ones. The closing part is appended as plain
// text after the loop, so its brace is not doubled.
std::string PartialClusterFailure::debug() const {
    std::string text = fmt::format(
        "PartialClusterFailure {{ operation: \"{}\", succeeded: {}, "
        "total: {}, failures: [",
        operation_, succeeded_, total_);
    for (std::size_t i = 0; i < failures_.size(); ++i) {
        if (i != 0) text += ", ";
        text += fmt::format("(\"{}\", {})", failures_[i].hsm, failures_[i].error->debug());
    }
    return text + "] }";
}

// One failure with this property is enough here, while retryable needs it from every failure. With
// no failures recorded, this gives false and retryable gives true.
bool PartialClusterFailure::error_cause() const {
    return std::any_of(failures_.begin(), failures_.end(),
                       [](const Failure& f) { return f.error->error_cause(); });
}

// Repeating the change makes sense only if each failed HSM could answer differently, so a single
// permanent failure makes the whole error permanent.
bool PartialClusterFailure::retryable() const {
    return std::all_of(failures_.begin(), failures_.end(),
                       [](const Failure& f) { return f.error->retryable(); });
}

namespace {

constexpr std::string_view random_target = "kestrion_provider::orvo::session::generate_random";
constexpr std::string_view hash_target = "kestrion_provider::orvo::session::get_single_key_hash";
constexpr std::string_view info_target = "kestrion_provider::orvo::session::key_info";
constexpr std::string_view share_target = "kestrion_provider::orvo::session::key_share";
constexpr std::string_view delete_target = "kestrion_provider::orvo::session::delete_object";

namespace wire_random = orvo_marshaling::generate_random;
namespace wire_hash = orvo_marshaling::get_single_key_hash;
namespace wire_info = orvo_marshaling::key_mgmt::key_info;
namespace wire_share = orvo_marshaling::key_mgmt::share_key;
namespace wire_delete = orvo_marshaling::key_mgmt::delete_object;
namespace wire_tombstone = orvo_marshaling::tombstone_object;
using KV = CommonKeyUsageError::Variant;
using DV = CommonDeviceError::Variant;
using PV = CommonProviderError::Variant;

// ---------------------------------------------------------------- random

RandomGenerationError map_firmware_error_to_random_generation_error(const FirmwareError& error) {
    // Gives the log call in the default branch its target. Functions in this namespace that log
    // declare their own, because each operation has a separate one.
    constexpr std::string_view log_target = random_target;
    using V = RandomGenerationError::Variant;
    switch (error.variant()) {
        case FV::FunctionFailed:
            return provider<RandomGenerationError>(PV::FunctionFailed);
        case FV::DeviceFailure:
            return device<RandomGenerationError>(DV::DeviceError);
        case FV::BadArguments:
            return RandomGenerationError(V::BadArguments);
        case FV::UserNotLoggedIn:
            return RandomGenerationError(V::UserNotLoggedIn);
        // Firmware errors without a counterpart are logged in full and then wrapped as internal,
        // so the original error stays attached to the result.
        default:
            KLOG_ERROR("Received unexpected FirmwareError {}", error.debug());
            return internal<RandomGenerationError>(error);
    }
}

// ---------------------------------------------------------------- single key hash

GetSingleKeyHashError map_firmware_error_to_get_single_key_hash_error(const FirmwareError& error) {
    using E = GetSingleKeyHashError;
    switch (error.variant()) {
        // Either login failure ends in the same not-logged-in error, since the caller's remedy
        // does not depend on which role the HSM missed.
        case FV::OfficerNotLoggedIn:
        case FV::UserNotLoggedIn:
            return not_logged_in<E>();
        case FV::FunctionFailed:
            return provider<E>(PV::FunctionFailed);
        case FV::DeviceFailure:
            return device<E>(DV::DeviceError);
        case FV::InvalidObject:
            return key_usage<E>(KV::KeyNotFound);
        case FV::KeyNotFound:
            // The helper may find no usage error that fits, in which case the break leads to the
            // internal error at the end instead of claiming that the key is missing.
            if (auto usage = key_not_found_usage(error, KV::KeyNotFound))
                return key_usage<E>(*usage);
            break;
        default:
            break;
    }
    return internal<E>(error);
}

// ---------------------------------------------------------------- key information

struct KeyUserOnCluster {
    std::string username;
    // Number of HSMs that reported this user for the key. It starts at 1 in a single HSM's view
    // and grows in merge_users.
    std::size_t count = 0;
};
struct QuorumValue {
    // Set once two HSMs disagree and kept through later merges. maximum then holds the highest
    // value seen, which is used for the warning only.
    bool inconsistent = false;
    std::uint8_t maximum = 0;
};
// What is known of one key. The same type holds a single HSM's answer and the running total, so a
// merge takes two of them and yields a third. The counts are compared with the number of
// connections at the end.
struct KeyOnCluster {
    std::vector<KeyUserOnCluster> key_owners;
    std::vector<KeyUserOnCluster> shared_users;
    // Maps each reported id to the number of HSMs that reported it.
    std::map<std::uint32_t, std::size_t> reported_ids;
    // Counts the HSMs that have the key at all. An HSM without the key contributes no record, so
    // this can fall short of the number of connections.
    std::size_t hsm_count = 0;
    std::optional<QuorumValue> manage_key_quorum_value;
    std::optional<QuorumValue> use_key_quorum_value;
    bool persistent = false;
};

GetKeyInfoError map_firmware_error_to_get_key_info_error(const FirmwareError& error) {
    using E = GetKeyInfoError;
    switch (error.variant()) {
        case FV::FunctionFailed:
            return provider<E>(PV::FunctionFailed);
        case FV::DeviceFailure:
            return device<E>(DV::DeviceError);
        // Both answers become NoKeyFound, which get_keys_info_for_connection takes as an empty
        // slot and not as a failure. Mapping either one differently would make a key absent from
        // one HSM fail the whole query.
        case FV::InvalidObject:
        case FV::KeyNotFound:
            return E(E::Variant::NoKeyFound);
        default:
            return internal<E>(error);
    }
}

// Device and provider errors keep their kind when they cross from listing users to the calling
// operation. Anything else is wrapped as internal with the original error inside.
template <class E>
E from_list_users_error(const ListUsersError& error) {
    if (const auto* inner = error.embedded<CommonDeviceError>()) return E(*inner);
    if (const auto* inner = error.embedded<CommonProviderError>()) return E(*inner);
    return internal<E>(error);
}

boost::asio::awaitable<std::expected<wire_info::GetKeyInfoResponse, GetKeyInfoError>>
get_key_info_inner(std::uint64_t handle, ConnectionPtr connection, std::uint32_t session_handle) {
    constexpr std::string_view log_target = info_target;
    using E = GetKeyInfoError;
    KLOG_DEBUG("Get Key Info on connection: {}", connection->debug());
    KLOG_TRACE("Generating a get key info request packet to send over e2e");
    auto request = wire_info::create_request(session_handle, handle);
    if (!request) co_return std::unexpected(internal<E>(std::move(request.error())));
    KLOG_TRACE("Sending get key info request over e2e");
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    // A failure to exchange the message returns here without touching the metrics. The metrics
    // update below belongs to answers that arrived and carried a firmware error.
    if (!response)
        co_return std::unexpected(errors::map_common_errors<E>(std::move(response.error())));
    KLOG_TRACE("Processing get key info response");
    auto parsed = wire_info::process_response(*response);
    if (!parsed) {
        // The metrics function takes the mapped error rather than the raw firmware error, so the
        // mapping has to come first.
        auto error = map_firmware_error_to_get_key_info_error(parsed.error());
        KLOG_ERROR("Received error on connection {}:{}", connection->debug(), error.message());
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    KLOG_DEBUG("Successfully got get key info response on connection {}", connection->debug());
    co_return std::move(*parsed);
}

using KeysOnHsm = std::vector<std::optional<KeyOnCluster>>;

// Asks one HSM about all keys and returns one slot per handle, in the order of the handles. The
// merge across HSMs pairs slots by index, so a key this HSM lacks must leave an empty slot and may
// not be dropped.
boost::asio::awaitable<std::expected<KeysOnHsm, GetKeyInfoError>> get_keys_info_for_connection(
    std::vector<std::uint64_t> handles, ConnectionPtr connection, std::vector<bool> persistent) {
    constexpr std::string_view log_target = info_target;
    using E = GetKeyInfoError;
    auto session_handle = co_await connection->get_hsm_management_session_handle();
    if (!session_handle)
        co_return std::unexpected(errors::map_common_errors<E>(std::move(session_handle.error())));
    std::vector<boost::asio::awaitable<std::expected<wire_info::GetKeyInfoResponse, E>>> queries;
    for (auto handle : handles) {
        KLOG_TRACE("Get key info for key handle {}", handle);
        // This only creates the query. An awaitable runs when it is awaited, so the requests go
        // out in join_all below, after the user list has been fetched.
        queries.push_back(get_key_info_inner(handle, connection, *session_handle));
    }
    auto users = co_await list_users(connection, *session_handle);
    auto replies = co_await cluster_detail::join_all(std::move(queries));
    if (!users) co_return std::unexpected(from_list_users_error<E>(users.error()));
    std::map<std::uint32_t, std::string> names;
    // Replies name users by number, and the numbers are resolved against this HSM's own list. From
    // here on users are compared by name, which is what the merge relies on.
    for (const auto& user : *users) names[user.user_id] = std::string(user.username.view());

    KeysOnHsm keys;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        auto& reply = replies[i];
        if (!reply) {
            // The key is absent on this HSM, which another HSM may make up for. Any other error
            // ends the query for all keys.
            if (reply.error().variant() == E::Variant::NoKeyFound) {
                keys.emplace_back();
                continue;
            }
            co_return std::unexpected(std::move(reply.error()));
        }
        KeyOnCluster key;
        key.persistent = persistent[i];
        key.hsm_count = 1;
        // An owner or shared user whose number is not in the list makes the whole answer unusable:
        // the record is returned as an error and not with a gap.
        auto owner = names.find(reply->owner);
        if (owner == names.end()) co_return std::unexpected(E(E::Variant::NoKeyOwnerFound));
        key.key_owners.push_back({owner->second, 1});
        for (auto user : reply->shared_users) {
            auto shared = names.find(user);
            if (shared == names.end()) co_return std::unexpected(E(E::Variant::SharedUserUnknown));
            key.shared_users.push_back({shared->second, 1});
        }
        // emplace ignores an id that is already there, so an id repeated within one reply still
        // counts once for this HSM.
        for (auto id : reply->words) key.reported_ids.emplace(id, 1);
        // A single answer cannot contradict itself, so both quorum values start as consistent.
        key.manage_key_quorum_value = QuorumValue{false, reply->low_nibble};
        key.use_key_quorum_value = QuorumValue{false, reply->m_value};
        keys.push_back(std::move(key));
    }
    co_return keys;
}

// Adds one HSM's users to the total, matching by name. With {a: 1} in the total and {a, b} on the
// next HSM, the result is {a: 2, b: 1}.
void merge_users(std::vector<KeyUserOnCluster>& into, const std::vector<KeyUserOnCluster>& newer) {
    for (const auto& user : newer) {
        auto same = std::find_if(into.begin(), into.end(), [&](const KeyUserOnCluster& known) {
            return known.username == user.username;
        });
        if (same != into.end()) {
            same->count += user.count;
        } else {
            // Newer is a single HSM's view, in which each user has a count of 1, so a name seen
            // for the first time starts there.
            into.push_back({user.username, 1});
        }
    }
}

// Equal values stay consistent: 2 and 2 give 2. Different ones give the higher value with the flag
// set: 2 and 3 give an inconsistent 3, and merging another 3 does not clear the flag.
std::optional<QuorumValue> merge_quorum(const std::optional<QuorumValue>& a,
                                        const std::optional<QuorumValue>& b) {
    if (!a && !b) return std::nullopt;
    // A value known on one side only counts as a disagreement, and the known value is kept as the
    // maximum.
    if (!a || !b) return QuorumValue{true, a ? a->maximum : b->maximum};
    return QuorumValue{a->inconsistent || b->inconsistent || a->maximum != b->maximum,
                       std::max(a->maximum, b->maximum)};
}

std::optional<KeyOnCluster> merge_keys(std::optional<KeyOnCluster> accumulated,
                                       std::optional<KeyOnCluster> newer) {
    // An empty side adds nothing, not even to hsm_count. That shortfall is how a key missing on
    // some HSM shows up as inconsistent in to_cluster_key_info.
    if (!accumulated) return newer;
    if (!newer) return accumulated;
    for (const auto& [id, count] : newer->reported_ids) accumulated->reported_ids[id] += count;
    merge_users(accumulated->key_owners, newer->key_owners);
    merge_users(accumulated->shared_users, newer->shared_users);
    accumulated->hsm_count += newer->hsm_count;
    accumulated->manage_key_quorum_value =
        merge_quorum(accumulated->manage_key_quorum_value, newer->manage_key_quorum_value);
    accumulated->use_key_quorum_value =
        merge_quorum(accumulated->use_key_quorum_value, newer->use_key_quorum_value);
    return accumulated;
}

ClusterKeyInfo to_cluster_key_info(const KeyOnCluster& key, std::size_t connections) {
    constexpr std::string_view log_target = info_target;
    // Flags something that not every connection reported. With 3 connections, a user seen on 2
    // gives 1 and a user seen on 3 gives 0. A key that is not persistent is not expected on all
    // HSMs, so it gives 0 whatever the count.
    auto partial = [&](std::size_t count) -> std::uint8_t {
        return key.persistent && count != connections ? 1 : 0;
    };
    ClusterKeyInfo info;
    for (const auto& [id, count] : key.reported_ids) info.entries.emplace_back(id, partial(count));
    for (const auto& user : key.key_owners)
        info.owners.push_back({user.username, partial(user.count)});
    for (const auto& user : key.shared_users)
        info.shared_users.push_back({user.username, partial(user.count)});
    // An inconsistent value is not passed on: the field and its set flag keep their defaults and
    // the maximum appears in the log. Readers must test the flag before they use the value.
    if (key.manage_key_quorum_value) {
        if (key.manage_key_quorum_value->inconsistent) {
            KLOG_WARN("Manage key quorum value is inconsistent. Maximum value found: {}",
                      key.manage_key_quorum_value->maximum);
        } else {
            info.manage_key_quorum_value = key.manage_key_quorum_value->maximum;
            info.manage_key_quorum_value_set = true;
        }
    }
    if (key.use_key_quorum_value) {
        if (key.use_key_quorum_value->inconsistent) {
            KLOG_WARN("Use key quorum value is inconsistent. Maximum value found: {}",
                      key.use_key_quorum_value->maximum);
        } else {
            info.use_key_quorum_value = key.use_key_quorum_value->maximum;
            info.use_key_quorum_value_set = true;
        }
    }
    // Written for persistent keys only; for others the field keeps its default, because being on
    // fewer HSMs than there are connections is normal for them.
    if (key.persistent) info.consistent = key.hsm_count == connections;
    return info;
}

// ---------------------------------------------------------------- sharing

const char* word(ShareOperation operation) {
    // The log line after a successful change appends a "d" to this word, giving "shared" or
    // "unshared", so another word has to fit that pattern as well.
    return operation == ShareOperation::Share ? "share" : "unshare";
}

ShareKeyError map_firmware_error_to_share_key_error(const FirmwareError& error) {
    using E = ShareKeyError;
    switch (error.variant()) {
        case FV::FunctionFailed:
            // One code of this otherwise general failure has its own meaning, the limit of users
            // per key. The test must come before the general return, or callers would see a
            // provider failure.
            if (error.code() == 192) return E(E::Variant::KeySharedWithMaxUsers);
            return provider<E>(PV::FunctionFailed);
        case FV::DeviceFailure:
            return device<E>(DV::DeviceError);
        case FV::UserNotLoggedIn:
            return not_logged_in<E>();
        case FV::InvalidObject:
            return key_usage<E>(KV::KeyNotFound);
        case FV::KeyNotFound:
            if (auto usage = key_not_found_usage(error, KV::KeyNotFound))
                return key_usage<E>(*usage);
            break;
        case FV::InvalidInputData:
            // Only this code becomes InvalidInput, the variant share_key may read as "already in
            // the wanted state". Other codes fall through to internal and are treated as real
            // failures.
            if (error.code() == 129) return E(E::Variant::InvalidInput);
            break;
        default:
            break;
    }
    return internal<E>(error);
}

// Sends one share or unshare request to one HSM. Both directions use the same message and differ
// in its last argument, which is true for unsharing.
boost::asio::awaitable<std::expected<void, ShareKeyError>> share_key_inner(
    ConnectionPtr connection, std::uint32_t session_handle, std::uint64_t key_handle,
    std::vector<std::uint16_t> users, ShareOperation operation) {
    constexpr std::string_view log_target = share_target;
    using E = ShareKeyError;
    const char* w = word(operation);
    KLOG_DEBUG("{} key on connection: {}", w, connection->debug());
    KLOG_TRACE("Generating a {} key request packet to send over e2e", w);
    auto request = wire_share::create_request(session_handle, key_handle, std::move(users),
                                              operation == ShareOperation::Unshare);
    if (!request) co_return std::unexpected(internal<E>(std::move(request.error())));
    KLOG_TRACE("Sending {} key request over e2e", w);
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    if (!response)
        co_return std::unexpected(errors::map_common_errors<E>(std::move(response.error())));
    KLOG_TRACE("Processing {} key response", w);
    auto parsed = wire_share::process_response(std::move(*response));
    if (!parsed) {
        auto error = map_firmware_error_to_share_key_error(parsed.error());
        KLOG_ERROR("Received error on connection {}:{}", connection->debug(), error.message());
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    KLOG_DEBUG("Successfully {}d key on connection {}", w, connection->debug());
    co_return std::expected<void, E>{};
}

// Handles one HSM from session handle to answer. Every outcome is put into the step with the
// connection's display name, so the caller can say which HSM failed and a failure here does not
// hold back the others.
boost::asio::awaitable<StepResult<ShareKeyError>> share_key_for_connection(
    ConnectionPtr connection, std::uint64_t key_handle, std::string user_name,
    std::uint32_t user_type, ShareOperation operation) {
    using E = ShareKeyError;
    StepResult<E> step{connection->display(), {}};
    auto session_handle = co_await connection->get_hsm_management_session_handle();
    if (!session_handle) {
        step.result =
            std::unexpected(errors::map_common_errors<E>(std::move(session_handle.error())));
        co_return step;
    }
    auto users = co_await list_users(connection, *session_handle);
    if (!users) {
        step.result = std::unexpected(from_list_users_error<E>(users.error()));
        co_return step;
    }
    // Types 2 and 3 are accepted for each other: a request for type 2 matches a user listed as
    // type 3. Any other type has to match exactly.
    const auto is_admin = [](std::uint32_t type) { return type == 2 || type == 3; };
    std::optional<std::uint16_t> number;
    // The user's number is looked up in this HSM's own list on every call, by name and type
    // together, because the request needs the number while the caller knows the name. The same
    // name with another type is not a match.
    for (const auto& user : *users) {
        if (user.username.view() != user_name) continue;
        const auto listed = static_cast<std::uint32_t>(user.user_type);
        if (listed == user_type || (is_admin(listed) && is_admin(user_type)))
            number = static_cast<std::uint16_t>(user.user_id);
    }
    // A user unknown here fails this HSM's step only. The caller weighs it together with the steps
    // of the other HSMs.
    if (!number) {
        step.result = std::unexpected(E(E::Variant::UserDoesNotExist));
        co_return step;
    }
    // Named: GCC 12 cannot take a braced list as an argument inside a co_await expression.
    std::vector<std::uint16_t> numbers{*number};
    step.result = co_await share_key_inner(connection, *session_handle, key_handle,
                                           std::move(numbers), operation);
    co_return step;
}

// ---------------------------------------------------------------- deletion

DeleteObjectError map_firmware_error_to_delete_object_error(const FirmwareError& error) {
    using E = DeleteObjectError;
    switch (error.variant()) {
        case FV::FunctionFailed:
            return provider<E>(PV::FunctionFailed);
        case FV::KeyNotPermitted:
            return key_usage<E>(KV::KeyFunctionNotPermitted);
        case FV::DeviceFailure:
            return device<E>(DV::DeviceError);
        case FV::UserNotLoggedIn:
            return not_logged_in<E>();
        case FV::KeyNotFound:
            if (auto usage = key_not_found_usage(error, KV::KeyNotFound))
                return key_usage<E>(*usage);
            // Unlike the share and hash mappings, a not-found answer without a fitting usage error
            // becomes an invalid handle and not an internal error. key_already_gone accepts that
            // variant, so a repeated deletion can still finish.
            return key_usage<E>(KV::KeyHandleInvalid);
        case FV::InvalidObject:
        case FV::InvalidKey:
            return key_usage<E>(KV::KeyHandleInvalid);
        case FV::TokenNotPresent:
            return device<E>(DV::Disconnected);
        default:
            return internal<E>(error);
    }
}

// Logs the connection error before it is translated. The second argument offers an invalid key
// handle as the deletion error to use for the choice.
DeleteObjectError delete_connection_choice(const GetHsmConnectionError& error) {
    constexpr std::string_view log_target = delete_target;
    KLOG_ERROR("DeleteObjectError: {}", error.message());
    return connection_choice(error, key_usage<DeleteObjectError>(KV::KeyHandleInvalid));
}

// Deletes the key on the one HSM that has it, through the cryptographic session. Persistent keys
// go through the management session in tombstone_persistent_object, so the two paths need
// different session handles and channels.
boost::asio::awaitable<std::expected<void, DeleteObjectError>> delete_ephemeral_object_internal(
    std::shared_ptr<RirazuSessionInternal> session, std::shared_ptr<EphemeralHsmKey> key) {
    constexpr std::string_view log_target = delete_target;
    using E = DeleteObjectError;
    auto connection = co_await session->get_hsm_connection_for_ephemeral_key(key);
    if (!connection) co_return std::unexpected(delete_connection_choice(connection.error()));
    KLOG_TRACE("Found HSM Connection to trigger deletion");
    auto session_handle = co_await (*connection)->get_hsm_cryptographic_session_handle();
    if (!session_handle)
        co_return std::unexpected(errors::map_common_errors<E>(std::move(session_handle.error())));
    const auto handle = object::key::handle_of(key->hsm_handle());
    auto request = wire_delete::create_delete_object_request(*session_handle, handle);
    if (!request) co_return std::unexpected(internal<E>(std::move(request.error())));
    KLOG_TRACE("Sending delete object request to e2e");
    auto response = co_await (*connection)->send_to_cryptographic_e2e(std::move(*request));
    if (!response) {
        KLOG_ERROR("Failed to delete object from {} and session {}",
                   (*connection)->hsm_info_debug(), *session_handle);
        co_return std::unexpected(errors::map_common_errors<E>(std::move(response.error())));
    }
    KLOG_TRACE("Processing delete object response for HSM");
    auto parsed = wire_delete::get_delete_object_response(*response);
    if (!parsed)
        co_return std::unexpected(map_firmware_error_to_delete_object_error(parsed.error()));
    // Reached only after the HSM confirmed the deletion; the earlier returns leave the key
    // object's link to its connection untouched. The raw pointer may be null, and then there is
    // nothing to clean up against.
    if (const auto* hsm = (*connection)->hsm_connection())
        (void)key->cleanup_hsm_connection_if_present(*hsm);
    co_return std::expected<void, E>{};
}

boost::asio::awaitable<StepResult<DeleteObjectError>> tombstone_persistent_object(
    std::uint64_t handle, ConnectionPtr connection) {
    constexpr std::string_view log_target = delete_target;
    using E = DeleteObjectError;
    // An empty result is the success state, so the code below writes to it on failure alone. The
    // final return after a clean answer reports success without setting anything.
    StepResult<E> step{connection->display(), {}};
    auto session_handle = co_await connection->get_hsm_management_session_handle();
    if (!session_handle) {
        step.result =
            std::unexpected(errors::map_common_errors<E>(std::move(session_handle.error())));
        co_return step;
    }
    auto request = wire_tombstone::create_tombstone_object_request(*session_handle, handle);
    if (!request) {
        step.result = std::unexpected(internal<E>(std::move(request.error())));
        co_return step;
    }
    KLOG_TRACE("Sending tombstone object request to e2e");
    // Sent on the management channel because the handle above was obtained for that session; the
    // two have to belong together.
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    if (!response) {
        KLOG_ERROR("Failed to tombstone object from {} and session {}",
                   connection->hsm_info_debug(), *session_handle);
        step.result = std::unexpected(errors::map_common_errors<E>(std::move(response.error())));
        co_return step;
    }
    KLOG_TRACE("Processing tombstone object response for HSM");
    auto parsed = wire_tombstone::process_tombstone_object_response(*response);
    if (!parsed)
        step.result = std::unexpected(map_firmware_error_to_delete_object_error(parsed.error()));
    co_return step;
}

// true when the server took the message; a failure is only logged.
boost::asio::awaitable<bool> send_tombstone_key_to_connection(ConnectionPtr connection, HsmKey key,
                                                              std::vector<std::uint32_t> node_ids) {
    constexpr std::string_view log_target = delete_target;
    KLOG_TRACE("Updating key {} to server {}", key.handle(), connection->address());
    auto hsm = connection->weak_hsm_connection().lock();
    if (!hsm) {
        KLOG_WARN(
            "Failed to tombstone handle {} in server key cache. Server address: \"{}\". "
            "Error: the HSM connection is gone",
            key.handle(), connection->address());
        co_return false;
    }
    // A local object is enough here: it lives in the coroutine frame and so outlasts the call
    // awaited below.
    const server_key_cache::UpdateServerKeyCacheImpl cache;
    auto marked = co_await cache.mark_key_as_tombstoned_in_server_cache(std::move(hsm), key,
                                                                        std::move(node_ids));
    if (!marked) {
        KLOG_WARN(
            "Failed to tombstone handle {} in server key cache. Server address: \"{}\". "
            "Error: {}",
            key.handle(), connection->address(), marked.error().message());
        co_return false;
    }
    KLOG_TRACE("Successfully tombstoned key {} in server {} key cache.", key.handle(),
               connection->address());
    co_return true;
}

// An HSM that says the key does not exist no longer holds it: a deletion repeated after a partial
// one finishes there.
bool key_already_gone(const DeleteObjectError& error) {
    // The mapping of firmware errors yields either of the two variants checked below, depending on
    // the answer, so both have to count as gone.
    const auto* usage = error.embedded<CommonKeyUsageError>();
    return usage != nullptr &&
           (usage->variant() == KV::KeyNotFound || usage->variant() == KV::KeyHandleInvalid);
}

// The node ids the connections know, in connection order; a connection that does not know its
// own adds nothing and is named in a warning.
std::vector<std::uint32_t> get_node_ids(const std::vector<ConnectionPtr>& connections) {
    std::vector<std::uint32_t> node_ids;
    for (const auto& connection : connections) {
        std::optional<std::uint32_t> node;
        if (const auto* hsm = connection->hsm_connection()) {
            // The HSM connection is asked first when there is one. Otherwise the condition below
            // both stores the connection's own id and tests it: an id that is found skips the
            // warning and is added at the end like any other.
            node = provider_orvo::common::node_id::node_id_of(*hsm);
        } else if (node = connection->get_node_id(); !node) {
            constexpr std::string_view log_target = "kestrion_provider::orvo::common::node_id";
            KLOG_WARN("CC003: Unable to retrieve node ID from connection: {}",
                      connection->display());
        }
        if (node) node_ids.push_back(*node);
    }
    return node_ids;
}

}  // namespace

// ---------------------------------------------------------------- operations

Pending<Bytes, RandomGenerationError> generate_random(
    std::shared_ptr<RirazuSessionInternal> session, std::size_t length) {
    constexpr std::string_view log_target = random_target;
    using E = RandomGenerationError;
    KLOG_INFO("Starting to generate {} random bytes.", length);
    // Zero bytes are answered without contacting an HSM, so this succeeds even when no connection
    // is available.
    if (length == 0) co_return Bytes{};
    // The limit has to be tested before the cast to 16 bits below, and it must not exceed 65535,
    // or a larger length would be cut to a smaller count.
    if (length > kMaxRandomBytes)
        co_return std::unexpected(E::request_too_large(length, kMaxRandomBytes));
    const auto count = static_cast<std::uint16_t>(length);
    // The request is built only once a connection has been chosen, because it carries that
    // connection's session handle. The lambda runs after that choice, so it captures the count by
    // value.
    auto builder =
        [count](ConnectionPtr connection) -> boost::asio::awaitable<std::expected<HsmRequest, E>> {
        // Repeated inside the lambda, which captures nothing but count and so cannot rely on the
        // outer constant for its log call.
        constexpr std::string_view log_target = random_target;
        auto handle = co_await connection->get_hsm_cryptographic_session_handle();
        if (!handle)
            co_return std::unexpected(errors::map_common_errors<E>(std::move(handle.error())));
        auto request = wire_random::create_generate_random_request(*handle, count);
        if (!request) {
            KLOG_ERROR("Error creating a request packet for generate_random: {}",
                       request.error().message());
            co_return std::unexpected(E(E::Variant::Internal, std::move(request.error())));
        }
        co_return std::move(*request);
    };
    // On success this holds the response and the connection that gave it. The second part is
    // needed below to count a failure against the right HSM.
    auto sent = co_await session->send_to_any_connection_crypto_session<E>(AnyConnection{},
                                                                           std::move(builder));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    KLOG_TRACE("Processing response");
    auto bytes = wire_random::get_generate_random_response(std::move(sent->first));
    if (!bytes) {
        // A response that cannot be processed counts as an error on that connection. If the
        // counting itself fails, that error is returned in place of the firmware's.
        auto counted = co_await sent->second->add_error_metric();
        if (!counted)
            co_return std::unexpected(errors::map_common_errors<E>(std::move(counted.error())));
        co_return std::unexpected(map_firmware_error_to_random_generation_error(bytes.error()));
    }
    // The size is compared with the requested length, so a caller that gets bytes gets exactly as
    // many as it asked for.
    if (bytes->size() != length)
        co_return std::unexpected(E::length_mismatch(length, bytes->size()));
    KLOG_DEBUG("Successfully generated {} random bytes", length);
    co_return std::move(*bytes);
}

// key is a reference and the coroutine starts only when awaited, so the caller has to keep it
// alive until then. It is last read when the request is built, before the first suspension. The
// session handle must belong to the given connection's cryptographic session.
Pending<std::array<std::uint8_t, 32>, GetSingleKeyHashError> get_single_key_hash(
    const kestrion_core::objects::Key& key, ConnectionPtr connection,
    std::uint32_t session_handle) {
    constexpr std::string_view log_target = hash_target;
    using E = GetSingleKeyHashError;
    // A key of another implementation has no handle that this HSM would know, so it is turned away
    // before a request is made.
    const auto* hsm = key.as<HsmKey>();
    if (hsm == nullptr) co_return std::unexpected(key_usage<E>(KV::UnsupportedKeyType));
    auto request = wire_hash::create_get_single_key_hash_request(session_handle, hsm->handle());
    if (!request) co_return std::unexpected(internal<E>(std::move(request.error())));
    KLOG_TRACE("Created get single key hash request");
    auto response = co_await connection->send_to_cryptographic_e2e(std::move(*request));
    if (!response)
        co_return std::unexpected(errors::map_common_errors<E>(std::move(response.error())));
    KLOG_TRACE("Processing get single key hash response");
    auto hash = wire_hash::process_get_single_key_hash_response(std::move(*response));
    if (!hash)
        co_return std::unexpected(map_firmware_error_to_get_single_key_hash_error(hash.error()));
    KLOG_TRACE("Get single key hash successful");
    co_return *hash;
}

// Resolves each key to a handle, asks every connected HSM about all of them, merges the answers
// key by key and converts the totals. The result has one entry per key in the order given, and
// callers rely on that order.
Pending<std::vector<ClusterKeyInfo>, GetKeyInfoError> get_keys_info(
    std::shared_ptr<RirazuSession> session, std::vector<KeyRef> keys) {
    using E = GetKeyInfoError;
    auto internal_session = session->internal();
    auto role = co_await session->last_logged_in_role();
    if (!role) co_return std::unexpected(E(E::Variant::NotLoggedIn));
    // Being logged in is not enough: a session in any other role gets an error of its own, before
    // any HSM is asked.
    if (role->variant() != Role::Variant::CryptoUser)
        co_return std::unexpected(E(E::Variant::CryptoUserNotLoggedIn));
    auto connections = co_await internal_session->get_hsm_connections();
    if (!connections) {
        co_return std::unexpected(
            connection_choice(connections.error(), internal<E>(connections.error())));
    }
    std::vector<HsmKey> hsm_keys;
    // One key of the wrong kind fails the call for all, so the lists that follow keep the same
    // length and order as the input.
    for (const auto& key : keys) {
        auto hsm = hsm_key_of<E>(key);
        if (!hsm) co_return std::unexpected(std::move(hsm.error()));
        hsm_keys.push_back(std::move(*hsm));
    }
    std::vector<
        boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, GetHsmConnectionError>>>
        lookups;
    for (const auto& key : hsm_keys)
        lookups.push_back(key_management::get_hsm_handle(internal_session, key));
    auto looked_up = co_await cluster_detail::join_all(std::move(lookups));
    // All lookups are checked for connection trouble first. The loop after this one can then read
    // each optional and treat an empty one as a key that is not available.
    for (const auto& handle : looked_up) {
        if (!handle)
            co_return std::unexpected(
                connection_choice(handle.error(), internal<E>(handle.error())));
    }
    // handles and persistent run parallel to hsm_keys: index k means the same key in all three,
    // and also in each HSM's answer.
    std::vector<std::uint64_t> handles;
    std::vector<bool> persistent;
    for (std::size_t i = 0; i < looked_up.size(); ++i) {
        if (!*looked_up[i]) co_return std::unexpected(availability_failed<E>(hsm_keys[i]));
        handles.push_back(**looked_up[i]);
        persistent.push_back(hsm_keys[i].persistent() != nullptr);
    }
    std::vector<boost::asio::awaitable<std::expected<KeysOnHsm, E>>> steps;
    // Each HSM gets the full list of handles in the same order, which is what allows the merge to
    // pair answers by position.
    for (const auto& connection : *connections)
        steps.push_back(get_keys_info_for_connection(handles, connection, persistent));
    // A failed HSM query fails the call. A key that is merely absent on an HSM does not, because
    // it arrives as an empty slot in a successful answer.
    auto per_hsm =
        cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
    if (!per_hsm) co_return std::unexpected(std::move(per_hsm.error()));
    std::vector<ClusterKeyInfo> infos;
    // Without connections there is no first answer to start from, and front() on an empty list is
    // undefined. The empty result is why share_key tests for one.
    if (per_hsm->empty()) co_return infos;
    KeysOnHsm merged = std::move(per_hsm->front());
    for (std::size_t h = 1; h < per_hsm->size(); ++h) {
        // Folds HSM h into the total for each key. With three HSMs of which two have key k,
        // merged[k] ends with an hsm_count of 2.
        for (std::size_t k = 0; k < merged.size(); ++k)
            merged[k] = merge_keys(std::move(merged[k]), std::move((*per_hsm)[h][k]));
    }
    for (const auto& key : merged) {
        // The slot is still empty after all HSMs were merged, so none of them has the key. That
        // fails the whole request, including keys that were found.
        if (!key) co_return std::unexpected(E(E::Variant::NoKeyFound));
        // The number of connections is the yardstick for completeness: a persistent key counted on
        // 2 of 3 is marked as not consistent.
        infos.push_back(to_cluster_key_info(*key, connections->size()));
    }
    co_return infos;
}

Pending<void, ShareKeyError> share_key(std::shared_ptr<RirazuSession> session, KeyRef key,
                                       std::string user_name, Role role, ShareOperation operation,
                                       ks::quorum::OptionalApproval approval) {
    constexpr std::string_view log_target = share_target;
    using E = ShareKeyError;
    auto internal_session = session->internal();
    auto hsm = hsm_key_of<E>(key);
    if (!hsm) co_return std::unexpected(std::move(hsm.error()));
    // Sharing is refused for ephemeral keys before any HSM or login check, so this error does not
    // depend on the state of the session.
    if (hsm->ephemeral()) co_return std::unexpected(E(E::Variant::CannotShareSessionKey));
    auto logged_in = co_await session->last_logged_in_role();
    if (!logged_in) co_return std::unexpected(E(E::Variant::NotLoggedIn));
    if (logged_in->variant() != Role::Variant::CryptoUser) {
        co_return std::unexpected(
            E(E::Variant::CryptoUserNotLoggedIn, {kestrion_core::plain_field(word(operation))}));
    }
    // The approval has to be in place before the requests go out. It is only read here, because
    // the token is needed again for the deletion at the end.
    if (approval) {
        auto approved =
            co_await session->approve_quorum_token(approval->token, approval->signatures);
        if (!approved)
            co_return std::unexpected(E(E::Variant::Approval, std::move(approved.error())));
    }
    if (internal_session->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(read_only<E>());
    auto connections = co_await internal_session->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(
            connection_choice(connections.error(), internal<E>(connections.error())));
    const auto user_type = user_type_for_role(role);
    // Two kinds of role are refused: those without a user type and the internal role, even if that
    // one has a type. The test also makes it valid to dereference user_type below.
    if (!user_type || role.variant() == Role::Variant::Internal)
        co_return std::unexpected(
            E(E::Variant::InvalidRole, {kestrion_core::plain_field(role.display())}));
    auto handle = co_await key_management::get_hsm_handle(internal_session, *hsm);
    if (!handle)
        co_return std::unexpected(connection_choice(handle.error(), internal<E>(handle.error())));
    // The lookup worked but gave no handle, which is reported as an availability failure and not
    // as a connection error.
    if (!*handle) co_return std::unexpected(availability_failed<E>(*hsm));
    KLOG_TRACE("{} key with handle {}",
               operation == ShareOperation::Share ? "Sharing" : "Unsharing", **handle);
    std::vector<boost::asio::awaitable<StepResult<E>>> steps;
    // All HSMs are tried, whatever the others answer. The steps are judged together further down,
    // since one HSM's refusal may only mean that it already is in the wanted state.
    for (const auto& connection : *connections)
        steps.push_back(
            share_key_for_connection(connection, **handle, user_name, *user_type, operation));
    auto results = co_await cluster_detail::join_all(std::move(steps));
    const auto failed = static_cast<std::size_t>(std::count_if(
        results.begin(), results.end(), [](const StepResult<E>& step) { return !step.result; }));
    std::vector<KeyRef> keys{key};
    // The key's information is read after the requests, to learn whether a quorum guards it. An
    // error from this step therefore does not mean that the HSMs left the sharing unchanged.
    auto info = co_await get_keys_info(session, std::move(keys));
    if (!info) co_return std::unexpected(E(E::Variant::GetKeyInfo, std::move(info.error())));
    if (info->empty())
        co_return std::unexpected(
            E(E::Variant::GetKeyInfo, GetKeyInfoError(GetKeyInfoError::Variant::NoKeyFound)));
    const auto& record = info->front();
    // A quorum value guards the key from 2 upwards, for managing or for using it. An unset value,
    // 0 or 1 does not count.
    const bool quorum_protected =
        (record.manage_key_quorum_value_set && record.manage_key_quorum_value > 1) ||
        (record.use_key_quorum_value_set && record.use_key_quorum_value > 1);
    // The HSM answers invalid input for a user the key already is (or no longer is) shared with:
    // that HSM is in the wanted state, unless a quorum guards the key.
    auto already = [quorum_protected](const E& error) {
        return !quorum_protected && error.variant() == E::Variant::InvalidInput;
    };
    // The count has to be compared first, because error() may be called only on steps that failed.
    // If all three of three HSMs say invalid input, nothing was changed and the caller is told so;
    // with two successes and one such answer, the step is left to the fold below.
    if (!results.empty() && failed == results.size() &&
        std::all_of(results.begin(), results.end(),
                    [&](const StepResult<E>& step) { return already(step.result.error()); })) {
        co_return std::unexpected(
            E(E::Variant::KeyAlreadyShared,
              {kestrion_core::plain_field(operation == ShareOperation::Share ? "shared"
                                                                             : "unshared")}));
    }
    // The predicate marks which failures may pass as reached. It is the same test as above, now
    // applied when at least one HSM did something else.
    auto folded =
        fold_change<E>(operation == ShareOperation::Share ? "Sharing the key" : "Unsharing the key",
                       std::move(results), already);
    if (!folded) co_return folded;
    // Reached only after the change as a whole went through. A failed change returns above and
    // keeps the last approved token.
    internal_session->clear_last_approved_token(
        static_cast<std::uint8_t>(orvo_api_sys::Service::SERVICE_MANAGE_KEY));
    // The used approval is moved away here, so nothing after this may read it. An error at this
    // point concerns the token; the key has already been changed.
    if (approval) {
        auto deleted = co_await session->delete_consumed_quorum_tokens(std::move(*approval));
        if (!deleted)
            co_return std::unexpected(E(E::Variant::TokenDeletion, std::move(deleted.error())));
    }
    co_return std::expected<void, E>{};
}

boost::asio::awaitable<std::optional<std::uint64_t>> clean_up_ephemeral_key(
    std::shared_ptr<RirazuSessionInternal> session, std::weak_ptr<EphemeralHsmKey> weak) {
    constexpr std::string_view log_target = delete_target;
    // The key may be gone by the time the clean-up runs. That is not an error: nullopt tells the
    // caller that there was nothing to do.
    auto key = weak.lock();
    if (!key) co_return std::nullopt;
    // The handle has to be read now, since the next line gives the key away. It is returned even
    // if the deletion fails, so a handle in the result says that clean-up was tried, not that it
    // worked.
    const auto handle = object::key::handle_of(key->hsm_handle());
    auto deleted = co_await delete_ephemeral_object_internal(std::move(session), std::move(key));
    if (!deleted) {
        KLOG_INFO("Could not clean up ephemeral key from HSM. Reason: {}",
                  deleted.error().message());
    }
    co_return handle;
}

// An ephemeral key is deleted on its one HSM. A persistent key is tombstoned on all connected
// HSMs, then in the key caches of the servers whose HSM accepted, and the combined result is
// judged last, so a partial deletion is announced before its error is returned.
Pending<void, DeleteObjectError> delete_key(std::shared_ptr<RirazuSessionInternal> session,
                                            KeyRef key) {
    constexpr std::string_view log_target = delete_target;
    using E = DeleteObjectError;
    if (session->session_type() == SessionType::ReadOnly) co_return std::unexpected(read_only<E>());
    auto hsm = hsm_key_of<E>(key);
    if (!hsm) co_return std::unexpected(std::move(hsm.error()));
    const auto handle = hsm->handle();
    if (auto ephemeral = hsm->ephemeral()) {
        KLOG_TRACE("Deleting ephemeral key with handle: {}", handle);
        auto deleted = co_await delete_ephemeral_object_internal(session, std::move(ephemeral));
        if (!deleted) co_return deleted;
    } else {
        auto connections = co_await session->get_hsm_connections();
        if (!connections) co_return std::unexpected(delete_connection_choice(connections.error()));
        KLOG_TRACE("Tombstoning persistent key on all connected hsm");
        std::vector<boost::asio::awaitable<StepResult<E>>> steps;
        for (const auto& connection : *connections)
            steps.push_back(tombstone_persistent_object(handle, connection));
        auto results = co_await cluster_detail::join_all(std::move(steps));
        std::vector<ConnectionPtr> accepting;
        // Results and connections are paired by index. Only HSMs that confirmed the tombstone are
        // collected, so the caches are not told of a deletion that did not happen on a node.
        for (std::size_t i = 0; i < results.size(); ++i)
            if (results[i].result) accepting.push_back((*connections)[i]);
        if (!accepting.empty()) {
            // Worked out once, so that each accepting server receives the same list of nodes.
            const std::vector<std::uint32_t> node_ids = get_node_ids(accepting);
            std::vector<boost::asio::awaitable<bool>> updates;
            for (const auto& connection : accepting)
                updates.push_back(send_tombstone_key_to_connection(connection, *hsm, node_ids));
            (void)co_await cluster_detail::join_all(std::move(updates));
            // No mitigation may copy the key back to an HSM that lacks it.
            if (auto cluster = session->provider_connection_arc())
                (void)(*cluster)->shared_operations()->persistent->remove_handle(handle);
        }
        // An HSM that no longer holds the key is done, unless no HSM holds it at all.
        const bool all_gone =
            std::all_of(results.begin(), results.end(), [](const StepResult<E>& step) {
                // The success test comes first because error() is valid on a failed step only.
                // This has to be evaluated before the results are moved into the fold below.
                return !step.result && key_already_gone(step.result.error());
            });
        // If two of three HSMs accept and the third says not found, the third passes as done. If
        // all three say not found, all_gone turns the tolerance off and the caller learns that the
        // key does not exist.
        auto folded = fold_change<E>(
            "Deleting the key", std::move(results),
            [all_gone](const E& error) { return !all_gone && key_already_gone(error); });
        if (!folded) co_return folded;
    }
    // The handle is printed twice, in decimal and in hexadecimal padded to at least eight digits;
    // a larger handle is not cut.
    KLOG_INFO("Successfully deleted key handle on the HSM: {}(0x{:08X})", handle, handle);
    co_return std::expected<void, E>{};
}

}  // namespace provider_orvo::session::object_services

namespace provider_orvo::session::errors {
// Turns a failed connection choice into the random-generation error. The message is logged first,
// because the error is then moved into the result, where it stays available as the cause of an
// internal error.
kestrion_core::session::random::RandomGenerationError GetHsmConnectionErrorRule<
    kestrion_core::session::random::RandomGenerationError>::convert(GetHsmConnectionError error) {
    constexpr std::string_view log_target = "kestrion_provider::orvo::session::generate_random";
    KLOG_ERROR("No available connections for the request: {}", error.message());
    using E = kestrion_core::session::random::RandomGenerationError;
    return E(E::Variant::Internal, std::move(error));
}

}  // namespace provider_orvo::session::errors

// Key information and all attributes of a key, asked of every HSM and merged.
#include <provider_orvo/session/key_info.hpp>
#include <provider_orvo/session/key_management/key_lookup.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/attribute/get_all_attributes.hpp>
#include <orvo_marshaling/key_mgmt/key_object.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

#include "../cluster/join_all.hpp"

namespace provider_orvo::session::key_info {

namespace {

using kestrion_core::CommonDeviceError;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::CommonProviderError;
using kestrion_core::session::key_info::KeyUser;
using kestrion_marshaling_common::errors::FirmwareError;
namespace key_info_request = orvo_marshaling::key_mgmt::key_info;
namespace all_attributes = orvo_marshaling::attribute::get_all_attributes;

constexpr std::string_view log_target = "kestrion_provider::orvo::session::key_info";

// A quorum value as merged so far: the largest seen, and whether the HSMs disagreed.
struct QuorumValue {
    std::uint8_t maximum = 0;
    bool inconsistent = false;
};

struct NamedCount {
    std::string username;
    std::size_t count = 0;
};

// One key as the HSMs that hold it describe it; absent where no HSM holds it.
struct KeyOnCluster {
    std::vector<NamedCount> key_owners;
    std::vector<NamedCount> shared_users;
    std::map<std::uint32_t, std::size_t> reported_ids;
    std::size_t hsm_count = 0;
    std::optional<QuorumValue> manage_key_quorum_value;
    std::optional<QuorumValue> use_key_quorum_value;
    bool persistent = false;
};

GetKeyInfoError map_firmware_error_to_get_key_info_error(const FirmwareError& error) {
    switch (error.variant()) {
        case FirmwareError::Variant::FunctionFailed:
            return GetKeyInfoError(
                CommonProviderError(CommonProviderError::Variant::FunctionFailed));
        case FirmwareError::Variant::DeviceFailure:
            return GetKeyInfoError(CommonDeviceError(CommonDeviceError::Variant::DeviceError));
        case FirmwareError::Variant::InvalidObject:
        case FirmwareError::Variant::KeyNotFound:
            return GetKeyInfoError(GetKeyInfoError::Variant::NoKeyFound);
        default:
            return GetKeyInfoError(CommonProviderError::internal_error(error));
    }
}

boost::asio::awaitable<std::expected<key_info_request::GetKeyInfoResponse, GetKeyInfoError>>
get_key_info_inner(std::uint64_t handle, ConnectionPtr connection, std::uint32_t session_handle) {
    KLOG_DEBUG("Get Key Info on connection: {}", connection->debug());
    KLOG_TRACE("Generating a get key info request packet to send over e2e");
    auto request = key_info_request::create_request(session_handle, handle);
    if (!request) {
        co_return std::unexpected(
            GetKeyInfoError(CommonProviderError::internal_error(std::move(request.error()))));
    }
    KLOG_TRACE("Sending get key info request over e2e");
    auto reply = co_await connection->send_to_management_e2e(std::move(*request));
    if (!reply) {
        co_return std::unexpected(
            errors::map_common_errors<GetKeyInfoError>(std::move(reply.error())));
    }
    KLOG_TRACE("Processing get key info response");
    auto info = key_info_request::process_response(*reply);
    if (info) {
        KLOG_DEBUG("Successfully got get key info response on connection {}", connection->debug());
        co_return std::move(*info);
    }
    auto error = map_firmware_error_to_get_key_info_error(info.error());
    KLOG_ERROR("Received error on connection {}:{}", connection->debug(), error.message());
    const FirmwareError& firmware = info.error();
    co_await update_connection_metrics_from_kestrion_inner_error(firmware, connection);
    co_return std::unexpected(std::move(error));
}

// Adds `name` to `users`, counting an HSM that names it again.
void add_user(std::vector<NamedCount>& users, const std::string& name, std::size_t count) {
    for (auto& user : users) {
        if (user.username == name) {
            user.count += count;
            return;
        }
    }
    users.push_back(NamedCount{name, count});
}

std::optional<QuorumValue> merge_quorum(const std::optional<QuorumValue>& held,
                                        const std::optional<QuorumValue>& newer) {
    if (!held && !newer) return std::nullopt;
    if (!held || !newer) {
        return QuorumValue{held ? held->maximum : newer->maximum, true};
    }
    return QuorumValue{
        std::max(held->maximum, newer->maximum),
        held->inconsistent || newer->inconsistent || held->maximum != newer->maximum};
}

std::optional<KeyOnCluster> merge_keys(std::optional<KeyOnCluster> held,
                                       std::optional<KeyOnCluster> newer) {
    if (!held) return newer;
    if (!newer) return held;
    for (const auto& [id, count] : newer->reported_ids) held->reported_ids[id] += count;
    for (const auto& owner : newer->key_owners) add_user(held->key_owners, owner.username, 1);
    for (const auto& user : newer->shared_users) add_user(held->shared_users, user.username, 1);
    held->hsm_count += newer->hsm_count;
    held->manage_key_quorum_value =
        merge_quorum(held->manage_key_quorum_value, newer->manage_key_quorum_value);
    held->use_key_quorum_value =
        merge_quorum(held->use_key_quorum_value, newer->use_key_quorum_value);
    return held;
}

using PerHsm = std::vector<std::optional<KeyOnCluster>>;

boost::asio::awaitable<std::expected<PerHsm, GetKeyInfoError>> get_keys_info_for_connection(
    std::vector<std::uint64_t> handles, ConnectionPtr connection, std::vector<bool> persistent) {
    auto session_handle = co_await connection->get_hsm_management_session_handle();
    if (!session_handle) {
        co_return std::unexpected(
            errors::map_common_errors<GetKeyInfoError>(std::move(session_handle.error())));
    }
    std::vector<boost::asio::awaitable<
        std::expected<key_info_request::GetKeyInfoResponse, GetKeyInfoError>>>
        queries;
    for (auto handle : handles) {
        KLOG_TRACE("Get key info for key handle {}", handle);
        queries.push_back(get_key_info_inner(handle, connection, *session_handle));
    }
    auto users = co_await list_users(connection, *session_handle);
    auto answers = co_await cluster_detail::join_all(std::move(queries));
    if (!users)
        co_return std::unexpected(GetKeyInfoError(
            users.error().variant() ==
                    kestrion_core::session::user_management::ListUsersError::Variant::Device
                ? GetKeyInfoError::Variant::Device
                : GetKeyInfoError::Variant::Provider,
            users.error().shared_inner()));
    std::unordered_map<std::uint32_t, std::string> names;
    for (const auto& user : *users) names.emplace(user.user_id, std::string(user.username.view()));

    PerHsm out;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        auto& answer = answers[i];
        if (!answer) {
            if (answer.error().variant() == GetKeyInfoError::Variant::NoKeyFound) {
                out.emplace_back();
                continue;
            }
            co_return std::unexpected(std::move(answer.error()));
        }
        KeyOnCluster key;
        auto owner = names.find(answer->owner);
        if (owner == names.end()) {
            co_return std::unexpected(GetKeyInfoError(GetKeyInfoError::Variant::NoKeyOwnerFound));
        }
        key.key_owners.push_back(NamedCount{owner->second, 1});
        for (auto id : answer->shared_users) {
            auto user = names.find(id);
            if (user == names.end()) {
                co_return std::unexpected(
                    GetKeyInfoError(GetKeyInfoError::Variant::SharedUserUnknown));
            }
            key.shared_users.push_back(NamedCount{user->second, 1});
        }
        for (auto id : answer->words) key.reported_ids[id] = 1;
        key.hsm_count = 1;
        key.manage_key_quorum_value = QuorumValue{answer->low_nibble, false};
        key.use_key_quorum_value = QuorumValue{answer->m_value, false};
        key.persistent = persistent[i];
        out.push_back(std::move(key));
    }
    co_return out;
}

std::pair<std::uint8_t, bool> settled_quorum(const std::optional<QuorumValue>& value,
                                             std::string_view which) {
    if (!value) return {0, false};
    if (value->inconsistent) {
        KLOG_WARN("{} key quorum value is inconsistent. Maximum value found: {}", which,
                  value->maximum);
        return {0, false};
    }
    return {value->maximum, true};
}

ClusterKeyInfo to_cluster_key_info(const KeyOnCluster& key, std::size_t hsms) {
    const auto partial = [&](std::size_t count) -> std::uint8_t {
        return key.persistent && count != hsms ? 1 : 0;
    };
    ClusterKeyInfo info;
    for (const auto& [id, count] : key.reported_ids) info.entries.emplace_back(id, partial(count));
    for (const auto& owner : key.key_owners) {
        info.owners.push_back(KeyUser{owner.username, partial(owner.count)});
    }
    for (const auto& user : key.shared_users) {
        info.shared_users.push_back(KeyUser{user.username, partial(user.count)});
    }
    std::tie(info.manage_key_quorum_value, info.manage_key_quorum_value_set) =
        settled_quorum(key.manage_key_quorum_value, "Manage");
    std::tie(info.use_key_quorum_value, info.use_key_quorum_value_set) =
        settled_quorum(key.use_key_quorum_value, "Use");
    if (key.persistent) info.consistent = key.hsm_count == hsms;
    return info;
}

}  // namespace

Pending<std::vector<ClusterKeyInfo>, GetKeyInfoError> get_keys_info(
    std::shared_ptr<RirazuSession> session, std::vector<KeyRef> keys) {
    const auto role = co_await session->last_logged_in_role();
    if (!role) co_return std::unexpected(GetKeyInfoError(GetKeyInfoError::Variant::NotLoggedIn));
    if (role->variant() != kestrion_core::Role::Variant::CryptoUser) {
        co_return std::unexpected(GetKeyInfoError(GetKeyInfoError::Variant::CryptoUserNotLoggedIn));
    }
    auto internal = session->internal();
    auto connections = co_await internal->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(
            errors::from_get_hsm_connection_error<GetKeyInfoError>(connections.error()));

    std::vector<HsmKey> hsm_keys;
    std::vector<bool> persistent;
    for (const auto& key : keys) {
        const auto* hsm_key = key ? dynamic_cast<const HsmKey*>(key.get()) : nullptr;
        if (!hsm_key) {
            co_return std::unexpected(GetKeyInfoError(
                CommonKeyUsageError(CommonKeyUsageError::Variant::UnsupportedKeyType)));
        }
        hsm_keys.push_back(*hsm_key);
        persistent.push_back(static_cast<bool>(hsm_key->persistent()));
    }
    std::vector<
        boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, GetHsmConnectionError>>>
        resolutions;
    for (const auto& key : hsm_keys) {
        resolutions.push_back(key_management::get_hsm_handle(internal, key));
    }
    auto resolved = co_await cluster_detail::join_all(std::move(resolutions));
    for (const auto& handle : resolved) {
        if (!handle)
            co_return std::unexpected(
                errors::from_get_hsm_connection_error<GetKeyInfoError>(handle.error()));
    }
    std::vector<std::uint64_t> handles;
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        if (!*resolved[i]) {
            co_return std::unexpected(
                GetKeyInfoError(CommonKeyUsageError::key_availability_check_failed(
                    std::to_string(hsm_keys[i].handle()),
                    key_management::kMinimumKeyAvailability)));
        }
        handles.push_back(**resolved[i]);
    }

    std::vector<boost::asio::awaitable<std::expected<PerHsm, GetKeyInfoError>>> per_connection;
    for (const auto& connection : *connections) {
        per_connection.push_back(get_keys_info_for_connection(handles, connection, persistent));
    }
    auto answers = co_await cluster_detail::join_all(std::move(per_connection));
    for (auto& answer : answers) {
        if (!answer) co_return std::unexpected(std::move(answer.error()));
    }
    std::vector<ClusterKeyInfo> infos;
    if (answers.empty()) co_return infos;
    PerHsm merged = std::move(*answers.front());
    for (std::size_t c = 1; c < answers.size(); ++c) {
        for (std::size_t k = 0; k < merged.size(); ++k) {
            merged[k] = merge_keys(std::move(merged[k]), std::move((*answers[c])[k]));
        }
    }
    for (const auto& key : merged) {
        if (!key) co_return std::unexpected(GetKeyInfoError(GetKeyInfoError::Variant::NoKeyFound));
        infos.push_back(to_cluster_key_info(*key, connections->size()));
    }
    co_return infos;
}

// ---------------------------------------------------------------- all attributes

namespace {

// Every attribute one HSM holds for the key: asks for the size, then for the records.
boost::asio::awaitable<std::expected<std::vector<ReadAttribute>, GetObjectAttributesError>>
read_all_attributes(ConnectionPtr connection, std::uint64_t handle) {
    using V = GetObjectAttributesError::Variant;
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle) {
        co_return std::unexpected(
            errors::map_common_errors<GetObjectAttributesError>(std::move(session_handle.error())));
    }
    bool with_buffer = false;
    std::uint32_t size = 0;
    // The size can grow between the two requests (an attribute set meanwhile): ask again then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto request = all_attributes::create_request(*session_handle, handle, with_buffer, size);
        if (!request)
            co_return std::unexpected(GetObjectAttributesError(V::Inner, request.error()));
        auto reply = co_await connection->send_to_cryptographic_e2e(std::move(*request));
        if (!reply) {
            co_return std::unexpected(
                errors::map_common_errors<GetObjectAttributesError>(std::move(reply.error())));
        }
        auto parsed = all_attributes::process_response(std::move(*reply));
        // An HSM without the key reports no attribute: every attribute then disagrees.
        if (!parsed && key_management::is_key_missing(parsed.error())) {
            co_return std::vector<ReadAttribute>{};
        }
        if (!parsed) co_return std::unexpected(GetObjectAttributesError(V::Inner, parsed.error()));
        if (auto* data = std::get_if<all_attributes::KeyAttributeData>(&*parsed)) {
            co_return std::move(data->attributes);
        }
        size = std::get<all_attributes::RequiredBufferSize>(*parsed).size;
        with_buffer = true;
    }
    co_return std::unexpected(GetObjectAttributesError(
        V::Inner, CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
}

}  // namespace

Pending<std::vector<ClusterAttribute>, GetObjectAttributesError> get_all_key_attributes(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    auto connections = co_await session->get_hsm_connections();
    if (!connections) {
        co_return std::unexpected(
            GetObjectAttributesError(CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
    }
    std::vector<
        boost::asio::awaitable<std::expected<std::vector<ReadAttribute>, GetObjectAttributesError>>>
        reads;
    for (const auto& connection : *connections) {
        reads.push_back(read_all_attributes(connection, key.handle()));
    }
    auto per_hsm = co_await cluster_detail::join_all(std::move(reads));
    std::vector<ClusterAttribute> merged;
    for (std::size_t i = 0; i < per_hsm.size(); ++i) {
        if (!per_hsm[i]) co_return std::unexpected(std::move(per_hsm[i].error()));
        // Kinds this HSM reports; a kind another HSM reported and this one lacks disagrees.
        std::vector<bool> seen(merged.size(), false);
        for (auto& attribute : *per_hsm[i]) {
            auto held = std::find_if(merged.begin(), merged.end(), [&](const auto& m) {
                return m.attribute.kind() == attribute.kind();
            });
            if (held == merged.end()) {
                merged.push_back(ClusterAttribute{std::move(attribute), i == 0});
                continue;
            }
            seen[static_cast<std::size_t>(held - merged.begin())] = true;
            if (!(held->attribute == attribute)) held->consistent = false;
        }
        for (std::size_t m = 0; m < seen.size(); ++m) {
            if (!seen[m]) merged[m].consistent = false;
        }
    }
    co_return merged;
}

}  // namespace provider_orvo::session::key_info

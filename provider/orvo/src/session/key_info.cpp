// All attributes of a key, asked of every HSM and compared. Unlike the attribute service's merge,
// an HSM without the key counts here as disagreeing: the masked-key export needs the key to be
// the same on every HSM, not only on those that answer.
#include <provider_orvo/session/key_info.hpp>
#include <provider_orvo/session/key_management/key_lookup.hpp>

#include <orvo_marshaling/attribute/get_all_attributes.hpp>

#include <algorithm>
#include <utility>
#include <variant>

#include "../cluster/join_all.hpp"

namespace provider_orvo::session::key_info {

namespace {

using kestrion_core::CommonDeviceError;
using kestrion_core::CommonProviderError;
namespace all_attributes = orvo_marshaling::attribute::get_all_attributes;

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

// Every attribute of a key with whether all HSMs of the cluster agree on it. The masked-key export
// reads it, with the key information, to decide that a key is the same everywhere before it hands
// the key out.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/objects/attributes.hpp>
#include <kestrion_core/session/key_management.hpp>
#include <provider_orvo/session/session.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace provider_orvo::session::key_info {

using kestrion_core::objects::KeyRef;
using kestrion_core::objects::ReadAttribute;

// clang-format off
KESTRION_TABLE_ERROR(GetObjectAttributesError, Device, Provider, Inner) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"Device", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"Provider", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"Inner", "Failed to read the key's attributes: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};
// clang-format on

// One attribute of a key over the cluster: consistent when every HSM reports the same value.
struct ClusterAttribute {
    ReadAttribute attribute;
    bool consistent = true;
};

// Every attribute of `key` read from every HSM of the session; an attribute that some HSM lacks
// or reports differently is inconsistent. Fails when any HSM cannot answer.
Pending<std::vector<ClusterAttribute>, GetObjectAttributesError> get_all_key_attributes(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key);

}  // namespace provider_orvo::session::key_info

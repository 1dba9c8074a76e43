// What the HSMs of the cluster say about a key, merged over all of them: its owner, the users it
// is shared with, its quorum values and whether every HSM holds it (key information), and every
// attribute with whether all HSMs agree on it. The masked-key export reads both to decide that a
// key is the same everywhere before it hands the key out.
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
using kestrion_core::session::key_info::ClusterKeyInfo;
using kestrion_core::session::key_info::GetKeyInfoError;

// One record per key, in key order. In the records, `mark` 1 on an identifier, owner or shared
// user says that not every HSM reported it (persistent keys only); a quorum value is set only
// when every HSM holding the key reported the same; `consistent` (persistent keys only) says
// whether every HSM asked holds the key. Crypto users only.
Pending<std::vector<ClusterKeyInfo>, GetKeyInfoError> get_keys_info(
    std::shared_ptr<RirazuSession> session, std::vector<KeyRef> keys);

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

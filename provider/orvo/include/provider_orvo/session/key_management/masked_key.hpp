// The session's masked-key services: a persistent key exported as a masked object once the
// cluster agrees on it, and a masked object imported into every HSM of the cluster.
#pragma once

#include <kestrion_core/session/session_services.hpp>
#include <provider_orvo/session/key_info.hpp>
#include <provider_orvo/session/session.hpp>

#include <expected>
#include <memory>
#include <vector>

namespace provider_orvo::session::key_management::masked_key {

using kestrion_core::Bytes;
using kestrion_core::objects::KeyRef;
using kestrion_core::session::masked_object::ExtractMaskedKeyError;
using kestrion_core::session::masked_object::InsertMaskedKeyError;

// The key as one HSM (chosen by the balancer) exports it. Unless `skip_coverage_check`, the key
// must first be the same on every HSM: for a crypto user its information and attributes agree
// everywhere, for an officer every HSM gives the same key hash.
Pending<Bytes, ExtractMaskedKeyError> extract_masked_key(std::shared_ptr<RirazuSession> session,
                                                         KeyRef key, bool skip_coverage_check);

// Whether a key whose cluster information and attributes are these is the same on every HSM:
// every HSM holds it, the quorum values agree, every user is known everywhere and every
// attribute is consistent (the first that is not is logged).
std::expected<void, ExtractMaskedKeyError> check_key_coverage_as_crypto_user(
    kestrion_core::session::key_info::ClusterKeyInfo cluster_key_info,
    std::vector<key_info::ClusterAttribute> cluster_attributes);

// The masked object into every HSM of the session under the handle in `key_handle_bytes` (8
// bytes, most significant first), never replacing what an HSM holds; fails with the count of
// HSMs that did not take it.
Pending<void, InsertMaskedKeyError> insert_masked_key(std::shared_ptr<RirazuSession> session,
                                                      Bytes key_handle_bytes, Bytes masked_object);

}  // namespace provider_orvo::session::key_management::masked_key

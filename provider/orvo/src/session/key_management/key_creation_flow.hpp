// The creation flow that every key-making family ends in (generation, import, unwrap,
// derivation): checked template, defaults, the key made on one HSM by the family's step, the key
// object, replication and the availability check. Internal to the session's sources; the
// templates are instantiated in key_creation.cpp for the families that use them.
#pragma once

#include <provider_orvo/session/key_management/key_creation.hpp>
#include <provider_orvo/session/session.hpp>

#include <kestrion_core/session.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace provider_orvo::session::key_management::key_creation {

// The new key's handle and the connection of the HSM that made it.
struct Created {
    std::uint64_t handle = 0;
    ConnectionPtr connection;
};

// The family's step: makes the key on one HSM from the completed template.
template <class E>
using CreateKey = std::function<boost::asio::awaitable<std::expected<Created, E>>(
    std::shared_ptr<RirazuSession>, AttributeMap, SubTemplateMap, kestrion_core::ShareUsers)>;

// What every single-key builder holds.
struct KeyBuilderState {
    ProviderAttributeTemplateBuilder template_builder;
    std::weak_ptr<RirazuSession> provider_session;
    kestrion_core::ShareUsers share_users;
};

// The flow; instantiated for the unwrap and derivation families (and used in place by the
// generation and import builders).
template <class E>
kestrion_core::Pending<kestrion_core::objects::SharedKey, E> create_and_try_replicate_key(
    KeyBuilderState builder, CreateKey<E> creator);

// The ids on `connection` of the crypto users named, after checking that every HSM knows them.
template <class E>
boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint16_t>>, E>> share_user_ids(
    std::shared_ptr<RirazuSession> session, ConnectionPtr connection,
    kestrion_core::ShareUsers names);

// The import step of a secret key (AES, generic secret, Triple-DES) whose value is in the
// template: the key is made on one HSM, nothing is shared. `mode` is an import mode.
boost::asio::awaitable<std::expected<Created, kestrion_core::session::key_import::KeyImportError>>
import_secret_key(OperationMode mode, std::shared_ptr<RirazuSession> session,
                  AttributeMap attributes, SubTemplateMap sub_templates);

}  // namespace provider_orvo::session::key_management::key_creation

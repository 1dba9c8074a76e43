// Making a session key persistent: Token set on the one HSM that holds it, the key replicated
// to the others, and the caller's key object turned into the persistent key.
#pragma once

#include <kestrion_core/session.hpp>
#include <provider_orvo/session/session.hpp>

#include <memory>

namespace provider_orvo::session::key_management::key_utility {

using kestrion_core::session::key_utility::PersistKeyError;

// The HSM moves the key to its handle without the session-object bit. On success `key` (an
// HsmKey nobody else uses meanwhile) is that persistent key, also when the availability check
// that the cluster may ask for afterwards fails.
Pending<void, PersistKeyError> persist_key(std::shared_ptr<RirazuSessionInternal> session,
                                           kestrion_core::objects::KeyRef key);

}  // namespace provider_orvo::session::key_management::key_utility

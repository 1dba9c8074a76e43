// Deriving a new secret key (AES, generic secret, Triple-DES) on the HSMs from a key held there:
// ECDH with the peer's point (X9.63 KDF on the HSM, one client-side digest, or the shared secret
// itself) and SP 800-108 counter mode (HMAC or AES-CMAC). The session hands out one builder per
// kind of key; it takes the new key's template, then its one derivation.
#pragma once

#include <provider_orvo/session/session.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_core/session/derive.hpp>

#include <memory>

namespace provider_orvo::session::derive {

namespace ks = kestrion_core::session;

enum class DerivedKeyType : std::uint8_t { Aes, GenericSecret, Des3 };

// `attributes` reads the base key's attributes (the session itself).
std::unique_ptr<ks::ecdh_key_derivation::builder::EcdhKeyDerivationBuilder> ecdh_derive_key_builder(
    std::weak_ptr<RirazuSession> session,
    std::weak_ptr<ks::attribute::CreateGetAttributesBuilder> attributes, DerivedKeyType type);

std::unique_ptr<ks::sp800_108_key_derivation::builder::Sp800_108KeyDerivationBuilder>
sp800_108_derive_key_builder(std::weak_ptr<RirazuSession> session, DerivedKeyType type);

}  // namespace provider_orvo::session::derive

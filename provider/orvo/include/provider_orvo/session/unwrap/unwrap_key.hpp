// Unwrapping wrapped key bytes into a new key on the HSMs: the session's builders for the AES key
// wraps (no, PKCS#5 or zero padding), AES-CBC, AES-GCM and the RSA mechanisms (PKCS#1 v1.5,
// OAEP, RSA-AES). A builder takes the new key's template, then its one unwrap runs on an HSM
// holding the unwrapping key and the new key is replicated like any created key.
#pragma once

#include <provider_orvo/session/session.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_core/session/wrap.hpp>

#include <memory>

namespace provider_orvo::session::unwrap {

namespace ks = kestrion_core::session;
using kestrion_core::objects::KeyType;
using kestrion_core::objects::ObjectClass;
using ks::wrap_key_context::ErrorWrapUnwrapMechanism;

// One builder serves every unwrap mechanism; the session hands it out behind the mechanism's
// capability.
class UnwrapKeyBuilderAll
    : public ks::aes_wrap_unwrap::no_padding::builder::AesNoPaddingUnwrapKeyBuilder,
      public ks::aes_wrap_unwrap::pkcs5_padding::builder::AesPkcs5PaddingUnwrapKeyBuilder,
      public ks::aes_wrap_unwrap::zero_padding::builder::AesZeroPaddingUnwrapKeyBuilder,
      public ks::aes_cbc::wrap_unwrap::builder::AesCbcUnwrapKeyBuilder,
      public ks::aes_gcm::wrap_unwrap::builder::AesGcmUnwrapKeyBuilder,
      public ks::rsa_aes::wrap_unwrap::builder::RsaAesUnwrapKeyBuilder,
      public ks::rsa_pkcs::wrap_unwrap::builder::RsaPkcsUnwrapKeyBuilder,
      public ks::rsa_pkcs_oaep::wrap_unwrap::builder::RsaPkcsOaepUnwrapKeyBuilder {};

// The builder for `mechanism`, in the unwrap mode of the key type and class; RSA PKCS#1 v1.5
// unwraps secret keys only, RSA OAEP secret keys and EC private keys.
std::expected<std::unique_ptr<UnwrapKeyBuilderAll>, ks::unwrap_key::UnwrapKeyBuilderError>
create_unwrap_key_builder(std::weak_ptr<RirazuSession> session, KeyType key_type,
                          ObjectClass object_class, ErrorWrapUnwrapMechanism mechanism,
                          kestrion_core::ShareUsers share_users);

// Moves the builder out behind one of its capabilities.
template <class Builder>
ks::BuilderResult<Builder> as_builder(
    std::expected<std::unique_ptr<UnwrapKeyBuilderAll>, ks::unwrap_key::UnwrapKeyBuilderError>
        made) {
    if (!made) return std::unexpected(std::move(made.error()));
    return std::unique_ptr<Builder>(std::move(*made));
}

}  // namespace provider_orvo::session::unwrap

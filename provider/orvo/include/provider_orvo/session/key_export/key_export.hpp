// Handing key material held on the HSMs back to the caller: a key's plain bytes (wrapped under
// the HSM's import key and unwrapped for export in one HSM, the reply received into secret
// memory), whether and in which form a key can be exported, and a key pair's public key.
#pragma once

#include <provider_orvo/session/session.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_secret_alloc/secret_vec.hpp>

#include <memory>
#include <optional>

namespace provider_orvo::session::key_export {

namespace ks = kestrion_core::session;
using ks::key_export::RawKeyExportError;
using ks::key_export::RawKeyExportFormat;
using ks::key_export::RawKeyExportFormatError;

kestrion_core::Pending<std::optional<kestrion_secret_alloc::SecretVec>, RawKeyExportError>
extract_private_key_bytes(std::shared_ptr<RirazuSessionInternal> session,
                          kestrion_core::objects::KeyRef key);

// `attributes` reads the key's type (the session itself).
kestrion_core::Pending<std::optional<RawKeyExportFormat>, RawKeyExportFormatError>
extract_private_key_bytes_format(
    std::shared_ptr<ks::attribute::CreateGetAttributesBuilder> attributes,
    std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key);

kestrion_core::Pending<kestrion_core::Bytes, RawKeyExportError> extract_public_key_bytes(
    std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key);

}  // namespace provider_orvo::session::key_export

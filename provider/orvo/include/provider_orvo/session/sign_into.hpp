// The one-shot signatures' steady path into the caller's storage (SignInto): ECDSA and RSA made on
// the calling thread from a digest read where it lies, the signature written into `out`.
#pragma once

#include <kestrion_core/constants/hash_algorithm.hpp>
#include <kestrion_core/objects/key.hpp>
#include <kestrion_core/session/sign_into.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace provider_orvo::session {
class RirazuSession;
}

namespace provider_orvo::session::sign_into {

using kestrion_core::session::sign_once::SignedInto;

// The DER ECDSA-Sig-Value.
SignedInto ecdsa_sign_into(std::shared_ptr<RirazuSession> session,
                           kestrion_core::objects::KeyRef key, std::span<const std::uint8_t> digest,
                           std::span<std::uint8_t> out);
SignedInto rsa_pkcs_sign_into(std::shared_ptr<RirazuSession> session,
                              kestrion_core::objects::KeyRef key,
                              std::span<const std::uint8_t> data, std::span<std::uint8_t> out);
SignedInto rsa_pkcs_pss_sign_into(std::shared_ptr<RirazuSession> session,
                                  kestrion_core::objects::KeyRef key, std::size_t salt_length,
                                  kestrion_core::HashAlgorithm hash,
                                  std::span<const std::uint8_t> digest,
                                  std::span<std::uint8_t> out);

}  // namespace provider_orvo::session::sign_into

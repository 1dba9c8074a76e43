// AES-CMAC and HMAC with a key on the HSMs as streams: the message is collected on the client and
// one request is sent when the input ends. An HMAC is checked on the client against the MAC the
// HSM computes; a CMAC is checked by the HSM.
#pragma once

#include <kestrion_core/constants/hash_algorithm.hpp>
#include <kestrion_core/session/crypto.hpp>
#include <provider_orvo/session/session.hpp>

#include <cstddef>
#include <memory>

namespace provider_orvo::session::mac {

using kestrion_core::HashAlgorithm;
using kestrion_core::Pending;
using kestrion_core::objects::KeyRef;
namespace cmac_errors = kestrion_core::session::cmac;
namespace hmac_errors = kestrion_core::session::hmac;

// The longest message one CMAC request carries, and the MAC's length.
inline constexpr std::size_t kCmacMaxMessage = 16000;
inline constexpr std::size_t kCmacMaxMac = 16;

// The HMAC output length of a digest, and the longest message one request carries for it.
std::size_t hmac_mac_length(HashAlgorithm hash) noexcept;
std::size_t hmac_data_limit(HashAlgorithm hash) noexcept;

// Both check the key with the HSM's CMAC probe before the stream opens.
Pending<kestrion_core::session::SignStreams<cmac_errors::CmacSignStreamError>,
        cmac_errors::CmacSignOperationError>
cmac_sign(std::shared_ptr<RirazuSessionInternal> session, KeyRef key);
Pending<kestrion_core::session::VerifyStreams<cmac_errors::CmacVerifyStreamError>,
        cmac_errors::CmacVerifyOperationError>
cmac_verify(std::shared_ptr<RirazuSessionInternal> session, KeyRef key);

Pending<kestrion_core::session::SignStreams<hmac_errors::HmacSignStreamError>,
        hmac_errors::HmacSignStreamError>
hmac_sign(std::shared_ptr<RirazuSessionInternal> session, KeyRef key, HashAlgorithm hash);
// The final item says whether the expected MAC equals the HSM's; a mismatch is not an error.
Pending<kestrion_core::session::hmac::HmacVerifyStreams, hmac_errors::HmacVerifyStreamError>
hmac_verify(std::shared_ptr<RirazuSessionInternal> session, KeyRef key, HashAlgorithm hash);

}  // namespace provider_orvo::session::mac

// AES in ECB and CBC mode with a key on the HSMs, as client-side multi-part contexts: the data
// waits on the client until whole blocks can go, each request carries at most one request's
// worth of blocks (and, in CBC, the chaining value of the request before), and PKCS#7 padding
// never leaves the client.
#pragma once

#include <kestrion_core/session/crypto.hpp>
#include <provider_orvo/session/session.hpp>

#include <cstddef>
#include <memory>

namespace provider_orvo::session::aes {

// Whole blocks one ECB request carries (1018 blocks).
inline constexpr std::size_t kEcbMaxChunk = 16288;
// Whole blocks one CBC request carries (1017 blocks).
inline constexpr std::size_t kCbcMaxChunk = 16272;

namespace ecb_errors = kestrion_core::session::aes_ecb;
namespace cbc_errors = kestrion_core::session::aes_cbc;

// Encryption checks the key's availability at opening; every chunk looks the key up again.
kestrion_core::Pending<kestrion_core::session::BoxedContext<ecb_errors::StreamError>,
                       ecb_errors::OperationError>
aes_ecb_open(std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key,
             bool encrypt, bool pkcs7);

// `iv`: 16 bytes.
kestrion_core::Pending<kestrion_core::session::BoxedContext<cbc_errors::StreamError>,
                       cbc_errors::OperationError>
aes_cbc_open(std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key,
             kestrion_core::Bytes iv, bool encrypt, bool pkcs7);

}  // namespace provider_orvo::session::aes

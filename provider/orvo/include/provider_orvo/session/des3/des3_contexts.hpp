// Triple-DES in ECB and CBC mode with a key on the HSMs, as client-side multi-part contexts. The
// key's handle is resolved once at opening; each request goes to an HSM holding the key and, when
// the cluster allows key reuse, survives the HSM's demand that the key be mitigated first.
#pragma once

#include <kestrion_core/session/crypto.hpp>
#include <provider_orvo/session/session.hpp>

#include <cstddef>
#include <memory>

namespace provider_orvo::session::des3 {

// Whole blocks one request carries: 2034 blocks in CBC, whose request also holds the IV, and 2036
// in ECB.
inline constexpr std::size_t kCbcMaxChunk = 16272;
inline constexpr std::size_t kEcbMaxChunk = 16288;
// Sends of one request within one attempt while the HSM keeps demanding key mitigation.
inline constexpr unsigned kMitigationSends = 50;

namespace ecb_errors = kestrion_core::session::des3_ecb;
namespace cbc_errors = kestrion_core::session::des3_cbc;

kestrion_core::Pending<kestrion_core::session::BoxedContext<ecb_errors::StreamError>,
                       ecb_errors::OperationError>
des3_ecb_open(std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key,
              bool encrypt, bool pkcs7);

// `iv`: 8 bytes.
kestrion_core::Pending<kestrion_core::session::BoxedContext<cbc_errors::StreamError>,
                       cbc_errors::OperationError>
des3_cbc_open(std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key,
              kestrion_core::Bytes iv, bool encrypt, bool pkcs7);

}  // namespace provider_orvo::session::des3

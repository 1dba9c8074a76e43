// ML-DSA on the HSMs: one request per operation, the caller's chunks collected on the client
// first. `ExternalPure` streams the message itself, `ExternalMu` the externally computed mu.
#pragma once

#include <kestrion_core/session/crypto.hpp>
#include <orvo_marshaling/mldsa/sign_verify.hpp>
#include <provider_orvo/session/session.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace provider_orvo::session::mldsa {

using kestrion_core::Pending;
using kestrion_core::objects::KeyRef;
using kestrion_core::session::OptionalApproval;
using orvo_marshaling::mldsa::common::MlDsaSignInterface;
namespace wire_errors = kestrion_core::session::mldsa::sign_verify;

// Feature code the cluster's client data names.
inline constexpr std::uint8_t kFeatureAllowMldsa = 9;

// The most message bytes one request carries for the parameter set of a signature length
// (2420: ML-DSA-44, 3309: ML-DSA-65, 4627: ML-DSA-87); none for any other length.
std::optional<std::size_t> get_max_data_length_for_mldsa_signature_length(
    std::uint32_t signature_length);

Pending<kestrion_core::session::SignStreams<wire_errors::MlDsaSignStreamError>,
        wire_errors::MlDsaSignOperationError>
mldsa_sign(std::shared_ptr<RirazuSession> session, KeyRef key, MlDsaSignInterface interface,
           OptionalApproval approval);

Pending<kestrion_core::session::VerifyStreams<wire_errors::MlDsaVerifyStreamError>,
        wire_errors::MlDsaVerifyOperationError>
mldsa_verify(std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
             MlDsaSignInterface interface);

}  // namespace provider_orvo::session::mldsa

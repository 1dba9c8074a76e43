// EC point multiplication on the session: a peer's point times the private scalar of an EC key
// held on the HSMs, computed on an HSM that holds the key (the raw ECDH of a caller that applies
// its own key derivation), with the preconditions every EC derivation shares.
#pragma once

#include <provider_orvo/session/session.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_core/session/derive.hpp>
#include <openssl_sys_binding/private_key_info_encoding/ec_key_curve.hpp>

#include <memory>

namespace provider_orvo::session::key_management::derive {

using kestrion_core::session::ec_point_multiplication::EcPointMultiplicationError;
using openssl_sys_binding::private_key_info_encoding::ec::EcKeyCurve;

// The cluster's `ecdh_without_kdf` option: EC derivation without a key derivation function on
// the HSM is refused unless it is set.
std::expected<void, EcPointMultiplicationError> validate_ecdh_kdf_flag(
    const RirazuSessionInternal& session);

// The key's Derive right: refused without it.
boost::asio::awaitable<std::expected<void, EcPointMultiplicationError>> validate_key_for_derive(
    std::shared_ptr<kestrion_core::session::attribute::CreateGetAttributesBuilder> attributes,
    kestrion_core::objects::KeyRef key);
// The key's curve, from its EC parameters.
boost::asio::awaitable<std::expected<EcKeyCurve, EcPointMultiplicationError>> get_ec_curve(
    std::shared_ptr<kestrion_core::session::attribute::CreateGetAttributesBuilder> attributes,
    kestrion_core::objects::KeyRef key);

// The product as the HSM returns it, each coordinate in a field of the prime length rounded up
// to a multiple of 8, cut to the prime length.
std::expected<kestrion_core::objects::ec::EcPoint, EcPointMultiplicationError> fit_point_to_prime(
    kestrion_core::objects::ec::EcPoint point, EcKeyCurve curve);

// The HSM step: the peer point decoded on `curve`, one point multiplication on an HSM holding
// `key` (with the session's retries), the product fitted to the prime length.
boost::asio::awaitable<
    std::expected<kestrion_core::objects::ec::EcPoint, EcPointMultiplicationError>>
call_ec_point_multiplication(std::shared_ptr<RirazuSessionInternal> session,
                             kestrion_core::objects::KeyRef key, EcKeyCurve curve,
                             const kestrion_core::objects::ec::EcPublicKeyEncoded& peer);

// The session capability: the gate, the key's curve, the multiplication and the key's Derive
// right (whose refusal wins over the multiplication's outcome). `attributes` reads the key's
// attributes (the session itself). The result is x then y, each of the prime length.
kestrion_core::Pending<kestrion_core::Bytes, EcPointMultiplicationError> ec_point_multiply(
    std::shared_ptr<kestrion_core::session::attribute::CreateGetAttributesBuilder> attributes,
    std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key,
    kestrion_core::objects::ec::EcPublicKeyEncoded peer);

}  // namespace provider_orvo::session::key_management::derive

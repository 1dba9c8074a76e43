// Key derivation capabilities of a session.
#pragma once

#include <memory>
#include <variant>

#include "kestrion_core/session/attribute.hpp"
#include "kestrion_core/session/crypto.hpp"

namespace kestrion_core::objects::ec {

// The affine coordinates of an EC point, big-endian.
struct EcPoint {
    Bytes x;
    Bytes y;
};

// An EC public key: one encoded point (a DER OCTET STRING around a SEC1 point, or the SEC1 point
// itself), or its two coordinates.
struct EncodedPoint {
    Bytes point;
};
using EcPublicKeyEncoded = std::variant<EncodedPoint, EcPoint>;

}  // namespace kestrion_core::objects::ec

namespace kestrion_core::session {

using ec_point_multiplication::EcPointMultiplicationError;
using ecdh_key_derivation::builder::EcdhDeriveKeyError;
using sp800_108_key_derivation::Sp800_108DeriveKeyBuilderError;
using sp800_108_key_derivation::builder::Sp800_108DeriveKeyError;

namespace ecdh_key_derivation::builder {

struct EcdhParams {
    objects::ec::EcPublicKeyEncoded peer_public_key;
    Bytes shared_data;
    std::uint8_t kdf = 0;
    // Consumes the record: the public key is released and the shared data returned.
    Bytes shared_data_deref() && { return std::move(shared_data); }
};

class EcdhKeyDerivationBuilder : public virtual attribute::add_attribute::AddAttribute,
                                 public virtual add_sub_template::AddSubTemplate {
  public:
    // Consumes the builder (kept alive by the caller until completion).
    virtual Pending<objects::SharedKey, EcdhDeriveKeyError> ecdh_derive_key(KeyRef private_key,
                                                                            EcdhParams params) = 0;
};

}  // namespace ecdh_key_derivation::builder

namespace ecdh_key_derivation {
using EcdhBuilderResult =
    std::expected<std::unique_ptr<builder::EcdhKeyDerivationBuilder>, EcdhDeriveKeyError>;
class EcdhDeriveKeyBuilder {
  public:
    virtual ~EcdhDeriveKeyBuilder() = default;
    virtual EcdhBuilderResult ecdh_derive_aes_key_builder() = 0;
    virtual EcdhBuilderResult ecdh_derive_generic_secret_key_builder() = 0;
    virtual EcdhBuilderResult ecdh_derive_des3_key_builder() = 0;
};
}  // namespace ecdh_key_derivation

namespace sp800_108_key_derivation::prf_data {
// Caller data to which the HSM adds the counter, or fixed input data used as given.
struct CounterData {
    Bytes data;
};
struct FixedInputData {
    Bytes data;
};
using Sp800_108DataType = std::variant<CounterData, FixedInputData>;
// Where the counter goes and how wide it is.
struct CounterSettings {
    std::uint8_t counter_bits = 32;
    std::uint8_t position = 0;
};
}  // namespace sp800_108_key_derivation::prf_data

namespace sp800_108_key_derivation::builder {
class Sp800_108KeyDerivationBuilder : public virtual attribute::add_attribute::AddAttribute,
                                      public virtual add_sub_template::AddSubTemplate {
  public:
    // Consumes the builder (kept alive by the caller until completion).
    virtual Pending<objects::SharedKey, Sp800_108DeriveKeyError> sp800_108_derive_key(
        KeyRef base_key, std::uint8_t prf, prf_data::Sp800_108DataType input,
        prf_data::CounterSettings counter) = 0;
};
}  // namespace sp800_108_key_derivation::builder

namespace sp800_108_key_derivation {
using Sp800BuilderResult = std::expected<std::unique_ptr<builder::Sp800_108KeyDerivationBuilder>,
                                         Sp800_108DeriveKeyBuilderError>;
class Sp800_108DeriveKeyBuilder {
  public:
    virtual ~Sp800_108DeriveKeyBuilder() = default;
    virtual Sp800BuilderResult sp800_108_derive_aes_key_builder() = 0;
    virtual Sp800BuilderResult sp800_108_derive_generic_secret_key_builder() = 0;
    virtual Sp800BuilderResult sp800_108_derive_des3_key_builder() = 0;
};
}  // namespace sp800_108_key_derivation

namespace ec_point_multiplication {
class EcPointMultiplication {
  public:
    virtual ~EcPointMultiplication() = default;
    // The shared point, each coordinate padded to the curve's prime length.
    virtual Pending<Bytes, EcPointMultiplicationError> ec_point_multiply(
        KeyRef private_key, objects::ec::EcPublicKeyEncoded peer_public_key) = 0;
};
}  // namespace ec_point_multiplication

}  // namespace kestrion_core::session

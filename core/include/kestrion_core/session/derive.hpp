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

// Where the key derivation function runs: on the HSM (X9.63 with the digest), on the client
// (one hash of the shared secret), or not at all (the shared secret is the key).
struct EcdhKdf {
    enum class Kind : std::uint8_t { WithKdf = 0, DigestKdf = 1, WithoutKdf = 2 };
    Kind kind = Kind::WithKdf;
    digest::DigestMechanism digest = digest::DigestMechanism::DigestSha256;
    static EcdhKdf with_kdf(digest::DigestMechanism d) { return {Kind::WithKdf, d}; }
    static EcdhKdf digest_kdf(digest::DigestMechanism d) { return {Kind::DigestKdf, d}; }
    static EcdhKdf without_kdf() { return {Kind::WithoutKdf, {}}; }
};

struct EcdhParams {
    objects::ec::EcPublicKeyEncoded public_key;
    OptionalBytes shared_data;
    EcdhKdf kdf;
    // Consumes the record: the public key is released and the shared data returned.
    OptionalBytes shared_data_deref() && { return std::move(shared_data); }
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
// The HSM builds the fixed input from label, context and the derived length.
struct Sp800_108Data {
    Bytes label;
    Bytes context;
    std::size_t counter_width_bits = 32;
    std::size_t dkm_width_bits = 32;
    // 0 or 1; the HSM takes it as 1 or 2.
    std::uint8_t dkm_length_method = 0;
};
// The caller's complete fixed input.
struct Sp800_108FixedInputData {
    Bytes fixed_input_data;
    std::size_t counter_width_bits = 32;
    std::uint32_t fixed_input_option = 0;
};
using Sp800_108DataType = std::variant<Sp800_108Data, Sp800_108FixedInputData>;
// The pseudorandom function: HMAC with a digest, or AES-CMAC (fixed input data only).
struct KdfType {
    enum class Kind : std::uint8_t { Hmac, AesCmac };
    Kind kind = Kind::Hmac;
    digest::DigestMechanism digest = digest::DigestMechanism::DigestSha256;
    static KdfType hmac(digest::DigestMechanism d) { return {Kind::Hmac, d}; }
    static KdfType aes_cmac() { return {Kind::AesCmac, {}}; }
};
}  // namespace sp800_108_key_derivation::prf_data

namespace sp800_108_key_derivation::builder {
class Sp800_108KeyDerivationBuilder : public virtual attribute::add_attribute::AddAttribute,
                                      public virtual add_sub_template::AddSubTemplate {
  public:
    // Consumes the builder (kept alive by the caller until completion).
    virtual Pending<objects::SharedKey, Sp800_108DeriveKeyError> sp800_108_derive_key(
        KeyRef base_key, prf_data::KdfType prf, prf_data::Sp800_108DataType input) = 0;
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

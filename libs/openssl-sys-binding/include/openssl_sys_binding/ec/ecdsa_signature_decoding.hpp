// ECDSA signatures in their two forms: the HSM's raw r || s (each half the curve's prime length)
// and OpenSSL's DER ECDSA-Sig-Value, with r and s checked against the group order.
#pragma once

#include <openssl_sys_binding/ec_key_curve_id.hpp>

#include <kestrion_core/error_table.hpp>

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace openssl_sys_binding::ec::ecdsa_signature_decoding {

using ec_key_curve_id::CurveId;
using kestrion_core::Answer;
using kestrion_core::ErrorRow;

// Each caller converts it into its own stream error.
KESTRION_TABLE_ERROR(EcdsaDecodedSignatureCreationError, PrimeLengthOverflow,
                     InvalidSignatureLength, SignatureValidation) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PrimeLengthOverflow", "Overflow when multiplying prime length {} by 2", Answer::No,
         Answer::No},
        {"InvalidSignatureLength", "The length of signature is invalid. Reason: {}", Answer::No,
         Answer::No},
        {"SignatureValidation", "", Answer::Inner, Answer::Inner},
    };
};

KESTRION_TABLE_ERROR(EcdsaSignatureValidationError, EcKeyCurveToEcGroup, BigNumberInitialization,
                     BigNumberContextInitialization, GetOrderFromEcGroup, RToBigNumber,
                     SToBigNumber, RIsNotPositive, SIsNotPositive, InvalidRComparingToOrder,
                     InvalidSComparingToOrder) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"EcKeyCurveToEcGroup", "", Answer::Yes, Answer::No},
        {"BigNumberInitialization", "Failed to create new BigNumber. Error: {inner}.", Answer::Yes,
         Answer::Yes},
        {"BigNumberContextInitialization", "Failed to create new BigNumberContext. Error: {inner}.",
         Answer::Yes, Answer::Yes},
        {"GetOrderFromEcGroup", "Failed to get order from EC group. Error: {inner}.", Answer::Yes,
         Answer::No},
        {"RToBigNumber", "Failed to convert padded `r` to big number. Error: {inner}.", Answer::Yes,
         Answer::No},
        {"SToBigNumber", "Failed to convert padded `s` to big number. Error: {inner}.", Answer::No,
         Answer::No},
        {"RIsNotPositive", "`r` is invalid because it is not positive", Answer::No, Answer::No},
        {"SIsNotPositive", "`s` is invalid because it is not positive", Answer::No, Answer::No},
        {"InvalidRComparingToOrder", "`r` is invalid because it should be smaller than order",
         Answer::No, Answer::No},
        {"InvalidSComparingToOrder", "`s` is invalid because it should be smaller than order",
         Answer::No, Answer::No},
    };
};

KESTRION_TABLE_ERROR(EcdsaEncodedSignatureCreationError, RToBigNumber, SToBigNumber,
                     EcdsaSigCreation, DerEncoding) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"RToBigNumber", "Failed to convert padded `r` to big number. Error: {inner}.", Answer::Yes,
         Answer::No},
        {"SToBigNumber", "Failed to convert padded `s` to big number. Error: {inner}.", Answer::No,
         Answer::No},
        {"EcdsaSigCreation", "Failed to create a new EcdsaSig. Error: {inner}.", Answer::No,
         Answer::No},
        {"DerEncoding", "Failed to DER encode EcdsaSig structure. Error: {inner}.", Answer::No,
         Answer::No},
    };
};

class EcdsaDecodedSignature {
  public:
    EcdsaDecodedSignature(std::vector<std::uint8_t> r, std::vector<std::uint8_t> s)
        : r_(std::move(r)), s_(std::move(s)) {}

    // Exact DER (the whole input, canonical) is read as DER; anything else as raw r || s. Both
    // halves come out at the curve's prime length and must lie in 1 .. order - 1.
    static std::expected<EcdsaDecodedSignature, EcdsaDecodedSignatureCreationError>
    from_signature_and_curve_id(std::vector<std::uint8_t> signature, CurveId curve);

    // The raw step: an even length of at most twice the prime length; a shorter one is read as
    // two equal halves, each left-padded (not for Ed25519). The error is the reason text.
    static std::expected<EcdsaDecodedSignature, std::string>
    from_non_encoded_concatenated_signature_and_prime_length(CurveId curve,
                                                             std::vector<std::uint8_t> signature,
                                                             std::uint16_t prime_length);

    // DER ECDSA-Sig-Value with minimal integers.
    std::expected<std::vector<std::uint8_t>, EcdsaEncodedSignatureCreationError>
    into_der_encoded_signature() const;

    std::vector<std::uint8_t> r() const { return r_; }
    std::vector<std::uint8_t> s() const { return s_; }

  private:
    std::vector<std::uint8_t> r_;
    std::vector<std::uint8_t> s_;
};

// The DER ECDSA-Sig-Value of big-endian `r` and `s` with minimal integers, written into `out`:
// its length there, nothing when it does not fit. der_ecdsa_signature_size is that length.
std::size_t der_ecdsa_signature_size(std::span<const std::uint8_t> r,
                                     std::span<const std::uint8_t> s) noexcept;
std::optional<std::size_t> der_ecdsa_signature_into(std::span<const std::uint8_t> r,
                                                    std::span<const std::uint8_t> s,
                                                    std::span<std::uint8_t> out) noexcept;

// The value big-endian, left-padded with zero bytes to `prime_length`; the error is the reason.
std::expected<std::vector<std::uint8_t>, std::string> from_big_number_to_padded_signature(
    const BIGNUM* value, std::uint16_t prime_length);

}  // namespace openssl_sys_binding::ec::ecdsa_signature_decoding

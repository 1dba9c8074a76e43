// EC private keys from curve and scalar, checked and written as PKCS#8 PrivateKeyInfo.
#pragma once

#include <openssl_sys_binding/private_key_info_encoding/ec_key_curve.hpp>
#include <openssl_sys_binding/private_key_info_encoding/encode.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

// Forward declaration of the struct behind OpenSSL's legacy EC_KEY. It lets this header hold such
// a key by pointer without EcKeyPtr, which exists only where OPENSSL_SUPPRESS_DEPRECATED is
// defined.
struct ec_key_st;

namespace openssl_sys_binding::private_key_info_encoding::ec {

KESTRION_TABLE_ERROR(EcPrivateKeyInitError, BigNumConversion, EcCurveToEcGroup, EcPointCreation,
                     BigNumContextCreation, PrivateKeyCreation, PrivateKeyVerification,
                     PublicKeyPointCalculation) {
  public:
    using TableError::TableError;
    // Rows stand in the same order as the variant names given to the macro; keep both in step when
    // adding one.
    static constexpr ErrorRow table[] = {
        {"BigNumConversion", "Failed to convert private key component to BigNum: {inner}",
         Answer::Yes, Answer::No},
        {"EcCurveToEcGroup", "Failed to convert Ec Params to Ec Group. Reason: {inner}",
         Answer::Yes, Answer::No},
        {"EcPointCreation", "Failed to create Ec Point. Reason: {inner}", Answer::Yes, Answer::No},
        {"BigNumContextCreation", "Failed to create BigNum Context. Reason: {inner}", Answer::Yes,
         Answer::No},
        {"PrivateKeyCreation", "Failed to create Ec Private Key. Reason: {inner}", Answer::Yes,
         Answer::No},
        {"PrivateKeyVerification", "Private Key data verification failed. Reason: {inner}",
         Answer::Yes, Answer::No},
        {"PublicKeyPointCalculation", "Public Key data verification failed. Reason: {inner}",
         Answer::Yes, Answer::No},
    };
};

KESTRION_TABLE_ERROR(EcPrivateKeyEncodingError, PKeyInitialization, Encoding) {
  public:
    using TableError::TableError;
    // Encoding has no text of its own and takes both answers from the error it wraps, while
    // PKeyInitialization fixes them as Yes and No.
    static constexpr ErrorRow table[] = {
        {"PKeyInitialization", "Failed to initialize private object from EC key: {inner}",
         Answer::Yes, Answer::No},
        {"Encoding", "", Answer::Inner, Answer::Inner},
    };
};

// An EC key whose scalar and derived public point passed OpenSSL's key check.
class EcPrivateKey {
  public:
    // The constructor is private, so a key can first come into being only here. Ed25519 has no EC
    // group and therefore cannot yield one.
    static std::expected<EcPrivateKey, EcPrivateKeyInitError> new_key(
        EcKeyCurve curve, std::span<const std::uint8_t> scalar);
    // Callable only on an rvalue: a named key needs std::move and should be treated as spent
    // afterwards.
    std::expected<std::vector<std::uint8_t>, EcPrivateKeyEncodingError>
    into_private_key_info_der_encoding() &&;

    // Moving transfers sole ownership of the key; copying is impossible because the unique_ptr
    // member cannot be copied.
    EcPrivateKey(EcPrivateKey&&) noexcept;
    EcPrivateKey& operator=(EcPrivateKey&&) noexcept;
    ~EcPrivateKey();

  private:
    struct Deleter {
        // Only declared here, so that including this header does not require the deprecated EC_KEY
        // functions. unique_ptr never calls it for a null key.
        void operator()(ec_key_st* key) const noexcept;
    };
    explicit EcPrivateKey(std::unique_ptr<ec_key_st, Deleter> key);
    std::unique_ptr<ec_key_st, Deleter> key_;
};

}  // namespace openssl_sys_binding::private_key_info_encoding::ec

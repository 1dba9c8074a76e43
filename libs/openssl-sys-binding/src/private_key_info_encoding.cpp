// The key objects here are built from components through EC_KEY and RSA, deprecated in 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl_sys_binding/mem_bio.hpp>
#include <openssl_sys_binding/openssl_error.hpp>
#include <openssl_sys_binding/ossl_ptr.hpp>
#include <openssl_sys_binding/private_key_info_encoding/ec.hpp>
#include <openssl_sys_binding/private_key_info_encoding/encode.hpp>
#include <openssl_sys_binding/private_key_info_encoding/rsa.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>

namespace openssl_sys_binding::private_key_info_encoding {

namespace encode {
namespace {
constexpr std::string_view log_target = "openssl_sys_binding::private_key_info_encoding::encode";
}

// Writes the key as unencrypted PKCS#8 through a memory BIO. The pointer is only borrowed: the
// caller keeps ownership and must keep the key alive during the call. The EC and RSA paths below
// both end here.
std::expected<std::vector<std::uint8_t>, PrivateKeyInfoEncodingError>
from_pkey_ptr_to_private_key_info_der_encoding(const EVP_PKEY* pkey) {
    using E = PrivateKeyInfoEncodingError;
    if (pkey == nullptr) {
        return std::unexpected(E(E::Variant::NullPKeyPointer));
    }
    KLOG_TRACE("Creating memory bio for DER encoding of PKEY.");
    auto bio = mem_bio::MemBio::new_bio();
    if (!bio) {
        return std::unexpected(E(E::Variant::MemBioInit, std::move(bio.error())));
    }
    KLOG_TRACE("Starting DER encoding of PKEY.");
    // The cast is needed because the OpenSSL function takes a non-const pointer.
    if (i2d_PKCS8PrivateKeyInfo_bio(bio->get(), const_cast<EVP_PKEY*>(pkey)) <= 0) {
        return std::unexpected(E(E::Variant::DerEncoding, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Successfully created DER encoding. Reading result from BIO.");
    auto bytes = mem_bio::MemBio::get_buf(std::move(*bio));
    if (!bytes) {
        return std::unexpected(E(E::Variant::ReadBioError, std::move(bytes.error())));
    }
    return std::move(*bytes);
}
}  // namespace encode

namespace ec {
namespace {
constexpr std::string_view log_target = "openssl_sys_binding::private_key_info_encoding::ec";
}

void EcPrivateKey::Deleter::operator()(ec_key_st* key) const noexcept {
    // Drops one reference; the key itself is freed once the last holder, such as an EVP_PKEY, has
    // let go too.
    EC_KEY_free(key);
}
EcPrivateKey::EcPrivateKey(std::unique_ptr<ec_key_st, Deleter> key) : key_(std::move(key)) {}
EcPrivateKey::EcPrivateKey(EcPrivateKey&&) noexcept = default;
EcPrivateKey& EcPrivateKey::operator=(EcPrivateKey&&) noexcept = default;
EcPrivateKey::~EcPrivateKey() = default;

// Builds a complete EC key from the private scalar alone. The public point is computed from the
// scalar, both are placed in a key object, and the result is verified before it is returned, so an
// EcPrivateKey made here has passed OpenSSL's key check.
std::expected<EcPrivateKey, EcPrivateKeyInitError> EcPrivateKey::new_key(
    EcKeyCurve curve, std::span<const std::uint8_t> scalar) {
    using E = EcPrivateKeyInitError;
    // The scalar is read as a big-endian unsigned number. Its range is not tested here; a value
    // unsuitable for the curve, such as zero, is left to the check at the end.
    SecretBigNumPtr private_scalar(
        BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (!private_scalar) {
        return std::unexpected(E(E::Variant::BigNumConversion, OpenSslErrorStack::capture()));
    }
    auto group = curve.to_ec_group();
    if (!group) {
        return std::unexpected(E(E::Variant::EcCurveToEcGroup, std::move(group.error())));
    }
    // Named curve: the parameters are always the curve OID, never explicit curve parameters.
    EC_GROUP_set_asn1_flag(group->get(), OPENSSL_EC_NAMED_CURVE);
    BigNumCtxPtr context(BN_CTX_new());
    if (!context) {
        return std::unexpected(E(E::Variant::BigNumContextCreation, OpenSslErrorStack::capture()));
    }
    EcPointPtr public_point(EC_POINT_new(group->get()));
    if (!public_point) {
        return std::unexpected(E(E::Variant::EcPointCreation, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Created EC public key point from ec group.");
    // The function computes n * G + q * m. With q and m null, only the scalar times the curve's
    // generator remains, which is the public point.
    if (EC_POINT_mul(group->get(), public_point.get(), private_scalar.get(), nullptr, nullptr,
                     context.get()) <= 0) {
        return std::unexpected(
            E(E::Variant::PublicKeyPointCalculation, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Successfully derived public key point.");
    context.reset();
    std::unique_ptr<ec_key_st, Deleter> key(EC_KEY_new());
    // The group has to be set first, since the key rejects a scalar or point while it has none.
    // The setters copy their arguments, so the local pointers keep ownership and free their own
    // objects.
    if (!key || EC_KEY_set_group(key.get(), group->get()) <= 0 ||
        EC_KEY_set_private_key(key.get(), private_scalar.get()) <= 0 ||
        EC_KEY_set_public_key(key.get(), public_point.get()) <= 0) {
        return std::unexpected(E(E::Variant::PrivateKeyCreation, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Successfully create EC private key object from private key components.");
    // Confirms that the point lies on the curve, that the scalar is in range and that the two
    // belong together.
    if (EC_KEY_check_key(key.get()) <= 0) {
        return std::unexpected(E(E::Variant::PrivateKeyVerification, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Successfully verified the EC private key object.");
    return EcPrivateKey(std::move(key));
}

std::expected<std::vector<std::uint8_t>, EcPrivateKeyEncodingError>
EcPrivateKey::into_private_key_info_der_encoding() && {
    using E = EcPrivateKeyEncodingError;
    // The local takes over the key, so it is released at the end of this call whether or not the
    // encoding succeeds.
    EcPrivateKey consumed(std::move(*this));
    EvpPkeyPtr pkey(EVP_PKEY_new());
    // The set1 call adds a reference instead of taking ownership, so pkey and consumed each
    // release their own.
    if (!pkey || EVP_PKEY_set1_EC_KEY(pkey.get(), consumed.key_.get()) <= 0) {
        return std::unexpected(E(E::Variant::PKeyInitialization, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Initiated PKey object for DER encoding of private key.");
    auto der = encode::from_pkey_ptr_to_private_key_info_der_encoding(pkey.get());
    if (!der) {
        return std::unexpected(E(E::Variant::Encoding, std::move(der.error())));
    }
    KLOG_TRACE("Successfully encoded the private key components in DER encoding.");
    return std::move(*der);
}
}  // namespace ec

namespace rsa {
namespace {
constexpr std::string_view log_target = "openssl_sys_binding::private_key_info_encoding::rsa";
}

std::expected<SecretBigNumPtr, RsaPrivateKeyInfoEncodingError>
from_big_endian_unsigned_big_integer_to_big_num(BigEndianUnsignedBigInteger value) {
    auto bytes = value.bytes();
    // The bytes are read most significant first: 01 00 01 becomes 65537.
    SecretBigNumPtr number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!number) {
        return std::unexpected(RsaPrivateKeyInfoEncodingError(
            RsaPrivateKeyInfoEncodingError::Variant::BigNumConversion,
            OpenSslErrorStack::capture()));
    }
    return number;
}

// Assembles an RSA key from its eight components and encodes it as PKCS#8. The components are
// converted to big numbers, handed to the key in three groups, and the key is then wrapped in an
// EVP_PKEY for the shared encoder.
std::expected<std::vector<std::uint8_t>, RsaPrivateKeyInfoEncodingError>
from_rsa_private_key_components_to_private_key_info_der_encoding(
    BigEndianUnsignedBigInteger n, BigEndianUnsignedBigInteger e, BigEndianUnsignedBigInteger d,
    BigEndianUnsignedBigInteger p, BigEndianUnsignedBigInteger q, BigEndianUnsignedBigInteger dp,
    BigEndianUnsignedBigInteger dq, BigEndianUnsignedBigInteger qinv) {
    using E = RsaPrivateKeyInfoEncodingError;
    // The order matters, because the calls below pick components by index: 0 to 2 are n, e and d,
    // 3 and 4 are p and q, and 5 to 7 are dp, dq and qinv.
    std::array<BigEndianUnsignedBigInteger, 8> values{std::move(n),  std::move(e),   std::move(d),
                                                      std::move(p),  std::move(q),   std::move(dp),
                                                      std::move(dq), std::move(qinv)};
    std::array<SecretBigNumPtr, 8> numbers;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The first failed conversion ends the function, and the numbers already made are freed
        // with the array.
        auto number = from_big_endian_unsigned_big_integer_to_big_num(std::move(values[i]));
        if (!number) {
            return std::unexpected(std::move(number.error()));
        }
        numbers[i] = std::move(*number);
    }
    RsaPtr key(RSA_new());
    // The set0 calls take ownership only when they succeed. Until then the array must keep the
    // pointers, so that a failure frees them.
    if (!key ||
        RSA_set0_key(key.get(), numbers[0].get(), numbers[1].get(), numbers[2].get()) <= 0) {
        return std::unexpected(E(E::Variant::RsaPrivateKeyCreation, OpenSslErrorStack::capture()));
    }
    // Released only after success. Without this step the array and the key would both free the
    // same numbers; released any earlier, they would leak on failure.
    for (std::size_t i = 0; i < 3; ++i) {
        numbers[i].release();  // owned by the key now
    }
    // Same ownership rule for the factors: if this fails, the key frees n, e and d while the array
    // frees the remaining five.
    if (RSA_set0_factors(key.get(), numbers[3].get(), numbers[4].get()) <= 0) {
        return std::unexpected(E(E::Variant::RsaPrivateKeyCreation, OpenSslErrorStack::capture()));
    }
    numbers[3].release();
    numbers[4].release();
    // The CRT values are the last group. On failure only these three still belong to the array.
    if (RSA_set0_crt_params(key.get(), numbers[5].get(), numbers[6].get(), numbers[7].get()) <= 0) {
        return std::unexpected(E(E::Variant::RsaPrivateKeyCreation, OpenSslErrorStack::capture()));
    }
    numbers[5].release();
    numbers[6].release();
    numbers[7].release();
    KLOG_TRACE("Successfully created rsa private key object for der encoding.");
    EvpPkeyPtr pkey(EVP_PKEY_new());
    // This adds a reference to the RSA key, so key and pkey both release it when the function
    // ends.
    if (!pkey || EVP_PKEY_set1_RSA(pkey.get(), key.get()) <= 0) {
        return std::unexpected(E(E::Variant::PKeyInitialization, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Created PKey from rsa private key. Encoding it to DER.");
    auto der = encode::from_pkey_ptr_to_private_key_info_der_encoding(pkey.get());
    if (!der) {
        return std::unexpected(E(E::Variant::Encoding, std::move(der.error())));
    }
    KLOG_TRACE("Successfully encoded private key. Proceeding with import.");
    return std::move(*der);
}
}  // namespace rsa

}  // namespace openssl_sys_binding::private_key_info_encoding

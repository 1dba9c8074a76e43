#include "openssl_sys_binding/ec/ecdsa_signature_decoding.hpp"

#include <openssl_sys_binding/openssl_error.hpp>
#include <openssl_sys_binding/ossl_ptr.hpp>
#include <openssl_sys_binding/private_key_info_encoding/ec_key_curve.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <fmt/format.h>
#include <openssl/ec.h>

#include <algorithm>

namespace openssl_sys_binding::ec::ecdsa_signature_decoding {

namespace {
constexpr std::string_view log_target = "openssl_sys_binding::ec::ecdsa_signature_decoding";

using CreationError = EcdsaDecodedSignatureCreationError;
using ValidationError = EcdsaSignatureValidationError;

CreationError invalid_length(std::string reason) {
    return CreationError(CreationError::Variant::InvalidSignatureLength,
                         {kestrion_core::plain_field(std::move(reason))});
}

// The signature as DER only when it is the whole input and encoded the one canonical way: a
// lenient parse would let a raw signature that merely looks like DER, or a malleated encoding,
// pass as the signature it resembles.
EcdsaSigPtr parse_exact_der(const std::vector<std::uint8_t>& signature) {
    const unsigned char* cursor = signature.data();
    EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size())));
    if (!parsed || cursor != signature.data() + signature.size()) {
        return nullptr;
    }
    unsigned char* encoded = nullptr;
    const int length = i2d_ECDSA_SIG(parsed.get(), &encoded);
    const bool canonical = length > 0 && static_cast<std::size_t>(length) == signature.size() &&
                           std::equal(signature.begin(), signature.end(), encoded);
    OPENSSL_free(encoded);
    return canonical ? std::move(parsed) : nullptr;
}

std::expected<void, ValidationError> validate(CurveId curve, const std::vector<std::uint8_t>& r,
                                              const std::vector<std::uint8_t>& s) {
    using V = ValidationError::Variant;
    auto group = private_key_info_encoding::ec::EcKeyCurve(curve).to_ec_group();
    if (!group) {
        return std::unexpected(ValidationError(V::EcKeyCurveToEcGroup, std::move(group.error())));
    }
    BigNumPtr order(BN_new());
    if (!order) {
        return std::unexpected(
            ValidationError(V::BigNumberInitialization, OpenSslErrorStack::capture()));
    }
    BigNumCtxPtr context(BN_CTX_new());
    if (!context) {
        return std::unexpected(
            ValidationError(V::BigNumberContextInitialization, OpenSslErrorStack::capture()));
    }
    if (EC_GROUP_get_order(group->get(), order.get(), context.get()) <= 0) {
        return std::unexpected(
            ValidationError(V::GetOrderFromEcGroup, OpenSslErrorStack::capture()));
    }
    BigNumPtr zero(BN_new());
    if (!zero) {
        return std::unexpected(
            ValidationError(V::BigNumberInitialization, OpenSslErrorStack::capture()));
    }
    BN_zero(zero.get());
    BigNumPtr bn_r(BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr));
    if (!bn_r) {
        return std::unexpected(ValidationError(V::RToBigNumber, OpenSslErrorStack::capture()));
    }
    if (BN_cmp(bn_r.get(), zero.get()) <= 0) {
        return std::unexpected(ValidationError(V::RIsNotPositive));
    }
    if (BN_cmp(bn_r.get(), order.get()) >= 0) {
        return std::unexpected(ValidationError(V::InvalidRComparingToOrder));
    }
    BigNumPtr bn_s(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    if (!bn_s) {
        return std::unexpected(ValidationError(V::SToBigNumber, OpenSslErrorStack::capture()));
    }
    if (BN_cmp(bn_s.get(), zero.get()) <= 0) {
        return std::unexpected(ValidationError(V::SIsNotPositive));
    }
    if (BN_cmp(bn_s.get(), order.get()) >= 0) {
        return std::unexpected(ValidationError(V::InvalidSComparingToOrder));
    }
    return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> from_big_number_to_padded_signature(
    const BIGNUM* value, std::uint16_t prime_length) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, bytes.data());
    if (bytes.size() > prime_length) {
        return std::unexpected(
            fmt::format("The length of `r` or `s` {} is larger than the prime length {}",
                        bytes.size(), prime_length));
    }
    bytes.insert(bytes.begin(), prime_length - bytes.size(), 0);
    return bytes;
}

std::expected<EcdsaDecodedSignature, std::string>
EcdsaDecodedSignature::from_non_encoded_concatenated_signature_and_prime_length(
    CurveId curve, std::vector<std::uint8_t> signature, std::uint16_t prime_length) {
    const std::size_t length = signature.size();
    if (length % 2 != 0) {
        return std::unexpected(std::string("Signature length must be even"));
    }
    const std::size_t prime = prime_length;
    const std::size_t doubled = 2 * prime;
    if (length == doubled) {
        return EcdsaDecodedSignature(
            std::vector<std::uint8_t>(signature.begin(), signature.begin() + prime),
            std::vector<std::uint8_t>(signature.begin() + prime, signature.end()));
    }
    if (length > doubled) {
        return std::unexpected(
            fmt::format("The total signature length {} is larger than double of prime length {}",
                        length, doubled));
    }
    if (curve == CurveId::Ed25519) {
        return std::unexpected(
            fmt::format("The total signature length {} is smaller than double of prime length {}",
                        length, doubled));
    }
    const std::size_t half = length / 2;
    std::vector<std::uint8_t> r(prime - half, 0);
    r.insert(r.end(), signature.begin(), signature.begin() + half);
    std::vector<std::uint8_t> s(prime - half, 0);
    s.insert(s.end(), signature.begin() + half, signature.end());
    return EcdsaDecodedSignature(std::move(r), std::move(s));
}

std::expected<EcdsaDecodedSignature, EcdsaDecodedSignatureCreationError>
EcdsaDecodedSignature::from_signature_and_curve_id(std::vector<std::uint8_t> signature,
                                                   CurveId curve) {
    const std::uint16_t prime_length = curve.prime_length();
    std::vector<std::uint8_t> r;
    std::vector<std::uint8_t> s;
    if (EcdsaSigPtr parsed = parse_exact_der(signature)) {
        const BIGNUM* der_r = nullptr;
        const BIGNUM* der_s = nullptr;
        ECDSA_SIG_get0(parsed.get(), &der_r, &der_s);
        auto padded_r = from_big_number_to_padded_signature(der_r, prime_length);
        if (!padded_r) {
            KLOG_ERROR("Failed to convert `r` from big number to padded vector");
            return std::unexpected(invalid_length(std::move(padded_r.error())));
        }
        auto padded_s = from_big_number_to_padded_signature(der_s, prime_length);
        if (!padded_s) {
            KLOG_ERROR("Failed to convert `s` from big number to padded vector");
            return std::unexpected(invalid_length(std::move(padded_s.error())));
        }
        r = std::move(*padded_r);
        s = std::move(*padded_s);
    } else {
        discard_error_stack();
        auto raw = from_non_encoded_concatenated_signature_and_prime_length(
            curve, std::move(signature), prime_length);
        if (!raw) {
            return std::unexpected(invalid_length(std::move(raw.error())));
        }
        r = std::move(raw->r_);
        s = std::move(raw->s_);
    }
    if (auto valid = validate(curve, r, s); !valid) {
        return std::unexpected(
            CreationError(CreationError::Variant::SignatureValidation, std::move(valid.error())));
    }
    return EcdsaDecodedSignature(std::move(r), std::move(s));
}

namespace {
void append_der_length(std::vector<std::uint8_t>& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    }
}

// A DER INTEGER of a non-negative big-endian number: leading zero bytes dropped, one zero byte
// put back where the top bit is set (it would read as negative), zero as a single zero byte.
void append_der_integer(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& number) {
    auto first = std::find_if(number.begin(), number.end(), [](std::uint8_t b) { return b != 0; });
    const std::size_t digits = static_cast<std::size_t>(number.end() - first);
    const bool pad = digits == 0 || (*first & 0x80) != 0;
    out.push_back(0x02);
    append_der_length(out, digits + (pad ? 1 : 0));
    if (pad) out.push_back(0);
    out.insert(out.end(), first, number.end());
}

// The size of a DER length field and of a DER INTEGER (as append_der_integer writes it).
std::size_t der_length_size(std::size_t length) {
    return length < 0x80 ? 1 : length <= 0xFF ? 2 : 3;
}
std::size_t der_integer_size(const std::vector<std::uint8_t>& number) {
    auto first = std::find_if(number.begin(), number.end(), [](std::uint8_t b) { return b != 0; });
    const std::size_t digits = static_cast<std::size_t>(number.end() - first);
    const std::size_t content = digits + ((digits == 0 || (*first & 0x80) != 0) ? 1 : 0);
    return 1 + der_length_size(content) + content;
}
}  // namespace

// Encoded here rather than through ECDSA_SIG and two BIGNUMs: the same bytes as i2d_ECDSA_SIG
// without a dozen allocations on every signature, written once into a buffer of the final size.
std::expected<std::vector<std::uint8_t>, EcdsaEncodedSignatureCreationError>
EcdsaDecodedSignature::into_der_encoded_signature() const {
    const std::size_t integers = der_integer_size(r_) + der_integer_size(s_);
    std::vector<std::uint8_t> der;
    der.reserve(1 + der_length_size(integers) + integers);
    der.push_back(0x30);
    append_der_length(der, integers);
    append_der_integer(der, r_);
    append_der_integer(der, s_);
    return der;
}

}  // namespace openssl_sys_binding::ec::ecdsa_signature_decoding

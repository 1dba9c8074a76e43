/*
 * Converts ECDSA signatures between their DER form, their raw concatenated form and a pair of r
 * and s padded to the curve's prime length. Decoding first tries strict DER and otherwise splits
 * the bytes in half; both routes end in the same range check against the group order before an
 * object is returned. Encoding writes DER by hand, with the size function and the writer sharing
 * DerInteger and the length helpers so that their results agree.
 */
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
    // The parser advances this cursor past what it has read, so comparing it with the end of the
    // input reveals trailing bytes.
    const unsigned char* cursor = signature.data();
    EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(signature.size())));
    if (!parsed || cursor != signature.data() + signature.size()) {
        return nullptr;
    }
    unsigned char* encoded = nullptr;
    const int length = i2d_ECDSA_SIG(parsed.get(), &encoded);
    // The length comparison must come before std::equal, which would otherwise read beyond the
    // re-encoded buffer. It also covers a failed encoding, where the length is not positive.
    const bool canonical = length > 0 && static_cast<std::size_t>(length) == signature.size() &&
                           std::equal(signature.begin(), signature.end(), encoded);
    // i2d_ECDSA_SIG allocated this buffer because it was given a null pointer, so it has to be
    // released here on both outcomes.
    OPENSSL_free(encoded);
    return canonical ? std::move(parsed) : nullptr;
}

// Requires r and s each to lie between 1 and the group order minus 1. The first violated condition
// decides the error: r is tested completely before s, and zero before the upper bound.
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
    // Numbers read from bytes are never negative, so in practice this catches zero.
    if (BN_cmp(bn_r.get(), zero.get()) <= 0) {
        return std::unexpected(ValidationError(V::RIsNotPositive));
    }
    // The order itself is already out of range, hence the comparison includes equality.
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

// Writes a big number as big-endian bytes with zeros in front up to the prime length. A value of
// 30 bytes with a prime length of 32 gets two zeros; the number zero has no bytes of its own and
// becomes all zeros.
std::expected<std::vector<std::uint8_t>, std::string> from_big_number_to_padded_signature(
    const BIGNUM* value, std::uint16_t prime_length) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, bytes.data());
    // Must come before the padding, where the unsigned subtraction would wrap around for a longer
    // value.
    if (bytes.size() > prime_length) {
        return std::unexpected(
            fmt::format("The length of `r` or `s` {} is larger than the prime length {}",
                        bytes.size(), prime_length));
    }
    bytes.insert(bytes.begin(), prime_length - bytes.size(), 0);
    return bytes;
}

// Splits a raw signature into equal halves, r first. It checks lengths only and leaves the range
// of the values to the caller; an empty signature on a curve other than Ed25519 therefore produces
// two all-zero halves.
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
    // Short signatures are padded on the other curves, but for Ed25519 both halves must have their
    // full length.
    if (curve == CurveId::Ed25519) {
        return std::unexpected(
            fmt::format("The total signature length {} is smaller than double of prime length {}",
                        length, doubled));
    }
    // Both values are assumed to have been shortened equally. With a prime length of 32, a 60-byte
    // signature gives halves of 30 bytes, each with two zeros in front. As the length is below
    // twice the prime length here, the subtraction cannot go below zero.
    const std::size_t half = length / 2;
    std::vector<std::uint8_t> r(prime - half, 0);
    r.insert(r.end(), signature.begin(), signature.begin() + half);
    std::vector<std::uint8_t> s(prime - half, 0);
    s.insert(s.end(), signature.begin() + half, signature.end());
    return EcdsaDecodedSignature(std::move(r), std::move(s));
}

// Detects the format, normalises r and s to the prime length and validates them. Input that is not
// exact DER is not rejected at once but read as a raw signature, so a damaged DER signature
// usually fails on its length or its values.
std::expected<EcdsaDecodedSignature, EcdsaDecodedSignatureCreationError>
EcdsaDecodedSignature::from_signature_and_curve_id(std::vector<std::uint8_t> signature,
                                                   CurveId curve) {
    const std::uint16_t prime_length = curve.prime_length();
    std::vector<std::uint8_t> r;
    std::vector<std::uint8_t> s;
    if (EcdsaSigPtr parsed = parse_exact_der(signature)) {
        const BIGNUM* der_r = nullptr;
        const BIGNUM* der_s = nullptr;
        // The two pointers are borrowed from the parsed signature and are valid only while it
        // lives, which is until the end of this if statement.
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
        // The failed DER attempt may have left entries in OpenSSL's error stack; without this, a
        // later capture could report them as the cause of an unrelated failure.
        discard_error_stack();
        auto raw = from_non_encoded_concatenated_signature_and_prime_length(
            curve, std::move(signature), prime_length);
        if (!raw) {
            return std::unexpected(invalid_length(std::move(raw.error())));
        }
        r = std::move(raw->r_);
        s = std::move(raw->s_);
    }
    // Common to both formats, so no object leaves this function with r or s equal to zero or
    // beyond the order.
    if (auto valid = validate(curve, r, s); !valid) {
        return std::unexpected(
            CreationError(CreationError::Variant::SignatureValidation, std::move(valid.error())));
    }
    return EcdsaDecodedSignature(std::move(r), std::move(s));
}

namespace {
// The size of a DER length field.
std::size_t der_length_size(std::size_t length) noexcept {
    // Below 128 the length is its own single byte; up to 255 a marker byte precedes it, and above
    // that a marker and two bytes. Lengths must not exceed 65535.
    return length < 0x80 ? 1 : length <= 0xFF ? 2 : 3;
}
// Writes the length and returns the position after it. The branches have to match der_length_size,
// since buffers are sized with that function. Length 200 becomes 81 C8 and 300 becomes 82 01 2C.
std::uint8_t* put_der_length(std::uint8_t* at, std::size_t length) noexcept {
    if (length >= 0x80) {
        if (length <= 0xFF) {
            *at++ = 0x81;
        } else {
            *at++ = 0x82;
            *at++ = static_cast<std::uint8_t>(length >> 8);
        }
    }
    *at++ = static_cast<std::uint8_t>(length);
    return at;
}

// A DER INTEGER of a non-negative big-endian number: leading zero bytes dropped, one zero byte
// put back where the top bit is set (it would read as negative), zero as a single zero byte.
struct DerInteger {
    // A view into the caller's number, so the bytes must outlive this object.
    std::span<const std::uint8_t> digits;
    bool pad = false;
    explicit DerInteger(std::span<const std::uint8_t> number) noexcept {
        std::size_t first = 0;
        while (first < number.size() && number[first] == 0) ++first;
        digits = number.subspan(first);
        // Empty digits mean the number was zero; the pad byte then forms the whole content, giving
        // 02 01 00.
        pad = digits.empty() || (digits[0] & 0x80) != 0;
    }
    std::size_t content() const noexcept { return digits.size() + (pad ? 1 : 0); }
    // Tag, length field and content. A 32-byte number with its top bit set has 33 content bytes
    // and takes 35 in all.
    std::size_t size() const noexcept { return 1 + der_length_size(content()) + content(); }
    std::uint8_t* put(std::uint8_t* at) const noexcept {
        *at++ = 0x02;
        at = put_der_length(at, content());
        if (pad) *at++ = 0;
        return std::copy(digits.begin(), digits.end(), at);
    }
};
}  // namespace

// Gives the exact size that der_ecdsa_signature_into will write. Two 35-byte integers make 70,
// plus two header bytes for 72; for Secp521r1 the integers can reach 136, which needs a longer
// length field and gives 139.
std::size_t der_ecdsa_signature_size(std::span<const std::uint8_t> r,
                                     std::span<const std::uint8_t> s) noexcept {
    const std::size_t integers = DerInteger(r).size() + DerInteger(s).size();
    return 1 + der_length_size(integers) + integers;
}

// Encoded here rather than through ECDSA_SIG and two BIGNUMs: the same bytes as i2d_ECDSA_SIG
// without a dozen allocations on every signature.
std::optional<std::size_t> der_ecdsa_signature_into(std::span<const std::uint8_t> r,
                                                    std::span<const std::uint8_t> s,
                                                    std::span<std::uint8_t> out) noexcept {
    const DerInteger first(r);
    const DerInteger second(s);
    const std::size_t integers = first.size() + second.size();
    const std::size_t total = 1 + der_length_size(integers) + integers;
    // Checked before the first write, so a buffer that is too small stays untouched. A larger one
    // is fine: the return value tells how much of it was used.
    if (total > out.size()) return std::nullopt;
    std::uint8_t* at = out.data();
    *at++ = 0x30;
    at = put_der_length(at, integers);
    at = first.put(at);
    // The end position is not needed, as the total was computed beforehand.
    second.put(at);
    return total;
}

// Written once into a buffer of the final size.
std::expected<std::vector<std::uint8_t>, EcdsaEncodedSignatureCreationError>
EcdsaDecodedSignature::into_der_encoded_signature() const {
    // Sized from the same r and s that are encoded next, so the writer's "too small" result cannot
    // occur and its return value can be ignored.
    std::vector<std::uint8_t> der(der_ecdsa_signature_size(r_, s_));
    (void)der_ecdsa_signature_into(r_, s_, der);
    return der;
}

}  // namespace openssl_sys_binding::ec::ecdsa_signature_decoding

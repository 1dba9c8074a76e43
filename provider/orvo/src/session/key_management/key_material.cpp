/*
 * Checks key components with OpenSSL arithmetic and turns those that pass into bytes ready for
 * import: a DER PrivateKeyInfo, a modulus joined to its exponent, or a plain public point.
 * Components become big numbers, are tested against each other or against their curve, and for
 * private RSA and EC keys are built into an EVP_PKEY that is then encoded. A refused value comes
 * back as an error naming the attribute kinds at fault, while a failed OpenSSL step on good input
 * mostly becomes an internal error. The public functions keep no state between calls and need no
 * order among themselves; they share only the library context from utils.
 */
#include "key_material.hpp"

#include <provider_orvo/session/utils.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

namespace provider_orvo::session::key_management::key_creation::key_material {

namespace {

constexpr std::string_view log_target =
    "kestrion_provider::orvo::session::key_management::import::extract_key_data";

using kestrion_core::CommonAttributeError;
using kestrion_core::CommonProviderError;
using kestrion_core::ErrorAttribute;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::attributes::Kind;
using AV = CommonAttributeError::Variant;

// Deleters for the OpenSSL handles below, so that an early return frees whatever was already made.
// This one wipes the number before freeing it, which lets the single alias Bn hold public and
// secret values alike.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct EncoderFree {
    void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
struct ObjFree {
    void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
struct OctetFree {
    void operator()(ASN1_OCTET_STRING* o) const { ASN1_OCTET_STRING_free(o); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds an attribute that names a kind but holds an empty value, so the error says which
// attribute was refused without carrying the key bytes themselves. The value type must suit the
// kind, hence the big integer branch; the rest get empty bytes.
Attribute empty_of(Kind kind) {
    switch (kestrion_core::objects::attributes::kind_info(kind).value_type) {
        case kestrion_core::objects::attributes::ValueType::BigInteger:
            return Attribute(kind, BigEndianUnsignedBigInteger());
        default:
            return Attribute(kind, kestrion_core::Bytes());
    }
}

KeyImportError invalid_value(Kind kind) {
    return KeyImportError(CommonAttributeError::with_attribute(AV::InvalidAttributeValue,
                                                               ErrorAttribute(empty_of(kind))));
}

// For values that may each be well formed but do not fit together: the error lists the kinds
// involved, since the check cannot tell which one is wrong.
KeyImportError invalid_value_set(std::vector<Kind> kinds) {
    std::vector<kestrion_core::objects::AttributeKind> out;
    for (Kind kind : kinds)
        out.push_back(kestrion_core::objects::attributes::to_attribute_kind(kind));
    return KeyImportError(CommonAttributeError::with_kinds(AV::InvalidAttributeValueSet, out));
}

// For failures that no single attribute explains, such as a failed allocation. The text fills the
// placeholder of the Crypto message, so "RSA" gives "The RSA key material could not be prepared
// for import."
KeyImportError internal(std::string_view what) {
    return KeyImportError(CommonProviderError::internal_error(KeyMaterialError(
        KeyMaterialError::Variant::Crypto, {kestrion_core::plain_field(std::string(what))})));
}

// Reads a big-endian value into ordinary memory, so it is used here for the modulus and public
// exponent only; secret numbers go through secure_bn. The result is null when OpenSSL cannot
// allocate, which callers test before use.
Bn bn(const BigEndianUnsignedBigInteger& value) {
    return Bn(BN_bin2bn(value.bytes().data(), static_cast<int>(value.bytes().size()), nullptr));
}
// Allocates the number from OpenSSL's secure heap first and then reads into it, because BN_bin2bn
// with a null target would create an ordinary one. Empty input gives zero, not null, so callers
// must refuse zero themselves where it is not allowed.
Bn secure_bn(std::span<const std::uint8_t> bytes) {
    BIGNUM* out = BN_secure_new();
    if (out && !BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), out)) {
        BN_clear_free(out);
        return nullptr;
    }
    return Bn(out);
}

// The DER PrivateKeyInfo of `key` in secret memory; OpenSSL's own copy is wiped.
std::expected<SecretVec, KeyImportError> private_key_info(EVP_PKEY* key) {
    std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr));
    // Must start as null: that is what makes OSSL_ENCODER_to_data allocate the buffer and hand
    // over its ownership.
    unsigned char* data = nullptr;
    std::size_t length = 0;
    if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &data, &length) != 1 || data == nullptr)
        return std::unexpected(KeyImportError(CommonAttributeError(AV::InvalidTemplate)));
    // Reserves the full length up front so that appending the secret does not have to grow the
    // buffer.
    SecretVec out = SecretVec::with_capacity(length);
    out.extend_from_slice(std::span<const std::uint8_t>(data, length));
    // Has to follow the copy, since `data` is still read there. A plain free would leave the
    // encoded private key in released memory.
    OPENSSL_clear_free(data, length);
    return out;
}

// Turns the collected parameters into a key of the named type, or null if a step fails, leaving
// the caller to choose the error. The builder keeps pointers to the pushed secret numbers until
// OSSL_PARAM_BLD_to_param runs here, so those numbers must still be alive when this is called.
Pkey from_params(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(utils::library_context(), type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
        return nullptr;
    return Pkey(key);
}

// e and d invert each other modulo n when m^(e*d) = m for a few m (2, 3 and a random one).
bool exponents_match(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d) {
    // Example with n = 33, e = 3, d = 7: for m = 2, 2^3 = 8 and 8^7 mod 33 = 2, so the round
    // passes. With d = 5 the result is 8^5 mod 33 = 32, and the pair is refused.
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new_ex(utils::library_context()));
    Bn m(BN_new()), c(BN_new()), back(BN_new());
    // A modulus of 0 allows no reduction, and modulo 1 every number is 0, so any pair of exponents
    // would seem to match.
    if (!ctx || !m || !c || !back || BN_is_zero(n) || BN_is_one(n)) return false;
    for (int round = 0; round < 3; ++round) {
        if (round < 2) {
            // Rounds 0 and 1 use the fixed values 2 and 3; the last round draws a number below n.
            BN_set_word(m.get(), round + 2);
        } else if (BN_priv_rand_range_ex(m.get(), n, 0, ctx.get()) != 1) {
            return false;
        }
        // The public exponent may use the ordinary routine, but d is secret and goes through the
        // constant-time one. That routine needs an odd modulus, so an even n fails here and counts
        // as no match.
        if (BN_mod_exp(c.get(), m.get(), e, n, ctx.get()) != 1 ||
            BN_mod_exp_mont_consttime(back.get(), c.get(), d, n, ctx.get(), nullptr) != 1)
            return false;
        // The result lies below n while m may not: with n = 3 and m = 3 the round trip gives 0,
        // which equals m only after m is reduced too.
        Bn reduced(BN_new());
        if (!reduced || BN_nnmod(reduced.get(), m.get(), n, ctx.get()) != 1 ||
            BN_cmp(back.get(), reduced.get()) != 0)
            return false;
    }
    return true;
}

// Gives the OpenSSL number of the curve whose DER object identifier is in `ec_params`. Anything
// else, such as explicit curve parameters or an identifier OpenSSL does not know, gives NID_undef.
int curve_nid(std::span<const std::uint8_t> ec_params) {
    const unsigned char* p = ec_params.data();
    std::unique_ptr<ASN1_OBJECT, ObjFree> object(
        d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(ec_params.size())));
    // The decoder moves `p` past what it read, so this comparison refuses bytes left over after
    // the identifier.
    if (!object || p != ec_params.data() + ec_params.size()) return NID_undef;
    return OBJ_obj2nid(object.get());
}

using Group = std::unique_ptr<EC_GROUP, GroupFree>;
// Null when the number belongs to no curve that OpenSSL can build, for instance an object
// identifier that names something other than a curve. Callers must test for it.
Group group_of(int nid) {
    return Group(EC_GROUP_new_by_curve_name_ex(utils::library_context(), nullptr, nid));
}

}  // namespace

// Compares the bytes directly instead of decoding them, so it cannot fail and an empty span is
// simply false.
bool is_ed25519_curve(std::span<const std::uint8_t> ec_params) noexcept {
    static constexpr std::array<std::uint8_t, 5> ed25519 = {0x06, 0x03, 0x2B, 0x65, 0x70};
    return std::ranges::equal(ec_params, ed25519);
}

std::expected<void, KeyImportError> check_symmetric_length(SymmetricKind kind, std::size_t length) {
    // Stays false for a kind that no case covers, so an unknown kind is refused at any length.
    bool ok = false;
    switch (kind) {
        case SymmetricKind::Aes:
            ok = length == 16 || length == 24 || length == 32;
            break;
        case SymmetricKind::Des3:
            ok = length == 24;
            break;
        case SymmetricKind::GenericSecret:
            ok = length >= 1 && length <= 800;
            break;
    }
    if (ok) return {};
    KLOG_ERROR("Key value of {} bytes is not a valid length for this key type.", length);
    return std::unexpected(invalid_value(Kind::Value));
}

// Needs p, q, dp, dq and qinv to be present, as they are read without a test. The checks run from
// the simplest to the fullest: the product of the primes, the exponents, then the CRT values
// together with OpenSSL's own pairwise check. Each stage reports just the attributes it compared.
std::expected<SecretVec, KeyImportError> rsa_private_key_info(const RsaComponents& key) {
    Bn n = bn(key.n), e = bn(key.e), d = secure_bn(key.d.bytes());
    Bn p = secure_bn(key.p->bytes()), q = secure_bn(key.q->bytes());
    Bn dp = secure_bn(key.dp->bytes()), dq = secure_bn(key.dq->bytes());
    Bn qinv = secure_bn(key.qinv->bytes());
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new_ex(utils::library_context()));
    // The product and the later p - 1 and q - 1 are as secret as the primes, or come close to it,
    // so they live on the secure heap too.
    Bn product(BN_secure_new());
    if (!n || !e || !d || !p || !q || !dp || !dq || !qinv || !ctx || !product)
        return std::unexpected(internal("RSA"));
    if (BN_mul(product.get(), p.get(), q.get(), ctx.get()) != 1 ||
        BN_cmp(product.get(), n.get()) != 0) {
        KLOG_ERROR("The prime factors of the RSA key do not multiply to its modulus.");
        return std::unexpected(invalid_value_set({Kind::Modulus, Kind::Prime1, Kind::Prime2}));
    }
    if (!exponents_match(n.get(), e.get(), d.get())) {
        KLOG_ERROR("The public and private exponents of the RSA key do not belong together.");
        return std::unexpected(
            invalid_value_set({Kind::Modulus, Kind::PublicExponent, Kind::PrivateExponent}));
    }
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    bool ok = bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) == 1;
    Pkey pkey = ok ? from_params("RSA", bld.get(), EVP_PKEY_KEYPAIR) : nullptr;
    if (!pkey) return std::unexpected(internal("RSA"));
    // The CRT values must match the primes as well (a wrong one gives wrong signatures):
    // dP = d mod (p - 1), dQ = d mod (q - 1), qInv * q = 1 mod p.
    Bn p1(BN_secure_new()), q1(BN_secure_new()), r(BN_secure_new());
    // Example with p = 11, q = 3, d = 7: dP = 7 mod 10 = 7, dQ = 7 mod 2 = 1, and qInv = 4 because
    // 4 * 3 = 12 = 1 mod 11. The comparisons are exact, so dP = 17 is refused although it equals 7
    // modulo 10.
    const bool crt_ok =
        p1 && q1 && r && BN_sub(p1.get(), p.get(), BN_value_one()) == 1 &&
        BN_sub(q1.get(), q.get(), BN_value_one()) == 1 &&
        BN_mod(r.get(), d.get(), p1.get(), ctx.get()) == 1 && BN_cmp(r.get(), dp.get()) == 0 &&
        BN_mod(r.get(), d.get(), q1.get(), ctx.get()) == 1 && BN_cmp(r.get(), dq.get()) == 0 &&
        BN_mod_mul(r.get(), qinv.get(), q.get(), p.get(), ctx.get()) == 1 && BN_is_one(r.get());
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(
        EVP_PKEY_CTX_new_from_pkey(utils::library_context(), pkey.get(), nullptr));
    if (!crt_ok || !check || EVP_PKEY_pairwise_check(check.get()) != 1) {
        KLOG_ERROR("The CRT components of the RSA key do not belong to its primes.");
        return std::unexpected(invalid_value_set(
            {Kind::Prime1, Kind::Prime2, Kind::Exponent1, Kind::Exponent2, Kind::Coefficient}));
    }
    return private_key_info(pkey.get());
}

// Reads only n, e and d, so it also serves keys that come without primes. The output has no length
// fields: its first half is the modulus and its second half the exponent.
std::expected<SecretVec, KeyImportError> rsa_modulus_and_exponent(const RsaComponents& key) {
    const std::size_t length = key.n.bytes().size();
    // Must come before the padding below. With a 256-byte modulus and a 260-byte exponent the
    // resize would go to 252 bytes and cut off the end of the modulus.
    if (key.d.bytes().size() > length) {
        KLOG_ERROR("Private exponent length exceeds modulus length");
        return std::unexpected(invalid_value_set({Kind::Modulus, Kind::PrivateExponent}));
    }
    Bn n = bn(key.n), e = bn(key.e), d = secure_bn(key.d.bytes());
    if (!n || !e || !d) return std::unexpected(internal("RSA"));
    if (!exponents_match(n.get(), e.get(), d.get())) {
        KLOG_ERROR("The public and private exponents of the RSA key do not belong together.");
        return std::unexpected(
            invalid_value_set({Kind::Modulus, Kind::PublicExponent, Kind::PrivateExponent}));
    }
    SecretVec out = SecretVec::with_capacity(2 * length);
    out.extend_from_slice(key.n.bytes());
    // Widens the buffer so that d ends exactly at twice the modulus length. For a 256-byte modulus
    // and a 255-byte d it grows from 256 to 257 bytes, and appending d brings it to 512.
    out.resize(2 * length - key.d.bytes().size());
    out.extend_from_slice(key.d.bytes());
    return out;
}

std::expected<SecretVec, KeyImportError> ec_private_key_info(
    std::span<const std::uint8_t> ec_params, std::span<const std::uint8_t> value) {
    const int nid = curve_nid(ec_params);
    if (nid == NID_undef) {
        KLOG_ERROR("EcParams names no curve this system knows.");
        return std::unexpected(invalid_value(Kind::EcParams));
    }
    // Ed25519 is handled before the group lookup because OpenSSL does not offer it as an EC_GROUP;
    // its keys go through the raw key functions instead.
    if (nid == NID_ED25519) {
        if (value.empty())
            return std::unexpected(KeyImportError(CommonProviderError::internal_error(
                KeyMaterialError(KeyMaterialError::Variant::Empty))));
        if (value.size() != 32) {
            KLOG_TRACE("Private key already DER encoded");
            SecretVec out = SecretVec::with_capacity(value.size());
            out.extend_from_slice(value);
            return out;
        }
        Pkey key(EVP_PKEY_new_raw_private_key_ex(utils::library_context(), "ED25519", nullptr,
                                                 value.data(), value.size()));
        if (!key) return std::unexpected(internal("Ed25519"));
        return private_key_info(key.get());
    }
    Group group = group_of(nid);
    if (!group) {
        KLOG_ERROR("EcParams names no curve this system knows.");
        return std::unexpected(invalid_value(Kind::EcParams));
    }
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    // Length of the order in bytes, the upper limit for the private value. With a 32-byte order, a
    // 33-byte value is refused even if its first byte is zero and the number itself would fit;
    // shorter values are accepted.
    const auto order_bytes = static_cast<std::size_t>(BN_num_bytes(order));
    Bn scalar = secure_bn(value);
    if (!scalar) return std::unexpected(internal("EC"));
    // A private value is a number from 1 to the order less one, at most as long as the order.
    if (value.empty() || value.size() > order_bytes || BN_is_zero(scalar.get()) ||
        BN_cmp(scalar.get(), order) >= 0) {
        KLOG_ERROR("The EC private value is not a valid private key on its curve.");
        return std::unexpected(invalid_value(Kind::Value));
    }
    // The caller supplies just the private number, so the public half is computed as that number
    // times the curve's generator. The context is a secure one because its temporaries depend on
    // the secret.
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new_ex(utils::library_context()));
    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
    if (!ctx || !point ||
        EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, ctx.get()) != 1)
        return std::unexpected(internal("EC"));
    // The first call, with a null buffer, only returns the size needed, and the second writes the
    // point. A failed size query returns 0 and shows up as an empty vector.
    std::vector<std::uint8_t> public_point(EC_POINT_point2oct(
        group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get()));
    if (public_point.empty() ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                           public_point.data(), public_point.size(), ctx.get()) == 0)
        return std::unexpected(internal("EC"));
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    const bool ok =
        bld &&
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid),
                                        0) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, public_point.data(),
                                         public_point.size()) == 1;
    Pkey key = ok ? from_params("EC", bld.get(), EVP_PKEY_KEYPAIR) : nullptr;
    if (!key) return std::unexpected(internal("EC"));
    return private_key_info(key.get());
}

// Accepts several encodings but returns one form per curve type, so equal keys give equal bytes
// whichever way they came in. The empty point is refused first, before the curve is looked at.
std::expected<Bytes, KeyImportError> ec_public_point(std::span<const std::uint8_t> ec_params,
                                                     std::span<const std::uint8_t> point) {
    if (point.empty()) {
        KLOG_ERROR("The EC point is empty.");
        return std::unexpected(invalid_value(Kind::EcPoint));
    }
    const int nid = curve_nid(ec_params);
    if (nid == NID_undef) {
        KLOG_ERROR("EcParams names no curve this system knows.");
        return std::unexpected(invalid_value(Kind::EcParams));
    }
    if (nid == NID_ED25519) {
        // 32 bytes are taken as the raw key and returned as they are; any other length has to be a
        // DER public key.
        if (point.size() == 32) return Bytes(point.begin(), point.end());
        const unsigned char* p = point.data();
        Pkey key(d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(point.size()),
                               utils::library_context(), nullptr));
        std::array<std::uint8_t, 32> raw{};
        // Goes in as the size of the buffer and comes back as the number of bytes written, which
        // is why it is compared with 32 afterwards.
        std::size_t length = raw.size();
        // The input must be used up to its last byte and the key must be Ed25519: a well-formed
        // DER key of another type also decodes, but does not belong to this curve.
        if (!key || p != point.data() + point.size() || !EVP_PKEY_is_a(key.get(), "ED25519") ||
            EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 || length != 32) {
            KLOG_ERROR("The Ed25519 public key is neither 32 raw bytes nor a DER public key.");
            return std::unexpected(invalid_value(Kind::EcPoint));
        }
        return Bytes(raw.begin(), raw.end());
    }
    Group group = group_of(nid);
    // An ordinary context is enough here, as the public point involves no secret.
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new_ex(utils::library_context()));
    if (!group || !ctx) {
        KLOG_ERROR("EcParams names no curve this system knows.");
        return std::unexpected(invalid_value(Kind::EcParams));
    }
    // A point on the curve, at infinity refused; nothing when the bytes are none.
    const auto decode = [&](std::span<const std::uint8_t> bytes) -> std::optional<Bytes> {
        std::unique_ptr<EC_POINT, PointFree> decoded(EC_POINT_new(group.get()));
        if (!decoded || bytes.empty() ||
            EC_POINT_oct2point(group.get(), decoded.get(), bytes.data(), bytes.size(), ctx.get()) !=
                1 ||
            EC_POINT_is_at_infinity(group.get(), decoded.get()) ||
            EC_POINT_is_on_curve(group.get(), decoded.get(), ctx.get()) != 1)
            return std::nullopt;
        // Written out afresh instead of returning the input, which turns a compressed point into
        // the uncompressed form.
        Bytes out(EC_POINT_point2oct(group.get(), decoded.get(), POINT_CONVERSION_UNCOMPRESSED,
                                     nullptr, 0, ctx.get()));
        if (out.empty() ||
            EC_POINT_point2oct(group.get(), decoded.get(), POINT_CONVERSION_UNCOMPRESSED,
                               out.data(), out.size(), ctx.get()) == 0)
            return std::nullopt;
        return out;
    };
    // Inside a DER OCTET STRING first; a raw point can look like one, so its content must be a
    // point as well.
    const unsigned char* p = point.data();
    std::unique_ptr<ASN1_OCTET_STRING, OctetFree> octets(
        d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(point.size())));
    // Only an OCTET STRING that fills the whole input counts as a wrapper; with bytes left over,
    // the input is tried as a raw point only.
    if (octets && p == point.data() + point.size()) {
        if (auto decoded = decode(std::span<const std::uint8_t>(
                ASN1_STRING_get0_data(octets.get()),
                static_cast<std::size_t>(ASN1_STRING_length(octets.get())))))
            return std::move(*decoded);
    } else {
        KLOG_DEBUG("Input EcPoint is not DER encoded.");
    }
    // Also reached when the wrapper parsed but its content was no point. On a curve with 32-byte
    // coordinates a raw uncompressed point has 65 bytes and starts with 04, the OCTET STRING tag.
    // If the next byte happens to be 3F (63), the whole parses as a string of 63 bytes; those fail
    // to decode, and the full 65 bytes are then accepted here.
    if (auto decoded = decode(point)) return std::move(*decoded);
    KLOG_ERROR("The EC point is not a point on the curve of its EcParams.");
    return std::unexpected(invalid_value(Kind::EcPoint));
}

}  // namespace provider_orvo::session::key_management::key_creation::key_material

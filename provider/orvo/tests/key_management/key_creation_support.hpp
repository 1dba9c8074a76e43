// Keys made through the session, as OpenSSL sees them: the public half rebuilt from the
// attributes the HSMs answer, and the key reference file a user hands to OpenSSL (its private
// number is the key reference, its public part the real public key).
#pragma once

#include <kestrion_core/session.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../sim_support.hpp"

namespace provider_orvo::test_support {

// EVP_PKEY is reference counted, so this drops one reference and the key itself goes with the last
// one.
struct EvpPkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using OwnedPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

namespace detail {
struct BldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamsFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BignumFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

// Builds a key of the named type from what the caller has pushed. The selection says which parts
// are taken: public_key_of asks for the public key alone, reference_key_of for the pair. The
// builder stays the caller's, and every failure comes back as null.
inline OwnedPkey from_params(const char* type, OSSL_PARAM_BLD* bld, int selection) {
    // The builder holds pointers to the pushed numbers and strings, and this call copies them.
    // Whatever was pushed must therefore stay alive until here; afterwards the parameters stand on
    // their own.
    std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(bld));
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    // The null checks come first, so the OpenSSL calls only see real objects. The key pointer
    // starts as null, which makes EVP_PKEY_fromdata allocate the key that the returned owner then
    // holds.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
        return nullptr;
    return OwnedPkey(key);
}

// Reads the bytes as a big-endian number. Leading zeros do not change the value, and an empty span
// gives zero.
inline Bignum bignum(std::span<const std::uint8_t> bytes) {
    return Bignum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}
}  // namespace detail

inline kestrion_core::Bytes sha256(std::span<const std::uint8_t> data) {
    // SHA256 writes 32 bytes without being told the room it has, so the buffer has its full size
    // beforehand.
    kestrion_core::Bytes out(32);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// A big-number parameter of `key` (an OSSL_PKEY_PARAM_ name), big-endian, without leading zeros.
inline kestrion_core::Bytes big_bytes(EVP_PKEY* key, const char* name) {
    // A null pointer makes OpenSSL allocate the number, which then belongs to this function. It is
    // wiped when freed, since the name may ask for a private number.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    kestrion_core::Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

// The attributes of `kinds` as the HSMs answer them; none when one cannot be read.
inline std::optional<std::vector<kestrion_core::objects::Attribute>> read_attributes(
    kestrion_core::session::Session& session, kestrion_core::objects::KeyRef key,
    std::vector<kestrion_core::objects::attributes::Kind> kinds) {
    using kestrion_core::objects::Attribute;
    using VT = kestrion_core::objects::attributes::ValueType;
    auto builder = session.build_get_attribute_collection_builder(std::move(key));
    if (!builder) return std::nullopt;
    // The order of the kinds matters to the callers, who pick the answers by position: asking for
    // Modulus and then PublicExponent means reading entry 0 and then entry 1.
    for (const auto kind : kinds) {
        // Only the kind is asked for; the value is a placeholder of its type.
        const auto type = kestrion_core::objects::attributes::kind_info(kind).value_type;
        // The placeholder must be built with the value type of its kind. Three types have their
        // own branch and the rest go through Attribute::number, so a kind of another shape needs a
        // branch here.
        Attribute placeholder =
            type == VT::Bytes        ? Attribute(kind, kestrion_core::Bytes{})
            : type == VT::KeyType    ? Attribute(kind, kestrion_core::objects::KeyType::Rsa)
            : type == VT::BigInteger ? Attribute(kind, kestrion_core::BigEndianUnsignedBigInteger())
                                     : Attribute::number(kind, 0);
        if (!(*builder)->add_attribute(std::move(placeholder))) return std::nullopt;
    }
    // The fetch comes once, after every kind has been accepted. It can fail as a whole, and below
    // each entry can fail by itself.
    auto read = run((*builder)->fetch());
    if (!read) return std::nullopt;
    std::vector<Attribute> out;
    for (auto& entry : *read) {
        // One unreadable entry drops the whole answer. A shorter list would shift the positions by
        // which callers read it.
        if (!entry) return std::nullopt;
        out.push_back(std::move(entry->attribute));
    }
    return out;
}

// The public key of an RSA or EC key made on the HSMs, from its attributes alone.
inline OwnedPkey public_key_of(kestrion_core::session::Session& session,
                               kestrion_core::objects::KeyRef key) {
    using kestrion_core::BigEndianUnsignedBigInteger;
    using kestrion_core::objects::attributes::Kind;
    // The type is read on its own first, because it decides which attributes to ask for next.
    // KeyRef is passed by value, so the same key serves both reads.
    auto type = read_attributes(session, key, {Kind::KeyType});
    if (!type) return nullptr;
    std::unique_ptr<OSSL_PARAM_BLD, detail::BldFree> bld(OSSL_PARAM_BLD_new());
    // Only RSA is told apart; a key of another type goes on to the EC reading below.
    if (*(*type)[0].get<kestrion_core::objects::KeyType>() ==
        kestrion_core::objects::KeyType::Rsa) {
        auto parts = read_attributes(session, key, {Kind::Modulus, Kind::PublicExponent});
        if (!parts) return nullptr;
        auto n = detail::bignum((*parts)[0].get<BigEndianUnsignedBigInteger>()->bytes());
        auto e = detail::bignum((*parts)[1].get<BigEndianUnsignedBigInteger>()->bytes());
        // The builder keeps pointers to n and e, so both must live until from_params returns.
        if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
            return nullptr;
        return detail::from_params("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
    }
    auto parts = read_attributes(session, key, {Kind::EcParams, Kind::EcPoint});
    if (!parts) return nullptr;
    const auto& params = *(*parts)[0].get<kestrion_core::Bytes>();
    const auto& der_point = *(*parts)[1].get<kestrion_core::Bytes>();
    // The d2i functions move the pointer they are given past what they read. A separate cursor
    // leaves the attribute's own bytes alone and is set again for the point.
    const unsigned char* p = params.data();
    // The curve is expected as an object identifier. Anything that does not parse as one gives a
    // null object, and so NID_undef and a null key.
    ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params.size()));
    const int nid = object ? OBJ_obj2nid(object) : NID_undef;
    // The NID is a plain integer, so the object can go before it is used. Freeing null is allowed.
    ASN1_OBJECT_free(object);
    // The point attribute is a DER OCTET STRING around the point, while OpenSSL wants the inner
    // bytes. For P-256 that takes off two header bytes and leaves 65.
    p = der_point.data();
    ASN1_OCTET_STRING* octets =
        d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(der_point.size()));
    // The point may have parsed although the curve is unknown, so it is freed on this path too.
    if (nid == NID_undef || octets == nullptr) {
        ASN1_OCTET_STRING_free(octets);
        return nullptr;
    }
    // The group goes in by its OpenSSL short name, such as prime256v1 for P-256. A length of 0
    // lets OpenSSL measure the string.
    const bool ok = OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                                    OBJ_nid2sn(nid), 0) == 1 &&
                    OSSL_PARAM_BLD_push_octet_string(
                        bld.get(), OSSL_PKEY_PARAM_PUB_KEY, ASN1_STRING_get0_data(octets),
                        static_cast<std::size_t>(ASN1_STRING_length(octets))) == 1;
    // The builder refers to the point until the parameters are made.
    OwnedPkey made = ok ? detail::from_params("EC", bld.get(), EVP_PKEY_PUBLIC_KEY) : nullptr;
    ASN1_OCTET_STRING_free(octets);
    return made;
}

// The key file of an HSM private key: its reference (from the session) as the private number,
// beside the real public key. RSA files carry zero primes: they give nothing away and load.
inline OwnedPkey reference_key_of(kestrion_core::session::Session& session,
                                  kestrion_core::objects::KeyRef private_key,
                                  EVP_PKEY* public_key) {
    std::unique_ptr<OSSL_PARAM_BLD, detail::BldFree> bld(OSSL_PARAM_BLD_new());
    // As in public_key_of, whatever is not RSA is handled as EC further down.
    if (EVP_PKEY_is_a(public_key, "RSA")) {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(public_key, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(public_key, OSSL_PKEY_PARAM_RSA_E, &e);
        // Ownership is taken before the null check, so that if only one of the two numbers was
        // read, it is still freed.
        detail::Bignum hold_n(n), hold_e(e);
        if (!n || !e) return nullptr;
        // The reference is asked for at the byte length of the modulus, 256 for a 2048-bit key,
        // and is then read as one big-endian number.
        auto reference =
            run(session.get_reference_file(private_key, static_cast<std::size_t>(BN_num_bytes(n))));
        if (!reference) return nullptr;
        auto d = detail::bignum(*reference);
        // One zero serves all five entries below. The builder points to it, so it has to outlive
        // from_params.
        detail::Bignum zero(BN_new());
        BN_zero(zero.get());
        bool ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
                  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
                  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) == 1;
        // After the first failed push the remaining ones are skipped, and ok stays false.
        for (const char* name : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                 OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                 OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
            ok = ok && OSSL_PARAM_BLD_push_BN(bld.get(), name, zero.get()) == 1;
        return ok ? detail::from_params("RSA", bld.get(), EVP_PKEY_KEYPAIR) : nullptr;
    }
    // The group name must fit in 64 bytes with its terminator; a longer one makes the call fail
    // and the result null.
    char group[64] = {};
    std::size_t point_length = 0;
    if (EVP_PKEY_get_utf8_string_param(public_key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       nullptr) != 1 ||
        EVP_PKEY_get_octet_string_param(public_key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0,
                                        &point_length) != 1)
        return nullptr;
    // The first call, without a buffer, only gave the length. That length also sizes the
    // reference: an uncompressed point is one marker byte and two coordinates, so P-256 gives (65
    // - 1) / 2 = 32 bytes.
    std::vector<std::uint8_t> point(point_length);
    EVP_PKEY_get_octet_string_param(public_key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                    &point_length);
    // The private number has the size of the field.
    auto reference = run(session.get_reference_file(private_key, (point_length - 1) / 2));
    if (!reference) return nullptr;
    auto d = detail::bignum(*reference);
    const bool ok =
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) == 1;
    return ok ? detail::from_params("EC", bld.get(), EVP_PKEY_KEYPAIR) : nullptr;
}

// A private key is written as PKCS#8 without a cipher, so it loads without a passphrase; a public
// key becomes a SubjectPublicKeyInfo. An existing file is overwritten.
inline bool write_pem(const std::filesystem::path& file, EVP_PKEY* key, bool is_private) {
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) return false;
    const int ok = is_private ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)
                              : PEM_write_PUBKEY(f, key);
    // The file is closed before the result is looked at, so a failed write does not leave it open.
    std::fclose(f);
    return ok == 1;
}

}  // namespace provider_orvo::test_support

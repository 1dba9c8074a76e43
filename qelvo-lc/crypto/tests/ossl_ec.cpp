// The low-level EC_KEY calls are the shortest way to reach raw ECDSA over a given digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "ossl_ec.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <stdexcept>

namespace oracle::bn {
// Declared by hand because ossl_bn.hpp keeps OpenSSL's types out of its interface; the signature
// has to match the definition exactly or the link fails.
std::string text_of(const BIGNUM* b);
}

namespace oracle::ec {

namespace {

// Takes long so that int results, pointer tests (0 or 1) and octet lengths all fit; zero and
// negative values both count as failure.
void check(long ok, const char* what) {
    if (ok <= 0) throw std::runtime_error(std::string("OpenSSL EC oracle failed: ") + what);
}

// The free function is a template argument, so the deleter holds no state and the objects are
// released even when check() throws.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Key_ = std::unique_ptr<EC_KEY, Deleter<EC_KEY, EC_KEY_free>>;

// Any number outside these five throws here, before OpenSSL is asked for a curve.
int ossl_nid(int nid) {
    switch (nid) {
        case 415:
            return NID_X9_62_prime256v1;
        case 713:
            return NID_secp224r1;
        case 714:
            return NID_secp256k1;
        case 715:
            return NID_secp384r1;
        case 716:
            return NID_secp521r1;
    }
    throw std::runtime_error("unknown curve");
}

Group group(int nid) {
    Group g(EC_GROUP_new_by_curve_name(ossl_nid(nid)));
    check(g != nullptr, "group");
    return g;
}

Bn hex(const std::string& s) {
    // The null pointer makes BN_hex2bn allocate the number. It returns the count of characters
    // read, so empty text gives 0 and throws.
    BIGNUM* b = nullptr;
    check(BN_hex2bn(&b, s.c_str()), "hex");
    return Bn(b);
}

Point point(const EC_GROUP* g, const Bytes& in) {
    Point p(EC_POINT_new(g));
    // OpenSSL refuses octets that do not decode to a point on the curve, so a bad point throws
    // here.
    check(EC_POINT_oct2point(g, p.get(), in.data(), in.size(), nullptr), "oct2point");
    return p;
}

// Runs point2oct twice: with a null buffer for the length, then to write. On P-256, form 2 gives
// 33 octets and form 4 gives 65; the point at infinity is a single zero octet in either form.
Bytes octets(const EC_GROUP* g, const EC_POINT* p, int form) {
    const std::size_t len =
        EC_POINT_point2oct(g, p, static_cast<point_conversion_form_t>(form), nullptr, 0, nullptr);
    check(static_cast<long>(len), "point2oct");
    Bytes out(len);
    EC_POINT_point2oct(g, p, static_cast<point_conversion_form_t>(form), out.data(), len, nullptr);
    return out;
}

// Either half may be empty and is then left unset: sign and ecdh supply only the private number,
// verify only the public point. The setters copy their argument, so the temporaries may die at the
// end of each statement.
Key_ key(int nid, const std::string& priv, const Bytes& pub) {
    Key_ k(EC_KEY_new_by_curve_name(ossl_nid(nid)));
    check(k != nullptr, "key");
    if (!priv.empty()) check(EC_KEY_set_private_key(k.get(), hex(priv).get()), "set priv");
    if (!pub.empty()) {
        check(EC_KEY_set_public_key(k.get(), point(EC_KEY_get0_group(k.get()), pub).get()),
              "set pub");
    }
    return k;
}

}  // namespace

Curve params(int nid) {
    Group g = group(nid);
    Bn p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
    check(EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), nullptr), "curve");
    // The generator and the order are borrowed from the group, so g must stay alive until the
    // texts are built.
    check(EC_POINT_get_affine_coordinates(g.get(), EC_GROUP_get0_generator(g.get()), x.get(),
                                          y.get(), nullptr),
          "generator");
    return {bn::text_of(p.get()), bn::text_of(a.get()), bn::text_of(b.get()),
            bn::text_of(x.get()), bn::text_of(y.get()), bn::text_of(EC_GROUP_get0_order(g.get()))};
}

Bytes mul(int nid, const std::string& k, const Bytes& in, int form) {
    Group g = group(nid);
    Point r(EC_POINT_new(g.get()));
    Bn scalar = hex(k);
    // EC_POINT_mul computes generator·n + q·m, with n third and q, m after it. The scalar's
    // position therefore selects the base: third for the generator, last for the given point.
    if (in.empty()) {
        check(EC_POINT_mul(g.get(), r.get(), scalar.get(), nullptr, nullptr, nullptr), "mul");
    } else {
        Point p = point(g.get(), in);
        check(EC_POINT_mul(g.get(), r.get(), nullptr, p.get(), scalar.get(), nullptr), "mul");
    }
    return octets(g.get(), r.get(), form);
}

Bytes encode(int nid, const Bytes& in, int form) {
    Group g = group(nid);
    // Decoding accepts any form OpenSSL reads, so a compressed point has its y recovered before
    // being written again.
    return octets(g.get(), point(g.get(), in).get(), form);
}

Key generate(int nid) {
    Key_ k(EC_KEY_new_by_curve_name(ossl_nid(nid)));
    check(EC_KEY_generate_key(k.get()), "generate");
    return {bn::text_of(EC_KEY_get0_private_key(k.get())),
            octets(EC_KEY_get0_group(k.get()), EC_KEY_get0_public_key(k.get()), 4)};
}

Bytes sign(int nid, const std::string& priv, const Bytes& digest) {
    Key_ k = key(nid, priv, {});
    // ECDSA_size is an upper bound, 72 bytes for P-256. The DER integers r and s vary in length,
    // so the buffer is cut to len afterwards.
    Bytes sig(static_cast<std::size_t>(ECDSA_size(k.get())));
    unsigned len = 0;
    check(ECDSA_sign(0, digest.data(), static_cast<int>(digest.size()), sig.data(), &len, k.get()),
          "sign");
    sig.resize(len);
    return sig;
}

bool verify(int nid, const Bytes& pub, const Bytes& digest, const Bytes& sig) {
    Key_ k = key(nid, {}, pub);
    // ECDSA_verify gives 1 for valid, 0 for invalid and -1 for an error such as malformed DER; the
    // last two both become false. A bad public key has already thrown in key().
    return ECDSA_verify(0, digest.data(), static_cast<int>(digest.size()), sig.data(),
                        static_cast<int>(sig.size()), k.get()) == 1;
}

Bytes ecdh(int nid, const std::string& priv, const Bytes& peer) {
    Key_ k = key(nid, priv, {});
    Point p = point(EC_KEY_get0_group(k.get()), peer);
    // Large enough for the widest field here: P-521 needs 521 / 8 rounded up, 66 bytes. With no
    // KDF the output is the raw x coordinate, 32 bytes on P-256.
    Bytes out(66);
    const int len = ECDH_compute_key(out.data(), out.size(), p.get(), k.get(), nullptr);
    check(len, "ecdh");
    out.resize(static_cast<std::size_t>(len));
    return out;
}

Bytes explicit_parameters(int nid, int form) {
    Group g = group(nid);
    // Makes the encoder write out the field, coefficients, generator and order instead of the
    // curve's identifier.
    EC_GROUP_set_asn1_flag(g.get(), OPENSSL_EC_EXPLICIT_CURVE);
    EC_GROUP_set_point_conversion_form(g.get(), static_cast<point_conversion_form_t>(form));
    const int len = i2d_ECPKParameters(g.get(), nullptr);
    check(len, "i2d_ECPKParameters");
    Bytes out(static_cast<std::size_t>(len));
    // i2d advances the pointer it is given, so it gets a copy and not the vector's own.
    unsigned char* p = out.data();
    i2d_ECPKParameters(g.get(), &p);
    return out;
}

Bytes private_key_der(int nid, const std::string& priv, int pub_form) {
    Key_ k = key(nid, priv, {});
    const EC_GROUP* g = EC_KEY_get0_group(k.get());
    Point pub(EC_POINT_new(g));
    // key() set only the private number, so the public point is computed here as priv times the
    // generator.
    check(EC_POINT_mul(g, pub.get(), EC_KEY_get0_private_key(k.get()), nullptr, nullptr, nullptr),
          "public");
    check(EC_KEY_set_public_key(k.get(), pub.get()), "set public");
    if (pub_form == 0) {
        // The flag leaves the public key out of the encoding although it is set on the key.
        EC_KEY_set_enc_flags(k.get(), EC_PKEY_NO_PUBKEY);
    } else {
        EC_KEY_set_conv_form(k.get(), static_cast<point_conversion_form_t>(pub_form));
    }
    const int len = i2d_ECPrivateKey(k.get(), nullptr);
    check(len, "i2d_ECPrivateKey");
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_ECPrivateKey(k.get(), &p);
    return out;
}

}  // namespace oracle::ec

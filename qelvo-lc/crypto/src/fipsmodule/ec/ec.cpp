// The five built-in groups and the point objects bound to them.
#include <cstdlib>
#include <cstring>

#include "fipsmodule/ec/internal.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {
// Keeps five fixed curve groups in static storage, each filled from hex constants the first time
// its accessor runs, and creates points tied to a group. Lookup by number returns those shared
// objects, so duplicating or freeing them does nothing, while any other group is deep-copied and
// really freed. A point owns whatever EC_GROUP_dup gave it, and operations that take both a group
// and a point compare the groups before they read or write coordinates. The coordinate arithmetic
// goes through the group's method table or the shared simple routines.
constexpr const char* kFile = "crypto/fipsmodule/ec/ec";

// Curve constants as hex text, most significant digit first. Leading zeros may be left out, since
// the strings are parsed as numbers and not as fixed-length bytes.
struct curve_params {
    const char* p;
    const char* n;
    const char* b;
    const char* gx;
    const char* gy;
    int a_is_minus3;
};

const curve_params kP224 = {"ffffffffffffffffffffffffffffffff000000000000000000000001",
                            "ffffffffffffffffffffffffffff16a2e0b8f03e13dd29455c5c2a3d",
                            "b4050a850c04b3abf54132565044b0b7d7bfd8ba270b39432355ffb4",
                            "b70e0cbd6bb4bf7f321390b94a03c1d356c21122343280d6115c1d21",
                            "bd376388b5f723fb4c22dfe6cd4375a05a07476444d5819985007e34",
                            1};
const curve_params kP256 = {"ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
                            "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
                            "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
                            "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
                            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
                            1};
const curve_params kP384 = {
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000"
    "ffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196a"
    "ccc52973",
    "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8ed"
    "d3ec2aef",
    "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e38"
    "72760ab7",
    "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c"
    "90ea0e5f",
    1};
const curve_params kP521 = {
    "1ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffff",
    "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0"
    "148f709a5d03bb5c9b8899c47aebb6fb71e91386409",
    "051953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c"
    "0bd3bb1bf073573df883d2c34f1ef451fd46b503f00",
    "c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc1"
    "27a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66",
    "11839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b"
    "9013fad0761353c7086a272c24088be94769fd16650",
    1};
const curve_params kSecp256k1 = {"fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f",
                                 "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
                                 "07",
                                 "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
                                 "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8",
                                 0};

// Parses one constant into the group's field representation, so group->field and group->meth have
// to be set up before the call. A failure aborts: the inputs are compiled-in constants, and no
// caller could recover from a half-built group.
void set_felem(EC_GROUP* group, EC_FELEM* out, const char* hex) {
    BIGNUM* bn = nullptr;
    std::memset(out, 0, sizeof(*out));
    if (!BN_hex2bn(&bn, hex) || !ec_bignum_to_felem(group, out, bn)) abort();
    BN_free(bn);
}

// Builds a group on the generic Montgomery table. A per-curve fast table would be chosen
// here, group by group, once one exists.
void init_group(EC_GROUP* group, const curve_params& params, int nid, const uint8_t* oid,
                uint8_t oid_len, const char* description) {
    // The zeroing also supplies values that are not assigned later: for secp256k1, whose
    // a_is_minus3 is 0, the coefficient a simply stays zero.
    std::memset(group, 0, sizeof(*group));
    bn_mont_ctx_init(&group->field);
    bn_mont_ctx_init(&group->order);
    BIGNUM* p = nullptr;
    BIGNUM* n = nullptr;
    BN_CTX* ctx = BN_CTX_new();
    // Field and order must take the same number of words, because later code uses one word count
    // for both, as when ec_GFp_mont_cmp_x_coordinate treats a scalar as a field element.
    if (ctx == nullptr || !BN_hex2bn(&p, params.p) || !BN_hex2bn(&n, params.n) ||
        !BN_MONT_CTX_set(&group->field, p, ctx) || !BN_MONT_CTX_set(&group->order, n, ctx) ||
        group->field.N.width != group->order.N.width) {
        abort();
    }
    BN_free(p);
    BN_free(n);
    BN_CTX_free(ctx);
    group->meth = EC_GFp_mont_method();
    group->description = description;
    group->curve_name = nid;
    std::memcpy(group->oid, oid, oid_len);
    group->oid_len = oid_len;
    // A plain back pointer, not an owned duplicate: EC_GROUP_free does not release it, and
    // EC_GROUP_dup has to redirect it to the copy.
    group->generator.group = group;
    // One in Montgomery form is R mod p: set it first, the felem parser relies on the method.
    const std::size_t w = static_cast<std::size_t>(group->field.N.width);
    // The ordinary integer 1, lowest word first with the other words zero, before its conversion
    // to Montgomery form.
    BN_ULONG one[EC_MAX_WORDS] = {1};
    bn_to_montgomery_small(group->generator.raw.Z.words, one, w, &group->field);
    set_felem(group, &group->generator.raw.X, params.gx);
    set_felem(group, &group->generator.raw.Y, params.gy);
    set_felem(group, &group->b, params.b);
    if (params.a_is_minus3) {
        // Builds a = -3 in the field without another constant: -1 first, then 1 is subtracted
        // twice.
        ec_felem_neg(group, &group->a, ec_felem_one(group));
        ec_felem_sub(group, &group->a, &group->a, ec_felem_one(group));
        ec_felem_sub(group, &group->a, &group->a, ec_felem_one(group));
    }
    group->a_is_minus3 = params.a_is_minus3;
    group->has_order = 1;
    // Holds for all five constant sets: each p is larger than its n. The x-coordinate comparison
    // uses this to decide whether r + n has to be tried as well.
    group->field_greater_than_order = 1;
    group->conv_form = POINT_CONVERSION_UNCOMPRESSED;
    // Together with a non-zero curve_name this marks the group as static, which is the test
    // EC_GROUP_free and EC_GROUP_dup use to leave it alone.
    group->is_dynamic = 0;
    // Catches a mistyped p, b or generator coordinate at first use: the generator would then miss
    // the curve equation and the process stops.
    if (!ec_GFp_simple_is_on_curve(group, &group->generator.raw)) abort();
}

EC_GROUP g_p224, g_p256, g_p384, g_p521, g_secp256k1;
CRYPTO_once_t g_p224_once = QELVO_LC_ONCE_INIT;
CRYPTO_once_t g_p256_once = QELVO_LC_ONCE_INIT;
CRYPTO_once_t g_p384_once = QELVO_LC_ONCE_INIT;
CRYPTO_once_t g_p521_once = QELVO_LC_ONCE_INIT;
CRYPTO_once_t g_secp256k1_once = QELVO_LC_ONCE_INIT;

void EC_group_p224_init() {
    static const uint8_t kOID[] = {0x2b, 0x81, 0x04, 0x00, 0x21};
    init_group(&g_p224, kP224, 713, kOID, sizeof(kOID), "NIST P-224");
}
void EC_group_p256_init() {
    static const uint8_t kOID[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    init_group(&g_p256, kP256, 415, kOID, sizeof(kOID), "NIST P-256");
}
void EC_group_p384_init() {
    static const uint8_t kOID[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
    init_group(&g_p384, kP384, 715, kOID, sizeof(kOID), "NIST P-384");
}
void EC_group_p521_init() {
    static const uint8_t kOID[] = {0x2b, 0x81, 0x04, 0x00, 0x23};
    init_group(&g_p521, kP521, 716, kOID, sizeof(kOID), "NIST P-521");
}
void EC_group_secp256k1_init() {
    static const uint8_t kOID[] = {0x2b, 0x81, 0x04, 0x00, 0x0a};
    init_group(&g_secp256k1, kSecp256k1, 714, kOID, sizeof(kOID), "secp256k1");
}
}  // namespace

// The once guard makes concurrent first callers wait until the group is complete. Afterwards the
// group is only read, so no lock is needed.
const EC_GROUP* EC_group_p224() {
    CRYPTO_once(&g_p224_once, EC_group_p224_init);
    return &g_p224;
}
const EC_GROUP* EC_group_p256() {
    CRYPTO_once(&g_p256_once, EC_group_p256_init);
    return &g_p256;
}
const EC_GROUP* EC_group_p384() {
    CRYPTO_once(&g_p384_once, EC_group_p384_init);
    return &g_p384;
}
const EC_GROUP* EC_group_p521() {
    CRYPTO_once(&g_p521_once, EC_group_p521_init);
    return &g_p521;
}
const EC_GROUP* EC_group_secp256k1() {
    CRYPTO_once(&g_secp256k1_once, EC_group_secp256k1_init);
    return &g_secp256k1;
}

// The result is one of the static groups, so equal numbers give equal pointers and a later
// EC_GROUP_free on it is harmless. An unknown number reports an error and gives null.
EC_GROUP* EC_GROUP_new_by_curve_name(int nid) {
    const EC_GROUP* group = nullptr;
    switch (nid) {
        case 415:
            group = EC_group_p256();
            break;
        case 713:
            group = EC_group_p224();
            break;
        case 714:
            group = EC_group_secp256k1();
            break;
        case 715:
            group = EC_group_p384();
            break;
        case 716:
            group = EC_group_p521();
            break;
        default:
            QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::unknown_group, kFile);
            return nullptr;
    }
    // Static groups are shared and never changed; the non-const pointer is the interface's.
    return const_cast<EC_GROUP*>(group);
}

// The match is exact and case-sensitive, and name must not be null. 0 means not found; secp256k1
// is not in this table although the number lookup accepts it.
int EC_curve_nist2nid(const char* name) {
    static const struct {
        const char* name;
        int nid;
    } kNames[] = {{"P-224", 713}, {"P-256", 415}, {"P-384", 715}, {"P-521", 716}};
    for (const auto& e : kNames) {
        if (std::strcmp(e.name, name) == 0) return e.nid;
    }
    return 0;
}

void EC_GROUP_free(EC_GROUP* group) {
    // Static groups are skipped, so callers can pair every dup or lookup with a free without
    // knowing which kind they hold.
    if (group == nullptr || (!group->is_dynamic && group->curve_name != 0)) return;
    bn_mont_ctx_cleanup(&group->order);
    bn_mont_ctx_cleanup(&group->field);
    OPENSSL_free(group);
}

// A static group is returned as the same pointer, without allocation. Any other group gets a deep
// copy that the caller has to free.
EC_GROUP* EC_GROUP_dup(const EC_GROUP* group) {
    if (group == nullptr) return nullptr;
    if (!group->is_dynamic && group->curve_name != 0) return const_cast<EC_GROUP*>(group);
    auto* copy = static_cast<EC_GROUP*>(OPENSSL_malloc(sizeof(EC_GROUP)));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, group, sizeof(EC_GROUP));
    // The byte copy left this pointing at the source, which may be freed before the copy.
    copy->generator.group = copy;
    // After the byte copy both contexts still refer to the source's number storage. They are reset
    // before anything can fail, so that neither the real copy below nor the EC_GROUP_free on the
    // error path releases memory owned by the source.
    bn_mont_ctx_init(&copy->field);
    bn_mont_ctx_init(&copy->order);
    if (!BN_MONT_CTX_copy(&copy->field, &group->field) ||
        !BN_MONT_CTX_copy(&copy->order, &group->order)) {
        EC_GROUP_free(copy);
        return nullptr;
    }
    return copy;
}

// Returns 0 for equal and 1 for different, like strcmp and unlike the 1-for-success functions
// here. Two groups with the same non-zero curve number count as equal without a look at their
// parameters; only unnamed groups are compared value by value.
int EC_GROUP_cmp(const EC_GROUP* a, const EC_GROUP* b, BN_CTX*) {
    if (a == b) return 0;
    if (a->curve_name != b->curve_name) return 1;
    if (a->curve_name != 0) return 0;
    // The method and the prime are compared before a and b, because the words of two field
    // elements can only be compared when both use the same representation and modulus.
    if (a->meth != b->meth || a->has_order != b->has_order ||
        BN_cmp(&a->field.N, &b->field.N) != 0 || !ec_felem_equal(a, &a->a, &b->a) ||
        !ec_felem_equal(a, &a->b, &b->b)) {
        return 1;
    }
    if (a->has_order && b->has_order) {
        if (BN_cmp(&a->order.N, &b->order.N) != 0) return 1;
        return ec_GFp_simple_points_equal(a, &a->generator.raw, &b->generator.raw) ? 0 : 1;
    }
    return 0;
}

// Gives null while the group has no order. The pointer is borrowed and lives as long as the group.
const EC_POINT* EC_GROUP_get0_generator(const EC_GROUP* group) {
    return group->has_order ? &group->generator : nullptr;
}

const BIGNUM* EC_GROUP_get0_order(const EC_GROUP* group) {
    return &group->order.N;
}

int EC_GROUP_order_bits(const EC_GROUP* group) {
    return static_cast<int>(BN_num_bits(&group->order.N));
}

// The bit length of the prime p, whereas EC_GROUP_order_bits measures the order n. The two need
// not agree for every curve.
unsigned EC_GROUP_get_degree(const EC_GROUP* group) {
    return BN_num_bits(&group->field.N);
}

int EC_GROUP_get_curve_name(const EC_GROUP* group) {
    return group->curve_name;
}

int EC_GROUP_get_curve_GFp(const EC_GROUP* group, BIGNUM* p, BIGNUM* a, BIGNUM* b, BN_CTX*) {
    return ec_GFp_simple_group_get_curve(group, p, a, b);
}

EC_POINT* EC_POINT_new(const EC_GROUP* group) {
    if (group == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::ec, err_reason::passed_null_parameter, kFile);
        return nullptr;
    }
    auto* point = static_cast<EC_POINT*>(OPENSSL_malloc(sizeof(EC_POINT)));
    if (point == nullptr) return nullptr;
    // The point takes its own hold on the group, so an unnamed group may be freed by the caller
    // while the point lives on. For a static group this is just the shared pointer.
    point->group = EC_GROUP_dup(group);
    if (point->group == nullptr) {
        OPENSSL_free(point);
        return nullptr;
    }
    ec_GFp_simple_point_init(&point->raw);
    return point;
}

void EC_POINT_free(EC_POINT* point) {
    if (point == nullptr) return;
    EC_GROUP_free(point->group);
    OPENSSL_free(point);
}

// Copies coordinates only; dest keeps its own group object, which must compare equal to that of
// src. On a mismatch dest is left unchanged.
int EC_POINT_copy(EC_POINT* dest, const EC_POINT* src) {
    if (EC_GROUP_cmp(dest->group, src->group, nullptr) != 0) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::incompatible_objects, kFile);
        return 0;
    }
    if (dest == src) return 1;
    ec_GFp_simple_point_copy(&dest->raw, &src->raw);
    return 1;
}

// The new point belongs to the given group, not to src's group object. A null src gives null
// without an error, while differing groups are reported by EC_POINT_copy and the new point is
// freed.
EC_POINT* EC_POINT_dup(const EC_POINT* src, const EC_GROUP* group) {
    if (src == nullptr) return nullptr;
    EC_POINT* ret = EC_POINT_new(group);
    if (ret == nullptr) return nullptr;
    if (!EC_POINT_copy(ret, src)) {
        EC_POINT_free(ret);
        return nullptr;
    }
    return ret;
}

namespace {
// Turns the 0-for-equal result of EC_GROUP_cmp into 1 for a match and records the error otherwise.
int same_group(const EC_GROUP* group, const EC_POINT* point) {
    if (EC_GROUP_cmp(group, point->group, nullptr) != 0) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::incompatible_objects, kFile);
        return 0;
    }
    return 1;
}
}  // namespace

// 0 also comes back when the groups differ, so it does not by itself prove that the point is
// finite; the error queue tells the two cases apart.
int EC_POINT_is_at_infinity(const EC_GROUP* group, const EC_POINT* point) {
    if (!same_group(group, point)) return 0;
    return ec_GFp_simple_is_at_infinity(group, &point->raw);
}

int EC_POINT_is_on_curve(const EC_GROUP* group, const EC_POINT* point, BN_CTX*) {
    if (!same_group(group, point)) return 0;
    return ec_GFp_simple_is_on_curve(group, &point->raw);
}

// Three results: 0 for the same point, 1 for different points and -1 for a group mismatch. Testing
// only for non-zero would mix up the last two.
int EC_POINT_cmp(const EC_GROUP* group, const EC_POINT* a, const EC_POINT* b, BN_CTX*) {
    if (EC_GROUP_cmp(group, a->group, nullptr) != 0 ||
        EC_GROUP_cmp(group, b->group, nullptr) != 0) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::incompatible_objects, kFile);
        return -1;
    }
    return ec_GFp_simple_points_equal(group, &a->raw, &b->raw) ? 0 : 1;
}

int EC_POINT_get_affine_coordinates_GFp(const EC_GROUP* group, const EC_POINT* point, BIGNUM* x,
                                        BIGNUM* y, BN_CTX*) {
    if (group->meth->point_get_affine_coordinates == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::ec, err_reason::should_not_have_been_called, kFile);
        return 0;
    }
    if (!same_group(group, point)) return 0;
    EC_FELEM x_felem, y_felem;
    // Either output may be null when the caller wants one coordinate. The null is passed on, so
    // that coordinate is neither computed nor converted.
    if (!group->meth->point_get_affine_coordinates(group, &point->raw,
                                                   x == nullptr ? nullptr : &x_felem,
                                                   y == nullptr ? nullptr : &y_felem) ||
        (x != nullptr && !ec_felem_to_bignum(group, x, &x_felem)) ||
        (y != nullptr && !ec_felem_to_bignum(group, y, &y_felem))) {
        return 0;
    }
    return 1;
}

int EC_POINT_set_affine_coordinates_GFp(const EC_GROUP* group, EC_POINT* point, const BIGNUM* x,
                                        const BIGNUM* y, BN_CTX*) {
    if (!same_group(group, point)) return 0;
    if (x == nullptr || y == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::ec, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    EC_FELEM x_felem, y_felem;
    EC_AFFINE affine;
    if (!ec_bignum_to_felem(group, &x_felem, x) || !ec_bignum_to_felem(group, &y_felem, y) ||
        !ec_point_set_affine_coordinates(group, &affine, &x_felem, &y_felem)) {
        // Once the coordinates are rejected the point is overwritten, so a caller that ignores the
        // result does not go on with half-set data. The earlier returns for a group mismatch or a
        // null coordinate leave the point as it was.
        ec_set_to_safe_point(group, &point->raw);
        return 0;
    }
    ec_affine_to_jacobian(group, &point->raw, &affine);
    return 1;
}

}  // namespace qelvo_lc

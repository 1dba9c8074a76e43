// NIST curves and secp256k1 against OpenSSL: groups, point multiplication, encodings, ECDSA,
// ECDH and key checks.
#include <cstring>

#include "../bn/bn_test_util.hpp"
#include "../ossl_ec.hpp"
#include "fipsmodule/ec/internal.hpp"
#include "qelvo_lc/ec.hpp"
#include "qelvo_lc/rand.hpp"
#include "qelvo_lc/rsa.hpp"

namespace qelvo_lc {
namespace {

using namespace bntest;
using Bytes = std::vector<uint8_t>;

// Lets a unique_ptr drop the key's reference even when a failed ASSERT leaves the test early.
struct KeyFree {
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
using Key = std::unique_ptr<EC_KEY, KeyFree>;
// The same for points; a Point owns its EC_POINT, while the generator and the keys' public points
// are borrowed raw pointers.
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;

// One built-in curve with the sizes the tests expect. The nid names the curve to this library and
// to the OpenSSL oracle alike.
struct CurveCase {
    int nid;
    const EC_GROUP* (*group)();
    // Bytes in a field element, rounded up: 521 bits need 66. It is also the length of an ECDH
    // secret.
    std::size_t field_len;
    // Upper bound of a DER signature. For a 32-byte order each INTEGER takes up to 2 + 33 bytes,
    // the extra one being a leading zero, so 2 * 35 + 2 = 72. P-521 needs 2 * 69 = 138 bytes of
    // content, whose length no longer fits the short form, hence 3 header bytes and 141.
    std::size_t sig_max;
};
const CurveCase kCurves[] = {
    {713, EC_group_p224, 28, 64},  {415, EC_group_p256, 32, 72},      {715, EC_group_p384, 48, 104},
    {716, EC_group_p521, 66, 141}, {714, EC_group_secp256k1, 32, 72},
};

// The newest queued error as (library, reason).
std::pair<int, int> last_error() {
    // Peeking leaves the queue alone, so a test can go on to read the oldest entry with
    // ERR_peek_error. Entries from earlier calls count too, which is why tests clear the queue
    // before the call they examine.
    const uint32_t e = ERR_peek_last_error();
    return {err_get_lib(e), err_get_reason(e)};
}

// The results are compared with the oracle's numbers as plain strings, so both sides must print
// hex in the same form.
std::string hex_of(const BIGNUM* b) {
    return text(b);
}

// Draws as many bytes as the order has and reduces them, giving a value from 0 to n - 1. The
// generators are seeded with constants, so a failing scalar comes back on the next run.
std::string random_scalar(const EC_GROUP* group, std::mt19937_64& rng) {
    Bn k(BN_new());
    Bn n(BN_dup(EC_GROUP_get0_order(group)));
    Bytes bytes(BN_num_bytes(n.get()));
    for (auto& c : bytes) c = static_cast<uint8_t>(rng());
    BN_bin2bn(bytes.data(), bytes.size(), k.get());
    Ctx ctx(BN_CTX_new());
    // ec_bignum_to_scalar refuses values of n or more, so the reduction is needed; 66 random bytes
    // hold 528 bits, well above a P-521 order.
    BN_nnmod(k.get(), k.get(), n.get(), ctx.get());
    return hex_of(k.get());
}

Bytes encode(const EC_GROUP* group, const EC_POINT* p, int form) {
    // A null buffer asks for the length only. The second call writes and must report the same
    // length.
    Bytes out(EC_POINT_point2oct(group, p, form, nullptr, 0, nullptr));
    EXPECT_EQ(EC_POINT_point2oct(group, p, form, out.data(), out.size(), nullptr), out.size());
    return out;
}

Point decode(const EC_GROUP* group, const Bytes& in) {
    Point p(EC_POINT_new(group));
    // A failure is recorded but the point is still returned, so callers get a usable pointer in
    // either case.
    EXPECT_TRUE(EC_POINT_oct2point(group, p.get(), in.data(), in.size(), nullptr));
    return p;
}

// k·P through the constant-time dispatch; P null means the generator.
Point mul(const EC_GROUP* group, const std::string& k, const EC_POINT* p) {
    Bn bn = hex(k);
    EC_SCALAR scalar;
    // Requires k below the group order. Zero is allowed and gives the point at infinity.
    EXPECT_TRUE(ec_bignum_to_scalar(group, &scalar, bn.get()));
    Point r(EC_POINT_new(group));
    // The generator has a routine of its own, so the two branches exercise different code even for
    // equal points.
    if (p == nullptr) {
        EXPECT_TRUE(ec_point_mul_scalar_base(group, &r->raw, &scalar));
    } else {
        EXPECT_TRUE(ec_point_mul_scalar(group, &r->raw, &p->raw, &scalar));
    }
    return r;
}

// An empty priv or pub leaves that half of the key unset, which gives public-only keys for
// verification.
Key make_key(const EC_GROUP* group, const std::string& priv, const Bytes& pub) {
    Key key(EC_KEY_new());
    EXPECT_TRUE(EC_KEY_set_group(key.get(), group));
    if (!priv.empty()) {
        // The number passed in is a temporary that dies with this statement, as does the decoded
        // point below, so this helper depends on the setters keeping copies.
        EXPECT_TRUE(EC_KEY_set_private_key(key.get(), hex(priv).get()));
    }
    if (!pub.empty()) {
        EXPECT_TRUE(EC_KEY_set_public_key(key.get(), decode(group, pub).get()));
    }
    return key;
}

TEST(EcGroup, ParametersMatchOpenSSL) {
    for (const auto& c : kCurves) {
        const EC_GROUP* group = c.group();
        const oracle::ec::Curve want = oracle::ec::params(c.nid);
        Bn p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
        ASSERT_TRUE(EC_GROUP_get_curve_GFp(group, p.get(), a.get(), b.get(), nullptr));
        // The generator is compared by affine x and y, since its internal Jacobian coordinates are
        // not unique.
        ASSERT_TRUE(EC_POINT_get_affine_coordinates_GFp(group, EC_GROUP_get0_generator(group),
                                                        x.get(), y.get(), nullptr));
        EXPECT_EQ(hex_of(p.get()), want.p) << c.nid;
        EXPECT_EQ(hex_of(a.get()), want.a) << c.nid;
        EXPECT_EQ(hex_of(b.get()), want.b) << c.nid;
        EXPECT_EQ(hex_of(x.get()), want.gx) << c.nid;
        EXPECT_EQ(hex_of(y.get()), want.gy) << c.nid;
        EXPECT_EQ(hex_of(EC_GROUP_get0_order(group)), want.n) << c.nid;
        EXPECT_EQ(EC_GROUP_get_curve_name(group), c.nid);
        // Lookup by number must give the same object as the getter, not an equal copy; the DER
        // tests compare groups by pointer in the same way.
        EXPECT_EQ(EC_GROUP_new_by_curve_name(c.nid), group);
        // field.N holds the prime p, so its byte length is the size of a field element.
        EXPECT_EQ(BN_num_bytes(&group->field.N), c.field_len);
    }
}

TEST(EcGroup, NamesAndComparison) {
    EC_GROUP* p256 = EC_GROUP_new_by_curve_name(415);
    // Built-in groups are shared, so freeing one must change nothing. Freeing it twice and then
    // using P-256 again shows that.
    EC_GROUP_free(p256);
    EC_GROUP_free(p256);
    EXPECT_EQ(EC_GROUP_get_curve_name(EC_group_p256()), 415);
    // The result is 1 for different groups and 0 for equal ones, the reverse of a yes-or-no
    // answer.
    EXPECT_EQ(EC_GROUP_cmp(EC_group_p256(), EC_group_p384(), nullptr), 1);
    EXPECT_EQ(EC_GROUP_cmp(EC_group_p256(), EC_group_p256(), nullptr), 0);
    EXPECT_EQ(EC_curve_nist2nid("P-256"), 415);
    EXPECT_EQ(EC_curve_nist2nid("P-521"), 716);
    // Only the exact NIST spelling is known: lower case fails, and so does secp256k1, although
    // that curve itself is supported.
    EXPECT_EQ(EC_curve_nist2nid("p-256"), 0);
    EXPECT_EQ(EC_curve_nist2nid("secp256k1"), 0);
    ERR_clear_error();
    EXPECT_EQ(EC_GROUP_new_by_curve_name(999), nullptr);
    EXPECT_EQ(last_error(), std::make_pair(15, 123));
}

TEST(EcPoint, InfinityAndOffCurveCoordinates) {
    const EC_GROUP* group = EC_group_p256();
    Point p(EC_POINT_new(group));
    // A new point starts at infinity. It counts as being on the curve but has no affine
    // coordinates to return.
    EXPECT_TRUE(EC_POINT_is_at_infinity(group, p.get()));
    EXPECT_TRUE(EC_POINT_is_on_curve(group, p.get(), nullptr));
    Bn x(BN_new());
    EXPECT_FALSE(EC_POINT_get_affine_coordinates_GFp(group, p.get(), x.get(), nullptr, nullptr));
    Bn gx(BN_new()), gy(BN_new());
    ASSERT_TRUE(EC_POINT_get_affine_coordinates_GFp(group, EC_GROUP_get0_generator(group), gx.get(),
                                                    gy.get(), nullptr));
    // For a given x only y and -y lie on the curve, so y + 1 does not.
    BN_add_word(gy.get(), 1);
    ERR_clear_error();
    EXPECT_FALSE(EC_POINT_set_affine_coordinates_GFp(group, p.get(), gx.get(), gy.get(), nullptr));
    EXPECT_EQ(last_error(), std::make_pair(15, 120));
    // The refused setter does not leave p at infinity: it now holds the generator. A caller that
    // ignores the result thus has a point on the curve, but not the one it asked for.
    EXPECT_EQ(EC_POINT_cmp(group, p.get(), EC_GROUP_get0_generator(group), nullptr), 0);
    // A point of another group is refused.
    Point other(EC_POINT_new(EC_group_p384()));
    ERR_clear_error();
    EXPECT_FALSE(EC_POINT_is_on_curve(group, other.get(), nullptr));
    EXPECT_EQ(last_error(), std::make_pair(15, 106));
}

// Constant-time k·G and k·P, and the variable-time g·G + k·P, against OpenSSL, with the
// encodings of every result compared byte for byte.
TEST(EcMul, MatchesOpenSSL) {
    std::mt19937_64 rng(1);
    for (const auto& c : kCurves) {
        const EC_GROUP* group = c.group();
        // The largest valid scalar. As n·P is infinity, (n - 1)·P equals -P, which is used again
        // after the loop.
        const std::string n_minus_1 = [&] {
            Bn n(BN_dup(EC_GROUP_get0_order(group)));
            BN_sub_word(n.get(), 1);
            return hex_of(n.get());
        }();
        // Small scalars consist almost wholly of zero windows, and n - 1 is the upper end of the
        // range. With four random ones each curve gets eight scalars.
        std::vector<std::string> scalars = {"1", "2", "3", n_minus_1};
        for (int i = 0; i < 4; i++) scalars.push_back(random_scalar(group, rng));
        // The oracle makes P from a random multiple of the generator; an empty point argument
        // stands for the generator. Both sides then start from the same encoded point.
        const Bytes base = oracle::ec::mul(c.nid, random_scalar(group, rng), {}, 4);
        Point p = decode(group, base);
        for (const auto& k : scalars) {
            SCOPED_TRACE(std::to_string(c.nid) + " k=" + k);
            Point kg = mul(group, k, nullptr);
            // Form 4 is uncompressed and compares both coordinates. Form 2 is compressed and
            // checks the parity bit in the prefix.
            EXPECT_EQ(encode(group, kg.get(), 4), oracle::ec::mul(c.nid, k, {}, 4));
            EXPECT_EQ(encode(group, kg.get(), 2), oracle::ec::mul(c.nid, k, {}, 2));
            Point kp = mul(group, k, p.get());
            EXPECT_EQ(encode(group, kp.get(), 4), oracle::ec::mul(c.nid, k, base, 4));
            EXPECT_EQ(encode(group, kp.get(), 2), oracle::ec::mul(c.nid, k, base, 2));
            // Compressed from OpenSSL decodes to the same point.
            Point back = decode(group, oracle::ec::mul(c.nid, k, base, 2));
            EXPECT_EQ(EC_POINT_cmp(group, back.get(), kp.get(), nullptr), 0);
            // g·G + k·P equals the sum of the two products.
            const std::string g = random_scalar(group, rng);
            Bn gb = hex(g), kb = hex(k);
            EC_SCALAR gs, ks;
            ASSERT_TRUE(ec_bignum_to_scalar(group, &gs, gb.get()));
            ASSERT_TRUE(ec_bignum_to_scalar(group, &ks, kb.get()));
            Point sum(EC_POINT_new(group));
            ASSERT_TRUE(ec_point_mul_scalar_public(group, &sum->raw, &gs, &p->raw, &ks));
            Point gg = mul(group, g, nullptr);
            EC_JACOBIAN expect;
            // The expected sum comes from two constant-time products joined by one addition, so it
            // shares no multiplication routine with the variable-time call above.
            ec_GFp_mont_add(group, &expect, &gg->raw, &kp->raw);
            // The two results can have different Z coordinates. The comparison must therefore be
            // of the points they stand for, not of raw words.
            EXPECT_TRUE(ec_GFp_simple_points_equal(group, &expect, &sum->raw));
        }
        // 0·P is the point at infinity and encodes as one zero byte.
        Point zero = mul(group, "0", p.get());
        EXPECT_EQ(encode(group, zero.get(), 4), Bytes{0});
        // (n - 1)·P is -P.
        Point neg = mul(group, n_minus_1, p.get());
        // Negating -P in place gives P back, so a plain comparison with p is enough.
        ec_GFp_simple_invert(group, &neg->raw);
        EXPECT_EQ(EC_POINT_cmp(group, neg.get(), p.get(), nullptr), 0);
    }
}

TEST(EcMul, AdditionEdgeCasesAndBatch) {
    const EC_GROUP* group = EC_group_secp256k1();
    std::mt19937_64 rng(2);
    Point a = mul(group, random_scalar(group, rng), nullptr);
    EC_JACOBIAN inf, r, neg_a, scaled, two_a;
    ec_GFp_simple_point_set_to_infinity(group, &inf);
    ec_GFp_mont_add(group, &r, &inf, &a->raw);
    EXPECT_TRUE(ec_GFp_simple_points_equal(group, &r, &a->raw));
    ec_GFp_mont_add(group, &r, &a->raw, &inf);
    EXPECT_TRUE(ec_GFp_simple_points_equal(group, &r, &a->raw));
    // Copies the coordinates before negating in place, so that a itself stays usable below.
    neg_a = a->raw;
    ec_GFp_simple_invert(group, &neg_a);
    // P + (-P) has equal x on both sides, which the general addition formula must turn into
    // infinity.
    ec_GFp_mont_add(group, &r, &a->raw, &neg_a);
    EXPECT_TRUE(ec_GFp_simple_is_at_infinity(group, &r));
    // The same point with another Z: (λ²X, λ³Y, λZ).
    EC_FELEM lambda = *ec_felem_one(group), l2, l3;
    // Adding one to itself makes λ = 2, so the copy becomes (4X, 8Y, 2Z). Affine x is X/Z² and y
    // is Y/Z³, and the factors 4 and 8 cancel.
    ec_felem_add(group, &lambda, &lambda, &lambda);
    ec_GFp_mont_felem_sqr(group, &l2, &lambda);
    ec_GFp_mont_felem_mul(group, &l3, &l2, &lambda);
    ec_GFp_mont_felem_mul(group, &scaled.X, &a->raw.X, &l2);
    ec_GFp_mont_felem_mul(group, &scaled.Y, &a->raw.Y, &l3);
    ec_GFp_mont_felem_mul(group, &scaled.Z, &a->raw.Z, &lambda);
    EXPECT_TRUE(ec_GFp_simple_points_equal(group, &scaled, &a->raw));
    // The coordinates differ but the point is the same. The general formula breaks down for equal
    // inputs, so the addition must notice this and give the doubling.
    ec_GFp_mont_add(group, &r, &a->raw, &scaled);
    ec_GFp_mont_dbl(group, &two_a, &a->raw);
    EXPECT_TRUE(ec_GFp_simple_points_equal(group, &r, &two_a));
    EXPECT_FALSE(ec_GFp_simple_points_equal(group, &inf, &a->raw));

    // Four points take the allocated path of the public multi-scalar multiplication.
    EC_JACOBIAN points[4], total, term;
    EC_SCALAR scalars[4];
    ec_GFp_simple_point_set_to_infinity(group, &total);
    for (int i = 0; i < 4; i++) {
        points[i] = mul(group, random_scalar(group, rng), nullptr)->raw;
        Bn k = hex(random_scalar(group, rng));
        ASSERT_TRUE(ec_bignum_to_scalar(group, &scalars[i], k.get()));
        // The expected total is built from single multiplications and additions, independent of
        // the batch routine.
        ec_GFp_mont_mul(group, &term, &points[i], &scalars[i]);
        ec_GFp_mont_add(group, &total, &total, &term);
    }
    // The null scalar means that no generator term is added, which is why the total leaves one
    // out.
    ASSERT_TRUE(ec_GFp_mont_mul_public_batch(group, &r, nullptr, points, scalars, 4));
    EXPECT_TRUE(ec_GFp_simple_points_equal(group, &r, &total));
    // An empty sum is a success and gives infinity. It also replaces the result left in r by the
    // call before.
    ASSERT_TRUE(ec_GFp_mont_mul_public_batch(group, &r, nullptr, points, scalars, 0));
    EXPECT_TRUE(ec_GFp_simple_is_at_infinity(group, &r));
}

TEST(EcMul, WnafDigitsSumToScalar) {
    const EC_GROUP* group = EC_group_p256();
    const std::size_t bits = EC_GROUP_order_bits(group);
    EC_SCALAR all_ones;
    // Fills whole words, which exceeds the group order and is no reduced scalar. The recoding only
    // reads bits, so it must cope, and the expected value is 2^256 - 1.
    std::memset(&all_ones, 0xff, sizeof(all_ones));
    EC_SCALAR one{};
    one.words[0] = 1;
    // The recoding writes bits + 1 digits, 257 for P-256, as a carry can run out of the top bit.
    int8_t digits[529];
    ec_compute_wNAF(digits, &one, bits, 4);
    EXPECT_EQ(digits[0], 1);
    // The index goes up to bits inclusive, to cover the extra top digit.
    for (std::size_t j = 1; j <= bits; j++) EXPECT_EQ(digits[j], 0);
    ec_compute_wNAF(digits, &all_ones, bits, 4);
    // Σ digit_j·2^j, evaluated from the top with big numbers.
    Bn sum(BN_new()), expect(BN_new());
    // Counts j from bits down to 0; testing before the decrement keeps the unsigned index from
    // wrapping. Doubling the sum before adding each digit evaluates the series from the top.
    for (std::size_t j = bits + 1; j-- > 0;) {
        BN_lshift1(sum.get(), sum.get());
        if (digits[j] > 0) BN_add_word(sum.get(), static_cast<BN_ULONG>(digits[j]));
        // Digits may be negative: 2^256 - 1 can be written as +1 at position 256 and -1 at
        // position 0.
        if (digits[j] < 0) BN_sub_word(sum.get(), static_cast<BN_ULONG>(-digits[j]));
        if (digits[j] != 0) {
            // For window size 4 a nonzero digit is odd and below 2^4 in magnitude. Code that keeps
            // only odd multiples of a point in its table relies on both.
            EXPECT_EQ(digits[j] & 1, 1);
            EXPECT_LT(std::abs(digits[j]), 16);
        }
    }
    BN_set_bit(expect.get(), static_cast<int>(bits));
    BN_sub_word(expect.get(), 1);
    EXPECT_EQ(BN_cmp(sum.get(), expect.get()), 0);
}

TEST(EcFelem, BytesAndNegation) {
    const EC_GROUP* group = EC_group_p256();
    Bytes p(32);
    // Writes p itself as 32 big-endian bytes, the smallest value a field element may not have.
    BN_bn2bin_padded(p.data(), p.size(), &group->field.N);
    EC_FELEM f, g;
    struct {
        std::size_t len;
        bool p_itself;
    } bad[] = {{31, false}, {33, false}, {32, true}};
    // The first two rows have a small value but a wrong length, the third has the right length but
    // is not below p. All three must end in the same error.
    for (const auto& b : bad) {
        Bytes in(b.len, 0x01);
        if (b.p_itself) in = p;
        ERR_clear_error();
        EXPECT_FALSE(ec_felem_from_bytes(group, &f, in.data(), in.size()));
        EXPECT_EQ(last_error(), std::make_pair(15, 128));
    }
    Bytes p_minus_1 = p;
    // p is odd, so its last byte is not zero and the subtraction needs no borrow.
    p_minus_1.back() -= 1;
    ASSERT_TRUE(ec_felem_from_bytes(group, &f, p_minus_1.data(), p_minus_1.size()));
    Bytes out(32);
    std::size_t len;
    ec_felem_to_bytes(group, out.data(), &len, &f);
    EXPECT_EQ(out, p_minus_1);
    // -1 is p - 1; a + (-a) is 0; -0 is 0.
    ec_felem_neg(group, &g, ec_felem_one(group));
    EXPECT_TRUE(ec_felem_equal(group, &g, &f));
    // Adding one to -1 must wrap to exactly zero, with no unreduced p left behind; the mask is 0
    // only for zero.
    ec_felem_add(group, &g, &g, ec_felem_one(group));
    EXPECT_EQ(ec_felem_non_zero_mask(group, &g), 0u);
    // p - 0 would be p, which is not a reduced element, so negation has to treat zero specially.
    ec_felem_neg(group, &f, &g);
    EXPECT_EQ(ec_felem_non_zero_mask(group, &f), 0u);
    // Scalars: n is refused, zero has no inverse.
    EC_SCALAR s;
    ERR_clear_error();
    EXPECT_FALSE(ec_bignum_to_scalar(group, &s, EC_GROUP_get0_order(group)));
    EXPECT_EQ(last_error(), std::make_pair(15, 133));
    std::memset(&s, 0, sizeof(s));
    ERR_clear_error();
    // This failure queues no error, unlike the scalar refusal above, so the return value is the
    // only sign a caller gets.
    EXPECT_FALSE(ec_scalar_to_montgomery_inv_vartime(group, &s, &s));
    EXPECT_EQ(ERR_peek_last_error(), 0u);
}

TEST(EcEncoding, EdgeCases) {
    const EC_GROUP* group = EC_group_p256();
    const EC_POINT* g = EC_GROUP_get0_generator(group);
    const Bytes uncompressed = encode(group, g, 4);
    ASSERT_EQ(uncompressed.size(), 65u);
    EXPECT_EQ(uncompressed[0], 4);
    const Bytes compressed = encode(group, g, 2);
    ASSERT_EQ(compressed.size(), 33u);
    // The encoding is a prefix byte, 32 bytes of x and 32 of y, so byte 64 ends y and its low bit
    // is the parity. Compressed points start with 2 or 3.
    EXPECT_EQ(compressed[0], 2 + (uncompressed[64] & 1));
    const Bytes hybrid = encode(group, g, 6);
    // The hybrid form carries both coordinates and the parity, so its prefix is 6 or 7.
    EXPECT_EQ(hybrid[0], 6 + (uncompressed[64] & 1));
    for (const Bytes& e : {uncompressed, compressed, hybrid}) {
        EXPECT_EQ(EC_POINT_cmp(group, decode(group, e).get(), g, nullptr), 0);
    }
    // Byte builder output equals point2oct.
    CBB cbb;
    uint8_t* data;
    std::size_t len;
    ASSERT_TRUE(CBB_init(&cbb, 0));
    ASSERT_TRUE(EC_POINT_point2cbb(&cbb, group, g, 2, nullptr));
    // Finishing hands the buffer to the caller, who has to release it with OPENSSL_free.
    ASSERT_TRUE(CBB_finish(&cbb, &data, &len));
    EXPECT_EQ(Bytes(data, data + len), compressed);
    OPENSSL_free(data);

    Point inf(EC_POINT_new(group));
    EXPECT_EQ(EC_POINT_point2oct(group, inf.get(), 4, nullptr, 0, nullptr), 1u);
    ERR_clear_error();
    EXPECT_EQ(EC_POINT_point2oct(group, g, 5, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(last_error(), std::make_pair(15, 111));
    // One byte less than the 65 the uncompressed form needs.
    uint8_t small[64];
    ERR_clear_error();
    EXPECT_EQ(EC_POINT_point2oct(group, g, 4, small, sizeof(small), nullptr), 0u);
    EXPECT_EQ(last_error(), std::make_pair(15, 100));

    Bytes y_plus_1 = uncompressed;
    y_plus_1[64] ^= 1;  // off by one in the last bit
    Bytes prefix5 = uncompressed;
    prefix5[0] = 5;
    Bytes hybrid_wrong = hybrid;
    hybrid_wrong[0] ^= 1;
    // An x equal to p would stand for 0 if it were reduced; the decoder must refuse it instead.
    Bytes x_is_p(33, 0);
    x_is_p[0] = 2;
    BN_bn2bin_padded(x_is_p.data() + 1, 32, &group->field.N);
    struct {
        const char* name;
        Bytes in;
        int reason;
        // Says what the refused decode leaves in its output. A false row leaves the fresh point at
        // infinity. For the bad Y the generator replaces the rejected coordinates, as in
        // InfinityAndOffCurveCoordinates, and the other two true rows carry the generator's own
        // coordinates.
        bool becomes_generator;
    } cases[] = {
        {"empty", {}, 100, false},
        {"infinity with a tail", {0, 0}, 109, false},
        {"Y off the curve", y_plus_1, 120, true},
        {"prefix 0x05", prefix5, 109, true},
        {"hybrid parity mismatch", hybrid_wrong, 109, true},
        {"compressed x = p", x_is_p, 109, false},
        {"compressed, wrong length", Bytes(compressed.begin(), compressed.end() - 1), 109, false},
        {"unknown prefix", Bytes(65, 9), 109, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Point p(EC_POINT_new(group));
        ERR_clear_error();
        EXPECT_FALSE(EC_POINT_oct2point(group, p.get(), c.in.data(), c.in.size(), nullptr));
        EXPECT_EQ(last_error(), std::make_pair(15, c.reason));
        // The query returns 1 for a point still at infinity, so the expected value is the inverse
        // of the flag.
        EXPECT_EQ(EC_POINT_is_at_infinity(group, p.get()), c.becomes_generator ? 0 : 1);
        if (c.becomes_generator) {
            EXPECT_EQ(EC_POINT_cmp(group, p.get(), g, nullptr), 0);
        }
    }
    // An x with no square root: only the decompression error stays queued.
    Point p(EC_POINT_new(group));
    Bytes no_root = compressed;
    // Has no upper bound but ends quickly, because about half of the field values give an equation
    // without a root.
    for (uint8_t i = 0;; i++) {
        no_root[32] = i;
        // Plants an unrelated error before each attempt. The check that oldest and newest entry
        // are equal then shows that the failing decode dropped it and left just its own.
        ERR_put_error(3, 0, 999, "test", 1);
        if (!EC_POINT_oct2point(group, p.get(), no_root.data(), no_root.size(), nullptr)) break;
    }
    EXPECT_EQ(last_error(), std::make_pair(15, 107));
    EXPECT_EQ(ERR_peek_error(), ERR_peek_last_error());
    // One zero byte is the encoding of infinity and decodes to it.
    EXPECT_TRUE(EC_POINT_oct2point(group, p.get(), Bytes{0}.data(), 1, nullptr));
    EXPECT_TRUE(EC_POINT_is_at_infinity(group, p.get()));
}

// ECDSA both ways against OpenSSL, with digests shorter than, equal to and longer than the
// order.
TEST(Ecdsa, InteroperatesWithOpenSSL) {
    std::mt19937_64 rng(3);
    for (const auto& c : kCurves) {
        const EC_GROUP* group = c.group();
        const oracle::ec::Key theirs = oracle::ec::generate(c.nid);
        Key ours(EC_KEY_new());
        ASSERT_TRUE(EC_KEY_set_group(ours.get(), group));
        ASSERT_TRUE(EC_KEY_generate_key(ours.get()));
        EXPECT_EQ(ECDSA_size(ours.get()), c.sig_max);
        const Bytes our_pub = encode(group, EC_KEY_get0_public_key(ours.get()), 4);
        const std::string our_priv = hex_of(EC_KEY_get0_private_key(ours.get()));
        // ECDSA keeps only the leftmost bits of a digest, as many as the order has. 80 bytes are
        // cut for each curve, 66 bytes even for P-521, where 528 bits lose 7, and an empty digest
        // counts as zero.
        for (std::size_t digest_len : {0, 20, 32, 48, 64, 66, 80}) {
            SCOPED_TRACE(std::to_string(c.nid) + " digest " + std::to_string(digest_len));
            Bytes digest(digest_len);
            for (auto& b : digest) b = static_cast<uint8_t>(rng());
            // The buffer gets the upper bound, and the signature is then cut to the reported
            // length, since DER drops leading zeros and its length varies.
            Bytes sig(ECDSA_size(ours.get()));
            unsigned sig_len = 0;
            ASSERT_TRUE(
                ECDSA_sign(0, digest.data(), digest.size(), sig.data(), &sig_len, ours.get()));
            sig.resize(sig_len);
            EXPECT_TRUE(oracle::ec::verify(c.nid, our_pub, digest, sig));
            EXPECT_TRUE(
                ECDSA_verify(0, digest.data(), digest.size(), sig.data(), sig.size(), ours.get()));
            // This key has no private half, which shows that verification needs the public point
            // alone.
            Key their_key = make_key(group, "", theirs.pub);
            const Bytes their_sig = oracle::ec::sign(c.nid, theirs.priv, digest);
            EXPECT_TRUE(ECDSA_verify(0, digest.data(), digest.size(), their_sig.data(),
                                     their_sig.size(), their_key.get()));
            // The signing key's scalar is honoured too: OpenSSL's private key signs here.
            Key their_priv = make_key(group, theirs.priv, theirs.pub);
            Bytes sig2(ECDSA_size(their_priv.get()));
            ASSERT_TRUE(ECDSA_sign(0, digest.data(), digest.size(), sig2.data(), &sig_len,
                                   their_priv.get()));
            sig2.resize(sig_len);
            EXPECT_TRUE(oracle::ec::verify(c.nid, theirs.pub, digest, sig2));
            if (digest_len > 0) {
                Bytes other = digest;
                // The top bit always survives the cut to the order's length. A change at the end
                // of an 80-byte digest would be dropped and the signature would still verify.
                other[0] ^= 0x80;
                ERR_clear_error();
                EXPECT_FALSE(ECDSA_verify(0, other.data(), other.size(), sig.data(), sig.size(),
                                          ours.get()));
                // A well-formed signature that does not match gives reason 205, while the
                // malformed ones in the next test give 100.
                EXPECT_EQ(last_error(), std::make_pair(26, 205));
            }
        }
    }
}

TEST(Ecdsa, MalformedSignatures) {
    const EC_GROUP* group = EC_group_p256();
    Key key(EC_KEY_new());
    ASSERT_TRUE(EC_KEY_set_group(key.get(), group));
    ASSERT_TRUE(EC_KEY_generate_key(key.get()));
    const Bytes digest(32, 7);
    ECDSA_SIG* a = ECDSA_do_sign(digest.data(), digest.size(), key.get());
    ECDSA_SIG* b = ECDSA_do_sign(digest.data(), digest.size(), key.get());
    ASSERT_TRUE(a && b);
    EXPECT_NE(BN_cmp(a->r, b->r), 0);  // fresh nonce per call
    EXPECT_TRUE(ECDSA_do_verify(digest.data(), digest.size(), a, key.get()));
    EXPECT_TRUE(ECDSA_do_verify(digest.data(), digest.size(), b, key.get()));
    // r = 0 and r = n.
    BN_zero(b->r);
    // Valid r and s lie between 1 and n - 1, so both ends just outside that range are tried.
    ERR_clear_error();
    EXPECT_FALSE(ECDSA_do_verify(digest.data(), digest.size(), b, key.get()));
    EXPECT_EQ(last_error(), std::make_pair(26, 100));
    BN_copy(b->r, EC_GROUP_get0_order(group));
    ERR_clear_error();
    EXPECT_FALSE(ECDSA_do_verify(digest.data(), digest.size(), b, key.get()));
    EXPECT_EQ(last_error(), std::make_pair(26, 100));
    // For r = n two errors are queued: the scalar conversion's reason 133, older, and the ECDSA
    // one on top of it.
    EXPECT_EQ(err_get_reason(ERR_peek_error()), 133);
    // set0 with a null s keeps the old values.
    BIGNUM* r = BN_new();
    // A refused set0 does not take ownership, so r has to be freed here.
    EXPECT_FALSE(ECDSA_SIG_set0(b, r, nullptr));
    BN_free(r);
    ECDSA_SIG_free(b);

    uint8_t* der;
    std::size_t der_len;
    ASSERT_TRUE(ECDSA_SIG_to_bytes(&der, &der_len, a));
    Bytes good(der, der + der_len);
    OPENSSL_free(der);
    ECDSA_SIG_free(a);
    Bytes trailing = good;
    // The signature itself is still valid; a byte after its end is enough to refuse it.
    trailing.push_back(0);
    ERR_clear_error();
    EXPECT_FALSE(
        ECDSA_verify(0, digest.data(), digest.size(), trailing.data(), trailing.size(), key.get()));
    EXPECT_EQ(last_error(), std::make_pair(26, 100));
    // A long-form length where the short form fits parses but is not canonical.
    Bytes long_form(good.size() + 1);
    // Turns "30 LL body" into "30 81 LL body". A P-256 signature has at most 70 bytes of content,
    // so LL is below 128 and the short form was the right one.
    long_form[0] = 0x30;
    long_form[1] = 0x81;
    // Copies from the old length byte onwards, which lands behind the inserted 0x81.
    std::memcpy(long_form.data() + 2, good.data() + 1, good.size() - 1);
    ERR_clear_error();
    EXPECT_FALSE(ECDSA_verify(0, digest.data(), digest.size(), long_form.data(), long_form.size(),
                              key.get()));
    EXPECT_NE(ERR_peek_last_error(), 0u);

    // With an empty order each INTEGER still counts a tag, a length and one padding byte: 2 * 3 +
    // 2 = 8.
    EXPECT_EQ(ECDSA_SIG_max_len(0), 8u);
    // The size query answers 0 for a null key or a key without a group, so a caller must not take
    // it for a buffer size unchecked.
    EXPECT_EQ(ECDSA_size(nullptr), 0u);
    Key no_group(EC_KEY_new());
    EXPECT_EQ(ECDSA_size(no_group.get()), 0u);
}

TEST(Ecdsa, SigningHooksTakeOver) {
    // Static because the hook is a plain function pointer, and a lambda that captured a local
    // could not convert to one.
    static int calls = 0;
    EC_KEY_METHOD method{};
    method.sign_sig = [](const uint8_t*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) -> ECDSA_SIG* {
        calls++;
        return nullptr;
    };
    method.flags = EC_FLAG_OPAQUE;
    // Method and engine are declared before the key, so they are destroyed after it, and the key's
    // link to them stays valid.
    ENGINE engine{nullptr, &method};
    Key key(EC_KEY_new_method(&engine));
    ASSERT_TRUE(key);
    EXPECT_TRUE(EC_KEY_is_opaque(key.get()));
    const uint8_t digest[32] = {};
    // The hook's null comes back as the result, and the counter shows that it was called once,
    // with no fallback to the built-in signer.
    EXPECT_EQ(ECDSA_do_sign(digest, sizeof(digest), key.get()), nullptr);
    EXPECT_EQ(calls, 1);
    // An init hook that returns 0 makes creation fail. The key made earlier is not affected.
    method.init = [](EC_KEY*) { return 0; };
    EXPECT_EQ(EC_KEY_new_method(&engine), nullptr);
}

TEST(Ecdh, AgreesWithOpenSSL) {
    for (const auto& c : kCurves) {
        SCOPED_TRACE(c.nid);
        const EC_GROUP* group = c.group();
        const oracle::ec::Key theirs = oracle::ec::generate(c.nid);
        Key ours(EC_KEY_new());
        ASSERT_TRUE(EC_KEY_set_group(ours.get(), group));
        ASSERT_TRUE(EC_KEY_generate_key(ours.get()));
        Point peer = decode(group, theirs.pub);
        // Larger than the longest secret, the 66 bytes of P-521.
        Bytes secret(80);
        // Goes in as the buffer size and comes back as the length of the secret.
        std::size_t len = secret.size();
        ASSERT_TRUE(ECDH_compute_shared_secret(secret.data(), &len, peer.get(), ours.get()));
        EXPECT_EQ(len, c.field_len);
        secret.resize(len);
        const Bytes our_pub = encode(group, EC_KEY_get0_public_key(ours.get()), 4);
        // The oracle computes from the other side, with its private key and our public point. Both
        // must reach the same x coordinate.
        EXPECT_EQ(secret, oracle::ec::ecdh(c.nid, theirs.priv, our_pub));
    }
}

TEST(Ecdh, RefusesBadPeersAndSmallBuffers) {
    const EC_GROUP* group = EC_group_p256();
    Key key(EC_KEY_new());
    ASSERT_TRUE(EC_KEY_set_group(key.get(), group));
    ASSERT_TRUE(EC_KEY_generate_key(key.get()));
    uint8_t out[66];
    // One byte short of a P-256 secret.
    std::size_t len = 31;
    ERR_clear_error();
    EXPECT_FALSE(ECDH_compute_shared_secret(out, &len, EC_GROUP_get0_generator(group), key.get()));
    EXPECT_EQ(last_error(), std::make_pair(27, 102));
    // The cause is the older entry, reason 100, which the short buffer in EcEncoding gives too;
    // the ECDH error is queued after it.
    EXPECT_EQ(err_get_reason(ERR_peek_error()), 100);

    Point other(EC_POINT_dup(EC_GROUP_get0_generator(EC_group_p384()), EC_group_p384()));
    // Back to the full size, or the following refusals could come from the buffer rather than the
    // peer.
    len = sizeof(out);
    ERR_clear_error();
    EXPECT_FALSE(ECDH_compute_shared_secret(out, &len, other.get(), key.get()));
    EXPECT_EQ(last_error(), std::make_pair(15, 106));

    Point inf(EC_POINT_new(group));
    ERR_clear_error();
    EXPECT_FALSE(ECDH_compute_shared_secret(out, &len, inf.get(), key.get()));
    EXPECT_EQ(last_error(), std::make_pair(15, 132));
    // The multiplication step reports 132 in both bad-peer cases; only the older entry tells
    // infinity, 119, from a point off the curve, 120.
    EXPECT_EQ(err_get_reason(ERR_peek_error()), 119);

    // A point off the curve (set directly, as a careless caller could) is refused too.
    Point off(EC_POINT_dup(EC_GROUP_get0_generator(group), group));
    // Changes one bit of the internal form directly and so passes by the curve check in the
    // coordinate setter. The secret computation has to find it by itself.
    off->raw.Y.words[0] ^= 1;
    ERR_clear_error();
    EXPECT_FALSE(ECDH_compute_shared_secret(out, &len, off.get(), key.get()));
    EXPECT_EQ(last_error(), std::make_pair(15, 132));
    EXPECT_EQ(err_get_reason(ERR_peek_error()), 120);

    Key public_only(EC_KEY_new());
    ASSERT_TRUE(EC_KEY_set_group(public_only.get(), group));
    ERR_clear_error();
    // The peer is fine here; the key lacks its private half.
    EXPECT_FALSE(
        ECDH_compute_shared_secret(out, &len, EC_GROUP_get0_generator(group), public_only.get()));
    EXPECT_EQ(last_error(), std::make_pair(27, 101));
}

TEST(EcKey, SettersChecksAndGeneration) {
    const EC_GROUP* group = EC_group_p256();
    Key key(EC_KEY_new());
    ERR_clear_error();
    EXPECT_FALSE(EC_KEY_generate_key(key.get()));
    EXPECT_EQ(last_error(), std::make_pair(15, 67));
    ERR_clear_error();
    // The range of a private key depends on the order, so a group has to be set first.
    EXPECT_FALSE(EC_KEY_set_private_key(key.get(), BN_value_one()));
    EXPECT_EQ(last_error(), std::make_pair(15, 114));
    ASSERT_TRUE(EC_KEY_set_group(key.get(), group));
    // Setting the same group again is accepted, but a key cannot move to another curve.
    EXPECT_TRUE(EC_KEY_set_group(key.get(), group));
    ERR_clear_error();
    EXPECT_FALSE(EC_KEY_set_group(key.get(), EC_group_p384()));
    EXPECT_EQ(last_error(), std::make_pair(15, 130));

    ASSERT_TRUE(EC_KEY_generate_key(key.get()));
    const std::string first = hex_of(EC_KEY_get0_private_key(key.get()));
    EXPECT_TRUE(EC_KEY_check_key(key.get()));
    EXPECT_TRUE(EC_KEY_check_fips(key.get()));
    // The public point matches what OpenSSL derives from the same scalar.
    EXPECT_EQ(encode(group, EC_KEY_get0_public_key(key.get()), 4),
              oracle::ec::mul(415, first, {}, 4));

    Bn n_minus_1(BN_dup(EC_GROUP_get0_order(group)));
    BN_sub_word(n_minus_1.get(), 1);
    Bn minus_one = hex("-1");
    struct {
        const char* name;
        // Borrowed, except in the first row: that number is released from its owner and freed by
        // hand after the loop.
        const BIGNUM* value;
        // Expected reason of the oldest queued error. Zero converts to a scalar and is refused
        // afterwards with 113 alone, while n and -1 already fail in the conversion with 133.
        int first_reason;
    } bad[] = {{"zero", hex("0").release(), 113},
               {"n", EC_GROUP_get0_order(group), 133},
               {"-1", minus_one.get(), 133}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        ERR_clear_error();
        EXPECT_FALSE(EC_KEY_set_private_key(key.get(), b.value));
        EXPECT_EQ(last_error(), std::make_pair(15, 113));
        if (b.first_reason == 133) {
            EXPECT_NE(ERR_peek_error(), ERR_peek_last_error());
        }
        // A refused setter keeps the former private key.
        EXPECT_EQ(hex_of(EC_KEY_get0_private_key(key.get())), first);
    }
    BN_free(const_cast<BIGNUM*>(bad[0].value));
    // A private key that does not match the public point.
    ASSERT_TRUE(EC_KEY_set_private_key(key.get(), n_minus_1.get()));
    ERR_clear_error();
    // The setter accepted n - 1 without looking at the public point, so only the key check can
    // find that the two halves do not belong together.
    EXPECT_FALSE(EC_KEY_check_key(key.get()));
    EXPECT_EQ(last_error(), std::make_pair(15, 113));

    ASSERT_TRUE(EC_KEY_generate_key(key.get()));
    EXPECT_NE(hex_of(EC_KEY_get0_private_key(key.get())), first);

    // Public-only keys: infinity and points off the curve are refused; a good one passes
    // the FIPS check without a signature.
    Key pub(EC_KEY_new());
    ASSERT_TRUE(EC_KEY_set_group(pub.get(), group));
    Point inf(EC_POINT_new(group));
    // The public setter takes infinity, and below a point off the curve, without complaint. Code
    // that takes points from outside has to run the key check.
    ASSERT_TRUE(EC_KEY_set_public_key(pub.get(), inf.get()));
    ERR_clear_error();
    EXPECT_FALSE(EC_KEY_check_key(pub.get()));
    EXPECT_EQ(last_error(), std::make_pair(15, 119));
    Point off(EC_POINT_dup(EC_GROUP_get0_generator(group), group));
    off->raw.X.words[1] ^= 4;
    ASSERT_TRUE(EC_KEY_set_public_key(pub.get(), off.get()));
    ERR_clear_error();
    EXPECT_FALSE(EC_KEY_check_key(pub.get()));
    EXPECT_EQ(last_error(), std::make_pair(15, 120));
    ASSERT_TRUE(EC_KEY_set_public_key(pub.get(), EC_GROUP_get0_generator(group)));
    EXPECT_TRUE(EC_KEY_check_fips(pub.get()));
    // Passing null counts as a failure and still removes the stored point.
    EXPECT_FALSE(EC_KEY_set_public_key(pub.get(), nullptr));
    EXPECT_EQ(EC_KEY_get0_public_key(pub.get()), nullptr);

    // A failed FIPS generation leaves no key pair behind.
    Key fips(EC_KEY_new());
    // Fails because the key has no group; with one set, the same object can generate normally.
    EXPECT_FALSE(EC_KEY_generate_key_fips(fips.get()));
    EXPECT_EQ(EC_KEY_get0_public_key(fips.get()), nullptr);
    EXPECT_EQ(EC_KEY_get0_private_key(fips.get()), nullptr);
    ASSERT_TRUE(EC_KEY_set_group(fips.get(), EC_group_p521()));
    EXPECT_TRUE(EC_KEY_generate_key_fips(fips.get()));

    // Reference counting.
    EC_KEY* shared = EC_KEY_new();
    EC_KEY_up_ref(shared);
    // Drops one of two references, so the object must still work on the next line. The second free
    // releases it.
    EC_KEY_free(shared);
    EXPECT_TRUE(EC_KEY_set_group(shared, group));
    EC_KEY_free(shared);
}

}  // namespace
}  // namespace qelvo_lc

namespace qelvo_lc {
namespace {

// Returns the DER of a private key, or an empty result when writing fails. The flags choose
// optional fields to leave out; the tests use 0, 2 and 3.
Bytes marshal_key(const EC_KEY* key, unsigned flags) {
    CBB cbb;
    uint8_t* data;
    std::size_t len;
    EXPECT_TRUE(CBB_init(&cbb, 0));
    if (!EC_KEY_marshal_private_key(&cbb, key, flags) || !CBB_finish(&cbb, &data, &len)) {
        // A builder that was not finished still owns its buffer and must be cleaned up, whereas
        // after CBB_finish the buffer belongs to this function.
        CBB_cleanup(&cbb);
        return {};
    }
    Bytes out(data, data + len);
    OPENSSL_free(data);
    return out;
}

// A null group means that the curve must come from the DER itself. The result is null when the
// parser refuses the input.
Key parse_key(const Bytes& der, const EC_GROUP* group) {
    CBS cbs;
    CBS_init(&cbs, der.data(), der.size());
    Key key(EC_KEY_parse_private_key(&cbs, group));
    if (key) {
        // A successful parse must use up the whole input.
        EXPECT_EQ(CBS_len(&cbs), 0u);
    }
    return key;
}

// Returns a shared built-in group, so there is nothing to free; null means refused.
const EC_GROUP* parse_params(const Bytes& der) {
    CBS cbs;
    CBS_init(&cbs, der.data(), der.size());
    return EC_KEY_parse_parameters(&cbs);
}

// ECPrivateKey written by OpenSSL parses here and is written back byte for byte.
TEST(EcDer, PrivateKeysRoundTripWithOpenSSL) {
    std::mt19937_64 rng(4);
    for (const auto& c : kCurves) {
        const EC_GROUP* group = c.group();
        // Forms 4 and 2 store the public point uncompressed and compressed, 0 leaves it out.
        for (int form : {4, 2, 0}) {
            SCOPED_TRACE(std::to_string(c.nid) + " form " + std::to_string(form));
            const std::string priv = random_scalar(group, rng);
            const Bytes der = oracle::ec::private_key_der(c.nid, priv, form);
            Key key = parse_key(der, nullptr);
            ASSERT_TRUE(key);
            EXPECT_EQ(hex_of(EC_KEY_get0_private_key(key.get())), priv);
            // The parsed key remembers that the public point was absent. Without this flag the
            // write-back would add the point and the bytes would differ.
            EXPECT_EQ(EC_KEY_get_enc_flags(key.get()), form == 0 ? 2u : 0u);
            EXPECT_EQ(marshal_key(key.get(), EC_KEY_get_enc_flags(key.get())), der);
            EXPECT_TRUE(EC_KEY_check_key(key.get()));
        }
    }
}

TEST(EcDer, PrivateKeyRefusals) {
    const EC_GROUP* group = EC_group_p256();
    Key key(EC_KEY_new());
    ASSERT_TRUE(EC_KEY_set_group(key.get(), group));
    ASSERT_TRUE(EC_KEY_generate_key(key.get()));
    // The public point of another key in [1]: the key check refuses it.
    Key other(EC_KEY_new());
    ASSERT_TRUE(EC_KEY_set_group(other.get(), group));
    ASSERT_TRUE(EC_KEY_generate_key(other.get()));
    // Neither the setter nor the writer compares the two halves, so a mismatched key can be
    // encoded; the parser is what rejects it.
    ASSERT_TRUE(EC_KEY_set_public_key(key.get(), EC_KEY_get0_public_key(other.get())));
    ERR_clear_error();
    EXPECT_FALSE(parse_key(marshal_key(key.get(), 0), nullptr));
    EXPECT_EQ(last_error(), std::make_pair(15, 113));

    // A 31-byte private key parses; it is written back as 32 bytes.
    Bytes short_key = {0x30, 0x24, 0x02, 0x01, 0x01, 0x04, 0x1f};
    // The header above announces 0x24 = 36 bytes of content: 3 for the version, 2 for the octet
    // string header and these 31.
    for (int i = 0; i < 31; i++) short_key.push_back(static_cast<uint8_t>(i + 1));
    Key parsed = parse_key(short_key, group);
    ASSERT_TRUE(parsed);
    // Flags 3 leave out both optional fields, so the key bytes are all that follows the version.
    const Bytes written = marshal_key(parsed.get(), 3);
    ASSERT_GE(written.size(), 9u);
    // Byte 6 is the length of the octet string, now 32, and byte 7 is the zero put in front of the
    // 31 key bytes.
    EXPECT_EQ(written[6], 0x20);
    EXPECT_EQ(written[7], 0x00);

    // Scalars 0 and n; parameters that disagree with the caller's group; no group at all.
    Bytes zero = {0x30, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0x00};
    // Here the content is 0x25 = 37 bytes: 3 for the version, 2 for the header and the 32-byte
    // order appended below.
    Bytes n = {0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20};
    Bytes order(32);
    BN_bn2bin_padded(order.data(), 32, EC_GROUP_get0_order(group));
    n.insert(n.end(), order.begin(), order.end());
    // Flags 2 keep the curve parameters, so this encoding names P-256 and can contradict the
    // caller's group.
    const Bytes p256_named = marshal_key(parsed.get(), 2);
    struct {
        const char* name;
        Bytes der;
        const EC_GROUP* group;
        int reason;
    } cases[] = {{"zero", zero, group, 113},
                 {"order", n, group, 113},
                 {"P-256 [0] with a P-384 group", p256_named, EC_group_p384(), 130},
                 {"no parameters, no group", short_key, nullptr, 114}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_error();
        EXPECT_FALSE(parse_key(c.der, c.group));
        EXPECT_EQ(last_error(), std::make_pair(15, c.reason));
    }
}

TEST(EcDer, NamedAndExplicitParameters) {
    for (const auto& c : kCurves) {
        SCOPED_TRACE(c.nid);
        // Explicit parameters are matched with the built-in curves and give the shared object,
        // never a new group.
        EXPECT_EQ(parse_params(oracle::ec::explicit_parameters(c.nid, 4)), c.group());
        CBB cbb;
        uint8_t* data;
        std::size_t len;
        ASSERT_TRUE(CBB_init(&cbb, 0));
        ASSERT_TRUE(EC_KEY_marshal_curve_name(&cbb, c.group()));
        ASSERT_TRUE(CBB_finish(&cbb, &data, &len));
        EXPECT_EQ(parse_params(Bytes(data, data + len)), c.group());
        OPENSSL_free(data);
    }
    const Bytes p521 = oracle::ec::explicit_parameters(716, 4);
    // The generator's last byte, the cofactor and an element after it, changed in turn.
    const std::size_t cofactor_at = p521.size() - 1;
    // The encoding ends in 02 01 01, so the cofactor's value is the very last byte.
    ASSERT_EQ(p521[cofactor_at - 2], 0x02);  // INTEGER 1 closes the structure
    Bytes other_generator = p521;
    // Going back from the end, the cofactor takes 3 bytes and the order 68, a 2-byte header and 66
    // bytes of value. That leads to the last byte of y.
    other_generator[cofactor_at - 3 - 68] ^= 1;  // inside y of the base point
    Bytes cofactor_two = p521;
    cofactor_two[cofactor_at] = 2;
    Bytes trailing = p521;
    // The outer SEQUENCE has a two-byte length: 30 82 HH LL.
    ASSERT_EQ(trailing[1], 0x82);
    // Adds 2 to the outer length for the NULL element 05 00 appended below. Otherwise the extra
    // bytes would lie outside the structure and test a different refusal.
    const std::size_t outer = (std::size_t{trailing[2]} << 8 | trailing[3]) + 2;
    trailing[2] = static_cast<uint8_t>(outer >> 8);
    trailing[3] = static_cast<uint8_t>(outer);
    trailing.push_back(0x05);
    trailing.push_back(0x00);
    struct {
        const char* name;
        Bytes der;
        // A changed generator, a changed cofactor and an unknown OID share reason 123, as none of
        // them matches a built-in curve.
        int reason;
    } cases[] = {{"another generator", other_generator, 123},
                 {"cofactor 2", cofactor_two, 123},
                 {"compressed base", oracle::ec::explicit_parameters(716, 2), 111},
                 {"trailing element", trailing, 128},
                 {"unknown OID", {0x06, 0x03, 0x2b, 0x81, 0x04}, 123}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_error();
        EXPECT_EQ(parse_params(c.der), nullptr);
        EXPECT_EQ(last_error(), std::make_pair(15, c.reason));
    }
}

}  // namespace
}  // namespace qelvo_lc

namespace qelvo_lc {
namespace {

// The signed-window batch and the comb tables agree with single multiplications.
TEST(EcMul, BatchAndCombMatchSingleMultiplications) {
    std::mt19937_64 rng(5);
    for (const auto& c : kCurves) {
        SCOPED_TRACE(c.nid);
        const EC_GROUP* group = c.group();
        EC_JACOBIAN p[3], expect, term, r;
        EC_SCALAR s[3];
        for (int i = 0; i < 3; i++) {
            p[i] = mul(group, random_scalar(group, rng), nullptr)->raw;
            // The third scalar is 1, so one input of the batch is almost wholly zero windows
            // beside two random ones.
            Bn k = hex(i == 2 ? "1" : random_scalar(group, rng));
            ASSERT_TRUE(ec_bignum_to_scalar(group, &s[i], k.get()));
        }
        // Two points, then three.
        ec_GFp_simple_point_set_to_infinity(group, &expect);
        for (int i = 0; i < 3; i++) {
            ec_GFp_mont_mul(group, &term, &p[i], &s[i]);
            ec_GFp_mont_add(group, &expect, &expect, &term);
            // The batch routine takes two or three points, so the first round only starts the
            // running sum.
            if (i == 0) continue;
            // In the second round the third point is null, yet its scalar is still passed and must
            // have no effect on the sum.
            ec_GFp_mont_mul_batch(group, &r, &p[0], &s[0], &p[1], &s[1], i == 2 ? &p[2] : nullptr,
                                  &s[2]);
            EXPECT_TRUE(ec_GFp_simple_points_equal(group, &r, &expect)) << i;
        }
        // A comb table of the generator gives k·G; two tables give the sum.
        EC_PRECOMP tg, tp;
        // Builds the table for the generator as for any other point, so the result can be set
        // against the dedicated base multiplication.
        ASSERT_TRUE(ec_GFp_mont_init_precomp(group, &tg, &group->generator.raw));
        ASSERT_TRUE(ec_GFp_mont_init_precomp(group, &tp, &p[0]));
        ec_GFp_mont_mul_base(group, &expect, &s[1]);
        // Up to three pairs of table and scalar can be given; unused ones are passed as null.
        ec_GFp_mont_mul_precomp(group, &r, &tg, &s[1], nullptr, nullptr, nullptr, nullptr);
        EXPECT_TRUE(ec_GFp_simple_points_equal(group, &r, &expect));
        ec_GFp_mont_mul(group, &term, &p[0], &s[0]);
        // Extends the expected value to s1·G + s0·P0, to be matched by a single call with two
        // tables.
        ec_GFp_mont_add(group, &expect, &expect, &term);
        ec_GFp_mont_mul_precomp(group, &r, &tg, &s[1], &tp, &s[0], nullptr, nullptr);
        EXPECT_TRUE(ec_GFp_simple_points_equal(group, &r, &expect));
        // The point at infinity has no comb table.
        EC_JACOBIAN inf;
        ec_GFp_simple_point_set_to_infinity(group, &inf);
        ERR_clear_error();
        // tp is no longer needed, so it can serve as the output of the refused call.
        EXPECT_FALSE(ec_GFp_mont_init_precomp(group, &tp, &inf));
        EXPECT_EQ(last_error(), std::make_pair(15, 119));
    }
}

}  // namespace
}  // namespace qelvo_lc

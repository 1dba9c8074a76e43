// The generic operation table: Montgomery-form field elements modulo any prime, with
// Jacobian point arithmetic and window-based scalar multiplication.
#include <cstring>

#include "fipsmodule/ec/internal.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {
// Implements the group method table with field elements in Montgomery form and points (X, Y, Z)
// standing for (X/Z^2, Y/Z^3), where Z = 0 is infinity. Multiplications by secret scalars read
// whole tables of multiples through masks and add with mont_add_impl in its secret mode; the
// public batch uses sparse signed digits and branches on them. All of them rest on the same
// doubling and addition. The functions at the end dispatch through the table, and the two for
// secret scalars also check that the result lies on the curve.
constexpr const char* kFile = "crypto/fipsmodule/ec/ec_montgomery";

void inv_mont(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a) {
    bn_mod_inverse0_prime_mont_small(r->words, a->words,
                                     static_cast<std::size_t>(group->field.N.width), &group->field);
}

EC_METHOD g_mont_method;
CRYPTO_once_t g_mont_method_once = QELVO_LC_ONCE_INIT;

void EC_GFp_mont_method_init() {
    EC_METHOD* m = &g_mont_method;
    // Entries not assigned below stay null. mul_public is one of them, which is why
    // ec_point_mul_scalar_public falls back to the batch entry.
    std::memset(m, 0, sizeof(*m));
    m->point_get_affine_coordinates = ec_GFp_mont_point_get_affine_coordinates;
    m->jacobian_to_affine_batch = ec_GFp_mont_jacobian_to_affine_batch;
    m->add = ec_GFp_mont_add;
    m->dbl = ec_GFp_mont_dbl;
    m->mul = ec_GFp_mont_mul;
    m->mul_base = ec_GFp_mont_mul_base;
    m->mul_batch = ec_GFp_mont_mul_batch;
    m->mul_public_batch = ec_GFp_mont_mul_public_batch;
    m->init_precomp = ec_GFp_mont_init_precomp;
    m->mul_precomp = ec_GFp_mont_mul_precomp;
    m->felem_mul = ec_GFp_mont_felem_mul;
    m->felem_sqr = ec_GFp_mont_felem_sqr;
    m->felem_to_bytes = ec_GFp_mont_felem_to_bytes;
    m->felem_from_bytes = ec_GFp_mont_felem_from_bytes;
    m->felem_reduce = ec_GFp_mont_felem_reduce;
    m->felem_exp = ec_GFp_mont_felem_exp;
    m->scalar_inv0_montgomery = ec_simple_scalar_inv0_montgomery;
    m->scalar_to_montgomery_inv_vartime = ec_simple_scalar_to_montgomery_inv_vartime;
    m->cmp_x_coordinate = ec_GFp_mont_cmp_x_coordinate;
}
}  // namespace

// The table has to be filled before its address is handed out, since init_group stores this
// pointer in every built-in group.
const EC_METHOD* EC_GFp_mont_method() {
    CRYPTO_once(&g_mont_method_once, EC_GFp_mont_method_init);
    return &g_mont_method;
}

int ec_GFp_mont_point_get_affine_coordinates(const EC_GROUP* group, const EC_JACOBIAN* p,
                                             EC_FELEM* x, EC_FELEM* y) {
    // Only a public point, or k·G for a non-zero k below the order, reaches here: never infinity
    // but by a fault.
    if (constant_time_declassify(ec_GFp_simple_is_at_infinity(group, p))) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::point_at_infinity, kFile);
        return 0;
    }
    EC_FELEM z1, z2;
    // One inversion serves both coordinates: x is X times Z^-2 and y is Y times Z^-3. For (12, 40,
    // 2) this gives x = 12/4 = 3 and y = 40/8 = 5.
    inv_mont(group, &z1, &p->Z);
    ec_GFp_mont_felem_sqr(group, &z2, &z1);
    if (x != nullptr) ec_GFp_mont_felem_mul(group, x, &p->X, &z2);
    if (y != nullptr) {
        // z2 changes here from Z^-2 to Z^-3, so x has to be computed before this line.
        ec_GFp_mont_felem_mul(group, &z2, &z2, &z1);
        ec_GFp_mont_felem_mul(group, y, &p->Y, &z2);
    }
    return 1;
}

// Converts num points with a single inversion. The X fields of out first serve as scratch space
// for running products of the Z values, so out must not overlap in, and its contents are
// meaningless after a failure.
int ec_GFp_mont_jacobian_to_affine_batch(const EC_GROUP* group, EC_AFFINE* out,
                                         const EC_JACOBIAN* in, std::size_t num) {
    if (num == 0) return 1;
    out[0].X = in[0].Z;
    for (std::size_t i = 1; i < num; i++) {
        ec_GFp_mont_felem_mul(group, &out[i].X, &out[i - 1].X, &in[i].Z);
    }
    // Modulo a prime the full product is zero exactly when some Z is zero, so one point at
    // infinity makes the whole batch fail.
    if (ec_felem_non_zero_mask(group, &out[num - 1].X) == 0) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::point_at_infinity, kFile);
        return 0;
    }
    EC_FELEM zinvprod, zinv, zinv2;
    inv_mont(group, &zinvprod, &out[num - 1].X);
    // Runs from the last index down to 0; the unsigned counter then wraps to a huge value and ends
    // the loop.
    for (std::size_t i = num - 1; i < num; i--) {
        if (i > 0) {
            // On entry zinvprod is the inverse of Z0…Zi and out[i - 1].X is the product Z0…Z(i-1),
            // so their product is 1/Zi. Multiplying zinvprod by Zi then drops that factor for the
            // next round. With three points the first round computes Z0·Z1/(Z0·Z1·Z2) = 1/Z2.
            ec_GFp_mont_felem_mul(group, &zinv, &zinvprod, &out[i - 1].X);
            ec_GFp_mont_felem_mul(group, &zinvprod, &zinvprod, &in[i].Z);
        } else {
            zinv = zinvprod;
        }
        ec_GFp_mont_felem_sqr(group, &zinv2, &zinv);
        // The running product in out[i].X is no longer needed at this point: this round read only
        // the one at i - 1.
        ec_GFp_mont_felem_mul(group, &out[i].X, &in[i].X, &zinv2);
        ec_GFp_mont_felem_mul(group, &out[i].Y, &in[i].Y, &zinv2);
        ec_GFp_mont_felem_mul(group, &out[i].Y, &out[i].Y, &zinv);
    }
    return 1;
}

// r may be the same object as a: in both branches every input coordinate is read for the last time
// before its field in r is written. Infinity needs no special case, because Z = 0 makes the new Z
// come out as zero.
void ec_GFp_mont_dbl(const EC_GROUP* group, EC_JACOBIAN* r, const EC_JACOBIAN* a) {
    if (group->a_is_minus3) {
        EC_FELEM delta, gamma, beta, ftmp, ftmp2, tmptmp, alpha, fourbeta;
        ec_GFp_mont_felem_sqr(group, &delta, &a->Z);
        ec_GFp_mont_felem_sqr(group, &gamma, &a->Y);
        ec_GFp_mont_felem_mul(group, &beta, &a->X, &gamma);
        // For a = -3 the slope term 3·X^2 + a·Z^4 factors into 3·(X - Z^2)·(X + Z^2). This gives
        // alpha with one multiplication; the two additions below triple the second factor.
        ec_felem_sub(group, &ftmp, &a->X, &delta);
        ec_felem_add(group, &ftmp2, &a->X, &delta);
        ec_felem_add(group, &tmptmp, &ftmp2, &ftmp2);
        ec_felem_add(group, &ftmp2, &ftmp2, &tmptmp);
        ec_GFp_mont_felem_mul(group, &alpha, &ftmp, &ftmp2);
        // X3 = alpha^2 - 8·beta.
        ec_GFp_mont_felem_sqr(group, &r->X, &alpha);
        ec_felem_add(group, &fourbeta, &beta, &beta);
        ec_felem_add(group, &fourbeta, &fourbeta, &fourbeta);
        ec_felem_add(group, &tmptmp, &fourbeta, &fourbeta);
        ec_felem_sub(group, &r->X, &r->X, &tmptmp);
        // Z3 = (Y + Z)^2 - gamma - delta.
        ec_felem_add(group, &delta, &gamma, &delta);
        ec_felem_add(group, &ftmp, &a->Y, &a->Z);
        ec_GFp_mont_felem_sqr(group, &r->Z, &ftmp);
        ec_felem_sub(group, &r->Z, &r->Z, &delta);
        // Y3 = alpha·(4·beta - X3) - 8·gamma^2.
        ec_felem_sub(group, &r->Y, &fourbeta, &r->X);
        // Doubling before squaring gives 4·gamma^2, and the addition after the multiplication
        // makes it 8·gamma^2.
        ec_felem_add(group, &gamma, &gamma, &gamma);
        ec_GFp_mont_felem_sqr(group, &gamma, &gamma);
        ec_GFp_mont_felem_mul(group, &r->Y, &alpha, &r->Y);
        ec_felem_add(group, &gamma, &gamma, &gamma);
        ec_felem_sub(group, &r->Y, &r->Y, &gamma);
        return;
    }
    EC_FELEM XX, YY, YYYY, ZZ, S, M, tmp;
    ec_GFp_mont_felem_sqr(group, &XX, &a->X);
    ec_GFp_mont_felem_sqr(group, &YY, &a->Y);
    ec_GFp_mont_felem_sqr(group, &YYYY, &YY);
    ec_GFp_mont_felem_sqr(group, &ZZ, &a->Z);
    // S becomes 4·X·Y^2 by way of a square: (X + YY)^2 - XX - YYYY is 2·X·YY, and then it is
    // doubled. With X = 2 and Y = 3 that is 121 - 4 - 81 = 36, doubled to 72 = 4·2·9.
    ec_felem_add(group, &S, &a->X, &YY);
    ec_GFp_mont_felem_sqr(group, &S, &S);
    ec_felem_sub(group, &S, &S, &XX);
    ec_felem_sub(group, &S, &S, &YYYY);
    ec_felem_add(group, &S, &S, &S);
    // M is 3·X^2 + a·Z^4 for any a. With a = 0, as for secp256k1, only the three XX terms count.
    ec_GFp_mont_felem_sqr(group, &M, &ZZ);
    ec_GFp_mont_felem_mul(group, &M, &M, &group->a);
    ec_felem_add(group, &M, &M, &XX);
    ec_felem_add(group, &M, &M, &XX);
    ec_felem_add(group, &M, &M, &XX);
    // Z3 reads Y and Z; compute it into a temporary so r may alias a.
    EC_FELEM Z3;
    ec_felem_add(group, &Z3, &a->Y, &a->Z);
    ec_GFp_mont_felem_sqr(group, &Z3, &Z3);
    ec_felem_sub(group, &Z3, &Z3, &YY);
    ec_felem_sub(group, &Z3, &Z3, &ZZ);
    ec_GFp_mont_felem_sqr(group, &r->X, &M);
    ec_felem_sub(group, &r->X, &r->X, &S);
    ec_felem_sub(group, &r->X, &r->X, &S);
    r->Z = Z3;
    ec_felem_sub(group, &tmp, &S, &r->X);
    ec_GFp_mont_felem_mul(group, &r->Y, &M, &tmp);
    // Three doublings turn Y^4 into the 8·Y^4 that Y3 = M·(S - X3) - 8·Y^4 needs.
    ec_felem_add(group, &YYYY, &YYYY, &YYYY);
    ec_felem_add(group, &YYYY, &YYYY, &YYYY);
    ec_felem_add(group, &YYYY, &YYYY, &YYYY);
    ec_felem_sub(group, &r->Y, &r->Y, &YYYY);
}

namespace {
// secret_inputs: the sum of a running secret multiple; the doubling case is then computed
// every time and chosen by mask instead of by a branch.
void mont_add_impl(const EC_GROUP* group, EC_JACOBIAN* r, const EC_JACOBIAN* a,
                   const EC_JACOBIAN* b, bool secret_inputs) {
    // This compares addresses, not coordinates, so it reveals nothing about a secret value. Equal
    // points held in different objects are handled further down.
    if (a == b) {
        ec_GFp_mont_dbl(group, r, a);
        return;
    }
    EC_FELEM x_out, y_out, z_out;
    // Masks of all ones for a finite point and all zeros for infinity, so the special cases can be
    // settled by selection at the end.
    const BN_ULONG z1nz = ec_felem_non_zero_mask(group, &a->Z);
    const BN_ULONG z2nz = ec_felem_non_zero_mask(group, &b->Z);

    EC_FELEM z1z1, z2z2, u1, two_z1z2, s1, u2, h, r_, i, j, v, tmp;
    ec_GFp_mont_felem_sqr(group, &z1z1, &a->Z);
    ec_GFp_mont_felem_sqr(group, &z2z2, &b->Z);
    // To compare points with different Z, both are scaled to a common denominator: u1 = X1·Z2^2
    // against u2 = X2·Z1^2, and s1 = Y1·Z2^3 against s2 = Y2·Z1^3. two_z1z2 is 2·Z1·Z2, obtained
    // from a square.
    ec_GFp_mont_felem_mul(group, &u1, &a->X, &z2z2);
    ec_felem_add(group, &two_z1z2, &a->Z, &b->Z);
    ec_GFp_mont_felem_sqr(group, &two_z1z2, &two_z1z2);
    ec_felem_sub(group, &two_z1z2, &two_z1z2, &z1z1);
    ec_felem_sub(group, &two_z1z2, &two_z1z2, &z2z2);
    ec_GFp_mont_felem_mul(group, &s1, &b->Z, &z2z2);
    ec_GFp_mont_felem_mul(group, &s1, &s1, &a->Y);
    ec_GFp_mont_felem_mul(group, &u2, &b->X, &z1z1);
    ec_felem_sub(group, &h, &u2, &u1);
    const BN_ULONG xneq = ec_felem_non_zero_mask(group, &h);
    // When the x values agree but the y values are opposite, h is zero and so is the new Z. The
    // sum of a point and its negative thus comes out as infinity without a branch.
    ec_GFp_mont_felem_mul(group, &z_out, &h, &two_z1z2);

    EC_FELEM z1z1z1, s2;
    ec_GFp_mont_felem_mul(group, &z1z1z1, &a->Z, &z1z1);
    ec_GFp_mont_felem_mul(group, &s2, &b->Y, &z1z1z1);
    ec_felem_sub(group, &r_, &s2, &s1);
    ec_felem_add(group, &r_, &r_, &r_);
    const BN_ULONG yneq = ec_felem_non_zero_mask(group, &r_);

    // The same point in other coordinates: the formula above gives 0, so double instead.
    // Only an addition of a point to itself takes this branch.
    const BN_ULONG is_doubling = ~xneq & ~yneq & z1nz & z2nz;
    EC_JACOBIAN doubled;
    if (secret_inputs) {
        // Has to run before r is written, because callers pass the same object for r and a.
        ec_GFp_mont_dbl(group, &doubled, a);
    } else if (is_doubling) {
        ec_GFp_mont_dbl(group, r, a);
        return;
    }

    // With i = (2h)^2, j = h·i and v = u1·i, the sum is X3 = r_^2 - j - 2v and Y3 = r_·(v - X3) -
    // 2·s1·j. The results stay in locals since r may alias an input.
    ec_felem_add(group, &i, &h, &h);
    ec_GFp_mont_felem_sqr(group, &i, &i);
    ec_GFp_mont_felem_mul(group, &j, &h, &i);
    ec_GFp_mont_felem_mul(group, &v, &u1, &i);
    ec_GFp_mont_felem_sqr(group, &x_out, &r_);
    ec_felem_sub(group, &x_out, &x_out, &j);
    ec_felem_sub(group, &x_out, &x_out, &v);
    ec_felem_sub(group, &x_out, &x_out, &v);
    ec_felem_sub(group, &y_out, &v, &x_out);
    ec_GFp_mont_felem_mul(group, &y_out, &y_out, &r_);
    ec_GFp_mont_felem_mul(group, &tmp, &s1, &j);
    ec_felem_add(group, &tmp, &tmp, &tmp);
    ec_felem_sub(group, &y_out, &y_out, &tmp);

    // If a is infinity the sum is b, and if b is infinity the sum is a. The test on b comes second
    // and wins, so two infinities give a, which is infinity as well.
    ec_felem_select(group, &x_out, z1nz, &x_out, &b->X);
    ec_felem_select(group, &r->X, z2nz, &x_out, &a->X);
    ec_felem_select(group, &y_out, z1nz, &y_out, &b->Y);
    ec_felem_select(group, &r->Y, z2nz, &y_out, &a->Y);
    ec_felem_select(group, &z_out, z1nz, &z_out, &b->Z);
    ec_felem_select(group, &r->Z, z2nz, &z_out, &a->Z);
    if (secret_inputs) ec_point_select(group, r, is_doubling, &doubled, r);
}
}  // namespace

void ec_GFp_mont_add(const EC_GROUP* group, EC_JACOBIAN* r, const EC_JACOBIAN* a,
                     const EC_JACOBIAN* b) {
    mont_add_impl(group, r, a, b, false);
}

int ec_GFp_mont_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN* p, const EC_SCALAR* r) {
    // The shortcut copies the scalar into a field element of the same width, which needs r < n < p
    // and equal word counts. Other groups take the general routine.
    if (!group->field_greater_than_order || group->field.N.width != group->order.N.width) {
        return ec_GFp_simple_cmp_x_coordinate(group, p, r);
    }
    if (ec_GFp_simple_is_at_infinity(group, p)) return 0;
    const std::size_t w = static_cast<std::size_t>(group->field.N.width);
    // x = X/Z^2 equals r exactly when r·Z^2 = X; no inversion needed.
    EC_FELEM Z2_mont, r_Z2, X, tmp_felem;
    ec_GFp_mont_felem_mul(group, &Z2_mont, &p->Z, &p->Z);
    std::memset(&tmp_felem, 0, sizeof(tmp_felem));
    std::memcpy(tmp_felem.words, r->words, w * sizeof(BN_ULONG));
    // r is in ordinary form and Z2_mont carries one Montgomery factor, which this multiplication
    // removes. The product is therefore in ordinary form, and X has to be converted back before
    // the two are compared.
    ec_GFp_mont_felem_mul(group, &r_Z2, &tmp_felem, &Z2_mont);
    bn_from_montgomery_small(X.words, w, p->X.words, w, &group->field);
    if (ec_felem_equal(group, &r_Z2, &X)) return 1;
    // x may lie in [n, p): try r + n too.
    if (bn_add_words(tmp_felem.words, r->words, group->order.N.d, w)) return 0;
    if (!bn_less_than_words(tmp_felem.words, group->field.N.d, w)) return 0;
    ec_GFp_mont_felem_mul(group, &r_Z2, &tmp_felem, &Z2_mont);
    return ec_felem_equal(group, &r_Z2, &X);
}

// Fixed 5-bit windows, highest first, with five doublings between them. For the scalar 37 the
// window at bit 5 is 1 and the one at bit 0 is 5: P is doubled five times to 32·P, then 5·P is
// added. The table is built before r is written, so r may be p.
void ec_GFp_mont_mul(const EC_GROUP* group, EC_JACOBIAN* r, const EC_JACOBIAN* p,
                     const EC_SCALAR* scalar) {
    // Table of 0·P … 31·P; every lookup reads all 32 entries.
    EC_JACOBIAN table[32];
    ec_GFp_simple_point_set_to_infinity(group, &table[0]);
    ec_GFp_simple_point_copy(&table[1], p);
    for (std::size_t j = 2; j < 32; j++) {
        // An even entry doubles the entry at half its index; an odd one adds P to its even
        // neighbour below.
        if (j & 1) {
            ec_GFp_mont_add(group, &table[j], &table[1], &table[j - 1]);
        } else {
            ec_GFp_mont_dbl(group, &table[j], &table[j / 2]);
        }
    }
    const std::size_t w = static_cast<std::size_t>(group->order.N.width);
    const unsigned bits = BN_num_bits(&group->order.N);
    int r_is_at_infinity = 1;
    // The number of rounds depends on the order alone and not on the scalar. The unsigned counter
    // ends the loop by wrapping past 0.
    for (unsigned i = bits - 1; i < bits; i--) {
        if (!r_is_at_infinity) ec_GFp_mont_dbl(group, r, r);
        if (i % 5 == 0) {
            // The top window may reach past the order: with 256 bits it starts at bit 255 and asks
            // for bits up to 259, which have to read as zero.
            BN_ULONG window = bn_is_bit_set_words(scalar->words, w, i + 4) << 4;
            window |= bn_is_bit_set_words(scalar->words, w, i + 3) << 3;
            window |= bn_is_bit_set_words(scalar->words, w, i + 2) << 2;
            window |= bn_is_bit_set_words(scalar->words, w, i + 1) << 1;
            window |= bn_is_bit_set_words(scalar->words, w, i);
            EC_JACOBIAN tmp;
            std::memset(&tmp, 0, sizeof(tmp));
            // Exactly one j matches, since window is at most 31. Visiting all entries keeps the
            // memory access pattern independent of the secret window.
            for (std::size_t j = 0; j < 32; j++) {
                const BN_ULONG mask = constant_time_eq_w(j, window);
                ec_point_select(group, &tmp, mask, &table[j], &tmp);
            }
            // The flag records only whether a first window has been processed, not whether r is
            // really infinity, so branching on it tells nothing about the scalar. It also keeps
            // the doubling above from reading r before it is set.
            if (r_is_at_infinity) {
                ec_GFp_simple_point_copy(r, &tmp);
                r_is_at_infinity = 0;
            } else {
                mont_add_impl(group, r, r, &tmp, true);
            }
            // tmp holds the multiple chosen by secret bits.
            OPENSSL_cleanse(&tmp, sizeof(tmp));
        }
    }
    if (r_is_at_infinity) ec_GFp_simple_point_set_to_infinity(group, r);
    OPENSSL_cleanse(table, sizeof(table));
}

void ec_GFp_mont_mul_base(const EC_GROUP* group, EC_JACOBIAN* r, const EC_SCALAR* scalar) {
    ec_GFp_mont_mul(group, r, &group->generator.raw, scalar);
}

// Turns five scalar bits plus the bit below them into a signed digit worth (in >> 1) + (in & 1) -
// 32·sign. For in = 56, binary 111000, that is 28 + 0 - 32 = -4: sign 1 and digit 4. For in = 3 it
// is 1 + 1 = 2.
void ec_GFp_nistp_recode_scalar_bits(crypto_word_t* sign, crypto_word_t* digit, crypto_word_t in) {
    // in is a 6-bit window; the top bit gives the sign and the rest a digit in 0 … 16.
    const crypto_word_t s = (in >> 5) & 1;
    const crypto_word_t d = (in ^ (0 - s)) & 63;  // 63 - in when the sign is set
    *sign = s;
    *digit = (d >> 1) + (d & 1);
}

namespace {
// Signed digits range from -16 to 16, so the multiples 0·P to 16·P are enough where unsigned
// windows need 32 entries.
constexpr std::size_t kBatchTableSize = 17;

void batch_precomp(const EC_GROUP* group, EC_JACOBIAN* out, const EC_JACOBIAN* p) {
    ec_GFp_simple_point_set_to_infinity(group, &out[0]);
    ec_GFp_simple_point_copy(&out[1], p);
    for (std::size_t j = 2; j < kBatchTableSize; j++) {
        if (j & 1) {
            ec_GFp_mont_add(group, &out[j], &out[1], &out[j - 1]);
        } else {
            ec_GFp_mont_dbl(group, &out[j], &out[j / 2]);
        }
    }
}

void batch_get_window(const EC_GROUP* group, EC_JACOBIAN* out, const EC_JACOBIAN* table,
                      const EC_SCALAR* scalar, unsigned i) {
    const std::size_t w = static_cast<std::size_t>(group->order.N.width);
    crypto_word_t window = bn_is_bit_set_words(scalar->words, w, i + 4) << 5;
    window |= bn_is_bit_set_words(scalar->words, w, i + 3) << 4;
    window |= bn_is_bit_set_words(scalar->words, w, i + 2) << 3;
    window |= bn_is_bit_set_words(scalar->words, w, i + 1) << 2;
    window |= bn_is_bit_set_words(scalar->words, w, i) << 1;
    // The lowest window has no bit below it, and the test keeps i - 1 from wrapping. The missing
    // bit counts as zero.
    if (i > 0) window |= bn_is_bit_set_words(scalar->words, w, i - 1);
    crypto_word_t sign, digit;
    ec_GFp_nistp_recode_scalar_bits(&sign, &digit, window);
    std::memset(out, 0, sizeof(*out));
    for (std::size_t j = 0; j < kBatchTableSize; j++) {
        ec_point_select(group, out, constant_time_eq_w(j, digit), &table[j], out);
    }
    EC_FELEM neg_y;
    // The negated y is computed for every digit and picked by mask, so the sign causes no branch.
    // 0 - sign is all ones when the sign is set.
    ec_felem_neg(group, &neg_y, &out->Y);
    ec_felem_select(group, &out->Y, 0 - sign, &neg_y, &out->Y);
}
}  // namespace

// Computes s0·p0 + s1·p1, plus s2·p2 when p2 is given, with one shared chain of doublings. The
// tables are complete before r is written.
void ec_GFp_mont_mul_batch(const EC_GROUP* group, EC_JACOBIAN* r, const EC_JACOBIAN* p0,
                           const EC_SCALAR* s0, const EC_JACOBIAN* p1, const EC_SCALAR* s1,
                           const EC_JACOBIAN* p2, const EC_SCALAR* s2) {
    EC_JACOBIAN precomp[3][kBatchTableSize];
    batch_precomp(group, precomp[0], p0);
    batch_precomp(group, precomp[1], p1);
    if (p2 != nullptr) batch_precomp(group, precomp[2], p2);
    const EC_SCALAR* scalars[3] = {s0, s1, s2};
    const std::size_t count = p2 != nullptr ? 3 : 2;

    // Starts from the bit count and not one below it, because a signed digit can pass a carry to
    // the next window. With a 255-bit order, starting at 254 would make window 250 the top one,
    // and bit 254 would be read as its sign with nowhere to carry; starting at 255 adds the window
    // that takes the carry.
    int start = EC_GROUP_order_bits(group);
    while (start >= 0 && start % 5 != 0) start--;
    if (start < 0) {
        ec_GFp_simple_point_set_to_infinity(group, r);
        return;
    }
    EC_JACOBIAN tmp;
    for (int i = start; i >= 0; i--) {
        const bool first = i == start;
        if (!first) ec_GFp_mont_dbl(group, r, r);
        if (i % 5 != 0) continue;
        for (std::size_t k = 0; k < count; k++) {
            batch_get_window(group, &tmp, precomp[k], scalars[k], static_cast<unsigned>(i));
            // The very first digit initialises r, which holds nothing usable until then.
            if (first && k == 0) {
                ec_GFp_simple_point_copy(r, &tmp);
            } else {
                // Secret mode is needed because the running sum may equal the looked-up multiple,
                // and that must not show in the timing.
                mont_add_impl(group, r, r, &tmp, true);
            }
        }
    }
    OPENSSL_cleanse(&tmp, sizeof(tmp));
    OPENSSL_cleanse(precomp, sizeof(precomp));
}

namespace {
// The distance between the five comb teeth: the degree divided by 5, rounded up, so that the teeth
// span all bits. 256 gives 52 and 521 gives 105.
unsigned comb_spacing(const EC_GROUP* group) {
    return (EC_GROUP_get_degree(group) + 4) / 5;
}

void comb_get_window(const EC_GROUP* group, EC_JACOBIAN* out, const EC_PRECOMP* table,
                     const EC_SCALAR* scalar, unsigned i) {
    const std::size_t w = static_cast<std::size_t>(group->order.N.width);
    const unsigned s = comb_spacing(group);
    // Collects five scalar bits that lie s apart, one per tooth. With s = 52 and i = 0 these are
    // bits 0, 52, 104, 156 and 208.
    crypto_word_t window = 0;
    for (unsigned j = 0; j < 5; j++)
        window |= bn_is_bit_set_words(scalar->words, w, i + j * s) << j;
    std::memset(out, 0, sizeof(*out));
    // Entry m is stored at index m - 1, since the table has no slot for zero. A window of 0
    // matches nothing and leaves X and Y zero.
    for (std::size_t m = 1; m < 32; m++) {
        const BN_ULONG mask = constant_time_eq_w(m, window);
        ec_felem_select(group, &out->X, mask, &table->comb[m - 1].X, &out->X);
        ec_felem_select(group, &out->Y, mask, &table->comb[m - 1].Y, &out->Y);
    }
    EC_FELEM zero;
    std::memset(&zero, 0, sizeof(zero));
    // The table is affine, so Z is supplied here: one for a real entry and zero, meaning infinity,
    // for an empty window.
    ec_felem_select(group, &out->Z, constant_time_is_zero_w(window), &zero, ec_felem_one(group));
}
}  // namespace

// Entry m - 1 becomes the sum of 2^(j·s)·p over the bits j set in m. With s = 52, comb[0] is p,
// comb[1] is 2^52·p and comb[2] is their sum, (2^52 + 1)·p.
int ec_GFp_mont_init_precomp(const EC_GROUP* group, EC_PRECOMP* out, const EC_JACOBIAN* p) {
    const unsigned s = comb_spacing(group);
    EC_JACOBIAN comb[31];
    ec_GFp_simple_point_copy(&comb[0], p);
    for (unsigned j = 1; j < 5; j++) {
        const unsigned bit = 1u << j;
        // One doubling here and s - 1 in the loop move the previous tooth up by s bits.
        ec_GFp_mont_dbl(group, &comb[bit - 1], &comb[bit / 2 - 1]);
        for (unsigned k = 1; k < s; k++) ec_GFp_mont_dbl(group, &comb[bit - 1], &comb[bit - 1]);
        // Adds the new tooth to each combination of the lower teeth, all of which earlier rounds
        // have filled.
        for (unsigned k = 1; k < bit; k++) {
            ec_GFp_mont_add(group, &comb[bit + k - 1], &comb[bit - 1], &comb[k - 1]);
        }
    }
    return ec_jacobian_to_affine_batch(group, out->comb, comb, 31);
}

// Each round handles one bit column of every scalar, so s doublings are enough for the whole
// multiplication, 51 in effect for s = 52 as the first round has none. t0 is required, while t1
// and t2 may be null and are then skipped with their scalars.
void ec_GFp_mont_mul_precomp(const EC_GROUP* group, EC_JACOBIAN* r, const EC_PRECOMP* t0,
                             const EC_SCALAR* s0, const EC_PRECOMP* t1, const EC_SCALAR* s1,
                             const EC_PRECOMP* t2, const EC_SCALAR* s2) {
    const unsigned s = comb_spacing(group);
    if (s == 0) {
        ec_GFp_simple_point_set_to_infinity(group, r);
        return;
    }
    EC_JACOBIAN tmp;
    for (unsigned i = s - 1; i < s; i--) {
        const bool first = i == s - 1;
        if (!first) ec_GFp_mont_dbl(group, r, r);
        comb_get_window(group, &tmp, t0, s0, i);
        if (first) {
            ec_GFp_simple_point_copy(r, &tmp);
        } else {
            mont_add_impl(group, r, r, &tmp, true);
        }
        if (t1 != nullptr) {
            comb_get_window(group, &tmp, t1, s1, i);
            mont_add_impl(group, r, r, &tmp, true);
        }
        if (t2 != nullptr) {
            comb_get_window(group, &tmp, t2, s2, i);
            mont_add_impl(group, r, r, &tmp, true);
        }
    }
    OPENSSL_cleanse(&tmp, sizeof(tmp));
}

namespace {
// Room for one digit per order bit plus one: a 521-bit order needs 522. The batch multiplication
// checks its length against this before writing digits.
constexpr std::size_t kWNAFMaxDigits = 529;
constexpr int kWNAFWindow = 4;
// Digits of this form are odd and below 16 in size, so only the eight multiples 1·P, 3·P, … 15·P
// are stored.
constexpr std::size_t kWNAFTableSize = 1 << (kWNAFWindow - 1);

void compute_precomp(const EC_GROUP* group, EC_JACOBIAN* out, const EC_JACOBIAN* p) {
    EC_JACOBIAN two_p;
    ec_GFp_simple_point_copy(&out[0], p);
    ec_GFp_mont_dbl(group, &two_p, p);
    // Entry i is (2i + 1)·P, each one 2·P above the last.
    for (std::size_t i = 1; i < kWNAFTableSize; i++) {
        ec_GFp_mont_add(group, &out[i], &two_p, &out[i - 1]);
    }
}

// digit must be odd, so halving its size gives the index: -7 picks entry 3, which is 7·P, and
// negates it. Zero digits are skipped by the caller. The branch and the direct index are for
// public scalars only.
void lookup_precomp(const EC_GROUP* group, EC_JACOBIAN* out, const EC_JACOBIAN* table, int digit) {
    if (digit < 0) {
        ec_GFp_simple_point_copy(out, &table[-digit / 2]);
        ec_GFp_simple_invert(group, out);
    } else {
        ec_GFp_simple_point_copy(out, &table[digit / 2]);
    }
}
}  // namespace

// Writes bits + 1 signed digits, lowest first, with scalar equal to the sum of out[j]·2^j. Each
// non-zero digit is odd, and the window is cleared behind it so that zeros follow. With w = 4 and
// enough bits, 23 gives -9 at position 0 and 1 at position 5: 32 - 9 = 23.
void ec_compute_wNAF(int8_t* out, const EC_SCALAR* scalar, std::size_t bits, int w) {
    // The limit of 7 on w keeps every digit within int8_t.
    if (!(0 < w && w <= 7 && bits != 0)) abort();
    const int bit = 1 << w;
    const int next_bit = bit << 1;
    const int mask = next_bit - 1;
    int window_val = static_cast<int>(scalar->words[0] & static_cast<BN_ULONG>(mask));
    const std::size_t words = (bits + 63) / 64;
    for (std::size_t j = 0; j < bits + 1; j++) {
        if (!(0 <= window_val && window_val <= next_bit)) abort();
        int digit = 0;
        if (window_val & 1) {
            if (window_val & bit) {
                // The window's top bit is set, so a negative digit is taken and the remainder
                // rounds up to next_bit. For w = 4, 23 gives 23 - 32 = -9 and leaves 32, a carry
                // into higher digits.
                digit = window_val - next_bit;
                // Keep the top digits non-negative so no digit beyond position bits is needed.
                if (j + static_cast<std::size_t>(w) + 1 >= bits) digit = window_val & (mask >> 1);
            } else {
                digit = window_val;
            }
            window_val -= digit;
        }
        out[j] = static_cast<int8_t>(digit);
        window_val >>= 1;
        // After the shift the next scalar bit enters at the top of the window with weight 2^w.
        window_val += bit * bn_is_bit_set_words(scalar->words, words, j + w + 1);
    }
    // Anything left over means the scalar did not fit in the given number of bits, and the digits
    // would then stand for another value.
    if (window_val != 0) abort();
}

// Adds g_scalar times the generator, if given, to the sum of scalars[i]·points[i], sharing one
// chain of doublings. Its running time depends on the scalars, so they must be public. It returns
// 0 only when an allocation fails.
int ec_GFp_mont_mul_public_batch(const EC_GROUP* group, EC_JACOBIAN* r, const EC_SCALAR* g_scalar,
                                 const EC_JACOBIAN* points, const EC_SCALAR* scalars,
                                 std::size_t num) {
    const std::size_t bits = BN_num_bits(&group->order.N);
    const std::size_t wNAF_len = bits + 1;
    int8_t g_wNAF[kWNAFMaxDigits];
    EC_JACOBIAN g_precomp[kWNAFTableSize];
    int8_t wNAF_stack[3][kWNAFMaxDigits];
    EC_JACOBIAN precomp_stack[3][kWNAFTableSize];
    int8_t(*wNAF)[kWNAFMaxDigits] = wNAF_stack;
    EC_JACOBIAN(*precomp)[kWNAFTableSize] = precomp_stack;
    int8_t(*wNAF_alloc)[kWNAFMaxDigits] = nullptr;
    EC_JACOBIAN(*precomp_alloc)[kWNAFTableSize] = nullptr;
    // Up to three points use the stack arrays; more go to the heap through the same two pointers,
    // so the code below does not care which it is.
    if (num > 3) {
        wNAF_alloc =
            static_cast<int8_t(*)[kWNAFMaxDigits]>(OPENSSL_calloc(num, sizeof(wNAF_alloc[0])));
        precomp_alloc = static_cast<EC_JACOBIAN(*)[kWNAFTableSize]>(
            OPENSSL_calloc(num, sizeof(precomp_alloc[0])));
        if (wNAF_alloc == nullptr || precomp_alloc == nullptr) {
            OPENSSL_free(wNAF_alloc);
            OPENSSL_free(precomp_alloc);
            return 0;
        }
        wNAF = wNAF_alloc;
        precomp = precomp_alloc;
    }
    if (wNAF_len > kWNAFMaxDigits) abort();

    if (g_scalar != nullptr) {
        ec_compute_wNAF(g_wNAF, g_scalar, bits, kWNAFWindow);
        compute_precomp(group, g_precomp, &group->generator.raw);
    }
    for (std::size_t i = 0; i < num; i++) {
        ec_compute_wNAF(wNAF[i], &scalars[i], bits, kWNAFWindow);
        compute_precomp(group, precomp[i], &points[i]);
    }

    EC_JACOBIAN tmp;
    int r_is_at_infinity = 1;
    // Walks from the highest digit down, and the unsigned index wraps to end the loop.
    for (std::size_t k = wNAF_len - 1; k < wNAF_len; k--) {
        if (!r_is_at_infinity) ec_GFp_mont_dbl(group, r, r);
        // The null test has to come first, because without g_scalar the digits in g_wNAF were
        // never written.
        if (g_scalar != nullptr && g_wNAF[k] != 0) {
            lookup_precomp(group, &tmp, g_precomp, g_wNAF[k]);
            // Here the flag depends on the digits: it stays set until the first non-zero one,
            // which saves the leading doublings and keeps r from being read before it is written.
            if (r_is_at_infinity) {
                ec_GFp_simple_point_copy(r, &tmp);
                r_is_at_infinity = 0;
            } else {
                ec_GFp_mont_add(group, r, r, &tmp);
            }
        }
        for (std::size_t i = 0; i < num; i++) {
            if (wNAF[i][k] != 0) {
                lookup_precomp(group, &tmp, precomp[i], wNAF[i][k]);
                if (r_is_at_infinity) {
                    ec_GFp_simple_point_copy(r, &tmp);
                    r_is_at_infinity = 0;
                } else {
                    ec_GFp_mont_add(group, r, r, &tmp);
                }
            }
        }
    }
    // Every digit was zero, or there was nothing to add, so r has not been written yet.
    if (r_is_at_infinity) ec_GFp_simple_point_set_to_infinity(group, r);
    OPENSSL_free(wNAF_alloc);
    OPENSSL_free(precomp_alloc);
    return 1;
}

// Dispatch through the group's table.
int ec_point_mul_scalar(const EC_GROUP* group, EC_JACOBIAN* r, const EC_JACOBIAN* p,
                        const EC_SCALAR* scalar) {
    if (p == nullptr || scalar == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::ec, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    // r is written before the curve check, so after a return of 0 its contents must not be used.
    group->meth->mul(group, r, p, scalar);
    // Guard against faults: a result off the curve is never handed out as good. The verdict is
    // public; for a sound computation it is always the same.
    if (!constant_time_declassify(ec_GFp_simple_is_on_curve(group, r))) {
        QELVO_LC_PUT_ERROR(err_lib::ec, err_reason::internal_error, kFile);
        return 0;
    }
    return 1;
}

// Same result check as in ec_point_mul_scalar, with the generator as the point. Key generation and
// the check of a key pair depend on it.
int ec_point_mul_scalar_base(const EC_GROUP* group, EC_JACOBIAN* r, const EC_SCALAR* scalar) {
    if (scalar == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::ec, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    group->meth->mul_base(group, r, scalar);
    if (!constant_time_declassify(ec_GFp_simple_is_on_curve(group, r))) {
        QELVO_LC_PUT_ERROR(err_lib::ec, err_reason::internal_error, kFile);
        return 0;
    }
    return 1;
}

int ec_point_mul_scalar_public(const EC_GROUP* group, EC_JACOBIAN* r, const EC_SCALAR* g_scalar,
                               const EC_JACOBIAN* p, const EC_SCALAR* p_scalar) {
    if (g_scalar == nullptr || p == nullptr || p_scalar == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::ec, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    // The optional entry for g_scalar·G + p_scalar·p is preferred when a table has one. Otherwise
    // the batch runs with a single point, which in the generic version stays on its stack arrays
    // and allocates nothing.
    if (group->meth->mul_public != nullptr) {
        group->meth->mul_public(group, r, g_scalar, p, p_scalar);
        return 1;
    }
    return group->meth->mul_public_batch(group, r, g_scalar, p, p_scalar, 1);
}

}  // namespace qelvo_lc

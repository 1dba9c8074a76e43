// Point arithmetic that serves every curve through the group's own field operations.
#include <cstring>

#include "fipsmodule/ec/internal.hpp"
#include "qelvo_lc/err.hpp"

namespace qelvo_lc {

namespace {
// Works on Jacobian points through the group's own field operations, so one set of formulas fits
// whatever internal number form a curve uses. The formulas take multiplication and squaring from
// group->meth and the remaining steps from the ec_felem_ helpers; next to them stand thin wrappers
// that forward to a table slot. Checks and comparisons multiply by powers of Z instead of
// dividing, and combine masks instead of branching on coordinates. Z = 0 marks infinity
// throughout, which makes zeroed memory a valid point.
constexpr const char* kFile = "crypto/fipsmodule/ec/simple";
}

void ec_GFp_simple_point_init(EC_JACOBIAN* p) {
    std::memset(p, 0, sizeof(*p));
}

void ec_GFp_simple_point_set_to_infinity(const EC_GROUP*, EC_JACOBIAN* p) {
    std::memset(p, 0, sizeof(*p));
}

// memmove allows source and destination to be the same point.
void ec_GFp_simple_point_copy(EC_JACOBIAN* dest, const EC_JACOBIAN* src) {
    std::memmove(dest, src, sizeof(*dest));
}

// The negative of (X, Y, Z) is (X, -Y, Z). Infinity stays infinity because Z is untouched.
void ec_GFp_simple_invert(const EC_GROUP* group, EC_JACOBIAN* p) {
    ec_felem_neg(group, &p->Y, &p->Y);
}

// Z alone decides; X and Y may hold anything.
int ec_GFp_simple_is_at_infinity(const EC_GROUP* group, const EC_JACOBIAN* p) {
    return ec_felem_non_zero_mask(group, &p->Z) == 0;
}

// The affine equation is scaled by Z^6, so no inversion is needed. Infinity counts as on the
// curve, so a caller that needs a finite point has to test for it separately.
int ec_GFp_simple_is_on_curve(const EC_GROUP* group, const EC_JACOBIAN* p) {
    // Y^2 = X^3 + a·X·Z^4 + b·Z^6.
    const EC_METHOD* m = group->meth;
    EC_FELEM rh, tmp, Z4, Z6;
    m->felem_sqr(group, &rh, &p->X);
    m->felem_sqr(group, &tmp, &p->Z);
    m->felem_sqr(group, &Z4, &tmp);
    m->felem_mul(group, &Z6, &Z4, &tmp);
    // Either branch leaves X^2 + a·Z^4 in rh, and the multiplication by X below turns that into
    // the first two terms. For a = -3, tmp is 2·Z^4 + Z^4 and is subtracted.
    if (group->a_is_minus3) {
        ec_felem_add(group, &tmp, &Z4, &Z4);
        ec_felem_add(group, &tmp, &tmp, &Z4);
        ec_felem_sub(group, &rh, &rh, &tmp);
    } else {
        m->felem_mul(group, &tmp, &Z4, &group->a);
        ec_felem_add(group, &rh, &rh, &tmp);
    }
    m->felem_mul(group, &rh, &rh, &p->X);
    m->felem_mul(group, &tmp, &group->b, &Z6);
    ec_felem_add(group, &rh, &rh, &tmp);
    m->felem_sqr(group, &tmp, &p->Y);
    ec_felem_sub(group, &tmp, &tmp, &rh);
    const BN_ULONG not_equal = ec_felem_non_zero_mask(group, &tmp);
    const BN_ULONG not_infinity = ec_felem_non_zero_mask(group, &p->Z);
    // Gives 0 only when both masks are set, that is for a finite point that misses the equation.
    return 1 & ~(not_infinity & not_equal);
}

// Tests Xa/Za^2 = Xb/Zb^2 as Xa·Zb^2 = Xb·Za^2, and Y likewise with cubes. For (12, 40, 2) and (3,
// 5, 1) this compares 12·1 with 3·4 and 40·1 with 5·8, so they are equal.
int ec_GFp_simple_points_equal(const EC_GROUP* group, const EC_JACOBIAN* a, const EC_JACOBIAN* b) {
    const EC_METHOD* m = group->meth;
    EC_FELEM tmp1, tmp2, Za23, Zb23;
    m->felem_sqr(group, &Zb23, &b->Z);
    m->felem_mul(group, &tmp1, &a->X, &Zb23);
    m->felem_sqr(group, &Za23, &a->Z);
    m->felem_mul(group, &tmp2, &b->X, &Za23);
    ec_felem_sub(group, &tmp1, &tmp1, &tmp2);
    const BN_ULONG x_not_equal = ec_felem_non_zero_mask(group, &tmp1);

    // Turns the squares into cubes in place, so the X comparison has to be finished by now.
    m->felem_mul(group, &Zb23, &Zb23, &b->Z);
    m->felem_mul(group, &tmp1, &a->Y, &Zb23);
    m->felem_mul(group, &Za23, &Za23, &a->Z);
    m->felem_mul(group, &tmp2, &b->Y, &Za23);
    ec_felem_sub(group, &tmp1, &tmp1, &tmp2);
    const BN_ULONG y_not_equal = ec_felem_non_zero_mask(group, &tmp1);
    const BN_ULONG x_and_y_equal = ~(x_not_equal | y_not_equal);

    const BN_ULONG a_not_infinity = ec_felem_non_zero_mask(group, &a->Z);
    const BN_ULONG b_not_infinity = ec_felem_non_zero_mask(group, &b->Z);
    const BN_ULONG a_and_b_infinity = ~(a_not_infinity | b_not_infinity);
    // If one point is all zeros, both sides of the products are 0 and seem to match, so the
    // coordinate result counts only when both points are finite.
    const BN_ULONG equal = a_and_b_infinity | (a_not_infinity & b_not_infinity & x_and_y_equal);
    return equal & 1;
}

int ec_GFp_simple_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN* p,
                                   const EC_SCALAR* r) {
    if (ec_GFp_simple_is_at_infinity(group, p)) return 0;
    EC_SCALAR x;
    // x is a field element and can be larger than the order, so it is compared as a scalar: with
    // order 19, x = 21 matches r = 2.
    return ec_get_x_coordinate_as_scalar(group, &x, p) && ec_scalar_equal_vartime(group, &x, r);
}

int ec_GFp_simple_group_get_curve(const EC_GROUP* group, BIGNUM* p, BIGNUM* a, BIGNUM* b) {
    // Each output may be null to leave it out. After a failure, earlier outputs may already have
    // been written.
    if ((p != nullptr && !BN_copy(p, &group->field.N)) ||
        (a != nullptr && !ec_felem_to_bignum(group, a, &group->a)) ||
        (b != nullptr && !ec_felem_to_bignum(group, b, &group->b))) {
        return 0;
    }
    return 1;
}

// Dispatch helpers shared by all curves.
int ec_jacobian_to_affine(const EC_GROUP* group, EC_AFFINE* out, const EC_JACOBIAN* p) {
    return group->meth->point_get_affine_coordinates(group, p, &out->X, &out->Y);
}

int ec_jacobian_to_affine_batch(const EC_GROUP* group, EC_AFFINE* out, const EC_JACOBIAN* in,
                                std::size_t num) {
    if (group->meth->jacobian_to_affine_batch == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::ec, err_reason::should_not_have_been_called, kFile);
        return 0;
    }
    return group->meth->jacobian_to_affine_batch(group, out, in, num);
}

int ec_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN* p, const EC_SCALAR* r) {
    return group->meth->cmp_x_coordinate(group, p, r);
}

void ec_affine_to_jacobian(const EC_GROUP* group, EC_JACOBIAN* out, const EC_AFFINE* in) {
    out->X = in->X;
    out->Y = in->Y;
    // Z has to be one in the group's internal form, which need not be the word value 1.
    out->Z = *ec_felem_one(group);
}

void ec_point_select(const EC_GROUP* group, EC_JACOBIAN* out, BN_ULONG mask, const EC_JACOBIAN* a,
                     const EC_JACOBIAN* b) {
    // The same mask goes to all three coordinates, so the result is one whole point and not a
    // mixture.
    ec_felem_select(group, &out->X, mask, &a->X, &b->X);
    ec_felem_select(group, &out->Y, mask, &a->Y, &b->Y);
    ec_felem_select(group, &out->Z, mask, &a->Z, &b->Z);
}

void ec_set_to_safe_point(const EC_GROUP* group, EC_JACOBIAN* out) {
    if (group->has_order) {
        ec_GFp_simple_point_copy(out, &group->generator.raw);
    } else {
        ec_GFp_simple_point_set_to_infinity(group, out);
    }
}

int ec_point_set_affine_coordinates(const EC_GROUP* group, EC_AFFINE* out, const EC_FELEM* x,
                                    const EC_FELEM* y) {
    const EC_METHOD* m = group->meth;
    EC_FELEM lhs, rhs;
    m->felem_sqr(group, &lhs, y);
    m->felem_sqr(group, &rhs, x);
    // Evaluates (x^2 + a)·x + b, which takes one multiplication where separate x^3 and a·x terms
    // would take two.
    ec_felem_add(group, &rhs, &rhs, &group->a);
    m->felem_mul(group, &rhs, &rhs, x);
    ec_felem_add(group, &rhs, &rhs, &group->b);
    if (!ec_felem_equal(group, &lhs, &rhs)) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::point_is_not_on_curve, kFile);
        // Never leave a half-set point behind.
        if (group->has_order) {
            // Copies X and Y without Z, which gives a curve point because the generator is kept
            // with Z equal to one.
            out->X = group->generator.raw.X;
            out->Y = group->generator.raw.Y;
        }
        return 0;
    }
    out->X = *x;
    out->Y = *y;
    return 1;
}

}  // namespace qelvo_lc

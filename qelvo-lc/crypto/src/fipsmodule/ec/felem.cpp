// Field elements and scalars at the fixed width of the group's prime or order.
#include <cstring>

#include "fipsmodule/ec/internal.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/ec/felem";

// Width in words of the prime, not of the value held. Loops and word calls on field elements run
// to this count, so small values keep their leading zero words and the work does not depend on
// their size. A 521-bit prime takes nine 64-bit words.
std::size_t field_width(const EC_GROUP* group) {
    return static_cast<std::size_t>(group->field.N.width);
}
// The same count for the order n, used for scalars. It is kept apart from the field width because
// the prime and the order are different numbers.
std::size_t order_width(const EC_GROUP* group) {
    return static_cast<std::size_t>(group->order.N.width);
}
}  // namespace

// Borrows the generator's Z, which holds one in whatever representation the group's method uses.
// The pointer lives as long as the group, and the generator has to be set before this is called.
const EC_FELEM* ec_felem_one(const EC_GROUP* group) {
    return &group->generator.raw.Z;
}

void ec_felem_to_bytes(const EC_GROUP* group, uint8_t* out, std::size_t* out_len,
                       const EC_FELEM* a) {
    group->meth->felem_to_bytes(group, out, out_len, a);
}

int ec_felem_from_bytes(const EC_GROUP* group, EC_FELEM* r, const uint8_t* in, std::size_t len) {
    return group->meth->felem_from_bytes(group, r, in, len);
}

// Goes through the byte form so that the group's own method picks the representation, plain or
// Montgomery.
int ec_bignum_to_felem(const EC_GROUP* group, EC_FELEM* r, const BIGNUM* bn) {
    uint8_t bytes[EC_MAX_BYTES];
    const std::size_t len = BN_num_bytes(&group->field.N);
    // Negative values and values of p or more are refused, not reduced. The padding to the full
    // byte length of p matters because the decoder accepts no other length.
    if (BN_is_negative(bn) || BN_cmp(bn, &group->field.N) >= 0 ||
        !BN_bn2bin_padded(bytes, len, bn)) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::coordinates_out_of_range, kFile);
        return 0;
    }
    return ec_felem_from_bytes(group, r, bytes, len);
}

int ec_felem_to_bignum(const EC_GROUP* group, BIGNUM* bn, const EC_FELEM* a) {
    uint8_t bytes[EC_MAX_BYTES];
    std::size_t len;
    ec_felem_to_bytes(group, bytes, &len, a);
    return BN_bin2bn(bytes, len, bn) != nullptr;
}

// Both inputs have to be below p already. The sum is right in either representation, since aR + bR
// = (a + b)R, as long as both operands use the same one.
void ec_felem_add(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) {
    BN_ULONG tmp[EC_MAX_WORDS];
    bn_mod_add_words(r->words, a->words, b->words, group->field.N.d, tmp, field_width(group));
}

void ec_felem_sub(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) {
    BN_ULONG tmp[EC_MAX_WORDS];
    bn_mod_sub_words(r->words, a->words, b->words, group->field.N.d, tmp, field_width(group));
}

void ec_felem_neg(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a) {
    // The mask is taken before r is written, so r and a may be the same element.
    const BN_ULONG mask = ec_felem_non_zero_mask(group, a);
    const std::size_t w = field_width(group);
    // With a below p, p - a never borrows. For a = 0 it yields p itself, which is not a reduced
    // value, so the mask turns that one case into zero.
    const BN_ULONG borrow = bn_sub_words(r->words, group->field.N.d, a->words, w);
    (void)borrow;
    for (std::size_t i = 0; i < w; i++) r->words[i] &= mask;
}

BN_ULONG ec_felem_non_zero_mask(const EC_GROUP* group, const EC_FELEM* a) {
    BN_ULONG v = 0;
    for (std::size_t i = 0; i < field_width(group); i++) v |= a->words[i];
    // All ones when v != 0, computed without a branch.
    return ~static_cast<BN_ULONG>(static_cast<int64_t>((v - 1) & ~v) >> 63);
}

// The mask has to be all ones or all zeros, the form ec_felem_non_zero_mask returns. A mask of 1
// would mix bits of both elements.
void ec_felem_select(const EC_GROUP* group, EC_FELEM* r, BN_ULONG mask, const EC_FELEM* a,
                     const EC_FELEM* b) {
    bn_select_words(r->words, mask, a->words, b->words, field_width(group));
}

int ec_felem_equal(const EC_GROUP* group, const EC_FELEM* a, const EC_FELEM* b) {
    // Reduced elements have one word pattern per value, so comparing words compares values,
    // provided both are in the same representation. CRYPTO_memcmp takes the same time wherever
    // they differ.
    return CRYPTO_memcmp(a->words, b->words, field_width(group) * sizeof(BN_ULONG)) == 0;
}

void ec_GFp_mont_felem_mul(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a,
                           const EC_FELEM* b) {
    // Montgomery multiplication divides by R once: aR times bR becomes abR, so the product stays
    // in Montgomery form.
    bn_mod_mul_montgomery_small(r->words, a->words, b->words, field_width(group), &group->field);
}

void ec_GFp_mont_felem_sqr(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a) {
    bn_mod_mul_montgomery_small(r->words, a->words, a->words, field_width(group), &group->field);
}

void ec_GFp_simple_felem_to_bytes(const EC_GROUP* group, uint8_t* out, std::size_t* out_len,
                                  const EC_FELEM* a) {
    // The output is as long as p in bytes, with leading zeros kept. A 521-bit prime gives 66 bytes
    // although its nine words span 72. The caller's buffer needs room for that.
    const std::size_t len = BN_num_bytes(&group->field.N);
    bn_words_to_big_endian(out, len, a->words, field_width(group));
    *out_len = len;
}

int ec_GFp_simple_felem_from_bytes(const EC_GROUP* group, EC_FELEM* r, const uint8_t* in,
                                   std::size_t len) {
    const std::size_t w = field_width(group);
    if (len != BN_num_bytes(&group->field.N)) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::invalid_field_element, kFile);
        return 0;
    }
    bn_big_endian_to_words(r->words, w, in, len);
    // Only values below p are accepted, which keeps encodings unique. The words are already in r
    // at this point, so r must not be used after a failure.
    if (!bn_less_than_words(r->words, group->field.N.d, w)) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::invalid_field_element, kFile);
        return 0;
    }
    return 1;
}

void ec_GFp_mont_felem_to_bytes(const EC_GROUP* group, uint8_t* out, std::size_t* out_len,
                                const EC_FELEM* a) {
    EC_FELEM tmp;
    // The plain value goes into a temporary, leaving the caller's element in Montgomery form.
    bn_from_montgomery_small(tmp.words, field_width(group), a->words, field_width(group),
                             &group->field);
    ec_GFp_simple_felem_to_bytes(group, out, out_len, &tmp);
}

int ec_GFp_mont_felem_from_bytes(const EC_GROUP* group, EC_FELEM* r, const uint8_t* in,
                                 std::size_t len) {
    // The range check has to see the plain integer, so it runs before the conversion to Montgomery
    // form.
    if (!ec_GFp_simple_felem_from_bytes(group, r, in, len)) return 0;
    bn_to_montgomery_small(r->words, r->words, field_width(group), &group->field);
    return 1;
}

void ec_GFp_mont_felem_reduce(const EC_GROUP* group, EC_FELEM* r, const BN_ULONG* words,
                              std::size_t num) {
    const std::size_t w = field_width(group);
    // This first step reduces the input but also divides it by R. The first conversion below
    // cancels that factor and the second adds the one Montgomery form needs: x becomes x/R, then
    // x, then xR.
    bn_from_montgomery_small(r->words, w, words, num, &group->field);
    bn_to_montgomery_small(r->words, r->words, w, &group->field);
    bn_to_montgomery_small(r->words, r->words, w, &group->field);
}

void ec_GFp_mont_felem_exp(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a,
                           const BN_ULONG* exp, std::size_t num_exp) {
    bn_mod_exp_mont_small(r->words, a->words, field_width(group), exp, num_exp, &group->field);
}

int ec_bignum_to_scalar(const EC_GROUP* group, EC_SCALAR* r, const BIGNUM* bn) {
    const std::size_t w = order_width(group);
    // Whether the value is a scalar at all is the caller's public answer, also for a secret one.
    if (!bn_copy_words(r->words, w, bn) ||
        !constant_time_declassify(bn_less_than_words(r->words, group->order.N.d, w))) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::invalid_scalar, kFile);
        return 0;
    }
    return 1;
}

int ec_scalar_equal_vartime(const EC_GROUP* group, const EC_SCALAR* a, const EC_SCALAR* b) {
    const std::size_t w = order_width(group);
    return w == 0 || std::memcmp(a->words, b->words, w * sizeof(BN_ULONG)) == 0;
}

int ec_scalar_is_zero(const EC_GROUP* group, const EC_SCALAR* a) {
    BN_ULONG v = 0;
    for (std::size_t i = 0; i < order_width(group); i++) v |= a->words[i];
    return v == 0;
}

void ec_scalar_add(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a, const EC_SCALAR* b) {
    BN_ULONG tmp[EC_MAX_WORDS];
    bn_mod_add_words(r->words, a->words, b->words, group->order.N.d, tmp, order_width(group));
    // The scratch words derive from scalars that may be secret, so they are wiped before the stack
    // is reused.
    OPENSSL_cleanse(tmp, sizeof(tmp));
}

void ec_scalar_to_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a) {
    bn_to_montgomery_small(r->words, a->words, order_width(group), &group->order);
}

void ec_scalar_from_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a) {
    const std::size_t w = order_width(group);
    bn_from_montgomery_small(r->words, w, a->words, w, &group->order);
}

void ec_scalar_mul_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a,
                              const EC_SCALAR* b) {
    // With both inputs in Montgomery form the result is too. With just one, aR times b gives the
    // plain product ab.
    bn_mod_mul_montgomery_small(r->words, a->words, b->words, order_width(group), &group->order);
}

void ec_scalar_inv0_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a) {
    group->meth->scalar_inv0_montgomery(group, r, a);
}

void ec_simple_scalar_inv0_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a) {
    bn_mod_inverse0_prime_mont_small(r->words, a->words, order_width(group), &group->order);
}

int ec_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a) {
    return group->meth->scalar_to_montgomery_inv_vartime(group, r, a);
}

int ec_simple_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, EC_SCALAR* r,
                                               const EC_SCALAR* a) {
    // Zero has no inverse and the inversion below returns no status, so it has to be caught here.
    // The early return makes the timing depend on a.
    if (ec_scalar_is_zero(group, a)) return 0;
    // a^-1 in Montgomery arithmetic on the plain a gives (a^-1)·R^2; one reduction leaves
    // the Montgomery form of a^-1.
    ec_scalar_inv0_montgomery(group, r, a);
    ec_scalar_from_montgomery(group, r, r);
    return 1;
}

int ec_random_nonzero_scalar(const EC_GROUP* group, EC_SCALAR* r,
                             const uint8_t additional_data[32]) {
    // The lower bound 1 excludes zero and the order is the exclusive upper bound, so the result
    // lies in 1 to n - 1.
    return bn_rand_range_words(r->words, 1, group->order.N.d, order_width(group), additional_data);
}

int ec_get_x_coordinate_as_bytes(const EC_GROUP* group, uint8_t* out, std::size_t* out_len,
                                 std::size_t max_out, const EC_JACOBIAN* p) {
    const std::size_t len = BN_num_bytes(&group->field.N);
    if (max_out < len) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::buffer_too_small, kFile);
        return 0;
    }
    EC_FELEM x;
    // The null pointer stands for the y coordinate, which is not needed here.
    if (!group->meth->point_get_affine_coordinates(group, p, &x, nullptr)) return 0;
    ec_felem_to_bytes(group, out, out_len, &x);
    *out_len = len;
    return 1;
}

int ec_get_x_coordinate_as_scalar(const EC_GROUP* group, EC_SCALAR* r, const EC_JACOBIAN* p) {
    uint8_t bytes[EC_MAX_BYTES];
    std::size_t len;
    if (!ec_get_x_coordinate_as_bytes(group, bytes, &len, sizeof(bytes), p)) return 0;
    // x < p < 2n for every built-in group, so one conditional subtraction reduces it.
    const std::size_t w = order_width(group);
    BN_ULONG words[EC_MAX_WORDS + 1];
    // One word more than the order's width is read, since x can exceed n. That extra word is
    // passed on as the carry for the subtraction. With n = 13 and x = 15 the result is 2.
    bn_big_endian_to_words(words, w + 1, bytes, len);
    bn_reduce_once(r->words, words, words[w], group->order.N.d, w);
    return 1;
}

}  // namespace qelvo_lc

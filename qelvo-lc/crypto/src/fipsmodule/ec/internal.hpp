// Fixed-width curve values and the per-curve operation table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/ec.hpp"
#include "qelvo_lc/ex_data.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

// Gives field elements, scalars and points inline storage sized for the largest curve, and lets
// shared code serve different curves through a table of function pointers. Functions take an
// EC_GROUP whose modulus, order, coefficients and meth table decide how the fixed word arrays
// beside it are read. Points enter as affine pairs, are lifted to Jacobian form for arithmetic and
// return to affine form for encoding. Many ec_GFp_mont functions have the signatures of table
// slots, while the plain ec_ functions are what ECDH, ECDSA and the encoders call.
inline constexpr std::size_t EC_MAX_BYTES = 66;
// Nine 64-bit words hold 72 bytes, enough for the 66 above; eight would stop at 64.
inline constexpr std::size_t EC_MAX_WORDS = 9;

// A value modulo the field prime. The group's felem functions decide the internal form of the
// words, so bytes go in and out through the conversion functions and not by copying words.
struct EC_FELEM {
    BN_ULONG words[EC_MAX_WORDS];
};
// A value modulo the group order, not the field prime, hence a separate type with the same layout.
// Nothing here records whether the value is in Montgomery form; the caller has to keep track.
struct EC_SCALAR {
    // Just the first order.N.width words count: ECDSA hashes, reduces and exports that many.
    BN_ULONG words[EC_MAX_WORDS];
};
// Stands for the affine point (X/Z^2, Y/Z^3), so one point has many representations and comparing
// words does not compare points. Z = 0 is infinity. With Z = 2, the affine point (3, 5) is held as
// X = 12 and Y = 40.
struct EC_JACOBIAN {
    EC_FELEM X, Y, Z;
};
// With no Z there is no way to write infinity, so that case has to be dealt with before
// conversion, as EC_POINT_point2oct does.
struct EC_AFFINE {
    EC_FELEM X, Y;
};

// Comb table of one point: entry m - 1 is the sum of 2^(j·s)·P over the set bits j of m, with s
// the comb spacing (degree + 4) / 5.
struct EC_PRECOMP {
    // Five comb bits give 2^5 - 1 = 31 nonempty choices; m = 0 would be infinity, which an affine
    // entry cannot hold. For a degree of 256, s is (256 + 4) / 5 = 52, and comb[4], with m = 5 and
    // so bits 0 and 2 set, is P + 2^104·P.
    EC_AFFINE comb[31];
};

// The table holds no curve data, which is why each entry takes the group. Entries returning void
// have no way to report failure, so their inputs must be valid beforehand.
struct EC_METHOD {
    int (*point_get_affine_coordinates)(const EC_GROUP*, const EC_JACOBIAN*, EC_FELEM* x,
                                        EC_FELEM* y);
    // May be null; ec_jacobian_to_affine_batch tests the slot and raises an error instead of
    // calling it.
    int (*jacobian_to_affine_batch)(const EC_GROUP*, EC_AFFINE* out, const EC_JACOBIAN* in,
                                    std::size_t num);
    void (*add)(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* a, const EC_JACOBIAN* b);
    void (*dbl)(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* a);
    void (*mul)(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* p, const EC_SCALAR* scalar);
    void (*mul_base)(const EC_GROUP*, EC_JACOBIAN* r, const EC_SCALAR* scalar);
    void (*mul_batch)(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* p0, const EC_SCALAR* s0,
                      const EC_JACOBIAN* p1, const EC_SCALAR* s1, const EC_JACOBIAN* p2,
                      const EC_SCALAR* s2);
    void (*mul_public)(const EC_GROUP*, EC_JACOBIAN* r, const EC_SCALAR* g_scalar,
                       const EC_JACOBIAN* p, const EC_SCALAR* p_scalar);
    int (*mul_public_batch)(const EC_GROUP*, EC_JACOBIAN* r, const EC_SCALAR* g_scalar,
                            const EC_JACOBIAN* points, const EC_SCALAR* scalars, std::size_t num);
    int (*init_precomp)(const EC_GROUP*, EC_PRECOMP* out, const EC_JACOBIAN* p);
    void (*mul_precomp)(const EC_GROUP*, EC_JACOBIAN* r, const EC_PRECOMP* t0, const EC_SCALAR* s0,
                        const EC_PRECOMP* t1, const EC_SCALAR* s1, const EC_PRECOMP* t2,
                        const EC_SCALAR* s2);
    // The output may be the same object as an input: the curve check multiplies rh by X in place.
    void (*felem_mul)(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b);
    void (*felem_sqr)(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a);
    void (*felem_to_bytes)(const EC_GROUP*, uint8_t* out, std::size_t* out_len, const EC_FELEM* a);
    int (*felem_from_bytes)(const EC_GROUP*, EC_FELEM* r, const uint8_t* in, std::size_t len);
    void (*felem_reduce)(const EC_GROUP*, EC_FELEM* r, const BN_ULONG* words, std::size_t num);
    void (*felem_exp)(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a, const BN_ULONG* exp,
                      std::size_t num_exp);
    void (*scalar_inv0_montgomery)(const EC_GROUP*, EC_SCALAR* r, const EC_SCALAR* a);
    int (*scalar_to_montgomery_inv_vartime)(const EC_GROUP*, EC_SCALAR* r, const EC_SCALAR* a);
    // Returns 1 when the x coordinate of p, taken modulo the order, equals r. Infinity has no x
    // and must give 0, as in the simple version.
    int (*cmp_x_coordinate)(const EC_GROUP*, const EC_JACOBIAN* p, const EC_SCALAR* r);
};

struct EC_POINT {
    // raw has a meaning only for this curve, so EC_POINT_point2oct and EC_POINT_oct2point compare
    // it with the group they are given first.
    EC_GROUP* group;
    EC_JACOBIAN raw;
};

struct EC_GROUP {
    const EC_METHOD* meth;
    EC_POINT generator;
    // order.N is the modulus n of the scalars, and its width sets how many scalar words are in
    // use.
    BN_MONT_CTX order;
    // field.N is the field prime; its byte length fixes the length of each encoded coordinate.
    BN_MONT_CTX field;
    // Held in the group's internal form, ready for the curve formulas;
    // ec_GFp_simple_group_get_curve converts it for BIGNUM callers.
    EC_FELEM a;
    EC_FELEM b;
    const char* description;
    int curve_name;
    uint8_t oid[9];
    uint8_t oid_len;
    // Selects formulas that replace the multiplication by a with additions and a subtraction. It
    // must agree with a, or points would be tested against a different equation.
    int a_is_minus3;
    // Guards the generator: the fallback code copies that point only when this is nonzero.
    int has_order;
    int field_greater_than_order;
    int conv_form;
    int is_dynamic;
};

// The private key: a read-only BIGNUM view over the embedded scalar.
struct EC_WRAPPED_SCALAR {
    BIGNUM bignum;
    // ECDH and ECDSA read the key here and not through the view. A bytewise copy of the struct
    // would leave the copied bignum referring to the scalar it was copied from.
    EC_SCALAR scalar;
};

struct EC_KEY {
    EC_GROUP* group;
    EC_POINT* pub_key;
    // Null when the key has no private half; ECDH and signing test this before reading the scalar.
    EC_WRAPPED_SCALAR* priv_key;
    unsigned enc_flags;
    int conv_form;
    CRYPTO_refcount_t references;
    // May be null, and so may its entries: ECDSA_sign looks for sign and ECDSA_do_sign for
    // sign_sig before taking the built-in path.
    const EC_KEY_METHOD* eckey_method;
    CRYPTO_EX_DATA ex_data;
};

extern CRYPTO_EX_DATA_CLASS g_ec_ex_data_class;

// Field elements.
const EC_FELEM* ec_felem_one(const EC_GROUP* group);
// *out_len receives the bytes written, which the point encoder uses as the offset of Y.
void ec_felem_to_bytes(const EC_GROUP* group, uint8_t* out, std::size_t* out_len,
                       const EC_FELEM* a);
int ec_felem_from_bytes(const EC_GROUP* group, EC_FELEM* r, const uint8_t* in, std::size_t len);
int ec_bignum_to_felem(const EC_GROUP* group, EC_FELEM* r, const BIGNUM* bn);
int ec_felem_to_bignum(const EC_GROUP* group, BIGNUM* bn, const EC_FELEM* a);
void ec_felem_add(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b);
void ec_felem_sub(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b);
void ec_felem_neg(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a);
// The result is all ones or zero, so tests can be joined with bitwise operators instead of
// branches.
BN_ULONG ec_felem_non_zero_mask(const EC_GROUP* group, const EC_FELEM* a);
void ec_felem_select(const EC_GROUP* group, EC_FELEM* r, BN_ULONG mask, const EC_FELEM* a,
                     const EC_FELEM* b);
int ec_felem_equal(const EC_GROUP* group, const EC_FELEM* a, const EC_FELEM* b);

void ec_GFp_mont_felem_mul(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b);
void ec_GFp_mont_felem_sqr(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a);
void ec_GFp_mont_felem_to_bytes(const EC_GROUP*, uint8_t* out, std::size_t* out_len,
                                const EC_FELEM* a);
int ec_GFp_mont_felem_from_bytes(const EC_GROUP*, EC_FELEM* r, const uint8_t* in, std::size_t len);
void ec_GFp_mont_felem_reduce(const EC_GROUP*, EC_FELEM* r, const BN_ULONG* words, std::size_t num);
void ec_GFp_mont_felem_exp(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a, const BN_ULONG* exp,
                           std::size_t num_exp);
void ec_GFp_simple_felem_to_bytes(const EC_GROUP*, uint8_t* out, std::size_t* out_len,
                                  const EC_FELEM* a);
int ec_GFp_simple_felem_from_bytes(const EC_GROUP*, EC_FELEM* r, const uint8_t* in,
                                   std::size_t len);

// Scalars.
int ec_bignum_to_scalar(const EC_GROUP* group, EC_SCALAR* r, const BIGNUM* bn);
int ec_scalar_equal_vartime(const EC_GROUP* group, const EC_SCALAR* a, const EC_SCALAR* b);
int ec_scalar_is_zero(const EC_GROUP* group, const EC_SCALAR* a);
void ec_scalar_add(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a, const EC_SCALAR* b);
void ec_scalar_to_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a);
void ec_scalar_from_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a);
// Computes a·b/R modulo n, R being the Montgomery radix. One operand in Montgomery form therefore
// gives a plain product: (a·R)·b/R = a·b.
void ec_scalar_mul_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a,
                              const EC_SCALAR* b);
// Reads its input as a Montgomery value. Given a plain k it yields k^-1·R^2, and signing relies on
// one ec_scalar_from_montgomery to bring that to k^-1·R.
void ec_scalar_inv0_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a);
void ec_simple_scalar_inv0_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a);
// Takes a plain a and gives a^-1·R. Its timing varies with a, which suits the public s of a
// signature but not a nonce.
int ec_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a);
int ec_simple_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, EC_SCALAR* r,
                                               const EC_SCALAR* a);
// C++ does not enforce the bound of an array parameter, so the caller must see to it that 32 bytes
// are there.
int ec_random_nonzero_scalar(const EC_GROUP* group, EC_SCALAR* r,
                             const uint8_t additional_data[32]);
// max_out is passed by value, so ECDH can use one variable for both the capacity and the resulting
// length.
int ec_get_x_coordinate_as_bytes(const EC_GROUP* group, uint8_t* out, std::size_t* out_len,
                                 std::size_t max_out, const EC_JACOBIAN* p);
int ec_get_x_coordinate_as_scalar(const EC_GROUP* group, EC_SCALAR* r, const EC_JACOBIAN* p);

// Points.
int ec_jacobian_to_affine(const EC_GROUP* group, EC_AFFINE* out, const EC_JACOBIAN* p);
int ec_jacobian_to_affine_batch(const EC_GROUP* group, EC_AFFINE* out, const EC_JACOBIAN* in,
                                std::size_t num);
int ec_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN* p, const EC_SCALAR* r);
void ec_affine_to_jacobian(const EC_GROUP* group, EC_JACOBIAN* out, const EC_AFFINE* in);
void ec_point_select(const EC_GROUP* group, EC_JACOBIAN* out, BN_ULONG mask, const EC_JACOBIAN* a,
                     const EC_JACOBIAN* b);
void ec_set_to_safe_point(const EC_GROUP* group, EC_JACOBIAN* out);
// The curve equation is checked before out takes x and y, so after a nonzero return out lies on
// the curve.
int ec_point_set_affine_coordinates(const EC_GROUP* group, EC_AFFINE* out, const EC_FELEM* x,
                                    const EC_FELEM* y);
void ec_GFp_simple_point_init(EC_JACOBIAN* p);
void ec_GFp_simple_point_set_to_infinity(const EC_GROUP* group, EC_JACOBIAN* p);
void ec_GFp_simple_point_copy(EC_JACOBIAN* dest, const EC_JACOBIAN* src);
void ec_GFp_simple_invert(const EC_GROUP* group, EC_JACOBIAN* p);
int ec_GFp_simple_is_at_infinity(const EC_GROUP* group, const EC_JACOBIAN* p);
int ec_GFp_simple_is_on_curve(const EC_GROUP* group, const EC_JACOBIAN* p);
int ec_GFp_simple_points_equal(const EC_GROUP* group, const EC_JACOBIAN* a, const EC_JACOBIAN* b);
int ec_GFp_simple_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN* p, const EC_SCALAR* r);
int ec_GFp_simple_group_get_curve(const EC_GROUP* group, BIGNUM* p, BIGNUM* a, BIGNUM* b);

int ec_GFp_mont_point_get_affine_coordinates(const EC_GROUP*, const EC_JACOBIAN* p, EC_FELEM* x,
                                             EC_FELEM* y);
int ec_GFp_mont_jacobian_to_affine_batch(const EC_GROUP*, EC_AFFINE* out, const EC_JACOBIAN* in,
                                         std::size_t num);
void ec_GFp_mont_add(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* a, const EC_JACOBIAN* b);
void ec_GFp_mont_dbl(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* a);
int ec_GFp_mont_cmp_x_coordinate(const EC_GROUP*, const EC_JACOBIAN* p, const EC_SCALAR* r);

// Scalar multiplication.
int ec_point_mul_scalar(const EC_GROUP* group, EC_JACOBIAN* r, const EC_JACOBIAN* p,
                        const EC_SCALAR* scalar);
int ec_point_mul_scalar_base(const EC_GROUP* group, EC_JACOBIAN* r, const EC_SCALAR* scalar);
// Computes g_scalar·G + p_scalar·p for verification, where both scalars derive from public data.
int ec_point_mul_scalar_public(const EC_GROUP* group, EC_JACOBIAN* r, const EC_SCALAR* g_scalar,
                               const EC_JACOBIAN* p, const EC_SCALAR* p_scalar);
void ec_GFp_mont_mul(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* p,
                     const EC_SCALAR* scalar);
void ec_GFp_mont_mul_base(const EC_GROUP*, EC_JACOBIAN* r, const EC_SCALAR* scalar);
int ec_GFp_mont_mul_public_batch(const EC_GROUP*, EC_JACOBIAN* r, const EC_SCALAR* g_scalar,
                                 const EC_JACOBIAN* points, const EC_SCALAR* scalars,
                                 std::size_t num);
void ec_GFp_mont_mul_batch(const EC_GROUP*, EC_JACOBIAN* r, const EC_JACOBIAN* p0,
                           const EC_SCALAR* s0, const EC_JACOBIAN* p1, const EC_SCALAR* s1,
                           const EC_JACOBIAN* p2, const EC_SCALAR* s2);
int ec_GFp_mont_init_precomp(const EC_GROUP*, EC_PRECOMP* out, const EC_JACOBIAN* p);
void ec_GFp_mont_mul_precomp(const EC_GROUP*, EC_JACOBIAN* r, const EC_PRECOMP* t0,
                             const EC_SCALAR* s0, const EC_PRECOMP* t1, const EC_SCALAR* s1,
                             const EC_PRECOMP* t2, const EC_SCALAR* s2);
void ec_GFp_nistp_recode_scalar_bits(crypto_word_t* sign, crypto_word_t* digit, crypto_word_t in);
void ec_compute_wNAF(int8_t* out, const EC_SCALAR* scalar, std::size_t bits, int w);

// Encodings.
std::size_t ec_point_byte_len(const EC_GROUP* group, int form);
// Needs a real buffer; the length query through a null out exists only in EC_POINT_point2oct.
std::size_t ec_point_to_bytes(const EC_GROUP* group, const EC_AFFINE* point, int form, uint8_t* out,
                              std::size_t max_out);
int ec_point_from_uncompressed(const EC_GROUP* group, EC_AFFINE* out, const uint8_t* in,
                               std::size_t len);

}  // namespace qelvo_lc

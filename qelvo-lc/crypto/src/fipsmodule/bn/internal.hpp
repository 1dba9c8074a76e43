// Word-array routines and the internal big-number operations shared by the number code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "constant_time_validation.hpp"
#include "qelvo_lc/bn.hpp"
#include "qelvo_lc/err.hpp"

namespace qelvo_lc {

// Records the reason under the bn library. Leaving the function is up to the caller: each use in
// the number code is followed by its own return or break.
#define QELVO_LC_BN_ERROR(reason, file) QELVO_LC_PUT_ERROR(err_lib::bn, (reason), (file))

// Internal preconditions: breaking one is a programming error, never an input error.
[[noreturn]] void bn_precondition_failed(const char* what);
// Stays active in release builds, unlike the secret check below. The do/while (0) makes it a
// single statement, so it also works in an if without braces, and #cond passes the text of the
// condition along.
#define QELVO_LC_BN_CHECK(cond)                                 \
    do {                                                        \
        if (!(cond)) ::qelvo_lc::bn_precondition_failed(#cond); \
    } while (0)

// Invariants on secret values are checked in debug builds only: a release-build test would be a
// branch on the secret.
#ifdef NDEBUG
#define QELVO_LC_BN_SECRET_CHECK(cond) \
    do {                               \
        (void)sizeof(cond);            \
    } while (0)
#else
// The release form uses sizeof, which compiles the condition without evaluating it, so variables
// used only there still count as used. A condition must therefore have no side effect that other
// code needs.
#define QELVO_LC_BN_SECRET_CHECK(cond) QELVO_LC_BN_CHECK(cond)
#endif

using crypto_word_t = uint64_t;
using BN_ULLONG = unsigned __int128;

// Masks: all ones or zero. The empty asm keeps the compiler from turning them into branches.
inline crypto_word_t value_barrier_w(crypto_word_t a) {
    // The "+r" operand tells the compiler that the asm may have changed a, so it can no longer
    // assume that the value is one of the two masks.
    __asm__("" : "+r"(a) : :);
    return a;
}
// Spreads the top bit over the whole word: a >> 63 is 0 or 1, and 0 - 1 wraps to all ones.
inline crypto_word_t constant_time_msb_w(crypto_word_t a) {
    return 0u - (a >> 63);
}
// The top bit of ~a & (a - 1) is set only for a = 0, where both sides are all ones. For a = 1 the
// right side is 0; for a with its top bit set the left side clears it.
inline crypto_word_t constant_time_is_zero_w(crypto_word_t a) {
    return constant_time_msb_w(~a & (a - 1));
}
// XOR is zero exactly when the two words are equal.
inline crypto_word_t constant_time_eq_w(crypto_word_t a, crypto_word_t b) {
    return constant_time_is_zero_w(a ^ b);
}
// If the top bits of a and b agree, the top bit of a - b decides. If they differ, a is smaller
// exactly when its own top bit is 0. For a = 1, b = 2 the difference wraps to all ones and the
// mask is all ones.
inline crypto_word_t constant_time_lt_w(crypto_word_t a, crypto_word_t b) {
    return constant_time_msb_w(a ^ ((a ^ b) | ((a - b) ^ a)));
}
inline crypto_word_t constant_time_ge_w(crypto_word_t a, crypto_word_t b) {
    return ~constant_time_lt_w(a, b);
}
// The mask must be all ones or zero; any other value would mix bits of a and b.
inline crypto_word_t constant_time_select_w(crypto_word_t mask, crypto_word_t a, crypto_word_t b) {
    return (value_barrier_w(mask) & a) | (value_barrier_w(~mask) & b);
}
// Negative values survive the trip: -1 is widened to all ones and cut back to -1.
inline int constant_time_select_int(crypto_word_t mask, int a, int b) {
    return static_cast<int>(
        constant_time_select_w(mask, static_cast<crypto_word_t>(a), static_cast<crypto_word_t>(b)));
}

// Add and subtract with carry through a 128-bit intermediate; no value-dependent branch.
inline BN_ULONG addcarry(BN_ULONG a, BN_ULONG b, BN_ULONG carry, BN_ULONG* out_carry) {
    // With a carry in of 0 or 1 the sum is at most 2^65 - 1, so the carry out is again 0 or 1.
    BN_ULLONG t = static_cast<BN_ULLONG>(a) + b + carry;
    *out_carry = static_cast<BN_ULONG>(t >> 64);
    return static_cast<BN_ULONG>(t);
}
inline BN_ULONG subborrow(BN_ULONG a, BN_ULONG b, BN_ULONG borrow, BN_ULONG* out_borrow) {
    // A negative difference wraps in 128 bits and fills the upper word with ones, whose lowest bit
    // is the borrow: 0 - 1 gives all ones with borrow 1.
    BN_ULLONG t = static_cast<BN_ULLONG>(a) - b - borrow;
    *out_borrow = static_cast<BN_ULONG>(t >> 64) & 1;
    return static_cast<BN_ULONG>(t);
}

// Representation.
int bn_wexpand(BIGNUM* bn, std::size_t num);
int bn_expand(BIGNUM* bn, std::size_t bits);
// The constant-time loops use this to bring their numbers to one common width before they index
// the words directly.
int bn_resize_words(BIGNUM* bn, std::size_t num);
int bn_fits_in_words(const BIGNUM* bn, std::size_t num);
// BN_num_bits computed with no branch on the words.
unsigned bn_num_bits_consttime(const BIGNUM* bn);
// The same, then declassified: only for sizes that are public although the value is not (a
// modulus, an RSA prime and its neighbours).
unsigned bn_num_bits_declassified(const BIGNUM* bn);
int bn_minimal_width(const BIGNUM* bn);
void bn_set_minimal_width(BIGNUM* bn);
int bn_copy_words(BN_ULONG* out, std::size_t num, const BIGNUM* bn);
// Takes a where the mask is all ones and b where it is zero. The callers in the GCD code pass the
// same array as r and b, so a zero mask leaves the number unchanged.
void bn_select_words(BN_ULONG* r, BN_ULONG mask, const BN_ULONG* a, const BN_ULONG* b,
                     std::size_t num);
int bn_set_words(BIGNUM* bn, const BN_ULONG* words, std::size_t num);
void bn_set_static_words(BIGNUM* bn, const BN_ULONG* words, std::size_t num);
int bn_is_bit_set_words(const BN_ULONG* a, std::size_t num, std::size_t bit);
const BIGNUM* bn_resized_from_ctx(const BIGNUM* bn, std::size_t width, BN_CTX* ctx);

// Conversions.
void bn_big_endian_to_words(BN_ULONG* out, std::size_t out_len, const uint8_t* in,
                            std::size_t in_len);
void bn_words_to_big_endian(uint8_t* out, std::size_t out_len, const BN_ULONG* in,
                            std::size_t in_len);
void bn_assert_fits_in_bytes(const BIGNUM* bn, std::size_t num);

// Linear operations.
BN_ULONG bn_add_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t num);
// Returns the borrow as 0 or 1. Callers negate it to get a "less than" mask.
BN_ULONG bn_sub_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t num);
int bn_less_than_words(const BN_ULONG* a, const BN_ULONG* b, std::size_t num);
void bn_rshift_words(BN_ULONG* r, const BN_ULONG* a, unsigned shift, std::size_t num);
void bn_rshift1_words(BN_ULONG* r, const BN_ULONG* a, std::size_t num);
// Adds b to a under the mask and returns the carry out of the top word. That carry must go into
// the following shift, or the top bit of the sum is lost.
BN_ULONG maybe_add_words(BN_ULONG* a, BN_ULONG mask, const BN_ULONG* b, BN_ULONG* tmp,
                         std::size_t num);
// Halves a under the mask, with carry becoming the new top bit. tmp is scratch of num words.
void maybe_rshift1_words_carry(BN_ULONG* a, BN_ULONG carry, BN_ULONG mask, BN_ULONG* tmp,
                               std::size_t num);
int bn_uadd_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b);
int bn_usub_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b);
int bn_abs_sub_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx);
// For shift counts that are secret themselves, such as the power of two in a GCD.
int bn_rshift_secret_shift(BIGNUM* r, const BIGNUM* a, unsigned n, BN_CTX* ctx);

// Products.
BN_ULONG bn_mul_words(BN_ULONG* r, const BN_ULONG* a, std::size_t num, BN_ULONG w);
// Adds a*w to r and returns the word that did not fit; the Montgomery loops add it one position
// above the num words.
BN_ULONG bn_mul_add_words(BN_ULONG* r, const BN_ULONG* a, std::size_t num, BN_ULONG w);
void bn_sqr_words(BN_ULONG* r, const BN_ULONG* a, std::size_t num);
void bn_mul_normal(BN_ULONG* r, const BN_ULONG* a, std::size_t na, const BN_ULONG* b,
                   std::size_t nb);
void bn_sqr_normal(BN_ULONG* r, const BN_ULONG* a, std::size_t n, BN_ULONG* t);
void bn_mul_comba8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b);
void bn_sqr_comba8(BN_ULONG* r, const BN_ULONG* a);
void bn_sqr_comba4(BN_ULONG* r, const BN_ULONG* a);
BN_ULONG bn_sub_part_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int cl, int dl);
void bn_mul_small(BN_ULONG* r, std::size_t num_r, const BN_ULONG* a, std::size_t num_a,
                  const BN_ULONG* b, std::size_t num_b);
void bn_sqr_small(BN_ULONG* r, std::size_t num_r, const BN_ULONG* a, std::size_t num_a);
int bn_mul_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx);
int bn_sqr_consttime(BIGNUM* r, const BIGNUM* a, BN_CTX* ctx);

// Division.
BN_ULONG bn_reduce_once(BN_ULONG* r, const BN_ULONG* a, BN_ULONG carry, const BN_ULONG* m,
                        std::size_t num);
BN_ULONG bn_reduce_once_in_place(BN_ULONG* r, BN_ULONG carry, const BN_ULONG* m, BN_ULONG* tmp,
                                 std::size_t num);
void bn_mod_add_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                      BN_ULONG* tmp, std::size_t num);
void bn_mod_sub_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                      BN_ULONG* tmp, std::size_t num);
int bn_div_consttime(BIGNUM* quotient, BIGNUM* remainder, const BIGNUM* numerator,
                     const BIGNUM* divisor, unsigned divisor_min_bits, BN_CTX* ctx);
int bn_mod_add_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx);
int bn_mod_sub_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx);
int bn_mod_lshift_consttime(BIGNUM* r, const BIGNUM* a, int n, const BIGNUM* m, BN_CTX* ctx);
int bn_mod_lshift1_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* m, BN_CTX* ctx);
uint16_t bn_mod_u16_consttime(const BIGNUM* bn, uint16_t d);

// Number theory.
int bn_gcd_consttime(BIGNUM* r, unsigned* out_shift, const BIGNUM* x, const BIGNUM* y, BN_CTX* ctx);
// The return value says whether the computation succeeded, the out parameter holds the answer. The
// answer is written only on success.
int bn_is_relatively_prime(int* out_relatively_prime, const BIGNUM* x, const BIGNUM* y,
                           BN_CTX* ctx);
// r must not be the same number as a or b.
int bn_lcm_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx);
// When this returns 0, *out_no_inverse separates the cases: 1 means that a has no inverse mod n, 0
// that something else failed, such as an unreduced a or an allocation.
int bn_mod_inverse_consttime(BIGNUM* r, int* out_no_inverse, const BIGNUM* a, const BIGNUM* n,
                             BN_CTX* ctx);
// For a public prime; bn_mod_inverse_secret_prime is the counterpart when p is secret.
int bn_mod_inverse_prime(BIGNUM* out, const BIGNUM* a, const BIGNUM* p, BN_CTX* ctx,
                         const BN_MONT_CTX* mont_p);
int bn_mod_inverse_secret_prime(BIGNUM* out, const BIGNUM* a, const BIGNUM* p, BN_CTX* ctx,
                                const BN_MONT_CTX* mont_p);
// Returns 1, -1 or 0, and -2 on an error, so a caller must test for -2 before using the sign.
int bn_jacobi(const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx);

// Random numbers.
int bn_range_to_mask(std::size_t* out_words, BN_ULONG* out_mask, BN_ULONG min_inclusive,
                     const BN_ULONG* max_exclusive, std::size_t len);
int bn_in_range_words(const BN_ULONG* a, BN_ULONG min_inclusive, const BN_ULONG* max_exclusive,
                      std::size_t len);
int bn_rand_range_words(BN_ULONG* out, BN_ULONG min_inclusive, const BN_ULONG* max_exclusive,
                        std::size_t len, const uint8_t additional_data[32]);
int bn_rand_secret_range(BIGNUM* r, int* out_is_uniform, BN_ULONG min_inclusive,
                         const BIGNUM* max_exclusive);

// Primes.
struct BN_MR_STATE {
    // Miller-Rabin rests on w - 1 = odd_part * 2^two_power: for w = 13, 12 = 3 * 2^2. The
    // iteration takes this state as const, so one set-up can serve several bases.
    BIGNUM *w_minus_1, *odd_part, *one_mont, *minus_one_mont;
    int w_bits, two_power;
};
extern const uint16_t kPrimes[1024];
const BIGNUM* bn_small_factors();
int bn_odd_number_is_obviously_composite(const BIGNUM* bn);
int bn_miller_rabin_init(BN_MR_STATE* state, const BN_MONT_CTX* mont, BN_CTX* ctx);
int bn_miller_rabin_iteration(const BN_MR_STATE* state, int* out_is_possibly_prime, const BIGNUM* b,
                              const BN_MONT_CTX* mont, BN_CTX* ctx);
int BN_prime_checks_for_size(int bits);

// Montgomery arithmetic.
void bn_mont_ctx_init(BN_MONT_CTX* mont);
void bn_mont_ctx_cleanup(BN_MONT_CTX* mont);
// Needs N and n0 already set, N at its minimal width and RR zero.
int bn_mont_ctx_set_RR_consttime(BN_MONT_CTX* mont, BN_CTX* ctx);
// Gives -1/n mod 2^64, so n must be odd.
BN_ULONG bn_mont_n0(const BIGNUM* n);
uint64_t bn_neg_inv_mod_r_u64(uint64_t n);
int bn_one_to_montgomery(BIGNUM* r, const BN_MONT_CTX* mont, BN_CTX* ctx);
// True for a non-negative number that fits in the words of the modulus, which is a weaker
// condition than being below the modulus.
int bn_less_than_montgomery_R(const BIGNUM* a, const BN_MONT_CTX* mont);
// Uses a as working space and destroys it. num_r must be the width of the modulus and num_a
// exactly twice that.
int bn_from_montgomery_in_place(BN_ULONG* r, std::size_t num_r, BN_ULONG* a, std::size_t num_a,
                                const BN_MONT_CTX* mont);
void bn_to_montgomery_small(BN_ULONG* r, const BN_ULONG* a, std::size_t num,
                            const BN_MONT_CTX* mont);
// Leaves a intact and accepts fewer than 2*num_r words, but num_r may not exceed 9.
void bn_from_montgomery_small(BN_ULONG* r, std::size_t num_r, const BN_ULONG* a, std::size_t num_a,
                              const BN_MONT_CTX* mont);
void bn_mod_mul_montgomery_small(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t num,
                                 const BN_MONT_CTX* mont);
// num must lie between 2 and BN_MONTGOMERY_MAX_WORDS; callers with a one-word modulus need another
// path.
int bn_mul_mont(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                const BN_ULONG* n0, std::size_t num);
// The routine bn_mul_mont chose on its last call in this thread; for tests.
enum class bn_mul_mont_path { nohw, mul4x, mulx4x, sqr8x };
bn_mul_mont_path bn_mul_mont_last_path();

// Exponentiation.
void bn_mod_exp_mont_small(BN_ULONG* r, const BN_ULONG* a, std::size_t num, const BN_ULONG* p,
                           std::size_t num_p, const BN_MONT_CTX* mont);
void bn_mod_inverse0_prime_mont_small(BN_ULONG* r, const BN_ULONG* a, std::size_t num,
                                      const BN_MONT_CTX* mont);
void bn_scatter5(const BN_ULONG* in, std::size_t num, BN_ULONG* table, std::size_t k);
void bn_gather5(BN_ULONG* out, std::size_t num, const BN_ULONG* table, std::size_t k);

}  // namespace qelvo_lc

// Arbitrary-precision integers: sign and magnitude over 64-bit words, a pool of temporaries,
// Montgomery arithmetic, modular exponentiation, number theory and primes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

using BN_ULONG = uint64_t;
// Magnitudes are stored least significant word first, so bit n sits in word n / 64 at position n %
// 64: bit 70 is bit 6 of d[1]. This must stay equal to the width of BN_ULONG.
inline constexpr int BN_BITS2 = 64;
// At this cap a number has 8388607 * 64 = 536870848 bits. Even four times that, 2147483392, still
// fits a 32-bit int, so bit counts and small multiples of them can be held in int without
// overflow.
inline constexpr int BN_MAX_WORDS = 8388607;  // 2^23 - 1
// The two flags are separate bits, so a BIGNUM can carry neither, one or both (1 | 2 = 3). Test
// them with a mask, not with equality.
inline constexpr int BN_FLAG_HEAP = 1;
inline constexpr int BN_FLAG_STATIC_WORDS = 2;
// 1024 words are 65536 bits, or 8 KiB for one number.
inline constexpr int BN_MONTGOMERY_MAX_WORDS = 1024;

// Reasons of the big-number library.
namespace bn_reason {
// The codes have gaps: 101, 111 and 113 have no name here, so a table indexed by code must allow
// for them.
inline constexpr int arg2_lt_arg3 = 100;
inline constexpr int bignum_too_long = 102;
inline constexpr int bits_too_small = 103;
// Montgomery reduction needs the inverse of the modulus modulo 2^64, and an even number has none.
inline constexpr int called_with_even_modulus = 104;
inline constexpr int div_by_zero = 105;
inline constexpr int expand_on_static_bignum_data = 106;
inline constexpr int input_not_reduced = 107;
inline constexpr int invalid_range = 108;
inline constexpr int negative_number = 109;
inline constexpr int not_a_square = 110;
inline constexpr int no_inverse = 112;
inline constexpr int p_is_not_prime = 114;
inline constexpr int too_many_iterations = 115;
inline constexpr int too_many_temporary_variables = 116;
inline constexpr int bad_encoding = 117;
inline constexpr int encode_error = 118;
inline constexpr int invalid_input = 119;
}  // namespace bn_reason

// The value is the sum of d[i] * 2^(64 * i) for i below width, negated when neg is set. With d =
// {5, 1}, width 2 and neg 0 it is 2^64 + 5.
struct BIGNUM {
    // Plain struct assignment copies this pointer and not the words, so two objects would then
    // share one array. Use BN_copy or BN_dup to get separate storage.
    BN_ULONG* d;
    int width;
    // Capacity of d in words, while width counts the words in use; width must not exceed dmax, or
    // a loop up to width leaves the array.
    int dmax;
    // Because the sign is kept apart from the magnitude, negation leaves the words alone, but the
    // format also has room for a zero with neg set.
    int neg;
    int flags;
};

// Growable array of saved positions, with depth at most capacity. Nested BN_CTX_start calls push
// onto it and BN_CTX_end pops, so the innermost frame is released first.
struct BN_STACK {
    std::size_t* saved;
    std::size_t depth;
    std::size_t capacity;
};

struct OPENSSL_STACK;
// Temporaries are handed out in order and given back a frame at a time. If a frame starts with
// used at 3, two BN_CTX_get calls raise it to 5 and BN_CTX_end puts it back to 3, leaving the two
// numbers in the pool for reuse.
struct BN_CTX {
    OPENSSL_STACK* pool;
    BN_STACK stack;
    std::size_t used;
    bool error;
    bool error_pending;
};

// Holds the modulus N and RR = R^2 mod N, where R is a power of 2^64 above N. Multiplying by RR
// and reducing by R brings a value into Montgomery form without a division. In small numbers, N =
// 11 and R = 16 give RR = 256 mod 11 = 3, and 5 becomes 5 * 3 / 16 mod 11 = 3, which equals 5 * 16
// mod 11.
struct BN_MONT_CTX {
    BIGNUM RR;
    BIGNUM N;
    // The low word is -1/N modulo 2^64, which lets reduction clear one word at a time. For N = 3
    // it is 0x5555555555555555, since three times that is 2^64 - 1.
    BN_ULONG n0[2];
};

struct BN_GENCB {
    uint8_t type;
    void* arg;
    // The object itself is the third argument, so a callback can reach its own data through
    // BN_GENCB_get_arg and needs no global.
    int (*callback)(int event, int n, BN_GENCB* cb);
};

// Lifecycle.
BIGNUM* BN_new();
// Meant for a BIGNUM inside the caller's own storage, such as RR and N in BN_MONT_CTX, whose
// fields hold no valid value until they are set up.
void BN_init(BIGNUM* bn);
void BN_free(BIGNUM* bn);
void BN_clear_free(BIGNUM* bn);
BIGNUM* BN_dup(const BIGNUM* a);
BIGNUM* BN_copy(BIGNUM* dst, const BIGNUM* src);
const BIGNUM* BN_value_one();

// Values, sizes, predicates and bits.
void BN_zero(BIGNUM* bn);
int BN_one(BIGNUM* bn);
int BN_set_word(BIGNUM* bn, BN_ULONG w);
unsigned BN_num_bits_word(BN_ULONG w);
unsigned BN_num_bits(const BIGNUM* bn);
unsigned BN_num_bytes(const BIGNUM* bn);
int BN_is_negative(const BIGNUM* bn);
void BN_set_negative(BIGNUM* bn, int sign);
int BN_is_zero(const BIGNUM* bn);
// Compares the magnitude and ignores the sign, so -5 matches 5 here but not in BN_is_word.
int BN_abs_is_word(const BIGNUM* bn, BN_ULONG w);
int BN_is_one(const BIGNUM* bn);
int BN_is_word(const BIGNUM* bn, BN_ULONG w);
int BN_is_odd(const BIGNUM* bn);
int BN_is_pow2(const BIGNUM* bn);
int BN_set_bit(BIGNUM* bn, int n);
int BN_is_bit_set(const BIGNUM* bn, int n);
int BN_mask_bits(BIGNUM* bn, int n);
int BN_count_low_zero_bits(const BIGNUM* bn);

// Pool of temporaries.
BN_CTX* BN_CTX_new();
void BN_CTX_free(BN_CTX* ctx);
// Returns nothing, so a failure to open the frame can reach the caller only through a later call
// that returns a value, such as BN_CTX_get.
void BN_CTX_start(BN_CTX* ctx);
BIGNUM* BN_CTX_get(BN_CTX* ctx);
// Pairs with one BN_CTX_start. Pointers obtained from BN_CTX_get inside the frame must not be used
// afterwards, because the next frame may hand out the same numbers.
void BN_CTX_end(BN_CTX* ctx);

// Bytes, text and DER.
BIGNUM* BN_bin2bn(const uint8_t* in, std::size_t len, BIGNUM* ret);
// Takes no buffer length, so out must have room for BN_num_bytes(bn) bytes: 0x0102 writes 01 02.
std::size_t BN_bn2bin(const BIGNUM* bn, uint8_t* out);
// Pads with zeros on the left to exactly len bytes, so 5 with len 4 becomes 00 00 00 05. A value
// that needs more than len bytes is a failure.
int BN_bn2bin_padded(uint8_t* out, std::size_t len, const BIGNUM* bn);
int BN_bn2cbb_padded(CBB* cbb, std::size_t len, const BIGNUM* bn);
int BN_hex2bn(BIGNUM** outp, const char* in);
int BN_dec2bn(BIGNUM** outp, const char* in);
int BN_asc2bn(BIGNUM** outp, const char* in);
int BN_parse_asn1_unsigned(CBS* cbs, BIGNUM* ret);
int BN_marshal_asn1(CBB* cbb, const BIGNUM* bn);

// Linear operations.
int BN_ucmp(const BIGNUM* a, const BIGNUM* b);
int BN_cmp(const BIGNUM* a, const BIGNUM* b);
int BN_cmp_word(const BIGNUM* a, BN_ULONG w);
int BN_equal_consttime(const BIGNUM* a, const BIGNUM* b);
int BN_add(BIGNUM* r, const BIGNUM* a, const BIGNUM* b);
int BN_sub(BIGNUM* r, const BIGNUM* a, const BIGNUM* b);
int BN_uadd(BIGNUM* r, const BIGNUM* a, const BIGNUM* b);
// Works on magnitudes and needs |a| >= |b|, as the unsigned result cannot go below zero.
int BN_usub(BIGNUM* r, const BIGNUM* a, const BIGNUM* b);
int BN_add_word(BIGNUM* a, BN_ULONG w);
int BN_sub_word(BIGNUM* a, BN_ULONG w);
int BN_lshift(BIGNUM* r, const BIGNUM* a, int n);
int BN_lshift1(BIGNUM* r, const BIGNUM* a);
int BN_rshift(BIGNUM* r, const BIGNUM* a, int n);
int BN_rshift1(BIGNUM* r, const BIGNUM* a);

// Products.
int BN_mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx);
int BN_sqr(BIGNUM* r, const BIGNUM* a, BN_CTX* ctx);
int BN_mul_word(BIGNUM* a, BN_ULONG w);

// Division and modular arithmetic.
int BN_div(BIGNUM* quotient, BIGNUM* remainder, const BIGNUM* numerator, const BIGNUM* divisor,
           BN_CTX* ctx);
// The remainder is never negative, unlike that of BN_div, which follows the numerator's sign: -7
// by 5 gives -2 there and 3 here.
int BN_nnmod(BIGNUM* r, const BIGNUM* a, const BIGNUM* m, BN_CTX* ctx);
int BN_mod_mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx);
int BN_mod_sqr(BIGNUM* r, const BIGNUM* a, const BIGNUM* m, BN_CTX* ctx);

// Number theory.
int BN_gcd(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx);
// The flag lets a caller tell an input that has no inverse from other failures, such as running
// out of memory.
int BN_mod_inverse_odd(BIGNUM* out, int* out_no_inverse, const BIGNUM* a, const BIGNUM* n,
                       BN_CTX* ctx);
BIGNUM* BN_mod_inverse(BIGNUM* out, const BIGNUM* a, const BIGNUM* n, BN_CTX* ctx);
int BN_mod_inverse_blinded(BIGNUM* out, int* out_no_inverse, const BIGNUM* a,
                           const BN_MONT_CTX* mont, BN_CTX* ctx);
BIGNUM* BN_mod_sqrt(BIGNUM* in, const BIGNUM* a, const BIGNUM* p, BN_CTX* ctx);

// Random numbers.
int BN_rand(BIGNUM* rnd, int bits, int top, int bottom);
int BN_pseudo_rand(BIGNUM* rnd, int bits, int top, int bottom);
int BN_rand_range_ex(BIGNUM* r, BN_ULONG min_inclusive, const BIGNUM* max_exclusive);

// Primes.
BN_GENCB* BN_GENCB_new();
void BN_GENCB_free(BN_GENCB* cb);
void BN_GENCB_set(BN_GENCB* cb, int (*callback)(int event, int n, BN_GENCB* cb), void* arg);
void* BN_GENCB_get_arg(const BN_GENCB* cb);
int BN_GENCB_call(BN_GENCB* cb, int event, int n);
// The verdict comes back through the pointer and the return value reports success or failure, so a
// caller must check the return value before reading the verdict.
int BN_primality_test(int* out_is_probably_prime, const BIGNUM* w, int checks, BN_CTX* ctx,
                      int do_trial_division, BN_GENCB* cb);
int BN_is_prime_fasttest_ex(const BIGNUM* candidate, int checks, BN_CTX* ctx, int do_trial_division,
                            BN_GENCB* cb);
int BN_enhanced_miller_rabin_primality_test(int* out_result, const BIGNUM* w, int checks,
                                            BN_CTX* ctx, BN_GENCB* cb);
int BN_generate_prime_ex(BIGNUM* ret, int bits, int safe, const BIGNUM* add, const BIGNUM* rem,
                         BN_GENCB* cb);

// Montgomery arithmetic.
BN_MONT_CTX* BN_MONT_CTX_new();
void BN_MONT_CTX_free(BN_MONT_CTX* mont);
BN_MONT_CTX* BN_MONT_CTX_copy(BN_MONT_CTX* to, const BN_MONT_CTX* from);
int BN_MONT_CTX_set(BN_MONT_CTX* mont, const BIGNUM* mod, BN_CTX* ctx);
BN_MONT_CTX* BN_MONT_CTX_new_for_modulus(const BIGNUM* mod, BN_CTX* ctx);
BN_MONT_CTX* BN_MONT_CTX_new_consttime(const BIGNUM* mod, BN_CTX* ctx);
int BN_MONT_CTX_set_locked(BN_MONT_CTX** pmont, CRYPTO_MUTEX* lock, const BIGNUM* mod, BN_CTX* ctx);
int BN_to_montgomery(BIGNUM* r, const BIGNUM* a, const BN_MONT_CTX* mont, BN_CTX* ctx);
int BN_from_montgomery(BIGNUM* r, const BIGNUM* a, const BN_MONT_CTX* mont, BN_CTX* ctx);
// Computes a * b / R mod N. Two inputs in Montgomery form, aR and bR, give abR, still in that
// form; if just one input is in that form, the result is the plain product.
int BN_mod_mul_montgomery(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BN_MONT_CTX* mont,
                          BN_CTX* ctx);

// Modular exponentiation.
int BN_mod_exp_mont(BIGNUM* rr, const BIGNUM* a, const BIGNUM* p, const BIGNUM* m, BN_CTX* ctx,
                    const BN_MONT_CTX* mont);
// Computes a1^p1 * a2^p2 mod m in one call, so the caller needs no separate final multiplication.
int BN_mod_exp2_mont(BIGNUM* rr, const BIGNUM* a1, const BIGNUM* p1, const BIGNUM* a2,
                     const BIGNUM* p2, const BIGNUM* m, BN_CTX* ctx, const BN_MONT_CTX* mont);
int BN_mod_exp_mont_consttime(BIGNUM* rr, const BIGNUM* a, const BIGNUM* p, const BIGNUM* m,
                              BN_CTX* ctx, const BN_MONT_CTX* mont);
int BN_mod_exp_mont_consttime_x2(BIGNUM* rr1, const BIGNUM* a1, const BIGNUM* p1, const BIGNUM* m1,
                                 const BN_MONT_CTX* in_mont1, BIGNUM* rr2, const BIGNUM* a2,
                                 const BIGNUM* p2, const BIGNUM* m2, const BN_MONT_CTX* in_mont2,
                                 BN_CTX* ctx);

}  // namespace qelvo_lc

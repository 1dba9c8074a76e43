/*
 * Montgomery arithmetic: products are divided by R = 2^(64*width) modulo an odd N, which replaces
 * long division by word multiplications. A context must first get N and n0, then RR = R^2 mod N,
 * by division for public moduli or by doublings and squarings for secret ones. After that,
 * BN_to_montgomery multiplies by RR and BN_from_montgomery divides by R. BN_mod_mul_montgomery
 * goes to the word-level bn_mul_mont when both widths match N, and otherwise reduces a full
 * product. The _small functions do the same on plain word arrays.
 */
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/cpu.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/bn/montgomery";

// Kept per thread and set just before the chosen routine runs, so calls in other threads do not
// disturb a test. It reads nohw until the first call.
thread_local bn_mul_mont_path g_last_path = bn_mul_mont_path::nohw;

// Checks the modulus and fills N and n0 only. RR stays as it was, so the caller has to compute it
// before using the context for conversions.
int bn_mont_ctx_set_N_and_n0(BN_MONT_CTX* mont, const BIGNUM* mod) {
    // The size of a modulus is public even when its value is secret (an RSA prime has half the
    // key's bits).
    const unsigned bits = bn_num_bits_declassified(mod);
    // This has to come before the parity test, which reads word 0: a zero number may have no
    // words.
    if (bits == 0) {
        QELVO_LC_BN_ERROR(bn_reason::div_by_zero, kFile);
        return 0;
    }
    // Every Montgomery modulus is odd: that this one is tells nothing.
    if (!constant_time_declassify(mod->d[0] & 1)) {
        QELVO_LC_BN_ERROR(bn_reason::called_with_even_modulus, kFile);
        return 0;
    }
    if (BN_is_negative(mod)) {
        QELVO_LC_BN_ERROR(bn_reason::negative_number, kFile);
        return 0;
    }
    // The word routines keep their temporaries in stack arrays sized by BN_MONTGOMERY_MAX_WORDS,
    // so a longer modulus must not get into a context.
    if (bits > static_cast<unsigned>(BN_MONTGOMERY_MAX_WORDS * BN_BITS2)) {
        QELVO_LC_BN_ERROR(bn_reason::bignum_too_long, kFile);
        return 0;
    }
    if (!BN_copy(&mont->N, mod)) {
        QELVO_LC_BN_ERROR(err_reason::internal_error, kFile);
        return 0;
    }
    // The minimal width, from the public bit length.
    mont->N.width = static_cast<int>((bits + BN_BITS2 - 1) / BN_BITS2);
    mont->n0[0] = bn_mont_n0(&mont->N);
    // The routines in use here read only n0[0]; the second word is zeroed so that it has a defined
    // value when a context is copied.
    mont->n0[1] = 0;
    return 1;
}

// The final step shared by every word-level routine: t (num words plus a carry word) minus N,
// kept or dropped by the borrow's mask, then the temporary wiped.
void mont_finish(BN_ULONG* r, BN_ULONG* t, const BN_ULONG* np, std::size_t num) {
    BN_ULONG tmp[BN_MONTGOMERY_MAX_WORDS];
    // A single subtraction is enough because t, with its carry word, is below 2N. That holds when
    // a*b < N*R, which is given if both factors are below N.
    bn_reduce_once(tmp, t, t[num], np, num);
    std::memcpy(r, tmp, num * sizeof(BN_ULONG));
    OPENSSL_cleanse(tmp, num * sizeof(BN_ULONG));
}

// Word-serial interleaved multiplication: t = (t + a*b[i] + m*N) / 2^64 for each word of b.
int bn_mul_mont_nohw(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                     const BN_ULONG* n0, std::size_t num) {
    BN_ULONG t[BN_MONTGOMERY_MAX_WORDS + 2];
    std::memset(t, 0, (num + 2) * sizeof(BN_ULONG));
    for (std::size_t i = 0; i < num; i++) {
        // Adds a*b[i] to t. The product is one word longer than a, and its top word goes into
        // t[num], with any overflow in t[num + 1].
        BN_ULONG c = bn_mul_add_words(t, ap, num, bp[i]);
        t[num] = addcarry(t[num], c, 0, &c);
        t[num + 1] = c;
        // Since n0 = -1/N mod 2^64, adding m*N makes the lowest word zero, so dropping that word
        // is an exact division. With 4-bit words, N = 7 has n0 = 9; for t[0] = 5, m = 45 mod 16 =
        // 13 and 5 + 13*7 = 96 = 6*16.
        const BN_ULONG m = t[0] * n0[0];
        c = bn_mul_add_words(t, np, num, m);
        t[num] = addcarry(t[num], c, 0, &c);
        t[num + 1] += c;
        // t[0] is now zero: move everything down one word.
        std::memmove(t, t + 1, (num + 1) * sizeof(BN_ULONG));
        t[num + 1] = 0;
    }
    // rp is written only here, after the last read of ap and bp, so it may be the same array as
    // either of them.
    mont_finish(rp, t, np, num);
    OPENSSL_cleanse(t, (num + 2) * sizeof(BN_ULONG));
    return 1;
}

// The same recurrence four words of a at a time.
int bn_mul4x_mont(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                  const BN_ULONG* n0, std::size_t num) {
    BN_ULONG t[BN_MONTGOMERY_MAX_WORDS + 2];
    std::memset(t, 0, (num + 2) * sizeof(BN_ULONG));
    for (std::size_t i = 0; i < num; i++) {
        const BN_ULONG bi = bp[i];
        BN_ULONG c = 0;
        // The step of four needs num to be a multiple of 4, or the last group would run past the
        // arrays. bn_mul_mont makes sure of that.
        for (std::size_t j = 0; j < num; j += 4) {
            // This cannot overflow 128 bits: (2^64 - 1)^2 + 2*(2^64 - 1) is exactly 2^128 - 1.
            BN_ULLONG p0 = static_cast<BN_ULLONG>(ap[j]) * bi + t[j] + c;
            BN_ULLONG p1 =
                static_cast<BN_ULLONG>(ap[j + 1]) * bi + t[j + 1] + static_cast<BN_ULONG>(p0 >> 64);
            BN_ULLONG p2 =
                static_cast<BN_ULLONG>(ap[j + 2]) * bi + t[j + 2] + static_cast<BN_ULONG>(p1 >> 64);
            BN_ULLONG p3 =
                static_cast<BN_ULLONG>(ap[j + 3]) * bi + t[j + 3] + static_cast<BN_ULONG>(p2 >> 64);
            t[j] = static_cast<BN_ULONG>(p0);
            t[j + 1] = static_cast<BN_ULONG>(p1);
            t[j + 2] = static_cast<BN_ULONG>(p2);
            t[j + 3] = static_cast<BN_ULONG>(p3);
            c = static_cast<BN_ULONG>(p3 >> 64);
        }
        t[num] = addcarry(t[num], c, 0, &c);
        t[num + 1] = c;
        const BN_ULONG m = t[0] * n0[0];
        c = 0;
        for (std::size_t j = 0; j < num; j += 4) {
            BN_ULLONG p0 = static_cast<BN_ULLONG>(np[j]) * m + t[j] + c;
            BN_ULLONG p1 =
                static_cast<BN_ULLONG>(np[j + 1]) * m + t[j + 1] + static_cast<BN_ULONG>(p0 >> 64);
            BN_ULLONG p2 =
                static_cast<BN_ULLONG>(np[j + 2]) * m + t[j + 2] + static_cast<BN_ULONG>(p1 >> 64);
            BN_ULLONG p3 =
                static_cast<BN_ULLONG>(np[j + 3]) * m + t[j + 3] + static_cast<BN_ULONG>(p2 >> 64);
            // Results are stored one word lower than they were read, which does the division by
            // 2^64 in the same pass. For j = 0 the low word is zero by the choice of m and is
            // dropped. All four reads come before the stores, so no unread word is overwritten.
            if (j > 0) t[j - 1] = static_cast<BN_ULONG>(p0);
            t[j] = static_cast<BN_ULONG>(p1);
            t[j + 1] = static_cast<BN_ULONG>(p2);
            t[j + 2] = static_cast<BN_ULONG>(p3);
            c = static_cast<BN_ULONG>(p3 >> 64);
        }
        // The words moved down by one on the way: the lowest became zero.
        BN_ULONG c2;
        // Finishes the move at the top: the old carry word plus the carry of this pass becomes the
        // highest number word, and what overflows becomes the new carry word.
        t[num - 1] = addcarry(t[num], c, 0, &c2);
        t[num] = t[num + 1] + c2;
        t[num + 1] = 0;
    }
    mont_finish(rp, t, np, num);
    OPENSSL_cleanse(t, (num + 2) * sizeof(BN_ULONG));
    return 1;
}

// Squaring: the full double-width square, then a word-wise Montgomery reduction.
int bn_sqr8x_mont(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* np, const BN_ULONG* n0,
                  std::size_t num) {
    // The extra word holds the carry of the reduction, which mont_finish reads as t[num].
    BN_ULONG sq[2 * BN_MONTGOMERY_MAX_WORDS + 1];
    BN_ULONG scratch[2 * BN_MONTGOMERY_MAX_WORDS];
    bn_sqr_normal(sq, ap, num, scratch);
    BN_ULONG c = 0;
    for (std::size_t i = 0; i < num; i++) {
        // Clears word i by adding m*N at offset i. After num rounds the lower half is zero and the
        // result, before the final subtraction, stands in the upper half.
        const BN_ULONG m = sq[i] * n0[0];
        const BN_ULONG t = bn_mul_add_words(sq + i, np, num, m);
        BN_ULONG c1, c2;
        BN_ULONG v = addcarry(sq[i + num], t, 0, &c1);
        v = addcarry(v, c, 0, &c2);
        sq[i + num] = v;
        // The sum of two words and a carry of at most 1 stays below 2^65, so c1 and c2 are never
        // both 1 and c remains 0 or 1.
        c = c1 + c2;
    }
    sq[2 * num] = c;
    mont_finish(rp, sq + num, np, num);
    OPENSSL_cleanse(sq, (2 * num + 1) * sizeof(BN_ULONG));
    OPENSSL_cleanse(scratch, 2 * num * sizeof(BN_ULONG));
    return 1;
}

}  // namespace

bn_mul_mont_path bn_mul_mont_last_path() {
    return g_last_path;
}

// Writes a*b/R mod N, choosing the routine by pointers, length and CPU features, not by the
// numbers' values. Eight words with ap == bp go to the squaring and eight with different pointers
// to a four-way loop; twelve words take the four-way loop even for a square; four or nine take the
// plain loop. Each routine returns 1.
int bn_mul_mont(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                const BN_ULONG* n0, std::size_t num) {
    QELVO_LC_BN_CHECK(num >= 2 && num <= static_cast<std::size_t>(BN_MONTGOMERY_MAX_WORDS));
    const bool bmi2_adx = cap::has_bmi2() && cap::has_adx();
    if (ap == bp && num > 7 && num % 8 == 0) {
        g_last_path = bn_mul_mont_path::sqr8x;
        return bn_sqr8x_mont(rp, ap, np, n0, num);
    }
    if (num <= 7 || num % 4 != 0) {
        g_last_path = bn_mul_mont_path::nohw;
        return bn_mul_mont_nohw(rp, ap, bp, np, n0, num);
    }
    // Portable code has no flag-free multiply or second carry chain: the mulx form runs the
    // same four-way loop.
    g_last_path = bmi2_adx ? bn_mul_mont_path::mulx4x : bn_mul_mont_path::mul4x;
    return bn_mul4x_mont(rp, ap, bp, np, n0, num);
}

// Computes -1/n mod 2^64 in a fixed 64 rounds. After i rounds u*2^64 - v*n = 2^(64-i), which ends
// as u*2^64 - v*n = 1, so v is the answer. With 4-bit words and n = 7, (u, v) goes (1, 0), (4, 8),
// (2, 4), (1, 2), (4, 9), and 4*16 - 9*7 = 1.
uint64_t bn_neg_inv_mod_r_u64(uint64_t n) {
    QELVO_LC_BN_SECRET_CHECK(n % 2 == 1);
    const uint64_t alpha = uint64_t{1} << 63;
    const uint64_t beta = n;
    uint64_t u = 1;
    uint64_t v = 0;
    for (std::size_t i = 0; i < 64; ++i) {
        const uint64_t u_is_odd = 0u - (u & 1);
        const uint64_t beta_if_u_is_odd = beta & u_is_odd;
        // Computes (u + beta) / 2 without the sum overflowing: half of the XOR plus the AND. When
        // u is odd the sum is even, as beta is odd, so nothing is lost.
        u = ((u ^ beta_if_u_is_odd) >> 1) + (u & beta_if_u_is_odd);
        const uint64_t alpha_if_u_is_odd = alpha & u_is_odd;
        // Adding beta/2 to u is balanced by adding alpha to v, since alpha*beta then appears on
        // both sides and cancels.
        v = (v >> 1) + alpha_if_u_is_odd;
    }
    QELVO_LC_BN_SECRET_CHECK(
        static_cast<BN_ULLONG>(u) * 2 * alpha - static_cast<BN_ULLONG>(v) * beta == 1);
    return v;
}

BN_ULONG bn_mont_n0(const BIGNUM* n) {
    QELVO_LC_BN_SECRET_CHECK(!BN_is_zero(n) && !BN_is_negative(n) && BN_is_odd(n));
    // The lowest word is enough, because an inverse mod 2^64 depends only on N mod 2^64.
    return bn_neg_inv_mod_r_u64(n->d[0]);
}

// Leaves both numbers valid and empty, so bn_mont_ctx_cleanup may run even if no modulus is ever
// set.
void bn_mont_ctx_init(BN_MONT_CTX* mont) {
    std::memset(mont, 0, sizeof(BN_MONT_CTX));
    BN_init(&mont->RR);
    BN_init(&mont->N);
}

// Releases the two numbers but not the struct itself; BN_MONT_CTX_free does that for contexts from
// BN_MONT_CTX_new.
void bn_mont_ctx_cleanup(BN_MONT_CTX* mont) {
    BN_free(&mont->RR);
    BN_free(&mont->N);
}

BN_MONT_CTX* BN_MONT_CTX_new() {
    auto* ret = static_cast<BN_MONT_CTX*>(OPENSSL_malloc(sizeof(BN_MONT_CTX)));
    if (ret == nullptr) return nullptr;
    bn_mont_ctx_init(ret);
    return ret;
}

void BN_MONT_CTX_free(BN_MONT_CTX* mont) {
    // Accepting null lets the constructors below call this on failure without first asking which
    // step failed.
    if (mont == nullptr) return;
    bn_mont_ctx_cleanup(mont);
    OPENSSL_free(mont);
}

BN_MONT_CTX* BN_MONT_CTX_copy(BN_MONT_CTX* to, const BN_MONT_CTX* from) {
    if (to == from) return to;
    // If the second copy fails, to may be left with a new RR beside its old N and must not be used
    // for arithmetic.
    if (!BN_copy(&to->RR, &from->RR) || !BN_copy(&to->N, &from->N)) return nullptr;
    to->n0[0] = from->n0[0];
    to->n0[1] = from->n0[1];
    return to;
}

// ctx may be null, in which case a temporary one is made for the division. N and n0 are set first
// because R depends on the width of N.
int BN_MONT_CTX_set(BN_MONT_CTX* mont, const BIGNUM* mod, BN_CTX* ctx) {
    if (!bn_mont_ctx_set_N_and_n0(mont, mod)) return 0;
    BN_CTX* new_ctx = nullptr;
    if (ctx == nullptr) {
        new_ctx = BN_CTX_new();
        if (new_ctx == nullptr) return 0;
        ctx = new_ctx;
    }
    // R^2 mod N by division: public moduli only.
    const int lgBigR = mont->N.width * BN_BITS2;
    BN_zero(&mont->RR);
    // For the one-word N = 7, R = 2^64 = 2 mod 7 and RR = 2^128 = 4 mod 7. The result is widened
    // to N's width so that multiplying by it can take the direct bn_mul_mont path.
    const int ok = BN_set_bit(&mont->RR, lgBigR * 2) &&
                   BN_div(nullptr, &mont->RR, &mont->RR, &mont->N, ctx) &&
                   bn_resize_words(&mont->RR, static_cast<std::size_t>(mont->N.width));
    BN_CTX_free(new_ctx);
    return ok;
}

BN_MONT_CTX* BN_MONT_CTX_new_for_modulus(const BIGNUM* mod, BN_CTX* ctx) {
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    if (mont == nullptr || !BN_MONT_CTX_set(mont, mod, ctx)) {
        BN_MONT_CTX_free(mont);
        return nullptr;
    }
    return mont;
}

// For a secret modulus: gives the same RR value as BN_MONT_CTX_new_for_modulus, but without
// BN_div. The new context starts with RR zero, as bn_mont_ctx_set_RR_consttime requires.
BN_MONT_CTX* BN_MONT_CTX_new_consttime(const BIGNUM* mod, BN_CTX* ctx) {
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    if (mont == nullptr || !bn_mont_ctx_set_N_and_n0(mont, mod) ||
        !bn_mont_ctx_set_RR_consttime(mont, ctx)) {
        BN_MONT_CTX_free(mont);
        return nullptr;
    }
    return mont;
}

int BN_MONT_CTX_set_locked(BN_MONT_CTX** pmont, CRYPTO_MUTEX* lock, const BIGNUM* mod,
                           BN_CTX* ctx) {
    CRYPTO_MUTEX_lock_read(lock);
    BN_MONT_CTX* ctx_ro = *pmont;
    CRYPTO_MUTEX_unlock_read(lock);
    // Once set, the pointer is not replaced here, so later calls need only the read lock. Their
    // mod is ignored, so one slot must always be used with the same modulus.
    if (ctx_ro) return 1;
    CRYPTO_MUTEX_lock_write(lock);
    // The second test is needed because another thread may have filled the slot between the two
    // locks; without it that context would be overwritten and leaked. On failure the slot stays
    // null and a later call can try again.
    if (*pmont == nullptr) *pmont = BN_MONT_CTX_new_for_modulus(mod, ctx);
    const int ok = *pmont != nullptr;
    CRYPTO_MUTEX_unlock_write(lock);
    return ok;
}

int bn_mont_ctx_set_RR_consttime(BN_MONT_CTX* mont, BN_CTX* ctx) {
    QELVO_LC_BN_SECRET_CHECK(!BN_is_zero(&mont->N) && !BN_is_negative(&mont->N) &&
                             BN_is_odd(&mont->N));
    const int n_bits = static_cast<int>(bn_num_bits_declassified(&mont->N));
    QELVO_LC_BN_CHECK((n_bits + BN_BITS2 - 1) / BN_BITS2 == mont->N.width);
    QELVO_LC_BN_SECRET_CHECK(BN_is_zero(&mont->RR));
    // The only odd one-bit modulus is 1, and everything is 0 mod 1. The strict bound 2^(n_bits-1)
    // < N used below would not hold for it.
    if (n_bits == 1) {
        BN_zero(&mont->RR);
        return bn_resize_words(&mont->RR, static_cast<std::size_t>(mont->N.width));
    }
    // 2^(n_bits-1) < N; doubling it up to R*2^w, then six squarings give R*2^(64w) = R^2.
    const int lgBigR = mont->N.width * BN_BITS2;
    const int threshold = mont->N.width;
    if (!BN_set_bit(&mont->RR, n_bits - 1) ||
        !bn_mod_lshift_consttime(&mont->RR, &mont->RR, threshold + (lgBigR - (n_bits - 1)),
                                 &mont->N, ctx))
        return 0;
    // A Montgomery square turns R*2^k into R*2^(2k). For a width of 4 the exponent goes 4, 8, 16,
    // 32, 64, 128, 256, and 256 bits is exactly R.
    for (int i = 0; i < 6; i++)
        if (!BN_mod_mul_montgomery(&mont->RR, &mont->RR, &mont->RR, mont, ctx)) return 0;
    return bn_resize_words(&mont->RR, static_cast<std::size_t>(mont->N.width));
}

// Reduces a double-width value to a/R mod N, clearing one low word per round, and uses a as
// scratch. A caller that still needs the value must pass a copy, and one that handles secrets has
// to wipe a itself.
int bn_from_montgomery_in_place(BN_ULONG* r, std::size_t num_r, BN_ULONG* a, std::size_t num_a,
                                const BN_MONT_CTX* mont) {
    const BN_ULONG* n = mont->N.d;
    const std::size_t num_n = static_cast<std::size_t>(mont->N.width);
    if (num_r != num_n || num_a != 2 * num_n) {
        QELVO_LC_BN_ERROR(err_reason::should_not_have_been_called, kFile);
        return 0;
    }
    const BN_ULONG n0 = mont->n0[0];
    BN_ULONG carry = 0;
    for (std::size_t i = 0; i < num_n; i++) {
        const BN_ULONG v0 = bn_mul_add_words(a + i, n, num_n, a[i] * n0);
        const BN_ULONG v = v0 + carry + a[i + num_n];
        // Works out the carry without branching. v below a[i + num_n] means the sum wrapped. If
        // they are equal, the amount added was 0 or 2^64, and only an incoming carry of 1 makes it
        // 2^64, so the old carry is kept.
        carry |= (v != a[i + num_n]);
        carry &= (v <= a[i + num_n]);
        a[i + num_n] = v;
    }
    a += num_n;
    bn_reduce_once(r, a, carry, n, num_n);
    return 1;
}

namespace {
// r is widened and used up as scratch, so callers hand in a temporary and never their own input.
int BN_from_montgomery_word(BIGNUM* ret, BIGNUM* r, const BN_MONT_CTX* mont) {
    if (r->neg) {
        QELVO_LC_BN_ERROR(bn_reason::negative_number, kFile);
        return 0;
    }
    const BIGNUM* n = &mont->N;
    if (n->width == 0) {
        ret->width = 0;
        ret->neg = 0;
        return 1;
    }
    const std::size_t max = 2 * static_cast<std::size_t>(n->width);
    if (!bn_resize_words(r, max) || !bn_wexpand(ret, static_cast<std::size_t>(n->width))) return 0;
    ret->width = n->width;
    ret->neg = 0;
    return bn_from_montgomery_in_place(ret->d, static_cast<std::size_t>(ret->width), r->d,
                                       static_cast<std::size_t>(r->width), mont);
}
}  // namespace

int BN_from_montgomery(BIGNUM* r, const BIGNUM* a, const BN_MONT_CTX* mont, BN_CTX* ctx) {
    int ok = 0;
    BN_CTX_start(ctx);
    BIGNUM* t = BN_CTX_get(ctx);
    // The reduction destroys its input, hence the copy, which also allows r and a to be the same
    // number.
    if (t != nullptr && BN_copy(t, a)) ok = BN_from_montgomery_word(r, t, mont);
    BN_CTX_end(ctx);
    return ok;
}

// Gives R mod N, the Montgomery form of 1. When the top bit of N is set one subtraction does it;
// otherwise R^2 mod N is divided by R.
int bn_one_to_montgomery(BIGNUM* r, const BN_MONT_CTX* mont, BN_CTX* ctx) {
    const BIGNUM* n = &mont->N;
    if (n->width > 0 && bn_num_bits_declassified(n) == static_cast<unsigned>(n->width) * BN_BITS2) {
        // N > R/2, so R mod N is R - N: the two's complement of N, exact because N is odd.
        if (!bn_wexpand(r, static_cast<std::size_t>(n->width))) return 0;
        // Negation is ~N + 1, and since N is odd the + 1 never carries out of the lowest word, so
        // the other words only need inverting. With 4 bits, N = 13 gives 3, which is 16 mod 13.
        r->d[0] = 0 - n->d[0];
        for (int i = 1; i < n->width; i++) r->d[i] = ~n->d[i];
        r->width = n->width;
        r->neg = 0;
        return 1;
    }
    return BN_from_montgomery(r, &mont->RR, mont, ctx);
}

int bn_less_than_montgomery_R(const BIGNUM* bn, const BN_MONT_CTX* mont) {
    return !BN_is_negative(bn) && bn_fits_in_words(bn, static_cast<std::size_t>(mont->N.width));
}

// Multiplying by R^2 and dividing by R leaves a*R mod N. As RR is below N, it is enough that a is
// below R; it need not be reduced first.
int BN_to_montgomery(BIGNUM* r, const BIGNUM* a, const BN_MONT_CTX* mont, BN_CTX* ctx) {
    return BN_mod_mul_montgomery(r, a, &mont->RR, mont, ctx);
}

// Computes a*b/R mod N for non-negative inputs. If both are in Montgomery form so is the result;
// if only one is, the factors of R cancel and the result is the plain product.
int BN_mod_mul_montgomery(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BN_MONT_CTX* mont,
                          BN_CTX* ctx) {
    if (a->neg || b->neg) {
        QELVO_LC_BN_ERROR(bn_reason::negative_number, kFile);
        return 0;
    }
    const int num = mont->N.width;
    // The word routine reads exactly num words from each input, so both widths must match N.
    // One-word moduli and other widths go through the full product below.
    if (num >= 2 && a->width == num && b->width == num) {
        if (!bn_wexpand(r, static_cast<std::size_t>(num))) return 0;
        bn_mul_mont(r->d, a->d, b->d, mont->N.d, mont->n0, static_cast<std::size_t>(num));
        r->neg = 0;
        r->width = num;
        return 1;
    }
    int ok = 0;
    BN_CTX_start(ctx);
    BIGNUM* tmp = BN_CTX_get(ctx);
    if (tmp != nullptr &&
        (a == b ? bn_sqr_consttime(tmp, a, ctx) : bn_mul_consttime(tmp, a, b, ctx)) &&
        BN_from_montgomery_word(r, tmp, mont))
        ok = 1;
    BN_CTX_end(ctx);
    return ok;
}

void bn_to_montgomery_small(BN_ULONG* r, const BN_ULONG* a, std::size_t num,
                            const BN_MONT_CTX* mont) {
    bn_mod_mul_montgomery_small(r, a, mont->RR.d, num, mont);
}

void bn_from_montgomery_small(BN_ULONG* r, std::size_t num_r, const BN_ULONG* a, std::size_t num_a,
                              const BN_MONT_CTX* mont) {
    // The bound of 9 comes from the fixed size of tmp, and num_a may be at most the double width
    // that the reduction works on.
    QELVO_LC_BN_CHECK(num_r == static_cast<std::size_t>(mont->N.width) && num_r <= 9 &&
                      num_a <= 2 * num_r);
    // Zeroing first pads an input shorter than 2*num_r words.
    BN_ULONG tmp[2 * 9] = {0};
    std::memcpy(tmp, a, num_a * sizeof(BN_ULONG));
    // The lengths were checked above and match what the reduction demands, so a failure here would
    // be a programming error.
    if (!bn_from_montgomery_in_place(r, num_r, tmp, 2 * num_r, mont)) std::abort();
    OPENSSL_cleanse(tmp, 2 * num_r * sizeof(BN_ULONG));
}

void bn_mod_mul_montgomery_small(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t num,
                                 const BN_MONT_CTX* mont) {
    QELVO_LC_BN_CHECK(num == static_cast<std::size_t>(mont->N.width) && num <= 9);
    // bn_mul_mont takes two words or more, so a one-word modulus forms its full product in tmp and
    // reduces that.
    if (num >= 2) {
        if (!bn_mul_mont(r, a, b, mont->N.d, mont->n0, num)) std::abort();
        return;
    }
    BN_ULONG tmp[2 * 9];
    if (a == b) {
        bn_sqr_small(tmp, 2 * num, a, num);
    } else {
        bn_mul_small(tmp, 2 * num, a, num, b, num);
    }
    if (!bn_from_montgomery_in_place(r, num, tmp, 2 * num, mont)) std::abort();
    OPENSSL_cleanse(tmp, 2 * num * sizeof(BN_ULONG));
}

}  // namespace qelvo_lc

/*
 * Raises numbers to powers modulo an odd modulus, working in Montgomery form. BN_mod_exp_mont and,
 * for short word arrays, bn_mod_exp_mont_small slide a window over the exponent and use a table of
 * odd powers, so their timing follows the exponent's bits. BN_mod_exp_mont_consttime takes fixed
 * five-bit windows, multiplies for each later one and reads the whole table at each lookup. The
 * BIGNUM functions take and return ordinary values, while the two small ones take and return
 * Montgomery form.
 */
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/bn/exponentiation";

constexpr int TABLE_SIZE = 32;
constexpr int kWindowBits = 5;
constexpr std::size_t MOD_EXP_CTIME_ALIGN = 64;
// Holds the constant-time buffer for moduli up to 19 words (1216 bits).
constexpr std::size_t kStackAreaBytes = 5568;

// A wider window saves multiplications on long exponents but needs a table of 2^(width - 1) odd
// powers. A 17-bit exponent uses width 1, where the base alone is enough, and a 256-bit one uses
// width 5. Width 6 needs 32 entries, exactly the length of the array in BN_mod_exp_mont.
int BN_window_bits_for_exponent_size(std::size_t b) {
    if (b > 671) return 6;
    if (b > 239) return 5;
    if (b > 79) return 4;
    if (b > 23) return 3;
    return 1;
}

// The verdicts are public: every modulus here is odd and every base reduced, secret or not.
int check_mod_exp_inputs(const BIGNUM* a, const BIGNUM* m) {
    // Montgomery reduction divides by R, a power of two, which has an inverse only modulo an odd
    // number.
    if (!constant_time_declassify(BN_is_odd(m))) {
        QELVO_LC_BN_ERROR(bn_reason::called_with_even_modulus, kFile);
        return 0;
    }
    if (m->neg) {
        QELVO_LC_BN_ERROR(bn_reason::negative_number, kFile);
        return 0;
    }
    if (a->neg || constant_time_declassify(BN_ucmp(a, m)) >= 0) {
        QELVO_LC_BN_ERROR(bn_reason::input_not_reduced, kFile);
        return 0;
    }
    return 1;
}

// Copies entry idx of a plain table of 32 entries into b, reading every entry.
void copy_from_prebuf(BN_ULONG* b, std::size_t width, const BN_ULONG* table, int idx) {
    std::memset(b, 0, width * sizeof(BN_ULONG));
    for (int i = 0; i < TABLE_SIZE; i++) {
        // The mask is all ones when i equals idx and zero otherwise, so the memory touched does
        // not show which entry was wanted.
        const BN_ULONG mask =
            constant_time_eq_w(static_cast<crypto_word_t>(i), static_cast<crypto_word_t>(idx));
        for (std::size_t j = 0; j < width; j++)
            b[j] |= table[static_cast<std::size_t>(i) * width + j] & mask;
    }
}

// r = a * table[k] * R^-1 mod N, the entry gathered while multiplying.
void bn_mul_mont_gather5(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* table, const BN_ULONG* np,
                         const BN_ULONG* n0, std::size_t num, std::size_t k) {
    // The gathered entry reflects a window of the exponent, so this copy is wiped after use. num
    // must not exceed BN_MONTGOMERY_MAX_WORDS, which BN_mod_exp_mont_consttime checks before it
    // gets here.
    BN_ULONG tmp[BN_MONTGOMERY_MAX_WORDS];
    bn_gather5(tmp, num, table, k);
    bn_mul_mont(r, a, tmp, np, n0, num);
    OPENSSL_cleanse(tmp, num * sizeof(BN_ULONG));
}

// Five squarings of a, then a product with table entry k.
void bn_power5(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* table, const BN_ULONG* np,
               const BN_ULONG* n0, std::size_t num, std::size_t k) {
    QELVO_LC_BN_CHECK(num % 8 == 0);
    if (r != a) std::memcpy(r, a, num * sizeof(BN_ULONG));
    for (int i = 0; i < 5; i++) bn_mul_mont(r, r, r, np, n0, num);
    bn_mul_mont_gather5(r, r, table, np, n0, num, k);
}

}  // namespace

// Interleaves the entries so that word j of entry k sits at j * 32 + k: word 2 of entry 3 goes to
// index 67. bn_gather5 depends on the same layout.
void bn_scatter5(const BN_ULONG* in, std::size_t num, BN_ULONG* table, std::size_t k) {
    QELVO_LC_BN_CHECK(k < TABLE_SIZE);
    for (std::size_t j = 0; j < num; j++) table[j * TABLE_SIZE + k] = in[j];
}

void bn_gather5(BN_ULONG* out, std::size_t num, const BN_ULONG* table, std::size_t k) {
    // Every row holds one word of all 32 entries: read them all and keep entry k by mask.
    for (std::size_t j = 0; j < num; j++) {
        BN_ULONG acc = 0;
        for (std::size_t i = 0; i < TABLE_SIZE; i++)
            acc |= table[j * TABLE_SIZE + i] & constant_time_eq_w(i, k);
        out[j] = acc;
    }
}

// Both the branches and the table index follow the bits of p, so p must not be secret. rr is
// written only once the work on a and p is finished, so it may be either of them.
int BN_mod_exp_mont(BIGNUM* rr, const BIGNUM* a, const BIGNUM* p, const BIGNUM* m, BN_CTX* ctx,
                    const BN_MONT_CTX* mont) {
    if (!check_mod_exp_inputs(a, m)) return 0;
    const int bits = static_cast<int>(BN_num_bits(p));
    if (bits == 0) {
        // A zero exponent gives 1, except modulo 1, where the only residue is 0.
        if (BN_abs_is_word(m, 1)) {
            BN_zero(rr);
            return 1;
        }
        return BN_one(rr);
    }
    int ok = 0;
    BN_MONT_CTX* new_mont = nullptr;
    BIGNUM* val[TABLE_SIZE];
    BN_CTX_start(ctx);
    BIGNUM* r = BN_CTX_get(ctx);
    val[0] = BN_CTX_get(ctx);
    do {
        // A failed BN_CTX_get latches the context, so if r is null then val[0] is null too and one
        // test covers both.
        if (val[0] == nullptr) break;
        if (mont == nullptr) {
            new_mont = BN_MONT_CTX_new_consttime(m, ctx);
            if (new_mont == nullptr) break;
            mont = new_mont;
        }
        const int window = BN_window_bits_for_exponent_size(static_cast<std::size_t>(bits));
        if (!BN_to_montgomery(val[0], a, mont, ctx)) break;
        bool table_ok = true;
        if (window > 1) {
            BIGNUM* d = BN_CTX_get(ctx);
            if (d == nullptr || !BN_mod_mul_montgomery(d, val[0], val[0], mont, ctx)) break;
            // d is a^2, so val[i] becomes a^(2i + 1): width 5 stores a, a^3 and so on up to a^31
            // in 16 entries, all in Montgomery form.
            for (int i = 1; i < 1 << (window - 1); i++) {
                val[i] = BN_CTX_get(ctx);
                if (val[i] == nullptr || !BN_mod_mul_montgomery(val[i], val[i - 1], d, mont, ctx)) {
                    // The break leaves only this inner loop, so the flag carries the failure out
                    // to the enclosing block.
                    table_ok = false;
                    break;
                }
            }
        }
        if (!table_ok) break;
        // Sliding window from the top bit; r stays "one" until the first window is taken.
        bool r_is_one = true;
        int wstart = bits - 1;
        bool loop_ok = true;
        for (;;) {
            // wstart is the highest exponent bit not yet used. A zero bit here lies outside any
            // window and costs one squaring.
            if (!BN_is_bit_set(p, wstart)) {
                if (!r_is_one && !BN_mod_mul_montgomery(r, r, r, mont, ctx)) {
                    loop_ok = false;
                    break;
                }
                if (wstart == 0) break;
                wstart--;
                continue;
            }
            int wvalue = 1;
            int wsize = 0;
            // The window is extended only as far as its last set bit, which keeps wvalue odd. Bits
            // 101100 with width 5 give 1, then 5, then 11 with wsize 3; the two trailing zeros are
            // left for later rounds.
            for (int i = 1; i < window && i <= wstart; i++) {
                if (BN_is_bit_set(p, wstart - i)) {
                    wvalue <<= (i - wsize);
                    wvalue |= 1;
                    wsize = i;
                }
            }
            QELVO_LC_BN_CHECK((wvalue & 1) == 1 && wvalue < (1 << window));
            if (!r_is_one) {
                // One squaring per window bit makes room for wvalue. Its power sits at index
                // wvalue >> 1, as only odd powers are stored: 11 uses val[5].
                for (int i = 0; i < wsize + 1; i++) {
                    if (!BN_mod_mul_montgomery(r, r, r, mont, ctx)) {
                        loop_ok = false;
                        break;
                    }
                }
                if (!loop_ok) break;
                if (!BN_mod_mul_montgomery(r, r, val[wvalue >> 1], mont, ctx)) {
                    loop_ok = false;
                    break;
                }
            } else {
                // The top bit of p is set, so the first round comes here and r is filled before
                // anything squares it.
                if (!BN_copy(r, val[wvalue >> 1])) {
                    loop_ok = false;
                    break;
                }
                r_is_one = false;
            }
            // The window ended on bit 0, so the exponent is used up. Otherwise the next round
            // starts just below the window.
            if (wstart == wsize) break;
            wstart -= wsize + 1;
        }
        if (!loop_ok) break;
        if (!BN_from_montgomery(rr, r, mont, ctx)) break;
        ok = 1;
    } while (false);
    BN_MONT_CTX_free(new_mont);
    BN_CTX_end(ctx);
    return ok;
}

// Computes a1^p1 * a2^p2 mod m by two separate exponentiations. rr is written before a2 and p2 are
// read, so it must not be either of them.
int BN_mod_exp2_mont(BIGNUM* rr, const BIGNUM* a1, const BIGNUM* p1, const BIGNUM* a2,
                     const BIGNUM* p2, const BIGNUM* m, BN_CTX* ctx, const BN_MONT_CTX* mont) {
    BIGNUM tmp;
    BN_init(&tmp);
    int ok = 0;
    BN_MONT_CTX* new_mont = nullptr;
    if (mont == nullptr) {
        new_mont = BN_MONT_CTX_new_for_modulus(m, ctx);
        mont = new_mont;
    }
    // Both powers are ordinary values. Only rr is put into Montgomery form, so the factor R
    // cancels in the product, (x * R) * y / R = x * y, and no conversion back is needed.
    if (mont != nullptr && BN_mod_exp_mont(rr, a1, p1, m, ctx, mont) &&
        BN_mod_exp_mont(&tmp, a2, p2, m, ctx, mont) && BN_to_montgomery(rr, rr, mont, ctx) &&
        BN_mod_mul_montgomery(rr, rr, &tmp, mont, ctx))
        ok = 1;
    BN_MONT_CTX_free(new_mont);
    BN_free(&tmp);
    return ok;
}

// Works through p->width * 64 bits, leading zeros included, so the number of steps depends on the
// width of p and not on its value. A caller with a secret exponent must therefore choose a width
// that does not give its length away.
int BN_mod_exp_mont_consttime(BIGNUM* rr, const BIGNUM* a, const BIGNUM* p, const BIGNUM* m,
                              BN_CTX* ctx, const BN_MONT_CTX* mont) {
    if (!check_mod_exp_inputs(a, m)) return 0;
    // Only a width of zero takes the shortcut. An exponent that is zero but still has words goes
    // through the full computation, so its value does not choose the path.
    if (p->width == 0) {
        if (BN_abs_is_word(m, 1)) {
            BN_zero(rr);
            return 1;
        }
        return BN_one(rr);
    }
    BN_MONT_CTX* new_mont = nullptr;
    if (mont == nullptr) {
        new_mont = BN_MONT_CTX_new_consttime(m, ctx);
        if (new_mont == nullptr) return 0;
        mont = new_mont;
    }
    // The vector-unit routine for 1024-bit moduli is not built here; every size takes the
    // path below.
    const int top = mont->N.width;
    QELVO_LC_BN_CHECK(top <= BN_MONTGOMERY_MAX_WORDS);
    const std::size_t w = static_cast<std::size_t>(top);
    // The buffer holds the 32 table entries, then tmp, am and a copy of the modulus, w words each.
    const std::size_t num_words = (TABLE_SIZE + 3) * w;
    const std::size_t buf_bytes = num_words * sizeof(BN_ULONG);

    alignas(MOD_EXP_CTIME_ALIGN) uint8_t storage[kStackAreaBytes];
    uint8_t* powerbuf_free = nullptr;
    BN_ULONG* powerbuf;
    bool used_stack = false;
    // A 19-word modulus needs 35 * 19 * 8 = 5320 bytes and fits on the stack; 20 words need 5600
    // and go to the heap.
    if (buf_bytes <= sizeof(storage)) {
        std::memset(storage, 0, sizeof(storage));
        powerbuf = reinterpret_cast<BN_ULONG*>(storage);
        used_stack = true;
    } else {
        // The extra 64 bytes leave room to move the start up to an aligned address. powerbuf_free
        // keeps the original pointer, the one that has to be released.
        powerbuf_free = static_cast<uint8_t*>(OPENSSL_zalloc(buf_bytes + MOD_EXP_CTIME_ALIGN));
        if (powerbuf_free == nullptr) {
            BN_MONT_CTX_free(new_mont);
            return 0;
        }
        powerbuf = static_cast<BN_ULONG*>(align_pointer(powerbuf_free, MOD_EXP_CTIME_ALIGN));
    }
    BN_ULONG* table = powerbuf;
    BIGNUM tmp, am;
    BN_init(&tmp);
    BN_init(&am);
    // tmp and am borrow words inside the buffer and own no memory, so they are not freed on their
    // own and the cleanup of the buffer covers them.
    bn_set_static_words(&tmp, powerbuf + TABLE_SIZE * w, w);
    bn_set_static_words(&am, powerbuf + (TABLE_SIZE + 1) * w, w);
    BN_ULONG* np = powerbuf + (TABLE_SIZE + 2) * w;
    tmp.width = 0;
    am.width = 0;

    int ok = 0;
    do {
        // tmp becomes 1 in Montgomery form, the table entry for power 0. The raw word routines
        // read w words whatever the value, so shorter numbers are padded to that width.
        if (!bn_one_to_montgomery(&tmp, mont, ctx) || !bn_resize_words(&tmp, w)) break;
        if (!BN_to_montgomery(&am, a, mont, ctx) || !bn_resize_words(&am, w)) break;
        const int bits = p->width * BN_BITS2;
        int wvalue = 0;
        if (w > 1) {
            std::memcpy(np, mont->N.d, w * sizeof(BN_ULONG));
            const BN_ULONG* n0 = mont->n0;
            bn_scatter5(tmp.d, w, table, 0);
            bn_scatter5(am.d, w, table, 1);
            bn_mul_mont(tmp.d, am.d, am.d, np, n0, w);
            bn_scatter5(tmp.d, w, table, 2);
            // Entries that are powers of two by squaring alone.
            for (int i = 4; i < 32; i *= 2) {
                bn_mul_mont(tmp.d, tmp.d, tmp.d, np, n0, w);
                bn_scatter5(tmp.d, w, table, static_cast<std::size_t>(i));
            }
            // Entry i - 1 is even, hence a smaller odd number times a power of two, and is already
            // stored. i = 3 fills 3, 6, 12 and 24, so i = 7 can later start from 6.
            for (int i = 3; i < 32; i += 2) {
                bn_mul_mont_gather5(tmp.d, am.d, table, np, n0, w, static_cast<std::size_t>(i - 1));
                bn_scatter5(tmp.d, w, table, static_cast<std::size_t>(i));
                for (int j = 2 * i; j < 32; j *= 2) {
                    bn_mul_mont(tmp.d, tmp.d, tmp.d, np, n0, w);
                    bn_scatter5(tmp.d, w, table, static_cast<std::size_t>(j));
                }
            }
            int b = bits - 1;
            // The first window takes b % 5 + 1 bits so that the rest divides evenly by five. For a
            // 64-bit exponent, 63 % 5 = 3, so four bits are taken and 60 remain.
            for (int i = b % 5; i >= 0; i--, b--) wvalue = (wvalue << 1) + BN_is_bit_set(p, b);
            bn_gather5(tmp.d, w, table, static_cast<std::size_t>(wvalue));
            QELVO_LC_BN_CHECK(b == -1 || (b + 1) % 5 == 0);
            // bn_power5 accepts only word counts that are a multiple of 8; other sizes do the same
            // five squarings and one product here.
            if (w % 8 != 0) {
                while (b >= 0) {
                    wvalue = 0;
                    for (int i = 0; i < 5; i++, b--) {
                        bn_mul_mont(tmp.d, tmp.d, tmp.d, np, n0, w);
                        wvalue = (wvalue << 1) + BN_is_bit_set(p, b);
                    }
                    // A zero window still multiplies, by entry 0, so that each window costs the
                    // same work.
                    bn_mul_mont_gather5(tmp.d, tmp.d, table, np, n0, w,
                                        static_cast<std::size_t>(wvalue));
                }
            } else {
                // Windows straight from the exponent's little-endian bytes.
                const auto* p_bytes = reinterpret_cast<const uint8_t*>(p->d);
                const int max_bits = p->width * BN_BITS2;
                // A two-byte read starting at the last byte would run past the end of the
                // exponent's words. With 512 bits, the first window takes two, b is 509, and this
                // window is bits 505 to 509, all within byte 63.
                if (b >= 0 && b - 4 >= max_bits - 8) {
                    // The lowest bit of this window lies in the last byte: read it alone.
                    wvalue = p_bytes[p->width * 8 - 1];
                    wvalue = (wvalue >> ((b - 4) & 7)) & 31;
                    b -= 5;
                    bn_power5(tmp.d, tmp.d, table, np, n0, w, static_cast<std::size_t>(wvalue));
                }
                while (b >= 0) {
                    // Five bits that start anywhere in a byte end within 12 bits of its start, so
                    // two bytes always hold them. For first_bit = 1015, bytes 126 and 127 are read
                    // and shifted down by 7. The copy avoids an unaligned load.
                    const int first_bit = b - 4;
                    uint16_t val;
                    std::memcpy(&val, p_bytes + (first_bit >> 3), sizeof(val));
                    val >>= first_bit & 7;
                    val &= 0x1f;
                    b -= 5;
                    bn_power5(tmp.d, tmp.d, table, np, n0, w, val);
                }
            }
        } else {
            // One-word modulus: entries one after another and the masked copy.
            std::memcpy(table, tmp.d, w * sizeof(BN_ULONG));
            std::memcpy(table + w, am.d, w * sizeof(BN_ULONG));
            BIGNUM prev;
            BN_init(&prev);
            bool table_ok =
                BN_mod_mul_montgomery(&tmp, &am, &am, mont, ctx) && bn_resize_words(&tmp, w);
            if (table_ok) std::memcpy(table + 2 * w, tmp.d, w * sizeof(BN_ULONG));
            // tmp still holds the previous power, so each step multiplies by the base once more
            // and stores the next entry.
            for (int i = 3; table_ok && i < TABLE_SIZE; i++) {
                table_ok =
                    BN_mod_mul_montgomery(&tmp, &am, &tmp, mont, ctx) && bn_resize_words(&tmp, w);
                if (table_ok)
                    std::memcpy(table + static_cast<std::size_t>(i) * w, tmp.d,
                                w * sizeof(BN_ULONG));
            }
            if (!table_ok) break;
            int b = bits - 1;
            for (int i = b % 5; i >= 0; i--, b--) wvalue = (wvalue << 1) + BN_is_bit_set(p, b);
            copy_from_prebuf(tmp.d, w, table, wvalue);
            tmp.width = top;
            bool loop_ok = true;
            while (loop_ok && b >= 0) {
                wvalue = 0;
                for (int i = 0; i < kWindowBits; i++, b--) {
                    if (!BN_mod_mul_montgomery(&tmp, &tmp, &tmp, mont, ctx) ||
                        !bn_resize_words(&tmp, w)) {
                        loop_ok = false;
                        break;
                    }
                    wvalue = (wvalue << 1) + BN_is_bit_set(p, b);
                }
                if (!loop_ok) break;
                // am can be overwritten with the chosen entry because the base was needed only to
                // build the table.
                copy_from_prebuf(am.d, w, table, wvalue);
                am.width = top;
                if (!BN_mod_mul_montgomery(&tmp, &tmp, &am, mont, ctx) || !bn_resize_words(&tmp, w))
                    loop_ok = false;
            }
            if (!loop_ok) break;
        }
        // The raw word routines fill tmp.d without setting the width, which the conversion back
        // relies on.
        tmp.width = top;
        if (!BN_from_montgomery(rr, &tmp, mont, ctx)) break;
        ok = 1;
    } while (false);
    BN_MONT_CTX_free(new_mont);
    if (used_stack) {
        OPENSSL_cleanse(storage, buf_bytes);
    } else {
        OPENSSL_free(powerbuf_free);
    }
    return ok;
}

// rr1 is written before the second run reads its inputs, so it must not be a2, p2 or m2.
int BN_mod_exp_mont_consttime_x2(BIGNUM* rr1, const BIGNUM* a1, const BIGNUM* p1, const BIGNUM* m1,
                                 const BN_MONT_CTX* in_mont1, BIGNUM* rr2, const BIGNUM* a2,
                                 const BIGNUM* p2, const BIGNUM* m2, const BN_MONT_CTX* in_mont2,
                                 BN_CTX* ctx) {
    // No vector-unit pair routine here: always both runs.
    const int ok1 = BN_mod_exp_mont_consttime(rr1, a1, p1, m1, ctx, in_mont1);
    // The second run takes place even if the first failed, and the result is 1 only if both
    // succeeded.
    const int ok2 = BN_mod_exp_mont_consttime(rr2, a2, p2, m2, ctx, in_mont2);
    return ok1 & ok2;
}

// Uses the same sliding window as BN_mod_exp_mont, on arrays of at most nine words. r may be a,
// which is copied into val[0] before r is written, but r must not overlap p, which is read
// throughout.
void bn_mod_exp_mont_small(BN_ULONG* r, const BN_ULONG* a, std::size_t num, const BN_ULONG* p,
                           std::size_t num_p, const BN_MONT_CTX* mont) {
    // Keeping num_p below 2^58 stops the bit count, at most num_p * 64, from overflowing a 64-bit
    // size_t.
    QELVO_LC_BN_CHECK(num == static_cast<std::size_t>(mont->N.width) && num <= 9 &&
                      num_p < (std::size_t{1} << 58));
    QELVO_LC_BN_SECRET_CHECK(BN_is_odd(&mont->N));
    // The exponent is public: drop its leading zero words.
    while (num_p != 0 && p[num_p - 1] == 0) num_p--;
    if (num_p == 0) {
        // RR is R^2 mod N, so taking out one factor R leaves R mod N, which is 1 in Montgomery
        // form.
        bn_from_montgomery_small(r, num, mont->RR.d, num, mont);
        return;
    }
    const std::size_t bits = BN_num_bits_word(p[num_p - 1]) + (num_p - 1) * BN_BITS2;
    unsigned window = static_cast<unsigned>(BN_window_bits_for_exponent_size(bits));
    // val has 16 rows, just enough for the odd powers 1 to 31 that width 5 needs.
    if (window > 5) window = 5;
    BN_ULONG val[16][9];
    std::memcpy(val[0], a, num * sizeof(BN_ULONG));
    if (window > 1) {
        BN_ULONG d[9];
        bn_mod_mul_montgomery_small(d, val[0], val[0], num, mont);
        for (unsigned i = 1; i < 1u << (window - 1); i++)
            bn_mod_mul_montgomery_small(val[i], val[i - 1], d, num, mont);
    }
    bool r_is_one = true;
    std::size_t wstart = bits - 1;
    for (;;) {
        if (!bn_is_bit_set_words(p, num_p, wstart)) {
            if (!r_is_one) bn_mod_mul_montgomery_small(r, r, r, num, mont);
            if (wstart == 0) break;
            wstart--;
            continue;
        }
        unsigned wvalue = 1;
        unsigned wsize = 0;
        for (unsigned i = 1; i < window && i <= wstart; i++) {
            if (bn_is_bit_set_words(p, num_p, wstart - i)) {
                wvalue <<= (i - wsize);
                wvalue |= 1;
                wsize = i;
            }
        }
        if (!r_is_one)
            for (unsigned i = 0; i < wsize + 1; i++)
                bn_mod_mul_montgomery_small(r, r, r, num, mont);
        QELVO_LC_BN_CHECK(wvalue & 1);
        QELVO_LC_BN_CHECK(wvalue < (1u << window));
        // The first window has nothing to square or multiply, so it only copies its power into r.
        if (r_is_one) {
            std::memcpy(r, val[wvalue >> 1], num * sizeof(BN_ULONG));
        } else {
            bn_mod_mul_montgomery_small(r, r, val[wvalue >> 1], num, mont);
        }
        r_is_one = false;
        if (wstart == wsize) break;
        wstart -= wsize + 1;
    }
    OPENSSL_cleanse(val, sizeof(val));
}

// Inverts through Fermat's little theorem as a^(N - 2) mod N, so N must be prime; a = 0 gives 0.
// The exponent depends only on the modulus, which is why a routine whose timing follows the
// exponent can be used.
void bn_mod_inverse0_prime_mont_small(BN_ULONG* r, const BN_ULONG* a, std::size_t num,
                                      const BN_MONT_CTX* mont) {
    QELVO_LC_BN_CHECK(num == static_cast<std::size_t>(mont->N.width) && num <= 9);
    // N - 2, the borrow carried up through low words that were 0 or 1.
    BN_ULONG p_minus_two[9];
    const BN_ULONG* p = mont->N.d;
    std::memcpy(p_minus_two, p, num * sizeof(BN_ULONG));
    if (p_minus_two[0] >= 2) {
        p_minus_two[0] -= 2;
    } else {
        // A low word of 1 wraps to 2^64 - 1 and borrows from the next word. Words 1, 0, 5, lowest
        // first, become 2^64 - 1, 2^64 - 1, 4: the loop stops after the first word that was not
        // zero.
        p_minus_two[0] -= 2;
        for (std::size_t i = 1; i < num; i++) {
            if (p_minus_two[i]-- != 0) break;
        }
    }
    bn_mod_exp_mont_small(r, a, num, p_minus_two, num, mont);
}

}  // namespace qelvo_lc

/*
 * Fills big numbers with random bits, either to a chosen bit length or inside a range with an
 * inclusive one-word minimum and an exclusive bound. Range draws go one of two ways. The rejection
 * way derives a mask from the bound's top word, then draws and tests until a value fits or the
 * tries run out. The way for secret bounds draws once, forces a misfit into range by masks, and
 * reports whether the draw was kept as it came.
 */
#include <climits>
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/rand.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/bn/random";
const uint8_t kDefaultAdditionalData[32] = {0};
}  // namespace

// top picks what happens to the highest bits: -1 leaves them random, 0 sets bit bits-1 so the
// length is exact, and 1 sets the two highest, so that the product of two such numbers has the
// full double length. bottom set to 1 makes the number odd.
int BN_rand(BIGNUM* rnd, int bits, int top, int bottom) {
    if (rnd == nullptr) return 0;
    if (top != -1 && top != 0 && top != 1) {
        QELVO_LC_BN_ERROR(err_reason::should_not_have_been_called, kFile);
        return 0;
    }
    if (bottom != 0 && bottom != 1) {
        QELVO_LC_BN_ERROR(err_reason::should_not_have_been_called, kFile);
        return 0;
    }
    // A negative length has no meaning: refuse it like an oversized one.
    if (bits < 0) {
        QELVO_LC_BN_ERROR(bn_reason::bignum_too_long, kFile);
        return 0;
    }
    if (bits == 0) {
        BN_zero(rnd);
        return 1;
    }
    // Keeps the rounding sum in the word count below from overflowing int.
    if (bits > INT_MAX - (BN_BITS2 - 1)) {
        QELVO_LC_BN_ERROR(bn_reason::bignum_too_long, kFile);
        return 0;
    }
    const int words = (bits + BN_BITS2 - 1) / BN_BITS2;
    const int bit = (bits - 1) % BN_BITS2;
    const BN_ULONG kOne = 1;
    const BN_ULONG kThree = 3;
    // A full top word needs its own case, because shifting by the whole word size is undefined.
    // With 64-bit words, 65 bits give words 2, bit 0 and mask 1.
    BN_ULONG mask = bit < BN_BITS2 - 1 ? (kOne << (bit + 1)) - 1 : ~BN_ULONG{0};
    if (!bn_wexpand(rnd, static_cast<std::size_t>(words))) return 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(rnd->d),
               static_cast<std::size_t>(words) * sizeof(BN_ULONG));
    rnd->d[words - 1] &= mask;
    if (top != -1) {
        if (top == 1 && bits > 1) {
            // The two highest bits straddle a word boundary here, so the second is the top bit of
            // the word below. That word exists because bits is above 1 and bit is 0.
            if (bit == 0) {
                rnd->d[words - 1] |= 1;
                rnd->d[words - 2] |= kOne << (BN_BITS2 - 1);
            } else {
                rnd->d[words - 1] |= kThree << (bit - 1);
            }
        } else {
            rnd->d[words - 1] |= kOne << bit;
        }
    }
    if (bottom == 1) rnd->d[0] |= 1;
    rnd->neg = 0;
    // The width is not trimmed, so with top at -1 the leading words may be zero.
    rnd->width = words;
    return 1;
}

int BN_pseudo_rand(BIGNUM* rnd, int bits, int top, int bottom) {
    return BN_rand(rnd, bits, top, bottom);
}

// Skips leading zero words of the bound and returns the count left, with a mask covering every bit
// up to the top word's highest set bit. Fails when the range is empty.
int bn_range_to_mask(std::size_t* out_words, BN_ULONG* out_mask, BN_ULONG min_inclusive,
                     const BN_ULONG* max_exclusive, std::size_t len) {
    std::size_t words = len;
    while (words > 0 && max_exclusive[words - 1] == 0) words--;
    if (words == 0 || (words == 1 && max_exclusive[0] <= min_inclusive)) {
        QELVO_LC_BN_ERROR(bn_reason::invalid_range, kFile);
        return 0;
    }
    BN_ULONG mask = max_exclusive[words - 1];
    // Copies the highest set bit into all lower places: 20 (10100) becomes 30, then 31.
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    mask |= mask >> 32;
    *out_words = words;
    *out_mask = mask;
    return 1;
}

int bn_in_range_words(const BN_ULONG* a, BN_ULONG min_inclusive, const BN_ULONG* max_exclusive,
                      std::size_t len) {
    crypto_word_t mask = ~crypto_word_t{0};
    if (min_inclusive != 0) {
        if (len == 0) return 0;
        // A value with any nonzero higher word exceeds a one-word minimum, so the low word decides
        // only when all the others are zero. The loop reads every word, whatever it finds.
        crypto_word_t high_zero = ~crypto_word_t{0};
        for (std::size_t i = 1; i < len; i++) high_zero &= constant_time_is_zero_w(a[i]);
        mask = ~(high_zero & constant_time_lt_w(a[0], min_inclusive));
    }
    return static_cast<int>(mask & 1) & bn_less_than_words(a, max_exclusive, len);
}

// out must have room for len words. On failure it may hold a rejected draw, so callers must check
// the result before using it.
int bn_rand_range_words(BN_ULONG* out, BN_ULONG min_inclusive, const BN_ULONG* max_exclusive,
                        std::size_t len, const uint8_t additional_data[32]) {
    std::size_t words;
    BN_ULONG mask;
    if (!bn_range_to_mask(&words, &mask, min_inclusive, max_exclusive, len)) return 0;
    // Draws fill just the significant words, so the rest are cleared to make the whole len-word
    // result valid.
    std::memset(out + words, 0, (len - words) * sizeof(BN_ULONG));
    // Rejection sampling; each draw lands in range with probability above one half.
    for (unsigned count = 0; count < 99; count++) {
        RAND_bytes_with_additional_data(reinterpret_cast<uint8_t*>(out), words * sizeof(BN_ULONG),
                                        additional_data);
        out[words - 1] &= mask;
        // A rejected draw is thrown away: whether it was rejected tells nothing of the kept one.
        if (constant_time_declassify(bn_in_range_words(out, min_inclusive, max_exclusive, words)))
            return 1;
    }
    QELVO_LC_BN_ERROR(bn_reason::too_many_iterations, kFile);
    return 0;
}

int BN_rand_range_ex(BIGNUM* r, BN_ULONG min_inclusive, const BIGNUM* max_exclusive) {
    if (!bn_wexpand(r, static_cast<std::size_t>(max_exclusive->width)) ||
        !bn_rand_range_words(r->d, min_inclusive, max_exclusive->d,
                             static_cast<std::size_t>(max_exclusive->width),
                             kDefaultAdditionalData))
        return 0;
    // Set only after success; the result keeps the bound's width, leading zeros included.
    r->neg = 0;
    r->width = max_exclusive->width;
    return 1;
}

int bn_rand_secret_range(BIGNUM* r, int* out_is_uniform, BN_ULONG min_inclusive,
                         const BIGNUM* max_exclusive) {
    // The words and the mask follow from the bound's size alone, which is public even for a
    // secret bound; no branch looks at its value.
    const unsigned bits = bn_num_bits_declassified(max_exclusive);
    const std::size_t words = (bits + BN_BITS2 - 1) / BN_BITS2;
    // A one-word bound at or below the minimum leaves an empty range, and only the outcome of this
    // comparison is revealed.
    if (words == 0 || (words == 1 && constant_time_declassify(
                                         static_cast<int>(max_exclusive->d[0] <= min_inclusive)))) {
        QELVO_LC_BN_ERROR(bn_reason::invalid_range, kFile);
        return 0;
    }
    // Bits used in the top word, from 1 to the full word size; the full size again avoids an
    // undefined shift.
    const unsigned top_bits = bits - static_cast<unsigned>(words - 1) * BN_BITS2;
    const BN_ULONG mask = top_bits == BN_BITS2 ? ~BN_ULONG{0} : (BN_ULONG{1} << top_bits) - 1;
    if (!bn_wexpand(r, words)) return 0;
    QELVO_LC_BN_CHECK(words > 0 && mask != 0);
    // The fix-up below clears the bound's top bit, so the minimum must fit under it. For a bound
    // of 5 the mask is 7 and half of it is 3, so a minimum of 4 is refused.
    if (words == 1 && min_inclusive > (mask >> 1)) {
        QELVO_LC_BN_ERROR(bn_reason::invalid_range, kFile);
        return 0;
    }
    RAND_bytes(reinterpret_cast<uint8_t*>(r->d), words * sizeof(BN_ULONG));
    r->d[words - 1] &= mask;
    *out_is_uniform = bn_in_range_words(r->d, min_inclusive, max_exclusive->d, words);
    // An out-of-range draw is pushed into the range by masks: below the bound's top bit and at
    // least min_inclusive.
    const crypto_word_t in_range = 0u - static_cast<crypto_word_t>(*out_is_uniform);
    // With minimum 1 and bound 5, a draw of 6 becomes 7 here and 3 after the next mask. The OR
    // must come with a minimum that survives that mask, which the earlier check ensures for one
    // word. A draw in range passes both steps unchanged.
    r->d[0] |= constant_time_select_w(in_range, 0, min_inclusive);
    r->d[words - 1] &= constant_time_select_w(in_range, ~BN_ULONG{0}, mask >> 1);
    QELVO_LC_BN_SECRET_CHECK(bn_in_range_words(r->d, min_inclusive, max_exclusive->d, words));
    r->neg = 0;
    r->width = static_cast<int>(words);
    return 1;
}

}  // namespace qelvo_lc

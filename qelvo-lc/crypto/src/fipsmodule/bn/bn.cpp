/*
 * Manages the storage of big numbers and answers questions about their bits. A number is a
 * little-endian word array d with width words in use, dmax allocated and a sign in neg; width may
 * include zero words at the top, and width 0 is zero. Writers reserve room through bn_wexpand
 * before they store words and set width. Some queries scan the full width to hide the value, while
 * those built on bn_minimal_width stop early and depend on it.
 */
#include <cstdio>
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/bn/bn";

const BN_ULONG kOneWord = 1;
BIGNUM g_one;
CRYPTO_once_t g_one_once = QELVO_LC_ONCE_INIT;
// Dropping const is tolerable because the flag stops BN_free from releasing the word and
// bn_wexpand from replacing it.
void init_one() {
    g_one.d = const_cast<BN_ULONG*>(&kOneWord);
    g_one.width = 1;
    g_one.dmax = 1;
    g_one.neg = 0;
    g_one.flags = BN_FLAG_STATIC_WORDS;
}
}  // namespace

void bn_precondition_failed(const char* what) {
    std::fprintf(stderr, "qelvo-lc big numbers: precondition failed: %s\n", what);
    std::abort();
}

BIGNUM* BN_new() {
    // Zeroed memory is already a valid zero: null d, width 0, dmax 0.
    auto* bn = static_cast<BIGNUM*>(OPENSSL_zalloc(sizeof(BIGNUM)));
    if (bn == nullptr) return nullptr;
    bn->flags = BN_FLAG_HEAP;
    return bn;
}

void BN_init(BIGNUM* bn) {
    std::memset(bn, 0, sizeof(BIGNUM));
}

// The flags decide ownership: static words are left alone, and the struct itself is released only
// if BN_new made it.
void BN_free(BIGNUM* bn) {
    if (bn == nullptr) return;
    if ((bn->flags & BN_FLAG_STATIC_WORDS) == 0) OPENSSL_free(bn->d);
    if (bn->flags & BN_FLAG_HEAP) {
        OPENSSL_free(bn);
    } else {
        // Only d is reset. width and dmax keep their old values, so call BN_init before using the
        // struct again.
        bn->d = nullptr;
    }
}

void BN_clear_free(BIGNUM* bn) {
    BN_free(bn);
}

BIGNUM* BN_dup(const BIGNUM* a) {
    if (a == nullptr) return nullptr;
    BIGNUM* copy = BN_new();
    if (copy == nullptr) return nullptr;
    if (BN_copy(copy, a) == nullptr) {
        BN_free(copy);
        return nullptr;
    }
    return copy;
}

// Copies width as it is, zero top words included, but not the flags, so a copy of a static number
// has its own storage.
BIGNUM* BN_copy(BIGNUM* dst, const BIGNUM* src) {
    if (dst == src) return dst;
    if (!bn_wexpand(dst, static_cast<std::size_t>(src->width))) return nullptr;
    if (src->width > 0)
        std::memcpy(dst->d, src->d, sizeof(BN_ULONG) * static_cast<std::size_t>(src->width));
    dst->width = src->width;
    dst->neg = src->neg;
    return dst;
}

const BIGNUM* BN_value_one() {
    CRYPTO_once(&g_one_once, init_one);
    return &g_one;
}

void BN_zero(BIGNUM* bn) {
    bn->width = 0;
    bn->neg = 0;
}

int BN_one(BIGNUM* bn) {
    return BN_set_word(bn, 1);
}

int BN_set_word(BIGNUM* bn, BN_ULONG w) {
    if (w == 0) {
        // Zero needs no storage, so this path cannot fail.
        BN_zero(bn);
        return 1;
    }
    if (!bn_wexpand(bn, 1)) return 0;
    bn->neg = 0;
    bn->d[0] = w;
    bn->width = 1;
    return 1;
}

int bn_set_words(BIGNUM* bn, const BN_ULONG* words, std::size_t num) {
    if (!bn_wexpand(bn, num)) return 0;
    // memmove allows words to overlap the number's own storage.
    if (num > 0) std::memmove(bn->d, words, num * sizeof(BN_ULONG));
    bn->width = static_cast<int>(num);
    bn->neg = 0;
    return 1;
}

// Points bn at the caller's words without copying, so they must outlive it. Afterwards bn can no
// longer grow.
void bn_set_static_words(BIGNUM* bn, const BN_ULONG* words, std::size_t num) {
    QELVO_LC_BN_CHECK(num <= static_cast<std::size_t>(BN_MAX_WORDS));
    if ((bn->flags & BN_FLAG_STATIC_WORDS) == 0) OPENSSL_free(bn->d);
    bn->d = const_cast<BN_ULONG*>(words);
    bn->width = static_cast<int>(num);
    bn->dmax = static_cast<int>(num);
    bn->neg = 0;
    // OR keeps the heap flag, so BN_free still releases a struct made by BN_new.
    bn->flags |= BN_FLAG_STATIC_WORDS;
}

// Grows capacity only; width stays the same. Words from width up to dmax may hold old data when no
// allocation takes place, so callers that widen must fill them. On failure bn is unchanged.
int bn_wexpand(BIGNUM* bn, std::size_t num) {
    if (num <= static_cast<std::size_t>(bn->dmax)) return 1;
    if (num > static_cast<std::size_t>(BN_MAX_WORDS)) {
        QELVO_LC_BN_ERROR(bn_reason::bignum_too_long, kFile);
        return 0;
    }
    if (bn->flags & BN_FLAG_STATIC_WORDS) {
        QELVO_LC_BN_ERROR(bn_reason::expand_on_static_bignum_data, kFile);
        return 0;
    }
    auto* a = static_cast<BN_ULONG*>(OPENSSL_calloc(num, sizeof(BN_ULONG)));
    if (a == nullptr) return 0;
    if (bn->width > 0)
        std::memcpy(a, bn->d, sizeof(BN_ULONG) * static_cast<std::size_t>(bn->width));
    OPENSSL_free(bn->d);
    bn->d = a;
    bn->dmax = static_cast<int>(num);
    return 1;
}

int bn_expand(BIGNUM* bn, std::size_t bits) {
    // Catches wrap-around in the rounding up to words below; 65 bits need two 64-bit words.
    if (bits + BN_BITS2 - 1 < bits) {
        QELVO_LC_BN_ERROR(bn_reason::bignum_too_long, kFile);
        return 0;
    }
    return bn_wexpand(bn, (bits + BN_BITS2 - 1) / BN_BITS2);
}

int bn_resize_words(BIGNUM* bn, std::size_t num) {
    if (static_cast<std::size_t>(bn->width) <= num) {
        if (!bn_wexpand(bn, num)) return 0;
        // Capacity past the old width may hold stale words.
        for (std::size_t i = static_cast<std::size_t>(bn->width); i < num; i++) bn->d[i] = 0;
        bn->width = static_cast<int>(num);
        return 1;
    }
    // Shrinking a secret: whether it fits is the caller's precondition, public by design.
    if (!constant_time_declassify(bn_fits_in_words(bn, num))) {
        QELVO_LC_BN_ERROR(bn_reason::bignum_too_long, kFile);
        return 0;
    }
    bn->width = static_cast<int>(num);
    return 1;
}

// Tests that all words from num upward are zero, reading each of them without an early exit. With
// num 0 it is a test for zero.
int bn_fits_in_words(const BIGNUM* bn, std::size_t num) {
    BN_ULONG mask = 0;
    for (std::size_t i = num; i < static_cast<std::size_t>(bn->width); i++) mask |= bn->d[i];
    return mask == 0;
}

// Stops at the first non-zero word from the top, so its running time depends on the value.
int bn_minimal_width(const BIGNUM* bn) {
    int ret = bn->width;
    while (ret > 0 && bn->d[ret - 1] == 0) ret--;
    return ret;
}

// Also clears the sign of a zero, so that no negative zero is left behind.
void bn_set_minimal_width(BIGNUM* bn) {
    bn->width = bn_minimal_width(bn);
    if (bn->width == 0) bn->neg = 0;
}

int bn_copy_words(BN_ULONG* out, std::size_t num, const BIGNUM* bn) {
    if (bn->neg) {
        QELVO_LC_BN_ERROR(bn_reason::negative_number, kFile);
        return 0;
    }
    std::size_t width = static_cast<std::size_t>(bn->width);
    if (width > num) {
        if (!bn_fits_in_words(bn, num)) {
            QELVO_LC_BN_ERROR(bn_reason::bignum_too_long, kFile);
            return 0;
        }
        // The words beyond num were just shown to be zero, so dropping them loses nothing.
        width = num;
    }
    std::memset(out, 0, sizeof(BN_ULONG) * num);
    if (width > 0) std::memcpy(out, bn->d, sizeof(BN_ULONG) * width);
    return 1;
}

// mask must be all ones (takes a) or all zeros (takes b). r may be either input.
void bn_select_words(BN_ULONG* r, BN_ULONG mask, const BN_ULONG* a, const BN_ULONG* b,
                     std::size_t num) {
    for (std::size_t i = 0; i < num; i++) r[i] = constant_time_select_w(mask, a[i], b[i]);
}

unsigned BN_num_bits_word(BN_ULONG l) {
    // Each step halves the window: the mask says whether anything is left above s. No branch
    // depends on the value.
    static constexpr unsigned kShifts[] = {32, 16, 8, 4, 2, 1};
    unsigned bits = (l != 0);
    for (unsigned s : kShifts) {
        const BN_ULONG x = l >> s;
        // x is shifted right at least once, so its top bit is clear and negating a non-zero x sets
        // bit 63. The next line spreads that bit over the word. For l = 5 only s = 2 fires: bits
        // goes from 1 to 3 and l becomes 1.
        BN_ULONG mask = 0u - x;
        mask = (0u - (mask >> 63));
        bits += s & mask;
        l ^= (x ^ l) & mask;
    }
    return bits;
}

unsigned bn_num_bits_consttime(const BIGNUM* bn) {
    crypto_word_t bits = 0;
    for (int i = 0; i < bn->width; i++) {
        const crypto_word_t word_bits =
            static_cast<crypto_word_t>(i) * BN_BITS2 + BN_num_bits_word(bn->d[i]);
        // Each non-zero word overrides the earlier result, so the highest one decides: {0, 5}
        // gives 64 + 3 = 67.
        bits = constant_time_select_w(~constant_time_is_zero_w(bn->d[i]), word_bits, bits);
    }
    return static_cast<unsigned>(bits);
}

unsigned bn_num_bits_declassified(const BIGNUM* bn) {
    return constant_time_declassify(bn_num_bits_consttime(bn));
}

unsigned BN_num_bits(const BIGNUM* bn) {
    const int width = bn_minimal_width(bn);
    if (width == 0) return 0;
    return static_cast<unsigned>(width - 1) * BN_BITS2 + BN_num_bits_word(bn->d[width - 1]);
}

unsigned BN_num_bytes(const BIGNUM* bn) {
    // Rounds up, so 9 bits take 2 bytes and zero takes none.
    return (BN_num_bits(bn) + 7) / 8;
}

int BN_is_negative(const BIGNUM* bn) {
    return bn->neg != 0;
}

void BN_set_negative(BIGNUM* bn, int sign) {
    bn->neg = (sign && !BN_is_zero(bn)) ? 1 : 0;
}

int BN_is_zero(const BIGNUM* bn) {
    return bn_fits_in_words(bn, 0);
}

int BN_abs_is_word(const BIGNUM* bn, BN_ULONG w) {
    if (bn->width == 0) return w == 0;
    BN_ULONG mask = bn->d[0] ^ w;
    for (int i = 1; i < bn->width; i++) mask |= bn->d[i];
    return mask == 0;
}

int BN_is_one(const BIGNUM* bn) {
    return bn->neg == 0 && BN_abs_is_word(bn, 1);
}

int BN_is_word(const BIGNUM* bn, BN_ULONG w) {
    // The sign is ignored when comparing with zero.
    return BN_abs_is_word(bn, w) && (w == 0 || bn->neg == 0);
}

int BN_is_odd(const BIGNUM* bn) {
    return bn->width > 0 && (bn->d[0] & 1) == 1;
}

int BN_is_pow2(const BIGNUM* bn) {
    const int width = bn_minimal_width(bn);
    if (width == 0 || bn->neg) return 0;
    for (int i = 0; i < width - 1; i++)
        if (bn->d[i] != 0) return 0;
    // Subtracting 1 flips the lowest set bit and all below it, so the AND is zero only for a
    // single bit: 8 & 7 is 0, 6 & 5 is 4.
    return (bn->d[width - 1] & (bn->d[width - 1] - 1)) == 0;
}

int BN_set_bit(BIGNUM* bn, int n) {
    if (n < 0) return 0;
    const int i = n / BN_BITS2;
    const int j = n % BN_BITS2;
    if (bn->width <= i) {
        if (!bn_wexpand(bn, static_cast<std::size_t>(i) + 1)) return 0;
        // Clears the words between the old width and the new one, which may hold stale data. Bit
        // 70, for example, lands in word 1 at position 6.
        for (int k = bn->width; k < i + 1; k++) bn->d[k] = 0;
        bn->width = i + 1;
    }
    bn->d[i] |= BN_ULONG{1} << j;
    return 1;
}

int bn_is_bit_set_words(const BN_ULONG* a, std::size_t num, std::size_t bit) {
    const std::size_t i = bit / BN_BITS2;
    const std::size_t j = bit % BN_BITS2;
    // Bits past the end read as 0, as if the number were padded with zeros.
    if (i >= num) return 0;
    return static_cast<int>((a[i] >> j) & 1);
}

int BN_is_bit_set(const BIGNUM* bn, int n) {
    if (n < 0) return 0;
    return bn_is_bit_set_words(bn->d, static_cast<std::size_t>(bn->width),
                               static_cast<std::size_t>(n));
}

// Keeps the low n bits of the magnitude. For n = 70, w is 1 and b is 6: two words stay and the
// upper one keeps its low 6 bits.
int BN_mask_bits(BIGNUM* bn, int n) {
    if (n < 0) return 0;
    const int w = n / BN_BITS2;
    const int b = n % BN_BITS2;
    if (w >= bn->width) return 1;
    if (b == 0) {
        bn->width = w;
    } else {
        bn->width = w + 1;
        bn->d[w] &= ~(~BN_ULONG{0} << b);
    }
    bn_set_minimal_width(bn);
    return 1;
}

namespace {
// Trailing zeros of one word by halving, each step by masks.
unsigned count_trailing_zeros_ct(BN_ULONG w) {
    unsigned ret = 0;
    // If the low s bits are all zero, counts them and shifts them out. For w = 8 only s = 2 does
    // so, leaving 2, and the last step adds 1 for a total of 3. A zero word yields 63, which the
    // caller masks away.
    for (unsigned s = 32; s >= 2; s /= 2) {
        const BN_ULONG low = w & ((BN_ULONG{1} << s) - 1);
        const BN_ULONG zero = constant_time_is_zero_w(low);
        ret += static_cast<unsigned>(s & zero);
        w = constant_time_select_w(zero, w >> s, w);
    }
    // One bit is left: add 1 if it is still 0.
    ret += static_cast<unsigned>(1 & constant_time_is_zero_w(w & 1));
    return ret;
}
}  // namespace

int BN_count_low_zero_bits(const BIGNUM* bn) {
    crypto_word_t ret = 0;
    crypto_word_t saw_nonzero = 0;
    for (int i = 0; i < bn->width; i++) {
        const crypto_word_t nonzero = ~constant_time_is_zero_w(bn->d[i]);
        // All ones for the first non-zero word alone, so the OR below takes in a single term. {0,
        // 8} gives 64 + 3 = 67, and a zero number gives 0.
        const crypto_word_t first_nonzero = ~saw_nonzero & nonzero;
        saw_nonzero |= nonzero;
        const crypto_word_t tz = count_trailing_zeros_ct(bn->d[i]);
        ret |= first_nonzero & (static_cast<crypto_word_t>(i) * BN_BITS2 + tz);
    }
    return static_cast<int>(ret);
}

}  // namespace qelvo_lc

/*
 * Converts between big-endian byte strings and numbers stored as little-endian words. Two
 * word-level routines do the conversion, and the BIGNUM functions size the buffers and settle
 * width and sign around them. Output treats the words in memory as one run of bytes, least
 * significant first, and writes it in reverse. The sign is not part of the encoding.
 */
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

void bn_big_endian_to_words(BN_ULONG* out, std::size_t out_len, const uint8_t* in,
                            std::size_t in_len) {
    QELVO_LC_BN_CHECK(in_len <= out_len * sizeof(BN_ULONG));
    // Whole words from the end of the input, then one partial word, then zeros.
    std::size_t i = 0;
    while (in_len >= sizeof(BN_ULONG)) {
        in_len -= sizeof(BN_ULONG);
        BN_ULONG word;
        // memcpy, because the position in the input need not be aligned for a word.
        std::memcpy(&word, in + in_len, sizeof(word));
        out[i++] = __builtin_bswap64(word);
    }
    if (in_len != 0) {
        BN_ULONG word = 0;
        // Collects the leading bytes left over. Nine bytes 01 to 09 give word 0 =
        // 0x0203040506070809 and word 1 = 1.
        for (std::size_t j = 0; j < in_len; j++) word = (word << 8) | in[j];
        out[i++] = word;
    }
    for (; i < out_len; i++) out[i] = 0;
}

void bn_words_to_big_endian(uint8_t* out, std::size_t out_len, const BN_ULONG* in,
                            std::size_t in_len) {
    // The bytes that do not fit must be zero; OR them all so the test reveals nothing.
    const auto* bytes = reinterpret_cast<const uint8_t*>(in);
    const std::size_t num_bytes = in_len * sizeof(BN_ULONG);
    uint8_t excess = 0;
    for (std::size_t i = out_len; i < num_bytes; i++) excess |= bytes[i];
    QELVO_LC_BN_SECRET_CHECK(excess == 0);
    const std::size_t n = out_len < num_bytes ? out_len : num_bytes;
    // Byte i of the words has weight 256^i, so it goes i places before the end of out.
    for (std::size_t i = 0; i < n; i++) out[out_len - 1 - i] = bytes[i];
    // An empty output may be a null pointer, which memset must not see even for no bytes.
    if (out_len > n) std::memset(out, 0, out_len - n);
}

void bn_assert_fits_in_bytes(const BIGNUM* bn, std::size_t num) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(bn->d);
    const std::size_t tot = static_cast<std::size_t>(bn->width) * sizeof(BN_ULONG);
    uint8_t excess = 0;
    // Covers the whole width whatever the value, so only the verdict shows.
    for (std::size_t i = num; i < tot; i++) excess |= bytes[i];
    QELVO_LC_BN_SECRET_CHECK(excess == 0);
}

BIGNUM* BN_bin2bn(const uint8_t* in, std::size_t len, BIGNUM* ret) {
    // Set only when the number is allocated here, so the error path frees that one and not the
    // caller's; BN_free accepts null.
    BIGNUM* bn = nullptr;
    if (ret == nullptr) {
        bn = BN_new();
        if (bn == nullptr) return nullptr;
        ret = bn;
    }
    if (len == 0) {
        ret->width = 0;
        ret->neg = 0;
        return ret;
    }
    // Rounds up without the overflow that len + 7 could cause; 9 bytes need 2 words. Leading zero
    // bytes can leave zero words at the top.
    const std::size_t num_words = (len - 1) / sizeof(BN_ULONG) + 1;
    if (!bn_wexpand(ret, num_words)) {
        BN_free(bn);
        return nullptr;
    }
    ret->width = static_cast<int>(num_words);
    ret->neg = 0;
    bn_big_endian_to_words(ret->d, num_words, in, len);
    return ret;
}

// Writes the shortest encoding, so out needs BN_num_bytes(bn) bytes. Zero writes nothing and
// returns 0.
std::size_t BN_bn2bin(const BIGNUM* bn, uint8_t* out) {
    const std::size_t n = BN_num_bytes(bn);
    bn_words_to_big_endian(out, n, bn->d, static_cast<std::size_t>(bn_minimal_width(bn)));
    return n;
}

// Fills exactly len bytes with leading zeros, or returns 0 before writing if the value does not
// fit.
int BN_bn2bin_padded(uint8_t* out, std::size_t len, const BIGNUM* bn) {
    const std::size_t width = static_cast<std::size_t>(bn->width);
    const std::size_t num_bytes = width * sizeof(BN_ULONG);
    if (len < num_bytes) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(bn->d);
        uint8_t excess = 0;
        for (std::size_t i = len; i < num_bytes; i++) excess |= bytes[i];
        if (excess != 0) return 0;
    }
    // Passes no more words than len bytes can touch: len 10 needs at most 2. The bytes of those
    // words past len were found to be zero above, so the check inside holds.
    bn_words_to_big_endian(out, len, bn->d, width < (len + 7) / 8 ? width : (len + 7) / 8);
    return 1;
}

}  // namespace qelvo_lc

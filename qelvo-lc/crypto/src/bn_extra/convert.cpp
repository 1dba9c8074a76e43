/*
 * Parses hexadecimal and decimal text into BIGNUMs and writes a BIGNUM into a CBB at a fixed
 * width. The parsers share bn_x2bn, which handles the sign, counts leading digits and picks the
 * destination, then passes the digit run to a base-specific decoder. Parsing stops at the first
 * non-digit, and the returned count tells the caller how much was consumed.
 */
#include <climits>
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/bn_extra/convert";

// Fills words from least significant up: 20 digits give one word from the last 16 and a second
// from the first 4. The length cap keeps the bit count, four per digit, within int.
int decode_hex(BIGNUM* bn, const char* in, int in_len) {
    if (in_len > INT_MAX / 4) {
        QELVO_LC_BN_ERROR(bn_reason::bignum_too_long, kFile);
        return 0;
    }
    if (!bn_expand(bn, static_cast<std::size_t>(in_len) * 4)) return 0;
    int i = 0;
    while (in_len > 0) {
        // Groups of up to 16 digits from the right end, each read most significant first.
        int todo = in_len < 16 ? in_len : 16;
        BN_ULONG word = 0;
        for (int j = todo; j > 0; j--) {
            uint8_t hex = 0;
            OPENSSL_fromxdigit(&hex, in[in_len - j]);
            word = (word << 4) | hex;
        }
        QELVO_LC_BN_CHECK(i < bn->dmax);
        bn->d[i++] = word;
        in_len -= todo;
    }
    bn->width = i;
    bn_set_minimal_width(bn);
    return 1;
}

// Needs bn to start at zero. The first group takes the odd digits so that later ones are all 19
// long: 40 digits split as 2, 19, 19, each step multiplying by 10^19 and adding.
int decode_dec(BIGNUM* bn, const char* in, int in_len) {
    constexpr BN_ULONG kTen19 = 10000000000000000000ull;
    int j = in_len % 19;
    if (j == 0) j = 19;
    BN_ULONG l = 0;
    for (int i = 0; i < in_len; i++) {
        l = l * 10 + static_cast<BN_ULONG>(in[i] - '0');
        if (--j == 0) {
            if (!BN_mul_word(bn, kTen19) || !BN_add_word(bn, l)) return 0;
            l = 0;
            j = 19;
        }
    }
    return 1;
}

using decode_func = int (*)(BIGNUM*, const char*, int);
using char_test_func = int (*)(int);

int bn_x2bn(BIGNUM** outp, const char* in, decode_func decode, char_test_func want_char) {
    if (in == nullptr || *in == 0) return 0;
    int neg = 0;
    if (*in == '-') {
        neg = 1;
        in++;
    }
    int num = 0;
    while (want_char(static_cast<unsigned char>(in[num])) && num + neg < INT_MAX) num++;
    if (num == 0) {
        QELVO_LC_BN_ERROR(bn_reason::invalid_input, kFile);
        return 0;
    }
    // A null outp only measures the number, sign included, without decoding.
    if (outp == nullptr) return num + neg;
    BIGNUM* ret = nullptr;
    if (*outp == nullptr) {
        ret = BN_new();
        if (ret == nullptr) return 0;
    } else {
        ret = *outp;
        BN_zero(ret);
    }
    if (!decode(ret, in, num)) {
        // Frees only a BIGNUM allocated here; a caller's own object stays theirs, but its old
        // value is already gone.
        if (*outp == nullptr) BN_free(ret);
        return 0;
    }
    bn_set_minimal_width(ret);
    if (!BN_is_zero(ret)) ret->neg = neg;
    *outp = ret;
    return num + neg;
}
}  // namespace

int BN_hex2bn(BIGNUM** outp, const char* in) {
    return bn_x2bn(outp, in, decode_hex, OPENSSL_isxdigit);
}

int BN_dec2bn(BIGNUM** outp, const char* in) {
    return bn_x2bn(outp, in, decode_dec, OPENSSL_isdigit);
}

int BN_asc2bn(BIGNUM** outp, const char* in) {
    const char* const orig_in = in;
    if (*in == '-') in++;
    if (in[0] == '0' && (in[1] == 'X' || in[1] == 'x')) {
        if (!BN_hex2bn(outp, in + 2)) return 0;
    } else {
        if (!BN_dec2bn(outp, in)) return 0;
    }
    // The prefix test had to skip the sign, so it is applied here, except to zero.
    if (*orig_in == '-' && !BN_is_zero(*outp)) (*outp)->neg = 1;
    return 1;
}

int BN_bn2cbb_padded(CBB* cbb, std::size_t len, const BIGNUM* bn) {
    uint8_t* ptr = nullptr;
    return CBB_add_space(cbb, &ptr, len) && BN_bn2bin_padded(ptr, len, bn);
}

}  // namespace qelvo_lc

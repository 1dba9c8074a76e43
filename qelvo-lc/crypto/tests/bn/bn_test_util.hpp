// Helpers shared by the big-number tests: owning handles, text in and out, operand patterns.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/bn.hpp"
#include "qelvo_lc/err.hpp"

namespace qelvo_lc::bntest {

// unique_ptr skips its deleter for a null pointer, so a Bn may hold the null result of a failed
// call.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
struct MontFree {
    void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
using Mont = std::unique_ptr<BN_MONT_CTX, MontFree>;

inline Bn hex(const std::string& s) {
    BIGNUM* b = nullptr;
    // BN_hex2bn allocates the number because b is null, and returns the characters it used, minus
    // sign included. Comparing with the full length catches trailing text that is not hexadecimal.
    EXPECT_EQ(BN_hex2bn(&b, s.c_str()), static_cast<int>(s.size())) << s;
    return Bn(b);
}
inline Bn word(BN_ULONG w) {
    Bn b(BN_new());
    BN_set_word(b.get(), w);
    return b;
}

// Signed upper-case hexadecimal without leading zeros, the oracle's form.
inline std::string text(const BIGNUM* b) {
    // Zero has no bytes, so out stays empty and the search below yields "0". The bytes hold only
    // the magnitude; the sign is added from neg.
    std::vector<uint8_t> bytes(BN_num_bytes(b));
    BN_bn2bin(b, bytes.data());
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    const auto first = out.find_first_not_of('0');
    out = first == std::string::npos ? "0" : out.substr(first);
    if (b->neg) out = "-" + out;
    return out;
}

// Peeking leaves the queue as it is, so clear it first where an older error could match.
inline int last_reason() {
    return err_get_reason(ERR_peek_last_error());
}
inline int last_lib() {
    return err_get_lib(ERR_peek_last_error());
}

// Operands that hit carries and word boundaries: random words, all-ones words, a lone top bit,
// zero words in the middle, a small top word.
inline std::string operand(std::mt19937_64& rng, int words, int pattern, bool negative = false) {
    // Returns early because w.back() needs at least one word.
    if (words == 0) return "0";
    std::vector<uint64_t> w(static_cast<std::size_t>(words));
    for (auto& x : w) x = rng();
    switch (pattern % 5) {
        case 1:
            for (auto& x : w) x = ~uint64_t{0};
            break;
        case 2:
            for (auto& x : w) x = 0;
            w.back() = uint64_t{1} << 63;
            // Uses |= because with a single word this is also the top word, giving 2^63 + 1.
            w[0] |= 1;
            break;
        case 3:
            for (std::size_t i = 1; i + 1 < w.size(); i++) w[i] = 0;
            break;
        case 4:
            // Leaves an odd top word from 1 to 15.
            w.back() = (w.back() >> 60) | 1;
            break;
        default:
            w.back() |= 1;
    }
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (auto it = w.rbegin(); it != w.rend(); ++it)
        for (int shift = 60; shift >= 0; shift -= 4) s += digits[(*it >> shift) & 15];
    const auto first = s.find_first_not_of('0');
    s = first == std::string::npos ? "0" : s.substr(first);
    // Zero never gets a sign, matching the form text produces.
    if (negative && s != "0") s = "-" + s;
    return s;
}

}  // namespace qelvo_lc::bntest

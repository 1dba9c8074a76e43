/*
 * Computes the Jacobi symbol (a/b) for odd, non-negative b with a Euclid-like loop that strips
 * factors of two, applies reciprocity and swaps. ret holds the sign gathered so far, and -2
 * reports an error.
 */
#include "fipsmodule/bn/internal.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/bn/jacobi";
// (2/b) for odd b, indexed by b mod 8.
constexpr int kTable[8] = {0, 1, 0, -1, 0, -1, 0, 1};
}  // namespace

int bn_jacobi(const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) {
    if (!BN_is_odd(b)) {
        QELVO_LC_BN_ERROR(bn_reason::called_with_even_modulus, kFile);
        return -2;
    }
    if (BN_is_negative(b)) {
        QELVO_LC_BN_ERROR(bn_reason::negative_number, kFile);
        return -2;
    }
    int ret = -2;
    BN_CTX_start(ctx);
    BIGNUM* A = BN_CTX_get(ctx);
    BIGNUM* B = BN_CTX_get(ctx);
    do {
        if (B == nullptr || !BN_copy(A, a) || !BN_copy(B, b)) break;
        ret = 1;
        bool failed = false;
        while (true) {
            if (BN_is_zero(A)) {
                // A zero A leaves gcd(a, b) in B; the symbol is 0 unless that is 1.
                ret = BN_is_one(B) ? ret : 0;
                break;
            }
            int i = 0;
            while (!BN_is_bit_set(A, i)) i++;
            if (!BN_rshift(A, A, i)) {
                failed = true;
                break;
            }
            // Pairs of twos cancel, as (2/b) squared is 1, so only an odd count matters.
            if (i & 1) ret = ret * kTable[B->width > 0 ? B->d[0] & 7 : 0];
            // Reciprocity: the sign flips when both are 3 mod 4 (A's two's complement if
            // negative).
            const BN_ULONG a0 = A->width > 0 ? (A->neg ? ~A->d[0] : A->d[0]) : 0;
            const BN_ULONG b0 = B->width > 0 ? B->d[0] : 0;
            // For a = 3, b = 7 both have bit 1 set, so the sign turns to -1; B becomes 7 mod 3 = 1
            // and no later round changes it.
            if (a0 & b0 & 2) ret = -ret;
            if (!BN_nnmod(B, B, A, ctx)) {
                failed = true;
                break;
            }
            BIGNUM* tmp = A;
            A = B;
            B = tmp;
            tmp->neg = 0;
        }
        if (failed) ret = -2;
    } while (false);
    BN_CTX_end(ctx);
    return ret;
}

}  // namespace qelvo_lc

// Power2Round, Decompose, MakeHint and UseHint of FIPS 204.
#include "ml_dsa_internal.hpp"

namespace qelvo_lc {

namespace {
// Splits a coefficient into high and low parts and computes or applies the one-bit hint that
// corrects the high part. The signer makes hints from a low and a high part; the verifier passes
// its own value to use_hint, which calls decompose itself.
constexpr const char kRoundingFile[] = "crypto/fipsmodule/ml_dsa/./ml_dsa_ref/rounding";
}

int32_t ml_dsa_power2round(int32_t* a0, int32_t a) {
    // Halves round down: with ML_DSA_D = 13, 4096 gives a1 = 0, a0 = 4096, while 4097 gives 1 and
    // -4095.
    const int32_t a1 = (a + (1 << (ML_DSA_D - 1)) - 1) >> ML_DSA_D;
    *a0 = a - (a1 << ML_DSA_D);
    return a1;
}

int32_t ml_dsa_decompose(const ml_dsa_params* params, int32_t* a0, int32_t a) {
    QELVO_LC_ML_DSA_ASSERT(
        (params->gamma2 == (ML_DSA_Q - 1) / 32) || (params->gamma2 == (ML_DSA_Q - 1) / 88),
        kRoundingFile);
    int32_t a1 = (a + 127) >> 7;
    if (params->gamma2 == (ML_DSA_Q - 1) / 32) {
        a1 = (a1 * 1025 + (1 << 21)) >> 22;
        // For a = q - 1 the quotient is 16 and wraps to 0; the step on r0 below then turns q - 1
        // into -1.
        a1 &= 15;
    } else {
        a1 = (a1 * 11275 + (1 << 23)) >> 24;
        a1 &= ~((43 - a1) >> 31);
    }
    int32_t r0 = a - a1 * 2 * params->gamma2;
    r0 -= (((ML_DSA_Q - 1) / 2 - r0) >> 31) & ML_DSA_Q;
    *a0 = r0;
    return a1;
}

int32_t ml_dsa_make_hint(const ml_dsa_params* params, int32_t a0, int32_t a1) {
    // 1 when a0 > gamma2, a0 < -gamma2, or a0 = -gamma2 with a1 != 0, from sign masks: the
    // hints of a rejected round must not show. |a0| < q, so nothing overflows.
    const int32_t gamma2 = params->gamma2;
    const int32_t above = (gamma2 - a0) >> 31;
    const int32_t below = (a0 + gamma2) >> 31;
    const int32_t d = a0 + gamma2;
    // All ones only when d is 0, since otherwise d or -d is negative.
    const int32_t at_lower = ~((d | -d) >> 31);
    const int32_t a1_nonzero = (a1 | -a1) >> 31;
    return (above | below | (at_lower & a1_nonzero)) & 1;
}

int32_t ml_dsa_use_hint(const ml_dsa_params* params, int32_t a, int32_t hint) {
    QELVO_LC_ML_DSA_ASSERT(
        (params->gamma2 == (ML_DSA_Q - 1) / 32) || (params->gamma2 == (ML_DSA_Q - 1) / 88),
        kRoundingFile);
    int32_t a0;
    const int32_t a1 = ml_dsa_decompose(params, &a0, a);
    if (hint == 0) return a1;
    if (params->gamma2 == (ML_DSA_Q - 1) / 32) {
        if (a0 > 0) return (a1 + 1) & 15;
        return (a1 - 1) & 15;
    }
    if (a0 > 0) return a1 == 43 ? 0 : a1 + 1;
    // Steps wrap modulo 44, so 0 goes down to 43.
    return a1 == 0 ? 43 : a1 - 1;
}

}  // namespace qelvo_lc

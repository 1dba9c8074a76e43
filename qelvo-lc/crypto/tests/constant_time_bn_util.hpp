// Deterministic big numbers for the constant-time checks of the big-number routines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "constant_time_util.hpp"
#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/bn.hpp"

namespace constant_time {

// A deterministic value of `words` words, its top word non-zero; `top_shift` keeps it below a
// modulus of the same width made with shift 0.
inline qelvo_lc::BIGNUM* pattern(int words, uint64_t seed, unsigned top_shift = 0) {
    qelvo_lc::BIGNUM* b = qelvo_lc::BN_new();
    require(qelvo_lc::bn_wexpand(b, static_cast<size_t>(words)));
    uint64_t x = seed;
    for (int i = 0; i < words; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        b->d[i] = x;
    }
    b->d[words - 1] |= uint64_t{1} << 63;
    b->d[words - 1] >>= top_shift;
    b->width = words;
    return b;
}

}  // namespace constant_time

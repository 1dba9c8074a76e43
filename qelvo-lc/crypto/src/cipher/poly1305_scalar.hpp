// Scalar Poly1305 used inside the stitched ChaCha20-Poly1305 routines.
#pragma once

#include <cstdint>

#include "internal.hpp"

namespace qelvo_lc::cipher_internal {

// Poly1305 of the stitched routines: one multiplication per block on a 130-bit accumulator in
// three 64-bit words, partially reduced with 2^130 = 5.
class ScalarPoly {
  public:
    explicit ScalarPoly(const uint8_t key[32]) {
        r0_ = load_le64(key) & 0x0ffffffc0fffffff;
        r1_ = load_le64(key + 8) & 0x0ffffffc0ffffffc;
        s0_ = load_le64(key + 16);
        s1_ = load_le64(key + 24);
    }
    __attribute__((always_inline)) void block(const uint8_t* p, uint64_t hibit = 1) {
        using u = unsigned __int128;
        u t = u(h0_) + load_le64(p);
        h0_ = uint64_t(t);
        t = u(h1_) + load_le64(p + 8) + uint64_t(t >> 64);
        h1_ = uint64_t(t);
        h2_ += uint64_t(t >> 64) + hibit;
        // (h2:h1:h0) * (r1:r0); r1 is a multiple of 4, so r1 * 2^128 folds to (r1 / 4) * 5.
        const uint64_t s1 = r1_ + (r1_ >> 2);
        const u d0 = u(h0_) * r0_ + u(h1_) * s1;
        const u d1 = u(h0_) * r1_ + u(h1_) * r0_ + u(h2_ * s1);
        const uint64_t d2 = h2_ * r0_;
        const u m1 = d1 + uint64_t(d0 >> 64);
        const uint64_t m2 = d2 + uint64_t(m1 >> 64);
        h0_ = uint64_t(d0);
        h1_ = uint64_t(m1);
        // Fold the part above 2^130: (m2 >> 2) * 5.
        const uint64_t c = (m2 >> 2) + (m2 & ~uint64_t(3));
        h2_ = m2 & 3;
        t = u(h0_) + c;
        h0_ = uint64_t(t);
        t = u(h1_) + uint64_t(t >> 64);
        h1_ = uint64_t(t);
        h2_ += uint64_t(t >> 64);
    }
    void blocks(const uint8_t* p, size_t len) {
        for (; len >= 16; p += 16, len -= 16) block(p);
    }
    void finish(uint8_t tag[16]) {
        using u = unsigned __int128;
        // h - p = h + 5 - 2^130; keep it if not negative.
        u t = u(h0_) + 5;
        const uint64_t g0 = uint64_t(t);
        t = u(h1_) + uint64_t(t >> 64);
        const uint64_t g1 = uint64_t(t);
        const uint64_t g2 = h2_ + uint64_t(t >> 64);
        const uint64_t mask = 0 - (g2 >> 2);  // all ones when h >= p
        h0_ = (h0_ & ~mask) | (g0 & mask);
        h1_ = (h1_ & ~mask) | (g1 & mask);
        t = u(h0_) + s0_;
        store_le64(tag, uint64_t(t));
        store_le64(tag + 8, h1_ + s1_ + uint64_t(t >> 64));
    }

  private:
    uint64_t r0_, r1_, s0_, s1_;
    uint64_t h0_ = 0, h1_ = 0, h2_ = 0;
};

}  // namespace qelvo_lc::cipher_internal

// AES-GCM with 512-bit vectors (AVX-512 F/DQ/BW/VL, VAES, VPCLMULQDQ): GHASH key powers, buffer
// GHASH, the initial counter block and the stitched counter-mode encryption and decryption.
//
// Written once against the SIMDe names. The library compiles it with the vector instructions
// enabled, where every name is the processor's own instruction; the tests compile it a second
// time without them, in another namespace, so machines without these instructions still run it.
// The includer defines QELVO_GCM512_NS before including this file.
#pragma once

#include <simde/x86/avx512.h>
#include <simde/x86/clmul.h>

#include <cstdint>
#include <cstring>

#include "qelvo_lc/cipher/gcm.hpp"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && \
    defined(__AVX512DQ__) && defined(__VAES__) && defined(__VPCLMULQDQ__)
#define QELVO_GCM512_NATIVE 1
#include <immintrin.h>
#else
#define QELVO_GCM512_NATIVE 0
#endif

namespace qelvo_lc::QELVO_GCM512_NS {

using V = simde__m512i;
using V128 = simde__m128i;
using mask64 = uint64_t;

// The read-only constants; 64-byte items on 64-byte boundaries, SHIFT_MASK, ALL_F and ZERO back
// to back (the partial-block step reads 16-byte windows across them).
struct alignas(64) Constants {
    uint8_t POLY[64];
    uint64_t POLY2[8];
    uint32_t TWOONE[16];
    uint8_t SHUF_MASK[64];
    uint8_t SHIFT_MASK[16];
    uint8_t ALL_F[16];
    uint8_t ZERO[16];
    uint8_t ONEa[16];
    uint8_t ONEf[64];
    uint32_t ddq_add_1234[16];
    uint32_t ddq_add_5678[16];
    uint32_t ddq_add_4444[16];
    uint32_t ddq_add_8888[16];
    uint8_t ddq_addbe_1234[64];
    uint8_t ddq_addbe_4444[64];
    uint16_t byte_len_to_mask_table[17];
    alignas(8) uint64_t byte64_len_to_mask_table[65];
};

constexpr Constants make_constants() {
    Constants c{};
    c.POLY[0] = 0x01;
    c.POLY[15] = 0xC2;
    for (int l = 0; l < 4; l++) {
        c.POLY2[2 * l] = 0x00000001C2000000ull;
        c.POLY2[2 * l + 1] = 0xC200000000000000ull;
        for (int b = 0; b < 16; b++) {
            c.SHUF_MASK[16 * l + b] = uint8_t(15 - b);
            c.ddq_addbe_1234[16 * l + b] = (b == 15) ? uint8_t(l + 1) : 0;
            c.ddq_addbe_4444[16 * l + b] = (b == 15) ? 4 : 0;
        }
        c.ddq_add_1234[4 * l] = uint32_t(l + 1);
        c.ddq_add_5678[4 * l] = uint32_t(l + 5);
        c.ddq_add_4444[4 * l] = 4;
        c.ddq_add_8888[4 * l] = 8;
    }
    c.TWOONE[0] = 1;
    c.TWOONE[3] = 1;
    for (int b = 0; b < 16; b++) {
        c.SHIFT_MASK[b] = uint8_t(b);
        c.ALL_F[b] = 0xFF;
    }
    c.ONEa[0] = 1;
    c.ONEf[15] = 1;
    for (int i = 0; i <= 16; i++) c.byte_len_to_mask_table[i] = uint16_t((1u << i) - 1);
    for (int i = 0; i <= 64; i++) c.byte64_len_to_mask_table[i] = i == 64 ? ~0ull : (1ull << i) - 1;
    return c;
}

inline constexpr Constants kC = make_constants();

#define QELVO_GCM512_INLINE __attribute__((always_inline)) inline

// ---- Vector operations missing from the emulation, or spelled differently there ----

QELVO_GCM512_INLINE V load(const void* p) {
    return simde_mm512_loadu_si512(p);
}
QELVO_GCM512_INLINE void store(void* p, V v) {
    simde_mm512_storeu_si512(p, v);
}
QELVO_GCM512_INLINE V128 load128(const void* p) {
    return simde_mm_loadu_si128(static_cast<const simde__m128i*>(p));
}
QELVO_GCM512_INLINE void store128(void* p, V128 v) {
    simde_mm_storeu_si128(static_cast<simde__m128i*>(p), v);
}
QELVO_GCM512_INLINE V zero() {
    return simde_mm512_setzero_si512();
}
QELVO_GCM512_INLINE V vxor(V a, V b) {
    return simde_mm512_xor_si512(a, b);
}
QELVO_GCM512_INLINE V xor3(V a, V b, V c) {
    return simde_mm512_ternarylogic_epi64(a, b, c, 0x96);
}
QELVO_GCM512_INLINE V shuf(V a) {
    return simde_mm512_shuffle_epi8(a, load(kC.SHUF_MASK));
}
QELVO_GCM512_INLINE V bcast(V128 a) {
    return simde_mm512_broadcast_i32x4(a);
}
QELVO_GCM512_INLINE V128 lane0(V a) {
    return simde_mm512_castsi512_si128(a);
}
QELVO_GCM512_INLINE V zext(V128 a) {
    return simde_mm512_inserti32x4(zero(), a, 0);
}
template <int L>
QELVO_GCM512_INLINE V bcast_lane(V a) {
    return simde_mm512_shuffle_i32x4(a, a, L * 0x55);
}

#if QELVO_GCM512_NATIVE
QELVO_GCM512_INLINE V loadz(mask64 m, const uint8_t* p) {
    return _mm512_maskz_loadu_epi8(m, p);
}
QELVO_GCM512_INLINE void store_masked(uint8_t* p, mask64 m, V v) {
    _mm512_mask_storeu_epi8(p, m, v);
}
QELVO_GCM512_INLINE V loadz64(uint8_t m, const void* p) {
    return _mm512_maskz_loadu_epi64(m, p);
}
template <int N>
QELVO_GCM512_INLINE V bslli(V a) {
    return _mm512_bslli_epi128(a, N);
}
template <int N>
QELVO_GCM512_INLINE V bsrli(V a) {
    return _mm512_bsrli_epi128(a, N);
}
QELVO_GCM512_INLINE V aesenc(V a, V k) {
    return _mm512_aesenc_epi128(a, k);
}
QELVO_GCM512_INLINE V aesenclast(V a, V k) {
    return _mm512_aesenclast_epi128(a, k);
}
#else
// Byte-wise stand-ins: they touch only the selected bytes, as the instructions do.
inline V loadz(mask64 m, const uint8_t* p) {
    alignas(64) uint8_t b[64] = {};
    for (int i = 0; i < 64; i++)
        if ((m >> i) & 1) b[i] = p[i];
    return load(b);
}
inline void store_masked(uint8_t* p, mask64 m, V v) {
    alignas(64) uint8_t b[64];
    store(b, v);
    for (int i = 0; i < 64; i++)
        if ((m >> i) & 1) p[i] = b[i];
}
inline V loadz64(uint8_t m, const void* p) {
    alignas(64) uint64_t w[8] = {};
    for (int i = 0; i < 8; i++)
        if ((m >> i) & 1) std::memcpy(&w[i], static_cast<const uint8_t*>(p) + 8 * i, 8);
    return load(w);
}
template <int N>
inline V bslli(V a) {
    alignas(64) uint8_t s[64], d[64] = {};
    store(s, a);
    for (int l = 0; l < 4; l++)
        for (int i = N; i < 16; i++) d[16 * l + i] = s[16 * l + i - N];
    return load(d);
}
template <int N>
inline V bsrli(V a) {
    alignas(64) uint8_t s[64], d[64] = {};
    store(s, a);
    for (int l = 0; l < 4; l++)
        for (int i = 0; i + N < 16; i++) d[16 * l + i] = s[16 * l + i + N];
    return load(d);
}
struct Sbox {
    uint8_t v[256];
};
// The AES S-box from the field inverse (through powers of the generator 3) and the affine map,
// so no table is copied in.
constexpr Sbox make_sbox() {
    uint8_t exp[256] = {}, log[256] = {};
    int x = 1;
    for (int i = 0; i < 255; i++) {
        exp[i] = uint8_t(x);
        log[x] = uint8_t(i);
        x ^= (x << 1) ^ ((x & 0x80) ? 0x11B : 0);
        x &= 0xFF;
    }
    Sbox s{};
    for (int i = 0; i < 256; i++) {
        const int inv = i == 0 ? 0 : exp[(255 - log[i]) % 255];
        int r = inv;
        for (int k = 1; k <= 4; k++) r ^= ((inv << k) | (inv >> (8 - k))) & 0xFF;
        s.v[i] = uint8_t(r ^ 0x63);
    }
    return s;
}
inline constexpr Sbox kSbox = make_sbox();
inline V aes_round_sw(V a, V k, bool last) {
    alignas(64) uint8_t s[64], key[64], o[64];
    store(s, a);
    store(key, k);
    for (int l = 0; l < 4; l++) {
        uint8_t* st = s + 16 * l;
        uint8_t t[16];
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 4; r++) t[4 * c + r] = kSbox.v[st[4 * ((c + r) % 4) + r]];
        for (int c = 0; c < 4 && !last; c++) {
            uint8_t* col = t + 4 * c;
            auto x2 = [](uint8_t v) { return uint8_t((v << 1) ^ ((v & 0x80) ? 0x1B : 0)); };
            const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
            col[0] = uint8_t(x2(a0) ^ x2(a1) ^ a1 ^ a2 ^ a3);
            col[1] = uint8_t(a0 ^ x2(a1) ^ x2(a2) ^ a2 ^ a3);
            col[2] = uint8_t(a0 ^ a1 ^ x2(a2) ^ x2(a3) ^ a3);
            col[3] = uint8_t(x2(a0) ^ a0 ^ a1 ^ a2 ^ x2(a3));
        }
        for (int i = 0; i < 16; i++) o[16 * l + i] = t[i] ^ key[16 * l + i];
    }
    return load(o);
}
inline V aesenc(V a, V k) {
    return aes_round_sw(a, k, false);
}
inline V aesenclast(V a, V k) {
    return aes_round_sw(a, k, true);
}
#endif

// ---- GHASH arithmetic ----

// Unreduced sums of the one-reduction GHASH: high, low and middle products, four lanes each.
struct Sums {
    V hi, lo, mid;
};

QELVO_GCM512_INLINE void mul_start(Sums& s, V a, V k) {
    s.hi = simde_mm512_clmulepi64_epi128(a, k, 0x11);
    s.lo = simde_mm512_clmulepi64_epi128(a, k, 0x00);
    s.mid =
        vxor(simde_mm512_clmulepi64_epi128(a, k, 0x01), simde_mm512_clmulepi64_epi128(a, k, 0x10));
}
QELVO_GCM512_INLINE void mul_add(Sums& s, V a, V k) {
    s.hi = vxor(s.hi, simde_mm512_clmulepi64_epi128(a, k, 0x11));
    s.lo = vxor(s.lo, simde_mm512_clmulepi64_epi128(a, k, 0x00));
    s.mid = xor3(s.mid, simde_mm512_clmulepi64_epi128(a, k, 0x01),
                 simde_mm512_clmulepi64_epi128(a, k, 0x10));
}

// The two reduction phases with POLY2, lane by lane: (hi:lo) * x^-128 modulo P.
QELVO_GCM512_INLINE V reduce_lanes(V hi, V lo) {
    const V poly2 = load(kC.POLY2);
    const V u = bslli<8>(simde_mm512_clmulepi64_epi128(poly2, lo, 0x01));
    lo = vxor(lo, u);
    const V v = bsrli<4>(simde_mm512_clmulepi64_epi128(poly2, lo, 0x00));
    const V w = bslli<4>(simde_mm512_clmulepi64_epi128(poly2, lo, 0x10));
    return xor3(hi, v, w);
}

// Full multiply in every lane: A * K * x, reduced (A * H^k for a stored key power K_k).
QELVO_GCM512_INLINE V mul(V a, V k) {
    Sums s{};
    mul_start(s, a, k);
    return reduce_lanes(vxor(s.hi, bsrli<8>(s.mid)), vxor(s.lo, bslli<8>(s.mid)));
}

// Split, fold the four lanes into one and reduce: the new accumulator in lane 0.
QELVO_GCM512_INLINE V128 reduce_sums(const Sums& s) {
    V hi = vxor(s.hi, bsrli<8>(s.mid));
    V lo = vxor(s.lo, bslli<8>(s.mid));
    const simde__m256i h256 = simde_mm256_xor_si256(simde_mm512_castsi512_si256(hi),
                                                    simde_mm512_extracti64x4_epi64(hi, 1));
    const simde__m256i l256 = simde_mm256_xor_si256(simde_mm512_castsi512_si256(lo),
                                                    simde_mm512_extracti64x4_epi64(lo, 1));
    const V128 h = simde_mm_xor_si128(simde_mm256_castsi256_si128(h256),
                                      simde_mm256_extracti128_si256(h256, 1));
    const V128 l = simde_mm_xor_si128(simde_mm256_castsi256_si128(l256),
                                      simde_mm256_extracti128_si256(l256, 1));
    return lane0(reduce_lanes(zext(h), zext(l)));
}

QELVO_GCM512_INLINE V128 reflect128(V128 a) {
    return simde_mm_shuffle_epi8(a, load128(kC.SHUF_MASK));
}

// Single multiply of a reflected value by the stored power K_1.
QELVO_GCM512_INLINE V128 mul_h1(V128 x, const uint8_t* table) {
    return lane0(mul(zext(x), zext(load128(table + 15 * 16))));
}

// Powers for `count` blocks (1 to 4) of one vector from consecutive entries at `p`; lanes past
// `count` get zero and read nothing.
QELVO_GCM512_INLINE V powers(const uint8_t* p, int count) {
    if (count >= 4) return load(p);
    return loadz64(uint8_t((1u << (2 * count)) - 1), p);
}

// Frame key-power area: H^48 .. H^1 at positions 0 .. 47 (H^k at 48 - k).
struct alignas(64) Frame {
    uint8_t powers[768];
};

// Rows 8 to 11 from the context's table, then rows 7 down to `lowest_row`, each row x H^8.
inline void frame_extend(Frame& f, const uint8_t* table, int lowest_row, bool copy) {
    if (copy)
        for (int r = 0; r < 4; r++) store(f.powers + 512 + 64 * r, load(table + 64 * r));
    const V h8 = bcast(load128(table + 8 * 16));
    for (int r = 7; r >= lowest_row; r--)
        store(f.powers + 64 * r, mul(load(f.powers + 64 * (r + 2)), h8));
}

// Hash `nblocks` (1 to 16) whole-or-padded blocks held in `vecs` (reflected) with the powers
// run that ends in H^1 at `pow_end` (pointer just past H^1), starting or adding the sums.
inline void hash_vectors(Sums& s, bool start, const V* vecs, int nblocks, const uint8_t* pow_end) {
    const uint8_t* p = pow_end - 16 * nblocks;
    for (int v = 0; v * 4 < nblocks; v++) {
        const int cnt = nblocks - 4 * v < 4 ? nblocks - 4 * v : 4;
        const V k = powers(p + 64 * v, cnt);
        if (start && v == 0)
            mul_start(s, vecs[v], k);
        else
            mul_add(s, vecs[v], k);
    }
}

// ---- GHASH set-up and buffer hashing ----

inline void init(u128 Htable[16], const uint64_t H[2]) {
    uint8_t* table = reinterpret_cast<uint8_t*>(Htable);
    const V128 h = simde_mm_set_epi64x(int64_t(H[0]), int64_t(H[1]));
    // H << 1 across the 128 bits; the bit shifted out selects POLY through the TWOONE pattern.
    const V128 shifted = simde_mm_or_si128(simde_mm_slli_epi64(h, 1),
                                           simde_mm_srli_epi64(simde_mm_slli_si128(h, 8), 63));
    const V128 carry = simde_mm_shuffle_epi32(simde_mm_srli_epi32(h, 31), 0xFF);
    const V128 twoone = load128(kC.TWOONE);
    const V128 sel = simde_mm_cmpeq_epi32(simde_mm_and_si128(carry, twoone), twoone);
    const V128 k1 = simde_mm_xor_si128(shifted, simde_mm_and_si128(sel, load128(kC.POLY)));
    store128(table + 15 * 16, k1);
    const V128 k2 = lane0(mul(zext(k1), zext(k1)));
    store128(table + 14 * 16, k2);
    // [K_2, K_1] x [K_2, K_2] = [K_4, K_3]
    const V pair = simde_mm512_inserti32x4(zext(k2), k1, 1);
    const V k43 = mul(pair, bcast(k2));
    store128(table + 12 * 16, simde_mm512_extracti32x4_epi32(k43, 0));
    store128(table + 13 * 16, simde_mm512_extracti32x4_epi32(k43, 1));
    const V row3 = load(table + 12 * 16);  // K_4 .. K_1
    const V k4 = bcast(load128(table + 12 * 16));
    const V row2 = mul(row3, k4);  // K_8 .. K_5
    store(table + 8 * 16, row2);
    const V k8 = bcast(load128(table + 8 * 16));
    store(table + 4 * 16, mul(row3, k8));  // K_12 .. K_9
    store(table + 0 * 16, mul(row2, k8));  // K_16 .. K_13
}

inline void gmult(uint8_t Xi[16], const u128 Htable[16]) {
    const V128 x = reflect128(load128(Xi));
    store128(Xi, reflect128(mul_h1(x, reinterpret_cast<const uint8_t*>(Htable))));
}

// Absorbs `len` bytes into the reflected accumulator (steps of 48, 32, 16 blocks, then a masked
// tail); `frame`/`ready` carry the higher powers between steps of one call.
inline V128 ghash_reflected(V128 x, const uint8_t* table, const uint8_t* in, uint64_t len,
                            Frame& frame, bool& ready) {
    const V shuf_mask = load(kC.SHUF_MASK);
    auto block_vec = [&](const uint8_t* p) { return simde_mm512_shuffle_epi8(load(p), shuf_mask); };
    while (len >= 768) {
        if (!ready) {
            frame_extend(frame, table, 0, true);
            ready = true;
        }
        Sums s{};
        for (int v = 0; v < 12; v++) {
            V d = block_vec(in + 64 * v);
            if (v == 0) d = vxor(d, zext(x));
            if (v == 0)
                mul_start(s, d, load(frame.powers + 64 * v));
            else
                mul_add(s, d, load(frame.powers + 64 * v));
        }
        x = reduce_sums(s);
        len -= 768;
        in += 768;
    }
    if (len >= 512) {
        if (!ready) {
            frame_extend(frame, table, 4, true);
            ready = true;
        }
        Sums s{};
        for (int v = 0; v < 8; v++) {
            V d = block_vec(in + 64 * v);
            if (v == 0) d = vxor(d, zext(x));
            if (v == 0)
                mul_start(s, d, load(frame.powers + 256 + 64 * v));
            else
                mul_add(s, d, load(frame.powers + 256 + 64 * v));
        }
        x = reduce_sums(s);
        len -= 512;
        in += 512;
    } else if (len >= 256) {
        Sums s{};
        for (int v = 0; v < 4; v++) {
            V d = block_vec(in + 64 * v);
            if (v == 0) d = vxor(d, zext(x));
            if (v == 0)
                mul_start(s, d, load(table + 64 * v));
            else
                mul_add(s, d, load(table + 64 * v));
        }
        x = reduce_sums(s);
        len -= 256;
        in += 256;
    }
    if (len != 0) {
        const int r = int(len);
        const int n = (r + 15) / 16;
        const int nv = (n + 3) / 4;
        V vecs[4];
        for (int v = 0; v < nv; v++) {
            const V raw = (v == nv - 1)
                              ? loadz(kC.byte64_len_to_mask_table[r - 64 * v], in + 64 * v)
                              : load(in + 64 * v);
            vecs[v] = simde_mm512_shuffle_epi8(raw, shuf_mask);
        }
        vecs[0] = vxor(vecs[0], zext(x));
        Sums s{};
        hash_vectors(s, true, vecs, n, table + 256);
        x = reduce_sums(s);
    }
    return x;
}

// Zeroes the frame key powers with whole-vector stores the compiler may not drop.
inline void wipe(Frame& f) {
    for (int r = 0; r < 12; r++) store(f.powers + 64 * r, zero());
    __asm__ __volatile__("" : : "r"(f.powers) : "memory");
}

inline void ghash(uint8_t Xi[16], const u128 Htable[16], const uint8_t* in, size_t len) {
    V128 x = reflect128(load128(Xi));
    if (len != 0) {
        Frame frame;
        bool ready = false;
        x = ghash_reflected(x, reinterpret_cast<const uint8_t*>(Htable), in, len, frame, ready);
        if (len > 256) wipe(frame);
    }
    store128(Xi, reflect128(x));
}

// ---- AES ----

template <int Nr>
struct RoundKeys {
    V k[Nr + 1];
    explicit RoundKeys(const AES_KEY_SCHEDULE* key) {
        const uint8_t* rk = reinterpret_cast<const uint8_t*>(key->rd_key);
        for (int i = 0; i <= Nr; i++) k[i] = bcast(load128(rk + 16 * i));
    }
};

template <int Nr>
QELVO_GCM512_INLINE V aes_one(V b, const RoundKeys<Nr>& rk) {
    b = vxor(b, rk.k[0]);
    for (int i = 1; i < Nr; i++) b = aesenc(b, rk.k[i]);
    return aesenclast(b, rk.k[Nr]);
}

template <int Nr>
void setiv(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, const uint8_t* iv, size_t iv_len) {
    V128 j0;
    if (iv_len == 12) {
        j0 = lane0(simde_mm512_mask_mov_epi8(load(kC.ONEf), 0xFFF, loadz(0xFFF, iv)));
    } else {
        const uint8_t* table = reinterpret_cast<const uint8_t*>(ctx->gcm_key.Htable);
        Frame frame;
        bool ready = false;
        V128 x = ghash_reflected(simde_mm_setzero_si128(), table, iv, iv_len, frame, ready);
        x = simde_mm_xor_si128(x, simde_mm_set_epi64x(0, int64_t(uint64_t(iv_len) * 8)));
        x = mul_h1(x, table);
        j0 = reflect128(x);
        if (iv_len > 256) wipe(frame);
    }
    const RoundKeys<Nr> rk(key);
    store128(ctx->EK0, lane0(aes_one<Nr>(zext(j0), rk)));
    store128(ctx->Yi, reflect128(j0));
}

// ---- Stitched counter-mode encryption and decryption ----

// Counter state inside a call: the last counter used, block form, in all four lanes, and its
// low byte.
struct Counter {
    V w;
    unsigned c;
};

// Counter blocks for blocks 1..n (n = 4 * nv at most 16) after the last one used; the byte-add
// form when the low byte cannot carry, the inc32 word-add form otherwise.
template <int NV>
QELVO_GCM512_INLINE void counters(Counter& ctr, int n, bool allow_byte_add, V out[NV]) {
    if (allow_byte_add && ctr.c + unsigned(n) <= 255) {
        const V four = load(kC.ddq_addbe_4444);
        out[0] = simde_mm512_add_epi32(ctr.w, load(kC.ddq_addbe_1234));
        for (int v = 1; v < NV; v++) out[v] = simde_mm512_add_epi32(out[v - 1], four);
    } else {
        const V refl = shuf(ctr.w);
        const V four = load(kC.ddq_add_4444);
        V r = simde_mm512_add_epi32(refl, load(kC.ddq_add_1234));
        out[0] = shuf(r);
        for (int v = 1; v < NV; v++) {
            r = simde_mm512_add_epi32(r, four);
            out[v] = shuf(r);
        }
    }
    ctr.c = (ctr.c + unsigned(n)) & 0xFF;
}

// One group of 16 blocks: counters, AES with the products of a held-back slot between the rounds
// (when `held` is given), keystream XOR, whole stores, reflected hash input saved into `save`.
template <int Nr, bool Enc>
QELVO_GCM512_INLINE void group16(const RoundKeys<Nr>& rk, Counter& ctr, const uint8_t* in,
                                 uint8_t* out, V save[4], const V* held, V128 x_into_held,
                                 const uint8_t* held_pow, Sums& s, bool start) {
    V b[4];
    counters<4>(ctr, 16, true, b);
    ctr.w = bcast_lane<3>(b[3]);
    for (int v = 0; v < 4; v++) b[v] = vxor(b[v], rk.k[0]);
    V d[4] = {};
    for (int r = 1; r < Nr; r++) {
        if (held != nullptr && r <= 3) {
            V a = held[r - 1];
            if (r == 1) a = vxor(a, zext(x_into_held));
            if (r == 1 && start)
                mul_start(s, a, load(held_pow));
            else
                mul_add(s, a, load(held_pow + 64 * (r - 1)));
        }
        if (r == 5)
            for (int v = 0; v < 4; v++) d[v] = load(in + 64 * v);
        if (held != nullptr && r == 6) mul_add(s, held[3], load(held_pow + 192));
        for (int v = 0; v < 4; v++) b[v] = aesenc(b[v], rk.k[r]);
    }
    for (int v = 0; v < 4; v++) {
        const V o = vxor(aesenclast(b[v], rk.k[Nr]), d[v]);
        store(out + 64 * v, o);
        save[v] = shuf(Enc ? o : d[v]);
    }
}

struct CallState {
    GCM128_CONTEXT* ctx;
    unsigned* pblocklen;
    const uint8_t* table;  // the context's H^16 .. H^1
    V128 x;
    Counter ctr;
};

// The closing-blocks procedure for N new blocks (r bytes, 1 to 256): counters, AES, masked
// load and store, and one reduction over the held-back group (if any, at `held_pow`), the whole
// new blocks and the sums already started; a short last block (or the 16th on the short path)
// is left pending.
template <int Nr, bool Enc, int N>
void closing(const RoundKeys<Nr>& rk, CallState& st, const uint8_t* in, uint8_t* out, int r,
             bool byte_add, const V* held, const uint8_t* held_pow, V128 x_into_first, Sums& s,
             bool sums_started) {
    constexpr int NV = (N + 3) / 4;
    const int b = r - 16 * (N - 1);
    const bool pending = b < 16 || N == 16;
    const int m = pending ? N - 1 : N;
    V c[NV];
    counters<NV>(st.ctr, N, byte_add, c);
    st.ctr.w = bcast_lane<(N - 1) % 4>(c[NV - 1]);
    for (int v = 0; v < NV; v++) c[v] = vxor(c[v], rk.k[0]);
    bool started = sums_started;
    V d[NV] = {};
    const mask64 tail = kC.byte64_len_to_mask_table[r - 64 * (NV - 1)];
    for (int i = 1; i < Nr; i++) {
        if (held != nullptr && i <= 3) {
            V a = held[i - 1];
            if (i == 1) a = vxor(a, zext(x_into_first));
            if (!started)
                mul_start(s, a, load(held_pow));
            else
                mul_add(s, a, load(held_pow + 64 * (i - 1)));
            started = true;
        }
        if (i == 5)
            for (int v = 0; v < NV; v++)
                d[v] = v == NV - 1 ? loadz(tail, in + 64 * v) : load(in + 64 * v);
        if (held != nullptr && i == 6) mul_add(s, held[3], load(held_pow + 192));
        for (int v = 0; v < NV; v++) c[v] = aesenc(c[v], rk.k[i]);
    }
    V h[NV];
    V image{};
    for (int v = 0; v < NV; v++) {
        const V ks = aesenclast(c[v], rk.k[Nr]);
        const V o = vxor(ks, d[v]);
        if (v == NV - 1) {
            store_masked(out + 64 * v, tail, o);
            image = Enc ? o : simde_mm512_mask_mov_epi8(ks, tail, d[v]);
            h[v] = shuf(simde_mm512_maskz_mov_epi8(tail, Enc ? o : d[v]));
        } else {
            store(out + 64 * v, o);
            h[v] = shuf(Enc ? o : d[v]);
        }
    }
    V128 pend{};
    if (pending) {
        *st.pblocklen = unsigned(b);
        constexpr int L = (N - 1) % 4;
        store128(st.ctx->EKi, simde_mm512_extracti32x4_epi32(image, L));
        pend = simde_mm512_extracti32x4_epi32(h[NV - 1], L);
        // The pending block is folded in after the reduction, unmultiplied; its lane gets a
        // zero power below.
    } else {
        *st.pblocklen = 0;
    }
    if (m > 0) {
        if (held == nullptr && !sums_started) h[0] = vxor(h[0], zext(x_into_first));
        hash_vectors(s, !started, h, m, st.table + 256);
        started = true;
    }
    if (started) st.x = reduce_sums(s);
    if (pending) st.x = simde_mm_xor_si128(st.x, pend);
}

template <int Nr, bool Enc>
void closing_dispatch(const RoundKeys<Nr>& rk, CallState& st, const uint8_t* in, uint8_t* out,
                      int r, bool byte_add, const V* held, const uint8_t* held_pow,
                      V128 x_into_first, Sums& s, bool sums_started) {
    switch ((r + 15) / 16) {
#define QELVO_GCM512_CASE(n)                                                                      \
    case n:                                                                                       \
        return closing<Nr, Enc, n>(rk, st, in, out, r, byte_add, held, held_pow, x_into_first, s, \
                                   sums_started);
        QELVO_GCM512_CASE(1)
        QELVO_GCM512_CASE(2)
        QELVO_GCM512_CASE(3)
        QELVO_GCM512_CASE(4)
        QELVO_GCM512_CASE(5)
        QELVO_GCM512_CASE(6)
        QELVO_GCM512_CASE(7)
        QELVO_GCM512_CASE(8)
        QELVO_GCM512_CASE(9)
        QELVO_GCM512_CASE(10)
        QELVO_GCM512_CASE(11)
        QELVO_GCM512_CASE(12)
        QELVO_GCM512_CASE(13)
        QELVO_GCM512_CASE(14)
        QELVO_GCM512_CASE(15)
        QELVO_GCM512_CASE(16)
#undef QELVO_GCM512_CASE
        default:
            return;
    }
}

// Hashes a held-back group of 16 with powers at `pow`, X folded into its first block.
QELVO_GCM512_INLINE void hash_slot(Sums& s, bool start, const V slot[4], V128 x,
                                   const uint8_t* pow) {
    for (int v = 0; v < 4; v++) {
        const V a = v == 0 ? vxor(slot[0], zext(x)) : slot[v];
        if (start && v == 0)
            mul_start(s, a, load(pow));
        else
            mul_add(s, a, load(pow + 64 * v));
    }
}

template <int Nr, bool Enc>
void crypt(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, unsigned* pblocklen, const uint8_t* in,
           uint64_t len, uint8_t* out) {
    if (len == 0) return;
    CallState st{ctx,
                 pblocklen,
                 reinterpret_cast<const uint8_t*>(ctx->gcm_key.Htable),
                 reflect128(load128(ctx->Xi)),
                 {}};
    uint64_t off = 0;
    const unsigned p = *pblocklen;
    if (p == 16) {
        st.x = mul_h1(st.x, st.table);
        *pblocklen = 0;
    } else if (p != 0) {
        const unsigned take = len < 16 ? unsigned(len) : 16;
        const V128 a = lane0(loadz(kC.byte_len_to_mask_table[take], in));
        const V128 ks = simde_mm_shuffle_epi8(load128(ctx->EKi), load128(kC.SHIFT_MASK + p));
        const bool complete = len + p >= 16;
        const unsigned keep = complete ? 16 - p : unsigned(len);
        const V128 keep_mask = load128(kC.ALL_F + (16 - keep));
        const V128 o = simde_mm_and_si128(simde_mm_xor_si128(a, ks), keep_mask);
        const V128 hashed = Enc ? o : simde_mm_and_si128(a, keep_mask);
        // Byte j of the new bytes goes to position p + j of the block.
        const V128 to_place =
            simde_mm_sub_epi8(load128(kC.SHIFT_MASK), simde_mm_set1_epi8(char(p)));
        st.x = simde_mm_xor_si128(st.x, reflect128(simde_mm_shuffle_epi8(hashed, to_place)));
        if (complete) {
            st.x = mul_h1(st.x, st.table);
            *pblocklen = 0;
        } else {
            *pblocklen += unsigned(len);
        }
        store_masked(out, kC.byte_len_to_mask_table[keep], zext(o));
        off = keep;
    }
    const uint64_t L = len - off;
    in += off;
    out += off;
    if (L == 0) {
        store128(ctx->Xi, reflect128(st.x));
        return;
    }
    const RoundKeys<Nr> rk(key);
    const V128 yi = load128(ctx->Yi);
    st.ctr.w = bcast(reflect128(yi));
    st.ctr.c = unsigned(simde_mm_cvtsi128_si32(yi)) & 0xFF;
    Sums s{};
    if (L <= 256) {
        closing_dispatch<Nr, Enc>(rk, st, in, out, int(L), false, nullptr, nullptr, st.x, s, false);
    } else {
        Frame frame;
        V slot[3][4];
        const V128 none = simde_mm_setzero_si128();
        // Two opening groups of plain counter mode; their hashing lags behind.
        group16<Nr, Enc>(rk, st.ctr, in, out, slot[0], nullptr, none, nullptr, s, true);
        frame_extend(frame, st.table, 8, true);
        if (L < 512) {
            frame_extend(frame, st.table, 4, false);
            const int r = int(L - 256);
            const int m = r / 16;
            closing_dispatch<Nr, Enc>(rk, st, in + 256, out + 256, r, true, slot[0],
                                      frame.powers + 16 * (48 - (16 + m)), st.x, s, false);
        } else {
            group16<Nr, Enc>(rk, st.ctr, in + 256, out + 256, slot[1], nullptr, none, nullptr, s,
                             true);
            frame_extend(frame, st.table, 0, false);
            uint64_t o = 512, rem = L - 512;
            const uint8_t* fp = frame.powers;
            while (rem >= 768) {
                group16<Nr, Enc>(rk, st.ctr, in + o, out + o, slot[2], slot[0], st.x, fp, s, true);
                group16<Nr, Enc>(rk, st.ctr, in + o + 256, out + o + 256, slot[0], slot[1], none,
                                 fp + 256, s, false);
                group16<Nr, Enc>(rk, st.ctr, in + o + 512, out + o + 512, slot[1], slot[2], none,
                                 fp + 512, s, false);
                st.x = reduce_sums(s);
                o += 768;
                rem -= 768;
            }
            in += o;
            out += o;
            const int R = int(rem);
            if (R >= 512) {
                group16<Nr, Enc>(rk, st.ctr, in, out, slot[2], slot[0], st.x, fp, s, true);
                group16<Nr, Enc>(rk, st.ctr, in + 256, out + 256, slot[0], slot[1], none, fp + 256,
                                 s, false);
                hash_slot(s, false, slot[2], none, fp + 512);
                st.x = reduce_sums(s);
                const int t = R - 512;
                if (t == 0) {
                    hash_slot(s, true, slot[0], st.x, fp + 512);
                    st.x = reduce_sums(s);
                } else {
                    closing_dispatch<Nr, Enc>(rk, st, in + 512, out + 512, t, true, slot[0],
                                              fp + 16 * (48 - (16 + t / 16)), st.x, s, false);
                }
            } else if (R >= 256) {
                group16<Nr, Enc>(rk, st.ctr, in, out, slot[2], slot[0], st.x, fp, s, true);
                hash_slot(s, false, slot[1], none, fp + 256);
                hash_slot(s, false, slot[2], none, fp + 512);
                st.x = reduce_sums(s);
                const int t = R - 256;
                if (t != 0)
                    closing_dispatch<Nr, Enc>(rk, st, in + 256, out + 256, t, true, nullptr,
                                              nullptr, st.x, s, false);
            } else {
                const int f = R / 16;
                hash_slot(s, true, slot[0], st.x, fp + 16 * (48 - (32 + f)));
                if (R == 0) {
                    hash_slot(s, false, slot[1], none, fp + 512);
                    st.x = reduce_sums(s);
                } else {
                    closing_dispatch<Nr, Enc>(rk, st, in, out, R, true, slot[1],
                                              fp + 16 * (48 - (16 + f)), none, s, true);
                }
            }
        }
        if (len > 256) wipe(frame);
    }
    store128(ctx->Yi, lane0(shuf(st.ctr.w)));
    store128(ctx->Xi, reflect128(st.x));
}

template <bool Enc>
void crypt_by_rounds(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, unsigned* pblocklen,
                     const uint8_t* in, uint64_t len, uint8_t* out) {
    switch (key->rounds) {
        case 9:
            return crypt<10, Enc>(key, ctx, pblocklen, in, len, out);
        case 11:
            return crypt<12, Enc>(key, ctx, pblocklen, in, len, out);
        case 13:
            return crypt<14, Enc>(key, ctx, pblocklen, in, len, out);
        default:
            return;  // no other schedule reaches here; nothing is written
    }
}

inline void setiv_by_rounds(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, const uint8_t* iv,
                            size_t iv_len) {
    switch (key->rounds) {
        case 9:
            return setiv<10>(key, ctx, iv, iv_len);
        case 11:
            return setiv<12>(key, ctx, iv, iv_len);
        case 13:
            return setiv<14>(key, ctx, iv, iv_len);
        default:
            return;  // never stores an unencrypted J0 as the tag mask
    }
}

}  // namespace qelvo_lc::QELVO_GCM512_NS

// ML-KEM polynomial arithmetic. Coefficients are signed 16-bit, products 32-bit; no branch, loop
// bound or index depends on a coefficient. Plain scalar loops over aligned arrays, left to the
// compiler to vectorise.
#include "fipsmodule/ml_kem/ml_kem_internal.hpp"

namespace qelvo_lc {

// Powers of the NTT root as signed values in Montgomery form, in the order the butterflies use
// them. mlkem_poly_ntt reads entries 1 to 127 upwards, mlkem_poly_invntt_tomont reads them from
// 127 down to 1, and mlkem_poly_mulcache_compute takes the last 64, so the order must not change
// for one of them alone.
const int16_t mlkem_zetas[128] = {
    -1044, -758,  -359,  -1517, 1493,  1422,  287,   202,   -171,  622,   1577,  182,   962,
    -1202, -1474, 1468,  573,   -1325, 264,   383,   -829,  1458,  -1602, -130,  -681,  1017,
    732,   608,   -1542, 411,   -205,  -1571, 1223,  652,   -552,  1015,  -1293, 1491,  -282,
    -1544, 516,   -8,    -320,  -666,  -1618, -1162, 126,   1469,  -853,  -90,   -271,  830,
    107,   -1421, -247,  -951,  -398,  961,   -1508, -725,  448,   -1065, 677,   -1275, -1103,
    430,   555,   843,   -1251, 871,   1550,  105,   422,   587,   177,   -235,  -291,  -460,
    1574,  1653,  -246,  778,   1159,  -147,  -777,  1483,  -602,  1119,  -1590, 644,   -872,
    349,   418,   329,   -156,  -75,   817,   1097,  603,   610,   1322,  -1285, -1465, 384,
    -1215, -136,  1218,  -1335, -874,  220,   -1187, -1659, -1185, -1530, -1278, 794,   -1510,
    -854,  -870,  478,   -108,  -308,  996,   991,   958,   -1460, 1522,  1628};

// Brings the coefficients into 0..q-1. The byte packing, message decoding and compression below
// reinterpret coefficients as unsigned, so negative values must pass through here first.
void mlkem_poly_reduce(mlkem_poly* r) {
    for (int16_t& c : r->coeffs) {
        const int16_t t = mlkem_barrett_reduce(c);
        // All ones when t is negative, from the sign bit.
        const int16_t m = static_cast<int16_t>(t >> 15);
        // Picks t + q when m is all ones and t when m is zero: t = -1 becomes 3328, t = 5 stays 5.
        c = static_cast<int16_t>(t ^ ((t ^ (t + MLKEM_Q)) & m));
    }
}

void mlkem_poly_tomont(mlkem_poly* r) {
    // 1353 is 2^32 mod 3329 and the Montgomery product divides by 2^16, so a coefficient c becomes
    // c * 2^16 mod q. This cancels the 2^-16 that basemul_acc leaves in its results.
    for (int16_t& c : r->coeffs) c = mlkem_fqmul(c, 1353);
}

// Precomputes the odd coefficient of each pair of b times that pair's root, the one product in
// basemul_acc that needs a reduction of its own. Neighbouring pairs are residues modulo X^2 - z
// and X^2 + z, hence the negated root for the second. The cache is stale as soon as b changes.
void mlkem_poly_mulcache_compute(mlkem_poly_mulcache* cache, const mlkem_poly* b) {
    for (int j = 0; j < 64; ++j) {
        cache->coeffs[2 * j] = mlkem_fqmul(b->coeffs[4 * j + 1], mlkem_zetas[64 + j]);
        cache->coeffs[2 * j + 1] =
            mlkem_fqmul(b->coeffs[4 * j + 3], static_cast<int16_t>(-mlkem_zetas[64 + j]));
    }
}

// Packs two 12-bit coefficients into three bytes. Inputs must be 0..4095, since the sign bits of a
// negative first value would spill into its neighbour's nibble. For example 0x123 and 0x456 give
// 0x23, 0x61, 0x45.
void mlkem_poly_tobytes(uint8_t out[MLKEM_POLY_BYTES], const mlkem_poly* a) {
    for (int i = 0; i < MLKEM_N / 2; ++i) {
        const auto t0 = static_cast<uint16_t>(a->coeffs[2 * i]);
        const auto t1 = static_cast<uint16_t>(a->coeffs[2 * i + 1]);
        out[3 * i] = static_cast<uint8_t>(t0);
        out[3 * i + 1] = static_cast<uint8_t>((t0 >> 8) | (t1 << 4));
        out[3 * i + 2] = static_cast<uint8_t>(t1 >> 4);
    }
}

// Inverse of mlkem_poly_tobytes. Values 3329..4095 come through unreduced, which is why the bound
// on the first operand of basemul_acc is 4095 and not q - 1.
void mlkem_poly_frombytes(mlkem_poly* r, const uint8_t in[MLKEM_POLY_BYTES]) {
    for (int i = 0; i < MLKEM_N / 2; ++i) {
        const uint16_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
        r->coeffs[2 * i] = static_cast<int16_t>(b0 | ((b1 & 0x0F) << 8));
        r->coeffs[2 * i + 1] = static_cast<int16_t>((b1 >> 4) | (b2 << 4));
    }
}

void mlkem_poly_frommsg(mlkem_poly* r, const uint8_t msg[MLKEM_SYMBYTES]) {
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 8; ++j) {
            // The mask is 0 or -1, so a message bit becomes 0 or 1665, the point farthest from 0
            // modulo q, without a branch on the secret bit.
            const auto mask = static_cast<int16_t>(-static_cast<int16_t>((msg[i] >> j) & 1));
            r->coeffs[8 * i + j] = static_cast<int16_t>(mask & ((MLKEM_Q + 1) / 2));
        }
}

void mlkem_poly_tomsg(uint8_t msg[MLKEM_SYMBYTES], const mlkem_poly* a) {
    for (int i = 0; i < 32; ++i) {
        uint8_t byte = 0;
        for (int j = 0; j < 8; ++j) {
            const uint32_t x = static_cast<uint16_t>(a->coeffs[8 * i + j]);
            // Rounds 2x/q; the 32-bit wrap-around reduces it modulo 2. With x in 0..q-1 the bit is
            // 1 exactly for 833..2496: at 2497 the sum passes 2^32 and the bit falls back to 0.
            const uint32_t bit = (x * 1290168u + (1u << 30)) >> 31;
            byte = static_cast<uint8_t>(byte | (bit << j));
        }
        msg[i] = byte;
    }
}

namespace {

// Compress_d for d = 4, 5, 10, 11: a multiplication by a scaled reciprocal of q and a shift; the
// wrap-around supplies the reduction modulo 2^d.
inline uint32_t compress4(int16_t c) {
    // Rounds 16c/q for c in 0..q-1. c = 1665 gives 8; c = 3328 rounds to 16, which overflows 32
    // bits and yields 0 as required.
    return (static_cast<uint32_t>(static_cast<uint16_t>(c)) * 1290160u + (1u << 27)) >> 28;
}
inline uint32_t compress5(int16_t c) {
    return (static_cast<uint32_t>(static_cast<uint16_t>(c)) * 1290176u + (1u << 26)) >> 27;
}
inline uint32_t compress10(int16_t c) {
    const uint64_t x = static_cast<uint16_t>(c);
    // The product needs up to 43 bits, so the arithmetic is 64-bit and nothing wraps by itself.
    // The mask does the reduction instead: c = 3328 gives 1024, masked to 0.
    return static_cast<uint32_t>(((x * 2642263040ull + (1ull << 32)) >> 33) & 0x3FF);
}
inline uint32_t compress11(int16_t c) {
    const uint64_t x = static_cast<uint16_t>(c);
    return static_cast<uint32_t>(((x * 5284526080ull + (1ull << 32)) >> 33) & 0x7FF);
}
inline int16_t decompress(uint32_t y, int d) {
    // Rounds y * q / 2^d, so y = 8 with d = 4 gives 1665. For the widths used here and y below 2^d
    // the result stays below q.
    return static_cast<int16_t>((y * MLKEM_Q + (1u << (d - 1))) >> d);
}

// Packs eight d-bit values into d bytes, least significant bits first.
template <int D>
void pack8(uint8_t* out, const uint32_t y[8]) {
    // At most 7 bits remain after the inner loop, so acc holds no more than 18 bits for D = 11.
    // Each y must be below 2^D, or it would corrupt the next value. Eight values fill whole bytes,
    // leaving nothing to flush.
    uint32_t acc = 0;
    int bits = 0;
    for (int j = 0; j < 8; ++j) {
        acc |= y[j] << bits;
        for (bits += D; bits >= 8; bits -= 8, acc >>= 8) *out++ = static_cast<uint8_t>(acc);
    }
}
template <int D>
void unpack8(uint32_t y[8], const uint8_t* in) {
    uint32_t acc = 0;
    int bits = 0;
    for (int j = 0; j < 8; ++j) {
        // Loads bytes only until D bits are present, so exactly D bytes are read per group of
        // eight.
        for (; bits < D; bits += 8) acc |= static_cast<uint32_t>(*in++) << bits;
        y[j] = acc & ((1u << D) - 1);
        acc >>= D;
        bits -= D;
    }
}

// D must match the output width of Compress, because pack8 does not mask. The 32 groups produce 32
// * D bytes, such as 320 for D = 10.
template <int D, uint32_t (*Compress)(int16_t)>
void compress_poly(uint8_t* out, const mlkem_poly* a) {
    for (int i = 0; i < MLKEM_N / 8; ++i) {
        uint32_t y[8];
        for (int j = 0; j < 8; ++j) y[j] = Compress(a->coeffs[8 * i + j]);
        pack8<D>(out + D * i, y);
    }
}
template <int D>
void decompress_poly(mlkem_poly* r, const uint8_t* in) {
    for (int i = 0; i < MLKEM_N / 8; ++i) {
        uint32_t y[8];
        unpack8<D>(y, in + D * i);
        for (int j = 0; j < 8; ++j) r->coeffs[8 * i + j] = decompress(y[j], D);
    }
}

}  // namespace

void mlkem_poly_compress_d4(uint8_t out[128], const mlkem_poly* a) {
    for (int i = 0; i < MLKEM_N / 2; ++i)
        out[i] = static_cast<uint8_t>(compress4(a->coeffs[2 * i]) |
                                      (compress4(a->coeffs[2 * i + 1]) << 4));
}
void mlkem_poly_compress_d5(uint8_t out[160], const mlkem_poly* a) {
    compress_poly<5, compress5>(out, a);
}
void mlkem_poly_compress_d10(uint8_t out[320], const mlkem_poly* a) {
    compress_poly<10, compress10>(out, a);
}
void mlkem_poly_compress_d11(uint8_t out[352], const mlkem_poly* a) {
    compress_poly<11, compress11>(out, a);
}
void mlkem_poly_decompress_d4(mlkem_poly* r, const uint8_t in[128]) {
    for (int i = 0; i < MLKEM_N / 2; ++i) {
        r->coeffs[2 * i] = decompress(in[i] & 15u, 4);
        r->coeffs[2 * i + 1] = decompress(in[i] >> 4, 4);
    }
}
void mlkem_poly_decompress_d5(mlkem_poly* r, const uint8_t in[160]) {
    decompress_poly<5>(r, in);
}
void mlkem_poly_decompress_d10(mlkem_poly* r, const uint8_t in[320]) {
    decompress_poly<10>(r, in);
}
void mlkem_poly_decompress_d11(mlkem_poly* r, const uint8_t in[352]) {
    decompress_poly<11>(r, in);
}

// Forward NTT without any reduction: |input| < q grows to below 8q, which fits in 16 bits.
void mlkem_poly_ntt(mlkem_poly* p) {
    int16_t* r = p->coeffs;
    // The layers use 1, 2, 4, ... 64 roots, so i runs through 1..127. The loop stops at len = 2,
    // leaving 128 pairs that basemul_acc multiplies as linear polynomials.
    int i = 1;
    for (int len = 128; len >= 2; len >>= 1)
        for (int start = 0; start < MLKEM_N; start += 2 * len) {
            const int16_t z = mlkem_zetas[i++];
            for (int j = start; j < start + len; ++j) {
                const int16_t t = mlkem_fqmul(r[j + len], z);
                // The lower half must be written first, as it needs the old r[j]. Since |t| < q,
                // each of the seven layers adds less than q, and 8q = 26632 still fits.
                r[j + len] = static_cast<int16_t>(r[j] - t);
                r[j] = static_cast<int16_t>(r[j] + t);
            }
        }
}

// Inverse NTT times 2^16; the first scaling by 1441 = 2^32/128 mod q bounds any input below q.
void mlkem_poly_invntt_tomont(mlkem_poly* p) {
    int16_t* r = p->coeffs;
    // Includes the division by 128 that seven unhalved layers require; the remaining factor 2^16
    // cancels the one lost in basemul_acc.
    for (int16_t& c : p->coeffs) c = mlkem_fqmul(c, 1441);
    for (int layer = 7; layer >= 1; --layer) {
        const int len = MLKEM_N >> layer;
        // Layer 7 uses roots 127 down to 64, layer 6 uses 63 down to 32, and so on. Reading
        // backwards, with the difference taken as upper minus lower, supplies the inverse roots
        // without a second table.
        int i = (1 << layer) - 1;
        for (int start = 0; start < MLKEM_N; start += 2 * len) {
            const int16_t z = mlkem_zetas[i--];
            for (int j = start; j < start + len; ++j) {
                const int16_t t = r[j];
                // Both inputs are below q in magnitude, so sum and difference stay within 2q.
                // Reducing the sum here keeps that true for the next layer.
                r[j] = mlkem_barrett_reduce(static_cast<int16_t>(t + r[j + len]));
                r[j + len] = mlkem_fqmul(static_cast<int16_t>(r[j + len] - t), z);
            }
        }
    }
}

namespace {

template <int K>
void polyvec_ntt(mlkem_polyvec<K>* v) {
    for (int i = 0; i < K; ++i) mlkem_poly_ntt(&v->vec[i]);
}

// One Montgomery reduction per output coefficient after all 2k products: with the first operand
// at most 4095 the sums stay below 2^30.
template <int K>
void basemul_acc(mlkem_poly* r, const mlkem_polyvec<K>* a, const mlkem_polyvec<K>* b,
                 const mlkem_polyvec_mulcache<K>* b_cache) {
    for (int i = 0; i < MLKEM_N / 2; ++i) {
        int32_t t0 = 0, t1 = 0;
        for (int m = 0; m < K; ++m) {
            const int16_t* x = a->vec[m].coeffs;
            const int16_t* y = b->vec[m].coeffs;
            // Constant term of (x0 + x1 X)(y0 + y1 X): the cache entry already holds y1 times the
            // root, so both products have the same scale and can be summed unreduced.
            t0 += static_cast<int32_t>(x[2 * i + 1]) * b_cache->vec[m].coeffs[i] +
                  static_cast<int32_t>(x[2 * i]) * y[2 * i];
            t1 += static_cast<int32_t>(x[2 * i]) * y[2 * i + 1] +
                  static_cast<int32_t>(x[2 * i + 1]) * y[2 * i];
        }
        r->coeffs[2 * i] = mlkem_montgomery_reduce(t0);
        r->coeffs[2 * i + 1] = mlkem_montgomery_reduce(t1);
    }
}

}  // namespace

void mlkem512_polyvec_ntt(mlkem_polyvec<2>* v) {
    polyvec_ntt(v);
}
void mlkem768_polyvec_ntt(mlkem_polyvec<3>* v) {
    polyvec_ntt(v);
}
void mlkem1024_polyvec_ntt(mlkem_polyvec<4>* v) {
    polyvec_ntt(v);
}
void mlkem512_polyvec_basemul_acc_montgomery_cached(mlkem_poly* r, const mlkem_polyvec<2>* a,
                                                    const mlkem_polyvec<2>* b,
                                                    const mlkem_polyvec_mulcache<2>* b_cache) {
    basemul_acc(r, a, b, b_cache);
}
void mlkem768_polyvec_basemul_acc_montgomery_cached(mlkem_poly* r, const mlkem_polyvec<3>* a,
                                                    const mlkem_polyvec<3>* b,
                                                    const mlkem_polyvec_mulcache<3>* b_cache) {
    basemul_acc(r, a, b, b_cache);
}
void mlkem1024_polyvec_basemul_acc_montgomery_cached(mlkem_poly* r, const mlkem_polyvec<4>* a,
                                                     const mlkem_polyvec<4>* b,
                                                     const mlkem_polyvec_mulcache<4>* b_cache) {
    basemul_acc(r, a, b, b_cache);
}

// Turns uniform bytes into coefficients in -eta..eta, each a difference of two bit counts. eta = 3
// reads 192 bytes; any other value takes the eta = 2 path and reads 128.
void mlkem_poly_sample_cbd(mlkem_poly* r, const uint8_t* buf, int eta) {
    if (eta == 3) {
        for (int g = 0; g < MLKEM_N / 4; ++g) {
            const uint32_t w = buf[3 * g] | (static_cast<uint32_t>(buf[3 * g + 1]) << 8) |
                               (static_cast<uint32_t>(buf[3 * g + 2]) << 16);
            // The mask keeps every third bit, so the three additions count the ones of eight 3-bit
            // groups in place. A count is at most 3 and cannot carry. Bits 001011 give 2 - 1 = 1.
            const uint32_t v = (w & 0x249249) + ((w >> 1) & 0x249249) + ((w >> 2) & 0x249249);
            for (int j = 0; j < 4; ++j)
                r->coeffs[4 * g + j] =
                    static_cast<int16_t>(static_cast<int>((v >> (6 * j)) & 7) -
                                         static_cast<int>((v >> (6 * j + 3)) & 7));
        }
        return;
    }
    for (int g = 0; g < MLKEM_N / 8; ++g) {
        const uint32_t w = buf[4 * g] | (static_cast<uint32_t>(buf[4 * g + 1]) << 8) |
                           (static_cast<uint32_t>(buf[4 * g + 2]) << 16) |
                           (static_cast<uint32_t>(buf[4 * g + 3]) << 24);
        // The same counting on sixteen 2-bit groups, with counts up to 2. The nibble 0111 gives 2
        // - 1 = 1.
        const uint32_t v = (w & 0x55555555) + ((w >> 1) & 0x55555555);
        for (int j = 0; j < 8; ++j)
            r->coeffs[8 * g + j] = static_cast<int16_t>(static_cast<int>((v >> (4 * j)) & 3) -
                                                        static_cast<int>((v >> (4 * j + 2)) & 3));
    }
}

}  // namespace qelvo_lc

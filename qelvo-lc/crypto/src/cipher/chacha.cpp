// ChaCha20: the dispatcher that splits at the 32-bit counter wrap, and four block loops.
#include "qelvo_lc/cipher/chacha.hpp"

#include <immintrin.h>

#include <cstring>

#include "internal.hpp"
#include "poly1305_scalar.hpp"

namespace qelvo_lc {

using namespace cipher_internal;

namespace {

// Words 0 to 3 of the state in each of the block loops below, the scalar and the vector ones
// alike.
constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// n has to be 1 to 31: with 0, the right shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

// Works in place on four distinct words of x. The steps feed each other, so their order is fixed:
// each rotation uses the sum computed just before it.
inline void quarter(uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
}

// Produces one 64-byte keystream block. Words 0 to 3 are kSigma, 4 to 11 the key, 12 the block
// counter and 13 to 15 the nonce. in keeps the starting state, because it has to be added back
// after the rounds; without that addition the rounds could simply be run backwards to the key.
void block_nohw(uint8_t out[64], const uint32_t key[8], const uint32_t ctr[4]) {
    uint32_t in[16], x[16];
    std::memcpy(in, kSigma, 16);
    std::memcpy(in + 4, key, 32);
    std::memcpy(in + 12, ctr, 16);
    std::memcpy(x, in, sizeof(x));
    // Ten passes make the 20 rounds: the first four quarter rounds of a pass work on the columns
    // of the 4x4 state, the other four on its diagonals.
    for (int i = 0; i < 10; i++) {
        quarter(x, 0, 4, 8, 12), quarter(x, 1, 5, 9, 13), quarter(x, 2, 6, 10, 14),
            quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15), quarter(x, 1, 6, 11, 12), quarter(x, 2, 7, 8, 13),
            quarter(x, 3, 4, 9, 14);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) store_le32(out + 4 * i, x[i] + in[i]);
}

// Reads each input byte before writing the same position, so out may equal in. n is at most 64,
// the size of the keystream buffers passed here.
inline void xor_tail(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = in[i] ^ ks[i];
}

}  // namespace

// Handles any length, including 0. A last piece shorter than 64 bytes uses the front of its
// keystream block and drops the rest, so a message split over several calls has to be cut at
// multiples of 64. The counter advances in a local copy, wraps at 2^32 without touching the nonce
// words, and is not handed back.
void ChaCha20_ctr32_nohw(uint8_t* out, const uint8_t* in, size_t in_len, const uint32_t key[8],
                         const uint32_t counter[4]) {
    uint32_t ctr[4] = {counter[0], counter[1], counter[2], counter[3]};
    uint8_t ks[64];
    while (in_len > 0) {
        block_nohw(ks, key, ctr);
        const size_t n = in_len < 64 ? in_len : 64;
        xor_tail(out, in, ks, n);
        out += n, in += n, in_len -= n;
        ctr[0]++;
    }
}

}  // namespace qelvo_lc

#pragma GCC push_options
#pragma GCC target("ssse3")

namespace qelvo_lc {
namespace {

using V = __m128i;

// Rotations by 16 and 8 move whole bytes, so one shuffle does them. In rot8, 0x11223344 becomes
// 0x22334411: each byte moves up one place and the top byte comes round to the bottom.
inline V rot16(V v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
inline V rot8(V v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}
// For the rotations by 12 and 7, which do not fall on byte borders and so need two shifts and an
// OR.
template <int N>
inline V rotv(V v) {
    return _mm_or_si128(_mm_slli_epi32(v, N), _mm_srli_epi32(v, 32 - N));
}

// Runs four quarter rounds at once. Each vector is one row of the state, so lane k of a, b, c and
// d together form column k.
inline void round_rows(V& a, V& b, V& c, V& d) {
    a = _mm_add_epi32(a, b), d = rot16(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d), b = rotv<12>(_mm_xor_si128(b, c));
    a = _mm_add_epi32(a, b), d = rot8(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d), b = rotv<7>(_mm_xor_si128(b, c));
}

inline V loadu(const void* p) {
    return _mm_loadu_si128(static_cast<const V*>(p));
}
inline void storeu(void* p, V v) {
    _mm_storeu_si128(static_cast<V*>(p), v);
}

}  // namespace

void ChaCha20_ctr32_ssse3(uint8_t* out, const uint8_t* in, size_t in_len, const uint32_t key[8],
                          const uint32_t counter[4]) {
    const V s0 = loadu(kSigma), s1 = loadu(key), s2 = loadu(key + 4);
    V s3 = loadu(counter);
    const V one = _mm_setr_epi32(1, 0, 0, 0);
    while (in_len > 0) {
        V a = s0, b = s1, c = s2, d = s3;
        for (int i = 0; i < 10; i++) {
            round_rows(a, b, c, d);
            // Turns rows b, c and d by one, two and three lanes so that the diagonals line up as
            // columns: lane 0 now holds words 0, 5, 10 and 15. The same round_rows then does the
            // diagonal round, and the shuffles after it turn the rows back.
            b = _mm_shuffle_epi32(b, 0x39), c = _mm_shuffle_epi32(c, 0x4e),
            d = _mm_shuffle_epi32(d, 0x93);
            round_rows(a, b, c, d);
            b = _mm_shuffle_epi32(b, 0x93), c = _mm_shuffle_epi32(c, 0x4e),
            d = _mm_shuffle_epi32(d, 0x39);
        }
        const V k[4] = {_mm_add_epi32(a, s0), _mm_add_epi32(b, s1), _mm_add_epi32(c, s2),
                        _mm_add_epi32(d, s3)};
        if (in_len >= 64) {
#pragma GCC unroll 16
            for (int i = 0; i < 4; i++)
                storeu(out + 16 * i, _mm_xor_si128(loadu(in + 16 * i), k[i]));
            out += 64, in += 64, in_len -= 64;
        } else {
            // The keystream goes through a buffer for a short last block, so that neither in nor
            // out is touched beyond in_len.
            alignas(16) uint8_t ks[64];
#pragma GCC unroll 16
            for (int i = 0; i < 4; i++) _mm_store_si128(reinterpret_cast<V*>(ks + 16 * i), k[i]);
            xor_tail(out, in, ks, in_len);
            in_len = 0;
        }
        // Adds 1 to lane 0 only. A wrap there does not carry into the nonce lanes, so the caller
        // must not let a run go past counter 2^32 - 1.
        s3 = _mm_add_epi32(s3, one);
    }
}

namespace {

// Four blocks side by side: lane j of x[i] is word i of block j.
inline void rounds_4x(V* x) {
    auto qr = [&](int a, int b, int c, int d) {
        x[a] = _mm_add_epi32(x[a], x[b]), x[d] = rot16(_mm_xor_si128(x[d], x[a]));
        x[c] = _mm_add_epi32(x[c], x[d]), x[b] = rotv<12>(_mm_xor_si128(x[b], x[c]));
        x[a] = _mm_add_epi32(x[a], x[b]), x[d] = rot8(_mm_xor_si128(x[d], x[a]));
        x[c] = _mm_add_epi32(x[c], x[d]), x[b] = rotv<7>(_mm_xor_si128(x[b], x[c]));
    };
    for (int i = 0; i < 10; i++) {
        qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
        qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
    }
}

// Turns four vectors that hold one word of four blocks into four that hold four words of one
// block. With a = a0..a3 and so on, the new a is a0 b0 c0 d0 and the new d is a3 b3 c3 d3.
inline void transpose4(V& a, V& b, V& c, V& d) {
    const V t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
    const V t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t2), b = _mm_unpackhi_epi64(t0, t2);
    c = _mm_unpacklo_epi64(t1, t3), d = _mm_unpackhi_epi64(t1, t3);
}

}  // namespace

void ChaCha20_ctr32_ssse3_4x(uint8_t* out, const uint8_t* in, size_t in_len, const uint32_t key[8],
                             const uint32_t counter[4]) {
    V init[16];
#pragma GCC unroll 16
    for (int i = 0; i < 4; i++) init[i] = _mm_set1_epi32(int(kSigma[i]));
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) init[4 + i] = _mm_set1_epi32(int(key[i]));
    // Gives the lanes consecutive counters: a start of 7 becomes 7, 8, 9, 10. The other 15 words
    // are the same in all lanes.
    init[12] = _mm_add_epi32(_mm_set1_epi32(int(counter[0])), _mm_setr_epi32(0, 1, 2, 3));
#pragma GCC unroll 16
    for (int i = 1; i < 4; i++) init[12 + i] = _mm_set1_epi32(int(counter[i]));
    while (in_len > 0) {
        V x[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; i++) x[i] = init[i];
        rounds_4x(x);
#pragma GCC unroll 16
        // init must stay unchanged through the rounds, both for this addition and as the start of
        // the next batch.
        for (int i = 0; i < 16; i++) x[i] = _mm_add_epi32(x[i], init[i]);
#pragma GCC unroll 16
        for (int g = 0; g < 16; g += 4) transpose4(x[g], x[g + 1], x[g + 2], x[g + 3]);
// Block j is x[j], x[4 + j], x[8 + j], x[12 + j].
#pragma GCC unroll 16
        for (int j = 0; j < 4 && in_len > 0; j++) {
            if (in_len >= 64) {
#pragma GCC unroll 16
                for (int q = 0; q < 4; q++)
                    storeu(out + 16 * q, _mm_xor_si128(loadu(in + 16 * q), x[4 * q + j]));
                out += 64, in += 64, in_len -= 64;
            } else {
                alignas(16) uint8_t ks[64];
#pragma GCC unroll 16
                for (int q = 0; q < 4; q++)
                    _mm_store_si128(reinterpret_cast<V*>(ks + 16 * q), x[4 * q + j]);
                xor_tail(out, in, ks, in_len);
                in_len = 0;
            }
        }
        // Steps each lane past the four blocks just made. When the data ended inside the batch,
        // the unused blocks are dropped and the loop stops.
        init[12] = _mm_add_epi32(init[12], _mm_set1_epi32(4));
    }
}

}  // namespace qelvo_lc

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")

namespace qelvo_lc {
namespace {

using Y = __m256i;

// The AVX2 byte shuffle works inside each 128-bit half on its own, so the 16-byte pattern appears
// twice with indexes 0 to 15.
inline Y yrot16(Y v) {
    const Y m = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1,
                                 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(v, m);
}
inline Y yrot8(Y v) {
    const Y m = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2,
                                 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(v, m);
}
template <int N>
inline Y yrot(Y v) {
    return _mm256_or_si256(_mm256_slli_epi32(v, N), _mm256_srli_epi32(v, 32 - N));
}

// The unpacks also stay inside the 128-bit halves, so this is two separate 4x4 transposes: blocks
// 0 to 3 in the low halves and 4 to 7 in the high ones.
inline void ytranspose4(Y& a, Y& b, Y& c, Y& d) {
    const Y t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpackhi_epi32(a, b);
    const Y t2 = _mm256_unpacklo_epi32(c, d), t3 = _mm256_unpackhi_epi32(c, d);
    a = _mm256_unpacklo_epi64(t0, t2), b = _mm256_unpackhi_epi64(t0, t2);
    c = _mm256_unpacklo_epi64(t1, t3), d = _mm256_unpackhi_epi64(t1, t3);
}

}  // namespace

void ChaCha20_ctr32_avx2(uint8_t* out, const uint8_t* in, size_t in_len, const uint32_t key[8],
                         const uint32_t counter[4]) {
    Y init[16];
#pragma GCC unroll 16
    for (int i = 0; i < 4; i++) init[i] = _mm256_set1_epi32(int(kSigma[i]));
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) init[4 + i] = _mm256_set1_epi32(int(key[i]));
    init[12] = _mm256_add_epi32(_mm256_set1_epi32(int(counter[0])),
                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
#pragma GCC unroll 16
    for (int i = 1; i < 4; i++) init[12 + i] = _mm256_set1_epi32(int(counter[i]));
    while (in_len > 0) {
        Y x[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; i++) x[i] = init[i];
        auto qr = [&](int a, int b, int c, int d) {
            x[a] = _mm256_add_epi32(x[a], x[b]), x[d] = yrot16(_mm256_xor_si256(x[d], x[a]));
            x[c] = _mm256_add_epi32(x[c], x[d]), x[b] = yrot<12>(_mm256_xor_si256(x[b], x[c]));
            x[a] = _mm256_add_epi32(x[a], x[b]), x[d] = yrot8(_mm256_xor_si256(x[d], x[a]));
            x[c] = _mm256_add_epi32(x[c], x[d]), x[b] = yrot<7>(_mm256_xor_si256(x[b], x[c]));
        };
        for (int i = 0; i < 10; i++) {
            qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
            qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
        }
#pragma GCC unroll 16
        for (int i = 0; i < 16; i++) x[i] = _mm256_add_epi32(x[i], init[i]);
#pragma GCC unroll 16
        for (int g = 0; g < 16; g += 4) ytranspose4(x[g], x[g + 1], x[g + 2], x[g + 3]);
// Within each 128-bit half, x[g + j] now holds words g..g+3 of block j (low half) and
// of block j + 4 (high half).
#pragma GCC unroll 16
        for (int j = 0; j < 8 && in_len > 0; j++) {
            const int r = j & 3;
            Y lo, hi;
            if (j < 4) {
                // Selector 0x20 joins the low halves of its two operands, 0x31 the high halves.
                // For j = 6, r is 2: lo takes words 0 to 7 of block 6 from the high halves of x[2]
                // and x[6], and hi takes words 8 to 15 from x[10] and x[14].
                lo = _mm256_permute2x128_si256(x[r], x[4 + r], 0x20);
                hi = _mm256_permute2x128_si256(x[8 + r], x[12 + r], 0x20);
            } else {
                lo = _mm256_permute2x128_si256(x[r], x[4 + r], 0x31);
                hi = _mm256_permute2x128_si256(x[8 + r], x[12 + r], 0x31);
            }
            if (in_len >= 64) {
                _mm256_storeu_si256(
                    reinterpret_cast<Y*>(out),
                    _mm256_xor_si256(lo, _mm256_loadu_si256(reinterpret_cast<const Y*>(in))));
                _mm256_storeu_si256(
                    reinterpret_cast<Y*>(out + 32),
                    _mm256_xor_si256(hi, _mm256_loadu_si256(reinterpret_cast<const Y*>(in + 32))));
                out += 64, in += 64, in_len -= 64;
            } else {
                alignas(32) uint8_t ks[64];
                _mm256_store_si256(reinterpret_cast<Y*>(ks), lo);
                _mm256_store_si256(reinterpret_cast<Y*>(ks + 32), hi);
                xor_tail(out, in, ks, in_len);
                in_len = 0;
            }
        }
        // Eight blocks per batch, so each lane moves on by 8 to stay clear of the counters its
        // neighbours have used.
        init[12] = _mm256_add_epi32(init[12], _mm256_set1_epi32(8));
    }
}

// One group of eight blocks (512 bytes) from counter ctr0, absorbing the 32 Poly1305 blocks at
// `hash` (when given) between the rounds, so the scalar multiplications run beside the vector
// work. `hash` may be the input of this group: it is read before the output is written.
void chacha20_avx2_group_hashing(uint8_t* out, const uint8_t* in, const uint32_t key[8],
                                 const uint32_t counter[4], cipher_internal::ScalarPoly& poly,
                                 const uint8_t* hash) {
    Y init[16];
#pragma GCC unroll 16
    for (int i = 0; i < 4; i++) init[i] = _mm256_set1_epi32(int(kSigma[i]));
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) init[4 + i] = _mm256_set1_epi32(int(key[i]));
    // The eight lanes count up from counter[0] and wrap separately without a carry. counter itself
    // is const, so moving it on by 8 for the next group is left to the caller.
    init[12] = _mm256_add_epi32(_mm256_set1_epi32(int(counter[0])),
                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
#pragma GCC unroll 16
    for (int i = 1; i < 4; i++) init[12 + i] = _mm256_set1_epi32(int(counter[i]));
    Y x[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) x[i] = init[i];
    auto qr = [&](int a, int b, int c, int d) {
        x[a] = _mm256_add_epi32(x[a], x[b]), x[d] = yrot16(_mm256_xor_si256(x[d], x[a]));
        x[c] = _mm256_add_epi32(x[c], x[d]), x[b] = yrot<12>(_mm256_xor_si256(x[b], x[c]));
        x[a] = _mm256_add_epi32(x[a], x[b]), x[d] = yrot8(_mm256_xor_si256(x[d], x[a]));
        x[c] = _mm256_add_epi32(x[c], x[d]), x[b] = yrot<7>(_mm256_xor_si256(x[b], x[c]));
    };
    const uint8_t* h = hash;
    for (int i = 0; i < 10; i++) {
        qr(0, 4, 8, 12), qr(1, 5, 9, 13);
        // Three Poly1305 blocks per pass make 30 over the ten passes, and the two after the loop
        // bring it to 32 * 16 = 512 bytes. Changing the number of calls here means changing those
        // two as well.
        if (h != nullptr) poly.block(h), h += 16;
        qr(2, 6, 10, 14), qr(3, 7, 11, 15);
        if (h != nullptr) poly.block(h), h += 16;
        qr(0, 5, 10, 15), qr(1, 6, 11, 12);
        if (h != nullptr) poly.block(h), h += 16;
        qr(2, 7, 8, 13), qr(3, 4, 9, 14);
    }
    if (h != nullptr) poly.block(h), poly.block(h + 16);
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) x[i] = _mm256_add_epi32(x[i], init[i]);
#pragma GCC unroll 16
    for (int g = 0; g < 16; g += 4) ytranspose4(x[g], x[g + 1], x[g + 2], x[g + 3]);
#pragma GCC unroll 16
    for (int j = 0; j < 8; j++) {
        // The permute selector has to be a compile-time constant, so both forms are written out
        // and sel only chooses between them. j < 4 reads the low halves, otherwise the high ones.
        const int r = j & 3;
        const int sel = j < 4 ? 0x20 : 0x31;
        const Y lo = sel == 0x20 ? _mm256_permute2x128_si256(x[r], x[4 + r], 0x20)
                                 : _mm256_permute2x128_si256(x[r], x[4 + r], 0x31);
        const Y hi = sel == 0x20 ? _mm256_permute2x128_si256(x[8 + r], x[12 + r], 0x20)
                                 : _mm256_permute2x128_si256(x[8 + r], x[12 + r], 0x31);
        _mm256_storeu_si256(
            reinterpret_cast<Y*>(out + 64 * j),
            _mm256_xor_si256(lo, _mm256_loadu_si256(reinterpret_cast<const Y*>(in + 64 * j))));
        _mm256_storeu_si256(
            reinterpret_cast<Y*>(out + 64 * j + 32),
            _mm256_xor_si256(hi, _mm256_loadu_si256(reinterpret_cast<const Y*>(in + 64 * j + 32))));
    }
}

}  // namespace qelvo_lc

#pragma GCC pop_options

namespace qelvo_lc {

// Encrypts or decrypts, as both are the same XOR. Working in place is allowed, but buffers that
// overlap with different starts stop the program, because output would overwrite input not yet
// read.
void CRYPTO_chacha_20(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t key[32],
                      const uint8_t nonce[12], uint32_t counter) {
    if (buffers_alias(out, in_len, in, in_len) && in != out)
        assert_fail("!buffers_alias(out, in_len, in, in_len) || in == out", "crypto/chacha/chacha");
    uint32_t key_words[8];
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) key_words[i] = load_le32(key + 4 * i);
    uint32_t ctr[4] = {counter, load_le32(nonce), load_le32(nonce + 4), load_le32(nonce + 8)};
    while (in_len > 0) {
        // Everything up to and including the block with counter 2^32 - 1.
        const uint64_t room = 64 * ((uint64_t(1) << 32) - ctr[0]);
        // Compared in 64 bits, since room can be as large as 2^38 and might not fit size_t. With
        // ctr[0] = 0xffffffff, room is 64, so the first chunk is a single block and the rest
        // starts from counter 0.
        const size_t chunk = uint64_t(in_len) < room ? in_len : size_t(room);
        // Up to two blocks go to the scalar loop, where a wide batch would be mostly thrown away.
        // Beyond that, capbit(2, 5) guards the loop built for AVX2 and capbit(1, 9) the two built
        // for SSSE3; these tests must come first, or the call could run instructions the CPU
        // lacks. The single-block SSSE3 loop is left with chunks of 129 to 192 bytes.
        if (chunk <= 128)
            ChaCha20_ctr32_nohw(out, in, chunk, key_words, ctr);
        else if (capbit(2, 5))
            ChaCha20_ctr32_avx2(out, in, chunk, key_words, ctr);
        else if (!capbit(1, 9))
            ChaCha20_ctr32_nohw(out, in, chunk, key_words, ctr);
        else if (chunk > 192 || capbit(1, 26) || !capbit(1, 22))
            ChaCha20_ctr32_ssse3_4x(out, in, chunk, key_words, ctr);
        else
            ChaCha20_ctr32_ssse3(out, in, chunk, key_words, ctr);
        out += chunk, in += chunk, in_len -= chunk;
        // Only matters when data is left, which means the chunk ended exactly at the wrap. The
        // nonce words are kept as they were.
        ctr[0] = 0;
    }
}

}  // namespace qelvo_lc

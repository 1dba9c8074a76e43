// Portable AES: a bitsliced evaluation over eight blocks at a time using only AND, XOR, NOT,
// shifts and word shuffles, so no table index or branch depends on key or data.
#include <emmintrin.h>

#include <cstring>

#include "internal.hpp"
#include "qelvo_lc/cipher/aes.hpp"

namespace qelvo_lc {
namespace {

using V = __m128i;

// Computes AES with bitwise logic on eight blocks in parallel. transpose turns eight blocks into
// eight bit planes: plane k holds bit k of every byte, and bit i within a plane's byte belongs to
// block i. Bytes keep their place in the block, so row and column moves are plain lane shuffles.
// Cipher calls expand the schedule into RoundKeys, load up to eight blocks, transpose, run the
// rounds and transpose back before the result is used. One schedule serves both directions.
struct Planes {
    V p[8];
};

inline V vxor(V a, V b) {
    return _mm_xor_si128(a, b);
}
inline V vand(V a, V b) {
    return _mm_and_si128(a, b);
}
inline V vnot(V a) {
    return _mm_xor_si128(a, _mm_set1_epi32(-1));
}

// Exchanges the bits of b under mask with the bits of a that lie Shift places higher. The shifts
// cross byte borders, but the masks used by transpose keep each exchange within its byte.
template <int Shift>
inline void swap_bits(V& a, V& b, V mask) {
    const V t = vand(vxor(_mm_srli_epi64(a, Shift), b), mask);
    b = vxor(b, t);
    a = vxor(a, _mm_slli_epi64(t, Shift));
}

// An 8 by 8 bit transpose at each of the 16 byte positions, swapping single bits, then pairs, then
// nibbles. It is its own inverse, so the same call enters and leaves plane form.
void transpose(Planes& s) {
    const V m1 = _mm_set1_epi8(0x55), m2 = _mm_set1_epi8(0x33), m4 = _mm_set1_epi8(0x0f);
#pragma GCC unroll 16
    for (int i = 0; i < 8; i += 2) swap_bits<1>(s.p[i], s.p[i + 1], m1);
    for (int i : {0, 1, 4, 5}) swap_bits<2>(s.p[i], s.p[i + 2], m2);
#pragma GCC unroll 16
    for (int i = 0; i < 4; i++) swap_bits<4>(s.p[i], s.p[i + 4], m4);
}

// Reduction of a 15-coefficient product modulo x^8 + x^4 + x^3 + x + 1.
inline void reduce(V* c, Planes& out) {
    // x^8 equals x^4 + x^3 + x + 1, so coefficient k folds into k - 4, k - 5, k - 7 and k - 8. The
    // loop must run downwards: folding 14 adds to 10 and 9, which still have to be folded
    // themselves.
    for (int k = 14; k >= 8; k--) {
        c[k - 4] = vxor(c[k - 4], c[k]);
        c[k - 5] = vxor(c[k - 5], c[k]);
        c[k - 7] = vxor(c[k - 7], c[k]);
        c[k - 8] = vxor(c[k - 8], c[k]);
    }
#pragma GCC unroll 16
    for (int k = 0; k < 8; k++) out.p[k] = c[k];
}

// Multiplies 128 pairs of field elements at once, bit by bit: AND multiplies two bits and XOR adds
// the products. Degrees reach 7 + 7 = 14, hence 15 coefficients.
Planes gf_mul(const Planes& a, const Planes& b) {
    V c[15];
    for (auto& v : c) v = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++)
#pragma GCC unroll 16
        for (int j = 0; j < 8; j++) c[i + j] = vxor(c[i + j], vand(a.p[i], b.p[j]));
    Planes r;
    reduce(c, r);
    return r;
}

// Cross terms cancel when squaring in this field, so bit i just moves to position 2i and only the
// reduction costs logic.
Planes gf_sq(const Planes& a) {
    V c[15];
    for (auto& v : c) v = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) c[2 * i] = a.p[i];
    Planes r;
    reduce(c, r);
    return r;
}

// Multiplicative inverse as x^254 (0 maps to 0), a fixed circuit of four multiplications.
Planes gf_inv(const Planes& x) {
    // Squaring doubles the exponent and multiplying adds exponents: 2 + 1 = 3, 3 * 4 = 12, 12 + 3
    // = 15, 15 * 16 = 240, and 240 + 12 + 2 = 254.
    const Planes x2 = gf_sq(x);
    const Planes x3 = gf_mul(x2, x);
    const Planes x12 = gf_sq(gf_sq(x3));
    const Planes x15 = gf_mul(x12, x3);
    Planes x240 = x15;
#pragma GCC unroll 16
    for (int i = 0; i < 4; i++) x240 = gf_sq(x240);
    return gf_mul(gf_mul(x240, x12), x2);
}

// Evaluates the S-box from its definition, field inverse and then affine map, with plane indices
// taking the place of bit rotations. A zero byte has inverse 0 and comes out as 0x63.
void sub_bytes(Planes& s) {
    const Planes inv = gf_inv(s);
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) {
        V b = vxor(vxor(inv.p[i], inv.p[(i + 4) % 8]),
                   vxor(vxor(inv.p[(i + 5) % 8], inv.p[(i + 6) % 8]), inv.p[(i + 7) % 8]));
        // The {63} constant: complemented planes 0, 1, 5 and 6.
        s.p[i] = (i == 0 || i == 1 || i == 5 || i == 6) ? vnot(b) : b;
    }
}

// Undoes sub_bytes back to front: the inverse affine map, whose constant 0x05 complements planes 0
// and 2, and then the field inverse. A byte of 0x63 becomes 0 in the first step and stays 0 in the
// second.
void inv_sub_bytes(Planes& s) {
    // The result needs its own planes, because later outputs still read the early planes of s.
    Planes a;
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) {
        V b = vxor(vxor(s.p[(i + 2) % 8], s.p[(i + 5) % 8]), s.p[(i + 7) % 8]);
        a.p[i] = (i == 0 || i == 2) ? vnot(b) : b;
    }
    s = gf_inv(a);
}

// Row r of each column taken from the word shifted by r columns.
inline V rows_from(V w, V w1, V w2, V w3) {
    // Each 32-bit lane is one column with row 0 in its lowest byte, so each mask picks one row
    // across all four columns.
    const V m0 = _mm_set1_epi32(0x000000ff), m1 = _mm_set1_epi32(0x0000ff00);
    const V m2 = _mm_set1_epi32(0x00ff0000), m3 = _mm_set1_epi32(int(0xff000000u));
    return vxor(vxor(vand(w, m0), vand(w1, m1)), vxor(vand(w2, m2), vand(w3, m3)));
}

// Row r of column c comes from column (c + r) % 4. Applying the same move to every plane shifts
// all eight blocks.
void shift_rows(Planes& s) {
    for (auto& w : s.p)
        w = rows_from(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(0, 3, 2, 1)),
                      _mm_shuffle_epi32(w, _MM_SHUFFLE(1, 0, 3, 2)),
                      _mm_shuffle_epi32(w, _MM_SHUFFLE(2, 1, 0, 3)));
}

// The shuffles for rows 1 and 3 trade places, as going back one column equals going on by three.
// Row 2 moves the same way in both directions.
void inv_shift_rows(Planes& s) {
    for (auto& w : s.p)
        w = rows_from(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(2, 1, 0, 3)),
                      _mm_shuffle_epi32(w, _MM_SHUFFLE(1, 0, 3, 2)),
                      _mm_shuffle_epi32(w, _MM_SHUFFLE(0, 3, 2, 1)));
}

// Row r + n of a column brought to row r.
template <int N>
inline V rot_rows(V w) {
    return _mm_or_si128(_mm_srli_epi32(w, 8 * N), _mm_slli_epi32(w, 32 - 8 * N));
}

// Doubles every byte in the field: planes move up by one, and the old top plane folds into planes
// 0, 1, 3 and 4, the bits of 0x1b. So 0x80 becomes 0x1b.
inline Planes xtime(const Planes& a) {
    Planes r;
    r.p[0] = a.p[7];
    r.p[1] = vxor(a.p[0], a.p[7]);
    r.p[2] = a.p[1];
    r.p[3] = vxor(a.p[2], a.p[7]);
    r.p[4] = vxor(a.p[3], a.p[7]);
    r.p[5] = a.p[4];
    r.p[6] = a.p[5];
    r.p[7] = a.p[6];
    return r;
}

// Uses 2a + 3b + c + d = 2(a + b) + b + (c + d), where t holds the sums of neighbouring rows. All
// of t must be ready before doubling, since xtime mixes planes.
void mix_columns(Planes& s) {
    Planes t;
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) t.p[i] = vxor(s.p[i], rot_rows<1>(s.p[i]));
    const Planes t2 = xtime(t);
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++)
        s.p[i] = vxor(vxor(t2.p[i], rot_rows<1>(s.p[i])), rot_rows<2>(t.p[i]));
}

// Splits the inverse matrix in two: adding 4(a + c) turns each byte a into 5a + 4c, and
// mix_columns does the rest. The weight of a becomes 2 * 5 + 4, which is 0x0a ^ 0x04 = 0x0e.
void inv_mix_columns(Planes& s) {
    Planes t;
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) t.p[i] = vxor(s.p[i], rot_rows<2>(s.p[i]));
    const Planes t4 = xtime(xtime(t));
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) s.p[i] = vxor(s.p[i], t4.p[i]);
    mix_columns(s);
}

inline void add_round_key(Planes& s, const Planes& k) {
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) s.p[i] = vxor(s.p[i], k.p[i]);
}

// Room for the 15 round keys of a 256-bit key, each in plane form.
struct RoundKeys {
    Planes k[15];
};

// Each round key is copied to all eight block positions before the transpose, so one XOR per plane
// keys the whole batch. The bound is inclusive, as there is one more key than there are rounds.
void expand_round_keys(RoundKeys& out, const AES_KEY_SCHEDULE* key) {
    for (unsigned r = 0; r <= key->rounds; r++) {
        const V rk = _mm_loadu_si128(reinterpret_cast<const V*>(key->rd_key + 4 * r));
        for (auto& w : out.k[r].p) w = rk;
        transpose(out.k[r]);
    }
}

// Expects s in plane form and leaves it so. AES has no mix_columns in its last round, which is why
// that round stands outside the loop.
void encrypt_batch(const RoundKeys& rk, unsigned rounds, Planes& s) {
    add_round_key(s, rk.k[0]);
    for (unsigned r = 1; r < rounds; r++) {
        sub_bytes(s);
        shift_rows(s);
        mix_columns(s);
        add_round_key(s, rk.k[r]);
    }
    sub_bytes(s);
    shift_rows(s);
    add_round_key(s, rk.k[rounds]);
}

// Walks the encryption round keys backwards. The key is added before inv_mix_columns, so the inner
// keys need no transform of their own.
void decrypt_batch(const RoundKeys& rk, unsigned rounds, Planes& s) {
    add_round_key(s, rk.k[rounds]);
    for (unsigned r = rounds - 1; r >= 1; r--) {
        inv_shift_rows(s);
        inv_sub_bytes(s);
        add_round_key(s, rk.k[r]);
        inv_mix_columns(s);
    }
    inv_shift_rows(s);
    inv_sub_bytes(s);
    add_round_key(s, rk.k[0]);
}

// Positions from n on are zeroed, so a short batch reads only its n blocks while the full circuit
// still runs.
inline void load_blocks(Planes& s, const uint8_t* in, size_t n) {
#pragma GCC unroll 16
    for (size_t i = 0; i < 8; i++)
        s.p[i] =
            i < n ? _mm_loadu_si128(reinterpret_cast<const V*>(in + 16 * i)) : _mm_setzero_si128();
}

inline void store_blocks(uint8_t* out, const Planes& s, size_t n) {
    for (size_t i = 0; i < n; i++) _mm_storeu_si128(reinterpret_cast<V*>(out + 16 * i), s.p[i]);
}

// Substitutes the four bytes of a key word through the same circuit, so key bytes do not index a
// table. The word sits at the start of block 0, and the rest of the batch is computed and dropped.
uint32_t sub_word(uint32_t w) {
    Planes s{};
    s.p[0] = _mm_cvtsi32_si128(int(w));
#pragma GCC unroll 16
    for (int i = 1; i < 8; i++) s.p[i] = _mm_setzero_si128();
    transpose(s);
    sub_bytes(s);
    transpose(s);
    return uint32_t(_mm_cvtsi128_si32(s.p[0]));
}

// Ten entries are enough: a 128-bit key reaches i / nk = 40 / 4 = 10, which is index 9, and longer
// keys stop earlier.
const uint8_t aes_nohw_rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

}  // namespace

void aes_nohw_transpose(AES_NOHW_BATCH* batch) {
    Planes s;
    load_blocks(s, &batch->w[0][0], 8);
    transpose(s);
    store_blocks(&batch->w[0][0], s, 8);
}

int aes_nohw_set_encrypt_key(const uint8_t* user_key, unsigned bits, AES_KEY_SCHEDULE* key) {
    unsigned nr;
    switch (bits) {
        case 128:
            nr = 10;
            break;
        case 192:
            nr = 12;
            break;
        case 256:
            nr = 14;
            break;
        default:
            return 1;
    }
    const unsigned nk = bits / 32, total = 4 * (nr + 1);
    uint32_t* w = key->rd_key;
    std::memcpy(w, user_key, nk * 4);
    for (unsigned i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            // Words are little-endian, so rotating right by eight moves each byte one place down,
            // as the AES word rotation asks.
            t = sub_word((t >> 8) | (t << 24)) ^ aes_nohw_rcon[i / nk - 1];
        } else if (nk == 8 && i % nk == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    // The full round count of 10, 12 or 14. The AES-instruction code stores one less, so the two
    // kinds of schedule cannot be mixed.
    key->rounds = nr;
    return 0;
}

// Decryption takes the encryption schedule unchanged, because decrypt_batch does the reversing.
int aes_nohw_set_decrypt_key(const uint8_t* user_key, unsigned bits, AES_KEY_SCHEDULE* key) {
    return aes_nohw_set_encrypt_key(user_key, bits, key);
}

// A single block costs a full eight-block batch plus the expansion of all round keys. Counter mode
// and CBC decryption spread that cost over more blocks.
void aes_nohw_encrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key) {
    RoundKeys rk;
    expand_round_keys(rk, key);
    Planes s;
    load_blocks(s, in, 1);
    transpose(s);
    encrypt_batch(rk, key->rounds, s);
    transpose(s);
    store_blocks(out, s, 1);
}

void aes_nohw_decrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key) {
    RoundKeys rk;
    expand_round_keys(rk, key);
    Planes s;
    load_blocks(s, in, 1);
    transpose(s);
    decrypt_batch(rk, key->rounds, s);
    transpose(s);
    store_blocks(out, s, 1);
}

void aes_nohw_ctr32_encrypt_blocks(const uint8_t* in, uint8_t* out, size_t blocks,
                                   const AES_KEY_SCHEDULE* key, const uint8_t ivec[16]) {
    if (blocks == 0) return;
    RoundKeys rk;
    expand_round_keys(rk, key);
    uint8_t ctrs[8][16];
    // The counter runs in c and wraps modulo 2^32, while bytes 0 to 11 come from ivec, which is
    // not updated. Eight counters are encrypted in each pass, but only the first n results are
    // XORed into the output, so 10 blocks take two passes with n = 8 and n = 2.
    uint32_t c = cipher_internal::load_be32(ivec + 12);
    while (blocks > 0) {
        const size_t n = blocks < 8 ? blocks : 8;
#pragma GCC unroll 16
        for (size_t i = 0; i < 8; i++) {
            std::memcpy(ctrs[i], ivec, 12);
            cipher_internal::store_be32(ctrs[i] + 12, c + uint32_t(i));
        }
        Planes s;
        load_blocks(s, &ctrs[0][0], 8);
        transpose(s);
        encrypt_batch(rk, key->rounds, s);
        transpose(s);
        for (size_t i = 0; i < n; i++) {
            const V x = _mm_loadu_si128(reinterpret_cast<const V*>(in + 16 * i));
            _mm_storeu_si128(reinterpret_cast<V*>(out + 16 * i), vxor(x, s.p[i]));
        }
        c += uint32_t(n);
        in += 16 * n, out += 16 * n, blocks -= n;
    }
}

void aes_nohw_cbc_encrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                          uint8_t ivec[16], int enc) {
    QELVO_CIPHER_CHECK(len % 16 == 0, "crypto/fipsmodule/aes/aes_nohw");
    size_t blocks = len / 16;
    if (blocks == 0) return;
    RoundKeys rk;
    expand_round_keys(rk, key);
    V iv = _mm_loadu_si128(reinterpret_cast<const V*>(ivec));
    if (enc) {
        // Each block's input depends on the ciphertext before it, so encryption goes one block at
        // a time and uses only position 0 of the batch.
        for (; blocks > 0; blocks--, in += 16, out += 16) {
            Planes s;
            load_blocks(s, in, 1);
            s.p[0] = vxor(s.p[0], iv);
            transpose(s);
            encrypt_batch(rk, key->rounds, s);
            transpose(s);
            iv = s.p[0];
            store_blocks(out, s, 1);
        }
    } else {
        while (blocks > 0) {
            const size_t n = blocks < 8 ? blocks : 8;
            Planes s, c;
            // Keep the ciphertext: in-place decryption overwrites it.
            load_blocks(c, in, n);
            s = c;
            transpose(s);
            decrypt_batch(rk, key->rounds, s);
            transpose(s);
            // Chaining is undone after the second transpose, when s.p[i] is block i again. Block 0
            // uses the carried iv and the others the saved ciphertext.
            s.p[0] = vxor(s.p[0], iv);
            for (size_t i = 1; i < n; i++) s.p[i] = vxor(s.p[i], c.p[i - 1]);
            iv = c.p[n - 1];
            store_blocks(out, s, n);
            in += 16 * n, out += 16 * n, blocks -= n;
        }
    }
    // In both directions iv is now the last ciphertext block, so another call can continue the
    // chain.
    _mm_storeu_si128(reinterpret_cast<V*>(ivec), iv);
}

}  // namespace qelvo_lc

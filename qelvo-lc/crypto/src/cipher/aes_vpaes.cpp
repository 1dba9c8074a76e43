// AES with SSSE3 byte shuffles: every byte-level lookup is a set of 16-entry shuffles whose
// indexes are the state's nibbles, so no memory address depends on key or data.
#include <immintrin.h>

#include <array>
#include <cstring>

#include "internal.hpp"
#include "qelvo_lc/cipher/aes.hpp"

namespace qelvo_lc {
namespace {

// Multiplies in GF(2^8): r collects a for each set bit of b while a doubles. When doubling pushes
// out the top bit, 0x1b folds it back, so gf_mul(0x80, 2) returns 0x1b.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) {
        if (b & 1) r ^= a;
        const bool hi = a & 0x80;
        a = uint8_t(a << 1);
        if (hi) a ^= 0x1b;
        b >>= 1;
    }
    return r;
}

constexpr std::array<uint8_t, 256> make_sbox() {
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; x++) {
        // x^254 is the inverse (and maps 0 to 0).
        uint8_t inv = 1, sq = uint8_t(x);
        for (int e = 254; e != 0; e >>= 1) {
            if (e & 1) inv = gf_mul(inv, sq);
            sq = gf_mul(sq, sq);
        }
        uint8_t b = inv;
        uint8_t r = 0x63;
        // XORs b and its left rotations by 1 to 4 into 0x63. For x = 1, inv is 1 and the result is
        // 0x63 ^ 0x1f = 0x7c; for x = 0 the value stays 0x63.
        for (int i = 0; i < 5; i++) {
            r ^= b;
            b = uint8_t((b << 1) | (b >> 7));
        }
        s[x] = r;
    }
    return s;
}

// Relies on s being a permutation, so that the 256 writes fill every slot once; s[0] = 0x63 gives
// inv[0x63] = 0.
constexpr std::array<uint8_t, 256> make_inv(const std::array<uint8_t, 256>& s) {
    std::array<uint8_t, 256> inv{};
    for (int x = 0; x < 256; x++) inv[s[x]] = uint8_t(x);
    return inv;
}

// The tables are generated at compile time: row h holds the entries h*16 .. h*16 + 15.
alignas(16) constexpr std::array<uint8_t, 256> kSbox = make_sbox();
alignas(16) constexpr std::array<uint8_t, 256> kInvSbox = make_inv(kSbox);

}  // namespace
}  // namespace qelvo_lc

#pragma GCC push_options
#pragma GCC target("ssse3")

namespace qelvo_lc {
namespace {

using V = __m128i;

inline V load(const void* p) {
    return _mm_loadu_si128(static_cast<const V*>(p));
}
inline void store(void* p, V v) {
    _mm_storeu_si128(static_cast<V*>(p), v);
}

struct Consts {
    V sbox[16];
    V inv_sbox[16];
    V shift_rows, inv_shift_rows, rot1, rot2, rot3, nib, k1b;
};

// Loads the constant tables once per entry.
inline void preheat(Consts& c) {
    for (int h = 0; h < 16; h++) {
        c.sbox[h] = load(kSbox.data() + 16 * h);
        c.inv_sbox[h] = load(kInvSbox.data() + 16 * h);
    }
    c.shift_rows = _mm_setr_epi8(0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11);
    c.inv_shift_rows = _mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3);
    c.rot1 = _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
    c.rot2 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    c.rot3 = _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    c.nib = _mm_set1_epi8(0x0f);
    c.k1b = _mm_set1_epi8(0x1b);
}

// Substitutes 16 bytes at once. The low nibbles index a shuffle of every row, and the compare with
// h keeps only the bytes whose high nibble names that row: byte 0x53 takes entry 3 of row 5. The
// loop must visit all 16 rows whatever x holds, so it can have no early exit.
inline V lookup(const V* table, V x, const Consts& c) {
    const V lo = _mm_and_si128(x, c.nib);
    // SSE has no byte-wise shift, so the 16-bit one pulls in bits from the neighbouring byte; the
    // mask removes them.
    const V hi = _mm_and_si128(_mm_srli_epi16(x, 4), c.nib);
    V r = _mm_setzero_si128();
    for (int h = 0; h < 16; h++) {
        const V sel = _mm_cmpeq_epi8(hi, _mm_set1_epi8(char(h)));
        r = _mm_or_si128(r, _mm_and_si128(_mm_shuffle_epi8(table[h], lo), sel));
    }
    return r;
}

// Doubles each byte in the field. Read as signed, a byte with its top bit set is negative, so the
// compare marks the bytes that need the 0x1b reduction.
inline V xtime(V x, const Consts& c) {
    const V hi = _mm_cmplt_epi8(x, _mm_setzero_si128());
    return _mm_xor_si128(_mm_add_epi8(x, x), _mm_and_si128(hi, c.k1b));
}

// Within a column t holds a0 ^ a1, so 2*t ^ a1 ^ (a2 ^ a3) gives 2*a0 ^ 3*a1 ^ a2 ^ a3 with a
// single doubling.
inline V mix_columns(V a, const Consts& c) {
    const V a1 = _mm_shuffle_epi8(a, c.rot1);
    const V t = _mm_xor_si128(a, a1);
    return _mm_xor_si128(_mm_xor_si128(xtime(t, c), a1), _mm_shuffle_epi8(t, c.rot2));
}

// Turns each byte into 5*a0 ^ 4*a2 first; mix_columns then yields the inverse coefficients 14, 11,
// 13 and 9, for example 2*5 ^ 4 = 14 for a0.
inline V inv_mix_columns(V a, const Consts& c) {
    const V t = _mm_xor_si128(a, _mm_shuffle_epi8(a, c.rot2));
    return mix_columns(_mm_xor_si128(a, xtime(xtime(t, c), c)), c);
}

// key->rounds counts only the rounds that mix columns. A 128-bit key has 9, so round keys 0 to 10
// are used and the last round, which has no mixing, takes number rounds + 1.
inline V encrypt_core(V s, const AES_KEY_SCHEDULE* key, const Consts& c) {
    const uint32_t* rk = key->rd_key;
    s = _mm_xor_si128(s, load(rk));
    for (unsigned r = 1; r <= key->rounds; r++) {
        s = _mm_shuffle_epi8(lookup(c.sbox, s, c), c.shift_rows);
        s = _mm_xor_si128(mix_columns(s, c), load(rk + 4 * r));
    }
    s = _mm_shuffle_epi8(lookup(c.sbox, s, c), c.shift_rows);
    return _mm_xor_si128(s, load(rk + 4 * (key->rounds + 1)));
}

// Decryption schedule: the equivalent inverse cipher, round keys in decryption order.
inline V decrypt_core(V s, const AES_KEY_SCHEDULE* key, const Consts& c) {
    const uint32_t* rk = key->rd_key;
    s = _mm_xor_si128(s, load(rk));
    for (unsigned r = 1; r <= key->rounds; r++) {
        s = _mm_shuffle_epi8(lookup(c.inv_sbox, s, c), c.inv_shift_rows);
        // Mixing comes before the key XOR here, which is why vpaes_set_decrypt_key runs the inner
        // round keys through inv_mix_columns.
        s = _mm_xor_si128(inv_mix_columns(s, c), load(rk + 4 * r));
    }
    s = _mm_shuffle_epi8(lookup(c.inv_sbox, s, c), c.inv_shift_rows);
    return _mm_xor_si128(s, load(rk + 4 * (key->rounds + 1)));
}

uint32_t sub_word(uint32_t w, const Consts& c) {
    return uint32_t(_mm_cvtsi128_si32(lookup(c.sbox, _mm_cvtsi32_si128(int(w)), c)));
}

}  // namespace

int vpaes_set_encrypt_key(const uint8_t* user_key, unsigned bits, AES_KEY_SCHEDULE* key) {
    // The size decides the expansion; the public set-up has already restricted it.
    const unsigned nk = bits > 192 ? 8 : bits == 192 ? 6 : 4;
    const unsigned total = 4 * (nk + 7);
    Consts c;
    preheat(c);
    uint32_t* w = key->rd_key;
    std::memcpy(w, user_key, nk * 4);
    uint32_t rcon = 1;
    for (unsigned i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            // The words are little-endian, so rotating right by 8 moves the key bytes one place
            // towards the front, and rcon lands in the first byte.
            t = sub_word((t >> 8) | (t << 24), c) ^ rcon;
            rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11b);
        } else if (nk == 8 && i % nk == 4) {
            t = sub_word(t, c);
        }
        w[i] = w[i - nk] ^ t;
    }
    key->rounds = bits / 32 + 5;
    return 0;
}

int vpaes_set_decrypt_key(const uint8_t* user_key, unsigned bits, AES_KEY_SCHEDULE* key) {
    vpaes_set_encrypt_key(user_key, bits, key);
    Consts c;
    preheat(c);
    const unsigned nr = key->rounds + 1;
    uint32_t* w = key->rd_key;
    // Written from the end of the schedule towards its start.
    for (unsigned i = 0, j = nr; i < j; i++, j--) {
        const V a = load(w + 4 * i), b = load(w + 4 * j);
        store(w + 4 * i, b);
        store(w + 4 * j, a);
    }
    // The first and last keys stay unmixed, since decrypt_core XORs them in outside the mixing
    // rounds.
    for (unsigned i = 1; i < nr; i++) store(w + 4 * i, inv_mix_columns(load(w + 4 * i), c));
    return 0;
}

void vpaes_encrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key) {
    Consts c;
    preheat(c);
    store(out, encrypt_core(load(in), key, c));
}

void vpaes_decrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key) {
    Consts c;
    preheat(c);
    store(out, decrypt_core(load(in), key, c));
}

void vpaes_cbc_encrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                       uint8_t ivec[16], int enc) {
    if (len < 16) return;
    Consts c;
    preheat(c);
    V iv = load(ivec);
    for (size_t blocks = len / 16; blocks > 0; blocks--, in += 16, out += 16) {
        if (enc) {
            iv = encrypt_core(_mm_xor_si128(iv, load(in)), key, c);
            store(out, iv);
        } else {
            // Loaded before the store, so that decrypting in place still has the ciphertext to
            // chain into the next block.
            const V ct = load(in);
            store(out, _mm_xor_si128(decrypt_core(ct, key, c), iv));
            iv = ct;
        }
    }
    store(ivec, iv);
}

void vpaes_ctr32_encrypt_blocks(const uint8_t* in, uint8_t* out, size_t blocks,
                                const AES_KEY_SCHEDULE* key, const uint8_t ivec[16]) {
    Consts c;
    preheat(c);
    const V rev = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // Reversing the bytes puts the big-endian counter from bytes 12 to 15 into lane 0. The 32-bit
    // add then wraps there without a carry into the nonce. ivec is not written back, so the caller
    // has to track the count.
    V ctr = _mm_shuffle_epi8(load(ivec), rev);
    const V one = _mm_setr_epi32(1, 0, 0, 0);
    for (; blocks > 0; blocks--, in += 16, out += 16) {
        const V ks = encrypt_core(_mm_shuffle_epi8(ctr, rev), key, c);
        store(out, _mm_xor_si128(ks, load(in)));
        ctr = _mm_add_epi32(ctr, one);
    }
}

}  // namespace qelvo_lc

#pragma GCC pop_options

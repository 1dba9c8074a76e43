// AES with the processor's AES instructions. Everything here is reached only when the
// capability words report AES-NI.
#include <immintrin.h>

#include <cstring>

#include "internal.hpp"
#include "qelvo_lc/cipher/aes.hpp"

#pragma GCC push_options
#pragma GCC target("aes,sse4.1")

namespace qelvo_lc {
namespace {

using cipher_internal::capbit;

// Runs AES on the processor's AES instructions: key expansion first, then single-block, ECB,
// counter, CBC and XTS calls over the resulting schedule. Bulk calls take the blocks through the
// rounds side by side in batches and finish with smaller ones; CBC encryption cannot, as each
// block needs the one before it. The block code reads rounds as the number of middle rounds, one
// less than the AES round count, so a schedule must come from the key set-up here. Decrypting data
// needs the schedule from aes_hw_set_decrypt_key, while counter mode and the XTS tweak use the
// encryption one.
inline __m128i load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline void store(void* p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// Views the schedule's 32-bit words as 16-byte round keys. They are read with unaligned loads, so
// rd_key needs no 16-byte alignment.
inline const __m128i* rkeys(const AES_KEY_SCHEDULE* key) {
    return reinterpret_cast<const __m128i*>(key->rd_key);
}

// RotWord(SubWord(w)) of the lane-1 word, and SubWord of the lane-0 word, via the key-generation
// instruction; or, in the alternative form, via a byte shuffle and one last-round instruction.
template <bool Alt>
inline uint32_t sub_rot_word(uint32_t w, bool rotate) {
    __m128i x = _mm_cvtsi32_si128(int(w));
    if constexpr (Alt) {
        // Every column holds the (rotated) word, so ShiftRows inside the last round is a no-op.
        const __m128i bcast = rotate
                                  ? _mm_setr_epi8(1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0)
                                  : _mm_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3);
        // XORing zero as the round key leaves just the S-box step, applied without a lookup table.
        x = _mm_aesenclast_si128(_mm_shuffle_epi8(x, bcast), _mm_setzero_si128());
        return uint32_t(_mm_cvtsi128_si32(x));
    } else {
        // The word is copied to all lanes, so the lanes the instruction reads hold it. With
        // constant 0, lane 0 returns the substituted word and lane 1 the same word rotated; the
        // caller XORs in the round constant.
        x = _mm_shuffle_epi32(x, 0x00);
        x = _mm_aeskeygenassist_si128(x, 0);
        return uint32_t(rotate ? _mm_extract_epi32(x, 1) : _mm_extract_epi32(x, 0));
    }
}

// Alt changes only how sub_rot_word gets its result, so both forms write the same schedule.
// Returns 0 on success, -1 for a null pointer and -2 for a size other than 128, 192 or 256.
template <bool Alt>
int hw_set_encrypt_key(const uint8_t* user_key, unsigned bits, AES_KEY_SCHEDULE* key) {
    if (user_key == nullptr || key == nullptr) return -1;
    int nr;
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
            return -2;
    }
    const unsigned nk = bits / 32;
    // Four words for each round plus four for the initial key: 128 bits gives 4 * 11 = 44.
    const unsigned total = 4 * unsigned(nr + 1);
    uint32_t* w = key->rd_key;
    std::memcpy(w, user_key, nk * 4);
    uint32_t rcon = 1;
    for (unsigned i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            t = sub_rot_word<Alt>(t, true) ^ rcon;
            // Doubles the constant in the AES field. After 0x80 comes 0x100 ^ 0x11b = 0x1b, then
            // 0x36. rcon >> 7 is 0 or 1, so the multiplication stands in for a branch.
            rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11b);
        } else if (nk == 8 && i % nk == 4) {
            // 256-bit keys get one more substitution halfway through each group of eight words,
            // with no rotation and no constant.
            t = sub_rot_word<Alt>(t, false);
        }
        w[i] = w[i - nk] ^ t;
    }
    // Stored as 9, 11 or 13, the number of aesenc steps. enc_blocks and dec_blocks take the key at
    // rounds + 1 for the last round.
    key->rounds = uint32_t(nr - 1);
    return 0;
}

// Takes N blocks through the cipher in step, applying one round key to all of them before loading
// the next. N is known at compile time, so the inner loops can be unrolled.
template <int N>
inline void enc_blocks(__m128i* b, const __m128i* rk, unsigned rounds) {
#pragma GCC unroll 16
    for (int j = 0; j < N; j++) b[j] = _mm_xor_si128(b[j], _mm_loadu_si128(rk));
    for (unsigned i = 1; i <= rounds; i++) {
        const __m128i k = _mm_loadu_si128(rk + i);
#pragma GCC unroll 16
        for (int j = 0; j < N; j++) b[j] = _mm_aesenc_si128(b[j], k);
    }
    const __m128i k = _mm_loadu_si128(rk + rounds + 1);
#pragma GCC unroll 16
    for (int j = 0; j < N; j++) b[j] = _mm_aesenclast_si128(b[j], k);
}

// Expects round keys in the order aes_hw_set_decrypt_key leaves them: last encryption key first,
// with the inner keys already passed through InvMixColumns.
template <int N>
inline void dec_blocks(__m128i* b, const __m128i* rk, unsigned rounds) {
#pragma GCC unroll 16
    for (int j = 0; j < N; j++) b[j] = _mm_xor_si128(b[j], _mm_loadu_si128(rk));
    for (unsigned i = 1; i <= rounds; i++) {
        const __m128i k = _mm_loadu_si128(rk + i);
#pragma GCC unroll 16
        for (int j = 0; j < N; j++) b[j] = _mm_aesdec_si128(b[j], k);
    }
    const __m128i k = _mm_loadu_si128(rk + rounds + 1);
#pragma GCC unroll 16
    for (int j = 0; j < N; j++) b[j] = _mm_aesdeclast_si128(b[j], k);
}

// Runs Fn<n>() for a run-time count n in 1..8.
template <template <int> class Fn, class... A>
inline void for_count(size_t n, A&&... a) {
    // Turns the count into a template argument, so each tail size has its own unrolled code. A
    // count of 0 would land in the eight-block case, so callers test blocks > 0 first.
    switch (n) {
        case 1:
            Fn<1>::run(a...);
            break;
        case 2:
            Fn<2>::run(a...);
            break;
        case 3:
            Fn<3>::run(a...);
            break;
        case 4:
            Fn<4>::run(a...);
            break;
        case 5:
            Fn<5>::run(a...);
            break;
        case 6:
            Fn<6>::run(a...);
            break;
        case 7:
            Fn<7>::run(a...);
            break;
        default:
            Fn<8>::run(a...);
            break;
    }
}

const __m128i kReverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);

// Makes N consecutive counter blocks and XORs their keystream into the data. The additions work on
// 32-bit lanes, so a counter of 0xffffffff goes to 0 and leaves the upper 96 bits alone.
template <int N>
struct CtrRun {
    // ctr_rev is the counter block byte-reversed, so its 32-bit counter is lane 0.
    static void run(const uint8_t* in, uint8_t* out, __m128i ctr_rev, const __m128i* rk,
                    unsigned rounds) {
        const __m128i rev = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        __m128i b[N];
#pragma GCC unroll 16
        for (int j = 0; j < N; j++)
            b[j] = _mm_shuffle_epi8(_mm_add_epi32(ctr_rev, _mm_setr_epi32(j, 0, 0, 0)), rev);
        enc_blocks<N>(b, rk, rounds);
#pragma GCC unroll 16
        for (int j = 0; j < N; j++) store(out + 16 * j, _mm_xor_si128(b[j], load(in + 16 * j)));
    }
};

// Loads the whole batch before storing any of it, so out may equal in. enc must match the
// direction the schedule was made for.
template <int N>
struct EcbRun {
    static void run(const uint8_t* in, uint8_t* out, const __m128i* rk, unsigned rounds, int enc) {
        __m128i b[N];
#pragma GCC unroll 16
        for (int j = 0; j < N; j++) b[j] = load(in + 16 * j);
        if (enc)
            enc_blocks<N>(b, rk, rounds);
        else
            dec_blocks<N>(b, rk, rounds);
#pragma GCC unroll 16
        for (int j = 0; j < N; j++) store(out + 16 * j, b[j]);
    }
};

template <int N>
struct CbcDecRun {
    static void run(const uint8_t* in, uint8_t* out, const __m128i* rk, unsigned rounds,
                    __m128i* iv) {
        // c keeps the ciphertext after b is decrypted, because each block still needs the
        // ciphertext before it and the stores may overwrite the input.
        __m128i c[N], b[N];
#pragma GCC unroll 16
        for (int j = 0; j < N; j++) b[j] = c[j] = load(in + 16 * j);
        dec_blocks<N>(b, rk, rounds);
        // Block 0 chains from the caller's iv and the others from c. The last ciphertext then
        // becomes the iv of the next batch.
        store(out, _mm_xor_si128(b[0], *iv));
#pragma GCC unroll 16
        for (int j = 1; j < N; j++) store(out + 16 * j, _mm_xor_si128(b[j], c[j - 1]));
        *iv = c[N - 1];
    }
};

inline __m128i xts_double(__m128i t) {
    // Little-endian 128-bit shift by one, folding bit 127 back as 0x87.
    const __m128i carry = _mm_srai_epi32(_mm_shuffle_epi32(t, 0x93), 31);
    // The shuffle moved each lane's sign to the lane above, with lane 3 going round to lane 0.
    // There the carry contributes 0x87; elsewhere it contributes the 1 that doubling by 32-bit
    // lanes drops. A tweak with only bit 31 set becomes one with only bit 32 set.
    const __m128i fold = _mm_and_si128(carry, _mm_setr_epi32(0x87, 1, 1, 1));
    return _mm_xor_si128(_mm_add_epi32(t, t), fold);
}

// Each block is XORed with its own tweak before and after the cipher. t keeps the tweaks for the
// second XOR while *tweak moves on by N doublings, so the next batch continues the sequence.
template <int N, bool Enc>
struct XtsRun {
    static void run(const uint8_t* in, uint8_t* out, const __m128i* rk, unsigned rounds,
                    __m128i* tweak) {
        __m128i t[N], b[N];
#pragma GCC unroll 16
        for (int j = 0; j < N; j++) {
            t[j] = *tweak;
            *tweak = xts_double(*tweak);
            b[j] = _mm_xor_si128(load(in + 16 * j), t[j]);
        }
        if constexpr (Enc)
            enc_blocks<N>(b, rk, rounds);
        else
            dec_blocks<N>(b, rk, rounds);
#pragma GCC unroll 16
        for (int j = 0; j < N; j++) store(out + 16 * j, _mm_xor_si128(b[j], t[j]));
    }
};

// XTS over one data unit, with ciphertext stealing when len is not a multiple of 16. Such a length
// must include at least one whole block, since stealing reworks the last one. key1 follows Enc,
// but key2 must be an encryption schedule in both directions.
template <bool Enc>
void xts(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key1,
         const AES_KEY_SCHEDULE* key2, const uint8_t iv[16]) {
    __m128i tweak = load(iv);
    enc_blocks<1>(&tweak, rkeys(key2), key2->rounds);
    const __m128i* rk = rkeys(key1);
    const unsigned rounds = key1->rounds;
    // For len = 100, r is 4 and blocks is 6. Encryption takes all six in one batch; decryption
    // goes down to five and leaves 20 bytes for the stealing step.
    const size_t r = len % 16;
    size_t blocks = len / 16;
    // With stealing on decryption the last whole block needs the tweak after the next one.
    if (!Enc && r != 0) blocks--;
    while (blocks >= 6) {
        XtsRun<6, Enc>::run(in, out, rk, rounds, &tweak);
        in += 96, out += 96, blocks -= 96 / 16;
    }
    while (blocks > 0) {
        XtsRun<1, Enc>::run(in, out, rk, rounds, &tweak);
        in += 16, out += 16, blocks--;
    }
    if (r == 0) return;
    uint8_t last[16];
    if constexpr (Enc) {
        // out - 16 holds C(m-1); steal its tail.
        std::memcpy(last, out - 16, 16);
        // last becomes the r remaining input bytes followed by the end of C(m-1). The input is
        // read before out is written, so the result is the same when both are one buffer.
        std::memcpy(last, in, r);
        std::memcpy(out, out - 16, r);
        XtsRun<1, true>::run(last, out - 16, rk, rounds, &tweak);
    } else {
        // The tweaks are used in swapped order. The last whole ciphertext block was made with the
        // later tweak, so it is decrypted first with t_next. That yields the final r plaintext
        // bytes and the stolen tail, which completes the short block for t_prev.
        const __m128i t_prev = tweak;
        __m128i t_next = xts_double(tweak);
        uint8_t pp[16];
        XtsRun<1, false>::run(in, pp, rk, rounds, &t_next);
        // Read the short block before out + 16 is written, as in and out may be the same buffer.
        std::memcpy(last, in + 16, r);
        std::memcpy(last + r, pp + r, 16 - r);
        std::memcpy(out + 16, pp, r);
        __m128i t = t_prev;
        XtsRun<1, false>::run(last, out, rk, rounds, &t);
    }
}

}  // namespace

// Uses the key-generation form whatever the processor reports; the function after it does the same
// for the alternative form.
int aes_hw_set_encrypt_key_base(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey) {
    return hw_set_encrypt_key<false>(key, bits, aeskey);
}

int aes_hw_set_encrypt_key_alt(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey) {
    return hw_set_encrypt_key<true>(key, bits, aeskey);
}

int aes_hw_set_encrypt_key(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey) {
    const uint32_t avx = 1u << 28, bit11 = 1u << 11;
    // The alternative form is taken only with the avx bit set and bit 11 clear. The schedule is
    // the same either way.
    if ((OPENSSL_ia32cap_P[1] & (avx | bit11)) == avx)
        return hw_set_encrypt_key<true>(key, bits, aeskey);
    return hw_set_encrypt_key<false>(key, bits, aeskey);
}

int aes_hw_set_decrypt_key(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey) {
    const int ret = aes_hw_set_encrypt_key(key, bits, aeskey);
    if (ret != 0) return ret;
    __m128i* rk = reinterpret_cast<__m128i*>(aeskey->rd_key);
    const unsigned nr = aeskey->rounds + 1;
    // Reverses the round keys in place so that decryption can read them forwards. For 128 bits nr
    // is 10: keys 0 to 4 swap with 10 to 6, and key 5 stays.
    for (unsigned i = 0, j = nr; i < j; i++, j--) {
        const __m128i a = _mm_loadu_si128(rk + i), b = _mm_loadu_si128(rk + j);
        _mm_storeu_si128(rk + i, b);
        _mm_storeu_si128(rk + j, a);
    }
    // aesdec applies InvMixColumns before it adds the key, so the inner keys need the same
    // transform. The first and last keys are added without that step and stay as they are.
    for (unsigned i = 1; i < nr; i++)
        _mm_storeu_si128(rk + i, _mm_aesimc_si128(_mm_loadu_si128(rk + i)));
    return 0;
}

void aes_hw_encrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key) {
    __m128i b = load(in);
    enc_blocks<1>(&b, rkeys(key), key->rounds);
    store(out, b);
}

void aes_hw_decrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key) {
    __m128i b = load(in);
    dec_blocks<1>(&b, rkeys(key), key->rounds);
    store(out, b);
}

// ivec is only read, so the caller has to advance it. The counter wraps modulo 2^32 with no carry
// into the other 12 bytes.
void aes_hw_ctr32_encrypt_blocks(const uint8_t* in, uint8_t* out, size_t blocks,
                                 const AES_KEY_SCHEDULE* key, const uint8_t ivec[16]) {
    const __m128i* rk = rkeys(key);
    const unsigned rounds = key->rounds;
    // Reversing the bytes turns the big-endian counter into a native integer in lane 0, where it
    // can be added to. CtrRun reverses each block back.
    __m128i ctr = _mm_shuffle_epi8(load(ivec), kReverse);
    const __m128i eight = _mm_setr_epi32(8, 0, 0, 0);
    while (blocks >= 8) {
        CtrRun<8>::run(in, out, ctr, rk, rounds);
        ctr = _mm_add_epi32(ctr, eight);
        in += 128, out += 128, blocks -= 8;
    }
    if (blocks > 0) for_count<CtrRun>(blocks, in, out, ctr, rk, rounds);
}

// Only whole blocks are processed: len is rounded down to a multiple of 16.
void aes_hw_ecb_encrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                        int enc) {
    size_t blocks = len / 16;
    const __m128i* rk = rkeys(key);
    while (blocks >= 8) {
        EcbRun<8>::run(in, out, rk, key->rounds, enc);
        in += 128, out += 128, blocks -= 8;
    }
    if (blocks > 0) for_count<EcbRun>(blocks, in, out, rk, key->rounds, enc);
}

void aes_hw_cbc_encrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                        uint8_t ivec[16], int enc) {
    size_t blocks = len / 16;
    // With no whole block, ivec is left as it was.
    if (blocks == 0) return;
    const __m128i* rk = rkeys(key);
    __m128i iv = load(ivec);
    if (enc) {
        for (; blocks > 0; blocks--, in += 16, out += 16) {
            // iv is both chaining value and cipher state, so after enc_blocks it holds the
            // ciphertext that the next block needs.
            iv = _mm_xor_si128(iv, load(in));
            enc_blocks<1>(&iv, rk, key->rounds);
            store(out, iv);
        }
    } else {
        while (blocks >= 8) {
            CbcDecRun<8>::run(in, out, rk, key->rounds, &iv);
            in += 128, out += 128, blocks -= 8;
        }
        if (blocks > 0) for_count<CbcDecRun>(blocks, in, out, rk, key->rounds, &iv);
    }
    // Hands back the last ciphertext block, so another call can continue the chain.
    store(ivec, iv);
}

void aes_hw_xts_encrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key1,
                        const AES_KEY_SCHEDULE* key2, const uint8_t iv[16]) {
    xts<true>(in, out, len, key1, key2, iv);
}

void aes_hw_xts_decrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key1,
                        const AES_KEY_SCHEDULE* key2, const uint8_t iv[16]) {
    xts<false>(in, out, len, key1, key2, iv);
}

}  // namespace qelvo_lc

#pragma GCC pop_options

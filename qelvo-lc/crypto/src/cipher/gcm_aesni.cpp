// Counter mode and GHASH stitched in one pass: the AES rounds of six counter blocks overlap the
// carry-less multiplications of six earlier ciphertext blocks.
#include <immintrin.h>

#include "ghash_internal.hpp"
#include "internal.hpp"
#include "qelvo_lc/cipher/gcm.hpp"

#pragma GCC push_options
#pragma GCC target("aes,avx,pclmul,ssse3,sse4.1")

namespace qelvo_lc {
namespace {

using ghash_detail::V;

// Encrypts or decrypts whole groups of six blocks while hashing six ciphertext blocks in the same
// pass, and returns how many bytes it handled so that the caller can finish the rest. stitched
// drives the loop, ctr6_ghash6 does one group, and round_and_product pairs one AES round with one
// hash product. Decryption hashes the group it is decrypting; encryption hashes one group behind,
// as its ciphertext exists only after the AES rounds. When bytes were handled, ivec and Xi hold
// the state that follows them.
constexpr size_t kGroup = 96;  // six blocks

struct Six {
    V b[6];
};

// One AES round over the six blocks, and (when hashing) the product of block I with H^(6 - I).
template <int I, bool Hash>
__attribute__((always_inline)) inline void round_and_product(Six& ks, const __m128i* rk,
                                                             const Six* hash, V x, const V* tab,
                                                             V& lo, V& hi, V& mid) {
    const V k = _mm_loadu_si128(rk + I + 1);
#pragma GCC unroll 16
    for (int j = 0; j < 6; j++) ks.b[j] = _mm_aesenc_si128(ks.b[j], k);
    if constexpr (Hash) {
        // The table is read in threes: an odd power, the next even one, then the folded halves of
        // both for the middle product. I = 0 gives p = 6, pair 2, within 1, so entries 7 and 8; I
        // = 5 gives p = 1, so entries 0 and 2.
        constexpr int p = 6 - I, pair = (p - 1) / 2, within = (p - 1) % 2;
        const V h = _mm_loadu_si128(tab + 3 * pair + within);
        const V kk = _mm_loadu_si128(tab + 3 * pair + 2);
        V a = hash->b[I];
        if constexpr (I == 0) a = _mm_xor_si128(a, x);
        lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, h, 0x00));
        hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, h, 0x11));
        // Folding the halves of a together gets the middle term from one multiplication instead of
        // two; lo and hi are taken back out of it after the sixth product.
        const V ak = _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4e));
        mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(ak, kk, within ? 0x10 : 0x00));
    }
}

// Encrypts six counter blocks from ctr_rev (byte-reversed counter block) while hashing six
// earlier blocks (already in reflected form) into x; the first six rounds each carry one
// carry-less product.
template <bool Hash>
__attribute__((always_inline)) inline void ctr6_ghash6(Six& ks, V ctr_rev, const __m128i* rk,
                                                       unsigned rounds, const Six* hash, V& x,
                                                       const V* tab) {
    const V rev = ghash_detail::rev16();
    const V k0 = _mm_loadu_si128(rk);
#pragma GCC unroll 16
    // In the byte-reversed block the counter is the lowest 32-bit lane, so the add wraps there
    // without carrying into the rest of the block.
    for (int j = 0; j < 6; j++)
        ks.b[j] = _mm_xor_si128(
            _mm_shuffle_epi8(_mm_add_epi32(ctr_rev, _mm_setr_epi32(j, 0, 0, 0)), rev), k0);
    V lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
    round_and_product<0, Hash>(ks, rk, hash, x, tab, lo, hi, mid);
    round_and_product<1, Hash>(ks, rk, hash, x, tab, lo, hi, mid);
    round_and_product<2, Hash>(ks, rk, hash, x, tab, lo, hi, mid);
    round_and_product<3, Hash>(ks, rk, hash, x, tab, lo, hi, mid);
    round_and_product<4, Hash>(ks, rk, hash, x, tab, lo, hi, mid);
    round_and_product<5, Hash>(ks, rk, hash, x, tab, lo, hi, mid);
    if constexpr (Hash) {
        mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
        x = ghash_detail::reduce(_mm_xor_si128(lo, _mm_slli_si128(mid, 8)),
                                 _mm_xor_si128(hi, _mm_srli_si128(mid, 8)));
    }
    // Six rounds are done by now. key->rounds is one less than the AES round count: with 9, for a
    // 128-bit key, this loop runs rounds 7 to 9 and round key 10 goes to the final round.
    for (unsigned r = 7; r <= rounds; r++) {
        const V k = _mm_loadu_si128(rk + r);
#pragma GCC unroll 16
        for (int j = 0; j < 6; j++) ks.b[j] = _mm_aesenc_si128(ks.b[j], k);
    }
    const V k = _mm_loadu_si128(rk + rounds + 1);
#pragma GCC unroll 16
    for (int j = 0; j < 6; j++) ks.b[j] = _mm_aesenclast_si128(ks.b[j], k);
}

template <bool Enc>
size_t stitched(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                uint8_t ivec[16], const u128 Htable[16], uint8_t Xi[16]) {
    // Below the minimum nothing is touched. Encrypting 300 bytes handles 288: the first group has
    // nothing to hash, the second hashes the first, the third hashes the second, and the third's
    // own output is hashed after the loop.
    if (len < (Enc ? 3 * kGroup : kGroup)) return 0;
    const size_t total = len / kGroup * kGroup;
    const __m128i* rk = reinterpret_cast<const __m128i*>(key->rd_key);
    const V* tab = reinterpret_cast<const V*>(Htable);
    const V rev = ghash_detail::rev16();
    V ctr = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const V*>(ivec)), rev);
    const V six = _mm_setr_epi32(6, 0, 0, 0);
    V x = ghash_detail::load_rev(Xi);
    Six ks, prev;
    bool have_prev = false;
    for (size_t done = 0; done < total; done += kGroup) {
        // Decryption loads its ciphertext before out is written, so working in place still hashes
        // the right bytes.
        Six cur;
        if constexpr (!Enc)
#pragma GCC unroll 16
            for (int j = 0; j < 6; j++) cur.b[j] = ghash_detail::load_rev(in + 16 * j);
        if (Enc && !have_prev)
            ctr6_ghash6<false>(ks, ctr, rk, key->rounds, nullptr, x, tab);
        else
            ctr6_ghash6<true>(ks, ctr, rk, key->rounds, Enc ? &prev : &cur, x, tab);
        ctr = _mm_add_epi32(ctr, six);
#pragma GCC unroll 16
        for (int j = 0; j < 6; j++) {
            const V c =
                _mm_xor_si128(ks.b[j], _mm_loadu_si128(reinterpret_cast<const V*>(in + 16 * j)));
            _mm_storeu_si128(reinterpret_cast<V*>(out + 16 * j), c);
            if constexpr (Enc) prev.b[j] = _mm_shuffle_epi8(c, rev);
        }
        have_prev = true;
        in += kGroup, out += kGroup;
    }
    if constexpr (Enc) x = ghash_detail::ghash_reflected<6>(x, tab, prev.b);
    ghash_detail::store_rev(Xi, x);
    _mm_storeu_si128(reinterpret_cast<V*>(ivec), _mm_shuffle_epi8(ctr, rev));
    return total;
}

}  // namespace

size_t aesni_gcm_encrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                         uint8_t ivec[16], const u128 Htable[16], uint8_t Xi[16]) {
    return stitched<true>(in, out, len, key, ivec, Htable, Xi);
}

size_t aesni_gcm_decrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                         uint8_t ivec[16], const u128 Htable[16], uint8_t Xi[16]) {
    return stitched<false>(in, out, len, key, ivec, Htable, Xi);
}

}  // namespace qelvo_lc

#pragma GCC pop_options

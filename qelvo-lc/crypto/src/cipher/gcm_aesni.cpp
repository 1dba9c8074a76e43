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

constexpr size_t kGroup = 96;  // six blocks

struct Six {
    V b[6];
};

// Encrypts six counter blocks from ctr_rev (byte-reversed counter block) while hashing six
// earlier blocks (already in reflected form) into x when hash is set.
inline void ctr6_ghash6(Six& ks, V ctr_rev, const __m128i* rk, unsigned rounds, const Six* hash,
                        V& x, const V* tab) {
    const V rev = ghash_detail::rev16();
    for (int j = 0; j < 6; j++)
        ks.b[j] =
            _mm_xor_si128(_mm_shuffle_epi8(_mm_add_epi32(ctr_rev, _mm_setr_epi32(j, 0, 0, 0)), rev),
                          _mm_loadu_si128(rk));
    V lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
    for (unsigned r = 1; r <= rounds; r++) {
        const V k = _mm_loadu_si128(rk + r);
        for (int j = 0; j < 6; j++) ks.b[j] = _mm_aesenc_si128(ks.b[j], k);
        if (hash != nullptr && r <= 6) {
            // One product per round: block r - 1 times H^(7 - r).
            const int i = int(r) - 1, p = 6 - i, pair = (p - 1) / 2, within = (p - 1) % 2;
            const V h = _mm_loadu_si128(tab + 3 * pair + within);
            const V kk = _mm_loadu_si128(tab + 3 * pair + 2);
            V a = hash->b[i];
            if (i == 0) a = _mm_xor_si128(a, x);
            lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, h, 0x00));
            hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, h, 0x11));
            const V ak = _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4e));
            mid = _mm_xor_si128(mid, within ? _mm_clmulepi64_si128(ak, kk, 0x10)
                                            : _mm_clmulepi64_si128(ak, kk, 0x00));
        }
    }
    const V k = _mm_loadu_si128(rk + rounds + 1);
    for (int j = 0; j < 6; j++) ks.b[j] = _mm_aesenclast_si128(ks.b[j], k);
    if (hash != nullptr) {
        mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
        x = ghash_detail::reduce(_mm_xor_si128(lo, _mm_slli_si128(mid, 8)),
                                 _mm_xor_si128(hi, _mm_srli_si128(mid, 8)));
    }
}

template <bool Enc>
size_t stitched(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                uint8_t ivec[16], const u128 Htable[16], uint8_t Xi[16]) {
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
        Six cur;
        if constexpr (!Enc)
            for (int j = 0; j < 6; j++) cur.b[j] = ghash_detail::load_rev(in + 16 * j);
        ctr6_ghash6(ks, ctr, rk, key->rounds, Enc ? (have_prev ? &prev : nullptr) : &cur, x, tab);
        ctr = _mm_add_epi32(ctr, six);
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

// The 512-bit vector AES-GCM routines, compiled for their instructions; the GCM layer reaches
// them only on processors that report every one of them.
// GCC 12's own AVX-512 headers fill "undefined" source vectors from themselves, which its
// uninitialised-value warnings flag at every inlined broadcast and extract.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define QELVO_GCM512_NS gcm512_native
#include "gcm_avx512_impl.hpp"

#if !QELVO_GCM512_NATIVE
#error "gcm_avx512.cpp must be compiled with the AVX-512, VAES and VPCLMULQDQ options"
#endif

namespace qelvo_lc {

void gcm_init_avx512(u128 Htable[16], const uint64_t H[2]) {
    gcm512_native::init(Htable, H);
}

void gcm_gmult_avx512(uint8_t Xi[16], const u128 Htable[16]) {
    gcm512_native::gmult(Xi, Htable);
}

void gcm_ghash_avx512(uint8_t Xi[16], const u128 Htable[16], const uint8_t* inp, size_t len) {
    gcm512_native::ghash(Xi, Htable, inp, len);
}

void gcm_setiv_avx512(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, const uint8_t* iv,
                      size_t iv_len) {
    gcm512_native::setiv_by_rounds(key, ctx, iv, iv_len);
}

void aes_gcm_encrypt_avx512(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, unsigned* pblocklen,
                            const uint8_t* in, size_t len, uint8_t* out) {
    gcm512_native::crypt_by_rounds<true>(key, ctx, pblocklen, in, len, out);
}

void aes_gcm_decrypt_avx512(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, unsigned* pblocklen,
                            const uint8_t* in, size_t len, uint8_t* out) {
    gcm512_native::crypt_by_rounds<false>(key, ctx, pblocklen, in, len, out);
}

}  // namespace qelvo_lc

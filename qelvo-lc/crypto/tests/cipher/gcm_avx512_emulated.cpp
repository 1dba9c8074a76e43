// The 512-bit vector GCM routines built without the vector instructions, through SIMDe, so that
// processors without them run the same code paths.
#define QELVO_GCM512_NS gcm512_emulated
#include "cipher/gcm_avx512_impl.hpp"

#include "gcm_avx512_impls.hpp"

#if QELVO_GCM512_NATIVE
#error "the emulated build must not use the vector instructions"
#endif

namespace qelvo_lc::cipher_test {

namespace {

void encrypt(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, unsigned* pblocklen,
             const uint8_t* in, size_t len, uint8_t* out) {
    gcm512_emulated::crypt_by_rounds<true>(key, ctx, pblocklen, in, len, out);
}
void decrypt(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, unsigned* pblocklen,
             const uint8_t* in, size_t len, uint8_t* out) {
    gcm512_emulated::crypt_by_rounds<false>(key, ctx, pblocklen, in, len, out);
}

}  // namespace

const Gcm512Impl& gcm512_emulated() {
    static const Gcm512Impl impl = {"emulated",
                                    gcm512_emulated::init,
                                    gcm512_emulated::gmult,
                                    gcm512_emulated::ghash,
                                    gcm512_emulated::setiv_by_rounds,
                                    encrypt,
                                    decrypt};
    return impl;
}

}  // namespace qelvo_lc::cipher_test

// The 512-bit vector GCM routines as the tests reach them: compiled for the processor (in the
// library) and compiled again through the SIMDe emulation (in the tests).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/cipher/gcm.hpp"

namespace qelvo_lc::cipher_test {

struct Gcm512Impl {
    const char* name;
    void (*init)(u128 Htable[16], const uint64_t H[2]);
    void (*gmult)(uint8_t Xi[16], const u128 Htable[16]);
    void (*ghash)(uint8_t Xi[16], const u128 Htable[16], const uint8_t* inp, size_t len);
    void (*setiv)(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, const uint8_t* iv,
                  size_t iv_len);
    void (*encrypt)(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, unsigned* pblocklen,
                    const uint8_t* in, size_t len, uint8_t* out);
    void (*decrypt)(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, unsigned* pblocklen,
                    const uint8_t* in, size_t len, uint8_t* out);
};

// The emulated build; always runs.
const Gcm512Impl& gcm512_emulated();

}  // namespace qelvo_lc::cipher_test

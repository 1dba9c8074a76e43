// AES dispatch, the counter-mode drivers and the AES cipher-context set-up.
#include <cstring>

#include "internal.hpp"
#include "qelvo_lc/cipher/aes.hpp"
#include "qelvo_lc/cipher/gcm.hpp"

namespace qelvo_lc {

using namespace cipher_internal;

// Picks one of three AES implementations at run time and builds counter mode and cipher-context
// set-up on top of them. The processor's AES instructions win over the vpaes code, which wins over
// the portable code, and both key set-up and block calls make that choice in the same order. The
// order has to stay the same everywhere, because the backends do not share one schedule format.
// The context initialisers store a schedule beside function pointers that fit it. The counter
// drivers take such a pointer and keep their position in ivec, ecount_buf and num between calls.
bool hwaes_capable() {
    return capbit(1, 25);
}
bool vpaes_capable() {
    return capbit(1, 9);
}

namespace {

// The public size test admits exactly 128, 192 and 256.
bool size_ok(unsigned bits) {
    // Clearing the 64 bit folds 192 onto 128, so one comparison takes both. 320 folds to 256 and
    // still fails, as the second test looks at the unmasked value.
    return (bits & ~64u) == 128 || bits == 256;
}

constexpr const char* kModeWrappers = "crypto/fipsmodule/aes/mode_wrappers";
constexpr const char* kCtr = "crypto/fipsmodule/modes/ctr";
constexpr const char* kEAes = "crypto/fipsmodule/cipher/e_aes";

// Adds one to a big-endian counter, modulo its width. The loop visits every byte even when the
// carry is gone, so its length does not depend on the counter's value.
void ctr128_inc(uint8_t* counter, int bytes) {
    unsigned c = 1;
    for (int i = bytes - 1; i >= 0; i--) {
        // c starts as the one to add and then holds the carry: a last byte of 0xff gives 0x100,
        // which stores 0x00 and passes 1 to the byte before it.
        c += counter[i];
        counter[i] = uint8_t(c);
        c >>= 8;
    }
}

// Preconditions shared by both counter drivers. Null in or out is accepted only with len 0, and
// *num must be an index into the 16-byte keystream block.
void ctr_checks(const void* key, const void* ecount_buf, const unsigned* num, size_t len,
                const void* in, const void* out) {
    if (!(key && ecount_buf && num)) assert_fail("key && ecount_buf && num", kCtr);
    if (!(len == 0 || (in && out))) assert_fail("len == 0 || (in && out)", kCtr);
    if (!(*num < 16)) assert_fail("*num < 16", kCtr);
}

}  // namespace

int AES_set_encrypt_key(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey) {
    // Bad sizes are turned away with -2 before a backend sees them, so the result for them does
    // not depend on the processor.
    if (!size_ok(bits)) return -2;
    if (hwaes_capable()) return aes_hw_set_encrypt_key(key, bits, aeskey);
    if (vpaes_capable()) return vpaes_set_encrypt_key(key, bits, aeskey);
    return aes_nohw_set_encrypt_key(key, bits, aeskey);
}

// What a decryption schedule holds depends on the backend: the AES-instruction code reverses and
// transforms the round keys, while the portable code keeps the encryption schedule and walks it
// backwards.
int AES_set_decrypt_key(const uint8_t* key, unsigned bits, AES_KEY_SCHEDULE* aeskey) {
    if (!size_ok(bits)) return -2;
    if (hwaes_capable()) return aes_hw_set_decrypt_key(key, bits, aeskey);
    if (vpaes_capable()) return vpaes_set_decrypt_key(key, bits, aeskey);
    return aes_nohw_set_decrypt_key(key, bits, aeskey);
}

void AES_encrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key) {
    if (hwaes_capable())
        aes_hw_encrypt(in, out, key);
    else if (vpaes_capable())
        vpaes_encrypt(in, out, key);
    else
        aes_nohw_encrypt(in, out, key);
}

void AES_decrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key) {
    if (hwaes_capable())
        aes_hw_decrypt(in, out, key);
    else if (vpaes_capable())
        vpaes_decrypt(in, out, key);
    else
        aes_nohw_decrypt(in, out, key);
}

void AES_ecb_encrypt(const uint8_t* in, uint8_t* out, const AES_KEY_SCHEDULE* key, int enc) {
    if (!(in && out && key)) assert_fail("in && out && key", kModeWrappers);
    if (!((AES_ENCRYPT == enc) || (AES_DECRYPT == enc)))
        assert_fail("(AES_ENCRYPT == enc) || (AES_DECRYPT == enc)", kModeWrappers);
    if (enc == AES_ENCRYPT)
        AES_encrypt(in, out, key);
    else
        AES_decrypt(in, out, key);
}

// Encryption and decryption are the same XOR with the keystream. On return *num is the index of
// the next unused byte in ecount_buf, or 0 when a fresh block is needed, and ivec already holds
// the counter for the next block. Passing all three back unchanged lets a message be split at any
// byte.
void CRYPTO_ctr128_encrypt(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* key,
                           uint8_t ivec[16], uint8_t ecount_buf[16], unsigned* num,
                           BLOCK128_FN block) {
    ctr_checks(key, ecount_buf, num, len, in, out);
    unsigned n = *num;
    // Use up keystream left by the previous call first. With *num = 13 and len = 20, three bytes
    // are taken here, n wraps to 0, 16 bytes go through the block loop, and the last byte leaves
    // *num = 1.
    while (n != 0 && len != 0) {
        *out++ = *in++ ^ ecount_buf[n];
        n = (n + 1) % 16;
        len--;
    }
    while (len >= 16) {
        block(ivec, ecount_buf, key);
        ctr128_inc(ivec, 16);
        for (int i = 0; i < 16; i++) out[i] = in[i] ^ ecount_buf[i];
        in += 16, out += 16, len -= 16;
        n = 0;
    }
    // A short tail still costs a whole keystream block. The unused rest stays in ecount_buf, and n
    // tells the next call where to resume.
    if (len != 0) {
        block(ivec, ecount_buf, key);
        ctr128_inc(ivec, 16);
        for (n = 0; len != 0; n++, len--) out[n] = in[n] ^ ecount_buf[n];
    }
    *num = n;
}

// Same contract as CRYPTO_ctr128_encrypt, but ctr handles many blocks per call and steps only the
// last 32 bits of the counter. Writing the advanced counter back to ivec, and carrying into its
// upper bytes, is left to this function.
void CRYPTO_ctr128_encrypt_ctr32(const uint8_t* in, uint8_t* out, size_t len,
                                 const AES_KEY_SCHEDULE* key, uint8_t ivec[16],
                                 uint8_t ecount_buf[16], unsigned* num, CTR32_FN ctr) {
    ctr_checks(key, ecount_buf, num, len, in, out);
    unsigned n = *num;
    while (n != 0 && len != 0) {
        *out++ = *in++ ^ ecount_buf[n];
        n = (n + 1) % 16;
        len--;
    }
    uint32_t c = load_be32(ivec + 12);
    while (len >= 16) {
        size_t blocks = len / 16;
        // The cap keeps the block count within 32 bits, which the wrap test below relies on. The
        // loop picks up whatever remains.
        if (blocks > (size_t(1) << 28)) blocks = size_t(1) << 28;
        // End the call exactly at the 32-bit wrap, then carry into the upper 96 bits.
        c += uint32_t(blocks);
        // c is less than blocks here just when the sum wrapped. With c = 0xfffffffe and 5 blocks
        // the sum is 3, so blocks becomes 5 - 3 = 2 and the other three are left for the next
        // pass, starting from counter 0.
        if (c < blocks) {
            blocks -= c;
            c = 0;
        }
        ctr(in, out, blocks, key, ivec);
        store_be32(ivec + 12, c);
        // The carry has to wait until ctr has run, as the blocks before the wrap still use the old
        // upper 12 bytes.
        if (c == 0) ctr128_inc(ivec, 12);
        in += 16 * blocks, out += 16 * blocks, len -= 16 * blocks;
        n = 0;
    }
    if (len != 0) {
        // ctr XORs keystream into its input, so running it over zeros leaves the bare keystream in
        // ecount_buf, ready for this tail and for a later call.
        std::memset(ecount_buf, 0, 16);
        ctr(ecount_buf, ecount_buf, 1, key, ivec);
        ++c;
        store_be32(ivec + 12, c);
        if (c == 0) ctr128_inc(ivec, 12);
        for (n = 0; len != 0; n++, len--) out[n] = in[n] ^ ecount_buf[n];
    }
    *num = n;
}

// Expands an encryption key and returns the multi-block counter function that fits the schedule.
// gcm_key and out_block are optional and skipped when null. The schedule must be expanded before
// CRYPTO_gcm128_init_key is called, since that call is handed the schedule together with the block
// function.
CTR32_FN aes_ctr_set_key(AES_KEY_SCHEDULE* aes_key, GCM128_KEY* gcm_key, BLOCK128_FN* out_block,
                         const uint8_t* key, size_t key_bytes) {
    if (!(key_bytes == 128 / 8 || key_bytes == 192 / 8 || key_bytes == 256 / 8))
        assert_fail("key_bytes == 128 / 8 || key_bytes == 192 / 8 || key_bytes == 256 / 8", kEAes);
    const unsigned bits = unsigned(key_bytes * 8);
    if (hwaes_capable()) {
        aes_hw_set_encrypt_key(key, bits, aes_key);
        if (gcm_key != nullptr) CRYPTO_gcm128_init_key(gcm_key, aes_key, aes_hw_encrypt, 1);
        if (out_block != nullptr) *out_block = aes_hw_encrypt;
        return aes_hw_ctr32_encrypt_blocks;
    }
    if (vpaes_capable()) {
        vpaes_set_encrypt_key(key, bits, aes_key);
        if (out_block != nullptr) *out_block = vpaes_encrypt;
        if (gcm_key != nullptr) CRYPTO_gcm128_init_key(gcm_key, aes_key, vpaes_encrypt, 0);
        return vpaes_ctr32_encrypt_blocks;
    }
    aes_nohw_set_encrypt_key(key, bits, aes_key);
    if (gcm_key != nullptr) CRYPTO_gcm128_init_key(gcm_key, aes_key, aes_nohw_encrypt, 0);
    if (out_block != nullptr) *out_block = aes_nohw_encrypt;
    return aes_nohw_ctr32_encrypt_blocks;
}

// Fills the context with a schedule, a one-block function and, where the branch has one for the
// mode, a bulk function, all from the same backend. Returns 1, or 0 after raising an error when
// key set-up gives a negative result.
int aes_init_key(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* /*iv*/, int enc) {
    auto* dat = static_cast<EVP_AES_BLOCK_CTX*>(ctx->cipher_data);
    const uint32_t mode = ctx->cipher->flags & EVP_CIPH_MODE_MASK;
    const unsigned bits = ctx->key_len * 8;
    const bool cbc = mode == EVP_CIPH_CBC_MODE;
    int ret;
    dat->stream.cbc = nullptr;
    // ECB and CBC decrypt with the inverse cipher and need a decryption schedule. Other modes take
    // the encryption schedule in both directions, as counter mode does, where the cipher only
    // makes keystream.
    if ((mode == EVP_CIPH_ECB_MODE || cbc) && !enc) {
        if (hwaes_capable()) {
            ret = aes_hw_set_decrypt_key(key, bits, &dat->ks);
            dat->block = aes_hw_decrypt;
            if (cbc) dat->stream.cbc = aes_hw_cbc_encrypt;
        } else if (vpaes_capable()) {
            ret = vpaes_set_decrypt_key(key, bits, &dat->ks);
            dat->block = vpaes_decrypt;
            if (cbc) dat->stream.cbc = vpaes_cbc_encrypt;
        } else {
            ret = aes_nohw_set_decrypt_key(key, bits, &dat->ks);
            dat->block = aes_nohw_decrypt;
            if (cbc) dat->stream.cbc = aes_nohw_cbc_encrypt;
        }
    } else if (hwaes_capable()) {
        ret = aes_hw_set_encrypt_key(key, bits, &dat->ks);
        dat->block = aes_hw_encrypt;
        if (cbc)
            dat->stream.cbc = aes_hw_cbc_encrypt;
        else if (mode == EVP_CIPH_CTR_MODE)
            dat->stream.ctr = aes_hw_ctr32_encrypt_blocks;
    } else if (vpaes_capable()) {
        ret = vpaes_set_encrypt_key(key, bits, &dat->ks);
        dat->block = vpaes_encrypt;
        if (cbc)
            dat->stream.cbc = vpaes_cbc_encrypt;
        else if (mode == EVP_CIPH_CTR_MODE)
            dat->stream.ctr = vpaes_ctr32_encrypt_blocks;
    } else {
        // This branch assigns no stream.ctr, so in counter mode it provides only the one-block
        // function.
        ret = aes_nohw_set_encrypt_key(key, bits, &dat->ks);
        dat->block = aes_nohw_encrypt;
        if (cbc) dat->stream.cbc = aes_nohw_cbc_encrypt;
    }
    if (ret < 0) {
        QELVO_CIPHER_ERROR(CIPHER_R_AES_KEY_SETUP_FAILED, kEAes);
        return 0;
    }
    return 1;
}

// Key and iv may arrive in separate calls, and a call with neither changes nothing. The key is two
// halves: the first handles data and follows the direction, the second handles the tweak and is an
// encryption schedule in both directions.
int aes_xts_init_key(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* iv, int enc) {
    auto* xctx = static_cast<CIPHER_AES_XTS_CTX*>(ctx->cipher_data);
    if (key == nullptr && iv == nullptr) return 1;
    if (key != nullptr) {
        const unsigned half = ctx->key_len / 2;
        // XTS needs two different halves, so equal ones are refused before either schedule is
        // written.
        if (half == 0 || ct_memcmp(key, key + half, half) == 0) {
            QELVO_CIPHER_ERROR(CIPHER_R_XTS_DUPLICATED_KEYS, kEAes);
            return 0;
        }
        if (enc) {
            AES_set_encrypt_key(key, half * 8, &xctx->ks1);
            xctx->xts.block1 = AES_encrypt;
        } else {
            AES_set_decrypt_key(key, half * 8, &xctx->ks1);
            xctx->xts.block1 = AES_decrypt;
        }
        AES_set_encrypt_key(key + half, half * 8, &xctx->ks2);
        xctx->xts.block2 = AES_encrypt;
        xctx->xts.key1 = &xctx->ks1;
    }
    if (iv != nullptr) {
        // key2 is pointed at its schedule only when an iv arrives, while key1 is set along with
        // the key.
        xctx->xts.key2 = &xctx->ks2;
        std::memcpy(ctx->iv, iv, 16);
    }
    return 1;
}

// Direction comes from ctx->encrypt, not from the enc argument. A key without an iv drops the
// earlier iv by clearing wctx->iv. A given iv is copied into the context and wctx->iv points at
// that copy, so the caller's buffer need not outlive the call.
int aes_wrap_init_key(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* iv, int /*enc*/) {
    auto* wctx = static_cast<CIPHER_AES_WRAP_CTX*>(ctx->cipher_data);
    if (key == nullptr && iv == nullptr) return 1;
    if (key != nullptr) {
        if (ctx->encrypt)
            AES_set_encrypt_key(key, ctx->key_len * 8, &wctx->ks);
        else
            AES_set_decrypt_key(key, ctx->key_len * 8, &wctx->ks);
        if (iv == nullptr) wctx->iv = nullptr;
    }
    if (iv != nullptr) {
        if (ctx->cipher->iv_len != 0) std::memcpy(ctx->iv, iv, ctx->cipher->iv_len);
        wctx->iv = ctx->iv;
    }
    return 1;
}

unsigned EVP_CIPHER_CTX_key_length(const EVP_CIPHER_CTX* ctx) {
    return ctx->key_len;
}

}  // namespace qelvo_lc

// The GCM engine: IV set-up, additional data, counter-mode encryption with GHASH in cache-sized
// chunks, the stitched AES-NI path, and the tag.
#include <immintrin.h>

#include <cstdlib>
#include <cstring>

#include "ghash_internal.hpp"
#include "internal.hpp"
#include "qelvo_lc/cipher/gcm.hpp"

namespace qelvo_lc {

using namespace cipher_internal;

namespace {

// Runs AES-GCM on a context that can be fed in pieces: key set-up derives the hash key and picks
// the GHASH routines, the IV call sets the counter block Yi and the tag mask EK0, then come
// additional data, message bytes and one tag call. Xi is the running hash, while ares and mres
// count bytes already XORed into it whose multiplication is still owed, which lets calls split the
// input at any byte. Contexts on the 512-bit path hand IV and message work to other routines but
// keep their state in the same fields.
constexpr uint64_t kMaxAad = uint64_t(1) << 61;
// (2^36 - 32) / 16 is 2^32 - 2 blocks. With one more counter value spent on the tag mask, the
// 32-bit counter cannot come round to a value already used under the same IV.
constexpr uint64_t kMaxMsg = (uint64_t(1) << 36) - 32;
constexpr size_t kChunk = 3072;  // 192 blocks: hashed while still in cache
constexpr const char* kGcm = "crypto/fipsmodule/modes/gcm";

// Whether the 512-bit AES-GCM routines are part of this build.
constexpr bool kHaveAvx512Gcm = true;

// The vector path owns the counter block's form for the whole message, so every message call on
// such a context goes to it.
inline bool vector_path(const GCM128_CONTEXT* ctx) {
    // The processor test alone is not enough: a key whose block function is not hardware AES has
    // use_hw_gcm_crypt at 0 and stays on the general path, even though its hash table is the
    // 512-bit one.
    return ctx->gcm_key.use_hw_gcm_crypt && crypto_gcm_avx512_enabled();
}

template <bool Enc>
inline void crypt_vector(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* key, const uint8_t* in,
                         uint8_t* out, size_t len) {
    if (len == 0) return;
    if constexpr (Enc)
        aes_gcm_encrypt_avx512(key, ctx, &ctx->mres, in, len, out);
    else
        aes_gcm_decrypt_avx512(key, ctx, &ctx->mres, in, len, out);
}

inline void gmult(GCM128_CONTEXT* ctx) {
    ctx->gcm_key.gmult(ctx->Xi, ctx->gcm_key.Htable);
}
inline void ghash(GCM128_CONTEXT* ctx, const uint8_t* in, size_t len) {
    ctx->gcm_key.ghash(ctx->Xi, ctx->gcm_key.Htable, in, len);
}

// A pending partial block may be a whole one (16) whose multiplication is still owed.
inline void settle_partial(unsigned& n, GCM128_CONTEXT* ctx) {
    if (n > 16) assert_fail("ctx->mres <= 16", kGcm);
    if (n == 16) {
        gmult(ctx);
        n = 0;
    }
}

inline bool add_msg_len(GCM128_CONTEXT* ctx, size_t len) {
    const uint64_t mlen = ctx->len_msg + uint64_t(len);
    // A refusal leaves the context unchanged; the middle test catches a sum that wraps past 64
    // bits.
    if (mlen > kMaxMsg || mlen < ctx->len_msg || uint64_t(len) > kMaxMsg) return false;
    ctx->len_msg = mlen;
    return true;
}

inline void settle_aad(GCM128_CONTEXT* ctx) {
    if (ctx->ares > 16) assert_fail("ctx->ares <= 16", kGcm);
    // The last additional-data block may sit in Xi without its multiplication. That must be done
    // before message bytes go in, or the two would mix in one block.
    if (ctx->ares != 0) {
        gmult(ctx);
        ctx->ares = 0;
    }
}

template <bool Enc>
int crypt_ctr32(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* key, const uint8_t* in, uint8_t* out,
                size_t len, CTR32_FN stream) {
    if (!add_msg_len(ctx, len)) return 0;
    settle_aad(ctx);
    if (vector_path(ctx)) {
        crypt_vector<Enc>(ctx, key, in, out, len);
        return 1;
    }
    unsigned n = ctx->mres;
    settle_partial(n, ctx);
    if (n != 0) {
        // Finishes a block begun by an earlier call, using the keystream kept in EKi. With mres 13
        // and 5 new bytes, three fill positions 13 to 15, n wraps to 0, gmult runs, and two bytes
        // are left for the code below.
        while (n != 0 && len != 0) {
            const uint8_t c = *in++;
            if constexpr (Enc) {
                *out = c ^ ctx->EKi[n];
                ctx->Xi[n] ^= *out;
            } else {
                ctx->Xi[n] ^= c;
                *out = c ^ ctx->EKi[n];
            }
            out++;
            n = (n + 1) % 16;
            len--;
        }
        if (n != 0) {
            ctx->mres = n;
            return 1;
        }
        gmult(ctx);
    }
    // Reached only when the 512-bit routines are off, so Htable has the layout gcm_init_avx wrote.
    // The call may take nothing; otherwise it moves Yi and Xi on by what it took, which is why ctr
    // is read afterwards.
    if (ctx->gcm_key.use_hw_gcm_crypt && len != 0) {
        const size_t b =
            Enc ? aesni_gcm_encrypt(in, out, len, key, ctx->Yi, ctx->gcm_key.Htable, ctx->Xi)
                : aesni_gcm_decrypt(in, out, len, key, ctx->Yi, ctx->gcm_key.Htable, ctx->Xi);
        in += b, out += b, len -= b;
    }
    uint32_t ctr = load_be32(ctx->Yi + 12);
    while (len >= kChunk) {
        // Decryption hashes before stream writes, because with in-place buffers the ciphertext
        // would be gone afterwards; encryption has to wait for its output.
        if constexpr (!Enc) ghash(ctx, in, kChunk);
        stream(in, out, kChunk / 16, key, ctx->Yi);
        ctr += kChunk / 16;
        store_be32(ctx->Yi + 12, ctr);
        if constexpr (Enc) ghash(ctx, out, kChunk);
        in += kChunk, out += kChunk, len -= kChunk;
    }
    if (len >= 16) {
        // For 100 remaining bytes, j is 6 and bytes is 96, leaving 4 for the tail.
        const size_t j = len / 16, bytes = j * 16;
        if constexpr (!Enc) ghash(ctx, in, bytes);
        stream(in, out, j, key, ctx->Yi);
        ctr += uint32_t(j);
        store_be32(ctx->Yi + 12, ctr);
        if constexpr (Enc) ghash(ctx, out, bytes);
        in += bytes, out += bytes, len -= bytes;
    }
    if (len != 0) {
        // n is 0 here. The keystream goes to EKi so that the next call can use its remaining
        // bytes; Xi takes the tail without a multiplication, and mres records that one is owed.
        ctx->gcm_key.block(ctx->Yi, ctx->EKi, key);
        ++ctr;
        store_be32(ctx->Yi + 12, ctr);
        while (len--) {
            const uint8_t c = in[n];
            if constexpr (Enc) {
                out[n] = c ^ ctx->EKi[n];
                ctx->Xi[n] ^= out[n];
            } else {
                ctx->Xi[n] ^= c;
                out[n] = c ^ ctx->EKi[n];
            }
            n++;
        }
    }
    ctx->mres = n;
    return 1;
}

// Follows the same steps as crypt_ctr32 but makes its keystream with one block call at a time, and
// leaves Yi, EKi, Xi and mres in the same form.
template <bool Enc>
int crypt_block(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* key, const uint8_t* in, uint8_t* out,
                size_t len) {
    if (!add_msg_len(ctx, len)) return 0;
    settle_aad(ctx);
    if (vector_path(ctx)) {
        crypt_vector<Enc>(ctx, key, in, out, len);
        return 1;
    }
    unsigned n = ctx->mres;
    settle_partial(n, ctx);
    const BLOCK128_FN block = ctx->gcm_key.block;
    if (n != 0) {
        while (n != 0 && len != 0) {
            const uint8_t c = *in++;
            if constexpr (Enc) {
                *out = c ^ ctx->EKi[n];
                ctx->Xi[n] ^= *out;
            } else {
                ctx->Xi[n] ^= c;
                *out = c ^ ctx->EKi[n];
            }
            out++;
            n = (n + 1) % 16;
            len--;
        }
        if (n != 0) {
            ctx->mres = n;
            return 1;
        }
        gmult(ctx);
    }
    uint32_t ctr = load_be32(ctx->Yi + 12);
    // Takes a multiple of 16 bytes and advances in, out, len and ctr by reference, so the loop and
    // the single call below need no bookkeeping.
    auto run = [&](size_t bytes) {
        if constexpr (!Enc) ghash(ctx, in, bytes);
        for (size_t i = 0; i < bytes; i += 16) {
            uint8_t ks[16];
            block(ctx->Yi, ks, key);
            ++ctr;
            store_be32(ctx->Yi + 12, ctr);
            for (int k = 0; k < 16; k++) out[i + k] = in[i + k] ^ ks[k];
        }
        if constexpr (Enc) ghash(ctx, out, bytes);
        in += bytes, out += bytes, len -= bytes;
    };
    while (len >= kChunk) run(kChunk);
    if (len >= 16) run(len / 16 * 16);
    if (len != 0) {
        block(ctx->Yi, ctx->EKi, key);
        ++ctr;
        store_be32(ctx->Yi + 12, ctr);
        while (len--) {
            const uint8_t c = in[n];
            if constexpr (Enc) {
                out[n] = c ^ ctx->EKi[n];
                ctx->Xi[n] ^= out[n];
            } else {
                ctx->Xi[n] ^= c;
                out[n] = c ^ ctx->EKi[n];
            }
            n++;
        }
    }
    ctx->mres = n;
    return 1;
}

}  // namespace

int crypto_gcm_clmul_enabled() {
    return capbit(0, 24) && capbit(1, 1);
}

// CRYPTO_ghash_init and vector_path must get the same answer: one chooses the Htable layout, the
// other the routines that read it.
int crypto_gcm_avx512_enabled() {
    return kHaveAvx512Gcm && capbit(3, 9) && capbit(3, 10) && capbit(2, 16) && capbit(2, 17) &&
           capbit(2, 30) && capbit(2, 31);
}

// Tries the widest routines first. Each init fills the table for its own gmult and ghash, so the
// three must be changed together. out_is_avx is set in both the 512-bit and the AVX branch, whose
// tables the combined encrypt-and-hash routines read.
void CRYPTO_ghash_init(gmult_func* out_mult, ghash_func* out_hash, u128 out_table[16],
                       int* out_is_avx, const uint8_t gcm_key[16]) {
    *out_is_avx = 0;
    const uint64_t H[2] = {load_be64(gcm_key), load_be64(gcm_key + 8)};
    if (crypto_gcm_avx512_enabled()) {
        gcm_init_avx512(out_table, H);
        *out_mult = gcm_gmult_avx512;
        *out_hash = gcm_ghash_avx512;
        *out_is_avx = 1;
    } else if (crypto_gcm_clmul_enabled() && capbit(1, 22) && capbit(1, 28)) {
        gcm_init_avx(out_table, H);
        *out_mult = gcm_gmult_avx;
        *out_hash = gcm_ghash_avx;
        *out_is_avx = 1;
    } else if (crypto_gcm_clmul_enabled()) {
        gcm_init_clmul(out_table, H);
        *out_mult = gcm_gmult_clmul;
        *out_hash = gcm_ghash_clmul;
    } else if (capbit(1, 9)) {
        gcm_init_ssse3(out_table, H);
        *out_mult = gcm_gmult_ssse3;
        *out_hash = gcm_ghash_ssse3;
    } else {
        gcm_init_nohw(out_table, H);
        *out_mult = gcm_gmult_nohw;
        *out_hash = gcm_ghash_nohw;
    }
}

void CRYPTO_gcm128_init_key(GCM128_KEY* gcm_key, const AES_KEY_SCHEDULE* key, BLOCK128_FN block,
                            int block_is_hwaes) {
    std::memset(gcm_key, 0, sizeof(*gcm_key));
    gcm_key->block = block;
    uint8_t ghash_key[16] = {};
    // The hash key is a zero block encrypted under the key; it is needed only to build Htable and
    // is wiped below.
    block(ghash_key, ghash_key, key);
    int is_avx;
    CRYPTO_ghash_init(&gcm_key->gmult, &gcm_key->ghash, gcm_key->Htable, &is_avx, ghash_key);
    gcm_key->use_hw_gcm_crypt = (is_avx && block_is_hwaes) ? 1 : 0;
    cleanse(ghash_key, sizeof(ghash_key));
}

void CRYPTO_gcm128_setiv(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* key, const uint8_t* iv,
                         size_t len) {
    std::memset(ctx->Yi, 0, 16);
    std::memset(ctx->Xi, 0, 16);
    ctx->len_aad = 0;
    ctx->len_msg = 0;
    ctx->ares = 0;
    ctx->mres = 0;
    // The resets above come before this split because the 512-bit routine stores just Yi and EK0.
    if (vector_path(ctx)) {
        gcm_setiv_avx512(key, ctx, iv, len);
        return;
    }
    uint32_t ctr;
    if (len == 12) {
        std::memcpy(ctx->Yi, iv, 12);
        ctx->Yi[15] = 1;
        ctr = 1;
    } else {
        // Saved before the loop uses up len: a 20-byte IV gives one full block, a zero-padded
        // block with the other 4 bytes, then a length block holding 160.
        const uint64_t bits = uint64_t(len) * 8;
        for (; len >= 16; len -= 16, iv += 16) {
            for (int i = 0; i < 16; i++) ctx->Yi[i] ^= iv[i];
            ctx->gcm_key.gmult(ctx->Yi, ctx->gcm_key.Htable);
        }
        if (len != 0) {
            for (size_t i = 0; i < len; i++) ctx->Yi[i] ^= iv[i];
            ctx->gcm_key.gmult(ctx->Yi, ctx->gcm_key.Htable);
        }
        uint8_t lenblock[8];
        store_be64(lenblock, bits);
        for (int i = 0; i < 8; i++) ctx->Yi[8 + i] ^= lenblock[i];
        ctx->gcm_key.gmult(ctx->Yi, ctx->gcm_key.Htable);
        ctr = load_be32(ctx->Yi + 12);
    }
    // EK0 comes from the first counter block before it is stepped. Message data starts at the next
    // value, so a 12-byte IV has its first block encrypted with counter 2.
    ctx->gcm_key.block(ctx->Yi, ctx->EK0, key);
    store_be32(ctx->Yi + 12, ctr + 1);
}

int CRYPTO_gcm128_aad(GCM128_CONTEXT* ctx, const uint8_t* aad, size_t len) {
    // Additional data is refused once message bytes are counted, since its last block has been
    // closed by then.
    if (ctx->len_msg != 0) return 0;
    const uint64_t alen = ctx->len_aad + uint64_t(len);
    if (alen > kMaxAad || alen < ctx->len_aad) return 0;
    ctx->len_aad = alen;
    unsigned n = ctx->ares;
    if (n > 16) assert_fail("ctx->ares <= 16", kGcm);
    if (n == 16) {
        gmult(ctx);
        n = 0;
    }
    if (n != 0) {
        while (n != 0 && len != 0) {
            ctx->Xi[n] ^= *aad++;
            len--;
            n = (n + 1) % 16;
        }
        if (n != 0) {
            ctx->ares = n;
            return 1;
        }
        gmult(ctx);
    }
    // A first call with 37 bytes hashes 32 and XORs 5 into Xi, setting ares to 5. Eleven more
    // bytes then fill positions 5 to 15 and trigger the multiplication above.
    const size_t whole = len & ~size_t(15);
    if (whole != 0) {
        ghash(ctx, aad, whole);
        aad += whole;
        len -= whole;
    }
    for (size_t i = 0; i < len; i++) ctx->Xi[i] ^= aad[i];
    ctx->ares = unsigned(len);
    return 1;
}

int CRYPTO_gcm128_encrypt(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* key, const uint8_t* in,
                          uint8_t* out, size_t len) {
    return crypt_block<true>(ctx, key, in, out, len);
}

// Plaintext is written before the tag has been compared; the verdict comes from
// CRYPTO_gcm128_finish.
int CRYPTO_gcm128_decrypt(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* key, const uint8_t* in,
                          uint8_t* out, size_t len) {
    return crypt_block<false>(ctx, key, in, out, len);
}

int CRYPTO_gcm128_encrypt_ctr32(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* key, const uint8_t* in,
                                uint8_t* out, size_t len, CTR32_FN stream) {
    return crypt_ctr32<true>(ctx, key, in, out, len, stream);
}

int CRYPTO_gcm128_decrypt_ctr32(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* key, const uint8_t* in,
                                uint8_t* out, size_t len, CTR32_FN stream) {
    return crypt_ctr32<false>(ctx, key, in, out, len, stream);
}

namespace {

// Turns Xi into the tag in place, so it must run once per message; a second run would hash the tag
// itself.
void compute_tag(GCM128_CONTEXT* ctx) {
    if (ctx->mres > 16 || ctx->ares > 16) assert_fail("ctx->mres <= 16 && ctx->ares <= 16", kGcm);
    // At most one count is nonzero: message calls settle the additional data, and no more of it is
    // accepted after message bytes. One multiplication therefore covers whichever is pending.
    if (ctx->mres != 0 || ctx->ares != 0) gmult(ctx);
    uint8_t lens[16];
    store_be64(lens, ctx->len_aad * 8);
    store_be64(lens + 8, ctx->len_msg * 8);
    for (int i = 0; i < 16; i++) ctx->Xi[i] ^= lens[i];
    gmult(ctx);
    for (int i = 0; i < 16; i++) ctx->Xi[i] ^= ctx->EK0[i];
}

}  // namespace

int CRYPTO_gcm128_finish(GCM128_CONTEXT* ctx, const uint8_t* tag, size_t len) {
    compute_tag(ctx);
    // Refused arguments still use up Xi, because the tag has already been computed.
    if (tag == nullptr || len > 16) return 0;
    return ct_memcmp(ctx->Xi, tag, len) == 0;
}

void CRYPTO_gcm128_tag(GCM128_CONTEXT* ctx, uint8_t* tag, size_t len) {
    compute_tag(ctx);
    std::memcpy(tag, ctx->Xi, len <= 16 ? len : 16);
}

EVP_AES_GCM_CTX* aes_gcm_from_cipher_ctx(EVP_CIPHER_CTX* ctx) {
    if (!(ctx->cipher->ctx_size == sizeof(EVP_AES_GCM_CTX) + EVP_AES_GCM_CTX_PADDING))
        assert_fail("ctx->cipher->ctx_size == sizeof(EVP_AES_GCM_CTX) + EVP_AES_GCM_CTX_PADDING",
                    "crypto/fipsmodule/cipher/e_aes");
    auto* ptr = static_cast<uint8_t*>(ctx->cipher_data);
    if (!(reinterpret_cast<uintptr_t>(ptr) % 8 == 0))
        assert_fail("(uintptr_t)ptr % 8 == 0", "crypto/fipsmodule/cipher/e_aes");
    // The pointer is 8-aligned, so bit 3 tells whether it misses 16-byte alignment: an address
    // ending in hex 8 moves up by 8, one ending in 0 stays.
    ptr += reinterpret_cast<uintptr_t>(ptr) & 8;
    return reinterpret_cast<EVP_AES_GCM_CTX*>(ptr);
}

// Key and IV may arrive together or in either order. An IV without a key cannot be encrypted into
// EK0 yet, so it is kept in gctx->iv until the key call picks it up.
int aes_gcm_init_key(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* iv, int /*enc*/) {
    EVP_AES_GCM_CTX* gctx = aes_gcm_from_cipher_ctx(ctx);
    if (key == nullptr && iv == nullptr) return 1;
    if (key != nullptr) {
        std::memset(&gctx->gcm, 0, sizeof(gctx->gcm));
        gctx->ctr = aes_ctr_set_key(&gctx->ks, &gctx->gcm.gcm_key, nullptr, key, ctx->key_len);
        if (iv == nullptr && gctx->iv_set) iv = gctx->iv;
        if (iv != nullptr) {
            CRYPTO_gcm128_setiv(&gctx->gcm, &gctx->ks, iv, size_t(gctx->ivlen));
            gctx->iv_set = 1;
        }
        gctx->key_set = 1;
    } else {
        if (gctx->key_set)
            CRYPTO_gcm128_setiv(&gctx->gcm, &gctx->ks, iv, size_t(gctx->ivlen));
        else
            std::memcpy(gctx->iv, iv, size_t(gctx->ivlen));
        gctx->iv_set = 1;
        gctx->iv_gen = 0;
    }
    return 1;
}

void aes_gcm_cleanup(EVP_CIPHER_CTX* ctx) {
    EVP_AES_GCM_CTX* gctx = aes_gcm_from_cipher_ctx(ctx);
    cleanse(&gctx->gcm, sizeof(gctx->gcm));
    // gctx->iv may point at the buffer in ctx; only a separate one is freed.
    if (gctx->iv != ctx->iv) lib_free(gctx->iv);
}

}  // namespace qelvo_lc

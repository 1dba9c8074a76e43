// AES-CCM: a CBC-MAC over B0, the encoded additional data and the payload, then counter mode
// over the payload and the MAC.
#include <array>
#include <cstring>

#include "internal.hpp"
#include "qelvo_lc/cipher/aead.hpp"
#include "qelvo_lc/cipher/ccm.hpp"

namespace qelvo_lc {

using namespace cipher_internal;

namespace {

// Seals messages with AES in CCM mode for the AEAD interface, and sets up keys and nonces for the
// EVP_CIPHER one. A seal passes one CCM128_MSG_STATE through three steps: ccm128_init_state
// absorbs the header block and additional data, ccm128_compute_mac absorbs the payload and writes
// the masked tag, and ccm128_encrypt produces the ciphertext. The state's nonce block serves first
// as B0 and then as the counter block, so both later steps depend on the flag byte that the first
// one leaves behind. Tag length M and length-field width L are fixed at init.
constexpr const char* kCcm = "crypto/fipsmodule/cipher/e_aesccm";

struct AEAD_AES_CCM_STATE {
    AES_KEY_SCHEDULE ks;
    CCM128_PARAMS params;
};
static_assert(sizeof(AEAD_AES_CCM_STATE) <= EVP_AEAD_MAX_STATE);

// True if len can be written in L bytes, so L = 2 allows at most 65535. L >= 8 is tested first
// because shifting a 64-bit value by 64 is undefined.
bool payload_fits(unsigned L, size_t len) {
    return L >= 8 || uint64_t(len) <= (uint64_t(1) << (8 * L)) - 1;
}

// M is the tag length in bytes and L the width of the length field. Later code relies on these
// ranges: (M - 2) / 2 must fit three flag bits, and 15 - L must leave a nonce of 7 to 13 bytes.
bool params_ok(unsigned M, unsigned L) {
    return M >= 4 && M <= 16 && M % 2 == 0 && L >= 2 && L <= 8;
}

void ccm_aead_cleanup(EVP_AEAD_CTX*) {}

// One method per key length and L; its nonce length is 15 - L. Sealing only.
const EVP_AEAD* ccm_method(size_t key_len, unsigned L) {
    static const std::array<EVP_AEAD, 21> tables = [] {
        // Value-initialised, so the entries not assigned below stay zero or null.
        std::array<EVP_AEAD, 21> t{};
        for (size_t k = 0; k < 3; k++)
            for (unsigned l = 2; l <= 8; l++) {
                EVP_AEAD& a = t[k * 7 + (l - 2)];
                a.key_len = uint8_t(16 + 8 * k);
                a.nonce_len = uint8_t(15 - l);
                // An upper bound for the method; the tag length really used is in ctx->tag_len.
                a.overhead = 16;
                a.max_tag_len = 16;
                a.cleanup = ccm_aead_cleanup;
                a.seal_scatter = aead_aes_ccm_seal_scatter;
            }
        return t;
    }();
    // Seven values of L per key length: a 24-byte key with L = 3 gives 1 * 7 + 1 = 8. The index is
    // not bounded here, so callers validate both arguments first.
    return &tables[(key_len - 16) / 8 * 7 + (L - 2)];
}

}  // namespace

int ccm128_init_state(const CCM128_PARAMS* params, CCM128_MSG_STATE* state,
                      const AES_KEY_SCHEDULE* key, const uint8_t* nonce, size_t nonce_len,
                      const uint8_t* aad, size_t aad_len, size_t plaintext_len) {
    const unsigned M = params->M, L = params->L;
    if (!payload_fits(L, plaintext_len) || nonce_len != 15 - L) return 0;
    std::memset(state, 0, sizeof(*state));
    // B0 flags: bit 6 marks additional data, bits 3 to 5 hold (M - 2) / 2 and the low three bits L
    // - 1. M = 16 and L = 2 give 0x39, or 0x79 with additional data.
    state->nonce[0] = uint8_t((aad_len != 0 ? 0x40 : 0) | ((M - 2) / 2) << 3 | (L - 1));
    std::memcpy(&state->nonce[1], nonce, nonce_len);
    // The payload length goes big-endian into the last L bytes, right after the nonce, which is
    // why nonce_len must be exactly 15 - L.
    for (unsigned i = 0; i < L; i++)
        state->nonce[15 - i] = uint8_t(uint64_t(plaintext_len) >> (8 * i));
    // The first CBC-MAC step needs no XOR because the chaining value starts at zero. blocks counts
    // this call.
    params->block(state->nonce, state->cmac, key);
    uint64_t blocks = 1;
    if (aad_len != 0) {
        unsigned i;
        const uint64_t a = aad_len;
        // The length prefix takes 2, 6 or 10 bytes depending on size, and i is left at the first
        // free byte of the block. For 20 bytes of data, the prefix is 00 14 and i = 2.
        if (a < 0xFF00) {
            state->cmac[0] ^= uint8_t(a >> 8);
            state->cmac[1] ^= uint8_t(a);
            i = 2;
        } else if (a <= 0xFFFFFFFF) {
            state->cmac[0] ^= 0xFF;
            state->cmac[1] ^= 0xFE;
            for (int k = 0; k < 4; k++) state->cmac[2 + k] ^= uint8_t(a >> (24 - 8 * k));
            i = 6;
        } else {
            state->cmac[0] ^= 0xFF;
            state->cmac[1] ^= 0xFF;
            for (int k = 0; k < 8; k++) state->cmac[2 + k] ^= uint8_t(a >> (56 - 8 * k));
            i = 10;
        }
        // Bytes are XORed straight into the chaining value, so a short last block is zero-padded
        // without extra work. With 20 bytes, 14 go into the first block and 6 into the second,
        // leaving blocks at 3.
        for (;;) {
            for (; i < 16 && aad_len != 0; i++, aad_len--) state->cmac[i] ^= *aad++;
            params->block(state->cmac, state->cmac, key);
            blocks++;
            if (aad_len == 0) break;
            i = 0;
        }
    }
    const uint64_t pblocks = (uint64_t(plaintext_len) + 15) / 16;
    // Rejects a length whose rounding up to whole blocks wraps; the pblocks value computed above
    // is then discarded.
    if (plaintext_len + 15 < plaintext_len) return 0;
    // Each payload block costs two AES calls, one for the MAC and one for the keystream, and the
    // tag mask costs one more. A 20-byte payload after 20 bytes of additional data needs 2 * 2 + 1
    // + 3 = 8 calls. The total may not exceed 2^61.
    const uint64_t total = 2 * pblocks + 1 + blocks;
    if (total < blocks || total > (uint64_t(1) << 61)) return 0;
    // Keeps only L - 1, which turns B0 into the counter block's flag byte (0x79 becomes 0x01). The
    // MAC already holds the full B0, so this must come after the block call above.
    state->nonce[0] &= 7;
    return 1;
}

int ccm128_compute_mac(const CCM128_PARAMS* params, CCM128_MSG_STATE* state,
                       const AES_KEY_SCHEDULE* key, uint8_t* out_tag, size_t tag_len,
                       const uint8_t* in, size_t len) {
    // M was bound into B0, so a tag of another length would not match what was authenticated.
    if (tag_len != params->M) return 0;
    for (; len >= 16; len -= 16, in += 16) {
        for (int i = 0; i < 16; i++) state->cmac[i] ^= in[i];
        params->block(state->cmac, state->cmac, key);
    }
    // XORing only len bytes equals padding the last block with zeros. An empty payload adds no
    // block at all.
    if (len != 0) {
        for (size_t i = 0; i < len; i++) state->cmac[i] ^= in[i];
        params->block(state->cmac, state->cmac, key);
    }
    // Counter value 0 is reserved for masking the tag; the payload keystream starts at 1, so the
    // two never share a block.
    for (unsigned i = 0; i < params->L; i++) state->nonce[15 - i] = 0;
    uint8_t a0[16];
    params->block(state->nonce, a0, key);
    for (int i = 0; i < 16; i++) state->cmac[i] ^= a0[i];
    std::memcpy(out_tag, state->cmac, tag_len);
    return 1;
}

void ccm128_encrypt(const CCM128_PARAMS* params, CCM128_MSG_STATE* state,
                    const AES_KEY_SCHEDULE* key, uint8_t* out, const uint8_t* in, size_t len) {
    // The counter restarts at 1 and the partial-block position is local, so the whole payload must
    // be passed in a single call.
    for (unsigned i = 0; i < params->L; i++) state->nonce[15 - i] = 0;
    state->nonce[15] = 1;
    uint8_t partial[16];
    unsigned num = 0;
    if (params->ctr != nullptr)
        CRYPTO_ctr128_encrypt_ctr32(in, out, len, key, state->nonce, partial, &num, params->ctr);
    else
        CRYPTO_ctr128_encrypt(in, out, len, key, state->nonce, partial, &num, params->block);
}

int aead_aes_ccm_init(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len, size_t tag_len,
                      unsigned L) {
    if (key_len != 16 && key_len != 24 && key_len != 32) {
        QELVO_CIPHER_ERROR(CIPHER_R_BAD_KEY_LENGTH, kCcm);
        return 0;
    }
    if (!params_ok(unsigned(tag_len), L)) {
        QELVO_CIPHER_ERROR(CIPHER_R_TAG_TOO_LARGE, kCcm);
        return 0;
    }
    // The state lives inside ctx itself, within the size asserted above.
    auto* st = reinterpret_cast<AEAD_AES_CCM_STATE*>(&ctx->state);
    BLOCK128_FN block;
    st->params.ctr = aes_ctr_set_key(&st->ks, nullptr, &block, key, key_len);
    st->params.block = block;
    st->params.M = unsigned(tag_len);
    st->params.L = L;
    ctx->tag_len = uint8_t(tag_len);
    // Selects the entry whose nonce_len is 15 - L, which the seal function checks against.
    ctx->aead = ccm_method(key_len, L);
    return 1;
}

int aead_aes_ccm_seal_scatter(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                              size_t* out_tag_len, size_t max_out_tag_len, const uint8_t* nonce,
                              size_t nonce_len, const uint8_t* in, size_t in_len,
                              const uint8_t* /*extra_in*/, size_t /*extra_in_len*/,
                              const uint8_t* ad, size_t ad_len) {
    const auto* st = reinterpret_cast<const AEAD_AES_CCM_STATE*>(&ctx->state);
    // The length, tag room and nonce are checked before anything is written, each with its own
    // error code.
    if (!payload_fits(st->params.L, in_len)) {
        QELVO_CIPHER_ERROR(CIPHER_R_TOO_LARGE, kCcm);
        return 0;
    }
    if (max_out_tag_len < ctx->tag_len) {
        QELVO_CIPHER_ERROR(CIPHER_R_BUFFER_TOO_SMALL, kCcm);
        return 0;
    }
    if (nonce_len != EVP_AEAD_nonce_length(ctx->aead)) {
        QELVO_CIPHER_ERROR(CIPHER_R_INVALID_NONCE_SIZE, kCcm);
        return 0;
    }
    CCM128_MSG_STATE msg;
    if (!ccm128_init_state(&st->params, &msg, &st->ks, nonce, nonce_len, ad, ad_len, in_len) ||
        !ccm128_compute_mac(&st->params, &msg, &st->ks, out_tag, ctx->tag_len, in, in_len)) {
        QELVO_CIPHER_ERROR(CIPHER_R_TOO_LARGE, kCcm);
        return 0;
    }
    // The MAC was taken over the payload first, so out may be the payload buffer itself.
    ccm128_encrypt(&st->params, &msg, &st->ks, out, in, in_len);
    *out_tag_len = ctx->tag_len;
    return 1;
}

CIPHER_AES_CCM_CTX* aes_ccm_from_cipher_ctx(EVP_CIPHER_CTX* ctx) {
    if (!(ctx->cipher->ctx_size == sizeof(CIPHER_AES_CCM_CTX) + CIPHER_AES_CCM_CTX_PADDING))
        assert_fail(
            "ctx->cipher->ctx_size == sizeof(CIPHER_AES_CCM_CTX) + CIPHER_AES_CCM_CTX_PADDING",
            kCcm);
    // cipher_data must be 8-byte aligned, and this rounds it up to 16: an address ending in 0x18
    // moves by 8, one ending in 0x10 stays. The padding counted in ctx_size leaves room for the
    // shift.
    auto* ptr = static_cast<uint8_t*>(ctx->cipher_data);
    if (!(reinterpret_cast<uintptr_t>(ptr) % 8 == 0)) assert_fail("(uintptr_t)ptr % 8 == 0", kCcm);
    ptr += reinterpret_cast<uintptr_t>(ptr) & 8;
    return reinterpret_cast<CIPHER_AES_CCM_CTX*>(ptr);
}

// Key and nonce may arrive together or in separate calls, tracked by key_set and iv_set. M and L
// must already be in the context, since they decide how many bytes of iv are read.
int cipher_aes_ccm_init(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* iv, int /*enc*/) {
    CIPHER_AES_CCM_CTX* cctx = aes_ccm_from_cipher_ctx(ctx);
    if (key == nullptr && iv == nullptr) return 1;
    if (key != nullptr) {
        BLOCK128_FN block = nullptr;
        const CTR32_FN ctr = aes_ctr_set_key(&cctx->ks, nullptr, &block, key, ctx->key_len);
        if (!params_ok(cctx->M, cctx->L)) return 0;
        if (block != nullptr) cctx->params.block = block;
        if (ctr != nullptr) cctx->params.ctr = ctr;
        cctx->params.M = cctx->M;
        cctx->params.L = cctx->L;
        cctx->key_set = 1;
    }
    if (iv != nullptr) {
        // With a key, the check above has already run. Without one it is needed here, because 15 -
        // L is the copy length below.
        if (key == nullptr && !params_ok(cctx->M, cctx->L)) return 0;
        cctx->params.M = cctx->M;
        cctx->params.L = cctx->L;
        std::memcpy(cctx->nonce, iv, 15 - cctx->L);
        cctx->iv_set = 1;
    }
    return 1;
}

}  // namespace qelvo_lc

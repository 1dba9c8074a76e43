/*
 * Produces pseudorandom bytes by encrypting a counter with AES-256, as a CTR-DRBG without a
 * derivation function. The state is a key schedule, a counter block and a count of generate calls
 * since seeding. Init and reseed pass entropy to ctr_drbg_update, which replaces key and counter;
 * generate emits keystream and then updates again. A state must be initialised before it is used,
 * and again after CTR_DRBG_clear.
 */
#include <cstring>

#include "internal.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/rand.hpp"

namespace qelvo_lc {

namespace {

// The count starts at 1 and is tested before a call is served, so exactly 2^48 generate calls fit
// between seedings.
constexpr uint64_t kMaxReseedCount = uint64_t{1} << 48;
constexpr std::size_t kChunk = 8192;

// Only the last 32 bits of V count, modulo 2^32.
void ctr32_add(CTR_DRBG_STATE* drbg, uint32_t n) {
    store_be32(drbg->counter + 12, load_be32(drbg->counter + 12) + n);
}

void ctr_drbg_set_key(CTR_DRBG_STATE* drbg, const uint8_t key[32]) {
    // Key schedule, block function and bulk function are replaced together. A null ctr makes
    // CTR_DRBG_generate work block by block.
    drbg->ctr = aes_ctr_set_key(&drbg->ks, nullptr, &drbg->block, key, 32);
}

// Data shorter than the full length acts as if padded with zeros, and with len 0 the pointer is
// not read. The new key is installed only after the loop, because the blocks must be encrypted
// under the old one.
int ctr_drbg_update(CTR_DRBG_STATE* drbg, const uint8_t* data, std::size_t len) {
    if (len > CTR_DRBG_ENTROPY_LEN) return 0;
    uint8_t temp[CTR_DRBG_ENTROPY_LEN];
    for (std::size_t i = 0; i < CTR_DRBG_ENTROPY_LEN; i += 16) {
        ctr32_add(drbg, 1);
        drbg->block(drbg->counter, temp + i, &drbg->ks);
    }
    for (std::size_t i = 0; i < len; ++i) temp[i] ^= data[i];
    ctr_drbg_set_key(drbg, temp);
    std::memcpy(drbg->counter, temp + 32, 16);
    OPENSSL_cleanse(temp, sizeof temp);
    return 1;
}

}  // namespace

int CTR_DRBG_init(CTR_DRBG_STATE* drbg, const uint8_t entropy[CTR_DRBG_ENTROPY_LEN],
                  const uint8_t* personalization, std::size_t personalization_len) {
    if (personalization_len > CTR_DRBG_ENTROPY_LEN) return 0;
    uint8_t seed_material[CTR_DRBG_ENTROPY_LEN];
    std::memcpy(seed_material, entropy, CTR_DRBG_ENTROPY_LEN);
    for (std::size_t i = 0; i < personalization_len; ++i) seed_material[i] ^= personalization[i];
    // Start from K = 0, V = 0; the first update then mixes in the seed material.
    static const uint8_t kZeroKey[32] = {0};
    ctr_drbg_set_key(drbg, kZeroKey);
    std::memset(drbg->counter, 0, sizeof drbg->counter);
    const int ok = ctr_drbg_update(drbg, seed_material, CTR_DRBG_ENTROPY_LEN);
    OPENSSL_cleanse(seed_material, sizeof seed_material);
    drbg->reseed_counter = 1;
    return ok;
}

int CTR_DRBG_reseed(CTR_DRBG_STATE* drbg, const uint8_t entropy[CTR_DRBG_ENTROPY_LEN],
                    const uint8_t* additional, std::size_t additional_len) {
    if (additional_len > CTR_DRBG_ENTROPY_LEN) return 0;
    uint8_t seed_material[CTR_DRBG_ENTROPY_LEN];
    std::memcpy(seed_material, entropy, CTR_DRBG_ENTROPY_LEN);
    for (std::size_t i = 0; i < additional_len; ++i) seed_material[i] ^= additional[i];
    // Unlike CTR_DRBG_init, this starts from the current key and counter, so the old state still
    // contributes to the new one.
    const int ok = ctr_drbg_update(drbg, seed_material, CTR_DRBG_ENTROPY_LEN);
    OPENSSL_cleanse(seed_material, sizeof seed_material);
    if (!ok) return 0;
    drbg->reseed_counter = 1;
    return 1;
}

int CTR_DRBG_generate(CTR_DRBG_STATE* drbg, uint8_t* out, std::size_t out_len,
                      const uint8_t* additional, std::size_t additional_len) {
    if (out_len > CTR_DRBG_MAX_GENERATE_LENGTH || drbg->reseed_counter > kMaxReseedCount ||
        additional_len > CTR_DRBG_ENTROPY_LEN)
        return 0;
    if (additional_len != 0 && !ctr_drbg_update(drbg, additional, additional_len)) return 0;
    while (out_len >= 16) {
        // Rounds down to whole blocks: a request of 100 bytes takes 96 here and the last 4 below.
        const std::size_t todo = (out_len < kChunk ? out_len : kChunk) & ~std::size_t{15};
        if (drbg->ctr != nullptr) {
            const std::size_t blocks = todo / 16;
            std::memset(out, 0, todo);
            // The counter rests on the last block used. From 5, three blocks encrypt 6, 7 and 8:
            // add 1 before the call and 2 after it, since the bulk call does not advance it.
            ctr32_add(drbg, 1);
            drbg->ctr(out, out, blocks, &drbg->ks, drbg->counter);
            ctr32_add(drbg, static_cast<uint32_t>(blocks - 1));
        } else {
            for (std::size_t i = 0; i < todo; i += 16) {
                ctr32_add(drbg, 1);
                drbg->block(drbg->counter, out + i, &drbg->ks);
            }
        }
        out += todo;
        out_len -= todo;
    }
    if (out_len > 0) {
        uint8_t block[16];
        ctr32_add(drbg, 1);
        drbg->block(drbg->counter, block, &drbg->ks);
        std::memcpy(out, block, out_len);
        OPENSSL_cleanse(block, sizeof block);
    }
    // Replaces the key that produced this output, so a later look at the state does not reveal it.
    // It runs even without additional data.
    if (!ctr_drbg_update(drbg, additional, additional_len)) return 0;
    drbg->reseed_counter++;
    return 1;
}

void CTR_DRBG_clear(CTR_DRBG_STATE* drbg) {
    OPENSSL_cleanse(drbg, sizeof *drbg);
}

}  // namespace qelvo_lc

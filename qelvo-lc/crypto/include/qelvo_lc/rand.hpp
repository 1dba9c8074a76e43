// The random number generator: a CTR_DRBG (AES-256, no derivation function) per thread, seeded
// from the operating system and reseeded after fork, VM snapshot or 4096 requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/cipher/aes.hpp"

namespace qelvo_lc {

inline constexpr std::size_t CTR_DRBG_ENTROPY_LEN = 48;
inline constexpr std::size_t CTR_DRBG_MAX_GENERATE_LENGTH = 65536;
inline constexpr std::size_t RAND_FRESH_INPUT_LEN = 32;

struct CTR_DRBG_STATE {
    AES_KEY_SCHEDULE ks;
    BLOCK128_FN block;
    CTR32_FN ctr;
    uint8_t counter[16];
    uint64_t reseed_counter;
};

int CTR_DRBG_init(CTR_DRBG_STATE* drbg, const uint8_t entropy[CTR_DRBG_ENTROPY_LEN],
                  const uint8_t* personalization, std::size_t personalization_len);
int CTR_DRBG_reseed(CTR_DRBG_STATE* drbg, const uint8_t entropy[CTR_DRBG_ENTROPY_LEN],
                    const uint8_t* additional, std::size_t additional_len);
int CTR_DRBG_generate(CTR_DRBG_STATE* drbg, uint8_t* out, std::size_t out_len,
                      const uint8_t* additional, std::size_t additional_len);
void CTR_DRBG_clear(CTR_DRBG_STATE* drbg);

// Never fails: entropy trouble aborts the process. Always 1.
int RAND_bytes(uint8_t* out, std::size_t len);
void RAND_bytes_with_additional_data(uint8_t* out, std::size_t len,
                                     const uint8_t additional[RAND_FRESH_INPUT_LEN]);

void CRYPTO_init_sysrand();
void CRYPTO_sysrand(uint8_t* out, std::size_t len);
void CRYPTO_sysrand_for_seed(uint8_t* out, std::size_t len);
int CRYPTO_sysrand_if_available(uint8_t* out, std::size_t len);
int CRYPTO_rdrand_multiple8_buf(uint8_t* buf, std::size_t len);
uint64_t CRYPTO_get_fork_generation();
int CRYPTO_get_snapsafe_generation(uint32_t* out_generation);
const char* CRYPTO_get_sysgenid_path();

// The calling thread's generator record (null before its first request); for tests.
struct rand_thread_state {
    CTR_DRBG_STATE drbg;
    uint64_t seeded_fork_generation;
    uint32_t generate_calls;
    uint32_t seeded_snapshot_generation;
};
const rand_thread_state* rand_thread_state_peek();
void rand_thread_state_free(void* state);

}  // namespace qelvo_lc

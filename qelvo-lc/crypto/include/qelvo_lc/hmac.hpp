// HMAC over the eight digests with an in-place state table, HKDF and the TLS PRF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/sha.hpp"

namespace qelvo_lc {

struct HmacMethods {
    const EVP_MD* digest;
    std::size_t state_length;
    int (*init)(void* state);
    int (*update)(void* state, const void* data, std::size_t len);
    int (*final)(uint8_t* out, void* state);
    int (*init_from_state)(void* state, const uint8_t* chaining, uint64_t count);
    int (*get_state)(void* state, uint8_t* out_chaining, uint64_t* out_count);
};

union md_ctx_union {
    SHA1_CTX sha1;
    SHA256_CTX sha256;
    SHA512_CTX sha512;
    MD5_CTX md5;
};

// A keyed context holds no heap memory: it may be copied and wiped as bytes.
struct HMAC_CTX {
    const EVP_MD* digest;
    const HmacMethods* methods;
    md_ctx_union working;
    md_ctx_union inner;
    md_ctx_union outer;
    int8_t state;
};

void HMAC_CTX_init(HMAC_CTX* ctx);
void HMAC_CTX_cleanup(HMAC_CTX* ctx);
int HMAC_CTX_copy_ex(HMAC_CTX* dest, const HMAC_CTX* src);
int HMAC_Init_ex(HMAC_CTX* ctx, const void* key, std::size_t key_len, const EVP_MD* digest,
                 void* engine);
int HMAC_Update(HMAC_CTX* ctx, const uint8_t* data, std::size_t len);
int HMAC_Final(HMAC_CTX* ctx, uint8_t* out, unsigned* out_len);
uint8_t* HMAC(const EVP_MD* digest, const void* key, std::size_t key_len, const uint8_t* data,
              std::size_t data_len, uint8_t* out, unsigned* out_len);
std::size_t HMAC_size(const HMAC_CTX* ctx);

// Key of an HMAC key object; bytes owned, released (and wiped) with OPENSSL_free.
struct HMAC_KEY {
    uint8_t* key;
    std::size_t key_len;
};
HMAC_KEY* HMAC_KEY_new();
int HMAC_KEY_set(HMAC_KEY* key, const uint8_t* bytes, std::size_t len);
int HMAC_KEY_copy(HMAC_KEY* dest, const HMAC_KEY* src);

// The eight rows, in table order; for tests and the HMAC key layer.
const HmacMethods* QELVOLC_hmac_in_place_methods();

// HKDF reasons (library 31).
namespace hkdf_reason {
inline constexpr int hmac_failure = 28;
inline constexpr int output_too_large = 100;
}  // namespace hkdf_reason

int HKDF_extract(uint8_t* out, std::size_t* out_len, const EVP_MD* digest, const uint8_t* secret,
                 std::size_t secret_len, const uint8_t* salt, std::size_t salt_len);
int HKDF_expand(uint8_t* out, std::size_t out_len, const EVP_MD* digest, const uint8_t* prk,
                std::size_t prk_len, const uint8_t* info, std::size_t info_len);
int HKDF(uint8_t* out, std::size_t out_len, const EVP_MD* digest, const uint8_t* secret,
         std::size_t secret_len, const uint8_t* salt, std::size_t salt_len, const uint8_t* info,
         std::size_t info_len);

int CRYPTO_tls1_prf(const EVP_MD* digest, uint8_t* out, std::size_t out_len, const uint8_t* secret,
                    std::size_t secret_len, const uint8_t* label, std::size_t label_len,
                    const uint8_t* seed1, std::size_t seed1_len, const uint8_t* seed2,
                    std::size_t seed2_len);
int tls1_P_hash(uint8_t* out, std::size_t out_len, const EVP_MD* digest, const uint8_t* secret,
                std::size_t secret_len, const uint8_t* label, std::size_t label_len,
                const uint8_t* seed1, std::size_t seed1_len, const uint8_t* seed2,
                std::size_t seed2_len);

}  // namespace qelvo_lc

// SHA-1, SHA-2, SHA-3/SHAKE, MD4, MD5 and RIPEMD-160 state records and functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo_lc {

// The block size of the 32-bit-word hashes; the SHA-512 family works on 128-byte blocks, as the
// buffer in SHA512_CTX shows.
inline constexpr std::size_t SHA_CBLOCK_BYTES = 64;
inline constexpr std::size_t SHA1_DIGEST_LEN = 20;
inline constexpr std::size_t SHA224_DIGEST_LEN = 28;
inline constexpr std::size_t SHA256_DIGEST_LEN = 32;
inline constexpr std::size_t SHA384_DIGEST_LEN = 48;
inline constexpr std::size_t SHA512_DIGEST_LEN = 64;
// SHA-512/224 and SHA-224 digests have equal length but come from different functions, so length
// alone doesn't identify the hash.
inline constexpr std::size_t SHA512_224_DIGEST_LEN = 28;
inline constexpr std::size_t SHA512_256_DIGEST_LEN = 32;
inline constexpr std::size_t MD4_DIGEST_LEN = 16;
inline constexpr std::size_t MD5_DIGEST_LEN = 16;
inline constexpr std::size_t RIPEMD160_DIGEST_LEN = 20;

// Streaming state: h is the chaining value, buffer holds input short of a full block and buffered
// counts it. After 100 bytes one block is compressed, 36 bytes wait and the bit count is 800.
struct SHA1_CTX {
    uint32_t h[5];
    // One 64-bit message length in bits, split in two. The low word wraps after 2^32 bits, 512
    // MiB, so the carry into bits_hi matters for real inputs.
    uint32_t bits_lo, bits_hi;
    uint8_t buffer[64];
    uint32_t buffered;
};

struct SHA256_CTX {
    uint32_t h[8];
    uint32_t bits_lo, bits_hi;
    uint8_t buffer[64];
    uint32_t buffered;
    // SHA-224 and SHA-256 share this record and differ in initial h and output length, so Init,
    // Update and Final must come from the same family.
    uint32_t md_len;
};

struct SHA512_CTX {
    uint64_t h[8];
    // A 128-bit length, matching the 16-byte length field in SHA-512 padding.
    uint64_t bits_lo, bits_hi;
    uint8_t buffer[128];
    uint32_t buffered;
    // Tells apart the four hashes sharing this record: 28, 32, 48 or 64 bytes.
    uint32_t md_len;
};

// MD5_CTX is an alias of this type, so the compiler won't notice an MD4 context passed to an MD5
// function.
struct MD4_CTX {
    uint32_t h[4];
    uint32_t bits_lo, bits_hi;
    uint8_t buffer[64];
    uint32_t buffered;
};
using MD5_CTX = MD4_CTX;

// Same members as SHA1_CTX but a separate type, which keeps the two hashes' contexts from being
// mixed.
struct RIPEMD160_CTX {
    uint32_t h[5];
    uint32_t bits_lo, bits_hi;
    uint8_t buffer[64];
    uint32_t buffered;
};

int SHA1_Init(SHA1_CTX* ctx);
int SHA1_Update(SHA1_CTX* ctx, const void* data, std::size_t len);
int SHA1_Final(uint8_t out[20], SHA1_CTX* ctx);
// Resumes from a saved chaining value. No buffered bytes are passed in, so count must lie on a
// block boundary.
int SHA1_Init_from_state(SHA1_CTX* ctx, const uint8_t state[20], uint64_t count);
// The output has no place for buffered input, so take the state at a block boundary: after 100
// bytes, 36 would be missing from it.
int SHA1_get_state(SHA1_CTX* ctx, uint8_t out_state[20], uint64_t* out_count);

int SHA224_Init(SHA256_CTX* ctx);
int SHA224_Update(SHA256_CTX* ctx, const void* data, std::size_t len);
int SHA224_Final(uint8_t out[28], SHA256_CTX* ctx);
// The state is 32 bytes although the digest is 28: resuming needs all eight words, including the
// one the digest drops. SHA-384, SHA-512/224 and SHA-512/256 likewise take 64.
int SHA224_Init_from_state(SHA256_CTX* ctx, const uint8_t state[32], uint64_t count);
int SHA224_get_state(SHA256_CTX* ctx, uint8_t out_state[32], uint64_t* out_count);

int SHA256_Init(SHA256_CTX* ctx);
int SHA256_Update(SHA256_CTX* ctx, const void* data, std::size_t len);
int SHA256_Final(uint8_t out[32], SHA256_CTX* ctx);
int SHA256_Init_from_state(SHA256_CTX* ctx, const uint8_t state[32], uint64_t count);
int SHA256_get_state(SHA256_CTX* ctx, uint8_t out_state[32], uint64_t* out_count);
uint8_t* SHA256(const uint8_t* data, std::size_t len, uint8_t out[32]);

int SHA384_Init(SHA512_CTX* ctx);
int SHA384_Update(SHA512_CTX* ctx, const void* data, std::size_t len);
int SHA384_Final(uint8_t out[48], SHA512_CTX* ctx);
int SHA384_Init_from_state(SHA512_CTX* ctx, const uint8_t state[64], uint64_t count);
int SHA384_get_state(SHA512_CTX* ctx, uint8_t out_state[64], uint64_t* out_count);
uint8_t* SHA384(const uint8_t* data, std::size_t len, uint8_t out[48]);

int SHA512_Init(SHA512_CTX* ctx);
int SHA512_Update(SHA512_CTX* ctx, const void* data, std::size_t len);
int SHA512_Final(uint8_t out[64], SHA512_CTX* ctx);
int SHA512_Init_from_state(SHA512_CTX* ctx, const uint8_t state[64], uint64_t count);
int SHA512_get_state(SHA512_CTX* ctx, uint8_t out_state[64], uint64_t* out_count);
uint8_t* SHA512(const uint8_t* data, std::size_t len, uint8_t out[64]);

int SHA512_224_Init(SHA512_CTX* ctx);
int SHA512_224_Update(SHA512_CTX* ctx, const void* data, std::size_t len);
int SHA512_224_Final(uint8_t out[28], SHA512_CTX* ctx);
int SHA512_224_Init_from_state(SHA512_CTX* ctx, const uint8_t state[64], uint64_t count);
int SHA512_224_get_state(SHA512_CTX* ctx, uint8_t out_state[64], uint64_t* out_count);

int SHA512_256_Init(SHA512_CTX* ctx);
int SHA512_256_Update(SHA512_CTX* ctx, const void* data, std::size_t len);
int SHA512_256_Final(uint8_t out[32], SHA512_CTX* ctx);
int SHA512_256_Init_from_state(SHA512_CTX* ctx, const uint8_t state[64], uint64_t count);
int SHA512_256_get_state(SHA512_CTX* ctx, uint8_t out_state[64], uint64_t* out_count);

// Compression routines (chaining value, input, number of blocks >= 1) and their dispatchers,
// which choose by the capability words on every call.
void sha1_block_data_order_nohw(uint32_t h[5], const uint8_t* in, std::size_t num);
// The suffixed variants use instructions a processor may lack, which would fault. Check the
// capability before calling one directly; ordinary callers use the dispatcher without a suffix.
void sha1_block_data_order_hw(uint32_t h[5], const uint8_t* in, std::size_t num);
void sha1_block_data_order_ssse3(uint32_t h[5], const uint8_t* in, std::size_t num);
void sha1_block_data_order_avx(uint32_t h[5], const uint8_t* in, std::size_t num);
void sha1_block_data_order_avx2(uint32_t h[5], const uint8_t* in, std::size_t num);
void sha1_block_data_order(uint32_t h[5], const uint8_t* in, std::size_t num);
void sha256_block_data_order_nohw(uint32_t h[8], const uint8_t* in, std::size_t num);
void sha256_block_data_order_hw(uint32_t h[8], const uint8_t* in, std::size_t num);
void sha256_block_data_order_ssse3(uint32_t h[8], const uint8_t* in, std::size_t num);
void sha256_block_data_order_avx(uint32_t h[8], const uint8_t* in, std::size_t num);
void sha256_block_data_order(uint32_t h[8], const uint8_t* in, std::size_t num);
// num counts blocks, here of 128 bytes, so in must supply num * 128 bytes.
void sha512_block_data_order_nohw(uint64_t h[8], const uint8_t* in, std::size_t num);
void sha512_block_data_order_avx(uint64_t h[8], const uint8_t* in, std::size_t num);
void sha512_block_data_order_avx2(uint64_t h[8], const uint8_t* in, std::size_t num);
// Need AVX-512F and AVX-512VL besides AVX2: the one-block and the four-block routine.
void sha512_block_data_order_avx512_1(uint64_t h[8], const uint8_t* in, std::size_t num);
void sha512_block_data_order_avx512(uint64_t h[8], const uint8_t* in, std::size_t num);
void sha512_block_data_order(uint64_t h[8], const uint8_t* in, std::size_t num);

int MD4_Init(MD4_CTX* ctx);
int MD4_Update(MD4_CTX* ctx, const void* data, std::size_t len);
int MD4_Final(uint8_t out[16], MD4_CTX* ctx);
void md4_block_data_order(uint32_t h[4], const uint8_t* in, std::size_t num);

int MD5_Init(MD5_CTX* ctx);
int MD5_Update(MD5_CTX* ctx, const void* data, std::size_t len);
int MD5_Final(uint8_t out[16], MD5_CTX* ctx);
int MD5_Init_from_state(MD5_CTX* ctx, const uint8_t state[16], uint64_t count);
int MD5_get_state(MD5_CTX* ctx, uint8_t out_state[16], uint64_t* out_count);
void md5_block_asm_data_order(uint32_t h[4], const uint8_t* in, std::size_t num);

int RIPEMD160_Init(RIPEMD160_CTX* ctx);
int RIPEMD160_Update(RIPEMD160_CTX* ctx, const void* data, std::size_t len);
int RIPEMD160_Final(uint8_t out[20], RIPEMD160_CTX* ctx);
void ripemd160_block_data_order(uint32_t h[5], const uint8_t* in, std::size_t num);

// Forwarding entry points held by the HMAC in-place table.
#define QELVO_LC_DECLARE_TRAMPOLINES(NAME, CTX, STATE)                                    \
    int QELVO_LC_TRAMPOLINE_##NAME##_Init(CTX* ctx);                                      \
    int QELVO_LC_TRAMPOLINE_##NAME##_Update(CTX* ctx, const void* data, std::size_t len); \
    int QELVO_LC_TRAMPOLINE_##NAME##_Final(uint8_t* out, CTX* ctx);                       \
    int QELVO_LC_TRAMPOLINE_##NAME##_Init_from_state(CTX* ctx, const uint8_t* state,      \
                                                     uint64_t count);                     \
    int QELVO_LC_TRAMPOLINE_##NAME##_get_state(CTX* ctx, uint8_t* out_state, uint64_t* out_count);
// Each use declares five functions, here QELVO_LC_TRAMPOLINE_SHA1_Init, _Update, _Final,
// _Init_from_state and _get_state. The context type must be the one the hash's own functions take,
// such as SHA256_CTX for SHA-224.
QELVO_LC_DECLARE_TRAMPOLINES(SHA1, SHA1_CTX, 20)
QELVO_LC_DECLARE_TRAMPOLINES(SHA224, SHA256_CTX, 32)
QELVO_LC_DECLARE_TRAMPOLINES(SHA256, SHA256_CTX, 32)
QELVO_LC_DECLARE_TRAMPOLINES(SHA384, SHA512_CTX, 64)
QELVO_LC_DECLARE_TRAMPOLINES(SHA512, SHA512_CTX, 64)
QELVO_LC_DECLARE_TRAMPOLINES(SHA512_224, SHA512_CTX, 64)
QELVO_LC_DECLARE_TRAMPOLINES(SHA512_256, SHA512_CTX, 64)
QELVO_LC_DECLARE_TRAMPOLINES(MD5, MD5_CTX, 16)
#undef QELVO_LC_DECLARE_TRAMPOLINES

// Keccak sponge (SHA-3 and SHAKE).
struct KECCAK1600_CTX {
    // 25 lanes of 64 bits: the 1600-bit, 200-byte state.
    uint64_t A[25];
    // Bytes taken in or given out per permutation. SHA3-256 reserves twice its digest length, so
    // its rate is 200 - 2 * 32 = 136.
    std::size_t rate;
    std::size_t md_size;
    std::size_t buffered;
    // Sized for the largest rate in use, the 168 bytes of SHAKE128.
    uint8_t buffer[168];
    // Domain separation: standard SHA-3 pads with 0x06 and SHAKE with 0x1F, so equal input at an
    // equal rate still gives unrelated output.
    uint8_t pad;
    uint8_t phase;
};

// Absorption goes by whole blocks of rate bytes: 300 bytes at rate 136 make two blocks and leave
// 28, which have to wait for more input or the padding.
std::size_t Keccak1600_Absorb(uint64_t A[25], const uint8_t* in, std::size_t len, std::size_t rate);
// permute_first matters when output continues: a block already read out must be permuted before
// the next read, while a state fresh from absorbing must not be permuted again.
void Keccak1600_Squeeze(uint64_t A[25], uint8_t* out, std::size_t len, std::size_t rate,
                        int permute_first);
// bits is the digest length, 256 for SHA3-256, whereas SHAKE_Init takes a rate in bytes.
int SHA3_Init(KECCAK1600_CTX* ctx, std::size_t bits);
int SHA3_Update(KECCAK1600_CTX* ctx, const void* data, std::size_t len);
int SHA3_Final(uint8_t* out, KECCAK1600_CTX* ctx);
uint8_t* SHA3_256(const uint8_t* data, std::size_t len, uint8_t out[32]);
uint8_t* SHA3_512(const uint8_t* data, std::size_t len, uint8_t out[64]);
int SHAKE_Init(KECCAK1600_CTX* ctx, std::size_t rate);
int SHAKE_Absorb(KECCAK1600_CTX* ctx, const void* data, std::size_t len);
int SHAKE_Final(uint8_t* out, KECCAK1600_CTX* ctx, std::size_t len);
// For output in pieces: 10 bytes and then 22 are the same stream as 32 at once. Input can't be
// added once squeezing has begun.
int SHAKE_Squeeze(uint8_t* out, KECCAK1600_CTX* ctx, std::size_t len);
uint8_t* SHAKE256(const uint8_t* data, std::size_t len, uint8_t* out, std::size_t out_len);

}  // namespace qelvo_lc

// Digest methods (one static record per algorithm) and digest contexts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo_lc {

// Hashes data through one interface, whatever the algorithm. An EVP_MD holds an algorithm's sizes
// and functions, and an EVP_MD_CTX holds one running computation with its state in md_data. The
// context is a plain struct without a constructor, so EVP_MD_CTX_init comes before its first use;
// then follow EVP_DigestInit_ex, updates and a final call, while EVP_Digest does it all in one
// call.
inline constexpr std::size_t EVP_MAX_MD_SIZE_BYTES = 64;
inline constexpr uint32_t EVP_MD_FLAG_XOF_BIT = 0x4;
inline constexpr uint64_t EVP_MD_CTX_FLAG_KEEP_PKEY_CTX_BIT = 0x400;
inline constexpr uint64_t EVP_MD_CTX_HMAC_BIT = 0x800;

struct EVP_MD_CTX;
struct EVP_PKEY_CTX;  // key-operation context of the generic key layer

struct EVP_MD {
    int type;
    uint32_t md_size;
    uint32_t flags;
    int (*init)(EVP_MD_CTX* ctx);
    int (*update)(EVP_MD_CTX* ctx, const void* data, std::size_t len);
    int (*final)(EVP_MD_CTX* ctx, uint8_t* out);
    uint32_t block_size;
    uint32_t ctx_size;
    int (*final_xof)(EVP_MD_CTX* ctx, uint8_t* out, std::size_t len);
    int (*squeeze_xof)(EVP_MD_CTX* ctx, uint8_t* out, std::size_t len);
};

// EVP_PKEY_CTX is incomplete here and evp.hpp includes this header, so freeing and duplicating a
// pctx go through these pointers.
struct evp_md_pctx_ops {
    void (*free)(EVP_PKEY_CTX* pctx);
    EVP_PKEY_CTX* (*dup)(EVP_PKEY_CTX* pctx);
};

struct EVP_MD_CTX {
    const EVP_MD* digest;
    void* md_data;
    int (*update)(EVP_MD_CTX* ctx, const void* data, std::size_t len);
    EVP_PKEY_CTX* pctx;
    const evp_md_pctx_ops* pctx_ops;
    uint64_t flags;
};

const EVP_MD* EVP_md4();
const EVP_MD* EVP_md5();
const EVP_MD* EVP_ripemd160();
const EVP_MD* EVP_sha1();
const EVP_MD* EVP_sha224();
const EVP_MD* EVP_sha256();
const EVP_MD* EVP_sha384();
const EVP_MD* EVP_sha512();
const EVP_MD* EVP_sha512_224();
const EVP_MD* EVP_sha512_256();
const EVP_MD* EVP_sha3_224();
const EVP_MD* EVP_sha3_256();
const EVP_MD* EVP_sha3_384();
const EVP_MD* EVP_sha3_512();
const EVP_MD* EVP_shake128();
const EVP_MD* EVP_shake256();
const EVP_MD* EVP_md5_sha1();

int EVP_MD_type(const EVP_MD* md);
uint32_t EVP_MD_flags(const EVP_MD* md);
std::size_t EVP_MD_size(const EVP_MD* md);
std::size_t EVP_MD_block_size(const EVP_MD* md);
const EVP_MD* EVP_get_digestbyname(const char* name);

void EVP_MD_CTX_init(EVP_MD_CTX* ctx);
int EVP_MD_CTX_cleanup(EVP_MD_CTX* ctx);
void EVP_MD_CTX_cleanse(EVP_MD_CTX* ctx);
int EVP_MD_CTX_copy_ex(EVP_MD_CTX* out, const EVP_MD_CTX* in);
int EVP_MD_CTX_copy(EVP_MD_CTX* out, const EVP_MD_CTX* in);
const EVP_MD* EVP_MD_CTX_md(const EVP_MD_CTX* ctx);
std::size_t EVP_MD_CTX_size(const EVP_MD_CTX* ctx);

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, void* engine);
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, std::size_t len);
// No capacity is passed, so out must have room for the whole digest; EVP_MAX_MD_SIZE_BYTES is
// enough for the longest fixed size, the 64 bytes of SHA-512.
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, uint8_t* out, unsigned* out_size);
int EVP_DigestFinal(EVP_MD_CTX* ctx, uint8_t* out, unsigned* out_size);
int EVP_DigestFinalXOF(EVP_MD_CTX* ctx, uint8_t* out, std::size_t len);
int EVP_Digest(const void* data, std::size_t len, uint8_t* out, unsigned* out_size,
               const EVP_MD* type, void* engine);

// Digest reasons (library 29) beyond the shared ones.
namespace digest_reason {
// Unique only together with its library: err_pack(29, 100) gives 0x1D000064.
inline constexpr int input_not_initialized = 100;
}

}  // namespace qelvo_lc

// The method records and the adapters between digest contexts and the algorithms.
#include <cassert>
#include <cstring>

#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/sha.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

// Views the context's untyped buffer as the algorithm's own state. Nothing checks the type: T must
// be the type whose size the method record gives as ctx_size, because EVP_DigestInit_ex allocates
// exactly that many bytes.
template <typename T>
T* state(EVP_MD_CTX* ctx) {
    return static_cast<T*>(ctx->md_data);
}

// Runs MD5 and SHA-1 side by side over the same input, the pair that TLS before version 1.2 uses
// in its handshake. Keeping both states in one struct lets the generic code allocate, copy and
// wipe them as a single block.
struct MD5_SHA1_CTX {
    MD5_CTX md5;
    SHA1_CTX sha1;
};

// Adapters: init/update/final over a context's state for an algorithm with Init/Update/Final.
#define QELVO_LC_MD_ADAPTERS(lower, UPPER, CTX)                              \
    int lower##_init(EVP_MD_CTX* ctx) {                                      \
        const int ok = UPPER##_Init(state<CTX>(ctx));                        \
        assert(ok);                                                          \
        return ok;                                                           \
    }                                                                        \
    int lower##_update(EVP_MD_CTX* ctx, const void* data, std::size_t len) { \
        return UPPER##_Update(state<CTX>(ctx), data, len);                   \
    }                                                                        \
    int lower##_final(EVP_MD_CTX* ctx, uint8_t* out) {                       \
        const int ok = UPPER##_Final(out, state<CTX>(ctx));                  \
        assert(ok);                                                          \
        return ok;                                                           \
    }

// Each line defines an init, an update and a final function with the signatures that EVP_MD
// expects. The last argument is the state type and has to agree with the sizeof in the matching
// record further down. SHA-224 runs on the SHA-256 state, and SHA-384 and the truncated SHA-512
// forms on the SHA-512 state; they differ in their starting values and output length. The asserts
// disappear in a build with NDEBUG, but the result is still returned.
QELVO_LC_MD_ADAPTERS(md4, MD4, MD4_CTX)
QELVO_LC_MD_ADAPTERS(md5, MD5, MD5_CTX)
QELVO_LC_MD_ADAPTERS(ripemd160, RIPEMD160, RIPEMD160_CTX)
QELVO_LC_MD_ADAPTERS(sha1, SHA1, SHA1_CTX)
QELVO_LC_MD_ADAPTERS(sha224, SHA224, SHA256_CTX)
QELVO_LC_MD_ADAPTERS(sha256, SHA256, SHA256_CTX)
QELVO_LC_MD_ADAPTERS(sha384, SHA384, SHA512_CTX)
QELVO_LC_MD_ADAPTERS(sha512, SHA512, SHA512_CTX)
QELVO_LC_MD_ADAPTERS(sha512_224, SHA512_224, SHA512_CTX)
QELVO_LC_MD_ADAPTERS(sha512_256, SHA512_256, SHA512_CTX)
#undef QELVO_LC_MD_ADAPTERS

#define QELVO_LC_SHA3_ADAPTERS(bits)                                               \
    int sha3_##bits##_init(EVP_MD_CTX* ctx) {                                      \
        const int ok = SHA3_Init(state<KECCAK1600_CTX>(ctx), bits);                \
        assert(ok);                                                                \
        return ok;                                                                 \
    }                                                                              \
    int sha3_##bits##_update(EVP_MD_CTX* ctx, const void* data, std::size_t len) { \
        return SHA3_Update(state<KECCAK1600_CTX>(ctx), data, len);                 \
    }                                                                              \
    int sha3_##bits##_final(EVP_MD_CTX* ctx, uint8_t* out) {                       \
        const int ok = SHA3_Final(out, state<KECCAK1600_CTX>(ctx));                \
        assert(ok);                                                                \
        return ok;                                                                 \
    }
QELVO_LC_SHA3_ADAPTERS(224)
QELVO_LC_SHA3_ADAPTERS(256)
QELVO_LC_SHA3_ADAPTERS(384)
QELVO_LC_SHA3_ADAPTERS(512)
#undef QELVO_LC_SHA3_ADAPTERS

#define QELVO_LC_SHAKE_ADAPTERS(bits, rate)                                        \
    int shake##bits##_init(EVP_MD_CTX* ctx) {                                      \
        const int ok = SHAKE_Init(state<KECCAK1600_CTX>(ctx), rate);               \
        assert(ok);                                                                \
        return ok;                                                                 \
    }                                                                              \
    int shake##bits##_update(EVP_MD_CTX* ctx, const void* data, std::size_t len) { \
        return SHAKE_Absorb(state<KECCAK1600_CTX>(ctx), data, len);                \
    }                                                                              \
    int shake##bits##_final(EVP_MD_CTX* ctx, uint8_t* out, std::size_t len) {      \
        return SHAKE_Final(out, state<KECCAK1600_CTX>(ctx), len);                  \
    }                                                                              \
    int shake##bits##_squeeze(EVP_MD_CTX* ctx, uint8_t* out, std::size_t len) {    \
        const int ok = SHAKE_Squeeze(out, state<KECCAK1600_CTX>(ctx), len);        \
        assert(ok);                                                                \
        return ok;                                                                 \
    }
QELVO_LC_SHAKE_ADAPTERS(128, 168)
QELVO_LC_SHAKE_ADAPTERS(256, 136)
#undef QELVO_LC_SHAKE_ADAPTERS

int md5_sha1_init(EVP_MD_CTX* ctx) {
    auto* s = state<MD5_SHA1_CTX>(ctx);
    // Both parts must start. If MD5_Init fails, SHA1_Init is not reached and the result is 0.
    return MD5_Init(&s->md5) && SHA1_Init(&s->sha1);
}
int md5_sha1_update(EVP_MD_CTX* ctx, const void* data, std::size_t len) {
    auto* s = state<MD5_SHA1_CTX>(ctx);
    // Both hashes must see the same bytes. A failure here leaves them out of step, so the digest
    // has to be restarted, not continued.
    if (!MD5_Update(&s->md5, data, len)) return 0;
    return SHA1_Update(&s->sha1, data, len);
}
int md5_sha1_final(EVP_MD_CTX* ctx, uint8_t* out) {
    auto* s = state<MD5_SHA1_CTX>(ctx);
    // Writes 36 bytes in all: MD5 in bytes 0 to 15 and SHA-1 in bytes 16 to 35. This order and
    // total must agree with the md_size of 36 in the EVP_md5_sha1 record.
    MD5_Final(out, &s->md5);
    SHA1_Final(out + MD5_DIGEST_LEN, &s->sha1);
    return 1;
}

// Builds the record of a fixed-length digest. The sizes are in bytes, and ctx_size must be the
// size of the state type that the three functions cast to; a smaller value would make them write
// past the buffer.
EVP_MD make(int type, uint32_t md_size, uint32_t block_size, uint32_t ctx_size,
            int (*init)(EVP_MD_CTX*), int (*update)(EVP_MD_CTX*, const void*, std::size_t),
            int (*final)(EVP_MD_CTX*, uint8_t*)) {
    // Value initialization zeroes the fields not set below, so flags lacks the XOF bit and the XOF
    // function pointers are null. EVP_DigestFinalXOF tests that bit and refuses such a record
    // before it would call a null pointer.
    EVP_MD md{};
    md.type = type;
    md.md_size = md_size;
    md.block_size = block_size;
    md.ctx_size = ctx_size;
    md.init = init;
    md.update = update;
    md.final = final;
    return md;
}

}  // namespace

// Each getter fills its record once under its own guard; callers compare records by address.
#define QELVO_LC_DEFINE_MD(getter, ...)               \
    namespace {                                       \
    EVP_MD getter##_storage;                          \
    CRYPTO_once_t getter##_once = QELVO_LC_ONCE_INIT; \
    }                                                 \
    void getter##_init() {                            \
        getter##_storage = __VA_ARGS__;               \
    }                                                 \
    const EVP_MD* getter() {                          \
        CRYPTO_once(&getter##_once, getter##_init);   \
        return &getter##_storage;                     \
    }

// The numeric arguments are the type number, the output size and the block size. On the first call
// to EVP_sha256, for example, CRYPTO_once runs EVP_sha256_init, which fills EVP_sha256_storage;
// later calls just return the same address. EVP_DigestInit_ex relies on that stable address to
// tell whether the digest has changed. For SHA-3 the block size is the sponge rate, 200 bytes less
// twice the output size: 200 - 2*32 = 136 for SHA3-256 and 200 - 2*64 = 72 for SHA3-512.
QELVO_LC_DEFINE_MD(EVP_md4, make(257, 16, 64, sizeof(MD4_CTX), md4_init, md4_update, md4_final))
QELVO_LC_DEFINE_MD(EVP_md5, make(4, 16, 64, sizeof(MD5_CTX), md5_init, md5_update, md5_final))
QELVO_LC_DEFINE_MD(EVP_ripemd160, make(117, 20, 64, sizeof(RIPEMD160_CTX), ripemd160_init,
                                       ripemd160_update, ripemd160_final))
QELVO_LC_DEFINE_MD(EVP_sha1, make(64, 20, 64, sizeof(SHA1_CTX), sha1_init, sha1_update, sha1_final))
QELVO_LC_DEFINE_MD(EVP_sha224,
                   make(675, 28, 64, sizeof(SHA256_CTX), sha224_init, sha224_update, sha224_final))
QELVO_LC_DEFINE_MD(EVP_sha256,
                   make(672, 32, 64, sizeof(SHA256_CTX), sha256_init, sha256_update, sha256_final))
QELVO_LC_DEFINE_MD(EVP_sha384,
                   make(673, 48, 128, sizeof(SHA512_CTX), sha384_init, sha384_update, sha384_final))
QELVO_LC_DEFINE_MD(EVP_sha512,
                   make(674, 64, 128, sizeof(SHA512_CTX), sha512_init, sha512_update, sha512_final))
QELVO_LC_DEFINE_MD(EVP_sha512_224, make(978, 28, 128, sizeof(SHA512_CTX), sha512_224_init,
                                        sha512_224_update, sha512_224_final))
QELVO_LC_DEFINE_MD(EVP_sha512_256, make(962, 32, 128, sizeof(SHA512_CTX), sha512_256_init,
                                        sha512_256_update, sha512_256_final))
QELVO_LC_DEFINE_MD(EVP_sha3_224, make(965, 28, 144, sizeof(KECCAK1600_CTX), sha3_224_init,
                                      sha3_224_update, sha3_224_final))
QELVO_LC_DEFINE_MD(EVP_sha3_256, make(966, 32, 136, sizeof(KECCAK1600_CTX), sha3_256_init,
                                      sha3_256_update, sha3_256_final))
QELVO_LC_DEFINE_MD(EVP_sha3_384, make(967, 48, 104, sizeof(KECCAK1600_CTX), sha3_384_init,
                                      sha3_384_update, sha3_384_final))
QELVO_LC_DEFINE_MD(EVP_sha3_512, make(968, 64, 72, sizeof(KECCAK1600_CTX), sha3_512_init,
                                      sha3_512_update, sha3_512_final))
QELVO_LC_DEFINE_MD(EVP_md5_sha1, make(114, 36, 64, sizeof(MD5_SHA1_CTX), md5_sha1_init,
                                      md5_sha1_update, md5_sha1_final))

namespace {
// Builds the record of an extendable-output digest. block_size is the sponge rate and should equal
// the rate given to the matching SHAKE adapters, 168 for SHAKE128 and 136 for SHAKE256, because
// the adapters use their own copy of the number.
EVP_MD make_shake(int type, uint32_t block_size, int (*init)(EVP_MD_CTX*),
                  int (*update)(EVP_MD_CTX*, const void*, std::size_t),
                  int (*final_xof)(EVP_MD_CTX*, uint8_t*, std::size_t),
                  int (*squeeze)(EVP_MD_CTX*, uint8_t*, std::size_t)) {
    // The output size is 0 because the caller chooses the length, and there is no fixed-length
    // final function.
    EVP_MD md = make(type, 0, block_size, sizeof(KECCAK1600_CTX), init, update, nullptr);
    // This bit steers the generic code: EVP_DigestFinal_ex refuses the record instead of calling
    // the null final, EVP_DigestFinalXOF accepts it, and EVP_Digest takes the wanted length from
    // *out_size.
    md.flags = EVP_MD_FLAG_XOF_BIT;
    md.final_xof = final_xof;
    md.squeeze_xof = squeeze;
    return md;
}
}  // namespace

// These records go through the same once-guarded getters as the fixed-length ones, so their
// addresses are stable too.
QELVO_LC_DEFINE_MD(EVP_shake128, make_shake(979, 168, shake128_init, shake128_update,
                                            shake128_final, shake128_squeeze))
QELVO_LC_DEFINE_MD(EVP_shake256, make_shake(980, 136, shake256_init, shake256_update,
                                            shake256_final, shake256_squeeze))
#undef QELVO_LC_DEFINE_MD

namespace {
// One row of the name table, with up to two spellings for a digest.
struct NamedDigest {
    // Holds the getter and not the record's address, because the record is empty until its getter
    // has run. A function address is also a constant, which lets the table be constexpr.
    const EVP_MD* (*getter)();
    const char* short_name;
    // Either name may be null when a digest has just one spelling, as in the ecdsa-with-SHA1 row;
    // the lookup skips null names.
    const char* long_name;
};
// Searched from the top, and the first match wins. Several rows may share a getter, so an alias
// yields the very same record as the digest's own name.
constexpr NamedDigest kDigestNames[] = {
    {EVP_md4, "MD4", "md4"},
    {EVP_md5, "MD5", "md5"},
    {EVP_ripemd160, "RIPEMD160", "ripemd160"},
    {EVP_sha1, "SHA1", "sha1"},
    {EVP_sha224, "SHA224", "sha224"},
    {EVP_sha256, "SHA256", "sha256"},
    {EVP_sha384, "SHA384", "sha384"},
    {EVP_sha512, "SHA512", "sha512"},
    {EVP_sha512_224, "SHA512-224", "sha512-224"},
    {EVP_sha512_256, "SHA512-256", "sha512-256"},
    {EVP_sha3_224, "SHA3-224", "sha3-224"},
    {EVP_sha3_256, "SHA3-256", "sha3-256"},
    {EVP_sha3_384, "SHA3-384", "sha3-384"},
    {EVP_sha3_512, "SHA3-512", "sha3-512"},
    {EVP_shake128, "SHAKE128", "shake128"},
    {EVP_shake256, "SHAKE256", "shake256"},
    {EVP_md5_sha1, "MD5-SHA1", "md5-sha1"},
    // Signature algorithm names resolve to their digest.
    {EVP_sha1, "DSA-SHA", "dsaWithSHA"},
    {EVP_sha1, "DSA-SHA1", "dsaWithSHA1"},
    {EVP_sha1, "ecdsa-with-SHA1", nullptr},
    {EVP_md5, "RSA-MD5", "md5WithRSAEncryption"},
    {EVP_sha1, "RSA-SHA1", "sha1WithRSAEncryption"},
    {EVP_sha224, "RSA-SHA224", "sha224WithRSAEncryption"},
    {EVP_sha256, "RSA-SHA256", "sha256WithRSAEncryption"},
    {EVP_sha384, "RSA-SHA384", "sha384WithRSAEncryption"},
    {EVP_sha512, "RSA-SHA512", "sha512WithRSAEncryption"},
};
}  // namespace

// Finds a digest by exact, case-sensitive name, or returns null when no row matches. "SHA256",
// "sha256" and "RSA-SHA256" all give the record that EVP_sha256 returns, while "Sha256" gives
// null. name must not be null, since strcmp reads it.
const EVP_MD* EVP_get_digestbyname(const char* name) {
    for (const auto& row : kDigestNames) {
        // The null tests have to come first, because strcmp may not be given a null pointer.
        if ((row.short_name != nullptr && std::strcmp(row.short_name, name) == 0) ||
            (row.long_name != nullptr && std::strcmp(row.long_name, name) == 0))
            return row.getter();
    }
    return nullptr;
}

}  // namespace qelvo_lc

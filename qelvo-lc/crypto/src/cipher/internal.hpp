// Shared helpers of the cipher sources: capability bits, error entries, byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qelvo_lc/cpu.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {
namespace cipher_internal {

// Neither index is range checked: word runs from 0 to 3 and bit from 0 to 31. For example,
// capbit(1, 28) shifts the ECX word of CPUID leaf 1 right by 28 and so tests AVX.
inline bool capbit(int word, int bit) {
    return (OPENSSL_ia32cap_P[word] >> bit) & 1;
}

inline constexpr int ERR_LIB_CIPHER = 30;
inline constexpr int CIPHER_R_AES_KEY_SETUP_FAILED = 100;
inline constexpr int CIPHER_R_BAD_DECRYPT = 101;
inline constexpr int CIPHER_R_BAD_KEY_LENGTH = 102;
inline constexpr int CIPHER_R_BUFFER_TOO_SMALL = 103;
inline constexpr int CIPHER_R_CTRL_NOT_IMPLEMENTED = 104;
inline constexpr int CIPHER_R_INVALID_NONCE_SIZE = 111;
inline constexpr int CIPHER_R_INVALID_OPERATION = 112;
inline constexpr int CIPHER_R_OUTPUT_ALIASES_INPUT = 115;
inline constexpr int CIPHER_R_TAG_TOO_LARGE = 116;
inline constexpr int CIPHER_R_TOO_LARGE = 117;
inline constexpr int CIPHER_R_UNSUPPORTED_KEY_SIZE = 120;
inline constexpr int CIPHER_R_UNSUPPORTED_NONCE_SIZE = 121;
inline constexpr int CIPHER_R_NO_DIRECTION_SET = 124;
inline constexpr int CIPHER_R_INVALID_NONCE = 125;
inline constexpr int CIPHER_R_XTS_DUPLICATED_KEYS = 138;
inline constexpr int CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX = 141;
inline constexpr int ERR_R_MALLOC_FAILURE = 65;

// Stops the process on a broken precondition, naming the check and its module.
[[noreturn]] void assert_fail(const char* what, const char* source);

// Returns zero when the len bytes are equal. The time taken depends on len and not on where the
// first difference sits, and a nonzero result gives no ordering as memcmp would.
inline int ct_memcmp(const void* a, const void* b, size_t len) {
    return CRYPTO_memcmp(a, b, len);
}
inline void cleanse(void* p, size_t len) {
    OPENSSL_cleanse(p, len);
}
inline void lib_free(void* p) {
    OPENSSL_free(p);
}

// The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24 would
// not fit. Bytes 01 02 03 04 give 0x01020304.
inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void store_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint64_t load_be64(const uint8_t* p) {
    return (uint64_t(load_be32(p)) << 32) | load_be32(p + 4);
}
inline void store_be64(uint8_t* p, uint64_t v) {
    store_be32(p, uint32_t(v >> 32));
    store_be32(p + 4, uint32_t(v));
}
// Copies in host order, which is little-endian on x86; memcpy keeps unaligned addresses legal.
inline uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store_le32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store_le64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

// True when [a, a + a_len) and [b, b + b_len) overlap.
inline bool buffers_alias(const void* a, size_t a_len, const void* b, size_t b_len) {
    auto ua = reinterpret_cast<uintptr_t>(a);
    auto ub = reinterpret_cast<uintptr_t>(b);
    // The ends are exclusive, so adjacent buffers do not alias: with a = 100, a_len = 16 and b =
    // 116, the test 116 > 116 fails.
    return ua + a_len > ub && ub + b_len > ua;
}

}  // namespace cipher_internal
}  // namespace qelvo_lc

#define QELVO_CIPHER_ERROR(reason, source) \
    ::qelvo_lc::ERR_put_error(::qelvo_lc::err_lib::cipher, 0, (reason), (source), __LINE__)
// Stays active in release builds, unlike assert, and evaluates cond once. As an expression it
// needs a semicolon from the user.
#define QELVO_CIPHER_CHECK(cond, source) \
    ((cond) ? (void)0 : ::qelvo_lc::cipher_internal::assert_fail(#cond, (source)))

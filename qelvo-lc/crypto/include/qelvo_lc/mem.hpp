// Allocation with wipe-on-free, constant-time comparison, small text helpers, reference counts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace qelvo_lc {

// Blocks carry a hidden length header and are wiped by OPENSSL_free; never pass them to free().
void* OPENSSL_malloc(std::size_t len);
void* OPENSSL_zalloc(std::size_t len);
void* OPENSSL_calloc(std::size_t count, std::size_t size);
void* OPENSSL_realloc(void* block, std::size_t len);
void OPENSSL_free(void* block);
void* OPENSSL_memdup(const void* data, std::size_t len);

// Overwrites with zeros; the compiler cannot drop the write.
void OPENSSL_cleanse(void* block, std::size_t len);

// 0 when equal, else non-zero; time depends on len only.
int CRYPTO_memcmp(const void* a, const void* b, std::size_t len);

std::size_t OPENSSL_strnlen(const char* s, std::size_t max);
int OPENSSL_isdigit(int c);
int OPENSSL_isxdigit(int c);
int OPENSSL_fromxdigit(uint8_t* out, int c);
uint8_t* OPENSSL_hexstr2buf(const char* text, std::size_t* out_len);
int OPENSSL_vasprintf_internal(char** out, const char* format, va_list args,
                               int use_system_allocator);

void* align_pointer(void* address, std::size_t alignment);

using CRYPTO_refcount_t = uint32_t;
inline constexpr CRYPTO_refcount_t CRYPTO_REFCOUNT_MAX = 0xFFFFFFFF;
void CRYPTO_refcount_inc(CRYPTO_refcount_t* count);
int CRYPTO_refcount_dec_and_test_zero(CRYPTO_refcount_t* count);

}  // namespace qelvo_lc

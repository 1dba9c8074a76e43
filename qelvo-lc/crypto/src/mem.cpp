/*
 * Allocates memory with an 8-byte length header in front of the returned pointer, so that freeing
 * can wipe the whole block and resizing knows how much to copy. When a host defines the allocator
 * hooks, blocks come from them without this header, so a pointer must be released by the same path
 * that produced it. The remaining helpers cover comparison without an early exit, hex text,
 * formatted strings, pointer alignment and reference counts that stick at their maximum.
 */
#include "qelvo_lc/mem.hpp"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qelvo_lc/err.hpp"

// Optional allocator hooks a host process may define; absent unless something defines them.
extern "C" {
// An undefined weak function has a null address, which is what the nullptr tests below rely on.
__attribute__((weak)) void* OPENSSL_memory_alloc(std::size_t size);
__attribute__((weak)) void OPENSSL_memory_free(void* ptr);
__attribute__((weak)) std::size_t OPENSSL_memory_get_size(void* ptr);
__attribute__((weak)) void* OPENSSL_memory_realloc(void* ptr, std::size_t size);
__attribute__((weak)) void sdallocx(void* ptr, std::size_t size, int flags);
}

namespace qelvo_lc {

namespace {

constexpr const char* kFile = "crypto/mem";
// Must equal the size of the uint64_t that is copied into and out of the header.
constexpr std::size_t kHeader = 8;

// A partial set of hooks would mix two block layouts, for example a hook block without a header
// reaching the free that reads one, so the process stops at the first allocation.
void check_hooks() {
    if (OPENSSL_memory_alloc != nullptr &&
        (OPENSSL_memory_free == nullptr || OPENSSL_memory_get_size == nullptr)) {
        std::fputs("incomplete external allocator\n", stderr);
        std::abort();
    }
    if (OPENSSL_memory_realloc != nullptr &&
        (OPENSSL_memory_alloc == nullptr || OPENSSL_memory_free == nullptr ||
         OPENSSL_memory_get_size == nullptr)) {
        std::fputs("incomplete external allocator\n", stderr);
        std::abort();
    }
}

}  // namespace

void* OPENSSL_malloc(std::size_t len) {
    check_hooks();
    if (OPENSSL_memory_alloc != nullptr) {
        void* p = OPENSSL_memory_alloc(len);
        if (p == nullptr && len != 0)
            QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::malloc_failure, kFile);
        return p;
    }
    // Keeps len + kHeader from wrapping round to a tiny allocation that the caller would overrun.
    if (len > SIZE_MAX - kHeader) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::malloc_failure, kFile);
        return nullptr;
    }
    auto* start = static_cast<uint8_t*>(std::malloc(len + kHeader));
    if (start == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::malloc_failure, kFile);
        return nullptr;
    }
    const uint64_t header = len;
    std::memcpy(start, &header, kHeader);
    // Even for len 0 this is a non-null pointer, just past a header that holds 0.
    return start + kHeader;
}

void* OPENSSL_zalloc(std::size_t len) {
    void* p = OPENSSL_malloc(len);
    if (p != nullptr) std::memset(p, 0, len);
    return p;
}

void* OPENSSL_calloc(std::size_t count, std::size_t size) {
    std::size_t total;
    // A wrapped product would yield a block smaller than count * size, so overflow is reported
    // instead of allocated.
    if (__builtin_mul_overflow(count, size, &total)) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::overflow, kFile);
        return nullptr;
    }
    return OPENSSL_zalloc(total);
}

// Without a realloc hook the block is moved: a new one is allocated, the common prefix copied and
// the old one freed. If the allocation fails, the old block stays valid and still belongs to the
// caller.
void* OPENSSL_realloc(void* block, std::size_t len) {
    if (block == nullptr) return OPENSSL_malloc(len);
    if (OPENSSL_memory_realloc != nullptr) return OPENSSL_memory_realloc(block, len);
    std::size_t old_len;
    if (OPENSSL_memory_get_size != nullptr) {
        old_len = OPENSSL_memory_get_size(block);
    } else {
        uint64_t header;
        std::memcpy(&header, static_cast<uint8_t*>(block) - kHeader, kHeader);
        old_len = header;
    }
    void* fresh = OPENSSL_malloc(len);
    if (fresh == nullptr) return nullptr;
    // Copies the smaller of the two lengths: growing from 16 to 40 bytes copies 16 and leaves the
    // last 24 unset, while shrinking from 40 to 16 copies 16.
    std::memcpy(fresh, block, old_len < len ? old_len : len);
    OPENSSL_free(block);
    return fresh;
}

void OPENSSL_free(void* block) {
    if (block == nullptr) return;
    if (OPENSSL_memory_free != nullptr) {
        OPENSSL_memory_free(block);
        return;
    }
    uint8_t* start = static_cast<uint8_t*>(block) - kHeader;
    uint64_t len;
    std::memcpy(&len, start, kHeader);
    // The header has to be read before this point, because the wipe covers it together with the
    // data.
    OPENSSL_cleanse(start, len + kHeader);
    // The sized free needs the size that was given to malloc, hence len + kHeader and the start
    // pointer, not the caller's pointer.
    if (sdallocx != nullptr)
        sdallocx(start, len + kHeader, 0);
    else
        std::free(start);
}

void* OPENSSL_memdup(const void* data, std::size_t len) {
    // A null result therefore means either an empty input or a failed allocation; callers that
    // care must check len themselves.
    if (len == 0) return nullptr;
    void* p = OPENSSL_malloc(len);
    if (p != nullptr) std::memcpy(p, data, len);
    return p;
}

void OPENSSL_cleanse(void* block, std::size_t len) {
    if (len == 0) return;
    std::memset(block, 0, len);
    // The barrier makes the zeroed memory observable, so the store is not dead.
    __asm__ __volatile__("" : : "r"(block) : "memory");
}

// Collects the differences of all bytes with no early exit, so the running time depends on len and
// not on where the inputs differ. The result is zero for equal inputs and nonzero otherwise; its
// sign and size give no ordering.
int CRYPTO_memcmp(const void* a, const void* b, std::size_t len) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    uint64_t acc = 0;
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t u, v;
        std::memcpy(&u, x + i, 8);
        std::memcpy(&v, y + i, 8);
        acc |= u ^ v;
    }
    for (; i < len; ++i) acc |= static_cast<uint64_t>(x[i] ^ y[i]);
    // Folds every bit into the low byte, so that the cut to 8 bits loses no difference. If only
    // bit 40 is set, the first shift copies it to bit 8 and the last one to bit 0, giving 1.
    acc |= acc >> 32;
    acc |= acc >> 16;
    acc |= acc >> 8;
    return static_cast<int>(acc & 0xFF);
}

std::size_t OPENSSL_strnlen(const char* s, std::size_t max) {
    for (std::size_t i = 0; i < max; ++i)
        if (s[i] == 0) return i;
    return max;
}

int OPENSSL_isdigit(int c) {
    return c >= '0' && c <= '9';
}
int OPENSSL_isxdigit(int c) {
    return OPENSSL_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Returns 1 and stores 0 to 15 for a hex digit of either case; otherwise returns 0 and leaves *out
// untouched.
int OPENSSL_fromxdigit(uint8_t* out, int c) {
    if (OPENSSL_isdigit(c)) {
        *out = static_cast<uint8_t>(c - '0');
        return 1;
    }
    if (c >= 'a' && c <= 'f') {
        *out = static_cast<uint8_t>(c - 'a' + 10);
        return 1;
    }
    if (c >= 'A' && c <= 'F') {
        *out = static_cast<uint8_t>(c - 'A' + 10);
        return 1;
    }
    return 0;
}

uint8_t* OPENSSL_hexstr2buf(const char* text, std::size_t* out_len) {
    if (text == nullptr || out_len == nullptr) return nullptr;
    // A longer string is cut to 32767, which is odd and so fails the next test. The longest
    // accepted text is thus 32766 digits, or 16383 bytes.
    const std::size_t n = OPENSSL_strnlen(text, 32767);
    if (n % 2 != 0) return nullptr;
    auto* buf = static_cast<uint8_t*>(OPENSSL_zalloc(n / 2));
    if (buf == nullptr) return nullptr;
    for (std::size_t i = 0; i < n; i += 2) {
        uint8_t hi, lo;
        if (!OPENSSL_fromxdigit(&hi, text[i]) || !OPENSSL_fromxdigit(&lo, text[i + 1])) {
            OPENSSL_free(buf);
            return nullptr;
        }
        // The first digit is the high half: "a7" gives hi 10 and lo 7, stored as 0xA7.
        buf[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    *out_len = n / 2;
    return buf;
}

// Formats into 64 bytes first and, if that is too short, once more into a block of the exact size.
// On success the caller owns *out and must release it with the allocator that the flag selected.
int OPENSSL_vasprintf_internal(char** out, const char* format, va_list args,
                               int use_system_allocator) {
    auto alloc = [&](std::size_t n) -> char* {
        return static_cast<char*>(use_system_allocator ? std::malloc(n) : OPENSSL_malloc(n));
    };
    auto release = [&](char* p) {
        if (use_system_allocator)
            std::free(p);
        else
            OPENSSL_free(p);
    };
    std::size_t size = 64;
    char* buf = alloc(size);
    int len = -1;
    if (buf != nullptr) {
        va_list copy;
        // Formatting uses up a va_list, so each pass works on its own copy and args stays fresh
        // for the second.
        va_copy(copy, args);
        len = std::vsnprintf(buf, size, format, copy);
        va_end(copy);
        // len leaves out the terminator: 63 characters fit in 64 bytes, while 64 characters need a
        // second block of 65.
        if (len >= 0 && static_cast<std::size_t>(len) >= size) {
            release(buf);
            size = static_cast<std::size_t>(len) + 1;
            buf = alloc(size);
            if (buf != nullptr) {
                va_copy(copy, args);
                const int again = std::vsnprintf(buf, size, format, copy);
                va_end(copy);
                if (again < 0 || static_cast<std::size_t>(again) >= size) len = -1;
            }
        }
    }
    if (buf == nullptr || len < 0) {
        if (buf != nullptr) release(buf);
        *out = nullptr;
        errno = ENOMEM;
        return -1;
    }
    *out = buf;
    return len;
}

void* align_pointer(void* address, std::size_t alignment) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    // Adds the distance to the next multiple, which is 0 if already aligned. Address 0x1003 with
    // alignment 16 gives 13 and so 0x1010. The mask works only for a power of two, and the buffer
    // needs up to alignment - 1 spare bytes.
    auto* p = static_cast<uint8_t*>(address) + ((0 - a) & (alignment - 1));
    assert(((uintptr_t)p & (alignment - 1)) == 0);
    return p;
}

void CRYPTO_refcount_inc(CRYPTO_refcount_t* count) {
    uint32_t cur = __atomic_load_n(count, __ATOMIC_RELAXED);
    // A count that reaches the maximum stays there instead of wrapping to 0. A failed exchange
    // reloads cur, so the limit is tested again on each try.
    while (cur != CRYPTO_REFCOUNT_MAX) {
        if (__atomic_compare_exchange_n(count, &cur, cur + 1, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return;
    }
}

int CRYPTO_refcount_dec_and_test_zero(CRYPTO_refcount_t* count) {
    uint32_t cur = __atomic_load_n(count, __ATOMIC_RELAXED);
    for (;;) {
        if (cur == 0) std::abort();  // use after free in the caller
        // A saturated count no longer tells how many owners exist, so the object is kept for good
        // rather than freed too early.
        if (cur == CRYPTO_REFCOUNT_MAX) return 0;
        // Release ordering publishes this owner's writes, and acquire lets the last owner see them
        // before it destroys the object.
        if (__atomic_compare_exchange_n(count, &cur, cur - 1, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            return cur == 1;
    }
}

}  // namespace qelvo_lc

/*
 * Exercises the allocation wrappers and the small helpers around them: comparison, hex decoding,
 * reference counts, formatting and pointer alignment. The deallocation hook defined here inspects
 * a block before handing it to the C library and stores its findings in two globals. Those globals
 * describe only the latest release through the hook, so a test must read them right after its own
 * free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/thread.hpp"

// Header blocks go back to the C library through this hook when the process defines it; the
// test defines it to see what OPENSSL_free leaves in a block just before it is released.
namespace {
bool g_released_all_zero = false;
std::size_t g_released_size = 0;
}  // namespace
// C linkage and global scope let the library find this function by name. The library hands over
// the release entirely, so the block must be freed here, after it has been read. One non-zero byte
// turns the flag false for good, as it is combined with &=.
extern "C" void sdallocx(void* ptr, std::size_t size, int) {
    const auto* p = static_cast<const unsigned char*>(ptr);
    g_released_all_zero = true;
    for (std::size_t i = 0; i < size; ++i) g_released_all_zero &= p[i] == 0;
    g_released_size = size;
    std::free(ptr);
}

namespace qelvo_lc {
namespace {

TEST(Memory, FreeWipesHeaderAndContents) {
    auto* p = static_cast<uint8_t*>(OPENSSL_malloc(40));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xA5, 40);
    OPENSSL_free(p);
    // The 40 requested bytes plus an 8-byte header. The header holds a non-zero size while the
    // block is live, so an all-zero block means it was wiped too.
    EXPECT_EQ(g_released_size, 48u);
    EXPECT_TRUE(g_released_all_zero);
}

TEST(Memory, ZeroLengthAndDup) {
    void* a = OPENSSL_malloc(0);
    void* b = OPENSSL_malloc(0);
    // A zero-length request still yields a real block with an address of its own, so null can be
    // read as failure. Duplicating zero bytes, by contrast, gives null.
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    OPENSSL_free(a);
    OPENSSL_free(b);
    OPENSSL_free(nullptr);
    EXPECT_EQ(OPENSSL_memdup("x", 0), nullptr);
    auto* d = static_cast<char*>(OPENSSL_memdup("abc", 3));
    EXPECT_EQ(std::memcmp(d, "abc", 3), 0);
    OPENSSL_free(d);
}

TEST(Memory, OverflowsAreRefused) {
    ERR_clear_error();
    // 2^33 * 2^31 is 2^64, which wraps to 0 in 64 bits. Unchecked, the call would return a tiny
    // block for a huge request.
    EXPECT_EQ(OPENSSL_calloc(uint64_t{1} << 33, uint64_t{1} << 31), nullptr);
    EXPECT_EQ(ERR_peek_last_error(), err_pack(err_lib::crypto, err_reason::overflow));
    ERR_clear_error();
    // Adding the 8-byte header to SIZE_MAX - 7 also wraps to 0, so the sum must be checked before
    // allocating.
    EXPECT_EQ(OPENSSL_malloc(SIZE_MAX - 7), nullptr);
    EXPECT_EQ(ERR_peek_last_error(), err_pack(err_lib::crypto, err_reason::malloc_failure));
    ERR_clear_error();
}

TEST(Memory, Realloc) {
    auto* p = static_cast<uint8_t*>(OPENSSL_realloc(nullptr, 8));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(i);
    // After shrinking to 3 bytes only those three are defined, so growing to 100 is checked on
    // them alone.
    p = static_cast<uint8_t*>(OPENSSL_realloc(p, 3));
    EXPECT_EQ(std::vector<uint8_t>(p, p + 3), (std::vector<uint8_t>{0, 1, 2}));
    p = static_cast<uint8_t*>(OPENSSL_realloc(p, 100));
    EXPECT_EQ(std::vector<uint8_t>(p, p + 3), (std::vector<uint8_t>{0, 1, 2}));
    OPENSSL_free(p);
}

TEST(Memory, ConstantTimeCompareSeesEveryBit) {
    uint8_t a[33], b[33];
    for (int i = 0; i < 33; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(CRYPTO_memcmp(a, b, 33), 0);
    EXPECT_EQ(CRYPTO_memcmp(a, b, 0), 0);
    // Walks all 264 bit positions, flipping one bit and restoring it at the end, so exactly one
    // bit differs at each comparison.
    for (int i = 0; i < 33 * 8; ++i) {
        b[i / 8] ^= static_cast<uint8_t>(1 << (i % 8));
        const int r = CRYPTO_memcmp(a, b, 33);
        EXPECT_NE(r, 0) << i;
        EXPECT_LE(r, 255);
        b[i / 8] ^= static_cast<uint8_t>(1 << (i % 8));
    }
}

TEST(Memory, HexToBuffer) {
    std::size_t len = 99;
    uint8_t* p = OPENSSL_hexstr2buf("0a1B", &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(p[0], 0x0A);
    EXPECT_EQ(p[1], 0x1B);
    OPENSSL_free(p);
    // An odd number of digits and a non-hex character both give null.
    EXPECT_EQ(OPENSSL_hexstr2buf("0a1", &len), nullptr);
    EXPECT_EQ(OPENSSL_hexstr2buf("0g", &len), nullptr);
    p = OPENSSL_hexstr2buf("", &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 0u);
    OPENSSL_free(p);
}

TEST(Memory, ReferenceCounts) {
    // A count at the maximum is pinned: neither increment nor decrement moves it, so such an
    // object is not released. Ordinary counts go 1, 2, 1, 0, and only the step to 0 reports true.
    CRYPTO_refcount_t c = CRYPTO_REFCOUNT_MAX;
    CRYPTO_refcount_inc(&c);
    EXPECT_EQ(c, CRYPTO_REFCOUNT_MAX);
    EXPECT_EQ(CRYPTO_refcount_dec_and_test_zero(&c), 0);
    EXPECT_EQ(c, CRYPTO_REFCOUNT_MAX);
    c = 1;
    CRYPTO_refcount_inc(&c);
    EXPECT_EQ(CRYPTO_refcount_dec_and_test_zero(&c), 0);
    EXPECT_EQ(CRYPTO_refcount_dec_and_test_zero(&c), 1);
    // The count is already 0, so another decrement must abort the process instead of wrapping
    // round.
    EXPECT_DEATH(CRYPTO_refcount_dec_and_test_zero(&c), "");
}

// Turns variable arguments into the va_list the tested function takes. The flag picks the
// allocator, and the caller must match it: std::free for 1, OPENSSL_free for 0.
int format(char** out, int system, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = OPENSSL_vasprintf_internal(out, fmt, args, system);
    va_end(args);
    return r;
}

TEST(Memory, FormatGrowsPastFirstBuffer) {
    // With the terminator, 63 characters fill 64 bytes and 64 characters need 65.
    for (int n : {0, 63, 64, 500}) {
        char* out = nullptr;
        const std::string want(static_cast<std::size_t>(n), 'q');
        ASSERT_EQ(format(&out, 1, "%s", want.c_str()), n);
        EXPECT_EQ(std::string(out), want);
        std::free(out);
        ASSERT_EQ(format(&out, 0, "%s", want.c_str()), n);
        EXPECT_EQ(std::string(out), want);
        OPENSSL_free(out);
    }
}

TEST(Memory, AlignPointer) {
    alignas(64) uint8_t buf[128];
    EXPECT_EQ(align_pointer(buf + 1, 64), buf + 64);
    EXPECT_EQ(align_pointer(buf, 64), buf);
}

}  // namespace
}  // namespace qelvo_lc

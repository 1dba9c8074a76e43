// Private numbers handed to OpenSSL are wiped before their memory goes back: every block OpenSSL
// frees is searched for the private value. A program of its own, because OpenSSL takes the
// allocation hooks only before its first allocation.
#include <openssl_sys_binding/private_key_info_encoding/ec.hpp>
#include <openssl_sys_binding/private_key_info_encoding/rsa.hpp>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The value searched for, as OpenSSL's numbers keep it on this little-endian machine: the
// big-endian bytes reversed.
std::mutex watch_mutex;
std::vector<unsigned char> watched;
std::atomic<int> unwiped_frees{0};

void* watched_malloc(std::size_t size, const char*, int) {
    return std::malloc(size);
}
void* watched_realloc(void* block, std::size_t size, const char*, int) {
    return std::realloc(block, size);
}
void watched_free(void* block, const char*, int) {
    if (block != nullptr) {
        std::lock_guard lock(watch_mutex);
        if (!watched.empty()) {
            const auto* bytes = static_cast<const unsigned char*>(block);
            const std::size_t size = ::malloc_usable_size(block);
            if (std::search(bytes, bytes + size, watched.begin(), watched.end()) != bytes + size)
                ++unwiped_frees;
        }
    }
    std::free(block);
}

const bool hooks_installed =
    CRYPTO_set_mem_functions(watched_malloc, watched_realloc, watched_free) == 1;

void watch(std::vector<unsigned char> big_endian) {
    std::reverse(big_endian.begin(), big_endian.end());
    std::lock_guard lock(watch_mutex);
    watched = std::move(big_endian);
    unwiped_frees = 0;
}

void stop_watching() {
    std::lock_guard lock(watch_mutex);
    watched.clear();
}

TEST(SecretWiping, EcPrivateScalarIsWipedOnEveryPath) {
    using openssl_sys_binding::ec_key_curve_id::CurveId;
    using openssl_sys_binding::private_key_info_encoding::ec::EcPrivateKey;
    ASSERT_TRUE(hooks_installed);
    // A valid P-256 scalar (the key succeeds), and one above the order (the check refuses it
    // after the scalar was converted).
    std::vector<unsigned char> scalar(32);
    for (std::size_t i = 0; i < scalar.size(); ++i)
        scalar[i] = static_cast<unsigned char>(0x11 + i);
    const std::vector<unsigned char> too_large(32, 0xFF);
    for (const auto& value : {scalar, too_large}) {
        watch(value);
        {
            auto key = EcPrivateKey::new_key(CurveId::Prime256v1, value);
            if (value == scalar) {
                ASSERT_TRUE(key.has_value());
            }
        }
        stop_watching();
        EXPECT_EQ(unwiped_frees.load(), 0);
    }
}

TEST(SecretWiping, RsaPrivateComponentIsWipedWhenItsNumberIsDropped) {
    using openssl_sys_binding::private_key_info_encoding::rsa::
        from_big_endian_unsigned_big_integer_to_big_num;
    ASSERT_TRUE(hooks_installed);
    std::vector<unsigned char> exponent(64);
    for (std::size_t i = 0; i < exponent.size(); ++i)
        exponent[i] = static_cast<unsigned char>(0xA0 ^ i);
    watch(exponent);
    {
        auto number = from_big_endian_unsigned_big_integer_to_big_num(
            kestrion_core::BigEndianUnsignedBigInteger(
                std::vector<std::uint8_t>(exponent.begin(), exponent.end())));
        ASSERT_TRUE(number.has_value());
    }
    stop_watching();
    EXPECT_EQ(unwiped_frees.load(), 0);
}

}  // namespace

// Helpers of the cipher tests: forcing implementation choices and test data.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qelvo_lc/cpu.hpp"

namespace qelvo_lc::cipher_test {

using Bytes = std::vector<uint8_t>;

// One selection of implementations, reached by clearing capability bits this processor has.
struct CapConfig {
    const char* name;
    uint32_t clear[4];
};

// Bits: word 1: 1 PCLMULQDQ, 9 SSSE3, 19 SSE4.1, 22 MOVBE, 25 AES-NI, 28 AVX; word 2: 5 AVX2;
// word 3: 9 VAES, 10 VPCLMULQDQ.
inline const std::vector<CapConfig>& cap_configs() {
    static const std::vector<CapConfig> configs = {
        {"native", {0, 0, 0, 0}},
        {"aesni_clmul", {0, (1u << 22) | (1u << 28), 0, 0}},
        {"ssse3", {0, (1u << 25) | (1u << 1), 0, 0}},
        {"portable", {0, (1u << 25) | (1u << 1) | (1u << 9) | (1u << 19), 1u << 5, 0}},
        {"aesni_avx", {0, 0, 0, (1u << 9) | (1u << 10)}},
    };
    return configs;
}

// Restores the capability words when it goes out of scope.
class CapScope {
  public:
    explicit CapScope(const CapConfig& config) {
        std::memcpy(saved_, OPENSSL_ia32cap_P, sizeof(saved_));
        for (int i = 0; i < 4; i++) OPENSSL_ia32cap_P[i] &= ~config.clear[i];
    }
    CapScope(int word, uint32_t clear_bits) {
        std::memcpy(saved_, OPENSSL_ia32cap_P, sizeof(saved_));
        OPENSSL_ia32cap_P[word] &= ~clear_bits;
    }
    ~CapScope() { std::memcpy(OPENSSL_ia32cap_P, saved_, sizeof(saved_)); }
    CapScope(const CapScope&) = delete;
    CapScope& operator=(const CapScope&) = delete;

  private:
    uint32_t saved_[4];
};

// Whether this processor (as the capability words report it) can run a routine that needs the
// given bits of word 1 and word 2; routines called directly are skipped when it cannot.
inline bool runs_here(uint32_t word1, uint32_t word2 = 0) {
    return (OPENSSL_ia32cap_P[1] & word1) == word1 && (OPENSSL_ia32cap_P[2] & word2) == word2;
}
inline constexpr uint32_t kAesNi = 1u << 25, kSsse3 = 1u << 9, kPclmul = 1u << 1, kAvx = 1u << 28,
                          kAvx2 = 1u << 5;

inline Bytes random_bytes(std::mt19937_64& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

inline Bytes hex(const std::string& s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// A buffer of n bytes whose last byte is the last byte of a page followed by an unmapped page,
// so any read or write past the end faults.
class GuardedBuffer {
  public:
    explicit GuardedBuffer(size_t n) : n_(n) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        pages_ = (n + page - 1) / page + 1;
        len_ = pages_ * page;
        base_ = static_cast<uint8_t*>(
            mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + len_ - page, page, PROT_NONE);
        data_ = base_ + len_ - page - n;
    }
    ~GuardedBuffer() { munmap(base_, len_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    uint8_t* data() { return data_; }
    size_t size() const { return n_; }

  private:
    size_t n_, pages_, len_;
    uint8_t* base_;
    uint8_t* data_;
};

}  // namespace qelvo_lc::cipher_test

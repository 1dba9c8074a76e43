// Small helpers shared by the library's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qelvo_lc/cpu.hpp"

namespace qelvo_lc::testing {

using Bytes = std::vector<uint8_t>;

// Each pair of digits is parsed in base 16 into one byte, so "0aff" gives 0x0a, 0xff. The empty
// string gives an empty vector.
inline Bytes from_hex(const std::string& s) {
    Bytes out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
    return out;
}

inline std::string to_hex(const uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string to_hex(const Bytes& b) {
    return to_hex(b.data(), b.size());
}

inline Bytes bytes(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

// Clears capability bits for the life of the object, forcing the fallback paths.
class ScopedCapsCleared {
  public:
    // All four words are saved, not just the one being changed, so the destructor can restore the
    // whole array. `word` must be 0 to 3. Nested objects have to end in reverse order of creation,
    // as scopes ensure, because each one restores the state it found.
    ScopedCapsCleared(int word, uint32_t bits) {
        std::memcpy(saved_, OPENSSL_ia32cap_P, sizeof saved_);
        OPENSSL_ia32cap_P[word] &= ~bits;
    }
    ~ScopedCapsCleared() { std::memcpy(OPENSSL_ia32cap_P, saved_, sizeof saved_); }
    // A copy would hold the same snapshot and write it back a second time, perhaps over changes
    // made since.
    ScopedCapsCleared(const ScopedCapsCleared&) = delete;
    ScopedCapsCleared& operator=(const ScopedCapsCleared&) = delete;

  private:
    uint32_t saved_[4];
};

}  // namespace qelvo_lc::testing

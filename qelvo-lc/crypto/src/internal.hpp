// Byte-order helpers shared by the library's sources.
#pragma once

#include <cstdint>
#include <cstring>

namespace qelvo_lc {

// memcpy allows p to have any alignment. The swaps in the be helpers assume a little-endian host:
// bytes 01 02 03 04 are loaded as 0x04030201 and swapped to 0x01020304, while the le helpers keep
// the loaded value.
inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store_be32(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline void store_be64(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}
inline void store_le32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline void store_le64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}
// Masking the opposite shift keeps n == 0 defined: (32 - 0) & 31 is 0, so x is ORed with itself
// rather than shifted by its full width. n must lie in 0 to 31.
inline uint32_t rotl32(uint32_t x, int n) {
    return (x << n) | (x >> ((32 - n) & 31));
}
inline uint32_t rotr32(uint32_t x, int n) {
    return (x >> n) | (x << ((32 - n) & 31));
}
inline uint64_t rotl64(uint64_t x, int n) {
    return (x << n) | (x >> ((64 - n) & 63));
}
inline uint64_t rotr64(uint64_t x, int n) {
    return (x >> n) | (x << ((64 - n) & 63));
}

}  // namespace qelvo_lc

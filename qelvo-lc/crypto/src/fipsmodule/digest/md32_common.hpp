// Block buffering and the closing block shared by the 64-byte-block digests.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal.hpp"

namespace qelvo_lc {

using md32_block_fn = void (*)(uint32_t* h, const uint8_t* in, std::size_t num);

// A pending partial block is completed first, then whole blocks are hashed straight from in
// without copying, and only the tail waits in buffer. Between calls *buffered stays below 64.
inline void crypto_md32_update(md32_block_fn block, uint32_t* h, uint8_t* buffer,
                               uint32_t* buffered, uint32_t* bits_lo, uint32_t* bits_hi,
                               const uint8_t* in, std::size_t len) {
    if (len == 0) return;
    // The shift keeps just the low 32 bits of the bit count. A sum below the old value means a
    // carry, and len >> 29 supplies the bits that were shifted out.
    const uint32_t lo = *bits_lo + static_cast<uint32_t>(len << 3);
    if (lo < *bits_lo) ++*bits_hi;
    *bits_hi += static_cast<uint32_t>(static_cast<uint64_t>(len) >> 29);
    *bits_lo = lo;
    std::size_t n = *buffered;
    if (n != 0) {
        if (len < 64 && n + len < 64) {
            std::memcpy(buffer + n, in, len);
            *buffered += static_cast<uint32_t>(len);
            return;
        }
        const std::size_t take = 64 - n;
        std::memcpy(buffer + n, in, take);
        block(h, buffer, 1);
        in += take;
        len -= take;
        *buffered = 0;
        std::memset(buffer, 0, 64);
    }
    n = len / 64;
    if (n > 0) {
        block(h, in, n);
        in += n * 64;
        len -= n * 64;
    }
    if (len != 0) {
        *buffered = static_cast<uint32_t>(len);
        std::memcpy(buffer, in, len);
    }
}

inline void crypto_md32_final(md32_block_fn block, uint32_t* h, uint8_t* buffer, uint32_t* buffered,
                              uint32_t bits_lo, uint32_t bits_hi, bool big_endian) {
    std::size_t n = *buffered;
    assert(n < 64);
    buffer[n] = 0x80;
    ++n;
    // The length takes bytes 56 to 63. With 55 bytes buffered n is now 56 and one block is enough;
    // with 56 it is 57, so this block is zero-filled and hashed, and the length goes into a second
    // one.
    if (n > 56) {
        std::memset(buffer + n, 0, 64 - n);
        n = 0;
        block(h, buffer, 1);
    }
    std::memset(buffer + n, 0, 56 - n);
    if (big_endian) {
        store_be32(buffer + 56, bits_hi);
        store_be32(buffer + 60, bits_lo);
    } else {
        store_le32(buffer + 56, bits_lo);
        store_le32(buffer + 60, bits_hi);
    }
    block(h, buffer, 1);
    *buffered = 0;
    std::memset(buffer, 0, 64);
}

}  // namespace qelvo_lc

// Explicit big- and little-endian field access on byte buffers. Records are never cast over
// bytes: every multi-byte field of the wire formats goes through these helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvo_api_sys::byte_order {

template <typename T>
constexpr void put_be(std::span<std::uint8_t> out, std::size_t offset, T value) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[offset + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >>
                                                    (8 * (sizeof(T) - 1 - i)));
    }
}

template <typename T>
constexpr void put_le(std::span<std::uint8_t> out, std::size_t offset, T value) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[offset + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

template <typename T>
constexpr T get_be(std::span<const std::uint8_t> in, std::size_t offset) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = (value << 8) | in[offset + i];
    }
    return static_cast<T>(value);
}

template <typename T>
constexpr T get_le(std::span<const std::uint8_t> in, std::size_t offset) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<std::uint64_t>(in[offset + i]) << (8 * i);
    }
    return static_cast<T>(value);
}

inline void put_be16(std::span<std::uint8_t> o, std::size_t at, std::uint16_t v) noexcept {
    put_be(o, at, v);
}
inline void put_be32(std::span<std::uint8_t> o, std::size_t at, std::uint32_t v) noexcept {
    put_be(o, at, v);
}
inline void put_be64(std::span<std::uint8_t> o, std::size_t at, std::uint64_t v) noexcept {
    put_be(o, at, v);
}
inline void put_le16(std::span<std::uint8_t> o, std::size_t at, std::uint16_t v) noexcept {
    put_le(o, at, v);
}
inline void put_le32(std::span<std::uint8_t> o, std::size_t at, std::uint32_t v) noexcept {
    put_le(o, at, v);
}
inline void put_le64(std::span<std::uint8_t> o, std::size_t at, std::uint64_t v) noexcept {
    put_le(o, at, v);
}

}  // namespace orvo_api_sys::byte_order

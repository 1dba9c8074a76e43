// Explicit big- and little-endian field access on byte buffers. Records are never cast over
// bytes: every multi-byte field of the wire formats goes through these helpers.
#pragma once

#include <kestrion_utils/conversion.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvo_api_sys::byte_order {

// The byte order itself is encoded and decoded by the shared helpers; these only add the offset.
template <std::unsigned_integral T>
constexpr void put_be(std::span<std::uint8_t> out, std::size_t offset, T value) noexcept {
    kestrion_utils::conversion::store_be<T>(value, out.subspan(offset).template first<sizeof(T)>());
}

template <std::unsigned_integral T>
constexpr void put_le(std::span<std::uint8_t> out, std::size_t offset, T value) noexcept {
    kestrion_utils::conversion::store_le<T>(value, out.subspan(offset).template first<sizeof(T)>());
}

template <std::unsigned_integral T>
constexpr T get_be(std::span<const std::uint8_t> in, std::size_t offset) noexcept {
    return kestrion_utils::conversion::load_be<T>(in.subspan(offset).template first<sizeof(T)>());
}

template <std::unsigned_integral T>
constexpr T get_le(std::span<const std::uint8_t> in, std::size_t offset) noexcept {
    return kestrion_utils::conversion::load_le<T>(in.subspan(offset).template first<sizeof(T)>());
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

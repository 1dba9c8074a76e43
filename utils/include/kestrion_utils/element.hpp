// Viewing a byte span as one fixed-layout record in place (no copy, no byte-order conversion:
// the reader of each record converts its multi-byte fields itself).
#pragma once

#include <kestrion_utils/conversion.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace kestrion_utils::element {

using conversion::ConversionError;
using conversion::ConversionResult;

namespace detail {
// Emits the trace event and checks emptiness, length and alignment, in this order.
ConversionResult<void> check_element_slice(std::span<const std::uint8_t> bytes, std::size_t size,
                                           std::size_t alignment);
}  // namespace detail

// The bytes viewed as one T; valid as long as the bytes are.
template <typename T>
requires std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T> ConversionResult<const T*>
get_element_from_byte_slice(std::span<const std::uint8_t> bytes) {
    if (auto checked = detail::check_element_slice(bytes, sizeof(T), alignof(T)); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return reinterpret_cast<const T*>(bytes.data());
}

}  // namespace kestrion_utils::element

// Reading HSM records out of bytes: the one error type of every byte reader, and a read cursor
// whose multi-byte numbers are big-endian unless a function says otherwise.
#pragma once

#include <kestrion_core/kestrion_inner_error.hpp>

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestrion_utils::conversion {

class ConversionError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        EmptySlice,
        InvalidLengthOfSlice,
        BadAlignment,
        SizeOfTypeTooLarge,
        UndersizedSlice,
        InvalidUTF8,
        InvalidEnumValue,
        IntConversionError,
        InvalidBool,
        UnexpectedValue,
    };

    static ConversionError empty_slice() { return ConversionError(Kind::EmptySlice); }
    static ConversionError invalid_length_of_slice(std::size_t expected, std::size_t actual);
    static ConversionError bad_alignment(std::size_t alignment);
    static ConversionError size_of_type_too_large(std::size_t size);
    // What every short read becomes (the read's own input/output error is dropped).
    static ConversionError undersized_slice() { return ConversionError(Kind::UndersizedSlice); }
    static ConversionError invalid_utf8() { return ConversionError(Kind::InvalidUTF8); }
    static ConversionError invalid_enum_value(std::uint32_t value, std::string enum_name);
    static ConversionError int_conversion_error() {
        return ConversionError(Kind::IntConversionError);
    }
    static ConversionError invalid_bool(std::uint8_t byte);
    // Takes over an error of any kind that the reading code found inside a record.
    static ConversionError unexpected_value(kestrion_core::BoxedInnerError inner);

    ConversionError(ConversionError&&) noexcept = default;
    ConversionError& operator=(ConversionError&&) noexcept = default;

    Kind kind() const noexcept { return kind_; }
    // Payloads; zero or empty for kinds that do not carry them.
    std::size_t expected_length() const noexcept { return first_; }
    std::size_t actual_length() const noexcept { return second_; }
    std::size_t alignment() const noexcept { return first_; }
    std::size_t type_size() const noexcept { return first_; }
    std::uint32_t enum_value() const noexcept { return static_cast<std::uint32_t>(first_); }
    const std::string& enum_name() const noexcept { return enum_name_; }
    std::uint8_t bool_byte() const noexcept { return static_cast<std::uint8_t>(first_); }
    // The underlying error: the inner error of UnexpectedValue, else none.
    const kestrion_core::KestrionInnerError* source() const noexcept { return inner_.get(); }

    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override;
    bool retryable() const override;

  private:
    explicit ConversionError(Kind kind) noexcept : kind_(kind) {}

    Kind kind_;
    std::size_t first_ = 0;
    std::size_t second_ = 0;
    std::string enum_name_;
    kestrion_core::BoxedInnerError inner_;
};

template <typename T>
using ConversionResult = std::expected<T, ConversionError>;

// Explicit byte-order helpers: fields are never read by casting a struct over bytes.
template <std::unsigned_integral T>
constexpr T load_be(std::span<const std::uint8_t, sizeof(T)> bytes) noexcept {
    T value = 0;
    for (std::uint8_t byte : bytes) {
        value = static_cast<T>((value << 8) | byte);
    }
    return value;
}

template <std::unsigned_integral T>
constexpr T load_le(std::span<const std::uint8_t, sizeof(T)> bytes) noexcept {
    T value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        value = static_cast<T>((value << 8) | bytes[i]);
    }
    return value;
}

template <std::unsigned_integral T>
constexpr void store_be(T value, std::span<std::uint8_t, sizeof(T)> bytes) noexcept {
    for (std::size_t i = sizeof(T); i-- > 0;) {
        bytes[i] = static_cast<std::uint8_t>(value);
        value = static_cast<T>(value >> 8);
    }
}

template <std::unsigned_integral T>
constexpr void store_le(T value, std::span<std::uint8_t, sizeof(T)> bytes) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<std::uint8_t>(value);
        value = static_cast<T>(value >> 8);
    }
}

// The text of a fixed, NUL-padded field: the bytes before the first zero byte (all of them when
// there is none), decoded as strict UTF-8. Bad UTF-8 is InvalidUTF8.
ConversionResult<std::string> string_from_null_terminated_utf8(std::span<const std::uint8_t> field);

// The span without its trailing zero bytes (empty when all are zero); inner zeros stay.
std::span<const std::uint8_t> slice_from_bytes_remove_trailing_zeros(
    std::span<const std::uint8_t> bytes) noexcept;

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

// A read position over a byte span. A read of k bytes either takes k bytes and advances, or moves
// the position to the end and fails with UndersizedSlice, so later reads fail as well.
class ReadCursor {
  public:
    explicit ReadCursor(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    std::size_t position() const noexcept { return position_; }
    // May lie beyond the end; reads then fail.
    void set_position(std::size_t position) noexcept { position_ = position; }
    std::size_t remaining() const noexcept {
        return position_ >= bytes_.size() ? 0 : bytes_.size() - position_;
    }
    std::span<const std::uint8_t> get_ref() const noexcept { return bytes_; }

    // The next `count` bytes as a view into the span.
    ConversionResult<std::span<const std::uint8_t>> take(std::size_t count) noexcept;

    // A text field of exactly N bytes (see string_from_null_terminated_utf8). The position stays
    // advanced by N when the text is not UTF-8.
    template <std::size_t N>
    ConversionResult<std::string> read_string() {
        auto field = take(N);
        if (!field) {
            return std::unexpected(std::move(field.error()));
        }
        return string_from_null_terminated_utf8(*field);
    }

    // N big-endian unsigned 32-bit values.
    template <std::size_t N>
    ConversionResult<std::array<std::uint32_t, N>> read_u32_array() noexcept {
        auto field = take(4 * N);
        if (!field) {
            return std::unexpected(std::move(field.error()));
        }
        std::array<std::uint32_t, N> values{};
        for (std::size_t i = 0; i < N; ++i) {
            values[i] = load_be<std::uint32_t>(field->subspan(4 * i).template first<4>());
        }
        return values;
    }

    // N raw bytes.
    template <std::size_t N>
    ConversionResult<std::array<std::uint8_t, N>> read_bytes() noexcept {
        auto field = take(N);
        if (!field) {
            return std::unexpected(std::move(field.error()));
        }
        std::array<std::uint8_t, N> values{};
        std::copy(field->begin(), field->end(), values.begin());
        return values;
    }

    // One byte: 0 false, 1 true, anything else InvalidBool (the position stays advanced).
    ConversionResult<bool> read_bool() noexcept;

    ConversionResult<std::uint8_t> read_u8() noexcept;

    template <std::unsigned_integral T>
    ConversionResult<T> read_be() noexcept {
        auto field = take(sizeof(T));
        if (!field) {
            return std::unexpected(std::move(field.error()));
        }
        return load_be<T>(field->template first<sizeof(T)>());
    }

    template <std::unsigned_integral T>
    ConversionResult<T> read_le() noexcept {
        auto field = take(sizeof(T));
        if (!field) {
            return std::unexpected(std::move(field.error()));
        }
        return load_le<T>(field->template first<sizeof(T)>());
    }

    ConversionResult<std::uint16_t> read_u16_be() noexcept { return read_be<std::uint16_t>(); }
    ConversionResult<std::uint32_t> read_u32_be() noexcept { return read_be<std::uint32_t>(); }
    ConversionResult<std::uint64_t> read_u64_be() noexcept { return read_be<std::uint64_t>(); }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace kestrion_utils::conversion

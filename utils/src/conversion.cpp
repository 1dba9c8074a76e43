/*
 * Builds and renders conversion errors, and decodes raw bytes into text, flags and checked element
 * slices. Failures come back as ConversionError values inside a result, so a caller tests the
 * result before using it. ReadCursor funnels its byte and boolean reads through take(), which
 * alone checks the bounds and moves the position. An error that wraps an inner one passes its text
 * and its classification through.
 */
#include <kestrion_utils/conversion.hpp>
#include <kestrion_utils/element.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace kestrion_utils::conversion {

namespace {
// debug() indexes this table with the numeric value of Kind, so the order here must match the
// order of the enumerators. A new kind needs its name at the same position.
constexpr std::string_view variant_names[] = {
    "EmptySlice",      "InvalidLengthOfSlice", "BadAlignment",     "SizeOfTypeTooLarge",
    "UndersizedSlice", "InvalidUTF8",          "InvalidEnumValue", "IntConversionError",
    "InvalidBool",     "UnexpectedValue",
};
constexpr auto isize_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}  // namespace

ConversionError ConversionError::invalid_length_of_slice(std::size_t expected, std::size_t actual) {
    ConversionError error(Kind::InvalidLengthOfSlice);
    error.first_ = expected;
    error.second_ = actual;
    return error;
}

ConversionError ConversionError::bad_alignment(std::size_t alignment) {
    ConversionError error(Kind::BadAlignment);
    error.first_ = alignment;
    return error;
}

ConversionError ConversionError::size_of_type_too_large(std::size_t size) {
    ConversionError error(Kind::SizeOfTypeTooLarge);
    error.first_ = size;
    return error;
}

ConversionError ConversionError::invalid_enum_value(std::uint32_t value, std::string enum_name) {
    ConversionError error(Kind::InvalidEnumValue);
    error.first_ = value;
    error.enum_name_ = std::move(enum_name);
    return error;
}

ConversionError ConversionError::invalid_bool(std::uint8_t byte) {
    ConversionError error(Kind::InvalidBool);
    error.first_ = byte;
    return error;
}

// Refuses a null inner error here because message(), debug(), error_cause() and retryable()
// dereference inner_ for this kind without checking it.
ConversionError ConversionError::unexpected_value(kestrion_core::BoxedInnerError inner) {
    if (!inner) {
        throw kestrion_core::KestrionPanic("UnexpectedValue needs an inner error");
    }
    ConversionError error(Kind::UnexpectedValue);
    error.inner_ = std::move(inner);
    return error;
}

std::string ConversionError::message() const {
    switch (kind_) {
        case Kind::EmptySlice:
            return "Empty slice is not allowed.";
        case Kind::InvalidLengthOfSlice:
            return fmt::format("Invalid length of slice. Expect {} bytes, but got {} bytes.",
                               first_, second_);
        case Kind::BadAlignment:
            return fmt::format("Bad alignment, expect alignment of {}.", first_);
        case Kind::SizeOfTypeTooLarge:
            return fmt::format("Size of type {} is larger than isize::MAX: {}", first_, isize_max);
        case Kind::UndersizedSlice:
            return "Slice too short for given variable length type";
        case Kind::InvalidUTF8:
            return "Bytes are invalid UTF8";
        case Kind::InvalidEnumValue:
            return fmt::format("Invalid numerical value of {} for enum {}", first_, enum_name_);
        case Kind::IntConversionError:
            return "Invalid integer conversion";
        case Kind::InvalidBool:
            return fmt::format("Invalid byte pattern for boolean value: {}", first_);
        case Kind::UnexpectedValue:
            return fmt::format("Found an unexpected value when converting types: {}",
                               inner_->message());
    }
    return {};
}

std::string ConversionError::debug() const {
    const std::string_view name = variant_names[static_cast<std::size_t>(kind_)];
    switch (kind_) {
        case Kind::InvalidLengthOfSlice:
            return fmt::format("{}({}, {})", name, first_, second_);
        case Kind::BadAlignment:
        case Kind::SizeOfTypeTooLarge:
        case Kind::InvalidBool:
            return fmt::format("{}({})", name, first_);
        case Kind::InvalidEnumValue:
            return fmt::format("{}({}, {:?})", name, first_, enum_name_);
        case Kind::UnexpectedValue:
            return fmt::format("{}({})", name, inner_->debug());
        default:
            return std::string(name);
    }
}

// Only a wrapped error can answer true, since the question is handed to inner_. The kinds raised
// by the conversions themselves answer false, here and in retryable().
bool ConversionError::error_cause() const {
    return kind_ == Kind::UnexpectedValue ? inner_->error_cause() : false;
}

bool ConversionError::retryable() const {
    return kind_ == Kind::UnexpectedValue ? inner_->retryable() : false;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    return kestrion_sdk_common::utf8::is_valid(bytes);
}

// Takes the text up to the first zero byte, or the whole field if there is none, and returns a
// copy. Only that part is checked as UTF-8, so bytes after the terminator cannot cause a failure:
// 'a', 'b', 0, 'c' gives "ab".
ConversionResult<std::string> string_from_null_terminated_utf8(
    std::span<const std::uint8_t> field) {
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    const auto text = field.first(static_cast<std::size_t>(end - field.begin()));
    if (!is_valid_utf8(text)) {
        return std::unexpected(ConversionError::invalid_utf8());
    }
    return std::string(text.begin(), text.end());
}

// Returns a view into the caller's bytes, which must outlive it. Zeros before the last non-zero
// byte stay: 1, 0, 2, 0, 0 shrinks to length 3, and input of zeros alone becomes empty.
std::span<const std::uint8_t> slice_from_bytes_remove_trailing_zeros(
    std::span<const std::uint8_t> bytes) noexcept {
    std::size_t length = bytes.size();
    while (length > 0 && bytes[length - 1] == 0) {
        --length;
    }
    return bytes.first(length);
}

ConversionResult<std::span<const std::uint8_t>> ReadCursor::take(std::size_t count) noexcept {
    if (remaining() < count) {
        // A short read uses up what is left, so a later read of one or more bytes fails too
        // instead of decoding the tail of a broken field.
        position_ = bytes_.size();
        return std::unexpected(ConversionError::undersized_slice());
    }
    const auto field = bytes_.subspan(position_, count);
    position_ += count;
    return field;
}

// Accepts just 0 and 1. The byte is already consumed when another value is rejected, so the cursor
// stands after it.
ConversionResult<bool> ReadCursor::read_bool() noexcept {
    auto byte = read_u8();
    if (!byte) {
        return std::unexpected(std::move(byte.error()));
    }
    switch (*byte) {
        case 0:
            return false;
        case 1:
            return true;
        default:
            return std::unexpected(ConversionError::invalid_bool(*byte));
    }
}

ConversionResult<std::uint8_t> ReadCursor::read_u8() noexcept {
    auto field = take(1);
    if (!field) {
        return std::unexpected(std::move(field.error()));
    }
    // A successful take(1) holds exactly one byte, so the index is in range.
    return (*field)[0];
}

}  // namespace kestrion_utils::conversion

namespace kestrion_utils::element::detail {

namespace {
constexpr std::string_view log_target = "kestrion_utils::element";
}  // namespace

// Checks in a fixed order, which decides the error reported when several apply: an empty slice
// gives EmptySlice rather than a length mismatch, and alignment is looked at only once the size is
// right. The alignment must not be zero, as it is used as a divisor.
ConversionResult<void> check_element_slice(std::span<const std::uint8_t> bytes, std::size_t size,
                                           std::size_t alignment) {
    KLOG_TRACE("Byte slice length: {}, expect element size {}", bytes.size(), size);
    if (bytes.empty()) {
        return std::unexpected(ConversionError::empty_slice());
    }
    if (bytes.size() != size) {
        return std::unexpected(ConversionError::invalid_length_of_slice(size, bytes.size()));
    }
    // Tests the address itself, not an offset in the slice. For alignment 8, data starting one
    // byte past a multiple of 8 leaves remainder 1 and is refused.
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignment != 0) {
        return std::unexpected(ConversionError::bad_alignment(alignment));
    }
    return {};
}

}  // namespace kestrion_utils::element::detail

// Buffers at the C boundary: raw pointer and length from OpenSSL or the vendor's request builders
// become safe views and owned vectors, and results are copied into callers' output buffers, with
// fixed rules for null pointers, zero lengths and short buffers.
#pragma once

#include <kestrion_core/kestrion_inner_error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrion_utils::slice {

// Failure of get_slice.
class ExtractionError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t { InvalidLengthForNullPointer, TooManyItems };

    static ExtractionError invalid_length_for_null_pointer(std::size_t length) {
        return ExtractionError(Kind::InvalidLengthForNullPointer, length, 0);
    }
    static ExtractionError too_many_items(std::size_t length, std::size_t maximum) {
        return ExtractionError(Kind::TooManyItems, length, maximum);
    }

    Kind kind() const noexcept { return kind_; }
    std::size_t length() const noexcept { return length_; }
    std::size_t maximum() const noexcept { return maximum_; }

    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

  private:
    ExtractionError(Kind kind, std::size_t length, std::size_t maximum) noexcept
        : kind_(kind), length_(length), maximum_(maximum) {}

    Kind kind_;
    std::size_t length_;
    std::size_t maximum_;
};

// Failure of write_nonoverlapping_slice.
class InsertionError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t { DestinationTooSmall, NullDestination };

    static InsertionError destination_too_small(std::size_t size, std::size_t amount) {
        return InsertionError(Kind::DestinationTooSmall, size, amount);
    }
    static InsertionError null_destination() { return InsertionError(Kind::NullDestination, 0, 0); }

    Kind kind() const noexcept { return kind_; }
    std::size_t destination_size() const noexcept { return size_; }
    std::size_t amount() const noexcept { return amount_; }

    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

  private:
    InsertionError(Kind kind, std::size_t size, std::size_t amount) noexcept
        : kind_(kind), size_(size), amount_(amount) {}

    Kind kind_;
    std::size_t size_;
    std::size_t amount_;
};

namespace detail {
void log_null_pointer_with_length(std::size_t length) noexcept;
void log_extracting() noexcept;
void log_null_destination() noexcept;
void log_destination_too_small() noexcept;
void log_writing() noexcept;
void log_capacity_below_length(std::size_t capacity, std::size_t length) noexcept;
void log_capacity_with_null_pointer(std::size_t capacity) noexcept;
}  // namespace detail

// A view of `length` elements at `data`; nothing (no data) for a null pointer with length 0.
// The view borrows the caller's memory.
template <typename T>
std::expected<std::optional<std::span<const T>>, ExtractionError> get_slice(const T* data,
                                                                            std::size_t length) {
    if (data == nullptr) {
        if (length == 0) {
            return std::optional<std::span<const T>>{};
        }
        detail::log_null_pointer_with_length(length);
        return std::unexpected(ExtractionError::invalid_length_for_null_pointer(length));
    }
    constexpr std::size_t maximum =
        static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(T);
    if (length > maximum) {
        return std::unexpected(ExtractionError::too_many_items(length, maximum));
    }
    detail::log_extracting();
    return std::optional<std::span<const T>>(std::span<const T>(data, length));
}

// Copies the source to the start of the destination and returns the count written. Source and
// destination must not overlap (not checked). Nothing is written on failure.
template <typename T>
std::expected<std::size_t, InsertionError> write_nonoverlapping_slice(std::span<const T> source,
                                                                      T* destination,
                                                                      std::size_t capacity) {
    if (destination == nullptr) {
        detail::log_null_destination();
        return std::unexpected(InsertionError::null_destination());
    }
    if (capacity < source.size()) {
        detail::log_destination_too_small();
        return std::unexpected(InsertionError::destination_too_small(capacity, source.size()));
    }
    detail::log_writing();
    std::copy(source.begin(), source.end(), destination);
    return source.size();
}

// Takes over a block from the C library's allocator (exactly `capacity` bytes from malloc) as an
// owned byte vector; nothing when the arguments are inconsistent, in which case the block stays
// the caller's. std::vector cannot adopt a foreign block, so the bytes are copied and the block
// is released with free at once.
std::optional<std::vector<std::uint8_t>> vec_from_raw_parts(std::uint8_t* data, std::size_t length,
                                                            std::size_t capacity);

}  // namespace kestrion_utils::slice

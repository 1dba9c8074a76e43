/*
 * Renders the errors of moving data across raw C pointers, logs those events, and turns a
 * C-allocated byte buffer into a vector. Each error has a sentence for message() and a compact
 * form for debug().
 */
#include <kestrion_utils/slice.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <fmt/format.h>

namespace kestrion_utils::slice {

namespace {
constexpr std::string_view log_target = "kestrion_utils::slice";
}  // namespace

std::string ExtractionError::message() const {
    switch (kind_) {
        case Kind::InvalidLengthForNullPointer:
            return fmt::format("Length for null pointer is expected to be 0. Found `{}`", length_);
        case Kind::TooManyItems:
            // The limit comes first here, whereas debug() prints the length found first and the
            // limit second.
            return fmt::format("Expected number of items to be less than `{}`. Found `{}`",
                               maximum_, length_);
    }
    return {};
}

std::string ExtractionError::debug() const {
    switch (kind_) {
        case Kind::InvalidLengthForNullPointer:
            return fmt::format("InvalidLengthForNullPointer({})", length_);
        case Kind::TooManyItems:
            return fmt::format("TooManyItems({}, {})", length_, maximum_);
    }
    return {};
}

std::string InsertionError::message() const {
    switch (kind_) {
        case Kind::DestinationTooSmall:
            return fmt::format(
                "Passed buffer of size `{}` is smaller than the size of data to write `{}`", size_,
                amount_);
        case Kind::NullDestination:
            return "Pointer is expected to be non-null to insert data. Found Null";
    }
    return {};
}

std::string InsertionError::debug() const {
    switch (kind_) {
        case Kind::DestinationTooSmall:
            return fmt::format("DestinationTooSmall({}, {})", size_, amount_);
        case Kind::NullDestination:
            return "NullDestination";
    }
    return {};
}

namespace detail {
void log_null_pointer_with_length(std::size_t length) noexcept {
    KLOG_DEBUG("Null pointer but length is {}.", length);
}
void log_extracting() noexcept {
    KLOG_TRACE("Extracting from raw parts");
}
void log_null_destination() noexcept {
    KLOG_DEBUG("Pointer is null");
}
void log_destination_too_small() noexcept {
    KLOG_DEBUG("destination count is smaller than total source count");
}
void log_writing() noexcept {
    KLOG_TRACE("Writing to raw c pointer");
}
void log_capacity_below_length(std::size_t capacity, std::size_t length) noexcept {
    KLOG_ERROR("vector capacity {} is less than length {}", capacity, length);
}
void log_capacity_with_null_pointer(std::size_t capacity) noexcept {
    KLOG_ERROR("Vector capacity {} must be zero when ptr is null", capacity);
}
}  // namespace detail

// Takes over the buffer only on success. When it returns nullopt nothing has been freed, so the
// block still belongs to the caller.
std::optional<std::vector<std::uint8_t>> vec_from_raw_parts(std::uint8_t* data, std::size_t length,
                                                            std::size_t capacity) {
    // Runs before the null check, so a null pointer with length 3 and capacity 0 is refused here.
    // Past this point a capacity of zero implies a length of zero.
    if (capacity < length) {
        detail::log_capacity_below_length(capacity, length);
        return std::nullopt;
    }
    if (data == nullptr) {
        if (capacity != 0) {
            detail::log_capacity_with_null_pointer(capacity);
            return std::nullopt;
        }
        // Null with zero capacity is a valid empty buffer, which is different from the nullopt of
        // a refusal.
        return std::vector<std::uint8_t>{};
    }
    std::vector<std::uint8_t> bytes(data, data + length);
    // The block must come from the malloc family, because it is released with free. The copy above
    // has to be finished first; capacity beyond length is not copied.
    std::free(data);
    return bytes;
}

}  // namespace kestrion_utils::slice

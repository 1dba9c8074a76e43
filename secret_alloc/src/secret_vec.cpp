/*
 * Implements the growable secret vector over a MaybeMlockBuffer, whose size is the capacity while
 * length_ counts the bytes in use. Both extend_from_slice and resize reserve room before they
 * write, which may replace the buffer and so invalidate earlier pointers and spans.
 */
#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_secret_alloc/secret_vec.hpp>

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

namespace kestrion_secret_alloc::secret_vec {

SecretVec::SecretVec() : SecretVec(MaybeMlockBuffer::allocate(default_capacity), 0) {}

SecretVec SecretVec::with_capacity(std::size_t capacity) {
    return SecretVec(MaybeMlockBuffer::allocate(capacity), 0);
}

SecretVec SecretVec::from(std::vector<std::uint8_t>&& bytes) {
    // Read first, because from_vector takes the allocation out of the vector.
    const std::size_t length = bytes.size();
    return SecretVec(MaybeMlockBuffer::from_vector(std::move(bytes)), length);
}

// A moved-from vector keeps a valid, empty buffer so that it can still be used and released.
SecretVec::SecretVec(SecretVec&& other) noexcept
    : buffer_(std::move(other.buffer_)), length_(std::exchange(other.length_, 0)) {}

SecretVec& SecretVec::operator=(SecretVec&& other) noexcept {
    if (this != &other) {
        buffer_ = std::move(other.buffer_);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

SecretVec SecretVec::clone() const {
    return SecretVec(buffer_.clone(), length_);
}

void SecretVec::reserve_additional(std::size_t additional) {
    // Without this check the sum could wrap to a small number and pass the capacity test below.
    if (additional > std::numeric_limits<std::size_t>::max() - length_) {
        throw kestrion_core::KestrionPanic("Allocation Error: Too much memory requested");
    }
    const std::size_t required = length_ + additional;
    if (required <= capacity()) {
        return;
    }
    // Doubling keeps repeated appends cheap: capacity 10 needing 11 wants 20 and gets 32, while
    // capacity 0 needing 5 gets 8.
    const std::size_t wanted = capacity() > std::numeric_limits<std::size_t>::max() / 2
                                   ? std::numeric_limits<std::size_t>::max()
                                   : std::max(required, 2 * capacity());
    constexpr std::size_t largest_power = std::size_t{1}
                                          << (std::numeric_limits<std::size_t>::digits - 1);
    // bit_ceil is undefined when its result does not fit the type, so above the largest power the
    // exact requirement is used.
    const std::size_t new_capacity = wanted > largest_power ? required : std::bit_ceil(wanted);

    auto grown = MaybeMlockBuffer::allocate(new_capacity);
    std::copy_n(buffer_.data(), length_, grown.data());
    buffer_ = std::move(grown);  // the old buffer is wiped as it is released
}

void SecretVec::extend_from_slice(std::span<const std::uint8_t> bytes) {
    reserve_additional(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer_.data() + length_);
    length_ += bytes.size();
}

void SecretVec::resize(std::size_t new_length) {
    if (new_length > length_) {
        reserve_additional(new_length - length_);
        std::fill(buffer_.data() + length_, buffer_.data() + new_length, std::uint8_t{0});
    }
    length_ = new_length;
}

}  // namespace kestrion_secret_alloc::secret_vec

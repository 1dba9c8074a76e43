/*
 * Tracks which indices have been set inside a sliding window, storing each in slot index %
 * window_size. Setting an index past the window moves base_ forward; indices below base_ are
 * refused by set() and unknown to get(), while those ahead read as false.
 */
#include <kestrion_utils/circular_bitmap.hpp>

#include <algorithm>

namespace kestrion_utils::circular_bitmap {

bool CircularBooleanMap::set(std::uint64_t index) noexcept {
    if (index < base_) {
        return false;
    }
    // Written as a difference so that indices near the top of the range cannot overflow.
    if (index - base_ >= window_size) {
        const std::uint64_t new_base = index - (window_size - 1);
        const std::uint64_t leaving = new_base - base_;
        if (leaving >= window_size) {
            slots_.fill(0);
        } else {
            // Clears the slots of departing indices before reuse. With a window of 8 and base 0,
            // setting 9 moves base to 2 and clears slots 0 and 1.
            const std::size_t from = base_ % window_size;
            const std::size_t to = new_base % window_size;
            if (from < to) {
                std::fill(slots_.begin() + from, slots_.begin() + to, 0);
            } else {
                std::fill(slots_.begin() + from, slots_.end(), 0);
                std::fill(slots_.begin(), slots_.begin() + to, 0);
            }
        }
        base_ = new_base;
    }
    slots_[index % window_size] = 1;
    return true;
}

std::optional<bool> CircularBooleanMap::get(std::uint64_t index) const noexcept {
    if (index < base_) {
        return std::nullopt;
    }
    if (index - base_ >= window_size) {
        return false;
    }
    return slots_[index % window_size] != 0;
}

}  // namespace kestrion_utils::circular_bitmap

// The replay window of the end-to-end channel: 128 slots indexed by sequence number modulo 128,
// covering base .. base + 127. Not synchronised; its owner serialises every read and set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrion_utils::circular_bitmap {

class CircularBooleanMap {
  public:
    static constexpr std::size_t window_size = 128;

    // Every slot clear, window starting at `base`.
    explicit CircularBooleanMap(std::uint64_t base = 0) noexcept : base_(base) {}

    // Marks `index` and returns true when it lies at or above the window's start, sliding the
    // window up (and clearing the slots that leave it) when the index lies above it; returns
    // false and changes nothing for an index below the window. Marking twice is allowed:
    // telling first sight from repetition is the reader's job (get before set).
    bool set(std::uint64_t index) noexcept;

    // Whether `index` was marked: nothing below the window, false above it.
    std::optional<bool> get(std::uint64_t index) const noexcept;

    std::uint64_t base() const noexcept { return base_; }
    const std::array<std::uint8_t, window_size>& slots() const noexcept { return slots_; }

  private:
    std::array<std::uint8_t, window_size> slots_{};
    std::uint64_t base_;
};

}  // namespace kestrion_utils::circular_bitmap

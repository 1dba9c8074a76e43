/*
 * Checks the sliding-window bitmap, the raw pointer helpers and the container insert helpers. The
 * bitmap tests follow a window of 128 indices whose slot is the index modulo 128, so sliding must
 * clear the slots of departing indices before they are reused. The slice tests pin down null, zero
 * and oversized lengths and who owns the memory afterwards.
 */
#include <kestrion_utils/add_return.hpp>
#include <kestrion_utils/circular_bitmap.hpp>
#include <kestrion_utils/slice.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {

using kestrion_utils::circular_bitmap::CircularBooleanMap;

TEST(CircularBooleanMapTest, WindowSlidesAndRefusesIndicesBelowIt) {
    struct Step {
        std::uint64_t index;
        bool accepted;
        std::uint64_t base_after;
    };
    CircularBooleanMap window;
    // An index beyond the window pulls the base up to index - 127: 200 gives 73 and 201 gives 74.
    // Index 127 still fits with base 0, and an index below the base is refused without moving
    // anything.
    const std::array steps{
        Step{5, true, 0},   Step{5, true, 0},  // repetition is the reader's business
        Step{127, true, 0}, Step{200, true, 73}, Step{72, false, 73},
        Step{73, true, 73}, Step{201, true, 74}, Step{73, false, 74},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(window.set(step.index), step.accepted) << "index " << step.index;
        EXPECT_EQ(window.base(), step.base_after) << "index " << step.index;
    }
    // Slots 0..72 were cleared by the slide to 73 before index 200 marked slot 72; then 73
    // marked slot 73 and the slide to 74 cleared it again before 201 marked it.
    const auto& slots = window.slots();
    for (std::size_t slot = 0; slot < 128; ++slot) {
        // Slot 72 holds index 200, slot 73 holds index 201 and slot 127 still holds index 127,
        // which never left the window.
        const bool expected = slot == 72 || slot == 73 || slot == 127;
        EXPECT_EQ(slots[slot] != 0, expected) << "slot " << slot;
    }
    EXPECT_EQ(window.get(200), true);
    EXPECT_EQ(window.get(127), true);
    // In the window but never set. An index below the base gives nullopt instead, because its
    // state is no longer known, while one above the window is simply false.
    EXPECT_EQ(window.get(150), false);
    EXPECT_EQ(window.get(73), std::nullopt);
    EXPECT_EQ(window.get(100000), false);
}

TEST(CircularBooleanMapTest, LargeJumpsClearEverythingWithoutOverflow) {
    CircularBooleanMap window;
    for (std::uint64_t i = 0; i < 128; ++i) window.set(i);
    // The base moves by more than the 128 slots there are, so all of them are cleared and just
    // slot 260 % 128 = 4 is marked.
    EXPECT_TRUE(window.set(128 + 127 + 5));  // 133 indices leave
    EXPECT_EQ(window.base(), 133u);
    std::size_t marked = 0;
    for (auto slot : window.slots()) marked += slot;
    EXPECT_EQ(marked, 1u);

    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    // Near the top of the type base + 128 wraps: with base top - 127 it would be 0. The slide and
    // the comparisons must give the right answer here too.
    CircularBooleanMap high(top - 200);
    EXPECT_TRUE(high.set(top));
    EXPECT_EQ(high.base(), top - 127);
    EXPECT_EQ(high.get(top), true);
    EXPECT_FALSE(high.set(top - 128));
}

TEST(CircularBooleanMapTest, WrappingSlideClearsAcrossTheEndOfTheSlots) {
    CircularBooleanMap window(120);
    for (std::uint64_t i = 120; i < 248; ++i) window.set(i);
    EXPECT_TRUE(window.set(257));  // base 120 -> 130: slots 120..127 and 0..1 leave
    std::size_t marked = 0;
    for (auto slot : window.slots()) marked += slot;
    // All 128 slots were marked; ten are cleared and index 257 marks slot 1 again, giving 119.
    EXPECT_EQ(marked, 128u - 10u + 1u);
    EXPECT_EQ(window.get(130), true);
    // Shares slot 120 with index 120, whose mark would show up here if the slide had not cleared
    // it.
    EXPECT_EQ(window.get(248), false);
    EXPECT_EQ(window.get(257), true);
}

using kestrion_utils::slice::get_slice;
using kestrion_utils::slice::vec_from_raw_parts;
using kestrion_utils::slice::write_nonoverlapping_slice;

TEST(SliceTest, GetSliceRules) {
    const std::uint8_t* null = nullptr;
    // A null pointer with length 0 succeeds without a view, whereas a valid pointer with length 0,
    // tested at the end, gives a view that is present but empty.
    auto nothing = get_slice(null, 0);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value());

    auto refused = get_slice(null, 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Length for null pointer is expected to be 0. Found `5`");
    EXPECT_FALSE(refused.error().error_cause());

    const std::uint8_t data[3] = {1, 2, 3};
    // 2^63 is one more than the largest length accepted. The array has just three bytes, so the
    // length must be rejected before any access.
    const std::size_t huge = std::size_t{1} << 63;
    auto too_many = get_slice(data, huge);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().debug(), "TooManyItems(9223372036854775808, 9223372036854775807)");
    EXPECT_EQ(too_many.error().message(),
              "Expected number of items to be less than `9223372036854775807`. Found "
              "`9223372036854775808`");

    auto view = get_slice(data, 3);
    ASSERT_TRUE(view && view->has_value());
    // The view borrows the caller's memory, so it is valid only as long as data is.
    EXPECT_EQ((*view)->data(), data);
    EXPECT_EQ((*view)->size(), 3u);
    auto empty = get_slice(data, 0);
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_TRUE((*empty)->empty());
}

TEST(SliceTest, WriteNonoverlappingSliceRules) {
    std::vector<std::uint8_t> source(256, 0xAB);
    std::vector<std::uint8_t> destination(300, 0x11);

    // One byte short: the call fails as a whole and writes no partial data.
    auto small = write_nonoverlapping_slice<std::uint8_t>(source, destination.data(), 255);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message(),
              "Passed buffer of size `255` is smaller than the size of data to write `256`");
    EXPECT_EQ(destination, std::vector<std::uint8_t>(300, 0x11));

    // Returns the number of bytes written, not the buffer size; the bytes from 256 on keep their
    // old value.
    EXPECT_EQ(write_nonoverlapping_slice<std::uint8_t>(source, destination.data(), 300).value(),
              256u);
    EXPECT_EQ(destination[255], 0xAB);
    EXPECT_EQ(destination[256], 0x11);

    // A null destination is an error even when there is nothing to write.
    auto null = write_nonoverlapping_slice<std::uint8_t>({}, nullptr, 10);
    ASSERT_FALSE(null);
    EXPECT_EQ(null.error().message(),
              "Pointer is expected to be non-null to insert data. Found Null");
    EXPECT_EQ(write_nonoverlapping_slice<std::uint8_t>({}, destination.data(), 0).value(), 0u);
}

TEST(SliceTest, VecFromRawPartsRules) {
    auto* block = static_cast<std::uint8_t*>(std::malloc(8));
    std::memcpy(block, "abcdefgh", 8);
    // A length of 10 exceeds the capacity of 8. The refusal must leave the block allocated,
    // because the next call uses it again.
    EXPECT_FALSE(vec_from_raw_parts(block, 10, 8));  // not taken over: still ours
    // Success hands the block over, so the test does not free it. The length of 5 limits the
    // contents, and the other three bytes are not part of the vector.
    auto adopted = vec_from_raw_parts(block, 5, 8);
    ASSERT_TRUE(adopted);
    EXPECT_EQ(*adopted, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e'}));

    auto empty = vec_from_raw_parts(nullptr, 0, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Null is accepted with length and capacity both 0, but not with a capacity of 4.
    EXPECT_FALSE(vec_from_raw_parts(nullptr, 0, 4));
}

TEST(AddReturnTest, ReturnsTheStoredElement) {
    std::unordered_map<int, std::string> map;
    kestrion_utils::add_return::insert_return(map, 1, std::string("old"));
    // An existing key is overwritten, and the reference leads to the element inside the map, so
    // the appended "!" is visible through at().
    auto& stored = kestrion_utils::add_return::insert_return(map, 1, std::string("new"));
    stored += "!";
    EXPECT_EQ(map.at(1), "new!");

    std::vector<std::string> elements;
    // The reference is to the vector's own element and is valid until the vector next reallocates.
    kestrion_utils::add_return::push_return(elements, "a") += "b";
    EXPECT_EQ(elements, std::vector<std::string>{"ab"});
}

}  // namespace

/*
 * Checks that values and errors keep their identity, text and cause after their static type is
 * erased. A downcast consumes the wrapper; with the wrong type it returns the wrapper as the
 * error, so the tests go on to cast that one to the right type. The local structs supply the
 * debug() text that the boxes print.
 */
#include <gtest/gtest.h>

#include "qelvo_vennic_types/error.hpp"
#include "qelvo_vennic_types/type_erasure.hpp"

namespace {

using namespace qelvo_vennic_types;

struct Secretless {
    int n;
    std::string debug() const { return "Secretless(" + std::to_string(n) + ")"; }
};
struct Other {
    std::string debug() const { return "Other"; }
};

TEST(TypeErasure, BoxesDowncastAndClone) {
    auto plain = TypeErasedBox::make(Secretless{7});
    EXPECT_FALSE(plain.try_clone().has_value());
    EXPECT_EQ(plain.debug(), "TypeErasedBox[!Clone]:Secretless(7)");
    auto wrong = std::move(plain).downcast<Other>();
    ASSERT_FALSE(wrong.has_value());
    auto right = std::move(wrong.error()).downcast<Secretless>();
    ASSERT_TRUE(right.has_value());
    EXPECT_EQ(right->n, 7);

    auto cloneable = TypeErasedBox::make_with_clone(Secretless{1});
    auto copy = *cloneable.try_clone();
    EXPECT_EQ(copy.debug(), cloneable.debug());
    EXPECT_EQ(copy.debug(), "TypeErasedBox[Clone]:Secretless(1)");
    // Changing the copy to 2 must leave the source at 1, which proves that the clone owns its own
    // value.
    copy.downcast_mut<Secretless>()->n = 2;
    EXPECT_EQ(cloneable.downcast_ref<Secretless>()->n, 1);
    EXPECT_TRUE(copy.try_clone().has_value());
    // std::monostate has no debug() of its own and prints as "()".
    EXPECT_EQ(TypeErasedBox::make(std::monostate{}).debug(), "TypeErasedBox[!Clone]:()");
}

TEST(TypeErasure, ErasedErrorsKeepTheirTextAndCause) {
    auto err = TypeErasedError::make(BuildError::serialization_error(
        SerializationError::date_time_format_error(DateTimeFormatError("x"))));
    EXPECT_EQ(err.display(), "failed to serialize input");
    // source() steps down one level, from the build error to the serialization error.
    ASSERT_NE(err.source(), nullptr);
    EXPECT_EQ(err.source()->display(), "failed to serialize timestamp");
    auto wrong = std::move(err).downcast<DateTimeParseError>();
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().display(), "failed to serialize input");
    EXPECT_TRUE(wrong.error().debug().starts_with(
        "TypeErasedError:BuildError { kind: SerializationError("));
    EXPECT_TRUE(std::move(wrong.error()).downcast<BuildError>().has_value());
}

}  // namespace

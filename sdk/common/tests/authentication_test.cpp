#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "kestrion_sdk_common/authentication/pin_based_authentication.hpp"

namespace kestrion_sdk_common::tests {
namespace {

using authentication::EnvVariableError;
using authentication::EnvVariablePinBasedAuthentication;
using kestrion_core::role::Role;

constexpr const char* variable = "KESTRION_PIN_TEST_VALUE";

struct Split {
    std::optional<std::string> username;
    std::optional<std::string> password;
};

Split split_from_env(const char* value, std::string separator = ":") {
    ::setenv(variable, value, 1);
    auto source = EnvVariablePinBasedAuthentication::create_with_field_separator_override(
        Role::crypto_user(), variable, std::move(separator));
    EXPECT_TRUE(source);
    auto credential = source->to_user_credential();
    EXPECT_EQ(credential.role, Role::crypto_user());
    Split split{credential.username, std::nullopt};
    if (credential.password) split.password = std::string(credential.password->view());
    return split;
}

TEST(PinFromEnvironment, SplitsAtTheFirstSeparator) {
    struct Case {
        const char* value;
        const char* separator;
        std::optional<std::string> username;
        std::optional<std::string> password;
    };
    const std::array cases{
        Case{"alice:s3cret", ":", "alice", "s3cret"},
        Case{"alice:pa:ss:", ":", "alice", "pa:ss:"},
        Case{"alice", ":", "alice", std::nullopt},
        Case{":only-password", ":", "", "only-password"},
        Case{"bob:", ":", "bob", ""},
        Case{"carol/pw:x", "/", "carol", "pw:x"},
        Case{"", ":", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        Split split = split_from_env(c.value, c.separator);
        EXPECT_EQ(split.username, c.username) << c.value;
        EXPECT_EQ(split.password, c.password) << c.value;
    }
    ::unsetenv(variable);
}

TEST(PinFromEnvironment, ReadOnceAtCreation) {
    ::setenv(variable, "user:first", 1);
    auto source = EnvVariablePinBasedAuthentication::create(Role::crypto_user(), variable);
    ASSERT_TRUE(source);
    ::setenv(variable, "user:second", 1);
    EXPECT_EQ(source->to_user_pin().pin->view(), "user:first");
    EXPECT_EQ(source->to_user_credential().password->view(), "first");
    ::setenv(variable, "", 1);
    auto empty = EnvVariablePinBasedAuthentication::create(Role::crypto_user(), variable);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->to_user_pin().pin);
    ::unsetenv(variable);
}

TEST(PinFromEnvironment, MissingOrNotUnicodeFails) {
    ::unsetenv(variable);
    auto missing = EnvVariablePinBasedAuthentication::create(Role::crypto_user(), variable);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().variable, variable);
    EXPECT_EQ(missing.error().reason, EnvVariableError::Reason::NotPresent);
    ::setenv(variable, "user:\xff\xfe", 1);
    auto invalid = EnvVariablePinBasedAuthentication::create(Role::crypto_user(), variable);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().reason, EnvVariableError::Reason::NotUnicode);
    ::unsetenv(variable);
}

}  // namespace
}  // namespace kestrion_sdk_common::tests

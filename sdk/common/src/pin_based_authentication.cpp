/*
 * Keeps a role with an optional secret PIN and hands it out whole or split in two at a separator.
 * The environment factories check the variable's text and store it unsplit; splitting happens on
 * each request for a credential. A missing PIN is a valid state that both conversions pass on.
 */
#include "kestrion_sdk_common/authentication/pin_based_authentication.hpp"

#include <cstdlib>
#include <string>

#include "kestrion_sdk_common/logging.hpp"
#include "kestrion_sdk_common/utf8.hpp"

namespace kestrion_sdk_common::authentication {

namespace {

constexpr std::string_view log_target =
    "kestrion_sdk_common::authentication::pin_based_authentication";

}  // namespace

WholePin PinBasedAuthentication::to_user_pin() const {
    return WholePin{role_, pin_ ? std::optional(pin_->clone()) : std::nullopt};
}

SplitCredential PinBasedAuthentication::to_user_credential() const {
    if (!pin_) {
        KLOG_TRACE("Pin is not set.");
        return SplitCredential{role_, std::nullopt, std::nullopt};
    }
    std::string_view whole = pin_->view();
    // An empty separator would match at position 0, so it counts as not found and the text stays
    // whole.
    std::size_t at =
        field_separator_.empty() ? std::string_view::npos : whole.find(field_separator_);
    if (at == std::string_view::npos) {
        return SplitCredential{role_, std::string(whole), std::nullopt};
    }
    // Only the first separator splits: with ":", "alice:12:34" gives "alice" and "12:34", while
    // "alice:" gives an empty secret, not an absent one.
    return SplitCredential{role_, std::string(whole.substr(0, at)),
                           SecretString(whole.substr(at + field_separator_.size()))};
}

std::expected<EnvVariablePinBasedAuthentication, EnvVariableError>
EnvVariablePinBasedAuthentication::create(Role role, std::string_view variable) {
    return create_with_field_separator_override(role, variable, ":");
}

std::expected<EnvVariablePinBasedAuthentication, EnvVariableError>
EnvVariablePinBasedAuthentication::create_with_field_separator_override(
    Role role, std::string_view variable, std::string field_separator) {
    std::string name(variable);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::unexpected(EnvVariableError{name, EnvVariableError::Reason::NotPresent});
    }
    // Straight from the environment into the secret buffer, never through a std::string.
    std::string_view text(value);
    if (!utf8::is_valid(text)) {
        return std::unexpected(EnvVariableError{name, EnvVariableError::Reason::NotUnicode});
    }
    std::optional<SecretString> pin;
    // A variable that is set but empty is no error: it leaves the PIN unset.
    if (!text.empty()) pin.emplace(text);
    return EnvVariablePinBasedAuthentication(
        PinBasedAuthentication(role, std::move(pin), std::move(field_separator)));
}

}  // namespace kestrion_sdk_common::authentication

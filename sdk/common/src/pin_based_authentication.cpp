#include "kestrion_sdk_common/authentication/pin_based_authentication.hpp"

#include <cstdlib>
#include <string>

#include "kestrion_sdk_common/logging.hpp"

namespace kestrion_sdk_common::authentication {

namespace {

constexpr std::string_view log_target =
    "kestrion_sdk_common::authentication::pin_based_authentication";

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80             ? 1
                             : (c & 0xE0) == 0xC0 ? 2
                             : (c & 0xF0) == 0xE0 ? 3
                             : (c & 0xF8) == 0xF0 ? 4
                                                  : 0;
        if (length == 0 || i + length > text.size()) return false;
        char32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < minimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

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
    std::size_t at =
        field_separator_.empty() ? std::string_view::npos : whole.find(field_separator_);
    if (at == std::string_view::npos) {
        return SplitCredential{role_, std::string(whole), std::nullopt};
    }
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
    if (!valid_utf8(text)) {
        return std::unexpected(EnvVariableError{name, EnvVariableError::Reason::NotUnicode});
    }
    std::optional<SecretString> pin;
    if (!text.empty()) pin.emplace(text);
    return EnvVariablePinBasedAuthentication(
        PinBasedAuthentication(role, std::move(pin), std::move(field_separator)));
}

}  // namespace kestrion_sdk_common::authentication

// The login credential as one "user:password" secret, and the same taken from an environment
// variable (KESTRION_PIN). The password is only ever copied into secret buffers.
#pragma once

#include <cstdint>
#include <expected>
#include <kestrion_core/role.hpp>
#include <kestrion_secret_alloc/secret_string.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrion_sdk_common::authentication {

using kestrion_core::role::Role;
using kestrion_secret_alloc::SecretString;

// A credential split into its parts (the fields of a user credential).
struct SplitCredential {
    Role role;
    std::optional<std::string> username;
    std::optional<SecretString> password;
};

// The undivided credential (the fields of a user pin).
struct WholePin {
    Role role;
    std::optional<SecretString> pin;
};

class PinBasedAuthentication {
  public:
    PinBasedAuthentication(Role role, std::optional<SecretString> pin,
                           std::string field_separator = ":")
        : role_(role), field_separator_(std::move(field_separator)), pin_(std::move(pin)) {}

    // A copy of the stored pin with the role.
    WholePin to_user_pin() const;

    // User name before the first separator; the whole rest (separators included) as the
    // password, absent when the separator does not occur. No pin: neither part.
    SplitCredential to_user_credential() const;

    Role role() const noexcept { return role_; }

  private:
    Role role_;
    std::string field_separator_;
    std::optional<SecretString> pin_;
};

struct EnvVariableError {
    enum class Reason : std::uint8_t { NotPresent, NotUnicode };
    std::string variable;
    Reason reason;
};

class EnvVariablePinBasedAuthentication {
  public:
    // Reads `variable` now, once; a later change of the environment has no effect.
    static std::expected<EnvVariablePinBasedAuthentication, EnvVariableError> create(
        Role role, std::string_view variable);
    static std::expected<EnvVariablePinBasedAuthentication, EnvVariableError>
    create_with_field_separator_override(Role role, std::string_view variable,
                                         std::string field_separator);

    WholePin to_user_pin() const { return inner_.to_user_pin(); }
    SplitCredential to_user_credential() const { return inner_.to_user_credential(); }

  private:
    explicit EnvVariablePinBasedAuthentication(PinBasedAuthentication inner)
        : inner_(std::move(inner)) {}
    PinBasedAuthentication inner_;
};

}  // namespace kestrion_sdk_common::authentication

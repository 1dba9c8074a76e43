// The role of an HSM user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrion_core::role {

class Role {
  public:
    enum class Variant : std::uint8_t {
        Admin = 0,
        CryptoUser = 1,
        UnactivatedAdmin = 2,
        Internal = 3
    };

    constexpr Role(Variant variant) : variant_(variant) {}  // NOLINT: a role is its variant
    // An HSM user kind without a role of its own; `name` must be a program constant.
    static constexpr Role internal(std::string_view name) { return Role(Variant::Internal, name); }

    static constexpr Role admin() { return Role(Variant::Admin); }
    static constexpr Role crypto_user() { return Role(Variant::CryptoUser); }
    static constexpr Role unactivated_admin() { return Role(Variant::UnactivatedAdmin); }

    constexpr Variant variant() const noexcept { return variant_; }
    constexpr std::string_view internal_name() const noexcept { return name_; }

    // "Admin", "CryptoUser", "UnactivatedAdmin", "Internal(<name>)".
    std::string display() const;
    // As display, but Internal shows its name quoted: Internal("APPLIANCE_USER").
    std::string debug() const;

    friend constexpr bool operator==(const Role& a, const Role& b) {
        return a.variant_ == b.variant_ && (a.variant_ != Variant::Internal || a.name_ == b.name_);
    }

  private:
    constexpr Role(Variant variant, std::string_view name) : variant_(variant), name_(name) {}
    Variant variant_;
    std::string_view name_{};
};

}  // namespace kestrion_core::role

namespace kestrion_core {
using role::Role;
}

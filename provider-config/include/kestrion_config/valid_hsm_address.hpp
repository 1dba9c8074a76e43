// The check applied to HSM server addresses: an RFC 1123 host name or an IPv6 literal.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <kestrion_core/kestrion_inner_error.hpp>

namespace kestrion_config::valid_hsm_address {

// RFC 1123 host name: letters, digits, "-" and "."; labels of 1 to 63 characters that neither
// begin nor end with "-"; 1 to 253 characters in all. A dotted IPv4 address passes.
bool is_valid_hostname(std::string_view text) noexcept;

class InvalidHsmAddressError final : public kestrion_core::KestrionInnerError {
  public:
    std::string message() const override { return "Hostname does not conform to IETF RFC 1123."; }
    std::string debug() const override { return "InvalidHsmAddressError"; }
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }
};

// A server address that passed the check; kept exactly as given.
class ValidHsmAddress {
  public:
    static std::expected<ValidHsmAddress, InvalidHsmAddressError> try_from(std::string text);

    const std::string& as_str() const noexcept { return text_; }
    // Displays as the text it was made from.
    std::string to_string() const { return text_; }

    bool operator==(const ValidHsmAddress&) const = default;

  private:
    explicit ValidHsmAddress(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace kestrion_config::valid_hsm_address

// Proxy addresses, translation types and the errors of address parsing and translation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <kestrion_core/kestrion_inner_error.hpp>

namespace kestrion_config::network_data {

// Failures of parsing proxy addresses and translation types, and of translating addresses.
// Every kind holds the offending text.
class NetworkDataError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        AddressNotFound,
        AddressNotCorrectlyFormatted,
        InvalidHostname,
        InvalidPort,
        InvalidProxyType,
        UnableToTranslateAddress,
    };

    NetworkDataError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }

    std::string message() const override;
    std::string debug() const override;
    // Address problems are configuration faults on the caller's side; repeating cannot help.
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

    bool operator==(const NetworkDataError& other) const {
        return kind_ == other.kind_ && text_ == other.text_;
    }

  private:
    Kind kind_;
    std::string text_;
};

// How configured host names are translated: "passthrough", "strict" or "loose".
class TranslationType {
  public:
    enum Value : std::uint8_t { Passthrough, Strict, Loose };

    constexpr TranslationType(Value value) noexcept : value_(value) {}  // NOLINT: implicit

    // Exactly "passthrough", "strict" or "loose"; anything else is InvalidProxyType.
    static std::expected<TranslationType, NetworkDataError> from_str(std::string_view text);

    constexpr operator Value() const noexcept { return value_; }  // NOLINT: implicit
    std::string_view as_str() const noexcept;

  private:
    Value value_;
};

// A proxy address: "host", "host:port", ":port" or "host:"; both parts optional.
struct NetworkAddress {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;

    static std::expected<NetworkAddress, NetworkDataError> from_string(std::string text);

    bool operator==(const NetworkAddress&) const = default;
};

}  // namespace kestrion_config::network_data

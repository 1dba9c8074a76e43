#pragma once
// A GET response that delivers fewer or more bytes than its "content-length" announced ends
// with an error instead of handing a cut-off document to the deserialiser.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qelvo_vennic_runtime_api/runtime_plugin.hpp"

namespace qelvo_vennic_runtime::client::http::body::content_length_enforcement {

namespace interceptors = qelvo_vennic_runtime_api::client::interceptors;

class ContentLengthError final : public qelvo_vennic_types::DynError {
  public:
    ContentLengthError(std::uint64_t expected, std::uint64_t received)
        : expected_(expected), received_(received) {}
    std::uint64_t expected() const { return expected_; }
    std::uint64_t received() const { return received_; }
    std::string display() const override;
    std::string debug() const override;

  private:
    std::uint64_t expected_, received_;
};

/// Marks a request whose response is to be enforced.
struct EnableContentLengthEnforcement {
    static constexpr std::string_view type_name =
        "qelvo_vennic_runtime::client::http::body::content_length_enforcement::"
        "EnableContentLengthEnforcement";
    std::string debug() const { return "EnableContentLengthEnforcement"; }
};

/// The announced length: none without the header; an error for several headers or a value that
/// is not a plain unsigned 64-bit decimal number.
std::expected<std::optional<std::uint64_t>, std::string> extract_content_length(
    const qelvo_vennic_runtime_api::http::Response& response);

/// The body, ending with ContentLengthError when its data does not add up to `expected_length`.
qelvo_vennic_types::SdkBody wrap_content_length_enforcing(qelvo_vennic_types::SdkBody body,
                                                          std::uint64_t expected_length);

class EnforceContentLengthInterceptor final : public interceptors::Intercept {
  public:
    std::string_view name() const override { return "EnforceContentLength"; }
    interceptors::HookResult read_before_transmit(
        const interceptors::BeforeTransmitView& ctx, const Rc& rc,
        qelvo_vennic_types::ConfigBag& cfg) const override;
    interceptors::HookResult modify_before_deserialization(
        interceptors::BeforeDeserializationViewMut& ctx, const Rc& rc,
        qelvo_vennic_types::ConfigBag& cfg) const override;
};

class EnforceContentLengthRuntimePlugin final
    : public qelvo_vennic_runtime_api::client::runtime_plugin::RuntimePlugin {
  public:
    qelvo_vennic_runtime_api::client::RuntimeComponentsBuilder runtime_components(
        const qelvo_vennic_runtime_api::client::RuntimeComponentsBuilder&) const override;
    std::string debug() const override { return "EnforceContentLengthRuntimePlugin"; }
};

}  // namespace qelvo_vennic_runtime::client::http::body::content_length_enforcement

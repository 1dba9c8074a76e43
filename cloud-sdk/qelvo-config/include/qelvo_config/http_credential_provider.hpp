#pragma once
// Credentials from a credentials document fetched with an unsigned GET from a fixed endpoint, as a
// small operation of its own (time limits, retries, logging like any service call).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "qelvo_config/provider_config.hpp"
#include "qelvo_vennic_runtime_api/components.hpp"

namespace qelvo_config::http_credential_provider {

using qelvo_credential_types::Credentials;
using qelvo_credential_types::CredentialsResult;

/// The operation's input: the authorization header value to send, if any.
struct HttpProviderAuth {
    std::optional<std::string> auth;
    // The value is a secret.
    std::string debug() const {
        return std::string("HttpProviderAuth { auth: ") + (auth ? "** redacted **" : "None") + " }";
    }
};

/// Retries a successful status whose body was not a credentials document.
class HttpCredentialRetryClassifier final : public qelvo_vennic_runtime_api::client::ClassifyRetry {
  public:
    qelvo_vennic_runtime_api::client::RetryAction classify_retry(
        const qelvo_vennic_runtime_api::client::InterceptorContext& ctx) const override;
    std::string_view name() const override { return "HttpCredentialRetryClassifier"; }
};

/// The answer to one credentials request: credentials, or the error the operation reports.
CredentialsResult parse_response(std::string_view provider_name, int status, std::string_view body);

class HttpCredentialProvider {
  public:
    boost::asio::awaitable<CredentialsResult> credentials(std::optional<std::string> auth) const;
    std::string debug() const { return "HttpCredentialProvider { operation: Operation }"; }

  private:
    friend class Builder;
    struct Operation;
    std::shared_ptr<const Operation> operation_;
};

class Builder {
  public:
    Builder& configure(const ProviderConfig& config) {
        provider_config_ = config;
        return *this;
    }
    /// `endpoint` is the scheme and authority ("http://host:port/"), `target` the path and query.
    /// `host` names the authority in the Host header when the endpoint is an address resolved
    /// from it, so that the checked address is the one connected to.
    /// `provider_name` is static text stamped on every credential set.
    HttpCredentialProvider build(std::string_view provider_name, std::string endpoint,
                                 std::string target,
                                 std::optional<std::string> host = std::nullopt) const;

  private:
    std::optional<ProviderConfig> provider_config_;
};

}  // namespace qelvo_config::http_credential_provider

#pragma once
// Credentials for a web identity token file, exchanged through the token service: settings from
// the environment on every request (the default chain) or fixed ones (a profile).

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qelvo_config/providers.hpp"
#include "qelvo_sdk_vtok/client.hpp"

namespace qelvo_config {

namespace web_identity_token {

struct StaticConfiguration {
    std::string web_identity_token_file;
    std::string role_arn;
    std::string session_name;
    std::string debug() const;
};

/// The environment (read on every request) or a fixed configuration.
using Source = std::variant<Env, StaticConfiguration>;

}  // namespace web_identity_token

class WebIdentityTokenCredentialsProvider final : public ProvideCredentials {
  public:
    class Builder {
      public:
        Builder& configure(const ProviderConfig& config) {
            provider_config_ = config;
            return *this;
        }
        Builder& static_configuration(web_identity_token::StaticConfiguration config) {
            source_ = std::move(config);
            return *this;
        }
        Builder& policy(std::string v) {
            policy_ = std::move(v);
            return *this;
        }
        Builder& set_policy(std::optional<std::string> v) {
            policy_ = std::move(v);
            return *this;
        }
        Builder& policy_arns(std::vector<qelvo_sdk_vtok::types::PolicyDescriptorType> v) {
            policy_arns_ = std::move(v);
            return *this;
        }
        Builder& set_policy_arns(
            std::optional<std::vector<qelvo_sdk_vtok::types::PolicyDescriptorType>> v) {
            policy_arns_ = std::move(v);
            return *this;
        }
        /// Never fails; the token service client is made here, once.
        WebIdentityTokenCredentialsProvider build();

      private:
        std::optional<web_identity_token::Source> source_;
        std::optional<ProviderConfig> provider_config_;
        std::optional<std::string> policy_;
        std::optional<std::vector<qelvo_sdk_vtok::types::PolicyDescriptorType>> policy_arns_;
    };

    static Builder builder() { return Builder(); }
    std::string debug() const override;
    ProvideCredentialsFuture provide_credentials() const override;
    /// The settings this request uses: the fixed ones, or those of the environment now.
    std::expected<web_identity_token::StaticConfiguration, CredentialsError> source() const;

    struct State;

  private:
    explicit WebIdentityTokenCredentialsProvider(std::shared_ptr<const State> s)
        : state_(std::move(s)) {}
    std::shared_ptr<const State> state_;
};

namespace web_identity_token {
using Builder = WebIdentityTokenCredentialsProvider::Builder;
}  // namespace web_identity_token

}  // namespace qelvo_config

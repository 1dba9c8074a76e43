// The single sign-on clients on the management client's frame: the token client (CreateToken,
// unsigned, JSON) and the portal client (GetRoleCredentials, unsigned, bearer token).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "qelvo_sdk_kestrionv2/client.hpp"

namespace qelvo_sdk_sso_common {

namespace api = qelvo_vennic_runtime_api::client;
namespace kv2 = qelvo_sdk_kestrionv2;
using qelvo_vennic_types::ErrorMetadata;

/// Endpoint parameters of both clients (the four of the management client).
using Params = kv2::config::endpoint::Params;

struct Handle {
    kv2::config::Config conf;
    api::runtime_plugin::RuntimePlugins runtime_plugins;
};

/// A modelled exception of a single sign-on service: its type name, its own texts and the
/// reply's metadata.
class SsoException final : public qelvo_vennic_types::DynError {
  public:
    SsoException(std::string type, std::optional<std::string> error,
                 std::optional<std::string> error_description, std::optional<std::string> message,
                 ErrorMetadata meta)
        : type_(std::move(type)),
          error_(std::move(error)),
          error_description_(std::move(error_description)),
          message_(std::move(message)),
          meta_(std::move(meta)) {}
    const std::string& type() const { return type_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<std::string>& error_description() const { return error_description_; }
    const std::optional<std::string>& message() const { return message_; }
    const ErrorMetadata& meta() const { return meta_; }
    std::string display() const override;
    std::string debug() const override;

  private:
    std::string type_;
    std::optional<std::string> error_, error_description_, message_;
    ErrorMetadata meta_;
};

/// The error of one operation: a modelled exception or an unhandled error.
class OperationError : public qelvo_vennic_types::DynError {
  public:
    struct Unhandled {
        std::shared_ptr<qelvo_vennic_types::DynError> source;
        ErrorMetadata meta;
    };
    explicit OperationError(SsoException e) : v_(std::move(e)) {}
    explicit OperationError(Unhandled u) : v_(std::move(u)) {}
    const SsoException* as_exception() const { return std::get_if<SsoException>(&v_); }
    const ErrorMetadata& meta() const;
    std::optional<qelvo_vennic_types::ErrorKind> retryable_error_kind() const {
        return std::nullopt;
    }
    std::string display() const override;
    std::string debug() const override;
    const qelvo_vennic_types::DynError* source() const override;

  private:
    std::variant<SsoException, Unhandled> v_;
};

}  // namespace qelvo_sdk_sso_common

namespace qelvo_sdk_ssooidc {

using namespace qelvo_sdk_sso_common;

namespace config {
const kv2::config::ServiceIdentity& ssooidc_identity();
namespace endpoint {
/// The token service's rules: "oidc" hosts; FIPS in "qelvo-us-gov" keeps the plain label on the
/// service's domain.
std::expected<qelvo_vennic_types::Endpoint, api::ResolveEndpointError> resolve_endpoint(
    const Params& params, kv2::endpoint_lib::DiagnosticCollector& collector,
    const kv2::endpoint_lib::PartitionResolver& partitions);
inline constexpr std::string_view kServiceDomain = "api.qelvo.example";
}  // namespace endpoint
}  // namespace config

namespace operation::create_token {

struct CreateTokenInput {
    std::optional<std::string> client_id, client_secret, grant_type, device_code, code,
        refresh_token;
    std::optional<std::vector<std::string>> scope;
    std::optional<std::string> redirect_uri, code_verifier;
    /// The secret, the refresh token and the code verifier never show.
    std::string debug() const;
};

struct CreateTokenOutput {
    std::optional<std::string> access_token, token_type;
    std::int32_t expires_in = 0;
    std::optional<std::string> refresh_token, id_token, request_id;
    /// The tokens never show.
    std::string debug() const;
};

class CreateTokenError final : public OperationError {
  public:
    using OperationError::OperationError;
};

}  // namespace operation::create_token

namespace protocol_serde {
std::string ser_create_token_input(const operation::create_token::CreateTokenInput& input);
std::expected<operation::create_token::CreateTokenOutput, operation::create_token::CreateTokenError>
de_create_token_http_response(const qelvo_vennic_runtime_api::http::Headers& headers,
                              std::string_view body);
operation::create_token::CreateTokenError de_create_token_http_error(
    const qelvo_vennic_runtime_api::http::Headers& headers, std::string_view body);
}  // namespace protocol_serde

using operation::create_token::CreateTokenError;
using operation::create_token::CreateTokenInput;
using operation::create_token::CreateTokenOutput;
using CreateTokenResult =
    std::expected<CreateTokenOutput,
                  api::SdkError<CreateTokenError, qelvo_vennic_runtime_api::http::Response>>;

class CreateTokenFluentBuilder
    : public kv2::client::FluentBuilderBase<CreateTokenFluentBuilder, Handle, CreateTokenInput> {
  public:
    using FluentBuilderBase::FluentBuilderBase;
    CreateTokenFluentBuilder& grant_type(std::string v) {
        input_.grant_type = std::move(v);
        return *this;
    }
    CreateTokenFluentBuilder& client_id(std::string v) {
        input_.client_id = std::move(v);
        return *this;
    }
    CreateTokenFluentBuilder& client_secret(std::string v) {
        input_.client_secret = std::move(v);
        return *this;
    }
    CreateTokenFluentBuilder& refresh_token(std::string v) {
        input_.refresh_token = std::move(v);
        return *this;
    }
    /// Sends the request built so far; the builder's input is used up.
    boost::asio::awaitable<CreateTokenResult> send();
};

class Client {
  public:
    static Client from_conf(kv2::config::Config conf);
    static Client make(const qelvo_config::SdkConfig& sdk);
    CreateTokenFluentBuilder create_token() const { return CreateTokenFluentBuilder(handle_); }

  private:
    explicit Client(std::shared_ptr<const Handle> h) : handle_(std::move(h)) {}
    std::shared_ptr<const Handle> handle_;
};

}  // namespace qelvo_sdk_ssooidc

namespace qelvo_sdk_sso {

using namespace qelvo_sdk_sso_common;

namespace config {
const kv2::config::ServiceIdentity& sso_identity();
namespace endpoint {
/// The portal's rules: "portal.sso" hosts, "portal.sso-fips" in FIPS mode but in the government
/// partition, which keeps the plain prefix on its own suffix.
std::expected<qelvo_vennic_types::Endpoint, api::ResolveEndpointError> resolve_endpoint(
    const Params& params, kv2::endpoint_lib::DiagnosticCollector& collector,
    const kv2::endpoint_lib::PartitionResolver& partitions);
}  // namespace endpoint
}  // namespace config

namespace operation::get_role_credentials {

struct GetRoleCredentialsInput {
    std::optional<std::string> role_name, account_id, access_token;
    /// The access token never shows.
    std::string debug() const;
};

struct RoleCredentials {
    std::optional<std::string> access_key_id, secret_access_key, session_token;
    std::int64_t expiration = 0;  // milliseconds since the epoch
};

struct GetRoleCredentialsOutput {
    std::optional<RoleCredentials> role_credentials;
    std::optional<std::string> request_id;
    std::string debug() const;
};

class GetRoleCredentialsError final : public OperationError {
  public:
    using OperationError::OperationError;
};

}  // namespace operation::get_role_credentials

namespace protocol_serde {
/// Path and query of the request, or the build error of a missing or unusable member.
std::expected<qelvo_vennic_runtime_api::http::Request, qelvo_vennic_types::BuildError>
ser_get_role_credentials_input(
    const operation::get_role_credentials::GetRoleCredentialsInput& input);
std::expected<operation::get_role_credentials::GetRoleCredentialsOutput,
              operation::get_role_credentials::GetRoleCredentialsError>
de_get_role_credentials_http_response(const qelvo_vennic_runtime_api::http::Headers& headers,
                                      std::string_view body);
operation::get_role_credentials::GetRoleCredentialsError de_get_role_credentials_http_error(
    const qelvo_vennic_runtime_api::http::Headers& headers, std::string_view body);
}  // namespace protocol_serde

using operation::get_role_credentials::GetRoleCredentialsError;
using operation::get_role_credentials::GetRoleCredentialsInput;
using operation::get_role_credentials::GetRoleCredentialsOutput;
using GetRoleCredentialsResult =
    std::expected<GetRoleCredentialsOutput,
                  api::SdkError<GetRoleCredentialsError, qelvo_vennic_runtime_api::http::Response>>;

class GetRoleCredentialsFluentBuilder
    : public kv2::client::FluentBuilderBase<GetRoleCredentialsFluentBuilder, Handle,
                                            GetRoleCredentialsInput> {
  public:
    using FluentBuilderBase::FluentBuilderBase;
    GetRoleCredentialsFluentBuilder& role_name(std::string v) {
        input_.role_name = std::move(v);
        return *this;
    }
    GetRoleCredentialsFluentBuilder& account_id(std::string v) {
        input_.account_id = std::move(v);
        return *this;
    }
    GetRoleCredentialsFluentBuilder& access_token(std::string v) {
        input_.access_token = std::move(v);
        return *this;
    }
    /// Sends the request built so far; the builder's input is used up.
    boost::asio::awaitable<GetRoleCredentialsResult> send();
};

class Client {
  public:
    static Client from_conf(kv2::config::Config conf);
    static Client make(const qelvo_config::SdkConfig& sdk);
    GetRoleCredentialsFluentBuilder get_role_credentials() const {
        return GetRoleCredentialsFluentBuilder(handle_);
    }

  private:
    explicit Client(std::shared_ptr<const Handle> h) : handle_(std::move(h)) {}
    std::shared_ptr<const Handle> handle_;
};

}  // namespace qelvo_sdk_sso

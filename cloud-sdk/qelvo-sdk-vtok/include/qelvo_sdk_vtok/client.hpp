// The token service client: the management client's frame with the token service's identity and
// endpoint rules, role assumption (signed) and web-identity role assumption, over the query
// protocol with XML replies and errors.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "qelvo_sdk_kestrionv2/client.hpp"
#include "qelvo_vennic_types/date_time.hpp"

namespace qelvo_sdk_vtok {

namespace api = qelvo_vennic_runtime_api::client;
namespace kv2 = qelvo_sdk_kestrionv2;
using qelvo_vennic_types::ErrorMetadata;

namespace config {

// Returned by reference, so callers share one identity object instead of building their own.
const kv2::config::ServiceIdentity& vtok_identity();

namespace endpoint {

// The inputs of the rule tree, as a plain aggregate: the member order matters to anyone who fills
// it with braces. With no arguments it means no region, no custom endpoint and all flags off.
struct Params {
    std::optional<std::string> region;
    bool use_dual_stack = false;
    bool use_fips = false;
    std::optional<std::string> endpoint;
    // Off by default, so a legacy region gets its regional host unless the caller opts in.
    bool use_global_endpoint = false;
    std::string debug() const;
};

/// The token service's rule tree: the global endpoint for legacy regions (when asked for) and
/// for "qelvo-global", a custom endpoint, else the region's partition and the two flags.
std::expected<qelvo_vennic_types::Endpoint, api::ResolveEndpointError> resolve_endpoint(
    const Params& params, kv2::endpoint_lib::DiagnosticCollector& collector,
    const kv2::endpoint_lib::PartitionResolver& partitions);

/// The service's domain: the global endpoint and the FIPS hosts of "qelvo-us-gov".
inline constexpr std::string_view kServiceDomain = "api.qelvo.example";

}  // namespace endpoint

}  // namespace config

namespace types {

// The ARN is optional, so a descriptor can exist without one and a reader must check before using
// it.
struct PolicyDescriptorType {
    std::optional<std::string> arn;
};
// Unlike most request types here, both parts are plain strings, so a missing key or value cannot
// be told from an empty one.
struct Tag {
    std::string key, value;
};
struct ProvidedContext {
    std::optional<std::string> provider_arn, context_assertion;
};
// The members are plain values, not optionals: absence is expressed one level up, where the
// outputs hold an optional Credentials. A default-built object has empty strings and a zero
// expiration, so its mere existence does not prove that it was filled.
struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;
    qelvo_vennic_types::DateTime expiration{0, 0};
    std::string debug() const;
};
// Identifies the session that was granted; as with Credentials, the outputs wrap it in an optional
// to say whether it was present.
struct AssumedRoleUser {
    std::string assumed_role_id, arn;
    std::string debug() const;
};

namespace error {

// One class covers the modelled exceptions of both operations, told apart by kind() rather than by
// type, so callers switch on the enum instead of using a cast for each exception.
class TokenServiceException final : public qelvo_vennic_types::DynError {
  public:
    // The list is shared by the two operations, so a kind that makes sense for one, such as the
    // identity provider ones, can still be represented in the other's error type.
    enum class Kind {
        ExpiredTokenException,
        MalformedPolicyDocumentException,
        PackedPolicyTooLargeException,
        RegionDisabledException,
        IdpCommunicationErrorException,
        IdpRejectedClaimException,
        InvalidIdentityTokenException,
    };
    // The arguments are taken by value and moved in, so a caller that passes temporaries pays for
    // no string copy.
    TokenServiceException(Kind kind, std::optional<std::string> message, ErrorMetadata meta)
        : kind_(kind), message_(std::move(message)), meta_(std::move(meta)) {}
    Kind kind() const { return kind_; }
    // Empty when no message was supplied. The reference is into this object and must not outlive
    // it.
    const std::optional<std::string>& message() const { return message_; }
    const ErrorMetadata& meta() const { return meta_; }
    std::string display() const override;
    std::string debug() const override;

  private:
    Kind kind_;
    std::optional<std::string> message_;
    ErrorMetadata meta_;
};

}  // namespace error

}  // namespace types

namespace detail {

/// The operation error of one token service operation: one of its modelled exceptions, or an
/// unhandled error with the reply's metadata.
class QueryOperationError : public qelvo_vennic_types::DynError {
  public:
    // The fallback for failures that match no modelled exception. The cause sits behind a shared
    // pointer, so copying the error shares the cause rather than needing to clone a polymorphic
    // object.
    struct Unhandled {
        std::shared_ptr<qelvo_vennic_types::DynError> source;
        ErrorMetadata meta;
    };
    // Gives null when the error is unhandled, so test the result before use. The pointer leads
    // into this object's own variant and is valid only while the error lives and is not
    // reassigned.
    const types::error::TokenServiceException* as_exception() const {
        return std::get_if<types::error::TokenServiceException>(&v_);
    }
    // Both alternatives carry metadata, so this has something to return whichever one is held.
    const ErrorMetadata& meta() const;
    // An empty optional means that the error itself gives no retry classification.
    std::optional<qelvo_vennic_types::ErrorKind> retryable_error_kind() const;
    std::string display() const override;
    std::string debug() const override;
    const qelvo_vennic_types::DynError* source() const override;

  protected:
    // The constructors are protected so that this base is only built as part of a concrete
    // operation's error type, which keeps the two operations' errors distinct to the compiler.
    explicit QueryOperationError(types::error::TokenServiceException e) : v_(std::move(e)) {}
    explicit QueryOperationError(Unhandled u) : v_(std::move(u)) {}

  private:
    // Holds exactly one of the two states. The exception, as the first alternative, has no default
    // constructor, so an error cannot be created without saying what went wrong.
    std::variant<types::error::TokenServiceException, Unhandled> v_;
};

}  // namespace detail

namespace operation::assume_role {

// Every field is optional, including the role and session name, so the type itself enforces
// nothing as required. It also lets the serializer tell an unset field from one set to an empty
// value.
struct AssumeRoleInput {
    std::optional<std::string> role_arn;
    std::optional<std::string> role_session_name;
    std::optional<std::vector<types::PolicyDescriptorType>> policy_arns;
    std::optional<std::string> policy;
    std::optional<std::int32_t> duration_seconds;
    std::optional<std::vector<types::Tag>> tags;
    std::optional<std::vector<std::string>> transitive_tag_keys;
    std::optional<std::string> external_id;
    std::optional<std::string> serial_number;
    std::optional<std::string> token_code;
    std::optional<std::string> source_identity;
    std::optional<std::vector<types::ProvidedContext>> provided_contexts;
    // Prints the type name alone, which keeps the policy, external id and token code out of any
    // log that dumps the input.
    std::string debug() const { return "AssumeRoleInput"; }
};

// Each part may be absent even in a successful result, so check credentials before dereferencing
// it.
struct AssumeRoleOutput {
    std::optional<types::Credentials> credentials;
    std::optional<types::AssumedRoleUser> assumed_role_user;
    std::optional<std::int32_t> packed_policy_size;
    std::optional<std::string> source_identity;
    std::optional<std::string> request_id;
    /// The credentials never show.
    std::string debug() const;
};

class AssumeRoleError final : public detail::QueryOperationError {
  public:
    using QueryOperationError::QueryOperationError;
    // Constructors inherited through the using line keep the protected access they have in the
    // base, so the two public ones are spelled out to let code outside the class build this error.
    explicit AssumeRoleError(types::error::TokenServiceException e)
        : QueryOperationError(std::move(e)) {}
    explicit AssumeRoleError(Unhandled u) : QueryOperationError(std::move(u)) {}
};

}  // namespace operation::assume_role

namespace operation::assume_role_with_web_identity {

// Differs from the plain role input mainly in that the caller's proof is the web identity token in
// the input itself. As there, nothing is marked as required by the types.
struct AssumeRoleWithWebIdentityInput {
    std::optional<std::string> role_arn;
    std::optional<std::string> role_session_name;
    std::optional<std::string> web_identity_token;
    std::optional<std::string> provider_id;
    std::optional<std::vector<types::PolicyDescriptorType>> policy_arns;
    std::optional<std::string> policy;
    std::optional<std::int32_t> duration_seconds;
    /// The token never shows.
    std::string debug() const { return "AssumeRoleWithWebIdentityInput"; }
};

// Carries the same results as the plain operation plus what was learned from the token: its
// subject, provider and audience. Each is optional and needs a check before use.
struct AssumeRoleWithWebIdentityOutput {
    std::optional<types::Credentials> credentials;
    std::optional<std::string> subject_from_web_identity_token;
    std::optional<types::AssumedRoleUser> assumed_role_user;
    std::optional<std::int32_t> packed_policy_size;
    std::optional<std::string> provider;
    std::optional<std::string> audience;
    std::optional<std::string> source_identity;
    std::optional<std::string> request_id;
    std::string debug() const;
};

class AssumeRoleWithWebIdentityError final : public detail::QueryOperationError {
  public:
    // Public for the same reason as in AssumeRoleError: inherited constructors would stay
    // protected.
    explicit AssumeRoleWithWebIdentityError(types::error::TokenServiceException e)
        : QueryOperationError(std::move(e)) {}
    explicit AssumeRoleWithWebIdentityError(Unhandled u) : QueryOperationError(std::move(u)) {}
};

}  // namespace operation::assume_role_with_web_identity

namespace protocol_serde {

// Returns the body as a plain string with no error channel, so a missing field cannot be reported
// from here.
std::string ser_assume_role_input(const operation::assume_role::AssumeRoleInput& input);
std::string ser_assume_role_with_web_identity_input(
    const operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityInput& input);
// Reads a success reply. The result can still be an error, for example when the body does not
// parse, and it then has the same type as an error sent by the service.
std::expected<operation::assume_role::AssumeRoleOutput, operation::assume_role::AssumeRoleError>
de_assume_role_http_response(const qelvo_vennic_runtime_api::http::Headers& headers,
                             std::string_view body);
// Returns an error value directly, not an expected: whatever the body holds, even something
// unreadable, has to end up as an AssumeRoleError.
operation::assume_role::AssumeRoleError de_assume_role_http_error(
    const qelvo_vennic_runtime_api::http::Headers& headers, std::string_view body);
std::expected<operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityOutput,
              operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityError>
de_assume_role_with_web_identity_http_response(
    const qelvo_vennic_runtime_api::http::Headers& headers, std::string_view body);
operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityError
de_assume_role_with_web_identity_http_error(const qelvo_vennic_runtime_api::http::Headers& headers,
                                            std::string_view body);

}  // namespace protocol_serde

namespace client {

using operation::assume_role::AssumeRoleError;
using operation::assume_role::AssumeRoleInput;
using operation::assume_role::AssumeRoleOutput;
using operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityError;
using operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityInput;
using operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityOutput;
// The operation's error is wrapped in SdkError together with the raw response type, so failures
// that come before or outside a service reply fit in the same result.
template <class O, class E>
using Result = std::expected<O, api::SdkError<E, qelvo_vennic_runtime_api::http::Response>>;

// The state behind a client: the configuration and the plugins for its calls. It is handed around
// as a shared pointer to const, so it is fixed once the client exists.
struct Handle {
    kv2::config::Config conf;
    api::runtime_plugin::RuntimePlugins runtime_plugins;
};

// The base takes the derived class as a parameter and supplies input_ and the constructors.
// Setters return the concrete builder, so calls chain. Only four input fields have a setter in
// this class: role, session name, external id and duration.
class AssumeRoleFluentBuilder
    : public kv2::client::FluentBuilderBase<AssumeRoleFluentBuilder, Handle, AssumeRoleInput> {
  public:
    using FluentBuilderBase::FluentBuilderBase;
    AssumeRoleFluentBuilder& role_arn(std::string v) {
        input_.role_arn = std::move(v);
        return *this;
    }
    AssumeRoleFluentBuilder& role_session_name(std::string v) {
        input_.role_session_name = std::move(v);
        return *this;
    }
    // The set_ form takes an optional, so a caller can pass on a setting that may be absent
    // without branching. Passing nullopt also clears an earlier value.
    AssumeRoleFluentBuilder& set_external_id(std::optional<std::string> v) {
        input_.external_id = std::move(v);
        return *this;
    }
    AssumeRoleFluentBuilder& set_duration_seconds(std::optional<std::int32_t> v) {
        input_.duration_seconds = v;
        return *this;
    }
    /// Sends the request built so far; the builder's input is used up.
    boost::asio::awaitable<Result<AssumeRoleOutput, AssumeRoleError>> send();
};

// Built like the other builder, but with setters for the token, the policy ARNs and the inline
// policy, and none for the duration.
class AssumeRoleWithWebIdentityFluentBuilder
    : public kv2::client::FluentBuilderBase<AssumeRoleWithWebIdentityFluentBuilder, Handle,
                                            AssumeRoleWithWebIdentityInput> {
  public:
    using FluentBuilderBase::FluentBuilderBase;
    AssumeRoleWithWebIdentityFluentBuilder& role_arn(std::string v) {
        input_.role_arn = std::move(v);
        return *this;
    }
    AssumeRoleWithWebIdentityFluentBuilder& role_session_name(std::string v) {
        input_.role_session_name = std::move(v);
        return *this;
    }
    AssumeRoleWithWebIdentityFluentBuilder& web_identity_token(std::string v) {
        input_.web_identity_token = std::move(v);
        return *this;
    }
    // Replaces the whole list rather than appending to it. An empty vector is stored as set, which
    // differs from nullopt.
    AssumeRoleWithWebIdentityFluentBuilder& set_policy_arns(
        std::optional<std::vector<types::PolicyDescriptorType>> v) {
        input_.policy_arns = std::move(v);
        return *this;
    }
    AssumeRoleWithWebIdentityFluentBuilder& set_policy(std::optional<std::string> v) {
        input_.policy = std::move(v);
        return *this;
    }
    /// Sends the request built so far; the builder's input is used up.
    boost::asio::awaitable<Result<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentityError>>
    send();
};

// A light front over one shared Handle: copies of a client use the same configuration and plugins.
// Each operation method starts a new builder, and nothing is sent until its send() is awaited.
class Client {
  public:
    /// As the management client: stops the program when the configuration cannot work.
    static Client from_conf(kv2::config::Config conf);
    /// The shared configuration, converted with the token service's identity.
    static Client make(const qelvo_config::SdkConfig& sdk);
    // Const, because starting a request changes only the new builder, not the client.
    AssumeRoleFluentBuilder assume_role() const { return AssumeRoleFluentBuilder(handle_); }
    AssumeRoleWithWebIdentityFluentBuilder assume_role_with_web_identity() const {
        return AssumeRoleWithWebIdentityFluentBuilder(handle_);
    }

  private:
    // Private, so a client comes only from from_conf or make, and both can set up the handle
    // before anyone uses it.
    explicit Client(std::shared_ptr<const Handle> h) : handle_(std::move(h)) {}
    // Pointer to const: clients that share the handle cannot change the settings under one
    // another.
    std::shared_ptr<const Handle> handle_;
};

}  // namespace client

using client::Client;

}  // namespace qelvo_sdk_vtok

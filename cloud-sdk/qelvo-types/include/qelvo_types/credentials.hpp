/*
 * Carries credentials and tokens from whatever supplies them to the request pipeline. A provider
 * answers with a future holding either the value or an error of one of five kinds.
 * SharedCredentialsProvider adapts such a provider to the pipeline: it awaits the answer, turns
 * credentials into an identity with their expiry, and boxes an error. The token wrapper pairs a
 * provider with a cache partition in the same way but leaves the conversion to its caller. Copies
 * of credentials and of the wrappers share their contents through reference-counted pointers.
 */
#pragma once
// Credentials and bearer tokens, the interfaces of their providers and their errors. Secret
// texts are wiped when the last copy goes and never appear in a debug form.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qelvo_vennic_runtime_api/components.hpp"

namespace qelvo_credential_types {

using qelvo_vennic_types::BoxError;
using qelvo_vennic_types::Duration;
using qelvo_vennic_types::DynError;
using SystemTime = std::chrono::system_clock::time_point;

// Copies are cheap and point at one constant block, so changed credentials need a new object. A
// moved-from object has no block, and its accessors must not be called.
class Credentials {
  public:
    // The provider name is kept as a view, not copied, so its text must outlive every copy of the
    // credentials; a string literal does. No expiry means that the credentials never expire.
    Credentials(std::string_view access_key_id, std::string_view secret_access_key,
                std::optional<std::string> session_token, std::optional<SystemTime> expires_after,
                std::string_view provider_name);
    // The accessors return references into the shared block, valid only while some copy of these
    // credentials still lives.
    const std::string& access_key_id() const { return inner_->access_key_id; }
    const std::string& secret_access_key() const { return inner_->secret_access_key; }
    const std::optional<std::string>& session_token() const { return inner_->session_token; }
    const std::optional<SystemTime>& expiry() const { return inner_->expires_after; }
    std::string_view provider_name() const { return inner_->provider_name; }
    /// Shows neither the secret key nor the session token.
    std::string debug() const;
    /// The credentials as the pipeline's identity (shared, with their expiry).
    qelvo_vennic_runtime_api::client::Identity into_identity() const;

  private:
    // Declaring the destructor also removes the implicit move constructor, so an Inner is copied,
    // never moved, and each copy wipes its own buffers.
    struct Inner {
        std::string access_key_id;
        std::string secret_access_key;
        std::optional<std::string> session_token;
        std::optional<SystemTime> expires_after;
        std::string_view provider_name;
        ~Inner();
    };
    std::shared_ptr<const Inner> inner_;
};

/// The five kinds shared by credentials and token errors.
enum class ProviderErrorKind {
    NotLoaded,
    ProviderTimedOut,
    InvalidConfiguration,
    ProviderError,
    Unhandled
};

// Made only through the named functions, which keep kind and contents in step: a timeout has a
// duration and no cause, the other kinds have a cause that may be null. The cause is shared, so
// the error can be copied.
class CredentialsError final : public DynError {
  public:
    // Called without an argument it records no cause; source() then returns null and the debug
    // form says None.
    static CredentialsError not_loaded(BoxError cause = nullptr);
    static CredentialsError not_loaded(std::string message);
    static CredentialsError provider_timed_out(Duration timeout);
    static CredentialsError invalid_configuration(BoxError cause);
    static CredentialsError invalid_configuration(std::string message);
    static CredentialsError provider_error(BoxError cause);
    static CredentialsError provider_error(std::string message);
    static CredentialsError unhandled(BoxError cause);
    static CredentialsError unhandled(std::string message);

    ProviderErrorKind kind() const { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    // The pointer is borrowed from this error, or null when there is no cause. The display text
    // leaves the cause out, so callers that want the details must follow it.
    const DynError* source() const override { return cause_.get(); }

  private:
    CredentialsError(ProviderErrorKind k, std::shared_ptr<DynError> c, Duration t = {})
        : kind_(k), cause_(std::move(c)), timeout_(t) {}
    ProviderErrorKind kind_;
    std::shared_ptr<DynError> cause_;
    Duration timeout_;
};

// Has the same shape as CredentialsError but is a type of its own, with its own wording. Here
// not_loaded has no default, so a cause or a message must be passed.
class TokenError final : public DynError {
  public:
    static TokenError not_loaded(std::string message);
    static TokenError not_loaded(BoxError cause);
    static TokenError provider_timed_out(Duration timeout);
    static TokenError invalid_configuration(BoxError cause);
    static TokenError invalid_configuration(std::string message);
    static TokenError provider_error(BoxError cause);
    static TokenError provider_error(std::string message);
    static TokenError unhandled(BoxError cause);
    static TokenError unhandled(std::string message);

    ProviderErrorKind kind() const { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    const DynError* source() const override { return cause_.get(); }

  private:
    TokenError(ProviderErrorKind k, std::shared_ptr<DynError> c, Duration t = {})
        : kind_(k), cause_(std::move(c)), timeout_(t) {}
    ProviderErrorKind kind_;
    std::shared_ptr<DynError> cause_;
    Duration timeout_;
};

using CredentialsResult = std::expected<Credentials, CredentialsError>;
using TokenResult = std::expected<qelvo_vennic_runtime_api::client::Token, TokenError>;
using ProvideCredentialsFuture = qelvo_vennic_async::NowOrLater<CredentialsResult>;
using ProvideTokenFuture = qelvo_vennic_async::NowOrLater<TokenResult>;

// Implementations are held as shared pointers to const and may be asked again through any copy of
// a wrapper, so state they change while answering must be mutable and guarded by themselves.
class ProvideCredentials {
  public:
    virtual ~ProvideCredentials() = default;
    virtual std::string debug() const = 0;
    virtual ProvideCredentialsFuture provide_credentials() const = 0;
    // Answers at once instead of through a future. A provider that doesn't override it has nothing
    // to fall back on.
    virtual std::optional<Credentials> fallback_on_interrupt() const { return std::nullopt; }
};

class ProvideToken {
  public:
    virtual ~ProvideToken() = default;
    virtual std::string debug() const = 0;
    virtual ProvideTokenFuture provide_token() const = 0;
};

/// A fixed set of credentials is itself a provider.
class StaticCredentialsProvider final : public ProvideCredentials {
  public:
    explicit StaticCredentialsProvider(Credentials c) : creds_(std::move(c)) {}
    std::string debug() const override { return creds_.debug(); }
    ProvideCredentialsFuture provide_credentials() const override {
        return ProvideCredentialsFuture::ready(creds_);
    }

  private:
    Credentials creds_;
};

/// A shared provider with an identity-cache slot of its own; copies share both.
class SharedCredentialsProvider final : public qelvo_vennic_runtime_api::client::ResolveIdentity {
  public:
    explicit SharedCredentialsProvider(std::shared_ptr<const ProvideCredentials> provider);
    static SharedCredentialsProvider from_credentials(Credentials c) {
        return SharedCredentialsProvider(std::make_shared<StaticCredentialsProvider>(std::move(c)));
    }
    // Asks the wrapped provider directly and gives its credentials, where resolve_identity gives
    // the pipeline's identity.
    ProvideCredentialsFuture provide_credentials() const {
        return provider_->provide_credentials();
    }
    // The reference is valid only while some owner of the provider remains.
    const ProvideCredentials& provider() const { return *provider_; }
    std::string debug() const override;

    qelvo_vennic_runtime_api::client::IdentityFuture resolve_identity(
        const qelvo_vennic_runtime_api::client::RuntimeComponents& rc,
        const qelvo_vennic_types::ConfigBag& cfg) const override;
    std::optional<qelvo_vennic_runtime_api::client::IdentityCachePartition> cache_partition()
        const override {
        return partition_;
    }

  private:
    std::shared_ptr<const ProvideCredentials> provider_;
    qelvo_vennic_runtime_api::client::IdentityCachePartition partition_;
};

// Unlike its credentials counterpart this is not an identity resolver; it only keeps a provider
// and its cache partition together. Copies share both, while a second wrapper built around the
// same provider gets a new partition.
class SharedTokenProvider {
  public:
    explicit SharedTokenProvider(std::shared_ptr<const ProvideToken> provider);
    ProvideTokenFuture provide_token() const { return provider_->provide_token(); }
    qelvo_vennic_runtime_api::client::IdentityCachePartition cache_partition() const {
        return partition_;
    }
    std::string debug() const;

  private:
    std::shared_ptr<const ProvideToken> provider_;
    qelvo_vennic_runtime_api::client::IdentityCachePartition partition_;
};

/// Overwrites a text's whole buffer before it is released.
void wipe(std::string& s);

}  // namespace qelvo_credential_types

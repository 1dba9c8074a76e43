/*
 * Builds and wipes credentials, words the provider errors, and connects a credentials provider to
 * the pipeline. Secrets live in one shared block whose destructor overwrites them. Both error
 * classes get their constructors from one macro and their debug text from one helper, differing in
 * wording and in the name of one kind. Resolving an identity starts a coroutine that owns the
 * provider, awaits its answer and passes on either an identity or a boxed error.
 */
#include "qelvo_types/credentials.hpp"

#include <string.h>

#include "qelvo_vennic_types/date_time.hpp"

namespace qelvo_credential_types {

using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::quote;

// Clears the spare capacity too, because a text that was once longer can leave old characters
// behind its end. With 20 characters in a buffer of 30, all 30 are overwritten.
void wipe(std::string& s) {
    // Growing to exactly the capacity does not reallocate, so the old buffer can't be freed with
    // the secret still in it.
    s.resize(s.capacity());
    // Unlike memset, this call is not dropped by the optimiser when the buffer is never read
    // again.
    explicit_bzero(s.data(), s.size());
    s.clear();
}

// The temporary Inner is copied into the shared block, since it has no move constructor, and its
// own destructor then wipes the temporary's secrets.
Credentials::Credentials(std::string_view access_key_id, std::string_view secret_access_key,
                         std::optional<std::string> session_token,
                         std::optional<SystemTime> expires_after, std::string_view provider_name)
    : inner_(std::make_shared<const Inner>(
          Inner{std::string(access_key_id), std::string(secret_access_key),
                std::move(session_token), expires_after, provider_name})) {}

// Runs for the shared block when its last owner goes. The block is const, but a destructor may
// still change its members.
Credentials::Inner::~Inner() {
    wipe(access_key_id);
    wipe(secret_access_key);
    if (session_token) wipe(*session_token);
}

// The session token is left out entirely, and the secret key is replaced by a fixed text, so the
// output doesn't even tell its length.
std::string Credentials::debug() const {
    std::string expiry = quote("never");
    if (inner_->expires_after) {
        // Fractions are dropped: an expiry 1893456000.9 seconds after the epoch is shown as
        // 1893456000, in date form.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        inner_->expires_after->time_since_epoch())
                        .count();
        // Times before the epoch are turned into an error without trying the formatter, so they
        // share the fallback below with times that it rejects.
        auto text = secs >= 0
                        ? qelvo_vennic_types::DateTime::from_secs(secs).fmt(
                              qelvo_vennic_types::DateTimeFormat::Rfc3339Utc)
                        : std::unexpected(qelvo_vennic_types::DateTimeFormatError("before epoch"));
        // The fallback shows the clock's raw tick count, so an expiry that can't be written as a
        // date still appears in the output.
        expiry = text
                     ? quote(*text)
                     : "SystemTime { nanos_since_epoch: " +
                           std::to_string(inner_->expires_after->time_since_epoch().count()) + " }";
    }
    return DebugStruct("Credentials")
        .field("provider_name", quote(inner_->provider_name))
        .field("access_key_id", quote(inner_->access_key_id))
        .field("secret_access_key", quote("** redacted **"))
        .field("expires_after", expiry)
        .finish();
}

// The identity holds a copy that shares the secret block, so the secrets stay in memory until the
// identity is gone too. The expiry is passed separately, so it can be read without knowing what
// the identity contains.
qelvo_vennic_runtime_api::client::Identity Credentials::into_identity() const {
    return qelvo_vennic_runtime_api::client::Identity(*this, inner_->expires_after);
}

namespace {

// The token flag matters for NotLoaded alone; the other kinds have one name for both error
// classes.
std::string_view kind_name(ProviderErrorKind k, bool token) {
    switch (k) {
        case ProviderErrorKind::NotLoaded:
            return token ? "TokenNotLoaded" : "CredentialsNotLoaded";
        case ProviderErrorKind::ProviderTimedOut:
            return "ProviderTimedOut";
        case ProviderErrorKind::InvalidConfiguration:
            return "InvalidConfiguration";
        case ProviderErrorKind::ProviderError:
            return "ProviderError";
        case ProviderErrorKind::Unhandled:
            // Leaves the switch for the return below, which also covers a value outside the
            // enumeration. Having no default label lets the compiler warn about a kind added
            // without a case.
            break;
    }
    return "Unhandled";
}

// The name appears twice, once outside the parentheses and once as the struct inside them. A
// timeout shows its duration, the other kinds their cause, with None for a null one.
std::string error_debug(ProviderErrorKind k, bool token, const std::shared_ptr<DynError>& cause,
                        Duration timeout) {
    std::string name(kind_name(k, token));
    if (k == ProviderErrorKind::ProviderTimedOut)
        return name + "(" +
               DebugStruct(name)
                   .field("timeout_duration", qelvo_vennic_types::duration_debug(timeout))
                   .finish() +
               ")";
    return name + "(" +
           DebugStruct(name).field("source", cause ? cause->debug() : "None").finish() + ")";
}

// Wraps a plain message as a cause, so it is reached through source() and the debug form while the
// display text stays the fixed sentence for the kind.
std::shared_ptr<DynError> text(std::string message) {
    return std::make_shared<qelvo_vennic_types::MessageError>(std::move(message));
}

// Rounds down: 1500 ms gives "1" and anything under a second gives "0". The debug form receives
// the full duration instead.
std::string whole_seconds(Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// Defines the constructors that both error classes share, so that a change here reaches both.
// not_loaded is defined separately for each class below.
#define PROVIDER_ERROR_CONSTRUCTORS(T)                                               \
    T T::provider_timed_out(Duration timeout) {                                      \
        return T(ProviderErrorKind::ProviderTimedOut, nullptr, timeout);             \
    }                                                                                \
    T T::invalid_configuration(BoxError cause) {                                     \
        return T(ProviderErrorKind::InvalidConfiguration, std::move(cause));         \
    }                                                                                \
    T T::invalid_configuration(std::string message) {                                \
        return T(ProviderErrorKind::InvalidConfiguration, text(std::move(message))); \
    }                                                                                \
    T T::provider_error(BoxError cause) {                                            \
        return T(ProviderErrorKind::ProviderError, std::move(cause));                \
    }                                                                                \
    T T::provider_error(std::string message) {                                       \
        return T(ProviderErrorKind::ProviderError, text(std::move(message)));        \
    }                                                                                \
    T T::unhandled(BoxError cause) {                                                 \
        return T(ProviderErrorKind::Unhandled, std::move(cause));                    \
    }                                                                                \
    T T::unhandled(std::string message) {                                            \
        return T(ProviderErrorKind::Unhandled, text(std::move(message)));            \
    }

PROVIDER_ERROR_CONSTRUCTORS(CredentialsError)
PROVIDER_ERROR_CONSTRUCTORS(TokenError)
#undef PROVIDER_ERROR_CONSTRUCTORS

CredentialsError CredentialsError::not_loaded(BoxError cause) {
    // A null cause is stored as it is; nothing is put in its place.
    return CredentialsError(ProviderErrorKind::NotLoaded, std::move(cause));
}
CredentialsError CredentialsError::not_loaded(std::string message) {
    return CredentialsError(ProviderErrorKind::NotLoaded, text(std::move(message)));
}
TokenError TokenError::not_loaded(BoxError cause) {
    return TokenError(ProviderErrorKind::NotLoaded, std::move(cause));
}
TokenError TokenError::not_loaded(std::string message) {
    return TokenError(ProviderErrorKind::NotLoaded, text(std::move(message)));
}

// The text depends on the kind alone, plus the seconds of a timeout. The cause is not mentioned,
// so logging this text by itself loses the reason.
std::string CredentialsError::display() const {
    switch (kind_) {
        case ProviderErrorKind::NotLoaded:
            return "the credential provider was not enabled";
        case ProviderErrorKind::ProviderTimedOut:
            return "credentials provider timed out after " + whole_seconds(timeout_) + " seconds";
        case ProviderErrorKind::InvalidConfiguration:
            return "the credentials provider was not properly configured";
        case ProviderErrorKind::ProviderError:
            return "an error occurred while loading credentials";
        case ProviderErrorKind::Unhandled:
            break;
    }
    return "unexpected credentials error";
}

// False selects the credentials name, CredentialsNotLoaded; the token class passes true and gets
// TokenNotLoaded.
std::string CredentialsError::debug() const {
    return error_debug(kind_, false, cause_, timeout_);
}

std::string TokenError::display() const {
    switch (kind_) {
        case ProviderErrorKind::NotLoaded:
            return "the access token provider was not enabled";
        case ProviderErrorKind::ProviderTimedOut:
            return "access token provider timed out after " + whole_seconds(timeout_) + " seconds";
        case ProviderErrorKind::InvalidConfiguration:
            return "the access token provider was not properly configured";
        case ProviderErrorKind::ProviderError:
            return "an error occurred while loading an access token";
        case ProviderErrorKind::Unhandled:
            break;
    }
    return "unexpected access token providererror";
}

std::string TokenError::debug() const {
    return error_debug(kind_, true, cause_, timeout_);
}

// The provider must not be null, as it is used later without a check. Each construction makes a
// partition, so wrapping one provider twice gives two cache slots; copy the wrapper to keep one.
SharedCredentialsProvider::SharedCredentialsProvider(std::shared_ptr<const ProvideCredentials> p)
    : provider_(std::move(p)),
      partition_(qelvo_vennic_runtime_api::client::IdentityCachePartition::make()) {}

// Includes the provider's own debug text, so each provider has to keep its secrets out of that
// text itself.
std::string SharedCredentialsProvider::debug() const {
    return "SharedCredentialsProvider(" + provider_->debug() + ", " + partition_.debug() + ")";
}

qelvo_vennic_runtime_api::client::IdentityFuture SharedCredentialsProvider::resolve_identity(
    const qelvo_vennic_runtime_api::client::RuntimeComponents&,
    const qelvo_vennic_types::ConfigBag&) const {
    // The coroutine gets its own reference and doesn't use this wrapper, which may therefore be
    // destroyed before the future is awaited.
    auto provider = provider_;
    // The provider is handed over as a parameter, not captured: parameters live in the coroutine's
    // frame, while captures would die with the temporary lambda before the body runs.
    return qelvo_vennic_runtime_api::client::IdentityFuture::later(
        [](std::shared_ptr<const ProvideCredentials> p)
            -> boost::asio::awaitable<
                std::expected<qelvo_vennic_runtime_api::client::Identity, BoxError>> {
            auto result = co_await p->provide_credentials().get();
            // The pipeline takes one general error type, so the CredentialsError is moved into a
            // box.
            if (!result)
                co_return std::unexpected(qelvo_vennic_types::box_error(std::move(result.error())));
            co_return result->into_identity();
        }(std::move(provider)));
}

// As with credentials, the provider must not be null and every construction makes a new cache
// partition.
SharedTokenProvider::SharedTokenProvider(std::shared_ptr<const ProvideToken> p)
    : provider_(std::move(p)),
      partition_(qelvo_vennic_runtime_api::client::IdentityCachePartition::make()) {}

std::string SharedTokenProvider::debug() const {
    return "SharedTokenProvider(" + provider_->debug() + ", " + partition_.debug() + ")";
}

}  // namespace qelvo_credential_types

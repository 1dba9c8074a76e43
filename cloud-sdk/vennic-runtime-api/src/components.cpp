/*
 * Implements the component set that a call runs with, along with the identity, endpoint and retry
 * values those components exchange. A RuntimeComponentsBuilder collects entries, each tracked with
 * the name of the builder that set it, and merge_from layers one builder over another.
 * validate_base_client_config checks the builder while parts may still be absent; build() then
 * demands the required parts and yields RuntimeComponents, whose lookups and validate_final_config
 * rely on that guarantee. The debug() methods render the same state as nested text.
 */
#include "qelvo_vennic_runtime_api/components.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "qelvo_vennic_types/date_time.hpp"

namespace qelvo_vennic_runtime_api::client {

using namespace qelvo_vennic_types;

std::string ResolveEndpointError::debug() const {
    return DebugStruct("ResolveEndpointError")
        .field("message", quote(message_))
        .field("source", source_ ? "Some(" + source_->debug() + ")" : "None")
        .finish();
}

std::string InvalidEndpointError::display() const {
    switch (kind_) {
        case Kind::EndpointMustHaveScheme:
            return "endpoint must contain a valid scheme";
        case Kind::FailedToConstructAuthority:
            // The authority is appended to the message for this kind alone, since it is the value
            // that failed to parse.
            return "endpoint must contain a valid authority when combined with endpoint prefix: " +
                   authority_;
        case Kind::FailedToConstructUri:
            break;
    }
    return "failed to construct URI";
}

// Both construction failures dereference `source_`, so they must be created with one; a missing
// scheme has no underlying cause and is printed by name alone.
std::string InvalidEndpointError::debug() const {
    std::string kind;
    switch (kind_) {
        case Kind::EndpointMustHaveScheme:
            kind = "EndpointMustHaveScheme";
            break;
        case Kind::FailedToConstructAuthority:
            kind = DebugStruct("FailedToConstructAuthority")
                       .field("authority", quote(authority_))
                       .field("source", source_->debug())
                       .finish();
            break;
        case Kind::FailedToConstructUri:
            kind = DebugStruct("FailedToConstructUri").field("source", source_->debug()).finish();
    }
    return DebugStruct("InvalidEndpointError").field("kind", kind).finish();
}

std::string RetryReason::display() const {
    std::string out(error_kind_display(kind));
    // The delay is added only when one was given, so a reason without it reads as the bare error
    // kind.
    if (retry_after) out += " after " + duration_debug(*retry_after);
    return out;
}
std::string RetryReason::debug() const {
    return DebugStruct("RetryableError")
        .field("kind", std::string(error_kind_name(kind)))
        .field("retry_after", retry_after ? "Some(" + duration_debug(*retry_after) + ")" : "None")
        .finish();
}

std::string RetryAction::display() const {
    switch (kind_) {
        case Kind::NoActionIndicated:
            return "no action indicated";
        case Kind::RetryIndicated:
            // `reason_` is dereferenced unchecked: a RetryIndicated action must carry a reason,
            // while the other two kinds never read it.
            return "retry " + reason_->display();
        case Kind::RetryForbidden:
            break;
    }
    return "retry forbidden";
}
std::string RetryAction::debug() const {
    switch (kind_) {
        case Kind::NoActionIndicated:
            return "NoActionIndicated";
        case Kind::RetryIndicated:
            return debug_tuple("RetryIndicated", reason_->debug());
        case Kind::RetryForbidden:
            break;
    }
    return "RetryForbidden";
}

// `debug_view_` is a callable that receives the identity itself and decides how its data is
// rendered; this method adds just the expiry, converted to a DateTime for display.
std::string Identity::debug() const {
    std::string exp = "None";
    if (expiration_) {
        exp = "Some(" + DateTime::from_system_time(*expiration_).display() + ")";
    }
    return DebugStruct("Identity")
        .field("data", debug_view_(*this))
        .field("expiration", exp)
        .finish();
}

// The temporary Inner is destroyed once the shared one exists, and its destructor wipes that
// buffer as well. Copies of the Token's pointer share one Inner, wiped when the last owner goes.
Token::Token(std::string_view token, std::optional<Identity::TimePoint> expiration)
    : inner_(std::make_shared<Inner>(Inner{std::string(token), expiration})) {}

Token::Inner::~Inner() {
    // Wipe the whole capacity so no copy of the token stays in freed memory.
    token.resize(token.capacity());
    // Growing to the current capacity cannot reallocate, so data() is still the original buffer
    // and size() now spans all of it. A plain memset just before the memory is freed could be
    // optimized away; explicit_bzero is not.
    explicit_bzero(token.data(), token.size());
}

// Hands out process-wide unique partitions. fetch_add returns the old value, so the first call
// gives 0 and the second 1, and concurrent calls cannot receive the same number.
IdentityCachePartition IdentityCachePartition::make() {
    static std::atomic<std::size_t> next{0};
    return IdentityCachePartition{next.fetch_add(1, std::memory_order_seq_cst)};
}

// `inner` must not be null, and `inner_` has to be initialized before `partition_`, which reads
// it.
SharedIdentityResolver::SharedIdentityResolver(std::shared_ptr<const ResolveIdentity> inner)
    : inner_(std::move(inner)),
      partition_(inner_->cache_partition().value_or(IdentityCachePartition{0})) {
    // The 0 used above is just a placeholder. A resolver that names no partition gets a fresh one
    // here, once per construction, so wrapping the same resolver twice gives two partitions.
    if (!inner_->cache_partition()) partition_ = IdentityCachePartition::make();
}

std::string SharedIdentityResolver::debug() const {
    return DebugStruct("SharedIdentityResolver")
        .field("inner", inner_->debug())
        .field("cache_partition", partition_.debug())
        .finish();
}

std::string StaticAuthSchemeOptionResolver::debug() const {
    return DebugStruct("StaticAuthSchemeOptionResolver")
        .field("auth_scheme_options", qelvo_vennic_types::debug(options_))
        .finish();
}

std::string BehaviorVersion::debug() const {
    static constexpr const char* names[] = {"V2023_11_09", "V2024_03_28", "V2025_01_17"};
    // `v_` indexes the table directly, so a new version needs its name added at the matching
    // position.
    return debug_tuple("BehaviorVersion", names[v_]);
}

// Setting the same scheme id again replaces the earlier resolver. The entry records this builder's
// name as its origin.
RuntimeComponentsBuilder& RuntimeComponentsBuilder::set_identity_resolver(
    AuthSchemeId id, SharedIdentityResolver r) {
    if (!identity_resolvers_) identity_resolvers_.emplace();
    identity_resolvers_->insert_or_assign(
        id, Tracked<SharedIdentityResolver>{builder_name_, std::move(r)});
    return *this;
}

// Layers `other` on top of this builder. Single components from `other` win when set, and list
// entries are appended after the existing ones. Tracked entries are copied whole, so they keep the
// name of the builder they came from, and `builder_name_` is unchanged. `other` must be a
// different object, since a vector cannot insert a range of its own elements.
RuntimeComponentsBuilder& RuntimeComponentsBuilder::merge_from(
    const RuntimeComponentsBuilder& other) {
    auto single = [](auto& mine, const auto& theirs) {
        // An unset value in `other` does not clear what is already here.
        if (theirs) mine = theirs;
    };
    auto list = [](auto& mine, const auto& theirs) {
        mine.insert(mine.end(), theirs.begin(), theirs.end());
    };
    single(auth_scheme_option_resolver_, other.auth_scheme_option_resolver_);
    single(http_client_, other.http_client_);
    single(endpoint_resolver_, other.endpoint_resolver_);
    list(auth_schemes_, other.auth_schemes_);
    single(identity_cache_, other.identity_cache_);
    // Merged key by key: resolvers for ids absent from `other` survive, and shared ids take the
    // entry from `other`. The map is created only when needed, because build() treats an unset map
    // as a missing component.
    if (other.identity_resolvers_) {
        if (!identity_resolvers_) identity_resolvers_.emplace();
        for (const auto& [id, r] : *other.identity_resolvers_)
            identity_resolvers_->insert_or_assign(id, r);
    }
    list(interceptors_, other.interceptors_);
    list(retry_classifiers_, other.retry_classifiers_);
    single(retry_strategy_, other.retry_strategy_);
    single(time_source_, other.time_source_);
    single(sleep_impl_, other.sleep_impl_);
    list(config_validators_, other.config_validators_);
    return *this;
}

// Checks requirements in a fixed order and reports the first that is missing. Nothing is moved
// before all checks pass. The HTTP client, time source and sleep implementation are not required
// and stay optional in the result.
std::expected<RuntimeComponents, ComponentsBuildError> RuntimeComponentsBuilder::build() && {
    if (!auth_scheme_option_resolver_)
        return std::unexpected(ComponentsBuildError(
            "the `auth_scheme_option_resolver` runtime component is required"));
    if (!endpoint_resolver_)
        return std::unexpected(
            ComponentsBuildError("the `endpoint_resolver` runtime component is required"));
    if (auth_schemes_.empty())
        return std::unexpected(
            ComponentsBuildError("at least one `auth_schemes` runtime component is required"));
    if (!identity_cache_)
        return std::unexpected(
            ComponentsBuildError("the `identity_cache` runtime component is required"));
    if (!identity_resolvers_)
        return std::unexpected(ComponentsBuildError(
            "at least one `identity_resolvers` runtime component is required"));
    if (!retry_strategy_)
        return std::unexpected(
            ComponentsBuildError("the `retry_strategy` runtime component is required"));
    // Lower priorities come first, and the stable sort keeps equal ones in registration order:
    // priorities 10, 5, 10 become 5, then the two 10s as they were added.
    std::stable_sort(
        retry_classifiers_.begin(), retry_classifiers_.end(),
        [](const auto& a, const auto& b) { return a.value->priority() < b.value->priority(); });
    // The required parts become plain members of RuntimeComponents, so its users need no presence
    // check for them.
    auto a = std::move(*auth_scheme_option_resolver_);
    auto e = std::move(*endpoint_resolver_);
    auto c = std::move(*identity_cache_);
    auto r = std::move(*retry_strategy_);
    // Moving out of an optional leaves it engaged with a moved-from value. The resets make the
    // builder stored inside the result show these slots as empty.
    auth_scheme_option_resolver_.reset();
    endpoint_resolver_.reset();
    identity_cache_.reset();
    retry_strategy_.reset();
    return RuntimeComponents(std::move(*this), std::move(a), std::move(e), std::move(c),
                             std::move(r));
}

// Runs the validators in registration order, then the HTTP client, then the identity cache, and
// stops at the first error. It works on a builder, before build() has enforced anything, so the
// last two are checked for presence.
std::expected<void, BoxError> RuntimeComponentsBuilder::validate_base_client_config(
    const ConfigBag& cfg) const {
    for (const auto& v : config_validators_) {
        std::expected<void, BoxError> r;
        // A validator is either a plain function or an object; validator() is dereferenced only
        // when there is no function.
        if (auto fn = v.value.static_fn()) {
            r = fn(*this, cfg);
        } else {
            r = v.value.validator()->validate_base_client_config(*this, cfg);
        }
        if (!r) return r;
    }
    if (http_client_) {
        if (auto r = http_client_->value->validate_base_client_config(*this, cfg); !r) return r;
    }
    if (identity_cache_) {
        if (auto r = identity_cache_->value->validate_base_client_config(*this, cfg); !r) return r;
    }
    return {};
}

namespace {
template <class T>
std::string debug_opt(const std::optional<Tracked<T>>& t) {
    return t ? "Some(" + t->debug() + ")" : std::string("None");
}
template <class T>
std::string debug_list(const std::vector<Tracked<T>>& l) {
    std::string out = "[";
    for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + l[i].debug();
    return out + "]";
}
// An unset map prints as None and an engaged empty one as Some({}), which keeps the distinction
// that build() tests. Entries follow the map's key order, not the order of registration.
std::string debug_map(
    const std::optional<std::map<AuthSchemeId, Tracked<SharedIdentityResolver>>>& m) {
    if (!m) return "None";
    std::string out = "Some({";
    bool first = true;
    for (const auto& [id, r] : *m) {
        out += (first ? "" : ", ") + id.debug() + ": " + r.debug();
        first = false;
    }
    return out + "})";
}
}  // namespace

std::string RuntimeComponentsBuilder::debug() const {
    return DebugStruct("RuntimeComponentsBuilder")
        .field("builder_name", quote(builder_name_))
        .field("auth_scheme_option_resolver", debug_opt(auth_scheme_option_resolver_))
        .field("http_client", debug_opt(http_client_))
        .field("endpoint_resolver", debug_opt(endpoint_resolver_))
        .field("auth_schemes", debug_list(auth_schemes_))
        .field("identity_cache", debug_opt(identity_cache_))
        .field("identity_resolvers", debug_map(identity_resolvers_))
        .field("interceptors", debug_list(interceptors_))
        .field("retry_classifiers", debug_list(retry_classifiers_))
        .field("retry_strategy", debug_opt(retry_strategy_))
        .field("time_source", debug_opt(time_source_))
        .field("sleep_impl", debug_opt(sleep_impl_))
        .field("config_validators", debug_list(config_validators_))
        .finish();
}

// One shared instance, initialized on first use in a thread-safe way. It is const, so callers that
// want to add components work on a copy.
const RuntimeComponentsBuilder& empty_runtime_components_builder() {
    static const RuntimeComponentsBuilder empty("empty");
    return empty;
}

// Scans in registration order and returns the first match. When merged builders supply the same id
// twice, the earlier scheme is used, unlike identity resolvers, where the later entry replaces the
// earlier.
std::optional<SharedAuthScheme> RuntimeComponents::auth_scheme(AuthSchemeId id) const {
    for (const auto& s : b_.auth_schemes_)
        if (s.value->scheme_id() == id) return s.value;
    return std::nullopt;
}

std::optional<SharedIdentityResolver> RuntimeComponents::identity_resolver(AuthSchemeId id) const {
    // Dereferenced without a check because build() refuses a builder whose resolver map is unset.
    auto it = b_.identity_resolvers_->find(id);
    if (it == b_.identity_resolvers_->end()) return std::nullopt;
    return it->second.value;
}

// The second validation pass, run on finished components, in the same order as the first and also
// stopping at the first error.
std::expected<void, BoxError> RuntimeComponents::validate_final_config(const ConfigBag& cfg) const {
    for (const auto& v : b_.config_validators_) {
        // Plain-function validators give null here and are skipped; they take part in the base
        // pass only.
        if (const auto* shared = v.value.validator()) {
            if (auto r = shared->validate_final_config(*this, cfg); !r) return r;
        }
    }
    if (b_.http_client_) {
        if (auto r = b_.http_client_->value->validate_final_config(*this, cfg); !r) return r;
    }
    // Needs no presence check, unlike in the base pass, because build() made the cache a required
    // member.
    return identity_cache_.value->validate_final_config(*this, cfg);
}

// Prints the four required parts from this object's own members and the rest from the stored
// builder, where build() emptied those four slots.
std::string RuntimeComponents::debug() const {
    return DebugStruct("RuntimeComponents")
        .field("auth_scheme_option_resolver", auth_scheme_option_resolver_.debug())
        .field("http_client", debug_opt(b_.http_client_))
        .field("endpoint_resolver", endpoint_resolver_.debug())
        .field("auth_schemes", debug_list(b_.auth_schemes_))
        .field("identity_cache", identity_cache_.debug())
        .field("identity_resolvers", debug_map(b_.identity_resolvers_))
        .field("interceptors", debug_list(b_.interceptors_))
        .field("retry_classifiers", debug_list(b_.retry_classifiers_))
        .field("retry_strategy", retry_strategy_.debug())
        .field("time_source", debug_opt(b_.time_source_))
        .field("sleep_impl", debug_opt(b_.sleep_impl_))
        .field("config_validators", debug_list(b_.config_validators_))
        .finish();
}

}  // namespace qelvo_vennic_runtime_api::client

namespace qelvo_vennic_runtime_api::client::interceptors {
// Reports a broken internal rule rather than a recoverable error: the accessor was called before
// its value was put in the context. It panics with the accessor's name in the message.
void missing_in_context(std::string_view accessor) {
    qelvo_vennic_types::panic("`" + std::string(accessor) +
                              "` wasn't set in the underlying interceptor context. This is a bug.");
}
}  // namespace qelvo_vennic_runtime_api::client::interceptors

/*
 * Holds the settings that the credential and region providers share, and turns them into an
 * SdkConfig. ProviderConfig is changed by copying: each with_ method returns a modified copy, and
 * copies go on sharing one lazily filled profile cell until something that affects loading
 * changes. The first call to try_profile reads and parses the files, and later calls get the
 * stored result, success or failure. client_config uses those sections only if they are already
 * there, and passes them with the environment to an EnvServiceConfig, which answers later setting
 * lookups. The parse functions check setting text and give back the original text in their errors.
 */
#include "qelvo_config/provider_config.hpp"

#include "qelvo_config/sdk_config.hpp"

#include <atomic>

#include <boost/url/parse.hpp>

namespace qelvo_config {

using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::Level;

std::string InvalidAppName::display() const {
    return "The app name can only have alphanumeric characters, or any of '!' |  '#' |  '$' |  "
           "'%' |  '&' |  '\\'' |  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'";
}

// Accepts ASCII letters, digits and the listed punctuation only, so a space, a slash or a byte of
// a non-ASCII character rejects the whole name. An empty name gives the same error.
std::expected<AppName, InvalidAppName> AppName::make(std::string name) {
    if (name.empty()) return std::unexpected(InvalidAppName());
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return std::unexpected(InvalidAppName());
    }
    // The flag is static, so the length warning is logged at most once per process. The size test
    // comes first, so short names don't use up that one warning. A name of 51 characters is still
    // accepted.
    static std::atomic<bool> warned{false};
    if (name.size() > 50 && !warned.exchange(true))
        VENNIC_LOG(Level::Warn, "qelvo_types::app_name",
                   "The `app_name` set when configuring the SDK client is recommended to have no "
                   "more than 50 characters.");
    return AppName(std::move(name));
}

// Ignores case, so "TRUE" and "False" are accepted, but "1", "yes", an empty string and " true"
// with its leading space are errors. The error carries the text as it was given, not the lowered
// copy.
std::expected<bool, InvalidValue> parse_bool(const std::string& text) {
    std::string lower = text;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true") return true;
    if (lower == "false") return false;
    return std::unexpected(InvalidValue("InvalidBooleanValue", text, "boolean"));
}

std::expected<std::uint32_t, InvalidValue> parse_uint(const std::string& text) {
    std::string_view digits = text;
    // One leading plus sign is allowed, so "+5" gives 5, while "+" alone leaves no digits and
    // fails.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Ten digits are enough for the largest 32-bit value, 4294967295. Capping the length here also
    // keeps the 64-bit sum from overflowing: it can reach 9999999999 at most, and the range check
    // after the loop catches what is above 32 bits.
    if (digits.empty() || digits.size() > 10)
        return std::unexpected(InvalidValue("InvalidUintValue", text, "u32"));
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::unexpected(InvalidValue("InvalidUintValue", text, "u32"));
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return std::unexpected(InvalidValue("InvalidUintValue", text, "u32"));
    return static_cast<std::uint32_t>(v);
}

std::expected<std::string, InvalidValue> parse_url(const std::string& text) {
    auto u = boost::urls::parse_absolute_uri(text);
    if (!u || !u->has_authority())
        return std::unexpected(InvalidValue("InvalidUrlValue", text, "URL"));
    return text;
}

std::string RetryConfigError::display() const {
    switch (kind_) {
        case Kind::InvalidRetryMode:
            return "invalid retry configuration";
        case Kind::MaxAttemptsMustNotBeZero:
            return "invalid configuration: It is invalid to set max attempts to 0. Unset it or set "
                   "it to an integer greater than or equal to one.";
        case Kind::FailedToParseMaxAttempts:
            break;
    }
    return "failed to parse max attempts";
}

std::string RetryConfigError::debug() const {
    // Indexed by the numeric value of kind_, so the names must stay in the order in which Kind
    // declares its values.
    static constexpr const char* names[] = {"InvalidRetryMode", "MaxAttemptsMustNotBeZero",
                                            "FailedToParseMaxAttempts"};
    return DebugStruct("RetryConfigError").field("kind", names[static_cast<int>(kind_)]).finish();
}

// Wraps parse_uint with the rules for an attempt count: "3" gives 3, "0" gets an error kind of its
// own, and text that doesn't parse becomes FailedToParseMaxAttempts with the reason attached as
// its source.
std::expected<std::uint32_t, RetryConfigError> validate_max_attempts(const std::string& text) {
    auto v = parse_uint(text);
    if (!v) {
        // parse_uint reports only that it failed, so the reason is worked out again from the text.
        // For example "12345678901", with eleven digits, is reported as too large and "abc" as an
        // invalid digit.
        std::string why =
            text.empty() ? "cannot parse integer from empty string"
            : text.size() > 10 && text.find_first_not_of("+0123456789") == std::string::npos
                ? "number too large to fit in target type"
                : "invalid digit found in string";
        return std::unexpected(
            RetryConfigError(RetryConfigError::Kind::FailedToParseMaxAttempts,
                             std::make_shared<qelvo_vennic_types::MessageError>(why)));
    }
    if (*v == 0)
        return std::unexpected(RetryConfigError(RetryConfigError::Kind::MaxAttemptsMustNotBeZero));
    return *v;
}

// Sets only the sleep implementation; the other members keep the defaults of their declarations.
ProviderConfig ProviderConfig::default_config() {
    ProviderConfig c;
    c.sleep_impl_ = qelvo_vennic_async::default_async_sleep();
    return c;
}

ProviderConfig ProviderConfig::init(qelvo_vennic_async::SharedTimeSource time,
                                    std::optional<qelvo_vennic_async::SharedAsyncSleep> sleep) {
    ProviderConfig c;
    c.time_source_ = std::move(time);
    c.sleep_impl_ = std::move(sleep);
    return c;
}

// Copies the settings but not the loaded profile. A plain copy shares profile_cell_ with its
// source, so a setter that changes an input of try_profile must start here, or the copy would
// return sections loaded from the old inputs. The source config keeps its own cell.
ProviderConfig ProviderConfig::fresh_cell() const {
    ProviderConfig c = *this;
    c.profile_cell_ = std::make_shared<Cell>();
    return c;
}

// The region plays no part in loading the profile, so the copy keeps the shared cell and files
// already read are not read again. The same holds for the HTTP client, FIPS and dual-stack
// setters.
ProviderConfig ProviderConfig::with_region(std::optional<Region> region) const {
    ProviderConfig c = *this;
    c.region_ = std::move(region);
    return c;
}

ProviderConfig ProviderConfig::with_http_client(
    qelvo_vennic_runtime_api::client::SharedHttpClient client) const {
    ProviderConfig c = *this;
    c.http_client_ = std::move(client);
    return c;
}

ProviderConfig ProviderConfig::with_fs(Fs fs) const {
    ProviderConfig c = fresh_cell();
    c.fs_ = std::move(fs);
    return c;
}

ProviderConfig ProviderConfig::with_env(Env env) const {
    ProviderConfig c = fresh_cell();
    c.env_ = std::move(env);
    return c;
}

ProviderConfig ProviderConfig::with_profile_config(std::optional<EnvConfigFiles> files,
                                                   std::optional<std::string> name) const {
    // With nothing to change, the cell stays shared and a finished load is kept.
    if (!files && !name) return *this;
    ProviderConfig c = fresh_cell();
    // An argument that is absent leaves the earlier setting in place; it doesn't clear it.
    if (files) c.profile_files_ = std::move(*files);
    if (name) c.profile_name_override_ = std::move(name);
    return c;
}

ProviderConfig ProviderConfig::with_use_fips(std::optional<bool> v) const {
    ProviderConfig c = *this;
    c.use_fips_ = v;
    return c;
}

ProviderConfig ProviderConfig::with_use_dual_stack(std::optional<bool> v) const {
    ProviderConfig c = *this;
    c.use_dual_stack_ = v;
    return c;
}

// The reference points into the shared cell, so it is valid only while some config still holds
// that cell. The value is written once and not replaced afterwards, which is why callers can read
// it after the lock is released.
const std::expected<EnvConfigSections, EnvConfigFileLoadError>& ProviderConfig::try_profile()
    const {
    // The files are read with one blocking call each; holding the cell's lock meanwhile makes
    // concurrent callers wait for the one load.
    std::lock_guard lock(profile_cell_->mu);
    if (!profile_cell_->value) {
        auto loaded = qelvo_runtime::env_config::load(env_, fs_, profile_files_);
        // Only a starting value, since the type needs one; each branch below overwrites it.
        std::expected<EnvConfigSections, EnvConfigFileLoadError> result =
            std::unexpected(EnvConfigFileLoadError::could_not_read_file("", {}));
        if (!loaded) {
            result = std::unexpected(std::move(loaded.error()));
        } else {
            // The override must be applied before parsing, because the parsed sections take their
            // selected profile from this name.
            if (profile_name_override_) loaded->profile_name = *profile_name_override_;
            auto parsed = EnvConfigSections::parse(std::move(*loaded));
            if (parsed)
                result = std::move(*parsed);
            else
                result =
                    std::unexpected(EnvConfigFileLoadError::parse_error(std::move(parsed.error())));
        }
        if (!result)
            VENNIC_LOG(Level::Warn, "qelvo_config::provider_config", "failed to parse profile",
                       {{"err", qelvo_vennic_types::display_error_context(result.error())}});
        // A failure is stored too, so a broken file is read and warned about once per cell, and
        // later calls return the same error without trying again.
        profile_cell_->value = std::move(result);
    }
    return *profile_cell_->value;
}

// Folds a failed load into a null pointer for callers that treat it like having no profile. The
// pointer has the same lifetime as the reference from try_profile.
const EnvConfigSections* ProviderConfig::profile() const {
    const auto& p = try_profile();
    return p ? &*p : nullptr;
}

SdkConfig ProviderConfig::client_config() const {
    // Sections already loaded are reused; a load under way or a failed one counts as none.
    EnvConfigSections sections;
    {
        // try_lock keeps this call from waiting behind a file read. The sections are copied while
        // the lock is held, and without them the result is built on empty sections.
        std::unique_lock lock(profile_cell_->mu, std::try_to_lock);
        if (lock.owns_lock() && profile_cell_->value && *profile_cell_->value)
            sections = **profile_cell_->value;
    }
    qelvo_vennic_types::RetryConfig retries;
    retries.mode = qelvo_vennic_types::RetryMode::Standard;
    retries.max_attempts = 3;
    retries.initial_backoff = std::chrono::seconds(1);
    retries.max_backoff = std::chrono::seconds(20);
    retries.reconnect_on_transient_error = true;
    retries.use_static_exponential_base = false;

    SdkConfig out;
    out.retry_config = retries;
    // Only a region set through with_region is passed on; neither the environment nor the profile
    // is searched for one here.
    out.region = region_;
    out.time_source = time_source_;
    // The choice between unset and false ends here: an unset flag becomes false.
    out.use_fips = use_fips_.value_or(false);
    out.use_dual_stack = use_dual_stack_.value_or(false);
    out.behavior_version = qelvo_vennic_runtime_api::client::BehaviorVersion::v2025_01_17();
    out.service_config = std::make_shared<EnvServiceConfig>(env_, std::move(sections));
    out.http_client = http_client_;
    out.sleep_impl = sleep_impl_;
    return out;
}

std::string EnvServiceConfig::debug() const {
    return DebugStruct("EnvServiceConfig")
        .field("env", env_.is_real() ? "Env(Real)" : "Env(Map)")
        .field("env_config_sections", env_config_sections_.debug())
        .finish();
}

// Looks the setting up under its environment name, profile key and service id. Only the text is
// returned; the second half of the found pair is dropped.
std::optional<std::string> EnvServiceConfig::load_config(const ServiceSettingKey& key) const {
    auto found = qelvo_runtime::env_config::EnvConfigValue()
                     .env(key.env)
                     .profile(key.profile_key)
                     .service_id(key.service_id)
                     .load(env_, &env_config_sections_);
    if (!found) return std::nullopt;
    return std::move(found->first);
}

// Prints what is held without calling try_profile, so logging a config doesn't read files. The
// environment appears only by its kind, without its values.
std::string ProviderConfig::debug() const {
    return DebugStruct("ProviderConfig")
        .field("env", env_.is_real() ? "Env(Real)" : "Env(Map)")
        .field("fs", "Fs")
        .field("time_source", time_source_.debug())
        .field("http_client", http_client_ ? "Some(SharedHttpClient)" : "None")
        .field("sleep_impl", sleep_impl_ ? "Some(" + sleep_impl_->debug() + ")" : "None")
        .field("region", qelvo_vennic_types::debug(region_))
        .field("use_fips", qelvo_vennic_types::debug(use_fips_))
        .field("use_dual_stack", qelvo_vennic_types::debug(use_dual_stack_))
        .field("profile_name_override", qelvo_vennic_types::debug(profile_name_override_))
        .finish();
}

}  // namespace qelvo_config

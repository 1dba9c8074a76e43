/*
 * Gives providers one value object to draw their surroundings from, along with small wrapped
 * values and the errors their parsers return. A `ProviderConfig` starts from `default_config` or
 * `init`, and each `with_` method returns a configuration instead of altering the one it is called
 * on. Plain copies share one cell behind a pointer, so the first caller to need the profile files
 * reads them for the rest. `SdkConfig` is only declared here because its own header includes this
 * one; a caller of `client_config` needs that header too.
 */
#pragma once
// What every credentials, token and region provider shares: the environment, the file system,
// the clock, the HTTP client, the region and the profile files read once; and the small values
// of the shared client configuration.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qelvo_runtime/env_config.hpp"
#include "qelvo_types/credentials.hpp"
#include "qelvo_vennic_types/settings.hpp"

namespace qelvo_config {

using qelvo_runtime::env_config::EnvConfigFileLoadError;
using qelvo_runtime::env_config::EnvConfigFiles;
using qelvo_runtime::env_config::EnvConfigSections;
using qelvo_runtime::env_config::Origin;
using qelvo_types::os_shim_internal::Env;
using qelvo_types::os_shim_internal::Fs;
using qelvo_vennic_types::DynError;

// Holds the name as given: nothing is checked here, so an empty name passes, and equality is an
// exact, case-sensitive text match.
class Region {
  public:
    explicit Region(std::string name) : name_(std::move(name)) {}
    const std::string& as_ref() const { return name_; }
    std::string debug() const { return "Region(" + qelvo_vennic_types::quote(name_) + ")"; }
    friend bool operator==(const Region&, const Region&) = default;

  private:
    std::string name_;
};

class InvalidAppName final : public DynError {
  public:
    std::string display() const override;
    std::string debug() const override { return "InvalidAppName"; }
};

// The text constructor is private, so a new name has to go through `make`; code that receives an
// `AppName` need not check it again.
class AppName {
  public:
    static std::expected<AppName, InvalidAppName> make(std::string name);
    const std::string& as_ref() const { return name_; }
    std::string debug() const { return "AppName(" + qelvo_vennic_types::quote(name_) + ")"; }

  private:
    explicit AppName(std::string n) : name_(std::move(n)) {}
    std::string name_;
};

// ---- setting parsers -----------------------------------------------------------------------

class InvalidValue final : public DynError {
  public:
    // `type` heads the debug text and `what` ends the display text: value "maybe" with what
    // "boolean" displays as `maybe is not a valid boolean`. Both texts repeat the raw input.
    InvalidValue(std::string type, std::string value, std::string what)
        : type_(std::move(type)), value_(std::move(value)), what_(std::move(what)) {}
    std::string display() const override { return value_ + " is not a valid " + what_; }
    std::string debug() const override {
        return type_ + " { value: " + qelvo_vennic_types::quote(value_) + " }";
    }

  private:
    std::string type_, value_, what_;
};

std::expected<bool, InvalidValue> parse_bool(const std::string& text);
std::expected<std::uint32_t, InvalidValue> parse_uint(const std::string& text);
std::expected<std::string, InvalidValue> parse_url(const std::string& text);

class RetryConfigError final : public DynError {
  public:
    enum class Kind { InvalidRetryMode, MaxAttemptsMustNotBeZero, FailedToParseMaxAttempts };
    // The cause is optional: when it is left out, `source()` returns null and this error ends its
    // own chain of causes.
    explicit RetryConfigError(Kind k, std::shared_ptr<DynError> cause = nullptr)
        : kind_(k), cause_(std::move(cause)) {}
    Kind kind() const { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    const DynError* source() const override { return cause_.get(); }

  private:
    Kind kind_;
    std::shared_ptr<DynError> cause_;
};

std::expected<std::uint32_t, RetryConfigError> validate_max_attempts(const std::string& text);

// ---- provider configuration ----------------------------------------------------------------

struct SdkConfig;

class ProviderConfig {
  public:
    static ProviderConfig default_config();
    static ProviderConfig init(qelvo_vennic_async::SharedTimeSource time,
                               std::optional<qelvo_vennic_async::SharedAsyncSleep> sleep);

    ProviderConfig with_region(std::optional<Region> region) const;
    ProviderConfig with_http_client(qelvo_vennic_runtime_api::client::SharedHttpClient c) const;
    ProviderConfig with_fs(Fs fs) const;
    ProviderConfig with_env(Env env) const;
    ProviderConfig with_profile_config(std::optional<EnvConfigFiles> files,
                                       std::optional<std::string> profile_name) const;
    ProviderConfig with_use_fips(std::optional<bool> v) const;
    ProviderConfig with_use_dual_stack(std::optional<bool> v) const;

    const Env& env() const { return env_; }
    const Fs& fs() const { return fs_; }
    const qelvo_vennic_async::SharedTimeSource& time_source() const { return time_source_; }
    const std::optional<qelvo_vennic_runtime_api::client::SharedHttpClient>& http_client() const {
        return http_client_;
    }
    const std::optional<qelvo_vennic_async::SharedAsyncSleep>& sleep_impl() const {
        return sleep_impl_;
    }
    const std::optional<Region>& region() const { return region_; }
    std::optional<bool> use_fips() const { return use_fips_; }
    std::optional<bool> use_dual_stack() const { return use_dual_stack_; }

    /// The profile files, read and parsed at most once for this configuration and its copies;
    /// the outcome (an error included) is kept.
    const std::expected<EnvConfigSections, EnvConfigFileLoadError>& try_profile() const;
    // The bare pointer carries no error; a caller that has to report why the files could not be
    // read uses `try_profile`.
    const EnvConfigSections* profile() const;
    /// The shared configuration for the clients that providers make themselves (token service,
    /// single sign-on): this configuration's clock, sleep, HTTP client, region and endpoint
    /// flags, standard retries, and its profile sections if they are already loaded (it never
    /// reads the files).
    SdkConfig client_config() const;
    std::string debug() const;

  private:
    struct Cell {
        std::mutex mu;
        // Empty means no read has been tried; otherwise it holds the parsed sections or the error
        // of a failed read, which is not repeated. Once filled under `mu` it has to stay
        // unchanged, since `try_profile` hands out a reference that callers use without the lock.
        std::optional<std::expected<EnvConfigSections, EnvConfigFileLoadError>> value;
    };
    ProviderConfig() = default;
    // For a configuration that must not share the profile cell: after a change of environment,
    // file system or file selection, the old cell may already hold sections read under the earlier
    // settings.
    ProviderConfig fresh_cell() const;

    Env env_ = Env::real();
    Fs fs_ = Fs::real();
    qelvo_vennic_async::SharedTimeSource time_source_;
    std::optional<qelvo_vennic_runtime_api::client::SharedHttpClient> http_client_;
    std::optional<qelvo_vennic_async::SharedAsyncSleep> sleep_impl_;
    std::optional<Region> region_;
    // Unset is distinct from an explicit false, so keep the optional when passing it on.
    std::optional<bool> use_fips_;
    std::optional<bool> use_dual_stack_;
    std::optional<std::string> profile_name_override_;
    // Copying a configuration copies this pointer, which is what shares the read. A moved-from
    // configuration is left with a null cell, so its profile must not be asked for.
    std::shared_ptr<Cell> profile_cell_ = std::make_shared<Cell>();
    EnvConfigFiles profile_files_ = EnvConfigFiles::default_files();
};

}  // namespace qelvo_config

/*
 * Declares the path from a list of profile files to one checked setting. load turns an
 * EnvConfigFiles list into LoadedFiles, which is raw text plus a profile name, and
 * EnvConfigSections::parse consumes that to yield profiles, sessions and other sections.
 * EnvConfigValue then looks for a value in the environment and in those sections, and its validate
 * functions run the caller's validator on the text found. Reading and parsing report failure
 * through std::expected, and the environment and file system are passed in as Env and Fs.
 */
#pragma once
// The shared configuration and credentials files: where they are, how they are read, parsed and
// merged into profiles, single sign-on sessions and service sections, and the layered lookup of
// one setting across the environment and the selected profile.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "qelvo_types/os_shim.hpp"
#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_runtime::env_config {

using qelvo_types::os_shim_internal::Env;
using qelvo_types::os_shim_internal::Fs;
using qelvo_vennic_types::DynError;

// ---- files ---------------------------------------------------------------------------------

enum class EnvConfigFileKind { Config, Credentials };
std::string_view kind_name(EnvConfigFileKind k);
std::string_view override_variable(EnvConfigFileKind k);
std::string_view default_path(EnvConfigFileKind k);

/// One entry of the list of profile files.
struct EnvConfigFile {
    // Names no path, so the place has to be worked out from the kind.
    struct Default {
        EnvConfigFileKind kind;
    };
    struct FilePath {
        EnvConfigFileKind kind;
        std::string path;
    };
    struct FileContents {
        EnvConfigFileKind kind;
        std::string contents;
    };
    // Whichever alternative is held carries a kind, which is what lets kind() answer without a
    // separate field. A default-constructed entry holds Default with kind Config, the first
    // alternative and the first enumerator.
    std::variant<Default, FilePath, FileContents> entry;
    EnvConfigFileKind kind() const;
    std::string debug() const;
};

// The order of the vector carries meaning: where two files set the same value, the later one wins,
// as in default_files().
struct EnvConfigFiles {
    std::vector<EnvConfigFile> files;
    /// The configuration file, then the credentials file (whose values win).
    static EnvConfigFiles default_files();
    std::string debug() const;
};

/// One loaded file.
struct File {
    EnvConfigFileKind kind;
    // Optional because a FileContents entry has text but no path to record.
    std::optional<std::string> path;
    std::string contents;
};

// Still unparsed. The profile name travels with the text because EnvConfigSections::parse receives
// nothing else to select a profile by.
struct LoadedFiles {
    std::vector<File> files;
    std::string profile_name;
};

// ---- errors --------------------------------------------------------------------------------

struct Location {
    std::uint64_t line_number = 0;
    std::string path;
    std::string debug() const;
};

class EnvConfigParseError final : public DynError {
  public:
    EnvConfigParseError(Location location, std::string message)
        : location_(std::move(location)), message_(std::move(message)) {}
    const Location& location() const { return location_; }
    const std::string& message() const { return message_; }
    std::string display() const override;
    std::string debug() const override;

  private:
    Location location_;
    std::string message_;
};

/// An I/O error kept as a value so errors holding it can be copied.
class IoError final : public DynError {
  public:
    explicit IoError(std::error_code ec) : ec_(ec) {}
    std::error_code code() const { return ec_; }
    std::string display() const override { return ec_.message(); }
    std::string debug() const override;

  private:
    std::error_code ec_;
};

// Covers two failures in one type. The constructor is private, so outside code builds one through
// the two static functions. parse_ being set marks a parse failure, and is_parse_error() tests
// just that; a read failure is described by a path and a cause instead.
class EnvConfigFileLoadError final : public DynError {
  public:
    static EnvConfigFileLoadError could_not_read_file(std::string path, std::error_code cause);
    static EnvConfigFileLoadError parse_error(EnvConfigParseError e);
    bool is_parse_error() const { return parse_.has_value(); }
    const std::string& path() const { return path_; }
    std::string display() const override;
    std::string debug() const override;
    const DynError* source() const override;

  private:
    EnvConfigFileLoadError() = default;
    std::string path_;
    // Shared rather than unique so that the error stays copyable.
    std::shared_ptr<IoError> cause_;
    std::optional<EnvConfigParseError> parse_;
};

// ---- parsing -------------------------------------------------------------------------------

/// Raw header text to its properties (names lower-cased).
using RawProfileSet = std::map<std::string, std::map<std::string, std::string>>;

// Headers come back as raw text, not yet split into prefix and name; SectionPair::parse does that
// split. The set covers one file, so combining files is left to merge_in.
std::expected<RawProfileSet, EnvConfigParseError> parse_profile_file(const File& file);

// ---- sections ------------------------------------------------------------------------------

struct Property {
    std::string key;
    std::string value;
    std::string debug() const;
};

// Base for the named sections: a name plus its properties. It has no virtual functions, so it is
// meant to be used through the concrete types, not deleted or printed through a base pointer.
class SectionInner {
  public:
    explicit SectionInner(std::string name = {}) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    const std::map<std::string, Property>& properties() const { return properties_; }
    /// Case-insensitive (ASCII) on the name.
    std::optional<std::string_view> get(std::string_view name) const;
    bool is_empty() const { return properties_.empty(); }
    // The lookup name is passed separately from the property, which also carries a key of its own.
    void insert(std::string_view name, Property property);
    std::string debug() const;

  private:
    std::string name_;
    std::map<std::string, Property> properties_;
};

class Profile : public SectionInner {
  public:
    using SectionInner::SectionInner;
    // Hides SectionInner::debug instead of overriding it, since that one is not virtual. A call
    // through a SectionInner reference prints without the "Profile(...)" wrapper.
    std::string debug() const { return "Profile(" + SectionInner::debug() + ")"; }
};

class SsoSession : public SectionInner {
  public:
    using SectionInner::SectionInner;
    std::string debug() const { return "SsoSession(" + SectionInner::debug() + ")"; }
};

// Address of one value outside the profiles, in up to four parts. The fourth is optional, for a
// value nested below a property.
struct PropertiesKey {
    std::string section_key;
    std::string section_name;
    std::string property_name;
    std::optional<std::string> sub_property_name;

    class Builder;
    static Builder builder();
    std::string display() const;
    std::string debug() const;
    // Gives the ordering that the std::map in Properties needs. Members are compared in
    // declaration order, so reordering them changes the iteration order. An absent sub-property
    // sorts before a present one: (a, b, c, none) comes before (a, b, c, d).
    friend auto operator<=>(const PropertiesKey&, const PropertiesKey&) = default;
};

// The setters are rvalue-qualified and return a new Builder moved from the old one, so calls chain
// from the temporary: builder().section_key("a").section_name("b").property_name("c").build(). A
// named builder has to be passed through std::move at each step.
class PropertiesKey::Builder {
  public:
    Builder section_key(std::string_view v) && {
        section_key_ = std::string(v);
        return std::move(*this);
    }
    Builder section_name(std::string_view v) && {
        section_name_ = std::string(v);
        return std::move(*this);
    }
    Builder property_name(std::string_view v) && {
        property_name_ = std::string(v);
        return std::move(*this);
    }
    Builder sub_property_name(std::string_view v) && {
        sub_property_name_ = std::string(v);
        return std::move(*this);
    }
    std::expected<PropertiesKey, std::string> build() &&;

  private:
    // All four are optional here although three are plain strings in the finished key. That keeps
    // a part that was never set distinct from one set to an empty string until build() runs.
    std::optional<std::string> section_key_, section_name_, property_name_, sub_property_name_;
};
// Defined after the class because Builder must be a complete type before a function body can
// return it by value.
inline PropertiesKey::Builder PropertiesKey::builder() {
    return Builder();
}

class Properties {
  public:
    const std::string* get(const PropertiesKey& key) const;
    void insert(PropertiesKey key, std::string value);
    std::size_t size() const { return inner_.size(); }
    std::string debug() const;

  private:
    std::map<PropertiesKey, std::string> inner_;
};

class EnvConfigSections {
  public:
    EnvConfigSections() = default;
    // Takes the loaded files by value, so a caller that no longer needs them can move them in.
    static std::expected<EnvConfigSections, EnvConfigParseError> parse(LoadedFiles loaded);

    /// A key of the selected profile.
    std::optional<std::string_view> get(std::string_view key) const;
    // Gives a pointer, not a copy, so the sections must outlive its use.
    const Profile* get_profile(std::string_view name) const;
    const SsoSession* sso_session(std::string_view name) const;
    const std::string& selected_profile() const { return selected_profile_; }
    // Stores the name without checking that profiles_ has an entry for it.
    void set_selected_profile(std::string name) { selected_profile_ = std::move(name); }
    // Looks at profiles alone: with single sign-on sessions or other sections but no profile, this
    // still returns true.
    bool is_empty() const { return profiles_.empty(); }
    const Properties& other_sections() const { return other_sections_; }
    const std::map<std::string, Profile>& profiles() const { return profiles_; }
    std::string debug() const;

  private:
    // The free function needs this access because the class offers no public way to add profiles,
    // sessions or other sections.
    friend void merge_in(EnvConfigSections&, RawProfileSet, EnvConfigFileKind);
    std::map<std::string, Profile> profiles_;
    // Holds until a different name is set.
    std::string selected_profile_ = "default";
    std::map<std::string, SsoSession> sso_sessions_;
    Properties other_sections_;
};

/// A raw header split into its prefix word and its name.
struct SectionPair {
    // Without a value when the header has no prefix word.
    std::optional<std::string> prefix;
    std::string suffix;
    static SectionPair parse(std::string_view raw);
    /// The pair when the file kind accepts it, else the warning text.
    static std::expected<SectionPair, std::string> valid_for(SectionPair pair,
                                                             EnvConfigFileKind kind);
};

/// Merges one file's raw sections; rejected sections and keys are logged and skipped.
void merge_in(EnvConfigSections& sections, RawProfileSet raw, EnvConfigFileKind kind);

// ---- locating and loading ------------------------------------------------------------------

enum class Os { Windows, Other };
// Always Other, so Windows handling is reached when a caller passes Os::Windows itself. Functions
// such as home_dir take the system as an argument for that reason.
inline Os os_real() {
    return Os::Other;
}
std::optional<std::string> home_dir(const Env& env, Os os);
std::string expand_home(std::string_view path, bool is_default_path,
                        const std::optional<std::string>& home);
std::string file_contents_to_string(std::string_view path, std::string bytes);
std::expected<File, EnvConfigFileLoadError> load_config_file(const EnvConfigFile& entry,
                                                             const std::optional<std::string>& home,
                                                             const Fs& fs, const Env& env);
std::expected<LoadedFiles, EnvConfigFileLoadError> load(const Env& env, const Fs& fs,
                                                        const EnvConfigFiles& files);

// ---- layered setting lookup ----------------------------------------------------------------

struct EnvConfigSource {
    // Tells which layer supplied a value, unlike the namespace-level Location, which is a line in
    // a file.
    struct Location {
        std::optional<std::string> profile;  // none: the environment
        std::string display() const;
    };
    struct Scope {
        std::optional<std::string> service_id;  // none: global
        std::string display() const;
    };
    std::string key;
    Location location;
    Scope scope;
    std::string display() const;
    std::string debug() const;
};

/// Where a setting came from, as the shared configuration records it.
struct Origin {
    // Unknown is also what validate_and_return_origin reports when no value was found.
    enum class Kind { Unknown, EnvironmentVariable, ProfileFile };
    Kind kind = Kind::Unknown;
    bool service_specific = false;
    static Origin unknown() { return {}; }
    static Origin shared_environment_variable() { return {Kind::EnvironmentVariable, false}; }
    static Origin service_environment_variable() { return {Kind::EnvironmentVariable, true}; }
    static Origin shared_profile_file() { return {Kind::ProfileFile, false}; }
    static Origin service_profile_file() { return {Kind::ProfileFile, true}; }
    std::string debug() const;
    // Compares both fields, so a shared and a service-specific environment variable count as
    // different origins.
    friend bool operator==(const Origin&, const Origin&) = default;
};

// Pairs a validator's error with a text saying where the rejected value came from. err must not be
// null, because display(), err() and source() dereference it unchecked.
class EnvConfigError final : public DynError {
  public:
    EnvConfigError(std::string property_source, std::shared_ptr<DynError> err)
        : property_source_(std::move(property_source)), err_(std::move(err)) {}
    const std::string& property_source() const { return property_source_; }
    const DynError& err() const { return *err_; }
    std::string display() const override {
        // An error reading "bad number" with source text "X" displays as "bad number. source: X".
        return err_->display() + ". source: " + property_source_;
    }
    std::string debug() const override;
    // Passes over the wrapped error and goes to its cause. display() already contains the wrapped
    // error's text, so walking the chain does not print it twice.
    const DynError* source() const override { return err_->source(); }

  private:
    std::string property_source_;
    std::shared_ptr<DynError> err_;
};

// Describes where one setting may be found: a variable name, a profile key and a service id, each
// unset until its setter is called. The setters consume the object and return it, so a description
// is built in one chain; load and the validate functions are const and can be repeated on it.
class EnvConfigValue {
  public:
    EnvConfigValue() = default;
    EnvConfigValue env(std::string_view name) && {
        environment_variable_ = std::string(name);
        return std::move(*this);
    }
    EnvConfigValue profile(std::string_view key) && {
        profile_key_ = std::string(key);
        return std::move(*this);
    }
    EnvConfigValue service_id(std::string_view id) && {
        service_id_ = std::string(id);
        return std::move(*this);
    }

    // Yields the unparsed text with the source it came from. validate_and_return_origin relies on
    // that source both for its error text and for the origin it returns.
    std::optional<std::pair<std::string, EnvConfigSource>> load(
        const Env& env, const EnvConfigSections* profiles) const;

    // The validator takes the text and returns a std::expected. Its value type becomes the result
    // type, and its error type must derive from DynError, since it is stored through a
    // shared_ptr<DynError>.
    template <class F>
    auto validate_and_return_origin(const Env& env, const EnvConfigSections* profiles,
                                    F&& validator) const
        -> std::expected<
            std::pair<
                std::optional<typename std::invoke_result_t<F, const std::string&>::value_type>,
                Origin>,
            EnvConfigError> {
        using R = std::invoke_result_t<F, const std::string&>;
        using T = typename R::value_type;
        using E = typename R::error_type;
        auto found = load(env, profiles);
        // A setting that is absent is a success, not an error: the validator is not called and the
        // optional is empty.
        if (!found) return std::pair<std::optional<T>, Origin>{std::nullopt, Origin::unknown()};
        R parsed = validator(found->first);
        if (!parsed)
            return std::unexpected(EnvConfigError(found->second.display(),
                                                  std::make_shared<E>(std::move(parsed.error()))));
        const auto& src = found->second;
        // The origin follows from which optionals are filled. A value from profile "dev" under a
        // service id gives {ProfileFile, true}; one from the environment with no service id gives
        // {EnvironmentVariable, false}.
        Origin o{
            src.location.profile ? Origin::Kind::ProfileFile : Origin::Kind::EnvironmentVariable,
            src.scope.service_id.has_value()};
        return std::pair<std::optional<T>, Origin>{std::move(*parsed), o};
    }

    // Same lookup and checks with the origin dropped, so an empty optional again means the setting
    // was not found.
    template <class F>
    auto validate(const Env& env, const EnvConfigSections* profiles, F&& validator) const
        -> std::expected<
            std::optional<typename std::invoke_result_t<F, const std::string&>::value_type>,
            EnvConfigError> {
        auto r = validate_and_return_origin(env, profiles, std::forward<F>(validator));
        if (!r) return std::unexpected(std::move(r.error()));
        return std::move(r->first);
    }

  private:
    std::optional<std::string> environment_variable_;
    std::optional<std::string> profile_key_;
    std::optional<std::string> service_id_;
};

}  // namespace qelvo_runtime::env_config

// The profile files: line grammar, merging by file kind, locating and reading, and the layered
// lookup of one setting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "qelvo_runtime/env_config.hpp"
#include "qelvo_vennic_types/settings.hpp"

namespace {

using namespace qelvo_runtime::env_config;
namespace types = qelvo_vennic_types;

// Collects the events of the cloud client while a test runs.
class Events {
  public:
    // The sink captures `this`, so the object must stay where it is while registered. The sink is
    // set through a free function, so tests keep one collector alive at a time, in its own scope.
    Events() {
        types::set_log_sink([this](const types::LogEvent& e) {
            std::lock_guard lock(mu_);
            events_.push_back(e);
        });
    }
    // Unhooks the sink before the members go away; otherwise a later event would write to a
    // destroyed vector.
    ~Events() { types::set_log_sink(nullptr); }
    // The level and the whole message must match; part of a message is not enough.
    bool has(types::Level level, std::string_view message) {
        std::lock_guard lock(mu_);
        for (auto& e : events_)
            if (e.level == level && e.message == message) return true;
        return false;
    }
    // Returns a copy made under the lock, so callers can look through it while events still
    // arrive.
    std::vector<types::LogEvent> all() {
        std::lock_guard lock(mu_);
        return events_;
    }

  private:
    std::mutex mu_;
    std::vector<types::LogEvent> events_;
};

// Wraps text as a config file. The path is never opened; it only shows up in error messages, and
// `std::nullopt` stands for text without a path.
File config(std::string text, std::optional<std::string> path = "/home/u/.qelvo/config") {
    return File{EnvConfigFileKind::Config, std::move(path), std::move(text)};
}

// Each case reads back one key of one section. Keys are lowercased while section names and values
// keep their case, so `Region = West` is found as `region` with the value `West`.
TEST(ProfileParser, AcceptedLinesGiveTheirSectionsAndValues) {
    struct Case {
        const char* text;
        const char* section;
        const char* key;
        const char* value;
    };
    // In a value, `#` or `;` starts a comment only after whitespace: `value ;comment` is cut,
    // `value;comment` is kept. An indented line continues the property above, joined by a newline,
    // and this holds even for an indented `# note`. Blank lines and unindented comments in between
    // do not end the property. A section that appears twice is merged, with the later value
    // winning. A carriage return is dropped before a newline but kept at the very end of the text.
    const Case cases[] = {
        {"[dev]\nRegion = West\n", "dev", "region", "West"},
        {"[dev]\nkey=a=b\n", "dev", "key", "a=b"},
        {"[dev]\nkey = value;comment\n", "dev", "key", "value;comment"},
        {"[dev]\nkey = value ;comment\n", "dev", "key", "value"},
        {"[dev]\nkey = value\t#comment\n", "dev", "key", "value"},
        {"[dev]\nname = a#b\n", "dev", "name", "a#b"},
        {"[dev] # note\nk = v\n", "dev", "k", "v"},
        {"[dev];note\nk = v\n", "dev", "k", "v"},
        {"[dev]#note\nk = v\n", "dev", "k", "v"},
        {"[ profile  dev ]\nk = v\n", " profile  dev ", "k", "v"},
        {"[]\nk = v\n", "", "k", "v"},
        {"[dev]\r\nk = v\r\n", "dev", "k", "v"},
        {"[dev]\nk = v\r", "dev", "k", "v\r"},
        {"[dev]\nnote = first\n  second\n", "dev", "note", "first\nsecond"},
        {"[dev]\nlimits =\n  a = 1\n\n# c\n  b = 2\n", "dev", "limits", "\na = 1\nb = 2"},
        {"[dev]\nregion = a\n  # note\n", "dev", "region", "a\n# note"},
        {"[dev]\nk = 1\n[other]\nx = y\n[dev]\nk = 2\n", "dev", "k", "2"},
        {"[dev]\nkey =\n", "dev", "key", ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_profile_file(config(c.text));
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().display();
        // Asserted rather than expected, because the lookup on the next line needs the section to
        // exist.
        ASSERT_TRUE(parsed->contains(c.section)) << c.text;
        EXPECT_EQ(parsed->at(c.section).at(c.key), c.value) << c.text;
    }
    // Text without sections is a valid, empty result. This includes a line of spaces before the
    // first section, which does not count as a continuation.
    EXPECT_TRUE(parse_profile_file(config(""))->empty());
    EXPECT_TRUE(parse_profile_file(config("\n  \n# only\n; comments\n"))->empty());
}

TEST(ProfileParser, FirstMalformedLineFailsWithItsNumber) {
    struct Case {
        const char* text;
        std::uint64_t line;
        const char* message;
    };
    // What an indented line means depends on what stands above it: before any section a profile is
    // expected, right after a section header it is a stray continuation, and after a property with
    // an empty value it must be a sub-property. That is why `# note` fails below `limits =`
    // although it is accepted below `region = a`. A `#` inside the brackets makes the header count
    // as unclosed, and a byte order mark is not skipped.
    const Case cases[] = {
        {"# c\n\nkey = value\n", 3, "Expected a profile definition"},
        {"  key = value\n", 1, "Expected a profile definition"},
        {"[dev]\n  # note\n", 2, "Expected a property definition, found continuation"},
        {"[dev]\nlimits =\n  # note\n", 3, "Expected an '=' sign defining a sub-property"},
        {"[dev]\nlimits =\n  = 3\n", 3, "Sub-property did not have a name"},
        {"[dev]\n= value\n", 2, "Property did not have a name"},
        {"[dev]\njust words\n", 2, "Expected an '=' sign defining a property"},
        {"[profile dev\n", 1, "Profile definition must end with ']'"},
        {"[\n", 1, "Profile definition must end with ']'"},
        {"[dev#x]\n", 1, "Profile definition must end with ']'"},
        {"\xEF\xBB\xBF[default]\n", 1, "Expected a profile definition"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_profile_file(config(c.text));
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().location().line_number, c.line) << c.text;
        EXPECT_EQ(parsed.error().message(), c.message) << c.text;
    }
    auto e = parse_profile_file(config("# c\n\n\n\n\n\nkey = value\n")).error();
    EXPECT_EQ(e.display(),
              "error parsing /home/u/.qelvo/config on line 7:\n  Expected a profile definition");
    // Without a path its place in the message stays empty, which leaves two spaces after
    // `parsing`.
    EXPECT_EQ(parse_profile_file(config("k = v", std::nullopt)).error().display(),
              "error parsing  on line 1:\n  Expected a profile definition");
}

// Parses a config and a credentials text together. Their order matters, as the credentials come
// second and win where both set a key. The short paths tell the two apart in errors.
std::expected<EnvConfigSections, EnvConfigParseError> sections(std::string config_text,
                                                               std::string credentials_text,
                                                               std::string profile = "default") {
    return EnvConfigSections::parse(
        LoadedFiles{{File{EnvConfigFileKind::Config, "/c", std::move(config_text)},
                     File{EnvConfigFileKind::Credentials, "/k", std::move(credentials_text)}},
                    std::move(profile)});
}

TEST(ProfileMerge, SectionsAreAcceptedByFileKind) {
    Events events;
    // The first block of text is the config file, where profiles other than the default need the
    // `profile` prefix; the second is the credentials file, where that prefix is refused. The same
    // names appear in both to show that the file kind decides whether a section is accepted.
    auto s = sections(
        "[dev]\na = 1\n"
        "[profile dev extra]\na = 1\n"
        "[Profile dev]\ng =\n  x = 1\n"
        "[profile base]\nregion = r1\nmy key = 1\n"
        "[sso-session corp]\nsso_start_url = https://start\n"
        "[]\na = 1\n"
        "[services my-services]\nmy-service =\n  retry_mode = standard\n  max_attempts=5 # five\n"
        "plain = x\n",
        "[profile dev]\na = 1\n[sso-session s]\na = 1\n[base]\nregion = r2\nkey = k\n[]\nz = 1\n");
    ASSERT_TRUE(s);
    // Every attempt to define `dev` fails as a profile: no prefix in the config file, a prefix in
    // the credentials file, and `Profile` with a capital, which is not taken as the prefix.
    EXPECT_FALSE(s->get_profile("dev"));
    EXPECT_EQ(*s->get_profile("base")->get("region"), "r2");  // credentials file wins
    // Files are merged key by key, so `base` gains this key from the credentials while a key set
    // in both takes the later value.
    EXPECT_EQ(*s->get_profile("base")->get("key"), "k");
    // An invalid key is dropped alone; the rest of its profile survives.
    EXPECT_FALSE(s->get_profile("base")->get("my key"));
    EXPECT_TRUE(s->get_profile(""));  // the credentials file's [] only
    EXPECT_EQ(*s->get_profile("")->get("z"), "1");
    EXPECT_FALSE(s->get_profile("")->get("a"));
    ASSERT_TRUE(s->sso_session("corp"));
    // Keys are looked up without regard to case here too.
    EXPECT_EQ(*s->sso_session("corp")->get("SSO_Start_URL"), "https://start");
    EXPECT_FALSE(s->get_profile("corp"));
    // Builds the full key of a setting nested below `my-service`. The builder reports missing
    // parts as an error, and the dereference relies on all four being given.
    auto key = [](std::string sub) {
        return *PropertiesKey::builder()
                    .section_key("services")
                    .section_name("my-services")
                    .property_name("my-service")
                    .sub_property_name(sub)
                    .build();
    };
    EXPECT_EQ(*s->other_sections().get(key("retry_mode")), "standard");
    // Sub-property values keep ` # five`, whereas in a plain value the space before `#` would
    // start a comment.
    EXPECT_EQ(*s->other_sections().get(key("max_attempts")), "5 # five");
    // The capitalised `Profile` section is not lost: it is kept among the other sections under its
    // own spelling.
    EXPECT_TRUE(s->other_sections().get(*PropertiesKey::builder()
                                             .section_key("Profile")
                                             .section_name("dev")
                                             .property_name("g")
                                             .sub_property_name("x")
                                             .build()));
    // Each refused entry must leave its own warning with this exact wording. The last one comes
    // from `plain = x`: in a services section the value is read as sub-properties, and `x` has no
    // equals sign.
    for (const char* warning : {
             "profile [dev] ignored; sections in the QELVO config file (other than [default]) must "
             "have a prefix i.e. [profile my-profile]",
             "section [profile dev extra] ignored; `dev extra` is not a valid identifier",
             "profile [] ignored; sections in the QELVO config file (other than [default]) must "
             "have a prefix i.e. [profile my-profile]",
             "profile `dev` ignored because credential profiles must NOT begin with `profile`",
             "section [sso-session s] ignored; config must be in the QELVO config file rather than "
             "the credentials file",
             "key ignored because `my key` was not a valid identifier",
             "`x` ignored because it is not a valid sub-property",
         })
        EXPECT_TRUE(events.has(types::Level::Warn, warning)) << warning;
}

TEST(ProfileMerge, PrefixedDefaultReplacesPlainDefaultPerFile) {
    Events events;
    auto s = sections("[default]\nregion = a\n[profile default]\noutput = json\n", "");
    // Within one file the prefixed default replaces the plain one completely, so `region` is gone
    // rather than merged.
    EXPECT_FALSE(s->get("region"));
    EXPECT_EQ(*s->get("output"), "json");
    EXPECT_TRUE(events.has(types::Level::Warn,
                           "profile `[default]` ignored because `[profile default]` was found "
                           "which takes priority"));
    // Across files the two spellings name the same profile and are merged, so each file
    // contributes its key.
    auto both = sections("[profile default]\nregion = a\n", "[default]\nkey = k\n");
    EXPECT_EQ(*both->get("region"), "a");
    EXPECT_EQ(*both->get("key"), "k");
}

TEST(ProfileSections, LookupsAndSelection) {
    auto s = sections("[profile dev]\nRegion = r\n[default]\nregion = d\n", "", "Dev");
    EXPECT_FALSE(s->get("region"));  // names are case-sensitive, no fallback to default
    s = sections("[profile dev]\nRegion = r\n", "", "dev");
    EXPECT_EQ(*s->get("REGION"), "r");
    // Emptiness is judged by profiles alone; single sign-on sessions and service sections don't
    // count.
    EXPECT_TRUE(sections("[sso-session x]\na = 1\n[services y]\ng =\n  a = 1\n", "")->is_empty());
    // With no files at all the chosen profile name is still remembered, though nothing is defined
    // for it.
    auto none = EnvConfigSections::parse(LoadedFiles{{}, "chosen"});
    EXPECT_EQ(none->selected_profile(), "chosen");
    // A broken second file discards the first file's sections.
    auto broken = sections("[profile a]\nx = 1\n", "oops\n");
    ASSERT_FALSE(broken);
    // The error names the file that failed, here the credentials, even though the first one
    // parsed.
    EXPECT_EQ(broken.error().location().path, "/k");

    // The required parts are checked in order, so an empty builder complains about the section key
    // before the section name.
    EXPECT_EQ(PropertiesKey::builder().build().error(), "A section_key is required");
    EXPECT_EQ(PropertiesKey::builder().section_key("s").build().error(),
              "A section_name is required");
    auto k = *PropertiesKey::builder()
                  .section_key("services")
                  .section_name("my-services")
                  .property_name("my-service")
                  .build();
    EXPECT_EQ(k.display(), "[services my-services].my-service");
    Events events;
    Properties props;
    // A key with a sub-property is an entry separate from its parent, so both inserts of
    // `with_sub` leave `k` at 1. The second insert replaces 2 with 3 and leaves a trace event
    // showing both values.
    auto with_sub = k;
    with_sub.sub_property_name = "endpoint_url";
    props.insert(k, "1");
    props.insert(with_sub, "2");
    props.insert(with_sub, "3");
    EXPECT_EQ(*props.get(k), "1");
    EXPECT_EQ(*props.get(with_sub), "3");
    EXPECT_TRUE(
        events.has(types::Level::Trace,
                   "overwriting [services my-services].my-service.endpoint_url: was 2, now 3"));
}

TEST(ProfileFiles, HomeExpansion) {
    struct Case {
        const char* path;
        std::optional<std::string> home;
        const char* expanded;
    };
    // Only a `~` that forms the whole first component is replaced, so `~user` and `./~/x` stay as
    // they are. Repeated slashes and `.` components disappear, but `..` is kept because it is not
    // resolved. An empty home differs from an unknown one: the first gives the relative
    // `.qelvo/config`, the second leaves the path unexpanded.
    const Case cases[] = {
        {"~/.qelvo/config", "/home/u", "/home/u/.qelvo/config"},
        {"~//x/", "/home/u", "/home/u/x"},
        {"~/./x", "/home/u", "/home/u/x"},
        {"~/../x", "/home/u", "/home/u/../x"},
        {"~user/creds", "/home/u", "~user/creds"},
        {"/abs/creds", "/home/u", "/abs/creds"},
        {"./~/x", "/home/u", "./~/x"},
        {"~", "/home/u", "/home/u"},
        {"~/.qelvo/config", "", ".qelvo/config"},
        {"~/.qelvo/config", std::nullopt, "~/.qelvo/config"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_home(c.path, true, c.home), c.expanded) << c.path;

    Events events;
    // The second argument says whether the path is the built-in default. A default that can't be
    // expanded stays quiet, while a path that the user chose is worth a warning.
    expand_home("~/creds", true, std::nullopt);
    EXPECT_TRUE(events.all().empty() ||
                events.all().back().fields.empty());  // no warning for the default path
    expand_home("~/creds", false, std::nullopt);
    auto all = events.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().level, types::Level::Warn);
    EXPECT_EQ(all.back().fields.at(0).first, "HOME_EXPANSION_FAILURE_WARNING");

    EXPECT_EQ(home_dir(Env::from_map({{"HOME", "/h"}}), Os::Other), "/h");
    EXPECT_EQ(home_dir(Env::from_map({{"USERPROFILE", "/p"}}), Os::Other), std::nullopt);
    EXPECT_EQ(home_dir(Env::from_map({{"USERPROFILE", "/p"}}), Os::Windows), "/p");
    EXPECT_EQ(home_dir(Env::from_map({{"HOMEDRIVE", "C:"}}), Os::Windows), std::nullopt);
    EXPECT_EQ(home_dir(Env::from_map({{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\u"}}), Os::Windows),
              "C:\\u");
}

TEST(ProfileFiles, MissingUnreadableAndForeignFiles) {
    // An in-memory file system, so these cases don't depend on the machine. The byte 0xFF never
    // occurs in valid UTF-8, which makes `bad` unreadable as text.
    auto fs = Fs::from_map({{"/home/u/.qelvo/credentials", "[default]\nk = v\n"},
                            {"/home/u/bad", "[default]\nk = \xFF\n"},
                            {"/home/u/creds", "[default]\nk = other\n"}});
    {
        Events events;
        // Overriding one path leaves the other at its default, so the credentials are still found
        // below the home directory. The missing config becomes an empty entry, which keeps index 0
        // for the config and 1 for the credentials.
        auto loaded = load(Env::from_map({{"HOME", "/home/u"}, {"QELVO_CONFIG_FILE", "/nope"}}), fs,
                           EnvConfigFiles::default_files());
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->files[0].contents, "");
        EXPECT_EQ(loaded->files[1].contents, "[default]\nk = v\n");
        EXPECT_EQ(loaded->profile_name, "default");
        EXPECT_TRUE(events.has(types::Level::Warn,
                               "config file overridden via environment variable not found"));
    }
    {
        Events events;
        // Setting the variable to `~/.qelvo/config` gets the quiet debug message, not the warning
        // for a missing override. An empty `QELVO_PROFILE` counts as set, so the name stays empty
        // and does not fall back to `default`.
        auto loaded =
            load(Env::from_map({{"QELVO_CONFIG_FILE", "~/.qelvo/config"}, {"QELVO_PROFILE", ""}}),
                 fs, EnvConfigFiles::default_files());
        EXPECT_TRUE(events.has(types::Level::Debug, "config file not found"));
        EXPECT_FALSE(events.has(types::Level::Warn,
                                "config file overridden via environment variable not found"));
        EXPECT_EQ(loaded->profile_name, "");
    }
    {
        Events events;
        // Paths from the environment have their `~` expanded as well. The file that isn't UTF-8 is
        // treated as empty with a warning, and the other one still loads.
        auto loaded = load(Env::from_map({{"HOME", "/home/u"},
                                          {"QELVO_CONFIG_FILE", "~/bad"},
                                          {"QELVO_SHARED_CREDENTIALS_FILE", "~/creds"}}),
                           fs, EnvConfigFiles::default_files());
        EXPECT_EQ(loaded->files[0].contents, "");
        EXPECT_TRUE(
            events.has(types::Level::Warn, "config file did not contain utf-8 encoded data"));
        EXPECT_EQ(loaded->files[1].path, "/home/u/creds");
        EXPECT_EQ(loaded->files[1].contents, "[default]\nk = other\n");
    }
    // A directory where the file should be is read as empty with a warning.
    auto dir = std::filesystem::temp_directory_path() / ("qelvo-cfg-" + std::to_string(::getpid()));
    // The process id in the name keeps parallel test runs from sharing, and removing, each other's
    // directory.
    std::filesystem::create_directories(dir);
    {
        Events events;
        // A lone `~` expands to the home directory itself, which puts a real directory where the
        // config file should be.
        auto loaded = load(Env::from_map({{"HOME", dir.string()}, {"QELVO_CONFIG_FILE", "~"}}),
                           Fs::real(), EnvConfigFiles::default_files());
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(events.has(types::Level::Warn, "failed to read config file"));
    }
    std::filesystem::remove_all(dir);

    // Only an explicitly named path must exist.
    EnvConfigFiles named{
        {EnvConfigFile{EnvConfigFile::FilePath{EnvConfigFileKind::Config, "/nope"}}}};
    auto failed = load(Env::from_map({}), fs, named);
    // The same missing path only caused a warning when it came from an environment variable; named
    // in the file list, it fails the load.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "could not read file `/nope`");
    // The message names only the path, so the underlying cause has to remain reachable through
    // `source()`.
    ASSERT_NE(failed.error().source(), nullptr);

    EnvConfigFile contents{EnvConfigFile::FileContents{EnvConfigFileKind::Credentials, "secret"}};
    // Contents may hold credentials, so the debug text shows the kind and masks the rest.
    EXPECT_EQ(contents.debug(), "FileContents { kind: Credentials, contents: \"** redacted **\" }");
    // The outer message stays general; the details of the parse error are not repeated in it.
    EXPECT_EQ(EnvConfigFileLoadError::parse_error(EnvConfigParseError({1, "/p"}, "m")).display(),
              "could not parse profile file");
}

TEST(LayeredLookup, PrecedenceAndSources) {
    // The same setting is given twice: directly in the profile, and in the services section that
    // the profile points to by name. The id `My Service` matches `my-service` there and
    // `_MY_SERVICE` in the environment.
    auto profiles = sections(
        "[default]\nendpoint_url = shared-profile\nservices = my-services\n"
        "[services my-services]\nmy-service =\n  endpoint_url = service-profile\n",
        "");
    ASSERT_TRUE(profiles);
    auto value =
        EnvConfigValue().env("QELVO_ENDPOINT_URL").profile("endpoint_url").service_id("My Service");
    struct Case {
        std::map<std::string, std::string> env;
        bool with_profiles;
        std::optional<std::string> expected;
        std::string source;
    };
    // From strongest to weakest: the service's own variable, the global variable, the service's
    // entry in the profile. The environment therefore wins even when it is less specific than the
    // profile. An empty variable still counts as set and hides the profile. With neither a
    // variable nor profiles there is no result.
    const Case cases[] = {
        {{{"QELVO_ENDPOINT_URL_MY_SERVICE", "svc-env"}, {"QELVO_ENDPOINT_URL", "env"}},
         true,
         "svc-env",
         "service-specific (`My Service`) environment variable key: "
         "`QELVO_ENDPOINT_URL_MY_SERVICE`"},
        {{{"QELVO_ENDPOINT_URL", "env"}},
         true,
         "env",
         "global environment variable key: `QELVO_ENDPOINT_URL`"},
        {{{"QELVO_ENDPOINT_URL", ""}},
         true,
         "",
         "global environment variable key: `QELVO_ENDPOINT_URL`"},
        {{},
         true,
         "service-profile",
         "service-specific (`My Service`) profile (`default`) key: `endpoint_url`"},
        {{}, false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto found = value.load(Env::from_map(c.env), c.with_profiles ? &*profiles : nullptr);
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (!found) continue;
        EXPECT_EQ(found->first, *c.expected);
        EXPECT_EQ(found->second.display(), c.source);
    }
    // Without a service id only the shared places count.
    auto shared = EnvConfigValue().env("QELVO_ENDPOINT_URL").profile("endpoint_url");
    // The service-specific variable is set but ignored, and the profile's direct value is found in
    // place of the one in the services section.
    EXPECT_EQ(
        shared.load(Env::from_map({{"QELVO_ENDPOINT_URL_MY_SERVICE", "x"}}), &*profiles)->first,
        "shared-profile");
    // Only spaces turn into underscores.
    auto dashed = EnvConfigValue().env("QELVO_X").service_id("a-b\tc d");
    // The id is also uppercased, while its hyphen and tab stay, so the variable to look for is
    // `QELVO_X_A-B`, a tab, and `C_D`.
    EXPECT_EQ(dashed.load(Env::from_map({{"QELVO_X_A-B\tC_D", "v"}}), nullptr)->first, "v");

    // A value that is found but rejected is an error, and the message must end with where it came
    // from, so that a user with several sources knows which one to correct.
    auto bad = EnvConfigValue()
                   .env("QELVO_RETRY_MODE")
                   .validate(Env::from_map({{"QELVO_RETRY_MODE", "sometimes"}}), nullptr,
                             types::parse_retry_mode);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().ends_with(
        ". source: global environment variable key: `QELVO_RETRY_MODE`"));
    // This validator accepts everything and returns the text unchanged, which leaves the reported
    // origin as the point under test. With an empty environment the value comes from the services
    // section.
    auto origin = value.validate_and_return_origin(
        Env::from_map({}), &*profiles,
        [](const std::string& s) { return std::expected<std::string, types::MessageError>(s); });
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->second, Origin::service_profile_file());
    auto nothing =
        EnvConfigValue()
            .env("QELVO_NONE")
            .validate_and_return_origin(Env::from_map({}), nullptr, types::parse_retry_mode);
    // Finding nothing is not an error: the result holds no value, and its origin is unknown.
    EXPECT_FALSE(nothing->first);
    EXPECT_EQ(nothing->second, Origin::unknown());
}

}  // namespace

// Reading and writing whole documents: the golden file, the reading rules with the positions of
// rejected inputs, the lenient logging section and the layouts of the writer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <kestrion_config/kestrion_config.hpp>

namespace kestrion_config {
namespace {

using Kind = ConfigReadError::Kind;

// Lives at namespace scope because capture is a plain function and has no object to keep state in.
// The LoggingSection fixture empties it before each of its tests, so indexes and counts there
// refer to one test only.
std::vector<std::string> events;
// Copies the message into an owned string, so the list stays valid after the view passed by the
// caller has gone. The first argument is ignored here; only the text is checked in this file.
void capture(std::string_view, std::string_view message) {
    events.emplace_back(message);
}

// Every key of the model, in the written layout.
constexpr std::string_view golden = R"({
  "clusters": [
    {
      "type": "orvo",
      "cluster": {
        "client_cert_path": "/opt/kestrion/etc/client.crt",
        "ca_cert_path": "/opt/kestrion/etc/ca.crt",
        "client_key_path": "/opt/kestrion/etc/client.key",
        "client_cert_hsm_tls_path": "/opt/kestrion/etc/hsm-client.crt",
        "client_key_hsm_tls_path": "/opt/kestrion/etc/hsm-client.key",
        "hsm_ca_file": "/opt/kestrion/etc/hsm-ca.crt",
        "cluster_id": "cluster-\"1234\"",
        "servers": [
          {
            "hostname": "hsm1.example.com",
            "port": 2223,
            "enable": true
          },
          {
            "hostname": "10.0.0.2",
            "port": 0,
            "enable": false
          }
        ],
        "options": {
          "cluster_info_file": "/var/lib/kestrion/cluster-info",
          "disable_key_availability_check": false,
          "validate_key_at_init": true,
          "use_static_object_handle": false,
          "client_execution_timeout_in_seconds": 18446744073709551615,
          "check_key_availability_at_creation": true,
          "triple_des_key_reuse": false,
          "ecdh_without_kdf": true,
          "clear_key_extraction": false,
          "certificate_storage": true,
          "prevgen_compatibility_mode": false,
          "disable_basic_constraints_validation": true,
          "enable_ecdsa_with_weak_hash": false,
          "ecdh_digest_kdf": true,
          "pkcs_aes_key_wrap_mapping": {
            "CKM_AES_KEY_WRAP": "NO_PADDING",
            "CKM_AES_KEY_WRAP_PAD": "PKCS5_PADDING"
          },
          "ephemeral_software_keys_for_tls": true,
          "standalone_mode_for_tls": false
        },
        "retries": {
          "default": {
            "mode": "off"
          }
        },
        "proxy_hostnames": {
          "proxy_type": "strict",
          "proxy_map": [
            {
              "hsm_hostname": "hsm1.example.com",
              "proxy_hostname": "proxy.example.com:8443"
            }
          ]
        }
      }
    },
    {
      "type": "pellux",
      "cluster": {
        "hsm_ca_file": "/etc/hsm-ca.pem",
        "servers": [],
        "options": {},
        "retries": {
          "default": null
        },
        "network_data": {
          "translation_type": "Whatever",
          "address_map": {
            "hsm-a": "proxy-a:1",
            "hsm-b": ":2"
          }
        }
      }
    }
  ],
  "options": {
    "validate_cluster_connection_at_init": true
  },
  "logging": {
    "log_type": "file",
    "log_file": "/var/log/kestrion/provider.log",
    "log_level": "warn",
    "log_interval": "hourly"
  }
})";

// Reads text that the test expects to be accepted. On failure it records the message and returns
// an empty configuration, so the caller keeps running; callers that index into clusters need their
// own size check or at().
KestrionConfig read_ok(std::string_view text) {
    auto config = read_config(text);
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message());
    return config.value_or(KestrionConfig{});
}

std::string fmt_position(std::size_t line, std::size_t column) {
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Counterpart of read_ok for the indented document writer. A refused write is recorded as a
// failure and yields an empty string, which then also fails the caller's text comparison.
std::string write_ok(const KestrionConfig& config) {
    auto text = serialize(config);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

// Picks values from the golden text that a reader could plausibly get wrong: escapes, limits,
// explicit false, empty sections and map entries. The remaining keys are covered by the byte
// comparison in the next test.
TEST(ConfigGolden, ReadsEveryKey) {
    const KestrionConfig config = read_ok(golden);
    // Must stop the test on a mismatch, because the lines below index both clusters directly.
    ASSERT_EQ(config.clusters.size(), 2u);

    const ClusterDetails& first = config.clusters[0].cluster;
    EXPECT_EQ(config.clusters[0].type, "orvo");
    EXPECT_EQ(first.client_key_hsm_tls_path, "/opt/kestrion/etc/hsm-client.key");
    // The JSON text holds backslash-quote pairs; the value in memory holds bare quotes.
    EXPECT_EQ(first.cluster_id, "cluster-\"1234\"");
    ASSERT_EQ(first.servers.size(), 2u);
    // Port 0 and enable false are also what zeroed fields would hold, so the host name in the same
    // comparison shows that the entry really was read.
    EXPECT_EQ(first.servers[1], (HsmDetails{"10.0.0.2", 0, false}));
    // Stops here if the section is absent, since the next checks dereference the optional.
    ASSERT_TRUE(first.options.has_value());
    // 18446744073709551615 is 2^64 - 1, the largest value the field can hold. A reader that went
    // through a signed integer or a double would not return it exactly.
    EXPECT_EQ(first.options->client_execution_timeout_in_seconds, UINT64_MAX);
    EXPECT_EQ(first.options->standalone_mode_for_tls, false);
    EXPECT_EQ(first.options->pkcs_aes_key_wrap_mapping->at("CKM_AES_KEY_WRAP_PAD"),
              "PKCS5_PADDING");
    EXPECT_EQ(first.retries->default_->mode, RetryMode::Off);
    EXPECT_EQ(first.proxy_hostnames->proxy_type, TranslationType::Strict);
    EXPECT_EQ(first.proxy_hostnames->proxy_map.at(0).proxy_hostname, "proxy.example.com:8443");
    EXPECT_FALSE(first.network_data.has_value());

    const ClusterDetails& second = config.clusters[1].cluster;
    // Comparing the optional with a plain Options{} also proves presence: an empty optional never
    // equals a value. The input {} therefore gives a section that exists with nothing set.
    EXPECT_EQ(second.options, Options{});
    // A null default leaves retries present and the inner default_ empty, which is what Retries{}
    // means.
    EXPECT_EQ(second.retries, Retries{});
    EXPECT_EQ(second.network_data->translation_type, "Whatever");  // checked only when used
    EXPECT_EQ(second.network_data->address_map.at("hsm-b"), ":2");

    EXPECT_EQ(config.options->validate_cluster_connection_at_init, true);
    ASSERT_TRUE(config.logging.has_value());
    // std::get throws if the section was read as the terminal alternative, and the test then
    // fails, so this line checks the chosen log type as well as the fields.
    EXPECT_EQ(std::get<FileLogDetails>(*config.logging),
              (FileLogDetails{"/var/log/kestrion/provider.log", LogLevel::Warn,
                              LogRotationInterval::Hourly}));
}

// Ties the writer to the reader in both directions. Equal bytes fix key order, two-space
// indentation, escaping and the lack of a final newline; the second check shows that the written
// text loses nothing when read again. A key added to the model belongs in the golden text, at the
// place where the writer emits it.
TEST(ConfigGolden, WritesBackByteForByte) {
    const KestrionConfig config = read_ok(golden);
    EXPECT_EQ(write_ok(config), golden);
    EXPECT_EQ(read_ok(write_ok(config)), config);
}

// Single clusters and servers go through serialize overloads that write one line without spaces,
// unlike the indented whole document. Presence rules are the same: empty options stay as {}, an
// unset default is written as null, and absent keys such as cluster_id are left out.
TEST(ConfigGolden, CompactClusterAndServer) {
    const KestrionConfig config = read_ok(golden);
    EXPECT_EQ(serialize(config.clusters[1]).value(),
              R"({"type":"pellux","cluster":{"hsm_ca_file":"/etc/hsm-ca.pem","servers":[],)"
              R"("options":{},"retries":{"default":null},"network_data":{"translation_type":)"
              R"("Whatever","address_map":{"hsm-a":"proxy-a:1","hsm-b":":2"}}}})");
    EXPECT_EQ(serialize(config.clusters[0].cluster.servers[0]).value(),
              R"({"hostname":"hsm1.example.com","port":2223,"enable":true})");
}

// clusters is the one key a document needs, and it may be empty. Absent options and logging stay
// absent when written, rather than turning up as null or {}.
TEST(ConfigReader, MinimalDocument) {
    const KestrionConfig config = read_ok(R"({"clusters": []})");
    EXPECT_TRUE(config.clusters.empty());
    EXPECT_FALSE(config.options.has_value());
    EXPECT_FALSE(config.logging.has_value());
    EXPECT_EQ(write_ok(config), "{\n  \"clusters\": []\n}");
}

// Plants unknown keys at each nesting level, with nested arrays, objects and null as values, to
// show that the reader steps over whole values and carries on with the next known key. An unknown
// key inside logging does not cause that section to be dropped either.
TEST(ConfigReader, UnknownKeysAreSkippedAndDropped) {
    const KestrionConfig config = read_ok(R"({
      "comment": {"nested": [1, {"x": null}]},
      "clusters": [{"extra": [[], {}], "type": "orvo", "cluster": {
        "hsm_ca_file": "/ca", "future": {"servers": 1},
        "servers": [{"hostname": "h", "port": 1, "enable": true, "weight": 2.5}],
        "retries": {"default": {"mode": "standard", "limit": 3}, "other": "x"}
      }}],
      "logging": {"log_type": "term", "colour": ["red"]},
      "version": 2
    })");
    KestrionConfig expected;
    // Fields not named in the initializer keep their defaults, so the comparison below also fails
    // if an unknown key had leaked into some other field.
    expected.clusters.push_back(
        {"orvo", ClusterDetails{.hsm_ca_file = "/ca",
                                .servers = {{"h", 1, true}},
                                .retries = Retries{RetryDetails{RetryMode::Standard}}}});
    // No level is given in the input, so the terminal default, Error, is expected.
    expected.logging = TermLogDetails{LogLevel::Error};
    EXPECT_EQ(config, expected);
    const std::string written = write_ok(config);
    // Searches the whole output for each name, so none of them may be part of a key or value that
    // is legitimately written.
    for (const char* dropped :
         {"comment", "extra", "future", "weight", "limit", "other", "colour", "version"}) {
        EXPECT_EQ(written.find(dropped), std::string::npos) << dropped;
    }
}

// For these optional keys null means the same as leaving the key out. The level matters: null for
// logging removes the section, while null for a key inside options or retries leaves the section
// present and only that key unset.
TEST(ConfigReader, NullOptionalKeysAreAbsent) {
    const KestrionConfig config = read_ok(R"({"clusters": [{"type": "orvo", "cluster": {
        "hsm_ca_file": "/ca", "servers": [], "cluster_id": null, "options": null,
        "retries": {"default": null}, "network_data": null}}],
      "options": {"validate_cluster_connection_at_init": null}, "logging": null})");
    const ClusterDetails& cluster = config.clusters.at(0).cluster;
    EXPECT_FALSE(cluster.cluster_id.has_value());
    EXPECT_FALSE(cluster.options.has_value());
    // Present with an empty default, which differs from a cluster whose retries key is missing.
    EXPECT_EQ(cluster.retries, Retries{});
    EXPECT_EQ(config.options, GlobalOptions{});
    EXPECT_FALSE(config.logging.has_value());
}

// Reading does no trimming, case folding or host name check: a type with spaces and capitals and a
// host name with blanks both come through unchanged. Port 65535 is the highest one accepted.
// Inside the raw string the escape reaches the JSON parser undecoded, which turns it into the two
// UTF-8 bytes checked below.
TEST(ConfigReader, StringsAreKeptAsGiven) {
    const KestrionConfig config =
        read_ok(R"({"clusters": [{"type": " ORVO ", "cluster": {"hsm_ca_file": " rel/\u00e9 ",)"
                R"( "servers": [{"hostname": "not a host!", "port": 65535, "enable": false}]}}]})");
    EXPECT_EQ(config.clusters[0].type, " ORVO ");
    EXPECT_EQ(config.clusters[0].cluster.hsm_ca_file, " rel/\xc3\xa9 ");
    EXPECT_EQ(config.clusters[0].cluster.servers[0].hostname, "not a host!");
}

// Pins kind, message and position together for each rejected input. Changing a literal in the
// table shifts the expected column, so the two have to be edited together.
TEST(ConfigReader, RejectedInputsWithPositions) {
    // Deliberately left open after the comma so that cases can append further cluster keys. It is
    // 59 characters long, so appended text starts at column 60.
    const std::string cluster_head =
        R"({"clusters":[{"type":"orvo","cluster":{"hsm_ca_file":"/ca",)";
    // Places the port value at column 94: 59 characters of head, then 34 up to and including the
    // colon. The value's last character is what gets reported, hence 98 for 70000, 95 for -1 and
    // 99 for the quoted 2223 with its quotes.
    const auto with_port = [&](const std::string& port) {
        return cluster_head + R"("servers":[{"hostname":"h","port":)" + port +
               R"(,"enable":true}]}}]})";
    };
    // Lines and columns count from 1, with column 0 kept for an empty document, where no character
    // has been read. The column is that of the last character consumed when the problem was
    // noticed.
    struct Case {
        std::string name;
        std::string text;
        Kind kind;
        std::string detail;  // contained in the message
        std::size_t line;
        std::size_t column;
    };
    // Where the position falls depends on the problem. A bad scalar is reported at its last
    // character, a missing key at the closing brace of its object, a duplicate at the closing
    // quote of the second key, and a wrong container at its opening bracket. For the missing
    // hsm_ca_file, 39 characters open the cluster, 12 hold the servers key and the brace is column
    // 52. A logging key holding null still counts as the first occurrence, so a second one is a
    // duplicate. The timeout case is 2^64, one past the largest value.
    const std::vector<Case> cases = {
        {"missing hsm_ca_file", R"({"clusters":[{"type":"orvo","cluster":{"servers":[]}}]})",
         Kind::MissingField, "missing field `hsm_ca_file`", 1, 52},
        {"missing servers", R"({"clusters":[{"type":"orvo","cluster":{"hsm_ca_file":"/ca"}}]})",
         Kind::MissingField, "missing field `servers`", 1, 59},
        {"missing enable", cluster_head + R"("servers":[{"hostname":"h","port":1}]}}]})",
         Kind::MissingField, "missing field `enable`", 1, 95},
        {"quoted port", with_port("\"2223\""), Kind::InvalidType,
         "invalid type: string \"2223\", expected an integer from 0 to 65535", 1, 99},
        {"port beyond 16 bits", with_port("70000"), Kind::InvalidValue,
         "invalid value: integer `70000`", 1, 98},
        {"negative port", with_port("-1"), Kind::InvalidValue, "integer `-1`", 1, 95},
        {"fractional port", with_port("1.5"), Kind::InvalidType, "floating point `1.5`", 1, 96},
        {"exponent port", with_port("1e3"), Kind::InvalidType, "floating point", 1, 96},
        {"servers twice",
         R"({"clusters":[{"type":"orvo","cluster":{"servers":[],"hsm_ca_file":"/ca","servers":[]}}]})",
         Kind::DuplicateField, "duplicate field `servers`", 1, 81},
        {"proxy type in another case",
         cluster_head +
             R"("servers":[],"proxy_hostnames":{"proxy_type":"Strict","proxy_map":[]}}}]})",
         Kind::UnknownVariant,
         "unknown variant `Strict`, expected one of `passthrough`, `strict`, `loose`", 1, 112},
        {"retry mode in another case",
         cluster_head + R"("servers":[],"retries":{"default":{"mode":"Off"}}}}]})",
         Kind::UnknownVariant, "unknown variant `Off`", 1, 106},
        {"boolean as string",
         R"({"clusters":[],"options":{"validate_cluster_connection_at_init":"true"}})",
         Kind::InvalidType, "expected a boolean", 1, 70},
        {"required key null",
         R"({"clusters":[{"type":"orvo","cluster":{"hsm_ca_file":null,"servers":[]}}]})",
         Kind::InvalidType, "invalid type: null, expected a string", 1, 57},
        {"no clusters", "{}", Kind::MissingField, "missing field `clusters`", 1, 2},
        {"clusters not an array", R"({"clusters":{}})", Kind::InvalidType, "invalid type: map", 1,
         13},
        {"top level array", "[]", Kind::InvalidType, "invalid type: sequence", 1, 1},
        {"syntax error", R"({"clusters": [,]})", Kind::Syntax, "syntax error", 1, 15},
        {"trailing characters", R"({"clusters":[]} x)", Kind::Syntax, "syntax error", 1, 17},
        {"comment", R"({"clusters":[] /* c */})", Kind::Syntax, "syntax error", 1, 16},
        {"empty document", "", Kind::Syntax, "syntax error", 1, 0},
        {"invalid UTF-8", "{\"clusters\":[],\"x\":\"\xff\"}", Kind::Syntax, "UTF-8", 1, 21},
        {"first problem in document order wins",
         R"({"clusters":[{"type":"orvo","cluster":{"servers":[]}}],"x":[1,})", Kind::MissingField,
         "missing field `hsm_ca_file`", 1, 52},
        {"syntax error inside logging", R"({"clusters":[],"logging":{"log_type":"term",}})",
         Kind::Syntax, "syntax error", 1, 45},
        {"logging twice", R"({"clusters":[],"logging":null,"logging":{"log_type":"term"}})",
         Kind::DuplicateField, "duplicate field `logging`", 1, 39},
        {"timeout beyond 64 bits",
         cluster_head +
             R"("servers":[],"options":{"client_execution_timeout_in_seconds":18446744073709551616}}}]})",
         Kind::InvalidValue, "integer `18446744073709551616`", 1, 141},
        {"position on a later line",
         "{\n  \"clusters\": [],\n  \"options\": {\"validate_cluster_connection_at_init\": "
         "\"yes\"}\n}",
         Kind::InvalidType, "string \"yes\"", 3, 58},
        {"missing key reported at the closing brace",
         "{\n  \"clusters\": [\n    {\n      \"cluster\": {\"hsm_ca_file\": \"/ca\", \"servers\": "
         "[]}\n    }\n  ]\n}",
         Kind::MissingField, "missing field `type`", 5, 5},
    };
    for (const Case& c : cases) {
        auto config = read_config(c.text);
        // Ends the test at the first input that is wrongly accepted, because error() may not be
        // used on a result that holds a value.
        ASSERT_FALSE(config.has_value()) << c.name;
        const ConfigReadError& error = config.error();
        EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.message();
        EXPECT_NE(error.message().find(c.detail), std::string::npos)
            << c.name << ": " << error.message();
        EXPECT_EQ(error.line(), c.line) << c.name << ": " << error.message();
        EXPECT_EQ(error.column(), c.column) << c.name << ": " << error.message();
        // The position must appear in the message as well as in the accessors, so that someone
        // reading only the text can find the spot.
        EXPECT_NE(error.message().find(fmt_position(c.line, c.column)), std::string::npos)
            << c.name << ": " << error.message();
    }
}

// Routes error events into the list above for the length of one test, so that tests can check what
// is reported when a logging section is dropped although the read itself succeeds.
class LoggingSection : public ::testing::Test {
  protected:
    void SetUp() override {
        events.clear();
        set_error_event_sink(capture);
    }
    // The sink is shared by the whole process. Without this reset, tests that do not use the
    // fixture would go on adding to the list.
    void TearDown() override { set_error_event_sink(nullptr); }

    // Wraps the section text in an otherwise minimal document and returns what was read for it.
    // nullopt means the section was dropped while the document was still accepted. The text must
    // be well-formed JSON, since a syntax error inside logging rejects the whole document.
    static std::optional<LogDetails> logging_of(const std::string& section) {
        auto config = read_config(R"({"clusters": [], "logging": )" + section + "}");
        EXPECT_TRUE(config.has_value()) << section << ": " << config.error().message();
        return config ? config->logging : std::nullopt;
    }
};

// The two log types have different defaults: Error for the terminal, Info with daily rotation for
// a file. Filled values are written out explicitly, so a document read and saved again gains these
// keys.
TEST_F(LoggingSection, DefaultsAreFilledAndWrittenOut) {
    KestrionConfig config;
    config.logging = logging_of(R"({"log_type": "term"})");
    EXPECT_EQ(config.logging, LogDetails(TermLogDetails{LogLevel::Error}));
    EXPECT_EQ(write_ok(config), R"({
  "clusters": [],
  "logging": {
    "log_type": "term",
    "log_level": "error"
  }
})");

    // log_file comes before log_type here, so the reader cannot rely on knowing the type first.
    // The writer puts log_type first whatever the input order.
    config.logging = logging_of(R"({"log_file": "/var/log/k.log", "log_type": "file"})");
    EXPECT_EQ(config.logging, LogDetails(FileLogDetails{"/var/log/k.log", LogLevel::Info,
                                                        LogRotationInterval::Daily}));
    EXPECT_EQ(write_ok(config), R"({
  "clusters": [],
  "logging": {
    "log_type": "file",
    "log_file": "/var/log/k.log",
    "log_level": "info",
    "log_interval": "daily"
  }
})");
    // Filling in a default is not a problem worth reporting, so no event may have been sent.
    EXPECT_TRUE(events.empty());
}

// Level and interval names ignore case, and a level may be a number given as a string: "3" is
// Info. This leniency does not extend to log_type, where "Term" is refused in the next test.
TEST_F(LoggingSection, ValuesInAnyCaseAndNumericLevels) {
    EXPECT_EQ(logging_of(R"({"log_type": "term", "log_level": "3"})"),
              LogDetails(TermLogDetails{LogLevel::Info}));
    EXPECT_EQ(
        logging_of(
            R"({"log_type":"file","log_file":"/l","log_level":"DeBuG","log_interval":"Hourly"})"),
        LogDetails(FileLogDetails{"/l", LogLevel::Debug, LogRotationInterval::Hourly}));
}

// These faults cost the logging section but not the document. Rules differ from the rest of the
// file: null is refused for log_file, log_level and log_interval instead of meaning absent, and a
// key repeated inside the section only drops it. The bare number 3 is refused as a level although
// the string "3" is accepted.
TEST_F(LoggingSection, ProblemsDropTheSectionOnly) {
    const std::vector<std::string> dropped = {
        "3",
        R"("term")",
        "[]",
        "{}",
        R"({"log_type": "Term"})",
        R"({"log_type": "syslog"})",
        R"({"log_type": 1})",
        R"({"log_type": "file"})",
        R"({"log_type": "file", "log_file": null})",
        R"({"log_type": "term", "log_level": null})",
        R"({"log_type": "term", "log_level": 3})",
        R"({"log_type": "term", "log_level": "info", "log_level": "info"})",
        R"({"log_type": "term", "log_type": "term"})",
        R"({"log_type": "file", "log_file": "/l", "log_interval": null})",
    };
    for (const std::string& section : dropped) {
        EXPECT_EQ(logging_of(section), std::nullopt) << section;
    }
    // None of these went through a value rule; each drop is said once, with its reason.
    ASSERT_EQ(events.size(), dropped.size());
    // The reason in the parentheses varies per entry, so only the fixed opening and the closing
    // statement of the fallback are compared.
    for (const std::string& event : events) {
        EXPECT_TRUE(event.starts_with("The logging section is ignored (")) << event;
        EXPECT_TRUE(event.ends_with("); logging goes to standard error at level ERROR")) << event;
    }
}

// Here the values have the right JSON type but fail their own rule, which reports an event before
// the section is dropped with a second one. Three sections therefore give six events: the value
// events at 0, 2 and 4, the drops at 1, 3 and 5.
TEST_F(LoggingSection, RejectedValuesAreLogged) {
    EXPECT_EQ(logging_of(R"({"log_type": "file", "log_file": "logs/k.log"})"), std::nullopt);
    EXPECT_EQ(logging_of(R"({"log_type": "term", "log_level": "loud"})"), std::nullopt);
    EXPECT_EQ(logging_of(R"({"log_type": "file", "log_file": "/l", "log_interval": "weekly"})"),
              std::nullopt);
    // Each rejected value, then the dropped section.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0], "log file must be an absolute path. Found logs/k.log");
    EXPECT_TRUE(events[2].starts_with("Invalid value loud. Error ")) << events[2];
    EXPECT_EQ(events[4],
              "The log rotation interval must be daily, hourly, or never. Found: weekly");
    for (const std::size_t dropped : {1u, 3u, 5u}) {
        EXPECT_TRUE(events[dropped].starts_with("The logging section is ignored ("))
            << events[dropped];
    }
}

// A section that is present but empty must stay distinct from an absent one through a write and a
// reread. An empty retries object is the exception in form: it comes back as default null, which
// reads as the same value.
TEST(ConfigWriter, SectionsPresentButEmpty) {
    KestrionConfig config = read_ok(R"({"clusters": [{"type": "orvo", "cluster":
        {"hsm_ca_file": "/ca", "servers": [], "options": {}, "retries": {}}},
        {"type": "orvo", "cluster": {"hsm_ca_file": "/ca", "servers": []}}]})");
    const std::string written = write_ok(config);
    EXPECT_NE(
        written.find("\"options\": {},\n        \"retries\": {\n          \"default\": null\n"),
        std::string::npos)
        << written;
    // The second cluster has neither key.
    EXPECT_EQ(written.find("options", written.find("orvo", written.find("orvo") + 1)),
              std::string::npos);

    // Accessors insert sections that are then written even though nothing in them is set.
    config.clusters[1].cluster.get_retries().get_default();
    config.clusters[1].cluster.get_options();
    config.get_global_options();
    const KestrionConfig reread = read_ok(write_ok(config));
    // Compares the optionals too, so a section that was inserted but not written would show up
    // here as absent.
    EXPECT_EQ(reread, config);
    EXPECT_EQ(reread.clusters[1].cluster.retries->default_->mode, RetryMode::Standard);
    EXPECT_EQ(reread.clusters[1].cluster.options, Options{});
    EXPECT_EQ(reread.options, GlobalOptions{});
}

// JSON text has to be UTF-8, so the writer returns an error instead of emitting or replacing bad
// bytes. Both the document writer and the single-cluster writer are tried: 0xff can occur nowhere
// in UTF-8, and 0xc3 opens a two-byte sequence that the string ends before completing.
TEST(ConfigWriter, RefusesTextThatIsNotUtf8) {
    KestrionConfig config;
    config.logging = FileLogDetails{"/var/log/\xff.log"};
    auto text = serialize(config);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");

    KestrionCluster cluster{"orvo", ClusterDetails{.hsm_ca_file = "/ca\xc3"}};
    ASSERT_FALSE(serialize(cluster).has_value());
    EXPECT_EQ(serialize(cluster).error().kind(), ConfigWriteError::Kind::InvalidUtf8);
}

// Gives each test a fresh, empty directory, which lets a test count directory entries to detect
// leftovers.
class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        directory_ = std::filesystem::temp_directory_path() /
                     ("kestrion_config_test_" + std::to_string(::getpid()));
        // An earlier run that was killed may have left a directory under a reused process id.
        // Removing one that does not exist is not an error.
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Returns the raw bytes of a file for exact comparison. A file that cannot be opened gives an
    // empty string, which then fails against the expected text.
    static std::string contents(const std::filesystem::path& path) {
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    std::filesystem::path directory_;
};

// Replacing an existing file must take over its permission bits, give exactly the text of the
// document writer, and leave one entry in the directory, meaning no helper file stays behind.
TEST_F(ConfigFile, ReplacesKeepingModeAndLeavesNoTemporaryFile) {
    const auto path = directory_ / "kestrion-openssl-provider.cfg";
    // The stream is a temporary and is closed at the end of the statement, so the old content is
    // on file before the mode is changed and the file replaced.
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0640);

    const KestrionConfig config = read_ok(golden);
    ASSERT_TRUE(write_config_file(path, config).has_value());
    EXPECT_EQ(contents(path), golden);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask removes the file type bits from st_mode and leaves the permissions together with
    // the set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_),
                            std::filesystem::directory_iterator()),
              1);

    auto reread = read_config_file(path);
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(*reread, config);
    // The stream overload has to give the same result as reading by path.
    std::ifstream stream(path);
    EXPECT_EQ(read_config(stream).value(), config);
}

// Writing through a link must update the file it points to and leave the link in place; simply
// renaming a new file over the given path would replace the link itself.
TEST_F(ConfigFile, FollowsALinkAndReportsFailures) {
    const auto real = directory_ / "real.cfg";
    const auto link = directory_ / "link.cfg";
    std::ofstream(real) << "old";
    std::filesystem::create_symlink(real, link);
    ASSERT_TRUE(write_config_file(link, KestrionConfig{}).has_value());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(contents(real), "{\n  \"clusters\": []\n}");

    // The parent directory does not exist and is not created on the caller's behalf, so the write
    // fails with kind Io. Reading an absent file reports Io as well, rather than a syntax error
    // for empty text.
    auto missing_dir = write_config_file(directory_ / "no" / "such.cfg", KestrionConfig{});
    ASSERT_FALSE(missing_dir.has_value());
    EXPECT_EQ(missing_dir.error().kind(), ConfigWriteError::Kind::Io);

    auto unreadable = read_config_file(directory_ / "absent.cfg");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().kind(), ConfigReadError::Kind::Io);
}

}  // namespace
}  // namespace kestrion_config

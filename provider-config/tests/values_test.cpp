// Single-value rules: host names, HSM addresses, proxy addresses, enumerations, logging values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kestrion_config/kestrion_config.hpp>

namespace kestrion_config {
namespace {

using network_data::NetworkAddress;
using network_data::NetworkDataError;
using valid_hsm_address::is_valid_hostname;
using valid_hsm_address::ValidHsmAddress;

// Captures the error events the value readers log.
std::vector<std::pair<std::string, std::string>> events;
// Stores target and message as owned strings, in the order in which they are reported. The tests
// compare by index, so that order matters.
void capture(std::string_view target, std::string_view message) {
    events.emplace_back(target, message);
}

// Installs capture for one test and starts with an empty list. Tests that check events must use
// this fixture; those declared with plain TEST do not install a sink.
class LoggedEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        events.clear();
        set_error_event_sink(capture);
    }
    void TearDown() override { set_error_event_sink(nullptr); }
};

// Checks each rule at its edge: labels of 63 characters pass and 64 fail, names of 253 pass and
// 254 fail. Hyphens may not start or end a label, empty labels are refused, which rules out a
// leading, doubled or trailing dot, and underscores, blanks and non-ASCII bytes are not allowed.
// Dotted IPv4 text passes as an ordinary name of digit labels.
TEST(HostnameRule, AcceptsAndRejects) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // 4 labels of 63 + 3 dots = 255; trim to exactly 253 and 254 characters.
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // Guards the arithmetic: three labels of 63, three dots and 61 more characters make 189 + 3 +
    // 61 = 253.
    ASSERT_EQ(name253.size(), 253u);
    // The last label grows from 61 to 62 characters, still within its own limit, so only the total
    // length can cause the rejection.
    const std::string name254 = name253 + "c";

    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"hsm-1.example-zone.com", true},
        {"10.0.0.1", true},
        {"Kestrion", true},
        {label63, true},
        {name253, true},
        {"-hsm.example.com", false},
        {"hsm-.example.com", false},
        {"hsm..example.com", false},
        {"hsm.example.com.", false},
        {".hsm.example.com", false},
        {"hsm_1.example.com", false},
        {"", false},
        {label64, false},
        {name254, false},
        {"hsm example", false},
        {"h\xc3\xa9llo", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_hostname(c.text), c.valid) << c.text;
    }
}

// An address is valid if it is a host name or a bare IPv6 literal, including the forms with an
// embedded IPv4 tail. Brackets, zone suffixes and prefix lengths are refused, as are nine groups,
// a second double colon and a group of five digits.
TEST(ValidHsmAddress, HostnamesAndIpv6Literals) {
    for (const std::string text :
         {"hsm1.example.com", "192.168.0.10", "fe80::1", "2001:DB8::8:800:200C:417A",
          "::", "::ffff:192.0.2.128", "0:0:0:0:0:0:13.1.68.3"}) {
        auto address = ValidHsmAddress::try_from(text);
        ASSERT_TRUE(address.has_value()) << text;
        // The text is kept as given: the capitals in 2001:DB8 are neither lowered nor the zeros
        // shortened.
        EXPECT_EQ(address->to_string(), text);
    }
    for (const std::string text : {"[fe80::1]", "fe80::1%eth0", "fe80::1/64", "1:2:3:4:5:6:7:8:9",
                                   "1::2::3", "12345::1", "hsm_1", ""}) {
        auto address = ValidHsmAddress::try_from(text);
        ASSERT_FALSE(address.has_value()) << text;
        // The message is the same for failed names and failed IPv6 literals, and does not repeat
        // the input.
        EXPECT_EQ(address.error().message(), "Hostname does not conform to IETF RFC 1123.");
    }
}

// Either side of the colon may be empty, which gives an absent host or port, not an error; a lone
// colon gives neither. Port text may carry a plus sign or leading zeros, so +80 and 0080 both mean
// 80.
TEST(NetworkAddress, ParsesHostAndPort) {
    struct Case {
        std::string text;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
    };
    const std::vector<Case> cases = {
        {"proxy.example.com:8443", "proxy.example.com", 8443},
        {"proxy.example.com", "proxy.example.com", std::nullopt},
        {":2224", std::nullopt, 2224},
        {"proxy:", "proxy", std::nullopt},
        {"proxy:+80", "proxy", 80},
        {"proxy:0080", "proxy", 80},
        {"proxy:65535", "proxy", 65535},
        {":", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto address = NetworkAddress::from_string(c.text);
        ASSERT_TRUE(address.has_value()) << c.text << ": " << address.error().message();
        EXPECT_EQ(address->host, c.host) << c.text;
        EXPECT_EQ(address->port, c.port) << c.text;
    }
}

// The message quotes only the part at fault: the port for a bad port, the host for a bad host, the
// full text when the shape is wrong. More than one colon is a wrong shape, so fe80::1 is refused
// here although ValidHsmAddress accepts it. Numbers too large for any integer type are refused
// like 65536, without wrapping around. The double blank in one message is the separator followed
// by the blank in the input.
TEST(NetworkAddress, RejectsWithTheOffendingText) {
    using Kind = NetworkDataError::Kind;
    struct Case {
        std::string text;
        Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", Kind::AddressNotCorrectlyFormatted, "Address not correctly formatted: ."},
        {"a:1:2", Kind::AddressNotCorrectlyFormatted, "Address not correctly formatted: a:1:2."},
        {"fe80::1", Kind::AddressNotCorrectlyFormatted,
         "Address not correctly formatted: fe80::1."},
        {"proxy:65536", Kind::InvalidPort, "Invalid port provided: 65536."},
        {"proxy:-1", Kind::InvalidPort, "Invalid port provided: -1."},
        {"proxy: 80", Kind::InvalidPort, "Invalid port provided:  80."},
        {"proxy:+", Kind::InvalidPort, "Invalid port provided: +."},
        {"proxy:99999999999999999999999", Kind::InvalidPort,
         "Invalid port provided: 99999999999999999999999."},
        {"my_proxy:80", Kind::InvalidHostname, "Invalid hostname provided: my_proxy."},
    };
    for (const auto& c : cases) {
        auto address = NetworkAddress::from_string(c.text);
        ASSERT_FALSE(address.has_value()) << c.text;
        EXPECT_EQ(address.error().kind(), c.kind) << c.text;
        EXPECT_EQ(address.error().message(), c.message) << c.text;
    }
}

// Fixes the wording per kind, since the text is what users see. The untranslatable-address message
// is the odd one out: it ends with the given text and adds no full stop.
TEST(NetworkDataError, Messages) {
    using Kind = NetworkDataError::Kind;
    EXPECT_EQ(NetworkDataError(Kind::AddressNotFound, "hsm1").message(),
              "Address not found in translation map: hsm1.");
    EXPECT_EQ(NetworkDataError(Kind::InvalidProxyType, "Strict").message(),
              "Invalid proxy type provided: Strict. The valid values are loose, passthrough, "
              "strict.");
    EXPECT_EQ(NetworkDataError(Kind::UnableToTranslateAddress, "x").message(),
              "Unable to translate address. Error: x");
}

// These names are case-sensitive and not trimmed, unlike log levels and intervals. The two types
// fail differently: TranslationType returns an error that carries the refused text, whereas
// RetryMode returns an empty optional and leaves any reporting to the caller.
TEST(Enumerations, ExactSpelling) {
    EXPECT_EQ(TranslationType::from_str("passthrough").value(), TranslationType::Passthrough);
    EXPECT_EQ(TranslationType::from_str("strict").value(), TranslationType::Strict);
    EXPECT_EQ(TranslationType::from_str("loose").value(), TranslationType::Loose);
    for (const std::string text : {"Strict", "", " loose"}) {
        auto type = TranslationType::from_str(text);
        ASSERT_FALSE(type.has_value()) << text;
        EXPECT_EQ(type.error().kind(), NetworkDataError::Kind::InvalidProxyType);
        EXPECT_EQ(type.error().text(), text);
    }
    EXPECT_EQ(RetryMode::from_str("off"), RetryMode::Off);
    EXPECT_EQ(RetryMode::from_str("standard"), RetryMode::Standard);
    EXPECT_EQ(RetryMode::from_str("Standard"), std::nullopt);
    EXPECT_EQ(RetryMode::from_str(""), std::nullopt);
}

// Levels are given as a name in any case or as a number from 1 (Error) to 5 (Trace), where a plus
// sign and leading zeros are tolerated. An accepted value must not send an event.
TEST_F(LoggedEvents, LogLevelReader) {
    struct Case {
        std::string text;
        LogLevel level;
    };
    const std::vector<Case> accepted = {
        {"1", LogLevel::Error},   {"2", LogLevel::Warn},      {"3", LogLevel::Info},
        {"4", LogLevel::Debug},   {"+5", LogLevel::Trace},    {"03", LogLevel::Info},
        {"Warn", LogLevel::Warn}, {"TRACE", LogLevel::Trace}, {"error", LogLevel::Error},
    };
    for (const auto& c : accepted) {
        auto level = log_values::deserialize_as_log_level(c.text);
        ASSERT_TRUE(level.has_value()) << c.text;
        EXPECT_EQ(*level, c.level) << c.text;
    }
    EXPECT_TRUE(events.empty());

    // Just outside the range on both sides, then a longer name that is not an alias, empty text, a
    // leading blank that is not trimmed, and a negative number.
    for (const std::string text : {"0", "6", "warning", "", " info", "-1"}) {
        auto level = log_values::deserialize_as_log_level(text);
        ASSERT_FALSE(level.has_value()) << text;
        EXPECT_EQ(level.error().kind(), ConfigReadError::Kind::InvalidValue);
        EXPECT_NE(level.error().message().find("Log level - trace, debug, info, warn, error"),
                  std::string::npos);
    }
    // One event per refused text, in loop order, so index 0 belongs to "0". The event carries the
    // parser's reason, while the returned error lists the accepted names.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].first, "kestrion_config::log_values");
    EXPECT_EQ(events[0].second,
              "Invalid value 0. Error error parsing level: expected one of \"error\", \"warn\", "
              "\"info\", \"debug\", \"trace\", or a number 1-5");
    EXPECT_EQ(log_values::serialize_log_level(LogLevel::Warn), "warn");
}

// Interval names ignore case but not surrounding blanks, and a log path has to be absolute. Each
// refusal returns an error and sends one event.
TEST_F(LoggedEvents, IntervalAndPathReaders) {
    EXPECT_EQ(log_values::deserialize_as_log_interval("Hourly").value(),
              LogRotationInterval::Hourly);
    EXPECT_EQ(log_values::deserialize_as_log_interval("NEVER").value(), LogRotationInterval::Never);
    EXPECT_EQ(log_values::serialize_log_interval(LogRotationInterval::Hourly), "hourly");
    EXPECT_EQ(log_values::deserialize_as_path("/var/log/kestrion.log").value(),
              std::filesystem::path("/var/log/kestrion.log"));
    EXPECT_TRUE(events.empty());

    EXPECT_FALSE(log_values::deserialize_as_log_interval("weekly").has_value());
    EXPECT_FALSE(log_values::deserialize_as_log_interval(" daily").has_value());
    // The path checks come after the two interval checks, so their events are at index 2 and 3.
    // Reordering these calls would break the index checks below.
    EXPECT_FALSE(log_values::deserialize_as_path("logs/kestrion.log").has_value());
    EXPECT_FALSE(log_values::deserialize_as_path("").has_value());
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].second,
              "The log rotation interval must be daily, hourly, or never. Found: weekly");
    EXPECT_EQ(events[2].second, "log file must be an absolute path. Found logs/kestrion.log");
    // An empty path is not absolute either. Nothing follows the final blank, because the refused
    // text itself is empty.
    EXPECT_EQ(events[3].second, "log file must be an absolute path. Found ");
}

// The get_ accessors create a missing section and return a reference to the stored one, so even a
// call made only to look at a value changes the object, and the section is then written out.
TEST(Accessors, InsertMissingSections) {
    ClusterDetails cluster;
    cluster.get_retries().get_default();
    ASSERT_TRUE(cluster.retries.has_value());
    ASSERT_TRUE(cluster.retries->default_.has_value());
    EXPECT_EQ(cluster.retries->default_->mode, RetryMode::Standard);

    cluster.retries->default_->mode = RetryMode::Off;
    EXPECT_EQ(cluster.get_retries().get_default().mode, RetryMode::Off);  // present: unchanged

    EXPECT_EQ(cluster.get_options(), Options{});
    // Writes through the returned reference; the next call must see the value, which a returned
    // copy would not allow.
    cluster.get_options().validate_key_at_init = true;
    EXPECT_EQ(cluster.get_options().validate_key_at_init, true);

    KestrionConfig config;
    EXPECT_EQ(config.get_global_options(), GlobalOptions{});
    // Shows that the comparison on the line before has itself inserted the section.
    EXPECT_TRUE(config.options.has_value());
}

}  // namespace
}  // namespace kestrion_config

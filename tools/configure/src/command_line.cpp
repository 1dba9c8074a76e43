/*
 * Builds the option table for one flavour of the tool and turns the parser's matches into typed
 * values. construct_setwright_app_with_name picks subcommands and extra options by the end of the
 * tool's name, and small builders make the options that the main command and the subcommands
 * share. Validators run while the words are parsed, but the matches keep text, so the getters for
 * mappings apply the same rules again to obtain pairs. For an option that was not given, a getter
 * returns an empty optional, except that the file path falls back to the flavour's default.
 */
#include <setwright/command_line.hpp>

#include <re2/re2.h>

#include <cstdlib>
#include <limits>

#include <setwright/flavour.hpp>

namespace setwright::command_line {
namespace {

using arg_parser::Arg;
using arg_parser::Command;
using arg_parser::Validated;
using Kind = Arg::Kind;

// A flavour is told by the end of the name, so a prefix in front of one of these texts does not
// matter.
constexpr std::string_view kOpensslProvider = "setwright-openssl-provider";
constexpr std::string_view kPkcs11 = "setwright-pkcs11";
constexpr std::string_view kCli = "setwright-cli";
constexpr std::string_view kJce = "setwright-jce";
constexpr std::string_view kKsp = "setwright-ksp";
// Names shorter than the shortest flavour suffix are no flavour.
constexpr std::size_t kShortestSuffix = 13;

constexpr std::string_view kProxiesHelp =
    "The mapping of HSM Hostnames/IP Addresses to the proxy Hostnames/IP Addresses.";
constexpr std::string_view kSubcommandProxiesHelp =
    "The mapping of HSM Hostnames/IPs addresses to the proxy Hostnames/IPs addresses.";

// A pattern that did not compile refuses any value, with RE2's error as the reason. A match
// returns the value unchanged.
Validated regex_validator(const RE2& pattern, const std::string& value, std::string_view message) {
    if (!pattern.ok()) return {std::nullopt, pattern.error()};
    if (RE2::FullMatch(value, pattern)) return {value, {}};
    return {std::nullopt, std::string(message)};
}

Validated hsm_address_rule(const std::string& value) {
    // Static, so the pattern is compiled once, on the first call.
    static const RE2 pattern("^[[:alnum:]\\.\\:]+$");
    return regex_validator(pattern, value, "Should be a valid HSM address");
}

// cluster-ab12 passes; cluster- alone and cluster-ab-12 do not, since letters or digits must make
// up the whole rest.
Validated cluster_id_rule(const std::string& value) {
    static const RE2 pattern("^cluster-[[:alnum:]]+$");
    return regex_validator(pattern, value, "Should be a valid cluster id");
}

// Accepts a decimal number above zero with an optional plus sign and returns it without sign or
// leading zeros: +007 becomes 7. A lone plus, an empty text or any other character is refused.
Validated timeout_rule(const std::string& value) {
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t number = 0;
    if (digits.empty()) return {std::nullopt, "Invalid timeout value"};
    for (const char c : digits) {
        if (c < '0' || c > '9') return {std::nullopt, "Invalid timeout value"};
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With number at
        // 1844674407370955161, a digit 5 gives exactly the 64-bit maximum and passes, while a
        // digit 6 lowers the limit to 1844674407370955160 and is refused.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return {std::nullopt, "Invalid timeout value"};
        }
        number = number * 10 + digit;
    }
    // Catches 000 as well as 0, because the test is on the number and not on the text.
    if (number == 0) return {std::nullopt, "Timeout cannot be 0 seconds"};
    return {std::to_string(number), {}};
}

// Splits at the one comma, then each half at its one equals sign, and returns the HSM host first
// and the proxy host second, whichever way they were typed. proxy-hostname=p1,hsm-hostname=h1
// gives (h1, p1).
std::expected<std::pair<std::string, std::string>, std::string> proxy_mapping_rule(
    const std::string& value) {
    auto halves = split_and_get_values(value, ',');
    if (!halves) return std::unexpected(halves.error());
    auto first = split_and_get_values(halves->first, '=');
    if (!first) return std::unexpected(first.error());
    auto second = split_and_get_values(halves->second, '=');
    if (!second) return std::unexpected(second.error());
    if (first->first == "proxy-hostname" && second->first == "hsm-hostname") {
        return std::pair(second->second, first->second);
    }
    if (first->first == "hsm-hostname" && second->first == "proxy-hostname") {
        return std::pair(first->second, second->second);
    }
    // Reached when both halves carry the same key, or when either has a key other than the two
    // expected.
    return std::unexpected("Expected hsm-hostname or proxy-hostname value missing in: " + value);
}

// Takes one mechanism with its padding, such as CKM_AES_KEY_WRAP=NO_PADDING, and compares both
// names exactly. The parser has already split a comma-separated list, so a single pair is expected
// here.
std::expected<std::pair<std::string, std::string>, std::string> key_wrap_rule(
    const std::string& value) {
    auto pair = split_and_get_values(value, '=');
    if (!pair) return std::unexpected(pair.error());
    const bool key_ok = pair->first == "CKM_AES_KEY_WRAP" || pair->first == "CKM_AES_KEY_WRAP_PAD";
    const bool padding_ok = pair->second == "NO_PADDING" || pair->second == "ZERO_PADDING" ||
                            pair->second == "PKCS5_PADDING";
    if (!key_ok || !padding_ok) {
        return std::unexpected("Expected padding type key or value not found in: " + value);
    }
    return pair;
}

// The rule's failure text becomes the parser's reason; the value is kept as given.
template <auto Rule>
Validated as_validator(const std::string& value) {
    auto result = Rule(value);
    if (!result) return {std::nullopt, result.error()};
    return {value, {}};
}

// An empty conflict declares none. That is enough when the partner switch declares the conflict,
// because the parser looks in both directions.
Arg flag(std::string id, std::string help, bool hidden, std::string conflict) {
    Arg arg;
    // Copied before the next line moves id away; in the other order the long name would be taken
    // from a moved-from string.
    arg.long_name = id;
    arg.id = std::move(id);
    arg.help = std::move(help);
    arg.hidden = hidden;
    if (!conflict.empty()) arg.conflicts_with = {std::move(conflict)};
    return arg;
}

// Builds an option that takes one value, spelled as two hyphens and its id. As in flag, the long
// name has to be copied before id is moved.
Arg single(std::string id, std::string value_name, std::string help, bool hidden) {
    Arg arg;
    arg.long_name = id;
    arg.id = std::move(id);
    arg.kind = Kind::Single;
    arg.value_name = std::move(value_name);
    arg.help = std::move(help);
    arg.hidden = hidden;
    return arg;
}

// Has no long name, so it can be typed only as -a and appears that way in messages. One -a takes
// all the addresses that follow it.
Arg address_option(bool hidden) {
    Arg arg;
    arg.id = "address";
    arg.short_name = 'a';
    arg.kind = Kind::Multi;
    arg.value_name = "HSM ENI IP";
    arg.validator = hsm_address_rule;
    arg.help = "The address of the HSM instance";
    arg.hidden = hidden;
    // Conflicts and requirements refer to options by id, not by what is typed, so this also works
    // for options that have only a letter.
    arg.conflicts_with = {"cluster-id"};
    return arg;
}

// Typed only as -p. The value name brings its own brackets, which usage_form leaves as they are.
Arg path_option() {
    Arg arg;
    arg.id = "path";
    arg.short_name = 'p';
    arg.kind = Kind::Single;
    arg.value_name = "<CONFIG FILE PATH>";
    arg.help = "Sets path to the config file";
    arg.hidden = true;
    return arg;
}

// Sets the id check in one place, so that the commands taking a cluster id apply the same rule and
// differ only in help text.
Arg cluster_id_option(std::string help) {
    Arg arg = single("cluster-id", "CLUSTER ID", std::move(help), false);
    arg.validator = cluster_id_rule;
    return arg;
}

// The accepted values are named in the help text only; there is no list or validator here, so the
// parser passes the text on as typed.
Arg proxy_type_option() {
    Arg arg = single("proxy-type", "PROXY TYPE",
                     "The proxy type to map the HSM ENI hostnames to proxy hostnames. The possible "
                     "values are passthrough, loose and strict.",
                     true);
    // proxies_option names this option in return, so giving either without the other reports the
    // missing one.
    arg.requires_ = {"proxies"};
    return arg;
}

Arg proxies_option(std::string_view help) {
    Arg arg = single("proxies", "Hsm Hostnames/IPs mapping to Proxy Hostnames/IPs",
                     std::string(help), true);
    // Turns the single-value option into one that takes several mappings after one --proxies. They
    // are separated by spaces, because the comma already joins the two halves of a mapping.
    arg.kind = Kind::Multi;
    arg.validator = as_validator<proxy_mapping_rule>;
    arg.requires_ = {"proxy-type"};
    return arg;
}

// Replaces the list of requirements rather than adding to it, so it suits an option that has none
// yet.
Arg with_requires(Arg arg, std::string id) {
    arg.requires_ = {std::move(id)};
    return arg;
}

// The certificate and the key name each other as required, so either one alone is a usage error.
Arg server_client_cert() {
    return with_requires(single("server-client-cert-file", "CLIENT CERTIFICATE FILE",
                                "The client certificate used for TLS client-server mutual "
                                "authentication",
                                true),
                         "server-client-key-file");
}
Arg server_client_key() {
    return with_requires(single("server-client-key-file", "CLIENT KEY FILE",
                                "The client private key used for TLS client-server mutual "
                                "authentication",
                                true),
                         "server-client-cert-file");
}
// The same mutual requirement holds for this second certificate and key, which appear in the help
// while the server pair is hidden.
Arg client_cert_hsm_tls() {
    return with_requires(single("client-cert-hsm-tls-file", "CLIENT CERTIFICATE HSM TLS FILE",
                                "The client certificate used for TLS client-hsm mutual "
                                "authentication",
                                false),
                         "client-key-hsm-tls-file");
}
Arg client_key_hsm_tls() {
    return with_requires(single("client-key-hsm-tls-file", "CLIENT KEY HSM TLS FILE",
                                "The client private key used for TLS client-hsm mutual "
                                "authentication",
                                false),
                         "client-cert-hsm-tls-file");
}
Arg hsm_ca_cert() {
    return single("hsm-ca-cert", "HSM CA CERTIFICATE FILE", "The HSM CA certificate file", false);
}
Arg region_option() {
    return single("region", "REGION", "The region of the cluster", false);
}
Arg endpoint_option() {
    return single("endpoint", "ENDPOINT", "Specify the QELVO Kestrion API Endpoint", false);
}
// The parser compares with these values exactly, case included, and lists them in its error and in
// the help.
Arg fixed(std::string id, std::string value_name, std::string help,
          std::vector<std::string> values) {
    Arg arg = single(std::move(id), std::move(value_name), std::move(help), false);
    arg.possible_values = std::move(values);
    return arg;
}

// Shares its options with the main command through the builders but sets its own requirement:
// exactly one of cluster-id and -a. required_unless_any rules out giving neither, and
// conflicts_with rules out giving both.
Command add_cluster_command() {
    Command command{.name = "add-cluster",
                    .about = "Adds a new cluster to the configuration",
                    .hidden = true,
                    .help_on_no_arguments = true};
    Arg cluster_id = cluster_id_option("The id of the cluster containing the HSM instance(s)");
    cluster_id.required_unless_any = std::vector<std::string>{"address"};
    cluster_id.conflicts_with = {"address"};
    command.add(std::move(cluster_id));
    command.add(address_option(true));
    command.add(proxy_type_option());
    command.add(proxies_option(kSubcommandProxiesHelp));
    // Region and endpoint serve to look a cluster up by its id. Requiring cluster-id means that
    // they are refused when addresses are given directly.
    command.add(with_requires(region_option(), "cluster-id"));
    command.add(with_requires(endpoint_option(), "cluster-id"));
    command.add(hsm_ca_cert());
    command.add(server_client_cert());
    command.add(server_client_key());
    command.add(path_option());
    command.add(client_cert_hsm_tls());
    command.add(client_key_hsm_tls());
    return command;
}

// Takes only the cluster id and the file path, since removing an entry needs no addresses, region
// or certificates.
Command remove_cluster_command() {
    Command command{
        .name = "remove-cluster",
        .about = "Removes all cluster entries with the given cluster id from the configuration",
        .hidden = true,
        .help_on_no_arguments = true};
    command.add(cluster_id_option("The id of the cluster to remove from the configuration"));
    command.add(path_option());
    return command;
}

}  // namespace

// The detail is the text of the rule that failed. An option that is present without a value has no
// such text and gives the short form.
std::string CommandLineArgsParsingError::message() const {
    if (!detail) return "Unable to parse command line argument.";
    return "Unable to parse command line argument. " + *detail;
}

// Knows exact lower-case names only. Another text gives nothing rather than a default level, so
// the caller has to handle that case.
std::optional<LogLevel> log_level_from_str(std::string_view text) {
    if (text == "error") return LogLevel::Error;
    if (text == "warn") return LogLevel::Warn;
    if (text == "info") return LogLevel::Info;
    if (text == "debug") return LogLevel::Debug;
    if (text == "trace") return LogLevel::Trace;
    return std::nullopt;
}

// Needs the separator exactly once and trims nothing. With an equals sign, a=b gives (a, b) and a=
// gives a with an empty second half, while both a and a=b=c are errors.
std::expected<std::pair<std::string, std::string>, std::string> split_and_get_values(
    std::string_view text, char separator) {
    const auto first = text.find(separator);
    if (first == std::string_view::npos) return std::unexpected("Expected value not found");
    const std::string_view rest = text.substr(first + 1);
    if (rest.find(separator) != std::string_view::npos) {
        return std::unexpected("Extra key/value pair(s) were found.");
    }
    return std::pair(std::string(text.substr(0, first)), std::string(rest));
}

// The name decides which options exist, so an option of another flavour is reported as unexpected
// rather than silently ignored.
Command construct_setwright_app_with_name(const std::string& name) {
    // The names ending in cli, jce and ksp have exactly 13 characters, so a bare flavour name
    // still passes this gate.
    const bool gated = name.size() >= kShortestSuffix;
    const auto is = [&](std::string_view suffix) { return gated && name.ends_with(suffix); };
    const bool openssl = name.ends_with(kOpensslProvider);

    // Options that can be used without an address: giving one of them lifts the requirement for
    // -a. Path, region and endpoint are not among them, so -p with a file name and nothing else
    // still reports -a as missing. A new option that should work by itself has to be listed here
    // as well as added to the app.
    std::vector<std::string> standalone = {"disable-key-availability-check",
                                           "enable-key-availability-check",
                                           "disable-key-availability-check-at-creation",
                                           "enable-key-availability-check-at-creation",
                                           "disable-3des-key-reuse",
                                           "enable-3des-key-reuse",
                                           "disable-validate-key-at-init",
                                           "enable-validate-key-at-init",
                                           "use-static-object-handle",
                                           "not-use-static-object-handle",
                                           "client-execution-timeout-in-seconds",
                                           "server-client-cert-file",
                                           "server-client-key-file",
                                           "client-cert-hsm-tls-file",
                                           "client-key-hsm-tls-file",
                                           "hsm-ca-cert",
                                           "log-type",
                                           "log-file",
                                           "log-level",
                                           "log-rotation",
                                           "disable-ecdh-without-kdf",
                                           "enable-ecdh-without-kdf",
                                           "default-retry-mode",
                                           "proxy-type",
                                           "proxies",
                                           "disable-basic-constraints-validation",
                                           "enable-basic-constraints-validation",
                                           "enable-validate-cluster-connection-at-init",
                                           "disable-validate-cluster-connection-at-init",
                                           "enable-ecdsa-with-weak-hash-function",
                                           "disable-ecdsa-with-weak-hash-function"};
    if (openssl) {
        standalone.insert(
            standalone.end(),
            {"enable-ephemeral-software-keys-for-tls", "disable-ephemeral-software-keys-for-tls",
             "enable-standalone-mode-for-tls", "disable-standalone-mode-for-tls"});
    }

    Command app{.name = name,
                .about = "Populates the Kestrion Client config file with HSM IP address",
                .help_on_no_arguments = true};

    // Flavours outside this test have no subcommands, so there add-cluster is an unexpected
    // argument, and so is the plain word help.
    if (is(kPkcs11) || is(kCli)) {
        app.subcommands.push_back(add_cluster_command());
        app.subcommands.push_back(remove_cluster_command());
    }
    if (is(kPkcs11)) {
        standalone.insert(standalone.end(), {"enable-certificate-storage",
                                             "disable-certificate-storage", "aes-key-wrap-mapping",
                                             "enable-ecdh-digest-kdf", "disable-ecdh-digest-kdf"});
        // Here both switches of the pair declare the conflict, which has the same effect as
        // declaring it once.
        app.add(flag("disable-certificate-storage", "Disables Certificate Storage", false,
                     "enable-certificate-storage"));
        app.add(flag("enable-certificate-storage", "Enables Certificate Storage", false,
                     "disable-certificate-storage"));
        Arg mapping;
        mapping.id = mapping.long_name = "aes-key-wrap-mapping";
        // Two entries are enough, one for each mechanism that key_wrap_rule accepts. They may come
        // as two words or as one word with a comma.
        mapping.kind = Kind::UpToTwoCommaSeparated;
        mapping.validator = as_validator<key_wrap_rule>;
        mapping.help =
            "Enables mapping of CKM_AES_KEY_WRAP and CKM_AES_KEY_WRAP_PAD. Possible values are "
            "NO_PADDING, ZERO_PADDING, or PKCS5_PADDING. Usage: --aes-key-wrap-mapping "
            "CKM_AES_KEY_WRAP=NO_PADDING";
        mapping.hidden = true;
        app.add(std::move(mapping));
        app.add(flag("disable-ecdh-digest-kdf", "Disables ECDH with digest key derivation function",
                     true, "enable-ecdh-digest-kdf"));
        app.add(flag("enable-ecdh-digest-kdf", "Enables ECDH with digest key derivation function",
                     true, "disable-ecdh-digest-kdf"));
    }
    if (is(kJce)) {
        standalone.insert(standalone.end(), {"enable-clear-key-extraction-in-software",
                                             "disable-clear-key-extraction-in-software"});
        app.add(flag("enable-clear-key-extraction-in-software",
                     "Allows secret keys to be extracted into software.", true,
                     "disable-clear-key-extraction-in-software"));
        app.add(flag("disable-clear-key-extraction-in-software",
                     "Prevents secret keys from being extracted into software.", true,
                     "enable-clear-key-extraction-in-software"));
    }
    if (is(kKsp)) {
        // Only the ids are recorded at this point. The switches themselves are added further down,
        // after the address option has taken the list.
        standalone.insert(standalone.end(), {"enable-prevgen-compatibility-mode",
                                             "disable-prevgen-compatibility-mode"});
    }

    Arg address = address_option(false);
    // The cluster id is an alternative to -a like the rest of the list. Its position does not
    // matter, because the parser only asks whether one of the ids is present.
    standalone.insert(standalone.begin(), "cluster-id");
    // Moves the list away, so each id has to be in it before this line; an insertion further down
    // would not reach the address option.
    address.required_unless_any = std::move(standalone);
    app.add(std::move(address));
    app.add(proxy_type_option());
    app.add(proxies_option(kProxiesHelp));
    app.add(server_client_cert());
    app.add(server_client_key());
    Arg cluster_id = cluster_id_option("The id of the cluster containing the HSM instance(s)");
    // Together with the list above this means that one of the two is enough and both at once are
    // refused.
    cluster_id.conflicts_with = {"address"};
    app.add(std::move(cluster_id));
    app.add(flag("disable-key-availability-check", "Disables key availability check during key use",
                 false, "enable-key-availability-check"));
    // Declares no conflict of its own. The disable switch above names this one, and that covers
    // both typing orders; several pairs below are built the same way.
    app.add(flag("enable-key-availability-check", "Enables key availability check during key use",
                 false, {}));
    app.add(flag("disable-key-availability-check-at-creation",
                 "Disables key availability check during key creation", true,
                 "enable-key-availability-check-at-creation"));
    app.add(flag("enable-key-availability-check-at-creation",
                 "Enables key availability check during key creation", true, {}));
    app.add(flag("disable-3des-key-reuse",
                 "Disables triple Des key reuse even after the key usage limit.", true,
                 "enable-3des-key-reuse"));
    app.add(flag("enable-3des-key-reuse",
                 "Enables triple Des key reuse even after the key usage limit.", true, {}));
    app.add(flag("disable-validate-key-at-init",
                 "Disables parameter validation during initialization of crypto operations", false,
                 "enable-validate-key-at-init"));
    app.add(flag("enable-validate-key-at-init",
                 "Enables parameter validation during initialization of crypto operations", false,
                 {}));
    // The positive switch is added first here, whereas ConfigurationValues names its field after
    // not_use. Mind which of the two becomes Switch::First when reading them.
    app.add(flag("use-static-object-handle", "Use static object handle for all operations", true,
                 "not-use-static-object-handle"));
    // The empty value name makes usage_form show the id in capitals as the placeholder.
    Arg timeout =
        single("client-execution-timeout-in-seconds", "",
               "Set default timeout for client side execution of an operation in seconds", true);
    // Hands back plain decimal digits that fit into 64 bits, which the getter for this option
    // relies on.
    timeout.validator = timeout_rule;
    app.add(std::move(timeout));
    app.add(flag("not-use-static-object-handle", "Do not use static object handle", true, {}));
    app.add(endpoint_option());
    app.add(path_option());
    app.add(region_option());
    app.add(hsm_ca_cert());
    app.add(fixed("log-type", "LOG TYPE", "The log type", {"term", "file"}));
    app.add(single("log-file", "LOG FILE", "The log file", false));
    // The same five names as in log_level_from_str. A name added in one place only would be
    // refused here or left unconverted there.
    app.add(fixed("log-level", "LOG LEVEL", "The logging level",
                  {"error", "warn", "info", "debug", "trace"}));
    app.add(fixed("log-rotation", "LOG ROTATION", "The log rotation interval",
                  {"never", "hourly", "daily"}));
    app.add(flag("disable-ecdh-without-kdf", "Disables ECDH without key derivation function", true,
                 "enable-ecdh-without-kdf"));
    app.add(
        flag("enable-ecdh-without-kdf", "Enables ECDH without key derivation function", true, {}));
    app.add(flag("disable-basic-constraints-validation",
                 "Disables basic constraints validation for client certificate", true,
                 "enable-basic-constraints-validation"));
    app.add(flag("enable-basic-constraints-validation",
                 "Enables basic constraints validation for client certificate", true, {}));
    app.add(fixed("default-retry-mode", "RETRY MODE",
                  "The default method of retry to use for certain non-terminal failures",
                  {"off", "standard"}));
    app.add(client_cert_hsm_tls());
    app.add(client_key_hsm_tls());
    app.add(flag("disable-validate-cluster-connection-at-init",
                 "Do not check cluster connections on application start up", true,
                 "enable-validate-cluster-connection-at-init"));
    app.add(flag("enable-validate-cluster-connection-at-init",
                 "Check cluster connections on application start up", true, {}));
    app.add(flag("enable-ecdsa-with-weak-hash-function",
                 "Enables the use of weak hash functions for ECDSA", true,
                 "disable-ecdsa-with-weak-hash-function"));
    app.add(flag("disable-ecdsa-with-weak-hash-function",
                 "Disables the use of weak hash functions for ECDSA", true,
                 "enable-ecdsa-with-weak-hash-function"));

    // The ids of these two switches joined the standalone list earlier, so either one works
    // without -a.
    if (is(kKsp)) {
        app.add(flag("enable-prevgen-compatibility-mode", "Enables key file usage for KSP", false,
                     "disable-prevgen-compatibility-mode"));
        app.add(flag("disable-prevgen-compatibility-mode", "Disables key file usage for KSP", false,
                     {}));
    }
    // These four ids are on the standalone list too, and each switch names its opposite as a
    // conflict.
    if (openssl) {
        app.add(flag("enable-ephemeral-software-keys-for-tls",
                     "Enables ephemeral software keys for TLS", true,
                     "disable-ephemeral-software-keys-for-tls"));
        app.add(flag("disable-ephemeral-software-keys-for-tls",
                     "Disables ephemeral software keys for TLS", true,
                     "enable-ephemeral-software-keys-for-tls"));
        app.add(flag("enable-standalone-mode-for-tls", "Enables standalone mode for TLS", true,
                     "disable-standalone-mode-for-tls"));
        app.add(flag("disable-standalone-mode-for-tls", "Disables standalone mode for TLS", true,
                     "enable-standalone-mode-for-tls"));
    }
    return app;
}

const std::string& default_config_file_path() {
    return flavour::config_file_path();
}

// A path given with -p wins over the flavour's default. Words after a subcommand are stored in
// that subcommand's own Matches, so a caller handling one has to pass the inner Matches to see its
// -p.
Read<std::string> get_config_file_path(const Matches& matches) {
    if (matches.is_present("path")) {
        auto value = matches.one("path");
        // A path option without a value is an error, not a reason to fall back to the default
        // file.
        if (!value) return std::unexpected(CommandLineArgsParsingError{});
        return *value;
    }
    return default_config_file_path();
}

// An empty optional means that -a was not typed. The addresses are copied out, so the result does
// not depend on how long matches lives.
Read<std::optional<std::vector<std::string>>> get_address(const Matches& matches) {
    if (!matches.is_present("address")) return std::nullopt;
    const auto* values = matches.many("address");
    if (values == nullptr) return std::unexpected(CommandLineArgsParsingError{});
    return *values;
}

Read<std::optional<std::string>> get_proxy_type_config(const Matches& matches) {
    if (!matches.is_present("proxy-type")) return std::nullopt;
    auto value = matches.one("proxy-type");
    if (!value) return std::unexpected(CommandLineArgsParsingError{});
    return value;
}

// Each pair holds the HSM host, then the proxy host. The typed order and repeated hosts are kept,
// because the vector does not merge them.
Read<std::optional<std::vector<std::pair<std::string, std::string>>>>
get_hsm_to_proxy_hostnames_mapping_config(const Matches& matches) {
    const auto* values = matches.many("proxies");
    if (values == nullptr) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& value : *values) {
        // The matches hold the text that was checked, not the pair, so the rule runs again to take
        // it apart.
        auto pair = proxy_mapping_rule(value);
        if (!pair) return std::unexpected(CommandLineArgsParsingError{pair.error()});
        pairs.push_back(std::move(*pair));
    }
    return pairs;
}

// Depends on timeout_rule having run: strtoull by itself would turn a text without digits into 0
// and an oversized number into the maximum, and neither would show in the result.
Read<std::optional<std::uint64_t>> get_client_execution_timeout_in_seconds(const Matches& matches) {
    if (!matches.is_present("client-execution-timeout-in-seconds")) return std::nullopt;
    auto value = matches.one("client-execution-timeout-in-seconds");
    if (!value) return std::unexpected(CommandLineArgsParsingError{});
    // Already checked by the parser, which keeps the number in decimal.
    return std::strtoull(value->c_str(), nullptr, 10);
}

// Only one flavour defines this option. For the others many gives null, the same as when it was
// not typed, so the function can be called whatever the flavour.
Read<std::optional<std::map<std::string, std::string>>> get_pkcs_aes_key_wrap_mapping_option(
    const Matches& matches) {
    const auto* values = matches.many("aes-key-wrap-mapping");
    if (values == nullptr) return std::nullopt;
    std::map<std::string, std::string> mapping;
    for (const std::string& value : *values) {
        auto pair = key_wrap_rule(value);
        if (!pair) return std::unexpected(CommandLineArgsParsingError{pair.error()});
        // A mechanism given twice keeps its last padding:
        // CKM_AES_KEY_WRAP=NO_PADDING,CKM_AES_KEY_WRAP=ZERO_PADDING leaves one entry with
        // ZERO_PADDING.
        mapping[pair->first] = pair->second;
    }
    return mapping;
}

// Reads an option that the current flavour may not have: undefined and not given both return
// nothing. An option that is present without a value ends the process with code 64 and no message,
// so this must not be used for a flag.
std::optional<std::string> try_argument_parsing_or_exit(const Matches& matches,
                                                        std::string_view id) {
    if (!matches.is_defined(id) || !matches.is_present(id)) return std::nullopt;
    auto value = matches.one(id);
    if (!value) std::exit(64);
    return value;
}

}  // namespace setwright::command_line

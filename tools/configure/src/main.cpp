// setwright-openssl-provider and its other flavours: writes a client's JSON configuration file
// from command-line options.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <setwright/command_line.hpp>
#include <setwright/config_update.hpp>
#include <setwright/discovery.hpp>
#include <setwright/flavour.hpp>

namespace {

namespace asio = boost::asio;
using namespace setwright;
using arg_parser::Matches;
using config_update::ConfigurationValues;
using config_update::Switch;

// std::exit does not unwind the stack, so the locals of the running coroutine are not destroyed.
// An empty message prints nothing and leaves only the status.
[[noreturn]] void fail(int status, const std::string& message) {
    if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(status);
}

// Unwraps a value read from the command line, or ends the program with status 64 and the reader's
// message.
template <class T>
T or_exit(command_line::Read<T> read) {
    if (!read) fail(64, read.error().message());
    return std::move(*read);
}

// A switch counts only when this flavour defines it and it was given; the first one wins.
Switch switch_pair(const Matches& matches, std::string_view first, std::string_view second) {
    if (matches.is_defined(first) && matches.is_present(first)) return Switch::First;
    if (matches.is_defined(second) && matches.is_present(second)) return Switch::Second;
    return Switch::NotGiven;
}

// An option this flavour does not define looks the same to the caller as one that was not given,
// so shared code can ask for it in any flavour.
std::optional<std::string> fixed_value(const Matches& matches, std::string_view id) {
    if (!matches.is_defined(id)) return std::nullopt;
    return matches.one(id);
}

// Translates the command line's level into the configuration model's own type. The return after
// the switch is reached only by a value outside the enumerators.
kestrion_config::LogLevel model_level(command_line::LogLevel level) {
    using command_line::LogLevel;
    switch (level) {
        case LogLevel::Error:
            return kestrion_config::LogLevel::Error;
        case LogLevel::Warn:
            return kestrion_config::LogLevel::Warn;
        case LogLevel::Info:
            return kestrion_config::LogLevel::Info;
        case LogLevel::Debug:
            return kestrion_config::LogLevel::Debug;
        case LogLevel::Trace:
            return kestrion_config::LogLevel::Trace;
    }
    return kestrion_config::LogLevel::Error;
}

// Does the whole job in a fixed order: parse the words, load the existing configuration, gather
// the new values, apply them in memory and write the result. Most failures end the process on the
// spot through fail or or_exit, so a normal return means the file was written.
asio::awaitable<void> main_operation(std::vector<std::string> words) {
    const std::string& app_name = flavour::app_name();
    const arg_parser::Command app = command_line::construct_setwright_app_with_name(app_name);
    auto parsed = arg_parser::parse(app, words, app_name);
    // The parser can also ask for an exit instead of returning matches. It supplies the text, the
    // stream and the status, and the program follows them as they are.
    if (auto* exit = std::get_if<arg_parser::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
        std::fflush(nullptr);
        std::exit(exit->status);
    }
    const Matches& top = std::get<Matches>(parsed);

    // Without a subcommand the kind stays None and the options are read from the top level. With
    // one, they are read from the subcommand's own matches, which belong to parsed and so live as
    // long as this coroutine.
    auto kind = config_update::SubcommandKind::None;
    const Matches* matches = &top;
    if (top.subcommand_name) {
        // Every name other than add-cluster is taken as a removal, so a further subcommand needs a
        // branch of its own here.
        kind = *top.subcommand_name == "add-cluster" ? config_update::SubcommandKind::AddCluster
                                                     : config_update::SubcommandKind::RemoveCluster;
        matches = top.subcommand.get();
    }

    const std::string path = or_exit(command_line::get_config_file_path(*matches));
    ConfigurationValues values;
    if (auto proxy_type = command_line::get_proxy_type_config(*matches)) {
        values.proxy_type = std::move(*proxy_type);
    }
    // Without a mapping, proxy_map stays unset. Once one is given the list is created even if it
    // has no entries, so "not given" and "empty" remain distinct for update_config.
    if (auto proxies = or_exit(command_line::get_hsm_to_proxy_hostnames_mapping_config(*matches))) {
        values.proxy_map.emplace();
        for (auto& [hsm, proxy] : *proxies) {
            values.proxy_map->push_back({std::move(hsm), std::move(proxy)});
        }
    }

    // Loading comes before the cluster lookup, so a configuration that cannot be loaded ends the
    // run with status 66 without any network call.
    auto config = config_update::get_kestrion_config(path, app_name);
    if (!config) fail(66, config.error().message());

    values.cluster_id = command_line::try_argument_parsing_or_exit(*matches, "cluster-id");
    const auto region = command_line::try_argument_parsing_or_exit(*matches, "region");
    const auto endpoint = command_line::try_argument_parsing_or_exit(*matches, "endpoint");

    // Addresses come from one source only. A cluster id triggers the lookup, which blocks this
    // thread until it ends, and the address option is then not read. A removal never does a
    // lookup, even with a cluster id, and neither does a call without an id; both take the
    // addresses from the command line.
    if (values.cluster_id && kind != config_update::SubcommandKind::RemoveCluster) {
        auto addresses =
            discovery::get_addresses_from_cluster(*values.cluster_id, region, endpoint);
        if (!addresses) fail(64, addresses.error().message());
        values.hsm_addresses = std::move(*addresses);
    } else {
        values.hsm_addresses = or_exit(command_line::get_address(*matches));
    }

    values.hsm_ca_cert_file = command_line::try_argument_parsing_or_exit(*matches, "hsm-ca-cert");
    values.server_client_cert_file =
        command_line::try_argument_parsing_or_exit(*matches, "server-client-cert-file");
    values.server_client_key_file =
        command_line::try_argument_parsing_or_exit(*matches, "server-client-key-file");
    // Switch::First stands for the sense in the field's name, here "disable", so this option is
    // passed first. Fields that begin with enable_ pass their enabling option first instead.
    // Swapping the two names would reverse the setting without any error.
    values.disable_basic_constraints_validation = switch_pair(
        *matches, "disable-basic-constraints-validation", "enable-basic-constraints-validation");
    values.client_cert_hsm_tls_file =
        command_line::try_argument_parsing_or_exit(*matches, "client-cert-hsm-tls-file");
    values.client_key_hsm_tls_file =
        command_line::try_argument_parsing_or_exit(*matches, "client-key-hsm-tls-file");
    values.enable_prevgen_compatibility_mode = switch_pair(
        *matches, "enable-prevgen-compatibility-mode", "disable-prevgen-compatibility-mode");
    values.disable_key_availability_check =
        switch_pair(*matches, "disable-key-availability-check", "enable-key-availability-check");
    values.disable_key_availability_check_at_creation =
        switch_pair(*matches, "disable-key-availability-check-at-creation",
                    "enable-key-availability-check-at-creation");
    values.disable_3des_key_reuse =
        switch_pair(*matches, "disable-3des-key-reuse", "enable-3des-key-reuse");
    values.disable_validate_key_at_init =
        switch_pair(*matches, "disable-validate-key-at-init", "enable-validate-key-at-init");
    values.not_use_static_object_handle =
        switch_pair(*matches, "not-use-static-object-handle", "use-static-object-handle");
    // A bad value ends the program with status 64, unlike the fixed-choice options below, where an
    // unknown word is passed over.
    values.client_execution_timeout_in_seconds =
        or_exit(command_line::get_client_execution_timeout_in_seconds(*matches));
    values.disable_ecdh_without_kdf =
        switch_pair(*matches, "disable-ecdh-without-kdf", "enable-ecdh-without-kdf");
    values.enable_ecdh_digest_kdf =
        switch_pair(*matches, "enable-ecdh-digest-kdf", "disable-ecdh-digest-kdf");
    // A word other than the two listed leaves log_type unset, as if the option had not been given.
    // The level and rotation options below work in the same way.
    if (auto type = fixed_value(*matches, "log-type")) {
        if (*type == "term") values.log_type = config_update::LogType::Term;
        if (*type == "file") values.log_type = config_update::LogType::File;
    }
    values.log_file = command_line::try_argument_parsing_or_exit(*matches, "log-file");
    if (auto level = fixed_value(*matches, "log-level")) {
        if (auto parsed_level = command_line::log_level_from_str(*level)) {
            values.log_level = model_level(*parsed_level);
        }
    }
    if (auto rotation = fixed_value(*matches, "log-rotation")) {
        if (*rotation == "never") values.log_rotation = kestrion_config::LogRotationInterval::Never;
        if (*rotation == "hourly")
            values.log_rotation = kestrion_config::LogRotationInterval::Hourly;
        if (*rotation == "daily") values.log_rotation = kestrion_config::LogRotationInterval::Daily;
    }
    if (auto mode = fixed_value(*matches, "default-retry-mode")) {
        values.retry_mode = kestrion_config::RetryMode::from_str(*mode);
    }
    values.disable_certificate_storage =
        switch_pair(*matches, "disable-certificate-storage", "enable-certificate-storage");
    values.enable_validate_cluster_connection_at_init =
        switch_pair(*matches, "enable-validate-cluster-connection-at-init",
                    "disable-validate-cluster-connection-at-init");
    values.disable_ecdsa_with_weak_hash_function = switch_pair(
        *matches, "disable-ecdsa-with-weak-hash-function", "enable-ecdsa-with-weak-hash-function");
    values.aes_key_wrap_mapping =
        or_exit(command_line::get_pkcs_aes_key_wrap_mapping_option(*matches));
    values.disable_clear_key_extraction_in_software =
        switch_pair(*matches, "disable-clear-key-extraction-in-software",
                    "enable-clear-key-extraction-in-software");
    // The warning appears for either switch of the pair, since both yield something other than
    // NotGiven. The name must match exactly, so a renamed JCE executable gets the warning too. The
    // run then goes on and the value is still passed to update_config.
    if (values.disable_clear_key_extraction_in_software != Switch::NotGiven &&
        app_name != "setwright-jce") {
        std::fputs(
            "WARNING: You have configured a JCE option on an SDK that does not appear to be JCE. "
            "This configuration option will only affect the JCE SDK. This flag may be removed in "
            "subsequent releases of non-JCE configurators.\n",
            stderr);
    }
    values.enable_ephemeral_software_keys_for_tls =
        switch_pair(*matches, "enable-ephemeral-software-keys-for-tls",
                    "disable-ephemeral-software-keys-for-tls");
    values.enable_standalone_mode_for_tls =
        switch_pair(*matches, "enable-standalone-mode-for-tls", "disable-standalone-mode-for-tls");

    // The kind tells update_config whether to add, remove or simply change settings. It works on
    // the loaded configuration object, and that same object is what gets written afterwards.
    auto updated = config_update::update_config(*config, std::move(values), kind, app_name, path);
    if (!updated) {
        // This one error ends with status 64 and prints nothing here, because fail skips an empty
        // message. Other update errors give status 65 with their text.
        if (updated.error().kind() == config_update::ConfigValueError::Kind::ProxyMapMissing) {
            fail(64, {});
        }
        fail(65, updated.error().message());
    }
    auto written = config_update::write_updated_config_to_file(path, *config);
    if (!written) fail(65, written.error().message());
    co_return;
}

}  // namespace

// Returns 0 only if main_operation came to its normal end. Expected errors leave through std::exit
// with their own status, and standard exceptions that escape give 70.
int main(int argc, char** argv) {
    // Skips the program name. With an argc of 0 both ends of the range are argv, so the list is
    // empty and nothing is read past the array.
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The optional lets the runtime be built inside the try block and still outlive it.
    std::optional<asio::io_context> runtime;
    try {
        runtime.emplace(1);
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        return 70;
    }
    std::exception_ptr failure;
    // The handler only stores the exception. It is rethrown after run() returns, inside the try
    // block below, so failures of the coroutine and of the runtime are reported in one place.
    asio::co_spawn(*runtime, main_operation(std::move(words)),
                   [&failure](std::exception_ptr error) { failure = error; });
    try {
        runtime->run();
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        // Nothing was written: the file is touched only by the last step.
        std::fprintf(stderr, "Unexpected failure: %s\n", error.what());
        return 70;
    }
    return 0;
}

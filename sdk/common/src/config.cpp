/*
 * Turns a configuration file or string into an SdkConfig while bringing up the runtime and the
 * logger, and takes both down again. Both initialize functions bootstrap the logger and meet in
 * start_from_string, which starts the runtime, parses the text and then starts logging with the
 * parsed settings. The file variant first picks a path from the environment or its argument and
 * reads it as checked UTF-8. Failures travel as InitializeConfigurationError, and surface copies
 * them to standard error while no logging thread runs. There are two ways down: finalize for an
 * ordinary stop, and stop_for_exit, with a limited wait, for a host that is ending.
 */
#include "kestrion_sdk_common/config.hpp"
#include "kestrion_sdk_common/exit_stop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kestrion_sdk_common/event_loop.hpp"
#include "kestrion_sdk_common/logging.hpp"
#include "kestrion_sdk_common/regular_file.hpp"
#include "kestrion_sdk_common/utf8.hpp"

namespace kestrion_sdk_common::config {

namespace {

constexpr std::string_view log_target = "kestrion_sdk_common::config";

// Display form of a path: invalid UTF-8 bytes become U+FFFD.
std::string display_lossy(std::string_view text) {
    // Replacement goes byte by byte: a cut-off three-byte sequence such as E2 82 gives two U+FFFD,
    // because the scan advances by one byte and then finds that 82 cannot lead a sequence. The
    // result is for display and must not be used to open the file.
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8::sequence_length(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

// The debug form of a value that is not valid Unicode: NotUnicode("...") with escapes.
std::string not_unicode_debug(std::string_view raw) {
    // For the bytes a, double quote, FF the result is NotUnicode("a\"\xFF"): the quote gets a
    // backslash and the stray byte a two-digit hexadecimal escape. Well-formed multi-byte text is
    // copied unchanged.
    std::string out = "NotUnicode(\"";
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t length = utf8::sequence_length(raw, i);
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (length == 0) {
            out += fmt::format("\\x{:02X}", c);
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out.append(raw.substr(i, length));
        }
        // Correct for the escaped characters too: they are all ASCII, so length is 1 in those
        // branches.
        i += length;
    }
    out += "\")";
    return out;
}

std::string_view errno_kind(int error) {
    // These names end up in the debug text of a ReadError. An errno without a case is still
    // reported by its number, which os_error_debug prints beside the kind.
    switch (error) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case EISDIR:
            return "IsADirectory";
        case ENOTDIR:
            return "NotADirectory";
        case EINTR:
            return "Interrupted";
        case ENOMEM:
            return "OutOfMemory";
        case ELOOP:
            return "FilesystemLoop";
        case ENAMETOOLONG:
            return "InvalidFilename";
        default:
            return "Uncategorized";
    }
}

std::string os_error_debug(int error) {
    // On Linux, EIO gives Os { code: 5, kind: Uncategorized, message: "Input/output error" }; the
    // quotes come from the {:?} format.
    return fmt::format("Os {{ code: {}, kind: {}, message: {:?} }}", error, errno_kind(error),
                       std::strerror(error));
}

// Keeps system errors and content problems apart, so that the caller can test for particular errno
// values and still has a text when there is none.
struct ReadFailure {
    int error;            // 0: see `problem`
    std::string problem;  // content not UTF-8, not a regular file, too large
};

std::expected<std::string, ReadFailure> read_whole_file(const std::filesystem::path& path) {
    auto text = regular_file::read_regular_file(path);
    if (!text) {
        if (text.error().kind == regular_file::ReadFileError::Kind::Os) {
            return std::unexpected(ReadFailure{text.error().os_error, {}});
        }
        // The error's own text, such as "not a regular file", is taken over because no errno
        // describes this case.
        return std::unexpected(ReadFailure{0, text.error().text()});
    }
    if (!utf8::is_valid(*text)) {
        return std::unexpected(ReadFailure{0, "stream did not contain valid UTF-8"});
    }
    // The function returns a different expected type from the one held in text, so without the
    // move the content would be copied.
    return std::move(*text);
}

}  // namespace

std::filesystem::path default_config_path() {
    return std::filesystem::path(default_config_directory) / default_config_file_name;
}

std::string InitializeConfigurationError::message() const {
    // The switch has no default, so a compiler can warn when a new Kind lacks a case; the return
    // after it covers a value outside the enumeration.
    switch (kind_) {
        case Kind::InvalidFileName:
            return fmt::format("Invalid Configuration FileName Error: '{}'", detail_);
        case Kind::FileNotFound:
            return fmt::format("Configuration File '{}' not found", detail_);
        case Kind::ReadError:
            return fmt::format("Configuration File '{}' error. Error: '{}'", detail_, os_error_);
        case Kind::PermissionDenied:
            return fmt::format("Configuration File '{}' Permission error", detail_);
        case Kind::RuntimeInitialization:
            return "Failed to initialize the asynchronous runtime";
        case Kind::Deserialization:
            return fmt::format("Configuration Deserialization Error: {}", detail_);
        case Kind::LogFileParent:
            return fmt::format("Could not determine parent file path for log_file field {}",
                               detail_);
        case Kind::LogFileName:
            return fmt::format("Could not determine filename for log_file field {}", detail_);
    }
    return "Configuration error";
}

std::string InitializeConfigurationError::debug() const {
    switch (kind_) {
        case Kind::InvalidFileName:
            // Printed without {:?}, unlike the other details: not_unicode_debug has already quoted
            // and escaped this one, and a second pass would double the backslashes.
            return fmt::format("InvalidFileName({})", detail_);
        case Kind::FileNotFound:
            return fmt::format("FileNotFound({:?})", detail_);
        case Kind::ReadError:
            return fmt::format("ReadError({:?}, {})", detail_, os_error_);
        case Kind::PermissionDenied:
            return fmt::format("PermissionDenied({:?})", detail_);
        case Kind::RuntimeInitialization:
            return "RuntimeInitialization";
        case Kind::Deserialization:
            return fmt::format("Deserialization({:?})", detail_);
        case Kind::LogFileParent:
            return fmt::format("LogFileParent({:?})", detail_);
        case Kind::LogFileName:
            return fmt::format("LogFileName({:?})", detail_);
    }
    return "InitializeConfigurationError";
}

std::expected<std::string, InitializeConfigurationError> read_configuration_file(
    const std::filesystem::path& default_config_path) {
    using Kind = InitializeConfigurationError::Kind;
    // A copy, since the environment variable may replace it. The variable wins over the argument
    // when it is set and not empty; an empty value counts as unset.
    std::filesystem::path path = default_config_path;
    if (const char* value = std::getenv(config_file_env_var); value != nullptr) {
        std::string_view text(value);
        // Checked before the value is logged or turned into a path, so a value that is not UTF-8
        // ends the start instead of falling back to the default path.
        if (!utf8::is_valid(text)) {
            return std::unexpected(
                InitializeConfigurationError(Kind::InvalidFileName, not_unicode_debug(text)));
        }
        if (!text.empty()) {
            KLOG_DEBUG("{} is set. Looking for configuration file from {}", config_file_env_var,
                       text);
            path = std::filesystem::path(text);
        }
    }
    const std::string shown = display_lossy(path.native());
    KLOG_DEBUG("Reading configuration from {}", shown);
    auto text = read_whole_file(path);
    if (text) return std::move(*text);
    // Zero stands for a content problem; it matches none of the errno tests below and so ends as a
    // ReadError.
    int error = text.error().error;
    if (error == ENOENT) {
        KLOG_ERROR("Config file, {}, was not found!", shown);
        return std::unexpected(InitializeConfigurationError(Kind::FileNotFound, shown));
    }
    if (error == EACCES || error == EPERM) {
        KLOG_ERROR("Permission denied while reading, {}!", shown);
        return std::unexpected(InitializeConfigurationError(Kind::PermissionDenied, shown));
    }
    const std::string& problem = text.error().problem;
    // Two renderings of one failure: the plain one goes to the log, the debug one into the
    // returned error. A file over the limit logs "larger than 1048576 bytes" and returns Custom {
    // kind: InvalidData, error: "larger than 1048576 bytes" }.
    std::string error_text = error == 0 ? problem : std::string(std::strerror(error));
    std::string error_debug =
        error == 0 ? fmt::format("Custom {{ kind: InvalidData, error: {:?} }}", problem)
                   : os_error_debug(error);
    KLOG_ERROR("An error occurred while reading the config file, {}", error_text);
    return std::unexpected(InitializeConfigurationError(Kind::ReadError, shown, error_debug));
}

namespace {
constexpr std::string_view sdk_config_log_target = "kestrion_sdk_common::config::sdk_config";
}

std::expected<SdkConfig, InitializeConfigurationError> SdkConfig::initialize(
    std::string_view text) {
    // Hides the namespace's log_target for this function, because the KLOG macros use whichever
    // log_target is in scope where they expand.
    constexpr std::string_view log_target = sdk_config_log_target;
    KLOG_DEBUG("Initializing SdkConfig");
    // Filled by read_config and reported after a successful parse; when parsing fails, the
    // deserialization error alone is logged.
    std::vector<std::string> unknown_keys;
    auto parsed = kestrion_config::read_config(text, unknown_keys);
    if (!parsed) {
        std::string message = parsed.error().message();
        KLOG_ERROR("Error deserializing Json config: {}", message);
        return std::unexpected(InitializeConfigurationError(
            InitializeConfigurationError::Kind::Deserialization, std::move(message)));
    }
    // A misspelt option would otherwise be ignored without a trace.
    for (const auto& key : unknown_keys) {
        KLOG_WARN("Unknown configuration key {} is ignored", key);
    }
    return SdkConfig(std::move(*parsed));
}

}  // namespace kestrion_sdk_common::config

namespace kestrion_sdk_common {

namespace {

// Needed again here: the constant of the same name above belongs to the nested config namespace
// and is not visible to the functions below.
constexpr std::string_view log_target = "kestrion_sdk_common";

logging::Level to_level(kestrion_config::LogLevel level) {
    switch (level) {
        case kestrion_config::LogLevel::Trace:
            return logging::Level::Trace;
        case kestrion_config::LogLevel::Debug:
            return logging::Level::Debug;
        case kestrion_config::LogLevel::Info:
            return logging::Level::Info;
        case kestrion_config::LogLevel::Warn:
            return logging::Level::Warn;
        case kestrion_config::LogLevel::Error:
            return logging::Level::Error;
    }
    // Reached only by a value outside the enumeration, which then gets the same level as a missing
    // logging section.
    return logging::Level::Error;
}

logging::Rotation to_rotation(kestrion_config::LogRotationInterval interval) {
    switch (interval) {
        case kestrion_config::LogRotationInterval::Never:
            return logging::Rotation::Never;
        case kestrion_config::LogRotationInterval::Hourly:
            return logging::Rotation::Hourly;
        case kestrion_config::LogRotationInterval::Daily:
            return logging::Rotation::Daily;
    }
    return logging::Rotation::Never;
}

logging::LogDestination destination_of(const std::optional<kestrion_config::LogDetails>& section) {
    // These defaults stand when the configuration has no logging section. A terminal section
    // changes just the level; a file section sets all four fields.
    logging::LogDestination destination;  // standard error, ERROR
    if (!section) return destination;
    if (const auto* term = std::get_if<kestrion_config::TermLogDetails>(&*section)) {
        destination.level = to_level(term->log_level);
        return destination;
    }
    // std::get throws when the variant holds another type, so a further kind of log section needs
    // its own branch before this line.
    const auto& file = std::get<kestrion_config::FileLogDetails>(*section);
    destination.kind = logging::LogDestination::Kind::File;
    destination.level = to_level(file.log_level);
    destination.file = file.log_file;
    destination.rotation = to_rotation(file.log_interval);
    return destination;
}

// At the first start the logger is not running yet: its queue would hold the failure where
// nobody sees it, so it also goes to standard error.
template <typename T>
std::expected<T, InitializeConfigurationError> surface(
    std::expected<T, InitializeConfigurationError> result) {
    if (!result && !logging::is_running()) {
        logging::write_to_stderr(
            fmt::format("Kestrion configuration error: {}\n", result.error().message()));
    }
    return result;
}

std::expected<SdkConfig, InitializeConfigurationError> start_from_string(std::string_view text) {
    using Kind = InitializeConfigurationError::Kind;
    KLOG_DEBUG("Initializing Runtime");
    if (auto runtime = event_loop::initialize_runtime(); !runtime) {
        // The returned error has a fixed text without the cause, so the runtime's own message is
        // written out here.
        logging::write_to_stderr(fmt::format("Failed to initialize the asynchronous runtime: {}\n",
                                             runtime.error().message()));
        return std::unexpected(InitializeConfigurationError(Kind::RuntimeInitialization));
    }
    KLOG_DEBUG("Initialized the runtime");
    auto sdk_config = SdkConfig::initialize(text);
    if (!sdk_config) return std::unexpected(std::move(sdk_config.error()));
    // Has to follow parsing, which supplies the destination. On a repeated start with the logging
    // thread still running the call does nothing, so a changed logging section has no effect until
    // logging has been finalized.
    auto logging_started =
        logging::initialize_logging(destination_of(sdk_config->config().logging));
    if (!logging_started) {
        auto kind = logging_started.error().kind == logging::InitializeLoggingErrorKind::NoParent
                        ? Kind::LogFileParent
                        : Kind::LogFileName;
        return std::unexpected(
            InitializeConfigurationError(kind, std::move(logging_started.error().path)));
    }
    return sdk_config;
}

}  // namespace

std::expected<SdkConfig, InitializeConfigurationError> initialize(
    const std::filesystem::path& default_config_path) {
    logging::bootstrap();
    KLOG_DEBUG("Initializing Configuration");
    auto text = config::read_configuration_file(default_config_path);
    // SdkConfig is named explicitly because it cannot be deduced from a std::unexpected.
    if (!text) return surface<SdkConfig>(std::unexpected(std::move(text.error())));
    // start_from_string takes a view, so text must stay alive until it returns.
    return surface(start_from_string(*text));
}

std::expected<SdkConfig, InitializeConfigurationError> initialize_from_string(
    std::string_view text) {
    logging::bootstrap();
    return surface(start_from_string(text));
}

void finalize() noexcept {
    // Logged before the next call, which writes out what is queued and ends the logging thread.
    // Lines queued while the runtime is finalized wait for a later start.
    KLOG_DEBUG("Finalizing Runtime");
    logging::finalize_logging();
    event_loop::finalize_runtime();
}

void stop_for_exit() noexcept {
    if (!exit_stop::begin()) return;
    KLOG_INFO("The host process is exiting: the module ends its HSM access");
    event_loop::stop_for_exit();
    // The deadline is computed after the event loop's stop has returned, so time spent there does
    // not shorten the wait for the threads.
    if (!exit_stop::wait_for_threads(exit_stop::Clock::now() + exit_stop::thread_time_limit)) {
        KLOG_WARN("The host process exits while threads of the module still run");
    }
    // Kept last so that the lines logged above, including the warning about threads still running,
    // can reach the log.
    logging::stop_for_exit();
}

}  // namespace kestrion_sdk_common

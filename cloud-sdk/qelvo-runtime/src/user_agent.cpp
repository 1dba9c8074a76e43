/*
 * Builds the two user-agent headers of a request in two hooks that share a `QelvoUserAgent`
 * through the config bag. The first hook stores one built from the API metadata, the environment
 * and the app id, unless the config already has one. The second must run later: it copies the
 * stored agent, adds the metrics of the features in use and the connector's metadata, then checks
 * both texts and appends them. Metrics travel as one-character codes, so the order of the
 * enumerators and the tables indexed by them must stay in step.
 */
#include "qelvo_runtime/user_agent.hpp"

#include <cstring>

#include "qelvo_vennic_runtime_api/components.hpp"
#include "qelvo_vennic_runtime_api/http.hpp"

namespace qelvo_runtime::user_agent {

namespace {

// Sent in both header values, as `qelvo-sdk-cpp/1.3.6`; `kUaVersion` goes only into the longer
// one.
constexpr const char* kSdkVersion = "1.3.6";
constexpr const char* kUaVersion = "2.1";
constexpr const char* kLanguage = "cpp";
// The toolchain the program was built with.
#define KESTRION_STR2(x) #x
// The extra level makes the preprocessor expand the argument before it is turned into a string.
// With the inner macro alone the header would contain the text `__GNUC__` instead of a number.
#define KESTRION_STR(x) KESTRION_STR2(x)
// Adjacent literals are joined at compile time, so major 13, minor 2 and patch 0 become `13.2.0`.
constexpr const char* kLanguageVersion =
    KESTRION_STR(__GNUC__) "." KESTRION_STR(__GNUC_MINOR__) "." KESTRION_STR(__GNUC_PATCHLEVEL__);

// Failures that point to wrong setup rather than a bad response. The first kind comes from the
// hook that stores the agent, the second from the hook that writes the headers.
class UserAgentInterceptorError final : public qelvo_vennic_types::DynError {
  public:
    enum class Kind { MissingApiMetadata, InvalidHeaderValue };
    explicit UserAgentInterceptorError(Kind k) : kind_(k) {}
    std::string display() const override {
        return kind_ == Kind::MissingApiMetadata
                   ? "The UserAgentInterceptor requires ApiMetadata to be set before the request "
                     "is made. This is a bug. Please file an issue."
                   : "QelvoUserAgent generated an invalid HTTP header value. This is a bug. Please "
                     "file an issue.";
    }
    std::string debug() const override {
        return kind_ == Kind::MissingApiMetadata ? "MissingApiMetadata"
                                                 : "InvalidHeaderValue(InvalidHeaderValue)";
    }

  private:
    Kind kind_;
};

}  // namespace

std::string ApiMetadata::debug() const {
    return qelvo_vennic_types::DebugStruct("ApiMetadata")
        .field("service_id", qelvo_vennic_types::quote(service_id))
        .field("version", qelvo_vennic_types::quote(version))
        .finish();
}

// The enumerator's value is its position in the alphabet: 0 gives `A`, 26 gives `a`, 52 gives `0`.
// It must stay below 64. Moving an enumerator changes the code that is sent for it, so new metrics
// belong at the end.
char metric_code(BusinessMetric m) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    return alphabet[static_cast<int>(m)];
}

std::string_view metric_name(BusinessMetric m) {
    // Indexed like the code alphabet, so each entry must stand at its enumerator's value and a new
    // metric needs an entry here as well. The names feed the debug text, while the header carries
    // the codes.
    static constexpr std::string_view names[] = {"ResourceModel",
                                                 "Waiter",
                                                 "Paginator",
                                                 "RetryModeLegacy",
                                                 "RetryModeStandard",
                                                 "RetryModeAdaptive",
                                                 "S3Transfer",
                                                 "S3Reserved7",
                                                 "S3Reserved8",
                                                 "S3Reserved9",
                                                 "S3Reserved10",
                                                 "GzipRequestCompression",
                                                 "ProtocolRpcV2Cbor",
                                                 "EndpointOverride",
                                                 "AccountIdEndpoint",
                                                 "AccountIdModePreferred",
                                                 "AccountIdModeDisabled",
                                                 "AccountIdModeRequired",
                                                 "QSig4aSigning",
                                                 "ResolvedAccountId",
                                                 "FlexibleChecksumsReqCrc32",
                                                 "FlexibleChecksumsReqCrc32c",
                                                 "FlexibleChecksumsReqCrc64",
                                                 "FlexibleChecksumsReqSha1",
                                                 "FlexibleChecksumsReqSha256",
                                                 "FlexibleChecksumsReqWhenSupported",
                                                 "FlexibleChecksumsReqWhenRequired",
                                                 "FlexibleChecksumsResWhenSupported",
                                                 "FlexibleChecksumsResWhenRequired"};
    return names[static_cast<int>(m)];
}

// Translates the position of a feature kind into a metric. The two enumerations are ordered
// differently at the start, hence the explicit cases. Numbers outside the known range give
// nothing, so a feature without a metric is not reported.
std::optional<BusinessMetric> metric_of_feature(int ordinal) {
    switch (ordinal) {
        case 0:
            return BusinessMetric::Waiter;
        case 1:
            return BusinessMetric::Paginator;
        case 2:
            return BusinessMetric::GzipRequestCompression;
        case 3:
            return BusinessMetric::ProtocolRpcV2Cbor;
        case 4:
            return BusinessMetric::RetryModeStandard;
        case 5:
            return BusinessMetric::RetryModeAdaptive;
        default:
            break;
    }
    // The checksum features follow one another in both enumerations, so a fixed shift works: 6
    // becomes 20, the CRC32 request metric, and 14 becomes 28, the last name in the table.
    // Inserting a value into either run breaks this.
    if (ordinal >= 6 && ordinal <= 14) return static_cast<BusinessMetric>(ordinal + 14);
    return std::nullopt;
}

// Joins the codes with commas behind `m/`, for example `m/B,C`. An empty list would give a bare
// `m/`, which the caller avoids by checking first. The size cap applies to the codes alone; the
// prefix comes on top.
std::string BusinessMetrics::segment() const {
    std::string codes;
    for (auto m : metrics) {
        if (!codes.empty()) codes += ',';
        codes += metric_code(m);
    }
    // Capped at 1024 bytes, cut back to the last whole code.
    if (codes.size() > 1024) {
        // Codes are one character each, so commas sit at odd offsets and the cut leaves one at
        // offset 1023. Removing it keeps 512 whole codes in 1023 bytes, with no dangling
        // separator.
        codes.resize(1024);
        auto comma = codes.rfind(',');
        if (comma != std::string::npos) codes.resize(comma);
    }
    return "m/" + codes;
}

std::string BusinessMetrics::debug() const {
    std::string list = "[";
    for (std::size_t i = 0; i < metrics.size(); ++i)
        list += (i ? ", " : "") + std::string(metric_name(metrics[i]));
    return qelvo_vennic_types::DebugStruct("BusinessMetrics").field("metrics", list + "]").finish();
}

// Collects the metrics from both kinds of feature entries in the config. Kinds that have no metric
// are skipped silently.
BusinessMetrics metrics_from_features(const qelvo_vennic_types::ConfigBag& cfg) {
    BusinessMetrics out;
    for (const auto* f : cfg.load<api::VennicSdkFeature>())
        if (auto m = metric_of_feature(static_cast<int>(f->kind))) out.push(*m);
    // Each entry of this type counts as the transfer metric, whatever it contains, which is why
    // the loop variable goes unread.
    for ([[maybe_unused]] const auto* f : cfg.load<QelvoSdkFeature>())
        out.push(BusinessMetric::S3Transfer);
    return out;
}

std::string InvalidMetadataValue::display() const {
    return "User agent metadata can only have alphanumeric characters, or any of '!' |  '#' |  '$' "
           "|  '%' |  '&' |  "
           "'\\'' |  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'";
}

// Accepts letters, digits and the listed punctuation, and hands the text back unchanged. One other
// character, such as a space or a slash, rejects the whole text. An empty text passes.
std::expected<std::string, InvalidMetadataValue> validate_metadata(std::string text) {
    for (char c : text) {
        // `strchr` also finds the terminating null of its list, so without the explicit test an
        // embedded null character would be accepted.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
        if (!ok) return std::unexpected(InvalidMetadataValue());
    }
    return text;
}

// Reads the environment here and keeps the result, so later changes to the variable don't affect
// this object. If it is unset, the `exec-env` part is left out.
QelvoUserAgent QelvoUserAgent::new_from_environment(const Env& env, ApiMetadata api) {
    QelvoUserAgent ua;
    ua.api_ = std::move(api);
    ua.exec_env_ = env.get("QELVO_EXECUTION_ENV");
    return ua;
}

std::string QelvoUserAgent::ua_header() const {
    return std::string("qelvo-sdk-") + kLanguage + "/" + kSdkVersion + " os/linux lang/" +
           kLanguage + "/" + kLanguageVersion;
}

// The parts come in a fixed order: sdk, ua, api, os, language, then the optional environment,
// metrics, metadata and app name. None of the inserted texts is escaped or checked here; the hook
// that sends the header validates the finished string.
std::string QelvoUserAgent::qelvo_ua_header() const {
    std::string out = std::string("qelvo-sdk-") + kLanguage + "/" + kSdkVersion + " ua/" +
                      kUaVersion + " api/" + api_.service_id + "/" + api_.version +
                      " os/linux lang/" + kLanguage + "/" + kLanguageVersion;
    if (exec_env_) out += " exec-env/" + *exec_env_;
    if (!business_metrics_.is_empty()) out += " " + business_metrics_.segment();
    for (const auto& md : additional_metadata_) out += " md/" + md;
    if (app_name_) out += " app/" + *app_name_;
    return out;
}

std::string QelvoUserAgent::debug() const {
    return qelvo_vennic_types::DebugStruct("QelvoUserAgent")
        .field("api_metadata", api_.debug())
        .field("exec_env_metadata", qelvo_vennic_types::debug(exec_env_))
        .field("business_metrics", business_metrics_.debug())
        .field("app_name", qelvo_vennic_types::debug(app_name_))
        .field("additional_metadata", qelvo_vennic_types::debug(additional_metadata_))
        .finish();
}

// Prepares the agent without touching the request. One already in the config is kept as it is, and
// then the API metadata isn't needed either. Otherwise missing metadata is an error, while a
// missing app id is fine.
api::interceptors::HookResult UserAgentInterceptor::read_after_serialization(
    const api::interceptors::BeforeTransmitView&, const api::RuntimeComponents&,
    qelvo_vennic_types::ConfigBag& cfg) const {
    if (cfg.load<QelvoUserAgent>()) return {};
    const auto* api_metadata = cfg.load<ApiMetadata>();
    if (!api_metadata)
        return std::unexpected(qelvo_vennic_types::box_error(
            UserAgentInterceptorError(UserAgentInterceptorError::Kind::MissingApiMetadata)));
    auto ua = QelvoUserAgent::new_from_environment(Env::real(), *api_metadata);
    if (const auto* app = cfg.load<AppId>()) ua.set_app_name(app->value);
    cfg.interceptor_state().store_put(std::move(ua));
    return {};
}

api::interceptors::HookResult UserAgentInterceptor::modify_before_signing(
    api::interceptors::BeforeTransmitViewMut& ctx, const api::RuntimeComponents& rc,
    qelvo_vennic_types::ConfigBag& cfg) const {
    const auto* stored = cfg.load<QelvoUserAgent>();
    // Reaching this means the storing hook did not run first or its result was lost, a broken
    // order of calls and not a condition that a request can cause.
    if (!stored) qelvo_vennic_types::panic("the user agent is stored before the retry loop");
    // Works on a copy, so the metrics and metadata added below stay out of the stored agent and
    // don't pile up if the hook runs again for another attempt.
    QelvoUserAgent ua = *stored;
    // Features are read at this late point so that those recorded after the agent was stored are
    // counted as well.
    for (auto m : metrics_from_features(cfg).metrics) ua.business_metrics().push(m);
    if (auto client = rc.http_client())
        if (auto meta = (*client)->connector_metadata()) {
            // Connector metadata is optional, but if present it must pass the character check;
            // otherwise the hook fails instead of leaving it out.
            auto valid = validate_metadata(meta->display());
            if (!valid) return std::unexpected(qelvo_vennic_types::box_error(valid.error()));
            ua.add_additional_metadata(*valid);
        }
    auto short_value = ua.ua_header();
    auto long_value = ua.qelvo_ua_header();
    // Both values are checked before either is appended, so a failure never leaves the request
    // with just one of the two headers.
    if (!qelvo_vennic_runtime_api::http::header_value(short_value) ||
        !qelvo_vennic_runtime_api::http::header_value(long_value))
        return std::unexpected(qelvo_vennic_types::box_error(
            UserAgentInterceptorError(UserAgentInterceptorError::Kind::InvalidHeaderValue)));
    auto& headers = ctx.request_mut().headers_mut();
    headers.append("user-agent", short_value);
    headers.append("x-crvx-user-agent", long_value);
    return {};
}

}  // namespace qelvo_runtime::user_agent

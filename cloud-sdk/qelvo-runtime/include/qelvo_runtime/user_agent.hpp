#pragma once
// The two headers that describe the client on every request ("user-agent" and
// "x-crvx-user-agent"), the feature metrics segment, and the interceptor that writes them.

#include <optional>
#include <string>
#include <vector>

#include "qelvo_types/os_shim.hpp"
#include "qelvo_vennic_runtime_api/interceptors.hpp"
#include "qelvo_vennic_runtime_api/sdk_feature.hpp"

namespace qelvo_runtime::user_agent {

namespace api = qelvo_vennic_runtime_api::client;
using qelvo_types::os_shim_internal::Env;

/// The calling service client's id and version, stored in the bag by that client.
struct ApiMetadata {
    static constexpr std::string_view type_name = "qelvo_runtime::user_agent::ApiMetadata";
    std::string service_id;
    std::string version;
    std::string debug() const;
};

/// The application id configured for the client, as the client stores it in the bag.
struct AppId {
    static constexpr std::string_view type_name = "qelvo_types::app_name::AppName";
    std::string value;
    std::string debug() const { return "AppName(" + qelvo_vennic_types::quote(value) + ")"; }
};

enum class BusinessMetric : int {
    ResourceModel = 0,
    Waiter,
    Paginator,
    RetryModeLegacy,
    RetryModeStandard,
    RetryModeAdaptive,
    S3Transfer,
    S3Reserved7,
    S3Reserved8,
    S3Reserved9,
    S3Reserved10,
    GzipRequestCompression,
    ProtocolRpcV2Cbor,
    EndpointOverride,
    AccountIdEndpoint,
    AccountIdModePreferred,
    AccountIdModeDisabled,
    AccountIdModeRequired,
    QSig4aSigning,
    ResolvedAccountId,
    FlexibleChecksumsReqCrc32,
    FlexibleChecksumsReqCrc32c,
    FlexibleChecksumsReqCrc64,
    FlexibleChecksumsReqSha1,
    FlexibleChecksumsReqSha256,
    FlexibleChecksumsReqWhenSupported,
    FlexibleChecksumsReqWhenRequired,
    FlexibleChecksumsResWhenSupported,
    FlexibleChecksumsResWhenRequired
};

/// Features of the maker's own clients, recorded like the framework's (none records one here).
struct QelvoSdkFeature {
    static constexpr std::string_view type_name = "qelvo_runtime::sdk_feature::QelvoSdkFeature";
    using Storer = qelvo_vennic_types::StoreAppend<QelvoSdkFeature>;
    enum class Kind { S3Transfer };
    Kind kind = Kind::S3Transfer;
    std::string debug() const { return "S3Transfer"; }
};

/// The single-character code of a metric.
char metric_code(BusinessMetric m);
/// The metric's name (its debug form).
std::string_view metric_name(BusinessMetric m);
/// The metric a framework feature (by its ordinal) stands for.
std::optional<BusinessMetric> metric_of_feature(int feature_ordinal);

struct BusinessMetrics {
    std::vector<BusinessMetric> metrics;
    void push(BusinessMetric m) { metrics.push_back(m); }
    bool is_empty() const { return metrics.empty(); }
    /// "m/" and the codes joined by commas in list order (duplicates kept), cut back to whole
    /// codes within 1024 bytes.
    std::string segment() const;
    std::string debug() const;
};

/// The metrics of the features recorded in the bag: the framework's, newest first, then the
/// maker's.
BusinessMetrics metrics_from_features(const qelvo_vennic_types::ConfigBag& cfg);

class InvalidMetadataValue final : public qelvo_vennic_types::DynError {
  public:
    std::string display() const override;
    std::string debug() const override { return "InvalidMetadataValue"; }
};

std::expected<std::string, InvalidMetadataValue> validate_metadata(std::string text);

class QelvoUserAgent {
  public:
    static constexpr std::string_view type_name = "qelvo_runtime::user_agent::QelvoUserAgent";
    static QelvoUserAgent new_from_environment(const Env& env, ApiMetadata api);
    std::string qelvo_ua_header() const;
    std::string ua_header() const;
    void set_app_name(std::string name) { app_name_ = std::move(name); }
    void add_additional_metadata(std::string value) {
        additional_metadata_.push_back(std::move(value));
    }
    BusinessMetrics& business_metrics() { return business_metrics_; }
    std::string debug() const;

  private:
    ApiMetadata api_;
    std::optional<std::string> exec_env_;
    BusinessMetrics business_metrics_;
    std::optional<std::string> app_name_;
    std::vector<std::string> additional_metadata_;
};

class UserAgentInterceptor final : public api::interceptors::Intercept {
  public:
    std::string_view name() const override { return "UserAgentInterceptor"; }
    api::interceptors::HookResult read_after_serialization(
        const api::interceptors::BeforeTransmitView& ctx, const api::RuntimeComponents& rc,
        qelvo_vennic_types::ConfigBag& cfg) const override;
    api::interceptors::HookResult modify_before_signing(
        api::interceptors::BeforeTransmitViewMut& ctx, const api::RuntimeComponents& rc,
        qelvo_vennic_types::ConfigBag& cfg) const override;
};

}  // namespace qelvo_runtime::user_agent

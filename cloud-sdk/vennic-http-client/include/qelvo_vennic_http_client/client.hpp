#pragma once
// The HTTPS client of the cloud client: libcurl's multi interface driven from Asio, one
// connection pool per pair of connect and read timeouts, a restricted TLS policy over the
// system's trust store, and connections that a transient failure poisons.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "qelvo_vennic_runtime_api/components.hpp"

namespace qelvo_vennic_http_client::client {

using qelvo_vennic_runtime_api::client::HttpConnectorSettings;
using qelvo_vennic_runtime_api::client::RuntimeComponents;
using qelvo_vennic_runtime_api::client::SharedHttpClient;
using qelvo_vennic_runtime_api::client::SharedHttpConnector;
using qelvo_vennic_types::Duration;

/// The TLS 1.2 suites offered, in order (TLS 1.3 suites: `kTls13Suites`).
inline constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
inline constexpr const char* kGroups = "X25519:P-256:P-384";

/// A connect or read time limit that elapsed.
class HttpTimeoutError final : public qelvo_vennic_types::DynError {
  public:
    HttpTimeoutError(std::string_view kind, Duration duration) : kind_(kind), duration_(duration) {}
    std::string_view kind() const { return kind_; }
    Duration duration() const { return duration_; }
    std::string display() const override;
    std::string debug() const override;
    const DynError* source() const override { return &source_; }

  private:
    std::string_view kind_;
    Duration duration_;
    qelvo_vennic_async::TimedOutError source_;
};

/// An error libcurl reported, with its code and message.
class CurlError final : public qelvo_vennic_types::DynError {
  public:
    CurlError(int code, std::string message) : code_(code), message_(std::move(message)) {}
    int code() const { return code_; }
    std::string display() const override;
    std::string debug() const override;

  private:
    int code_;
    std::string message_;
};

/// The system's root certificates as PEM, read once per process (SSL_CERT_FILE and
/// SSL_CERT_DIR, else the system's default locations).
const std::string& native_roots();

/// One connector per pair of timeouts, never evicted.
class CachingHttpClient final : public qelvo_vennic_runtime_api::client::HttpClient {
  public:
    CachingHttpClient();
    SharedHttpConnector http_connector(const HttpConnectorSettings& settings,
                                       const RuntimeComponents& rc) const override;
    std::expected<void, qelvo_vennic_types::BoxError> validate_base_client_config(
        const qelvo_vennic_runtime_api::client::RuntimeComponentsBuilder&,
        const qelvo_vennic_types::ConfigBag&) const override;
    std::optional<qelvo_vennic_runtime_api::client::ConnectorMetadata> connector_metadata()
        const override {
        return qelvo_vennic_runtime_api::client::ConnectorMetadata{"curl", "1.x"};
    }
    std::string debug() const override;

  private:
    using CacheKey = std::pair<std::optional<Duration>, std::optional<Duration>>;
    struct Cache {
        mutable std::shared_mutex mu;
        std::map<CacheKey, SharedHttpConnector> connectors;
    };
    std::shared_ptr<Cache> cache_;
};

/// A connector with the given timeouts (absent: no limit) and its own connection pool.
SharedHttpConnector make_connector(std::optional<Duration> connect_timeout,
                                   std::optional<Duration> read_timeout);

}  // namespace qelvo_vennic_http_client::client

namespace qelvo_vennic_runtime::client::http {

/// The default HTTPS client; always present.
std::optional<qelvo_vennic_runtime_api::client::SharedHttpClient> default_https_client();

}  // namespace qelvo_vennic_runtime::client::http

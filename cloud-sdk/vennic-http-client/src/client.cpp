/*
 * Collects the root certificates that TLS connections trust, describes connection errors as text,
 * and hands out cached connectors. The roots are read once into a single PEM string, from the
 * places named by environment variables or else from OpenSSL's defaults, and connectors fetch that
 * string through native_roots. CachingHttpClient keeps one connector per pair of connect and read
 * timeouts, so requests with equal settings share a connector. Validating the client configuration
 * loads the roots early, and default_https_client wraps a new client for the runtime.
 */
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "qelvo_vennic_http_client/client.hpp"

namespace qelvo_vennic_http_client::client {

using qelvo_vennic_types::Level;

namespace {

constexpr const char* kTarget = "qelvo_vennic_http_client::client";

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Appends every certificate of a PEM file that parses; counts them.
void add_pem_file(const std::filesystem::path& path, std::string& out, std::size_t& count,
                  std::vector<std::string>& errors) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        errors.push_back(fmt::format("cannot read {}", path.string()));
        return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // The BIO reads text in place without copying it, so text is declared first and outlives it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // A null result ends the loop, whether the text is used up or an entry does not parse. Writing
    // each certificate out again leaves behind any other text the file holds.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(pem.get(), cert);
        char* data = nullptr;
        long n = BIO_get_mem_data(pem.get(), &data);
        out.append(data, static_cast<std::size_t>(n));
        ++count;
        X509_free(cert);
    }
    // Running out of certificates leaves an error in OpenSSL's queue for this thread; a later TLS
    // call could take it for its own.
    ERR_clear_error();
}

std::string load_native_roots() {
    std::string pem;
    std::size_t count = 0;
    std::vector<std::string> errors;
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dirs = std::getenv("SSL_CERT_DIR");
    // The error_code overload makes an unreadable directory a recorded error instead of an
    // exception.
    auto add_dir = [&](const std::string& dir) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.is_regular_file(ec)) add_pem_file(e.path(), pem, count, errors);
        if (ec) errors.push_back(fmt::format("cannot list {}: {}", dir, ec.message()));
    };
    // Setting either variable replaces the default locations altogether, even if nothing is found
    // there.
    if (file || dirs) {
        if (file) add_pem_file(file, pem, count, errors);
        if (dirs) {
            std::string all = dirs;
            // Splits at colons and skips empty parts: "/a::/b" gives "/a" from 0 to 2, nothing at
            // 3, "/b" from 4 to 6, and stops when start reaches 7.
            for (std::size_t start = 0; start <= all.size();) {
                auto end = all.find(':', start);
                if (end == std::string::npos) end = all.size();
                if (end > start) add_dir(all.substr(start, end - start));
                start = end + 1;
            }
        }
    } else if (std::filesystem::exists(X509_get_default_cert_file())) {
        add_pem_file(X509_get_default_cert_file(), pem, count, errors);
    } else {
        add_dir(X509_get_default_cert_dir());
    }
    // Load errors are logged but do not stop loading; whatever could be read is still returned.
    if (!errors.empty()) {
        std::string list = "[";
        for (std::size_t i = 0; i < errors.size(); ++i)
            list += (i ? ", " : "") + qelvo_vennic_types::quote(errors[i]);
        VENNIC_LOG(Level::Warn, kTarget,
                   "native root CA certificate loading errors: " + list + "]");
    }
    if (count == 0) VENNIC_LOG(Level::Warn, kTarget, "no native root CA certificates found!");
    return pem;
}

}  // namespace

// The static is initialized once, even with several threads calling, so later changes to the files
// or variables are not seen by this process.
const std::string& native_roots() {
    static const std::string roots = load_native_roots();
    return roots;
}

std::string HttpTimeoutError::display() const {
    return std::string(kind_) + " timeout occurred after " +
           qelvo_vennic_types::duration_debug(duration_);
}

std::string HttpTimeoutError::debug() const {
    return qelvo_vennic_types::DebugStruct("HttpTimeoutError")
        .field("kind", qelvo_vennic_types::quote(kind_))
        .field("duration", qelvo_vennic_types::duration_debug(duration_))
        .finish();
}

std::string CurlError::display() const {
    return fmt::format("curl error {}: {}", code_, message_);
}

std::string CurlError::debug() const {
    return qelvo_vennic_types::DebugStruct("CurlError")
        .field("code", std::to_string(code_))
        .field("message", qelvo_vennic_types::quote(message_))
        .finish();
}

// The cache sits behind a pointer, which lets the const http_connector add to it.
CachingHttpClient::CachingHttpClient() : cache_(std::make_shared<Cache>()) {}

// Looks under the shared lock first, so that hits do not block each other, and takes the exclusive
// lock only on a miss.
SharedHttpConnector CachingHttpClient::http_connector(const HttpConnectorSettings& settings,
                                                      const RuntimeComponents& rc) const {
    CacheKey key{settings.connect_timeout, settings.read_timeout};
    {
        std::shared_lock lock(cache_->mu);
        auto it = cache_->connectors.find(key);
        if (it != cache_->connectors.end()) return it->second;
    }
    std::unique_lock lock(cache_->mu);
    // Another thread may have added the same key between the two locks; without this second look
    // each would build its own connector and connection pool.
    auto it = cache_->connectors.find(key);
    if (it != cache_->connectors.end()) return it->second;
    auto ts = rc.time_source();
    auto start = ts ? std::optional(ts->now()) : std::nullopt;
    auto connector = make_connector(settings.connect_timeout, settings.read_timeout);
    if (ts) {
        auto end = ts->now();
        // A clock that went backwards would give a negative duration, so nothing is logged then.
        if (start && end >= *start)
            VENNIC_LOG(Level::Debug, kTarget,
                       "new connector created in " +
                           qelvo_vennic_types::duration_debug(
                               std::chrono::duration_cast<Duration>(end - *start)));
    }
    cache_->connectors.emplace(key, connector);
    return connector;
}

std::expected<void, qelvo_vennic_types::BoxError> CachingHttpClient::validate_base_client_config(
    const qelvo_vennic_runtime_api::client::RuntimeComponentsBuilder&,
    const qelvo_vennic_types::ConfigBag&) const {
    // Reads the trust store now rather than on the first request.
    (void)native_roots();
    // Succeeds even when no roots were found; that case is only logged.
    return {};
}

std::string CachingHttpClient::debug() const {
    std::shared_lock lock(cache_->mu);
    return qelvo_vennic_types::DebugStruct("CachingHttpClient")
        .field("connector_cache", fmt::format("{{{} connectors}}", cache_->connectors.size()))
        .field("client_builder", "curl multi handle per connector")
        .finish();
}

}  // namespace qelvo_vennic_http_client::client

namespace qelvo_vennic_runtime::client::http {

// Each call makes a client with its own empty cache, so connectors are not shared between two
// results.
std::optional<qelvo_vennic_runtime_api::client::SharedHttpClient> default_https_client() {
    VENNIC_LOG(qelvo_vennic_types::Level::Trace, "qelvo_vennic_runtime::client::http",
               "creating a new default HTTPS client over libcurl and OpenSSL");
    return qelvo_vennic_runtime_api::client::SharedHttpClient(
        qelvo_vennic_http_client::client::CachingHttpClient());
}

}  // namespace qelvo_vennic_runtime::client::http

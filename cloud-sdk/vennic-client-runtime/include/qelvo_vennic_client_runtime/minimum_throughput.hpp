#pragma once
// Minimum-throughput measurement of bodies in motion: a ring of ten time bins over the last
// window, the verdict drawn from it, the wrappers that record what a request or response body
// does, and the check that fails an HTTP call whose request body stopped moving.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qelvo_vennic_runtime_api/components.hpp"

namespace qelvo_vennic_runtime::client::http::body::minimum_throughput {

using qelvo_vennic_async::SharedAsyncSleep;
using qelvo_vennic_async::SharedTimeSource;
using qelvo_vennic_types::Duration;
using SystemTime = std::chrono::system_clock::time_point;
namespace api = qelvo_vennic_runtime_api;

struct Throughput {
    std::uint64_t bytes_read = 0;
    Duration per_time_elapsed{};

    double bytes_per_second() const;
    /// Bytes per second to three decimals, then " B/s".
    std::string display() const;
    std::string debug() const;
};

struct MinimumThroughputBodyOptions {
    Throughput minimum_throughput{1, std::chrono::seconds(1)};
    Duration grace_period = std::chrono::seconds(5);
    Duration check_window = std::chrono::seconds(1);

    /// The options of stalled-stream protection for a grace period.
    static MinimumThroughputBodyOptions stalled_stream(Duration grace_period);
    std::string debug() const;
};

/// A transfer that stayed below the minimum for longer than its grace period.
class Error final : public qelvo_vennic_types::DynError {
  public:
    Error(Throughput expected, Throughput actual) : expected_(expected), actual_(actual) {}
    const Throughput& expected() const { return expected_; }
    const Throughput& actual() const { return actual_; }
    std::string display() const override;
    std::string debug() const override;

  private:
    Throughput expected_;
    Throughput actual_;
};

namespace throughput {

enum class BinLabel { Empty, NoPolling, Pending, TransferredBytes };

struct Bin {
    BinLabel label = BinLabel::Empty;
    std::uint64_t bytes = 0;
};

struct ThroughputReport {
    enum class Kind { NotEnoughData, NoPolling, Pending, Measured, StreamComplete };
    Kind kind = Kind::NotEnoughData;
    Throughput throughput{};  // Measured
};

/// Ten bins over the last window, oldest first; the newest bin in use holds the present.
class ThroughputLogs {
  public:
    static constexpr std::size_t kBins = 10;
    ThroughputLogs(Duration window, SystemTime now);

    Duration resolution() const { return resolution_; }
    void push_pending(SystemTime now);
    void push_bytes_transferred(SystemTime now, std::uint64_t count);
    /// True when this call completed the stream.
    bool mark_complete();
    ThroughputReport report(SystemTime now);
    /// Marks every bin from `since` through `now` pending: someone waited for the whole span.
    void push_pending_span(SystemTime since, SystemTime now);

    const std::array<Bin, kBins>& bins() const { return bins_; }
    std::size_t length() const { return length_; }

  private:
    void catch_up(SystemTime now);
    void fill_gaps();
    Bin& newest();

    Duration resolution_;
    SystemTime current_tail_;
    std::array<Bin, kBins> bins_{};
    std::size_t length_ = 0;
    bool stream_complete_ = false;
};

/// The logs of one request body, shared between the body that the HTTP client reads and the
/// check around the call. While the client waits on the caller's body, the waited time counts
/// as the caller's (pending), not as the client not reading.
class UploadThroughput {
  public:
    UploadThroughput(Duration window, SystemTime now);
    void push_pending(SystemTime now);
    void push_bytes_transferred(SystemTime now, std::uint64_t count);
    bool mark_complete();
    Duration resolution() const;
    ThroughputReport report(SystemTime now);

    /// The HTTP client started waiting for the next chunk of the caller's body.
    void begin_read(SystemTime now);
    /// The wait ended; the bins it spanned become pending.
    void end_read(SystemTime now);
    std::string debug() const { return "UploadThroughput"; }

  private:
    struct Inner {
        std::mutex mu;
        ThroughputLogs logs;
        std::optional<SystemTime> reading_since;
        Inner(Duration w, SystemTime now) : logs(w, now) {}
    };
    std::shared_ptr<Inner> inner_;
};

}  // namespace throughput

/// (violated, observed) for a response body: a reader that stopped polling is not a stall.
std::pair<bool, Throughput> minimum_throughput_violated_download(
    const throughput::ThroughputReport& report, const Throughput& minimum);
/// (violated, observed) for a request body: a caller body with nothing ready is not a stall.
std::pair<bool, Throughput> minimum_throughput_violated_upload(
    const throughput::ThroughputReport& report, const Throughput& minimum);

/// A response body that ends with `Error` when less than the minimum arrives for longer than the
/// grace period while it is being read. Measures from its creation.
qelvo_vennic_types::SdkBody minimum_throughput_download_body(SharedTimeSource time_source,
                                                             SharedAsyncSleep sleep,
                                                             qelvo_vennic_types::SdkBody body,
                                                             MinimumThroughputBodyOptions options);

/// A request body that records into `throughput` what the HTTP client reads of it.
qelvo_vennic_types::SdkBody throughput_reading_body(SharedTimeSource time_source,
                                                    throughput::UploadThroughput throughput,
                                                    qelvo_vennic_types::SdkBody body);

/// The HTTP call, guarded when stalled-stream protection is on and the request body is measured:
/// a request body that stops moving for longer than the grace period fails the call with a
/// timeout.
boost::asio::awaitable<std::expected<api::http::Response, api::client::ConnectorError>>
maybe_upload_throughput_check(const qelvo_vennic_types::ConfigBag& bag,
                              const api::client::RuntimeComponents& runtime_components,
                              api::client::HttpConnectorFuture call);

}  // namespace qelvo_vennic_runtime::client::http::body::minimum_throughput

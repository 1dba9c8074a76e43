/*
 * Measures how fast body data moves and fails transfers that stay below a minimum for a whole
 * grace period. Reads are recorded in a sliding row of time bins, whose report is turned into a
 * verdict by separate download and upload rules. Downloads are judged inside the body wrapper as
 * the reader asks for data. Uploads are split: a wrapper records reads of the request body, while
 * a timer loop racing the connector call judges the shared log. Both sides must therefore use
 * copies of one UploadThroughput.
 */
#include "qelvo_vennic_client_runtime/minimum_throughput.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "qelvo_vennic_async/timeout.hpp"

namespace qelvo_vennic_runtime::client::http::body::minimum_throughput {

namespace asio = boost::asio;
using namespace qelvo_vennic_types;
using throughput::BinLabel;
using throughput::ThroughputLogs;
using throughput::ThroughputReport;
using throughput::UploadThroughput;
using RK = ThroughputReport::Kind;

namespace {
constexpr const char* kTarget = "qelvo_vennic_runtime::client::http::body::minimum_throughput";

Throughput zero_per_second() {
    return Throughput{0, std::chrono::seconds(1)};
}

// The comparison is strict, so throughput equal to the minimum passes and a minimum of zero can't
// be violated. The observed value is returned either way, for use in the error.
std::pair<bool, Throughput> compare(const Throughput& minimum, const Throughput& observed) {
    bool violated = minimum.bytes_per_second() > observed.bytes_per_second();
    if (violated)
        VENNIC_LOG(Level::Debug, kTarget,
                   "current throughput: " + observed.display() +
                       " is below minimum: " + minimum.display());
    return {violated, observed};
}

std::pair<bool, Throughput> user_stalled() {
    VENNIC_LOG(Level::Debug, kTarget,
               "the user has stalled; this will not become a minimum throughput violation");
    return {false, zero_per_second()};
}
}  // namespace

// ---- values -------------------------------------------------------------------------------

double Throughput::bytes_per_second() const {
    // A zero duration counts as no throughput, which avoids a division by zero. Otherwise 500
    // bytes over 250ms give 2000 B/s.
    if (per_time_elapsed == Duration::zero()) return 0.0;
    return static_cast<double>(bytes_read) /
           std::chrono::duration<double>(per_time_elapsed).count();
}

std::string Throughput::display() const {
    // Rounds to three decimals: 1.23456 is shown as 1.235.
    double v = std::round(bytes_per_second() * 1000.0) / 1000.0;
    return float_plain(v) + " B/s";
}

std::string Throughput::debug() const {
    return DebugStruct("Throughput")
        .field("bytes_read", std::to_string(bytes_read))
        .field("per_time_elapsed", duration_debug(per_time_elapsed))
        .finish();
}

MinimumThroughputBodyOptions MinimumThroughputBodyOptions::stalled_stream(Duration grace_period) {
    MinimumThroughputBodyOptions o;
    o.grace_period = grace_period;
    return o;
}

std::string MinimumThroughputBodyOptions::debug() const {
    return DebugStruct("MinimumThroughputBodyOptions")
        .field("minimum_throughput", minimum_throughput.debug())
        .field("grace_period", duration_debug(grace_period))
        .field("check_window", duration_debug(check_window))
        .finish();
}

std::string Error::display() const {
    return "minimum throughput was specified at " + expected_.display() + ", but throughput of " +
           actual_.display() + " was observed";
}

std::string Error::debug() const {
    return DebugStruct("ThroughputBelowMinimum")
        .field("expected", expected_.debug())
        .field("actual", actual_.debug())
        .finish();
}

// ---- the logs -----------------------------------------------------------------------------

namespace throughput {

ThroughputLogs::ThroughputLogs(Duration window, SystemTime now) : current_tail_(now) {
    if (window == Duration::zero()) panic("the throughput window must not be zero");
    // Each bin covers the window divided by the number of bins, rounded to whole nanoseconds.
    // Reports use the resolution times the bin count, so their time can differ slightly from the
    // window asked for.
    resolution_ = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(
        std::round(static_cast<double>(window.count()) / static_cast<double>(kBins))));
}

// Adds bins until the newest one covers `now`. current_tail_ is the exclusive end of that bin:
// starting at 0 with 100ms bins, a call at 250ms adds three bins and leaves the tail at 300ms. A
// time before the tail changes nothing, so late or backward readings land in the newest bin.
void ThroughputLogs::catch_up(SystemTime now) {
    while (now >= current_tail_) {
        current_tail_ += std::chrono::duration_cast<SystemTime::duration>(resolution_);
        // Once the row is full, the oldest bin drops out and takes its bytes with it.
        if (length_ == kBins) {
            for (std::size_t i = 1; i < kBins; ++i) bins_[i - 1] = bins_[i];
            bins_[kBins - 1] = Bin{};
        } else {
            bins_[length_++] = Bin{};
        }
    }
}

// Bins that time passed over without a record become NoPolling. The push methods label the newest
// bin before calling this, or their own bin would be marked as unpolled.
void ThroughputLogs::fill_gaps() {
    for (std::size_t i = 0; i < length_; ++i)
        if (bins_[i].label == BinLabel::Empty) bins_[i] = Bin{BinLabel::NoPolling, 0};
}

Bin& ThroughputLogs::newest() {
    if (length_ == 0) length_ = 1;  // only when the clock reads before the start
    return bins_[length_ - 1];
}

void ThroughputLogs::push_pending(SystemTime now) {
    catch_up(now);
    Bin& b = newest();
    // Bytes outrank waiting: a bin that has already seen data keeps that label. Pending does
    // replace NoPolling, which an earlier report may have put on the same bin.
    if (b.label != BinLabel::TransferredBytes) b.label = BinLabel::Pending;
    fill_gaps();
}

void ThroughputLogs::push_bytes_transferred(SystemTime now, std::uint64_t count) {
    catch_up(now);
    Bin& b = newest();
    b.label = BinLabel::TransferredBytes;
    b.bytes += count;
    fill_gaps();
}

// Marks each bin touched by a wait. Nothing is recorded while a read is suspended, so a single
// push at the end would leave the bins between as NoPolling. With 100ms bins, a wait from 50ms to
// 320ms pushes at 50, 150, 250 and 320, covering four bins.
void ThroughputLogs::push_pending_span(SystemTime since, SystemTime now) {
    const auto step = std::chrono::duration_cast<SystemTime::duration>(resolution_);
    for (SystemTime t = since; t < now; t += step) push_pending(t);
    push_pending(now);
}

// True on the first call alone, which lets the caller log completion once.
bool ThroughputLogs::mark_complete() {
    return !std::exchange(stream_complete_, true);
}

// Sums up the window ending at `now`. It changes the log, since it first moves the bins forward
// and labels the gaps.
ThroughputReport ThroughputLogs::report(SystemTime now) {
    if (stream_complete_) return {RK::StreamComplete, {}};
    catch_up(now);
    fill_gaps();
    std::size_t empty = 0, no_polling = 0, pending = 0, transferred = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < kBins; ++i) {
        const Bin& b = i < length_ ? bins_[i] : Bin{};
        switch (b.label) {
            case BinLabel::Empty:
                ++empty;
                break;
            case BinLabel::NoPolling:
                ++no_polling;
                break;
            case BinLabel::Pending:
                ++pending;
                break;
            case BinLabel::TransferredBytes:
                ++transferred;
                break;
        }
        bytes += b.bytes;
    }
    // After fill_gaps a bin counts as Empty just when the row hasn't filled yet, so no verdict is
    // given until a full window has passed.
    if (empty > 0) return {RK::NotEnoughData, {}};
    // One bin with data is enough for a measurement. The bytes are spread over the whole window,
    // so idle bins lower the result: 300 bytes in one bin of a one-second window give 300 B/s.
    if (transferred > 0) return {RK::Measured, Throughput{bytes, resolution_ * kBins}};
    // With no data in the window, half the bins decide. NoPolling is tested first and so wins an
    // even split.
    if (no_polling >= kBins / 2) return {RK::NoPolling, {}};
    if (pending >= kBins / 2) return {RK::Pending, {}};
    return {RK::NotEnoughData, {}};
}

// The log and its mutex sit behind a shared pointer, so the copy in the config bag and the one in
// the request body see the same bins.
UploadThroughput::UploadThroughput(Duration window, SystemTime now)
    : inner_(std::make_shared<Inner>(window, now)) {}

void UploadThroughput::push_pending(SystemTime now) {
    std::lock_guard lock(inner_->mu);
    inner_->logs.push_pending(now);
}

void UploadThroughput::push_bytes_transferred(SystemTime now, std::uint64_t count) {
    std::lock_guard lock(inner_->mu);
    inner_->logs.push_bytes_transferred(now, count);
}

bool UploadThroughput::mark_complete() {
    std::lock_guard lock(inner_->mu);
    return inner_->logs.mark_complete();
}

Duration UploadThroughput::resolution() const {
    std::lock_guard lock(inner_->mu);
    return inner_->logs.resolution();
}

ThroughputReport UploadThroughput::report(SystemTime now) {
    std::lock_guard lock(inner_->mu);
    // A read still in progress hasn't recorded its wait, so it is written here; otherwise a slow
    // body source would look like a connection that had stopped asking. Moving reading_since up to
    // `now` keeps the next report from walking the same span again.
    if (inner_->reading_since) {
        inner_->logs.push_pending_span(*inner_->reading_since, now);
        inner_->reading_since = now;
    }
    return inner_->logs.report(now);
}

void UploadThroughput::begin_read(SystemTime now) {
    std::lock_guard lock(inner_->mu);
    inner_->reading_since = now;
}

void UploadThroughput::end_read(SystemTime now) {
    std::lock_guard lock(inner_->mu);
    // Clears the open read and records what is left of its wait, from the last report or from the
    // start. A read that takes no measurable time leaves no Pending mark.
    if (auto since = std::exchange(inner_->reading_since, std::nullopt); since && *since < now)
        inner_->logs.push_pending_span(*since, now);
}

}  // namespace throughput

// ---- verdicts -----------------------------------------------------------------------------

std::pair<bool, Throughput> minimum_throughput_violated_download(const ThroughputReport& report,
                                                                 const Throughput& minimum) {
    // For a download, Pending means the reader is waiting for data that doesn't come, so it is
    // judged as zero throughput. NoPolling means the reader isn't asking, which is not held
    // against the connection.
    switch (report.kind) {
        case RK::NotEnoughData:
            VENNIC_LOG(Level::Trace, kTarget,
                       "not enough data to decide if minimum throughput has been violated");
            return {false, zero_per_second()};
        case RK::NoPolling:
            return user_stalled();
        case RK::Pending:
            return compare(minimum, zero_per_second());
        case RK::Measured:
            return compare(minimum, report.throughput);
        case RK::StreamComplete:
            break;
    }
    return {false, zero_per_second()};
}

std::pair<bool, Throughput> minimum_throughput_violated_upload(const ThroughputReport& report,
                                                               const Throughput& minimum) {
    // The two idle cases swap meaning for an upload. NoPolling means nobody is taking the request
    // body and counts as zero throughput; Pending means the body's own source is slow, which is
    // the caller's doing.
    switch (report.kind) {
        case RK::NoPolling:
            return compare(minimum, zero_per_second());
        case RK::Pending:
            return user_stalled();
        default:
            return minimum_throughput_violated_download(report, minimum);
    }
}

// ---- bodies -------------------------------------------------------------------------------

namespace {

using ChunkResult = std::expected<std::optional<Bytes>, BoxError>;

// Reads the wrapped body in a task of its own, so that waiting for it can be given up at every
// check without abandoning a read half-way.
struct Pump {
    SdkBody inner;
    std::optional<asio::steady_timer> signal;
    // Holds a finished read until next_data takes it. It must be emptied before another read can
    // start, so at most one chunk is buffered.
    std::optional<ChunkResult> ready;
    bool reading = false;

    explicit Pump(SdkBody b) : inner(std::move(b)) {}

    void start(const asio::any_io_executor& ex, const std::shared_ptr<Pump>& self) {
        // The timer needs an executor, which is first known when the body is read, not when it is
        // built.
        if (!signal) signal.emplace(ex);
        if (ready || reading) return;
        reading = true;
        asio::co_spawn(
            ex,
            [self]() -> asio::awaitable<void> {
                auto r = co_await self->inner.next();
                self->ready.emplace(std::move(r));
                self->reading = false;
                self->signal->cancel();
            },
            asio::detached);
    }

    // Until the read is done or `check` has passed.
    asio::awaitable<void> wait(const SharedAsyncSleep& sleep, Duration check) {
        using namespace asio::experimental::awaitable_operators;
        // The result may have arrived during an earlier wait or before this one began, so there is
        // nothing to wait for.
        if (ready) co_return;
        signal->expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        // The timer never expires by itself; the pump cancels it to wake this wait. redirect_error
        // turns that cancellation into a normal finish. Without it the wait would throw, and `||`
        // would treat it as failed and go on waiting for the sleep.
        co_await (signal->async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                  sleep.sleep(check));
    }
};

class DownloadBody final : public BodyStream {
  public:
    DownloadBody(SharedTimeSource ts, SharedAsyncSleep sleep, SdkBody body,
                 MinimumThroughputBodyOptions options)
        : pump_(std::make_shared<Pump>(std::move(body))),
          logs_(options.check_window, ts.now()),
          options_(options),
          sleep_(std::move(sleep)),
          time_source_(std::move(ts)) {}

    asio::awaitable<ChunkResult> next_data() override {
        auto ex = co_await asio::this_coro::executor;
        auto pump = pump_;
        for (;;) {
            pump->start(ex, pump);
            const SystemTime waited_from = time_source_.now();
            // Waits one bin's length at most, so a silent connection is judged about once per bin
            // even though no data arrives.
            co_await pump->wait(sleep_, logs_.resolution());
            const SystemTime now = time_source_.now();
            std::optional<Bytes> chunk;
            if (pump->ready) {
                ChunkResult r = std::move(*pump->ready);
                // Frees the slot, so that the next call to start can begin a new read.
                pump->ready.reset();
                // The end and errors go to the reader at once.
                if (!r || !*r) co_return r;
                chunk = std::move(**r);
                VENNIC_LOG(Level::Trace, kTarget,
                           "received data: " + std::to_string(chunk->size()));
                logs_.push_bytes_transferred(now, chunk->size());
            } else {
                VENNIC_LOG(Level::Trace, kTarget, "received poll pending");
                // The whole wait is recorded, because the sleep may overrun and cross several
                // bins.
                logs_.push_pending_span(waited_from, now);
            }
            auto [violated, observed] = minimum_throughput_violated_download(
                logs_.report(now), options_.minimum_throughput);
            if (violated) {
                // The grace period starts at the first violation and is kept in a member, so it
                // runs on across calls. A verdict without violation, including one for lack of
                // data, clears it. A grace period of zero fails at the first violation.
                if (!grace_started_) {
                    VENNIC_LOG(Level::Debug, kTarget, "entering minimum throughput grace period");
                    grace_started_ = now;
                }
                if (now - *grace_started_ >= options_.grace_period)
                    co_return std::unexpected(
                        box_error(Error(options_.minimum_throughput, observed)));
            } else if (grace_started_) {
                VENNIC_LOG(Level::Debug, kTarget, "throughput recovered; exiting grace period");
                grace_started_.reset();
            }
            // The chunk is handed over after the check, so one that arrives as the grace period
            // runs out is dropped in favour of the error.
            if (chunk) co_return std::optional<Bytes>(std::move(*chunk));
        }
    }
    asio::awaitable<std::expected<std::optional<Trailers>, BoxError>> trailers() override {
        return pump_->inner.next_trailers();
    }
    // The wrapped body may already be at its end while its last chunk waits in the pump; reporting
    // the end then would lose that chunk.
    bool is_end_stream() const override { return !pump_->ready && pump_->inner.is_end_stream(); }
    std::optional<std::uint64_t> exact_size() const override {
        return pump_->inner.content_length();
    }

  private:
    std::shared_ptr<Pump> pump_;
    ThroughputLogs logs_;
    MinimumThroughputBodyOptions options_;
    SharedAsyncSleep sleep_;
    SharedTimeSource time_source_;
    std::optional<SystemTime> grace_started_;
};

// Records reads of a request body without judging or delaying them; the verdict is left to
// upload_check, which holds a copy of the same log.
class ReadingBody final : public BodyStream {
  public:
    ReadingBody(SharedTimeSource ts, UploadThroughput t, SdkBody body)
        : inner_(std::move(body)), time_source_(std::move(ts)), throughput_(std::move(t)) {}

    asio::awaitable<ChunkResult> next_data() override {
        // The open read is announced before suspending, so that a report made meanwhile can count
        // the wait as Pending.
        throughput_.begin_read(time_source_.now());
        ChunkResult r = co_await inner_.next();
        const SystemTime now = time_source_.now();
        throughput_.end_read(now);
        if (r && *r) {
            VENNIC_LOG(Level::Trace, kTarget, "received data: " + std::to_string((*r)->size()));
            throughput_.push_bytes_transferred(now, (*r)->size());
            // A sender that knows the length may stop after the last chunk and never ask for the
            // end. Completion is marked here so that the silence afterwards isn't judged as a
            // stall.
            if (inner_.is_end_stream()) {
                VENNIC_LOG(Level::Trace, kTarget,
                           "stream reported end of stream before Poll::Ready(None) reached; "
                           "marking stream complete");
                throughput_.mark_complete();
            }
            co_return r;
        }
        // Reached at the end of the body or on an error. Both complete the log, after which
        // reports say StreamComplete and the upload check finds no violation.
        if (throughput_.mark_complete())
            VENNIC_LOG(Level::Trace, kTarget,
                       "stream completed: " + (r ? std::string("None") : r.error()->debug()));
        co_return r;
    }
    asio::awaitable<std::expected<std::optional<Trailers>, BoxError>> trailers() override {
        return inner_.next_trailers();
    }
    bool is_end_stream() const override { return inner_.is_end_stream(); }
    std::optional<std::uint64_t> exact_size() const override { return inner_.content_length(); }

  private:
    SdkBody inner_;
    SharedTimeSource time_source_;
    UploadThroughput throughput_;
};

}  // namespace

SdkBody minimum_throughput_download_body(SharedTimeSource time_source, SharedAsyncSleep sleep,
                                         SdkBody body, MinimumThroughputBodyOptions options) {
    return SdkBody::from_stream(std::make_unique<DownloadBody>(
        std::move(time_source), std::move(sleep), std::move(body), options));
}

SdkBody throughput_reading_body(SharedTimeSource time_source, UploadThroughput throughput,
                                SdkBody body) {
    return SdkBody::from_stream(std::make_unique<ReadingBody>(
        std::move(time_source), std::move(throughput), std::move(body)));
}

// ---- the upload check ---------------------------------------------------------------------

namespace {

using CallResult = std::expected<api::http::Response, api::client::ConnectorError>;

// Never finishes unless the upload stays below the minimum past the grace period.
asio::awaitable<api::client::ConnectorError> upload_check(SharedTimeSource ts,
                                                          SharedAsyncSleep sleep,
                                                          UploadThroughput throughput,
                                                          MinimumThroughputBodyOptions options) {
    const Duration interval = throughput.resolution();
    std::optional<Throughput> at_grace_start;
    std::optional<SystemTime> grace_started;
    for (;;) {
        co_await sleep.sleep(interval);
        const SystemTime now = ts.now();
        auto [violated, observed] =
            minimum_throughput_violated_upload(throughput.report(now), options.minimum_throughput);
        if (!violated) {
            at_grace_start.reset();
            if (grace_started) {
                VENNIC_LOG(Level::Debug, kTarget,
                           "upload minimum throughput recovered during grace period");
                grace_started.reset();
            }
            continue;
        }
        // Keeps the throughput seen when the grace period began; the error reports this value, not
        // the one measured when it ends.
        if (!at_grace_start) at_grace_start = observed;
        if (!grace_started) {
            VENNIC_LOG(Level::Debug, kTarget,
                       "upload minimum throughput below configured minimum; starting grace period",
                       {{"grace_period", duration_debug(options.grace_period)}});
            grace_started = now;
        }
        // Tested once per interval, so the timeout falls on the first check at or after the limit.
        // With a 5s grace period and a first violation at 12s, that is the first check from 17s
        // on.
        if (now - *grace_started >= options.grace_period) {
            VENNIC_LOG(Level::Debug, kTarget, "grace period ended; timing out request");
            co_return api::client::ConnectorError::timeout(
                box_error(Error(options.minimum_throughput, *at_grace_start)));
        }
    }
}

}  // namespace

asio::awaitable<CallResult> maybe_upload_throughput_check(const ConfigBag& bag,
                                                          const api::client::RuntimeComponents& rc,
                                                          api::client::HttpConnectorFuture call) {
    using namespace asio::experimental::awaitable_operators;
    const auto* cfg = bag.load<StalledStreamProtectionConfig>();
    const auto* throughput = bag.load<UploadThroughput>();
    auto ts = rc.time_source();
    auto sleep = rc.sleep_impl();
    if (!cfg || !cfg->is_enabled()) {
        VENNIC_LOG(Level::Debug, kTarget, "no minimum upload throughput checks");
        co_return co_await call.get();
    }
    // Without a clock, a sleep or a log there is nothing to measure, so the call runs unguarded.
    // The log is missing, for example, when the interceptor skipped a request body of length zero.
    if (!ts || !sleep || !throughput) co_return co_await call.get();
    auto options = MinimumThroughputBodyOptions::stalled_stream(cfg->grace_period);
    VENNIC_LOG(Level::Debug, kTarget, "applying minimum upload throughput check future",
               {{"options", options.debug()}});
    using qelvo_vennic_async::detail::optional_result;
    // The first to finish wins and the other is cancelled. As the check finishes just on a
    // timeout, index 0 is the connector's own result, good or bad, and index 1 is the throughput
    // error.
    auto winner = co_await (optional_result(call.get()) ||
                            optional_result(upload_check(*ts, *sleep, *throughput, options)));
    if (winner.index() == 0) co_return std::move(*std::get<0>(winner));
    co_return std::unexpected(std::move(*std::get<1>(winner)));
}

}  // namespace qelvo_vennic_runtime::client::http::body::minimum_throughput

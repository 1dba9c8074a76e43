/*
 * Hooks that adjust a request or read its response at set points, sharing values through the
 * config bag, plus helpers that turn a failed response into a retry decision. The clock-skew hook
 * measures how far the server's clock runs ahead and stores it; the request-info hook reads that
 * value on a later transmission to work out a deadline. The invocation id is chosen before the
 * retry loop and only read at transmission, so attempts of one call can carry the same id. The
 * retry helpers keep no state of their own beyond their constant code lists.
 */
#include "qelvo_runtime/interceptors.hpp"

#include <cmath>
#include <mutex>
#include <random>

#include "qelvo_vennic_types/date_time.hpp"

namespace qelvo_runtime {

using qelvo_vennic_types::Level;

namespace recursion_detection {

// Percent-encodes control bytes, DEL and everything above ASCII, so the environment's text fits in
// a header: a newline becomes `%0A`. A literal `%` passes through unchanged, so text that is
// already encoded is not encoded twice, but the result can't always be decoded unambiguously. The
// loop variable must stay unsigned, since a negative char would index `hex` out of range.
std::string encode_trace_id(std::string_view id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : id) {
        if (c <= 0x1F || c >= 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A trace header already on the request wins. Otherwise both environment variables must be
// present, and a missing one is no error: the request simply goes out without the header.
api::interceptors::HookResult RecursionDetectionInterceptor::modify_before_signing(
    api::interceptors::BeforeTransmitViewMut& ctx, const api::RuntimeComponents&,
    qelvo_vennic_types::ConfigBag&) const {
    auto& request = ctx.request_mut();
    if (request.headers().contains("x-crvnx-trace-id")) return {};
    // Only the presence of this variable counts; its value is not used.
    auto function = env_.get("QELVO_FNRUN_FUNCTION_NAME");
    auto trace = env_.get("_X_CRVNX_TRACE_ID");
    if (!function || !trace) return {};
    request.headers_mut().insert("x-crvnx-trace-id", encode_trace_id(*trace));
    return {};
}

}  // namespace recursion_detection

namespace service_clock_skew {

// The one failure that reaches the caller is a missing time source. A `date` header that is absent
// or unparsable is logged at trace level and leaves any previously stored skew in place, so the
// response is still processed.
api::interceptors::HookResult ServiceClockSkewInterceptor::modify_before_deserialization(
    api::interceptors::BeforeDeserializationViewMut& ctx, const api::RuntimeComponents& rc,
    qelvo_vennic_types::ConfigBag& cfg) const {
    auto time = rc.time_source();
    if (!time)
        return std::unexpected(
            qelvo_vennic_types::box_message("a time source is required (service clock skew)"));
    auto received = qelvo_vennic_types::DateTime::from_system_time(time->now());
    auto date = ctx.response().headers().get("date");
    std::string error;
    if (!date) {
        error = "Response from server does not include a `date` header";
    } else {
        auto parsed = qelvo_vennic_types::DateTime::from_str(
            *date, qelvo_vennic_types::DateTimeFormat::HttpDate);
        if (parsed) {
            // Server time minus local time, in seconds: a header ten seconds past the minute
            // against a local clock at 7.5 gives 2.5. Going through double costs some precision
            // below a microsecond, which is small beside the header's whole-second resolution.
            double skew = (static_cast<double>(parsed->secs()) + parsed->subsec_nanos() / 1e9) -
                          (static_cast<double>(received.secs()) + received.subsec_nanos() / 1e9);
            // A server clock behind the local one counts as no skew. The zero is still stored
            // below, and that matters: the request-info hook needs a stored value, even zero,
            // before it sends a ttl.
            if (!(skew > 0)) skew = 0;
            cfg.interceptor_state().store_put(ServiceClockSkew{
                std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(skew * 1e9)))});
            return {};
        }
        error = parsed.error().display();
    }
    VENNIC_LOG(Level::Trace, "qelvo_runtime::service_clock_skew",
               "failed to calculate clock skew of service from response: " + error +
                   ". Ignoring this error...");
    return {};
}

}  // namespace service_clock_skew

namespace invocation_id {

// Mutable state behind the const `generate()`, reached through a shared pointer. `next()` takes no
// lock itself, so the caller must hold `mu`.
struct DefaultInvocationIdGenerator::State {
    std::mutex mu;
    std::uint64_t s = 0;
    // splitmix64: fast, and good enough for ids that only need to differ.
    std::uint64_t next() {
        // The unsigned addition wraps by design. Because the increment is odd, `s` runs through
        // all 2^64 values before it repeats.
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

DefaultInvocationIdGenerator::DefaultInvocationIdGenerator() : state_(std::make_shared<State>()) {
    // The seeding engine is set up once per thread, so generators built on one thread draw
    // successive seeds from it without locking or asking the random device again.
    thread_local std::mt19937_64 seeds{std::random_device{}()};
    state_->s = seeds();
}

// Turns two 64-bit draws into a random UUID (version 4) of 36 characters. This generator never
// returns an error or an empty optional; those results exist for custom generators.
std::expected<std::optional<InvocationId>, qelvo_vennic_types::BoxError>
DefaultInvocationIdGenerator::generate() const {
    unsigned char b[16];
    {
        // Both draws happen under one lock, so concurrent calls can't interleave within an id. The
        // formatting works on local data and stays outside it.
        std::lock_guard lock(state_->mu);
        std::uint64_t first = state_->next(), second = state_->next();
        for (int i = 0; i < 8; ++i) {
            b[i] = static_cast<unsigned char>(first >> (8 * i));
            b[8 + i] = static_cast<unsigned char>(second >> (8 * i));
        }
    }
    // The high nibble of byte 6 holds the UUID version and the top two bits of byte 8 the variant.
    // For example 0xAB becomes 0x4B here, and 0xFF becomes 0xBF on the next line.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Byte positions, not characters: hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12
        // grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return InvocationId{std::move(out)};
}

// A generator in the config takes precedence over the built-in one. Its error ends the hook, while
// an empty optional means no id is stored here.
api::interceptors::HookResult InvocationIdInterceptor::modify_before_retry_loop(
    api::interceptors::BeforeTransmitViewMut&, const api::RuntimeComponents&,
    qelvo_vennic_types::ConfigBag& cfg) const {
    const auto* custom = cfg.load<SharedInvocationIdGenerator>();
    auto id = custom ? custom->inner->generate() : default_.generate();
    if (!id) return std::unexpected(std::move(id.error()));
    if (*id) cfg.interceptor_state().store_put(std::move(**id));
    return {};
}

api::interceptors::HookResult InvocationIdInterceptor::modify_before_transmit(
    api::interceptors::BeforeTransmitViewMut& ctx, const api::RuntimeComponents&,
    qelvo_vennic_types::ConfigBag& cfg) const {
    // Reads whatever id the config holds, so one that was put there by other means is sent too.
    // Without one no header is added.
    if (const auto* id = cfg.load<InvocationId>())
        ctx.request_mut().headers_mut().append("crvx-sdk-invocation-id", id->value);
    return {};
}

}  // namespace invocation_id

namespace request_info {

// Builds a value such as `ttl=...; attempt=2; max=3`, in that order. `attempt` is always present,
// 0 if no count is stored; `ttl` and `max` appear only when their inputs are known.
api::interceptors::HookResult RequestInfoInterceptor::modify_before_transmit(
    api::interceptors::BeforeTransmitViewMut& ctx, const api::RuntimeComponents& rc,
    qelvo_vennic_types::ConfigBag& cfg) const {
    auto time = rc.time_source();
    if (!time)
        return std::unexpected(qelvo_vennic_types::box_message("A timesource must be provided"));
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto* timeouts = cfg.load<qelvo_vennic_types::TimeoutConfig>();
    const auto* skew = cfg.load<service_clock_skew::ServiceClockSkew>();
    // The deadline needs both a read timeout and a measured skew. Until a skew has been stored,
    // typically from an earlier response, the ttl is left out rather than guessed.
    if (timeouts && timeouts->read_timeout.is_set() && skew) {
        auto now = time->now();
        auto add = *timeouts->read_timeout.some() + skew->inner;
        // Compares against the maximum minus the addend, because computing `now + add` first could
        // overflow the signed tick count. A timeout too large for the clock drops the ttl and the
        // request continues.
        if (now.time_since_epoch().count() <=
            std::chrono::system_clock::time_point::max().time_since_epoch().count() -
                std::chrono::duration_cast<std::chrono::system_clock::duration>(add).count()) {
            auto text =
                qelvo_vennic_types::DateTime::from_system_time(
                    now + std::chrono::duration_cast<std::chrono::system_clock::duration>(add))
                    .fmt(qelvo_vennic_types::DateTimeFormat::Rfc3339Utc);
            if (text) {
                std::string ttl;
                // Drops the separators to get the compact form: `12:30:05Z` turns into `123005Z`.
                for (char c : *text)
                    if (c != '-' && c != ':') ttl += c;
                pairs.emplace_back("ttl", ttl);
            }
        }
    }
    const auto* attempts = cfg.load<api::RequestAttempts>();
    pairs.emplace_back("attempt", std::to_string(attempts ? attempts->attempts : 0));
    if (const auto* rc_config = cfg.load<qelvo_vennic_types::RetryConfig>())
        pairs.emplace_back("max", std::to_string(rc_config->max_attempts));
    std::string value;
    for (auto& [k, v] : pairs) value += (value.empty() ? "" : "; ") + k + "=" + v;
    // The whole text is checked before the request is touched, so a rejected value leaves the
    // headers as they were.
    auto checked = qelvo_vennic_runtime_api::http::header_value(value);
    if (!checked) return std::unexpected(qelvo_vennic_types::box_error(std::move(checked.error())));
    ctx.request_mut().headers_mut().insert("crvx-sdk-request", value);
    return {};
}

}  // namespace request_info

namespace retries {

// Reads the header as whole milliseconds, with one optional leading `+`: `+250` gives 250 ms. A
// sign of `-`, a space, a decimal point or an empty value gives no delay, just as a missing
// response or header does.
std::optional<std::chrono::milliseconds> retry_after(const api::InterceptorContext& ctx) {
    const auto& response = ctx.response();
    if (!response) return std::nullopt;
    auto v = response->headers().get("x-crvx-retry-after");
    if (!v) return std::nullopt;
    std::string_view d = *v;
    if (!d.empty() && d.front() == '+') d.remove_prefix(1);
    if (d.empty()) return std::nullopt;
    // The wide type keeps the arithmetic exact. `n` is at most UINT64_MAX before each step, so `n
    // * 10 + 9` always fits, and the check after every digit stops long inputs early.
    unsigned __int128 n = 0;
    for (char c : d) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > UINT64_MAX) return std::nullopt;
    }
    // Beyond what the duration holds: no delay rather than a wrapped one.
    if (n > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>(n));
}

// Matches the code exactly, case included. Throttling is searched first, so a code in both lists
// counts as throttling. The delay is attached only to a retry; it never causes one by itself when
// the code is missing or unknown.
api::RetryAction classify_error_code(std::optional<std::string_view> code,
                                     std::optional<std::chrono::milliseconds> delay,
                                     const std::vector<std::string>& throttling,
                                     const std::vector<std::string>& transient) {
    if (!code) return api::RetryAction::no_action_indicated();
    auto reason = [&](qelvo_vennic_types::ErrorKind kind) {
        api::RetryReason r{kind, std::nullopt};
        if (delay) r.retry_after = std::chrono::duration_cast<qelvo_vennic_types::Duration>(*delay);
        return api::RetryAction::retry_indicated(r);
    };
    for (const auto& c : throttling)
        if (c == *code) return reason(qelvo_vennic_types::ErrorKind::ThrottlingError);
    for (const auto& c : transient)
        if (c == *code) return reason(qelvo_vennic_types::ErrorKind::TransientError);
    return api::RetryAction::no_action_indicated();
}

const std::vector<std::string>& default_throttling_errors() {
    // Built on first use, in a way that is safe across threads, and kept until the program ends,
    // so callers may hold on to the reference.
    static const std::vector<std::string> codes = {"Throttling",
                                                   "ThrottlingException",
                                                   "ThrottledException",
                                                   "RequestThrottledException",
                                                   "TooManyRequestsException",
                                                   "ProvisionedThroughputExceededException",
                                                   "TransactionInProgressException",
                                                   "RequestLimitExceeded",
                                                   "BandwidthLimitExceeded",
                                                   "LimitExceededException",
                                                   "RequestThrottled",
                                                   "SlowDown",
                                                   "PriorRequestNotComplete",
                                                   "COMPVEXThrottledException"};
    return codes;
}

const std::vector<std::string>& default_transient_errors() {
    static const std::vector<std::string> codes = {"RequestTimeout", "RequestTimeoutException"};
    return codes;
}

}  // namespace retries

}  // namespace qelvo_runtime

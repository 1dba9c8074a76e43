// Minimum-throughput measurement: the bins and their verdicts, the violation rules of the two
// directions, the texts, and the shared upload record.
#include <gtest/gtest.h>

#include <vector>

#include "qelvo_vennic_client_runtime/minimum_throughput.hpp"

namespace {

using namespace qelvo_vennic_runtime::client::http::body::minimum_throughput;
using namespace qelvo_vennic_runtime::client::http::body::minimum_throughput::throughput;
using namespace std::chrono_literals;
using RK = ThroughputReport::Kind;

// All times in these tests are offsets in milliseconds from this instant, so no test waits on a
// real clock.
const SystemTime t0 = SystemTime{} + std::chrono::hours(1000);
SystemTime at(int ms) {
    return t0 + std::chrono::milliseconds(ms);
}

// One step of a scripted stream; bytes has no effect for a pending event.
struct Event {
    char what;  // 'p' pending, 'b' bytes
    int ms;
    std::uint64_t bytes = 0;
};

// The script and the verdict expected at report_ms. want_bytes is compared only when the verdict
// is Measured.
struct ReportCase {
    const char* name;
    std::vector<Event> events;
    int report_ms;
    RK want;
    std::uint64_t want_bytes = 0;
};

// A 1 s window is split into ten bins of 100 ms. Each case replays its events in time order and
// asks for one verdict.
TEST(MinimumThroughput, ReportsFromTheLastTenBins) {
    std::vector<Event> empty_chunks, five_five, four_six;
    // Times 1050 to 1950 put one empty chunk in each of ten bins. Zero bytes still count as a
    // measurement, unlike a bin without events.
    for (int ms = 1050; ms < 2000; ms += 100) empty_chunks.push_back({'b', ms, 0});
    // Times 1550 to 1950 fill five bins, leaving five unpolled in the window; the tie goes to
    // NoPolling.
    for (int ms = 1550; ms < 2000; ms += 100) five_five.push_back({'p', ms});
    // Starting at 1450 gives six pending bins against four unpolled, enough to tip the verdict to
    // Pending.
    for (int ms = 1450; ms < 2000; ms += 100) four_six.push_back({'p', ms});
    // A single bin with data outweighs idle ones, and within a bin data wins over pending in
    // either order. A report at 850 ms comes before a full window has passed, so there is not
    // enough data despite the 200 bytes.
    const ReportCase cases[] = {
        {"first window", {{'b', 0, 100}, {'b', 500, 100}, {'p', 800}}, 850, RK::NotEnoughData},
        {"one byte among idle bins", {{'b', 1950, 1}}, 1990, RK::Measured, 1},
        {"bytes of every bin summed",
         {{'b', 1100, 3}, {'b', 1500, 4}, {'b', 1990, 5}},
         1995,
         RK::Measured,
         12},
        {"older bins leave the window", {{'b', 100, 50}, {'b', 1990, 5}}, 1995, RK::Measured, 5},
        {"only empty chunks", empty_chunks, 1990, RK::Measured, 0},
        {"five not polled and five pending", five_five, 1990, RK::NoPolling},
        {"four not polled and six pending", four_six, 1990, RK::Pending},
        {"nothing at all", {}, 5000, RK::NoPolling},
        {"pending then data in one bin", {{'p', 1910}, {'b', 1920, 2}}, 1990, RK::Measured, 2},
        {"data then pending in one bin", {{'b', 1910, 2}, {'p', 1920}}, 1990, RK::Measured, 2},
    };
    for (const auto& c : cases) {
        // Each case needs its own log, since bins left by an earlier script would change the sums.
        ThroughputLogs logs(1s, t0);
        EXPECT_EQ(logs.resolution(), 100ms);
        for (const auto& e : c.events) {
            if (e.what == 'p')
                logs.push_pending(at(e.ms));
            else
                logs.push_bytes_transferred(at(e.ms), e.bytes);
        }
        auto r = logs.report(at(c.report_ms));
        EXPECT_EQ(r.kind, c.want) << c.name;
        if (c.want == RK::Measured) {
            EXPECT_EQ(r.throughput.bytes_read, c.want_bytes) << c.name;
            EXPECT_EQ(r.throughput.per_time_elapsed, 1s) << c.name;
        }
    }
}

// The gap of almost 5 s spans far more than ten bins. The old 7 bytes must be gone, with every bin
// but the newest reset to unpolled.
TEST(MinimumThroughput, EventsFarApartRotateTheWholeRingAndCompletionIsFinal) {
    ThroughputLogs logs(1s, t0);
    logs.push_bytes_transferred(at(50), 7);
    logs.push_pending(at(5000));
    ASSERT_EQ(logs.length(), ThroughputLogs::kBins);
    for (std::size_t i = 0; i + 1 < ThroughputLogs::kBins; ++i) {
        EXPECT_EQ(logs.bins()[i].label, BinLabel::NoPolling) << i;
        EXPECT_EQ(logs.bins()[i].bytes, 0u) << i;
    }
    EXPECT_EQ(logs.bins().back().label, BinLabel::Pending);

    // Only the first call reports the change to complete. From then on the verdict stays
    // StreamComplete, however much idle time follows.
    EXPECT_TRUE(logs.mark_complete());
    EXPECT_FALSE(logs.mark_complete());
    EXPECT_EQ(logs.report(at(9000)).kind, RK::StreamComplete);
}

// The directions read idleness in opposite ways: a pending download violates the minimum while a
// pending upload does not, and the reverse holds when nobody polls.
TEST(MinimumThroughput, ViolationsDependOnTheDirection) {
    const Throughput minimum{1, 1s};
    struct Case {
        ThroughputReport report;
        bool download, upload;
        std::uint64_t observed;
    };
    // Exactly 1 B/s meets a minimum of 1 B/s, so the comparison is strict. Reports without a
    // measurement give 0 as the observed rate.
    const Case cases[] = {
        {{RK::NotEnoughData, {}}, false, false, 0},  {{RK::NoPolling, {}}, false, true, 0},
        {{RK::Pending, {}}, true, false, 0},         {{RK::Measured, {0, 1s}}, true, true, 0},
        {{RK::Measured, {1, 1s}}, false, false, 1},  {{RK::Measured, {9, 1s}}, false, false, 9},
        {{RK::StreamComplete, {}}, false, false, 0},
    };
    for (const auto& c : cases) {
        auto [down, down_seen] = minimum_throughput_violated_download(c.report, minimum);
        auto [up, up_seen] = minimum_throughput_violated_upload(c.report, minimum);
        EXPECT_EQ(down, c.download) << static_cast<int>(c.report.kind);
        EXPECT_EQ(up, c.upload) << static_cast<int>(c.report.kind);
        EXPECT_EQ(down_seen.bytes_read, c.observed);
        EXPECT_EQ(up_seen.bytes_read, c.observed);
    }
}

// Rates are rounded to three decimals without trailing zeros: 2 bytes over 3 s is 0.667, and 1
// over 2 s is 0.5. A zero duration prints 0 instead of dividing by zero.
TEST(MinimumThroughput, Texts) {
    EXPECT_EQ((Throughput{1, 1s}.display()), "1 B/s");
    EXPECT_EQ((Throughput{0, 1s}.display()), "0 B/s");
    EXPECT_EQ((Throughput{5, 0s}.display()), "0 B/s");
    EXPECT_EQ((Throughput{1, 3s}.display()), "0.333 B/s");
    EXPECT_EQ((Throughput{1, 2s}.display()), "0.5 B/s");
    EXPECT_EQ((Throughput{2, 3s}.display()), "0.667 B/s");
    EXPECT_EQ(Error(Throughput{1, 1s}, Throughput{0, 1s}).display(),
              "minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed");
}

TEST(MinimumThroughput, UploadTimeSpentWaitingOnTheCallersBodyIsPending) {
    // The HTTP client waits on the caller's body for 2.5 s: the caller's stall, not a violation.
    UploadThroughput waiting(1s, t0);
    waiting.push_bytes_transferred(at(0), 10);
    // The read stays open until end_read, so the time up to the report at 2500 ms counts as
    // pending although no event is pushed in between.
    waiting.begin_read(at(10));
    auto r = waiting.report(at(2500));
    EXPECT_EQ(r.kind, RK::Pending);
    EXPECT_FALSE(minimum_throughput_violated_upload(r, {1, 1s}).first);
    waiting.end_read(at(2600));
    // One byte after the read has ended is enough to bring the verdict back to Measured.
    waiting.push_bytes_transferred(at(2600), 1);
    EXPECT_EQ(waiting.report(at(2650)).kind, RK::Measured);

    // Nobody reads the body for 2.5 s: the HTTP client stopped, a violation.
    UploadThroughput idle(1s, t0);
    // No begin_read follows here, which is the one difference from the waiting case and turns the
    // same silence into NoPolling.
    idle.push_bytes_transferred(at(0), 10);
    auto copy = idle;  // copies share the record
    r = copy.report(at(2500));
    EXPECT_EQ(r.kind, RK::NoPolling);
    EXPECT_TRUE(minimum_throughput_violated_upload(r, {1, 1s}).first);
    // Completion is marked through one handle and read through the other, so the shared record
    // covers the final state as well as the bins.
    EXPECT_TRUE(idle.mark_complete());
    EXPECT_EQ(copy.report(at(9000)).kind, RK::StreamComplete);
}

}  // namespace

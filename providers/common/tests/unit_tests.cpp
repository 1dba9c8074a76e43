// Errors, the retry policy, the replay window, the HSM address record, the size checks and the
// keep-alive worker (with a scripted sender and short timers).
#include <kestrion_provider_common/connection_mgmt/hsm_info.hpp>
#include <kestrion_provider_common/dispatcher/dispatcher_error.hpp>
#include <kestrion_provider_common/e2e_encryption/e2e_encryption.hpp>
#include <kestrion_provider_common/keep_alive.hpp>
#include <kestrion_provider_common/retry/retry.hpp>
#include <kestrion_provider_common/validation/valid_u64.hpp>
#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/logging.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <unordered_set>

namespace {
using namespace kestrion_provider_common;
using dispatcher::dispatcher_error::DispatcherError;
using dispatcher::dispatcher_error::DispatcherStrategyError;
using e2e_encryption::ReplayWindow;
using e2e_encryption::SetSequenceNumberError;
using kestrion_core::io_error::IoError;
using kestrion_core::io_error::IoErrorKind;
using server_connection::error::RequestError;
using DKind = DispatcherError::Kind;

// One row per error pins its text and its two flags. The rows show that the flags are independent:
// a payload read timeout has a cause and is not retryable, while a receive channel error is
// retryable and has no cause.
TEST(DispatcherErrors, TextsAndClassification) {
    struct Case {
        DispatcherError error;
        std::string text;
        bool cause;
        bool retryable;
    };
    // Inserted text keeps its own full stop and the format adds another, so "packet." becomes
    // "packet.. Error:" in the first row. The two strategy_disconnected rows share an outer kind
    // but differ in the cause flag, which shows that the wrapped strategy error decides it.
    const Case cases[] = {
        {DispatcherError::request_processing_failed(
             "Failed to append unique_id to packet.",
             DispatcherStrategyError(DispatcherStrategyError::Kind::RequestInProgress, "68")),
         "Failed to successfully handle the request: Failed to append unique_id to packet.. Error: "
         "Request with this message type is active on the HSM. Message type: \"68\".",
         false, true},
        {DispatcherError(DKind::RegisterRequest), "Request Registration Error.", true, true},
        {DispatcherError::disconnected("Reader was dropped."),
         "Dispatcher is disconnected. Error: \"Reader was dropped.\"", false, false},
        {DispatcherError(DKind::PayloadReadTimeout),
         "Timeout trying to read payload of the request", true, false},
        {DispatcherError(DKind::ResponseReceiveTimeout),
         "Timeout trying to receive response from server", true, true},
        {DispatcherError::channel_receive_error(), "Receive Channel Error. Error: RecvError", false,
         true},
        {DispatcherError::strategy_disconnected(
             DispatcherStrategyError(DispatcherStrategyError::Kind::StructToSliceFailed)),
         "Dispatcher strategy disconnected. Error: C structure could not be converted into byte "
         "slice.",
         true, false},
        {DispatcherError::strategy_disconnected(
             DispatcherStrategyError(DispatcherStrategyError::Kind::Disconnected)),
         "Dispatcher strategy disconnected. Error: Dispatcher Strategy is disconnected.", false,
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.error_cause(), c.cause) << c.text;
        EXPECT_EQ(c.error.retryable(), c.retryable) << c.text;
        // In each row a reconnect is required exactly when the error is not retryable. A new row
        // that breaks this pairing fails here even if its text and flags are right.
        EXPECT_EQ(dispatcher::dispatcher_error::does_dispatcher_error_require_reconnect(c.error),
                  !c.retryable);
    }
}

TEST(DispatcherErrors, IoErrorMapping) {
    using dispatcher::dispatcher_error::map_io_error_to_dispatcher_error;
    // An unexpected end of file becomes a fixed text: neither "early eof" nor the context "ctx"
    // survives the mapping.
    auto eof =
        map_io_error_to_dispatcher_error(IoError(IoErrorKind::UnexpectedEof, "early eof"), "ctx");
    EXPECT_EQ(eof, DispatcherError::disconnected("HSM actively closed the connection."));
    // A reset keeps both parts, first the caller's context and then the I/O error's text, and it
    // counts as a disconnect, so it is not retryable.
    auto reset = map_io_error_to_dispatcher_error(IoError(IoErrorKind::ConnectionReset, "reset"),
                                                  "Failed to read packet.");
    EXPECT_EQ(reset,
              DispatcherError::disconnected("Failed to read packet.. Internal Error: reset"));
    EXPECT_FALSE(reset.retryable());
    EXPECT_EQ(map_io_error_to_dispatcher_error(IoError(IoErrorKind::WouldBlock, "x"), "c").kind(),
              DKind::IoOperationWouldBlock);
    EXPECT_EQ(map_io_error_to_dispatcher_error(IoError(IoErrorKind::Other, "x"), "c").kind(),
              DKind::IoOperationOtherError);
}

// The request error's kind follows from the dispatcher error: the response timeout, the receive
// failure and the disconnects each get their own. Some texts are carried over unchanged and others
// are reworded, so both are checked.
TEST(DispatcherErrors, ConversionIntoRequestError) {
    using dispatcher::dispatcher_error::to_request_error;
    auto timeout = to_request_error(DispatcherError(DKind::ResponseReceiveTimeout));
    EXPECT_EQ(timeout.kind(), RequestError::Kind::RequestTimeout);
    EXPECT_EQ(timeout.inner()->message(), "Timeout trying to receive response from server");
    // The timeout is reachable through inner() but reports no source, although its error_cause()
    // is true in the table above. The channel error below is the reverse, so neither value can be
    // derived from the other.
    EXPECT_EQ(timeout.source(), nullptr);
    auto receive = to_request_error(DispatcherError::channel_receive_error());
    EXPECT_EQ(receive.kind(), RequestError::Kind::ReceiveFailure);
    EXPECT_NE(receive.source(), nullptr);
    // The reason "x" is kept but wrapped in a TLS text, unlike the "Dispatcher is disconnected"
    // wording that the dispatcher error itself prints.
    EXPECT_EQ(to_request_error(DispatcherError::disconnected("x")).message(),
              "Server is disconnected. Error: Tls disconnected. Reason: x");
    EXPECT_EQ(to_request_error(DispatcherError(DKind::ReaderClosed)).message(),
              "Server is disconnected. Error: Dispatcher reader task is closed.");
    // A reply that stalls inside its frame ends the link: the request is lost with it.
    auto stalled = to_request_error(DispatcherError(DKind::PayloadReadTimeout));
    EXPECT_EQ(stalled.kind(), RequestError::Kind::Disconnected);
    EXPECT_EQ(stalled.message(),
              "Server is disconnected. Error: Timeout trying to read payload of the request");
    EXPECT_EQ(
        to_request_error(DispatcherError(DKind::RegisterRequest)).message(),
        "Failed to send request to the Server. Error: Dispatcher unable to register new request.");
}

// The delay is a random factor times 2 to the power of the attempt number, in seconds, cut off at
// the maximum given first. The second argument is the number of attempts that get a delay.
TEST(StandardRetry, DelaysFollowTheInjectedRandomSource) {
    using retry::standard::StandardRetry;
    std::deque<double> draws{0.5, 0.75, 0.99};
    // The lambda takes the next draw by reference from the deque, so the deque must outlive the
    // policies, and it must never be called more often than there are draws.
    auto source = [&draws] {
        double j = draws.front();
        draws.pop_front();
        return j;
    };
    StandardRetry policy(std::chrono::seconds(20), 2, source);
    EXPECT_EQ(policy.calculate_duration(1), std::chrono::nanoseconds(1'000'000'000));  // 0.5 × 2
    EXPECT_EQ(policy.calculate_duration(2), std::chrono::nanoseconds(3'000'000'000));  // 0.75 × 4
    // Attempt 3 is past the limit of 2. The refusal comes before the random source is asked, which
    // is why 0.99 is still in the deque on the next line.
    EXPECT_EQ(policy.calculate_duration(3), std::nullopt);
    EXPECT_EQ(draws.size(), 1u);  // an exhausted policy draws nothing

    // A limit of zero refuses even the first attempt, so this policy never produces a delay.
    StandardRetry none(std::chrono::seconds(20), 0, source);
    EXPECT_EQ(none.calculate_duration(1), std::nullopt);

    StandardRetry capped(std::chrono::seconds(20), 10, [] { return 0.9; });
    // Attempt 6 is within the limit of 10, and 0.9 × 64 gives 57.6 seconds, so the result shows
    // the cap and not the attempt limit.
    EXPECT_EQ(capped.calculate_duration(6), std::chrono::seconds(20));  // 0.9 × 64 > 20
    // The clone must carry the maximum, the limit and the random source along; losing one of them
    // would change the answer for attempt 6.
    auto copy = capped.boxed_clone();
    EXPECT_EQ(copy->calculate_duration(6), std::chrono::seconds(20));
}

// The interval is half open: 0.0 may occur and 1.0 may not. ASSERT ends the loop at the first bad
// draw instead of reporting up to a thousand.
TEST(StandardRetry, ThreadRandomIsInUnitInterval) {
    for (int i = 0; i < 1000; ++i) {
        double j = retry::standard::thread_unit_random();
        ASSERT_GE(j, 0.0);
        ASSERT_LT(j, 1.0);
    }
}

TEST(ReplayWindow, EdgeCases) {
    using K = SetSequenceNumberError::Kind;
    ReplayWindow w;
    // A fresh window starts at base 1, so 0 lies behind it. The refusal reports the number
    // together with the base and leaves the window as it was, since 1 is admitted next.
    EXPECT_EQ(w.admit(0).error(), SetSequenceNumberError(K::BehindWindow, 0, 1));
    EXPECT_TRUE(w.admit(1));
    EXPECT_EQ(w.admit(1).error(), SetSequenceNumberError(K::AlreadyProcessed, 1));
    // The window spans 128 numbers. With base 1 the last one inside is 1 + 127 = 128, so admitting
    // it moves nothing.
    EXPECT_TRUE(w.admit(128));
    EXPECT_EQ(w.base(), 1u);
    EXPECT_TRUE(w.admit(129));  // slides by one, clearing only the slot of 1
    EXPECT_EQ(w.base(), 2u);
    // 128 was admitted before the slide and is still inside the window from 2 to 129, so the slide
    // must keep its mark.
    EXPECT_EQ(w.admit(128).error().kind(), K::AlreadyProcessed);

    ReplayWindow far;
    // The largest jump a fresh window accepts. 1024 becomes the top of the window, so the base
    // moves to 1024 - 127 = 897.
    EXPECT_TRUE(far.admit(1024));
    EXPECT_EQ(far.base(), 897u);
    ReplayWindow too_far;
    // One number further is refused, although nothing was admitted before it. This bounds how far
    // a single number can push the window.
    EXPECT_EQ(too_far.admit(1025).error(), SetSequenceNumberError(K::TooFarAhead, 1025, 1025));

    ReplayWindow slid;
    // The base becomes 300 - 127 = 173, so 172 is the first number behind the window. 200 was
    // jumped over and never seen, so it is admitted once and then refused as a repeat.
    EXPECT_TRUE(slid.admit(300));
    EXPECT_EQ(slid.base(), 173u);
    EXPECT_EQ(slid.admit(172).error().kind(), K::BehindWindow);
    EXPECT_TRUE(slid.admit(200));
    EXPECT_FALSE(slid.admit(200));

    // Any order inside the window, each number once.
    ReplayWindow shuffled;
    for (std::uint64_t n : {5, 3, 9, 1, 2, 8, 4, 7, 6}) EXPECT_TRUE(shuffled.admit(n)) << n;
}

// The two window refusals turn into different errors: a number behind the window is a retryable
// decrypt failure, while a repeated number ends the connection and is not retryable.
TEST(E2eErrors, SequenceErrorConversionAndRecordType) {
    using e2e_encryption::E2eEncryptionError;
    auto behind = e2e_encryption::from_set_sequence_number_error(
        SetSequenceNumberError(SetSequenceNumberError::Kind::BehindWindow, 0, 1));
    EXPECT_EQ(behind.kind(), E2eEncryptionError::Kind::DecryptFailed);
    EXPECT_TRUE(behind.retryable());
    auto again = e2e_encryption::from_set_sequence_number_error(
        SetSequenceNumberError(SetSequenceNumberError::Kind::AlreadyProcessed, 7));
    EXPECT_EQ(
        again.message(),
        "E2E connection to the HSM is disconnected. Error: Unordered sequence number handling "
        "failed. Error: Sequence number 7 has already been processed.");
    EXPECT_FALSE(again.retryable());
    auto alert = e2e_encryption::tls_packet_should_contain_application_data(21);
    // ASSERT is needed here because error() may be read only when the result holds no value. The
    // message names the type that was found, 21, and type 23 is the one that passes.
    ASSERT_FALSE(alert);
    EXPECT_TRUE(alert.error().message().ends_with(", Instead found record of type: 21."));
    EXPECT_TRUE(e2e_encryption::tls_packet_should_contain_application_data(23));
}

// Identity is the IP and port alone. The ids are shared, changeable cells outside equality and
// hash, so updating them cannot misplace an entry in a hashed container.
TEST(HsmInfo, EqualityAndSharedCells) {
    using connection_mgmt::hsm_info::HsmInfo;
    // The third argument is the zone id and the fourth the node id, as the later checks show: the
    // zone is still empty after the node id alone was updated.
    HsmInfo a("10.0.0.1", 2223, std::nullopt, 1, true);
    HsmInfo b("10.0.0.1", 2223, 4, 2, false);
    EXPECT_EQ(a, b);
    // Equal values must hash equally for unordered containers to work, so a field added to the
    // hash must be added to equality too.
    EXPECT_EQ(std::hash<HsmInfo>{}(a), std::hash<HsmInfo>{}(b));
    EXPECT_FALSE(a == HsmInfo("10.0.0.1", 2224, std::nullopt, std::nullopt, true));
    // Copying shares the id cells instead of duplicating them. An update through either object
    // shows in the other, which is checked in both directions: node id from the original, zone id
    // from the copy.
    HsmInfo copy = a;
    a.update_node_id(7);
    EXPECT_EQ(copy.node_id(), 7u);
    EXPECT_EQ(copy.zone_id(), std::nullopt);
    copy.update_zone_id(3);
    EXPECT_EQ(a.zone_id(), 3u);
    EXPECT_EQ(a.node_id(), 7u);
    EXPECT_EQ(a.debug(), "HSM { IP: \"10.0.0.1\", Port: 2223 }");
}

// A size equal to the limit passes and one more fails. The two helpers report different variants,
// so a caller cannot swap one for the other without changing the error.
TEST(SizeChecks, LimitIsInclusive) {
    using namespace validation::valid_u64;
    using kestrion_core::common_errors::CommonDataErrorVariant;
    EXPECT_TRUE(ensure_data_size_u64_doesnt_exceed_limit(100, 100));
    EXPECT_EQ(ensure_data_size_u64_doesnt_exceed_limit(101, 100).error().variant(),
              CommonDataErrorVariant::DataLenRange);
    EXPECT_TRUE(ensure_signature_size_doesnt_exceed_limit(64, 64));
    EXPECT_EQ(ensure_signature_size_doesnt_exceed_limit(65, 64).error().variant(),
              CommonDataErrorVariant::KeyExhausted);
}

// A sender whose attempts succeed or fail by script, then as `then` says. Attempts answer in the
// order they started, so that overlapping attempts (ticks that fire late come in a burst) update
// the failure count in script order. While `hold` is set, no attempt answers.
class ScriptedSender final : public keep_alive::KeepAliveSender {
  public:
    // A test can pass in its own disconnect counter and still read it after the sender has been
    // destroyed. Without one, the sender creates its own.
    explicit ScriptedSender(
        std::vector<bool> script, bool then,
        std::shared_ptr<std::atomic<int>> marked = std::make_shared<std::atomic<int>>(0))
        : marked_(std::move(marked)), script_(std::move(script)), then_(then) {}
    boost::asio::awaitable<std::expected<void, keep_alive::KeepAliveError>> send_keepalive()
        override {
        std::size_t turn;
        bool ok;
        {
            // Turn and outcome are taken in one locked step, so two attempts can't share a turn or
            // a script entry. The lock ends before the first co_await, because a mutex must not be
            // held while the coroutine is suspended and perhaps resumed on another thread.
            std::lock_guard lock(mutex_);
            turn = started_;
            // With the script {false, false, true, false}, turns 0 to 3 read the script and turn 4
            // onwards uses then_.
            ok = started_ < script_.size() ? script_[started_] : then_;
            ++started_;
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // Turn 2 waits until two attempts have finished, even if it could answer sooner. The wait
        // is a timer and not a sleep, so the thread stays free for the attempts ahead of it.
        while (hold.load() || finished_.load() != turn) {
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // This releases the next turn. It happens before the result reaches the worker, so
        // finished() can run ahead of failure_count(), and tests that need both poll for both.
        finished_.fetch_add(1);
        if (ok) co_return std::expected<void, keep_alive::KeepAliveError>{};
        co_return std::unexpected(keep_alive::KeepAliveError(
            std::make_shared<DispatcherError>(DispatcherError(DKind::ResponseReceiveTimeout))));
    }
    std::string get_sender_id() const override { return "127.0.0.1"; }
    void mark_disconnected() override { marked_->fetch_add(1); }

    std::size_t started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::size_t finished() const { return finished_.load(); }
    int marked() const { return marked_->load(); }
    std::atomic<bool> hold{false};

  private:
    std::shared_ptr<std::atomic<int>> marked_;
    std::mutex mutex_;
    std::vector<bool> script_;
    bool then_;
    // Guarded by mutex_, together with the reading of the script; finished_ is atomic instead
    // because waiting attempts poll it without the lock.
    std::size_t started_ = 0;
    std::atomic<std::size_t> finished_{0};
};

class KeepAliveTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A running logger drains the failure lines; without it a full queue would stall every
        // attempt that logs.
        ASSERT_TRUE(kestrion_sdk_common::logging::initialize_logging({}));
        ASSERT_TRUE(kestrion_sdk_common::event_loop::initialize_runtime());
    }
    // The order is the reverse of the setup: the runtime stops first, so work still running on it
    // can log until the end.
    static void TearDownTestSuite() {
        kestrion_sdk_common::event_loop::finalize_runtime();
        kestrion_sdk_common::logging::finalize_logging();
    }
};

using Signal = std::shared_ptr<kestrion_sdk_common::Notify>;
using namespace std::chrono_literals;

// Suspends the calling coroutine without blocking its thread, so the worker and its attempts can
// go on meanwhile.
boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Whether the signal is (or gets) raised within `d`. A raise that nobody awaited is kept as a
// permit, so a late look still sees it.
boost::asio::awaitable<bool> signalled(Signal signal, std::chrono::milliseconds d) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    // Whichever finishes first wins and the other is cancelled. Index 0 is the notification, and
    // index 1 means the time ran out.
    auto r = co_await (signal->notified() || timer.async_wait(boost::asio::use_awaitable));
    co_return r.index() == 0;
}

// Polls `done` until it holds; gives up after a bound far beyond any normal run, so that a loaded
// machine slows the test down instead of failing it.
template <typename Done>
boost::asio::awaitable<bool> eventually(Done done) {
    // 2000 rounds of 5 ms give at least 10 seconds. The condition is looked at once more after the
    // last pause.
    for (int i = 0; i < 2000; ++i) {
        if (done()) co_return true;
        co_await pause(5ms);
    }
    co_return done();
}

template <typename Body>
void run(Body body) {
    // The bodies are coroutine lambdas whose captures live in the closure, not in the coroutine
    // frame. Keeping body alive here until block_on returns keeps those captures valid. Bodies use
    // EXPECT because the plain return inside ASSERT isn't allowed in a coroutine.
    ASSERT_TRUE(kestrion_sdk_common::event_loop::block_on(body()));
}

TEST_F(KeepAliveTest, FirstKeepAliveGoesOutAtOnce) {
    run([]() -> boost::asio::awaitable<void> {
        // An empty script with then set to false makes the attempt fail, so the failure count
        // shows that its result has arrived. One failure is below the limit of 3, hence healthy
        // and no signal.
        auto sender = std::make_shared<ScriptedSender>(std::vector<bool>{}, false);
        auto signal = std::make_shared<kestrion_sdk_common::Notify>();
        // A period no test outlives: only the immediate first tick can send.
        keep_alive::KeepAliveWorker worker(1h, sender, signal, 3);
        EXPECT_TRUE(co_await eventually([&] { return worker.failure_count() == 1; }));
        EXPECT_EQ(sender->started(), 1u);
        EXPECT_TRUE(worker.is_healthy());
        EXPECT_FALSE(co_await signalled(signal, 20ms));
    });
}

TEST_F(KeepAliveTest, GivesUpAtTheLimitOfFailuresSinceTheLastSuccess) {
    struct Case {
        const char* name;
        std::vector<bool> script;
        bool then;
        bool gives_up;
        std::size_t fewest_attempts;  // before giving up
    };
    // In the second case the count runs 1, 2, 0, 1 and then stays at 0, so it never reaches 3. In
    // the third it runs 1, 2, 0, 1, 2, 3, which takes six attempts; a count that ignored the
    // success would give up after four.
    const Case cases[] = {
        {"every attempt fails", {}, false, true, 3},
        {"a success between failures resets the count",
         {false, false, true, false},
         true,
         false,
         0},
        {"the limit counts again from the last success",
         {false, false, true, false},
         false,
         true,
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run([&c]() -> boost::asio::awaitable<void> {
            auto sender = std::make_shared<ScriptedSender>(c.script, c.then);
            auto signal = std::make_shared<kestrion_sdk_common::Notify>();
            keep_alive::KeepAliveWorker worker(20ms, sender, signal, 3);
            if (!c.gives_up) {
                // Ten finished attempts are well past the four scripted ones, so the failures and
                // the reset have all been played through.
                EXPECT_TRUE(co_await eventually(
                    [&] { return sender->finished() >= 10 && worker.failure_count() == 0; }));
                EXPECT_TRUE(worker.is_healthy());
                EXPECT_EQ(sender->marked(), 0);
                EXPECT_FALSE(co_await signalled(signal, 20ms));
                co_return;
            }
            EXPECT_TRUE(co_await signalled(signal, 10'000ms));
            EXPECT_FALSE(worker.is_healthy());
            // At least 3 and not exactly 3, because attempts that overlap the deciding one may
            // still add their failures.
            EXPECT_GE(worker.failure_count(), 3u);
            EXPECT_GE(sender->started(), c.fewest_attempts);
            // The waiting requests are failed right after the signal.
            EXPECT_TRUE(co_await eventually([&] { return sender->marked() == 1; }));
            // The worker has ended: no second signal, and the attempts stop (a ticking worker
            // would start about ten more in the second window).
            EXPECT_FALSE(co_await signalled(signal, 100ms));
            const std::size_t settled = sender->started();
            co_await pause(200ms);
            // One more start is tolerated for an attempt that was already on its way when the
            // count was taken.
            EXPECT_LE(sender->started(), settled + 1);
            EXPECT_EQ(sender->marked(), 1);
        });
    }
}

TEST_F(KeepAliveTest, ConnectionGoneEndsTheWorkerWithoutSignal) {
    for (const bool gone_at_start : {true, false}) {
        SCOPED_TRACE(gone_at_start ? "gone when the worker starts" : "gone at a later tick");
        run([gone_at_start]() -> boost::asio::awaitable<void> {
            // The counter is held outside the sender because the test destroys the sender and
            // reads the counter afterwards.
            auto marked = std::make_shared<std::atomic<int>>(0);
            auto sender = std::make_shared<ScriptedSender>(std::vector<bool>{}, true, marked);
            std::weak_ptr<ScriptedSender> weak = sender;
            auto signal = std::make_shared<kestrion_sdk_common::Notify>();
            if (gone_at_start) sender.reset();
            // The worker gets a weak pointer, so the test's own shared pointer decides how long
            // the connection lives.
            keep_alive::KeepAliveWorker worker(20ms, weak, signal, 3);
            if (!gone_at_start) {
                EXPECT_TRUE(co_await eventually([&] { return sender->finished() >= 2; }));
                EXPECT_TRUE(worker.is_healthy());
                sender.reset();
            }
            // The worker ends after a single counted failure although the limit is 3, so a missing
            // sender ends it directly and not through the failure limit.
            EXPECT_TRUE(co_await eventually([&] { return !worker.is_healthy(); }));
            // Successes left the count at 0; the missing connection adds one.
            EXPECT_EQ(worker.failure_count(), 1u);
            EXPECT_FALSE(co_await signalled(signal, 50ms));
            EXPECT_EQ(marked->load(), 0);
        });
    }
}

TEST_F(KeepAliveTest, DroppingTheWorkerStopsTheTicksButLetsStartedAttemptsEnd) {
    run([]() -> boost::asio::awaitable<void> {
        auto sender = std::make_shared<ScriptedSender>(std::vector<bool>{}, true);
        auto signal = std::make_shared<kestrion_sdk_common::Notify>();
        // Must be set before the worker exists, since the first tick fires at once and its attempt
        // would otherwise answer.
        sender->hold.store(true);
        {
            keep_alive::KeepAliveWorker worker(20ms, sender, signal, 3);
            // Two attempts start while none may answer, which shows that a tick doesn't wait for
            // the previous attempt. The worker is destroyed at the end of this block.
            EXPECT_TRUE(co_await eventually([&] { return sender->started() >= 2; }));
        }
        // Attempts the worker spawned before the drop may still start in the first window; a
        // worker still ticking would start about ten more in the second.
        co_await pause(100ms);
        const std::size_t started = sender->started();
        co_await pause(200ms);
        EXPECT_LE(sender->started(), started + 1);
        // The attempts held back so far end once they may, dropped worker or not.
        EXPECT_EQ(sender->finished(), 0u);
        sender->hold.store(false);
        // Every attempt counted before the release must finish, so dropping the worker may not
        // cancel them. The drop is also not treated as a lost connection: no disconnect mark and
        // no signal follow.
        EXPECT_TRUE(co_await eventually([&] { return sender->finished() >= started; }));
        EXPECT_EQ(sender->marked(), 0);
        EXPECT_FALSE(co_await signalled(signal, 20ms));
    });
}

}  // namespace

// The server link and the inner channel against a private simulated cluster (one HSM), with the
// simulator's faults: shuffled, delayed and duplicated replies, dropped links, silent links.
#include <kestrion_provider_common/e2e_encryption/e2e_encryption.hpp>
#include <kestrion_provider_common/keep_alive.hpp>
#include <kestrion_provider_common/server_connection/server_connection.hpp>
#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/task_logging.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>
#include <orvo_marshaling/admin/app_initialize.hpp>
#include <orvo_marshaling/admin/hsm_info.hpp>
#include <orvo_marshaling/common/dispatcher_hooks.hpp>
#include <orvo_marshaling/e2e_channel/e2e_channel.hpp>
#include <orvo_marshaling/keep_alive/keep_alive.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {
namespace asio = boost::asio;
using namespace kestrion_provider_common;
using namespace std::chrono_literals;
using dispatcher::dispatcher_error::DispatcherError;
using kestrion_sdk_common::event_loop::block_on;
using orvo_marshaling::common::HsmRequest;
using orvo_marshaling::common::HsmResponse;
using server_connection::CheckedAuthenticationData;
using server_connection::ServerConnection;
using DKind = DispatcherError::Kind;

// Reads the whole file into memory. A path that cannot be opened gives an empty string, not an
// error, so a missing certificate file shows up only where its text is used.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the command through the shell and blocks the calling thread until it closes its output.
// Only standard output is captured. The exit status is dropped, so callers judge success by what
// the command leaves behind, such as the ports file.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    return out;
}

// One private cluster per test binary, since these tests inject faults.
class SimCluster : public ::testing::Environment {
  public:
    // These three are filled in by SetUp. Helpers such as auth() and open_link() read them, so
    // they must not be called before the environment is up.
    static inline std::string dir;
    static inline std::string script;
    static inline std::uint16_t port = 0;

    // Runs once, before the first test. The cluster starts first, then logging, then the runtime;
    // TearDown undoes them in reverse.
    void SetUp() override {
        const char* source = std::getenv("KESTRION_SOURCE_DIR");
        const char* where = std::getenv("KESTRION_LINK_SIM_DIR");
        // Checked before use because building a std::string from a null pointer is undefined. A
        // failed ASSERT leaves SetUp at once, so no script is run.
        ASSERT_TRUE(source && where) << "KESTRION_SOURCE_DIR and KESTRION_LINK_SIM_DIR must be set";
        script = std::string(source) + "/scripts/sim-cluster.sh";
        dir = where;
        // Clears away a cluster that an earlier, interrupted run may have left in the same
        // directory. Usually there is none, hence the silenced error output.
        run(script + " stop " + dir + " 2>/dev/null");
        run(script + " start 1 " + dir);
        // One HSM is started, so the first number in the file is the port. If the file is absent
        // or holds no number, port is 0 and the check below stops the run.
        std::ifstream ports(dir + "/ports");
        ports >> port;
        ASSERT_NE(port, 0) << "cluster did not start";
        // A running logger drains the error lines of the injected faults instead of letting a
        // full queue stall the tasks that log.
        ASSERT_TRUE(kestrion_sdk_common::logging::initialize_logging({}));
        ASSERT_TRUE(kestrion_sdk_common::event_loop::initialize_runtime());
    }
    // The runtime ends while the logger is still draining, so tasks winding down can still log.
    // The cluster goes last, when nothing in this process uses it.
    void TearDown() override {
        kestrion_sdk_common::event_loop::finalize_runtime();
        kestrion_sdk_common::logging::finalize_logging();
        run(script + " stop " + dir);
    }
    // The JSON is put between single quotes for the shell, so it must not contain one itself. The
    // call returns when the script has finished, which means a fault is set before the next
    // statement sends anything.
    static std::string ctl(const std::string& json) {
        return run(script + " ctl " + dir + " '" + json + "'");
    }
};

// Registered during static initialisation, so it is in place before the test run starts. The
// framework takes ownership of the object and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new SimCluster);

// Builds fresh credentials from the cluster's directory on each call. The HSM CA is passed as a
// path, while the CA, the client certificate and the key are passed as file contents.
std::shared_ptr<const CheckedAuthenticationData> auth() {
    using connection_mgmt::authentication_data::ServerAuthenticationData;
    return std::make_shared<const CheckedAuthenticationData>(CheckedAuthenticationData::new_(
        {slurp(SimCluster::dir + "/ca.pem")}, SimCluster::dir + "/hsm_ca.pem", false,
        ServerAuthenticationData{
            slurp(SimCluster::dir + "/client.pem"),
            kestrion_secret_alloc::SecretString(slurp(SimCluster::dir + "/client.key"))},
        std::nullopt));
}

// The header handed over is all zero except for the type. A request that needs e2e_msg or in_len
// must set them afterwards through header_mut(). value() throws if the request is refused.
HsmRequest plain_request(std::uint8_t msg_type, std::vector<std::uint8_t> payload = {}) {
    orvo_api_sys::zoz_msg_fixed header{};
    header.msg_type = msg_type;
    return HsmRequest::new_(header, {}, std::move(payload)).value();
}

// The tests' ordinary request. The simulator answers its payload {2, 9} with {3, 2}, while
// EchoPeer returns {2, 9}, so a payload check also tells which peer replied. Its replies are
// matched by identifier, so many can be in flight on one link.
HsmRequest version_request() {
    return plain_request(10, {2, 9});
}

// What a test holds of one link: the connection, the queue of replies that no caller was waiting
// for, and the signal raised when the link ends. out_of_band is empty until open_link() fills it,
// and next_out_of_band() uses it without checking.
struct Link {
    std::shared_ptr<ServerConnection> connection;
    std::optional<kestrion_sdk_common::UnboundedReceiver<HsmResponse>> out_of_band;
    std::shared_ptr<kestrion_sdk_common::Notify> reconnect =
        std::make_shared<kestrion_sdk_common::Notify>();
};

// The default port is evaluated at each call, not at start-up, so it is the value SetUp read. A
// failed connection throws, which spares callers a check; a test that wants to look at the error
// calls ServerConnection::new_ itself.
asio::awaitable<Link> open_link(std::uint16_t port = SimCluster::port) {
    Link link;
    auto [tx, rx] = kestrion_sdk_common::UnboundedChannel<HsmResponse>::create();
    link.out_of_band.emplace(std::move(rx));
    // The sending end and the signal go to the connection while their counterparts stay in the
    // Link. That is how a test sees stray replies and the link's end without asking the
    // connection.
    auto created = co_await ServerConnection::new_(
        56, auth(), std::make_shared<const kestrion_config::network_data::NetworkData>(),
        connection_mgmt::hsm_info::HsmInfo("127.0.0.1", port, std::nullopt, std::nullopt, true),
        std::move(tx), link.reconnect);
    if (!created) throw std::runtime_error(created.error().message());
    link.connection = std::move(*created);
    co_return link;
}

// Suspends only this coroutine; the thread stays free for other tasks, such as the ones whose
// replies the test is waiting for.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits briefly for something on a channel or a signal.
asio::awaitable<std::optional<HsmResponse>> next_out_of_band(Link& link,
                                                             std::chrono::milliseconds d) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // The first side to finish wins and the other is cancelled, so a timed-out wait leaves no
    // receiver behind to swallow a later reply. Index 0 is the channel, index 1 the timer.
    auto r = co_await (link.out_of_band->receive() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::get<0>(r);
    co_return std::nullopt;
}

// True if the signal came within `d`. The pointer is taken by value so that the coroutine's own
// frame keeps the signal alive while it is suspended.
asio::awaitable<bool> signalled(std::shared_ptr<kestrion_sdk_common::Notify> signal,
                                std::chrono::milliseconds d) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto r = co_await (signal->notified() || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

using SendResult = std::expected<HsmResponse, DispatcherError>;

// Starts `count` sends at once and collects their results in start order.
asio::awaitable<std::vector<SendResult>> send_concurrently(std::shared_ptr<ServerConnection> c,
                                                           std::vector<HsmRequest> requests,
                                                           std::chrono::milliseconds timeout) {
    std::vector<kestrion_sdk_common::task_logging::JoinHandle<SendResult>> tasks;
    for (auto& r : requests) {
        // Each send becomes a task of its own, so a slow reply holds up none of the others. `c`
        // lives in this coroutine's frame until all tasks are joined and keeps the connection
        // alive for them.
        tasks.push_back(kestrion_sdk_common::task_logging::create_child_task_on_cluster(
            c->dispatcher_send(std::move(r), timeout)));
    }
    std::vector<SendResult> results;
    // Joined in the order they were started, whatever order they finish in, so results[i] belongs
    // to requests[i]. The whole wait lasts about as long as the slowest send.
    for (auto& t : tasks) results.push_back(std::move(*co_await t.join()));
    co_return results;
}

// The cluster and the timer settings are shared by all tests in the binary. The fixture therefore
// starts each test without faults and puts both back afterwards, even when an ASSERT ended the
// test early.
class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SimCluster::ctl(R"({"cmd":"clear_faults"})");
        // Saved before the test body can shorten a time-out, so that TearDown can restore exactly
        // what was in force.
        saved_ = kestrion_sdk_common::timer_settings();
    }
    void TearDown() override {
        kestrion_sdk_common::set_timer_settings(saved_);
        SimCluster::ctl(R"({"cmd":"clear_faults"})");
    }
    kestrion_sdk_common::TimerSettings saved_;
};

// Runs three faults at once over 16 requests. Three duplicated replies make 19 in all: 16 must
// reach their callers and 3 must be left over.
TEST_F(LinkTest, ConcurrentRequestsMatchedByIdentifierDespiteShuffledDelayedAndDuplicatedReplies) {
    SimCluster::ctl(R"({"cmd":"reorder","count":6})");
    SimCluster::ctl(R"({"cmd":"delay","ms":150,"count":2})");
    SimCluster::ctl(R"({"cmd":"duplicate","count":3})");
    auto outcome =
        block_on([]() -> asio::awaitable<std::pair<std::vector<SendResult>, std::size_t>> {
            Link link = co_await open_link();
            std::vector<HsmRequest> requests;
            // The link is fresh, so these are its first sixteen requests and take identifiers 1 to
            // 16.
            for (int i = 0; i < 16; ++i) requests.push_back(version_request());
            // The results are all in before the leftovers are counted. The 3000 ms limit is far
            // above the 150 ms delay, so no caller gives up and turns its own reply into an extra
            // one.
            auto results = co_await send_concurrently(link.connection, std::move(requests), 3000ms);
            // The duplicates find nobody waiting any more and go out of band.
            std::size_t extra = 0;
            while (co_await next_out_of_band(link, 300ms)) ++extra;
            // The count ends at the first 300 ms without a reply. That is twice the injected
            // delay, so a reply held back for 150 ms is still counted.
            co_return std::pair{std::move(results), extra};
        }())
            .value();
    std::set<std::uint64_t> ids;
    for (const auto& r : outcome.first) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->header.msg_type, 10);
        // A reply that fits the request type but not its content would fail here; the identifiers
        // are checked separately below.
        EXPECT_EQ(r->payload, (std::vector<std::uint8_t>{3, 2}));
        ids.insert(r->header.inconnid);
    }
    // Each caller got the reply to its own identifier: 1..16, each once.
    EXPECT_EQ(ids.size(), 16u);
    // A set is sorted, so 16 distinct values with 1 as the smallest and 16 as the largest can only
    // be 1 to 16.
    EXPECT_EQ(*ids.begin(), 1u);
    EXPECT_EQ(*ids.rbegin(), 16u);
    EXPECT_EQ(outcome.second, 3u);
}

// The reply is held for 400 ms but the caller leaves after 100 ms. It therefore arrives about 300
// ms into the 1000 ms wait on the out-of-band queue.
TEST_F(LinkTest, LateReplyGoesOutOfBand) {
    SimCluster::ctl(R"({"cmd":"delay","ms":400,"count":1})");
    auto [first, late, next] =
        block_on(
            []()
                -> asio::awaitable<std::tuple<SendResult, std::optional<HsmResponse>, SendResult>> {
                Link link = co_await open_link();
                auto timed_out =
                    co_await link.connection->dispatcher_send(version_request(), 100ms);
                auto late = co_await next_out_of_band(link, 1000ms);
                // Sent after the late reply was taken from the queue, to show that a time-out
                // costs one request and not the link.
                auto next = co_await link.connection->dispatcher_send(version_request(), 1000ms);
                co_return std::tuple{std::move(timed_out), std::move(late), std::move(next)};
            }())
            .value();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), DKind::ResponseReceiveTimeout);
    ASSERT_TRUE(late);
    // The late reply still carries the identifier of the request that timed out, which proves it
    // is that reply and not some other stray one.
    EXPECT_EQ(late->header.inconnid, 1u);
    ASSERT_TRUE(next);  // the link goes on
    // The timed-out request used up identifier 1. It is not given out again, so a late reply can
    // never be mistaken for the answer to a newer request here.
    EXPECT_EQ(next->header.inconnid, 2u);
}

// Callers blocked on their own threads (the steady signing path): each gets the reply to its own
// request whatever order the replies come in; a time limit and the link's end answer them too,
// and a thread's next request after a time limit gets its own reply, not the late one.
TEST_F(LinkTest, BlockedThreadsGetTheirOwnRepliesTimeLimitsAndTheLinksEnd) {
    SimCluster::ctl(R"({"cmd":"reorder","count":6})");
    SimCluster::ctl(R"({"cmd":"duplicate","count":3})");
    // Opened through the runtime, then used from plain threads. send_now() blocks its thread, so
    // it must not be called from a coroutine that the runtime needs to keep going.
    Link link = block_on(open_link()).value();
    constexpr int threads = 8;
    constexpr int rounds = 4;
    // Sized before the threads start, and each thread touches only its own slot, so no lock is
    // needed. Failures are kept as text and checked on the test's own thread after the join.
    std::vector<std::vector<std::uint64_t>> ids(threads);
    std::vector<std::string> failures(threads);
    {
        std::vector<std::thread> callers;
        for (int t = 0; t < threads; ++t) {
            // `t` is copied because the loop changes it while the threads run. Everything else is
            // captured by reference and outlives the threads, which are joined before the block
            // ends.
            callers.emplace_back([&, t] {
                for (int i = 0; i < rounds; ++i) {
                    auto reply = link.connection->send_now(version_request(), 3000ms);
                    if (!reply) {
                        failures[t] = reply.error().message();
                        // The thread stops at its first failure. Its missing identifiers then also
                        // make the total below come out short.
                        return;
                    }
                    if (reply->payload != std::vector<std::uint8_t>{3, 2}) failures[t] = "payload";
                    ids[t].push_back(reply->header.inconnid);
                }
            });
        }
        for (auto& caller : callers) caller.join();
    }
    std::set<std::uint64_t> all;
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
        all.insert(ids[t].begin(), ids[t].end());
    }
    // 8 threads with 4 rounds each make 32 requests, and no two may have received the same reply.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * rounds));

    SimCluster::ctl(R"({"cmd":"delay","ms":400,"count":1})");
    // The reply is held for 400 ms against a limit of 100 ms, so this thread leaves first and the
    // late reply is still to come when the next request goes out.
    auto timed_out = link.connection->send_now(version_request(), 100ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), server_connection::RequestError::Kind::RequestTimeout);
    auto next = link.connection->send_now(version_request(), 3000ms);
    ASSERT_TRUE(next) << next.error().message();
    // With 1 to 32 used above, the timed-out request took 33 and this one takes 34. Getting 33
    // here would mean the late reply was handed to the wrong request.
    EXPECT_EQ(next->header.inconnid, *all.rbegin() + 2);

    // Holds the reply long enough for the HSM to be stopped while the request is still waiting.
    SimCluster::ctl(R"({"cmd":"delay","ms":3000,"count":1})");
    // A thread of its own, because send_now() below blocks this one until the link ends.
    std::thread stopper([] { SimCluster::ctl(R"({"cmd":"stop_hsm","hsm":0})"); });
    // The limit of 20 s is far beyond the time needed to stop the HSM, so the answer comes from
    // the link's end and not from the clock. The kind checked below tells the two apart.
    auto dropped = link.connection->send_now(version_request(), 20000ms);
    stopper.join();
    // Started again before the assertions: a failed ASSERT returns from the test, and later tests
    // need the HSM back on the port read in SetUp.
    SimCluster::ctl(R"({"cmd":"start_hsm","hsm":0})");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), server_connection::RequestError::Kind::Disconnected);
}

// Threads and tasks wait on one link at once: whoever reads (a thread reading for its own reply,
// a thread it handed the reading to, the link's reader for tasks) gets every reply to its own
// caller. Then, with nothing asked, an HSM closing the idle link is still seen.
TEST_F(LinkTest, ThreadsAndTasksShareTheReadingAndAnIdleLinkClosedIsSeen) {
    // Four threads with one request each and four tasks make at most eight requests in flight, the
    // same number as the replies being reordered.
    SimCluster::ctl(R"({"cmd":"reorder","count":8})");
    Link link = block_on(open_link()).value();
    constexpr int threads = 4;
    constexpr int rounds = 20;
    std::vector<std::string> failures(threads);
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            // A thread stops once it has recorded a failure, so the first error text is kept and
            // not overwritten by later ones.
            for (int i = 0; i < rounds && failures[t].empty(); ++i) {
                auto reply = link.connection->send_now(version_request(), 5000ms);
                if (!reply) failures[t] = reply.error().message();
            }
        });
    }
    auto task_results =
        block_on(
            [](std::shared_ptr<ServerConnection> c) -> asio::awaitable<std::vector<SendResult>> {
                std::vector<SendResult> all;
                for (int i = 0; i < rounds; ++i) {
                    std::vector<HsmRequest> four;
                    for (int j = 0; j < 4; ++j) four.push_back(version_request());
                    // Each batch of four is complete before the next starts. Over 20 rounds that
                    // makes 80 replies for tasks beside 80 for threads on the same link.
                    for (auto& r : co_await send_concurrently(c, std::move(four), 5000ms)) {
                        all.push_back(std::move(r));
                    }
                }
                co_return all;
            }(link.connection))
            .value();
    for (auto& caller : callers) caller.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
    for (const auto& r : task_results) EXPECT_TRUE(r) << r.error().message();

    // All callers have been joined, so nothing is in flight. Only a reader that keeps watching an
    // idle link can notice this stop; no request is there to fail.
    SimCluster::ctl(R"({"cmd":"stop_hsm","hsm":0})");
    const bool seen = block_on(signalled(link.reconnect, 10000ms)).value();
    // The HSM is brought back before the result is checked, so a failure here does not spread to
    // the tests that follow.
    SimCluster::ctl(R"({"cmd":"start_hsm","hsm":0})");
    EXPECT_TRUE(seen);
    EXPECT_FALSE(link.connection->reader_healthy());
}

TEST_F(LinkTest, TypedRepliesAndOneRequestPerTypeInFlight) {
    // Holds the first keep-alive reply for 200 ms, so that the first request is still in flight
    // when the second one is tried.
    SimCluster::ctl(R"({"cmd":"delay","ms":200,"count":1,"msg_type":3})");
    auto results =
        block_on([]() -> asio::awaitable<std::vector<SendResult>> {
            Link link = co_await open_link();
            std::vector<HsmRequest> two;
            two.push_back(plain_request(3));
            two.push_back(plain_request(3));
            auto r = co_await send_concurrently(link.connection, std::move(two), 2000ms);
            // Type 75 is answered by 74 whatever identifier it carries (here: an unknown
            // application).
            std::vector<std::uint8_t> init(8, 0);
            // Sent once both keep-alives are settled. It shows that matching by type also works
            // when the reply's type differs from the request's.
            auto e2e = plain_request(75, init);
            e2e.header_mut().e2e_msg = 1;
            // The length is set by hand to match the 8 bytes of `init`, since plain_request()
            // hands over a header with this field at zero.
            e2e.header_mut().in_len = 8;
            r.push_back(co_await link.connection->dispatcher_send(std::move(e2e), 2000ms));
            // Freed again: a later keep-alive goes through.
            r.push_back(co_await link.connection->dispatcher_send(plain_request(3), 2000ms));
            co_return r;
        }())
            .value();
    ASSERT_EQ(results.size(), 4u);
    // The two tasks race, so which one gets through is not fixed. The test counts the successes
    // instead: exactly one must succeed.
    const int ok = results[0].has_value() + results[1].has_value();
    EXPECT_EQ(ok, 1);
    // Picks the loser of the race: if the first has a reply, the second was refused, and the other
    // way round.
    const auto& refused = results[0] ? results[1] : results[0];
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DKind::RequestProcessingFailed);
    // The error names the message type that was already taken.
    EXPECT_EQ(refused.error().strategy_error().text(), "3");
    ASSERT_TRUE(results[2]);
    EXPECT_EQ(results[2]->header.msg_type, 74);
    // An error status from the HSM is still a delivered reply. The send succeeds and the status is
    // left for the caller to judge.
    EXPECT_NE(results[2]->header.status, 0u);
    ASSERT_TRUE(results[3]);
    EXPECT_EQ(results[3]->header.msg_type, 3);
}

TEST_F(LinkTest, FailedSendFreesItsTypeRegistration) {
    // send_no_response registers type 3; a reply of type 3 then frees it and goes out of band.
    auto outcome =
        block_on([]() -> asio::awaitable<std::tuple<bool, SendResult, bool, SendResult>> {
            Link link = co_await open_link();
            // Nobody waits for this reply, yet the type is taken until it arrives. The reply must
            // be seen out of band before type 3 is used again.
            bool queued = link.connection->send_no_response(plain_request(3)).has_value();
            auto reply = co_await next_out_of_band(link, 1000ms);
            // Succeeds only if the stray reply above released the type; otherwise it would be
            // refused, as the second keep-alive is in the test before.
            auto after = co_await link.connection->dispatcher_send(plain_request(3), 1000ms);
            // On a failing link a refused send must not leave type 3 taken.
            link.connection->exit_all_active_operations(
                DispatcherError::disconnected("All pending messages cleared"));
            // The link has been ended by the call above, so this send is turned down at once and
            // does not wait out its 1000 ms.
            auto refused = co_await link.connection->dispatcher_send(plain_request(3), 1000ms);
            // The order here is not the order of events: index 1 is the later send and index 2
            // tells whether the stray reply came.
            co_return std::tuple{queued, std::move(after), reply.has_value(), std::move(refused)};
        }())
            .value();
    EXPECT_TRUE(std::get<0>(outcome));
    EXPECT_TRUE(std::get<2>(outcome));
    EXPECT_TRUE(std::get<1>(outcome));
    ASSERT_FALSE(std::get<3>(outcome));
    // The whole error is compared. A type still taken would give RequestProcessingFailed instead
    // of this disconnect error.
    EXPECT_EQ(std::get<3>(outcome).error(),
              DispatcherError::disconnected("Send Failed. Dispatcher is now disconnected."));
}

TEST_F(LinkTest, DroppedLinkFailsEveryWaiterOnceAndSignalsOnce) {
    // All three replies are held for 2 s, so all three callers are still waiting when the HSM is
    // stopped about 100 ms later.
    SimCluster::ctl(R"({"cmd":"delay","ms":2000,"count":3})");
    auto outcome =
        block_on(
            []() -> asio::awaitable<std::tuple<std::vector<SendResult>, bool, bool, SendResult>> {
                Link link = co_await open_link();
                std::vector<HsmRequest> three;
                for (int i = 0; i < 3; ++i) three.push_back(version_request());
                // The tasks are started by hand because the HSM has to be stopped between starting
                // and joining them, which send_concurrently() does not allow.
                std::vector<kestrion_sdk_common::task_logging::JoinHandle<SendResult>> tasks;
                for (auto& r : three) {
                    tasks.push_back(kestrion_sdk_common::task_logging::create_child_task_on_cluster(
                        link.connection->dispatcher_send(std::move(r), 5000ms)));
                }
                // Gives the tasks time to get their requests onto the link. Stopped earlier, the
                // HSM could leave them with the error of a refused send, not that of a lost link.
                co_await sleep(100ms);
                SimCluster::ctl(R"({"cmd":"stop_hsm","hsm":0})");
                std::vector<SendResult> results;
                for (auto& t : tasks) results.push_back(std::move(*co_await t.join()));
                // The signal may have been raised before this wait begins, while the tasks were
                // being joined, and must still be seen.
                bool first = co_await signalled(link.reconnect, 500ms);
                // The first wait used up the signal. Another one within 200 ms would mean that
                // each failed waiter, or each side of the link, had raised its own.
                bool second = co_await signalled(link.reconnect, 200ms);
                auto after = co_await link.connection->dispatcher_send(version_request(), 500ms);
                SimCluster::ctl(R"({"cmd":"start_hsm","hsm":0})");
                co_return std::tuple{std::move(results), first, second, std::move(after)};
            }())
            .value();
    for (const auto& r : std::get<0>(outcome)) {
        ASSERT_FALSE(r);
        // Requests caught in flight are told why the link ended. The request sent afterwards gets
        // a different text, checked below, because it never left.
        EXPECT_EQ(r.error(), DispatcherError::disconnected("HSM actively closed the connection."));
    }
    EXPECT_TRUE(std::get<1>(outcome));
    EXPECT_FALSE(std::get<2>(outcome));
    ASSERT_FALSE(std::get<3>(outcome));
    EXPECT_EQ(std::get<3>(outcome).error(),
              DispatcherError::disconnected("Send Failed. Dispatcher is now disconnected."));
}

// Two ways a reply can stay unfinished: the link is dropped, or the header arrives and the payload
// never does. Both must end the link, since the position in the byte stream is lost.
TEST_F(LinkTest, ErrorInsideAFrameEndsTheLink) {
    struct Case {
        const char* fault;
        DKind kind;
    };
    const Case cases[] = {
        {R"({"cmd":"drop_link","count":1})", DKind::Disconnected},
        {R"({"cmd":"silent_after_header","count":1})", DKind::PayloadReadTimeout},
    };
    auto settings = kestrion_sdk_common::timer_settings();
    // Far below the caller's own limit of 3000 ms, so in the silent case the reader's time-out
    // fires first. Otherwise the caller would report its own time limit instead of
    // PayloadReadTimeout.
    settings.payload_read_timeout = 200ms;
    kestrion_sdk_common::set_timer_settings(settings);
    // Each case opens its own link, because the fault leaves the one it used dead.
    for (const auto& c : cases) {
        SimCluster::ctl(c.fault);
        auto outcome =
            block_on([]() -> asio::awaitable<std::tuple<SendResult, bool, bool>> {
                Link link = co_await open_link();
                auto r = co_await link.connection->dispatcher_send(version_request(), 3000ms);
                bool signalled_once = co_await signalled(link.reconnect, 500ms);
                co_return std::tuple{std::move(r), signalled_once, link.connection->is_healthy()};
            }())
                .value();
        ASSERT_FALSE(std::get<0>(outcome)) << c.fault;
        // The caller gets the reason the link ended, not a general failure.
        EXPECT_EQ(std::get<0>(outcome).error().kind(), c.kind) << c.fault;
        EXPECT_TRUE(std::get<1>(outcome)) << c.fault;
        EXPECT_FALSE(std::get<2>(outcome)) << c.fault;
        // Nothing of this fault may reach the next case, which counts on its own fault alone.
        SimCluster::ctl(R"({"cmd":"clear_faults"})");
    }
}

TEST_F(LinkTest, ConnectRefusedIsRetriedThenReported) {
    auto settings = kestrion_sdk_common::timer_settings();
    // A short base delay keeps the retries quick; they all fail, as the HSM stays stopped until
    // the call has returned.
    settings.connect_retry_base_delay = 10ms;
    kestrion_sdk_common::set_timer_settings(settings);
    // With the HSM stopped, nothing listens on its port and each connection attempt is refused.
    SimCluster::ctl(R"({"cmd":"stop_hsm","hsm":0})");
    auto outcome =
        block_on([]() -> asio::awaitable<std::expected<std::shared_ptr<ServerConnection>,
                                                       server_connection::CreationError>> {
            auto [tx, rx] = kestrion_sdk_common::UnboundedChannel<HsmResponse>::create();
            // Calls new_ directly because open_link() would turn the error into an exception, and
            // this test needs its text and its retryable flag.
            co_return co_await ServerConnection::new_(
                56, auth(), std::make_shared<const kestrion_config::network_data::NetworkData>(),
                connection_mgmt::hsm_info::HsmInfo("127.0.0.1", SimCluster::port, std::nullopt,
                                                   std::nullopt, true),
                std::move(tx), std::make_shared<kestrion_sdk_common::Notify>());
        }())
            .value();
    SimCluster::ctl(R"({"cmd":"start_hsm","hsm":0})");
    ASSERT_FALSE(outcome);
    // Only the beginning is compared, since the port that follows differs from run to run.
    EXPECT_TRUE(outcome.error().message().starts_with(
        "Failed to establish connection with the server. Failed to establish Tcp connection to "
        "server. HSM { IP: \"127.0.0.1\", Port: "));
    // A refused connection may work later, so the caller is told that trying again makes sense.
    EXPECT_TRUE(outcome.error().retryable());

    // A CA that does not parse: no retry, the caller's fault.
    auto bad = auth()->clone();
    bad.ca_certificates = {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"};
    // Called directly, without a connection: the broken CA is found while the connector is built,
    // before any network use.
    auto refused = server_connection::create_connector_from_authentication_data(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(),
              server_connection::error::ConnectionError::Kind::InvalidCACertificate);
}

// The keep-alive sender of one link, as the HSM connection builds it.
class LinkKeepAlive final : public keep_alive::KeepAliveSender {
  public:
    explicit LinkKeepAlive(std::shared_ptr<ServerConnection> c) : connection_(std::move(c)) {}
    asio::awaitable<std::expected<void, keep_alive::KeepAliveError>> send_keepalive() override {
        // The time-out is read anew for each attempt. That lets a test shorten it while the worker
        // is already running.
        auto r = co_await connection_->send(
            orvo_marshaling::keep_alive::create_keepalive_request(),
            kestrion_sdk_common::timer_settings().keep_alive_request_timeout);
        if (!r)
            co_return std::unexpected(keep_alive::KeepAliveError(
                std::make_shared<server_connection::RequestError>(r.error())));
        // Counts replies only; a failed attempt has returned above.
        answered.fetch_add(1);
        co_return std::expected<void, keep_alive::KeepAliveError>{};
    }
    std::string get_sender_id() const override { return "127.0.0.1"; }
    // Ends the link for everybody: pending callers are answered with this error and later sends
    // are refused. `marked` lets the test check that it happens once.
    void mark_disconnected() override {
        connection_->exit_all_active_operations(
            DispatcherError::disconnected("All pending messages cleared"));
        marked.fetch_add(1);
    }
    // Atomic because the worker and the test's coroutine may run on different threads of the
    // runtime.
    std::atomic<int> answered{0};
    std::atomic<int> marked{0};

  private:
    std::shared_ptr<ServerConnection> connection_;
};

// Waits for `done` with a bound far beyond a normal run, so that load slows the test down
// instead of failing it.
template <typename Done>
asio::awaitable<bool> eventually(Done done) {
    // 2000 rounds of 10 ms bound the wait at about 20 s. The condition is tested before each
    // sleep, so one that already holds costs no time, and once more at the end.
    for (int i = 0; i < 2000; ++i) {
        if (done()) co_return true;
        co_await sleep(10ms);
    }
    co_return done();
}

TEST_F(LinkTest, KeepAliveGivesUpAfterThreeFailuresOnASilentHsm) {
    struct Outcome {
        // Each default is the failing value, which is why signalled_twice starts as true: a step
        // that is never reached cannot pass for a success.
        bool answered_while_healthy = false;
        bool gave_up = false;
        bool unhealthy = false;
        bool marked_once = false;
        bool signalled_twice = true;
    };
    auto outcome =
        block_on([]() -> asio::awaitable<Outcome> {
            Outcome o;
            Link link = co_await open_link();
            auto sender = std::make_shared<LinkKeepAlive>(link.connection);
            // Sends every 100 ms and gives up after 3 failures. The worker raises the same signal
            // as the link, so the test has one place to wait on.
            keep_alive::KeepAliveWorker worker(100ms, sender, link.reconnect, 3);
            // Three answers show that the worker keeps repeating and stays healthy before any
            // fault is set.
            o.answered_while_healthy =
                co_await eventually([&] { return sender->answered >= 3; }) && worker.is_healthy();
            // From now on every keep-alive reply is held back far beyond the shortened time-out
            // of each attempt.
            auto settings = kestrion_sdk_common::timer_settings();
            // Shortened before the delay is set. The other way round, an attempt could start with
            // the old limit and meet a held-back reply.
            settings.keep_alive_request_timeout = 150ms;
            kestrion_sdk_common::set_timer_settings(settings);
            SimCluster::ctl(R"({"cmd":"delay","ms":5000,"count":1000,"msg_type":3})");
            // 20 s is only a bound for a loaded machine; the 150 ms limit on each attempt makes
            // the failures come much sooner.
            o.gave_up = co_await signalled(link.reconnect, 20'000ms);
            o.unhealthy = !worker.is_healthy();
            // The signal can reach the test before the worker has called mark_disconnected(), so
            // the count is waited for and not read once.
            o.marked_once = co_await eventually([&] { return sender->marked == 1; });
            // Ending the link's operations must not raise the shared signal a second time, or the
            // owner would reconnect twice for one failure.
            o.signalled_twice = co_await signalled(link.reconnect, 150ms);
            co_return o;
        }())
            .value();
    EXPECT_TRUE(outcome.answered_while_healthy);
    EXPECT_TRUE(outcome.gave_up);
    EXPECT_TRUE(outcome.unhealthy);
    EXPECT_TRUE(outcome.marked_once);
    EXPECT_FALSE(outcome.signalled_twice);
}

// The end-to-end channel over one link: initialisation, the handshake, then requests sealed
// under increasing numbers and replies opened in any order.
struct InnerChannel {
    // Shared, because a hook on the link may need to hold the channel as well as the test.
    std::shared_ptr<e2e_encryption::E2eConnectionInner> inner;
    // Handed out by the HSM before the handshake and written into each inner request.
    std::uint32_t session = 0;
};

// The application and inner-session start on a fresh link, as the HSM connection does it.
asio::awaitable<std::expected<InnerChannel, std::string>> open_inner_channel(ServerConnection& c) {
    auto init = orvo_marshaling::app_initialize::ApplInitializeCommand::create_initialize_request();
    if (!init) co_return std::unexpected("app init request");
    auto init_reply = co_await c.send(std::move(*init), 2000ms);
    if (!init_reply) co_return std::unexpected("app init: " + init_reply.error().message());
    auto props =
        orvo_marshaling::app_initialize::InitializationProps::from_hsm_response(*init_reply);
    if (!props) co_return std::unexpected("app init reply");
    std::vector<std::uint8_t> e2e_init(8, 0);
    // Writes the value into bytes 0 to 3, lowest byte first: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        e2e_init[i] = static_cast<std::uint8_t>(props->initialization_value >> (8 * i));
    e2e_init[4] = 1;
    auto e2e_request = plain_request(75, e2e_init);
    e2e_request.header_mut().e2e_msg = 1;
    auto e2e_reply = co_await c.send(std::move(e2e_request), 2000ms);
    // The size is checked last but must be checked: the four bytes read below would otherwise lie
    // outside a short payload.
    if (!e2e_reply || e2e_reply->header.status != 0 || e2e_reply->payload.size() < 4)
        co_return std::unexpected("e2e init");
    InnerChannel channel;
    // Lowest byte first, as above: 05 00 00 80 gives 0x80000005. The top byte is cast before the
    // shift because it would otherwise be a signed int, and 0x80 shifted by 24 would reach its
    // sign bit.
    channel.session = e2e_reply->payload[0] | (e2e_reply->payload[1] << 8) |
                      (e2e_reply->payload[2] << 16) |
                      (static_cast<std::uint32_t>(e2e_reply->payload[3]) << 24);

    auto handshake = e2e_encryption::initiate_handshake(*auth());
    if (!handshake) co_return std::unexpected("handshake build: " + handshake.error().message());
    std::vector<std::uint8_t> server_bytes;
    // Two round trips. The first step has no server bytes and produces the opening flight; each
    // reply becomes the input of the next step.
    for (std::uint8_t type : {67, 69}) {
        auto step = handshake->step(server_bytes);
        if (!step) co_return std::unexpected("handshake step: " + step.error().message());
        auto hello = plain_request(type, step->flight);
        hello.header_mut().e2e_msg = 1;
        auto reply = co_await c.send(std::move(hello), 2000ms);
        // The status is checked before the payload is used, so an error reply is never fed to the
        // handshake.
        if (!reply || reply->header.status != 0) co_return std::unexpected("handshake exchange");
        server_bytes = reply->payload;
    }
    // Takes in the reply to the second message. Nothing more is sent; the handshake has to be
    // complete now.
    auto last = handshake->step(server_bytes);
    if (!last || !last->complete) co_return std::unexpected("handshake did not complete");
    if (handshake->step({}))
        co_return std::unexpected("a finished negotiation must refuse another step");
    // Allowed only after completion. The result replaces the handshake object as the holder of the
    // channel's state.
    auto inner = handshake->finish();
    if (!inner) co_return std::unexpected("finish: " + inner.error().message());
    channel.inner = std::make_shared<e2e_encryption::E2eConnectionInner>(std::move(*inner));
    co_return channel;
}

// `count` server-information requests sealed 1..count in the inner channel.
std::expected<std::vector<HsmRequest>, std::string> sealed_requests(InnerChannel& channel,
                                                                    int count) {
    std::vector<HsmRequest> outer;
    for (int i = 0; i < count; ++i) {
        // A new inner request per round, tied to the session this channel was given.
        auto request = orvo_marshaling::get_hsm_info::create_request(channel.session);
        if (!request) return std::unexpected("hsm info request");
        auto prepared = orvo_marshaling::e2e_channel::prepare_packet_data_wrapper(*request);
        if (!prepared) return std::unexpected("inner packet");
        auto sealed = channel.inner->encrypt(prepared->request.payload());
        // The number is chosen by the channel, not by the caller. Comparing it with i + 1 means
        // this helper works only on a channel that has sealed nothing yet.
        if (!sealed || sealed->second != static_cast<std::uint64_t>(i + 1))
            return std::unexpected("sequence");
        // The number travels outside the sealed part, so the receiver knows which one to open the
        // record with, whatever order the records arrive in.
        auto wrapped = orvo_marshaling::e2e_channel::create_e2e_encrypt_record(
            prepared->request, prepared->fragments, sealed->first, sealed->second);
        if (!wrapped) return std::unexpected("wrap");
        outer.push_back(std::move(*wrapped));
    }
    return outer;
}

using Records = std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>>;

// Turns replies into pairs of sealed bytes and number, ready for decrypt(). One failed or
// malformed reply rejects the whole set, so a test never goes on with part of it.
std::expected<Records, std::string> reply_records(std::vector<SendResult> replies) {
    Records records;
    for (auto& r : replies) {
        if (!r || r->header.status != 0) return std::unexpected("e2e reply");
        auto n = orvo_marshaling::e2e_channel::prepare_e2e_response_for_decrypt(*r);
        if (!n) return std::unexpected("reply framing");
        records.emplace_back(r->payload, *n);
    }
    return records;
}

TEST_F(LinkTest, InnerChannelCarriesRequestsAndOpensRepliesOutOfOrder) {
    SimCluster::ctl(R"({"cmd":"reorder","count":8})");
    auto outcome =
        block_on([]() -> asio::awaitable<std::string> {
            Link link = co_await open_link();
            auto channel = co_await open_inner_channel(*link.connection);
            // The coroutine returns text: empty means success, anything else names the step that
            // failed and is shown by the final comparison.
            if (!channel) co_return channel.error();
            auto& inner = channel->inner;
            // Eight requests sent at once; the simulator returns them reversed.
            auto outer = sealed_requests(*channel, 8);
            if (!outer) co_return outer.error();
            auto records = reply_records(
                co_await send_concurrently(link.connection, std::move(*outer), 3000ms));
            if (!records) co_return records.error();
            // Opened in an order unrelated to the sending order.
            std::shuffle(records->begin(), records->end(), std::mt19937(7));
            // The shuffle uses a fixed seed, so a failure comes back with the same order on the
            // next run.
            std::set<std::uint64_t> numbers;
            for (auto& [record, n] : *records) {
                // The number is passed along with the record, which is what makes opening them in
                // any order possible.
                auto plain = inner->decrypt(record, n);
                if (!plain)
                    co_return "decrypt " + std::to_string(n) + ": " + plain.error().message();
                if (plain->size() < 24 + 4) co_return "short inner reply";
                numbers.insert(n);
            }
            // Eight records were opened, so eight distinct numbers mean that none was answered
            // twice.
            if (numbers.size() != 8) co_return "reply numbers not distinct";
            // A replayed reply is refused and does not spoil the channel.
            auto replay = inner->decrypt(records->front().first, records->front().second);
            // The first record has been opened in the loop, so opening it again is a replay. The
            // kind is checked too, so a failure for some other reason does not count as a refusal.
            if (replay ||
                replay.error().kind() != e2e_encryption::E2eEncryptionError::Kind::Disconnected) {
                co_return "replay accepted";
            }
            co_return "";
        }())
            .value();
    EXPECT_EQ(outcome, "");
}

// A caller held up on a busy machine opens its reply after more than a window's worth of later
// replies were opened: with the numbers admitted as the link reads them, the reply still opens,
// once.
TEST_F(LinkTest, ReplyOpenedAfterAWindowOfLaterRepliesStillOpensOnce) {
    auto outcome =
        block_on([]() -> asio::awaitable<std::string> {
            Link link = co_await open_link();
            auto channel = co_await open_inner_channel(*link.connection);
            if (!channel) co_return channel.error();
            auto inner = channel->inner;
            // Set before the first sealed request goes out, so that no reply is read without being
            // admitted. The hook holds its own reference to the channel and can outlive this
            // coroutine's.
            link.connection->set_arrival_hook([inner](const HsmResponse& response) {
                // Replies that carry no sequence number are not part of the inner channel and are
                // passed over.
                if (auto n = orvo_marshaling::e2e_channel::e2e_response_sequence(response)) {
                    inner->admit_on_arrival(*n);
                }
            });
            // 384 requests, so the reply held back is opened after 383 later ones.
            constexpr int count = 3 * 128;
            auto outer = sealed_requests(*channel, count);
            if (!outer) co_return outer.error();
            auto records = reply_records(
                co_await send_concurrently(link.connection, std::move(*outer), 10000ms));
            if (!records) co_return records.error();
            // Replies come back in no promised order. Sorted by number, the front is reply 1, the
            // one that falls furthest behind.
            std::sort(records->begin(), records->end(),
                      [](const auto& a, const auto& b) { return a.second < b.second; });
            // Starts at 1 to leave out the oldest reply, then opens numbers 2 to 384 in order.
            for (std::size_t i = 1; i < records->size(); ++i) {
                auto& [record, n] = (*records)[i];
                if (!inner->decrypt(record, n)) co_return "decrypt " + std::to_string(n);
            }
            // Reply 1 is opened last. Without the hook's early admission its number would count as
            // too old by now.
            auto& [oldest, n] = records->front();
            if (auto late = inner->decrypt(oldest, n); !late)
                co_return "late reply " + std::to_string(n) + ": " + late.error().message();
            // Now behind the window: refused.
            if (inner->decrypt(oldest, n)) co_return "replay accepted";
            co_return "";
        }())
            .value();
    EXPECT_EQ(outcome, "");
}

// A stand-in HSM for the shape of the byte stream, with the simulator's server identity: accepts
// one link, reads request frames and sends each back unchanged as its reply (the length field
// of a reply is the request's), cut into TLS records that leave apart.
class EchoPeer {
  public:
    EchoPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at zero, so the system picks a free one, and getsockname() reads back
        // which. Tests can then run beside others without clashing.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Listening starts in the constructor, so a client can connect as soon as port() is known,
        // even before the serving thread reaches accept().
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no listening socket");
        }
        port_ = ntohs(address.sin_port);
        context_ = SSL_CTX_new(TLS_server_method());
        // The certificate and key are the simulator's own, so a link opened with auth() accepts
        // this peer just as it accepts the cluster.
        if (SSL_CTX_use_certificate_chain_file(context_,
                                               (SimCluster::dir + "/server.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, (SimCluster::dir + "/server.key").c_str(),
                                        SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("no server identity");
        }
    }
    // The thread uses the socket and the context, so it is joined before they are released. It
    // ends only when the link has ended, so a Link must be dropped before its peer.
    ~EchoPeer() {
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
    }
    std::uint16_t port() const { return port_; }

    // Serves one link in the background: reads `requests` frames (after hold_reading, only once
    // told to start), then writes the replies cut at the byte offsets `cuts` (one
    // record per piece, a pause between pieces) and waits for the link's end.
    void serve(std::size_t requests, std::vector<std::size_t> cuts) {
        // The thread gets its own copies of the count and the cuts, as serve() returns while it is
        // still running.
        thread_ = std::thread([this, requests, cuts] { run(requests, cuts); });
    }
    void start_reading() {
        // The flag is changed under the lock so that the serving thread cannot miss the wake-up
        // between testing it and going to sleep.
        std::lock_guard lock(mutex_);
        reading_ = true;
        changed_.notify_all();
    }
    // To be called before serve(), while no other thread exists that could read the flag.
    void hold_reading() { reading_ = false; }
    // Waits for the serving thread to finish, which also makes error_ readable without a lock. The
    // link must have been dropped first, or this call waits for it.
    std::string error() {
        if (thread_.joinable()) thread_.join();
        return error_;
    }

  private:
    void run(std::size_t requests, const std::vector<std::size_t>& cuts) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        // Turns off the kernel's gathering of small writes, so that each piece leaves at once as a
        // segment of its own.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        // One TLS read returns at most what one record holds, so it repeats until `count` bytes
        // are in. False means the link ended or failed before that; a count of zero succeeds
        // without reading.
        auto read_exact = [&](std::uint8_t* into, std::size_t count) {
            std::size_t got = 0;
            while (got < count) {
                std::size_t n = 0;
                if (SSL_read_ex(ssl, into + got, count - got, &n) != 1) return false;
                got += n;
            }
            return true;
        };
        std::vector<std::uint8_t> replies;
        // The handshake is done even while reading is held. A client can therefore finish opening
        // its link and then fill the socket with frames nobody reads.
        if (SSL_accept(ssl) != 1) {
            error_ = "handshake";
        } else {
            {
                std::unique_lock lock(mutex_);
                // The condition is tested before sleeping, so a start_reading() that came earlier
                // is not lost, and a peer that was never held passes straight through.
                changed_.wait(lock, [&] { return reading_; });
            }
            constexpr std::size_t header = orvo_marshaling::common::kHsmHeaderSize;
            for (std::size_t i = 0; i < requests && error_.empty(); ++i) {
                // An offset and not a pointer, since the resizing below may move the buffer.
                const std::size_t at = replies.size();
                replies.resize(at + header);
                if (!read_exact(replies.data() + at, header)) error_ = "request header";
                auto length = orvo_marshaling::common::payload_len(
                    std::span<const std::uint8_t>(replies).subspan(at, header));
                if (!length) error_ = "request length";
                // Leaves before `length` is used: after a failed read or a malformed header it may
                // hold no value.
                if (!error_.empty()) break;
                // Header and payload stay together in one buffer, so the replies are the request
                // frames byte for byte, each with the identifier its caller is waiting for.
                replies.resize(at + header + *length);
                if (!read_exact(replies.data() + at + header, *length)) error_ = "request payload";
            }
            // The cuts are offsets into all replies joined together and must rise. With {3}, bytes
            // 0 to 2 go first and the rest after the pause.
            std::size_t from = 0;
            for (std::size_t cut : cuts) {
                SSL_write(ssl, replies.data() + from, static_cast<int>(cut - from));
                from = cut;
                // Apart on the wire: the link's reader gets the piece before the rest is sent.
                std::this_thread::sleep_for(20ms);
            }
            // Sends what follows the last cut, or everything at once when there are no cuts. A cut
            // at the very end leaves nothing to send.
            if (from < replies.size()) {
                SSL_write(ssl, replies.data() + from, static_cast<int>(replies.size() - from));
            }
            // Until the link's end.
            std::uint8_t byte;
            // Keeps the link open until the client closes it; closing first would look to the
            // client like a dropped link. Further bytes are read and thrown away.
            while (read_exact(&byte, 1)) {
            }
        }
        SSL_free(ssl);
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    SSL_CTX* context_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reading_ = true;  // guarded by mutex_
    // Written by the serving thread and read only after it has been joined. Empty means that all
    // went well.
    std::string error_;
};

// Replies whose bytes arrive in pieces: a header cut in two, header and payload apart, a payload
// cut, two replies in one record, and a reply that ends in the record carrying the next one's
// start. Each caller gets its own reply, whole.
TEST_F(LinkTest, RepliesCutAcrossRecordsAndSegmentsReachTheirCallersWhole) {
    constexpr std::size_t header = orvo_marshaling::common::kHsmHeaderSize;
    // The size of one echoed reply: the header plus the two payload bytes of a version request.
    const std::size_t frame = header + version_request().payload().size();
    struct Case {
        const char* what;
        std::size_t callers;
        std::vector<std::size_t> cuts;
    };
    // In the last case the first piece holds reply one and 3 bytes of the second header, the next
    // piece the rest of that header and 1 payload byte, and the third piece the one byte left. The
    // reader has to keep its place across all of them.
    const Case cases[] = {
        {"header cut in two", 1, {3}},
        {"header and payload apart", 1, {header}},
        {"payload cut", 1, {header + 1}},
        {"two replies in one record", 2, {}},
        {"a reply and the start of the next", 2, {frame + 3, frame + header + 1}},
    };
    for (const auto& c : cases) {
        // A new peer for each case, since a peer serves one link. It is declared outside the inner
        // block so that the link is gone before error() waits for the thread.
        EchoPeer peer;
        peer.serve(c.callers, c.cuts);
        {
            Link link = block_on(open_link(peer.port())).value();
            std::vector<std::string> failures(c.callers);
            std::vector<std::uint64_t> ids(c.callers);
            std::vector<std::thread> callers;
            for (std::size_t t = 0; t < c.callers; ++t) {
                // The callers start together and their requests may reach the peer in either
                // order. The peer echoes identifiers, so matching does not depend on it.
                callers.emplace_back([&, t] {
                    auto reply = link.connection->send_now(version_request(), 5000ms);
                    if (!reply) {
                        failures[t] = reply.error().message();
                    } else if (reply->payload != version_request().payload()) {
                        failures[t] = "payload";
                    } else {
                        ids[t] = reply->header.inconnid;
                    }
                });
            }
            for (auto& caller : callers) caller.join();
            for (std::size_t t = 0; t < c.callers; ++t) EXPECT_EQ(failures[t], "") << c.what;
            // A failed caller leaves 0 in its slot. With two callers, two different identifiers
            // show that neither got the other's reply.
            EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), c.callers) << c.what;
            EXPECT_TRUE(link.connection->is_healthy()) << c.what;
        }
        // The link was dropped at the end of the block above, so the serving thread can finish and
        // this returns.
        EXPECT_EQ(peer.error(), "") << c.what;
    }
}

// Lets the held peer read, then checks that every one of `count` frames sent while it did not
// came back whole (the peer echoes each) and that the link stayed healthy.
void expect_all_delivered_once_read(Link& link, EchoPeer& peer, std::size_t count) {
    peer.start_reading();
    // This request is queued behind all the earlier ones, and the peer replies only after reading
    // them all. An answer here therefore shows that the whole backlog went out.
    auto reply = link.connection->send_now(version_request(), 10000ms);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->payload, version_request().payload());
    // Passed on by the runtime: the echoes may still be on their way.
    auto out_of_band = block_on([&]() -> asio::awaitable<std::size_t> {
                           std::size_t received = 0;
                           // The count is tested first, so the loop does not wait another 5 s once
                           // everything has arrived. A missing reply ends it early and the total
                           // comes out short.
                           while (received < count && co_await next_out_of_band(link, 5000ms)) {
                               ++received;
                           }
                           co_return received;
                       }())
                           .value();
    EXPECT_EQ(out_of_band, count);
    EXPECT_TRUE(link.connection->is_healthy());
    // Dropped before error() is called, because the peer's thread waits for the link's end and
    // error() waits for that thread.
    link.connection.reset();
    EXPECT_EQ(peer.error(), "");
}

// Requests written faster than the HSM reads them wait behind what the socket could not take and
// go out in order once it reads again; the replies (here with no caller waiting) come back and
// the link goes on.
TEST_F(LinkTest, WritesTheSocketCannotTakeAtOnceGoOutInOrderLater) {
    constexpr std::size_t count = 128;
    EchoPeer peer;
    // Must come before serve(), so that the thread finds the flag already cleared.
    peer.hold_reading();
    // One more than the frames sent here: the last is the request that
    // expect_all_delivered_once_read() sends.
    peer.serve(count + 1, {});
    Link link = block_on(open_link(peer.port())).value();
    // 128 frames of 32 KiB: more than the socket buffers of both ends hold unread.
    for (std::size_t i = 0; i < count; ++i) {
        // The call has to return although the peer reads nothing; if it waited for the socket, the
        // loop would never reach the point where reading starts. Each frame is filled with its own
        // number.
        auto sent = link.connection->send_no_response(
            plain_request(10, std::vector<std::uint8_t>(32 * 1024, static_cast<std::uint8_t>(i))));
        ASSERT_TRUE(sent) << i << ": " << sent.error().message();
    }
    expect_all_delivered_once_read(link, peer, count);
}

// Threads sealing at once while a send is under way or the socket is full: their records join
// the bytes already leaving and reach the peer whole and in sealing order (the peer's TLS fails
// on a record out of order or cut).
TEST_F(LinkTest, ConcurrentWritesBehindAFullSocketReachThePeerWhole) {
    constexpr std::size_t threads = 8;
    constexpr std::size_t per_thread = 16;
    constexpr std::size_t count = threads * per_thread;
    EchoPeer peer;
    peer.hold_reading();
    peer.serve(count + 1, {});
    Link link = block_on(open_link(peer.port())).value();
    std::atomic<std::size_t> failed{0};
    std::vector<std::thread> senders;
    for (std::size_t t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (std::size_t i = 0; i < per_thread; ++i) {
                // A value of its own for each frame: thread 7, round 15 gives 7 * 16 + 15 = 127,
                // so all 128 values fit in a byte.
                const auto fill = static_cast<std::uint8_t>(t * per_thread + i);
                if (!link.connection->send_no_response(
                        plain_request(10, std::vector<std::uint8_t>(32 * 1024, fill)))) {
                    // Only counted here and checked on the test's thread after the join. The
                    // counter is atomic because several threads may raise it.
                    ++failed;
                }
            }
        });
    }
    // All sends are over before the peer is told to read, so the whole backlog builds up behind
    // the full socket.
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(failed.load(), 0u);
    expect_all_delivered_once_read(link, peer, count);
}

// A forked child gets the link's memory but none of its threads: dropping its copy neither waits
// for the parent's reader nor ends the parent's link, which goes on serving the parent.
TEST_F(LinkTest, ForkedChildDropsItsCopyOfALinkWithoutTouchingTheParents) {
    Link link = block_on(open_link()).value();
    // Uses the link once before the fork, so that the child inherits one that is in working order
    // and has already carried a reply.
    ASSERT_TRUE(link.connection->send_now(version_request(), 3000ms));
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);  // a hang ends the child rather than the test
        // Drops only the child's copy. The child then leaves through _exit, so it neither goes on
        // with the remaining tests nor stops the cluster the parent is using.
        link.connection.reset();
        ::_exit(0);
    }
    // A negative value means that the fork failed, and there would be no child to wait for.
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by the alarm did not exit normally, so a hang fails here as well as a wrong
    // exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // Parent and child shared one socket. Had the child closed the TLS session or shut the
    // connection down, this request would fail.
    auto after = link.connection->send_now(version_request(), 3000ms);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_TRUE(link.connection->is_healthy());
}

}  // namespace

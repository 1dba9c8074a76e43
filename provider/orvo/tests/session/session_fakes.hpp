// In-process doubles of HSM connections and of a cluster, answering with real reply frames, for
// the session tests.
#pragma once

#include <provider_orvo/session/session.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <array>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace provider_orvo::session::fakes {

using kestrion_marshaling_common::errors::FirmwareError;
using FwVariant = FirmwareError::Variant;
using Bytes = std::vector<std::uint8_t>;

// These opcodes key the per-opcode maps of FakeHsm. Its answer() treats only kLogin and kList
// specially; for the others it just looks up the configured status and falls back to 0.
constexpr std::uint16_t kLogin = 0x0D, kLogout = 0x0E, kCreate = 0x03, kDelete = 0xA1, kList = 0xFD,
                        kChange = 0x09;
// Of these statuses answer() produces only kLoginFailure by itself, while login_failures_left is
// above zero. The others show up in its replies only after being placed in the status map.
constexpr std::uint32_t kThrottled = 187, kLoginFailure = 0xA3, kUserAlreadyLoggedIn = 0x9F,
                        kUserExists = 166;

// Blocks the calling thread until the coroutine has finished. Every call has its own io_context,
// so nothing bound to that context may outlive the call.
template <class T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context ctx;
    auto future = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
    // Must come before get(): the coroutine executes only inside ctx.run(), so waiting on the
    // future first would block forever. An exception thrown by the coroutine is kept in the future
    // and rethrown by get().
    ctx.run();
    return future.get();
}

// Appends four bytes, most significant first: 258 becomes 00 00 01 02. The shift counter must stay
// signed, since the loop ends when it drops to -8.
inline void put_be(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Puts a 16-byte prefix before the body: two zero words, then the body length twice. A 96-byte
// body thus gives a 112-byte payload, and an empty one still gives 16 bytes. The total has to fit
// the 16-bit in_len.
inline HsmResponse reply(std::uint16_t opcode, std::uint32_t status, Bytes body = {}) {
    HsmResponse response;
    response.header.opcode = opcode;
    response.header.status = status;
    Bytes payload;
    put_be(payload, 0);
    put_be(payload, 0);
    put_be(payload, static_cast<std::uint32_t>(body.size()));
    put_be(payload, static_cast<std::uint32_t>(body.size()));
    payload.insert(payload.end(), body.begin(), body.end());
    response.payload = std::move(payload);
    // Measured on response.payload because the local vector has just been moved from.
    response.header.in_len = static_cast<std::uint16_t>(response.payload.size());
    return response;
}

struct Record {
    std::uint32_t id;
    std::uint32_t type;
    std::string name;
    std::uint32_t status = 0;
};

// Writes the count, the number of records in this page, then 44 bytes per record (id, type,
// 32-byte name, status). Two records make 8 + 88 = 96 bytes. The count comes from the caller and
// may exceed the page's own size when further pages follow.
inline Bytes list_page(const std::vector<Record>& records, std::uint32_t count) {
    Bytes body;
    put_be(body, count);
    put_be(body, static_cast<std::uint32_t>(records.size()));
    for (const auto& r : records) {
        put_be(body, r.id);
        put_be(body, r.type);
        // Shorter names end up zero-padded. A name may have at most 32 bytes, as the copy takes
        // its length from the name and not from the array.
        std::array<std::uint8_t, 32> name{};
        std::copy(r.name.begin(), r.name.end(), name.begin());
        body.insert(body.end(), name.begin(), name.end());
        put_be(body, r.status);
    }
    return body;
}

// One HSM: a user table served in pages, a status per opcode, and counters of what it saw.
class FakeHsm final : public SessionConnection {
  public:
    FakeHsm(std::string address, std::uint32_t node) : address_(std::move(address)), node_(node) {
        // Fills the key with the bytes 1 to 32, so every fake has the same password binding unless
        // a test changes key or initialization_value.
        key.resize(32);
        for (std::size_t i = 0; i < 32; ++i) key.span()[i] = static_cast<std::uint8_t>(i + 1);
    }
    const std::string& address() const override { return address_; }
    std::uint16_t port() const override { return 2223; }
    boost::asio::awaitable<bool> is_healthy() override { co_return healthy; }
    std::optional<std::uint32_t> get_node_id() const override { return node_; }
    bool uses_mutual_tls() const override { return mutual_tls; }
    cluster_view::Op<std::uint32_t> get_hsm_management_session_handle() override {
        if (!healthy)
            co_return std::unexpected(
                HsmConnectionError(HsmConnectionError::Variant::Disconnected));
        co_return handle;
    }
    cluster_view::Op<std::uint32_t> get_hsm_cryptographic_session_handle() override {
        // Checked before healthy, so a configured failure is the one reported even when the HSM is
        // also unhealthy.
        if (crypto_session_failure) co_return std::unexpected(*crypto_session_failure);
        if (!healthy)
            co_return std::unexpected(
                HsmConnectionError(HsmConnectionError::Variant::Disconnected));
        co_return handle;
    }
    cluster_view::Op<PasswordBinding> password_binding() override {
        // Hands out a clone because the fake keeps its own key for later calls.
        co_return PasswordBinding{key.clone(), initialization_value};
    }
    cluster_view::Op<HsmResponse> send_to_management_e2e(HsmRequest request) override {
        // An injected failure returns before answer() is reached, so it leaves the list position,
        // the recorded login payload and login_failures_left untouched. It is counted here since
        // answer() does its own counting; either way a request counts once.
        if (const auto failed = send_failures.find(request.header().opcode);
            failed != send_failures.end()) {
            ++seen[request.header().opcode];
            co_return std::unexpected(failed->second);
        }
        co_return answer(request);
    }
    // The fake's policy never waits: a retried send is the same single answer.
    cluster_view::Op<HsmResponse> send_to_cryptographic_e2e(HsmRequest request) override {
        co_return co_await send_to_cryptographic_e2e_no_retry(std::move(request));
    }
    cluster_view::Op<HsmResponse> send_to_cryptographic_e2e_no_retry(HsmRequest request) override {
        // The two variants that delegate here are counted once each, and a send that yields a
        // scripted error counts too.
        ++crypto_sends;
        if (crypto_results.empty()) co_return reply(request.header().opcode, 0);
        auto next = std::move(crypto_results.front());
        if (crypto_results.size() > 1) crypto_results.erase(crypto_results.begin());
        co_return next;
    }
    cluster_view::Op<HsmResponse> send_secure_request_to_cryptographic_e2e_no_retry(
        orvo_marshaling::common::SecretHsmRequest) override {
        // Kept apart from the other cryptographic sends: neither crypto_sends nor crypto_results
        // is touched.
        ++secure_sends;
        co_return reply(0, 0);
    }
    cluster_view::Op<HsmResponse> send_to_cryptographic_e2e_with_operation_configuration_no_retry(
        HsmRequest request, cluster_view::OperationConfiguration configuration) override {
        last_timeout = configuration.timeout;
        co_return co_await send_to_cryptographic_e2e_no_retry(std::move(request));
    }
    cluster_view::Op<void> add_error_metric() override {
        // When metrics are unavailable the count stays as it was, so the connection's rank in
        // FakeCluster::pick_connection does not change.
        if (!metrics_available)
            co_return std::unexpected(
                HsmConnectionError(HsmConnectionError::Variant::Disconnected));
        ++error_metrics;
        co_return std::expected<void, HsmConnectionError>{};
    }
    cluster_view::Op<void> to_failed_authentication() override {
        // Only the text changes. The healthy flag is left alone, so the cluster goes on offering
        // this connection.
        state = "FailedAuthentication";
        co_return std::expected<void, HsmConnectionError>{};
    }
    boost::asio::awaitable<void> to_disconnected() override {
        state = "Disconnected";
        co_return;
    }
    boost::asio::awaitable<void> reconnect() override {
        ++reconnects;
        co_return;
    }

    // Cases are tried in order: a paged user list, then a pending login failure, then the status
    // map. An opcode with no entry there succeeds with status 0 and an empty body.
    std::expected<HsmResponse, HsmConnectionError> answer(const HsmRequest& request) {
        const auto opcode = request.header().opcode;
        ++seen[opcode];
        if (opcode == kLogin) last_login_payload = request.payload();
        // Any kList entry in the status map, even 0, switches paging off and gives a reply without
        // a body.
        if (opcode == kList && !status.contains(kList)) {
            // The count field tells how many records remain from this page on.
            const std::size_t page = list_page_index++;
            // With pages of 2 and 1 records and a page_count of 3, successive requests report 3,
            // then 1, then 0 with an empty page.
            std::uint32_t before = 0;
            for (std::size_t i = 0; i < page && i < pages.size(); ++i) {
                before += static_cast<std::uint32_t>(pages[i].size());
            }
            // The comparison keeps the unsigned subtraction from wrapping when page_count is
            // smaller than the records already served.
            const std::uint32_t remaining = page_count > before ? page_count - before : 0;
            if (page >= pages.size()) return reply(kList, 0, list_page({}, remaining));
            return reply(kList, 0, list_page(pages[page], remaining));
        }
        // Takes precedence over a kLogin entry in the status map. With the counter at 2, two
        // logins fail and the third gets the configured status.
        if (opcode == kLogin && login_failures_left > 0) {
            --login_failures_left;
            return reply(opcode, kLoginFailure);
        }
        const auto found = status.find(opcode);
        return reply(opcode, found == status.end() ? 0 : found->second);
    }

    // One page holding the whole table.
    void set_users(std::vector<Record> users) {
        // The size has to be read before users is moved into the page. An empty table still makes
        // one page, which has no records and a count of 0.
        page_count = static_cast<std::uint32_t>(users.size());
        pages = {std::move(users)};
        list_page_index = 0;
    }
    // Needed before listing the same table again, because the index keeps advancing and requests
    // past the last page get empty pages.
    void rewind() { list_page_index = 0; }

    // Governs the health check, both session handles and the cluster's list of healthy
    // connections. The send methods do not consult it.
    bool healthy = true;
    bool mutual_tls = false;
    bool metrics_available = true;
    // Set: the cryptographic session handle cannot be had, for this reason.
    std::optional<HsmConnectionError> crypto_session_failure;
    std::uint32_t handle = 258;
    std::uint32_t initialization_value = 0x0A0B0C0D;
    kestrion_secret_alloc::SecretVec key;
    std::map<std::uint16_t, std::uint32_t> status;
    // Failures of the management channel itself, in place of a reply (e.g. a server refusal the
    // end-to-end layer reports, or a lost link).
    std::map<std::uint16_t, HsmConnectionError> send_failures;
    std::vector<std::vector<Record>> pages;
    // Independent of pages: a test that fills pages directly must set this as well, or the replies
    // report 0 remaining.
    std::uint32_t page_count = 0;
    std::size_t list_page_index = 0;
    std::vector<std::expected<HsmResponse, HsmConnectionError>> crypto_results;
    // Covers the management channel only, including refused and failed requests.
    std::map<std::uint16_t, int> seen;
    Bytes last_login_payload;
    int crypto_sends = 0;
    int secure_sends = 0;
    std::optional<std::chrono::nanoseconds> last_timeout;
    int login_failures_left = 0;
    int error_metrics = 0;
    int reconnects = 0;
    std::string state = "Ready";

  private:
    std::string address_;
    std::uint32_t node_;
};

class FixedRetry final : public kestrion_provider_common::retry::Retry {
  public:
    explicit FixedRetry(std::size_t max) : max_(max) {}
    std::optional<std::chrono::nanoseconds> calculate_duration(
        std::uint8_t attempt) const override {
        // The limit itself is still allowed: with a max of 2, attempts up to 2 wait 10
        // microseconds and attempt 3 ends the retries.
        if (attempt > max_) return std::nullopt;
        return std::chrono::microseconds(10);
    }
    std::unique_ptr<Retry> boxed_clone() const override {
        return std::make_unique<FixedRetry>(max_);
    }
    std::string debug() const override { return "FixedRetry"; }

  private:
    std::size_t max_;
};

class FakeCluster final : public SessionCluster {
  public:
    boost::asio::awaitable<std::vector<ConnectionPtr>> get_hsm_connections() override {
        std::vector<ConnectionPtr> healthy;
        for (auto& hsm : hsms) {
            if (hsm->healthy) healthy.push_back(hsm);
        }
        co_return healthy;
    }
    // The least-used connection: error data points lower a connection's weight.
    boost::asio::awaitable<ConnectionPtr> pick_connection(
        std::vector<ConnectionPtr> candidates) override {
        // Stays null when there are no candidates. The strict comparison below lets the earliest
        // win a tie: error counts 1, 0, 0 select the second connection.
        ConnectionPtr best;
        int best_errors = 1 << 30;
        for (auto& c : candidates) {
            // The cast is unchecked, so every candidate must be a FakeHsm.
            const int errors = static_cast<FakeHsm&>(*c).error_metrics;
            if (errors < best_errors) {
                best = c;
                best_errors = errors;
            }
        }
        co_return best;
    }
    boost::asio::awaitable<std::vector<ConnectionPtr>> all_connections() override {
        // Includes unhealthy HSMs, unlike get_hsm_connections().
        co_return std::vector<ConnectionPtr>(hsms.begin(), hsms.end());
    }
    std::unique_ptr<kestrion_provider_common::retry::Retry> retry_policy() const override {
        // Each caller gets its own clone and the cluster keeps the original; null means no policy
        // was set.
        return retry ? retry->boxed_clone() : nullptr;
    }
    std::set<std::uint8_t> allowed_features() const override { return features; }
    // Returns the member itself, so changes made through the reference persist across calls and
    // the cluster must outlive it.
    cluster_view::StoredCredential& stored_credential() override { return stored; }

    std::vector<std::shared_ptr<FakeHsm>> hsms;
    std::unique_ptr<kestrion_provider_common::retry::Retry> retry;
    std::set<std::uint8_t> features;
    cluster_view::StoredCredential stored;
};

inline std::shared_ptr<FakeCluster> cluster_of(std::size_t n) {
    auto cluster = std::make_shared<FakeCluster>();
    for (std::size_t i = 0; i < n; ++i) {
        // Node ids start at 0 while the last part of the address starts at 1, so the first HSM is
        // node 0 with an address ending in 1.
        cluster->hsms.push_back(std::make_shared<FakeHsm>("10.0.0." + std::to_string(i + 1),
                                                          static_cast<std::uint32_t>(i)));
    }
    return cluster;
}

// A connection object to the server of `hsm`, never linked: what an ephemeral key created there
// records.
inline std::shared_ptr<HsmConnection> connection_to(const FakeHsm& hsm) {
    // The values are positional and must follow the field order of Settings. Only the address and
    // port come from the fake.
    HsmConnection::Settings settings{
        nullptr,
        nullptr,
        {},
        nullptr,
        kestrion_provider_common::connection_mgmt::hsm_info::HsmInfo(
            hsm.address(), hsm.port(), std::nullopt, std::nullopt, true),
        std::chrono::seconds(1),
        nullptr,
        false,
        std::make_shared<kestrion_sdk_common::Notify>(),
        false};
    return HsmConnection::new_(std::move(settings));
}

inline HsmKey ephemeral_key(std::uint64_t handle, const std::shared_ptr<HsmConnection>& on) {
    return HsmKey(object::key::create_ephemeral_hsm_key(handle, on, std::nullopt));
}
// Carries a set of nodes where ephemeral_key() ties the key to one connection.
inline HsmKey persistent_key(std::uint64_t handle, std::set<std::uint32_t> nodes) {
    return HsmKey(std::make_shared<PersistentHsmKey>(handle, std::nullopt, std::move(nodes)));
}

inline UserCredential credential(std::string name, std::string password,
                                 std::uint32_t user_type = 1) {
    UserCredential c;
    // The result is dereferenced without a check, so the name must be one that try_from accepts.
    c.username = *orvo_api_sys::Username::try_from(name);
    c.password = SecretString(password);
    c.user_type = user_type;
    return c;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    // The width of two keeps leading zeros: the bytes 10 and 255 give "0aff".
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace provider_orvo::session::fakes

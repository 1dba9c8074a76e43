// The HSM connection: its state machine, accessors and send operations.
#include <provider_orvo/hsm_connection/hsm_connection.hpp>

#include <kestrion_provider_common/server_connection/server_connection.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/time.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>

namespace provider_orvo::hsm_connection::hsm_connection_impl {
namespace {
constexpr std::string_view log_target =
    "kestrion_provider::orvo::hsm_connection::hsm_connection_impl";
using HV = HsmConnectionError::Variant;
using S = InternalStateDiscriminants;
using kestrion_core::session::authentication::LoginError;
using LV = LoginError::Variant;
}  // namespace

// A two-way choice: a reason other than Throttled is shown as ConnectionError, so a further
// RetryReason would need a branch of its own here.
std::string_view debug_name(RetryReason reason) noexcept {
    return reason == RetryReason::Throttled ? "Throttled" : "ConnectionError";
}

// duration_cast cuts towards zero, so the text can be shorter than the real pause: 250,000,000 ns
// gives "250ms", 1,999,999 ns gives "1ms", and a pause below one millisecond gives "0ms".
std::string pause_text(std::chrono::nanoseconds pause) {
    return fmt::format("{}ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
}

namespace {

bool is_throttled(const kestrion_marshaling_common::errors::FirmwareError& error) {
    return error.variant() == kestrion_marshaling_common::errors::FirmwareError::Variant::Throttled;
}

// Sorts one outcome into throttled, lost connection or final. Throttling can show up in two
// places: as a firmware error inside a failed exchange, or in the header of a response that did
// arrive, so both branches test for it. An empty result tells the caller to hand the outcome on as
// it is.
template <class Response>
std::optional<RetryReason> should_retry_impl(
    const std::expected<Response, HsmConnectionError>& result) {
    constexpr std::string_view log_target = "kestrion_provider::common::retry";
    if (!result) {
        const HsmConnectionError& error = result.error();
        // Tested before the firmware error, so a Disconnected error is reported as ConnectionError
        // whatever else it carries. repeating_send reacts to this reason by returning the result,
        // not by sending again.
        if (error.variant() == HV::Disconnected) return RetryReason::ConnectionError;
        if (const auto* firmware = error.firmware_error(); firmware && is_throttled(*firmware)) {
            return RetryReason::Throttled;
        }
        KLOG_DEBUG("Request will not be retried due to connection error: {}", error.message());
        return std::nullopt;
    }
    // The exchange itself worked, but the HSM may still have turned the command down, which the
    // header shows. A header that verifies is a success and needs no retry.
    auto verdict = result->verify_header();
    if (verdict) return std::nullopt;
    if (is_throttled(verdict.error())) return RetryReason::Throttled;
    KLOG_DEBUG("Request will not be retried due to firmware error: {}", verdict.error().message());
    return std::nullopt;
}

}  // namespace

std::optional<RetryReason> should_retry(
    const std::expected<HsmResponse, HsmConnectionError>& result) {
    return should_retry_impl(result);
}
std::optional<RetryReason> should_retry(
    const std::expected<SecretHsmResponse, HsmConnectionError>& result) {
    return should_retry_impl(result);
}

// ----- state ----------------------------------------------------------------------------------

struct InternalState {
    // The kind decides which other fields count. Disconnected and Connecting hold neither link nor
    // worker; Connected, Ready and FailedAuthentication hold the link. The steps between those
    // last three change only this field, so link, worker and attempt number carry over. A
    // default-constructed value is the Disconnected state, which is why resets assign
    // InternalState{}.
    S kind = S::Disconnected;
    // Set whenever holds_link(kind) is true. Readers copy the pointer under the lock and use it
    // afterwards, so a link replaced by a reconnect lives on until the last request using it is
    // done.
    std::shared_ptr<HsmConnectionInternal> link;
    // May be null beside a valid link when no keep-alive starter is set, so check it before use;
    // the health checks treat a missing worker as healthy.
    std::shared_ptr<KeepAliveWorkerHandle> worker;
    // Which connect attempt a Connecting value belongs to.
    std::uint64_t attempt = 0;
};

namespace {

// Every 3 seconds one keep-alive on every link; three failures in a row end it.
class StandardKeepAlive final : public KeepAliveWorkerHandle {
  public:
    // The worker gets only a weak reference to the link. lock() yields a shared pointer just long
    // enough to convert it to the KeepAliveSender interface, so the worker does not keep the link
    // alive. If the link is already gone, the worker starts with an empty reference.
    StandardKeepAlive(std::weak_ptr<HsmConnectionInternal> link,
                      hsm_connection_internal::ReconnectSignal signal)
        : worker_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      kestrion_sdk_common::timer_settings().keep_alive_period),
                  std::weak_ptr<kestrion_provider_common::keep_alive::KeepAliveSender>(link.lock()),
                  std::move(signal), 3) {}
    bool is_healthy() const noexcept override { return worker_.is_healthy(); }

  private:
    kestrion_provider_common::keep_alive::KeepAliveWorker worker_;
};

}  // namespace

// What the connection keeps between calls: fixed settings, the current state behind an async lock,
// and two replaceable factories. Methods take state_lock briefly, copy or swap what they need and
// release it before building links, talking to the HSM or calling the state updater. Because the
// state can change in those gaps, each later step checks kind, and where needed attempt, again.
struct HsmConnection::Impl {
    explicit Impl(Settings s) : settings(std::move(s)) {}
    Settings settings;
    kestrion_sdk_common::AsyncRwLock state_lock;
    InternalState state;  // guarded by state_lock
    // Starts at 1, so the attempt value 0 of a default InternalState can't be mistaken for a real
    // connect attempt.
    std::atomic<std::uint64_t> next_attempt{1};
    // Neither factory is guarded by state_lock and the setters assign them directly, so replace
    // them before a connect can be running.
    LinkBuilder link_builder;
    KeepAliveStarter keep_alive_starter;
};

namespace {

// FailedAuthentication counts too: the link is up and requests can still go out on it, although
// healthy_state reports it as not healthy. Connecting does not count, because its link is not
// stored yet.
bool holds_link(S kind) {
    return kind == S::Connected || kind == S::Ready || kind == S::FailedAuthentication;
}

// Fallback after a failed update: true for FailedAuthentication, false for Disconnected.
bool falls_back_to_failed_authentication(const error::UpdateHsmConnectionStateError& error) {
    const LoginError* login = error.login_error();
    if (!login) return true;  // MfaCredentials
    // The listed variants give the link up. A login failure outside the list, including a variant
    // added later, falls to the default and keeps the link in FailedAuthentication.
    switch (login->variant()) {
        case LV::AlreadyLoggedIn:
        case LV::AnotherUserAlreadyLoggedIn:
        case LV::AuthenticationCredentialRetrievalFailure:
        case LV::Device:
        case LV::Provider:
        case LV::InternalError:
        case LV::InvalidSession:
            return false;
        default:
            return true;
    }
}

}  // namespace

// Installs the standard factories: links come from the full connect sequence of
// HsmConnectionInternal::new_, keep-alives from StandardKeepAlive. No network traffic starts here;
// the state stays Disconnected until a connect is requested.
HsmConnection::HsmConnection(Settings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {
    impl_->link_builder = [](LinkSettings link_settings) {
        return HsmConnectionInternal::new_(std::move(link_settings));
    };
    impl_->keep_alive_starter = [](std::weak_ptr<HsmConnectionInternal> link,
                                   hsm_connection_internal::ReconnectSignal signal) {
        return std::shared_ptr<KeepAliveWorkerHandle>(
            std::make_shared<StandardKeepAlive>(std::move(link), std::move(signal)));
    };
}

HsmConnection::~HsmConnection() = default;

// Create connections through here. The sends, the state update and the cleanup call
// shared_from_this, which throws std::bad_weak_ptr for an object that no shared_ptr owns.
std::shared_ptr<HsmConnection> HsmConnection::new_(Settings settings) {
    return std::shared_ptr<HsmConnection>(new HsmConnection(std::move(settings)));
}

std::string HsmConnection::display() const {
    return fmt::format("{}:{}", impl_->settings.hsm_info.address(),
                       impl_->settings.hsm_info.port());
}
const hsm_connection_internal::HsmInfo& HsmConnection::hsm_info() const noexcept {
    return impl_->settings.hsm_info;
}
const hsm_connection_internal::ReconnectSignal& HsmConnection::reconnect_signal() const noexcept {
    return impl_->settings.reconnect_notifier;
}
std::chrono::nanoseconds HsmConnection::client_execution_timeout() const noexcept {
    return impl_->settings.client_execution_timeout;
}
bool HsmConnection::no_clear_key_extraction() const noexcept {
    return impl_->settings.no_clear_key_extraction;
}
void HsmConnection::set_link_builder(LinkBuilder builder) {
    impl_->link_builder = std::move(builder);
}
// An empty function is allowed and switches keep-alives off: connect_and_update_state then stores
// no worker.
void HsmConnection::set_keep_alive_starter(KeepAliveStarter starter) {
    impl_->keep_alive_starter = std::move(starter);
}

// A snapshot: the lock is released on return, so the state may have moved on by the time the
// caller looks at the value.
boost::asio::awaitable<InternalStateDiscriminants> HsmConnection::state() {
    auto guard = co_await impl_->state_lock.read();
    co_return impl_->state.kind;
}

// Lets the state updater clear what it holds for this connection. Its callers release state_lock
// first, so the updater can call back into the connection. An expired updater means there is
// nothing to do, and a failed cleanup is only logged, so the disconnect goes ahead regardless.
boost::asio::awaitable<void> HsmConnection::drop_internal_state(StateUpdaterRef state_updater) {
    auto updater = state_updater.lock();
    if (!updater) co_return;
    KLOG_DEBUG("Cleaning up HSM connection state");
    auto cleaned = co_await updater->cleanup_hsm_connection_state(shared_from_this());
    if (!cleaned) KLOG_WARN("Hsm connection cleanup failed: {}", cleaned.error().message());
}

boost::asio::awaitable<void> HsmConnection::to_disconnected(StateUpdaterRef state_updater) {
    InternalState old;
    {
        // The swap is all that happens under the lock. It applies to whatever state is found, a
        // running connect included; that attempt later sees that the state is no longer its own
        // and gives up its link. The updater's cleanup runs even if the state was Disconnected
        // already.
        auto guard = co_await impl_->state_lock.write();
        old = std::exchange(impl_->state, InternalState{});
    }
    old = InternalState{};  // stops the keep-alive task outside the lock
    co_await drop_internal_state(std::move(state_updater));
}

boost::asio::awaitable<std::expected<void, HsmConnectionError>>
HsmConnection::to_failed_authentication() {
    auto guard = co_await impl_->state_lock.write();
    // Allowed from Connected alone. If another task disconnected or replaced the state during the
    // update, this fails and the caller falls back to to_disconnected. Link, worker and attempt
    // stay as they are.
    if (impl_->state.kind != S::Connected) {
        co_return std::unexpected(HsmConnectionError::invalid_state_transition(
            impl_->state.kind, S::FailedAuthentication));
    }
    impl_->state.kind = S::FailedAuthentication;
    co_return std::expected<void, HsmConnectionError>{};
}

namespace {

// Claims the right to connect. Check and change happen under one write lock, so of two callers
// that find Disconnected one wins and the other gets ConnectingInProgress. Ready and
// FailedAuthentication are refused as invalid transitions: the old link must be dropped first, as
// reconnect does.
boost::asio::awaitable<std::expected<std::uint64_t, HsmConnectionError>> to_connecting(
    HsmConnection::Impl& impl) {
    auto guard = co_await impl.state_lock.write();
    switch (impl.state.kind) {
        case S::Disconnected: {
            // The number identifies this claim. connect_and_update_state compares it after each
            // long wait, since the kind alone can't tell its own Connecting from that of a later
            // attempt.
            const std::uint64_t attempt = impl.next_attempt.fetch_add(1);
            impl.state = InternalState{S::Connecting, nullptr, nullptr, attempt};
            co_return attempt;
        }
        // Connected still counts as connecting: the link exists, but its state update has not
        // finished, and Ready comes only after that.
        case S::Connecting:
        case S::Connected:
            co_return std::unexpected(HsmConnectionError(HV::ConnectingInProgress));
        default:
            co_return std::unexpected(
                HsmConnectionError::invalid_state_transition(impl.state.kind, S::Connecting));
    }
}

// The last step of a connect. It succeeds from Connected alone; the other results tell the
// connecting task what became of the state while its update was running.
boost::asio::awaitable<std::expected<void, HsmConnectionError>> to_ready(
    HsmConnection::Impl& impl) {
    auto guard = co_await impl.state_lock.write();
    switch (impl.state.kind) {
        case S::Connected:
            impl.state.kind = S::Ready;
            co_return std::expected<void, HsmConnectionError>{};
        case S::Disconnected:
            co_return std::unexpected(HsmConnectionError(HV::Disconnected));
        case S::Connecting:
            co_return std::unexpected(HsmConnectionError(HV::ConnectingInProgress));
        default:
            co_return std::unexpected(
                HsmConnectionError::invalid_state_transition(impl.state.kind, S::Ready));
    }
}

// Ready back to Connected for another state update, if the state is still this attempt's.
boost::asio::awaitable<bool> back_to_connected(HsmConnection::Impl& impl, std::uint64_t attempt) {
    // Kind and attempt must both match. If attempt 4 reached Ready, but another task has since
    // reconnected as attempt 5 and is Ready too, the kind fits and the number does not, so the
    // newer state is left alone.
    auto guard = co_await impl.state_lock.write();
    if (impl.state.kind != S::Ready || impl.state.attempt != attempt) co_return false;
    impl.state.kind = S::Connected;
    co_return true;
}

}  // namespace

boost::asio::awaitable<std::expected<void, HsmConnectionError>>
HsmConnection::connect_and_update_state(StateUpdaterRef state_updater) {
    // From here on this task owns the attempt. It builds a link without holding the lock, stores
    // it if the claim still stands, then runs the state update until the connection is Ready and
    // the login it used is current.
    auto attempt = co_await to_connecting(*impl_);
    if (!attempt) co_return std::unexpected(attempt.error());
    KLOG_INFO("HSM {} is connecting", display());

    const Settings& s = impl_->settings;
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries wrongly.
    LinkSettings link_settings{s.cluster_message_handler,
                               s.authentication_data,
                               s.network_data,
                               s.hsm_info,
                               s.sdk_version,
                               s.reconnect_notifier,
                               s.one_link};
    // Calling the builder only creates the awaitable; the connect sequence starts running when
    // co_spawn puts it on the strand below.
    auto build = impl_->link_builder(std::move(link_settings));
    // On a strand of its own: the build races its steps against time limits, and the losing
    // operation's cancellation must be emitted on the thread that owns it. A caller on the bare
    // runtime executor (the blocking bridge) would otherwise cancel across threads.
    auto built = co_await boost::asio::co_spawn(
        boost::asio::make_strand(co_await boost::asio::this_coro::executor), std::move(build),
        boost::asio::use_awaitable);
    if (!built) {
        // A newer state written by another task (a logout, say) is not ours to replace.
        bool still_ours = false;
        {
            auto guard = co_await impl_->state_lock.write();
            // Say attempt 3 fails after a logout and a second connect: the state is then
            // Connecting with attempt 4. The kind alone would match and the reset would wipe the
            // newer attempt, so the number is compared too.
            if (impl_->state.kind == S::Connecting && impl_->state.attempt == *attempt) {
                impl_->state = InternalState{};
                still_ours = true;
            }
        }
        // Runs after the write lock is released, and only if the state was reset here; otherwise
        // the cleanup would hit the data of whoever replaced it.
        if (still_ours) co_await drop_internal_state(state_updater);
        co_return std::unexpected(built.error());
    }
    std::shared_ptr<HsmConnectionInternal> link = std::move(*built);
    KLOG_INFO("HSM {} has fips state {}", display(), link->fips_state());
    // Written to the settings, not to the state, so get_node_id can still answer after the link is
    // gone.
    impl_->settings.hsm_info.update_node_id(link->node_id());
    impl_->settings.hsm_info.update_zone_id(link->zone_id());

    std::shared_ptr<KeepAliveWorkerHandle> worker;
    // Started before the state is stored, so Connected never appears without its worker. If the
    // claim turns out to be lost below, this local pointer drops the worker again on return.
    if (impl_->keep_alive_starter) worker = impl_->keep_alive_starter(link, s.reconnect_notifier);

    // Only the attempt that moved the state to Connecting may store its link: a logout or a
    // second connect that overlapped this one keeps what it wrote.
    {
        auto guard = co_await impl_->state_lock.write();
        if (impl_->state.kind != S::Connecting || impl_->state.attempt != *attempt) {
            // Copied so that the lock can be released before the unwanted link is shut down; the
            // error is then chosen from the copy, not from a state that may have changed again.
            const S current = impl_->state.kind;
            guard.unlock();
            link->mark_disconnected();
            if (current == S::Disconnected)
                co_return std::unexpected(HsmConnectionError(HV::Disconnected));
            if (current == S::Connecting)
                co_return std::unexpected(HsmConnectionError(HV::ConnectingInProgress));
            co_return std::unexpected(
                HsmConnectionError::invalid_state_transition(current, S::Connected));
        }
        // Keeps the number of the claim, which lets back_to_connected recognise this link later.
        impl_->state = InternalState{S::Connected, link, std::move(worker), *attempt};
    }
    KLOG_INFO("Updating the state of HSM {}", display());

    for (;;) {
        // The 0 is a placeholder for the case that the updater is gone: the pass then counts as
        // updated, the state goes to Ready and the loop ends without comparing generations.
        std::expected<std::uint64_t, error::UpdateHsmConnectionStateError> updated{0};
        auto updater = state_updater.lock();
        if (updater) {
            KLOG_DEBUG("Updating internal HSM connection state");
            // The state is Connected during this call, so the updater can already send over the
            // link, while is_healthy still answers false. The result is the credential generation
            // the update worked with.
            updated = co_await updater->update_hsm_connection_state(shared_from_this());
        }
        if (!updated) {
            const error::UpdateHsmConnectionStateError& failure = updated.error();
            if (falls_back_to_failed_authentication(failure)) {
                // Can fail if the state changed during the update. The connection is then fully
                // disconnected, so that no half-initialised link stays behind.
                if (auto marked = co_await to_failed_authentication(); !marked) {
                    KLOG_ERROR(
                        "Failed to mark connection as failed authentication, falling back to "
                        "disconnected. {}.",
                        marked.error().message());
                    co_await to_disconnected(state_updater);
                }
            } else {
                co_await to_disconnected(state_updater);
            }
            // Login failures are reported with the HSM's address and port, other update failures
            // as InitializationError. Either way the caller gets the original failure, not the
            // outcome of the fallback.
            if (const LoginError* login = failure.login_error()) {
                co_return std::unexpected(HsmConnectionError::login(display(), *login));
            }
            co_return std::unexpected(HsmConnectionError(HV::InitializationError, failure));
        }
        // The generation is compared after this step, not before: a login that comes later finds
        // the connection among the Ready ones, and an earlier one shows up as a changed
        // generation.
        auto ready = co_await to_ready(*impl_);
        if (!ready) co_return std::unexpected(ready.error());
        // A user login that listed the Ready HSMs while this one was still Connected, after its
        // update had read the stored login, did not reach it: log it in now.
        if (!updater || co_await updater->credential_generation() == *updated) break;
        // For example, the update used generation 7 and the updater now reports 8: the state
        // returns to Connected and the loop updates once more. Going back is needed because
        // to_ready and to_failed_authentication accept only Connected.
        if (!co_await back_to_connected(*impl_, *attempt)) break;  // replaced meanwhile
        KLOG_INFO("The login changed while HSM {} was connecting; updating its state again",
                  display());
    }
    KLOG_INFO("HSM {} is connected and ready", display());
    co_return std::expected<void, HsmConnectionError>{};
}

boost::asio::awaitable<std::expected<void, HsmConnectionError>> HsmConnection::reconnect(
    StateUpdaterRef state_updater) {
    // Drops whatever state there is, healthy or not, because to_connecting accepts only
    // Disconnected. Another task may claim the connection between the two calls; this one then
    // returns ConnectingInProgress.
    co_await to_disconnected(state_updater);
    co_return co_await connect_and_update_state(std::move(state_updater));
}

boost::asio::awaitable<void> HsmConnection::reconnect_if_not_reconnecting(
    std::shared_ptr<HsmConnection> connection, StateUpdaterRef state_updater) {
    // The first look takes just the read lock, so a healthy connection costs little. Connecting
    // and Connected are left to the task working on them, and FailedAuthentication is left as it
    // is.
    bool needed = false;
    {
        auto guard = co_await connection->impl_->state_lock.read();
        const InternalState& st = connection->impl_->state;
        if (st.kind == S::Disconnected) {
            needed = true;
        } else if (st.kind == S::Ready) {
            // Either sign is enough: a link that reports itself unhealthy, or a keep-alive worker
            // that does, even if the link still looks up.
            needed = !st.link->is_healthy() || (st.worker && !st.worker->is_healthy());
        }
    }
    if (!needed) co_return;
    const std::string hsm = connection->hsm_info().debug();
    KLOG_INFO("Connection {} is unhealthy, attempting to reconnect", hsm);

    std::optional<HsmConnectionError> failure;
    {
        // Declared outside the guard's scope, so the old link and worker are destroyed after the
        // lock is released.
        InternalState old;
        {
            auto guard = co_await connection->impl_->state_lock.write();
            const S kind = connection->impl_->state.kind;
            // Checked again because the read lock was released in between and another task may
            // have started a connect. That one is kept, and this call ends with a warning.
            if (kind == S::Connected || kind == S::Connecting) {
                failure = HsmConnectionError(HV::ConnectingInProgress);
            } else {
                old = std::exchange(connection->impl_->state, InternalState{});
            }
        }
    }
    if (!failure) {
        co_await connection->drop_internal_state(state_updater);
        auto connected = co_await connection->connect_and_update_state(state_updater);
        if (!connected) failure = connected.error();
    }
    // Failures end here in the log; the caller gets no result and has to look at the state or the
    // health instead.
    if (failure) KLOG_WARN("CC000: Failed to reconnect {}. Error: {}", hsm, failure->message());
}

// ----- accessors ------------------------------------------------------------------------------

namespace {
// Call it with state_lock held. Ready is tested first because it guarantees that link is set; the
// other kinds end the expression before the pointer is used.
bool healthy_state(const InternalState& st) {
    return st.kind == S::Ready && st.link->is_healthy() && (!st.worker || st.worker->is_healthy());
}
}  // namespace

boost::asio::awaitable<bool> HsmConnection::is_healthy() {
    auto guard = co_await impl_->state_lock.read();
    co_return healthy_state(impl_->state);
}

// An empty result means the lock was not free at once, so the health is unknown; don't read it as
// unhealthy.
std::optional<bool> HsmConnection::try_is_healthy() {
    auto guard = impl_->state_lock.try_read();
    if (!guard) return std::nullopt;
    return healthy_state(impl_->state);
}

std::shared_ptr<HsmConnectionInternal> HsmConnection::hsm_connection_internal_now() {
    // A null result has two causes that the caller can't tell apart: the lock was busy, or the
    // state holds no link. Use hsm_connection_internal where the difference matters.
    auto guard = impl_->state_lock.try_read();
    if (!guard || !holds_link(impl_->state.kind)) return nullptr;
    return impl_->state.link;
}

boost::asio::awaitable<std::expected<std::shared_ptr<HsmConnectionInternal>, HsmConnectionError>>
HsmConnection::hsm_connection_internal() {
    // Every request reads the link here: no suspension while nobody changes the state.
    auto guard = impl_->state_lock.try_read();
    // Suspends only if the quick attempt failed. Either way the guard is held until the pointer
    // has been copied out.
    if (!guard) guard.emplace(co_await impl_->state_lock.read());
    if (!holds_link(impl_->state.kind))
        co_return std::unexpected(HsmConnectionError(HV::Disconnected));
    co_return impl_->state.link;
}

boost::asio::awaitable<std::expected<std::shared_ptr<hsm_connection_metrics::HsmConnectionMetrics>,
                                     HsmConnectionError>>
HsmConnection::metrics() {
    // The counters belong to the link: HsmConnectionInternal::new_ creates a fresh set, so they
    // start again after a reconnect.
    auto link = co_await hsm_connection_internal();
    if (!link) co_return std::unexpected(link.error());
    co_return (*link)->metrics();
}

boost::asio::awaitable<std::expected<std::uint32_t, HsmConnectionError>>
HsmConnection::get_hsm_management_session_handle() {
    // The handle belongs to the session of the current link. Fetch it again after a reconnect,
    // because sends reject requests whose handle does not match their channel.
    auto link = co_await hsm_connection_internal();
    if (!link) co_return std::unexpected(link.error());
    co_return (*link)->management().e2e->e2e_session_handle();
}

boost::asio::awaitable<std::expected<std::uint32_t, HsmConnectionError>>
HsmConnection::get_hsm_cryptographic_session_handle() {
    auto link = co_await hsm_connection_internal();
    if (!link) co_return std::unexpected(link.error());
    co_return (*link)->cryptographic().e2e->e2e_session_handle();
}

std::optional<std::uint32_t> HsmConnection::get_node_id() const {
    return impl_->settings.hsm_info.node_id();
}

// ----- sends ----------------------------------------------------------------------------------

namespace {

// Secret uses the cryptographic channel as well, but delivers the answer as a SecretHsmResponse.
enum class Channel : std::uint8_t { Management, Cryptographic, Secret };

template <class Response>
boost::asio::awaitable<std::expected<Response, HsmConnectionError>> one_exchange(
    std::shared_ptr<HsmConnectionInternal> link, Channel channel, HsmRequest request,
    std::chrono::nanoseconds timeout) {
    // The response type is settled at compile time. For SecretHsmResponse the channel argument is
    // not looked at; for HsmResponse a value other than Management goes to the cryptographic
    // channel.
    if constexpr (std::is_same_v<Response, HsmResponse>) {
        if (channel == Channel::Management)
            co_return co_await link->send_to_management_e2e(std::move(request), timeout);
        co_return co_await link->send_to_cryptographic_e2e(std::move(request), timeout);
    } else {
        co_return co_await link->send_to_cryptographic_e2e_for_secure_response(std::move(request),
                                                                               timeout);
    }
}

// Sends once, then repeats while the HSM throttles and the policy grants a pause. Holding self by
// shared_ptr keeps the connection alive across the waits, and with it the policy, which is passed
// as a raw pointer into the connection's settings.
template <class Response>
boost::asio::awaitable<std::expected<Response, HsmConnectionError>> repeating_send(
    std::shared_ptr<HsmConnection> self, const Retry* retry_policy, Channel channel,
    HsmRequest request, std::chrono::nanoseconds timeout) {
    auto link = co_await self->hsm_connection_internal();
    if (!link) co_return std::unexpected(link.error());
    // The request is copied for each exchange, because a throttled one has to be sent again
    // unchanged. The timeout applies to each exchange; the pauses come on top.
    std::expected<Response, HsmConnectionError> result =
        co_await one_exchange<Response>(std::move(*link), channel, request, timeout);
    std::uint8_t attempt = 1;
    std::optional<std::string> address;
    for (;;) {
        if (!retry_policy) co_return result;
        auto reason = should_retry(result);
        if (!reason) co_return result;
        // No duration means that the policy has no more retries to give, and the last result,
        // still the throttled one, goes back to the caller.
        auto pause = retry_policy->calculate_duration(attempt);
        if (!pause) co_return result;
        const std::string text = pause_text(*pause);
        if (*reason == RetryReason::ConnectionError) co_return result;
        // Looked up on the first retry and then reused for the log text. If the link is gone by
        // now, the call ends with Disconnected without waiting.
        if (!address) {
            auto current = co_await self->hsm_connection_internal();
            if (!current) co_return std::unexpected(HsmConnectionError(HV::Disconnected));
            address = fmt::format("{}:{}", (*current)->hsm_info().address(),
                                  (*current)->hsm_info().port());
        }
        KLOG_WARN(
            "HL001: Throttling request and waiting {} for retry #{} on {}. For more information, "
            "refer to "
            "the QELVO Kestrion user guide\u2019s troubleshooting section on receiving messages "
            "indicating "
            "an HSM is throttled.",
            text, attempt, *address);
        co_await kestrion_sdk_common::time::sleep(*pause);
        // Fetched again after the pause, since a reconnect may have replaced the link while this
        // task slept. Sending on the old one would reach a dead connection.
        auto current = co_await self->hsm_connection_internal();
        if (!current) co_return std::unexpected(HsmConnectionError(HV::Disconnected));
        result = co_await one_exchange<Response>(std::move(*current), channel, request, timeout);
        // Stops before the 8-bit counter would wrap from 255 to 0. With the first send and retries
        // 1 to 255, a request goes out at most 256 times.
        if (attempt == 255) {
            KLOG_WARN("Max retry #{} reached. Will not retry further.", attempt);
            co_return result;
        }
        ++attempt;
    }
}

}  // namespace

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
HsmConnection::send_to_management_e2e(HsmRequest request) {
    return send_to_management_e2e_with_operation_configuration(std::move(request),
                                                               {client_execution_timeout()});
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
HsmConnection::send_to_management_e2e_with_operation_configuration(
    HsmRequest request, OperationConfiguration configuration) {
    // Not a coroutine itself: shared_from_this runs at the call, and the returned awaitable owns
    // the connection pointer and the request until it is done.
    return repeating_send<HsmResponse>(shared_from_this(), impl_->settings.retry_policy.get(),
                                       Channel::Management, std::move(request),
                                       configuration.timeout);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
HsmConnection::send_to_cryptographic_e2e(HsmRequest request) {
    return send_to_cryptographic_e2e_with_operation_configuration(std::move(request),
                                                                  {client_execution_timeout()});
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
HsmConnection::send_to_cryptographic_e2e_with_operation_configuration(
    HsmRequest request, OperationConfiguration configuration) {
    return repeating_send<HsmResponse>(shared_from_this(), impl_->settings.retry_policy.get(),
                                       Channel::Cryptographic, std::move(request),
                                       configuration.timeout);
}

boost::asio::awaitable<std::expected<SecretHsmResponse, HsmConnectionError>>
HsmConnection::secret_send_to_cryptographic_e2e(HsmRequest request) {
    return secret_send_to_cryptographic_e2e_with_operation_configuration(
        std::move(request), {client_execution_timeout()});
}

boost::asio::awaitable<std::expected<SecretHsmResponse, HsmConnectionError>>
HsmConnection::secret_send_to_cryptographic_e2e_with_operation_configuration(
    HsmRequest request, OperationConfiguration configuration) {
    return repeating_send<SecretHsmResponse>(shared_from_this(), impl_->settings.retry_policy.get(),
                                             Channel::Secret, std::move(request),
                                             configuration.timeout);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
HsmConnection::send_to_cryptographic_e2e_no_retry(HsmRequest request) {
    return send_to_cryptographic_e2e_with_operation_configuration_no_retry(
        std::move(request), {client_execution_timeout()});
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
HsmConnection::send_to_cryptographic_e2e_with_operation_configuration_no_retry(
    HsmRequest request, OperationConfiguration configuration) {
    // One exchange without should_retry, so a throttled answer goes straight to the caller, who
    // decides whether to repeat it.
    auto link = co_await hsm_connection_internal();
    if (!link) co_return std::unexpected(link.error());
    co_return co_await (*link)->send_to_cryptographic_e2e(std::move(request),
                                                          configuration.timeout);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
HsmConnection::send_secure_request_to_cryptographic_e2e_no_retry(SecretHsmRequest request) {
    // The request is moved straight through to the link. Repeating it would need a second copy of
    // the secret, as repeating_send keeps one.
    auto link = co_await hsm_connection_internal();
    if (!link) co_return std::unexpected(link.error());
    co_return co_await (*link)->send_secret_request_to_cryptographic_e2e(
        std::move(request), client_execution_timeout());
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
HsmConnection::send_to_cryptographic_server(HsmRequest request) {
    auto link = co_await hsm_connection_internal();
    if (!link) co_return std::unexpected(link.error());
    // Uses the server link directly: the request is not wrapped end to end, its session handle is
    // not compared, and the exchange is not counted in the metrics here.
    auto response = co_await (*link)->cryptographic().link->send(std::move(request),
                                                                 client_execution_timeout());
    if (!response) co_return std::unexpected(error::from_request_error(response.error()));
    co_return std::move(*response);
}

boost::asio::awaitable<std::expected<void, HsmConnectionError>>
HsmConnection::send_to_cryptographic_server_no_response(HsmRequest request) {
    auto link = co_await hsm_connection_internal();
    if (!link) co_return std::unexpected(link.error());
    // Success means that the message was handed to the link; whether the HSM received or accepted
    // it is not known.
    auto sent = (*link)->cryptographic().link->send_no_response(std::move(request));
    if (!sent) {
        // The error passes through two conversions, from dispatcher to request to connection
        // error, so callers see the same error type as from the sends that wait for an answer.
        co_return std::unexpected(error::from_request_error(
            kestrion_provider_common::dispatcher::dispatcher_error::to_request_error(
                sent.error())));
    }
    co_return std::expected<void, HsmConnectionError>{};
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
HsmConnection::send_to_management_server(HsmRequest request) {
    auto link = co_await hsm_connection_internal();
    if (!link) co_return std::unexpected(link.error());
    auto response =
        co_await (*link)->management().link->send(std::move(request), client_execution_timeout());
    if (!response) co_return std::unexpected(error::from_request_error(response.error()));
    co_return std::move(*response);
}

}  // namespace provider_orvo::hsm_connection::hsm_connection_impl

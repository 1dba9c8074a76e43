// The server link: outer TLS connect with retries, and the dispatcher with its reader thread.
// All coroutine code of the link lives in this one translation unit.
#include <kestrion_provider_common/server_connection/server_connection.hpp>

#include <kestrion_core/io_error.hpp>
#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/exit_stop.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/signal_mask.hpp>
#include <kestrion_sdk_common/task_logging.hpp>
#include <kestrion_sdk_common/thread_kept.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>
#include <kestrion_utils/retry.hpp>
#include <openssl_sys_binding/openssl_error.hpp>
#include <openssl_sys_binding/ossl_ptr.hpp>
#include <openssl_sys_binding/private_library_context.hpp>
#include <orvo_marshaling/common/dispatcher_hooks.hpp>
#include <orvo_marshaling/common/request_buffers.hpp>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include <fcntl.h>
#include <linux/futex.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace kestrion_provider_common {
namespace {
std::mutex libctx_mutex;
OSSL_LIB_CTX* installed_libctx = nullptr;
}  // namespace

OSSL_LIB_CTX* tls_library_context() {
    std::lock_guard lock(libctx_mutex);
    return installed_libctx != nullptr ? installed_libctx
                                       : openssl_sys_binding::private_library_context();
}

void set_tls_library_context(OSSL_LIB_CTX* context) noexcept {
    std::lock_guard lock(libctx_mutex);
    installed_libctx = context;
}

}  // namespace kestrion_provider_common

namespace kestrion_provider_common::dispatcher {

using dispatcher_error::DispatcherError;
using dispatcher_error::DispatcherStrategyError;
using ResponseResult = std::expected<HsmResponse, DispatcherError>;
using ResponseSender = kestrion_sdk_common::OneshotChannel<ResponseResult>::Sender;
using ResponseReceiver = kestrion_sdk_common::OneshotChannel<ResponseResult>::Receiver;
using Socket = asio::ip::tcp::socket;
using Runtime = std::shared_ptr<kestrion_sdk_common::event_loop::RuntimeLiveness>;

std::optional<std::uint32_t> expected_unmatchable_response_type(
    std::uint8_t request_type) noexcept {
    switch (request_type) {
        case 3:
            return 3;
        case 67:
            return 68;
        case 69:
            return 71;
        case 75:
            return 74;
        default:
            return std::nullopt;
    }
}

namespace {
constexpr std::string_view log_target = "kestrion_provider_common::dispatcher";

DispatcherStrategyError from_hook_error(const orvo_marshaling::common::DispatcherHookError& e) {
    using K = orvo_marshaling::common::DispatcherHookError::Kind;
    switch (e.kind) {
        case K::InvalidRequestPayloadLen:
            return DispatcherStrategyError(DispatcherStrategyError::Kind::InvalidRequestPayloadLen,
                                           e.text);
        case K::SliceToStructFailed:
            return DispatcherStrategyError(DispatcherStrategyError::Kind::SliceToStructFailed);
        case K::Disconnected:
            break;
    }
    return DispatcherStrategyError(DispatcherStrategyError::Kind::Disconnected);
}

// The engine's failure from what it queued after the caller's error mark (the latest names it);
// the caller pops to its mark.
boost::system::error_code ssl_failure_after_mark() {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) return asio::ssl::error::stream_truncated;
    return {static_cast<int>(code), asio::error::get_ssl_category()};
}

boost::system::error_code ssl_error_code() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return asio::ssl::error::stream_truncated;
    return {static_cast<int>(code), asio::error::get_ssl_category()};
}

kestrion_core::io_error::IoError io_error_from(const boost::system::error_code& ec) {
    using kestrion_core::io_error::IoError;
    using kestrion_core::io_error::IoErrorKind;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        return IoError(IoErrorKind::UnexpectedEof, "early eof");
    }
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return IoError::from_error_code(std::error_code(ec.value(), std::system_category()));
    }
    return IoError(IoErrorKind::Other, ec.message());
}
}  // namespace

// What the link's own threads (its reader, a flusher) have for tasks of the runtime: answers to
// tasks waiting on a channel, out-of-band messages, the reconnect signal. Waking a task touches
// the runtime, which these threads do not hold, so the work runs on the runtime, in the order
// handed over, and none of it once the runtime has gone. Blocked callers' slots need none of it:
// the steady path never comes here.
class RuntimeHandoff : public std::enable_shared_from_this<RuntimeHandoff> {
  public:
    using Work = std::move_only_function<void()>;
    RuntimeHandoff(boost::asio::any_io_executor executor, Runtime runtime)
        : executor_(std::move(executor)), runtime_(std::move(runtime)) {}

    void push(Work work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
            if (draining_) return;
            draining_ = true;
        }
        // Once the runtime has gone nothing drains any more: what is queued goes with the link.
        (void)runtime_->run_if_alive(
            [&] { boost::asio::post(executor_, [self = shared_from_this()] { self->drain(); }); });
    }

  private:
    void drain() {
        for (;;) {
            std::vector<Work> batch;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) {
                    draining_ = false;
                    return;
                }
                batch.swap(queue_);
            }
            for (auto& work : batch) work();
        }
    }

    boost::asio::any_io_executor executor_;
    Runtime runtime_;
    std::mutex mutex_;
    std::vector<Work> queue_;  // guarded by mutex_
    bool draining_ = false;    // guarded by mutex_
};
using Handoff = std::shared_ptr<RuntimeHandoff>;

namespace {
// Runs `work` on the spot, or hands it to the runtime when called from one of the link's own
// threads (`off_runtime`) of a link that belongs to a runtime.
void on_runtime(const Handoff& handoff, bool off_runtime, RuntimeHandoff::Work work) {
    if (off_runtime && handoff) {
        handoff->push(std::move(work));
    } else {
        work();
    }
}
}  // namespace

// Numbers requests and matches responses to them.
class StandardDispatcherStrategy {
  public:
    explicit StandardDispatcherStrategy(OutOfBandSender sender) : out_of_band_(std::move(sender)) {}

    std::expected<std::pair<std::vector<std::uint8_t>, std::uint64_t>, DispatcherStrategyError>
    prepare_packet_to_dispatch(HsmRequest request) {
        std::vector<std::uint8_t> frame;
        auto id = prepare_packet_into(std::move(request), frame);
        if (!id) return std::unexpected(std::move(id.error()));
        return std::pair{std::move(frame), *id};
    }

    // The same into the caller's buffer (its bytes replaced by the frame); returns the number.
    std::expected<std::uint64_t, DispatcherStrategyError> prepare_packet_into(
        HsmRequest request, std::vector<std::uint8_t>& frame) {
        if (auto verified = orvo_marshaling::common::verify(request); !verified) {
            return std::unexpected(from_hook_error(verified.error()));
        }
        const std::uint64_t id = counter_.fetch_add(1);
        KLOG_TRACE("Successfully generated unique id: {}", id);
        request.header_mut().inconnid = id;
        if (auto expected = expected_unmatchable_response_type(request.header().msg_type)) {
            std::unique_lock lock(mutex_);
            if (by_type_.contains(*expected)) {
                lock.unlock();
                KLOG_TRACE("Header of failed request: {}", request.debug());
                KLOG_ERROR("Failed to send request. Message type: {}", *expected);
                return std::unexpected(DispatcherStrategyError(
                    DispatcherStrategyError::Kind::RequestInProgress, std::to_string(*expected)));
            }
            if (auto old = by_id_.find(id); old != by_id_.end()) {
                KLOG_WARN("UX000: Unexpected overwrite for msg_type: {} with id: {} in tracker",
                          *expected, id);
                by_type_.erase(old->second);
                by_id_.erase(old);
            }
            by_type_.emplace(*expected, id);
            by_id_.emplace(id, *expected);
        }
        const auto header = request.header().to_bytes();
        const auto extended = request.extended_header_slice();
        const auto payload = request.payload_slice();
        frame.resize(header.size() + extended.size() + payload.size());
        auto out = std::copy(header.begin(), header.end(), frame.begin());
        out = std::copy(extended.begin(), extended.end(), out);
        std::copy(payload.begin(), payload.end(), out);
        // The request is in the frame: its buffer serves the thread's next one.
        orvo_marshaling::common::request_buffers::give_payload(request);
        KLOG_TRACE("Successfully created packet with unique id.");
        return id;
    }

    std::expected<std::pair<HsmResponse, std::optional<std::uint64_t>>, DispatcherStrategyError>
    process_packet_received(std::span<const std::uint8_t> frame) {
        auto parsed = orvo_marshaling::common::deserializer(frame);
        if (!parsed) return std::unexpected(from_hook_error(parsed.error()));
        HsmResponse response = std::move(*parsed);
        {
            std::lock_guard lock(mutex_);
            if (auto it = by_type_.find(response.header.msg_type); it != by_type_.end()) {
                const std::uint64_t id = it->second;
                by_id_.erase(id);
                by_type_.erase(it);
                KLOG_TRACE("Found unique_id in unhandled_response_map. Unique ID: {}", id);
                return std::pair{std::move(response), std::optional<std::uint64_t>(id)};
            }
        }
        if (response.header.inconnid != 0) {
            KLOG_TRACE("Successfully found unique_id for hsm response. Unique ID: {}",
                       response.header.inconnid);
            const std::uint64_t id = response.header.inconnid;
            return std::pair{std::move(response), std::optional<std::uint64_t>(id)};
        }
        KLOG_DEBUG(
            "UX000: Discarding HSM response because it does not match a pending request. Response "
            "header: {}",
            response.debug());
        return std::pair{std::move(response), std::optional<std::uint64_t>()};
    }

    void process_request_as_done(std::uint64_t id) {
        KLOG_DEBUG("Attempting to mark id {} as done", id);
        std::lock_guard lock(mutex_);
        if (auto it = by_id_.find(id); it != by_id_.end()) {
            by_type_.erase(it->second);
            by_id_.erase(it);
            KLOG_TRACE("Found unique_id in unhandled_response_map. Unique ID: {} marked as handled",
                       id);
        }
    }

    // From one of the link's own threads (`off_runtime`) the message is passed on by the runtime;
    // a receiver already gone is seen at once all the same.
    std::expected<void, DispatcherStrategyError> handle_non_application_response(
        HsmResponse response, const Handoff& handoff, bool off_runtime) {
        if (off_runtime && handoff && !out_of_band_.is_closed()) {
            handoff->push([sender = out_of_band_, response = std::move(response)]() mutable {
                if (!sender.send(std::move(response))) {
                    KLOG_ERROR("Failed to send out of band message to HsmConnection. Error: {}",
                               "SendError { .. }");
                }
            });
            return {};
        }
        if (auto sent = out_of_band_.send(std::move(response)); !sent) {
            KLOG_ERROR("Failed to send out of band message to HsmConnection. Error: {}",
                       "SendError { .. }");
            return std::unexpected(
                DispatcherStrategyError(DispatcherStrategyError::Kind::Disconnected));
        }
        return {};
    }

  private:
    OutOfBandSender out_of_band_;
    std::atomic<std::uint64_t> counter_{1};
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::uint64_t> by_type_;
    std::unordered_map<std::uint64_t, std::uint32_t> by_id_;
};

// Where a caller blocked on its own thread waits for its response: one per thread, reused for
// every request, so the steady path allocates no channel. Whoever takes the waiter out of the
// response map (the reader, the time-limit check, the link's end) puts exactly one result.
class ResponseSlot {
  public:
    void put(ResponseResult result) {
        result_.emplace(std::move(result));
        if (state_.exchange(kDone, std::memory_order_acq_rel) == kSleeping) {
            ::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }
    ResponseResult take() {
        std::uint32_t expected = kEmpty;
        if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
            while (state_.load(std::memory_order_acquire) == kSleeping) {
                ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
            }
        }
        ResponseResult result = std::move(*result_);
        result_.reset();
        state_.store(kEmpty, std::memory_order_relaxed);
        return result;
    }
    // Whether the result is there (take() then returns at once).
    bool ready() const noexcept { return state_.load(std::memory_order_acquire) == kDone; }

    enum class Woken { Result, Lead };
    // Sleeps until the result is there or the link's reading duty is handed to this caller
    // (Lead: it must read, and let go of the duty, even if its result came meanwhile).
    Woken await() {
        std::uint32_t expected = kEmpty;
        if (state_.compare_exchange_strong(expected, kSleeping)) {
            while (state_.load() == kSleeping) {
                ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
            }
        }
        if (!lead_.exchange(false)) return Woken::Result;
        std::uint32_t woken = kWoken;
        (void)state_.compare_exchange_strong(woken, kEmpty);
        return Woken::Lead;
    }
    // Hands the link's reading duty to the caller waiting here; false when its result is
    // already there. Only the duty's holder calls it.
    bool hand_lead() {
        std::uint32_t current = state_.load();
        if (current == kDone) return false;
        lead_.store(true);
        while (current != kDone) {
            if (state_.compare_exchange_weak(current, kWoken)) {
                if (current == kSleeping) {
                    ::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
                }
                break;
            }
        }
        return true;
    }

  private:
    static constexpr std::uint32_t kEmpty = 0;
    static constexpr std::uint32_t kSleeping = 1;
    static constexpr std::uint32_t kDone = 2;
    static constexpr std::uint32_t kWoken = 3;  // woken to take up the reading duty
    // A futex word: 32 bits.
    std::atomic<std::uint32_t> state_{kEmpty};
    std::atomic<bool> lead_{false};
    std::optional<ResponseResult> result_;
};

// One caller waiting for a response: a coroutine's channel, or a blocked thread's slot.
struct Waiter {
    std::optional<ResponseSender> sender;
    ResponseSlot* slot = nullptr;
    std::chrono::steady_clock::time_point deadline;

    // false: the caller had gone.
    bool deliver(ResponseResult result) && {
        if (slot != nullptr) {
            slot->put(std::move(result));
            return true;
        }
        return sender && std::move(*sender).send(std::move(result)).has_value();
    }
};

// The callers waiting for a response, by identifier.
class ResponseMap {
    static constexpr std::size_t shard_count = 16;
    struct Shard {
        std::mutex mutex;
        // Erased entries' nodes return to this pool (used under `mutex` only): a request's
        // entry costs no heap allocation once the link has carried a few.
        std::pmr::unsynchronized_pool_resource nodes;
        std::pmr::unordered_map<std::uint64_t, Waiter> pending{&nodes};
    };

  public:
    explicit ResponseMap(Handoff handoff) : handoff_(std::move(handoff)) {}

    std::expected<void, DispatcherError> insert(std::uint64_t id, Waiter waiter) {
        {
            Shard& shard = shard_of(id);
            std::lock_guard lock(shard.mutex);
            if (shard.pending.contains(id)) {
                KLOG_ERROR("UX000: Unexpected duplicate request found for unique_id {}", id);
                return std::unexpected(DispatcherError(DispatcherError::Kind::RegisterRequest));
            }
            shard.pending.emplace(id, std::move(waiter));
            pending_.fetch_add(1);
        }
        if (!is_active_.load()) {
            // Taken back unless the link's end took it first and answers it.
            if (remove(id)) {
                return std::unexpected(
                    DispatcherError::disconnected("Send Failed. Dispatcher is now disconnected."));
            }
        }
        return {};
    }

    std::optional<Waiter> remove(std::uint64_t id) {
        Shard& shard = shard_of(id);
        std::lock_guard lock(shard.mutex);
        auto it = shard.pending.find(id);
        if (it == shard.pending.end()) return std::nullopt;
        std::optional<Waiter> waiter(std::move(it->second));
        shard.pending.erase(it);
        pending_.fetch_sub(1);
        return waiter;
    }

    // Puts a result to a waiter taken out of the map. A task's channel is answered by the
    // runtime when the result comes from one of the link's own threads (`off_runtime`).
    void hand_over(Waiter waiter, ResponseResult result, bool off_runtime) {
        const bool blocked_thread = waiter.slot != nullptr;
        auto deliver = [waiter = std::move(waiter), result = std::move(result)]() mutable {
            if (!std::move(waiter).deliver(std::move(result))) {
                KLOG_INFO("Could not process HSM Response; Caller unavailable");
            }
        };
        if (blocked_thread) {
            deliver();
        } else {
            on_runtime(handoff_, off_runtime, std::move(deliver));
        }
    }

    // Answers every waiter whose time limit has passed with a receive timeout.
    void expire(std::chrono::steady_clock::time_point now, bool off_runtime) {
        for (auto& shard : shards_) {
            std::vector<Waiter> due;
            {
                std::lock_guard lock(shard.mutex);
                for (auto it = shard.pending.begin(); it != shard.pending.end();) {
                    if (it->second.deadline <= now) {
                        due.push_back(std::move(it->second));
                        it = shard.pending.erase(it);
                    } else {
                        ++it;
                    }
                }
                pending_.fetch_sub(due.size());
            }
            for (auto& waiter : due) {
                hand_over(std::move(waiter),
                          ResponseResult(std::unexpected(
                              DispatcherError(DispatcherError::Kind::ResponseReceiveTimeout))),
                          off_runtime);
            }
        }
    }

    void exit_all_active_operations(const DispatcherError& error, bool off_runtime = false) {
        KLOG_INFO("Exiting all active dispatcher operations");
        is_active_.store(false);
        KLOG_TRACE("Closing all active requests with error: {}", error.message());
        for (auto& shard : shards_) {
            // Moved out under the lock: the map's nodes belong to the shard's pool.
            std::vector<std::pair<std::uint64_t, Waiter>> taken;
            {
                std::lock_guard lock(shard.mutex);
                taken.reserve(shard.pending.size());
                for (auto& [id, waiter] : shard.pending) taken.emplace_back(id, std::move(waiter));
                shard.pending.clear();
                pending_.fetch_sub(taken.size());
            }
            for (auto& [id, waiter] : taken) {
                hand_over(std::move(waiter), ResponseResult(std::unexpected(error)), off_runtime);
            }
        }
    }

    bool is_active() const noexcept { return is_active_.load(); }
    // How many callers wait for a response.
    std::size_t pending() const noexcept { return pending_.load(); }

  private:
    Shard& shard_of(std::uint64_t id) { return shards_[id % shard_count]; }
    std::array<Shard, shard_count> shards_;
    std::atomic<bool> is_active_{true};
    std::atomic<std::size_t> pending_{0};
    Handoff handoff_;
};

// Delivers a result to its waiter, or a waiter-less response to the out-of-band path.
// `off_runtime`: called from one of the link's own threads.
std::expected<void, DispatcherError> send_packet_to_dispatcher(
    std::optional<std::uint64_t> id, ResponseResult result, StandardDispatcherStrategy& strategy,
    ResponseMap& response_map, const Handoff& handoff, bool off_runtime) {
    if (id) {
        if (auto waiter = response_map.remove(*id)) {
            response_map.hand_over(std::move(*waiter), std::move(result), off_runtime);
            return {};
        }
    }
    if (!result) {
        KLOG_ERROR("Disconnecting the dispatcher due to unexpected error. Out of band error: {}",
                   result.error().debug());
        return std::unexpected(
            DispatcherError::disconnected("Out of band handler does not handle dispatcher error."));
    }
    KLOG_TRACE("Unhandled Server response found in the dispatcher.");
    if (auto handled =
            strategy.handle_non_application_response(std::move(*result), handoff, off_runtime);
        !handled) {
        KLOG_ERROR("Dispatcher strategy failed to handle out of band message. Error: {}",
                   handled.error().debug());
        return std::unexpected(DispatcherError::strategy_disconnected(handled.error()));
    }
    return {};
}

// What the link's reader has read from the link and not yet handed out; the reader's alone.
class ReadBuffer {
  public:
    // At least this much is asked of the stream per read: a whole TLS record's plaintext fits.
    static constexpr std::size_t kChunk = 32 * 1024;

    std::size_t size() const noexcept { return end_ - begin_; }
    std::span<const std::uint8_t> unread() const noexcept {
        return std::span<const std::uint8_t>(bytes_).subspan(begin_, size());
    }
    asio::mutable_buffer free_space() noexcept {
        return asio::buffer(bytes_.data() + end_, bytes_.size() - end_);
    }
    void filled(std::size_t count) noexcept { end_ += count; }
    // Hands out the next `count` unread bytes; valid until drop_consumed.
    std::span<const std::uint8_t> take(std::size_t count) noexcept {
        auto taken = unread().first(count);
        begin_ += count;
        return taken;
    }
    // Forgets what was handed out; a buffer grown for one large frame shrinks back once empty.
    void drop_consumed() {
        if (begin_ == end_) {
            begin_ = end_ = 0;
            if (bytes_.size() > 4 * kChunk) {
                bytes_.resize(kChunk);
                bytes_.shrink_to_fit();
            }
        }
    }
    // Room after the unread bytes for a frame of `frame_size` bytes in all, and for a whole read.
    void make_room(std::size_t frame_size) {
        if (begin_ != 0) {
            std::memmove(bytes_.data(), bytes_.data() + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        }
        const std::size_t wanted = std::max(frame_size, end_ + kChunk);
        if (bytes_.size() < wanted) bytes_.resize(wanted);
    }

  private:
    std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(kChunk);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The link's outer TLS: one engine over memory buffers, guarded by a lock. The thread that makes a
// request seals it and sends it to the socket itself while the reader opens replies on its own
// thread; there is no writer task to hand frames to. A record that finds earlier bytes still
// leaving joins them and goes out with them in the next write.
class TlsEngine {
  public:
    explicit TlsEngine(SSL* ssl) : ssl_(ssl) {
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            throw std::bad_alloc();
        }
        // An empty input buffer means "more to come", not the end of the stream.
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl_, in, out);
        in_ = in;
        out_ = out;
    }
    ~TlsEngine() { SSL_free(ssl_); }
    TlsEngine(const TlsEngine&) = delete;
    TlsEngine& operator=(const TlsEngine&) = delete;

    SSL* native_handle() const noexcept { return ssl_; }

    // The bytes the engine has sealed and not yet taken; call with the lock held.
    std::span<const std::uint8_t> output() const {
        char* data = nullptr;
        const long length = BIO_get_mem_data(out_, &data);
        if (length <= 0) return {};
        return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)};
    }
    void clear_output() { (void)BIO_reset(out_); }
    void input(std::span<const std::uint8_t> bytes) {
        if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
    }

    std::mutex mutex;
    // Set after a fatal fault of the engine or the socket: nothing more is sealed.
    bool failed = false;
    // A write of `in_flight` is under way (by the thread that sealed it, or the flusher); records
    // sealed meanwhile wait in `waiting`.
    bool flushing = false;
    std::vector<std::uint8_t> waiting;
    std::vector<std::uint64_t> waiting_ids;
    std::vector<std::uint8_t> in_flight;       // the writer's alone while `flushing`
    std::vector<std::uint64_t> in_flight_ids;  // the writer's alone while `flushing`

  private:
    SSL* ssl_;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

// A socket the link owns once the handshake is done: blocking, outside the runtime's reactor.
class SocketFd {
  public:
    explicit SocketFd(int fd = -1) noexcept : fd_(fd) {}
    ~SocketFd() { reset(); }
    SocketFd(SocketFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SocketFd& operator=(SocketFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    int get() const noexcept { return fd_; }

  private:
    void reset() noexcept {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }
    int fd_;
};

// A connected socket and its TLS engine, as the connect step hands them to the dispatcher.
struct TlsConnection {
    SocketFd socket;
    std::unique_ptr<TlsEngine> tls;
};

// Requests' time limits are kept by whoever reads the link, which answers every waiter past its
// limit ten times a second: its blocking read returns at least that often.
constexpr std::chrono::milliseconds kTimeLimitCheck{100};

// What reading the link carries from one read to the next. It stays with the link: whoever reads
// (the reader thread or a caller reading for its own reply) takes up where the last one stopped.
struct ReadState {
    ReadBuffer buffer;
    std::vector<std::uint8_t> cipher = std::vector<std::uint8_t>(ReadBuffer::kChunk);
    std::chrono::steady_clock::time_point next_check =
        std::chrono::steady_clock::now() + kTimeLimitCheck;
};

// Everything the link's threads share with the dispatcher.
struct LinkShared : std::enable_shared_from_this<LinkShared> {
    explicit LinkShared(TlsConnection connection, OutOfBandSender oob, ReconnectSignal signal,
                        Handoff runtime)
        : socket(std::move(connection.socket)),
          tls(std::move(connection.tls)),
          strategy(std::move(oob)),
          response_map(runtime),
          reconnect(std::move(signal)),
          handoff(std::move(runtime)) {}
    SocketFd socket;
    std::unique_ptr<TlsEngine> tls;
    StandardDispatcherStrategy strategy;
    ResponseMap response_map;
    ReconnectSignal reconnect;
    // Hands work of the link's threads to the runtime whose tasks use the link (none outside a
    // runtime).
    Handoff handoff;
    // Read by every request and rarely written: a cache line apart from the locks and counters
    // that every request writes, which would otherwise take it from the other signing threads.
    alignas(64) std::atomic<bool> reader_healthy{true};
    std::atomic<bool> writer_healthy{true};
    // Set when the owner drops the link: the threads then end without reporting anything.
    std::atomic<bool> stopping{false};
    // Installed once the link's inner session exists; read by whoever reads the link for every
    // response with one load (no count of a shared pointer). A hook replaced stays until the
    // link goes, so a reader never calls one that is gone.
    std::atomic<const std::function<void(const HsmResponse&)>*> arrival_hook{nullptr};
    std::mutex hooks_mutex;
    std::vector<std::unique_ptr<const std::function<void(const HsmResponse&)>>>
        hooks;  // guarded by hooks_mutex
    // The process the link's threads run in: a forked child has none of them.
    const pid_t owner_process = ::getpid();
    // The thread writing what the socket did not take at once, while it runs or until joined.
    std::mutex flusher_mutex;
    std::optional<pthread_t> flusher;  // guarded by flusher_mutex

    // Whether somebody reads the socket (holds the reading duty). A calling thread that finds
    // nobody reading reads for its own reply, so no other thread has to wake up to hand it over;
    // the reader thread reads while callers wait with nobody reading for them, and looks at the
    // idle link every time-limit check (a link closed by the HSM is seen then).
    alignas(64) std::mutex duty_mutex;
    std::condition_variable duty_released;
    bool reading = false;  // guarded by duty_mutex
    // Calling threads waiting for a reply while another reads, oldest first: a caller letting go
    // of the duty hands it to one of them (which has to wake up anyway) rather than to the reader
    // thread.
    std::vector<ResponseSlot*> followers;  // guarded by duty_mutex
    ReadState read_state;                  // the duty holder's alone

    // Takes the duty for a calling thread when nobody holds it, or puts the caller among the
    // followers.
    bool take_duty_or_follow(ResponseSlot& slot) {
        std::lock_guard lock(duty_mutex);
        if (reading) {
            followers.push_back(&slot);
            return false;
        }
        reading = true;
        return true;
    }
    // A follower that got its reply leaves the followers.
    void unfollow(ResponseSlot& slot) {
        std::lock_guard lock(duty_mutex);
        if (auto it = std::find(followers.begin(), followers.end(), &slot); it != followers.end()) {
            followers.erase(it);
        }
    }
    // A calling thread lets go of the duty: to the oldest follower still waiting, else to nobody;
    // the reader thread takes it up when tasks still wait or the link has ended.
    void release_duty() {
        bool wake = false;
        {
            std::lock_guard lock(duty_mutex);
            while (!followers.empty() && reader_healthy.load() && !stopping.load()) {
                ResponseSlot* next = followers.front();
                followers.erase(followers.begin());
                if (next->hand_lead()) return;
            }
            reading = false;
            wake = response_map.pending() > 0 || !reader_healthy.load();
        }
        if (wake) duty_released.notify_one();
    }
    // A task's request was sent: the reader thread reads for it unless somebody reads already.
    void reader_needed() {
        bool idle = false;
        {
            std::lock_guard lock(duty_mutex);
            idle = !reading;
        }
        if (idle) duty_released.notify_one();
    }
};

namespace {
constexpr std::string_view reader_target = "kestrion_provider_common::dispatcher::reader";
constexpr std::string_view writer_target = "kestrion_provider_common::dispatcher::writer";

// Starts `body` on a thread of its own, named `name`, with the signals blocked: the host's
// signals stay with the host's threads. The error number when no thread could be made.
// No thread starts once the host process exits. A thread is counted from before its start to the
// end of its work, for the exit to wait on.
template <typename Body>
std::expected<pthread_t, int> start_link_thread(const char* name, Body body) {
    namespace exit_stop = kestrion_sdk_common::exit_stop;
    if (exit_stop::exiting()) return std::unexpected(ECANCELED);
    auto task = std::make_unique<Body>(std::move(body));
    pthread_t thread;
    int error = 0;
    exit_stop::thread_starting();
    {
        const kestrion_sdk_common::SignalsBlockedForNewThreads host_signals_stay_with_the_host;
        error = ::pthread_create(
            &thread, nullptr,
            [](void* argument) -> void* {
                kestrion_sdk_common::logging::mark_module_thread();
                {
                    std::unique_ptr<Body> run(static_cast<Body*>(argument));
                    (*run)();
                }
                // OpenSSL's state of this thread goes before the count-off: the host's exit waits
                // only for that, and OpenSSL's own clean-up may follow at once.
                OPENSSL_thread_stop();
                exit_stop::thread_ended();
                return nullptr;
            },
            task.get());
    }
    if (error != 0) {
        exit_stop::thread_ended();
        return std::unexpected(error);
    }
    (void)task.release();
    ::pthread_setname_np(thread, name);
    return thread;
}

// Waits for a thread of the link to end; from that very thread (the link dropped by its own
// work) it is left to end by itself.
void join_link_thread(pthread_t thread) {
    if (::pthread_equal(thread, ::pthread_self()) != 0) {
        ::pthread_detach(thread);
    } else {
        ::pthread_join(thread, nullptr);
    }
}

struct FrameReadError {
    DispatcherError error;
    // Part of the frame had been consumed: the stream is out of step with the frame boundaries.
    bool mid_frame;
};

// A write to the socket failed or stopped short: the records after it can never be opened by the
// peer, so the link is finished for writing. Requests whose records were lost are answered.
DispatcherError writer_failed(const std::shared_ptr<LinkShared>& shared,
                              const boost::system::error_code& ec,
                              const std::vector<std::uint64_t>& ids, bool off_runtime) {
    constexpr std::string_view log_target = writer_target;
    auto io = io_error_from(ec);
    if (shared->stopping.load()) {
        return DispatcherError::disconnected("Send Failed. Dispatcher is now disconnected.");
    }
    KLOG_ERROR("Failed write to socket. Error: {}", io.debug());
    DispatcherError error =
        dispatcher_error::map_io_error_to_dispatcher_error(io, "Write to socket failed.");
    for (const std::uint64_t id : ids) {
        (void)send_packet_to_dispatcher(id, ResponseResult(std::unexpected(error)),
                                        shared->strategy, shared->response_map, shared->handoff,
                                        off_runtime);
    }
    shared->writer_healthy.store(false);
    on_runtime(shared->handoff, off_runtime,
               [reconnect = shared->reconnect] { reconnect->notify_one(); });
    return error;
}

// Marks the engine failed and takes every request it still held (in flight or waiting); call
// with the engine's lock held.
std::vector<std::uint64_t> fail_engine_locked(TlsEngine& engine) {
    engine.failed = true;
    engine.flushing = false;
    std::vector<std::uint64_t> lost = std::move(engine.in_flight_ids);
    lost.insert(lost.end(), engine.waiting_ids.begin(), engine.waiting_ids.end());
    engine.in_flight.clear();
    engine.waiting.clear();
    engine.waiting_ids.clear();
    return lost;
}

// The flusher's work: writes what waited behind a write that the socket did not take at once,
// then whatever joined it meanwhile (records of concurrent requests leave in one write). It
// blocks in the socket's write, which the link's end ends (shutdown).
void flush_waiting(const std::shared_ptr<LinkShared>& shared) {
    TlsEngine& engine = *shared->tls;
    for (;;) {
        boost::system::error_code ec;
        std::size_t sent = 0;
        while (sent < engine.in_flight.size()) {
            const ssize_t n = ::send(shared->socket.get(), engine.in_flight.data() + sent,
                                     engine.in_flight.size() - sent, MSG_NOSIGNAL);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
            } else if (errno != EINTR) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                break;
            }
        }
        std::unique_lock lock(engine.mutex);
        if (ec) {
            std::vector<std::uint64_t> lost = fail_engine_locked(engine);
            lock.unlock();
            (void)writer_failed(shared, ec, lost, true);
            return;
        }
        engine.in_flight.clear();
        engine.in_flight_ids.clear();
        if (engine.waiting.empty()) {
            engine.flushing = false;
            return;
        }
        std::swap(engine.in_flight, engine.waiting);
        std::swap(engine.in_flight_ids, engine.waiting_ids);
    }
}

// Starts the flusher for what send_taken left in `in_flight`; the previous flusher has
// let go of the engine for good (no flush can start before it has) and is joined first.
void start_flusher(const std::shared_ptr<LinkShared>& shared, bool off_runtime) {
    std::lock_guard threads(shared->flusher_mutex);
    if (shared->flusher) join_link_thread(*std::exchange(shared->flusher, std::nullopt));
    auto started = start_link_thread("Kestrion Flush", [shared] { flush_waiting(shared); });
    if (started) {
        shared->flusher = *started;
        return;
    }
    TlsEngine& engine = *shared->tls;
    std::unique_lock lock(engine.mutex);
    std::vector<std::uint64_t> lost = fail_engine_locked(engine);
    lock.unlock();
    (void)writer_failed(
        shared, boost::system::error_code(started.error(), boost::system::system_category()), lost,
        off_runtime);
}

// Takes what the engine sealed, with its lock held. When no write is under way the calling thread
// becomes the writer (true): it sends `in_flight` with send_taken once it lets go of the lock, so
// that no other thread waits for the lock through a send. Otherwise the bytes join `waiting`
// and leave with the writer's next send (records of concurrent requests go out in one write).
// `id` names the request the bytes belong to (0 for the engine's own messages).
bool take_sealed_locked(TlsEngine& tls, std::uint64_t id) {
    auto sealed = tls.output();
    if (sealed.empty()) return false;
    const bool writer = !tls.flushing;
    if (writer) {
        tls.flushing = true;
        tls.in_flight.assign(sealed.begin(), sealed.end());
        tls.in_flight_ids.clear();
        if (id != 0) tls.in_flight_ids.push_back(id);
    } else {
        tls.waiting.insert(tls.waiting.end(), sealed.begin(), sealed.end());
        if (id != 0) tls.waiting_ids.push_back(id);
    }
    tls.clear_output();
    return writer;
}

// The writer's work after take_sealed_locked, without the engine's lock: non-blocking sends of
// `in_flight`, then of whatever joined it meanwhile, until nothing waits. What the socket does not
// take at once is left to the flusher. A failed send fails the engine and gives the requests
// whose bytes were lost in `lost`.
std::expected<void, boost::system::error_code> send_taken(const std::shared_ptr<LinkShared>& shared,
                                                          bool off_runtime,
                                                          std::vector<std::uint64_t>& lost) {
    TlsEngine& tls = *shared->tls;
    for (;;) {
        boost::system::error_code ec;
        bool blocked = false;
        std::size_t sent = 0;
        while (sent < tls.in_flight.size()) {
            const ssize_t n = ::send(shared->socket.get(), tls.in_flight.data() + sent,
                                     tls.in_flight.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                blocked = true;
                break;
            } else if (errno != EINTR) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                break;
            }
        }
        std::unique_lock lock(tls.mutex);
        if (ec) {
            lost = fail_engine_locked(tls);
            return std::unexpected(ec);
        }
        if (blocked) {
            tls.in_flight.erase(tls.in_flight.begin(),
                                tls.in_flight.begin() + static_cast<std::ptrdiff_t>(sent));
            lock.unlock();
            start_flusher(shared, off_runtime);
            return {};
        }
        tls.in_flight.clear();
        tls.in_flight_ids.clear();
        if (tls.waiting.empty()) {
            tls.flushing = false;
            return {};
        }
        std::swap(tls.in_flight, tls.waiting);
        std::swap(tls.in_flight_ids, tls.waiting_ids);
    }
}

// Seals one frame and sends it (see take_sealed_locked).
std::expected<void, DispatcherError> seal_and_send(const std::shared_ptr<LinkShared>& shared,
                                                   std::span<const std::uint8_t> frame,
                                                   std::uint64_t id) {
    TlsEngine& tls = *shared->tls;
    boost::system::error_code failure;
    bool writer = false;
    {
        std::lock_guard lock(tls.mutex);
        if (tls.failed) {
            return std::unexpected(
                DispatcherError::disconnected("Send Failed. Dispatcher is now disconnected."));
        }
        // The calling thread may be the host's: its OpenSSL error queue is left as it was.
        ERR_set_mark();
        std::size_t written = 0;
        if (SSL_write_ex(tls.native_handle(), frame.data(), frame.size(), &written) != 1) {
            failure = ssl_failure_after_mark();
            tls.failed = true;
        }
        ERR_pop_to_mark();
        if (!failure) writer = take_sealed_locked(tls, id);
    }
    std::vector<std::uint64_t> lost;
    if (writer) {
        if (auto sent = send_taken(shared, false, lost); !sent) failure = sent.error();
    }
    if (failure) {
        // The caller answers its own request; the others whose bytes were lost are answered here.
        // The engine's record sequence has moved on without the peer: nothing more can follow.
        std::erase(lost, id);
        return std::unexpected(writer_failed(shared, failure, lost, false));
    }
    return {};
}

// Reads the link for whoever holds the reading duty: opens the TLS records, cuts the frames out
// of them and puts each reply straight to its waiter. A reply costs one read of the socket (often
// shared with the replies after it); a caller reading for its own reply needs no wake-up from
// another thread. The read returns at least every time-limit check, when no bytes came, to answer
// the waiters past their limit; the link's end (shutdown) ends it.
class LinkReading {
  public:
    // Asked before each read of the socket: block in it, look once without blocking, or stop
    // reading (the holder has let go of the duty, or has its reply).
    enum class Next { Block, Peek, Stop };
    enum class Turn { Going, Stopped, Ended };

    explicit LinkReading(LinkShared& shared) : shared_(shared), state_(shared.read_state) {}

    // Reads and hands out one frame. Ended: the link has ended (its waiters are answered) or is
    // being dropped.
    template <typename NextFn>
    Turn turn(NextFn& next) {
        constexpr std::string_view log_target = reader_target;
        auto frame = read_frame(next);
        if (shared_.stopping.load()) return Turn::Ended;
        if (frame && !*frame) return Turn::Stopped;
        if (frame) {
            KLOG_TRACE("Processing new packet received from remote.");
            std::expected<void, DispatcherError> outcome;
            auto processed = shared_.strategy.process_packet_received(**frame);
            if (!processed) {
                outcome =
                    std::unexpected(DispatcherError::strategy_disconnected(processed.error()));
            } else {
                if (const auto* hook = shared_.arrival_hook.load(std::memory_order_acquire))
                    (*hook)(processed->first);
                outcome = send_packet_to_dispatcher(
                    processed->second, ResponseResult(std::move(processed->first)),
                    shared_.strategy, shared_.response_map, shared_.handoff, true);
            }
            if (!outcome) {
                KLOG_ERROR("Failed to process packet received from remote. Error: {}",
                           outcome.error().message());
                end(outcome.error(), false);
                return Turn::Ended;
            }
            check_time_limits(Clock::now());
            return Turn::Going;
        }
        DispatcherError error = std::move(frame.error().error);
        KLOG_ERROR("Failed to read response from socket. Error: {}", error.message());
        // An error inside a frame leaves the stream out of step: the next header read would
        // start in the middle of a payload, so such an error ends the link as well.
        if (dispatcher_error::does_dispatcher_error_require_reconnect(error) ||
            frame.error().mid_frame) {
            end(std::move(error), true);
            return Turn::Ended;
        }
        return Turn::Going;
    }

  private:
    using Clock = std::chrono::steady_clock;
    enum class Filled { Bytes, TimedOut, Stopped };

    void end(DispatcherError error, bool reconnect) {
        shared_.reader_healthy.store(false);
        if (reconnect) {
            on_runtime(shared_.handoff, true,
                       [reconnect = shared_.reconnect] { reconnect->notify_one(); });
        }
        shared_.response_map.exit_all_active_operations(error, true);
    }

    void check_time_limits(Clock::time_point now) {
        if (now < state_.next_check) return;
        state_.next_check = now + kTimeLimitCheck;
        shared_.response_map.expire(now, true);
    }

    // Opens received records into the read buffer: what the engine already holds, else what
    // reads of the socket bring. Messages the engine must answer (a key update) are sent on the
    // way. Gives up at `deadline`, if any, while no bytes came.
    template <typename NextFn>
    std::expected<Filled, boost::system::error_code> fill(std::optional<Clock::time_point> deadline,
                                                          NextFn& next) {
        TlsEngine& tls = *shared_.tls;
        for (;;) {
            boost::system::error_code failure;
            std::size_t got = 0;
            bool writer = false;
            {
                std::lock_guard lock(tls.mutex);
                // The reading thread may be the host's: its OpenSSL error queue is left as it was.
                ERR_set_mark();
                auto room = state_.buffer.free_space();
                const int done = SSL_read_ex(tls.native_handle(), room.data(), room.size(), &got);
                const int error =
                    done == 1 ? SSL_ERROR_NONE : SSL_get_error(tls.native_handle(), done);
                if (!tls.failed) {
                    writer = take_sealed_locked(tls, 0);
                } else {
                    tls.clear_output();
                }
                if (error == SSL_ERROR_ZERO_RETURN) {
                    failure = asio::error::eof;
                } else if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ) {
                    failure = ssl_failure_after_mark();
                }
                ERR_pop_to_mark();
            }
            if (writer) {
                // The requests whose bytes a failed send lost are answered when the link ends.
                std::vector<std::uint64_t> lost;
                auto sent = send_taken(shared_.shared_from_this(), true, lost);
                if (!sent && !failure) failure = sent.error();
            }
            if (failure) return std::unexpected(failure);
            if (got != 0) {
                state_.buffer.filled(got);
                return Filled::Bytes;
            }
            if (deadline) {
                const auto now = Clock::now();
                check_time_limits(now);
                if (now >= *deadline) return Filled::TimedOut;
            }
            const Next how = next();
            if (how == Next::Stop) return Filled::Stopped;
            const ssize_t n = ::recv(shared_.socket.get(), state_.cipher.data(),
                                     state_.cipher.size(), how == Next::Peek ? MSG_DONTWAIT : 0);
            if (n > 0) {
                std::lock_guard lock(tls.mutex);
                tls.input(std::span<const std::uint8_t>(state_.cipher)
                              .first(static_cast<std::size_t>(n)));
                continue;
            }
            // The link's end (shutdown) is not a fault of the link: nothing is reported.
            if (!(n < 0 && errno == EINTR) && shared_.stopping.load()) {
                return std::unexpected(boost::system::error_code(asio::error::operation_aborted));
            }
            if (n == 0) return std::unexpected(boost::system::error_code(asio::error::eof));
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The read's own time limit: nothing came within a time-limit check.
                check_time_limits(Clock::now());
                continue;
            }
            return std::unexpected(
                boost::system::error_code(errno, boost::system::system_category()));
        }
    }

    // The next whole frame (the span stays valid until the next call), or nothing when `next`
    // stopped the reading. The payload's time limit runs only while a frame is incomplete and
    // more of it must come from the socket.
    template <typename NextFn>
    std::expected<std::optional<std::span<const std::uint8_t>>, FrameReadError> read_frame(
        NextFn& next) {
        constexpr std::string_view log_target = reader_target;
        constexpr std::size_t header_size = orvo_marshaling::common::kHsmHeaderSize;
        ReadBuffer& buffer = state_.buffer;
        buffer.drop_consumed();
        auto failed = [&](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted) {
                // The link is being stopped: not an I/O failure.
                KLOG_DEBUG("Packet read cancelled");
                return FrameReadError{DispatcherError(DispatcherError::Kind::ReaderClosed),
                                      buffer.size() != 0};
            }
            return FrameReadError{dispatcher_error::map_io_error_to_dispatcher_error(
                                      io_error_from(ec), "Failed to read packet."),
                                  buffer.size() != 0};
        };
        while (buffer.size() < header_size) {
            buffer.make_room(header_size);
            auto filled = fill(std::nullopt, next);
            if (!filled) return std::unexpected(failed(filled.error()));
            if (*filled == Filled::Stopped) return std::nullopt;
        }
        KLOG_TRACE("Received header with length {}", header_size);
        auto length = orvo_marshaling::common::payload_len(buffer.unread().first(header_size));
        if (!length) {
            KLOG_ERROR("Payload length retrieval failed. Error: {}",
                       from_hook_error(length.error()).message());
            return std::unexpected(FrameReadError{
                DispatcherError::disconnected("Invalid request packet received from the HSM."),
                true});
        }
        const std::size_t n = *length;
        KLOG_TRACE("Payload length is {} bytes", n);
        const std::size_t total = header_size + n;
        if (buffer.size() < total) {
            buffer.make_room(total);
            const auto deadline =
                Clock::now() + kestrion_sdk_common::timer_settings().payload_read_timeout;
            while (buffer.size() < total) {
                auto filled = fill(deadline, next);
                if (!filled) {
                    auto error = failed(filled.error());
                    error.mid_frame = true;
                    return std::unexpected(std::move(error));
                }
                if (*filled == Filled::Stopped) return std::nullopt;
                if (*filled == Filled::TimedOut) {
                    return std::unexpected(FrameReadError{
                        DispatcherError(DispatcherError::Kind::PayloadReadTimeout), true});
                }
            }
        }
        KLOG_TRACE("Received payload with length {}", n);
        return buffer.take(total);
    }

    LinkShared& shared_;
    ReadState& state_;
};

// The link's reader: a thread per link that holds the reading duty while callers wait with
// nobody reading for them, and otherwise looks at the idle link every time-limit check.
class LinkReader {
  public:
    explicit LinkReader(std::shared_ptr<LinkShared> shared) : shared_(std::move(shared)) {}

    void run() {
        LinkReading reading(*shared_);
        for (;;) {
            if (!take_duty()) return;
            // Reads while callers wait; once none does, one look without blocking (a closed link
            // or a message of the HSM's own is seen) and the duty goes back.
            bool looked = false;
            auto next = [&] {
                std::lock_guard lock(shared_->duty_mutex);
                if (shared_->response_map.pending() > 0) {
                    looked = false;
                    return LinkReading::Next::Block;
                }
                if (!std::exchange(looked, true)) return LinkReading::Next::Peek;
                shared_->reading = false;
                return LinkReading::Next::Stop;
            };
            for (;;) {
                const auto turn = reading.turn(next);
                if (turn == LinkReading::Turn::Stopped) break;
                if (turn == LinkReading::Turn::Ended) return;
            }
        }
    }

  private:
    // Waits until callers wait with nobody reading, or a time-limit check has passed with nobody
    // reading; false once the link has ended or is being dropped.
    bool take_duty() {
        std::unique_lock lock(shared_->duty_mutex);
        auto look_at = std::chrono::steady_clock::now() + kTimeLimitCheck;
        for (;;) {
            if (shared_->stopping.load() || !shared_->reader_healthy.load()) return false;
            if (!shared_->reading) {
                if (shared_->response_map.pending() > 0 ||
                    std::chrono::steady_clock::now() >= look_at) {
                    shared_->reading = true;
                    return true;
                }
            } else if (std::chrono::steady_clock::now() >= look_at) {
                // A caller reads: it keeps the time limits meanwhile.
                look_at = std::chrono::steady_clock::now() + kTimeLimitCheck;
            }
            shared_->duty_released.wait_until(lock, look_at);
        }
    }

    std::shared_ptr<LinkShared> shared_;
};
}  // namespace

namespace {
// The hand-off to the runtime current on this thread, if any.
Handoff current_runtime_handoff() {
    auto executor = kestrion_sdk_common::event_loop::current_executor();
    auto liveness = kestrion_sdk_common::event_loop::current_liveness();
    if (!executor || !liveness) return nullptr;
    return std::make_shared<RuntimeHandoff>(std::move(*executor), std::move(liveness));
}
}  // namespace

class Dispatcher : private kestrion_sdk_common::exit_stop::Stoppable {
  public:
    // Throws std::system_error when the reader's thread cannot be started.
    Dispatcher(TlsConnection connection, OutOfBandSender oob, ReconnectSignal reconnect)
        : shared_(std::make_shared<LinkShared>(std::move(connection), std::move(oob),
                                               std::move(reconnect), current_runtime_handoff())) {
        constexpr std::string_view log_target = reader_target;
        auto started = start_link_thread("Kestrion Link", [shared = shared_] {
            try {
                LinkReader(shared).run();
            } catch (const std::exception& e) {
                KLOG_ERROR("Link reader failed: {}", e.what());
            }
        });
        if (!started) {
            throw std::system_error(started.error(), std::system_category(),
                                    "could not start the link's reader");
        }
        reader_ = *started;
        KLOG_TRACE("Successfully spawned reader task.");
        kestrion_sdk_common::exit_stop::enroll(*this);
    }

    ~Dispatcher() {
        kestrion_sdk_common::exit_stop::withdraw(*this);
        // In a forked child the link's threads are the parent's and its socket still serves the
        // parent: nothing of it is touched (its locks may have been held at the fork).
        if (::getpid() != shared_->owner_process) return;
        shared_->stopping.store(true);
        {
            // The reader waiting for the duty sees `stopping` at once.
            std::lock_guard lock(shared_->duty_mutex);
        }
        shared_->duty_released.notify_all();
        shared_->response_map.exit_all_active_operations(
            DispatcherError::disconnected("Reader was dropped."));
        {
            // Nothing more is sealed or sent.
            std::lock_guard lock(shared_->tls->mutex);
            shared_->tls->failed = true;
        }
        // Ends the reader's read and a flusher's write at once; the socket closes with the last
        // holder of the link.
        ::shutdown(shared_->socket.get(), SHUT_RDWR);
        join_link_thread(reader_);
        std::optional<pthread_t> flusher;
        {
            std::lock_guard threads(shared_->flusher_mutex);
            flusher = std::exchange(shared_->flusher, std::nullopt);
        }
        if (flusher) join_link_thread(*flusher);
    }

    // The host process exits: the link's threads end (the reader sees `stopping` within a
    // time-limit check, a blocked read or write ends with the shutdown) and are not waited for
    // here; the link itself stays, with whatever may still use it.
    void stop_for_exit() noexcept override {
        if (::getpid() != shared_->owner_process) return;
        shared_->stopping.store(true);
        shared_->duty_released.notify_all();
        ::shutdown(shared_->socket.get(), SHUT_RDWR);
    }

    asio::awaitable<std::expected<HsmResponse, DispatcherError>> send(
        HsmRequest request, std::chrono::nanoseconds timeout) {
        auto prepared = prepare(std::move(request));
        if (!prepared) co_return std::unexpected(prepared.error());
        auto [frame, id] = std::move(*prepared);
        auto [sender, receiver] = kestrion_sdk_common::OneshotChannel<ResponseResult>::create();
        // Any failure before the frame is queued also frees a type registration, or every later
        // request of that type on the link would answer RequestInProgress.
        auto fail = [&](DispatcherError error) {
            shared_->response_map.remove(id);
            shared_->strategy.process_request_as_done(id);
            return std::unexpected(std::move(error));
        };
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
        if (auto inserted = shared_->response_map.insert(
                id, Waiter{std::optional<ResponseSender>(std::move(sender)), nullptr, deadline});
            !inserted) {
            shared_->strategy.process_request_as_done(id);
            co_return std::unexpected(inserted.error());
        }
        if (auto healthy = check_health(); !healthy) co_return fail(healthy.error());
        KLOG_TRACE("Sending request with id: {} to writer.", id);
        if (auto written = write(std::move(frame), id); !written) co_return fail(written.error());
        shared_->reader_needed();
        KLOG_TRACE("Waiting for response for request with id: {}.", id);
        auto result = co_await read(std::move(receiver), id, timeout);
        if (!result) {
            KLOG_DEBUG("Error dispatching request/receiving response for Unique Id: {}", id);
            shared_->response_map.remove(id);
            shared_->strategy.process_request_as_done(id);
        }
        co_return result;
    }

    // The same exchange without a coroutine: the calling thread seals and writes its request,
    // then reads the link itself when nobody else does, or sleeps on its own slot until whoever
    // reads (or the time-limit check, or the link's end) puts the result there.
    std::expected<HsmResponse, DispatcherError> send_now(HsmRequest request,
                                                         std::chrono::nanoseconds timeout) {
        // The frame is sealed before the wait: it is built in the thread's own buffer, kept for
        // its capacity and wiped once written.
        struct FrameTag;
        kestrion_sdk_common::ThreadScratch<std::vector<std::uint8_t>, FrameTag> kept_frame;
        std::vector<std::uint8_t>& frame = kept_frame.get();
        struct Wiped {
            std::vector<std::uint8_t>& frame;
            ~Wiped() {
                std::fill(frame.begin(), frame.end(), std::uint8_t{0});
                frame.clear();
            }
        };
        std::optional<Wiped> wiped(std::in_place, frame);
        auto prepared = prepare_into(std::move(request), frame);
        if (!prepared) return std::unexpected(prepared.error());
        const std::uint64_t id = *prepared;
        // The thread's own slot; nothing refers to it once this call returns.
        struct SlotTag;
        kestrion_sdk_common::ThreadScratch<ResponseSlot, SlotTag> kept_slot;
        ResponseSlot& slot = kept_slot.get();
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
        if (auto inserted = shared_->response_map.insert(id, Waiter{std::nullopt, &slot, deadline});
            !inserted) {
            shared_->strategy.process_request_as_done(id);
            return std::unexpected(inserted.error());
        }
        auto outcome = check_health();
        if (outcome) {
            KLOG_TRACE("Sending request with id: {} to writer.", id);
            outcome = write(frame, id);
        }
        wiped.reset();
        if (!outcome) {
            // Whoever took the entry first answers the slot; that answer is consumed here so the
            // slot is empty for the thread's next request.
            if (!shared_->response_map.remove(id)) (void)slot.take();
            shared_->strategy.process_request_as_done(id);
            return std::unexpected(outcome.error());
        }
        KLOG_TRACE("Waiting for response for request with id: {}.", id);
        if (shared_->take_duty_or_follow(slot) || slot.await() == ResponseSlot::Woken::Lead) {
            read_until_ready(slot);
        } else {
            shared_->unfollow(slot);
        }
        auto result = slot.take();
        if (!result) {
            KLOG_DEBUG("Error dispatching request/receiving response for Unique Id: {}", id);
            shared_->strategy.process_request_as_done(id);
        }
        return result;
    }

    std::expected<void, DispatcherError> send_no_response(HsmRequest request) {
        auto prepared = prepare(std::move(request));
        if (!prepared) return std::unexpected(prepared.error());
        auto [frame, id] = std::move(*prepared);
        auto outcome = check_health();
        if (outcome) {
            KLOG_TRACE("Sending request with id: {} to writer.", id);
            outcome = write(std::move(frame), id);
        }
        if (!outcome) shared_->strategy.process_request_as_done(id);
        return outcome;
    }

    bool reader_healthy() const noexcept { return shared_->reader_healthy.load(); }
    bool writer_healthy() const noexcept { return shared_->writer_healthy.load(); }
    void exit_all_active_operations(const DispatcherError& error) {
        shared_->response_map.exit_all_active_operations(error);
    }
    void set_arrival_hook(std::function<void(const HsmResponse&)> hook) {
        auto kept =
            std::make_unique<const std::function<void(const HsmResponse&)>>(std::move(hook));
        std::lock_guard lock(shared_->hooks_mutex);
        shared_->hooks.push_back(std::move(kept));
        shared_->arrival_hook.store(shared_->hooks.back().get(), std::memory_order_release);
    }

  private:
    static constexpr std::string_view log_target = "kestrion_provider_common::dispatcher";

    // Reads the link, holding the duty, until `slot` has its result (or the link has ended).
    void read_until_ready(ResponseSlot& slot) {
        LinkReading reading(*shared_);
        auto next = [&] {
            return slot.ready() ? LinkReading::Next::Stop : LinkReading::Next::Block;
        };
        while (!slot.ready()) {
            if (reading.turn(next) != LinkReading::Turn::Going) break;
        }
        shared_->release_duty();
    }

    std::expected<std::pair<std::vector<std::uint8_t>, std::uint64_t>, DispatcherError> prepare(
        HsmRequest request) {
        auto prepared = shared_->strategy.prepare_packet_to_dispatch(std::move(request));
        if (!prepared) {
            KLOG_ERROR("Dispatcher failed to prepare request before send. Error: {}",
                       prepared.error().debug());
            return std::unexpected(DispatcherError::request_processing_failed(
                "Failed to append unique_id to packet.", prepared.error()));
        }
        KLOG_TRACE("Successfully prepared a request using the dispatcher strategy.");
        return std::move(*prepared);
    }

    std::expected<std::uint64_t, DispatcherError> prepare_into(HsmRequest request,
                                                               std::vector<std::uint8_t>& frame) {
        auto id = shared_->strategy.prepare_packet_into(std::move(request), frame);
        if (!id) {
            KLOG_ERROR("Dispatcher failed to prepare request before send. Error: {}",
                       id.error().debug());
            return std::unexpected(DispatcherError::request_processing_failed(
                "Failed to append unique_id to packet.", id.error()));
        }
        KLOG_TRACE("Successfully prepared a request using the dispatcher strategy.");
        return *id;
    }

    std::expected<void, DispatcherError> check_health() {
        const bool reader = shared_->reader_healthy.load();
        const bool writer = shared_->writer_healthy.load();
        if (reader && writer) return {};
        KLOG_ERROR(
            "Unable to send request to HSM. Internal Error: Dispatcher is unhealthy with Reader "
            "health: {} and Writer health: {}",
            reader, writer);
        return std::unexpected(
            DispatcherError::disconnected("Send Failed. Dispatcher is now disconnected."));
    }

    std::expected<void, DispatcherError> write(const std::vector<std::uint8_t>& frame,
                                               std::uint64_t id) {
        return seal_and_send(shared_, frame, id);
    }

    // The link's time-limit check answers the waiter's entry when its time is up.
    asio::awaitable<ResponseResult> read(ResponseReceiver receiver, std::uint64_t /*id*/,
                                         std::chrono::nanoseconds /*timeout*/) {
        constexpr std::string_view log_target = reader_target;
        auto value = co_await receiver.receive();
        if (!value) {
            KLOG_ERROR("Dispatcher failed to process request. Error: {}", "RecvError");
            co_return std::unexpected(DispatcherError::channel_receive_error());
        }
        co_return std::move(*value);
    }

    std::shared_ptr<LinkShared> shared_;
    pthread_t reader_;
};

}  // namespace kestrion_provider_common::dispatcher

namespace kestrion_provider_common::server_connection {
namespace {
constexpr std::string_view log_target =
    "kestrion_provider_common::server_connection::openssl_connection";
using dispatcher::Socket;
using dispatcher::TlsConnection;
using dispatcher::TlsEngine;
using error::ConnectionError;
using openssl_sys_binding::BioPtr;
using openssl_sys_binding::EvpPkeyPtr;
using openssl_sys_binding::SslCtxPtr;
using openssl_sys_binding::X509Ptr;

constexpr const char* kServerName = "Kestrion";
constexpr const char* kCipherList =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

std::string drain_openssl_errors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += ", ";
        text += buffer;
    }
    return text;
}

BioPtr memory_bio(std::string_view text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The client identity goes in directly rather than through a PKCS#12 bundle; the same faults
// give the same error and log line.
std::expected<void, ConnectionError> install_client_identity(
    SSL_CTX* ctx, const connection_mgmt::authentication_data::ServerAuthenticationData& identity) {
    auto fail = [](std::string_view why) {
        KLOG_ERROR("Cert format conversion failed: {}", why);
        return std::unexpected(ConnectionError(ConnectionError::Kind::InvalidClientCert));
    };
    auto key_bio = memory_bio(identity.private_key.view());
    EvpPkeyPtr key(PEM_read_bio_PrivateKey_ex(key_bio.get(), nullptr, nullptr, nullptr,
                                              tls_library_context(), nullptr));
    if (!key) return fail("Failed to load PEM formatted private key bytes.");
    auto cert_bio = memory_bio(identity.certificate);
    X509Ptr cert = openssl_sys_binding::read_pem_certificate(cert_bio.get(), tls_library_context());
    if (!cert) return fail("Failed to load PEM formatted certificate string.");
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return fail("Failed to create pkcs12 certificate. Error: " + drain_openssl_errors());
    }
    // Further certificates of the text form the chain.
    while (X509Ptr extra =
               openssl_sys_binding::read_pem_certificate(cert_bio.get(), tls_library_context())) {
        SSL_CTX_add0_chain_cert(ctx, extra.release());
    }
    ERR_clear_error();
    return {};
}

struct X509StoreFree {
    void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// The links' verification store: the system's trusted certificates and the configured CAs. Read
// once per process and shared by every link (reading the system bundle costs tens of
// milliseconds of CPU per link); read again only when the CAs or the library context change.
std::expected<X509StorePtr, ConnectionError> shared_verify_store(
    const std::vector<std::string>& ca_certificates) {
    // Never destroyed: links may still connect on the runtime's threads while the process runs
    // its exit-time destructors.
    struct Cache {
        std::mutex mutex;
        OSSL_LIB_CTX* context = nullptr;
        std::vector<std::string> cas;
        X509StorePtr store;
    };
    static Cache& cache = *new Cache;
    auto& [mutex, cached_context, cached_cas, cached] = cache;
    OSSL_LIB_CTX* context = tls_library_context();
    std::lock_guard lock(mutex);
    if (!cached || cached_context != context || cached_cas != ca_certificates) {
        X509StorePtr store(X509_STORE_new());
        if (!store) {
            return std::unexpected(ConnectionError(ConnectionError::Kind::ClientSSLInitialization,
                                                   "Failed to build connection context."));
        }
        if (X509_STORE_set_default_paths_ex(store.get(), context, nullptr) != 1) ERR_clear_error();
        for (const std::string& pem : ca_certificates) {
            auto bio = memory_bio(pem);
            X509Ptr cert = openssl_sys_binding::read_pem_certificate(bio.get(), context);
            if (!cert) {
                ERR_clear_error();
                return std::unexpected(
                    ConnectionError(ConnectionError::Kind::InvalidCACertificate));
            }
            X509_STORE_add_cert(store.get(), cert.get());
        }
        cached = std::move(store);
        cached_context = context;
        cached_cas = ca_certificates;
    }
    X509_STORE_up_ref(cached.get());
    return X509StorePtr(cached.get());
}

std::string describe(const boost::system::error_code& ec) {
    return ec.message();
}

// The client handshake over the engine's memory buffers.
asio::awaitable<boost::system::error_code> tls_handshake(Socket& socket, TlsEngine& tls) {
    std::vector<std::uint8_t> received(dispatcher::ReadBuffer::kChunk);
    for (;;) {
        ERR_clear_error();
        const int done = SSL_do_handshake(tls.native_handle());
        const int error = done == 1 ? SSL_ERROR_NONE : SSL_get_error(tls.native_handle(), done);
        boost::system::error_code failure;
        if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ) {
            failure = dispatcher::ssl_error_code();
        }
        // Whatever the engine has to say goes out first, an alert included.
        auto sealed = tls.output();
        if (!sealed.empty()) {
            std::vector<std::uint8_t> out(sealed.begin(), sealed.end());
            tls.clear_output();
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out),
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec && !failure) failure = ec;
        }
        if (failure) co_return failure;
        if (error == SSL_ERROR_NONE) co_return boost::system::error_code();
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(received),
                                                       asio::as_tuple(asio::use_awaitable));
        tls.input(std::span<const std::uint8_t>(received).first(n));
        if (ec) co_return ec;
    }
}

asio::awaitable<std::expected<TlsConnection, ConnectionError>> connect_once(
    std::shared_ptr<const CheckedAuthenticationData> auth,
    std::shared_ptr<const NetworkData> network, HsmInfo hsm_info) {
    auto native = create_connector_from_authentication_data(*auth);
    if (!native) co_return std::unexpected(native.error());
    SslCtxPtr context(*native);
    KLOG_TRACE("Successfully created a context object for Tls connection to server.");

    KLOG_INFO("Initializing new connection: {}", hsm_info.debug());
    auto host = network->lookup_hostname(hsm_info.address());
    if (!host)
        co_return std::unexpected(ConnectionError(ConnectionError::Kind::InvalidNetworkMapping));
    auto port = network->lookup_port(hsm_info.address(), hsm_info.port());
    if (!port)
        co_return std::unexpected(ConnectionError(ConnectionError::Kind::InvalidNetworkMapping));

    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(*host, std::to_string(*port),
                                                            asio::as_tuple(asio::use_awaitable));
    auto socket = std::make_unique<Socket>(executor);
    boost::system::error_code cec = rec;
    if (!rec) {
        if (endpoints.empty()) {
            cec = asio::error::host_not_found;
        } else {
            auto [e, endpoint] = co_await asio::async_connect(*socket, endpoints,
                                                              asio::as_tuple(asio::use_awaitable));
            cec = e;
        }
    }
    if (cec) {
        std::string reason = endpoints.empty() && !rec
                                 ? std::string("could not resolve to any address")
                                 : describe(cec);
        co_return std::unexpected(
            ConnectionError(ConnectionError::Kind::TcpServerConnection,
                            fmt::format("{} with Error {}", hsm_info.debug(), reason)));
    }
    KLOG_TRACE("Successfully established TCP connection to {}", hsm_info.debug());
    socket->set_option(asio::ip::tcp::no_delay(true));
    KLOG_TRACE("Successfully created a TCP connection to the server.");

    SSL* ssl = SSL_new(context.get());
    if (ssl == nullptr) {
        KLOG_ERROR("Failed to create server connection. Error: {}", drain_openssl_errors());
        co_return std::unexpected(ConnectionError(ConnectionError::Kind::ClientSSLInitialization,
                                                  "Failed to build connection context."));
    }
    auto tls = std::make_unique<TlsEngine>(ssl);
    SSL_set_connect_state(ssl);
    // The name is sent and checked whatever address was dialled.
    SSL_set_tlsext_host_name(ssl, kServerName);
    SSL_set1_host(ssl, kServerName);
    auto hec = co_await tls_handshake(*socket, *tls);
    if (hec) {
        KLOG_ERROR("Failed to negotiate TLS connection with the server. Error: {}", hec.message());
        if (const long verdict = SSL_get_verify_result(ssl); verdict != X509_V_OK) {
            // Another attempt would meet the same certificate.
            co_return std::unexpected(ConnectionError::certificate_rejected(
                fmt::format("{} certificate verification failed: {}", hsm_info.debug(),
                            X509_verify_cert_error_string(verdict))));
        }
        co_return std::unexpected(ConnectionError(ConnectionError::Kind::TlsServerConnection));
    }
    KLOG_TRACE("Successfully negotiated TLS connection with server.");
    // The link's reader blocks in the socket's read on a thread of its own: the socket leaves the
    // runtime's reactor, blocking, its read returning at least every time-limit check.
    boost::system::error_code released;
    dispatcher::SocketFd fd(socket->release(released));
    const int flags = released ? -1 : ::fcntl(fd.get(), F_GETFL);
    const timeval check{
        0,
        std::chrono::duration_cast<std::chrono::microseconds>(dispatcher::kTimeLimitCheck).count()};
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &check, sizeof check) != 0) {
        KLOG_ERROR("Failed to negotiate TLS connection with the server. Error: {}",
                   released ? released.message() : std::string(std::strerror(errno)));
        co_return std::unexpected(ConnectionError(ConnectionError::Kind::TlsServerConnection));
    }
    KLOG_TRACE("Successfully established a secure TLS connection to the server.");
    co_return TlsConnection{std::move(fd), std::move(tls)};
}

asio::awaitable<std::expected<TlsConnection, ConnectionError>> tls_connect_with_timeout(
    std::shared_ptr<const CheckedAuthenticationData> auth,
    std::shared_ptr<const NetworkData> network, HsmInfo hsm_info) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             kestrion_sdk_common::timer_settings().connect_attempt_timeout);
    auto outcome = co_await (connect_once(auth, network, hsm_info) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
        co_return std::unexpected(ConnectionError(ConnectionError::Kind::ConnectionTimeout));
    }
    co_return std::move(std::get<0>(outcome));
}
}  // namespace

std::expected<SSL_CTX*, ConnectionError> create_connector_from_authentication_data(
    const CheckedAuthenticationData& data) {
    SslCtxPtr ctx(SSL_CTX_new_ex(tls_library_context(), nullptr, TLS_client_method()));
    auto build_failed = [] {
        KLOG_ERROR("Failed to create server connection context. Error: {}", drain_openssl_errors());
        return std::unexpected(ConnectionError(ConnectionError::Kind::ClientSSLInitialization,
                                               "Failed to build connection context."));
    };
    if (!ctx) return build_failed();
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION |
                                       SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_TLSEXT_PADDING |
                                       SSL_OP_SAFARI_ECDHE_ECDSA_BUG);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1) return build_failed();
    if (data.server_identity) {
        if (auto installed = install_client_identity(ctx.get(), *data.server_identity);
            !installed) {
            return std::unexpected(installed.error());
        }
    }
    auto store = shared_verify_store(data.ca_certificates);
    if (!store) return std::unexpected(store.error());
    SSL_CTX_set1_cert_store(ctx.get(), store->get());
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return build_failed();
    return ctx.release();
}

ServerConnection::ServerConnection(std::unique_ptr<dispatcher::Dispatcher> dispatcher,
                                   HsmInfo hsm_info)
    : dispatcher_(std::move(dispatcher)), hsm_info_(std::move(hsm_info)) {}

ServerConnection::~ServerConnection() = default;

asio::awaitable<std::expected<std::shared_ptr<ServerConnection>, CreationError>>
ServerConnection::new_(std::size_t /*write_buffer_capacity*/,
                       std::shared_ptr<const CheckedAuthenticationData> auth,
                       std::shared_ptr<const NetworkData> network, HsmInfo hsm_info,
                       dispatcher::OutOfBandSender out_of_band_sender,
                       dispatcher::ReconnectSignal reconnect) {
    const auto settings = kestrion_sdk_common::timer_settings();
    const auto base =
        std::chrono::duration_cast<std::chrono::nanoseconds>(settings.connect_retry_base_delay);
    auto stream = co_await kestrion_utils::retry::future_exponential_retry(
        "tls_connect_with_timeout", 3, base, base * 8,
        [&]() { return tls_connect_with_timeout(auth, network, hsm_info); },
        [](const ConnectionError& e) { return !e.is_configuration_fault(); });
    if (!stream) co_return std::unexpected(CreationError(stream.error()));
    KLOG_TRACE("Created TLS connection with the server");
    auto dispatcher = std::make_unique<dispatcher::Dispatcher>(
        std::move(*stream), std::move(out_of_band_sender), std::move(reconnect));
    KLOG_TRACE("Created server dispatcher");
    co_return std::shared_ptr<ServerConnection>(
        new ServerConnection(std::move(dispatcher), std::move(hsm_info)));
}

asio::awaitable<std::expected<HsmResponse, DispatcherError>> ServerConnection::dispatcher_send(
    HsmRequest request, std::chrono::nanoseconds timeout) {
    co_return co_await dispatcher_->send(std::move(request), timeout);
}

asio::awaitable<std::expected<HsmResponse, RequestError>> ServerConnection::send(
    HsmRequest request, std::chrono::nanoseconds timeout) {
    auto result = co_await dispatcher_->send(std::move(request), timeout);
    if (!result)
        co_return std::unexpected(dispatcher::dispatcher_error::to_request_error(result.error()));
    co_return std::move(*result);
}

std::expected<HsmResponse, RequestError> ServerConnection::send_now(
    HsmRequest request, std::chrono::nanoseconds timeout) {
    auto result = dispatcher_->send_now(std::move(request), timeout);
    if (!result)
        return std::unexpected(dispatcher::dispatcher_error::to_request_error(result.error()));
    return std::move(*result);
}

std::expected<void, DispatcherError> ServerConnection::send_no_response(HsmRequest request) {
    return dispatcher_->send_no_response(std::move(request));
}

void ServerConnection::set_arrival_hook(ArrivalHook hook) {
    dispatcher_->set_arrival_hook(std::move(hook));
}

bool ServerConnection::reader_healthy() const noexcept {
    return dispatcher_->reader_healthy();
}
bool ServerConnection::writer_healthy() const noexcept {
    return dispatcher_->writer_healthy();
}
void ServerConnection::exit_all_active_operations(DispatcherError error) {
    dispatcher_->exit_all_active_operations(error);
}

}  // namespace kestrion_provider_common::server_connection

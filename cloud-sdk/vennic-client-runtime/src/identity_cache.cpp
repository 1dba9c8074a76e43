/*
 * Caches identities per partition and runs the resolver when a partition has none that is still
 * usable. A request picks its partition's cache, tries a read and, on a miss, loads through
 * get_or_load under a timeout, storing the identity with an expiry moved by random jitter. Both
 * configuration hooks run the same check, and resolving panics if the time source or sleep it
 * looks for is absent. The builder supplies defaults and refuses short expirations.
 */
#include "qelvo_vennic_client_runtime/identity_cache.hpp"

#include <map>
#include <random>
#include <shared_mutex>

#include "qelvo_vennic_async/timeout.hpp"
#include "qelvo_vennic_client_runtime/expiring_cache.hpp"

namespace qelvo_vennic_runtime::client::identity::cache::lazy {

namespace api = qelvo_vennic_runtime_api::client;
using qelvo_vennic_types::BoxError;
using qelvo_vennic_types::Level;
using Cache = qelvo_vennic_runtime::expiring_cache::ExpiringCache<api::Identity, BoxError>;

namespace {

constexpr const char* kTarget = "qelvo_vennic_runtime::client::identity::cache::lazy";

// The generator is shared between threads, so the mutex covers each draw. Results run from 0 up to
// 0.5: a draw of 0.6 gives 0.3.
double default_jitter() {
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lock(mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen) * 0.5;
}

// A template because it checks both the components builder and the finished components. The time
// source is tested first, so if both are missing the error names that one alone.
template <class Components>
std::expected<void, BoxError> validate(const Components& c) {
    if (!c.time_source())
        return std::unexpected(qelvo_vennic_types::box_message(
            "Lazy identity caching requires a time source to be configured. Set a time source "
            "using the `time_source` method on config. If this isn't possible, then disable "
            "identity caching by calling the `identity_cache` method on config with "
            "`IdentityCache::no_cache()`"));
    if (!c.sleep_impl())
        return std::unexpected(qelvo_vennic_types::box_message(
            "Lazy identity caching requires an async sleep implementation to be configured. Set "
            "a sleep impl using the `sleep_impl` method on config. If this isn't possible, then "
            "disable identity caching by calling the `identity_cache` method on config with "
            "`IdentityCache::no_cache()`"));
    return {};
}

class LazyCache final : public api::ResolveCachedIdentity {
  public:
    LazyCache(Duration load_timeout, Duration buffer_time, std::function<double()> jitter,
              Duration default_expiration)
        : partitions_(std::make_shared<Partitions>()),
          load_timeout_(load_timeout),
          buffer_time_(buffer_time),
          jitter_(std::move(jitter)),
          default_expiration_(default_expiration) {}

    api::IdentityFuture resolve_cached_identity(
        api::SharedIdentityResolver resolver, const api::RuntimeComponents& rc,
        const qelvo_vennic_types::ConfigBag& cfg) const override {
        auto ts = rc.time_source();
        auto sleep = rc.sleep_impl();
        if (!ts || !sleep) qelvo_vennic_types::panic("validated by the configuration checks");
        auto now = ts->now();
        Cache cache = partition(resolver.cache_partition().value);
        // The components and config bag go in as plain pointers and load is a member coroutine, so
        // all three objects must outlive the returned future.
        return api::IdentityFuture::later(
            load(cache, std::move(resolver), &rc, &cfg, *ts, sleep->sleep(load_timeout_), now));
    }
    std::expected<void, BoxError> validate_base_client_config(
        const api::RuntimeComponentsBuilder& b,
        const qelvo_vennic_types::ConfigBag&) const override {
        return validate(b);
    }
    std::expected<void, BoxError> validate_final_config(
        const api::RuntimeComponents& rc, const qelvo_vennic_types::ConfigBag&) const override {
        return validate(rc);
    }
    std::string debug() const override { return "LazyCache"; }

  private:
    struct Partitions {
        std::shared_mutex mu;
        std::map<std::size_t, Cache> map;
    };

    // Finds a partition's cache under the shared lock and takes the exclusive lock just to insert.
    // Another thread may insert the same key between the two locks; try_emplace then keeps that
    // entry and returns it. No lock is held while an identity loads, so a slow resolver doesn't
    // block other partitions.
    Cache partition(std::size_t key) const {
        {
            std::shared_lock lock(partitions_->mu);
            auto it = partitions_->map.find(key);
            if (it != partitions_->map.end()) return it->second;
        }
        std::unique_lock lock(partitions_->mu);
        return partitions_->map.try_emplace(key, Cache(buffer_time_)).first->second;
    }

    boost::asio::awaitable<std::expected<api::Identity, BoxError>> load(
        Cache cache, api::SharedIdentityResolver resolver, const api::RuntimeComponents* rc,
        const qelvo_vennic_types::ConfigBag* cfg, qelvo_vennic_async::SharedTimeSource ts,
        qelvo_vennic_async::Sleep deadline, std::chrono::system_clock::time_point now) const {
        if (auto cached = co_await cache.yield_or_clear_if_expired(now)) {
            VENNIC_LOG(Level::Debug, kTarget, "loaded identity from cache");
            co_return std::move(*cached);
        }
        auto start = ts.now();
        // The loader moves the sleep out when it runs, so one call to load has a single deadline
        // to spend.
        auto sleep = std::make_shared<qelvo_vennic_async::Sleep>(std::move(deadline));
        auto result = co_await cache.get_or_load([&]() -> boost::asio::awaitable<Cache::Loaded> {
            auto resolved = co_await qelvo_vennic_async::timeout(
                resolver->resolve_identity(*rc, *cfg).get(), std::move(*sleep));
            // Two layers of failure: the outer one means the deadline passed first, the inner one
            // is the resolver's own error, passed on as it is.
            if (!resolved)
                co_return std::unexpected(
                    qelvo_vennic_types::box_error(TimedOutError(load_timeout_)));
            if (!*resolved) co_return std::unexpected(std::move(resolved->error()));
            api::Identity identity = std::move(**resolved);
            // An identity without an expiration gets the default, counted from the time the
            // request began and not from when the load ended.
            auto expiration = identity.expiration().value_or(
                now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          default_expiration_));
            // Jitter is a fraction of the buffer time. With a 10s buffer and a fraction of 0.3, an
            // identity expiring at T is stored with T + 3s, so identities that expire together
            // needn't be refreshed together. The identity's own expiration stays unchanged.
            auto jitter = std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(std::chrono::duration<double>(buffer_time_).count() *
                                              jitter_()));
            // The wall clock can step backwards during a load, so a negative time is logged as
            // zero.
            auto took = ts.now() - start;
            VENNIC_LOG(Level::Debug, kTarget,
                       "identity cache miss occurred; added new identity (took " +
                           qelvo_vennic_types::duration_debug(
                               took.count() > 0 ? std::chrono::duration_cast<Duration>(took)
                                                : Duration::zero()) +
                           ")");
            co_return std::pair{std::move(identity), expiration + jitter};
        });
        VENNIC_LOG(Level::Debug, kTarget, "loaded identity");
        co_return result;
    }

    // Held by pointer because a shared_mutex can't be moved, while build() hands a LazyCache over
    // by value. It also lets const methods insert partitions.
    std::shared_ptr<Partitions> partitions_;
    Duration load_timeout_, buffer_time_;
    std::function<double()> jitter_;
    Duration default_expiration_;
};

}  // namespace

SharedIdentityCache LazyCacheBuilder::build() const {
    using namespace std::chrono_literals;
    // The limit is inclusive: 900s passes and 899s panics. The check covers the default too, so
    // lowering the default alone would make a plain build() panic.
    Duration expiration = default_expiration_.value_or(900s);
    if (expiration < 900s)
        qelvo_vennic_types::panic("default_expiration must be at least 15 minutes");
    return SharedIdentityCache(LazyCache(load_timeout_.value_or(5s), buffer_time_.value_or(10s),
                                         jitter_ ? jitter_ : default_jitter, expiration));
}

}  // namespace qelvo_vennic_runtime::client::identity::cache::lazy

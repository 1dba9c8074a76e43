/*
 * Loads OpenSSL's "default" provider into a library context of its own and caches the dispatch
 * table of each requested algorithm, so that operations can be forwarded to software.
 * query_instance builds one shared instance on first use; find_algorithm_function then looks up
 * single functions, and delegate_ptr hands out the provider context that such calls need. The
 * table is filled in create and afterwards only read until destruction. The digest slots and the
 * pool of hash contexts do change later, the slots through atomics and the pool under a mutex.
 */
#include "kestrion_openssl_provider/default_provider.hpp"

#include <openssl/crypto.h>
#include <kestrion_sdk_common/logging.hpp>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace kestrion_openssl_provider::context::delegation::default_provider {
namespace {
constexpr std::string_view log_target =
    "kestrion_openssl_provider::context::delegation::default_provider";

using algorithms::Category;

// The first entry whose names string is the whole name (decoders: and whose properties contain
// the variant's fragment).
std::expected<const OSSL_ALGORITHM*, DelegationError> find_algorithm_in_table(
    const OSSL_ALGORITHM* table, Algorithm algorithm) {
    // An empty name, from a variant outside its table, matches no named entry and so ends as "not
    // found".
    const std::string_view name = algorithm.as_str();
    // A null algorithm_names marks the end of an OpenSSL algorithm table. Running off the end
    // returns nullptr, which create treats as "not offered", unlike the unexpected result, which
    // is a failure.
    for (const OSSL_ALGORITHM* entry = table; entry != nullptr && entry->algorithm_names != nullptr;
         ++entry) {
        if (name != entry->algorithm_names) continue;
        if (algorithm.category == Category::Decoder) {
            if (entry->property_definition == nullptr) {
                return std::unexpected(DelegationError::algorithm(
                    "Failed to initialize OsslAlgorithm. Error: " + error::openssl_error_stack() +
                    "."));
            }
            const std::string_view properties = entry->property_definition;
            const auto fragment = algorithms::decoder_property(
                static_cast<algorithms::DecoderAlgorithm>(algorithm.variant));
            // Several decoders share a name, so a wrong property moves on to the next entry. "RSA"
            // with "input=pvk" passes over the RSA entries for DER and msblob.
            if (properties.find(fragment) == std::string_view::npos) continue;
        }
        return entry;
    }
    return nullptr;
}

}  // namespace

// Each failure returns early and lets the unique_ptr destroy the half-built instance; the
// destructor therefore has to cope with members that were not set yet.
std::expected<std::unique_ptr<DefaultProvider>, DelegationError> DefaultProvider::create(
    std::span<const Algorithm> algorithms) {
    std::unique_ptr<DefaultProvider> instance(new DefaultProvider());
    // A separate library context keeps this provider and its fetches apart from the application's
    // default context, where other providers or properties may be configured.
    instance->lib_ctx_ = OSSL_LIB_CTX_new();
    if (instance->lib_ctx_ == nullptr) {
        return std::unexpected(DelegationError::lib_ctx(
            "Failed to initialize OsslLibCtx. Error: " + error::openssl_error_stack() + "."));
    }
    instance->provider_ = OSSL_PROVIDER_load(instance->lib_ctx_, "default");
    if (instance->provider_ == nullptr) {
        return std::unexpected(
            DelegationError::provider("Internal library error: " + error::openssl_error_stack()));
    }
    // The provider owns this context; it is borrowed here and must not be freed.
    instance->provctx_ = OSSL_PROVIDER_get0_provider_ctx(instance->provider_);
    if (instance->provctx_ == nullptr) {
        return std::unexpected(
            DelegationError::provider("Internal library error: " + error::openssl_error_stack()));
    }

    // Grouped by operation so that OpenSSL is asked for each operation's table once, not once per
    // algorithm: the 14 ciphers share a single query.
    std::map<int, std::vector<Algorithm>> groups;
    for (const Algorithm algorithm : algorithms) {
        groups[algorithms::operation_id(algorithm.category)].push_back(algorithm);
    }
    for (const auto& [operation, members] : groups) {
        int no_cache = 0;
        const OSSL_ALGORITHM* table =
            OSSL_PROVIDER_query_operation(instance->provider_, operation, &no_cache);
        for (const Algorithm algorithm : members) {
            const auto category = algorithms::category_name(algorithm.category);
            // A null table means the provider has nothing for the operation; it takes the same
            // path as a missing entry, so an optional algorithm is still skipped.
            auto entry = table == nullptr
                             ? std::expected<const OSSL_ALGORITHM*, DelegationError>(nullptr)
                             : find_algorithm_in_table(table, algorithm);
            if (!entry) return std::unexpected(std::move(entry.error()));
            if (*entry == nullptr) {
                if (algorithms::is_optional(algorithm)) {
                    KLOG_DEBUG("{} for {} is not offered by the linked OpenSSL; skipped",
                               algorithm.as_str(), category);
                    continue;
                }
                return std::unexpected(DelegationError::algorithm_not_supported(
                    fmt::format("{} for {}", algorithm.as_str(), category)));
            }
            KLOG_TRACE("Found {} {} implementation: {}", algorithm.as_str(), category,
                       (*entry)->algorithm_names);
            if ((*entry)->implementation == nullptr) {
                return std::unexpected(DelegationError::algorithm(
                    "Failed to initialize OsslAlgorithm. Error: " + error::openssl_error_stack() +
                    "."));
            }
            // Only the pointer to the dispatch table is kept. It belongs to the software provider,
            // which must stay loaded as long as table_ is used.
            instance->table_.emplace(algorithm, (*entry)->implementation);
            KLOG_TRACE("Successfully cached {} operations", algorithm.as_str());
        }
        if (table != nullptr)
            OSSL_PROVIDER_unquery_operation(instance->provider_, operation, table);
    }
    return instance;
}

// Double-checked creation: once built, callers take the first atomic load and never touch the
// mutex. The pointer is shared and callers must not delete it.
std::expected<const DefaultProvider*, DelegationError> DefaultProvider::query_instance() {
    // Never destroyed: OpenSSL's own exit-time cleanup may run after static destructors, and
    // answers handed out earlier point into this instance's software provider.
    static std::atomic<const DefaultProvider*> instance{nullptr};
    static std::mutex mutex;
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // filled table.
    if (const auto* ready = instance.load(std::memory_order_acquire)) return ready;
    std::lock_guard lock(mutex);
    // Another thread may have finished while this one waited. Relaxed is enough, because the mutex
    // already orders the two.
    if (const auto* ready = instance.load(std::memory_order_relaxed)) return ready;
    auto built = create(algorithms::all_algorithms());
    // A failure is not remembered: the instance stays null and the next call tries again.
    if (!built) return std::unexpected(std::move(built.error()));
    const DefaultProvider* created = built->release();
    instance.store(created, std::memory_order_release);
    return created;
}

// Releases in reverse order of dependence: cached pointers, hash contexts, digests, provider,
// library context. It also cleans up after a failed create, hence the null checks.
DefaultProvider::~DefaultProvider() {
    table_.clear();
    // Before the digests and the software provider they belong to.
    for (EVP_MD_CTX* context : hash_contexts_) EVP_MD_CTX_free(context);
    for (auto& digest : digests_) EVP_MD_free(digest.load());
    if (provider_ != nullptr) OSSL_PROVIDER_unload(provider_);
    if (lib_ctx_ != nullptr) OSSL_LIB_CTX_free(lib_ctx_);
}

// Returns a digest owned by this instance, fetched once per slot; callers must not free it. The
// name counts only for the first fetch, so a slot must be used with the same name each time. Null
// means a slot out of range or a failed fetch.
const EVP_MD* DefaultProvider::digest(std::size_t slot, std::string_view name) const {
    if (slot >= digests_.size()) return nullptr;
    if (EVP_MD* known = digests_[slot].load(std::memory_order_acquire)) return known;
    EVP_MD* fetched = EVP_MD_fetch(lib_ctx_, std::string(name).c_str(), nullptr);
    if (fetched == nullptr) return nullptr;
    EVP_MD* expected = nullptr;
    // Two threads may both fetch for an empty slot. The first exchange stores its pointer; the
    // second fails, finds the winner in `expected`, frees its own and returns the stored one.
    if (!digests_[slot].compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) {
        EVP_MD_free(fetched);  // another thread's fetch won
        return expected;
    }
    return fetched;
}

namespace {
// As many as threads usually sign at once; a context is a few hundred bytes.
constexpr std::size_t kKeptHashContexts = 64;
}  // namespace

// Takes the most recently returned context, or allocates one outside the lock when the pool is
// empty, which may yield null. The caller holds it until give_back_hash_context; the destructor
// frees only contexts that are in the pool.
EVP_MD_CTX* DefaultProvider::take_hash_context() const {
    {
        std::lock_guard lock(hash_contexts_mutex_);
        if (!hash_contexts_.empty()) {
            EVP_MD_CTX* context = hash_contexts_.back();
            hash_contexts_.pop_back();
            return context;
        }
    }
    return EVP_MD_CTX_new();
}

// The reset happens before the context becomes visible to other threads, so take_hash_context
// hands out contexts without a digest set.
void DefaultProvider::give_back_hash_context(EVP_MD_CTX* context) const {
    if (context == nullptr) return;
    // Nothing of the message stays: the digest's own state goes with the reset.
    EVP_MD_CTX_reset(context);
    {
        std::lock_guard lock(hash_contexts_mutex_);
        // With 64 contexts kept, the next one returned is freed. The single reserve means that
        // later pushes do not reallocate while the lock is held.
        if (hash_contexts_.size() < kKeptHashContexts) {
            if (hash_contexts_.capacity() == 0) hash_contexts_.reserve(kKeptHashContexts);
            hash_contexts_.push_back(context);
            return;
        }
    }
    EVP_MD_CTX_free(context);
}

// Null means either that the algorithm was not cached or that its implementation lacks this
// function. The result is untyped; the caller must cast it to the signature that belongs to
// function_id.
VoidFunction DefaultProvider::find_algorithm_function(Algorithm algorithm,
                                                      int function_id) const noexcept {
    const auto found = table_.find(algorithm);
    if (found == table_.end()) return nullptr;
    // An id of 0 ends an OpenSSL dispatch table, so 0 cannot be looked up.
    for (const OSSL_DISPATCH* entry = found->second; entry->function_id != 0; ++entry) {
        if (entry->function_id == function_id) return entry->function;
    }
    return nullptr;
}

// The lock covers the read of the pointer alone; calls made with the returned context run outside
// it.
void* DefaultProvider::delegate_ptr() const {
    std::lock_guard lock(provctx_mutex_);
    return provctx_;
}

}  // namespace kestrion_openssl_provider::context::delegation::default_provider

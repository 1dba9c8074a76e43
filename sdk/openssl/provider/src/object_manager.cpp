/*
 * Keeps the provider's objects in a table split into shards, each with its own mutex, and gives
 * callers a number instead of a pointer. An object enters under a fresh handle or one the caller
 * chose, is copied out by lookup, and leaves by removal, which passes it to the caller. Before a
 * fork every shard is locked, so the child does not inherit a half-changed map; afterwards parent
 * and child each make the locks usable again in their own way.
 */
#include "kestrion_openssl_provider/object_manager.hpp"

#include <kestrion_sdk_common/logging.hpp>

#include <new>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kestrion_openssl_provider::object_manager {
namespace {
constexpr std::string_view log_target = "kestrion_openssl_provider::object_manager";

// Process-wide, so a handle from before a re-initialisation or a fork never names a newer object.
std::atomic<Handle> next_handle{1};

// Indexed by the numeric value of ObjectKind, so the order must follow the enumerators: value 0
// gives KestrionProviderContext, 14 gives DecoderContext, and 15 or more reads as Unknown.
constexpr std::string_view kind_names[] = {"KestrionProviderContext",
                                           "KeymgmtGenContext",
                                           "KeymgmtKeyData",
                                           "CipherContext",
                                           "AsymCipherContext",
                                           "MacContext",
                                           "DigestContext",
                                           "Tls13KdfContext",
                                           "KeyexchContext",
                                           "RsaSignatureVerifyContext",
                                           "EcdsaSignatureContext",
                                           "RandContext",
                                           "KemContext",
                                           "StoreContext",
                                           "DecoderContext"};
}  // namespace

std::string_view kind_display_name(ObjectKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    return index < std::size(kind_names) ? kind_names[index] : std::string_view{"Unknown"};
}

std::expected<Handle, ObjectManagerError> ObjectManager::add(Object object) {
    // Relaxed order is enough, since the number only has to be unique and the shard mutex orders
    // access to the object.
    const Handle handle = next_handle.fetch_add(1, std::memory_order_relaxed);
    // Read now because the object is moved into the map before the log line needs them.
    const ObjectKind kind = object.kind;
    const std::string_view algorithm = object.algorithm;
    std::optional<Object> replaced;
    {
        Shard& s = shard(handle);
        std::unique_lock lock(s.mutex);
        auto [it, inserted] = s.objects.try_emplace(handle, std::move(object));
        // The handle can be taken already if add_object_with_handle used a number ahead of the
        // counter. A failed try_emplace leaves its argument unmoved, so the object can still be
        // assigned.
        if (!inserted) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(object);
        }
    }
    if (kind == ObjectKind::KestrionProviderContext) {
        KLOG_DEBUG("Added object {} with handle {}", kind_display_name(kind), handle);
    } else {
        KLOG_DEBUG("Added object {} for algorithm {} with handle {}", kind_display_name(kind),
                   algorithm, handle);
    }
    return handle;
}

// Stores under the caller's number without advancing next_handle, replacing whatever was there.
void ObjectManager::add_object_with_handle(Object object, Handle handle) {
    KLOG_DEBUG("Adding object with handle: {}", handle);
    std::optional<Object> replaced;
    {
        Shard& s = shard(handle);
        std::unique_lock lock(s.mutex);
        auto [it, inserted] = s.objects.try_emplace(handle, std::move(object));
        if (!inserted) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(object);
        }
    }
    // A replaced object is released outside the shard lock: its clean-up may look objects up.
}

std::expected<Object, ObjectManagerError> ObjectManager::remove(Handle handle) {
    std::optional<Object> removed;
    {
        Shard& s = shard(handle);
        std::unique_lock lock(s.mutex);
        const auto it = s.objects.find(handle);
        if (it == s.objects.end())
            return std::unexpected(ObjectManagerError::invalid_handle(handle));
        // Moved out before the erase, so the object's clean-up runs with the caller and not under
        // the shard lock.
        removed.emplace(std::move(it->second));
        s.objects.erase(it);
    }
    KLOG_DEBUG("Removed object with handle {}", handle);
    return std::move(*removed);
}

std::optional<Object> ObjectManager::lookup(Handle handle) const {
    KLOG_DEBUG("Getting object with handle: {}", handle);
    Shard& s = shard(handle);
    std::shared_lock lock(s.mutex);
    const auto it = s.objects.find(handle);
    if (it == s.objects.end()) return std::nullopt;
    // The copy is made while the shared lock is still held, so a concurrent remove cannot disturb
    // it.
    return it->second;
}

void ObjectManager::hold_for_fork() {
    for (Shard& s : shards_) s.mutex.lock();
}

void ObjectManager::release_after_fork_in_parent() {
    // Must run on the thread that called hold_for_fork, as a mutex may be unlocked only by its
    // owner.
    for (Shard& s : shards_) s.mutex.unlock();
}

void ObjectManager::release_after_fork_in_child() {
    for (Shard& s : shards_) {
#if defined(__SANITIZE_THREAD__)
        // Tells ThreadSanitizer that the lock taken before the fork is released, which building a
        // new mutex in place does not.
        __tsan_mutex_pre_unlock(&s.mutex, 0);
        __tsan_mutex_post_unlock(&s.mutex, 0);
#endif
        new (&s.mutex) std::shared_mutex();
    }
}

// Shards are counted one after another, so the total may match no single moment while other
// threads add or remove.
std::size_t ObjectManager::size() const {
    std::size_t total = 0;
    for (const Shard& s : shards_) {
        std::shared_lock lock(s.mutex);
        total += s.objects.size();
    }
    return total;
}

}  // namespace kestrion_openssl_provider::object_manager

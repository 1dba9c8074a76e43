// Every object handed to OpenSSL is registered here and OpenSSL gets a handle, never an address:
// a lookup checks the handle and the kind before any code touches the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "kestrion_openssl_provider/default_provider.hpp"
#include "kestrion_openssl_provider/errors.hpp"

namespace kestrion_openssl_provider::object_manager {

using context::error::ObjectManagerError;

using Handle = std::uint64_t;

enum class ObjectKind : std::uint8_t {
    KestrionProviderContext,
    KeymgmtGenContext,
    KeymgmtKeyData,
    CipherContext,
    AsymCipherContext,
    MacContext,
    DigestContext,
    Tls13KdfContext,
    KeyexchContext,
    RsaSignatureVerifyContext,
    EcdsaSignVerifyContext,
    RandContext,
    KemContext,
    StoreContext,
    DecoderContext
};
std::string_view kind_display_name(ObjectKind kind) noexcept;

// The provider context: the delegation context to the software provider. Other objects refer to
// it only weakly; its last reference unloads the software provider.
class KestrionProviderContext {
  public:
    explicit KestrionProviderContext(
        std::unique_ptr<context::delegation::default_provider::DefaultProvider> p)
        : default_provider_(std::move(p)) {}
    const context::delegation::default_provider::DefaultProvider& default_provider() const {
        return *default_provider_;
    }
    void* delegate_ptr() const { return default_provider_->delegate_ptr(); }

  private:
    std::unique_ptr<context::delegation::default_provider::DefaultProvider> default_provider_;
};

// Which kind a data type is registered under, and the name a kind mismatch expects; a type may
// name them itself (`object_kind`, `object_kind_name`).
template <typename T>
struct ObjectTraits {
    static constexpr ObjectKind kind = T::object_kind;
    static constexpr std::string_view expected_name = T::object_kind_name;
};
template <>
struct ObjectTraits<KestrionProviderContext> {
    static constexpr ObjectKind kind = ObjectKind::KestrionProviderContext;
    static constexpr std::string_view expected_name = "KestrionProviderContext";
};

// A kind tag with a shared pointer to that kind's data.
struct Object {
    ObjectKind kind;
    std::shared_ptr<void> data;
    // The algorithm's display text for the registration line (empty for the provider context).
    std::string_view algorithm;

    template <typename T>
    static Object of(std::shared_ptr<T> data, std::string_view algorithm = {}) {
        return Object{ObjectTraits<T>::kind, std::move(data), algorithm};
    }
};

class ObjectManager {
  public:
    ObjectManager() = default;
    ObjectManager(const ObjectManager&) = delete;
    ObjectManager& operator=(const ObjectManager&) = delete;

    // Handles come from one process-wide counter: never 0, never reused, not an address (so a
    // stale handle can never reach a newer object).
    std::expected<Handle, ObjectManagerError> add(Object object);
    // Registers under a number the caller already gave OpenSSL (the provider context after fork).
    void add_object_with_handle(Object object, Handle handle);
    std::expected<Object, ObjectManagerError> remove(Handle handle);

    template <typename T>
    std::expected<std::shared_ptr<T>, ObjectManagerError> get(Handle handle) const {
        auto found = lookup(handle);
        if (!found) return std::unexpected(ObjectManagerError::invalid_handle(handle));
        if (found->kind != ObjectTraits<T>::kind) {
            return std::unexpected(ObjectManagerError::wrong_object_type(
                handle, ObjectTraits<T>::expected_name, kind_display_name(found->kind)));
        }
        return std::static_pointer_cast<T>(found->data);
    }

    std::size_t size() const;

    // Around a fork the forking thread holds every shard, so that the child inherits none held
    // by a thread it does not have; the parent then lets them go, the child makes them anew.
    void hold_for_fork();
    void release_after_fork_in_parent();
    void release_after_fork_in_child();

  private:
    std::optional<Object> lookup(Handle handle) const;

    static constexpr std::size_t shard_count = 16;
    struct Shard {
        mutable std::shared_mutex mutex;
        // Nodes of removed objects return to this pool, which is used under the exclusive lock
        // only (adding and removing): an object per signature costs no map allocation. The
        // objects sit in the nodes themselves (no block of their own).
        std::pmr::unsynchronized_pool_resource nodes;
        std::pmr::unordered_map<Handle, Object> objects{&nodes};
    };
    Shard& shard(Handle handle) const { return shards_[std::hash<Handle>{}(handle) % shard_count]; }
    mutable Shard shards_[shard_count];
};

}  // namespace kestrion_openssl_provider::object_manager

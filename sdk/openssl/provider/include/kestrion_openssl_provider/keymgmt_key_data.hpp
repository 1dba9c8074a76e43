// The objects behind OpenSSL's key handles and key generation handles. Each wraps the software
// provider's native object (owned: freed through the software provider when the last reference
// goes) and, for keys, the provider's own state: the HSM key it is bound to, its size and whether
// its operations are delegated to the software provider.
#pragma once

#include <kestrion_core/objects/key.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestrion_openssl_provider/operation_contexts.hpp"

namespace kestrion_openssl_provider::key_management {
struct PendingBinding;
}

namespace kestrion_openssl_provider::facade::objects {

using context::delegation::algorithms::Algorithm;
using context::delegation::algorithms::KeymgmtAlgorithm;
using context::error::ObjectManagerError;
using object_manager::Handle;
using object_manager::KestrionProviderContext;

// The OpenSSL names string of a key management algorithm ("RSA:rsaEncryption:...").
std::string_view keymgmt_names(KeymgmtAlgorithm algorithm) noexcept;

class KeymgmtKeyDataInner {
  public:
    static constexpr const context::operation_contexts::FamilyRow& row =
        context::operation_contexts::Family<object_manager::ObjectKind::KeymgmtKeyData>::row;

    KeymgmtKeyDataInner(std::weak_ptr<KestrionProviderContext> provider_context, void* native,
                        KeymgmtAlgorithm algorithm)
        : provider_context_(std::move(provider_context)), native_(native), algorithm_(algorithm) {}
    ~KeymgmtKeyDataInner();
    KeymgmtKeyDataInner(const KeymgmtKeyDataInner&) = delete;
    KeymgmtKeyDataInner& operator=(const KeymgmtKeyDataInner&) = delete;

    // Wraps native key data of the software provider and registers it. Fails (the native key
    // data staying the caller's) for an algorithm outside key management; a missing object
    // manager releases the native key data at once.
    static std::expected<Handle, ObjectManagerError> new_and_add_to_object_manager(
        std::shared_ptr<KestrionProviderContext> provider_context, void* native,
        Algorithm algorithm);

    void set_hsm_key(kestrion_core::objects::KeyRef key);
    kestrion_core::objects::KeyRef get_hsm_key() const;
    std::optional<std::uint32_t> get_key_size_bits() const;
    void set_key_size_bits(std::uint32_t bits);
    // Decided once: undecided may become true or false; a decided value may only be set again.
    std::expected<void, ObjectManagerError> set_maybe_should_delegate(std::optional<bool> value);
    std::optional<bool> maybe_should_delegate() const;
    // Why a key file's key reference holds no HSM key: set once at import, then every signature
    // with the key fails with it.
    void set_refusal(std::string reason);
    void clear_refusal();
    std::optional<std::string> refusal() const;
    // A key reference read while the module had no HSM access, bound at first use.
    void set_pending_binding(std::shared_ptr<key_management::PendingBinding> pending);
    std::shared_ptr<key_management::PendingBinding> pending_binding() const;
    std::expected<std::shared_ptr<KestrionProviderContext>, ObjectManagerError>
    get_kestrion_provider_context() const;

    KeymgmtAlgorithm algorithm() const noexcept { return algorithm_; }
    const std::weak_ptr<KestrionProviderContext>& owner() const noexcept {
        return provider_context_;
    }
    // Held around every call into the software provider with `native()`.
    std::mutex& native_mutex() const noexcept { return native_mutex_; }
    // The same lock under the name the forwarding steps use for every object with a native part.
    std::mutex& mutex() const noexcept { return native_mutex_; }
    void* native() const noexcept { return native_; }

  private:
    std::weak_ptr<KestrionProviderContext> provider_context_;
    mutable std::mutex native_mutex_;
    void* native_;
    mutable std::mutex hsm_key_mutex_;
    kestrion_core::objects::KeyRef hsm_key_;
    mutable std::mutex key_size_mutex_;
    std::optional<std::uint32_t> key_size_bits_;
    mutable std::mutex delegate_mutex_;
    std::optional<bool> maybe_should_delegate_;
    std::optional<std::string> refusal_;
    std::shared_ptr<key_management::PendingBinding> pending_binding_;
    KeymgmtAlgorithm algorithm_;
};

class KeymgmtGenContextData {
  public:
    static constexpr const context::operation_contexts::FamilyRow& row =
        context::operation_contexts::Family<object_manager::ObjectKind::KeymgmtGenContext>::row;

    KeymgmtGenContextData(std::weak_ptr<KestrionProviderContext> provider_context, void* native,
                          KeymgmtAlgorithm algorithm)
        : provider_context_(std::move(provider_context)), native_(native), algorithm_(algorithm) {}
    ~KeymgmtGenContextData();
    KeymgmtGenContextData(const KeymgmtGenContextData&) = delete;
    KeymgmtGenContextData& operator=(const KeymgmtGenContextData&) = delete;

    static std::expected<Handle, ObjectManagerError> new_and_add_to_object_manager(
        std::shared_ptr<KestrionProviderContext> provider_context, void* native,
        Algorithm algorithm);

    std::expected<std::shared_ptr<KestrionProviderContext>, ObjectManagerError>
    get_kestrion_provider_context() const;
    KeymgmtAlgorithm algorithm() const noexcept { return algorithm_; }
    const std::weak_ptr<KestrionProviderContext>& owner() const noexcept {
        return provider_context_;
    }
    std::mutex& native_mutex() const noexcept { return native_mutex_; }
    std::mutex& mutex() const noexcept { return native_mutex_; }
    void* native() const noexcept { return native_; }

  private:
    std::weak_ptr<KestrionProviderContext> provider_context_;
    mutable std::mutex native_mutex_;
    void* native_;
    KeymgmtAlgorithm algorithm_;
};

}  // namespace kestrion_openssl_provider::facade::objects

namespace kestrion_openssl_provider::object_manager {
template <>
struct ObjectTraits<facade::objects::KeymgmtKeyDataInner> {
    static constexpr ObjectKind kind = ObjectKind::KeymgmtKeyData;
    static constexpr std::string_view expected_name = "KeymgmtKeyData";
};
template <>
struct ObjectTraits<facade::objects::KeymgmtGenContextData> {
    static constexpr ObjectKind kind = ObjectKind::KeymgmtGenContext;
    static constexpr std::string_view expected_name = "KeymgmtGenContext";
};
}  // namespace kestrion_openssl_provider::object_manager

// The key object behind every key handle of the provider's key management: the software
// provider's native key data (the real public part, and for a software key the private part too),
// plus the fields with which the provider's key management binds it to an HSM key.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "kestrion_openssl_provider/operation_contexts.hpp"

namespace kestrion_core::objects {
class Key;
}

namespace kestrion_openssl_provider::keymgmt {

using context::delegation::algorithms::Algorithm;
using context::error::ObjectManagerError;
using object_manager::Handle;
using object_manager::KestrionProviderContext;
using object_manager::ObjectKind;

class KeymgmtKeyDataInner {
  public:
    static constexpr const context::operation_contexts::FamilyRow& row =
        context::operation_contexts::Family<ObjectKind::KeymgmtKeyData>::row;

    // `native` is owned from here on and freed with the software provider's key free function.
    KeymgmtKeyDataInner(std::weak_ptr<KestrionProviderContext> owner, void* native,
                        Algorithm algorithm)
        : owner_(std::move(owner)), native_(native), algorithm_(algorithm) {}
    ~KeymgmtKeyDataInner() {
        context::operation_contexts::release_native_context(row, owner_, algorithm_, mutex_,
                                                            native_);
    }
    KeymgmtKeyDataInner(const KeymgmtKeyDataInner&) = delete;
    KeymgmtKeyDataInner& operator=(const KeymgmtKeyDataInner&) = delete;

    // Registers a new key data object (no HSM binding) and returns its handle; an object that
    // cannot be registered is released at once, and with it the native key data.
    static std::expected<Handle, ObjectManagerError> new_and_add_to_object_manager(
        std::shared_ptr<KestrionProviderContext> provider_context, void* native,
        Algorithm algorithm);

    // The provider context the key was created under; fails once it is gone.
    std::expected<std::shared_ptr<KestrionProviderContext>, ObjectManagerError>
    get_kestrion_provider_context() const;

    const std::weak_ptr<KestrionProviderContext>& owner() const noexcept { return owner_; }
    Algorithm algorithm() const noexcept { return algorithm_; }
    // Guards `native()` during every call into the software provider, and the fields below.
    std::mutex& mutex() noexcept { return mutex_; }
    void* native() const noexcept { return native_; }

    // Owned by the provider's key management (guarded by `mutex()`); delegation never reads or
    // writes them.
    std::shared_ptr<kestrion_core::objects::Key> hsm_key;
    std::optional<std::size_t> key_size;
    bool should_delegate = false;

  private:
    std::weak_ptr<KestrionProviderContext> owner_;
    std::mutex mutex_;
    void* native_;
    Algorithm algorithm_;
};

using context::operation_contexts::KeymgmtGenContextData;

}  // namespace kestrion_openssl_provider::keymgmt

namespace kestrion_openssl_provider::object_manager {
template <>
struct ObjectTraits<keymgmt::KeymgmtKeyDataInner> {
    static constexpr ObjectKind kind = ObjectKind::KeymgmtKeyData;
    static constexpr std::string_view expected_name = "KeymgmtKeyData";
};
}  // namespace kestrion_openssl_provider::object_manager

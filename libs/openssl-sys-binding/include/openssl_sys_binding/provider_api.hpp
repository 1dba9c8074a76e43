// Checked wrappers over the part of the OpenSSL provider interface the provider drives itself:
// its own dispatch table, the private library context with the software provider loaded into
// it, that provider's algorithm tables, and the opaque contexts its functions hand out.
#pragma once

#include <openssl_sys_binding/openssl_error.hpp>
#include <openssl_sys_binding/ossl_ptr.hpp>

#include <kestrion_core/error_table.hpp>

#include <openssl/core.h>

#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace openssl_sys_binding::provider_api {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;

// None of these errors knows whether the HSM or the caller is at fault: callers convert them.
KESTRION_TABLE_ERROR(OsslDispatchError, Initialization) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Initialization", "Failed to initialize OsslDispatch. Error: {inner}.", Answer::Yes,
         Answer::No},
    };
};

KESTRION_TABLE_ERROR(OsslCoreHandleError, Initialization) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Initialization", "Failed to initialize OsslCoreHandle. Error: {inner}.", Answer::Yes,
         Answer::No},
    };
};

KESTRION_TABLE_ERROR(OsslLibCtxError, Initialization) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Initialization", "Failed to initialize OsslLibCtx. Error: {inner}.", Answer::Yes,
         Answer::No},
    };
};

KESTRION_TABLE_ERROR(OsslProviderError, InternalLibrary) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalLibrary", "Internal library error: {inner}", Answer::Yes, Answer::No},
    };
};

KESTRION_TABLE_ERROR(OsslAlgorithmError, Initialization, InvalidUtf8) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Initialization", "Failed to initialize OsslAlgorithm. Error: {inner}.", Answer::Yes,
         Answer::No},
        {"InvalidUtf8", "Invalid UTF-8 bytes encountered. Error: {inner}.", Answer::No, Answer::No},
    };
};

// A provider's own dispatch table; borrowed, never freed.
class OsslDispatch {
  public:
    static std::expected<OsslDispatch, OsslDispatchError> from_ptr_checked(
        const OSSL_DISPATCH* table);
    const OSSL_DISPATCH* get() const noexcept { return table_; }

  private:
    explicit OsslDispatch(const OSSL_DISPATCH* table) noexcept : table_(table) {}
    const OSSL_DISPATCH* table_;
};

// OpenSSL's opaque core handle; borrowed, never freed.
class OsslCoreHandle {
  public:
    static std::expected<OsslCoreHandle, OsslCoreHandleError> from_ptr_checked(
        const OSSL_CORE_HANDLE* handle);
    const OSSL_CORE_HANDLE* get() const noexcept { return handle_; }

  private:
    explicit OsslCoreHandle(const OSSL_CORE_HANDLE* handle) noexcept : handle_(handle) {}
    const OSSL_CORE_HANDLE* handle_;
};

class OsslLibCtx {
  public:
    static std::expected<OsslLibCtx, OsslLibCtxError> new_ctx();
    OSSL_LIB_CTX* get() const noexcept { return context_.get(); }

  private:
    explicit OsslLibCtx(OsslLibCtxPtr context) : context_(std::move(context)) {}
    OsslLibCtxPtr context_;
};

// One opaque context pointer of the software provider with the lock that guards its use. The
// context belongs to the provider that made it; whoever holds the wrapper frees it through that
// provider's free function, under the lock.
template <class ErrorT, class Tag>
class OsslContextWrapper {
  public:
    using Error = ErrorT;

    static std::expected<OsslContextWrapper, Error> from_ptr_checked(void* context) {
        if (context == nullptr) {
            return std::unexpected(
                Error(Error::Variant::Initialization, capture_boxed_error_stack()));
        }
        return OsslContextWrapper(context);
    }

    // Held for the duration of every call through the pointer.
    std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(*mutex_); }
    bool try_lock() const { return mutex_->try_lock(); }
    void unlock() const { mutex_->unlock(); }
    void* get() const noexcept { return context_; }

  private:
    explicit OsslContextWrapper(void* context)
        : mutex_(std::make_unique<std::mutex>()), context_(context) {}
    std::unique_ptr<std::mutex> mutex_;
    void* context_;
};

#define OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(Name)                                                 \
    KESTRION_TABLE_ERROR(Name##Error, NullPointer, Initialization) {                              \
      public:                                                                                     \
        using TableError::TableError;                                                             \
        static constexpr ErrorRow table[] = {                                                     \
            {"NullPointer", "Failed to create context from null pointer", Answer::Yes,            \
             Answer::No},                                                                         \
            {"Initialization", "Failed to initialize context: {inner}", Answer::Yes, Answer::No}, \
        };                                                                                        \
    };                                                                                            \
    struct Name##Tag;                                                                             \
    using Name = OsslContextWrapper<Name##Error, Name##Tag>

OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(OsslProviderContext);
OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(OsslDigestCtx);
OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(OsslCipherCtx);
OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(OsslMacCtx);
OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(OsslKdfCtx);
OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(OsslRandCtx);
OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(OsslKeyexchCtx);
OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(OsslSignVerifyContext);
OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(OsslAsymCipherCtx);
OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(OsslKemCtx);
OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(OsslKeydata);
OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(OsslGenCtx);
OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(OsslDecoderCtx);
OPENSSL_SYS_BINDING_CONTEXT_WRAPPER(OsslStoreCtx);

#undef OPENSSL_SYS_BINDING_CONTEXT_WRAPPER

// A copy of one algorithm table entry. The strings and the table belong to the provider and stay
// valid while it is loaded; the copy owns nothing.
class OsslAlgorithm {
  public:
    explicit OsslAlgorithm(const OSSL_ALGORITHM& entry) noexcept : entry_(entry) {}

    // All ":"-separated names, as the provider's own text.
    std::expected<std::string_view, OsslAlgorithmError> algorithm_names() const;
    std::expected<std::string_view, OsslAlgorithmError> property_definition() const;
    std::expected<OsslDispatch, OsslAlgorithmError> implementation() const;
    const char* algorithm_description() const noexcept { return entry_.algorithm_description; }

  private:
    OSSL_ALGORITHM entry_;
};

class OsslProvider {
  public:
    // OSSL_PROVIDER_load; the name must not contain a NUL byte.
    static std::expected<OsslProvider, OsslProviderError> load(const OsslLibCtx& context,
                                                               std::string_view name);
    std::expected<OsslProviderContext, OsslProviderError> get_provider_ctx() const;
    // Copies every entry of the operation's table up to the terminator. A provider that offers
    // no table for the operation is an error, not an empty list.
    std::expected<std::vector<OsslAlgorithm>, OsslProviderError> query_operation(
        int operation_id, int no_cache) const;

    OSSL_PROVIDER* get() const noexcept { return provider_.get(); }

  private:
    explicit OsslProvider(OsslProviderPtr provider) : provider_(std::move(provider)) {}
    OsslProviderPtr provider_;
};

}  // namespace openssl_sys_binding::provider_api

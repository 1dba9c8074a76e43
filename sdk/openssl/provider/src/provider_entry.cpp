// The module's entry point, its teardown and the fork handlers.
#include <dlfcn.h>
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <kestrion_sdk_common/config.hpp>
#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/logging.hpp>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "entry.hpp"
#include "kestrion_openssl_provider/facade.hpp"
#include "kestrion_openssl_provider/provider_functions.hpp"
#include "openssl_errors.hpp"

namespace kestrion_openssl_provider {
namespace {
constexpr std::string_view log_target = "kestrion_openssl_provider";

using facade::FacadeInitializationError;
namespace OpensslFacade = facade::OpensslFacade;

const OSSL_DISPATCH provider_dispatch_functions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(kestrion_provider_teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS,
     reinterpret_cast<void (*)(void)>(kestrion_provider_gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<void (*)(void)>(kestrion_provider_get_params)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION,
     reinterpret_cast<void (*)(void)>(kestrion_provider_query_operation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES,
     reinterpret_cast<void (*)(void)>(kestrion_provider_get_capabilities)},
    {0, nullptr}};

// Brings the facade up in this process and registers the provider context; the handle OpenSSL
// (already) holds stays valid.
void reinitialize_after_fork(std::string_view who) {
    if (!OpensslFacade::parent_process_provider_context_object_handle()) {
        KLOG_DEBUG(
            "Skipping initialization for {} process as during fork parent was not initialized.",
            who);
        return;
    }
    struct Observer final : OpensslFacade::StartObserver {
        std::string_view who;
        mutable bool initialized_ok = false;
        void initialized() const override {
            initialized_ok = true;
            KLOG_TRACE("Initialized the facade for {} process.", who);
        }
        void failed(const FacadeInitializationError& error) const override {
            if (initialized_ok) {
                KLOG_ERROR("OpenSSL provider context initialization failed with error: {}",
                           error.message());
            } else {
                KLOG_ERROR("Facade initialization for {} process failed. Err: {}", who,
                           error.message());
            }
        }
    } observer;
    observer.who = who;
    if (auto handle = OpensslFacade::start(observer)) {
        KLOG_INFO("OpenSSL provider initialized with context handle {}", *handle);
    }
}

void prepare_handler() noexcept {
    const entry::CancellationHeldOff held_off;
    try {
        auto finalized = OpensslFacade::finalize_and_hold_for_fork();
        KLOG_DEBUG("Parent: Prepare handler. finalize completed with: {}",
                   finalized ? std::string("Ok(())") : "Err(" + finalized.error().debug() + ")");
    } catch (...) {
    }
}

void reinitialize_parent() {
    reinitialize_after_fork("parent");
}

// The parent comes back up just like the child, but at its first use that needs the HSMs rather
// than at the fork: a host that forks (to run a subprocess, say) keeps its HSM access, and one that
// only forks (a server's master starting its workers) logs in no more. Its signers wait for it.
void parent_handler() noexcept {
    const entry::CancellationHeldOff held_off;
    try {
        OpensslFacade::release_after_fork_in_parent(reinitialize_parent);
        KLOG_DEBUG("Parent: Fork completed - running in parent process");
    } catch (...) {
    }
    OpensslFacade::reopen_after_fork_in_parent();
}

void child_handler() noexcept {
    const entry::CancellationHeldOff held_off;
    try {
        openssl_errors::release_after_fork_in_child();
        OpensslFacade::release_after_fork_in_child();
        reinitialize_after_fork("child");
    } catch (...) {
    }
}

// At exit the module's threads must be stopped before the process's static objects and OpenSSL's
// own clean-up go, and a signature asked for until then must fail with the reason rather than go
// to the software provider. The exit may be called from a signal handler (an Apache prefork child
// ended by its parent), so nothing here joins a thread or waits for a lock without a time limit.
void finalize_at_exit() noexcept {
    const entry::CancellationHeldOff held_off;
    if (kestrion_sdk_common::event_loop::on_runtime_thread()) return;
    OpensslFacade::finalize_for_exit();
}

// The exit does not join the module's threads, so they may still be returning through the
// module's code, or (past the exit's time limit) still running, when OpenSSL's clean-up closes the
// library: it stays mapped, and its static objects go at the very end of the process instead.
void stay_loaded() noexcept {
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&finalize_at_exit), &self) == 0 ||
        self.dli_fname == nullptr) {
        return;
    }
    (void)::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// Runs when the library is loaded, before any entry point.
__attribute__((constructor)) void bootstrap_logger() {
    try {
        kestrion_sdk_common::logging::bootstrap();
    } catch (...) {
        std::abort();
    }
}

// True when OpenSSL is loading the module into its default library context (a provider there
// knows no other context, or names the default one).
bool loading_into_default_context(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in) {
    for (; in->function_id != 0; ++in) {
        if (in->function_id != OSSL_FUNC_CORE_GET_LIBCTX) continue;
        const auto get_libctx = OSSL_FUNC_core_get_libctx(in);
        const auto* context = reinterpret_cast<const OSSL_LIB_CTX*>(get_libctx(handle));
        return context == nullptr || context == OSSL_LIB_CTX_get0_global_default();
    }
    return true;
}

// In the default context the TLS library is left to the runtime's threads, which initialise it
// when they first connect. A provider activated from openssl.cnf is initialised while OpenSSL
// loads its configuration on this thread; initialised here, inside that load, OpenSSL would count
// the load as complete for every thread, and a host's other threads would go on to fetch keys and
// signatures before this module is among the providers (key files left to the software
// provider). Initialised by the runtime's threads, it waits for the load to end; the start does
// not wait for them (the first key reference does).
// Loaded into a host's own context, the module has the default context's configuration loaded
// first, then initialises the TLS library here. Initialised with the configuration left out
// (OPENSSL_INIT_NO_LOAD_CONFIG, which is what OPENSSL_no_config() does), OpenSSL would count
// openssl.cnf as turned off for the whole process: a module the file activates in the default
// context would never be loaded there, and key files read in that context would reach the
// software provider. Loaded here, before this load's own start and with no lock of the module
// held, the file may start the module in the default context, and this load then shares that
// start. A thread already inside that load (or a host that turned the file off) loads nothing.
void initialize_tls_library(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in) {
    if (loading_into_default_context(handle, in)) return;
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

int init_provider(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                  const OSSL_DISPATCH** out, void** provctx) {
    if (handle == nullptr || in == nullptr || out == nullptr || provctx == nullptr) {
        KLOG_ERROR("Invalid initialization parameters detected.");
        return 0;
    }
    // First: the default context's configuration may start the module there, and that load's
    // own error routing is set and cleared by it on this thread.
    initialize_tls_library(handle, in);
    openssl_errors::use_core(handle, in);
    // Once per process: handlers registered again on every load would each run at every fork
    // and re-initialise the child once per registration.
    static std::once_flag fork_handlers_registered;
    std::call_once(fork_handlers_registered,
                   [] { pthread_atfork(prepare_handler, parent_handler, child_handler); });

    // Start and the failure lines happen under the facade's lifecycle lock: a start racing this
    // one either finds the module started and joins it, or waits for it.
    struct Observer final : OpensslFacade::StartObserver {
        void initialized() const override { KLOG_INFO("facade is initialized"); }
        void failed(const FacadeInitializationError& error) const override {
            KLOG_ERROR("Failed to initialize provider: {}", error.message());
            KLOG_ERROR("{}", "FacadeInitialization(" + error.debug() + ")");
        }
    } observer;
    auto started = OpensslFacade::start_load(observer);
    if (!started) return 0;
    const std::uint64_t context_handle = *started;
    KLOG_INFO("OpenSSL provider initialized with context handle {}", context_handle);
    // Registered after the first successful start, so that it runs before the exit-time
    // destruction of everything that start created.
    static std::once_flag exit_handler_registered;
    std::call_once(exit_handler_registered, [] {
        stay_loaded();
        std::atexit(finalize_at_exit);
        OpensslFacade::set_exit_handler(finalize_at_exit);
    });
    *out = provider_dispatch_functions;
    *provctx = reinterpret_cast<void*>(static_cast<std::uintptr_t>(context_handle));
    return 1;
}

}  // namespace
}  // namespace kestrion_openssl_provider

using namespace kestrion_openssl_provider;

// OpenSSL declares this entry without noexcept; its whole body is the noexcept wrapper.
extern "C" int OSSL_provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                                  const OSSL_DISPATCH** out, void** provctx) {
    // The load's own failure is raised (by the entry) through its own provider object.
    const int started = entry::int_entry("OSSL_provider_init",
                                         [&] { return init_provider(handle, in, out, provctx); });
    openssl_errors::end_load(started == 1 ? *provctx : nullptr);
    return started;
}

extern "C" void kestrion_provider_teardown(void* provctx) noexcept {
    constexpr std::string_view log_target = "kestrion_openssl_provider";
    const entry::CancellationHeldOff held_off;
    try {
        KLOG_INFO("Calling kestrion_provider_teardown");
        openssl_errors::release_core(provctx);
        if (provctx == nullptr) {
            KLOG_ERROR("Failed to teardown provider: {}", "Provider context is null");
            return;
        }
        auto manager = OpensslFacade::object_manager();
        if (!manager) {
            KLOG_ERROR("Failed to teardown provider: {}", manager.error().message());
            return;
        }
        const auto handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(provctx));
        {
            auto removed = (*manager)->remove(handle);
            if (removed) {
                KLOG_INFO("Provider context {} cleaned up from object manager", handle);
            } else {
                KLOG_ERROR("Failed to remove provider context {} from object manager: {}", handle,
                           removed.error().message());
            }
        }
        manager->reset();
        // Loaded into other library contexts too: only this load ends.
        auto ended = OpensslFacade::end_load(handle);
        if (!ended.last) {
            KLOG_INFO("Provider context {} ended; the module goes on serving {} other load(s)",
                      handle, ended.remaining);
        } else if (ended.finalized) {
            KLOG_INFO("Finished facade finalization");
        } else {
            KLOG_ERROR("Failed to finalize facade: {}", ended.finalized.error().message());
        }
        KLOG_INFO("Provider teardown completed");
    } catch (...) {
    }
}

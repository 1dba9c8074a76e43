// The built module as a host program sees it: loaded with dlopen, reached through its exported
// names, exactly as OpenSSL does it.
#pragma once

#include <dlfcn.h>
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

namespace kestrion_host {

using InitFn = int (*)(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH**,
                       void**);
using GetParamsFn = int (*)(void*, OSSL_PARAM*);
using GettableFn = const OSSL_PARAM* (*)(void*);
using QueryFn = const OSSL_ALGORITHM* (*)(void*, int, int*);
using CapabilitiesFn = int (*)(void*, const char*, OSSL_CALLBACK*, void*);
using TeardownFn = void (*)(void*);

struct Module {
    void* library = nullptr;
    InitFn init = nullptr;
    GetParamsFn get_params = nullptr;
    GettableFn gettable = nullptr;
    QueryFn query = nullptr;
    CapabilitiesFn capabilities = nullptr;
    TeardownFn teardown = nullptr;
};

inline Module& module() {
    static Module m = [] {
        Module loaded;
        loaded.library = dlopen(KESTRION_PROVIDER_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (loaded.library == nullptr) return loaded;
        loaded.init = reinterpret_cast<InitFn>(dlsym(loaded.library, "OSSL_provider_init"));
        loaded.get_params =
            reinterpret_cast<GetParamsFn>(dlsym(loaded.library, "kestrion_provider_get_params"));
        loaded.gettable = reinterpret_cast<GettableFn>(
            dlsym(loaded.library, "kestrion_provider_gettable_params"));
        loaded.query =
            reinterpret_cast<QueryFn>(dlsym(loaded.library, "kestrion_provider_query_operation"));
        loaded.capabilities = reinterpret_cast<CapabilitiesFn>(
            dlsym(loaded.library, "kestrion_provider_get_capabilities"));
        loaded.teardown =
            reinterpret_cast<TeardownFn>(dlsym(loaded.library, "kestrion_provider_teardown"));
        return loaded;
    }();
    return m;
}

inline const OSSL_DISPATCH core_dispatch[] = {{0, nullptr}};
inline const auto* const core_handle = reinterpret_cast<const OSSL_CORE_HANDLE*>(core_dispatch);

inline std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Whether the process is down to `expected` threads: a joined thread can stay listed in
// /proc/self/task for a moment after its join returned, so this looks again for up to 5 s.
inline bool threads_settle_to(std::size_t expected) {
    for (int i = 0; i < 100; ++i) {
        if (thread_count() == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return thread_count() == expected;
}

// ThreadSanitizer's background thread, which a forked child starts again along with its first
// thread.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::size_t sanitizer_threads = 1;
#else
inline constexpr std::size_t sanitizer_threads = 0;
#endif

// The threads this process runs besides the module's: its own, and a sanitizer runtime's
// (ThreadSanitizer starts a background thread along with the process's first thread). One thread
// is started and joined so that the runtime's is there, and the count taken once it has gone.
inline std::size_t threads_without_the_module() {
    pid_t tid = 0;
    std::thread([&] { tid = gettid(); }).join();
    const auto joined = std::filesystem::path("/proc/self/task") / std::to_string(tid);
    for (int i = 0; i < 100 && std::filesystem::exists(joined); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return thread_count();
}

inline int try_load(const OSSL_DISPATCH** out, void** provctx) {
    return module().init(core_handle, core_dispatch, out, provctx);
}

// The function a provider dispatch table lists under `id`, or null.
template <class F>
F dispatch_function(const OSSL_DISPATCH* table, int id) {
    for (; table != nullptr && table->function_id != 0; ++table) {
        if (table->function_id == id) return reinterpret_cast<F>(table->function);
    }
    return nullptr;
}

}  // namespace kestrion_host

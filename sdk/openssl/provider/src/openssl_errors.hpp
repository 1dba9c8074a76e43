// Failure reasons handed to OpenSSL: the ERROR lines a dispatch function logs go onto OpenSSL's
// error queue through the core's own error functions, so that the application (and the openssl
// command line) reports the module's reason rather than a generic one of its own.
#pragma once

#include <openssl/core.h>

#include <kestrion_sdk_common/error_collector.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kestrion_openssl_provider::openssl_errors {

// Takes the core's error functions from the dispatch table given to the entry point; until
// `end_load`, this thread's errors are raised for the provider object `handle`.
void use_core(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in) noexcept;

// Ends the load begun by `use_core` on this thread: a load that started (with the provider context
// `provctx`, null when it failed) is in force until its teardown, and later errors are raised
// through the provider object of a load in force.
void end_load(void* provctx) noexcept;

// The teardown of the load with `provctx`: OpenSSL frees its provider object next, so nothing is
// raised through it any more (errors go through another load in force, if any).
void release_core(void* provctx) noexcept;

// In a forked child: the lock over the loads in force is made anew.
void release_after_fork_in_child() noexcept;

// Puts each reason on OpenSSL's error queue as raised by `function`.
void raise(std::string_view function, const std::vector<std::string>& reasons) noexcept;

// The reasons one call of a dispatch function logs.
class Reasons {
  public:
    // Raises what was logged so far; false when nothing was (a plain "no", not a failure).
    bool raise_if_any(std::string_view function) noexcept {
        const auto reasons = collector_.take();
        if (reasons.empty()) return false;
        raise(function, reasons);
        return true;
    }

  private:
    kestrion_sdk_common::logging::ErrorCollector collector_;
};

}  // namespace kestrion_openssl_provider::openssl_errors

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

// Ends the load begun by `use_core` on this thread: a load that `started` raises every later
// error for its provider object.
void end_load(bool started) noexcept;

// The teardown of the load in force (one at a time): OpenSSL frees its provider object next, so
// nothing is raised through it any more. Called before the module is finalised, after which
// another load may start.
void release_core() noexcept;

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

// A snapshot of the calling thread's OpenSSL error queue, taken (and thereby emptied) at the
// moment a failure is seen. Every error of this library that comes from OpenSSL carries one.
#pragma once

#include <kestrion_core/kestrion_inner_error.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace openssl_sys_binding {

class OpenSslErrorStack final : public kestrion_core::KestrionInnerError {
  public:
    // One queued OpenSSL error, already rendered as text.
    struct Entry {
        unsigned long code = 0;
        std::string text;
    };

    // Drains the calling thread's error queue.
    static OpenSslErrorStack capture();

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    bool empty() const noexcept { return entries_.empty(); }

    // The entries' texts joined by ", ", or "OpenSSL error" when the queue was empty.
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return true; }
    bool retryable() const override { return false; }

  private:
    std::vector<Entry> entries_;
};

// Drains the calling thread's error queue into an owned error object.
kestrion_core::BoxedInnerError capture_boxed_error_stack();

// Empties the calling thread's error queue without keeping anything.
void discard_error_stack() noexcept;

}  // namespace openssl_sys_binding

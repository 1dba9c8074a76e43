/*
 * Converts OpenSSL's per-thread error queue into an owned list of codes and rendered texts.
 * Capturing empties the queue, so a second capture right after the first finds nothing.
 */
#include "openssl_sys_binding/openssl_error.hpp"

#include <fmt/format.h>
#include <openssl/err.h>

namespace openssl_sys_binding {

namespace {

// Missing library or reason names fall back to their numbers, and a missing function name to 0.
// The code is padded to eight hex digits, so 0x6000066 prints as 06000066.
std::string render_entry(unsigned long code, const char* file, int line, const char* func,
                         const char* data, int flags) {
    const char* lib = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    std::string lib_text = lib != nullptr ? lib : fmt::format("{}", ERR_GET_LIB(code));
    std::string reason_text = reason != nullptr ? reason : fmt::format("{}", ERR_GET_REASON(code));
    std::string func_text = (func != nullptr && *func != '\0') ? func : "0";
    // The data pointer is used as text only if the flags mark it as a string.
    const char* data_text = (data != nullptr && (flags & ERR_TXT_STRING) != 0) ? data : "";
    return fmt::format("error:{:08X}:{}:{}:{}:{}:{}:{}", static_cast<std::uint32_t>(code), lib_text,
                       func_text, reason_text, file != nullptr ? file : "", line, data_text);
}

}  // namespace

OpenSslErrorStack OpenSslErrorStack::capture() {
    OpenSslErrorStack stack;
    const char* file = nullptr;
    const char* func = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    for (;;) {
        unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags);
        if (code == 0) {
            break;
        }
        // Rendered immediately, because the file, function and data pointers belong to OpenSSL.
        // Entries arrive oldest first.
        stack.entries_.push_back({code, render_entry(code, file, line, func, data, flags)});
    }
    return stack;
}

std::string OpenSslErrorStack::message() const {
    // A failing call may leave the queue empty, so a generic text stands in.
    if (entries_.empty()) {
        return "OpenSSL error";
    }
    std::string text;
    for (const auto& entry : entries_) {
        if (!text.empty()) {
            text += ", ";
        }
        text += entry.text;
    }
    return text;
}

std::string OpenSslErrorStack::debug() const {
    return fmt::format("ErrorStack([{}])", message());
}

kestrion_core::BoxedInnerError capture_boxed_error_stack() {
    return std::make_unique<OpenSslErrorStack>(OpenSslErrorStack::capture());
}

void discard_error_stack() noexcept {
    // Drops old entries so that a later capture does not report them.
    ERR_clear_error();
}

}  // namespace openssl_sys_binding

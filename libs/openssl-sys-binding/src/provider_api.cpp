/*
 * Wraps OpenSSL library contexts, providers and algorithm entries so that a null pointer or a
 * failed call comes back as an error value. Control runs from a new library context to loading a
 * provider in it, and from there to querying the provider for the algorithms of one operation. An
 * algorithm entry then yields its text after a null and UTF-8 check, and its dispatch table after
 * a null check. The text is handed out as a view of the provider's own string, not a copy, so it
 * must not outlive the provider that supplied it.
 */
#include "openssl_sys_binding/provider_api.hpp"

#include <openssl_sys_binding/openssl_error.hpp>

#include <fmt/format.h>
#include <openssl/provider.h>

#include <cstring>
#include <string>

namespace openssl_sys_binding::provider_api {

namespace {

// The position at which a text stops being valid UTF-8.
class Utf8Error final : public kestrion_core::KestrionInnerError {
  public:
    explicit Utf8Error(std::size_t valid_up_to) : valid_up_to_(valid_up_to) {}
    std::string message() const override {
        return fmt::format("invalid utf-8 sequence at byte {}", valid_up_to_);
    }
    std::string debug() const override {
        return fmt::format("Utf8Error {{ valid_up_to: {} }}", valid_up_to_);
    }
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

  private:
    std::size_t valid_up_to_;
};

// Length of the valid UTF-8 prefix (well-formed sequences only: no overlongs, no surrogates,
// nothing above U+10FFFF).
std::size_t valid_utf8_prefix(std::string_view text) {
    // Between rounds i stands on the first byte of a sequence, so returning i at any failure
    // reports the end of the last complete character, not the offending byte inside a sequence.
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    while (i < text.size()) {
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        // These bounds apply to the second byte alone. It is the one place where overlongs,
        // surrogates and values above U+10FFFF can be told apart from well-formed text once the
        // lead byte is known.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 80 80 would be an overlong form of U+0000, so after E0 the second byte must be at
            // least A0.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            // ED A0 80 would encode the surrogate U+D800; capping the second byte at 9F stops at
            // U+D7FF.
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            // F4 8F BF BF is U+10FFFF, the highest code point, so a second byte of 90 or more
            // after F4 is refused.
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return i;
        }
        // A sequence cut off by the end of the text is invalid. This test must come before the
        // reads below, which index up to i + length - 1.
        if (i + length > text.size()) {
            return i;
        }
        if (byte(i + 1) < low || byte(i + 1) > high) {
            return i;
        }
        // Third and fourth bytes have the plain continuation range whatever the lead byte was.
        for (std::size_t k = 2; k < length; ++k) {
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
                return i;
            }
        }
        i += length;
    }
    return i;
}

// Turns a C string from an algorithm entry into a view. Null gives an Initialization error with
// the captured OpenSSL errors, while bad UTF-8 gives InvalidUtf8 with the offset: "ab" followed by
// FF reports byte 2. An empty string passes as an empty view.
std::expected<std::string_view, OsslAlgorithmError> checked_text(const char* text) {
    if (text == nullptr) {
        return std::unexpected(OsslAlgorithmError(OsslAlgorithmError::Variant::Initialization,
                                                  capture_boxed_error_stack()));
    }
    std::string_view view(text);
    const std::size_t valid = valid_utf8_prefix(view);
    if (valid != view.size()) {
        return std::unexpected(
            OsslAlgorithmError(OsslAlgorithmError::Variant::InvalidUtf8, Utf8Error(valid)));
    }
    return view;
}

}  // namespace

std::expected<OsslDispatch, OsslDispatchError> OsslDispatch::from_ptr_checked(
    const OSSL_DISPATCH* table) {
    if (table == nullptr) {
        return std::unexpected(OsslDispatchError(OsslDispatchError::Variant::Initialization,
                                                 capture_boxed_error_stack()));
    }
    return OsslDispatch(table);
}

std::expected<OsslCoreHandle, OsslCoreHandleError> OsslCoreHandle::from_ptr_checked(
    const OSSL_CORE_HANDLE* handle) {
    if (handle == nullptr) {
        return std::unexpected(OsslCoreHandleError(OsslCoreHandleError::Variant::Initialization,
                                                   capture_boxed_error_stack()));
    }
    return OsslCoreHandle(handle);
}

std::expected<OsslLibCtx, OsslLibCtxError> OsslLibCtx::new_ctx() {
    OsslLibCtxPtr context(OSSL_LIB_CTX_new());
    if (!context) {
        return std::unexpected(
            OsslLibCtxError(OsslLibCtxError::Variant::Initialization, capture_boxed_error_stack()));
    }
    return OsslLibCtx(std::move(context));
}

std::expected<std::string_view, OsslAlgorithmError> OsslAlgorithm::algorithm_names() const {
    return checked_text(entry_.algorithm_names);
}

std::expected<std::string_view, OsslAlgorithmError> OsslAlgorithm::property_definition() const {
    return checked_text(entry_.property_definition);
}

// A null table is first reported as a dispatch error, which is then nested as the cause of the
// algorithm error, so callers deal with one error type.
std::expected<OsslDispatch, OsslAlgorithmError> OsslAlgorithm::implementation() const {
    auto dispatch = OsslDispatch::from_ptr_checked(entry_.implementation);
    if (!dispatch) {
        return std::unexpected(OsslAlgorithmError(OsslAlgorithmError::Variant::Initialization,
                                                  std::move(dispatch.error())));
    }
    return *dispatch;
}

std::expected<OsslProvider, OsslProviderError> OsslProvider::load(const OsslLibCtx& context,
                                                                  std::string_view name) {
    // OSSL_PROVIDER_load needs a terminated C string, which a string_view does not promise, hence
    // the copy.
    const std::string owned_name(name);
    OsslProviderPtr provider(OSSL_PROVIDER_load(context.get(), owned_name.c_str()));
    if (!provider) {
        return std::unexpected(OsslProviderError(OsslProviderError::Variant::InternalLibrary,
                                                 OpenSslErrorStack::capture()));
    }
    return OsslProvider(std::move(provider));
}

std::expected<OsslProviderContext, OsslProviderError> OsslProvider::get_provider_ctx() const {
    void* context = OSSL_PROVIDER_get0_provider_ctx(provider_.get());
    if (context == nullptr) {
        return std::unexpected(OsslProviderError(OsslProviderError::Variant::InternalLibrary,
                                                 OpenSslErrorStack::capture()));
    }
    // Null has already been turned into an error above, so the result is dereferenced without a
    // check of its own.
    return std::move(*OsslProviderContext::from_ptr_checked(context));
}

std::expected<std::vector<OsslAlgorithm>, OsslProviderError> OsslProvider::query_operation(
    int operation_id, int no_cache) const {
    // OpenSSL takes the flag by pointer and writes its answer there. The local copy receives that
    // answer, which is not passed back to the caller.
    int flag = no_cache;
    const OSSL_ALGORITHM* table =
        OSSL_PROVIDER_query_operation(provider_.get(), operation_id, &flag);
    if (table == nullptr) {
        return std::unexpected(OsslProviderError(OsslProviderError::Variant::InternalLibrary,
                                                 OpenSslErrorStack::capture()));
    }
    std::vector<OsslAlgorithm> algorithms;
    // The table carries no count; an entry with null algorithm_names marks its end. A table
    // holding just that entry gives an empty vector, unlike a null table, which is an error.
    for (const OSSL_ALGORITHM* entry = table; entry->algorithm_names != nullptr; ++entry) {
        algorithms.emplace_back(*entry);
    }
    return algorithms;
}

}  // namespace openssl_sys_binding::provider_api

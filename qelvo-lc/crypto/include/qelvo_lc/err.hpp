// The per-thread error queue: numbers only, no texts.
#pragma once

#include <cstdint>

namespace qelvo_lc {

// Library numbers (bits 24-31 of a code).
namespace err_lib {
inline constexpr int bn = 3;
inline constexpr int rsa = 4;
inline constexpr int dh = 5;
inline constexpr int evp = 6;
inline constexpr int dsa = 10;
inline constexpr int crypto = 14;
inline constexpr int ec = 15;
inline constexpr int ecdsa = 26;
inline constexpr int ecdh = 27;
inline constexpr int digest = 29;
inline constexpr int cipher = 30;
inline constexpr int hkdf = 31;
}  // namespace err_lib

// Reasons shared by every library.
namespace err_reason {
inline constexpr int malloc_failure = 65;
inline constexpr int should_not_have_been_called = 66;
inline constexpr int passed_null_parameter = 67;
inline constexpr int internal_error = 68;
inline constexpr int overflow = 69;
}  // namespace err_reason

inline constexpr int err_get_lib(uint32_t code) {
    return static_cast<int>(code >> 24);
}
inline constexpr int err_get_reason(uint32_t code) {
    return static_cast<int>(code & 0xFFF);
}
inline constexpr uint32_t err_pack(int lib, int reason) {
    return (static_cast<uint32_t>(lib) << 24) | (static_cast<uint32_t>(reason) & 0xFFF);
}

void ERR_put_error(int library, int ignored, int reason, const char* file, unsigned line);
uint32_t ERR_peek_error();
uint32_t ERR_peek_last_error();
void ERR_clear_error();
void ERR_add_error_dataf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Takes ownership of a malloc()-allocated text.
void err_set_error_data(char* text);
void err_state_free(void* state);

// Detail text of the newest entry (null when none); for tests and diagnostics.
const char* err_peek_last_data();

}  // namespace qelvo_lc

// Records an error at the calling site; `file` is the module path, e.g. "crypto/mem".
#define QELVO_LC_PUT_ERROR(lib, reason, file) \
    ::qelvo_lc::ERR_put_error((lib), 0, (reason), (file), __LINE__)

/*
 * Keeps a per-thread queue of recent errors in a fixed ring, each with a packed code, a source
 * position and optional text. ERR_put_error adds an entry, text is attached afterwards to the
 * newest one, and the peek functions read either end without removing anything. The state is
 * created on first use, so even peeking or clearing can allocate it.
 */
#include "qelvo_lc/err.hpp"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

constexpr unsigned kNumErrors = 16;

struct err_error_st {
    const char* file;
    char* data;
    uint32_t code;
    uint16_t line;
};

// The ring is empty when top equals bottom, so one slot stays unused and at most 15 errors are
// held.
struct ERR_STATE {
    err_error_st errors[kNumErrors];
    unsigned top;     // newest entry
    unsigned bottom;  // slot just before the oldest entry
};

void err_clear(err_error_st* error) {
    std::free(error->data);
    std::memset(error, 0, sizeof *error);
}

ERR_STATE* err_get_state() {
    auto* state = static_cast<ERR_STATE*>(CRYPTO_get_thread_local(OPENSSL_THREAD_LOCAL_ERR));
    if (state == nullptr) {
        // Zeroed memory is already a valid empty queue: both indexes are 0 and each data pointer
        // is null, which err_clear can free.
        state = static_cast<ERR_STATE*>(std::calloc(1, sizeof(ERR_STATE)));
        if (state == nullptr ||
            !CRYPTO_set_thread_local(OPENSSL_THREAD_LOCAL_ERR, state, err_state_free))
            return nullptr;
    }
    return state;
}

}  // namespace

void err_state_free(void* arg) {
    auto* state = static_cast<ERR_STATE*>(arg);
    if (state == nullptr) return;
    for (auto& e : state->errors) err_clear(&e);
    std::free(state);
}

void ERR_put_error(int library, int, int reason, const char* file, unsigned line) {
    ERR_STATE* state = err_get_state();
    if (state == nullptr) return;
    state->top = (state->top + 1) % kNumErrors;
    // With top 15 and bottom 0, the next error lands in slot 0 and bottom moves to 1, which drops
    // the oldest error, in slot 1.
    if (state->top == state->bottom) state->bottom = (state->bottom + 1) % kNumErrors;
    err_error_st* error = &state->errors[state->top];
    err_clear(error);
    // Only the pointer is kept, so the string must outlive the entry.
    error->file = file;
    error->line = static_cast<uint16_t>(line);
    error->code = err_pack(library, reason);
}

uint32_t ERR_peek_error() {
    ERR_STATE* state = err_get_state();
    if (state == nullptr || state->top == state->bottom) return 0;
    return state->errors[(state->bottom + 1) % kNumErrors].code;
}

uint32_t ERR_peek_last_error() {
    ERR_STATE* state = err_get_state();
    if (state == nullptr || state->top == state->bottom) return 0;
    return state->errors[state->top].code;
}

const char* err_peek_last_data() {
    ERR_STATE* state = err_get_state();
    if (state == nullptr || state->top == state->bottom) return nullptr;
    return state->errors[state->top].data;
}

void ERR_clear_error() {
    ERR_STATE* state = err_get_state();
    if (state == nullptr) return;
    for (auto& e : state->errors) err_clear(&e);
    state->top = state->bottom = 0;
}

// Takes ownership of text, which must come from malloc because std::free releases it. With no
// error queued it is freed at once.
void err_set_error_data(char* text) {
    ERR_STATE* state = err_get_state();
    if (state == nullptr || state->top == state->bottom) {
        std::free(text);
        return;
    }
    err_error_st* error = &state->errors[state->top];
    std::free(error->data);
    error->data = text;
}

void ERR_add_error_dataf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    const int r = OPENSSL_vasprintf_internal(&text, format, args, 1);
    va_end(args);
    if (r < 0) return;
    err_set_error_data(text);
}

}  // namespace qelvo_lc

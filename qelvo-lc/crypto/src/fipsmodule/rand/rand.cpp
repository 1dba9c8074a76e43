/*
 * Serves random bytes from a CTR-DRBG kept per thread and seeded from the system. A request
 * gathers fresh input, finds or creates the thread's state, reseeds it if it is worn out or the
 * process was forked or restored from a snapshot, and then generates in bounded pieces. Failures
 * that would yield weak output abort the process, so callers get no error to handle.
 */
#include <cstdlib>
#include <cstring>

#include "constant_time_validation.hpp"
#include "qelvo_lc/cpu.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/rand.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

// Counts generate calls, not bytes, and is tested once per request, so a long request may run past
// it.
constexpr uint32_t kReseedInterval = 4096;

#ifdef QELVO_LC_CONSTANT_TIME_VALIDATION
bool g_random_is_secret = true;
#endif

// RDRAND can fail transiently, hence the ten attempts. On false the buffer must be filled from
// elsewhere.
bool rdrand_fill(uint8_t out[RAND_FRESH_INPUT_LEN]) {
    for (int i = 0; i < 10; ++i)
        if (CRYPTO_rdrand_multiple8_buf(out, RAND_FRESH_INPUT_LEN)) return true;
    return false;
}

// Pass reseed = false for a state that has no key yet. The generations were read by the caller
// before the seed was drawn, so a fork or snapshot in between shows as a mismatch on the next
// request.
void seed_state(rand_thread_state* state, uint64_t fork_generation, uint32_t snapshot_generation,
                bool reseed) {
    uint8_t seed[CTR_DRBG_ENTROPY_LEN];
    CRYPTO_sysrand_for_seed(seed, sizeof seed);
    const int ok = reseed ? CTR_DRBG_reseed(&state->drbg, seed, nullptr, 0)
                          : CTR_DRBG_init(&state->drbg, seed, nullptr, 0);
    OPENSSL_cleanse(seed, sizeof seed);
    if (!ok) std::abort();
    state->seeded_fork_generation = fork_generation;
    state->generate_calls = 0;
    state->seeded_snapshot_generation = snapshot_generation;
}

}  // namespace

void rand_thread_state_free(void* arg) {
    auto* state = static_cast<rand_thread_state*>(arg);
    if (state == nullptr) return;
    OPENSSL_cleanse(state, sizeof *state);
    std::free(state);
}

// Returns null if this thread has no stored state; it does not create one.
const rand_thread_state* rand_thread_state_peek() {
    return static_cast<const rand_thread_state*>(
        CRYPTO_get_thread_local(OPENSSL_THREAD_LOCAL_RAND));
}

void RAND_bytes_with_additional_data(uint8_t* out, std::size_t len,
                                     const uint8_t additional[RAND_FRESH_INPUT_LEN]) {
    if (len == 0) return;
    const uint64_t fork_generation = CRYPTO_get_fork_generation();
    uint32_t snapshot_generation = 0;
    const int snapshot_status = CRYPTO_get_snapsafe_generation(&snapshot_generation);

    uint8_t fresh[RAND_FRESH_INPUT_LEN];
    const bool have_rdrand = cap::has_rdrand() && cap::is_intel();
    if (!(have_rdrand && rdrand_fill(fresh))) {
        if (snapshot_status != 0 && fork_generation != 0) {
            // Fork and snapshot detection make per-request entropy unnecessary.
            std::memset(fresh, 0, sizeof fresh);
        } else if (!have_rdrand) {
            CRYPTO_sysrand(fresh, sizeof fresh);
        } else if (!CRYPTO_sysrand_if_available(fresh, sizeof fresh) && !rdrand_fill(fresh)) {
            CRYPTO_sysrand(fresh, sizeof fresh);
        }
    }
    // XOR lets the caller's data add to the fresh input without replacing it.
    for (std::size_t i = 0; i < RAND_FRESH_INPUT_LEN; ++i) fresh[i] ^= additional[i];

    rand_thread_state stack_state;
    bool on_stack = false;
    auto* state =
        static_cast<rand_thread_state*>(CRYPTO_get_thread_local(OPENSSL_THREAD_LOCAL_RAND));
    if (state == nullptr) {
        state = static_cast<rand_thread_state*>(std::calloc(1, sizeof(rand_thread_state)));
        if (state == nullptr ||
            !CRYPTO_set_thread_local(OPENSSL_THREAD_LOCAL_RAND, state, rand_thread_state_free)) {
            // Out of memory is not a failure: serve this request from a record of its own.
            state = &stack_state;
            on_stack = true;
        }
        seed_state(state, fork_generation, snapshot_generation, false);
    }

    // A state seeded just above passes these tests, so this reseeds existing ones only. The
    // generations are compared for inequality, as any change means the state may be duplicated.
    if (state->generate_calls >= kReseedInterval ||
        state->seeded_snapshot_generation != snapshot_generation ||
        state->seeded_fork_generation != fork_generation)
        seed_state(state, fork_generation, snapshot_generation, true);

    uint8_t* const start = out;
    const std::size_t total = len;
    bool first = true;
    while (len > 0) {
        const std::size_t todo =
            len < CTR_DRBG_MAX_GENERATE_LENGTH ? len : CTR_DRBG_MAX_GENERATE_LENGTH;
        // Fresh input goes into the first piece only; later pieces continue from the state it
        // changed.
        if (!CTR_DRBG_generate(&state->drbg, out, todo, first ? fresh : nullptr,
                               first ? RAND_FRESH_INPUT_LEN : 0))
            std::abort();
        first = false;
        out += todo;
        len -= todo;
        state->generate_calls++;
    }

    // Clears just the DRBG, as the snapshot generation in the same record is still read below. A
    // thread's stored state is kept for the next request.
    if (on_stack) CTR_DRBG_clear(&state->drbg);
    OPENSSL_cleanse(fresh, sizeof fresh);

    uint32_t after = 0;
    // A snapshot taken while generating could hand the same bytes to two machines.
    if (CRYPTO_get_snapsafe_generation(&after) == 1 && after != state->seeded_snapshot_generation)
        std::abort();
#ifdef QELVO_LC_CONSTANT_TIME_VALIDATION
    // Uses the saved start and length because the loop has advanced out and counted len down to 0.
    if (g_random_is_secret) QELVO_LC_CT_SECRET(start, total);
#else
    (void)start;
    (void)total;
#endif
}

#ifdef QELVO_LC_CONSTANT_TIME_VALIDATION
void constant_time_validation_set_random_secret(bool secret) {
    g_random_is_secret = secret;
}
#endif

int RAND_bytes(uint8_t* out, std::size_t len) {
    static const uint8_t kZeroAdditional[RAND_FRESH_INPUT_LEN] = {0};
    RAND_bytes_with_additional_data(out, len, kZeroAdditional);
    // Failures abort inside the call above, so 1 is the sole result.
    return 1;
}

}  // namespace qelvo_lc

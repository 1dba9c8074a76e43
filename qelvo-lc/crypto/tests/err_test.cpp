/*
 * Checks two kinds of per-thread state: the error queue and the thread-local slots. Queue tests
 * put errors in and read them back with peeks, which leave the entries in place, so the tests that
 * fill the main thread's queue clear it before and after. Slot tests store a pointer with a
 * destroy callback on a short-lived thread and count the callback's runs after the join.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/thread.hpp"
#include "thread_internal.hpp"

namespace qelvo_lc {
namespace {

TEST(ErrorQueue, OrderPeekAndClear) {
    // A new thread starts with an empty queue, so the zero checks hold whatever earlier tests left
    // behind.
    std::thread([] {
        EXPECT_EQ(ERR_peek_error(), 0u);
        EXPECT_EQ(ERR_peek_last_error(), 0u);
        ERR_put_error(err_lib::digest, 0, 100, "a", 1);
        ERR_put_error(err_lib::cipher, 0, 101, "b", 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(ERR_peek_error(), err_pack(err_lib::digest, 100));
            EXPECT_EQ(ERR_peek_last_error(), err_pack(err_lib::cipher, 101));
        }
        ERR_clear_error();
        EXPECT_EQ(ERR_peek_last_error(), 0u);
    }).join();
}

TEST(ErrorQueue, SixteenthErrorDropsTheOldest) {
    ERR_clear_error();
    // Fifteen entries fit: the 16th put pushes out reason 1, leaving 2 as the oldest and 16 as the
    // newest.
    for (int i = 1; i <= 16; ++i) ERR_put_error(1, 0, i, "f", 0);
    EXPECT_EQ(ERR_peek_error(), err_pack(1, 2));
    EXPECT_EQ(ERR_peek_last_error(), err_pack(1, 16));
    ERR_clear_error();
}

TEST(ErrorQueue, ReasonKeepsTwelveBits) {
    ERR_clear_error();
    // 4097 is 0x1001, so its low twelve bits are 1; the library number 6 sits from bit 24 up.
    ERR_put_error(err_lib::evp, 0, 4097, "f", 0);
    EXPECT_EQ(ERR_peek_error(), (6u << 24) | 1u);
    ERR_clear_error();
}

TEST(ErrorQueue, ErrorsArePerThread) {
    ERR_clear_error();
    ERR_put_error(1, 0, 1, "f", 0);
    std::thread([] { EXPECT_EQ(ERR_peek_error(), 0u); }).join();
    EXPECT_EQ(ERR_peek_error(), err_pack(1, 1));
    ERR_clear_error();
}

TEST(ErrorQueue, DetailText) {
    ERR_clear_error();
    ERR_add_error_dataf("lost %d", 1);  // empty queue: dropped, nothing leaks (ASan sees it)
    EXPECT_EQ(ERR_peek_error(), 0u);
    ERR_put_error(1, 0, 1, "f", 0);
    ERR_add_error_dataf("detail %d", 42);
    ERR_add_error_dataf("replaced %s", "x");
    EXPECT_STREQ(err_peek_last_data(), "replaced x");
    ERR_clear_error();
}

int g_destroyed = 0;
void count_destroy(void*) {
    ++g_destroyed;
}

TEST(ThreadLocal, ValueDestroyedAtThreadExit) {
    g_destroyed = 0;
    std::thread([] {
        EXPECT_EQ(CRYPTO_get_thread_local(OPENSSL_THREAD_LOCAL_TEST), nullptr);
        static int v;
        ASSERT_EQ(CRYPTO_set_thread_local(OPENSSL_THREAD_LOCAL_TEST, &v, count_destroy), 1);
        EXPECT_EQ(CRYPTO_get_thread_local(OPENSSL_THREAD_LOCAL_TEST), &v);
    }).join();
    EXPECT_EQ(g_destroyed, 1);
}

TEST(ThreadLocal, StatesAreReleasedEvenWhenTheLockFails) {
    g_destroyed = 0;
    static int v;
    std::thread([] {
        ASSERT_EQ(CRYPTO_set_thread_local(OPENSSL_THREAD_LOCAL_TEST, &v, count_destroy), 1);
    }).join();
    EXPECT_EQ(g_destroyed, 1);
    auto** slots = static_cast<void**>(std::calloc(NUM_OPENSSL_THREAD_LOCALS, sizeof(void*)));
    // The array carries just the value. Its destroy callback was registered by the set call above,
    // which therefore has to come first.
    slots[OPENSSL_THREAD_LOCAL_TEST] = &v;
    thread_local_destructor_locked(slots, EBUSY);  // frees the array too (ASan would see a leak)
    EXPECT_EQ(g_destroyed, 2);
}

}  // namespace
}  // namespace qelvo_lc

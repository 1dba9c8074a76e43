/*
 * Wraps pthread read-write locks and one-time initialisation, aborting when locking, unlocking or
 * initialising fails, and keeps per-thread slots. A single pthread key, created on first use,
 * holds for each thread an array with one pointer per slot. The destructor table is shared by all
 * threads and written under g_destructors_lock. When a thread ends, pthread passes its array to
 * thread_local_destructor, which runs the registered destructors and frees the array.
 */
#include "qelvo_lc/thread.hpp"

#include <cstdlib>

#include "thread_internal.hpp"

namespace qelvo_lc {

void CRYPTO_MUTEX_init(CRYPTO_MUTEX* lock) {
    if (pthread_rwlock_init(&lock->lock, nullptr) != 0) std::abort();
}
void CRYPTO_MUTEX_lock_read(CRYPTO_MUTEX* lock) {
    if (pthread_rwlock_rdlock(&lock->lock) != 0) std::abort();
}
void CRYPTO_MUTEX_lock_write(CRYPTO_MUTEX* lock) {
    if (pthread_rwlock_wrlock(&lock->lock) != 0) std::abort();
}
void CRYPTO_MUTEX_unlock_read(CRYPTO_MUTEX* lock) {
    if (pthread_rwlock_unlock(&lock->lock) != 0) std::abort();
}
void CRYPTO_MUTEX_unlock_write(CRYPTO_MUTEX* lock) {
    if (pthread_rwlock_unlock(&lock->lock) != 0) std::abort();
}
void CRYPTO_MUTEX_cleanup(CRYPTO_MUTEX* lock) {
    pthread_rwlock_destroy(&lock->lock);
}

void CRYPTO_STATIC_MUTEX_lock_read(CRYPTO_STATIC_MUTEX* lock) {
    if (pthread_rwlock_rdlock(&lock->lock) != 0) std::abort();
}
void CRYPTO_STATIC_MUTEX_lock_write(CRYPTO_STATIC_MUTEX* lock) {
    if (pthread_rwlock_wrlock(&lock->lock) != 0) std::abort();
}
void CRYPTO_STATIC_MUTEX_unlock_read(CRYPTO_STATIC_MUTEX* lock) {
    if (pthread_rwlock_unlock(&lock->lock) != 0) std::abort();
}
void CRYPTO_STATIC_MUTEX_unlock_write(CRYPTO_STATIC_MUTEX* lock) {
    if (pthread_rwlock_unlock(&lock->lock) != 0) std::abort();
}

void CRYPTO_once(CRYPTO_once_t* once, void (*init)()) {
    if (pthread_once(once, init) != 0) std::abort();
}

namespace {

pthread_once_t g_thread_local_init_once = PTHREAD_ONCE_INIT;
pthread_mutex_t g_destructors_lock = PTHREAD_MUTEX_INITIALIZER;
// Indexed by slot, not by thread: the destructor registered last for a slot is applied to every
// thread's value in it.
thread_local_destructor_t g_destructors[NUM_OPENSSL_THREAD_LOCALS];
pthread_key_t g_thread_local_key;
// Needs no lock: it is written inside the one-time initialiser and read only after CRYPTO_once has
// returned.
bool g_thread_local_key_created = false;

}  // namespace

void thread_local_destructor_locked(void* arg, int lock_result) {
    if (arg == nullptr) return;
    auto** pointers = static_cast<void**>(arg);
    thread_local_destructor_t destructors[NUM_OPENSSL_THREAD_LOCALS];
    // Entries are stored atomically, so even when the lock could not be taken (lock_result
    // non-zero) each one reads whole: the states (error queue, random generator) hold secrets
    // and must be wiped and freed when their thread ends.
    (void)lock_result;
    for (int i = 0; i < NUM_OPENSSL_THREAD_LOCALS; ++i)
        destructors[i] = __atomic_load_n(&g_destructors[i], __ATOMIC_ACQUIRE);
    // A thread that never set some slot still has null there, so a registered destructor must
    // accept null.
    for (int i = 0; i < NUM_OPENSSL_THREAD_LOCALS; ++i)
        if (destructors[i] != nullptr) destructors[i](pointers[i]);
    std::free(pointers);
}

namespace {

void thread_local_destructor(void* arg) {
    const int lock_result = pthread_mutex_lock(&g_destructors_lock);
    thread_local_destructor_locked(arg, lock_result);
    if (lock_result == 0) pthread_mutex_unlock(&g_destructors_lock);
}

void thread_local_init() {
    g_thread_local_key_created =
        pthread_key_create(&g_thread_local_key, thread_local_destructor) == 0;
}

}  // namespace

// Null means either that this thread has stored nothing in the slot or that the key could not be
// created.
void* CRYPTO_get_thread_local(thread_local_data_t slot) {
    CRYPTO_once(&g_thread_local_init_once, thread_local_init);
    if (!g_thread_local_key_created) return nullptr;
    auto** pointers = static_cast<void**>(pthread_getspecific(g_thread_local_key));
    return pointers == nullptr ? nullptr : pointers[slot];
}

// Takes over value whatever the outcome: on 0 it has already been passed to destructor, so the
// caller must not release it again.
int CRYPTO_set_thread_local(thread_local_data_t slot, void* value,
                            thread_local_destructor_t destructor) {
    CRYPTO_once(&g_thread_local_init_once, thread_local_init);
    if (!g_thread_local_key_created) {
        destructor(value);
        return 0;
    }
    auto** pointers = static_cast<void**>(pthread_getspecific(g_thread_local_key));
    if (pointers == nullptr) {
        // Zeroed so that unset slots read as null, and taken from std::calloc to match the
        // std::free at thread exit.
        pointers = static_cast<void**>(std::calloc(NUM_OPENSSL_THREAD_LOCALS, sizeof(void*)));
        if (pointers == nullptr) {
            destructor(value);
            return 0;
        }
        if (pthread_setspecific(g_thread_local_key, pointers) != 0) {
            std::free(pointers);
            destructor(value);
            return 0;
        }
    }
    if (pthread_mutex_lock(&g_destructors_lock) != 0) {
        destructor(value);
        return 0;
    }
    // The release store pairs with the acquire load at thread exit, which may run without the
    // lock.
    __atomic_store_n(&g_destructors[slot], destructor, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_destructors_lock);
    // Stored only once the destructor is registered, so a stored value has one at thread exit.
    // Only the owning thread uses this array.
    pointers[slot] = value;
    return 1;
}

}  // namespace qelvo_lc
